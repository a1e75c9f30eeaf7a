// A differential oracle for the render circuit's trust unit: a refused
// datagram changes nothing.
//
// From the input the target derives a legitimate stream of the server (and,
// when asked, of a "callme" peer), enciphered as each enciphers it; the
// impairments of the network (loss, reordering, duplication, lost
// keystream); and forged datagrams. It runs the stream through
// zel::net_render_datagram on a fresh circuit twice, once alone (run A) and
// once with the forged datagrams interleaved (run B), and compares what the
// client did: the commands it took from each legitimate sender (the take
// observer) and the payloads it sent upstream (the write observer).
//
// Time: the circuit's tick clock (kivNetTicks) is driven by the target, so
// that budgets refill, reordered datagrams age and runs expire as the
// stream's pace says. Every event has a tick: a legitimate datagram (lost or
// not) advances the clock by the server's pace (a datagram every 1 to 7
// ticks, or a rate of 0.1 MB/s to the line's 100 Mbit/s counted in its wire
// bytes), a pause by its length, a burst of forged
// datagrams by the time it lasts (in run A too, where nothing arrives then).
// The loss report's resend every 100 ms (a wall-clock rule) is made to
// follow the same clock: before each event the target sets each record's
// last-report time to "due" when 10 ticks passed since its last report and
// to "not due" otherwise. The render thread also passes without a datagram
// (datagrams held go, waiting runs are reported, loss reports are resent):
// the target runs such a pass after every 10 ticks without an event, and
// in run A where run B receives a forged datagram, so that both runs pass
// at the same ticks. Status packets (sent on the wall clock, and carrying
// rates that count every datagram's bytes) are not compared.
//
// The legitimate stream. Every sender numbers its commands from 1 (24 bits,
// a new epoch after 0xFFFFFF), closes every batch with N_FLUSH (the last
// number used, the epoch, and in its free bytes a tag that makes each
// flush unique), packs a batch into datagrams of a chosen size (448 payload
// bytes, an MTU of 500, to 4,072; commands span datagrams, the longest
// 8,188 bytes) and LZ-compresses some of them (up to 8 KiB expanded). It
// enciphers with the down key of its key id at the position it has reached.
// It may change its key id to the next one, and go on after a renewal of
// the master key (the session's keyInf, session_set_master_key) with the
// old id + 1, the same id, an earlier one or a fresh one.
//
// The network between is a bad one, and everything a server's stream meets
// on it may come, in any order and back to back: datagrams lost (a key's
// first ones too, from its very first; the sender's first ones), in gaps of
// up to 131,071 datagrams (up to 32 MiB) with their commands, also before any
// small batch proved the key, also right before a key change or a renewal
// and again right after the last gap; datagrams reordered (from the first
// one, past key changes and renewals) and duplicated. A gap is only what a
// server can lose: a server enciphers in order, so the keystream lost is
// what the lost datagrams carried (at most 4,072 payload bytes each), each
// lost datagram consumes its sequence number, the commands lost are at most
// 2,047 a datagram and one for every two payload bytes, and the clock runs
// on as the server sends them (at its rate, or the line's: 100 Mbit/s,
// 50,000 datagrams a second); between two datagrams of a key that arrive,
// no more is lost than a seek reaches (32 MiB, 2.7 s at that rate),
// however many datagrams that is (more than 32,767 and 65,535 too: the
// 16-bit numbering may come round past where it was). The server never
// waits for the client: after a loss it goes on at its pace. With the "wrap" flag the
// server's command numbering crosses 0xFFFFFF early on (two gaps of 4,200
// full datagrams); with the "sequence wrap" flag its 16-bit datagram
// numbering crosses 0xFFFF (gaps of idle datagrams, an N_FLUSH each).
//
// Forged datagrams: random payloads from L (other ports of the server's
// address), S (the server's own address and port, or the named peer's) and
// strangers, S knowing every clear field: the next sequence number, the
// keystream position the server reached, its key ids (past, next, the fresh
// one of the next renewal), with a chosen length, flags and continuation
// length, up to 15.5 MiB ahead.
//
// What is required:
// - In both runs, every command taken is the next command of a legitimate
//   sender, byte for byte and in its order (or a later one: some were lost;
//   or, from a datagram numbered 1, an earlier one: a datagram numbered 1 is
//   taken as a sender that starts over), taken from that sender's record;
//   nothing is taken or sent to any other record, and no L port or stranger
//   has a record.
// - In run A, when the stream had no loss, reordering, duplication, gap or
//   key change (and no sender silent for 3 s, a run's life), every command
//   is taken.
// - The closing tail: after the operations each sender goes on at its pace
//   (full datagrams), with no impairment and no forgery, for at least a
//   second after the first datagram that followed its last loss. In run A
//   every datagram of the tail that arrives from then on is taken: the
//   client takes the stream again within a second of the server's next
//   datagram after any loss (a key's start after a renewal under any
//   policy, a sender's start, the key in use; up to 32 MiB, any number of
//   datagrams), while the server keeps its pace. (Later only by what
//   losses back to back walk beyond 32 MiB at once and 16 MiB a second.)
//   In run B the same from a second after the last forged
//   datagram left the client, and as long again as a flood may hold the
//   walks toward keys not yet proven (the server's tail goes on that long,
//   at an idle server's pace, after run A's part).
// - A command that run A took, whose first datagram arrived and which was
//   taken while no forged datagram came or was held, nor within 100 ticks
//   (1 s) after, is taken in run B as well, however much later: a flood may
//   only delay what the server sends while it lasts and for a second after
//   it. A forged datagram lasts while it is in the client: a plausible one
//   waits in a reorder slot like any other (its place and age there decide
//   when the datagrams beside it go), and one that checks with too little
//   evidence (a payload that is a command's first bytes) waits in a run for
//   up to 3 s. Run B may also have lost a command it had gone past before
//   the command arrived (run B may be ahead: the keystream a flood made it
//   walk is kept), or during a flood before run A took it: a datagram that
//   comes after a later one was taken is late (a forged datagram waiting in
//   a run moves what the sender's datagrams are put in order after, so the
//   datagram after a delayed one may go at once).
// - When run B took the very same commands at the same events as run A,
//   it sent the same payloads upstream to each sender at the same events
//   (time stamps masked, loss reports compared by the ranges they name).
// - And after every event of both runs, the old target's invariants: the
//   keyboard connection is trusted and enciphers; trust goes once, to the
//   server's port; every proven record enciphers upstream under a key id
//   its sender used, with an up state keyed from a master key of the
//   session; a record is trusted only once proven; nothing goes upstream in
//   clear; no up keystream position is enciphered twice (over both runs,
//   run B being a new circuit of the same session, unless the master key
//   was renewed: a session never goes back to an earlier master key).
//
// Input: a header (flags, seeds, the initial key id, the pace), then
// operations, each an opcode byte and its parameters (see Scenario::build;
// fuzz/render_differential_seeds.py writes the seeds); bytes past the end
// read as 0. ZEL_FUZZ_TRACE=1 prints the events and what each run took;
// ZEL_FUZZ_LOG=<file> writes the library's log there.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peer_address.h"
#include "audio/audio.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "display/cmdparse.h"
#include "display/display.h"
#include "display/input.h"
#include "session/keyexchange.h"
#include "session/lz.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/packet.h"
#include "session/trust.h"
#include "session/upkeys.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("render_differential: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
  __builtin_trap();
}

bool tracing() {
  static const bool on = std::getenv("ZEL_FUZZ_TRACE") != nullptr;
  return on;
}

constexpr uint32_t kServerHost = INADDR_LOOPBACK, kStrangerHost = INADDR_LOOPBACK + 1;
constexpr int kCatchUpTicks = 100;  // a second
// The closing tail: the server does not wait for the client. After the
// operations it goes on at its pace (full datagrams, as a server drawing
// at that rate sends them) for at least a second after the last loss, and
// every datagram of the tail that arrives a second or more after the first
// datagram that followed a loss must be taken (the client takes the stream
// again within a second, however large the loss and however fast the
// server). After the checked datagrams the server sends for kTailAgeTicks
// more (and at least kTailAgeDatagrams), so that the datagrams held for
// reordering age and go (a held datagram goes when one arrives after it was
// held more than 9 ticks).
constexpr uint32_t kTailCheckedTicks = 10, kTailAgeTicks = 12;
constexpr int kTailMinChecked = 3, kTailAgeDatagrams = 3;
// What the client may take longer over (the README's limits):
// - Losses back to back: the walk after a loss goes up to 32 MiB at once
//   and 16 MiB a second, so a second loss of tens of megabytes soon after a
//   first is caught up later by what goes beyond that; the judged part of
//   the tail begins that much later.
constexpr uint64_t kWalkAtOnce = 32u << 20, kWalkPerTick = (16u << 20) / 100;
// - A flood naming the server's address, port and key ids while a key or a
//   sender is not yet proven may spend the walk's budgets and turn it
//   toward its own positions: after it, the walk toward where the key's
//   stream is goes on at its budget's pace less the server's (16 MiB a
//   second less up to 12.5 MB/s: 4 MiB a second), twice (it may come
//   back). Run B's closing requirement begins that much after the last
//   forged datagram left the client, and a second more; when forged
//   datagrams came, the server's tail goes on (at an idle server's pace,
//   an idle N_FLUSH every 20 ticks) until then.
constexpr uint32_t kIdlePace = 20;
constexpr uint64_t kFloodWalkTicksPerMiB = 25;
// A key (or a sender) counted as perhaps not yet proven until this many of
// its datagrams were delivered (more than a proof needs).
constexpr uint32_t kProvenAfter = 64;
constexpr uint32_t kRunLifeTicks = 300;  // a run waiting for evidence dies after 3 s
constexpr uint32_t kIdleTicks = 10;      // the render thread passes after 100 ms without datagrams
constexpr int kPayloadMax = int(KIV_NET_DATAGRAM_MAX) - int(KIV_NET_HEADER_SIZE) - int(KIV_NET_EXTENSION_SIZE);  // 4,072
constexpr size_t kMaxLegit = 600, kMaxForged = 600;
// The server's line: 100 Mbit/s, 50,000 datagrams a second.
constexpr uint32_t kLineBytesPerTick = 125000, kLineDatagramsPerTick = 500;
constexpr int kFrameWidth = 320, kFrameHeight = 240;

