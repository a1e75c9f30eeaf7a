#include "session/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio/audio.h"
#include "base/common.h"
#include "base/inet.h"
#include "base/intr.h"
#include "base/log.h"
#include "client/client.h"
#include "display/input.h"
#include "base/wire.h"
#include "session/keyexchange.h"
#include "session/cmdcache.h"
#include "crypto/wipe.h"
#include "session/packet.h"
#include "session/share.h"

namespace {

// The tick clock's source while tests or fuzzing drive it (null: the
// monotonic clock).
zel::TickSource g_tickSource = nullptr;

// Upstream opcodes that carry what the user typed or pointed at.
constexpr uint8_t kUpMouse = 0xC2, kUpInputState = 0xC7, kUpKeyRecord = 0xCA;

// The sender's address as an IPv4 or IPv6 address; an IPv4-mapped IPv6
// address counts as IPv4. False for any other family.
struct PeerAddress {
  int family = 0;
  uint8_t bytes[16] = {};
};

bool peer_address(const sockaddr_storage* a, PeerAddress& out) {
  if (!a) return false;
  if (a->ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, a, sizeof in);
    out.family = AF_INET;
    std::memcpy(out.bytes, &in.sin_addr, 4);
    return true;
  }
  if (a->ss_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, a, sizeof in6);
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(&in6.sin6_addr, mapped, 12) == 0) {
      out.family = AF_INET;
      std::memcpy(out.bytes, reinterpret_cast<const uint8_t*>(&in6.sin6_addr) + 12, 4);
    } else {
      out.family = AF_INET6;
      std::memcpy(out.bytes, &in6.sin6_addr, 16);
    }
    return true;
  }
  return false;
}

bool same_peer(const PeerAddress& a, const PeerAddress& b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

uint16_t port_of(const sockaddr_storage* a) {
  if (a->ss_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, a, sizeof in);
    return in.sin_port;
  }
  sockaddr_in6 in6;
  std::memcpy(&in6, a, sizeof in6);
  return in6.sin6_port;
}

// How a sender is named: -1 not at all, 0 by its address (any port), 1 by
// its address and port.
int naming_locked(KivNet* net, const sockaddr_storage* address) {
  PeerAddress p;
  if (!peer_address(address, p)) return -1;
  int found = -1;
  for (int i = 0; i < net->allowedCount; ++i) {
    PeerAddress q;
    if (!peer_address(&net->allowed[i], q) || !same_peer(p, q)) continue;
    if (!net->allowedExact[i]) {
      found = 0;
    } else if (port_of(&net->allowed[i]) == port_of(address)) {
      return 1;
    }
  }
  return found;
}

bool allowed_locked(KivNet* net, const sockaddr_storage* address) { return naming_locked(net, address) >= 0; }

// Adds an allowed peer (exact: by port too); false for a full table or an
// address of another family.
bool allow_locked(KivNet* net, const sockaddr_storage& a, bool exact) {
  for (int i = 0; i < net->allowedCount; ++i) {
    if (bool(net->allowedExact[i]) != exact) continue;
    PeerAddress p, q;
    if (!peer_address(&a, p) || !peer_address(&net->allowed[i], q) || !same_peer(p, q)) continue;
    if (!exact || port_of(&a) == port_of(&net->allowed[i])) return true;
  }
  if (net->allowedCount >= KIV_NET_MAX_ALLOWED_PEERS) return false;
  net->allowed[net->allowedCount] = a;
  net->allowedExact[net->allowedCount] = exact ? 1 : 0;
  net->allowedCount++;
  return true;
}

