#include "session/packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "audio/device.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "session/trust.h"
#include "session/upkeys.h"

namespace {

uint64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

zel::WriteObserver g_writeObserver = nullptr;
void* g_writeObserverArg = nullptr;

}  // namespace

namespace zel {
void net_set_write_observer(WriteObserver observer, void* arg) {
  __atomic_store_n(&g_writeObserverArg, arg, __ATOMIC_RELEASE);
  __atomic_store_n(&g_writeObserver, observer, __ATOMIC_RELEASE);
}
}  // namespace zel

extern "C" {

void kivTimeMonoNow(KivTime* t) {
  const uint64_t ms = mono_ms();
  t->seconds = uint32_t(ms / 1000);
  t->milliseconds = uint32_t(ms % 1000);
}

uint32_t kivTimeEvent(const KivTime* zeroTime) {
  const uint64_t zero = uint64_t(zeroTime->seconds) * 1000u + zeroTime->milliseconds;
  // Unsigned 64-bit arithmetic: the result is the same modulo 2^24 even if
  // zeroTime came from another clock, and nothing wraps at 32 bits.
  const uint64_t elapsed = mono_ms() - zero;
  return uint32_t((elapsed * 1000u) & 0xFFFFFFu);
}

void kivNetHeaderPut(uint8_t* out, const KivNetHeader* h) {
  zel::store_be16(out + 0, h->sequence);
  zel::store_be16(out + 2, h->contLength);
  zel::store_be16(out + 4, h->status);
  zel::store_be16(out + 6, h->holdTime);
  zel::store_be16(out + 8, h->bandwidth);
  out[10] = h->pad;
  out[11] = h->queue;
  zel::store_be16(out + 12, h->lastSeq);
  zel::store_be16(out + 14, h->flags);
}

void kivNetHeaderGet(KivNetHeader* h, const uint8_t* in) {
  h->sequence = zel::load_be16(in + 0);
  h->contLength = zel::load_be16(in + 2);
  h->status = zel::load_be16(in + 4);
  h->holdTime = zel::load_be16(in + 6);
  h->bandwidth = zel::load_be16(in + 8);
  h->pad = 0;
  h->queue = in[11];
  h->lastSeq = zel::load_be16(in + 12);
  h->flags = zel::load_be16(in + 14);
}

int kivNetWrite(KivNet* net, KivNetConn* conn, const void* payload, int len) {
  if (!net || !conn || len < 0 || (len > 0 && !payload)) return -1;
  if (len > KIV_NET_SEND_MAX) return -1;
  // A sender not yet proven on an enciphered circuit is sent nothing
  // (session/trust.h).
  if (!zel::trust_record_may_receive(conn)) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "kivNetWrite: nothing goes to a sender not proven");
    return -1;
  }

  uint8_t datagram[KIV_NET_SEND_MAX];
  // The crypt flags, the key id, the sequence number, the template, the up
  // keystream and the send stay together under the up-cipher lock: the
  // render thread changes the flags and the key under it, so whether an
  // extension goes out is decided with the key it will carry, no two
  // datagrams of a connection share a number and enciphered payloads leave
  // in keystream order.
  zel::KivLock lock(net->upLock);
  const bool extension = len > 0 && zel::net_conn_extension_locked(conn);
  const int total = len + KIV_NET_HEADER_SIZE + (extension ? KIV_NET_EXTENSION_SIZE : 0);
  if (total > KIV_NET_SEND_MAX) return -1;
  // A connection that enciphers upstream but has no key yet would carry the
  // payload in clear: what the user typed or pointed at waits for the key.
  if ((conn->cryptFlags & KIV_FLAG_UP_CRYPT) && (!extension || conn->keyId == 0) &&
      zel::net_payload_is_user_input(payload, len)) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "kivNetWrite: no input goes in clear on an enciphered connection");
    return -1;
  }
  conn->hdrOut.flags = uint16_t((conn->cryptFlags & 0xFFFF) | KIV_FLAG_VALID | KIV_FLAG_FROM_CLIENT);
  KivNetHeader h = conn->hdrOut;
  h.sequence = uint16_t(conn->sendSequence);
  uint8_t* body = datagram + KIV_NET_HEADER_SIZE;
  if (extension) {
    std::memcpy(body + KIV_NET_EXTENSION_SIZE, payload, size_t(len));
    uint32_t position = 0;
    if (conn->keyId != 0) {
      // The key id's one up keystream, never a position used before.
      const int64_t at = zel::up_encipher(conn, body, len);
      if (at < 0) return -1;
      position = uint32_t(at);
      h.flags |= KIV_FLAG_EXTENSION | KIV_FLAG_ENCIPHERED;
    } else {
      h.flags |= KIV_FLAG_EXTENSION;
    }
    zel::store_be32(body, position);
    zel::store_be32(body + 4, conn->keyId);
  } else if (len > 0) {
    std::memcpy(body, payload, size_t(len));
  }
  kivNetHeaderPut(datagram, &h);
  if (zel::WriteObserver watch = __atomic_load_n(&g_writeObserver, __ATOMIC_ACQUIRE))
    watch(conn, static_cast<const uint8_t*>(payload), len, __atomic_load_n(&g_writeObserverArg, __ATOMIC_ACQUIRE));

  const socklen_t alen = conn->peer.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  const ssize_t sent = sendto(net->fd, datagram, size_t(total), 0,
                              reinterpret_cast<const sockaddr*>(&conn->peer), alen);
  if (sent <= 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "lWrite Fail:%d", 1);
  } else {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "lWrite OK:%d", 0);
  }
  conn->sendSequence++;
  return len;
}

