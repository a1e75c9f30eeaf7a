#include "session/mtu.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/event.h"
#include "base/ktime.h"
#include "base/log.h"
#include "base/queue.h"
#include "client/client.h"
#include "client/settings.h"
#include "display/input.h"
#include "session/net.h"
#include "session/packet.h"
#include "session/session.h"
#include "session/sessionmsg.h"

namespace {

// The flags the front end's thread writes (kivMtuSetToDiscover) are read and
// written atomically; everything else belongs to the render thread.
int32_t get(const int32_t& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE); }
void put(int32_t& flag, int32_t value) { __atomic_store_n(&flag, value, __ATOMIC_RELEASE); }

int keys_for_interface(KivMTU* m) {
  if (m->interfaceMtu < KIV_MTU_MIN) {
    m->interfaceMtu = KIV_MTU_MIN;
    return 31;
  }
  if (m->interfaceMtu > KIV_MTU_MAX) {
    m->interfaceMtu = KIV_MTU_MAX;
    return KIV_MTU_START_KEYS;
  }
  return (m->interfaceMtu - KIV_MTU_OVERHEAD) / 16;
}

// A new round: its first probe may go at once.
void new_round(KivMTU* m) {
  m->keysPerProbe = keys_for_interface(m);
  put(m->done, 0);
  m->probeCount = 0;
  m->lastProbeTime = 0;
  m->now = 0;
  put(m->firstProbePending, 1);
  m->discovered = 0;
  m->probeOutstanding = 0;
  m->probeConn = nullptr;
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Path-MTU discovery mode of the render socket for its family.
int set_pmtu_mode(int fd, bool dontFragment) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  if (local.ss_family == AF_INET6) {
    int v6 = dontFragment ? IPV6_PMTUDISC_DO : IPV6_PMTUDISC_DONT;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6) != 0) return -1;
    // A dual-stack socket also sends IPv4; that option may be refused.
    int v4 = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
    return 0;
  }
  int v = dontFragment ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v) == 0 ? 0 : -1;
}

int set_fragment(KivNet* net, KivMTU* m, bool allow) {
  if (!net || !m) return -1;
  const int fd = net->fd;
  // Recorded even on a failure, so that a socket refusing the option is not
  // asked again after every datagram.
  m->fragmentFd = fd;
  kivMtuSetFragment(m, allow ? 1 : 0);
  if (fd < 0 || set_pmtu_mode(fd, !allow) != 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "MTU: cannot set path MTU discovery to %s: %s",
           allow ? "don't" : "do", std::strerror(errno));
    return -1;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: fragmentation %s on the render socket",
         allow ? "allowed" : "forbidden");
  return 0;
}

// Whether the render socket now in use carries the given setting.
bool fragment_is(const KivMTU* m, const KivNet* net, bool allowed) {
  return m->fragmentFd == net->fd && (m->fragmentAllowed != 0) == allowed;
}

}  // namespace

namespace zel {

int mtu_of_keys(int keys) { return std::clamp(16 * keys + KIV_MTU_OVERHEAD, int(KIV_MTU_MIN), int(KIV_MTU_MAX)); }

int mtu_probe_room(KivNet* net, KivNetConn* conn) {
  const int room = std::min(net_conn_payload_room(net, conn), int(KIV_INPUT_STATE_MAX));
  return std::max(0, (room - KIV_INPUT_STATE_HEADER) / KIV_KEY_RECORD_SIZE);
}

void mtu_render_step(KivCtx* ctx, KivNetConn* conn) {
  KivMTU* m = ctx ? kivClientGetMTU(ctx) : nullptr;
  KivNet* net = ctx ? kivClientGetNet(ctx) : nullptr;
  KivSession* s = ctx ? kivClientGetSession(ctx) : nullptr;
  if (!m || !net || !s) return;
  if (conn && conn == input_keyboard_conn(ctx) && !get(m->done) && !get(m->applied) && m->enabled) {
    if (!m->interfaceKnown) {
      kivMTUGetInterfaceMTU(ctx, s->fd);
      kivMtuCalculateKeypresses(m);
    }
    if (!fragment_is(m, net, false)) kivNetSetDontFragment(net, m);
    // A probe that got no answer gives its keys up: keys typed behind it go
    // on without waiting for the next probe.
    if (m->probeOutstanding && now_ms() - m->probeSentMs > KIV_MTU_PROBE_WAIT_MS) {
      const int n = m->probeCount - 1;
      const int gone = input_withdraw_head(ctx, m->probeFirst[n] + 1, m->probeKeys[n]);
      m->probeOutstanding = 0;
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: probe of %d keys not acknowledged, %d keys withdrawn",
             m->probeKeys[n], gone);
    }
    kivMtuPostKeyPressPacket(m, ctx);
  }
  if (!fragment_is(m, net, true) && (get(m->applied) || !m->enabled)) kivNetSetFragment(net, m);
}

