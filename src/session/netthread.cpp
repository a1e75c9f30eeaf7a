#include "session/netthread.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/log.h"
#include "base/pixbuf.h"
#include "base/queue.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "crypto/wipe.h"
#include "display/cmdparse.h"
#include "display/display.h"
#include "display/input.h"
#include "display/render.h"
#include "media/video.h"
#include "session/keyexchange.h"
#include "client/settings.h"
#include "session/loss.h"
#include "session/mtu.h"
#include "session/lz.h"
#include "session/packet.h"
#include "session/share.h"
#include "session/session.h"
#include "session/trust.h"
#include "rdd/rdd.h"

uint8_t decompBuf[KIV_NET_DECOMP_MAX];

namespace {

constexpr int kContinuesAll = 0xFFFF;
constexpr int kNoDistance = 134217727;
// Queue items the render thread takes in one hold of the queue's lock.
constexpr int kBatch = 32;

// A datagram that came and is neither processed nor placed yet (null once
// it is): checked when it was held back for rule 8, and its distance from
// the last datagram taken.
struct Fresh {
  const uint8_t* data = nullptr;
  int length = 0;
  bool checked = true;
  int distance = kNoDistance;
};

// What the reorder places hold, seen from the last datagram taken: the
// first free one, the one nearest its turn (-1: the fresh one is nearer)
// and its distance, the age of the oldest due for its age, and whether
// the give-way rule dropped the fresh datagram.
struct Places {
  int freeSlot = -1;
  int nearest = -1;
  int nearestDistance = kNoDistance;
  int32_t oldest = 0;
  bool dropped = false;
};

// A stop order (an event of type 0) waiting on queue; other items are freed.
bool stop_ordered(KivQueue* queue) {
  bool stop = false;
  while (void* item = kivQueueTryGet(queue)) {
    auto* event = static_cast<KivEvent*>(item);
    if (kivEventGetType(event) == KIV_EVENT_STOP) stop = true;
    kivEventDelete(event);
  }
  return stop;
}

// Waits up to ms for an order on queue; true for a stop order.
bool wait_for_stop(KivQueue* queue, int ms) {
  void* item = kivQueueTimedGet(queue, ms);
  if (!item) return false;
  auto* event = static_cast<KivEvent*>(item);
  const bool stop = kivEventGetType(event) == KIV_EVENT_STOP;
  kivEventDelete(event);
  return stop || stop_ordered(queue);
}

int16_t distance(uint16_t sequence, uint16_t last) { return int16_t(uint16_t(sequence - last)); }

zel::TakeObserver g_takeObserver = nullptr;
void* g_takeObserverArg = nullptr;

// Shows a complete command to the test observer, before the parser turns it
// to host order.
void observe_take(const KivNetConn* conn, const uint8_t* cmd, int available) {
  const zel::TakeObserver watch = __atomic_load_n(&g_takeObserver, __ATOMIC_ACQUIRE);
  if (!watch) return;
  const int length = zel::cmd_frame_length(cmd, available);
  if (length >= 1 && length <= available) watch(conn, cmd, length, __atomic_load_n(&g_takeObserverArg, __ATOMIC_ACQUIRE));
}

// The tick a datagram reached the socket at (its kernel stamp, wall-clock
// ns), on the tick clock: now less the time it waited since.
uint32_t arrival_tick(int64_t arrivalNs) {
  const uint32_t now = kivNetTicks();
  const int64_t waited = zel::net_wall_ns() - arrivalNs;
  if (waited <= 0) return now;
  return now - uint32_t(waited / 10000000);
}

int clamp_rate(uint64_t v) { return v > uint64_t(INT32_MAX) ? INT32_MAX : int(v); }

// Bits per second from a byte count over elapsed 10 ms ticks.
int rate_of(uint32_t bytes, uint32_t ticks) {
  if (ticks == 0) return 0;
  return clamp_rate(uint64_t(bytes) * 800u / ticks);
}

class RenderThread {
 public:
  explicit RenderThread(KivCtx* ctx)
      : ctx_(ctx), net_(kivClientGetNet(ctx)), display_(kivClientGetDisplay(ctx)) {}

  void run();
  // One pass with a datagram: what run() does for each queue item.
  void pass(KivNetQueueItem* item) {
    take(item, kivQueueSize(net_->packets));
    walk_on();
    end_of_pass();
  }
  // One pass without a datagram, after 100 ms in which none came.
  void idle();
  // The end-of-pass steps alone.
  void wake() { end_of_pass(); }
  // The walk toward where a datagram lies after a loss goes on with every
  // pass (session/trust.h, trust_quiet), not only while nothing comes.
  void walk_on() {
    if (zel::session_down_enciphered()) zel::trust_quiet(net_);
  }
  // While no datagram waits, the walk goes on pass after pass as far as its
  // budgets pay (at most kQuietWalks passes, each at most kWalkOnMax
  // steps): a catch-up after a loss of megabytes is not held to one step of
  // the walk per 100 ms when the sender falls silent, and the datagram after
  // the loss is taken (its loss reported) as soon as the budget allows.
  void walk_while_quiet() {
    if (!zel::session_down_enciphered()) return;
    for (int k = 0; k < kQuietWalks; ++k) {
      const uint64_t before = __atomic_load_n(&net_->seekSteps, __ATOMIC_ACQUIRE);
      zel::trust_quiet(net_);
      if (__atomic_load_n(&net_->seekSteps, __ATOMIC_ACQUIRE) == before || kivQueueSize(net_->packets) > 0) break;
    }
  }
  static constexpr int kQuietWalks = 64;