int kivNetBroadcast(KivCtx* ctx, const void* payload, int len) {
  KivNet* net = kivClientGetNet(ctx);
  zel::KivLock lock(net->listLock);
  for (KivNetConn* c = net->conns; c; c = c->next) {
    // The broadcast input state carries the last key record: only the
    // session's own connections take it.
    if (!zel::net_conn_trusted(c)) continue;
    if (!kivNetIsConnActive(c)) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "kivNetBroadcast: connection not active");
      continue;
    }
    bool maySend;
    {
      zel::KivLock up(net->upLock);
      maySend = !(c->cryptFlags & KIV_FLAG_UP_CRYPT) || c->keyId != 0;
    }
    if (maySend) kivNetWrite(net, c, payload, len);
  }
  return 0;
}

void kivNetBroadcastDevice(KivNet* net, struct KivDevice* device) {
  if (!net || !device) return;
  // A copy taken under the device lock, controls big-endian.
  uint8_t info[KIV_DEVICE_INFO_SIZE];
  kivDeviceCopyInfo(device, info);
  zel::net_broadcast_device_info(net, info, sizeof info);
}

}  // extern "C"

namespace zel {

bool net_conn_extension_locked(const KivNetConn* conn) {
  return (conn->cryptFlags & KIV_FLAG_UP_CRYPT) && (conn->cryptFlags & KIV_FLAG_EXT_SEEN);
}

int net_conn_payload_room(KivNet* net, KivNetConn* conn) {
  KivLock lock(net->upLock);
  return KIV_NET_SEND_MAX - KIV_NET_HEADER_SIZE - (net_conn_extension_locked(conn) ? KIV_NET_EXTENSION_SIZE : 0);
}

int net_broadcast_device_info(KivNet* net, const uint8_t* info, size_t infoLength) {
  if (!net || !info || infoLength < 6) return 0;
  const size_t body = load_be16(info + 4);
  if (body + 4 > infoLength || body + 4 > KIV_NET_SEND_MAX) return 0;
  uint8_t packet[KIV_NET_SEND_MAX];
  std::memcpy(packet, info, body + 4);
  int written = 0;
  KivLock lock(net->listLock);
  for (KivNetConn* c = net->conns; c; c = c->next) {
    if (!c->devCtl || !zel::net_conn_trusted(c)) continue;
    if (!kivNetIsConnActive(c)) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "kivNetBroadcastDevice: connection not active");
      continue;
    }
    store_be32(packet, 0xC6u << 24 | kivTimeEvent(&c->zeroTime));
    if (kivNetWrite(net, c, packet, int(body + 4)) >= 0) ++written;
  }
  return written;
}

}  // namespace zel
