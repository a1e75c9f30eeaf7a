// The serial bus: ports announced to the device manager, allocations, the
// four serial commands and a send and a receive thread per port, over the
// device layer's operations table. This platform's device layer offers no
// port (every serial packet is then answered "no such device").
#include "rdd/rdd_ser.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/intr.h"
#include "base/log.h"
#include "base/wire.h"

using zel::KivLock;

namespace {

#define SLOG(...) kivLog(KIV_LOG_SERIAL, KIV_LOG_INFO, __VA_ARGS__)

// The factory and release function are replaced as a pair and accessed under g_layerLock. Null in
// both means the built-in layer, which offers no port.
zel::SerDeviceFactory g_factory = nullptr;
void (*g_release)(KivSerDev*) = nullptr;
KivMutexStatic g_layerLock = KIV_MUTEX_STATIC_INIT;

// A mailbox message: the packet, the answer function, and a quit order.
struct SerMsg {
  rdd_pkt* packet;
  KivSerAnswer answer;
  int quit;
};

// Passed to mq_create so that a node carries its own zeroed message for as long as the box lives.
// Queueing a packet therefore allocates nothing; it fills in a message that is already there.
void msg_init(mq_node* node) { node->msg = std::calloc(1, sizeof(SerMsg)); }

// Walks the node array, so a message is freed wherever its node currently sits. The messages go
// first because the nodes are out of reach after mq_destroy. The port's threads must be joined
// before this.
void box_free(mq_box* box) {
  if (!box) return;
  for (int i = 0; i < box->count; i++) std::free(box->nodes[i].msg);
  mq_destroy(box);
}

void (*current_release())(KivSerDev*) {
  zel::KivStaticLock lock(&g_layerLock);
  return g_release;
}

// Start parameters on the heap, because SerAllocate may return before the new thread reads them.
// The thread deletes them; SerAllocate does so only when no thread could be created.
struct ThreadArgs {
  KivRDD* rdd;
  int port;
};

// Placeholder operations. They answer 1, which start and stop treat as success, and they leave
// output arguments untouched, so callers must initialise those.
int32_t stub0(KivSerDev*) { return 1; }
int32_t stub_write(KivSerDev*, const uint8_t*, int32_t) { return 1; }
int32_t stub_read(KivSerDev*, uint8_t*, int32_t, int32_t*, int32_t) { return 1; }
int32_t stub1(KivSerDev*, int32_t) { return 1; }
int32_t stub2(KivSerDev*, int32_t, int32_t) { return 1; }
int32_t stub_lines(KivSerDev*, int32_t*) { return 1; }

void send_answer(KivRDD* rdd, commstr* stream, rdd_pkt* p, int status) {
  (void)rdd;
  rdd_commstr_answer(stream, p, status);
}

// Neither accessor checks n. Callers must already have limited it to 0 up to KIV_SER_PORTS - 1.
KivRDDSerPort* port_of(KivRDD* rdd, int n) { return &rdd->ser->serDevices[n]; }
KivRDDSerDevice* dev_of(KivRDD* rdd, int n) { return &rdd->ser->devs[n]; }

void stop_device(KivRDD* rdd, int n) {
  KivRDDSerDevice* d = dev_of(rdd, n);
  SLOG("SerDeallocate:  stopping device for port %d\n", n);
  // Set before the device is told to stop, so a port thread that takes its next packet meanwhile
  // sees the flag and leaves the device alone.
  d->stopped = 1;
  // The operations report failure as 0 here, unlike the status codes sent to the peer. A failed
  // stop is only logged and the port still counts as stopped.
  if (d->dev && d->dev->stop(d->dev) == 0) SLOG("SerDeallocate:  device stop port:%d failed!\n", n);
}

// A port thread's loop: takes the mailbox's packets one at a time, does the
// direction's work on each (do_packet) and answers it, until a quit order.
template <class Work>
void serve_mailbox(KivRDD* rdd, int n, mq_box* box, int in, const char* name, Work do_packet) {
  for (;;) {
    mq_node* node = mq_receive(box);
    if (!node) continue;
    auto* m = static_cast<SerMsg*>(node->msg);
    if (m->quit) {
      // The order is consumed and its node handed back, so the same mailbox can serve a new thread
      // if the port is allocated again.
      m->quit = 0;
      mq_put(box, node);
      return;
    }
    if (!m->packet) {
      SLOG("%s: null msg\n", name);
    } else {
      do_packet(m->packet);
      KivSerAnswer answer = m->answer;
      // The message lets go of the packet before the answer runs, since the answer function may
      // free it or send it off. The status is always 0 here: how much was transferred is told by
      // the packet's length fields.
      m->packet = nullptr;
      answer(rdd, n, in, 0);
    }
    mq_put(box, node);
  }
}

// Does the device writes for one port, so a slow device holds up this thread and not the stream
// that delivered the packet. The loop outlives an allocation: after a deallocation it waits on the
// mailbox for the next owner.
void* SerSendThrLoop(void* arg) {
  auto* a = static_cast<ThreadArgs*>(arg);
  KivRDD* rdd = a->rdd;
  const int n = a->port;
  delete a;
  KivRDDSerDevice* d = dev_of(rdd, n);
  serve_mailbox(rdd, n, d->outQ, 0, "SerSendThrLoop", [d](rdd_pkt* p) {
    // A packet that was queued before the port stopped is still answered, with length 0, so its
    // pending slot is emptied.
    if (d->stopped) {
      p->payload_len = 0;
      return;
    }
    int32_t bytes = d->dev->write(d->dev, p->payload, p->payload_len);
    SLOG("SerSendThrLoop:  sent %d chars\n", bytes);
    // A failure is no length.
    if (bytes < 0) bytes = 0;
    // The answer reports how much was written and never exceeds the request: for a 200-byte packet
    // a result of 120 gives 120, 300 gives 200 and -1 gives 0.
    if (bytes > p->payload_len) bytes = p->payload_len;
    p->payload_len = bytes;
  });
  return nullptr;
}

// The reading counterpart of SerSendThrLoop. The header's val field carries the wanted byte count
// in and the obtained count out. With val 64 and 10 bytes read, both payload_len and val become
// 10, and rfu holds the device's error value.
void* SerRecvThrLoop(void* arg) {
  auto* a = static_cast<ThreadArgs*>(arg);
  KivRDD* rdd = a->rdd;
  const int n = a->port;
  delete a;
  KivRDDSerDevice* d = dev_of(rdd, n);
  serve_mailbox(rdd, n, d->inQ, 1, "SerRecvThrLoop", [d](rdd_pkt* p) {
    int32_t count = 0, err = 0;
    // A stopped port or a packet without a buffer skips the device and is answered with no data
    // and error 0.
    if (!d->stopped && p->payload) {
      count = d->dev->read(d->dev, p->payload, p->hdr->val, &err, 0);
      SLOG("SerRecvThrLoop:  got %d chars, err:%d\n", count, err);
    }
    // Never more than the buffer holds, never a negative length.
    if (count < 0) count = 0;
    if (count > p->hdr->val) count = p->hdr->val;
    p->payload_len = count;
    p->hdr->val = uint16_t(count);
    // Only the low 16 bits of the error fit the field. A failed read keeps its error here although
    // its length was set to 0.
    p->hdr->rfu = uint16_t(err & 0xFFFF);
  });
  return nullptr;
}

// Returns 0 once the packet is queued; from then on the port thread works on it and the answer
// function is called later. On -1 nothing was queued and the caller still has to answer the packet
// itself.
int queue_msg(mq_box* box, rdd_pkt* packet, KivSerAnswer answer) {
  mq_node* node = mq_get(box);
  if (!node) return -1;
  auto* m = static_cast<SerMsg*>(node->msg);
  m->packet = packet;
  m->answer = answer;
  m->quit = 0;
  mq_send(box, node, 0);
  return 0;
}

// Sends the quit order and joins the thread. The caller must not hold the port's lock: the thread
// may be answering a packet, and rdd_ser_callback needs that lock to finish. Clearing the caller's
// pointer lets SerAllocate start a new thread later.
void quit_thread(mq_box* box, KivThread*& t) {
  if (!t) return;
  mq_node* node = mq_get(box);
  if (node) {
    auto* m = static_cast<SerMsg*>(node->msg);
    m->packet = nullptr;
    m->quit = 1;
    mq_send(box, node, 0);
  }
  kivThreadWait(t);
  kivThreadDelete(t);
  t = nullptr;
}

}  // namespace