 private:
  // Processes one queue item; fill is the packet queue's fill behind it.
  void take(KivNetQueueItem* item, int fill);
  // What every datagram of a sender with a record does before it is put in
  // order: audio started, counters and rates.
  void arrived(KivNetConn* conn, int length, int fill);
  void measure(int fill);
  // Chooses the next datagram of conn to process: the fresh one (when given)
  // or one from a reorder slot. False when nothing is due.
  // now: the tick the latest datagram arrived at (a held datagram's age is
  // counted in arrivals, not in the render thread's own delays).
  bool choose(KivNetConn* conn, Fresh& fresh, uint8_t** data, int* length, uint32_t now);
  // The steps of choose: vets the fresh datagram, scans the places, and
  // applies the give-way rule.
  void vet(KivNetConn* conn, Fresh& fresh);
  Places scan(KivNetConn* conn, uint16_t last, int freshDistance, uint32_t now);
  void give_way(KivNetConn* conn, Fresh& fresh, Places& p, uint16_t last);
  void process(KivNetConn* conn, uint8_t* data, int length);
  // Takes the datagrams a check released, in order (session/trust.h).
  void take_checked(KivNetConn* conn, zel::TrustRelease& release);
  // Takes the datagrams of conn's reorder slots that are due at now.
  void take_held(KivNetConn* conn, uint32_t now);
  // The header of a datagram taken: sequence echo, round trip, asks, shares.
  void take_header(KivNetConn* conn, const KivNetHeader& h);
  // The commands of a datagram taken (deciphered and expanded), then the
  // loss report check.
  void take_payload(KivNetConn* conn, const KivNetHeader& h, uint8_t* payload, int plen);
  void round_trip(KivNetConn* conn, const KivNetHeader& h);
  // A clear datagram's extension on a circuit that does not decipher: a new
  // key id is the one the up direction enciphers under.
  void take_key_id(KivNetConn* conn, const uint8_t* ext);
  int commands(KivNetConn* conn, uint8_t* payload, int n, int c, bool checkOff);
  void check_seq(KivNetConn* conn, const uint8_t* cmd, int available, int length);
  void end_of_pass();

  KivCtx* ctx_;
  KivNet* net_;
  KivDisplay* display_;
  KivNetConn* latest_ = nullptr;
};

void RenderThread::run() {
  kivRDDInit(ctx_);
  if (display_) {
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display_);
    if (!fb) {
      KivSession* s = kivClientGetSession(ctx_);
      const int w = s ? kivSessionGetWidth(s) : 0, h = s ? kivSessionGetHeight(s) : 0;
      if (w > 0 && h > 0) {
        kivDisplaySetFrameBuffer(display_, w, h, 0);  // made cleared to 0
      }
    } else {
      kivDisplayPixbufRelease(display_, fb);
    }
  }

  // The datagrams waiting are taken in batches, one hold of the queue's lock
  // a batch, which also gives the spent items back to the queue for the
  // queue thread to receive into again; the end-of-pass steps follow each
  // batch (their timing is in ticks and seconds, and a batch is a fraction
  // of a tick of work).
  void* batch[kBatch];
  void* spent[kBatch];
  int nspent = 0;
  while (!stop_ordered(net_->renderStop)) {
    int left = 0;
    const int n = zel::queue_timed_take(net_->packets, 100, batch, kBatch, spent, &nspent, &left);
    for (int k = 0; k < nspent; ++k) std::free(spent[k]);
    nspent = 0;
    for (int k = 0; k < n; ++k) {
      // Only queue items travel on the packet queue; an event put there is
      // not a datagram.
      if (zel::event_free_if_known(batch[k])) continue;
      auto* qi = static_cast<KivNetQueueItem*>(batch[k]);
      take(qi, left + (n - 1 - k));
      spent[nspent++] = qi;
    }
    if (n == 0) {
      idle();
    } else {
      walk_on();
      end_of_pass();
    }
  }
  for (int k = 0; k < nspent; ++k) std::free(spent[k]);

  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "DISCONNECT - clean up");
  if (display_) kivDisplayResetFrameBuffer(display_);
  kivRDDStop(kivClientGetRDD(ctx_));
}

