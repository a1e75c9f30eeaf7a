// MTU discovery on the render circuit.
//
// With "MTUAutoDetect" on, the render thread sends probes to the keyboard
// connection: input-state packets carrying a number of empty key records,
// with the don't-fragment bit set on the render socket. The server's key
// acknowledgement echoes a probe that got through; a probe of k key records
// stands for an MTU of 16 * k + 98 bytes (kept within 500 to 1500). When the
// size found differs from the session's MTU, the session takes it and asks
// the server to reconnect it with the cause "mtu".
//
// A round starts with a probe sized from the MTU of the interface that
// carries the session, never larger than one datagram to the keyboard
// connection takes; each later probe goes one key smaller after the probe
// interval, until one is acknowledged or the probe table is full. A probe
// that is not acknowledged within a few seconds gives its keys up, so typing
// behind it is not held back for the interval.
//
// Threads: the probing step and the acknowledgement check run on the render
// thread; kivMtuSetToDiscover runs on the front end's thread and only writes
// two flags (atomically). The reconnection is asked for through the session
// thread's event queue, the only thread that sends session messages.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivNet;
struct KivNetConn;

enum {
  KIV_MTU_PROBES = 65,          // probe table entries
  KIV_MTU_MIN = 500,
  KIV_MTU_MAX = 1500,
  KIV_MTU_OVERHEAD = 98,        // MTU of a probe = 16 * keys + 98
  KIV_MTU_START_KEYS = 87,
  KIV_MTU_INTERVAL = 4000,      // seconds between probes after the first
  KIV_MTU_PROBE_WAIT_MS = 3000, // an unacknowledged probe gives its keys up
  KIV_SESSION_EVENT_MTU = 3,    // session event: data, an owned int32_t, holds the MTU found
};

typedef struct KivMTU {
  int32_t keysPerProbe;
  int32_t probeFirst[KIV_MTU_PROBES];  // key sequence before the probe's first key
  int32_t probeLast[KIV_MTU_PROBES];   // key sequence of its last key
  int32_t probeKeys[KIV_MTU_PROBES];   // keys it carried
  int32_t probeCount;
  int32_t discovered;
  int32_t interfaceMtu;
  int32_t fragmentAllowed;
  int32_t firstProbePending;
  int32_t skipAcks;
  int32_t done;
  int32_t enabled;
  int32_t applied;
  int32_t interfaceKnown;
  int64_t lastProbeTime;  // seconds
  int64_t now;            // seconds
  int32_t interval;       // seconds
  // Bookkeeping of this implementation.
  int32_t fragmentFd;               // render socket the fragmentation flag was set on (-1: none)
  int32_t probeOutstanding;         // the newest probe's keys may still be queued
  int64_t probeSentMs;              // monotonic milliseconds when it left
  struct KivNetConn* probeConn;     // where it went
} KivMTU;

KivMTU* kivMTUNew(void);

// Discovery runs again (clears applied and done).
void kivMtuSetToDiscover(struct KivCtx* ctx);
// Sets the flag that makes key acknowledgements be ignored.
void kivMtuSetBroadcast(struct KivCtx* ctx, int flag);
// An acknowledged key sequence: when it acknowledges the outstanding probe,
// the probe's size is the MTU found (kivMtuSet). Anything else changes
// nothing.
void kivMtuCheckKeyAck(KivMTU* mtu, struct KivCtx* ctx, uint32_t ackedSeq);

// Reads the MTU of the interface whose address is fd's local address.
// 0 when done (or nothing matched), -1 on a failure to query.
int kivMTUGetInterfaceMTU(struct KivCtx* ctx, int fd);
int kivMTUGetUnixInterfaceMTU(struct KivCtx* ctx, int fd);
// Keys per probe from the interface MTU.
void kivMtuCalculateKeypresses(KivMTU* mtu);
void kivMtuSetFragment(KivMTU* mtu, int flag);
// The render socket's path-MTU discovery: "do" (don't fragment) or "don't"
// (fragmentation allowed). 0 on success, -1 on failure.
int kivNetSetDontFragment(struct KivNet* net, KivMTU* mtu);
int kivNetSetFragment(struct KivNet* net, KivMTU* mtu);
// One probe when due.
void kivMtuPostKeyPressPacket(KivMTU* mtu, struct KivCtx* ctx);
// Applies the discovered MTU and starts a new round.
void kivMtuSet(KivMTU* mtu, struct KivCtx* ctx);
void kivMtuReset(struct KivCtx* ctx);
int kivMtuCalculate(KivMTU* mtu, int index);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// The render thread's probing step after a pass whose latest datagram came
// on conn.
void mtu_render_step(KivCtx* ctx, KivNetConn* conn);
// A key acknowledgement from conn, before the input side takes it.
void mtu_key_ack(KivCtx* ctx, KivNetConn* conn, uint32_t lastSeq);
// The session thread's side of an MTU found: the session takes it and asks
// the server to reconnect it with the cause "mtu".
void mtu_session_apply(KivCtx* ctx, int mtu);
// The MTU of a probe of k keys.
int mtu_of_keys(int keys);
// Keys of the largest probe one datagram to conn takes.
int mtu_probe_room(KivNet* net, KivNetConn* conn);
}  // namespace zel
#endif