namespace zel {
// Affects only device records made from now on. Each existing record keeps the release function
// stored beside it, so it is not freed by a layer that did not make it.
void rdd_ser_set_device_layer(SerDeviceFactory factory, void (*release)(KivSerDev*)) {
  KivStaticLock lock(&g_layerLock);
  g_factory = factory;
  g_release = release;
}
}  // namespace zel

extern "C" {

// Indexed by the speed code of control command 1, not by a rate: code 13 gives 9600 and code 18
// gives 115200. SerControl limits the code to this table's 23 entries.
const int32_t serBaudToValue[23] = {0,     50,    75,    110,   134,    150,    200,    300,
                                    600,   1200,  1800,  2400,  4800,   9600,   19200,  38400,
                                    57600, 76800, 115200, 153600, 230400, 307200, 460800};

int kivSerGetCount(void) { return 0; }

// Gives every operation a placeholder, so a device layer can call this first and then replace just
// the operations it supports. The port number and the user pointer are left as they were.
int kivSerInit(KivSerDev* dev) {
  dev->start = stub0;
  dev->stop = stub0;
  dev->write = stub_write;
  dev->read = stub_read;
  dev->unused = stub0;
  dev->speed = stub1;
  dev->ctl4 = stub1;
  dev->ctl2 = stub1;
  dev->ctl3 = stub1;
  dev->setModem = stub2;
  dev->getModem = stub_lines;
  dev->ctl5 = stub1;
  dev->hwFlow = stub1;
  dev->swFlow = stub1;
  dev->flowChar = stub2;
  dev->flush = stub1;
  dev->drain = stub1;
  return 0;
}

void kivSerOSInit(void) {}
void kivSerOSStop(void) {}

KivSerDev* NewSerDev(int port) {
  zel::SerDeviceFactory factory;
  {
    zel::KivStaticLock lock(&g_layerLock);
    // Copied out so that the factory runs without the lock held; it may take long or call
    // rdd_ser_set_device_layer itself.
    factory = g_factory;
  }
  if (factory) return factory(port);
  auto* dev = static_cast<KivSerDev*>(std::calloc(1, sizeof(KivSerDev)));
  if (!dev) return nullptr;
  dev->port = port;
  kivSerInit(dev);
  // This platform has no serial ports.
  std::free(dev);
  kivLog(KIV_LOG_SERIAL, KIV_LOG_WARNING, "NewSerDev: dev init failed.");
  return nullptr;
}

KivRDDSer* kivRDDSerNew(void) { return static_cast<KivRDDSer*>(std::calloc(1, sizeof(KivRDDSer))); }

// Call only after kivRDDSerStopThreads has joined the port threads, because they use the device
// records and mailboxes released here.
void kivRDDSerDelete(KivRDDSer* t) {
  if (!t) return;
  for (int n = 0; n < KIV_SER_PORTS; n++) {
    KivRDDSerDevice* d = &t->devs[n];
    if (d->dev) {
      if (d->release)
        d->release(d->dev);
      else
        std::free(d->dev);
    }
    box_free(d->inQ);
    box_free(d->outQ);
    kivMutexDelete(d->inLock);
    kivMutexDelete(d->outLock);
    kivMutexDelete(t->serDevices[n].lock);
  }
  std::free(t);
}

// Prepares the ports but announces nothing; kivRDDSerSend does that. A repeated call keeps the
// devices it finds. A port whose device cannot be made still gets its lock and index but is not
// marked available.
void kivRDDSerInitDevices(KivRDD* rdd) {
  KivLock lock(rdd->devicesLock);
  for (int n = 0; n < KIV_SER_PORTS; n++) {
    KivRDDSerPort* p = port_of(rdd, n);
    KivRDDSerDevice* d = dev_of(rdd, n);
    if (!p->lock) p->lock = kivMutexNew();
    p->index = n;
    if (d->dev) continue;  // made by an earlier start
    KivSerDev* dev = NewSerDev(n);
    if (!dev) continue;
    d->dev = dev;
    d->release = current_release();
    // Stopped until SerAllocate has started the device for an owner.
    d->stopped = 1;
    if (!d->inLock) d->inLock = kivMutexNew();
    if (!d->outLock) d->outLock = kivMutexNew();
    if (!d->inQ) d->inQ = mq_create(2, msg_init);
    if (!d->outQ) d->outQ = mq_create(2, msg_init);
    clear_owner(rdd, &p->owner);
    p->available = 1;
  }
}

void kivRDDSerStopThreads(KivRDD* rdd) {
  for (int n = 0; n < KIV_SER_PORTS; n++) {
    KivRDDSerDevice* d = dev_of(rdd, n);
    if (!d->sendThread && !d->recvThread) continue;
    {
      // Both locks are held only while the device is stopped and are released before the joins
      // below, since a thread finishing a packet needs the port lock. Stopping the device first
      // also keeps the threads from starting further transfers.
      KivLock lock(rdd->devicesLock);
      KivLock pl(port_of(rdd, n)->lock);
      if (!d->stopped) stop_device(rdd, n);
    }
    quit_thread(d->outQ, d->sendThread);
    quit_thread(d->inQ, d->recvThread);
  }
}

// Sends two lines, one for the device and one for its unit, both built from the current owner. It
// therefore serves to announce a port and also to report each change of ownership.
void cmdDeviceSer(KivRDD* rdd, int port) {
  char addr[16];
  std::snprintf(addr, sizeof addr, "%d", port);
  KivRDDSerPort* p = port_of(rdd, port);
  KivString* s = kivRDDGetBasicDeviceCmd(rdd, "ser", addr, 1, "zmt", &p->owner);
  kivStringAppend(s, "\n");
  zel::rdd_send_text(rdd, s);
  s = kivRDDGetBasicUnitCmd(rdd, "ser", addr, 0, &p->owner);
  kivStringAppend(s, "\n");
  zel::rdd_send_text(rdd, s);
}

void cmdDetachSer(KivRDD* rdd, int port) {
  char addr[16];
  std::snprintf(addr, sizeof addr, "%d", port);
  KivString* s = kivRDDGetBasicDetachCmd(rdd, "ser", addr);
  kivStringAppend(s, "\n");
  zel::rdd_send_text(rdd, s);
}

// Brings in a single port while running. A port that is already available is left alone, so a
// repeated call announces nothing.
void kivRDDAddSerialPort(KivRDD* rdd, int port) {
  if (port < 0 || port >= KIV_SER_PORTS) return;
  KivRDDSerPort* p = port_of(rdd, port);
  SLOG("kivRDDAddSerialPort:%d available:%d", port, p->available);
  if (p->available) return;
  KivRDDSerDevice* d = dev_of(rdd, port);
  // A port that was removed earlier still has its device record and mailboxes, and these are used
  // again.
  if (!d->dev) {
    d->dev = NewSerDev(port);
    if (!d->dev) return;
    d->release = current_release();
    d->stopped = 1;
    if (!d->inQ) d->inQ = mq_create(2, msg_init);
    if (!d->outQ) d->outQ = mq_create(2, msg_init);
  }
  if (!p->lock) p->lock = kivMutexNew();
  p->index = port;
  SLOG("added port:%d\n", port);
  clear_owner(rdd, &p->owner);
  p->available = 1;
  cmdDeviceSer(rdd, port);
}

// Stops the device, clears the owner and then reports the port as detached. The device record,
// mailboxes and threads stay in place for a later kivRDDAddSerialPort.
void kivRDDRemoveSerialPort(KivRDD* rdd, int port) {
  if (port < 0 || port >= KIV_SER_PORTS) return;
  KivRDDSerPort* p = port_of(rdd, port);
  SLOG("kivRDDRemoveSerialPort:%d available:%d", port, p->available);
  if (!p->available) return;
  stop_device(rdd, port);
  clear_owner(rdd, &p->owner);
  p->available = 0;
  cmdDetachSer(rdd, port);
  SLOG("removed port:%d\n", port);
}

void kivRDDSerSend(KivRDD* rdd) {
  for (int n = 0; n < KIV_SER_PORTS; n++) {
    if (!port_of(rdd, n)->available) continue;
    SLOG("-- sending SER dev %d\n", n);
    cmdDeviceSer(rdd, n);
  }
}

// Makes sure both threads run and then starts the device; returns 1 on success and 0 on failure.
// Threads are created on the first allocation and reused by later ones. If a later step fails, a
// thread already started stays idle on its mailbox for the next attempt.
int SerAllocate(KivRDD* rdd, int n) {
  if (n < 0 || n >= KIV_SER_PORTS) {
    SLOG("SerAllocate:  invalid port id: %d\n", n);
    return 0;
  }
  SLOG("SerAllocate:  starting device for port %d\n", n);
  KivRDDSerDevice* d = dev_of(rdd, n);
  if (!d->dev || !d->inQ || !d->outQ) return 0;
  if (!d->sendThread) {
    SLOG("SerAllocate: spawning send thread on port %d\n", n);
    auto* a = new ThreadArgs{rdd, n};
    d->sendThread = kivThreadCreate(SerSendThrLoop, a);
    if (!d->sendThread) {
      delete a;
      SLOG("SerAllocate: failed to start Rdr thread for port %d\n", n);
      return 0;
    }
  }
  if (!d->recvThread) {
    SLOG("SerAllocate: spawning recv thread on port %d\n", n);
    auto* a = new ThreadArgs{rdd, n};
    d->recvThread = kivThreadCreate(SerRecvThrLoop, a);
    if (!d->recvThread) {
      delete a;
      SLOG("SerAllocate: failed to start Rdr thread for port %d\n", n);
      return 0;
    }
  }
  // Nonzero means the device started. Only then is the stop flag cleared, which lets the threads
  // touch the device.
  if (d->dev->start(d->dev) != 0) {
    d->stopped = 0;
    return 1;
  }
  SLOG("SerAllocate:  device start port:%d failed!\n", n);
  return 0;
}

void handle_ser_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int uid, int lease) {
  char* end = nullptr;
  const long n = std::strtol(addr, &end, 10);
  // The whole text must be a port number: "3" is accepted, while an empty text, "3x" and "26" are
  // refused. The range test comes before the availability test because that one indexes the table
  // with n.
  if (!*addr || *end || n < 0 || n >= KIV_SER_PORTS || !port_of(rdd, int(n))->available) {
    SLOG("ser_allocate: bad addr (%s), unit:%d for ser bus\n", addr, port);
    return;
  }
  KivRDDSerPort* p = port_of(rdd, int(n));
  if (!rdd_owner_empty(&p->owner)) {
    rdd_addr cur{};
    cur.family = p->owner.family;
    std::memcpy(cur.addr, p->owner.addr, 16);
    SLOG("allocate: %s already owned by %s:%d\n", addr, kivIPAnyToStr(&cur), p->owner.port);
    return;
  }
  if (SerAllocate(rdd, int(n)) == 1) {
    SLOG("allocating_device ipa = %X\n", unsigned(zel::load_be32(owner->addr)));
    allocate_device(rdd, p->lock, &p->owner, owner, port, uid, lease, 1, 0);
    KivLock lock(p->lock);
    // Whether the allocation was granted is read from the owner record. Without an owner, or
    // without a service stream for it, the pointer is null and rdd_ser_callback frees finished
    // packets instead of sending them.
    p->commstrp = rdd_owner_empty(&p->owner) ? nullptr : kivRDDGetService(rdd, owner, port);
    if (!p->commstrp) SLOG("handle_ser_allocate! commstrp NULL\n");
    p->pendingOut = nullptr;
    p->pendingIn = nullptr;
  } else {
    SLOG("allocate failed: ser_devices[%d].available=%d\n", int(n), p->available);
  }
  // Sent after success and failure alike, so the device manager sees the port's actual owner. The
  // refusals further up return without sending anything.
  cmdDeviceSer(rdd, int(n));
}