void RenderThread::take(KivNetQueueItem* item, int fill) {
  const int length = item->length;
  // Shorter than a header: nothing in it can be trusted, and no record is
  // made for its sender.
  if (length < KIV_NET_HEADER_SIZE || length > KIV_NET_DATAGRAM_MAX) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping a datagram of %d bytes", length);
    return;
  }
  // Before connRsp named the port the server could not send to it: what
  // came then (a process spraying the port range) makes no record.
  if (!zel::net_arrived_after_announce(net_, item->arrival)) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping a datagram that came before the render port was announced");
    return;
  }
  sockaddr_storage from{};
  std::memcpy(&from, item->address, sizeof from);
  const uint32_t arrival = arrival_tick(item->arrival);
  // On an enciphered circuit a record is made only for a proven sender, and
  // a sender not yet proven (a "callme" record included) goes through the
  // candidates until it is (session/trust.h).
  const bool enciphered = zel::session_down_enciphered();
  KivNetConn* conn = zel::net_conn_find(&from, net_, true, latest_, !enciphered);
  if (enciphered && (!conn || !zel::net_conn_keyed(conn))) {
    zel::TrustRelease release;
    conn = zel::trust_candidate(net_, &from, item->data, length, arrival, release, latest_);
    if (!conn) return;
    latest_ = conn;
    arrived(conn, length, fill);
    take_checked(conn, release);
    take_held(conn, arrival);
    return;
  }
  if (!conn) return;
  // What cannot be an enciphered datagram is not kept for reordering.
  if (enciphered && !zel::trust_plausible(item->data, length)) {
    __atomic_add_fetch(&net_->cipherDrops, 1, __ATOMIC_RELEASE);
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping a datagram that is not enciphered on an enciphered circuit");
    return;
  }
  latest_ = conn;
  arrived(conn, length, fill);

  const uint16_t seq = zel::load_be16(item->data);
  kivLog(KIV_LOG_NETWORK, KIV_LOG_CRITICAL, "lHdr->sequence %d", int(seq));

  Fresh fresh{item->data, length};
  uint8_t* data;
  int dataLength;
  while (choose(conn, fresh, &data, &dataLength, arrival)) process(conn, data, dataLength);
}

void RenderThread::arrived(KivNetConn* conn, int length, int fill) {
  // Every datagram that finds audio uninitialised starts playback; when it
  // cannot start, the device controls turn read-only.
  if (KivAudio* audio = kivClientGetAudio(ctx_); audio && !kivAudioInited(audio)) {
    if (!kivAudioInit(audio, conn)) kivDeviceSetReadOnly(kivClientGetDevice(ctx_), 1);
  }
  conn->loss.changed = 0;
  // Read by other threads (kivNetGetByteCount).
  __atomic_add_fetch(&net_->byteCount, uint32_t(length) + 42u, __ATOMIC_RELEASE);
  measure(fill);
}

void RenderThread::measure(int fill) {
  KivNet* n = net_;
  const int window = fill > 218 ? 0 : fill > 187 ? 48 : fill > 125 ? 128 : fill > 100 ? 160 : 255;
  if (window < n->recvWindow || (window > n->recvWindow && window >= 128)) {
    n->recvWindow = window;
    n->sharesDue++;
  }

  const uint32_t now = kivNetTicks();
  const uint32_t longTicks = now - n->timeLong;
  if (longTicks > 49) {
    const int rate = rate_of(n->byteCount - n->bytesLong, longTicks);
    if (rate > n->peakLongRate) n->peakLongRate = rate;
    const int64_t lost = int64_t(n->lossCount) - n->lossLong;
    const int64_t packets = int64_t(n->packetCount) - n->packetsLong;
    if (packets > 0 && lost > 1) {
      n->lossPercent = int(100 * lost / (2 * lost + packets + 10));
      if (n->lossPercent > 10) {
        if (n->peakRate < n->estimate)
          n->estimate = n->peakRate;
        else
          n->estimate -= n->estimate / 8;
      }
    } else {
      if (n->worstLoss > 0) n->worstLoss--;
      n->lossPercent = 0;
      if (n->estimate < n->peakLongRate) n->estimate = clamp_rate(uint64_t(n->estimate) + uint64_t(n->estimate) / 8);
    }
    n->measureChanges++;
    n->bytesLong = n->byteCount;
    n->lossLong = n->lossCount;
    n->timeLong = now;
    n->packetsLong = n->packetCount;
  }

  const uint32_t shortTicks = now - n->timeShort;
  if (shortTicks >= 8) {
    n->recvRate = rate_of(n->byteCount - n->bytesShort, shortTicks);
    if (n->recvRate > n->peakRate) {
      n->peakRate = n->recvRate;
      n->measureChanges++;
    }
    n->bytesShort = n->byteCount;
    n->timeShort = now;
  }
  n->sharesDue += n->measureChanges;
}

namespace {

// Of a fresh datagram: takes it (the datagram to process) and marks it
// gone.
void hand_over(Fresh& fresh, uint8_t** data, int* length) {
  *data = const_cast<uint8_t*>(fresh.data);
  *length = fresh.length;
  fresh.data = nullptr;
}

// Puts the fresh datagram into slot s, which it fills.
void put(KivNetSlot& s, Fresh& fresh, uint32_t now) {
  std::memcpy(s.data, fresh.data, size_t(fresh.length));
  s.length = fresh.length;
  s.sequence = zel::load_be16(fresh.data);
  s.arrival = now;
  s.checked = fresh.checked;
  fresh.data = nullptr;
}

}  // namespace

// Whether the fresh datagram may take a place at all: a copy of one held
// (the network sent it twice) takes none, and on an enciphered circuit it
// is held back only when it may be the sender's (session/trust.h, rule 8).
void RenderThread::vet(KivNetConn* conn, Fresh& fresh) {
  for (const KivNetSlot& s : conn->slots)
    if (s.length == fresh.length && std::memcmp(s.data, fresh.data, size_t(s.length)) == 0) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Datagram %u dropped: a copy of one held",
             unsigned(zel::load_be16(fresh.data)));
      fresh.data = nullptr;
      fresh.distance = kNoDistance;
      return;
    }
  if (!zel::session_down_enciphered()) return;
  const zel::TrustHold verdict = zel::trust_hold(net_, conn, fresh.data, fresh.length);
  if (verdict == zel::TrustHold::Refused) {
    fresh.data = nullptr;
    fresh.distance = kNoDistance;
  }
  fresh.checked = verdict == zel::TrustHold::Checked;
}

