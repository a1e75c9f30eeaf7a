// The session thread and its connection state machine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivSession;

void kivSessionCreateThread(struct KivCtx* ctx);
void kivSessionStopThread(struct KivSession* session);
int kivSessionThreadRunning(struct KivSession* session);
int kivSessionThread(struct KivCtx* ctx);
int kivSessionDNSLookup(struct KivCtx* ctx, struct KivSession* session);
int kivSessionCheckKeepAlive(struct KivCtx* ctx);
int kivSessionCheckConnectingTcp(struct KivSession* session);
void kivSessionCloseChannel(struct KivSession* session);
void kivSessionStopRender(struct KivCtx* ctx);
int kivSessionConnectConfig(struct KivCtx* ctx);
void kivSessionSetSockOpts(int socket);
void kivSessionDestroyQueueThread(struct KivCtx* ctx);

// Server requests.
int kivSessionProcessRequest(struct KivCtx* ctx);
int kivSessionProcessConnInf(struct KivCtx* ctx, const char* line);
int kivSessionProcessControlInf(struct KivCtx* ctx, const char* line);
int kivSessionProcessCallme(struct KivCtx* ctx, const char* line);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// Waits up to ms milliseconds, returning early (true) when an order is
// waiting on the session's event queue.
bool session_wait_for_event(struct KivSession* session, int ms);
// The server list: emptied (names freed, no current server), or one name
// appended as a copy (logged "Adding server %s").
void session_clear_servers(struct KivSession* session);
void session_add_server(struct KivSession* session, const char* name);

// Pacing of new channels. A channel that ends before a session is granted
// (the server closed it, redirected the client or sent what ends it in an
// error) is followed by a pause before the next channel: 1 s, then 2, 4
// and 6 s for each further one in a row; a granted session resets the
// count, so the channel after one opens at once.
int session_channel_pause(int ungranted_in_a_row);
// Takes every change of state (the session thread's own), now_usec on the
// monotonic clock.
void session_pace_change(struct KivSession* session, int from, int to, int error, int64_t now_usec);
}  // namespace zel
#endif
