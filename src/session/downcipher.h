// The down direction's keystream work: the state of each key a connection
// has proven, reaching the keystream position a datagram names, the key
// schedules of the circuit, and the budgets that bound what all of it may
// cost.
//
// Positions: a key's state stands at the end of what was deciphered under
// it (its frontier). Datagrams are taken only at or ahead of a frontier
// (what lies behind it was deciphered already), so a state only ever walks
// forward. Everything walked ahead of the frontier is kept: a checkpoint at
// every 16 KiB boundary over the whole stretch a datagram may name
// (kSeekReach ahead of the frontier), and the farthest state walked. The
// stretch walked is one piece, from the frontier to the farthest state:
// every walk starts from the nearest state at or before its position, so a
// position within the stretch is reached from the checkpoint of its block
// (at most 16 KiB of steps) and one beyond it from the farthest state,
// extending the stretch. So whoever pays for walking ahead (possibly someone
// sending datagrams that are then refused) walks the stretch the real
// stream will need, and every walk towards a position moves the catch-up
// after a loss on, however far it got.
//
// Work: every generator step run to reach a position is paid from a
// budget that refills with the ticks; no datagram walks more than
// kSeekMaxWalk steps. A walk within the stretch (at most a checkpoint's
// span) is paid from the caller's budget; walking beyond the farthest state
// from the key's own (what it buys is kept for that key). A datagram may
// lie twice the largest seek ahead of the frontier (kSeekReach): after a
// loss as long as the largest seek, the stream that goes on meanwhile stays
// within reach while the walk towards it goes on with each datagram. A seek the budget cannot pay walks as far as it
// can (keeping what it walked) and is refused. Key schedules (the subkey
// derivation and the RC4 key setup) are made once per key id and master key
// and kept; making one is paid from a budget too. Everything here is kept
// under the master key it was made from (session_master_tag()): after the
// session renews the master key, a key id names another key.
#pragma once

#include <cstdint>

#include "crypto/arc4.h"
#include "crypto/wipe.h"

struct KivNet;

namespace zel {

// What a cached state of DownKey::recent is told apart by: its position
// alone (every state there is of the one key).
struct AnyKey {
  bool operator==(const AnyKey&) const = default;
};

// Keystream states some seeks reached, kept so that another datagram at (or
// after) one of them costs no walk from further back: at most N of them,
// each of a key told apart by K (and its position). A new state takes a
// free place, else the least recently used one's; one already there is
// only marked used. States are wiped when cleared or dropped.
template <int N, class K>
struct StateCache {
  struct Entry {
    bool set = false;
    K key{};
    uint32_t use = 0;
    Arc4State state{};
  } entries[N];
  uint32_t clock = 0;

  StateCache() = default;
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;
  ~StateCache() { clear(); }