// What the places hold, seen from last: the first free one, the nearest to
// its turn (ahead of the fresh one), and the age of the oldest that is due
// for its age.
Places RenderThread::scan(KivNetConn* conn, uint16_t last, int freshDistance, uint32_t now) {
  Places p;
  p.nearestDistance = freshDistance;
  const bool walking = zel::session_down_enciphered() && zel::trust_walking(conn);
  for (int i = 0; i < KIV_NET_REORDER_SLOTS; ++i) {
    KivNetSlot& s = conn->slots[i];
    if (s.length == 0) {
      if (p.freeSlot < 0) p.freeSlot = i;
      continue;
    }
    // A datagram the walk after a loss has still to reach is not due for
    // its age: taken out of turn now, it could not be checked.
    const int32_t age = int32_t(now - s.arrival);
    const bool awaitsWalk =
        walking && age <= int32_t(zel::kWalkWaitTicks) && zel::trust_awaits_walk(conn, s.data, s.length);
    if (!awaitsWalk && age > p.oldest) p.oldest = age;
    const int d = distance(s.sequence, last);
    // Of two for one place (the sender's and another's), the one held goes
    // before the fresh one, and the one held longer first: its time may be
    // up, and taking the other out of turn in its stead would give up on
    // what is missing before them early.
    if (d < p.nearestDistance ||
        (d == p.nearestDistance &&
         (p.nearest < 0 || int32_t(s.arrival - conn->slots[p.nearest].arrival) < 0))) {
      p.nearest = i;
      p.nearestDistance = d;
    }
  }
  return p;
}

// No room and nothing due while datagrams that are not the stream's keep
// coming: one that could not be checked and is farther from its turn than
// the fresh one gives way to it (or the fresh one goes, when it could not
// be checked either and such datagrams hold places nearer their turn),
// rather than a datagram being pushed out of turn (rule 8, trust_give_way).
// When every place holds one that checked, the stream alone fills them:
// the fresh one pushes the nearest out of turn, as any datagram would (it
// may be the sender's own, one too short to be checked alone).
void RenderThread::give_way(KivNetConn* conn, Fresh& fresh, Places& p, uint16_t last) {
  if (!fresh.data || p.freeSlot >= 0 || p.nearestDistance <= 1 || p.oldest > int32_t(zel::kReorderTicks) ||
      !zel::trust_forgeries_seen(conn))
    return;
  zel::TrustPlace places[KIV_NET_REORDER_SLOTS];
  for (int i = 0; i < KIV_NET_REORDER_SLOTS; ++i) {
    const KivNetSlot& s = conn->slots[i];
    places[i] = zel::TrustPlace{s.length != 0, s.checked != 0, distance(s.sequence, last) - fresh.distance};
  }
  const zel::TrustGiveWay g = zel::trust_give_way(places, KIV_NET_REORDER_SLOTS, fresh.checked,
                                                  zel::TrustDropFresh::UncheckedAmongUnchecked);
  if (g.slot >= 0) {
    conn->slots[g.slot].length = 0;
    conn->slotCount--;
    p.freeSlot = g.slot;
    if (p.nearest == g.slot) p.nearest = -1;  // the fresh one is nearer its turn than any left
  } else if (g.dropFresh) {
    fresh.data = nullptr;
    p.dropped = true;
  }
}

bool RenderThread::choose(KivNetConn* conn, Fresh& fresh, uint8_t** data, int* length, uint32_t now) {
  // Datagrams are put in order after the last one taken, or after the run
  // that waits to be taken.
  const uint16_t last = zel::trust_reorder_base(conn);
  // Nothing fresh and nothing held: nothing is due (the usual case after an
  // in-order datagram).
  if (!fresh.data && conn->slotCount <= 0) return false;
  fresh.checked = true;
  fresh.distance = kNoDistance;
  if (fresh.data) {
    const uint16_t seq = zel::load_be16(fresh.data);
    fresh.distance = distance(seq, last);
    // In order, a restarted sender, or a late or duplicate datagram: taken at
    // once (a late one is dropped by the sequence check rather than held in
    // a slot, where it would stand before the datagrams that are due).
    if (fresh.distance <= 1 || seq == 1) {
      hand_over(fresh, data, length);
      return true;
    }
    vet(conn, fresh);
  }
  Places p = scan(conn, last, fresh.distance, now);
  if (!fresh.data && p.nearest < 0) return false;
  give_way(conn, fresh, p, last);
  if (p.dropped) return false;

  // A held datagram goes out of turn when its turn came, its time is up, or
  // the fresh one needs its place (one that was refused, or a copy, needs
  // none: it changes nothing).
  if (p.nearestDistance <= 1 || (fresh.data && p.freeSlot < 0) || p.oldest > int32_t(zel::kReorderTicks)) {
    if (p.nearest < 0) {
      hand_over(fresh, data, length);
      return true;
    }
    KivNetSlot& s = conn->slots[p.nearest];
    std::memcpy(conn->spare, s.data, size_t(s.length));
    *data = conn->spare;
    *length = s.length;
    if (fresh.data) {
      put(s, fresh, now);
    } else {
      s.length = 0;
      conn->slotCount--;
    }
    return true;
  }
  if (fresh.data) {
    put(conn->slots[p.freeSlot], fresh, now);
    conn->slotCount++;
  }
  return false;
}

