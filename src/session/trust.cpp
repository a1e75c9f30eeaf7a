#include "session/trust.h"

#include <netinet/in.h>

#include <cstring>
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
#include "session/lz.h"
#include "session/netthread.h"
#include "session/packet.h"

namespace {

using zel::Bucket;
using zel::DownKey;
using zel::NumberExpect;

constexpr int kContinuesAll = 0xFFFF;
constexpr int kProvenKeys = 4;
constexpr int kRecordRuns = 6;
constexpr size_t kRecordRunLinks = 16;
constexpr size_t kRecordRunBytes = 64 * 1024;
constexpr int kCandidates = 8;
constexpr int kCandidateRuns = 2;
constexpr size_t kCandidateRunLinks = 4;
constexpr size_t kCandidateRunBytes = 16 * 1024;
constexpr uint32_t kRunLifeTicks = 300;  // 3 s
constexpr int kMaxDatagramAhead = 32767;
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
static_assert(zel::kScheduleCost == 100, "the schedule budgets count in hundredths of a schedule");

// A run of datagrams that take up one after another, kept deciphered until
// their evidence is enough.
struct Run {
  bool used = false;
  bool newKey = false;   // proves a key (or a sender) rather than extending one
  bool inOrder = false;  // its first datagram came right after the last taken
  uint32_t keyId = 0;
  uint16_t lastSeq = 0;
  uint32_t endPos = 0;
  Arc4State state{};     // the key's state at endPos
  unsigned char up[16] = {};  // newKey: the key's up key
  NumberExpect expect;   // what the next datagram must continue
  std::vector<uint8_t> held;  // the command held after the last datagram
  int bits = 0;
  uint32_t born = 0;
  size_t bytes = 0;
  std::vector<zel::TrustTake> links;