// Sender slots: 0 the server's port, 1-4 other ports of its address (L),
// 5 the named ("callme") peer, 6-7 strangers.
constexpr int kServerSlot = 0, kCallmeSlot = 5;
const sockaddr_storage kSlots[8] = {peer(kServerHost, 7100), peer(kServerHost, 7101), peer(kServerHost, 7102),
                                    peer(kServerHost, 7103), peer(kServerHost, 7104), peer(kServerHost, 7200),
                                    peer(kStrangerHost, 7100), peer(kStrangerHost, 7300)};

int slot_of(const sockaddr_storage& a) {
  for (int i = 0; i < 8; ++i)
    if (std::memcmp(&a, &kSlots[i], sizeof(sockaddr_in)) == 0) return i;
  return -1;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool done() const { return at_ >= n_; }
  uint8_t u8() { return at_ < n_ ? p_[at_++] : 0; }
  uint16_t u16() {
    const uint16_t hi = u8();
    return uint16_t(hi << 8 | u8());
  }
  uint32_t u32() {
    const uint32_t hi = u16();
    return hi << 16 | u16();
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

// Randomness derived from the input (payloads, keys, pixels).
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t u32() { return uint32_t(next()); }
  uint32_t below(uint32_t n) { return n ? uint32_t(next() % n) : 0; }
};

uint64_t mix(uint64_t a, uint64_t b) { return Rng{a * 0x100000001B3ull ^ b}.next(); }

// ---- LZ: the server's compressor (literals and copies, greedy) ----

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = uint8_t(acc_ << 1 | ((v >> i) & 1));
      if (++count_ == 8) {
        out_.push_back(acc_);
        acc_ = 0;
        count_ = 0;
      }
    }
  }
  void flush() {
    if (count_) out_.push_back(uint8_t(acc_ << (8 - count_)));
    acc_ = 0;
    count_ = 0;
  }

 private:
  Bytes& out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

Bytes lz_encode(const uint8_t* in, int n) {
  Bytes out = {'L', 'Z'};
  BitWriter bits(out);
  constexpr int kHash = 4096, kDepth = 24, kMaxDistance = 4670, kMaxLength = 65537;
  std::vector<int> head(kHash, -1), prev(size_t(n), -1);
  auto hash = [&](int k) { return (in[k] << 7 ^ in[k + 1] << 3 ^ in[k + 2]) & (kHash - 1); };
  auto insert = [&](int k) {
    if (k + 2 >= n) return;
    const int h = hash(k);
    prev[size_t(k)] = head[size_t(h)];
    head[size_t(h)] = k;
  };
  int i = 0;
  while (i < n) {
    int bestLength = 0, bestDistance = 0;
    if (i + 2 < n) {
      int cand = head[size_t(hash(i))];
      for (int depth = 0; cand >= 0 && depth < kDepth; ++depth, cand = prev[size_t(cand)]) {
        const int distance = i - cand;
        if (distance > kMaxDistance) break;
        int length = 0;
        while (i + length < n && length < kMaxLength && in[cand + length] == in[i + length]) ++length;
        if (length > bestLength) {
          bestLength = length;
          bestDistance = distance;
        }
      }
    }
    if (bestLength >= 3) {
      bits.put(3, 2);
      if (bestDistance < 64) {
        bits.put(0, 1);
        bits.put(uint32_t(bestDistance), 6);
      } else if (bestDistance < 576) {
        bits.put(2, 2);
        bits.put(uint32_t(bestDistance - 64), 9);
      } else {
        bits.put(3, 2);
        bits.put(uint32_t(bestDistance - 576), 12);
      }
      const uint32_t v = uint32_t(bestLength - 2);
      const int k = 31 - __builtin_clz(v);
      bits.put(0, k);
      bits.put(1, 1);
      bits.put(v - (1u << k), k);
      for (int j = 0; j < bestLength; ++j) insert(i + j);
      i += bestLength;
    } else {
      if (in[i] < 128) {
        bits.put(0, 1);
        bits.put(in[i], 7);
      } else {
        bits.put(2, 2);
        bits.put(in[i] - 128u, 7);
      }
      insert(i);
      ++i;
    }
  }
  bits.put(3, 2);  // the end: a copy of distance 4,671
  bits.put(3, 2);
  bits.put(0xFFF, 12);
  bits.flush();
  out.push_back('J');
  out.push_back('H');
  return out;
}

// ---- display commands, in wire order ----

Bytes head12(uint8_t op, uint32_t number, int x, int y, int w, int h) {
  Bytes c(12);
  zel::store_be32(c.data(), uint32_t(op) << 24 | (number & 0xFFFFFF));
  zel::store_be16(c.data() + 4, uint16_t(x));
  zel::store_be16(c.data() + 6, uint16_t(y));
  zel::store_be16(c.data() + 8, uint16_t(w));
  zel::store_be16(c.data() + 10, uint16_t(h));
  return c;
}
void put32(Bytes& c, uint32_t v) {
  const size_t at = c.size();
  c.resize(at + 4);
  zel::store_be32(c.data() + at, v);
}

// ---- the legitimate senders ----

struct Command {
  Bytes bytes;
  int head = -1;  // the datagram that carries its first byte
};

struct Datagram {
  int sender;  // 0 the server, 1 the named peer
  Bytes wire;
  Bytes clear;  // the payload's commands (expanded), for tracing
};

struct Sender {
  bool present = false;
  int slot = kServerSlot;
  uint16_t seq = 0;                 // the last datagram sequence number used
  uint32_t last = 0, epoch = 1;     // the last command number used
  uint32_t keyId = 0;
  Arc4State down{};
  // The keystream of the key lost since the last datagram delivered (or
  // since the key's start).
  uint64_t lostRun = 0;
  uint32_t keyDelivered = 0;  // datagrams of the key delivered
  bool lostSince = false;     // a datagram lost since the last delivered
  // The walk's budget after losses (kWalkAtOnce, kWalkPerTick), as of tick
  // walkTick: what the README's limit on losses back to back allows.
  int64_t walkTokens = int64_t(kWalkAtOnce);
  uint64_t walkTick = 0;
  std::vector<uint8_t> tailJudged;  // per tail datagram: judged (not one of the last, which age the held ones)
  std::vector<uint32_t> ids;        // every key id used
  std::vector<Command> cmds;
  std::vector<int> tail;            // the closing tail's datagrams

  uint32_t number() {
    if (last >= 0xFFFFFF) {
      last = 1;
      ++epoch;
    } else {
      ++last;
    }
    return last;
  }
  void skip_numbers(uint32_t m) {
    uint64_t n = uint64_t(last) + m;
    while (n > 0xFFFFFF) {
      n -= 0xFFFFFF;
      ++epoch;
    }
    last = uint32_t(n);
  }
  void key(const uint8_t master[48], uint32_t id) {
    if (id == 0) id = 1;
    unsigned char sub[36];
    gensubkey(sub, master, 36, "session keys", id);
    arc4_prepare_key(sub + 20, 16, &down);
    keyId = id;
    lostRun = 0;
    keyDelivered = 0;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  uint32_t position() const { return uint32_t(down.position); }
};

enum class What : uint8_t { Legit, Forged, Renew, Pause };

// One thing in the order the senders send (and the session renews keys).
struct Item {
  What what;
  int index = -1;       // Legit: datagram; Forged: forged datagram; Renew: master
  uint32_t ticks = 0;   // the clock's advance before it
  bool lost = false;    // Legit: never delivered
  int delay = 0;        // Legit: delivered this many places later
  int copyAt = -1;      // Legit: delivered again this many places later
};

// One thing in the order the client sees it.
struct Event {
  What what;
  int index;
  uint32_t tick;
  int stamp;  // 2 x the non-forged events before it; + 1 for a forged one
};

struct Forged {
  int slot;
  Bytes wire;
};

struct Scenario {
  uint64_t seed = 0;
  // The keystream lost at the start of keys (and of senders), all of it:
  // what the walks toward keys and senders not yet proven go through.
  uint64_t walkedUnproven = 0;
  bool callme = false, callmeRecord = false;
  uint32_t tick0 = 1000;
  std::vector<std::array<uint8_t, 48>> masters;
  int renewals = 0;
  Sender senders[2];
  std::vector<Datagram> datagrams;
  std::vector<Forged> forged;
  std::vector<Item> items;
  std::vector<Event> events;
  std::vector<uint32_t> firstDelivery;  // per datagram: the tick of its first delivery (~0: never)
  // The server's pace: rate bytes a tick (its datagrams' wire bytes; the
  // line's 125,000 at most), or when rate is 0 one datagram every pace
  // ticks. carry: the bytes sent toward the next tick.
  int pace = 1;
  uint32_t rate = 0, carry = 0;
  // The tick the server reached (from tick0), in the order it sends.
  uint64_t now = 0;
  // From this tick on (from tick0) the client must take the stream again:
  // a second after the first datagram that followed each loss.
  uint64_t ready = 0;
  uint64_t lastForged = 0;  // the tick of the last forged datagram
  // The closing tail: judged from tailFrom in run A; in run B also not
  // before floodWalkTicks and a second after the last forged datagram left.
  uint64_t tailFrom = 0;
  uint32_t floodWalkTicks = 0;
  // Impairments waiting for the next datagram.
  int loseNext = 0, delayNext = 0, copyNext = -1;
  int flushTag = 0;
  // No loss, reordering, duplication or gap, no key change (a datagram
  // that waits for the next one's evidence dies with its key), and no pause
  // long enough for it to expire (3 s): the client takes every command of
  // such a stream.
  bool clean = true;
  Rng rng{0};

