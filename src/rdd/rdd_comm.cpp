// Service connections (comm streams): the stream record and its life, the
// device-packet reader and writer threads, the listener, heartbeats and the
// silence limit, and the lookups by peer.
//
// A stream is freed when its last reference goes: its inbound monitor holds
// one for its whole life and a lookup that uses a stream after it has left
// the service-list lock holds another. Closing shuts the socket down, so both
// monitors end promptly even when the peer has stopped reading or writing.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/common.h"
#include "base/event.h"
#include "base/inet.h"
#include "base/intr.h"
#include "base/log.h"
#include "base/wire.h"
#include "client/client.h"
#include "rdd/rdd.h"
#include "rdd/rdd_kiru.h"
#include "rdd/rdd_sc.h"
#include "rdd/rdd_ser.h"
#include "session/session.h"

using zel::KivLock;

namespace {

// Carries device requests and their answers between peers and the device code over stream sockets.
// A request goes from get_command through handle_packet to its device class, and the answer comes
// back through the stream's ring to outbound_monitor, which writes it to the socket. make_stream
// sets up a stream for both the listener and connect_service. The service list, the live count and
// the ended thread handles are shared under servicesLock, while a stream's flags and references
// are under its own lock. Where locks nest, servicesLock is taken before a stream's lock or
// ringLock. Closing marks the stream, unlinks it, releases its devices, then wakes the threads.
#define DLOG(...) kivLog(KIV_LOG_DEVICE, KIV_LOG_INFO, __VA_ARGS__)

// Counted in the units of rdd_now: a stream is given up once more than 80 have passed since
// lastRecv, so exactly 80 is still accepted.
constexpr int kSilence = 80;
// A heartbeat is queued once more than 19 units have passed since lastSent, so a stream that is
// busy sending needs none.
constexpr int kIdle = 19;
// Streams alive at once. Anyone on the server's host can connect to the
// listener, so without a bound a flood of connections would take a thread
// pair each: streams a peer opened are limited per peer host (the services
// of one host use a few) and in all, leaving room for the streams the client
// opens itself at the device manager's request, which only the overall
// limit holds.
constexpr int kStreamsPerHost = 8;
// An accepted stream is refused once 24 are alive, so the last 8 of the 32 places can be filled
// only through connect_service.
constexpr int kMaxAccepted = 24;
constexpr int kMaxStreams = 32;
// The monitors' stacks: they read packets and hand them on, the smart-card
// work runs on the bus's own workers.
constexpr size_t kMonitorStack = 256 * 1024;

// The monitors write the two timestamps while rdd_timer_services reads them, without a common
// lock. Relaxed order is enough because no other data is published through them.
int32_t load(int32_t& v) { return std::atomic_ref<int32_t>(v).load(std::memory_order_relaxed); }
void store(int32_t& v, int32_t x) { std::atomic_ref<int32_t>(v).store(x, std::memory_order_relaxed); }

// Only the first 4 address bytes count for IPv4 and all 16 for other families, so leftover bytes
// behind an IPv4 address cannot spoil a match. A null address matches nothing.
bool same_peer(const commstr* s, const rdd_addr* a, int port) {
  if (!a || s->port != port || s->peer.family != a->family) return false;
  return std::memcmp(s->peer.addr, a->addr, a->family == AF_INET ? 4 : 16) == 0;
}

// The caller holds servicesLock, and the result is good only while it does, unless a reference is
// taken before unlocking.
commstr* find_locked(KivRDD* rdd, const rdd_addr* a, int port) {
  for (commstr* s = rdd->services; s; s = s->next)
    if (same_peer(s, a, port)) return s;
  return nullptr;
}

// A stream that is no longer listed is left alone, so commstr_close may call this again for one
// already unlinked.
void unlink_locked(KivRDD* rdd, commstr* stream) {
  for (commstr** p = &rdd->services; *p; p = &(*p)->next) {
    if (*p == stream) {
      *p = stream->next;
      stream->next = nullptr;
      return;
    }
  }
}

bool closing(commstr* s) {
  KivLock lock(s->lock);
  return (s->flags & COMMSTR_CLOSING) != 0;
}

// unref clears the magic just before freeing, so this is an aid against stale pointers and no
// substitute for holding a reference.
void check_magic(const commstr* s) {
  if (s->magic != COMMSTRMAGIC) assert_fail("rdd", __LINE__, "commstrp->magic == COMMSTRMAGIC", "bad stream");
}

// Call this only while something else keeps the stream alive, such as its place in the list under
// servicesLock: a count that has reached zero cannot be revived.
void ref(commstr* s) {
  KivLock lock(s->lock);
  s->refs++;
}

// Frees what outbound_monitor did not take. A stop item carries a null packet, which rdd_pkt_free
// accepts.
void drain_ring(KivQueue* ring) {
  while (void* item = kivQueueTryGet(ring)) {
    auto* e = static_cast<rdd_ring_entry*>(item);
    rdd_pkt_free(e->pkt);
    std::free(e);
  }
}

// Drops a reference; the last one frees the stream.
void unref(KivRDD* rdd, commstr* s) {
  {
    // The lock's scope ends before the teardown, because the mutex itself is deleted there.
    KivLock lock(s->lock);
    if (--s->refs > 0) return;
  }
  drain_ring(s->ring);
  kivQueueDelete(s->ring, 0);
  kivMutexDelete(s->lock);
  kivCondDelete(s->cond);
  kivMutexDelete(s->ringLock);
  // The inbound monitor normally has closed the socket and set it to -1. It is still open here
  // when that monitor could not be started.
  if (s->sock >= 0) close(s->sock);
  s->magic = 0;
  std::free(s);
  // servicesLock is taken only after the stream is gone, so unref must not be called with that
  // lock held. The broadcast lets a waiter on streamsCond see liveStreams fall.
  KivLock lock(rdd->servicesLock);
  rdd->liveStreams--;
  kivCondBroadcast(rdd->streamsCond);
}

// On success the ring owns the packet, on failure the caller still does. There is no room check
// here: callers that must respect KIV_RDD_RING test the size first, under ringLock.
bool put_entry(commstr* s, rdd_pkt* packet, int status) {
  auto* e = static_cast<rdd_ring_entry*>(std::malloc(sizeof(rdd_ring_entry)));
  if (!e) return false;
  e->pkt = packet;
  e->status = status;
  kivQueuePut(s->ring, e);
  return true;
}

// Falls back to 1500 when there is no client context, no session or no positive value, so mywritev
// gets a usable buffer size.
int session_mtu(KivRDD* rdd) {
  KivSession* s = rdd->ctx ? kivClientGetSession(rdd->ctx) : nullptr;
  const int mtu = s ? kivSessionGetMtuInt(s) : 0;
  return mtu > 0 ? mtu : 1500;
}

// Returns the count of the last send rather than the total, 0 when n is 0 and -1 on failure. With
// n = 1000 sent as 600 and 400, the result is 400, so callers may test only for a negative value.
int send_all(int sock, const uint8_t* p, int n) {
  int last = 0;
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the process.
    ssize_t r = send(sock, p, size_t(n), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    p += r;
    n -= int(r);
    last = int(r);
  }
  return last;
}

// Allocated by make_stream and deleted by the inbound monitor, or by make_stream itself when the
// thread does not start.
struct MonitorArgs {
  KivRDD* rdd;
  commstr* stream;
};

void* outbound_monitor(void* arg);
void* inbound_monitor(void* arg);

bool same_host(const rdd_addr& a, const rdd_addr& b) {
  return a.family == b.family && std::memcmp(a.addr, b.addr, a.family == AF_INET ? 4 : 16) == 0;
}

int host_streams_locked(KivRDD* rdd, const rdd_addr& a) {
  int n = 0;
  for (commstr* s = rdd->services; s; s = s->next)
    if (same_host(s->peer, a)) n++;
  return n;
}

// Joins the inbound monitors that have ended (the caller holds no lock).
void reap_dead(KivRDD* rdd) {
  KivThread** dead;
  int ndead;
  {
    // The list is detached under the lock but joined outside it: an ending inbound monitor still
    // needs servicesLock in unref after listing itself, so joining with the lock held would
    // deadlock.
    KivLock lock(rdd->servicesLock);
    dead = rdd->dead;
    ndead = rdd->ndead;
    rdd->dead = nullptr;
    rdd->ndead = 0;
  }
  for (int i = 0; i < ndead; i++) {
    kivThreadWait(dead[i]);
    kivThreadDelete(dead[i]);
  }
  std::free(dead);
}

}  // namespace

