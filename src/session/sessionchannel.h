// The session channel: the TCP connection to the session server's port 7009,
// with a receive buffer from which request lines are read one character at a
// time.
#pragma once

#include "base/kstring.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivSession;

typedef struct KivSessionChannel {
  int fd;
  KivString* buffer;
  int readPos;
} KivSessionChannel;

KivSessionChannel* kivSessionChannelNew(int fd);
void kivSessionChannelDelete(KivSessionChannel* channel);
int kivSessionChannelWriteString(KivSessionChannel* channel, const char* line);
int kivSessionChannelReadChar(struct KivSession* session, KivString* line);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// The longest request line the client accepts from a server.
constexpr int kMaxRequestLine = 64 * 1024;
}  // namespace zel
#endif
