#include "session/trust.h"

#include <netinet/in.h>

#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/wire.h"
#include "crypto/arc4.h"
#include "crypto/wipe.h"
#include "session/downcipher.h"
#include "session/evidence.h"
#include "session/keyexchange.h"
#include "session/loss.h"
#include "session/lz.h"
#include "session/netthread.h"
#include "session/packet.h"

namespace {

using zel::Bucket;
using zel::DownKey;
using zel::KeySchedule;
using zel::NumberExpect;

constexpr int kContinuesAll = 0xFFFF;
constexpr int kProvenKeys = 4;
constexpr int kRecordRuns = 6;
constexpr int kCandidates = 8;
constexpr int kCandidateRuns = 2;
// A run holds the pieces of the longest command at the smallest datagrams
// the client accepts (8,192 bytes in pieces of under 500) and the commands
// around it.
constexpr size_t kRunLinks = 64;
constexpr size_t kRunBytes = 64 * 1024;
// Datagrams of a sender not yet proven held back until the ones before
// them have come, as the render thread's reordering holds a record's.
constexpr int kCandidateSlots = KIV_NET_REORDER_SLOTS;
// States a candidate keeps of the keys it walked (as a record keeps of the
// keys it has not yet proven).
constexpr int kCandidateStates = 4;
constexpr uint32_t kReorderTicks = 9;
// A run is given up when nothing that followed on from it for this long
// carried evidence.
constexpr uint32_t kRunLifeTicks = 300;  // 3 s
// A run that continues the stream exactly and still waits after this long
// has its command numbers reported lost, as the loss of a datagram would be.
constexpr uint32_t kReportTicks = 10;  // 100 ms
constexpr int kMaxDatagramAhead = 32767;
// A datagram numbered 1 that comes while a record's numbering, which began
// after it, is no more than the reorder places past 1, is the sender's
// first datagram arriving late, not the sender starting over.
constexpr int kLateFirstPlaces = KIV_NET_REORDER_SLOTS + 1;
// The numbering a new sender starts in, and the window around a record's
// numbering that a new key's first command may carry.
constexpr uint32_t kNewSenderSpan = 1u << 16;
constexpr uint32_t kNewKeyBehind = 4095;
constexpr uint32_t kNewKeyAhead = 1u << 16;
// Commands a lost datagram may have carried, for the window of a datagram
// that follows a gap.
constexpr uint32_t kCommandsPerLost = 2048;
constexpr uint32_t kGapSpanMax = 1u << 23;

using zel::kCandidateScheduleCap;
using zel::kCandidateScheduleRefill;
using zel::kCandidateSeekCap;
using zel::kCandidateSeekRefill;
using zel::kRecordScheduleCap;
using zel::kRecordScheduleRefill;
using zel::kRecordSeekCap;
using zel::kRecordSeekRefill;
using zel::kStrangerScheduleCap;
using zel::kStrangerScheduleRefill;
using zel::kStrangerSeekCap;
using zel::kStrangerSeekRefill;
using zel::kKeyAheadCap;
using zel::kNewestAheadRefill;
using zel::kEarlierAheadRefill;
using zel::kSeekReach;
static_assert(zel::kScheduleCost == 100, "the schedule budgets count in hundredths of a schedule");

int ceil_log2(uint32_t v) {
  int n = 0;
  while ((uint64_t(1) << n) < v) ++n;
  return n;
}

// The evidence a run needs before it is taken: one bit more than a datagram
// taken alone, and two bits more for every doubling of the datagrams that
// claimed its end but did not follow on. A forger who tries the next link
// of a run again and again so has, over all its tries, less chance than one
// try at a run that dies at the first failing link would give it.
int run_needs(int threshold, int failures) {
  return threshold + 1 + (failures > 0 ? 2 * ceil_log2(uint32_t(failures) + 1) : 0);
}

// FNV-1a over a datagram: tells a copy of a datagram from another datagram
// that claims the same place.
uint64_t digest_of(const uint8_t* data, int length) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int k = 0; k < length; ++k) h = (h ^ data[k]) * 0x100000001B3ull;
  return h;
}

struct Datagram {
  KivNetHeader h{};
  uint32_t position = 0;
  uint32_t keyId = 0;
  const uint8_t* raw = nullptr;
  int rawLength = 0;
  const uint8_t* cipher = nullptr;
  int length = 0;
  mutable uint64_t digest = 0;
  mutable bool digested = false;
  uint64_t fingerprint() const {
    if (!digested) {
      digest = digest_of(raw, rawLength);
      digested = true;
    }
    return digest;
  }
};

Datagram parse(const uint8_t* data, int length) {
  Datagram d;
  kivNetHeaderGet(&d.h, data);
  d.position = zel::load_be32(data + KIV_NET_HEADER_SIZE);
  d.keyId = zel::load_be32(data + KIV_NET_HEADER_SIZE + 4);
  d.raw = data;
  d.rawLength = length;
  d.cipher = data + KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE;
  d.length = length - KIV_NET_HEADER_SIZE - KIV_NET_EXTENSION_SIZE;
  return d;
}

// When a datagram from a sender's address and port was last refused as not
// deciphering into its stream.
struct ForgedMark {
  bool seen = false;
  uint32_t tick = 0;
  bool recent(uint32_t now) const { return seen && now - tick < 100; }
};

// The place a datagram of a run took, and which datagram took it.
struct Claim {
  uint16_t seq = 0;
  uint32_t position = 0;
  uint32_t keyId = 0;
  int length = 0;
  uint64_t digest = 0;
};

// A run of datagrams that take up one after another, kept deciphered until
// their evidence is enough.
struct Run {
  bool used = false;
  bool newKey = false;      // proves a key (or a sender) rather than extending one
  bool inOrder = false;     // its first datagram came right after the last taken
  bool exactStart = false;  // ... at the key's frontier, its numbers known exactly
  bool reported = false;    // its command numbers were reported lost
  uint32_t keyId = 0;
  uint64_t master = 0;      // the master key its key came from
  uint16_t lastSeq = 0;
  uint32_t endPos = 0;
  Arc4State state{};        // the key's state at endPos
  unsigned char up[16] = {};  // newKey: the key's up key
  NumberExpect expect;      // what the next datagram must continue
  std::vector<uint8_t> held;  // the command held after the last datagram
  int bits = 0;
  int failures = 0;         // datagrams that claimed its end and did not follow on
  uint32_t born = 0;
  uint32_t gained = 0;      // when it last gained evidence: it lives kRunLifeTicks on from then
  size_t bytes = 0;
  std::vector<zel::TrustTake> links;
  std::vector<Claim> claims;

  void clear() {
    zel::secure_zero_obj(state);
    zel::secure_zero(up, sizeof up);
    if (!held.empty()) zel::secure_zero(held.data(), held.size());
    for (auto& l : links)
      if (!l.own.empty()) zel::secure_zero(l.own.data(), l.own.size());
    *this = Run{};
  }
  int needs() const { return run_needs(newKey ? zel::kProveBits : zel::kAcceptBits, failures); }
  bool claimed(const Datagram& d) const {
    for (const Claim& k : claims)
      if (k.seq == d.h.sequence && k.position == d.position && k.keyId == d.keyId && k.length == d.rawLength &&
          k.digest == d.fingerprint())
        return true;
    return false;
  }
};

// A datagram of a sender not yet proven, held back for reordering.
struct Held {
  bool used = false;
  bool checked = false;  // it checked on its own before it was held
  uint16_t seq = 0;
  uint32_t arrival = 0;
  std::vector<uint8_t> data;  // the datagram as it came
};

struct Candidate {
  bool used = false;
  sockaddr_storage peer{};
  uint32_t lastTick = 0;
  Bucket seek, schedules;
  Run runs[kCandidateRuns];
  Held held[kCandidateSlots];
  int heldCount = 0;
  // The states its last seeks reached under keys not yet proven, where a
  // walk stopped or a datagram that checked ended (a copy of a datagram,
  // another claim on its place, and the sender's next datagram cost no
  // walk; a walk toward a datagram far into a key goes on from where the
  // last one stopped).
  struct Seen {
    bool set = false;
    uint32_t keyId = 0;
    uint64_t master = 0;
    uint32_t use = 0;
    Arc4State state{};
  } seen[kCandidateStates];
  uint32_t seenClock = 0;
  // The farthest position a seek did not reach at once: the walk goes on
  // toward it with every pass of the render thread (trust_quiet).
  struct Want {
    bool set = false;
    uint32_t keyId = 0;
    uint64_t master = 0;
    uint32_t position = 0;
  } want;
  ForgedMark forged;
  void clear() {
    for (Run& r : runs) r.clear();
    for (Held& h : held) h.used = false;
    heldCount = 0;
    want = Want{};
    for (Seen& s : seen) {
      zel::secure_zero_obj(s.state);
      s.set = false;
    }
    forged = ForgedMark{};
    used = false;
  }
  int best() const {
    int b = -1;
    for (const Run& r : runs)
      if (r.used && r.bits > b) b = r.bits;
    return b;
  }
};