extern "C" {

// The record starts zeroed, so rdd_pkt_free can release it at any stage of filling.
rdd_pkt* rdd_pkt_new(void) {
  auto* p = static_cast<rdd_pkt*>(std::calloc(1, sizeof(rdd_pkt)));
  if (!p) return nullptr;
  p->lock = kivMutexNew();
  p->cv = kivCondNew();
  return p;
}

// Frees each buffer the packet holds but does not follow its dup link, so a duplicate has to be
// freed separately.
void rdd_pkt_free(rdd_pkt* p) {
  if (!p) return;
  std::free(p->hdr);
  std::free(p->ext32);
  std::free(p->ext2);
  std::free(p->blk8);
  std::free(p->payload);
  std::free(p->buf2);
  kivMutexDelete(p->lock);
  kivCondDelete(p->cv);
  std::free(p);
}

void copy_rdd_pkt(const rdd_pkt* source, rdd_pkt* target) {
  if (!source || !target || !source->hdr) return;
  auto* h = static_cast<kw_cmd*>(std::malloc(sizeof(kw_cmd)));
  if (!h) return;
  *h = *source->hdr;
  std::free(target->hdr);
  target->hdr = h;
  const int val = source->hdr->val;
  // The buffer is sized by the header's val, not by the bytes held: with val 100 and payload_len
  // 40, 40 bytes are copied and the other 60, plus 32 spare ones, stay zero.
  auto* pl = static_cast<uint8_t*>(std::calloc(1, size_t(val) + 32));
  if (!pl) return;
  if (source->payload) std::memcpy(pl, source->payload, size_t(std::min(val, source->payload_len)));
  std::free(target->payload);
  target->payload = pl;
}

// Copies the header, the 32-byte block and dupval only; payload, blk8 and the other buffers stay
// null in the duplicate. The source then points to the copy through dup, but the caller owns both.
rdd_pkt* rdd_pkt_dup(rdd_pkt* packet) {
  if (!packet) return nullptr;
  rdd_pkt* d = rdd_pkt_new();
  if (!d) return nullptr;
  if (packet->hdr) {
    d->hdr = static_cast<kw_cmd*>(std::malloc(sizeof(kw_cmd)));
    if (!d->hdr) {
      rdd_pkt_free(d);
      return nullptr;
    }
    *d->hdr = *packet->hdr;
  }
  if (packet->ext32) {
    d->ext32 = static_cast<uint8_t*>(std::malloc(32));
    if (!d->ext32) {
      rdd_pkt_free(d);
      return nullptr;
    }
    std::memcpy(d->ext32, packet->ext32, 32);
  }
  d->dupval = packet->dupval;
  packet->dup = d;
  return d;
}

// Writes the fixed 16-byte header in network byte order, at the same offsets get_command reads.
// packet_len must already be final.
void kw_cmd_to_net(const kw_cmd* h, uint8_t out[16]) {
  zel::store_be16(out, h->magic);
  zel::store_be16(out + 2, h->packet_len);
  zel::store_be16(out + 4, h->cmd);
  zel::store_be16(out + 6, h->val);
  out[8] = h->addr;
  out[9] = h->endp;
  zel::store_be16(out + 10, h->rfu);
  zel::store_be32(out + 12, uint32_t(h->status));
}

// Reads until n bytes are there and returns n, or -1 on an error or when the peer closes first. A
// non-null got is both start and progress: with *got = 4 and n = 16 it reads 12 bytes into buffer
// + 4.
int tcp_readall(int sock, void* buffer, int n, int* got) {
  int local = 0;
  int* g = got ? got : &local;
  auto* p = static_cast<uint8_t*>(buffer);
  while (*g < n) {
    ssize_t r = recv(sock, p + *g, size_t(n - *g), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    *g += int(r);
  }
  return n;
}

// Discards n bytes in pieces of up to 512, so 1200 goes as 512, 512 and 176. A failed read just
// ends it; the next read from the socket reports the trouble.
void tcp_drain_data(int sock, int n) {
  uint8_t buf[512];
  while (n > 0) {
    const int k = n < 512 ? n : 512;
    if (tcp_readall(sock, buf, k, nullptr) != k) return;
    n -= k;
  }
}

// Returns 0 with the packet filled, or a nonzero code for the log. On failure the packet may be
// half filled and the caller still frees it. The socket may then stand in the middle of a packet,
// which is why inbound_monitor ends the stream on any nonzero code.
int get_command(int sock, rdd_pkt* packet) {
  packet->hdr = static_cast<kw_cmd*>(std::calloc(1, sizeof(kw_cmd)));
  if (!packet->hdr) return 1;
  uint8_t raw[16];
  if (tcp_readall(sock, raw, 16, nullptr) != 16) return 2;
  zel::WireReader r(raw, sizeof raw);
  kw_cmd* h = packet->hdr;
  h->magic = r.be16();
  h->packet_len = r.be16();
  h->cmd = r.be16();
  h->val = r.be16();
  h->addr = r.u8();
  h->endp = r.u8();
  h->rfu = r.be16();
  h->status = int32_t(r.be32());
  if (h->magic != KW_MAGIC || h->packet_len < KW_HEADER_SIZE) return 3;
  // Counts the body bytes not yet read. The length test above keeps it from going negative, and
  // each case takes off what it consumes.
  int rest = h->packet_len - KW_HEADER_SIZE;
  const int val = h->val;
  switch (h->cmd) {
    case 0x0034: case 0x0036: case 0x0061: case 0x0062: case 0x1001: case 0x4001: case 0x8001:
    case 0x0042: case 0x0096: case 0x2000:
      break;
    case 0x0087: {
      // The whole value is read; a value longer than the packet is refused
      // rather than read into the next packet.
      if (val > rest) return 5;
      packet->buf2 = static_cast<uint8_t*>(std::malloc(size_t(val) + 1));
      if (!packet->buf2) return 4;
      if (tcp_readall(sock, packet->buf2, val, nullptr) != val) return 5;
      rest -= val;
      break;
    }
    case 0x00B4: {
      if (rest < 8) return 7;
      packet->blk8 = static_cast<uint8_t*>(std::malloc(8));
      if (!packet->blk8) return 6;
      if (tcp_readall(sock, packet->blk8, 8, nullptr) != 8) return 7;
      rest -= 8;
      break;
    }
    case 0x1002: case 0x1003: case 0x1004: case 0x8002: case 0x8003: case 0x8200: {
      // A buffer of val bytes (answers are written into it) holding what the
      // packet carries of them.
      const bool sc = (h->cmd & 0xF000) == 0x8000;
      packet->payload = static_cast<uint8_t*>(std::calloc(1, size_t(val) + 1));
      if (!packet->payload) return sc ? 10 : 13;
      // With val 64 and rest 4, the buffer has 65 zeroed bytes, 4 are read and payload_len is 4.
      // With val 4 and rest 10, 4 are read and 6 are left for the drain below.
      const int k = val < rest ? val : rest;
      if (tcp_readall(sock, packet->payload, k, nullptr) != k) return sc ? 11 : 14;
      packet->payload_len = k;
      rest -= k;
      break;
    }
    case 0x4002: case 0x4003: case 0x4004: {
      // Unlike the group above, these commands must carry their whole value: it is data to be
      // delivered, not room for an answer.
      if (val > rest) return 14;
      packet->payload = static_cast<uint8_t*>(std::malloc(size_t(val) + 1));
      if (!packet->payload) return 13;
      if (tcp_readall(sock, packet->payload, val, nullptr) != val) return 14;
      packet->payload_len = val;
      rest -= val;
      break;
    }
    default:
      DLOG("get_command: unknown command %x\n", h->cmd);
      return 11;
  }
  // Skips body bytes that no case took, so the next read starts at a packet header.
  tcp_drain_data(sock, rest);
  return 0;
}

// Sends the segments in order through one buffer of mtu bytes. With mtu 1500, a 4000-byte segment
// goes as 1500, 1500 and 1000. The result is the last send's count or -1, so only its sign is of
// use to the caller.
int mywritev(int sock, const rdd_iov* seg, int count, int mtu) {
  if (mtu <= 0) mtu = 1500;
  auto* buf = static_cast<uint8_t*>(std::malloc(size_t(mtu)));
  if (!buf) return -1;
  int last = 0;
  for (int i = 0; i < count; i++) {
    const auto* p = static_cast<const uint8_t*>(seg[i].data);
    int len = seg[i].len;
    if (len <= mtu) {
      std::memcpy(buf, p, size_t(len));
      last = send_all(sock, buf, len);
      if (last < 0) break;
      continue;
    }
    DLOG("mywritev: data larger than buffer len:%d\n", len);
    while (len > 0) {
      const int k = len < mtu ? len : mtu;
      std::memcpy(buf, p, size_t(k));
      last = send_all(sock, buf, k);
      if (last < 0) {
        DLOG("mywritev: send errno = %d\n", errno);
        break;
      }
      DLOG("mywritev: send %d\n", k);
      p += k;
      len -= k;
    }
    if (last < 0) break;
  }
  std::free(buf);
  return last;
}

}  // extern "C"

namespace {

// A stream for a connected socket; accepted: the peer connected to the
// listener (else the client connected to the peer).
commstr* make_stream(KivRDD* rdd, int sock, const sockaddr* peer, bool accepted) {
  rdd_addr a{};
  int port = 0;
  zel::rdd_addr_from_sockaddr(a, port, peer);
  // Ended streams give their threads back before a new one counts them.
  reap_dead(rdd);
  kivMutexLock(rdd->servicesLock);
  // Tested under the same lock that guards the list, so no stream can be added once stopping has
  // been set under it.
  if (rdd->stopping) {
    kivMutexUnlock(rdd->servicesLock);
    close(sock);
    return nullptr;
  }
  // One stream per address and port keeps lookups by peer unambiguous. From here on every refusal
  // closes the socket, so the caller must not close it as well.
  if (find_locked(rdd, &a, port)) {
    kivMutexUnlock(rdd->servicesLock);
    DLOG("connect_service: trying to open a second connection on port=%d. CONNECTION REFUSED\n", port);
    close(sock);
    return nullptr;
  }
  const int fromHost = host_streams_locked(rdd, a);
  // Streams that have left the list but whose threads still run count too.
  const int alive = rdd->liveStreams + rdd->ndead;
  if (alive >= kMaxStreams || (accepted && (fromHost >= kStreamsPerHost || alive >= kMaxAccepted))) {
    kivMutexUnlock(rdd->servicesLock);
    DLOG("connect_service: %d streams from %s, %d in all. CONNECTION REFUSED\n", fromHost, kivIPAnyToStr(&a), alive);
    close(sock);
    return nullptr;
  }
  auto* s = static_cast<commstr*>(std::calloc(1, sizeof(commstr)));
  if (!s) {
    kivMutexUnlock(rdd->servicesLock);
    DLOG("connect_service: commstrp malloc failed\n");
    close(sock);
    return nullptr;
  }
  s->magic = COMMSTRMAGIC;
  s->sock = sock;
  s->port = port;
  s->peer = a;
  s->ring = kivQueueNew();
  s->lock = kivMutexNew();
  s->cond = kivCondNew();
  s->ringLock = kivMutexNew();
  s->lastRecv = rdd_now();
  // This one reference belongs to the inbound monitor, which drops it as its last act.
  s->refs = 1;
  s->rdd = rdd;
  s->next = rdd->services;
  // The stream is listed before its thread exists, so a second connection from the same peer is
  // already refused.
  rdd->services = s;
  rdd->liveStreams++;
  kivMutexUnlock(rdd->servicesLock);

  auto* args = new MonitorArgs{rdd, s};
  {
    // The monitor starts by taking the stream lock, so it sees its handle.
    KivLock lock(s->lock);
    s->inbound = zel::thread_create_stack(inbound_monitor, args, kMonitorStack);
  }
  if (!s->inbound) {
    delete args;
    DLOG("connect_service: failed to spawn inbound monitor thread\n");
    // No thread will drop the first reference, so commstr_free does it, which also closes the
    // socket.
    commstr_free(rdd, s);
    return nullptr;
  }
  // Once the monitor runs it may free the stream at any time. The caller gets no reference and
  // should use the pointer only to tell success from failure.
  return s;
}

}  // namespace

extern "C" {

commstr* connect_service(KivRDD* rdd, int sock, const sockaddr* peer) { return make_stream(rdd, sock, peer, false); }

// For a stream without running monitors: it wakes nobody and drops the reference the inbound
// monitor would have held. A stream with running threads is ended by commstr_close instead.
void commstr_free(KivRDD* rdd, commstr* s) {
  {
    KivLock lock(s->lock);
    s->flags |= COMMSTR_CLOSING;
  }
  {
    KivLock lock(rdd->servicesLock);
    unlink_locked(rdd, s);
  }
  commstr_release_devices(rdd, s);
  unref(rdd, s);
}

void commstr_release_devices(KivRDD* rdd, commstr* s) {
  KivLock lock(rdd->devicesLock);
  KivSmartCardReaders* table = kivSmartCardGetReaders(rdd->sc);
  if (table) {
    // Every reader the stream served (a deallocation unbinds the stream).
    for (int n = 0; n < 20; n++) {
      // The table lock covers only the lookup and is released before handle_sc_deallocate is
      // called.
      kivSmartCardReadersLock(table);
      const int slot = kivSmartCardReadersGetReaderIndexByCommStr(table, s);
      kivSmartCardReadersUnlock(table);
      if (slot < 0) break;
      handle_sc_deallocate(rdd, slot);
    }
  }
  kivRDDSerDeallocateStoppedDev(rdd, s);
  kivRDDKIRUReleaseStream(rdd, s);
  // Port and address are wiped only after the release calls, which match device owners against
  // this stream.
  s->port = 0;
  std::memset(s->peer.addr, 0, sizeof s->peer.addr);
}

// May be called more than once: the first caller does the work, later ones only make sure the
// stream is unlinked. It drops no reference, and the stream can end as soon as the stop item is
// in, so a caller other than the inbound monitor needs a reference of its own.
void commstr_close(KivRDD* rdd, commstr* s) {
  bool already;
  {
    KivLock lock(s->lock);
    already = (s->flags & COMMSTR_CLOSING) != 0;
    s->flags |= COMMSTR_CLOSING;
  }
  {
    KivLock lock(rdd->servicesLock);
    unlink_locked(rdd, s);
  }
  if (already) return;
  commstr_release_devices(rdd, s);
  check_magic(s);
  // Both monitors wake up: the inbound one from its receive, the outbound one
  // from a send to a peer that stopped reading; the stop item always goes in.
  shutdown(s->sock, SHUT_RDWR);
  // The stop item follows the shutdown because outbound_monitor ends on it, and the inbound
  // monitor closes the descriptor only after that.
  KivLock lock(s->ringLock);
  put_entry(s, nullptr, KW_STATUS_STOP);
}

// The lock is released on return and no reference is taken, so the result only tells whether a
// stream exists. Use rdd_service_ref to work with it.
commstr* kivRDDGetService(KivRDD* rdd, const rdd_addr* a, int port) {
  KivLock lock(rdd->servicesLock);
  return find_locked(rdd, a, port);
}

// Returns with servicesLock held even when nothing is found, so every call must be paired with
// kivRDDUnlockServices.
commstr* kivRDDLockServices(KivRDD* rdd, const rdd_addr* a, int port) {
  kivMutexLock(rdd->servicesLock);
  return find_locked(rdd, a, port);
}

void kivRDDUnlockServices(KivRDD* rdd) { kivMutexUnlock(rdd->servicesLock); }

// Returns 1 when the ring took the packet; on 0 it is still the caller's to free. With wait 0 a
// full ring fails at once, otherwise it is tried again every 20 ms.
int rdd_send_out(commstr* s, rdd_pkt* packet, int status, int wait) {
  check_magic(s);
  // Bounded: a peer that stops reading makes the writer give up after 5 s.
  for (int i = 0; i < 250; i++) {
    if (closing(s)) return 0;
    {
      KivLock lock(s->ringLock);
      if (kivQueueSize(s->ring) < KIV_RDD_RING - 1) return put_entry(s, packet, status) ? 1 : 0;
    }
    if (!wait) return 0;
    usleep(20000);
  }
  return 0;
}

// Takes the packet in every case, queued or freed, so the caller must not touch it afterwards. It
// does not check for room, because inbound_monitor reads a request only when the ring can take its
// answer.
int rdd_commstr_answer(commstr* s, rdd_pkt* packet, int status) {
  check_magic(s);
  if (closing(s)) {
    rdd_pkt_free(packet);
    return 0;
  }
  KivLock lock(s->ringLock);
  if (!put_entry(s, packet, status)) {
    rdd_pkt_free(packet);
    return 0;
  }
  return 1;
}

void rdd_timer_services(KivRDD* rdd, int now) {
  // The list cannot hold more than kMaxStreams, 32, so 64 places are enough for every stream.
  commstr* silent[64];
  int nsilent = 0;
  {
    KivLock lock(rdd->servicesLock);
    for (commstr* s = rdd->services; s; s = s->next) {
      if (uint32_t(now - load(s->lastRecv)) > uint32_t(kSilence)) {
        DLOG("timer_services:no heartbeat from %s:%d\n", kivIPAnyToStr(&s->peer), s->port);
        if (nsilent < 64) {
          // The reference keeps the stream alive after the list lock is released. Closing has to
          // wait until then, as commstr_close takes servicesLock itself.
          ref(s);
          silent[nsilent++] = s;
        }
      } else if (uint32_t(now - load(s->lastSent)) > uint32_t(kIdle)) {
        check_magic(s);
        KivLock ring(s->ringLock);
        // A full ring gets no heartbeat: the packets waiting in it will update lastSent when they
        // are taken out.
        if (kivQueueSize(s->ring) < KIV_RDD_RING - 1) {
          rdd_pkt* beat = rdd_pkt_new();
          if (beat) beat->hdr = static_cast<kw_cmd*>(std::calloc(1, sizeof(kw_cmd)));
          if (beat && beat->hdr) {
            beat->hdr->magic = KW_MAGIC;
            beat->hdr->cmd = KW_CMD_HEARTBEAT;
            if (!put_entry(s, beat, 0)) rdd_pkt_free(beat);
          } else {
            rdd_pkt_free(beat);
          }
        }
      }
    }
  }
  for (int i = 0; i < nsilent; i++) {
    commstr_close(rdd, silent[i]);
    unref(rdd, silent[i]);
  }
  reap_dead(rdd);
}

void* listener(void* arg) {
  auto* rdd = static_cast<KivRDD*>(arg);
  rdd_addr server = zel::rdd_server_addr(rdd);
  // The server's address family decides between an IPv4 and an IPv6 socket, so without one there
  // is nothing to listen on.
  if (!server.family) return nullptr;
  kivLog(KIV_LOG_DEVICE, KIV_LOG_WARNING, "listener: remoteaddr = %s", kivIPAnyToStr(&server));
  int fd = socket(server.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DLOG("listener: failed to create server socket err:%d", errno);
    return nullptr;
  }
  rdd->listenSock = fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa{};
  const uint16_t port = htons(uint16_t(zel::rdd_hooks().listenPort.load()));
  socklen_t len;
  if (server.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = port;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    in6->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    DLOG("listener: failed to bind the server socket err:%d", errno);
    return nullptr;
  }
  // A connection can vanish between poll and accept4. On a non-blocking socket accept4 then
  // returns an error instead of holding up the loop.
  kivCommonSetNonblocking(fd, 1);
  if (listen(fd, 1024) < 0) {
    DLOG("listener: failed to listen on server socket err:%d\n", errno);
    return nullptr;
  }
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 500 ms limit lets the loop look at listenerStop and join ended threads even when nobody
    // connects.
    const int r = poll(&p, 1, 500);
    if (r < 0 && errno != EINTR) {
      DLOG("listener: failed to accept err:%d\n", errno);
    } else if (r > 0) {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      const int c = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (c >= 0) {
        rdd_addr a{};
        int pport = 0;
        zel::rdd_addr_from_sockaddr(a, pport, reinterpret_cast<sockaddr*>(&peer));
        if (!zel::rdd_peer_allowed(rdd, a)) {
          // Only the session server and the hosts the device manager named
          // may serve devices.
          DLOG("listener: refused connection from %s:%d\n", kivIPAnyToStr(&a), pport);
          close(c);
        } else {
          DLOG("listener connection from:%s clientsock:%d", kivIPAnyToStr(&a), c);
          zel::rdd_service_socket_options(c, "listener");
          make_stream(rdd, c, reinterpret_cast<sockaddr*>(&peer), true);
        }
      }
    }
    // The threads of streams that ended are joined without waiting for the
    // next service check.
    reap_dead(rdd);
    void* item = kivQueueTryGet(rdd->listenerStop);
    if (item) {
      auto* ev = static_cast<KivEvent*>(item);
      // Only type 0 ends the listener. Events of other types are deleted and the loop goes on.
      const bool stop = kivEventGetType(ev) == 0;
      kivEventDelete(ev);
      if (stop) break;
    }
  }
  return nullptr;
}

}  // extern "C"

