// The render circuit's network record and its per-sender connection records.
//
// One KivNet per client context holds the render socket, the queues of the
// two circuit threads, the counters and rates, the cipher locks and the list
// of connections. One KivNetConn per server source address and port holds
// the per-sender state: headers, RC4 states, reorder slots, the continuation
// buffer, lost ranges, grants, round-trip time and the command cache.
//
// Senders: a connection is only made for a peer the session named (the
// session server's address, peers it introduced with "callme"); datagrams of
// anyone else are dropped without a record. The session names the server's
// address with kivNetAllowPeer before the circuit starts (any port of it may
// send) and each "callme" peer by address and port.
//
// The render port: the session closes the circuit's door when it opens the
// socket (net_port_pending) and opens it when connRsp tells the server the
// port (net_port_announced). A datagram that reached the socket before then
// (the kernel's arrival stamp says when) cannot be the server's: it is
// dropped without making a record.
//
// Entitled connections: every connection a "callme" named and the server's
// own sender: on a clear circuit the first connection of the server's
// address after the port was announced, on an enciphered circuit the first
// one of that address proven after it (session/trust.h, which states whom
// the circuit believes and what each may do). Only trusted connections
// (net_conn_trusted) may become the keyboard connection, be granted the
// microphone, receive broadcasts or get a command cache. Connections of
// other ports of the server's address are bounded (KIV_NET_MAX_UNNAMED) and
// reaped once inactive; on an enciphered circuit the longest quiet one makes
// room for a new sender, and a record is made only for a proven sender.
//
// Holders: a part that keeps a connection beyond the command it came with
// (the media player's reply connection, the microphone's holder) counts
// itself on the record (net_conn_hold, under the list lock) and lets go with
// net_conn_release before it forgets the pointer. Inactive unnamed records
// are reaped only while nothing holds them; the keyboard and MTU side keep
// entitled connections only, which are never reaped. Every record is freed
// when the circuit stops, after its holders have been reset.
//
// Locks: the connection list (additions, removals, walks) and the hold
// counts are guarded by the list lock; the up RC4 states, the send
// sequence, the send header templates and the socket's sends by the
// up-cipher lock; the down RC4 states by the down-cipher lock. Order:
// list lock, then down-cipher, then up-cipher. A holder takes or lets go
// of a record under its own lock (the player's mutex, the record lock),
// which comes before the list lock.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "base/ktime.h"
#include "base/queue.h"
#include "base/thread.h"
#include "crypto/arc4.h"
#include "session/loss.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivAudioSeq;

enum {
  KIV_NET_DATAGRAM_MAX = 4096,   // a received datagram is read into this many bytes
  KIV_NET_CONT_MAX = 8192,       // continuation buffer
  KIV_NET_REORDER_SLOTS = 8,
  KIV_NET_ACTIVE_TICKS = 1500,   // 15 s in 10 ms ticks
  KIV_NET_MAX_ALLOWED_PEERS = 16,
  KIV_NET_MAX_UNNAMED = 4,       // connections of unnamed ports at a time
  KIV_NET_DECOMP_MAX = 8192,     // a payload expanded (LZ) into at most this many bytes
};

// The 16-byte render-circuit header with its fields in host byte order (on
// the wire each is big-endian; see session/packet.h).
typedef struct KivNetHeader {
  uint16_t sequence;    // datagram sequence number
  uint16_t contLength;  // continuation length (downstream); 0 upstream
  uint16_t status;      // status echo (down) / status sequence (up)
  uint16_t holdTime;    // ms the status was held (down) / 2000 (up)
  uint16_t bandwidth;   // asked (down) / granted (up), units of 65,536 bit/s
  uint8_t pad;          // byte 10: always 0
  uint8_t queue;        // queue share asked (down) / granted (up)
  uint16_t lastSeq;     // upstream: last datagram sequence taken
  uint16_t flags;
} KivNetHeader;

typedef struct KivNetSlot {
  uint8_t data[KIV_NET_DATAGRAM_MAX];
  int length;
  uint16_t sequence;
  uint32_t arrival;  // tick
  // On an enciphered circuit: it checked on its own before it was held
  // (session/trust.h, rule 8).
  int checked;
} KivNetSlot;