// The datagram sequence check. Returns 0 for a duplicate, unless judged
// new already (the trust unit tells new from late by the keystream
// position too, beyond what 16-bit sequence numbers can tell).
int check_sequence(KivNet* net, KivNetConn* conn, uint16_t seq, int* outA, int* outB, bool judged = false) {
  const uint16_t last = conn->hdrIn.sequence;
  const int d = int(seq) - int(last);
  if (outA) *outA = 0;
  if (outB) *outB = 0;
  if (d == 1) return 1;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "lSeqDiff:%d", d);
  conn->contLength = 0;
  if (d >= -255 && d <= 0 && seq != 1 && !judged) return 0;
  if (seq <= 1) {
    const uint32_t bit = 1u << (seq % 32);
    if (conn->lostPositions & bit) {
      conn->lostPositions &= ~bit;
      conn->lostCount--;
    }
    net->packetCount++;
    return 1;
  }
  if (d >= 2 && d <= 7999) {
    net->lossCount += d - 1;
    // Only 32 positions exist: more than 32 missing numbers set them all.
    const int missing = d - 1 < 32 ? d - 1 : 32;
    for (int k = 1; k <= missing; ++k) {
      const uint32_t bit = 1u << (uint16_t(last + k) % 32);
      if (!(conn->lostPositions & bit)) {
        conn->lostPositions |= bit;
        conn->lostCount++;
      }
    }
  }
  conn->lostFirst = uint16_t(last + 1);
  conn->lostLast = uint16_t(seq - 1);
  if (outA) *outA = conn->lostFirst;
  if (outB) *outB = conn->lostLast;
  net->measureChanges++;
  net->packetCount++;
  return 1;
}

void RenderThread::round_trip(KivNetConn* conn, const KivNetHeader& h) {
  if (conn->awaitedStatus == 0) return;
  const uint32_t stamp = kivTimeEvent(&conn->zeroTime);
  uint32_t elapsed = stamp - conn->statusStamp;
  if (conn->statusStamp > stamp) elapsed = stamp + (1u << 24) - conn->statusStamp;
  elapsed /= 1000;
  uint32_t rtt = elapsed - h.holdTime;
  if (rtt == 0) rtt = net_->lowestRtt;
  if (int16_t(uint16_t(h.status - conn->awaitedStatus)) < 0) return;
  conn->awaitedStatus = 0;
  if (rtt != 0) {
    if (rtt < net_->lowestRtt) {
      net_->lowestRtt = rtt;
      net_->measureChanges++;
    }
    if (rtt > conn->rtt) net_->measureChanges++;
  }
  conn->rtt = rtt;
}

void RenderThread::take_key_id(KivNetConn* conn, const uint8_t* ext) {
  const uint32_t keyId = zel::load_be32(ext + 4);
  if (keyId == 0) return;
  // The same key id under a renewed master key is another key.
  if (keyId == conn->keyId && conn->upMaster == zel::session_master_tag()) return;
  unsigned char sub[36];
  uint64_t master = 0;
  zel::KivLock down(net_->downLock);
  if (!zel::session_subkey_made(sub, 36, keyId, &master)) return;
  {
    // A fresh state: the key id's up keystream goes on from the highest
    // position it reached, whoever named it (session/upkeys.h).
    zel::KivLock up(net_->upLock);
    arc4_prepare_key(sub + 4, 16, &conn->up);
    conn->keyId = keyId;
    conn->upMaster = master;
  }
  zel::secure_zero(sub, sizeof sub);
}

void RenderThread::take_header(KivNetConn* conn, const KivNetHeader& h) {
  {
    zel::KivLock up(net_->upLock);
    conn->hdrOut.lastSeq = h.sequence;
  }
  round_trip(conn, h);
  const uint16_t askedBw = conn->hdrIn.bandwidth;
  const uint8_t askedQueue = conn->hdrIn.queue;
  conn->hdrIn = h;
  const bool asksChanged = h.bandwidth != askedBw || h.queue != askedQueue;
  if (asksChanged && h.bandwidth != 0) kivNetShareBandwidth(net_, &h, conn);
  {
    zel::KivLock list(net_->listLock);
    zel::net_conn_set_heard(conn, kivNetTicks());
  }
  // Once more now that the sender counts as active again.
  if (asksChanged) {
    if (h.bandwidth != 0)
      kivNetShareBandwidth(net_, &h, conn);
    else
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "KILL connection");
  }
}

void RenderThread::take_checked(KivNetConn* conn, zel::TrustRelease& release) {
  for (zel::TrustTake& t : release.takes) {
    const KivNetHeader& h = t.h;
    if (!check_sequence(net_, conn, h.sequence, nullptr, nullptr, true)) continue;
    take_header(conn, h);
    {
      zel::KivLock up(net_->upLock);
      conn->cryptFlags |= KIV_FLAG_EXT_SEEN;
    }
    kivNetConnCheckCipher(conn, h.flags, t.length);
    if (t.compressed) kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Doing lz decompression");
    take_payload(conn, h, t.own.empty() ? t.payload : t.own.data(), t.length);
    if (!t.own.empty()) zel::secure_zero(t.own.data(), t.own.size());
  }
  release.takes.clear();
}

