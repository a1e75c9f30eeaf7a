// The session thread and its connection state machine.
#pragma once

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
}  // namespace zel
#endif
