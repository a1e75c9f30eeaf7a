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

// The waiting states (ERROR) wait in passes of about a second; a stop order
// ends a pass early, and it counts all the same. The count of passes is kept
// in the session record across stops of the thread, so a new start waits
// out only what is left. The passes left from a count of wait_count, the
// last included: 6 from 0.
int session_error_wait_left(int wait_count);
// Counts one pass of a waiting state: true when it was the last, with the
// count back at 0.
bool session_count_wait_pass(struct KivSession* session);
// A server whose signature did not verify is answered with discReq, and the
// thread then holds this long (an order ends it early) before the error
// state's wait.
inline constexpr int kSessionAuthFailedHoldSeconds = 30;

// Pacing of new channels. A channel that ends before a session is granted
// (the server closed it, redirected the client or sent what ends it in an
// error) is followed at once the first time in a row, then after a pause
// before the next channel: 1 s, then 2, 4 and 6 s for each further one in a
// row; a granted session resets the count, so the channel after one opens
// at once.
int session_channel_pause(int ungranted_in_a_row);
// Takes every change of state (the session thread's own), now_usec on the
// monotonic clock.
void session_pace_change(struct KivSession* session, int from, int to, int error, int64_t now_usec);
}  // namespace zel
#endif
