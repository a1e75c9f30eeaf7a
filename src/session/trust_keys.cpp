// Keys: a record's proven keys, the schedules made ready for those a server
// takes next, new keys' states and seeks, and the walk while the sender is
// quiet (session/trust.h).
#include "session/trust.h"

#include <netinet/in.h>

#include <algorithm>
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
#include "session/packet.h"
#include "session/trust_state.h"

namespace zel::trust_impl {

namespace {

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

// The schedules ready for the ids a server is likely to take next under the
// master key as it stands: made once for each key proven and once for each
// renewal of the master key.
void ready_after_proof(KivNetTrust* t, uint32_t keyId) {
  t->lastProven = keyId;
  key_schedule_clear(t->ready[1]);
  if (keyId + 1 == 0 || !key_schedule_make(t->ready[0], keyId + 1)) key_schedule_clear(t->ready[0]);
  t->readyMaster = t->ready[0].master;
}

// The record sends under key (the up direction follows the newest key
// proven; a late datagram of an earlier key does not take it back).
// Rule 9.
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

}  // namespace

int find_key(const KivNetTrust* t, uint32_t keyId, uint64_t master) {
  for (int k = 0; k < kProvenKeys; ++k)
    if (t->keys[k].id == keyId && keyId != 0 && t->keys[k].master == master) return k;
  return -1;
}

// A key of that id the record proved under an earlier master key (the
// latest proven of them), or -1.
// Rule 4.
int find_earlier_key(const KivNetTrust* t, uint32_t keyId, uint64_t master) {
  int found = -1;
  for (int k = 0; k < kProvenKeys; ++k)
    if (t->keys[k].id == keyId && keyId != 0 && t->keys[k].master != master &&
        (found < 0 || t->provenOrder[k] > t->provenOrder[found]))
      found = k;
  return found;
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

// The datagram sequence number is 16 bits: after a loss of more than half
// its numbering it tells a datagram ahead from one late no longer. Under
// the newest key the keystream position does, whatever the loss: what lies
// at or ahead of the key's frontier was never deciphered (every datagram
// taken under it lies behind), and what lies behind it is late or a copy.
// The loss is then the fewest datagrams the sequence numbers can count
// (modulo 65,536) that can carry the keystream lost.
// Nothing here is credited to a datagram: a sequence number far ahead
// (any a sender may choose) gives the widest window already, so a forger
// gains no odds from a position it names (rule 3's odds stay as they are).
int datagrams_ahead(const KivNetTrust* t, int current, const Datagram& d, uint16_t last) {
  const int bySequence = int(uint16_t(d.h.sequence - last));
  const bool inRange = bySequence >= 1 && bySequence <= kMaxDatagramAhead;
  // A key not proven under the master key as it stands: nothing under it
  // was taken; after more than half the numbering lost its start is
  // checked with its first number ahead of the record's (check_new_key).
  if (current < 0) return inRange ? bySequence : kWrappedAhead;
  if (key_reach(t, current) != kSeekReach) return inRange ? bySequence : 0;
  const uint32_t lost = down_ahead_of(t->keys[current], d.position);
  if (lost >= 0x80000000u) return inRange ? bySequence : 0;  // behind the frontier: judged as late below
  // At the frontier nothing was lost: the sequence number is the sender's
  // next, or the datagram is not the sender's. The next number is the
  // sender's next datagram (in order) wherever its keystream lies: the
  // numbering that came round exactly to it is the rarer by far.
  if (lost == 0 || bySequence == 1) return inRange ? bySequence : 0;
  // Beyond half the numbering, at least as many datagrams as the sequence
  // numbers count forward were lost (the numbering came round), each with
  // a byte of keystream at least: a number just behind the last taken
  // after a short stretch of keystream is a late one, not a wrap.
  const uint32_t forward = bySequence == 0 ? 0x10000u : uint32_t(bySequence);
  if (!inRange && lost < forward - 1) return 0;
  // The keystream lost needs at least carried datagrams to reach this one;
  // when the numbering counts fewer, it came round as often as that takes.
  const uint64_t carried = (uint64_t(lost) + kMaxDatagramKeystream - 1) / kMaxDatagramKeystream + 1;
  uint64_t ahead = forward;
  while (ahead < carried) ahead += 0x10000;
  return ahead > uint64_t(kAheadMax) ? kAheadMax : int(ahead);
}

bool beyond_reach(const KivNetTrust* t, int k, uint32_t position) {
  const uint32_t ahead = down_ahead_of(t->keys[k], position);
  return key_reach(t, k) == kSeekReach && ahead > kSeekReach && ahead < 0x80000000u;
}

void beyond_schedule(const KivNetTrust* t, int k, KeySchedule& out) {
  const DownKey& key = t->keys[k];
  out.keyId = key.id;
  out.master = key.master;
  down_farthest(key, out.down);
  std::memcpy(out.up, key.upKey, 16);
}

// Rule 4: the ready schedules after a renewal (rule 3: made ready at once).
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
void note_reached(KivNetTrust* t, const KeySchedule& ks, const Arc4State& state) { t->reached.note(key_of(ks), state); }

namespace {

// How a walk toward a position of a key not yet proven is paid: as far as
// budget pays (a record's for new keys), and also, when given, as far as
// both pay, spent from each (a candidate's own and the one all candidates
// share). What it pays is walked and kept, so that a walk toward a key
// whose first megabytes were lost starts (and its reach grows) whatever
// the budget holds when its datagrams come.
struct SeekPay {
  Bucket& budget;
  Bucket* also = nullptr;
};

// Not there at once: the walk goes on toward the farthest such position
// (w) with every pass of the render thread.
void want_walk(SeekWant& w, const KeySchedule& ks, uint32_t position) {
  if (!w.set || w.key != key_of(ks) || position > w.position) w = SeekWant{true, key_of(ks), position};
}

// The state of key schedule ks at position (at most kSeekReach into the
// key), from the nearest of states at or before it (not behind where ks
// starts), else from ks's start; at most kSeekMaxWalk steps a datagram,
// paid as by says. A walk that stops short of position is kept among
// states, and the sender's next datagrams go on from it (false until
// position is reached); wanted keeps position for the walk that goes on.
template <int N>
bool seek_from(KivNet* net, StateCache<N, KeyOf>& states, SeekWant& wanted, const KeySchedule& ks,
               uint32_t position, const SeekPay& by, uint32_t now, Arc4State& out) {
  const Arc4State* from = states.nearest(key_of(ks), position);
  out = from && down_position(*from) >= down_position(ks.down) ? *from : ks.down;
  const uint32_t want = position - down_position(out);
  if (want == 0) return true;
  const uint32_t steps = std::min(want, payable(by.budget, by.also, now));
  if (steps < want) want_walk(wanted, ks, position);
  if (steps == 0) {
    // Nothing to pay with now: the walk that goes on with the passes to
    // come starts from here (with no state of the key kept, it would wait
    // for the sender's next datagram).
    states.note(key_of(ks), out);
    return false;
  }
  zel::pay(by.budget, by.also, steps);
  arc4_forward(&out, steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
  states.note(key_of(ks), out);
  return steps == want;
}

}  // namespace

// What a record's walk in key is paid from: a key not yet proven from the
// record's budget for new keys, the key in use (beyond the reach of its
// frontier) from the one for walking on beyond it.
static Bucket& new_key_budget(KivNetTrust* t, const KeyOf& key) {
  return find_key(t, key.keyId, key.master) >= 0 ? t->beyondSeek : t->newKeySeek;
}

// A record's seek toward a key not yet proven (or the key in use beyond
// the reach of its frontier): from the states it reached, paid as
// new_key_budget says.
bool new_key_seek(KivNet* net, KivNetTrust* t, const KeySchedule& ks, uint32_t position, uint32_t now,
                  Arc4State& out) {
  return seek_from(net, t->reached, t->want, ks, position, SeekPay{new_key_budget(t, key_of(ks))},
                   now, out);
}

namespace {

// The walk toward the position a seek did not reach (w) goes on from the
// farthest of states on the way, as far as budget (and also) pay, at most
// kWalkOnMax steps a pass. It ends there, or once it is no longer wanted
// (done: the key was proven meanwhile, and the position is within reach of
// its frontier) or its master key was replaced.
template <int N>
void walk_on_from(KivNet* net, StateCache<N, KeyOf>& states, SeekWant& w, bool done, Bucket& budget, Bucket* also,
                  uint32_t now) {
  const Arc4State* from = states.nearest(w.key, w.position);
  if (!from || w.key.master != session_master_tag() || done || down_position(*from) == w.position) {
    w.set = false;
    return;
  }
  const uint32_t left = w.position - down_position(*from);
  const uint32_t steps = std::min(left, payable(budget, also, now, kWalkOnMax));
  if (steps == 0) return;
  zel::pay(budget, also, steps);
  Wiped<Arc4State> s;
  s.value = *from;
  arc4_forward(&s.value, steps);
  __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
  states.note(w.key, s);
  if (steps == left) w.set = false;
}

// A record's walk toward a key not yet proven (or the key in use beyond
// the reach of its frontier), paid as new_key_budget says.
void new_key_walk_on(KivNet* net, KivNetTrust* t, uint32_t now) {
  SeekWant& w = t->want;
  if (!w.set) return;
  const int k = find_key(t, w.key.keyId, w.key.master);
  walk_on_from(net, t->reached, w, k >= 0 && !beyond_reach(t, k, w.position), new_key_budget(t, w.key), nullptr, now);
}

// A candidate's walk, paid from its budget and the one all candidates share.
void candidate_walk_on(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, uint32_t now) {
  if (!cand->want.set) return;
  walk_on_from(net, cand->seen, cand->want, false, cand->seek, &c->seek, now);
}

// Whether position of a key not yet proven (schedule ks) lies within the
// reach of a seek: from its start, or from the farthest state reached in it.
bool new_key_within_reach(const KivNetTrust* t, const KeySchedule& ks, uint32_t position) {
  uint32_t base = down_position(ks.down);
  if (position - base <= kSeekReach) return true;
  for (const auto& r : t->reached.entries)
    if (r.set && r.key == key_of(ks) && down_position(r.state) - base < 0x80000000u &&
        down_position(r.state) > base)
      base = down_position(r.state);
  return position - base <= kSeekReach;
}

}  // namespace

// The record takes what was checked under (master, keyId), whose state now
// stands at state (the end of it): a key new to the record becomes one of
// its proven keys (the next id's schedule made ready), the numbering goes
// on from expect, the up direction follows the newest key, and the record
// is proven.
// Rules 1 and 3.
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

// Keeps state of key schedule ks among the candidate's states.
void candidate_note(Candidate* cand, const KeySchedule& ks, const Arc4State& state) {
  cand->seen.note(key_of(ks), state);
}

// A sender's seek (not yet proven): from the states it reached, as far as
// its budget and the one all candidates share pay.
bool candidate_seek(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, const KeySchedule& ks, uint32_t position,
                    uint32_t now, Arc4State& out) {
  return seek_from(net, cand->seen, cand->want, ks, position, SeekPay{cand->seek, &c->seek}, now,
                   out);
}

NewKey check_new_key(KivNet* net, KivNetTrustCircuit* c, KivNetTrust* t, const NewKeyArgs& a, uint32_t now,
                     Checked& ck, const KeySchedule*& ks) {
  // Whatever id the server takes after a renewal, the key may be proven from
  // as far into it as a seek reaches (its first datagrams may be lost).
  // Beyond the reach of the frontier of the key in use: from the farthest
  // state walked ahead of it (rule 3).
  ks = a.beyond ? a.beyond : ready_schedule(t, a.d.keyId, a.master);
  if (a.beyond ? !new_key_within_reach(t, *a.beyond, a.d.position)
              : !reached_within(t->reached, KeyOf{a.d.keyId, a.master}, a.d.position))
    return NewKey::TooFar;
  if (!ks) ks = key_schedule(c->schedules, a.d.keyId, a.master, t->schedules, nullptr, now);
  if (!ks) return NewKey::NoSchedule;
  Wiped<Arc4State> at;
  if (!new_key_seek(net, t, *ks, a.d.position, now, at)) return NewKey::Unpaid;
  if (!check(*c, a.d.h, a.d.cipher, a.d.length, at, a.held, a.heldLength, a.expect, ck)) return NewKey::Failed;
  note_reached(t, *ks, ck.after);
  return NewKey::Checked;
}

}  // namespace zel::trust_impl

namespace zel {

using namespace trust_impl;

void trust_quiet(KivNet* net) {
  if (!net || !zel::session_down_enciphered()) return;
  const uint32_t now = kivNetTicks();
  KivNetConn* records[kNetRecordsMax];
  int n = 0;
  {
    KivLock lock(net->listLock);
    for (KivNetConn* conn = net->conns; conn && n < kNetRecordsMax; conn = conn->next)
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


}  // namespace zel