bool copy_peer(const sockaddr* address, sockaddr_storage& a) {
  if (!address) return false;
  if (address->sa_family == AF_INET) {
    std::memcpy(&a, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6) {
    std::memcpy(&a, address, sizeof(sockaddr_in6));
  } else {
    return false;
  }
  return true;
}

// Address word and port as stored (network byte order) of an IPv4 sender.
void ipv4_parts(const sockaddr_storage* a, uint32_t& word, unsigned& port) {
  sockaddr_in in;
  std::memcpy(&in, a, sizeof in);
  word = in.sin_addr.s_addr;
  port = in.sin_port;
}

void log_inactive(const KivNetConn* conn) {
  if (conn->peer.ss_family == AF_INET) {
    uint32_t word;
    unsigned port;
    ipv4_parts(&conn->peer, word, port);
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "kivNetIsConnActive: connection: %X:%d not active", word, int(port));
  } else {
    sockaddr_in6 in6;
    std::memcpy(&in6, &conn->peer, sizeof in6);
    char text[40] = "";
    kw_inet_ntox(AF_INET6, &in6.sin6_addr, text, sizeof text);
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "kivNetIsConnActive: connection: %s:%d not active", text,
           int(in6.sin6_port));
  }
}

KivNetConn* conn_new(KivNet* net, const sockaddr_storage* address) {
  auto* conn = static_cast<KivNetConn*>(std::calloc(1, sizeof(KivNetConn)));
  if (!conn) return nullptr;
  conn->hdrOut.status = 1;
  conn->hdrOut.holdTime = 2000;
  conn->hdrOut.bandwidth = 3;
  conn->hdrOut.queue = 16;
  kivTimeMonoNow(&conn->zeroTime);
  kivTimeNow(&conn->lastStatus);
  zel::net_conn_set_heard(conn, kivNetTicks());
  kivLostInit(&conn->loss);
  conn->lostFirst = 0xFFFF;
  conn->lostLast = 0xFFFF;
  conn->rtt = 5000;
  conn->cryptFlags = zel::session_crypt_start_flags();
  if (net->compression) conn->cryptFlags |= KIV_FLAG_COMPRESSION;
  if (net->lossless) conn->cryptFlags |= KIV_FLAG_LOSSLESS;
  conn->audSeq = kivAudioSeqNew();
  std::memcpy(&conn->peer, address, address->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  return conn;
}

// A "callme" may name a sender whose datagrams came first: its record
// becomes entitled then.
void entitle_if_named_locked(KivNet* net, KivNetConn* c) {
  // The render thread reads the mark without the list lock (zel::net_conn_
  // entitled): the session's "callme" changes it while the sender runs.
  if (!c->entitled && naming_locked(net, &c->peer) == 1) __atomic_store_n(&c->entitled, 1, __ATOMIC_RELEASE);
}

// Unlinks c (found at *p) onto reaped.
void reap_locked(KivNet* net, KivNetConn** p, KivNetConn*& reaped) {
  KivNetConn* c = *p;
  *p = c->next;
  c->next = reaped;
  reaped = c;
  net->connCount--;
}

// True when an unnamed connection may be made: fewer than the bound exist,
// or (when reaping is allowed) inactive ones other than keep were unlinked
// onto reaped to make room. On an enciphered circuit, when none is inactive,
// the longest quiet one goes.
bool unnamed_room_locked(KivNet* net, bool mayReap, const KivNetConn* keep, KivNetConn*& reaped) {
  int unnamed = 0;
  for (KivNetConn* c = net->conns; c; c = c->next)
    if (!c->entitled) ++unnamed;
  if (unnamed < KIV_NET_MAX_UNNAMED) return true;
  if (!mayReap) return false;
  const uint32_t now = kivNetTicks();
  for (KivNetConn** p = &net->conns; *p;) {
    KivNetConn* c = *p;
    // A record a part still holds (the media player's reply connection, the
    // microphone's holder) stays until that part lets go.
    if (!c->entitled && c != keep && c->holds == 0 &&
        uint32_t(now - zel::net_conn_last_heard(c)) >= KIV_NET_ACTIVE_TICKS) {
      reap_locked(net, p, reaped);
      --unnamed;
      continue;
    }
    p = &c->next;
  }
  if (unnamed < KIV_NET_MAX_UNNAMED || !zel::session_down_enciphered()) return unnamed < KIV_NET_MAX_UNNAMED;
  // Every unnamed record counts and may go, proven or not.
  KivNetConn** quietest = nullptr;
  uint32_t quiet = 0;
  for (KivNetConn** p = &net->conns; *p; p = &(*p)->next) {
    KivNetConn* c = *p;
    if (c->entitled || c == keep || c->holds != 0) continue;
    const uint32_t age = uint32_t(now - zel::net_conn_last_heard(c));
    if (!quietest || age >= quiet) {
      quietest = p;
      quiet = age;
    }
  }
  if (!quietest) return false;
  reap_locked(net, quietest, reaped);
  return true;
}

}  // namespace