typedef struct KivNetConn {
  uint32_t sendSequence;      // low 16 bits go out in bytes 0-1; +1 per send attempt
  KivNetHeader hdrIn;         // last received header, host order
  KivNetHeader hdrOut;        // send header template
  KivTime zeroTime;           // base of kivTimeEvent (monotonic clock)
  struct sockaddr_storage peer;
  uint8_t contBuf[KIV_NET_CONT_MAX];
  int contLength;
  KivTime lastStatus;
  uint32_t cryptFlags;        // bit 0 up, bit 1 down, bit 2 extension seen, 0x2000, 0x4000
  uint32_t keyId;             // the key id sent under (the last key taken)
  Arc4State up;               // stands where the key id's up keystream stands (session/upkeys.h)
  uint64_t upMaster;          // session_master_tag() of the master key the up key came from
  KivLost loss;
  KivTime lastLoss;
  uint32_t lastHeard;         // tick; read and written atomically (net_conn_last_heard)
  uint16_t lostFirst;
  uint16_t lostLast;
  uint32_t lostPositions;     // one bit per sequence number modulo 32
  int lostCount;
  int devCtl;
  uint16_t awaitedStatus;
  uint32_t statusStamp;
  int requestFlags;
  uint32_t rtt;               // ms
  uint32_t prevBwGrant;
  uint32_t prevQueueGrant;
  uint32_t maxBwAsked;
  uint32_t maxQueueAsked;
  struct KivAudioSeq* audSeq;
  struct KivNetConn* next;
  KivNetSlot slots[KIV_NET_REORDER_SLOTS];
  int slotCount;
  uint8_t spare[KIV_NET_DATAGRAM_MAX];
  // Command cache (session/cmdcache.h): one block holding the ring and,
  // after it, the buckets. Entries are named by their byte offset in the
  // ring (KIV_CACHE_NONE for none), so an entry header is 20 bytes whatever
  // the width of a pointer.
  int cacheSize;
  uint8_t* cacheMem;
  int cacheBucketCount;
  uint32_t cacheOldest;
  uint32_t cacheNewest;
  uint32_t cacheLastFound;
  uint8_t* cacheBuckets;      // inside cacheMem; not freed on its own
  // Set once an enciphered datagram arrived; clear ones are dropped after.
  int cipherSeen;
  // 1 for a connection the session set up or a "callme" named.
  int entitled;
  // Parts that keep this record (net_conn_hold); under the list lock.
  int holds;
  // Set by the render thread once the sender is proven (session/trust.h).
  // Never cleared.
  int keyed;
  // The sender's proven keys, their states and the runs of datagrams that
  // wait for evidence (session/trust.h); used by the render thread only.
  // trustFree frees it: set by the trust unit when it makes it, called when
  // the record is freed (the network record knows nothing else of it).
  struct KivNetTrust* trust;
  void (*trustFree)(struct KivNetConn* conn);
} KivNetConn;

typedef struct KivNet {
  int fd;
  KivQueue* renderStop;
  KivQueue* queueStop;
  KivQueue* packets;
  KivNetConn* conns;          // newest first
  int connCount;
  int sharesDue;
  int measureChanges;
  uint32_t lastShareTime;     // tick
  int packetCount;
  int lossCount;
  uint32_t byteCount;
  int recvWindow;
  int peakRate;
  int recvRate;
  int estimate;
  int peakLongRate;
  int grantedTotal;
  int lossPercent;
  uint32_t bytesShort;
  uint32_t bytesLong;
  uint32_t timeShort;         // tick
  uint32_t timeLong;          // tick
  int lossLong;
  int packetsLong;
  uint32_t lowestCurRtt;
  uint32_t lowestRtt;
  KivThread* renderThread;
  KivThread* queueThread;
  int bwLimit;
  int compression;
  int lossless;
  KivMutex* upLock;
  KivMutex* downLock;
  int netAuto;
  int netIPv4;
  int netIPv6;
  int worstLoss;
  // Guards the connection list and the allowed peers.
  KivMutex* listLock;
  // Set (under the list lock) when a connection was made by a thread other
  // than the running render thread: the render thread recomputes the shares
  // at the end of its pass.
  int sharesAsked;
  struct sockaddr_storage allowed[KIV_NET_MAX_ALLOWED_PEERS];
  // Per allowed peer: 1 when only its own port is named ("callme"), 0 when
  // any port of the address may send (the session server).
  uint8_t allowedExact[KIV_NET_MAX_ALLOWED_PEERS];
  int allowedCount;
  // Set (under the list lock) once the server's address has its entitled
  // connection in the current circuit.
  int serverConnMade;
  // The client context that holds this record (set by kivCtxNew).
  struct KivCtx* owner;
  // Enciphered datagrams dropped: they did not check (session/trust.h).
  int cipherDrops;
  // Keystream steps run to seek (render thread).
  uint64_t seekSteps;
  // Senders not yet proven and the circuit's key schedules (session/trust.h);
  // render thread only. trustCircuitFree frees it: set by the trust unit
  // when it makes it, called when the connections are freed.
  struct KivNetTrustCircuit* trustCircuit;
  void (*trustCircuitFree)(struct KivNet* net);
  // The render port's door (atomic): 0 open (no session gates this
  // circuit), 1 closed until connRsp, 2 open since portAnnounced (wall-clock
  // nanoseconds, the clock of the kernel's arrival stamps).
  int portGate;
  int64_t portAnnounced;
} KivNet;