// A datagram deciphered and walked.
struct Checked {
  zel::EvidenceWalk w;
  int bits = 0;
  bool startLost = false;  // the rest of a command whose start is not at hand
  Arc4State after{};
  uint8_t* plain = nullptr;
  int length = 0;
  bool compressed = false;
  ~Checked() { zel::secure_zero_obj(after); }
};

bool same_sender(const sockaddr_storage& a, const sockaddr_storage* b) {
  if (a.ss_family != b->ss_family) return false;
  if (a.ss_family == AF_INET) {
    sockaddr_in x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
  }
  sockaddr_in6 x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 && x.sin6_port == y.sin6_port;
}

}  // namespace

// The model's part of a record.
struct KivNetTrust {
  DownKey keys[kProvenKeys];
  uint32_t provenCount = 0;  // keys proven so far (each key's order below)
  uint32_t provenOrder[kProvenKeys] = {};
  NumberExpect expect;  // after the last datagram taken (the held flags: conn->contBuf's)
  Bucket seek, schedules;
  // Walking a key new to the record toward a datagram's position: as much
  // as the newest key's walk ahead (a new key whose first datagrams were
  // lost is caught up as a proven one is after a loss), kept apart from
  // seek, which pays the proven keys' seeks.
  Bucket newKeySeek;
  // The farthest position of a key not yet proven that a seek did not
  // reach at once: the walk goes on toward it with every pass of the
  // render thread (trust_quiet).
  struct Want {
    bool set = false;
    uint32_t keyId = 0;
    uint64_t master = 0;
    uint32_t position = 0;
  } want;
  Run runs[kRecordRuns];
  // Schedules made ready for the key ids a server is likely to take next:
  // the one after the last proven, and after a renewal of the master key
  // the last proven one again (under the new key). A server that takes one
  // of them finds it ready, whatever others spent of the record's budget
  // for schedules.
  uint32_t lastProven = 0;
  uint64_t readyMaster = 0;
  KeySchedule ready[2];
  // States reached from the start of keys not yet proven (a copy of a new
  // key's datagram, or another claim on its place, costs no walk).
  struct Reached {
    bool set = false;
    uint32_t keyId = 0;
    uint64_t master = 0;
    uint32_t use = 0;
    Arc4State state{};
  } reached[4];
  uint32_t reachedClock = 0;
  // Whether the record's numbering began with datagram 1 (its proof, or
  // the sender starting over).
  bool fromFirst = true;
  // Where datagrams held back for reordering ended (the numbering after
  // them, when they ended on a command's end): the one that follows such a
  // datagram is checked against it, its number exactly.
  struct HeldEnd {
    bool set = false;
    uint16_t seq = 0;
    uint32_t keyId = 0;
    uint64_t master = 0;
    uint32_t endPos = 0;
    uint32_t last = 0;
    uint32_t epoch = 0;
  } heldEnds[2 * KIV_NET_REORDER_SLOTS];
  int heldEndNext = 0;
  ForgedMark forged;
  ~KivNetTrust() {
    for (Reached& r : reached) zel::secure_zero_obj(r.state);
    for (DownKey& k : keys) zel::down_key_clear(k);
    for (Run& r : runs) r.clear();
    for (KeySchedule& s : ready) zel::key_schedule_clear(s);
  }
};

// The model's part of a circuit: senders not yet proven, key schedules, and
// the render thread's scratch.
struct KivNetTrustCircuit {
  Candidate candidates[kCandidates];
  zel::KeySchedules schedules;
  Bucket seek, scheduleBudget;
  uint32_t logTick = 0;
  uint32_t unlogged = 0;
  ForgedMark* current = nullptr;  // the sender's whose datagram is being checked
  uint8_t cipher[KIV_NET_DATAGRAM_MAX];
  uint8_t plain[KIV_NET_DECOMP_MAX];
  uint8_t literal[KIV_NET_DECOMP_MAX];
  uint8_t spare[KIV_NET_DATAGRAM_MAX];  // a held datagram while it is processed
  ~KivNetTrustCircuit() {
    for (Candidate& c : candidates) c.clear();
    zel::secure_zero(cipher, sizeof cipher);
    zel::secure_zero(plain, sizeof plain);
  }
};

namespace zel {
namespace {

KivNetTrustCircuit* circuit_of(KivNet* net) {
  if (!net->trustCircuit) {
    // Not value-initialised: its scratch and the datagrams it holds back are
    // written before they are read.
    auto* c = new (std::nothrow) KivNetTrustCircuit;
    if (!c) return nullptr;
    const uint32_t now = kivNetTicks();
    c->seek.init(kStrangerSeekCap, kStrangerSeekRefill, now);
    c->scheduleBudget.init(kStrangerScheduleCap, kStrangerScheduleRefill, now);
    net->trustCircuit = c;
  }
  return net->trustCircuit;
}

KivNetTrust* record_of(KivNetConn* conn) {
  if (!conn->trust) {
    auto* t = new (std::nothrow) KivNetTrust;
    if (!t) return nullptr;
    const uint32_t now = kivNetTicks();
    t->seek.init(kRecordSeekCap, kRecordSeekRefill, now);
    t->newKeySeek.init(kKeyAheadCap, kNewestAheadRefill, now);
    t->schedules.init(kRecordScheduleCap, kRecordScheduleRefill, now);
    // A new record's numbering: the window a new sender starts in.
    t->expect.exact = false;
    t->expect.lo = 0;
    t->expect.span = kNewSenderSpan;
    t->expect.windowBits = window_bits(uint64_t(kNewSenderSpan) + 1);
    conn->trust = t;
  }
  return conn->trust;
}

// Drops a datagram that was not taken. At most one log line a second says
// how many went. What a server's own stream brings now and then (a copy of
// a datagram, one that came too late, the rest of a command whose start was
// lost) is told apart from what does not decipher into the stream at all.
enum class Why { Forged, Stream };
bool refuse(KivNet* net, const char* why, uint32_t keyId, uint32_t position, Why kind = Why::Forged) {
  __atomic_add_fetch(&net->cipherDrops, 1, __ATOMIC_RELEASE);
  if (kind == Why::Stream) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Datagram dropped (key id %u, position %u): %s", unsigned(keyId),
           unsigned(position), why);
    return false;
  }
  KivNetTrustCircuit* c = net->trustCircuit;
  const uint32_t now = kivNetTicks();
  if (c && c->current) {
    c->current->seen = true;
    c->current->tick = now;
  }
  if (c && now - c->logTick < 100) {
    c->unlogged++;
    return false;
  }
  const uint32_t before = c ? c->unlogged : 0;
  if (c) {
    c->logTick = now;
    c->unlogged = 0;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING,
         "Dropping an enciphered datagram (key id %u, position %u): %s (%u more dropped before it)",
         unsigned(keyId), unsigned(position), why, unsigned(before));
  return false;
}

// While a sender's datagram is checked, refusals of it mark the sender.
struct Checking {
  KivNetTrustCircuit* c;
  Checking(KivNetTrustCircuit* circuit, ForgedMark* mark) : c(circuit) { c->current = mark; }
  ~Checking() { c->current = nullptr; }
  Checking(const Checking&) = delete;
  Checking& operator=(const Checking&) = delete;
};

