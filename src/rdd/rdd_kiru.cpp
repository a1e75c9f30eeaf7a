// Clipboard channels: announcement, allocation, data from the server as
// events for the front end, and the front end's data to the channel's
// service.
#include "rdd/rdd_kiru.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/inet.h"
#include "base/intr.h"
#include "base/log.h"
#include "base/wire.h"

using zel::KivLock;

namespace {

// Runs the clipboard channels, with data from a service queued as events for the front end and
// front-end data sent as packets on the owner's stream. A channel is added and announced, then
// handle_kiru_allocate records its owner and connects to the owner's service if no stream exists
// yet. From then on exec_kiru_transaction accepts requests from that owner only. Ownership and
// peer are guarded by each channel's lock, the event queue by eventLock. exec_kiru_transaction
// takes eventLock while holding a channel lock, so code holding eventLock must not take a channel
// lock.
#define KLOG(...) kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_INFO, __VA_ARGS__)

// Does no range check: the index must already lie between 0 and KIV_KIRU_CHANNELS - 1.
KivRDDKIRUChannel* chan(KivRDD* rdd, int c) { return &rdd->kiru->channels[c]; }

rdd_addr owner_addr(const rdd_owner& o) {
  rdd_addr a{};
  a.family = o.family;
  std::memcpy(a.addr, o.addr, 16);
  return a;
}

// Compares 4 address bytes for IPv4 and 16 otherwise, after family and port agree.
bool same(const rdd_owner& o, const rdd_addr* a, int port) {
  if (o.family != a->family || o.port != port) return false;
  return std::memcmp(o.addr, a->addr, a->family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

extern "C" {

// Channels start zeroed and without a lock; kivRDDAddKIRUChannel creates it, so a null lock marks
// a channel that was never added.
KivRDDKIRU* kivRDDKIRUNew(void) {
  auto* k = static_cast<KivRDDKIRU*>(std::calloc(1, sizeof(KivRDDKIRU)));
  if (!k) return nullptr;
  k->eventLock = kivMutexNew();
  k->eventCond = kivCondNew();
  k->events = kivQueueNew();
  return k;
}

void kivRDDKIRUEventDelete(KivRDDKIRUEvent* e) {
  if (!e) return;
  std::free(e->data);
  std::free(e);
}

// Events still queued are freed first, as deleting the queue with 0 is not relied on to do it.
void kivRDDKIRUDelete(KivRDDKIRU* k) {
  if (!k) return;
  while (void* item = kivQueueTryGet(k->events)) kivRDDKIRUEventDelete(static_cast<KivRDDKIRUEvent*>(item));
  kivQueueDelete(k->events, 0);
  kivMutexDelete(k->eventLock);
  kivCondDelete(k->eventCond);
  for (auto& c : k->channels) kivMutexDelete(c.lock);
  std::free(k);
}

// Announces the channel in two messages, first the device and then its unit, both carrying the
// current owner. It is sent again whenever ownership changes.
void cmdDeviceKIRU(KivRDD* rdd, int channel) {
  char addr[16];
  std::snprintf(addr, sizeof addr, "%d", channel);
  KivRDDKIRUChannel* c = chan(rdd, channel);
  KivString* s = kivRDDGetBasicDeviceCmd(rdd, "clipboard", addr, 1, "zmt", &c->owner);
  kivStringAppend(s, " rddver=2\n");
  zel::rdd_send_text(rdd, s);
  s = kivRDDGetBasicUnitCmd(rdd, "clipboard", addr, 0, &c->owner);
  kivStringAppend(s, "\n");
  zel::rdd_send_text(rdd, s);
}

// Returns 0 when added and 1 when the index is out of range or the channel is already there.
int kivRDDAddKIRUChannel(KivRDD* rdd, int channel) {
  if (!rdd || !rdd->kiru) return 1;
  const int avail = channel >= 0 && channel < KIV_KIRU_CHANNELS ? chan(rdd, channel)->available : 0;
  KLOG("kivRDDAddKIRUChannel:%d available:%d", channel, avail);
  if (channel < 0 || channel >= KIV_KIRU_CHANNELS || avail) return 1;
  KLOG("added channel:%d\n", channel);
  KivLock lock(rdd->devicesLock);
  KivRDDKIRUChannel* c = chan(rdd, channel);
  // The lock is created once and kept when the channel is removed, because kivRDDWriteKIRUChannel
  // uses it without holding devicesLock.
  if (!c->lock) c->lock = kivMutexNew();
  c->channel = channel;
  c->owner.uid = -1;
  c->owner.lease = -1;
  c->available = 1;
  // Before the connection is ready the channel is only marked; kivRDDKIRUSend announces the marked
  // channels.
  if (kivRDDisReady(rdd)) {
    clear_owner(rdd, &c->owner);
    cmdDeviceKIRU(rdd, channel);
  }
  return 0;
}

int kivRDDKIRUCreateChannel(KivRDD* rdd, int channel) { return kivRDDAddKIRUChannel(rdd, channel); }

int kivRDDRemoveKIRUChannel(KivRDD* rdd, int channel) {
  if (!rdd || !rdd->kiru) return 1;
  const int avail = channel >= 0 && channel < KIV_KIRU_CHANNELS ? chan(rdd, channel)->available : 0;
  KLOG("kivRDDRemoveKIRUChannel:%d available:%d", channel, avail);
  if (channel < 0 || channel >= KIV_KIRU_CHANNELS || !avail) return 1;
  KivLock lock(rdd->devicesLock);
  KivRDDKIRUChannel* c = chan(rdd, channel);
  {
    KivLock cl(c->lock);
    // With the peer cleared, later writes find no stream, and with available at 0 requests are
    // answered with KW_STATUS_NODEV. The stream itself stays open, since it may serve other
    // devices.
    std::memset(&c->peer, 0, sizeof c->peer);
    c->peerPort = 0;
    c->available = 0;
    c->channel = 0;
  }
  if (kivRDDisReady(rdd)) {
    clear_owner(rdd, &c->owner);
    char addr[16];
    std::snprintf(addr, sizeof addr, "%d", channel);
    KivString* s = kivRDDGetBasicDetachCmd(rdd, "clipboard", addr);
    kivStringAppend(s, "\n");
    zel::rdd_send_text(rdd, s);
  }
  KLOG("removed channel:%d\n", channel);
  return 0;
}

// Returns 1 on success, even when no channel was there, and -1 without a clipboard record, unlike
// the 0 and 1 of the single removal.
int kivRDDKIRURemoveAllChannels(KivRDD* rdd) {
  if (!rdd || !rdd->kiru) return -1;
  for (int c = 0; c < KIV_KIRU_CHANNELS; c++)
    if (chan(rdd, c)->available) kivRDDRemoveKIRUChannel(rdd, c);
  return 1;
}

// Returns the length once the packet is queued, which does not mean it was sent, or -1. An empty
// write therefore returns 0. The call can block for about 5 seconds while the ring is full.
int kivRDDWriteKIRUChannel(KivRDD* rdd, int channel, int length, const void* data) {
  if (!rdd || !rdd->kiru || channel < 0 || channel >= KIV_KIRU_CHANNELS) {
    KLOG("kivRDDWriteKIRUChannel: bad channel %d\n", channel);
    return -1;
  }
  // The length travels in a 16-bit field: longer data is refused whole.
  if (length < 0 || length > KIV_KIRU_MAX_DATA || (length > 0 && !data)) {
    KLOG("kivRDDWriteKIRUChannel: refused %d bytes\n", length);
    return -1;
  }
  KivRDDKIRUChannel* c = chan(rdd, channel);
  if (!c->lock) {
    KLOG("no comm stream\n");
    return -1;
  }
  rdd_addr peer;
  int port;
  {
    // Address and port are copied together so that they belong to the same owner, and the lock is
    // not held during the wait for the ring.
    KivLock lock(c->lock);
    peer = c->peer;
    port = c->peerPort;
  }
  // The stream stays alive while the write waits for ring room, without
  // holding the service list.
  commstr* s = zel::rdd_service_ref(rdd, &peer, port);
  if (!s) {
    KLOG("no comm stream\n");
    return -1;
  }
  rdd_pkt* p = rdd_pkt_new();
  if (p) {
    // The extra byte keeps the request above zero, so a null result means failure even for an
    // empty write.
    p->payload = static_cast<uint8_t*>(std::malloc(size_t(length) + 1));
    if (!p->payload) KLOG("WriteKIRUChannel failed to kmalloc:%d\n", length);
    p->hdr = static_cast<kw_cmd*>(std::calloc(1, sizeof(kw_cmd)));
  }
  if (!p || !p->payload || !p->hdr) {
    rdd_pkt_free(p);
    zel::rdd_service_unref(rdd, s);
    return -1;
  }
  if (length) std::memcpy(p->payload, data, size_t(length));
  p->hdr->magic = KW_MAGIC;
  p->hdr->cmd = 0x4004;
  p->hdr->val = uint16_t(length);
  p->hdr->addr = uint8_t(channel);
  p->payload_len = length;
  const int queued = rdd_send_out(s, p, 0, 1);
  zel::rdd_service_unref(rdd, s);
  // An unqueued packet still belongs to this function and is freed here.
  if (!queued) {
    KLOG("no comm stream\n");
    rdd_pkt_free(p);
    return -1;
  }
  return length;
}

void kivRDDKIRUUpdateLock(KivRDD* rdd) { kivMutexLock(rdd->kiru->eventLock); }
void kivRDDKIRUUpdateUnlock(KivRDD* rdd) { kivMutexUnlock(rdd->kiru->eventLock); }

// Call with eventLock held through kivRDDKIRUUpdateLock. The wait gives the lock up so that
// exec_kiru_transaction can add an event, and it has no time limit. The caller owns the event and
// frees it with kivRDDKIRUEventDelete.
KivRDDKIRUEvent* kivRDDKIRUGetEvent(KivRDD* rdd) {
  KivRDDKIRU* k = rdd->kiru;
  for (;;) {
    if (void* item = kivQueueTryGet(k->events)) return static_cast<KivRDDKIRUEvent*>(item);
    kivCondWait(k->eventCond, k->eventLock);
  }
}

KivRDDKIRUEvent* kivRDDKIRUGetEventTimed(KivRDD* rdd, int ms) {
  KivRDDKIRU* k = rdd->kiru;
  // Waits in steps of 50 ms and tests the queue before the limit. With ms = 120 it gives up after
  // three steps, at most about 150 ms, and with ms = 0 it looks once without waiting.
  for (int waited = 0;; waited += 50) {
    if (void* item = kivQueueTryGet(k->events)) return static_cast<KivRDDKIRUEvent*>(item);
    if (waited >= ms) return nullptr;
    kivCondTimedWait(k->eventCond, k->eventLock, 50);
  }
}

// The type of an event is the number of the channel its data came from.
int kivRDDKIRUEventGetType(KivRDDKIRUEvent* e) { return e->channel; }
int kivRDDKIRUEventGetSize(KivRDDKIRUEvent* e) { return e->size; }
void* kivRDDKIRUEventGetData(KivRDDKIRUEvent* e) { return e->data; }

// Announces every available channel as free: the owner is cleared first, so an earlier allocation
// does not survive the call.
void kivRDDKIRUSend(KivRDD* rdd) {
  for (int c = 0; c < KIV_KIRU_CHANNELS; c++) {
    if (!chan(rdd, c)->available) continue;
    KLOG("-- sending KIRU dev %d\n", c);
    clear_owner(rdd, &chan(rdd, c)->owner);
    cmdDeviceKIRU(rdd, c);
  }
}

int KIRUAllocate(KivRDD*, int channel) {
  if (channel < 0 || channel >= KIV_KIRU_CHANNELS) {
    KLOG("KIRUAllocate:  invalid channel id: %d\n", channel);
    return 0;
  }
  KLOG("KIRUAllocate:  starting device for port %d\n", channel);
  return 1;
}

int KIRUInit(int channel) { return channel >= 0 && channel < KIV_KIRU_CHANNELS ? 1 : 0; }
int KIRUDeallocate(int channel) { return channel >= 0 && channel < KIV_KIRU_CHANNELS ? 1 : 0; }
int KIRUControl(void) { return 0; }

void handle_kiru_deallocate(KivRDD* rdd, int channel) {
  KivRDDKIRUChannel* c = chan(rdd, channel);
  KLOG("deallocate kiru channel %d\n", channel);
  if (c->owner.flags & 1) {
    // The flag marks an allocation counted among the expirations. Clearing it with the decrement
    // keeps a second deallocation from counting down twice.
    c->owner.flags &= ~1;
    kivRDDDecrementExpirations(rdd);
  }
  clear_owner(rdd, &c->owner);
  cmdDeviceKIRU(rdd, channel);
}

void handle_kiru_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int uid, int lease,
                          int rddver, int fda, rdd_kv* tokens, int ntokens) {
  char* end = nullptr;
  const long n = std::strtol(addr, &end, 10);
  // The whole text must be a number: "3" passes, while "" and "3x" do not.
  const bool numeric = *addr && !*end;
  if (fda && rddver == 1) {
    KLOG("allocate: can't allocate via FDA for legacy service\n");
    DMHandler(rdd, 0);
    return;
  }
  const bool unit = findKv("unitid", tokens, ntokens) >= 0;
  if (unit && fda) {
    KLOG("hua: can't allocate units using FDA\n");
    DMHandler(rdd, 0);
    return;
  }
  if (!numeric || n < 0 || n >= KIV_KIRU_CHANNELS || !chan(rdd, int(n))->available) {
    KLOG("kiru_allocate: bad addr (%s), unit:%d for kiru bus\n", addr, port);
    return;
  }
  const int channel = int(n);
  KivRDDKIRUChannel* c = chan(rdd, channel);
  // The present owner is kept, and announcing it again tells the other side who holds the channel.
  if (fda && c->owner.fda) {
    KLOG("hua: device already allocated via FDA:.devno=%d\n", channel);
    cmdDeviceKIRU(rdd, channel);
    return;
  }
  if (rddver == 2) lease = 0;
  // A request with a unitid ends here once its address is checked; only a device allocation
  // changes the owner.
  if (unit) return;
  if (KIRUAllocate(rdd, channel) == 1) allocate_device(rdd, c->lock, &c->owner, owner, port, uid, lease, rddver, fda);
  bool taken;
  {
    KivLock lock(c->lock);
    // allocate_device may leave another owner in place, so the result is read back: address, port
    // and uid must all be those of this request before the peer is set or a connection is made.
    taken = same(c->owner, owner, port) && c->owner.uid == uid;
    if (taken) {
      c->peer = owner_addr(c->owner);
      c->peerPort = c->owner.port;
    }
  }
  // Only a version 2 owner without a stream is dialled. The looked-up stream is tested for null
  // and never used, as no reference is held.
  if (taken && rddver == 2 && !kivRDDGetService(rdd, owner, port)) {
    sockaddr_storage sa = zel::rdd_sockaddr(*owner, port);
    const int fd = zel::rdd_tcp_connect(reinterpret_cast<sockaddr*>(&sa), 3000);
    if (fd < 0) {
      if (errno == EAFNOSUPPORT) {
        KLOG("Failed to create socket ip_family:0x%x\n", owner->family);
      } else {
        char text[96];
        KLOG("KIRUAllocate: Failed to contact rdd on %s errno:%d\n",
             dump_sockaddr(reinterpret_cast<sockaddr*>(&sa), text, sizeof text), errno);
      }
      return;
    }
    zel::rdd_service_socket_options(fd, "KIRUAllocate");
    if (!connect_service(rdd, fd, reinterpret_cast<sockaddr*>(&sa))) {
      // connect_service has already closed the socket. The deallocation announces the channel as
      // free, so the announcement at the end is skipped.
      handle_kiru_deallocate(rdd, channel);
      return;
    }
  }
  cmdDeviceKIRU(rdd, channel);
}

// Takes over the packet on every path: it is either freed here or sent back as the answer with its
// own header and a status. handle_packet calls it with devicesLock held.
void exec_kiru_transaction(KivRDD* rdd, commstr* stream, rdd_pkt* packet) {
  const int channel = packet->hdr->addr;
  KLOG("exec_kiru_transaction: addr %d\n", channel);
  if (channel >= KIV_KIRU_CHANNELS || !chan(rdd, channel)->available) {
    rdd_commstr_answer(stream, packet, KW_STATUS_NODEV);
    return;
  }
  KivRDDKIRUChannel* c = chan(rdd, channel);
  int status = 0;
  {
    KivLock lock(c->lock);
    // Checked under the channel's lock, and before the command is looked at, so a stream that is
    // not the owner cannot even deallocate.
    if (!is_owner(&c->owner, stream)) {
      char sa[64];
      std::snprintf(sa, sizeof sa, "%s", kivIPAnyToStr(&stream->peer));
      rdd_addr cur = owner_addr(c->owner);
      KLOG("exec_kiru_transaction: not owner (%s:%d != %s:%d) cmd=%x\n", sa, stream->port, kivIPAnyToStr(&cur),
           c->owner.port, packet->hdr->cmd);
      status = KW_STATUS_NOTOWNER;
    } else {
      switch (packet->hdr->cmd) {
        case 0x4001:
          KLOG("KIRU DEALLOCATE\n");
          handle_kiru_deallocate(rdd, channel);
          // A deallocation gets no answer on the stream; the new announcement shows its result.
          rdd_pkt_free(packet);
          return;
        case 0x4002:
          KLOG("KIRU_CONTROL: 0x%x\n", packet->hdr->rfu);
          KLOG("ser control return: 0x%x\n", 0);
          status = 0;
          break;
        case 0x4003: {
          KLOG("KIRU_OUT\n");
          auto* e = static_cast<KivRDDKIRUEvent*>(std::calloc(1, sizeof(KivRDDKIRUEvent)));
          const int size = packet->payload_len;
          if (e) {
            e->channel = c->channel;
            e->size = size;
            // One byte more than the size, so empty data still gives a non-null buffer and becomes
            // an event of size 0.
            e->data = static_cast<uint8_t*>(std::malloc(size_t(size) + 1));
            if (e->data && size) std::memcpy(e->data, packet->payload, size_t(size));
          }
          if (e && e->data) {
            // A front end that keeps eventLock for long holds up this thread, and with it every
            // request waiting for devicesLock.
            KivLock el(rdd->kiru->eventLock);
            KLOG("kivRDDKIRUChannelCB: (%d)\n", size);
            // A front end that stops pulling must not let a service fill
            // memory: past the cap the oldest event goes.
            while (kivQueueSize(rdd->kiru->events) >= KIV_KIRU_MAX_EVENTS) {
              auto* old = static_cast<KivRDDKIRUEvent*>(kivQueueTryGet(rdd->kiru->events));
              if (!old) break;
              KLOG("kivRDDKIRUChannelCB: event queue full, oldest event (channel %d, %d bytes) dropped\n",
                   old->channel, old->size);
              kivRDDKIRUEventDelete(old);
            }
            kivQueuePut(rdd->kiru->events, e);
            // Wakes readers blocked in kivRDDKIRUGetEvent or its timed form, which take the event
            // once this lock is released.
            kivCondBroadcast(rdd->kiru->eventCond);
          } else {
            kivRDDKIRUEventDelete(e);
          }
          rdd_pkt_free(packet);
          return;
        }
        case 0x4004:
          KLOG("KIRU_IN\n");
          // A service cannot fetch data with this command: front-end data is sent to it unasked,
          // by kivRDDWriteKIRUChannel.
          status = KW_STATUS_NODEV;
          break;
        default:
          KLOG("unknown SER command\n");
          status = KW_STATUS_UNKNOWN;
          break;
      }
    }
  }
  rdd_commstr_answer(stream, packet, status);
}

int dataphase_kiru(rdd_pkt* packet, rdd_iov* segments, int* count) {
  const uint16_t cmd = packet->hdr->cmd;
  // Serves both answers and front-end data. A refused request that carried 100 bytes therefore
  // goes back with those 100 bytes behind the header. The count comes in as 1 or more, as segment
  // 0 is the header's.
  if (cmd >= 0x4002 && cmd <= 0x4004 && packet->payload && packet->payload_len > 0)
    segments[(*count)++] = {packet->payload, packet->payload_len};
  return 0;
}

// A closed stream gives its channels back (the owner can no longer reach
// them); called under the devices lock.
void kivRDDKIRUReleaseStream(KivRDD* rdd, commstr* stream) {
  if (!rdd->kiru) return;
  for (int ch = 0; ch < KIV_KIRU_CHANNELS; ch++) {
    KivRDDKIRUChannel* c = chan(rdd, ch);
    if (!c->available || !c->lock) continue;
    KivLock lock(c->lock);
    // Unowned channels are skipped, so they are not announced again for each stream that closes.
    if (!rdd_owner_empty(&c->owner) && is_owner(&c->owner, stream)) handle_kiru_deallocate(rdd, ch);
  }
}

}  // extern "C"