KivNet* kivNetNew(void);
void kivNetDelete(KivNet* net);
// Takes fd as the render socket (closing the previous one): 512 KiB receive
// buffer, blocking, 100 ms receive time-out.
void kivNetSetFd(KivNet* net, int fd);

// Names a peer whose datagrams the circuit takes (address only; any port).
// 0, or -1 for an address that is neither IPv4 nor IPv6 or a full table.
int kivNetAllowPeer(KivNet* net, const struct sockaddr* address);
// Names one sender by address and port ("callme"): its connection is
// entitled. 0, or -1 as kivNetAllowPeer.
int kivNetNamePeer(KivNet* net, const struct sockaddr* address);
// 1 when conn may be the keyboard connection: an entitled connection, and
// while the down direction is enciphered, one that has enciphered.
int kivNetConnMayTakeKeys(KivNetConn* conn);
void kivNetClearAllowedPeers(KivNet* net);
int kivNetIsPeerAllowed(KivNet* net, const struct sockaddr_storage* address);

// The connection of that sender, made when none matches; null (nothing made)
// when the sender is not an allowed peer.
KivNetConn* kivNetConnFind(const struct sockaddr_storage* address, KivNet* net);
// Unlinks conn (unchanged when it is not in the list, or while a part holds
// it: the caller must then not free it); when it was the input side's
// keyboard connection, the input side is reset with it.
void kivNetConnRemove(KivNet* net, KivNetConn* conn);
// Frees a connection record that is no longer in the list.
void kivNetConnFree(KivNetConn* conn);
// Unlinks and frees every connection.
void kivNetFreeConnections(KivNet* net);
int kivNetIsConnActive(KivNetConn* conn);

// Classifies a received datagram by its cipher use: 0 when it must be
// dropped (a clear payload from a sender that has already sent enciphered
// ones), else 1; remembers when a sender starts enciphering. flags are the
// host-order header flags, payloadLength the bytes after header and extension.
int kivNetConnCheckCipher(KivNetConn* conn, uint16_t flags, int payloadLength);

int kivNetCompareIPAddresses(const struct sockaddr_storage* a, const struct sockaddr_storage* b);

// 4 when the profile asks for IPv4, else 6 for IPv6, else 0.
int kivNetGetNetwork(struct KivCtx* ctx);
// The address of the newest connection, or null.
const struct sockaddr_storage* kivNetGetRemoteAddr(struct KivCtx* ctx);

// The global net lock (the same lock as the kernel-style net_lock).
void kivNetLock(void);
void kivNetUnlock(void);

// Ticks of the render circuit: 10 ms units of the monotonic clock, compared
// by unsigned subtraction (they wrap cleanly at 2^32).
uint32_t kivNetTicks(void);

uint32_t kivNetGetByteCount(KivNet* net);
int kivNetGetPacketCount(KivNet* net);
int kivNetGetLossCount(KivNet* net);
void kivNetSetBWLimit(KivNet* net, int megabits);
void kivNetSetCompression(KivNet* net, int flag);
void kivNetSetLossless(KivNet* net, int flag);
void kivNetSetNetworkAuto(KivNet* net, int flag);
void kivNetSetNetworkIPv4(KivNet* net, int flag);
void kivNetSetNetworkIPv6(KivNet* net, int flag);
struct KivAudioSeq* kivNetConnGetAudSeq(KivNetConn* conn);
KivTime* kivNetConnGetLastLoss(KivNetConn* conn);
KivNetHeader* kivNetConnGetHdrIn(KivNetConn* conn);
KivTime* kivNetConnGetZeroTime(KivNetConn* conn);
void kivNetConnSetRequestFlags(KivNetConn* conn, int flags);
int kivNetConnGetRequestFlags(KivNetConn* conn);
void kivNetConnSetDevCtl(KivNetConn* conn, int flag);

#ifdef __cplusplus
}