bool plausible(const uint8_t* data, int length) {
  if (length <= KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE || length > KIV_NET_DATAGRAM_MAX) return false;
  const uint16_t flags = load_be16(data + 14);
  const uint16_t need = KIV_FLAG_EXTENSION | KIV_FLAG_ENCIPHERED;
  return (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID && (flags & need) == need &&
         load_be32(data + KIV_NET_HEADER_SIZE + 4) != 0;
}

// Deciphers the payload with a copy of state (at the payload's position),
// expands it and walks its commands. False when it does not frame (out
// says whether it was the rest of a command with nothing held to join).
bool check(KivNetTrustCircuit& c, const KivNetHeader& h, const uint8_t* cipher, int n, const Arc4State& state,
           const uint8_t* held, int heldLength, const NumberExpect& expect, Checked& out) {
  std::memcpy(c.cipher, cipher, size_t(n));
  out.after = state;
  arc4(c.cipher, n, &out.after);
  const uint8_t* literal = nullptr;
  int lzBits = 0;
  if (h.flags & KIV_FLAG_COMPRESSED) {
    const int r = lz_decode_marked(c.cipher, n, c.plain, KIV_NET_DECOMP_MAX, c.literal);
    if (r < 0) return false;
    out.plain = c.plain;
    out.length = r;
    out.compressed = true;
    literal = c.literal;
    if (r > 0) lzBits = kLzFrameBits;
  } else {
    out.plain = c.cipher;
    out.length = n;
  }
  const int cont = out.length == 0 ? kContinuesAll : h.contLength;
  if (cont == kContinuesAll && heldLength <= 0) {
    out.startLost = true;
    return false;
  }
  out.w = walk_evidence(out.plain, out.length, cont, literal, held, heldLength, expect);
  if (!out.w.consistent) return false;
  out.bits = out.w.bits + lzBits;
  return true;
}

// The expectation after a datagram walked as w against e.
NumberExpect expect_after(const NumberExpect& e, const EvidenceWalk& w) {
  NumberExpect n = e;
  n.last = w.last;
  n.epoch = w.epoch;
  n.exact = w.exact;
  n.heldUnnumbered = w.heldUnnumbered;
  n.heldReplay = w.heldReplay;
  return n;
}

// The held command after a datagram: what it continued, or what it began.
void hold_after(std::vector<uint8_t>& held, const Checked& ck) {
  if (ck.w.heldAll) {
    held.insert(held.end(), ck.plain, ck.plain + ck.length);
    return;
  }
  if (!held.empty()) secure_zero(held.data(), held.size());
  held.clear();
  if (ck.w.heldFrom >= 0) held.assign(ck.plain + ck.w.heldFrom, ck.plain + ck.length);
}

TrustTake take_of(const KivNetHeader& h, const Checked& ck, bool copy) {
  TrustTake t;
  t.h = h;
  t.length = ck.length;
  t.compressed = ck.compressed;
  if (copy) {
    t.own.assign(ck.plain, ck.plain + ck.length);
    t.payload = t.own.data();
  } else {
    t.payload = ck.plain;
  }
  return t;
}

// Adds a checked datagram to the end of run r. False when the run would
// grow past its bounds.
bool extend(Run& r, const Datagram& d, const Checked& ck) {
  if (r.links.size() >= kRunLinks || r.bytes + size_t(ck.length) > kRunBytes) return false;
  r.links.push_back(take_of(d.h, ck, true));
  r.claims.push_back(Claim{d.h.sequence, d.position, d.keyId, d.rawLength, d.fingerprint()});
  r.bytes += size_t(ck.length);
  r.lastSeq = d.h.sequence;
  r.endPos = d.position + uint32_t(d.length);
  r.state = ck.after;
  r.expect = expect_after(r.expect, ck.w);
  hold_after(r.held, ck);
  r.bits += ck.bits;
  if (ck.bits > 0) r.gained = kivNetTicks();
  return true;
}

// A free run, or the one with the fewest bits when it has fewer than bits
// (null: no room).
Run* room(Run* runs, int count, int bits) {
  Run* weakest = nullptr;
  for (int k = 0; k < count; ++k) {
    if (!runs[k].used) return &runs[k];
    if (!weakest || runs[k].bits < weakest->bits) weakest = &runs[k];
  }
  if (weakest && weakest->bits < bits) {
    weakest->clear();
    return weakest;
  }
  return nullptr;
}

void expire(Run* runs, int count, uint32_t now) {
  for (int k = 0; k < count; ++k)
    if (runs[k].used && now - runs[k].gained > kRunLifeTicks) runs[k].clear();
}

// Whether d is a copy of a datagram that a run holds.
bool held_copy(const Run* runs, int count, const Datagram& d) {
  for (int k = 0; k < count; ++k)
    if (runs[k].used && runs[k].claimed(d)) return true;
  return false;
}

bool ends_run(const Run& r, const Datagram& d) {
  return r.used && r.keyId == d.keyId && d.h.sequence == uint16_t(r.lastSeq + 1) && d.position == r.endPos;
}

bool any_run_ended_by(const Run* runs, int count, const Datagram& d) {
  for (int k = 0; k < count; ++k)
    if (ends_run(runs[k], d)) return true;
  return false;
}

enum class Follow { None, Refused, Waiting, Ready, Ambiguous };

// d takes up where one or more runs ended: each such run is tried. A run it
// does not follow on from counts a failure (and so needs more evidence); a
// run it follows on from grows by it. Two different runs that d follows on
// from are two accounts of one stretch of the stream (a datagram that is
// not the server's took a place of its own in one of them, where nothing
// can tell the two apart): neither is believed. ready: the run that now has
// the evidence it needs.
Follow follow(KivNetTrustCircuit& c, Run* runs, int count, const Datagram& d, Run** ready) {
  int matched = 0;
  Run* grown = nullptr;
  int passed = 0;
  for (int k = 0; k < count; ++k) {
    Run& r = runs[k];
    if (!ends_run(r, d)) continue;
    ++matched;
    Checked ck;
    if (!check(c, d.h, d.cipher, d.length, r.state, r.held.data(), int(r.held.size()), r.expect, ck)) {
      r.failures++;
      continue;
    }
    if (!extend(r, d, ck)) {
      r.clear();
      continue;
    }
    ++passed;
    grown = &r;
  }
  if (matched == 0) return Follow::None;
  if (passed == 0) return Follow::Refused;
  if (passed > 1) {
    for (int k = 0; k < count; ++k)
      if (runs[k].used && runs[k].lastSeq == d.h.sequence && runs[k].endPos == d.position + uint32_t(d.length) &&
          runs[k].keyId == d.keyId)
        runs[k].clear();
    return Follow::Ambiguous;
  }
  if (grown->bits >= grown->needs()) {
    *ready = grown;
    return Follow::Ready;
  }
  return Follow::Waiting;
}

// A run begins with the checked datagram d (checked against e, with held
// the command held before it; up: its key's up key when the key is new).
// Null when there is no room (nothing kept).
Run* begin_run(Run* runs, int count, const Datagram& d, const Checked& ck, const NumberExpect& e,
               const unsigned char up[16], uint64_t master, bool newKey, bool inOrder, bool exactStart,
               const uint8_t* held, int heldLength, uint32_t now) {
  Run* r = room(runs, count, ck.bits);
  if (!r) return nullptr;
  r->used = true;
  r->newKey = newKey;
  r->inOrder = inOrder;
  r->exactStart = exactStart;
  r->keyId = d.keyId;
  r->master = master;
  r->born = now;
  r->gained = now;
  r->expect = e;
  std::memcpy(r->up, up, 16);
  if (heldLength > 0) r->held.assign(held, held + heldLength);
  if (!extend(*r, d, ck)) {
    r->clear();
    return nullptr;
  }
  return r;
}

NumberExpect gap_window(NumberExpect e, int ahead) {
  const uint64_t lost = ahead > 1 ? uint64_t(ahead - 1) : 1;
  uint64_t span = lost * kCommandsPerLost;
  if (span > kGapSpanMax) span = kGapSpanMax;
  e.exact = false;
  e.lo = e.last;
  e.span = uint32_t(span);
  e.windowBits = window_bits(span + 1);
  return e;
}

// Any first number, credited nothing: a datagram held back is checked
// against the numbering taken so far, though the datagrams held before it
// may carry the numbering on by more than any window (it is credited what
// its own further commands prove).
NumberExpect any_number(NumberExpect e) {
  e.exact = false;
  e.lo = e.last;
  e.span = kCmdSeqMask;
  e.windowBits = 0;
  return e;
}

// ahead: the datagrams since the last taken (what was lost before the new
// key's datagram may have carried the numbering further on).
NumberExpect new_key_window(NumberExpect e, int ahead) {
  uint64_t forward = ahead > 1 ? uint64_t(ahead - 1) * kCommandsPerLost : 0;
  if (forward > kGapSpanMax) forward = kGapSpanMax;
  if (forward < kNewKeyAhead) forward = kNewKeyAhead;
  e.exact = false;
  e.lo = (e.last - kNewKeyBehind) & kCmdSeqMask;
  e.span = uint32_t(kNewKeyBehind + forward);
  e.windowBits = window_bits(uint64_t(e.span) + 1);
  return e;
}

NumberExpect new_sender_expect() {
  NumberExpect e;
  e.last = 0;
  e.epoch = 1;
  e.exact = false;
  e.lo = 0;
  e.span = kNewSenderSpan;
  e.windowBits = window_bits(uint64_t(kNewSenderSpan) + 1);
  return e;
}

// A new sender whose first command number lies beyond the window a new
// sender starts in (one that was sending for long before its datagrams
// could be checked: its first ones were lost, or a renewal of the master
// key came first). Such a number is charged what the window would have
// credited, so that either way a datagram of random bytes reaches a sum
// of bits no more often than the sum says.
NumberExpect new_sender_anywhere() {
  NumberExpect e = new_sender_expect();
  e.span = kCmdSeqMask;
  e.windowBits = -window_bits(uint64_t(kNewSenderSpan) + 1);
  return e;
}

// A new sender's datagram (at, its keystream there) checked: its first
// number in the window a new sender starts in, or else anywhere. e: the
// expectation it was checked against.
bool check_new_sender(KivNetTrustCircuit& c, const Datagram& d, const Arc4State& at, NumberExpect& e,
                      Checked& ck) {
  e = new_sender_expect();
  if (check(c, d.h, d.cipher, d.length, at, nullptr, 0, e, ck)) return true;
  if (ck.startLost || !ck.w.windowMissed) return false;
  e = new_sender_anywhere();
  return check(c, d.h, d.cipher, d.length, at, nullptr, 0, e, ck);
}

// ---- Records' keys

int find_key(const KivNetTrust* t, uint32_t keyId, uint64_t master) {
  for (int k = 0; k < kProvenKeys; ++k)
    if (t->keys[k].id == keyId && keyId != 0 && t->keys[k].master == master) return k;
  return -1;
}

// A key of that id the record proved under an earlier master key (the
// latest proven of them), or -1.
int find_earlier_key(const KivNetTrust* t, uint32_t keyId, uint64_t master) {
  int found = -1;
  for (int k = 0; k < kProvenKeys; ++k)
    if (t->keys[k].id == keyId && keyId != 0 && t->keys[k].master != master &&
        (found < 0 || t->provenOrder[k] > t->provenOrder[found]))
      found = k;
  return found;
}

// Makes (master, keyId) a proven key of t with its state at state (a free
// slot, or the least recently used key's).
int install_key(KivNetTrust* t, uint32_t keyId, uint64_t master, const Arc4State& state, const unsigned char up[16],
                uint32_t now) {
  int slot = 0;
  for (int k = 0; k < kProvenKeys; ++k) {
    if (t->keys[k].id == 0) {
      slot = k;
      break;
    }
    if (now - t->keys[k].lastUse > now - t->keys[slot].lastUse) slot = k;
  }
  down_key_clear(t->keys[slot]);
  DownKey& key = t->keys[slot];
  key.id = keyId;
  key.master = master;
  key.state = state;
  key.lastUse = now;
  // Its own budget for walking ahead: a full one (a new key's catch-up is
  // not kept waiting by what others made an earlier key walk). The newest
  // key refills it as fast as a catch-up from the largest loss needs; the
  // keys before it, whose streams have moved on, slowly.
  key.ahead_budget.init(kKeyAheadCap, kNewestAheadRefill, now);
  std::memcpy(key.upKey, up, 16);
  t->provenOrder[slot] = ++t->provenCount;
  for (int k = 0; k < kProvenKeys; ++k)
    if (k != slot && t->keys[k].id != 0) t->keys[k].ahead_budget.perTick = kEarlierAheadRefill;
  return slot;
}

// How far ahead of key k's frontier a datagram under it may lie: the reach
// of a seek for the newest key proven; for an earlier one, whose stream
// ended when the sender went on to a newer key, only what a late datagram
// of it can be (within kFirstPositionMax of where it ended).
uint32_t key_reach(const KivNetTrust* t, int k) {
  for (int j = 0; j < kProvenKeys; ++j)
    if (t->keys[j].id != 0 && t->provenOrder[j] > t->provenOrder[k]) return kFirstPositionMax;
  return kSeekReach;
}

// Whether position lies ahead of the newest key's frontier (slot k) beyond
// the reach of a seek from it: the stream went on past a second loss while
// nothing was taken after the first. Such a datagram is checked as the
// start of a key new to the record, from the farthest state walked ahead
// (proven afresh, with kProveBits).
bool beyond_reach(const KivNetTrust* t, int k, uint32_t position) {
  const uint32_t ahead = down_ahead_of(t->keys[k], position);
  return key_reach(t, k) == kSeekReach && ahead > kSeekReach && ahead < 0x80000000u;
}

// Clears a schedule made on the stack when it goes out of scope.
struct Wiped {
  KeySchedule& s;
  ~Wiped() { key_schedule_clear(s); }
};

// The key of slot k as a schedule that starts where the farthest walk ahead
// of its frontier stopped.
void beyond_schedule(const KivNetTrust* t, int k, KeySchedule& out) {
  const DownKey& key = t->keys[k];
  out.keyId = key.id;
  out.master = key.master;
  zel::down_farthest(key, out.down);
  std::memcpy(out.up, key.upKey, 16);
}

// Whether position of a key not yet proven (schedule ks) lies within the
// reach of a seek: from its start, or from the farthest state reached in it.
bool new_key_within_reach(const KivNetTrust* t, const KeySchedule& ks, uint32_t position) {
  uint32_t base = down_position(ks.down);
  if (position - base <= kSeekReach) return true;
  for (const auto& r : t->reached)
    if (r.set && r.keyId == ks.keyId && r.master == ks.master && down_position(r.state) - base < 0x80000000u &&
        down_position(r.state) > base)
      base = down_position(r.state);
  return position - base <= kSeekReach;
}

// The schedules ready for the ids a server is likely to take next under the
// master key as it stands: made once for each key proven and once for each
// renewal of the master key.
void ready_after_proof(KivNetTrust* t, uint32_t keyId) {
  t->lastProven = keyId;
  key_schedule_clear(t->ready[1]);
  if (keyId + 1 == 0 || !key_schedule_make(t->ready[0], keyId + 1)) key_schedule_clear(t->ready[0]);
  t->readyMaster = t->ready[0].master;
}

void ready_after_renewal(KivNetTrust* t, uint64_t master) {
  if (t->lastProven == 0 || t->readyMaster == master) return;
  if (t->lastProven + 1 == 0 || !key_schedule_make(t->ready[0], t->lastProven + 1)) key_schedule_clear(t->ready[0]);
  if (!key_schedule_make(t->ready[1], t->lastProven)) key_schedule_clear(t->ready[1]);
  t->readyMaster = master;
}

const KeySchedule* ready_schedule(const KivNetTrust* t, uint32_t keyId, uint64_t master) {
  for (const KeySchedule& s : t->ready)
    if (s.keyId == keyId && keyId != 0 && s.master == master) return &s;
  return nullptr;
}

// Keeps state of the key not yet proven (schedule ks) among those reached:
// where a datagram that checked ends is where the sender's next one starts.
void note_reached(KivNetTrust* t, const KeySchedule& ks, const Arc4State& state) {
  KivNetTrust::Reached* slot = &t->reached[0];
  for (auto& r : t->reached) {
    if (r.set && r.keyId == ks.keyId && r.master == ks.master && r.state.position == state.position) {
      r.use = ++t->reachedClock;
      return;
    }
    if (!r.set || (slot->set && r.use < slot->use)) slot = &r;
  }
  slot->set = true;
  slot->keyId = ks.keyId;
  slot->master = ks.master;
  slot->state = state;
  slot->use = ++t->reachedClock;
}

// The state of a key not yet proven (schedule ks) at position (at most
// kSeekReach into the key): from a state reached before when one lies on
// the way, else from the start; paid from the record's budget for new keys,
// at most kSeekMaxWalk steps a datagram (a walk that stops short is kept,
// and the next datagram goes on from it).
bool new_key_seek(KivNet* net, KivNetTrust* t, const KeySchedule& ks, uint32_t position, uint32_t now,
                  Arc4State& out) {
  const KivNetTrust::Reached* from = nullptr;
  for (const auto& r : t->reached)
    if (r.set && r.keyId == ks.keyId && r.master == ks.master && down_position(r.state) <= position &&
        (!from || down_position(r.state) > down_position(from->state)))
      from = &r;
  out = from && down_position(from->state) >= down_position(ks.down) ? from->state : ks.down;
  uint32_t steps = position - down_position(out);
  if (steps == 0) return true;
  if (steps > kSeekMaxWalk) steps = kSeekMaxWalk;
  if (steps < position - down_position(out) || t->newKeySeek.available(now) < steps) {
    // Not there at once: the walk goes on toward the farthest such position.
    KivNetTrust::Want& w = t->want;
    if (!w.set || w.keyId != ks.keyId || w.master != ks.master || position > w.position) w = {true, ks.keyId, ks.master, position};
  }
  if (!t->newKeySeek.take(steps, now)) return false;
  arc4_forward(&out, steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
  note_reached(t, ks, out);
  return down_position(out) == position;
}

// The walk toward the position of a key not yet proven that a seek did not
// reach goes on from the farthest state reached on the way, as far as the
// record's budget for new keys pays (at most kWalkOnMax steps a pass).
void new_key_walk_on(KivNet* net, KivNetTrust* t, uint32_t now) {
  KivNetTrust::Want& w = t->want;
  if (!w.set) return;
  const KivNetTrust::Reached* from = nullptr;
  for (const auto& r : t->reached)
    if (r.set && r.keyId == w.keyId && r.master == w.master && down_position(r.state) <= w.position &&
        (!from || down_position(r.state) > down_position(from->state)))
      from = &r;
  const int k = find_key(t, w.keyId, w.master);
  if (!from || w.master != session_master_tag() || (k >= 0 && !beyond_reach(t, k, w.position)) ||
      down_position(from->state) == w.position) {
    w.set = false;
    return;
  }
  const uint32_t left = w.position - down_position(from->state);
  const uint32_t steps = std::min({left, kWalkOnMax, t->newKeySeek.available(now)});
  if (steps == 0) return;
  t->newKeySeek.spend(steps);
  Arc4State s = from->state;
  arc4_forward(&s, steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
  KeySchedule ks;  // only its key id and master key name the state
  ks.keyId = w.keyId;
  ks.master = w.master;
  note_reached(t, ks, s);
  secure_zero_obj(s);
  if (steps == left) w.set = false;
}

// The record sends under key (the up direction follows the newest key
// proven; a late datagram of an earlier key does not take it back).
void use_key(KivNet* net, KivNetConn* conn, const KivNetTrust* t, int slot) {
  for (int k = 0; k < kProvenKeys; ++k)
    if (t->keys[k].id != 0 && t->provenOrder[k] > t->provenOrder[slot]) return;
  const DownKey& key = t->keys[slot];
  KivLock down(net->downLock);
  KivLock up(net->upLock);
  if (conn->keyId == key.id && conn->upMaster == key.master) return;
  // A fresh state for the key: the up keystream of the key id goes on from
  // the highest position it ever reached under that master key
  // (session/upkeys.h).
  arc4_prepare_key(key.upKey, 16, &conn->up);
  conn->keyId = key.id;
  conn->upMaster = key.master;
}

// Every run of a record goes once a datagram was taken: they were walked
// against what the record had taken before.
void drop_runs(KivNetTrust* t) {
  for (Run& r : t->runs) r.clear();
}

// The record takes what was checked under (master, keyId), whose state now
// stands at state (the end of it): a key new to the record becomes one of
// its proven keys (the next id's schedule made ready), the numbering goes
// on from expect, the up direction follows the newest key, and the record
// is proven.
void take_key(KivNet* net, KivNetConn* conn, KivNetTrust* t, uint32_t keyId, uint64_t master, const Arc4State& state,
              const unsigned char up[16], const NumberExpect& expect, uint32_t now) {
  drop_runs(t);
  int k = find_key(t, keyId, master);
  if (k < 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Key id %u proven", unsigned(keyId));
    k = install_key(t, keyId, master, state, up, now);
    ready_after_proof(t, keyId);
  } else {
    down_key_advance(t->keys[k], state);
  }
  t->keys[k].lastUse = now;
  t->expect = expect;
  use_key(net, conn, t, k);
  net_conn_set_keyed(conn);
}

// Hands a run to the render thread to take, the key it was under becoming
// (or staying) a proven key of the record.
void release(KivNet* net, KivNetConn* conn, KivNetTrust* t, Run& r, TrustRelease& out, uint32_t now) {
  Run run = std::move(r);
  r = Run{};
  take_key(net, conn, t, run.keyId, run.master, run.state, run.up, run.expect, now);
  out.takes = std::move(run.links);
  run.links.clear();
  run.clear();
}

// ---- Senders not yet proven

Candidate* candidate_for(KivNetTrustCircuit* c, const sockaddr_storage* from, uint32_t now) {
  Candidate* pick = nullptr;
  for (Candidate& e : c->candidates) {
    if (e.used && same_sender(e.peer, from)) {
      e.lastTick = now;
      return &e;
    }
    if (!e.used) {
      if (!pick || pick->used) pick = &e;
      continue;
    }
    // The one with the least evidence goes first, then the longest quiet.
    if (!pick || (pick->used && (e.best() < pick->best() ||
                                 (e.best() == pick->best() && now - e.lastTick > now - pick->lastTick))))
      pick = &e;
  }
  pick->clear();
  pick->used = true;
  pick->peer = *from;
  pick->lastTick = now;
  pick->seek.init(kCandidateSeekCap, kCandidateSeekRefill, now);
  pick->schedules.init(kCandidateScheduleCap, kCandidateScheduleRefill, now);
  return pick;
}

// Keeps state of key schedule ks among the candidate's states.
void candidate_note(Candidate* cand, const KeySchedule& ks, const Arc4State& state) {
  Candidate::Seen* slot = &cand->seen[0];
  for (Candidate::Seen& s : cand->seen) {
    if (s.set && s.keyId == ks.keyId && s.master == ks.master && s.state.position == state.position) {
      s.use = ++cand->seenClock;
      return;
    }
    if (!s.set || (slot->set && s.use < slot->use)) slot = &s;
  }
  slot->set = true;
  slot->keyId = ks.keyId;
  slot->master = ks.master;
  slot->state = state;
  slot->use = ++cand->seenClock;
}

// The state of key schedule ks at position (at most kSeekReach into the
// key) for a sender not yet proven: from the nearest state it reached
// before on the way, else from the start; paid from its budget and the
// one all candidates share, at most kSeekMaxWalk steps a datagram. A walk
// the budgets cannot pay in full goes as far as they pay and is kept: the
// sender's next datagrams go on from it (false until position is reached).
bool candidate_seek(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, const KeySchedule& ks, uint32_t position,
                    uint32_t now, Arc4State& out) {
  const Candidate::Seen* from = nullptr;
  for (const Candidate::Seen& s : cand->seen)
    if (s.set && s.keyId == ks.keyId && s.master == ks.master && down_position(s.state) <= position &&
        (!from || down_position(s.state) > down_position(from->state)))
      from = &s;
  out = from ? from->state : ks.down;
  const uint32_t want = position - down_position(out);
  if (want == 0) return true;
  uint32_t steps = std::min({want, kSeekMaxWalk, cand->seek.available(now), c->seek.available(now)});
  if (steps < want) {
    // Not there at once: the walk goes on toward the farthest such position.
    Candidate::Want& w = cand->want;
    if (!w.set || w.keyId != ks.keyId || w.master != ks.master || position > w.position) w = {true, ks.keyId, ks.master, position};
  }
  if (steps == 0) return false;
  cand->seek.spend(steps);
  c->seek.spend(steps);
  arc4_forward(&out, steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
  candidate_note(cand, ks, out);
  return steps == want;
}

// The walk toward the position a seek of the candidate did not reach goes
// on from the farthest state on the way, as far as its budgets pay (at
// most kWalkOnMax steps a pass).
void candidate_walk_on(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, uint32_t now) {
  Candidate::Want& w = cand->want;
  if (!w.set) return;
  const Candidate::Seen* from = nullptr;
  for (const Candidate::Seen& s : cand->seen)
    if (s.set && s.keyId == w.keyId && s.master == w.master && down_position(s.state) <= w.position &&
        (!from || down_position(s.state) > down_position(from->state)))
      from = &s;
  if (!from || w.master != session_master_tag() || down_position(from->state) == w.position) {
    w.set = false;
    return;
  }
  const uint32_t left = w.position - down_position(from->state);
  const uint32_t steps = std::min({left, kWalkOnMax, cand->seek.available(now), c->seek.available(now)});
  if (steps == 0) return;
  cand->seek.spend(steps);
  c->seek.spend(steps);
  Arc4State s = from->state;
  arc4_forward(&s, steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
  KeySchedule ks;  // only its key id and master key name the state
  ks.keyId = w.keyId;
  ks.master = w.master;
  candidate_note(cand, ks, s);
  secure_zero_obj(s);
  if (steps == left) w.set = false;
}

// A datagram ahead of its turn that cannot be checked within the budgets
// now is held as one that could not be checked (it gives way to those that
// could while datagrams that are not the sender's keep coming).
TrustHold unpaid(KivNet*, const Datagram&) { return TrustHold::Unchecked; }

// Whether a datagram of a sender not yet proven may be held back (HOLDING
// in session/trust.h): checked as the start of a run.
TrustHold candidate_hold(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, const Datagram& d, uint32_t now) {
  if (held_copy(cand->runs, kCandidateRuns, d)) {
    refuse(net, "a copy of a datagram already held", d.keyId, d.position, Why::Stream);
    return TrustHold::Refused;
  }
  if (d.position > kSeekReach) {
    refuse(net, "too far into a key not proven", d.keyId, d.position);
    return TrustHold::Refused;
  }
  const KeySchedule* ks =
      key_schedule(c->schedules, d.keyId, session_master_tag(), cand->schedules, &c->scheduleBudget, now);
  if (!ks) return unpaid(net, d);
  Arc4State at;
  const bool sought = candidate_seek(net, c, cand, *ks, d.position, now, at);
  if (!sought) {
    secure_zero_obj(at);
    return unpaid(net, d);
  }
  Checked ck;
  NumberExpect e;
  const bool ok = check_new_sender(*c, d, at, e, ck);
  secure_zero_obj(at);
  if (ok) candidate_note(cand, *ks, ck.after);
  if (ok) return ck.bits >= kHoldBits ? TrustHold::Checked : TrustHold::Unchecked;
  if (ck.startLost) return TrustHold::Unchecked;
  refuse(net, "does not decipher into commands that follow on", d.keyId, d.position);
  return TrustHold::Refused;
}

// One datagram of a sender not yet proven, in its turn: it grows one of the
// sender's runs or begins one. The run that proves the sender, or null.
Run* candidate_take(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, const Datagram& d, uint32_t now) {
  if (held_copy(cand->runs, kCandidateRuns, d)) {
    refuse(net, "a copy of a datagram already held", d.keyId, d.position, Why::Stream);
    return nullptr;
  }
  // A datagram that follows on from none of the runs whose end it claims
  // may still begin a run of its own (a datagram that took its place in
  // them was not the sender's).
  Run* ready = nullptr;
  switch (follow(*c, cand->runs, kCandidateRuns, d, &ready)) {
    case Follow::Ready:
      return ready;
    case Follow::Waiting:
      return nullptr;
    case Follow::Ambiguous:
      refuse(net, "two different datagrams claim one place in the stream: neither is taken", d.keyId, d.position);
      return nullptr;
    case Follow::Refused:
    case Follow::None:
      break;
  }
  // The start of a run: as far into the key as a seek reaches (the first
  // datagrams of the sender's key may have been lost).
  if (d.position > kSeekReach) {
    refuse(net, "too far into a key not proven", d.keyId, d.position);
    return nullptr;
  }
  const uint64_t master = session_master_tag();
  const KeySchedule* ks = key_schedule(c->schedules, d.keyId, master, cand->schedules, &c->scheduleBudget, now);
  if (!ks) {
    refuse(net, "no key schedule (no master key, or over the budget)", d.keyId, d.position);
    return nullptr;
  }
  Arc4State at;
  if (!candidate_seek(net, c, cand, *ks, d.position, now, at)) {
    secure_zero_obj(at);
    refuse(net, "seek beyond the budget", d.keyId, d.position);
    return nullptr;
  }
  Checked ck;
  NumberExpect e;
  const bool ok = check_new_sender(*c, d, at, e, ck);
  secure_zero_obj(at);
  if (!ok) {
    if (ck.startLost)
      refuse(net, "the rest of a command whose start did not come", d.keyId, d.position, Why::Stream);
    else
      refuse(net, "does not decipher into commands that follow on", d.keyId, d.position);
    return nullptr;
  }
  Run* r = begin_run(cand->runs, kCandidateRuns, d, ck, e, ks->up, ks->master, true, false, false, nullptr, 0, now);
  if (!r) {
    refuse(net, "no room for another run", d.keyId, d.position);
    return nullptr;
  }
  return r->bits >= kProveBits ? r : nullptr;  // a datagram that proves the sender alone
}

// A candidate's runs past their life, and those under an earlier master
// key (a sender not proven by a renewal is proven under the new key alone:
// they could only keep the room its new runs need).
void expire_candidate(Candidate* cand, uint32_t now) {
  expire(cand->runs, kCandidateRuns, now);
  const uint64_t master = session_master_tag();
  for (Run& r : cand->runs)
    if (r.used && r.master != master) r.clear();
}

// Whether a datagram of a sender not yet proven is taken at once rather
// than held back: the first of its stream or of its key, or the one that
// follows a run of the sender's.
bool due_now(const Candidate* cand, const Datagram& d) {
  return d.h.sequence == 1 || d.position == 0 || any_run_ended_by(cand->runs, kCandidateRuns, d);
}

// The held datagram to take next: one that follows a run, else (when time
// is up for the oldest at clock, or room is needed) the earliest in
// sequence.
int next_held(const Candidate* cand, uint32_t clock, bool needRoom) {
  int oldest = -1;
  for (int k = 0; k < kCandidateSlots; ++k) {
    const Held& h = cand->held[k];
    if (!h.used) continue;
    if (any_run_ended_by(cand->runs, kCandidateRuns, parse(h.data.data(), int(h.data.size())))) return k;
    if (oldest < 0 || clock - h.arrival > clock - cand->held[oldest].arrival) oldest = k;
  }
  if (oldest < 0) return -1;
  if (!needRoom && int32_t(clock - cand->held[oldest].arrival) <= int32_t(kReorderTicks)) return -1;
  // The earliest in sequence, counted from the oldest.
  int pick = oldest;
  for (int k = 0; k < kCandidateSlots; ++k) {
    const Held& h = cand->held[k];
    if (h.used && int16_t(uint16_t(h.seq - cand->held[pick].seq)) < 0) pick = k;
  }
  return pick;
}

// Takes the held datagram at slot k (copied out first: taking it may hold
// another in its place).
Run* take_held(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, int k, uint32_t now) {
  Held& h = cand->held[k];
  const int length = int(h.data.size());
  std::memcpy(c->spare, h.data.data(), size_t(length));
  h.used = false;
  cand->heldCount--;
  return candidate_take(net, c, cand, parse(c->spare, length), now);
}

// Takes the sender's held datagrams that are due at clock, until one proves
// it.
Run* take_due(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, uint32_t now, uint32_t clock) {
  for (;;) {
    const int k = next_held(cand, clock, false);
    if (k < 0) return nullptr;
    if (Run* proven = take_held(net, c, cand, k, now)) return proven;
  }
}

// Keeps d (arrived at tick arrival) back for reordering, when it may be
// held (HOLDING in session/trust.h). With all places taken, the earliest
// held is taken first; while datagrams that are not the sender's keep
// coming, one that could not be checked and is farther from its turn than
// d gives way to it instead (or d goes, when it could not be checked
// either). The run that proves the sender meanwhile, or null.
Run* hold(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, const Datagram& d, uint32_t now, uint32_t arrival) {
  const TrustHold verdict = candidate_hold(net, c, cand, d, now);
  if (verdict == TrustHold::Refused) return nullptr;
  const bool checked = verdict == TrustHold::Checked;
  Run* proven = nullptr;
  if (cand->heldCount >= kCandidateSlots) {
    bool room = false;
    if (cand->forged.recent(now) && next_held(cand, arrival, false) < 0) {
      // Farther from its turn: later in sequence than d.
      int giveWay = -1;
      for (int k = 0; k < kCandidateSlots; ++k) {
        const Held& h = cand->held[k];
        if (h.used && !h.checked && int16_t(uint16_t(h.seq - d.h.sequence)) > 0 &&
            (giveWay < 0 || int16_t(uint16_t(h.seq - cand->held[giveWay].seq)) > 0))
          giveWay = k;
      }
      if (giveWay >= 0) {
        cand->held[giveWay].used = false;
        cand->heldCount--;
        room = true;
      } else if (!checked) {
        return nullptr;
      }
    }
    if (!room) {
      const int k = next_held(cand, arrival, true);
      if (k >= 0) proven = take_held(net, c, cand, k, now);
    }
  }
  for (Held& h : cand->held) {
    if (h.used) continue;
    h.used = true;
    h.checked = checked;
    h.seq = d.h.sequence;
    h.arrival = arrival;
    h.data.assign(d.raw, d.raw + d.rawLength);
    cand->heldCount++;
    break;
  }
  return proven;
}

// A candidate's run is proven: its record is made (or found: a "callme"
// record), the run's key becomes its key and the run is handed over; the
// datagrams still held go to the record's reorder slots, to be taken in
// turn as its own.
KivNetConn* prove(KivNet* net, Candidate* cand, Run& run, TrustRelease& out, const KivNetConn* keep, uint32_t now) {
  const sockaddr_storage from = cand->peer;
  KivNetConn* conn = net_conn_find(&from, net, true, keep, true);
  KivNetTrust* t = conn ? record_of(conn) : nullptr;
  if (!t) {
    run.clear();
    refuse(net, "proven, but no room for its record", run.keyId, run.endPos);
    return nullptr;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Sender proven under key id %u", unsigned(run.keyId));
  release(net, conn, t, run, out, now);
  t->fromFirst = !out.takes.empty() && out.takes.front().h.sequence == 1;
  for (Held& h : cand->held) {
    if (!h.used || conn->slotCount >= KIV_NET_REORDER_SLOTS) continue;
    for (KivNetSlot& s : conn->slots) {
      if (s.length != 0) continue;
      std::memcpy(s.data, h.data.data(), h.data.size());
      s.length = int(h.data.size());
      s.sequence = h.seq;
      s.arrival = h.arrival;
      s.checked = 1;
      conn->slotCount++;
      break;
    }
  }
  cand->clear();
  net_conn_entitle_proven(net, conn);
  return conn;
}

// ---- Records

// One checked attempt at d under a proven key of the record (slot k).
enum class Attempt { Taken, Waiting, Dropped, Unusable, Failed };
Attempt attempt_proven(KivNet* net, KivNetTrustCircuit* c, KivNetConn* conn, KivNetTrust* t, int k,
                       const Datagram& d, int ahead, const NumberExpect& e0, const uint8_t* held, int heldLength,
                       TrustRelease& out, uint32_t now, bool* startLost) {
  DownKey& key = t->keys[k];
  // Keystream already deciphered is never deciphered again.
  if (down_ahead_of(key, d.position) > key_reach(t, k)) return Attempt::Unusable;
  const bool inOrder = ahead == 1;
  const bool exact = inOrder && d.position == down_position(key.state);
  const NumberExpect e = exact ? e0 : gap_window(e0, ahead);
  Arc4State at;
  if (!down_seek(net, key, d.position, t->seek, now, at)) {
    secure_zero_obj(at);
    refuse(net, "seek beyond the budget", d.keyId, d.position, Why::Stream);
    return Attempt::Dropped;
  }
  Checked ck;
  const bool ok = check(*c, d.h, d.cipher, d.length, at, held, heldLength, e, ck);
  secure_zero_obj(at);
  if (!ok) {
    *startLost = *startLost || ck.startLost;
    return Attempt::Failed;
  }
  remember(key, ck.after);
  if (ck.bits >= kAcceptBits) {
    take_key(net, conn, t, key.id, key.master, ck.after, key.upKey, expect_after(e, ck.w), now);
    out.takes.push_back(take_of(d.h, ck, false));
    return Attempt::Taken;
  }
  // Too little evidence on its own: it waits for the datagrams that follow.
  const unsigned char none[16] = {};
  if (!begin_run(t->runs, kRecordRuns, d, ck, e, none, key.master, false, inOrder, exact && e.exact, held,
                 heldLength, now))
    refuse(net, "no room for another run", d.keyId, d.position);
  return Attempt::Waiting;
}

// The command numbers a waiting run holds (the held command's and its
// own), reported lost: it continued the stream exactly, so they are the
// server's next numbers.
void report_waiting(KivNet* net, KivNetConn* conn, Run& r) {
  r.reported = true;
  KivLost& loss = conn->loss;
  const uint32_t last = r.expect.last;
  if (r.expect.epoch != loss.epoch || last <= loss.lastSeq || last > kCmdSeqMask) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Datagram waits for the rest of its batch: commands %u-%u reported lost",
         unsigned(loss.lastSeq + 1), unsigned(last));
  kivLossAddRange(&loss, loss.epoch, loss.lastSeq + 1, last + 1, conn);
  kivLossCheckLost(net, &loss, 1, conn);
}

}  // namespace

KivNetConn* trust_candidate(KivNet* net, const sockaddr_storage* from, uint8_t* data, int length, uint32_t arrival,
                            TrustRelease& out, const KivNetConn* keep) {
  out.takes.clear();
  if (!net || !from || !data) return nullptr;
  // A sender the session did not name is turned away before any work.
  if (!kivNetIsPeerAllowed(net, from)) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping datagram from a sender the session did not name");
    return nullptr;
  }
  KivNetTrustCircuit* c = circuit_of(net);
  if (!c) return nullptr;
  if (!plausible(data, length)) return refuse(net, "not an enciphered payload", 0, 0), nullptr;
  const Datagram d = parse(data, length);
  const uint32_t now = kivNetTicks();
  Candidate* cand = candidate_for(c, from, now);
  expire_candidate(cand, now);
  const Checking checking(c, &cand->forged);

  Run* proven = due_now(cand, d) ? candidate_take(net, c, cand, d, now) : hold(net, c, cand, d, now, arrival);
  if (!proven) proven = take_due(net, c, cand, now, arrival);
  if (!proven) return nullptr;
  return prove(net, cand, *proven, out, keep, now);
}

bool trust_stream(KivNet* net, KivNetConn* conn, uint8_t* data, int length, TrustRelease& out) {
  out.takes.clear();
  if (!net || !conn || !data) return false;
  KivNetTrustCircuit* c = circuit_of(net);
  KivNetTrust* t = record_of(conn);
  if (!c || !t) return false;
  const Checking checking(c, &t->forged);
  if (!plausible(data, length)) return refuse(net, "not an enciphered payload", 0, 0);
  const Datagram d = parse(data, length);
  const uint32_t now = kivNetTicks();
  expire(t->runs, kRecordRuns, now);
  const uint64_t master = session_master_tag();
  ready_after_renewal(t, master);

  if (held_copy(t->runs, kRecordRuns, d))
    return refuse(net, "a copy of a datagram already held", d.keyId, d.position, Why::Stream);
  // A datagram that takes up where runs ended. One that follows on from
  // none of them is checked against what the record has taken, as any
  // other (a datagram that took its place in them was not the server's).
  Run* ready = nullptr;
  switch (follow(*c, t->runs, kRecordRuns, d, &ready)) {
    case Follow::Ready:
      release(net, conn, t, *ready, out, now);
      return true;
    case Follow::Waiting:
      return false;
    case Follow::Ambiguous:
      return refuse(net, "two different datagrams claim one place in the stream: neither is taken", d.keyId,
                    d.position);
    case Follow::Refused:
    case Follow::None:
      break;
  }

  // Against what the record has taken: a new datagram, ahead in sequence.
  const uint16_t last = conn->hdrIn.sequence;
  const int ahead = int(uint16_t(d.h.sequence - last));
  const int current = find_key(t, d.keyId, master);
  // A sender that starts over (datagram 1) does so under a new key; but
  // just after a proof that began past datagram 1, a datagram numbered 1 is
  // the sender's first one, late (taken as a new start, its key would
  // count as the newest and the key the sender goes on with as an earlier
  // one).
  const bool lateFirst = !t->fromFirst && uint16_t(last - 1) >= 1 && uint16_t(last - 1) < kLateFirstPlaces;
  const bool restart = current < 0 && d.h.sequence == 1 && !lateFirst;
  const bool inSequence = ahead >= 1 && ahead <= kMaxDatagramAhead;
  if (!inSequence && !restart)
    return refuse(net, "late or a copy of one taken", d.keyId, d.position, Why::Stream);
  const bool inOrder = ahead == 1;
  NumberExpect e0 = t->expect;
  if (!inOrder) {
    e0.heldUnnumbered = false;
    e0.heldReplay = false;
  }
  const uint8_t* held = inOrder ? conn->contBuf : nullptr;
  const int heldLength = inOrder ? conn->contLength : 0;
  bool startLost = false;

  // A key the record proved: under the master key as it stands, or (a late
  // datagram of the stream before a renewal) an earlier one.
  const int proven = current >= 0 ? current : find_earlier_key(t, d.keyId, master);
  if (proven >= 0 && inSequence) {
    switch (attempt_proven(net, c, conn, t, proven, d, ahead, e0, held, heldLength, out, now, &startLost)) {
      case Attempt::Taken:
        return true;
      case Attempt::Waiting:
      case Attempt::Dropped:
        return false;
      case Attempt::Unusable:
        if (current >= 0 && !beyond_reach(t, current, d.position))
          return refuse(net, "keystream already deciphered, or too far ahead", d.keyId, d.position, Why::Stream);
        break;
      case Attempt::Failed:
        if (current >= 0) {
          if (startLost)
            return refuse(net, "the rest of a command whose start did not come", d.keyId, d.position, Why::Stream);
          return refuse(net, "does not decipher into commands that follow on", d.keyId, d.position);
        }
        break;
    }
  }

  // A key new to the record (under the master key as it stands): proven as
  // a new sender is, its first command's number in a window around the
  // record's numbering.
  // Whatever id the server takes after a renewal, the key may be proven from
  // as far into it as a seek reaches (its first datagrams may be lost).
  // Beyond the reach of the frontier of the key in use: from the farthest
  // state walked ahead of it.
  KeySchedule beyond;
  const Wiped wipe{beyond};
  const bool far = current >= 0 && beyond_reach(t, current, d.position);
  if (far) beyond_schedule(t, current, beyond);
  const KeySchedule* ks = far ? &beyond : ready_schedule(t, d.keyId, master);
  const bool within = far ? new_key_within_reach(t, beyond, d.position) : d.position <= kSeekReach;
  if (!within) return refuse(net, "too far into a key not proven", d.keyId, d.position);
  if (!ks) ks = key_schedule(c->schedules, d.keyId, master, t->schedules, nullptr, now);
  if (!ks) return refuse(net, "no key schedule (no master key, or over the budget)", d.keyId, d.position);
  Arc4State at;
  if (!new_key_seek(net, t, *ks, d.position, now, at)) {
    secure_zero_obj(at);
    return refuse(net, "seek beyond the budget", d.keyId, d.position, Why::Stream);
  }
  const NumberExpect e = restart ? new_sender_expect() : new_key_window(e0, ahead);
  Checked ck;
  const bool ok = check(*c, d.h, d.cipher, d.length, at, restart ? nullptr : held, restart ? 0 : heldLength, e, ck);
  secure_zero_obj(at);
  if (ok) note_reached(t, *ks, ck.after);
  if (ok && restart) t->fromFirst = true;
  if (!ok) {
    if (startLost || ck.startLost)
      return refuse(net, "the rest of a command whose start did not come", d.keyId, d.position, Why::Stream);
    return refuse(net, "does not decipher into commands that follow on", d.keyId, d.position);
  }
  if (ck.bits >= kProveBits) {
    unsigned char up[16];
    std::memcpy(up, ks->up, 16);
    take_key(net, conn, t, d.keyId, ks->master, ck.after, up, expect_after(e, ck.w), now);
    secure_zero(up, sizeof up);
    out.takes.push_back(take_of(d.h, ck, false));
    return true;
  }
  // Too little evidence on its own: it waits for the datagrams that follow.
  if (!begin_run(t->runs, kRecordRuns, d, ck, e, ks->up, ks->master, true, inOrder, false, restart ? nullptr : held,
                 restart ? 0 : heldLength, now))
    return refuse(net, "no room for another run", d.keyId, d.position);
  return false;
}

void trust_due(KivNet* net, const KivNetConn* keep, const std::function<void(KivNetConn*, TrustRelease&)>& take) {
  if (!net || !zel::session_down_enciphered()) return;
  const uint32_t now = kivNetTicks();
  if (KivNetTrustCircuit* c = net->trustCircuit) {
    for (Candidate& cand : c->candidates) {
      if (!cand.used || cand.heldCount == 0) continue;
      expire_candidate(&cand, now);
      const Checking checking(c, &cand.forged);
      Run* proven = take_due(net, c, &cand, now, now);
      if (!proven) continue;
      TrustRelease out;
      if (KivNetConn* conn = prove(net, &cand, *proven, out, keep, now)) take(conn, out);
    }
  }
  // Runs that continue a record's stream exactly and wait longer than a
  // lost datagram would take to be reported.
  KivNetConn* waiting[64];
  int n = 0;
  {
    KivLock lock(net->listLock);
    for (KivNetConn* conn = net->conns; conn && n < 64; conn = conn->next)
      if (conn->trust) waiting[n++] = conn;
  }
  for (int k = 0; k < n; ++k) {
    KivNetConn* conn = waiting[k];
    KivNetTrust* t = conn->trust;
    expire(t->runs, kRecordRuns, now);
    for (Run& r : t->runs)
      if (r.used && r.exactStart && !r.reported && now - r.born >= kReportTicks) report_waiting(net, conn, r);
  }
}

void trust_quiet(KivNet* net) {
  if (!net || !zel::session_down_enciphered()) return;
  const uint32_t now = kivNetTicks();
  KivNetConn* records[64];
  int n = 0;
  {
    KivLock lock(net->listLock);
    for (KivNetConn* conn = net->conns; conn && n < 64; conn = conn->next)
      if (conn->trust) records[n++] = conn;
  }
  for (int k = 0; k < n; ++k) {
    for (DownKey& key : records[k]->trust->keys)
      if (key.id != 0) down_walk_on(net, key, now);
    new_key_walk_on(net, records[k]->trust, now);
  }
  if (KivNetTrustCircuit* c = net->trustCircuit)
    for (Candidate& cand : c->candidates)
      if (cand.used) candidate_walk_on(net, c, &cand, now);
}

bool trust_walking(const KivNetConn* conn) {
  const KivNetTrust* t = conn ? conn->trust : nullptr;
  if (!t) return false;
  for (const DownKey& key : t->keys)
    if (key.id != 0 && key.wantSet) return true;
  return false;
}

bool trust_awaits_walk(const KivNetConn* conn, const uint8_t* data, int length) {
  const KivNetTrust* t = conn ? conn->trust : nullptr;
  if (!t || !data || !plausible(data, length)) return false;
  const Datagram d = parse(data, length);
  const int k = find_key(t, d.keyId, session_master_tag());
  return k >= 0 && down_unreached(t->keys[k], d.position);
}

TrustHold trust_hold(KivNet* net, KivNetConn* conn, const uint8_t* data, int length) {
  if (!net || !conn || !data) return TrustHold::Refused;
  KivNetTrustCircuit* c = circuit_of(net);
  KivNetTrust* t = record_of(conn);
  if (!c || !t) return TrustHold::Unchecked;
  const Checking checking(c, &t->forged);
  if (!plausible(data, length)) {
    refuse(net, "not an enciphered payload", 0, 0);
    return TrustHold::Refused;
  }
  const Datagram d = parse(data, length);
  if (held_copy(t->runs, kRecordRuns, d)) {
    refuse(net, "a copy of a datagram already held", d.keyId, d.position, Why::Stream);
    return TrustHold::Refused;
  }
  const int ahead = int(uint16_t(d.h.sequence - conn->hdrIn.sequence));
  if (ahead < 2 || ahead > kMaxDatagramAhead) return TrustHold::Unchecked;
  const uint64_t master = session_master_tag();
  const int k = find_key(t, d.keyId, master);
  const uint32_t now = kivNetTicks();
  NumberExpect e = t->expect;
  e.heldUnnumbered = false;
  e.heldReplay = false;
  Checked ck;
  // Beyond the reach of the frontier of the key in use: checked as the
  // start of a key new to the record, from the farthest state walked ahead.
  KeySchedule beyond;
  const Wiped wipe{beyond};
  const bool far = k >= 0 && beyond_reach(t, k, d.position);
  if (far) beyond_schedule(t, k, beyond);
  if (k < 0 || far) {
    // A key new to the record (or one it proved under an earlier master
    // key): checked as its first datagram would be, when that is at hand.
    // One that does not check may still be a late datagram under the id's
    // earlier key: it cannot be told from another's.
    const KeySchedule* ks = far ? &beyond : ready_schedule(t, d.keyId, master);
    const bool earlier = !far && find_earlier_key(t, d.keyId, master) >= 0;
    if (far ? !new_key_within_reach(t, beyond, d.position) : d.position > kSeekReach) return TrustHold::Unchecked;
    if (!ks) ks = key_schedule(c->schedules, d.keyId, master, t->schedules, nullptr, now);
    if (!ks) return unpaid(net, d);
    Arc4State at;
    const bool sought = new_key_seek(net, t, *ks, d.position, now, at);
    // Any first number: the datagrams held before it may carry the
    // numbering further than a new key's window (it is credited what its own
    // commands prove).
    const bool ok = sought && check(*c, d.h, d.cipher, d.length, at, nullptr, 0, any_number(e), ck);
    secure_zero_obj(at);
    if (!sought) return unpaid(net, d);
    if (ok) note_reached(t, *ks, ck.after);
    if (ok) return ck.bits >= kHoldBits ? TrustHold::Checked : TrustHold::Unchecked;
    if (ck.startLost || earlier) return TrustHold::Unchecked;
    refuse(net, "does not decipher into commands that follow on", d.keyId, d.position);
    return TrustHold::Refused;
  }
  DownKey& key = t->keys[k];
  if (down_ahead_of(key, d.position) > key_reach(t, k)) {
    refuse(net, "keystream already deciphered, or too far ahead", d.keyId, d.position, Why::Stream);
    return TrustHold::Refused;
  }
  Arc4State at;
  if (!down_seek(net, key, d.position, t->seek, now, at)) {
    secure_zero_obj(at);
    return unpaid(net, d);
  }
  // After a held datagram that ended where this one begins, its first
  // number is known exactly; otherwise (or when it does not follow on from
  // that one, which may not have been the sender's) any first number.
  bool ok = false;
  for (int tries = 0, j = 0; j < int(std::size(t->heldEnds)) && tries < 2 && !ok; ++j) {
    const KivNetTrust::HeldEnd& h = t->heldEnds[(t->heldEndNext + int(std::size(t->heldEnds)) - 1 - j) %
                                                int(std::size(t->heldEnds))];
    if (!h.set || uint16_t(h.seq + 1) != d.h.sequence || h.keyId != d.keyId || h.master != key.master ||
        h.endPos != d.position)
      continue;
    ++tries;
    NumberExpect exact = e;
    exact.exact = true;
    exact.last = h.last;
    exact.epoch = h.epoch;
    ok = check(*c, d.h, d.cipher, d.length, at, nullptr, 0, exact, ck);
  }
  if (!ok) ok = check(*c, d.h, d.cipher, d.length, at, nullptr, 0, any_number(e), ck);
  secure_zero_obj(at);
  // Where it ends is where the sender's next datagram starts: checking
  // that one costs no walk.
  if (ok) remember(key, ck.after);
  if (ok && ck.w.exact && !ck.w.heldAll && ck.w.heldFrom < 0) {
    KivNetTrust::HeldEnd& h = t->heldEnds[t->heldEndNext];
    t->heldEndNext = (t->heldEndNext + 1) % int(std::size(t->heldEnds));
    h.set = true;
    h.seq = d.h.sequence;
    h.keyId = d.keyId;
    h.master = key.master;
    h.endPos = d.position + uint32_t(d.length);
    h.last = ck.w.last;
    h.epoch = ck.w.epoch;
  }
  if (ok) return ck.bits >= kHoldBits ? TrustHold::Checked : TrustHold::Unchecked;
  if (ck.startLost) return TrustHold::Unchecked;
  refuse(net, "does not decipher into commands that follow on", d.keyId, d.position);
  return TrustHold::Refused;
}

bool trust_forgeries_seen(const KivNetConn* conn) {
  const KivNetTrust* t = conn ? conn->trust : nullptr;
  return t && t->forged.recent(kivNetTicks());
}

bool trust_plausible(const uint8_t* data, int length) { return data && plausible(data, length); }

uint16_t trust_reorder_base(const KivNetConn* conn) {
  const uint16_t last = conn->hdrIn.sequence;
  const KivNetTrust* t = conn->trust;
  if (!t) return last;
  // A run past its life is no longer waited for (it is cleared with the
  // next datagram it would have taken).
  const uint32_t now = kivNetTicks();
  const Run* best = nullptr;
  for (const Run& r : t->runs)
    if (r.used && r.inOrder && now - r.gained <= kRunLifeTicks && (!best || r.bits > best->bits)) best = &r;
  return best ? best->lastSeq : last;
}

bool trust_record_may_receive(const KivNetConn* conn) {
  if (!conn) return false;
  return !session_down_enciphered() || net_conn_keyed(conn);
}

bool trust_record_trusted(const KivNetConn* conn) {
  if (!conn) return false;
  if (session_down_enciphered()) return net_conn_keyed(conn) && net_conn_entitled(conn);
  return net_conn_entitled(conn);
}

void trust_record_free(KivNetConn* conn) {
  if (!conn || !conn->trust) return;
  delete conn->trust;
  conn->trust = nullptr;
}

void trust_circuit_free(KivNet* net) {
  if (!net || !net->trustCircuit) return;
  delete net->trustCircuit;
  net->trustCircuit = nullptr;
}

TrustCounts trust_counts(KivNet* net) {
  TrustCounts n;
  if (!net) return n;
  if (KivNetTrustCircuit* c = net->trustCircuit) {
    for (const Candidate& e : c->candidates) {
      if (!e.used) continue;
      n.candidates++;
      n.held += e.heldCount;
      for (const Run& r : e.runs)
        if (r.used) {
          n.runs++;
          n.waiting += int(r.links.size());
        }
    }
  }
  KivLock lock(net->listLock);
  for (KivNetConn* conn = net->conns; conn; conn = conn->next) {
    if (!conn->trust) continue;
    for (const Run& r : conn->trust->runs)
      if (r.used) {
        n.runs++;
        n.waiting += int(r.links.size());
      }
  }
  return n;
}

}  // namespace zel