// Ends the current ownership; the callers here hold the port's lock. The threads keep running and
// the port stays available, so it can be allocated again at once.
void handle_ser_deallocate(KivRDD* rdd, int n) {
  if (n < 0 || n >= KIV_SER_PORTS) return;
  KivRDDSerPort* p = port_of(rdd, n);
  SLOG("deallocate serial port %d\n", n);
  // The bit marks a lease timer that is counted in the expirations. Clearing it together with the
  // decrement keeps one timer from being counted down twice.
  if (p->owner.flags & 1) {
    p->owner.flags &= ~1;
    kivRDDDecrementExpirations(rdd);
  }
  stop_device(rdd, n);
  clear_owner(rdd, &p->owner);
  // Answers still to come for this owner are dropped.
  p->commstrp = nullptr;
  cmdDeviceSer(rdd, n);
}

// Gives up the ports that answer to this stream, so no later answer is sent through it. A port
// whose device is already stopped only loses its stream pointer.
void kivRDDSerDeallocateStoppedDev(KivRDD* rdd, commstr* stream) {
  for (int n = 0; n < KIV_SER_PORTS; n++) {
    KivRDDSerPort* p = port_of(rdd, n);
    if (p->commstrp != stream) continue;
    KivRDDSerDevice* d = dev_of(rdd, n);
    SLOG("SerRunning: port %d stop:%d\n", n, d->stopped);
    if (!p->lock) continue;
    KivLock lock(p->lock);
    if (!d->stopped) handle_ser_deallocate(rdd, n);
    p->commstrp = nullptr;
  }
}