namespace zel {
// The most connection records a circuit has at once: the "callme" peers
// named by address and port, the server's own record, and the records of
// unnamed ports. Arrays that take every record (a pass over the list
// outside its lock) are this long.
constexpr int kNetRecordsMax = 64;
static_assert(kNetRecordsMax >= KIV_NET_MAX_ALLOWED_PEERS + 1 + KIV_NET_MAX_UNNAMED,
              "an array of kNetRecordsMax takes every record");
// kivNetConnFind for a caller that may compute the shares itself (the render
// thread, or any thread while no render thread runs); with shareNow false a
// new connection only asks the render thread to recompute them.
// With shareNow (the render thread, or no render thread running), inactive
// unnamed connections other than keep, and held by no part, may be reaped to
// make room. With mayMake false an unknown sender gets no record (null).
KivNetConn* net_conn_find(const struct sockaddr_storage* address, KivNet* net, bool shareNow,
                          const KivNetConn* keep = nullptr, bool mayMake = true);
// Counts a part that keeps conn (none is fine); the caller knows the record
// is alive (it came with the command being handled). Released with
// net_conn_release, before the part forgets the pointer.
void net_conn_hold(KivNet* net, KivNetConn* conn);
void net_conn_release(KivNet* net, KivNetConn* conn);
// 1 when conn may be served what only the session's own connections get
// (the keys, the microphone, broadcasts, the commands that reshape the
// session): on a clear circuit an entitled connection, while the down
// direction is enciphered an entitled one that is proven.
bool net_conn_trusted(KivNetConn* conn);
// Whether a and b are the same sender: the same family, address and port,
// compared as the socket reported them. An IPv4 sender is never told the
// same as its IPv4-mapped IPv6 form here (naming a peer does treat the two
// as one address): the render socket is of one family, the session's, and
// reports a given sender always in the same form (an AF_INET socket as
// AF_INET; an AF_INET6 socket an IPv4 sender as IPv4-mapped, every time),
// and the "callme" records are made in that family too, so the two forms of
// one sender never meet.
bool net_same_sender(const struct sockaddr_storage& a, const struct sockaddr_storage& b);
// kivNetConnRemove that tells whether conn was unlinked (false when it was
// not in the list or a part holds it).
bool net_conn_remove(KivNet* net, KivNetConn* conn);
// A sender just proven on an enciphered circuit: the first one of the
// server's address (after connRsp) becomes the server's own record; no
// other is ever entitled so. True when it changed.
bool net_conn_entitle_proven(KivNet* net, KivNetConn* conn);
// The render port's door: closed (before the circuit's threads start, by
// the session) and opened when connRsp is about to name the port.
void net_port_pending(KivNet* net);
void net_port_announced(KivNet* net);
// Whether a datagram that arrived at arrivalNs (wall clock) may be taken:
// always on an ungated circuit, else only once announced and not before.
bool net_arrived_after_announce(KivNet* net, int64_t arrivalNs);
// The wall clock in nanoseconds (the kernel's arrival stamps use it).
int64_t net_wall_ns();
// Whether a payload carries the user's input (key records, input state,
// mouse): it never leaves in clear on a connection that enciphers upstream.
bool net_payload_is_user_input(const void* payload, int len);
inline uint32_t net_conn_last_heard(const KivNetConn* conn) { return __atomic_load_n(&conn->lastHeard, __ATOMIC_RELAXED); }
inline void net_conn_set_heard(KivNetConn* conn, uint32_t tick) { __atomic_store_n(&conn->lastHeard, tick, __ATOMIC_RELAXED); }
// The entitled mark read without the list lock (a "callme" may set it on
// the session thread while the render thread uses the connection).
inline bool net_conn_entitled(const KivNetConn* conn) { return __atomic_load_n(&conn->entitled, __ATOMIC_ACQUIRE) != 0; }
// The keyed mark, read from any thread.
inline bool net_conn_keyed(const KivNetConn* conn) { return __atomic_load_n(&conn->keyed, __ATOMIC_ACQUIRE) != 0; }
inline void net_conn_set_keyed(KivNetConn* conn) { __atomic_store_n(&conn->keyed, 1, __ATOMIC_RELEASE); }
// Tests and fuzzing may drive the circuit's tick clock: while a source is
// set, kivNetTicks returns what it returns (a fuzzing run takes no time, so
// that budgets refill, datagrams age in the reorder slots and runs expire
// as the driven clock says). Null gives the monotonic clock back.
using TickSource = uint32_t (*)();
void net_set_tick_source(TickSource source);
}  // namespace zel
#endif