void RenderThread::take_held(KivNetConn* conn, uint32_t now) {
  Fresh none;
  uint8_t* data;
  int length;
  while (choose(conn, none, &data, &length, now)) process(conn, data, length);
}

void RenderThread::process(KivNetConn* conn, uint8_t* data, int length) {
  KivNetHeader h;
  kivNetHeaderGet(&h, data);
  // Every datagram of an enciphered circuit, and any enciphered datagram,
  // is checked before anything of it is taken (session/trust.h): one that
  // does not check changes nothing.
  const bool valid = (h.flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID;
  if (zel::session_down_enciphered() || (valid && (h.flags & KIV_FLAG_ENCIPHERED))) {
    zel::TrustRelease release;
    if (zel::trust_stream(net_, conn, data, length, release)) take_checked(conn, release);
    return;
  }
  if (!check_sequence(net_, conn, h.sequence, nullptr, nullptr)) return;
  take_header(conn, h);

  uint8_t* payload = data + KIV_NET_HEADER_SIZE;
  int plen = length - KIV_NET_HEADER_SIZE;
  if (valid) {
    if (h.flags & KIV_FLAG_EXTENSION) {
      if (plen < KIV_NET_EXTENSION_SIZE) {
        kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping a datagram shorter than its extension");
        return;
      }
      {
        zel::KivLock up(net_->upLock);
        conn->cryptFlags |= KIV_FLAG_EXT_SEEN;
      }
      take_key_id(conn, payload);
      payload += KIV_NET_EXTENSION_SIZE;
      plen -= KIV_NET_EXTENSION_SIZE;
    }
    if (!kivNetConnCheckCipher(conn, h.flags, plen)) return;
    if (h.flags & KIV_FLAG_COMPRESSED) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Doing lz decompression");
      const int r = lz_decode(payload, plen, decompBuf, KIV_NET_DECOMP_MAX);
      if (r < 0) {
        kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "lz decompression failed: datagram dropped");
        return;
      }
      payload = decompBuf;
      plen = r;
    }
  } else if (!kivNetConnCheckCipher(conn, h.flags, plen)) {
    return;
  }
  take_payload(conn, h, payload, plen);
}

void RenderThread::take_payload(KivNetConn* conn, const KivNetHeader& h, uint8_t* payload, int plen) {
  int c = h.contLength;
  if (plen == 0) c = kContinuesAll;
  net_->packetCount++;
  {
    zel::KivLock up(net_->upLock);
    conn->hdrOut.lastSeq = h.sequence;
  }
  const int parsed = commands(conn, payload, plen, c, (h.flags & KIV_FLAG_NO_SEQ_CHECK) != 0);
  kivLossCheckLost(net_, &conn->loss, parsed, conn);
}

void RenderThread::check_seq(KivNetConn* conn, const uint8_t* cmd, int available, int length) {
  // The parser has turned word 0 (and the words kivCheckSeq reads of
  // N_FLUSH and N_DAMAGE_REPAIR) to host order in place.
  uint32_t words[5] = {};
  int bytes = length < available ? length : available;
  if (bytes > int(sizeof words)) bytes = int(sizeof words);
  std::memcpy(words, cmd, size_t(bytes));
  kivCheckSeq(&conn->loss, words, conn);
}

int RenderThread::commands(KivNetConn* conn, uint8_t* payload, int n, int c, bool checkOff) {
  bool whole = false;
  if (c == kContinuesAll) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Don't finish in this packet");
    if (conn->contLength == 0) return 0;
    c = n;
    whole = true;
  }
  // The end of a held command cannot lie beyond the payload.
  if (c > n) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "continuation of %d bytes in a payload of %d: dropped", c, n);
    conn->contLength = 0;
    return 0;
  }
  if (c % 4 != 0) n = 0;
  int parsed = 0;

  if (conn->contLength > 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Use old data first lBufOffset:%d lLen:%d", conn->contLength, c);
    if (conn->contLength + c > KIV_NET_CONT_MAX) {
      conn->contLength = 0;
    } else {
      std::memcpy(conn->contBuf + conn->contLength, payload, size_t(c));
      conn->contLength += c;
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "bufsiz:%d", conn->contLength);
      if (whole) return parsed;
      const int joined = conn->contLength;
      if (joined % 4 != 0) {
        kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "continuation buffer size odd %d\n", joined);
        conn->contLength = 0;
        return parsed;
      }
      observe_take(conn, conn->contBuf, joined);
      kivNetLock();
      const int r = kivCmdParse(ctx_, conn, conn->contBuf, joined, 1);
      kivNetUnlock();
      conn->contLength = 0;
      if (r < 1) {
        kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "old data parse errror: discard packet!");
        return parsed;
      }
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "old data command ok lNeeds:%d lRead:%d", r, n);
      parsed = 1;
      // A command still incomplete was put back as it came: its words are
      // not in host order, so it tells nothing about the sequence.
      if (!checkOff && r <= joined) check_seq(conn, conn->contBuf, joined, r);
    }
  }
  if (whole) return parsed;

  // The commands of one datagram under one hold of the net lock (a replay
  // already checks its commands' sequence under it, so the check may run
  // there too).
  struct NetHold {
    NetHold() { kivNetLock(); }
    ~NetHold() { kivNetUnlock(); }
    NetHold(const NetHold&) = delete;
    NetHold& operator=(const NetHold&) = delete;
  };
  int pos = c;
  const NetHold hold;
  // Its short drawings under one hold of the display's update lock, let go
  // before the net lock (declared after it).
  zel::FrameHold frame(display_);
  while (pos < n) {
    const int remaining = n - pos;
    observe_take(conn, payload + pos, remaining);
    const int r = zel::cmd_parse_held(ctx_, conn, payload + pos, remaining, 1, &frame);
    if (r < 1) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Illegal command");
      conn->contLength = 0;
      break;
    }
    if (r > remaining) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "save it away");
      std::memcpy(conn->contBuf, payload + pos, size_t(remaining));
      conn->contLength = remaining;
      break;
    }
    if (!checkOff) {
      // Word 0 is in host order now: the opcode is its high byte. A replay
      // checks its own replayed commands.
      uint32_t w0;
      std::memcpy(&w0, payload + pos, 4);
      if ((w0 >> 24) != KIV_OP_N_REPLAY) check_seq(conn, payload + pos, remaining, r);
    }
    parsed = 1;
    pos += r;
  }
  return parsed;
}