void kivRDDSerStartReleaseTimers(KivRDD* rdd, int now) {
  for (int n = 0; n < KIV_SER_PORTS; n++)
    if (port_of(rdd, n)->available) start_lease_timer(rdd, &port_of(rdd, n)->owner, now);
}

void kivRDDSerTimeout(KivRDD* rdd, int now) {
  for (int n = 0; n < KIV_SER_PORTS; n++) {
    KivRDDSerPort* p = port_of(rdd, n);
    // A lease of -1 does not run out, and without the flag no timer has been started for this
    // owner.
    if (!p->available || rdd_owner_empty(&p->owner) || p->owner.lease == -1 || !(p->owner.flags & 1)) continue;
    // The moment of expiry already counts as expired: with expiry 1000, a now of 999 leaves 1 and
    // the port is kept, while 1000 leaves 0 and it is deallocated.
    if (int32_t(p->owner.expiry - now) <= 0) {
      SLOG("lease expires for serial port %d\n", n);
      KivLock lock(p->lock);
      handle_ser_deallocate(rdd, n);
    }
  }
}

int SerOut(KivRDD* rdd, int port, rdd_pkt* packet, KivSerAnswer answer) {
  return queue_msg(dev_of(rdd, port)->outQ, packet, answer);
}

int SerIn(KivRDD* rdd, int port, rdd_pkt* packet, KivSerAnswer answer) {
  return queue_msg(dev_of(rdd, port)->inQ, packet, answer);
}