extern "C" {

uint32_t kivNetTicks(void) {
  if (const zel::TickSource source = __atomic_load_n(&g_tickSource, __ATOMIC_ACQUIRE)) return source();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return uint32_t(ms / 10);
}

KivNet* kivNetNew(void) {
  auto* net = static_cast<KivNet*>(std::calloc(1, sizeof(KivNet)));
  if (!net) return nullptr;
  net->fd = -1;
  net->renderStop = kivQueueNew();
  net->queueStop = kivQueueNew();
  net->packets = kivQueueNewSize(250);
  net->measureChanges = 1;
  net->recvWindow = 255;
  net->peakRate = 1048576;
  net->recvRate = 65536;
  net->estimate = 5242880;
  net->grantedTotal = 1048576;
  net->timeShort = net->timeLong = kivNetTicks();
  net->lowestCurRtt = 5000;
  net->lowestRtt = 5000;
  net->upLock = kivMutexNew();
  net->downLock = kivMutexNew();
  net->listLock = kivMutexNew();
  if (!net->renderStop || !net->queueStop || !net->packets || !net->upLock || !net->downLock ||
      !net->listLock) {
    kivNetDelete(net);
    return nullptr;
  }
  return net;
}

void kivNetDelete(KivNet* net) {
  if (!net) return;
  if (net->upLock) kivMutexDelete(net->upLock);
  if (net->downLock) kivMutexDelete(net->downLock);
  if (net->fd >= 0) close(net->fd);
  if (net->renderStop) kivQueueDelete(net->renderStop, 1);
  if (net->queueStop) kivQueueDelete(net->queueStop, 1);
  if (net->packets) kivQueueDelete(net->packets, 1);
  kivNetFreeConnections(net);
  if (net->listLock) kivMutexDelete(net->listLock);
  std::free(net);
}

void kivNetSetFd(KivNet* net, int fd) {
  if (net->fd >= 0) close(net->fd);
  net->fd = fd;
  int size = 524288;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Failed to set socket buffer size");
  if (kivCommonSetNonblocking(fd, 0) != 0)
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Failed to set socket blocking");
  if (kivCommonSetSockTimeout(fd, 0, 100) != 0)
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Failed to set socket timeout");
  // Each datagram carries the time it reached the socket: those that came
  // before the port was announced are told apart from later ones.
  // A 32-bit program with a 64-bit time_t asks for the new stamps; where
  // they are not offered (an older kernel, an emulator) it takes the old.
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 &&
      (SO_TIMESTAMPNS == SO_TIMESTAMPNS_OLD || setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS_OLD, &on, sizeof on) != 0))
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Failed to set socket time stamps");
}

int kivNetAllowPeer(KivNet* net, const struct sockaddr* address) {
  sockaddr_storage a{};
  if (!net || !copy_peer(address, a)) return -1;
  zel::KivLock lock(net->listLock);
  return allow_locked(net, a, false) ? 0 : -1;
}

int kivNetNamePeer(KivNet* net, const struct sockaddr* address) {
  sockaddr_storage a{};
  if (!net || !copy_peer(address, a)) return -1;
  zel::KivLock lock(net->listLock);
  return allow_locked(net, a, true) ? 0 : -1;
}