void RenderThread::idle() {
  // On an enciphered circuit, datagrams held for reordering go out of turn
  // once nothing has come for a while, not only when the next datagram
  // comes: the datagram missing before them is lost, and the sender may
  // have fallen silent (held under a key the master key's renewal then
  // replaces, they could no longer be taken). The walk toward where a
  // datagram lies after a loss goes first, and while it goes on what is
  // held waits for it (taken before, such a datagram could not be checked
  // and would be lost).
  if (zel::session_down_enciphered()) {
    walk_while_quiet();
    KivNetConn* held[zel::kNetRecordsMax];
    int n = 0;
    {
      zel::KivLock list(net_->listLock);
      for (KivNetConn* c = net_->conns; c && n < zel::kNetRecordsMax; c = c->next)
        if (c->slotCount > 0) held[n++] = c;
    }
    for (int k = 0; k < n; ++k)
      if (!zel::trust_walking(held[k])) take_held(held[k], kivNetTicks());
  }
  end_of_pass();
}

void RenderThread::end_of_pass() {
  // Datagrams held for a sender not yet proven whose time is up, and runs
  // that waited long enough to be reported (session/trust.h).
  zel::trust_due(net_, latest_, [this](KivNetConn* conn, zel::TrustRelease& release) {
    latest_ = conn;
    take_checked(conn, release);
    take_held(conn, kivNetTicks());
  });
  if (!latest_) return;
  const uint32_t now = kivNetTicks();
  bool asked;
  {
    // A connection made by another thread (the session's "callme").
    zel::KivLock list(net_->listLock);
    asked = net_->sharesAsked != 0;
    net_->sharesAsked = 0;
  }
  if (now - net_->lastShareTime >= 100 || net_->sharesDue != 0 || asked) {
    net_->lastShareTime = now;
    kivNetShareBandwidth(net_, nullptr, latest_);
    net_->sharesDue = 0;
  }
  if (kivTimeLapse(&latest_->lastStatus) > 1000) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "time to send status");
    kivNetSendStatus(net_, latest_);
    kivTimeNow(&latest_->lastStatus);
  }
  if (kivSettingsGetMTUAutoDetect(kivClientGetSettings(ctx_))) zel::mtu_render_step(ctx_, latest_);
}

// When the datagram reached the socket (the kernel's stamp), else now.
int64_t arrival_of(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    // The old stamp (two longs), taken where the new one is not offered.
    if (SO_TIMESTAMPNS != SO_TIMESTAMPNS_OLD && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS_OLD &&
        c->cmsg_len >= CMSG_LEN(2 * sizeof(long))) {
      long ts[2];
      std::memcpy(ts, CMSG_DATA(c), sizeof ts);
      return int64_t(ts[0]) * 1000000000 + ts[1];
    }
  }
  return zel::net_wall_ns();
}

void queue_thread(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  KivNetQueueItem* held = nullptr;  // received, not yet queued
  KivNetQueueItem* item = nullptr;  // the next receive's (none while one is held)
  // Queues a received item; once it went in, the next receive goes into an
  // item the render thread gave back, when the queue keeps one.
  auto put = [&](KivNetQueueItem* full) {
    void* reuse = nullptr;
    if (!zel::queue_timed_put_reuse(net->packets, full, 100, &reuse)) return false;
    item = static_cast<KivNetQueueItem*>(reuse);
    return true;
  };
  while (!stop_ordered(net->queueStop)) {
    if (held) {
      if (put(held)) held = nullptr;
      continue;
    }
    if (!item) item = kivNetworkQueueNew();
    if (!item) {
      if (wait_for_stop(net->queueStop, 100)) break;
      continue;
    }
    // A failed receive names no sender: the address is cleared first, so
    // nothing of an earlier datagram is taken for one.
    std::memset(item->address, 0, sizeof item->address);
    iovec iov{item->data, sizeof item->data};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = item->address;
    msg.msg_namelen = KIV_NET_QUEUE_ADDRESS;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t r = recvmsg(net->fd, &msg, 0);
    item->addressLength = int32_t(msg.msg_namelen);
    item->arrival = arrival_of(msg);
    item->length = int32_t(r);
    if (r < 0) {
      const int err = errno;
      kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "lread:%d get last err:%d", int(r), err);
      if (err == EAGAIN || err == EWOULDBLOCK) {
        kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "timedout");
      } else if (err != ECONNRESET && err != EINTR) {
        kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "socket err:%d", err);
        // The failed receive names no sender, so no connection is removed.
        // Wait a little (watching for the stop order) so that a socket that
        // keeps failing does not spin this thread.
        if (wait_for_stop(net->queueStop, 100)) break;
      }
      continue;
    }
    if (r == 0) continue;  // nothing to queue; the item is reused
    KivNetQueueItem* full = item;
    item = nullptr;
    if (!put(full)) held = full;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "DISCONNECT - clean up");
  std::free(held);
  std::free(item);
}