// Runs on the port's thread when a packet is done. It finds the packet through the pending slot,
// which it empties so the owner can send the next one in that direction. The packet is then either
// answered on the stream or freed, so it has no owner here afterwards.
void rdd_ser_callback(KivRDD* rdd, int n, int in, int status) {
  SLOG("in ser_callback\n");
  KivRDDSerPort* p = port_of(rdd, n);
  KivLock lock(p->lock);
  rdd_pkt*& slot = in ? p->pendingIn : p->pendingOut;
  rdd_pkt* packet = slot;
  slot = nullptr;
  if (!packet) {
    assert_fail("rdd_ser", __LINE__, in ? "pendingIn" : "pendingOut", "no pending packet");
    return;
  }
  if (!p->commstrp) {
    rdd_pkt_free(packet);
    return;
  }
  rdd_commstr_answer(p->commstrp, packet, status);
}

// The header fields are reused: rfu selects the setting and status carries its argument. Results
// of the device operations are not looked at, so 0 means the command was known and passed on, not
// that the device accepted it.
int SerControl(KivRDD* rdd, int n, rdd_pkt* packet) {
  const int sub = packet->hdr->rfu;
  const int32_t value = packet->hdr->status;
  SLOG("serControl: cmd %d, val %d\n", sub, value);
  KivSerDev* dev = dev_of(rdd, n)->dev;
  if (!dev) {
    SLOG("serControl:  no device: %d!\n", n);
    return KW_STATUS_NODEV;
  }
  switch (sub) {
    case 1:
      SLOG("serControl:  setting speed to %d\n", value);
      // Code 0 is accepted but changes nothing; the speed operation is not called for it.
      if (value == 0) {
        SLOG("serControl: baud rate 0 received!\n");
      } else if (value < 0 || value >= 23) {
        SLOG("serControl: bad speed code %d\n", value);
        return KW_STATUS_NODEV;
      } else {
        dev->speed(dev, serBaudToValue[value]);
      }
      return 0;
    case 2: dev->ctl2(dev, value); return 0;
    case 3: dev->ctl3(dev, value); return 0;
    case 4: dev->ctl4(dev, value); return 0;
    case 5: dev->ctl5(dev, value); return 0;
    case 6: SLOG("rdd-ser: SET_HWFLOW: 0x%0x\n", value); dev->hwFlow(dev, value); return 0;
    case 7: SLOG("rdd-ser: SET_STOPC: 0x%0x\n", value); dev->flowChar(dev, 2, value & 0xFF); return 0;
    case 8: SLOG("rdd-ser: SET_STARTC: 0x%0x\n", value); dev->flowChar(dev, 1, value & 0xFF); return 0;
    case 9: SLOG("rdd-ser: SET_SWFLOW: 0x%0x\n", value); dev->swFlow(dev, value); return 0;
    case 10: SLOG("rdd-ser: FLUSH: 0x%0x\n", value); dev->flush(dev, value); return 0;
    // The three modem commands differ in the mask and bits they pass. For value 2, command 11
    // passes mask 6 and bits 2, covering both lines; command 12 passes 2 and 2, setting just that
    // line; command 13 passes 2 and 0, clearing it.
    case 11: SLOG("rdd-ser: SET_MODM: 0x%0x\n", value); dev->setModem(dev, 6, value); return 0;
    case 12: SLOG("rdd-ser: BSET_MODM: 0x%0x\n", value); dev->setModem(dev, value, value); return 0;
    case 13: SLOG("rdd-ser: BCLR_MODM: 0x%0x\n", value); dev->setModem(dev, value, 0); return 0;
    case 14: {
      int32_t lines = 0;
      dev->getModem(dev, &lines);
      SLOG("rdd-ser: GET_MODM: got 0x%0x\n", lines);
      // The answer goes in the packet's own buffer, which must hold it.
      if (!packet->payload || packet->hdr->val < 4) {
        SLOG("rdd-ser: GetModemLines:  no space for return data!\n");
        return KW_STATUS_NODEV;
      }
      zel::store_be32(packet->payload, uint32_t(lines));
      if (packet->payload_len < 4) packet->payload_len = 4;
      return 0;
    }
    case 15: SLOG("rdd-ser: DRAIN: 0x%0x\n", value); dev->drain(dev, value); return 0;
    default:
      SLOG("rdd-ser: unknown control command: 0x%0x\n", sub);
      return KW_STATUS_UNKNOWN;
  }
}