int kivNetConnMayTakeKeys(KivNetConn* conn) { return zel::net_conn_trusted(conn) ? 1 : 0; }

void kivNetClearAllowedPeers(KivNet* net) {
  zel::KivLock lock(net->listLock);
  net->allowedCount = 0;
}

int kivNetIsPeerAllowed(KivNet* net, const struct sockaddr_storage* address) {
  zel::KivLock lock(net->listLock);
  return allowed_locked(net, address) ? 1 : 0;
}

KivNetConn* kivNetConnFind(const struct sockaddr_storage* address, KivNet* net) {
  // Only the render thread computes shares while it runs; any other caller
  // (the session's "callme") leaves the new connection's shares to it.
  return zel::net_conn_find(address, net, net && !net->renderThread);
}

}  // extern "C"

bool zel::net_conn_trusted(KivNetConn* conn) {
  if (!conn) return false;
  // While the down direction is enciphered, only a proven record
  // (session/trust.h, rule 5).
  if (session_down_enciphered()) return net_conn_keyed(conn) && net_conn_entitled(conn);
  return net_conn_entitled(conn);
}

bool zel::net_same_sender(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    sockaddr_in x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
  }
  sockaddr_in6 x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 && x.sin6_port == y.sin6_port;
}

bool zel::net_conn_entitle_proven(KivNet* net, KivNetConn* conn) {
  if (!net || !conn || !net_conn_keyed(conn) || net_conn_entitled(conn)) return false;
  KivLock lock(net->listLock);
  // Trust is given once: to the first proven sender of the server's address
  // (session/trust.h, rule 5).
  if (net->serverConnMade || naming_locked(net, &conn->peer) != 0) return false;
  __atomic_store_n(&conn->entitled, 1, __ATOMIC_RELEASE);
  net->serverConnMade = 1;
  return true;
}

int64_t zel::net_wall_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void zel::net_port_pending(KivNet* net) {
  if (!net) return;
  __atomic_store_n(&net->portGate, 1, __ATOMIC_RELEASE);
}

void zel::net_port_announced(KivNet* net) {
  if (!net) return;
  __atomic_store_n(&net->portAnnounced, net_wall_ns(), __ATOMIC_RELAXED);
  __atomic_store_n(&net->portGate, 2, __ATOMIC_RELEASE);
}

bool zel::net_arrived_after_announce(KivNet* net, int64_t arrivalNs) {
  const int gate = __atomic_load_n(&net->portGate, __ATOMIC_ACQUIRE);
  if (gate == 0) return true;
  if (gate == 1) return false;
  return arrivalNs >= __atomic_load_n(&net->portAnnounced, __ATOMIC_RELAXED);
}

bool zel::net_payload_is_user_input(const void* payload, int len) {
  if (!payload || len < 1) return false;
  const uint8_t op = *static_cast<const uint8_t*>(payload);
  return op == kUpKeyRecord || op == kUpInputState || op == kUpMouse;
}

void zel::net_conn_hold(KivNet* net, KivNetConn* conn) {
  if (!net || !conn) return;
  KivLock lock(net->listLock);
  conn->holds++;
}

void zel::net_conn_release(KivNet* net, KivNetConn* conn) {
  if (!net || !conn) return;
  KivLock lock(net->listLock);
  if (conn->holds > 0) conn->holds--;
}

