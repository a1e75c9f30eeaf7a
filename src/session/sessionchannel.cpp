/*
 * Wraps a socket in a buffer, so that request lines can be taken one character at a time while
 * outgoing lines are written in full.
 */
#include "session/sessionchannel.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "session/session.h"

extern "C" {

KivSessionChannel* kivSessionChannelNew(int fd) {
  auto* c = static_cast<KivSessionChannel*>(calloc(1, sizeof(KivSessionChannel)));
  c->fd = fd;
  c->buffer = kivStringNew(nullptr);
  c->readPos = 0;
  return c;
}

// Frees the record and its buffer; the descriptor stays open and remains the caller's to close.
void kivSessionChannelDelete(KivSessionChannel* c) {
  if (!c) return;
  kivStringDelete(c->buffer);
  free(c);
}

int kivSessionChannelWriteString(KivSessionChannel* c, const char* line) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Writing: %s\n", line);
  if (!c || !line) return -1;
  // Complete partial writes; never raise SIGPIPE in the host process.
  size_t len = strlen(line), done = 0;
  while (done < len) {
    ssize_t n = send(c->fd, line + done, len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? int(done) : int(n);
    done += size_t(n);
  }
  return int(done);
}

int kivSessionChannelReadChar(KivSession* session, KivString* line) {
  KivSessionChannel* c = session->channel;
  if (!c) {
    kivSessionSetLastError(session, errno);
    return -1;
  }
  if (c->readPos < kivStringGetLength(c->buffer)) {
    char ch = kivStringGetStr(c->buffer)[c->readPos++];
    kivStringAppendLen(line, &ch, 1);
    return 1;
  }
  // Reached only when each buffered byte has been handed out, since the receive overwrites the
  // buffer from its start. The first byte is returned at once, so readPos starts at 1: after 5
  // bytes, the next four calls need no receive.
  ssize_t n = recv(c->fd, kivStringGetStr(c->buffer), size_t(kivStringGetAllocated(c->buffer)), 0);
  if (n <= 0) {
    kivSessionSetLastError(session, errno);
    return int(n);
  }
  kivStringTruncate(c->buffer, int(n));
  c->readPos = 1;
  char ch = kivStringGetStr(c->buffer)[0];
  kivStringAppendLen(line, &ch, 1);
  return 1;
}

}  // extern "C"