namespace zel {

commstr* rdd_service_ref(KivRDD* rdd, const rdd_addr* a, int port) {
  KivLock lock(rdd->servicesLock);
  commstr* s = find_locked(rdd, a, port);
  if (!s) return nullptr;
  // The stream's lock is taken inside servicesLock, the same order as in rdd_timer_services; the
  // reverse order elsewhere could deadlock.
  KivLock l(s->lock);
  // After COMMSTR_OUTGONE nothing empties the ring any more, so such a stream is reported as not
  // found.
  if (s->flags & (COMMSTR_CLOSING | COMMSTR_OUTGONE)) return nullptr;
  s->refs++;
  return s;
}

void rdd_service_unref(KivRDD* rdd, commstr* s) { unref(rdd, s); }

// Ends because commstr_close unlinks a stream even when another thread is already closing it. It
// does not wait for the monitors; their end shows in liveStreams. New streams are kept out only if
// stopping was set before.
void rdd_close_all_services(KivRDD* rdd) {
  for (;;) {
    commstr* s;
    {
      KivLock lock(rdd->servicesLock);
      s = rdd->services;
      if (s) ref(s);
    }
    if (!s) break;
    commstr_close(rdd, s);
    unref(rdd, s);
  }
}

}  // namespace zel

namespace {

void handle_packet(KivRDD* rdd, commstr* s, rdd_pkt* p) {
  const uint16_t cmd = p->hdr->cmd;
  // Held for the whole call, so requests from different streams enter the device code one at a
  // time. Each branch hands over or frees the packet.
  KivLock lock(rdd->devicesLock);
  if ((cmd & 0xF000) == 0x4000) {
    exec_kiru_transaction(rdd, s, p);
  } else if ((cmd & 0xF000) == 0x8000 && (cmd & 0x0F00) != 0) {
    exec_sc_transaction_v2(rdd, s, p);
  } else if ((cmd & 0xF000) == 0x1000) {
    execSerTransaction(rdd, s, p);
  } else {
    rdd_pkt_free(p);
  }
}

// Holds no reference of its own: the inbound monitor joins this thread before dropping its one.
// Failed sends are only logged, and the loop ends on the stop item alone.
void* outbound_monitor(void* arg) {
  auto* s = static_cast<commstr*>(arg);
  KivRDD* rdd = s->rdd;
  // The peer is forgotten when the stream closes: keep its text.
  char peer[64];
  int port;
  {
    // commstr_release_devices wipes the peer under this same lock, so the text is never taken from
    // a half-cleared address.
    KivLock lock(rdd->devicesLock);
    std::snprintf(peer, sizeof peer, "%s", kivIPAnyToStr(&s->peer));
    port = s->port;
  }
  DLOG("outbound_monitor: starts on %s:%d\n", peer, port);
  for (;;) {
    auto* e = static_cast<rdd_ring_entry*>(kivQueueGet(s->ring));
    rdd_pkt* p = e->pkt;
    const int status = e->status;
    std::free(e);
    if (!p) break;
    if (!p->hdr) {
      rdd_pkt_free(p);
      continue;
    }
    kw_cmd* h = p->hdr;
    h->status = status;
    store(s->lastSent, rdd_now());
    uint8_t raw[16];
    if (h->cmd == KW_CMD_HEARTBEAT) {
      h->packet_len = KW_HEADER_SIZE;
      kw_cmd_to_net(h, raw);
      if (send_all(s->sock, raw, 16) < 0) DLOG("outbound_monitor: can't send beat command\n");
      rdd_pkt_free(p);
      continue;
    }
    rdd_iov seg[8];
    // Segment 0 is kept for the header, which is encoded last because its packet_len needs the sum
    // of the others. A blk8 of 8 bytes and a payload of 100 give 108 plus the header size.
    int n = 1;
    if (p->blk8 && !p->ext32) seg[n++] = {p->blk8, 8};
    bool send = true;
    const uint16_t cls = h->cmd & 0xF000;
    if (cls == 0x4000) {
      dataphase_kiru(p, seg, &n);
    } else if (cls == 0x8000) {
      send = dataphase_sc(p, seg, &n) == 0;
    } else if (cls == 0x1000 && p->payload && h->cmd >= 0x1002 && h->cmd <= 0x1004 && p->payload_len > 0) {
      seg[n++] = {p->payload, p->payload_len};
    }
    if (send) {
      int total = 0;
      for (int i = 1; i < n; i++) total += seg[i].len;
      total += KW_HEADER_SIZE;
      // packet_len has 16 bits, so a larger total would wrap and the peer would lose its place in
      // the byte stream. The packet is dropped instead.
      if (total > 0xFFFF) {
        DLOG("outbound_monitor : can't send\n");
      } else {
        h->packet_len = uint16_t(total);
        DLOG("outbound_monitor: call mywrite len %d\n", total);
        kw_cmd_to_net(h, raw);
        seg[0] = {raw, 16};
        if (mywritev(s->sock, seg, n, session_mtu(rdd)) < 0) DLOG("outbound_monitor : can't send\n");
      }
    }
    // The segments point into the packet, so it is freed only after the write.
    rdd_pkt_free(p);
  }
  DLOG("outbound_monitor exit on %s:%d\n", peer, port);
  KivLock lock(s->lock);
  // From here rdd_service_ref refuses the stream, and anyone waiting on cond is woken to see the
  // flag.
  s->flags |= COMMSTR_OUTGONE;
  kivCondBroadcast(s->cond);
  return nullptr;
}

void* inbound_monitor(void* arg) {
  auto* a = static_cast<MonitorArgs*>(arg);
  KivRDD* rdd = a->rdd;
  commstr* s = a->stream;
  delete a;
  KivThread* self;
  {
    KivLock lock(s->lock);
    self = s->inbound;
  }
  s->outbound = zel::thread_create_stack(outbound_monitor, s, kMonitorStack);
  if (!s->outbound) DLOG("inbound_monitor: failed to spawn inbound monitor thread\n");
  char peer[64];
  int port;
  {
    KivLock lock(rdd->devicesLock);
    std::snprintf(peer, sizeof peer, "%s", kivIPAnyToStr(&s->peer));
    port = s->port;
  }
  if (s->outbound) {
    DLOG("inbound_monitor: starts on %s:%d\n", peer, port);
    for (;;) {
      // One answer per request: read the next request only when the ring has
      // room for its answer.
      while (kivQueueSize(s->ring) >= KIV_RDD_RING - 1 && !closing(s)) usleep(20000);
      rdd_pkt* p = rdd_pkt_new();
      if (!p) break;
      const int r = get_command(s->sock, p);
      if (r != 0) {
        DLOG("inbound_monitor: break from get_command: %d\n", r);
        rdd_pkt_free(p);
        break;
      }
      if (closing(s)) {
        rdd_pkt_free(p);
        break;
      }
      // Any complete packet counts as a sign of life, heartbeats included; a partly received one
      // does not.
      store(s->lastRecv, rdd_now());
      if (p->hdr->cmd == KW_CMD_HEARTBEAT) {
        rdd_pkt_free(p);
        continue;
      }
      handle_packet(rdd, s, p);
    }
  }
  DLOG("inbound_monitor: exit on %s:%d\n", peer, port);
  // Needed when reading ended by itself: it queues the stop item without which the wait below
  // would not return.
  commstr_close(rdd, s);
  if (s->outbound) {
    kivThreadWait(s->outbound);
    kivThreadDelete(s->outbound);
    s->outbound = nullptr;
  }
  {
    KivLock lock(s->lock);
    // Closed only after the outbound thread has been joined, since the system may reuse the number
    // at once. The -1 keeps unref from closing it again.
    if (s->sock >= 0) close(s->sock);
    s->sock = -1;
  }
  {
    KivLock lock(rdd->servicesLock);
    // A thread cannot join itself, so its handle is left for reap_dead.
    auto** d = static_cast<KivThread**>(std::realloc(rdd->dead, sizeof(KivThread*) * size_t(rdd->ndead + 1)));
    if (d) {
      rdd->dead = d;
      rdd->dead[rdd->ndead++] = self;
    }
  }
  // Must stay the last use of the stream, as it may free it.
  unref(rdd, s);
  return nullptr;
}

}  // namespace