  void clear() {
    zel::secure_zero_obj(state);
    zel::secure_zero(up, sizeof up);
    if (!held.empty()) zel::secure_zero(held.data(), held.size());
    for (auto& l : links)
      if (!l.own.empty()) zel::secure_zero(l.own.data(), l.own.size());
    *this = Run{};
  }
};

struct Candidate {
  bool used = false;
  sockaddr_storage peer{};
  uint32_t lastTick = 0;
  Bucket seek, schedules;
  Run runs[kCandidateRuns];
  void clear() {
    for (Run& r : runs) r.clear();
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
  NumberExpect expect;  // after the last datagram taken (the held flags: conn->contBuf's)
  Bucket seek, walkAhead, schedules;
  Run runs[kRecordRuns];
  // The schedule of the key id after the last one proven, made when that
  // one was proven: a server that takes the next id for its next key finds
  // it ready, whatever others spent of the record's budget for schedules.
  zel::KeySchedule next;
  ~KivNetTrust() {
    for (DownKey& k : keys) zel::down_key_clear(k);
    for (Run& r : runs) r.clear();
    zel::secure_zero_obj(next.down);
    zel::secure_zero(next.up, sizeof next.up);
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
  uint8_t cipher[KIV_NET_DATAGRAM_MAX];
  uint8_t plain[KIV_NET_DECOMP_MAX];
  uint8_t literal[KIV_NET_DECOMP_MAX];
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
    auto* c = new (std::nothrow) KivNetTrustCircuit();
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
    auto* t = new (std::nothrow) KivNetTrust();
    if (!t) return nullptr;
    const uint32_t now = kivNetTicks();
    t->seek.init(kRecordSeekCap, kRecordSeekRefill, now);
    t->walkAhead.init(kRecordSeekCap, kRecordSeekRefill, now);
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

// Drops a datagram that did not check. At most one log line a second says
// how many went.
bool refuse(KivNet* net, const char* why, uint32_t keyId, uint32_t position) {
  __atomic_add_fetch(&net->cipherDrops, 1, __ATOMIC_RELEASE);
  KivNetTrustCircuit* c = net->trustCircuit;
  const uint32_t now = kivNetTicks();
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

bool plausible(const uint8_t* data, int length) {
  if (length <= KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE || length > KIV_NET_DATAGRAM_MAX) return false;
  const uint16_t flags = load_be16(data + 14);
  const uint16_t need = KIV_FLAG_EXTENSION | KIV_FLAG_ENCIPHERED;
  return (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID && (flags & need) == need &&
         load_be32(data + KIV_NET_HEADER_SIZE + 4) != 0;
}

// Deciphers the payload with a copy of state (at the payload's position),
// expands it and walks its commands. False when it does not frame.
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
bool extend(Run& r, const KivNetHeader& h, uint32_t position, int cipherLength, const Checked& ck, size_t maxLinks,
            size_t maxBytes) {
  if (r.links.size() >= maxLinks || r.bytes + size_t(ck.length) > maxBytes) return false;
  r.links.push_back(take_of(h, ck, true));
  r.bytes += size_t(ck.length);
  r.lastSeq = h.sequence;
  r.endPos = position + uint32_t(cipherLength);
  r.state = ck.after;
  r.expect = expect_after(r.expect, ck.w);
  hold_after(r.held, ck);
  r.bits += ck.bits;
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

struct Datagram {
  KivNetHeader h{};
  uint32_t position = 0;
  uint32_t keyId = 0;
  const uint8_t* cipher = nullptr;
  int length = 0;
};

Datagram parse(const uint8_t* data, int length) {
  Datagram d;
  kivNetHeaderGet(&d.h, data);
  d.position = load_be32(data + KIV_NET_HEADER_SIZE);
  d.keyId = load_be32(data + KIV_NET_HEADER_SIZE + 4);
  d.cipher = data + KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE;
  d.length = length - KIV_NET_HEADER_SIZE - KIV_NET_EXTENSION_SIZE;
  return d;
}

// Where a run may grow to, and how many a sender keeps.
struct RunBounds {
  int runs;
  size_t links;
  size_t bytes;
};
constexpr RunBounds kCandidateBounds{kCandidateRuns, kCandidateRunLinks, kCandidateRunBytes};
constexpr RunBounds kRecordBounds{kRecordRuns, kRecordRunLinks, kRecordRunBytes};

void expire(Run* runs, int count, uint32_t now) {
  for (int k = 0; k < count; ++k)
    if (runs[k].used && now - runs[k].born > kRunLifeTicks) runs[k].clear();
}

int find_key(const KivNetTrust* t, uint32_t keyId) {
  for (int k = 0; k < kProvenKeys; ++k)
    if (t->keys[k].id == keyId && keyId != 0) return k;
  return -1;
}

// Makes keyId a proven key of t with its state at state (a free slot, or
// the least recently used key's).
int install_key(KivNetTrust* t, uint32_t keyId, const Arc4State& state, const unsigned char up[16], uint32_t now) {
  int slot = find_key(t, keyId);
  if (slot < 0) {
    slot = 0;
    for (int k = 0; k < kProvenKeys; ++k) {
      if (t->keys[k].id == 0) {
        slot = k;
        break;
      }
      if (now - t->keys[k].lastUse > now - t->keys[slot].lastUse) slot = k;
    }
    down_key_clear(t->keys[slot]);
  }
  DownKey& key = t->keys[slot];
  key.id = keyId;
  key.state = state;
  key.lastUse = now;
  std::memcpy(key.upKey, up, 16);
  return slot;
}

// Makes the schedule of the id after keyId ready (once per key proven).
void ready_next(KivNetTrust* t, uint32_t keyId) {
  const uint32_t id = keyId + 1;
  if (id == 0 || t->next.keyId == id) return;
  unsigned char sub[36];
  if (!session_subkey_made(sub, 36, id)) return;
  t->next.keyId = id;
  arc4_prepare_key(sub + 20, 16, &t->next.down);
  std::memcpy(t->next.up, sub + 4, 16);
  secure_zero(sub, sizeof sub);
}

// The record now uses key (the up direction follows the last key taken).
void use_key(KivNet* net, KivNetConn* conn, const DownKey& key) {
  KivLock down(net->downLock);
  KivLock up(net->upLock);
  if (conn->keyId == key.id) return;
  // A fresh state for the key: the up keystream of the key id goes on from
  // the highest position it ever reached (session/upkeys.h).
  arc4_prepare_key(key.upKey, 16, &conn->up);
  conn->keyId = key.id;
}

// Every run of a record goes once a datagram was taken: they were walked
// against what the record had taken before.
void drop_runs(KivNetTrust* t) {
  for (Run& r : t->runs) r.clear();
}

// The record takes what was checked under keyId, whose state now stands at
// state (the end of it): a key new to the record becomes one of its proven
// keys (the next id's schedule made ready), the numbering goes on from
// expect, the up direction follows the key, and the record is proven.
void take_key(KivNet* net, KivNetConn* conn, KivNetTrust* t, uint32_t keyId, const Arc4State& state,
              const unsigned char up[16], const NumberExpect& expect, uint32_t now) {
  drop_runs(t);
  int k = find_key(t, keyId);
  if (k < 0) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Key id %u proven", unsigned(keyId));
    k = install_key(t, keyId, state, up, now);
    ready_next(t, keyId);
  } else {
    down_key_advance(t->keys[k], state);
  }
  t->keys[k].lastUse = now;
  t->expect = expect;
  use_key(net, conn, t->keys[k]);
  net_conn_set_keyed(conn);
}

// Hands a run to the render thread to take, the key it was under becoming
// (or staying) a proven key of the record.
void release(KivNet* net, KivNetConn* conn, KivNetTrust* t, Run& r, TrustRelease& out, uint32_t now) {
  Run run = std::move(r);
  r = Run{};
  take_key(net, conn, t, run.keyId, run.state, run.up, run.expect, now);
  out.takes = std::move(run.links);
  run.links.clear();
  run.clear();
}

// The run whose end d takes up (under its key, the next sequence number,
// the position where its last payload ended), or null.
Run* run_ended_by(Run* runs, int count, const Datagram& d) {
  for (int k = 0; k < count; ++k) {
    Run& r = runs[k];
    if (r.used && r.keyId == d.keyId && d.h.sequence == uint16_t(r.lastSeq + 1) && d.position == r.endPos) return &r;
  }
  return nullptr;
}

// Checks d against the end of run r and adds it. False when it does not
// follow on: the run is killed (a forger does not get to try the next link
// of a run again and again).
bool follow(KivNetTrustCircuit& c, Run& r, const Datagram& d, const RunBounds& bounds) {
  Checked ck;
  if (check(c, d.h, d.cipher, d.length, r.state, r.held.data(), int(r.held.size()), r.expect, ck) &&
      extend(r, d.h, d.position, d.length, ck, bounds.links, bounds.bytes))
    return true;
  r.clear();
  return false;
}

// A run begins with the checked datagram d (checked against e, with held
// the command held before it; up: its key's up key when the key is new).
// Null when there is no room (nothing kept).
Run* begin_run(Run* runs, const RunBounds& bounds, const Datagram& d, const Checked& ck, const NumberExpect& e,
               const unsigned char up[16], bool newKey, bool inOrder, const uint8_t* held, int heldLength,
               uint32_t now) {
  Run* r = room(runs, bounds.runs, ck.bits);
  if (!r) return nullptr;
  r->used = true;
  r->newKey = newKey;
  r->inOrder = inOrder;
  r->keyId = d.keyId;
  r->born = now;
  r->expect = e;
  std::memcpy(r->up, up, 16);
  if (heldLength > 0) r->held.assign(held, held + heldLength);
  if (!extend(*r, d.h, d.position, d.length, ck, bounds.links, bounds.bytes)) {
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

NumberExpect new_key_window(NumberExpect e) {
  e.exact = false;
  e.lo = (e.last - kNewKeyBehind) & kCmdSeqMask;
  e.span = kNewKeyBehind + kNewKeyAhead;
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

// A candidate's run is proven: its record is made (or found: a "callme"
// record), the run's key becomes its key and the run is handed over.
KivNetConn* prove(KivNet* net, const sockaddr_storage* from, Candidate* cand, Run& run, TrustRelease& out,
                  const KivNetConn* keep, uint32_t now) {
  KivNetConn* conn = net_conn_find(from, net, true, keep, true);
  KivNetTrust* t = conn ? record_of(conn) : nullptr;
  if (!t) {
    run.clear();
    refuse(net, "proven, but no room for its record", run.keyId, run.endPos);
    return nullptr;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Sender proven under key id %u", unsigned(run.keyId));
  release(net, conn, t, run, out, now);
  cand->clear();
  net_conn_entitle_proven(net, conn);
  return conn;
}

}  // namespace

KivNetConn* trust_candidate(KivNet* net, const sockaddr_storage* from, uint8_t* data, int length,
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
  expire(cand->runs, kCandidateRuns, now);

  // A datagram that takes up where one of the sender's runs ended.
  if (Run* r = run_ended_by(cand->runs, kCandidateRuns, d)) {
    if (!follow(*c, *r, d, kCandidateBounds))
      return refuse(net, "does not follow on from its run", d.keyId, d.position), nullptr;
    if (r->bits < kProveBits) return nullptr;
    return prove(net, from, cand, *r, out, keep, now);
  }

  // The start of a run: the key's first datagram lies near its start.
  if (d.position > kFirstPositionMax) return refuse(net, "too far into a key not proven", d.keyId, d.position), nullptr;
  const KeySchedule* ks = key_schedule(c->schedules, d.keyId, cand->schedules, &c->scheduleBudget, now);
  if (!ks) return refuse(net, "no key schedule (no master key, or over the budget)", d.keyId, d.position), nullptr;
  Arc4State at;
  if (!down_seek_from_start(net, ks->down, d.position, cand->seek, &c->seek, now, at)) {
    secure_zero_obj(at);
    return refuse(net, "seek beyond the budget", d.keyId, d.position), nullptr;
  }
  Checked ck;
  const NumberExpect e = new_sender_expect();
  const bool ok = check(*c, d.h, d.cipher, d.length, at, nullptr, 0, e, ck);
  secure_zero_obj(at);
  if (!ok) return refuse(net, "no commands that follow on once deciphered", d.keyId, d.position), nullptr;
  Run* r = begin_run(cand->runs, kCandidateBounds, d, ck, e, ks->up, true, false, nullptr, 0, now);
  if (!r) return refuse(net, "no room for another run", d.keyId, d.position), nullptr;
  if (r->bits < kProveBits) return nullptr;
  return prove(net, from, cand, *r, out, keep, now);
}

bool trust_stream(KivNet* net, KivNetConn* conn, uint8_t* data, int length, TrustRelease& out) {
  out.takes.clear();
  if (!net || !conn || !data) return false;
  KivNetTrustCircuit* c = circuit_of(net);
  KivNetTrust* t = record_of(conn);
  if (!c || !t) return false;
  if (!plausible(data, length)) return refuse(net, "not an enciphered payload", 0, 0);
  const Datagram d = parse(data, length);
  const uint32_t now = kivNetTicks();
  expire(t->runs, kRecordRuns, now);

  // A datagram that takes up where a run ended.
  if (Run* r = run_ended_by(t->runs, kRecordRuns, d)) {
    if (!follow(*c, *r, d, kRecordBounds)) return refuse(net, "does not follow on from its run", d.keyId, d.position);
    if (r->bits < (r->newKey ? kProveBits : kAcceptBits)) return false;
    release(net, conn, t, *r, out, now);
    return true;
  }

  // Against what the record has taken: a new datagram, ahead in sequence.
  const uint16_t last = conn->hdrIn.sequence;
  const int ahead = int(uint16_t(d.h.sequence - last));
  int k = find_key(t, d.keyId);
  const bool newKey = k < 0;
  // A sender that starts over (datagram 1) does so under a new key.
  const bool restart = newKey && d.h.sequence == 1;
  if ((ahead < 1 || ahead > kMaxDatagramAhead) && !restart)
    return refuse(net, "late or duplicate datagram", d.keyId, d.position);
  const bool inOrder = ahead == 1;
  NumberExpect e = t->expect;
  if (!inOrder) {
    e.heldUnnumbered = false;
    e.heldReplay = false;
  }
  const uint8_t* held = inOrder ? conn->contBuf : nullptr;
  const int heldLength = inOrder ? conn->contLength : 0;
  unsigned char up[16] = {};
  Arc4State at;
  if (!newKey) {
    DownKey& key = t->keys[k];
    // Keystream already deciphered is never deciphered again.
    if (down_ahead_of(key, d.position) > uint32_t(ARC4_MAX_SEEK))
      return refuse(net, "keystream already deciphered, or too far ahead", d.keyId, d.position);
    const bool exact = inOrder && d.position == down_position(key.state);
    if (!exact) e = gap_window(e, ahead);
    if (!down_seek(net, key, d.position, t->seek, t->walkAhead, now, at)) {
      secure_zero_obj(at);
      return refuse(net, "seek beyond the budget", d.keyId, d.position);
    }
  } else {
    if (d.position > kFirstPositionMax)
      return refuse(net, "too far into a key not proven", d.keyId, d.position);
    const KeySchedule* ks = d.keyId == t->next.keyId && d.keyId != 0
                                ? &t->next
                                : key_schedule(c->schedules, d.keyId, t->schedules, nullptr, now);
    if (!ks) return refuse(net, "no key schedule (no master key, or over the budget)", d.keyId, d.position);
    std::memcpy(up, ks->up, 16);
    if (!down_seek_from_start(net, ks->down, d.position, t->seek, nullptr, now, at)) {
      secure_zero_obj(at);
      secure_zero(up, sizeof up);
      return refuse(net, "seek beyond the budget", d.keyId, d.position);
    }
    e = restart ? new_sender_expect() : new_key_window(e);
  }
  Checked ck;
  const bool ok = check(*c, d.h, d.cipher, d.length, at, held, heldLength, e, ck);
  secure_zero_obj(at);
  if (!ok) {
    secure_zero(up, sizeof up);
    return refuse(net, "no commands that follow on once deciphered", d.keyId, d.position);
  }
  if (ck.bits >= (newKey ? kProveBits : kAcceptBits)) {
    take_key(net, conn, t, d.keyId, ck.after, up, expect_after(e, ck.w), now);
    secure_zero(up, sizeof up);
    out.takes.push_back(take_of(d.h, ck, false));
    return true;
  }
  // Too little evidence on its own: it waits for the datagrams that follow.
  const Run* r = begin_run(t->runs, kRecordBounds, d, ck, e, up, newKey, inOrder, held, heldLength, now);
  secure_zero(up, sizeof up);
  if (!r) return refuse(net, "no room for another run", d.keyId, d.position);
  return false;
}

bool trust_plausible(const uint8_t* data, int length) { return data && plausible(data, length); }

uint16_t trust_reorder_base(const KivNetConn* conn) {
  const uint16_t last = conn->hdrIn.sequence;
  const KivNetTrust* t = conn->trust;
  if (!t) return last;
  const Run* best = nullptr;
  for (const Run& r : t->runs)
    if (r.used && r.inOrder && (!best || r.bits > best->bits)) best = &r;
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