void mtu_key_ack(KivCtx* ctx, KivNetConn* conn, uint32_t lastSeq) {
  KivMTU* m = ctx ? kivClientGetMTU(ctx) : nullptr;
  if (!m) return;
  // Only the connection the probe went to, and one entitled to keys, can
  // acknowledge it.
  if (lastSeq > 2 && !get(m->skipAcks) && !get(m->done) && conn && conn == m->probeConn &&
      kivNetConnMayTakeKeys(conn))
    kivMtuCheckKeyAck(m, ctx, lastSeq);
  if (get(m->skipAcks) == 1) kivMtuSetBroadcast(ctx, 0);
}

void mtu_session_apply(KivCtx* ctx, int mtu) {
  KivSession* s = ctx ? kivClientGetSession(ctx) : nullptr;
  if (!s) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: session MTU %d, asking the server to reconnect", mtu);
  kivSessionSetMtu(s, mtu);
  kivSessionAddProperty(s, "cause", "mtu");
  kivSessionDiscReq(ctx);
  kivSessionAddProperty(s, "cause", "insert");
}

}  // namespace zel

extern "C" {

KivMTU* kivMTUNew(void) {
  auto* m = static_cast<KivMTU*>(std::calloc(1, sizeof(KivMTU)));
  if (!m) return nullptr;
  m->keysPerProbe = KIV_MTU_START_KEYS;
  m->interfaceMtu = 1500;
  m->firstProbePending = 1;
  m->enabled = 1;
  m->interval = KIV_MTU_INTERVAL;
  m->fragmentFd = -1;
  return m;
}

void kivMtuSetToDiscover(KivCtx* ctx) {
  KivMTU* m = ctx ? kivClientGetMTU(ctx) : nullptr;
  if (!m) return;
  put(m->firstProbePending, 1);
  put(m->applied, 0);
  put(m->done, 0);
}

void kivMtuSetBroadcast(KivCtx* ctx, int flag) {
  KivMTU* m = ctx ? kivClientGetMTU(ctx) : nullptr;
  if (m) put(m->skipAcks, flag);
}

void kivMtuCheckKeyAck(KivMTU* m, KivCtx* ctx, uint32_t ackedSeq) {
  if (!m || !ctx || get(m->done) || m->probeCount <= 0 || m->probeCount > KIV_MTU_PROBES) return;
  KivInput* input = kivClientGetInput(ctx);
  if (!input || !m->probeOutstanding) return;
  // Each probe restarts the key numbering, so only the newest one can be
  // acknowledged: its last key must still be queued, and the acknowledgement
  // must name it without naming a key that was never queued. (A late
  // acknowledgement of the numbering before the probe may already have taken
  // the probe's first keys off the queue; the datagram arrives whole or not
  // at all, so its last key still tells.)
  const int n = m->probeCount - 1;
  const int32_t head = kivInputGetKeySeq(input);
  const int queued = kivInputKeysQueued(input);
  const int32_t lastQueued = int32_t(uint32_t(head) + uint32_t(queued) - 1);
  const bool queuedStill = queued > 0 && head > m->probeFirst[n] && head <= m->probeLast[n] &&
                           lastQueued >= m->probeLast[n];
  const int32_t fromLast = int32_t(ackedSeq - uint32_t(m->probeLast[n]));
  const int32_t pastQueue = int32_t(ackedSeq - (uint32_t(head) + uint32_t(queued) - 1));
  if (!queuedStill || fromLast < 0 || pastQueue > 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: acknowledgement of %u matches no probe", ackedSeq);
    return;
  }
  put(m->done, 1);
  m->probeOutstanding = 0;
  m->discovered = zel::mtu_of_keys(m->probeKeys[n]);
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: probe of %d keys acknowledged, MTU %d", m->probeKeys[n],
         m->discovered);
  kivMtuSet(m, ctx);
}

int kivMTUGetInterfaceMTU(KivCtx* ctx, int fd) { return kivMTUGetUnixInterfaceMTU(ctx, fd); }

int kivMTUGetUnixInterfaceMTU(KivCtx* ctx, int fd) {
  KivMTU* m = ctx ? kivClientGetMTU(ctx) : nullptr;
  if (!m || fd <= 2) return 0;
  // Interface records are struct ifreq each: the list is walked by that size.
  std::vector<ifreq> records(4096 / sizeof(ifreq));
  ifconf list{};
  list.ifc_len = int(records.size() * sizeof(ifreq));
  list.ifc_req = records.data();
  if (ioctl(fd, SIOCGIFCONF, &list) < 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "ioctl error: %s", std::strerror(errno));
    return -1;
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return -1;
  const size_t count = std::min(records.size(), size_t(std::max(list.ifc_len, 0)) / sizeof(ifreq));
  for (size_t i = 0; i < count; ++i) {
    ifreq r = records[i];
    r.ifr_name[IFNAMSIZ - 1] = '\0';
    if (char* colon = std::strchr(r.ifr_name, ':')) *colon = '\0';  // an alias: its interface
    sockaddr_storage address{};
    std::memcpy(&address, &records[i].ifr_addr, sizeof records[i].ifr_addr);
    ifreq flags{};
    std::memcpy(flags.ifr_name, r.ifr_name, IFNAMSIZ);
    if (ioctl(fd, SIOCGIFFLAGS, &flags) < 0 || !(flags.ifr_flags & IFF_UP)) continue;
    if (!kivNetCompareIPAddresses(&address, &local)) continue;
    const int query = socket(AF_INET, SOCK_DGRAM, 0);
    if (query < 0) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "socket: %s", std::strerror(errno));
      return -1;
    }
    ifreq mtu{};
    std::memcpy(mtu.ifr_name, r.ifr_name, IFNAMSIZ);
    if (ioctl(query, SIOCGIFMTU, &mtu) < 0) {
      // The start value (or the last one read) stays.
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "ioctl (get mtu): %s", std::strerror(errno));
    } else {
      m->interfaceMtu = mtu.ifr_mtu;
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: interface %s has MTU %d", r.ifr_name, mtu.ifr_mtu);
    }
    close(query);
    m->interfaceKnown = 1;
    return 0;
  }
  return 0;
}