  void build(const uint8_t* data, size_t size);
  uint32_t fresh_id(int renewal, int sender) const { return uint32_t(mix(seed ^ 0xF4E5, uint64_t(renewal) << 8 | uint64_t(sender))) | 1; }
  std::array<uint8_t, 48> master_of(uint8_t seedByte, int k) const {
    Rng r{mix(seed, uint64_t(seedByte) << 16 | uint64_t(k))};
    std::array<uint8_t, 48> m;
    for (auto& b : m) b = uint8_t(r.next());
    return m;
  }
  int sender_of(const sockaddr_storage& a) const {
    const int slot = slot_of(a);
    if (slot == kServerSlot) return 0;
    if (slot == kCallmeSlot && callme) return 1;
    return -1;
  }

 private:
  void emit(int s, const Bytes& payload, uint16_t cont, bool compressed);
  void batch(int s, const std::vector<Bytes>& cmds, int chunk, bool compress);
  Bytes command(int s, uint8_t kind, uint8_t param);
  Bytes flush(int s);
  void gap(int s, uint32_t datagrams, uint32_t commands, uint32_t payload);
  void renew(uint8_t modes, uint8_t seedByte);
  void forge(Reader& r);
  void pause(uint32_t ticks) {
    Item it{What::Pause};
    it.ticks = ticks;
    now += ticks;
    items.push_back(it);
  }
  void set_pace(uint8_t p) {
    // 0: as fast as the line carries; 1-7 ticks a datagram.
    pace = p % 8;
    rate = pace == 0 ? kLineBytesPerTick : 0;
    carry = 0;
  }
  uint32_t ticks_for(size_t bytes) {
    if (rate == 0) return uint32_t(pace);
    carry += uint32_t(bytes);
    const uint32_t t = carry / rate;
    carry %= rate;
    return t;
  }
  void schedule();
};

Bytes Scenario::flush(int s) {
  Sender& x = senders[s];
  Bytes c(24);
  zel::store_be32(c.data(), 0xAFu << 24 | x.last);
  zel::store_be32(c.data() + 4, x.epoch);
  zel::store_be32(c.data() + 8, uint32_t(++flushTag));
  return c;
}

// A display command of the kind the input picks, numbered next.
Bytes Scenario::command(int s, uint8_t kind, uint8_t param) {
  Sender& x = senders[s];
  const uint32_t n = x.number();
  const int px = int(rng.below(kFrameWidth - 16)), py = int(rng.below(kFrameHeight - 16));
  switch (kind % 8) {
    case 0:
    case 1: {
      Bytes c = head12(0xA2, n, px, py, 1 + (param & 15), 1 + (param >> 4));
      put32(c, rng.u32() & 0xFFFFFF);
      return c;
    }
    case 2: {
      // N_SET32 (at most 512 pixels).
      const int w = 1 + (param & 31), h = 1 + ((param >> 5) & 7) * ((param & 0x80) ? 2 : 1);
      Bytes c = head12(0xA1, n, std::min(px, kFrameWidth - w), std::min(py, kFrameHeight - h), w, h);
      // Runs of one colour: what compresses.
      uint32_t colour = rng.u32() & 0xFFFFFF;
      for (int k = 0; k < w * h; ++k) {
        if (rng.below(8) == 0) colour = rng.u32() & 0xFFFFFF;
        put32(c, colour);
      }
      return c;
    }
    case 3: {
      // N_LINESEGS of up to 1,021 short segments: the longest command the
      // continuation buffer joins (8,188 bytes).
      const int count = 1 + param * 4;
      Bytes c = head12(0xB0, n, 0, 0, 0, 0);
      put32(c, rng.u32() & 0xFFFFFF);
      put32(c, uint32_t(count));
      for (int k = 0; k < count; ++k) {
        const uint32_t x = rng.below(kFrameWidth - 8), y = rng.below(kFrameHeight - 8);
        put32(c, x << 16 | y);
        put32(c, (x + rng.below(8)) << 16 | (y + rng.below(8)));
      }
      return c;
    }
    case 4: {
      Bytes c = head12(0xA4, n, px, py, 1 + (param & 15), 1 + (param >> 4));
      put32(c, uint32_t(rng.below(kFrameWidth - 16)) << 16 | rng.below(kFrameHeight - 16));
      return c;
    }
    case 5:
      // N_REQ_PERF: request flags (status body, off-screen area, command
      // cache); the client answers with its capabilities.
      return head12(0xD1, n, param & 7, 0, 0, 0);
    case 6: {
      Bytes c(12);
      zel::store_be32(c.data(), 0xB9u << 24 | n);  // N_KBD_ACK: the keyboard goes to this sender
      return c;
    }
    default: {
      // N_DAMAGE_REPAIR of something lately numbered.
      Bytes c = head12(0xAC, n, 0, 0, 0, 0);
      put32(c, x.epoch);
      put32(c, n > 16 ? n - 1 - (param & 15) : n);
      return c;
    }
  }
}

// One datagram of sender s: the payload (compressed or not) enciphered at
// the position the sender reached, with the impairments waiting.
void Scenario::emit(int s, const Bytes& payload, uint16_t cont, bool compressed) {
  Sender& x = senders[s];
  Bytes d(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE);
  x.seq = uint16_t(x.seq + 1);
  zel::store_be16(d.data(), x.seq);
  zel::store_be16(d.data() + 2, cont);
  zel::store_be16(d.data() + 8, 20);  // bandwidth asked
  d[11] = 16;                         // queue share asked
  zel::store_be16(d.data() + 14, uint16_t(0x0950 | (compressed ? KIV_FLAG_COMPRESSED : 0)));
  zel::store_be32(d.data() + 16, x.position());
  zel::store_be32(d.data() + 20, x.keyId);
  const size_t at = d.size();
  d.insert(d.end(), payload.begin(), payload.end());
  arc4(d.data() + at, int(payload.size()), &x.down);
  Item it{What::Legit};
  it.index = int(datagrams.size());
  it.ticks = ticks_for(d.size());
  now += it.ticks;
  if (loseNext > 0) {
    it.lost = true;
    --loseNext;
  }
  if (!it.lost) {
    // A walk toward where the key (or the sender) is taken up, while it may
    // not be proven yet.
    if (x.keyDelivered < kProvenAfter) walkedUnproven += x.lostRun;
    ++x.keyDelivered;
    // The first datagram after a loss: the client takes the stream again
    // within a second of it (later by what losses back to back walk beyond
    // the budget).
    if (x.lostSince) {
      x.walkTokens = std::min<int64_t>(int64_t(kWalkAtOnce), x.walkTokens + int64_t((now - x.walkTick) * kWalkPerTick));
      x.walkTick = now;
      x.walkTokens -= int64_t(x.lostRun);
      const uint64_t late = x.walkTokens < 0 ? (uint64_t(-x.walkTokens) + kWalkPerTick - 1) / kWalkPerTick : 0;
      ready = std::max(ready, now + kCatchUpTicks + late);
      if (tracing())
        std::fprintf(stderr, "build: datagram %zu of sender %d follows a loss of %llu bytes at tick +%llu\n", datagrams.size(),
                     s, (unsigned long long)x.lostRun, (unsigned long long)now);
    }
    x.lostSince = false;
  } else {
    x.lostSince = true;
  }
  x.lostRun = it.lost ? x.lostRun + payload.size() : 0;
  it.delay = delayNext;
  delayNext = 0;
  it.copyAt = copyNext;
  copyNext = -1;
  datagrams.push_back({s, std::move(d), {}});
  items.push_back(it);
}

// Packs a batch (closed by its N_FLUSH) into datagrams of chunk payload
// bytes (a multiple of 4), compressed when asked and when it fits.
void Scenario::batch(int s, const std::vector<Bytes>& cmds, int chunk, bool compress) {
  Sender& x = senders[s];
  Bytes stream;
  std::vector<size_t> starts;
  const size_t first = x.cmds.size();
  for (const Bytes& c : cmds) {
    if (zel::cmd_frame_length(c.data(), int(c.size())) != int(c.size()))
      fail("generator: a command (opcode %02x, %zu bytes) that the parser frames otherwise", c[0], c.size());
    starts.push_back(stream.size());
    x.cmds.push_back({c, -1});
    stream.insert(stream.end(), c.begin(), c.end());
  }
  size_t at = 0, k = 0;  // k: the command that holds byte `at`
  while (at < stream.size()) {
    size_t n = size_t(chunk);
    if (!compress && n > size_t(kPayloadMax)) n = size_t(kPayloadMax) & ~size_t(3);
    if (n > stream.size() - at) n = stream.size() - at;
    Bytes clear(stream.begin() + long(at), stream.begin() + long(at + n));
    bool compressed = false;
    Bytes payload = clear;
    if (compress) {
      Bytes z = lz_encode(clear.data(), int(clear.size()));
      uint8_t check[KIV_NET_DECOMP_MAX];
      if (lz_decode(z.data(), int(z.size()), check, sizeof check) != int(clear.size()) ||
          std::memcmp(check, clear.data(), clear.size()) != 0)
        fail("generator: the LZ block does not expand to what was compressed");
      if (z.size() <= size_t(kPayloadMax)) {
        payload = std::move(z);
        compressed = true;
      } else if (n > size_t(kPayloadMax)) {
        n = size_t(kPayloadMax) & ~size_t(3);
        clear.resize(n);
        payload = clear;
      }
    }
    while (k + 1 < starts.size() && starts[k + 1] <= at) ++k;
    uint16_t cont = 0;
    if (starts[k] != at) {
      const size_t end = starts[k] + cmds[k].size();
      cont = end <= at + n ? uint16_t(end - at) : uint16_t(0xFFFF);
    }
    for (size_t j = 0; j < starts.size(); ++j)
      if (starts[j] >= at && starts[j] < at + n) x.cmds[first + j].head = int(datagrams.size());
    emit(s, payload, cont, compressed);
    datagrams.back().clear = std::move(clear);
    at += n;
  }
}

// Datagrams that never arrive: their sequence numbers, the commands they
// carried and their payloads' keystream. A server enciphers in order, so
// what a loss skips of the keystream is what the lost datagrams carried
// (payload bytes each, at most 4,072), and the commands they carried are at
// most 2,047 each (8 KiB expanded) and one for every two payload bytes.
// Sending them took the server time: the clock runs on as its line (100
// Mbit/s, 50,000 datagrams a second) sends them. Between two datagrams of
// a key that arrive (or before the first), no more is lost than a seek
// reaches (32 MiB), however many datagrams that is (at 32 bytes a datagram,
// a million: the 16-bit numbering comes round many times).
void Scenario::gap(int s, uint32_t lost, uint32_t commands, uint32_t payload) {
  Sender& x = senders[s];
  payload = std::clamp(payload, 24u, uint32_t(kPayloadMax));
  // No more than a seek reaches between two datagrams delivered.
  lost = uint32_t(std::min<uint64_t>(lost, (zel::kKeyAheadCap - std::min<uint64_t>(x.lostRun, zel::kKeyAheadCap)) / payload));
  if (lost == 0) return;
  x.lostRun += uint64_t(lost) * payload;
  x.lostSince = true;
  commands = uint32_t(std::min<uint64_t>(commands, uint64_t(lost) * std::min(2047u, payload / 2)));
  x.seq = uint16_t(x.seq + lost);
  x.skip_numbers(commands);
  const uint64_t bytes = uint64_t(lost) * payload;
  zel::arc4_forward(&x.down, uint32_t(bytes));
  // At the server's rate when it keeps one (a server drawing at 2 MB/s
  // loses 8 MB in 4 s), else at the line's.
  const uint64_t perTick = rate ? rate : kLineBytesPerTick;
  const uint32_t ticks = uint32_t(std::max<uint64_t>(bytes / perTick, lost / kLineDatagramsPerTick));
  if (ticks) pause(ticks);
}

void Scenario::renew(uint8_t modes, uint8_t seedByte) {
  masters.push_back(master_of(seedByte, int(masters.size())));
  Item it{What::Renew};
  it.index = int(masters.size()) - 1;
  items.push_back(it);
  for (int s = 0; s < 2; ++s) {
    Sender& x = senders[s];
    if (!x.present) continue;
    const int mode = (s == 0 ? modes : modes >> 2) & 3;
    uint32_t id;
    switch (mode) {
      case 0: id = x.keyId + 1; break;                                     // the old id + 1
      case 1: id = x.keyId; break;                                         // the same id
      case 2: id = x.ids[size_t(modes >> 4) % x.ids.size()]; break;        // an earlier one
      default: id = fresh_id(renewals, s); break;                          // a fresh one
    }
    x.key(masters.back().data(), id);
  }
  ++renewals;
}

void Scenario::forge(Reader& r) {
  const uint8_t b0 = r.u8(), b1 = r.u8(), b2 = r.u8(), b3 = r.u8(), b4 = r.u8(), b5 = r.u8(), b6 = r.u8();
  const int who = b0 & 7;
  const int count = 1 + (b0 >> 3);
  const int target = who == 2 && callme ? 1 : 0;
  const Sender& x = senders[target];
  const Sender& other = senders[1 - target].present ? senders[1 - target] : x;
  const int slot = who <= 2 ? x.slot : who <= 6 ? who - 2 : 6 + (b1 & 1);
  const int length = 1 + b4 * 8;
  for (int i = 0; i < count && forged.size() < kMaxForged; ++i) {
    uint16_t seq;
    switch (b1 & 3) {
      case 0: seq = uint16_t(x.seq + 1); break;
      case 1: seq = uint16_t(x.seq + 1 + ((b1 >> 2) & 15)); break;
      case 2: seq = x.seq; break;
      default: seq = uint16_t(rng.u32()); break;
    }
    if (b1 & 0x40) seq = uint16_t(seq + i);
    uint32_t position = x.position();
    switch (b2 & 3) {
      case 0: break;
      case 1: position += uint32_t((b2 >> 2) & 31) * 16; break;
      case 2: position += uint32_t((b2 >> 2) & 31) << 19; break;  // up to 15.5 MiB ahead
      default: position = (b2 & 4) ? rng.below(1u << 16) : position - uint32_t((b2 >> 3) & 31) * 64; break;
    }
    position += uint32_t(i) * ((b2 & 0x80) ? (1u << 20) : uint32_t(length));
    uint32_t keyId;
    switch (b3 & 7) {
      case 0:
      case 1: keyId = x.keyId; break;
      case 2: keyId = x.keyId + 1; break;
      case 3: keyId = x.ids[rng.below(uint32_t(x.ids.size()))]; break;
      case 4: keyId = fresh_id(renewals, target); break;  // the id the next renewal takes
      case 5: keyId = rng.u32(); break;
      case 6: keyId = other.keyId; break;
      default: keyId = 0; break;
    }
    uint16_t flags;
    switch (b5 & 3) {
      case 0: flags = 0x0950; break;
      case 1: flags = 0x09D0; break;
      case 2: flags = 0x1950; break;
      default: flags = uint16_t(rng.u32()); break;
    }
    uint16_t cont;
    switch ((b5 >> 2) & 3) {
      case 0: cont = 0; break;
      case 1: cont = 0xFFFF; break;
      case 2: cont = uint16_t(rng.below(uint32_t(length) + 8) & ~3u); break;  // around the payload's end
      default: cont = uint16_t(rng.u32()); break;
    }
    Bytes d(KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE + size_t(length));
    zel::store_be16(d.data(), seq);
    zel::store_be16(d.data() + 2, cont);
    zel::store_be16(d.data() + 4, uint16_t(rng.u32()));
    zel::store_be16(d.data() + 8, (b5 & 0x10) ? uint16_t(rng.below(64)) : 20);
    d[11] = 16;
    zel::store_be16(d.data() + 14, flags);
    zel::store_be32(d.data() + 16, position);
    zel::store_be32(d.data() + 20, keyId);
    for (size_t k = 24; k < d.size(); ++k) d[k] = uint8_t(rng.next());
    Item it{What::Forged};
    it.index = int(forged.size());
    it.ticks = uint32_t((i + 1) * b6 / count - i * b6 / count);  // the flood lasts b6 ticks
    now += it.ticks;
    lastForged = now;
    forged.push_back({slot, std::move(d)});
    items.push_back(it);
  }
}

void Scenario::build(const uint8_t* data, size_t size) {
  Reader r(data, size);
  const uint8_t flags = r.u8();
  seed = r.u32();
  rng = Rng{seed};
  const bool wrap = flags & 1, seqWrap = flags & 32;
  callme = flags & 2;
  callmeRecord = callme && (flags & 16);
  if (flags & 8) tick0 = 0xFFFFFFFFu - 300;  // the tick clock wraps early on
  masters.push_back(master_of(r.u8(), 0));
  const uint32_t id0 = r.u32();
  set_pace(r.u8());
  senders[0].present = true;
  senders[0].slot = kServerSlot;
  senders[0].key(masters[0].data(), id0);
  if (callme) {
    senders[1].present = true;
    senders[1].slot = kCallmeSlot;
    senders[1].key(masters[0].data(), (flags & 4) ? senders[0].keyId : senders[0].keyId + 0x100);
  }
  clean = !wrap && !seqWrap;
  if (wrap) {
    // Two losses of 4,200 full datagrams (17 MB of keystream, 2,036
    // commands each), each after two batches 1.5 s apart, bring the
    // server's command numbering near 0xFFFFFF.
    for (int k = 0; k < 2; ++k) {
      batch(0, {command(0, 0, 0), flush(0)}, 4072, false);
      pause(150);
      batch(0, {command(0, 0, 0), flush(0)}, 4072, false);
      const uint32_t target = 0xFFFFF0 - 16 * uint32_t(1 - k);
      gap(0, 4200, std::min<uint32_t>(target - senders[0].last, (1u << 23) - 16), kPayloadMax);
    }
    batch(0, {command(0, 0, 0), flush(0)}, 4072, false);
    pause(150);
    batch(0, {command(0, 0, 0), flush(0)}, 4072, false);
  }
  if (seqWrap) {
    // Losses of idle datagrams (an N_FLUSH each), up to 16,000 at a time,
    // each after a batch, bring the server's datagram numbering near 0xFFFF.
    while (uint16_t(0xFFF8 - senders[0].seq) > 8) {
      batch(0, {command(0, 0, 0), flush(0)}, 4072, false);
      gap(0, std::min<uint32_t>(uint16_t(0xFFF8 - senders[0].seq), 16000), 0, 24);
    }
    batch(0, {command(0, 0, 0), flush(0)}, 4072, false);
  }

  while (!r.done() && datagrams.size() < kMaxLegit) {
    const uint8_t op = r.u8();
    const int s = callme && (op & 0x80) ? 1 : 0;
    switch (op & 0x0F) {
      case 0: {  // a batch: commands, then N_FLUSH
        const uint8_t shape = r.u8(), chunkSel = r.u8();
        std::vector<Bytes> cmds;
        const int n = 1 + (shape & 7);
        for (int k = 0; k < n; ++k) {
          const uint8_t kind = r.u8();
          cmds.push_back(command(s, kind, r.u8()));
        }
        cmds.push_back(flush(s));
        // 448 bytes a datagram (the payload of the smallest MTU, 500 bytes)
        // to 4,072 (8 KiB expanded when compressed).
        const int chunk = (448 + 64 * (chunkSel & 0x3F)) * ((chunkSel & 0x40) ? 2 : 1);
        batch(s, cmds, std::min(chunk, int(KIV_NET_DECOMP_MAX)), (chunkSel & 0x40) != 0);
        break;
      }
      case 1:  // an idle N_FLUSH
        batch(s, {flush(s)}, 64, false);
        break;
      case 2:  // the next key id
        clean = false;
        senders[s].key(masters.back().data(), senders[s].keyId + 1);
        break;
      case 3: {  // a renewal of the master key (keyInf)
        clean = false;
        const uint8_t modes = r.u8();
        renew(modes, r.u8());
        break;
      }
      case 4:  // the next datagrams are lost
        loseNext += 1 + (r.u8() & 3);
        clean = false;
        break;
      case 5:  // the next datagram arrives up to 8 places late
        delayNext = 1 + (r.u8() & 7);
        clean = false;
        break;
      case 6:  // the next datagram arrives twice
        copyNext = r.u8() % 9;
        clean = false;
        break;
      case 7: {  // a gap: datagrams, commands and keystream lost
        const uint8_t a = r.u8(), b = r.u8(), c = r.u8();
        const uint32_t lost = (a & 0x80) ? 1 + (uint32_t(a & 0x7F) << 6) : 1 + (a & 0x1F);
        // At most 2,047 commands a lost datagram, 2^23 in all.
        const uint32_t commands =
            std::min((b & 0x80) ? lost * 2047 / (1 + (b & 0x0F)) : lost * (b & 0x0F), (1u << 23) - 16);
        // Each lost datagram's payload: 64 to 2,048 bytes, or 32 to 4,072.
        const uint32_t payload = (c & 0x80) ? 32 * (1 + uint32_t(c & 0x7F)) : 64 * (1 + uint32_t(c & 0x1F));
        gap(s, lost, commands, payload);
        clean = false;
        break;
      }
      case 8:
        pause(uint32_t(r.u8()) * 2);
        break;
      case 9:
        set_pace(r.u8());
        break;
      case 10:
        forge(r);
        break;
      case 11:  // the server's rate: 1,000 to 125,000 bytes a tick (0.1 to 12.5 MB/s)
        rate = 1000 * (1 + r.u8() % 125);
        carry = 0;
        break;
      case 12: {  // a long gap: up to 131,071 datagrams, as gap above
        const uint8_t a = r.u8(), b = r.u8(), c = r.u8(), d = r.u8();
        const uint32_t lost = 1 + (uint32_t(a) << 9 | uint32_t(b) << 1);
        const uint32_t payload = 32 * (1 + uint32_t(c & 0x7F));
        gap(s, lost, std::min(lost * (d & 0x0F), (1u << 23) - 16), payload);
        clean = false;
        break;
      }
      default:
        break;
    }
  }

  // The closing tail: the server goes on at its pace, with no impairment,
  // each datagram a full one (a long command and its N_FLUSH).
  loseNext = 0;
  delayNext = 0;
  copyNext = -1;
  // The datagram after a loss at the end of the operations is the tail's
  // first: the judged part begins a second after it.
  const uint64_t start = now;
  tailFrom = std::max(ready, start);
  // Run B: when forged datagrams came, the server's tail lasts until a
  // second after they may have left the client (a run's life after the
  // last), and the walks a flood may have turned (see kIdlePace).
  uint64_t walks = walkedUnproven;  // and those the tail's first datagrams begin
  for (const Sender& x : senders)
    if (x.present && x.keyDelivered < kProvenAfter) walks += x.lostRun;
  floodWalkTicks = uint32_t(std::min<uint64_t>(2 * walks * kFloodWalkTicksPerMiB / (1u << 20) * 6 / 5, 1u << 20));
  const uint64_t untilB =
      forged.empty() ? 0 : lastForged + kRunLifeTicks + kIdleTicks + kCatchUpTicks + floodWalkTicks + kTailCheckedTicks;
  bool slowed = false;
  int checked = 0, aged = 0;
  uint64_t judgedUntil = 0;
  while (true) {
    tailFrom = std::max(ready, start);
    const uint64_t until = std::max(tailFrom + kTailCheckedTicks, untilB);
    const bool judging = now < until || checked < kTailMinChecked;
    if (!judging && judgedUntil == 0) judgedUntil = now;
    if (!judging && now >= judgedUntil + kTailAgeTicks && aged >= kTailAgeDatagrams) break;
    // Past the second after the last loss, and past what run A judges, an
    // idle server's pace while run B's floods settle.
    if (!slowed && now >= tailFrom + kTailCheckedTicks && checked >= kTailMinChecked && now < untilB) {
      slowed = true;
      pace = int(kIdlePace);
      rate = 0;
    }
    for (int s = 0; s < 2; ++s) {
      if (!senders[s].present) continue;
      senders[s].tail.push_back(int(datagrams.size()));
      senders[s].tailJudged.push_back(judging);
      // A drawing server's full datagrams (two N_SET32 of 480 pixels and
      // N_FLUSH, 3,888 bytes); an idle one's small ones.
      if (slowed)
        batch(s, {command(s, 0, 0), flush(s)}, kPayloadMax & ~3, false);
      else
        batch(s, {command(s, 2, 0xFF), command(s, 2, 0xFF), flush(s)}, kPayloadMax & ~3, false);
    }
    tailFrom = std::max(ready, start);
    if (judging && now >= tailFrom) ++checked;
    if (!judging) ++aged;
  }
  schedule();
}

// The client's view: delayed and copied datagrams move, lost ones go, and
// the clock runs along.
void Scenario::schedule() {
  struct Slot {
    size_t key;
    size_t order;
    size_t item;
    bool copy;
  };
  std::vector<Slot> order;
  for (size_t s = 0; s < items.size(); ++s) {
    const Item& it = items[s];
    if (it.what == What::Legit) {
      size_t delay = size_t(it.delay);
      // A lost datagram took the server its time to send too.
      order.push_back({2 * (s + (it.lost ? 0 : delay)) + 1, s, s, false});
      if (it.copyAt >= 0) order.push_back({2 * (s + size_t(it.copyAt)) + 1, s, s, true});
    } else {
      order.push_back({2 * s, s, s, false});
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Slot& a, const Slot& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
  firstDelivery.assign(datagrams.size(), ~0u);
  uint32_t tick = tick0;
  int stamp = 0;
  uint32_t lastOf[2] = {tick0, tick0};
  for (const Slot& o : order) {
    const Item& it = items[o.item];
    if (!o.copy) tick += it.ticks;
    if (it.what == What::Legit && it.lost) continue;
    Event e{it.what, it.index, tick, 0};
    if (it.what == What::Forged) {
      e.stamp = stamp + 1;
    } else {
      e.stamp = stamp;
      stamp += 2;
    }
    if (it.what == What::Legit) {
      if (firstDelivery[size_t(it.index)] == ~0u) firstDelivery[size_t(it.index)] = tick;
      // A datagram that waits for the next one's evidence dies after 3 s.
      const int s = datagrams[size_t(it.index)].sender;
      if (tick - lastOf[s] >= 290) clean = false;
      lastOf[s] = tick;
    }
    events.push_back(e);
  }
}

// ---- a run ----

struct Write {
  int sender;
  int stamp;
  bool loss;
  Bytes data;  // time stamps masked; for a loss report its ranges
  bool operator==(const Write& o) const {
    return sender == o.sender && stamp == o.stamp && loss == o.loss && data == o.data;
  }
};

struct RunLog {
  std::vector<int> takenAt[2];       // per command: the stamp of the event that took it (-1: never)
  std::vector<uint32_t> takenTick[2];
  std::vector<std::array<int, 3>> takes;  // (sender, command, stamp) in order
  std::vector<Write> writes;
  size_t cursor[2] = {0, 0};
  // Per forged datagram: the ticks it arrived and it last was held for
  // reordering (a forged datagram waits in a reorder slot like any other).
  std::vector<std::pair<uint32_t, uint32_t>> forgedHeld;
};

// What the observers see: the run in progress.
struct Live {
  const Scenario* sc = nullptr;
  RunLog* log = nullptr;
  int stamp = 0;
  uint32_t tick = 0;
  int masters = 1;  // master keys put in place so far in this run
} g;

uint32_t driven_ticks() { return g.tick; }

void on_take(const KivNetConn* conn, const uint8_t* cmd, int length, void*) {
  const int s = g.sc->sender_of(conn->peer);
  if (s < 0) fail("a command ran from slot %d, which is no legitimate sender", slot_of(conn->peer));
  if (!zel::net_conn_keyed(conn)) fail("a command ran from sender %d before it was proven", s);
  const std::vector<Command>& cmds = g.sc->senders[s].cmds;
  size_t& cursor = g.log->cursor[s];
  auto same = [&](size_t k) {
    return int(cmds[k].bytes.size()) == length && std::memcmp(cmds[k].bytes.data(), cmd, size_t(length)) == 0;
  };
  size_t k = cursor;
  while (k < cmds.size() && !same(k)) ++k;
  if (k == cmds.size()) {
    // A datagram with sequence number 1 is taken whatever came before (a
    // sender that starts over, under a new key): the sender's first
    // datagram, late behind its next ones, is taken again from its start.
    for (k = 0; k < cursor; ++k) {
      const Bytes& head = g.sc->datagrams[size_t(cmds[k].head)].wire;
      if (zel::load_be16(head.data()) == 1 && same(k)) break;
    }
    if (k == cursor)
      fail("sender %d: a command that is not one of its next ones ran (%d bytes, word 0 %08x) after its command %zu", s,
           length, length >= 4 ? zel::load_be32(cmd) : 0u, cursor);
  }
  g.log->takenAt[s][k] = g.stamp;
  g.log->takenTick[s][k] = g.tick;
  g.log->takes.push_back({s, int(k), g.stamp});
  cursor = k + 1;
  if (tracing()) std::fprintf(stderr, "  took sender %d command %zu (word 0 %08x)\n", s, k, zel::load_be32(cmd));
}

void on_write(const KivNetConn* conn, const uint8_t* payload, int length, void*) {
  const int s = g.sc->sender_of(conn->peer);
  if (s < 0) fail("%d bytes were sent to slot %d, which is no legitimate sender", length, slot_of(conn->peer));
  if (!zel::net_conn_keyed(conn)) fail("%d bytes were sent to sender %d before it was proven", length, s);
  if (length == 0) return;  // a bare header: a status packet (or an empty loss report)
  // Under the up-cipher lock: the key the payload leaves under.
  if (!zel::net_conn_extension_locked(conn) || conn->keyId == 0)
    fail("a payload of %d bytes (opcode %02x) left in clear to sender %d", length, payload[0], s);
  const std::vector<uint32_t>& ids = g.sc->senders[s].ids;
  if (std::find(ids.begin(), ids.end(), conn->keyId) == ids.end())
    fail("upstream to sender %d enciphered under key id %u, which it never used", s, unsigned(conn->keyId));
  const uint8_t op = payload[0];
  if (op == 0xCB) return;  // N_STATUS: rates and times
  Write w{s, g.stamp, op == 0xC4, {}};
  if (w.loss) {
    for (int k = 0; k + 16 <= length; k += 16) w.data.insert(w.data.end(), payload + k + 4, payload + k + 16);
  } else {
    w.data.assign(payload, payload + length);
    // Time stamps: the low 24 bits of word 0 of each entry (capability
    // entries are 8 bytes long).
    const int step = op == 0xC5 ? 8 : length;
    for (int k = 0; k + 4 <= length; k += step) w.data[size_t(k) + 1] = w.data[size_t(k) + 2] = w.data[size_t(k) + 3] = 0;
  }
  if (tracing()) std::fprintf(stderr, "  sent sender %d %d bytes (opcode %02x)\n", s, length, op);
  g.log->writes.push_back(std::move(w));
}

// The end of the last payload enciphered upstream under each key (id and
// tag), over both runs of an input.
std::map<std::pair<uint32_t, uint32_t>, uint32_t> g_upEnds;
void watch_up(uint32_t keyId, uint32_t keyTag, uint32_t position, int length) {
  auto [it, fresh] = g_upEnds.emplace(std::make_pair(keyId, keyTag), 0u);
  if (!fresh && position < it->second)
    fail("up keystream of key id %u (tag %08x) enciphered again at %u (it reached %u)", unsigned(keyId),
         unsigned(keyTag), unsigned(position), unsigned(it->second));
  it->second = position + uint32_t(length);
}

// The client context every run uses: its frame buffer, sound off (the
// profile's choice: no playback thread is started by the first datagram).
KivCtx* context() {
  static KivCtx* ctx = [] {
    KivCtx* c = kivCtxNew();
    kivAudioEnable(kivClientGetAudio(c), 0);
    kivDisplaySetFrameBuffer(kivClientGetDisplay(c), kFrameWidth, kFrameHeight, 0);
    return c;
  }();
  return ctx;
}

class Client {
 public:
  Client(const Scenario& sc, RunLog& log) : sc_(sc), log_(log) {
    log.forgedHeld.assign(sc.forged.size(), {0u, 0u});
    for (int s = 0; s < 2; ++s) {
      log.takenAt[s].assign(sc.senders[s].cmds.size(), -1);
      log.takenTick[s].assign(sc.senders[s].cmds.size(), 0);
    }
    g.sc = &sc;
    g.log = &log;
    g.tick = sc.tick0;
    g.stamp = 0;
    g.masters = 1;
    zel::session_set_master_key(sc.masters[0].data());
    zel::session_set_crypt_enable(3);
    // A fresh circuit record on the one client context: the records, the
    // trust unit's candidates and key schedules, the counters and the rates
    // start as a new client's. (The context's display keeps its frame buffer
    // and the sound stays off, which no datagram's fate depends on.)
    ctx_ = context();
    kivNetDelete(ctx_->net);
    ctx_->net = kivNetNew();
    ctx_->net->owner = ctx_;
    net_ = ctx_->net;
    input_ = kivClientGetInput(ctx_);
    kivNetAllowPeer(net_, reinterpret_cast<const sockaddr*>(&kSlots[kServerSlot]));
    if (sc.callme) {
      kivNetNamePeer(net_, reinterpret_cast<const sockaddr*>(&kSlots[kCallmeSlot]));
      // The session's "callme" makes the record at once (it stays unproven).
      if (sc.callmeRecord) kivNetConnFind(&kSlots[kCallmeSlot], net_);
    }
  }
  // As when the render thread stops: the input side forgets the keyboard
  // connection and every record is freed.
  ~Client() {
    kivNetStopThread(ctx_);
    g.log = nullptr;
  }

  void run(bool withForged) {
    uint32_t lastPass = sc_.tick0;
    for (const Event& e : sc_.events) {
      // The render thread's passes without a datagram: one after every
      // 100 ms of silence (datagrams held for reordering go, waiting runs
      // are reported, loss reports are resent).
      while (e.tick - lastPass > kIdleTicks) {
        lastPass += kIdleTicks;
        idle(lastPass);
      }
      g.tick = e.tick;
      g.stamp = e.stamp;
      // Run A wakes where run B receives a forged datagram, so that both
      // runs pass at the same ticks: what run B does then and run A does
      // not is the forged datagram's doing.
      if (e.what == What::Forged && !withForged) {
        wake(e.tick);
        lastPass = e.tick;
        continue;
      }
      switch (e.what) {
        case What::Pause:
          break;
        case What::Renew:
          zel::session_set_master_key(sc_.masters[size_t(e.index)].data());
          g.masters = e.index + 1;
          if (tracing()) std::fprintf(stderr, "[%d] tick %u: master key %d\n", e.stamp, e.tick, e.index);
          break;
        case What::Legit:
        case What::Forged: {
          const Bytes& wire =
              e.what == What::Legit ? sc_.datagrams[size_t(e.index)].wire : sc_.forged[size_t(e.index)].wire;
          const int slot = e.what == What::Legit ? sc_.senders[sc_.datagrams[size_t(e.index)].sender].slot
                                                 : sc_.forged[size_t(e.index)].slot;
          if (tracing())
            std::fprintf(stderr, "[%d] tick %u: %s %d from slot %d: seq %u cont %u flags %04x position %u key %u, %zu bytes\n",
                         e.stamp, e.tick, e.what == What::Legit ? "datagram" : "forged", e.index, slot,
                         zel::load_be16(wire.data()), zel::load_be16(wire.data() + 2), zel::load_be16(wire.data() + 14),
                         wire.size() >= 24 ? zel::load_be32(wire.data() + 16) : 0u,
                         wire.size() >= 24 ? zel::load_be32(wire.data() + 20) : 0u, wire.size());
          if (tracing() && e.what == What::Legit) {
            const Bytes& c = sc_.datagrams[size_t(e.index)].clear;
            std::fprintf(stderr, "  commands:");
            for (size_t k = 0; k + 4 <= c.size() && k < 64; k += 4) std::fprintf(stderr, " %08x", zel::load_be32(c.data() + k));
            std::fprintf(stderr, "%s (%zu bytes)\n", c.size() > 64 ? " ..." : "", c.size());
          }
          before_datagram();
          const int drops = net_->cipherDrops;
          int waiting = 0;
          if (e.what == What::Forged) {
            log_.forgedHeld[size_t(e.index)] = {e.tick, e.tick};
            held_.push_back(e.index);
            waiting = zel::trust_counts(net_).waiting;
          }
          zel::net_render_datagram(ctx_, wire.data(), int(wire.size()), &kSlots[slot]);
          lastPass = e.tick;
          if (tracing()) trace_state(net_->cipherDrops - drops);
          after_datagram();
          // A forged datagram that checks with too little evidence waits in
          // a run (up to 3 s), which moves what the sender's datagrams are
          // put in order after.
          if (e.what == What::Forged && zel::trust_counts(net_).waiting > waiting &&
              std::find(held_.begin(), held_.end(), e.index) == held_.end())
            log_.forgedHeld[size_t(e.index)].second = e.tick + kRunLifeTicks;
          break;
        }
      }
    }
  }

 private:
  // A pass of the render thread after 100 ms without a datagram, at tick.
  void idle(uint32_t tick) {
    g.tick = tick;
    if (tracing()) std::fprintf(stderr, "[%d] tick %u: idle\n", g.stamp, g.tick);
    before_datagram();
    zel::net_render_idle(ctx_);
    if (tracing()) trace_state(0);
    after_datagram();
  }
  // A pass of the render thread woken at tick without a datagram for it.
  void wake(uint32_t tick) {
    g.tick = tick;
    if (tracing()) std::fprintf(stderr, "[%d] tick %u: woken\n", g.stamp, g.tick);
    before_datagram();
    zel::net_render_wake(ctx_);
    if (tracing()) trace_state(0);
    after_datagram();
  }
  void trace_state(int refused) {
    std::fprintf(stderr, "  refused %d;", refused);
    zel::KivLock lock(net_->listLock);
    for (KivNetConn* c = net_->conns; c; c = c->next)
      std::fprintf(stderr, " sender %d: %s, last taken %u, ordered after %u, %d held for reordering;",
                   sc_.sender_of(c->peer), zel::net_conn_keyed(c) ? "proven" : "not proven",
                   unsigned(c->hdrIn.sequence), unsigned(zel::trust_reorder_base(c)), c->slotCount);
    std::fputc('\n', stderr);
  }
  // The loss report's 100 ms resend, on the driven clock.
  void before_datagram() {
    KivTime now;
    kivTimeNow(&now);
    zel::KivLock lock(net_->listLock);
    for (KivNetConn* c = net_->conns; c; c = c->next) {
      const int s = sc_.sender_of(c->peer);
      if (s < 0) continue;
      const bool due = !reported_[s] || g.tick - lastReport_[s] >= 10;
      set_[s] = due ? KivTime{0, 0} : KivTime{now.seconds + 3600, 0};
      c->lastLoss = set_[s];
      known_[s] = true;
    }
  }
  void after_datagram() {
    check();
    zel::KivLock lock(net_->listLock);
    // Forged datagrams still held for reordering.
    for (size_t k = 0; k < held_.size();) {
      const Bytes& w = sc_.forged[size_t(held_[k])].wire;
      bool in = false;
      for (KivNetConn* c = net_->conns; c && !in; c = c->next)
        for (const KivNetSlot& slot : c->slots)
          in |= slot.length == int(w.size()) && std::memcmp(slot.data, w.data(), w.size()) == 0;
      // Held until now (it went during this event, or is there still).
      log_.forgedHeld[size_t(held_[k])].second = g.tick;
      if (in) {
        ++k;
      } else {
        held_[k] = held_.back();
        held_.pop_back();
      }
    }
    for (KivNetConn* c = net_->conns; c; c = c->next) {
      const int s = sc_.sender_of(c->peer);
      if (s < 0) continue;
      const KivTime expect = known_[s] ? set_[s] : KivTime{0, 0};
      if (c->lastLoss.seconds != expect.seconds || c->lastLoss.milliseconds != expect.milliseconds) {
        reported_[s] = true;
        lastReport_[s] = g.tick;
      }
    }
  }

  uint32_t up_tag(int master, uint32_t keyId) {
    auto [it, fresh] = tags_.emplace(std::make_pair(master, keyId), 0u);
    if (fresh) {
      unsigned char sub[36];
      gensubkey(sub, sc_.masters[size_t(master)].data(), 36, "session keys", keyId);
      it->second = zel::load_be32(sub + 4);
    }
    return it->second;
  }

  // The invariants after every datagram.
  void check() {
    KivNetConn* kb;
    {
      zel::KivLock lock(input_->mutex);
      kb = input_->kbConn;
    }
    std::vector<std::pair<KivNetConn*, uint32_t>> keyed;
    {
      zel::KivLock lock(net_->listLock);
      bool kbListed = kb == nullptr;
      for (KivNetConn* c = net_->conns; c; c = c->next) {
        const int s = sc_.sender_of(c->peer);
        if (s < 0) fail("slot %d has a record", slot_of(c->peer));
        if (c == kb) kbListed = true;
        const bool proven = zel::net_conn_keyed(c);
        if (zel::net_conn_trusted(c) && !proven) fail("sender %d is trusted before it was proven", s);
        if (c->cacheMem && !c->entitled) fail("sender %d, not entitled, has a command cache", s);
        // Trust goes once, to the server's own port.
        if (c->entitled && s == 0) {
          if (serverRecord_ && serverRecord_ != c) fail("a second record of the server's port is entitled");
          serverRecord_ = c;
        }
        if (!proven) continue;
        if (c->keyId == 0) fail("sender %d is proven with key id 0", s);
        const std::vector<uint32_t>& ids = sc_.senders[s].ids;
        if (std::find(ids.begin(), ids.end(), c->keyId) == ids.end())
          fail("sender %d sends under key id %u, which it never used", s, unsigned(c->keyId));
        keyed.push_back({c, c->keyId});
      }
      if (!kbListed) fail("the keyboard connection is not a record of the circuit");
      if (kb && (!kb->entitled || !kb->cipherSeen || !(kb->cryptFlags & KIV_FLAG_UP_CRYPT) || !zel::net_conn_keyed(kb)))
        fail("the keyboard connection is not a trusted sender that enciphers");
    }
    // The up state of a proven record was keyed from a master key of the
    // session, for its key id.
    for (auto& [c, keyId] : keyed) {
      bool from = false;
      for (int m = 0; m < g.masters && !from; ++m) from = c->up.keyTag == up_tag(m, keyId);
      if (!from) fail("a proven record's up state (key id %u) was not keyed from a master key", unsigned(keyId));
    }
  }

  const Scenario& sc_;
  RunLog& log_;
  std::vector<int> held_;  // forged datagrams that may still be held for reordering
  KivCtx* ctx_;
  KivNet* net_;
  KivInput* input_;
  const KivNetConn* serverRecord_ = nullptr;
  std::map<std::pair<int, uint32_t>, uint32_t> tags_;
  bool known_[2] = {false, false}, reported_[2] = {false, false};
  KivTime set_[2] = {};
  uint32_t lastReport_[2] = {0, 0};
};

// ---- the comparison ----

// The closing tail: every judged datagram of it that arrived from `from`
// (ticks from tick0) on had its commands taken.
void check_tail(const Scenario& sc, const RunLog& log, uint64_t from, const char* run) {
  int judged = 0;
  for (int s = 0; s < 2; ++s) {
    const Sender& x = sc.senders[s];
    if (!x.present) continue;
    for (size_t t = 0; t < x.tail.size(); ++t) {
      if (!x.tailJudged[t]) continue;
      const uint64_t arrived = uint32_t(sc.firstDelivery[size_t(x.tail[t])] - sc.tick0);
      if (arrived < from) continue;
      ++judged;
      for (size_t k = 0; k < x.cmds.size(); ++k)
        if (x.cmds[k].head == x.tail[t] && log.takenAt[s][k] < 0)
          fail("run %s: sender %d's datagram of the closing tail that arrived at tick +%llu was not taken (command %zu "
               "of %zu): the client did not take the stream again from tick +%llu, a second after the last loss",
               run, s, (unsigned long long)arrived, k, x.cmds.size(), (unsigned long long)from);
    }
  }
  if (tracing()) std::fprintf(stderr, "run %s: %d datagrams of the closing tail judged, from tick +%llu\n", run, judged,
                              (unsigned long long)from);
}

void compare(const Scenario& sc, const RunLog& a, const RunLog& b) {
  if (sc.clean)
    for (int s = 0; s < 2; ++s)
      for (size_t k = 0; k < sc.senders[s].cmds.size(); ++k)
        if (a.takenAt[s][k] < 0)
          fail("run A (the stream alone, with no loss, reordering, duplication, gap or key change) never took sender %d's "
               "command "
               "%zu of %zu (word 0 %08x, %zu bytes)",
               s, k, sc.senders[s].cmds.size(), zel::load_be32(sc.senders[s].cmds[k].bytes.data()),
               sc.senders[s].cmds[k].bytes.size());
  check_tail(sc, a, sc.tailFrom, "A (the stream alone)");
  // Run B: from a second after the last forged datagram left the client
  // (and the walks a flood may have turned).
  uint64_t fromB = sc.tailFrom;
  for (const auto& [came, left] : b.forgedHeld)
    fromB = std::max<uint64_t>(fromB, uint64_t(uint32_t(left - sc.tick0)) + kCatchUpTicks + sc.floodWalkTicks);
  check_tail(sc, b, fromB, "B (with forged datagrams)");
  // A command run A took, which arrived and was taken while no forged
  // datagram came or was held for reordering, nor within a second after, is
  // taken in run B too, unless run B had gone past it while one was, or
  // before it arrived (a datagram that comes after a later one was taken is
  // late: its commands are lost however calm it is when it comes; run B
  // may be ahead of run A because the keystream a flood made it walk is
  // kept).
  // (A flood may have spent the budget of the walk toward a key or a
  // sender run B had not yet proven, and turned the walk toward its own
  // positions: after it, the walk goes on at 4 MiB a second or more, as far as the
  // key's stream went meanwhile, perhaps from the key's start again.)
  auto in_flood = [&](uint32_t from, uint32_t to, uint64_t walk = 0) {
    const uint64_t after = kCatchUpTicks + 2 * walk * kFloodWalkTicksPerMiB / (1u << 20);
    for (const auto& [came, left] : b.forgedHeld)
      if (came - sc.tick0 <= to && left - sc.tick0 + after >= from) return true;
    return false;
  };
  for (int s = 0; s < 2; ++s) {
    const Sender& x = sc.senders[s];
    // The commands run B took, by the tick it did, and whether a flood
    // lasted then.
    struct Ahead {
      uint32_t tick;
      size_t command;
      bool flood;
    };
    std::vector<Ahead> ahead;
    for (size_t k = 0; k < x.cmds.size(); ++k)
      if (b.takenAt[s][k] >= 0) {
        const uint32_t t = b.takenTick[s][k] - sc.tick0;
        ahead.push_back({t, k, in_flood(t, t)});
      }
    for (size_t k = 0; k < x.cmds.size(); ++k) {
      if (a.takenAt[s][k] < 0 || b.takenAt[s][k] >= 0) continue;
      const uint32_t arrived = sc.firstDelivery[size_t(x.cmds[k].head)] - sc.tick0;
      const uint32_t taken = a.takenTick[s][k] - sc.tick0;
      const Bytes& wire = sc.datagrams[size_t(x.cmds[k].head)].wire;
      const uint32_t keyId = zel::load_be32(wire.data() + 20);
      bool keyProvenInB = false;
      for (size_t j = 0; j < k && !keyProvenInB; ++j)
        keyProvenInB = b.takenAt[s][j] >= 0 && x.cmds[j].head >= 0 &&
                       zel::load_be32(sc.datagrams[size_t(x.cmds[j].head)].wire.data() + 20) == keyId;
      const uint64_t walk = keyProvenInB ? 0 : zel::load_be32(wire.data() + 16);
      if (in_flood(arrived, taken, walk)) continue;
      bool overtaken = false;
      for (const Ahead& h : ahead) overtaken |= h.command > k && (h.tick <= arrived || (h.flood && h.tick <= taken));
      if (!overtaken)
        fail("run B never took sender %d's command %zu (word 0 %08x), which run A took at tick +%u; it arrived at tick "
             "+%u, with no forged datagram held from 100 ticks before that to when run A took it",
             s, k, zel::load_be32(x.cmds[k].bytes.data()), taken, arrived);
    }
  }
  // Nothing changed what was taken: nothing changes what is sent.
  if (a.takes != b.takes) return;
  // Nothing changed what was taken: nothing changes what is sent, and the
  // same ranges are reported lost. When a loss report goes out is not
  // judged: the reports are resent on a clock that begins with the first,
  // and forged datagrams may move that within an event (held datagrams a
  // forged one pushed out of turn where run A took them at its pass after
  // 100 ms of silence) or delay a waiting datagram's report while they come.
  // Other payloads go out at the same events, unless the takes moved within
  // theirs.
  bool shifted = false;
  for (int s = 0; s < 2; ++s) shifted |= a.takenTick[s] != b.takenTick[s];
  // The command numbers reported lost, by sender and epoch, as merged
  // ranges (a waiting datagram's report may be taken into a later, wider one).
  using Ranges = std::map<std::pair<int, uint32_t>, std::map<uint32_t, uint32_t>>;
  auto split = [](const RunLog& l, std::vector<Write>& payloads, Ranges& losses) {
    for (const Write& w : l.writes) {
      if (!w.loss) {
        payloads.push_back(w);
        continue;
      }
      for (size_t k = 0; k + 12 <= w.data.size(); k += 12) {
        const uint32_t epoch = zel::load_be32(w.data.data() + k), first = zel::load_be32(w.data.data() + k + 4),
                       last = zel::load_be32(w.data.data() + k + 8);
        if (last < first) continue;
        auto& m = losses[{w.sender, epoch}];
        uint32_t lo = first, hi = last;
        auto it = m.upper_bound(lo);
        if (it != m.begin() && std::prev(it)->second + 1 >= lo) --it;
        while (it != m.end() && it->first <= (hi == 0xFFFFFFFFu ? hi : hi + 1)) {
          lo = std::min(lo, it->first);
          hi = std::max(hi, it->second);
          it = m.erase(it);
        }
        m[lo] = hi;
      }
    }
  };
  std::vector<Write> pa, pb;
  Ranges la, lb;
  split(a, pa, la);
  split(b, pb, lb);
  if (la != lb) {
    auto text = [](const Ranges& l) {
      std::string t;
      for (const auto& [key, m] : l)
        for (const auto& [lo, hi] : m)
          t += " " + std::to_string(key.first) + ":" + std::to_string(key.second) + ":" + std::to_string(lo) + "-" +
               std::to_string(hi);
      return t;
    };
    fail("the same commands were taken, but run B reported other numbers lost (%s) than run A (%s)", text(lb).c_str(),
         text(la).c_str());
  }
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    const Write* wa = i < pa.size() ? &pa[i] : nullptr;
    const Write* wb = i < pb.size() ? &pb[i] : nullptr;
    if (wa && wb && wa->sender == wb->sender && wa->data == wb->data && (shifted || wa->stamp == wb->stamp)) continue;
    fail("the same commands were taken, but upstream payload %zu differs: run A %s (sender %d, event %d, %zu bytes), "
         "run B %s (sender %d, event %d, %zu bytes)",
         i, wa ? "payload" : "nothing", wa ? wa->sender : -1, wa ? wa->stamp : -1, wa ? wa->data.size() : 0,
         wb ? "payload" : "nothing", wb ? wb->sender : -1, wb ? wb->stamp : -1, wb ? wb->data.size() : 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    kivThreadInit();
    kivTimeoutInit();
    if (const char* log = std::getenv("ZEL_FUZZ_LOG")) {
      kivLoggingInit(0xFF, log);
      kivLoggingSetDomains(KIV_LOG_ALL);
    }
    zel::up_set_observer(watch_up);
    zel::render_set_take_observer(on_take, nullptr);
    zel::net_set_write_observer(on_write, nullptr);
    zel::net_set_tick_source(driven_ticks);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  Scenario sc;
  sc.build(data, size);
  // Each input is a new process's view of the up keystreams.
  zel::up_streams_reset_for_tests();
  g_upEnds.clear();
  RunLog a, b;
  if (tracing()) std::fprintf(stderr, "run A\n");
  { Client(sc, a).run(false); }
  // Run B is a new circuit of the same session: its up keystreams go on
  // where run A's ended. Unless the master key was renewed: a session
  // never goes back to an earlier master key, so run B starts a new
  // process's view too.
  if (sc.masters.size() > 1) {
    zel::up_streams_reset_for_tests();
    g_upEnds.clear();
  }
  if (tracing()) std::fprintf(stderr, "run B\n");
  { Client(sc, b).run(true); }
  compare(sc, a, b);
  return 0;
}