KivNetConn* zel::net_conn_find(const struct sockaddr_storage* address, KivNet* net, bool shareNow,
                               const KivNetConn* keep, bool mayMake) {
  if (!net || !address) return nullptr;
  KivNetConn* made = nullptr;
  KivNetConn* reaped = nullptr;
  struct Reaped {
    KivNet* net;
    KivNetConn*& list;
    // Frees what was reaped once the list lock is released.
    ~Reaped() {
      while (list) {
        KivNetConn* next = list->next;
        list->next = nullptr;
        if (net->owner) zel::input_conn_removed(net->owner, list);
        kivNetConnFree(list);
        list = next;
      }
    }
  } freeLater{net, reaped};
  {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next) {
      if (!net_same_sender(c->peer, *address)) continue;
      if (address->ss_family == AF_INET) {
        sockaddr_in in;
        std::memcpy(&in, address, sizeof in);
        kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Matching connection %X:%d", in.sin_addr.s_addr, int(in.sin_port));
      } else {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        char text[40] = "";
        kw_inet_ntox(AF_INET6, &in6.sin6_addr, text, sizeof text);
        kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Matching connection %s:%d", text, int(in6.sin6_port));
      }
      entitle_if_named_locked(net, c);
      return c;
    }
    if (!mayMake) return nullptr;
    const int naming = naming_locked(net, address);
    if (naming < 0) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping datagram from a sender the session did not name");
      return nullptr;
    }
    // The server's first sender and the "callme" peers are entitled; other
    // ports of the server's address get a bounded number of records, and
    // inactive ones make room.
    // On an enciphered circuit the server's sender is the one that deciphers
    // (net_conn_entitle_proven), whichever port spoke first.
    const bool entitled = naming == 1 || (!net->serverConnMade && !zel::session_down_enciphered());
    if (!entitled && !unnamed_room_locked(net, shareNow, keep, reaped)) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping datagram: too many connections of unnamed ports");
      return nullptr;
    }
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "New connection");
    made = conn_new(net, address);
    if (!made) return nullptr;
    made->entitled = entitled ? 1 : 0;
    if (entitled && naming == 0) net->serverConnMade = 1;
    // A new sender asks 1 unit and a queue share of 1 until its first header.
    made->hdrIn.bandwidth = 1;
    made->hdrIn.queue = 1;
    made->maxBwAsked = 1;
    made->maxQueueAsked = 1;
    made->next = net->conns;
    net->conns = made;
    net->connCount++;
    if (!shareNow) net->sharesAsked = 1;
  }
  if (shareNow) {
    KivNetHeader asks{};
    asks.bandwidth = 1;
    asks.queue = 1;
    kivNetShareBandwidth(net, &asks, made);
  }
  return made;
}

extern "C" {

void kivNetConnRemove(KivNet* net, KivNetConn* conn) { zel::net_conn_remove(net, conn); }

}  // extern "C"

bool zel::net_conn_remove(KivNet* net, KivNetConn* conn) {
  if (!net || !conn) return false;
  bool removed = false;
  {
    zel::KivLock lock(net->listLock);
    // A record a part still holds (the media player's reply connection, the
    // microphone's holder) stays, as with the reaper.
    if (conn->holds != 0) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "kivNetConnRemove: connection still held; not removed");
      return false;
    }
    for (KivNetConn** p = &net->conns; *p; p = &(*p)->next) {
      if (*p == conn) {
        *p = conn->next;
        conn->next = nullptr;
        net->connCount--;
        removed = true;
        break;
      }
    }
  }
  // Keys must not go on to a record that is about to be freed: the input side
  // forgets it when it was the keyboard connection (its lock is taken after
  // the list lock is released).
  if (removed && net->owner) zel::input_conn_removed(net->owner, conn);
  return removed;
}