void kivMtuCalculateKeypresses(KivMTU* m) {
  if (m) m->keysPerProbe = keys_for_interface(m);
}

void kivMtuSetFragment(KivMTU* m, int flag) {
  if (m) m->fragmentAllowed = flag;
}

int kivNetSetDontFragment(KivNet* net, KivMTU* m) { return set_fragment(net, m, false); }
int kivNetSetFragment(KivNet* net, KivMTU* m) { return set_fragment(net, m, true); }

void kivMtuPostKeyPressPacket(KivMTU* m, KivCtx* ctx) {
  if (!m || !ctx) return;
  const int64_t now = int64_t(time(nullptr));
  m->now = now;
  const bool pending = get(m->firstProbePending) != 0;
  put(m->firstProbePending, 0);
  if (now - m->lastProbeTime <= m->interval && !pending) return;
  if (m->probeCount >= KIV_MTU_PROBES) {
    // The table is full: the round ends without a result until discovery is
    // asked for again.
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: no probe of this round was acknowledged; probing stops");
    return;
  }
  KivInput* input = kivClientGetInput(ctx);
  KivNet* net = kivClientGetNet(ctx);
  KivNetConn* keyboard = zel::input_keyboard_conn(ctx);
  if (!input || !net || !keyboard) return;
  kivInputReset(ctx, 0);
  kivInputResetKeySeq(input);
  if (kivInputKeysQueued(input) != 0) return;
  // Never more keys than one datagram to the keyboard connection takes
  // (fewer with the crypto extension): a larger probe would be refused
  // before it left and its keys would hold the queue.
  const int keys = std::min(m->keysPerProbe, zel::mtu_probe_room(net, keyboard));
  if (keys < 1) return;
  KivKeyRecord empty{};
  for (int i = 0; i < keys; ++i) kivInputQueueKey(input, &empty);
  if (kivInputKeysQueued(input) != keys) return;
  const int n = m->probeCount;
  const int32_t seq = kivInputGetKeySeq(input);
  m->probeKeys[n] = keys;
  m->probeLast[n] = seq + keys - 1;
  m->probeFirst[n] = seq - 1;
  m->keysPerProbe = keys - 1;
  m->probeCount = n + 1;
  m->lastProbeTime = now;
  m->probeOutstanding = 1;
  m->probeSentMs = now_ms();
  m->probeConn = keyboard;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: probe %d of %d keys (MTU %d)", n, keys, zel::mtu_of_keys(keys));
  kivInputSendState(ctx, 0);
  kivInputResetKeySeq(input);
}

void kivMtuSet(KivMTU* m, KivCtx* ctx) {
  if (!m || !ctx) return;
  KivSession* s = kivClientGetSession(ctx);
  const bool differs = s && kivSessionGetMtuInt(s) != m->discovered;
  if (differs && !get(m->applied)) {
    // The session thread alone sends session messages: it takes the MTU,
    // sends the disconnect request with the cause "mtu" and sets the cause
    // back.
    put(m->applied, 1);
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "MTU: %d found, session MTU %d", m->discovered, kivSessionGetMtuInt(s));
    // The event owns its data: the MTU in a heap int32.
    auto* value = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
    if (value) {
      *value = m->discovered;
      kivQueuePut(s->eventQueue, kivEventNew(KIV_SESSION_EVENT_MTU, value));
    }
  }
  const bool same = !differs;
  new_round(m);
  if (same) {
    // Nothing changes: the next round waits for the probe interval instead
    // of probing again at once (each probe drops the keys still queued).
    m->lastProbeTime = int64_t(time(nullptr));
    put(m->firstProbePending, 0);
  }
}

void kivMtuReset(KivCtx* ctx) {
  KivMTU* m = ctx ? kivClientGetMTU(ctx) : nullptr;
  if (m) new_round(m);
}

int kivMtuCalculate(KivMTU* m, int index) {
  if (!m || index < 0 || index >= KIV_MTU_PROBES) return -1;
  return zel::mtu_of_keys(m->probeKeys[index]);
}

}  // extern "C"
