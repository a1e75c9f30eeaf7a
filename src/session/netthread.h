// The two threads of the render circuit.
//
// The network queue thread only receives: it reads datagrams from the render
// socket into queue items and hands them to the render thread through the
// network record's packet queue (250 items). The render thread finds each
// sender's connection, measures the receive rates, puts each connection's
// datagrams back into order (8 reorder slots), checks the datagram sequence,
// measures the round-trip time, deciphers and decompresses the payload, joins
// commands that span datagrams and passes every command to kivCmdParse under
// the global net lock.
//
// Connections: only the render thread uses a connection's reorder slots,
// continuation buffer and down RC4 state; records are freed only once the
// render thread has ended (kivNetStopThread), so the connection it keeps
// between passes is never freed under it.
#pragma once

#include <stdint.h>

#include "base/event.h"
#include "session/net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;

enum {
  KIV_NET_QUEUE_ADDRESS = 128,
};

// One datagram between the two threads (4,232 bytes). The receiver frees it.
typedef struct KivNetQueueItem {
  int32_t length;                              // what recvfrom returned
  uint8_t data[KIV_NET_DATAGRAM_MAX];
  uint8_t address[KIV_NET_QUEUE_ADDRESS];      // sender's socket address storage
  int32_t addressLength;                       // 128 before the receive
  int64_t arrival;                             // kernel's arrival stamp, wall-clock ns
} KivNetQueueItem;

// The LZ output of the render thread (only that thread uses it).
extern uint8_t decompBuf[KIV_NET_DECOMP_MAX];

void kivNetCreateQueueThread(struct KivCtx* ctx);
void kivNetCreateThread(struct KivCtx* ctx);
// Stops the render thread (when it runs) and frees every connection record.
void kivNetStopThread(struct KivCtx* ctx);
void kivNetStopQueueThread(struct KivCtx* ctx);

// The thread bodies; arg is the client context.
void* kivNetQueueThread(void* ctx);
void* kivNetRenderThread(void* ctx);

// The datagram sequence check as one operation: 1 when a datagram with this
// header (host order) is taken, 0 for a duplicate (outs set to 0). outA and
// outB receive the first and last sequence numbers counted lost (0 when
// none); either may be null.
int kivNetCheckSeq(KivNet* net, KivNetConn* conn, const KivNetHeader* header, int* outA, int* outB);

// Events on the network record's queues.
KivNetQueueItem* kivNetworkQueueNew(void);
void kivNetAddNetworkQueue(KivNet* net, int type, void* data);
void kivNetPutNetworkEvent(KivNet* net, int type, void* data);
void kivNetPutEvent(KivNet* net, int type, void* data);
KivEvent* kivNetGetNetworkEvent(KivNet* net);
KivEvent* kivNetGetEvent(KivNet* net);

#ifdef __cplusplus
}

struct sockaddr_storage;

namespace zel {
// Processes one received datagram of length bytes from the sender at from
// as the render thread does in one pass (connection, reordering, sequence
// check, deciphering, LZ, joined commands, parsing), then its end-of-pass
// steps. For callers that stand in for the render thread (fuzzing,
// measuring); never while that thread runs.
void net_render_datagram(struct KivCtx* ctx, const uint8_t* data, int length, const struct sockaddr_storage* from);
// A pass without a datagram, as the render thread runs one when its wait
// for datagrams ends with none (every 100 ms of silence): what is due then
// (held datagrams out of turn, the walk toward a position after a loss),
// then the end-of-pass steps. Same callers.
void net_render_idle(struct KivCtx* ctx);
// The end-of-pass steps alone, as after a datagram that went no further.
// Same callers.
void net_render_wake(struct KivCtx* ctx);

// Tests and fuzzing watch every command the render thread hands to the
// parser, complete and in wire order (before the parser turns it to host
// order): the connection it came from, its bytes and its length. Called on
// the render thread; null turns it off.
using TakeObserver = void (*)(const KivNetConn* conn, const uint8_t* cmd, int length, void* arg);
void render_set_take_observer(TakeObserver observer, void* arg);
}  // namespace zel
#endif