// Frees every datagram left on the packet queue: they belong to the circuit
// whose thread was stopped, and the next circuit must not take them.
void drop_queued_datagrams(KivNet* net) {
  while (void* item = kivQueueTryGet(net->packets))
    if (!zel::event_free_if_known(item)) std::free(item);
}

KivEvent* try_event(KivQueue* q) { return static_cast<KivEvent*>(kivQueueTryGet(q)); }

}  // namespace

namespace zel {

void render_set_take_observer(TakeObserver observer, void* arg) {
  __atomic_store_n(&g_takeObserverArg, arg, __ATOMIC_RELEASE);
  __atomic_store_n(&g_takeObserver, observer, __ATOMIC_RELEASE);
}

void net_render_datagram(KivCtx* ctx, const uint8_t* data, int length, const sockaddr_storage* from) {
  if (!ctx || !kivClientGetNet(ctx) || !from || length < 0 || (length > 0 && !data)) return;
  auto* item = kivNetworkQueueNew();
  if (!item) return;
  // What recvfrom gives for a longer datagram: its first 4,096 bytes.
  item->length = length > KIV_NET_DATAGRAM_MAX ? KIV_NET_DATAGRAM_MAX : length;
  if (item->length > 0) std::memcpy(item->data, data, size_t(item->length));
  std::memcpy(item->address, from, sizeof *from);
  item->arrival = zel::net_wall_ns();
  RenderThread(ctx).pass(item);
  std::free(item);
}

void net_render_idle(KivCtx* ctx) {
  if (!ctx || !kivClientGetNet(ctx)) return;
  RenderThread(ctx).idle();
}

void net_render_wake(KivCtx* ctx) {
  if (!ctx || !kivClientGetNet(ctx)) return;
  RenderThread(ctx).wake();
}

}  // namespace zel

extern "C" {

void* kivNetQueueThread(void* ctx) {
  queue_thread(static_cast<KivCtx*>(ctx));
  return nullptr;
}

void* kivNetRenderThread(void* ctx) {
  RenderThread(static_cast<KivCtx*>(ctx)).run();
  return nullptr;
}

void kivNetCreateQueueThread(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Creating network queue thread");
  net->queueThread = kivThreadCreate(kivNetQueueThread, ctx);
}

void kivNetCreateThread(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Creating render thread");
  net->renderThread = kivThreadCreate(kivNetRenderThread, ctx);
}

void kivNetStopThread(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Stopping net thread");
  if (net->renderThread) {
    kivQueuePut(net->renderStop, kivEventNew(KIV_EVENT_STOP, nullptr));
    kivThreadWait(net->renderThread);
    kivThreadDelete(net->renderThread);
    net->renderThread = nullptr;
  }
  drop_queued_datagrams(net);
  kivAudioInReset(kivClientGetAudio(ctx));
  kivInputReset(ctx, 1);
  kivVideoReset(ctx);
  kivNetFreeConnections(net);
}

void kivNetStopQueueThread(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Stopping net thread");
  if (net->queueThread) {
    kivQueuePut(net->queueStop, kivEventNew(KIV_EVENT_STOP, nullptr));
    kivThreadWait(net->queueThread);
    kivThreadDelete(net->queueThread);
    net->queueThread = nullptr;
  }
  drop_queued_datagrams(net);
}

int kivNetCheckSeq(KivNet* net, KivNetConn* conn, const KivNetHeader* header, int* outA, int* outB) {
  if (!net || !conn || !header) {
    if (outA) *outA = 0;
    if (outB) *outB = 0;
    return 0;
  }
  return check_sequence(net, conn, header->sequence, outA, outB);
}

KivNetQueueItem* kivNetworkQueueNew(void) {
  auto* item = static_cast<KivNetQueueItem*>(std::calloc(1, sizeof(KivNetQueueItem)));
  if (item) item->addressLength = KIV_NET_QUEUE_ADDRESS;
  return item;
}

void kivNetAddNetworkQueue(KivNet* net, int type, void* data) { kivQueuePut(net->packets, kivEventNew(type, data)); }
void kivNetPutNetworkEvent(KivNet* net, int type, void* data) { kivQueuePut(net->queueStop, kivEventNew(type, data)); }
void kivNetPutEvent(KivNet* net, int type, void* data) { kivQueuePut(net->renderStop, kivEventNew(type, data)); }
KivEvent* kivNetGetNetworkEvent(KivNet* net) { return try_event(net->queueStop); }
KivEvent* kivNetGetEvent(KivNet* net) { return try_event(net->renderStop); }

}  // extern "C"