// Takes over the packet: on every path it is answered, freed, or left pending for a port thread to
// answer. Only the port's owner may issue commands.
void execSerTransaction(KivRDD* rdd, commstr* stream, rdd_pkt* packet) {
  const int n = packet->hdr->addr;
  if (n >= KIV_SER_PORTS || !port_of(rdd, n)->available) {
    send_answer(rdd, stream, packet, KW_STATUS_NODEV);
    return;
  }
  KivRDDSerPort* p = port_of(rdd, n);
  int status = 0;
  {
    // Held from the owner check to the end of the command, so a lease timeout, which takes the
    // same lock, cannot release the port in between.
    KivLock lock(p->lock);
    if (!is_owner(&p->owner, stream)) {
      char sa[64];
      std::snprintf(sa, sizeof sa, "%s", kivIPAnyToStr(&stream->peer));
      rdd_addr cur{};
      cur.family = p->owner.family;
      std::memcpy(cur.addr, p->owner.addr, 16);
      SLOG("exec_ser_transaction: not owner (%s:%d != %s:%d) cmd=%x\n", sa, stream->port, kivIPAnyToStr(&cur),
           p->owner.port, packet->hdr->cmd);
      status = KW_STATUS_NOTOWNER;
    } else {
      switch (packet->hdr->cmd) {
        case 0x1001:
          SLOG("SER DEALLOCATE\n");
          // Deallocation has no reply. The stream pointer is cleared by the call, and the packet
          // is simply freed.
          handle_ser_deallocate(rdd, n);
          rdd_pkt_free(packet);
          return;
        case 0x1002:
          SLOG("SER_CONTROL: 0x%x\n", packet->hdr->rfu);
          status = SerControl(rdd, n, packet);
          SLOG("ser control return: 0x%x\n", unsigned(status));
          break;
        case 0x1003:
          SLOG("SER_OUT\n");
          // One packet may be pending per direction; a second is refused until the first is
          // answered. Output and input have separate slots, so a waiting read does not block a
          // write.
          if (p->pendingOut) {
            SLOG("SER_OUT: already pending!\n");
            status = KW_STATUS_NODEV;
            break;
          }
          p->pendingOut = packet;
          // Once queued, the packet is answered by the thread, so this returns without an answer.
          // The callback needs the lock held here and cannot look at the slot before this function
          // has left. If queueing fails, the slot is emptied again and the refusal is sent below.
          if (SerOut(rdd, n, packet, rdd_ser_callback) == 0) return;
          p->pendingOut = nullptr;
          status = KW_STATUS_NODEV;
          break;
        case 0x1004:
          SLOG("SER_IN\n");
          if (p->pendingIn) {
            SLOG("SER_IN: already pending!\n");
            status = KW_STATUS_NODEV;
            break;
          }
          p->pendingIn = packet;
          if (SerIn(rdd, n, packet, rdd_ser_callback) == 0) return;
          p->pendingIn = nullptr;
          status = KW_STATUS_NODEV;
          break;
        default:
          SLOG("unknown SER command\n");
          status = KW_STATUS_UNKNOWN;
          break;
      }
    }
  }
  // Reached with the port lock already released, so sending the answer does not hold up the port's
  // threads.
  send_answer(rdd, stream, packet, status);
}

}  // extern "C"