extern "C" {

void kivNetConnFree(KivNetConn* conn) {
  if (!conn) return;
  kivAudioSeqDelete(conn->audSeq);
  zel::net_cache_free(conn);
  if (conn->trustFree) conn->trustFree(conn);
  zel::secure_zero_obj(conn->up);
  std::free(conn);
}

void kivNetFreeConnections(KivNet* net) {
  KivNetConn* list;
  {
    zel::KivLock lock(net->listLock);
    list = net->conns;
    net->conns = nullptr;
    net->connCount = 0;
    net->serverConnMade = 0;
  }
  while (list) {
    KivNetConn* next = list->next;
    kivNetConnFree(list);
    list = next;
  }
  // The senders not yet proven belong to the circuit as well.
  if (net->trustCircuitFree) net->trustCircuitFree(net);
}

int kivNetIsConnActive(KivNetConn* conn) {
  // The render thread stamps lastHeard while senders on other threads ask.
  if (uint32_t(kivNetTicks() - zel::net_conn_last_heard(conn)) < KIV_NET_ACTIVE_TICKS) return 1;
  log_inactive(conn);
  return 0;
}

int kivNetConnCheckCipher(KivNetConn* conn, uint16_t flags, int payloadLength) {
  const bool valid = (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID;
  if (valid && (flags & KIV_FLAG_ENCIPHERED)) {
    conn->cipherSeen = 1;
    return 1;
  }
  if (payloadLength > 0 && conn->cipherSeen) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping a clear datagram from an enciphering sender");
    return 0;
  }
  // Once the session has negotiated a down cipher the whole circuit is
  // enciphered: a clear payload is dropped whoever sends it.
  if (payloadLength > 0 && zel::session_down_enciphered()) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping a clear datagram on an enciphered circuit");
    return 0;
  }
  return 1;
}

int kivNetCompareIPAddresses(const struct sockaddr_storage* a, const struct sockaddr_storage* b) {
  if (a->ss_family == AF_INET && b->ss_family == AF_INET) {
    sockaddr_in x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.sin_addr.s_addr == y.sin_addr.s_addr ? 1 : 0;
  }
  if (a->ss_family == AF_INET6 && b->ss_family == AF_INET6) {
    sockaddr_in6 x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 ? 1 : 0;
  }
  return 0;
}

int kivNetGetNetwork(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  if (net->netIPv4) return 4;
  if (net->netIPv6) return 6;
  return 0;
}

const struct sockaddr_storage* kivNetGetRemoteAddr(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  zel::KivLock lock(net->listLock);
  return net->conns ? &net->conns->peer : nullptr;
}

void kivNetLock(void) { net_lock(); }
void kivNetUnlock(void) { net_unlock(); }

uint32_t kivNetGetByteCount(KivNet* net) { return __atomic_load_n(&net->byteCount, __ATOMIC_ACQUIRE); }
int kivNetGetPacketCount(KivNet* net) { return net->packetCount; }
int kivNetGetLossCount(KivNet* net) { return net->lossCount; }
void kivNetSetBWLimit(KivNet* net, int megabits) {
  const int64_t bits = int64_t(megabits) * 1000000;  // a profile value: keep it in range
  net->bwLimit = bits > INT32_MAX ? INT32_MAX : bits < 0 ? 0 : int(bits);
}
void kivNetSetCompression(KivNet* net, int flag) { net->compression = flag; }
void kivNetSetLossless(KivNet* net, int flag) { net->lossless = flag; }
void kivNetSetNetworkAuto(KivNet* net, int flag) { net->netAuto = flag; }
void kivNetSetNetworkIPv4(KivNet* net, int flag) { net->netIPv4 = flag; }
void kivNetSetNetworkIPv6(KivNet* net, int flag) { net->netIPv6 = flag; }
struct KivAudioSeq* kivNetConnGetAudSeq(KivNetConn* conn) { return conn->audSeq; }
KivTime* kivNetConnGetLastLoss(KivNetConn* conn) { return &conn->lastLoss; }
KivNetHeader* kivNetConnGetHdrIn(KivNetConn* conn) { return &conn->hdrIn; }
KivTime* kivNetConnGetZeroTime(KivNetConn* conn) { return &conn->zeroTime; }
void kivNetConnSetRequestFlags(KivNetConn* conn, int flags) { conn->requestFlags = flags; }
int kivNetConnGetRequestFlags(KivNetConn* conn) { return conn->requestFlags; }
void kivNetConnSetDevCtl(KivNetConn* conn, int flag) { conn->devCtl = flag; }

}  // extern "C"

void zel::net_set_tick_source(TickSource source) { __atomic_store_n(&g_tickSource, source, __ATOMIC_RELEASE); }