  void note(const K& key, const Arc4State& s) {
    Entry* slot = &entries[0];
    for (Entry& e : entries) {
      if (e.set && e.key == key && e.state.position == s.position) {
        e.use = ++clock;
        return;
      }
      if (!e.set || (slot->set && e.use < slot->use)) slot = &e;
    }
    slot->set = true;
    slot->key = key;
    slot->state = s;
    slot->use = ++clock;
  }
  // The farthest state of key at or before position (null: none).
  const Arc4State* nearest(const K& key, uint32_t position) const;
  void clear() {
    for (Entry& e : entries) {
      secure_zero_obj(e.state);
      e.set = false;
    }
  }
};

constexpr uint32_t kSeekMaxWalk = 1u << 20;
// The most steps one pass of the render thread walks on toward the farthest
// position a seek did not reach (down_walk_on): a catch-up of the largest
// seek, paid at once from a full budget, is done within some 32 passes,
// and no pass holds the render thread long.
constexpr uint32_t kWalkOnMax = 1u << 20;
// How far ahead of a key's frontier a datagram may lie: twice the largest
// seek, so that after a loss as long as the largest seek the stream that
// goes on meanwhile stays within reach while the catch-up walks towards it
// (a catch-up the budget cannot pay in one go walks on with the next
// datagrams).
constexpr uint32_t kSeekReach = 2u * uint32_t(ARC4_MAX_SEEK);
// What the first datagram of a key not yet proven may lie ahead of the
// key's start.
constexpr uint32_t kFirstPositionMax = 1u << 16;

// A budget of work units (generator steps, or key schedules) refilled by
// perTick every 10 ms tick up to cap.
struct Bucket {
  uint32_t tokens = 0;
  uint32_t tick = 0;
  uint32_t cap = 0;
  uint32_t perTick = 0;
  void init(uint32_t capacity, uint32_t refillPerTick, uint32_t now);
  uint32_t available(uint32_t now);
  void spend(uint32_t n) { tokens = n > tokens ? 0 : tokens - n; }
};

// What budget (and also, when given) can pay now, at most most; and the
// payment, spent from each.
uint32_t payable(Bucket& budget, Bucket* also, uint32_t now, uint32_t most = kSeekMaxWalk);
void pay(Bucket& budget, Bucket* also, uint32_t steps);

struct DownAhead;

// A key a connection proved: its state at the frontier and, once walked
// ahead, the checkpoints ahead of it.
struct DownKey {
  uint32_t id = 0;  // 0: an empty slot
  uint64_t master = 0;  // the master key it was made from
  Arc4State state{};
  unsigned char upKey[16] = {};  // the key id's up key
  uint32_t lastUse = 0;
  Bucket ahead_budget;  // walking beyond the farthest state
  DownAhead* ahead = nullptr;
  // The farthest position a seek asked for and the budget did not reach at
  // once: the walk goes on toward it while the circuit is quiet.
  bool wantSet = false;
  uint32_t wanted = 0;
  // The states the last seeks reached: another datagram at one of those
  // positions (a copy, or another claim on the same place) costs no walk.
  static constexpr int kRecent = 8;
  StateCache<kRecent, AnyKey> recent;
};

uint32_t down_position(const Arc4State& s);

template <int N, class K>
const Arc4State* StateCache<N, K>::nearest(const K& key, uint32_t position) const {
  const Arc4State* from = nullptr;
  for (const Entry& e : entries)
    if (e.set && e.key == key && down_position(e.state) <= position &&
        (!from || down_position(e.state) > down_position(*from)))
      from = &e.state;
  return from;
}
// How far position lies ahead of the key's frontier (positions behind it,
// which wrap to large values, count as farther than any seek).
uint32_t down_ahead_of(const DownKey& key, uint32_t position);
// The state at position (at or ahead of the frontier, at most kSeekReach
// ahead), walked from the nearest state before it. A walk
// that goes on from the farthest state walked (extending the stretch
// walked ahead) is paid from the key's ahead_budget; one from a checkpoint
// or the frontier from near: datagrams that only seek within what was
// walked cannot spend what walking ahead for the stream's catch-up needs,
// and walking ahead under one key spends nothing of another's. False when
// too far or not paid: nothing of the key changed but what was walked ahead.
// Steps run are added to net's counter.
bool down_seek(KivNet* net, DownKey& key, uint32_t position, Bucket& near, uint32_t now, Arc4State& out);
// Walks on toward the farthest position a seek did not reach, as far as
// the key's ahead_budget pays in one go (at most kWalkOnMax): the catch-up
// after a loss goes on with every pass of the render thread (while the
// sender is quiet too), not only with the seeks of the datagrams that come.
void down_walk_on(KivNet* net, DownKey& key, uint32_t now);
// Whether position is one the walk toward the farthest position a seek did
// not reach has still to reach (a datagram there cannot be checked before).
bool down_unreached(const DownKey& key, uint32_t position);
// The farthest state walked ahead of the key's frontier (the frontier's
// own when nothing was walked ahead of it): where a walk toward a datagram
// beyond the reach of a seek from the frontier starts.
void down_farthest(const DownKey& key, Arc4State& out);
// Keeps s among the key's recent states: the state at the end of a
// datagram that checked is where the sender's next datagram starts.
void remember(DownKey& key, const Arc4State& s);
// The key's frontier moves to after (a datagram under it was taken).
void down_key_advance(DownKey& key, const Arc4State& after);
void down_key_clear(DownKey& key);

// Key schedules of the circuit, by master key and key id (kept for the most
// recently used ones): the down state at position 0 and the up key.
struct KeySchedule {
  uint32_t keyId = 0;
  uint64_t master = 0;
  Arc4State down{};
  unsigned char up[16] = {};
  uint32_t lastUse = 0;
};
constexpr int kKeySchedules = 32;
// What making one key schedule costs from a budget.
constexpr uint32_t kScheduleCost = 100;
struct KeySchedules {
  KeySchedule entries[kKeySchedules];
  ~KeySchedules();
};
// The schedule of keyId under the master key as it stands (master: its
// session_master_tag()): kept, or made now when budget (and also, when
// given) can pay one. Null: no master key, or not paid.
const KeySchedule* key_schedule(KeySchedules& cache, uint32_t keyId, uint64_t master, Bucket& budget, Bucket* also,
                                uint32_t now);
// Makes the schedule of keyId into out at once, unpaid (a record's ready
// schedules, made once per key proven or master key renewed). False
// without a master key.
bool key_schedule_make(KeySchedule& out, uint32_t keyId);
void key_schedule_clear(KeySchedule& s);
void key_schedules_clear(KeySchedules& cache);

}  // namespace zel
