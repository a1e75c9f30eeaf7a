#include "session/downcipher.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/wipe.h"
#include "session/keyexchange.h"
#include "session/net.h"

namespace {

constexpr uint32_t kMarkShift = 14;  // a checkpoint every 16 KiB ahead
constexpr uint32_t kMarkSpan = 1u << kMarkShift;
// A ring of checkpoints by block, over every block a position within
// kSeekReach of the frontier can lie in (the frontier's own block needs
// none): no two blocks of that stretch share a place.
constexpr int kMarks = int(zel::kSeekReach >> kMarkShift) + 2;

}  // namespace

// Made with `new DownAhead` (not value-initialised): a checkpoint's block
// and state are written before the bit that says it is set, so the
// 280 KiB of them need not be cleared first.
struct zel::DownAhead {
  bool lineSet = false;
  Arc4State line{};  // the farthest state walked ahead
  uint64_t set[(kMarks + 63) / 64] = {};
  struct Mark {
    uint32_t block;  // position >> kMarkShift
    Arc4State state;
  } marks[kMarks];
  bool is_set(int k) const { return (set[k / 64] >> (k % 64)) & 1; }
};

namespace zel {

void Bucket::init(uint32_t capacity, uint32_t refillPerTick, uint32_t now) {
  cap = capacity;
  perTick = refillPerTick;
  tokens = capacity;
  tick = now;
}

uint32_t Bucket::available(uint32_t now) {
  const uint32_t ticks = now - tick;
  tick = now;
  const uint64_t t = uint64_t(tokens) + uint64_t(ticks) * perTick;
  tokens = t > cap ? cap : uint32_t(t);
  return tokens;
}

uint32_t down_position(const Arc4State& s) { return uint32_t(s.position); }

uint32_t down_ahead_of(const DownKey& key, uint32_t position) { return position - down_position(key.state); }

namespace {

uint32_t pos(const Arc4State& s) { return uint32_t(s.position); }

// A checkpoint at the 16 KiB boundary s stands on (within kSeekReach of
// the frontier, as every walk is).
void mark(DownAhead* a, uint32_t frontier, const Arc4State& s) {
  if (!a || (pos(s) & (kMarkSpan - 1)) != 0) return;
  const uint32_t block = pos(s) >> kMarkShift;
  if (block - (frontier >> kMarkShift) >= uint32_t(kMarks)) return;
  const int k = int(block % kMarks);
  auto& m = a->marks[k];
  m.block = block;
  m.state = s;
  a->set[k / 64] |= uint64_t(1) << (k % 64);
}

// Walks s forward by steps, leaving checkpoints on the way.
void walk(DownAhead* a, uint32_t frontier, Arc4State& s, uint32_t steps) {
  while (steps > 0) {
    const uint32_t toBoundary = kMarkSpan - (pos(s) & (kMarkSpan - 1));
    const uint32_t n = steps < toBoundary ? steps : toBoundary;
    arc4_forward(&s, n);
    steps -= n;
    mark(a, frontier, s);
  }
}

void count_steps(KivNet* net, uint32_t steps) {
  if (net && steps) __atomic_add_fetch(&net->seekSteps, uint64_t(steps), __ATOMIC_RELEASE);
}

}  // namespace

uint32_t payable(Bucket& budget, Bucket* also, uint32_t now, uint32_t most) {
  uint32_t n = budget.available(now);
  if (also) {
    const uint32_t m = also->available(now);
    if (m < n) n = m;
  }
  return n < most ? n : most;
}

void pay(Bucket& budget, Bucket* also, uint32_t steps) {
  budget.spend(steps);
  if (also) also->spend(steps);
}

// Keeps s among the key's recent states (in place of the least recently
// used, unless it is there already).
void remember(DownKey& key, const Arc4State& s) { key.recent.note(AnyKey{}, s); }


bool down_seek(KivNet* net, DownKey& key, uint32_t position, Bucket& near, uint32_t now, Arc4State& out) {
  const uint32_t frontier = pos(key.state);
  const uint32_t ahead = position - frontier;
  if (ahead > kSeekReach) return false;
  // The nearest state at or before position: the frontier, the farthest
  // state walked, or the checkpoint of position's block.
  const Arc4State* from = &key.state;
  uint32_t steps = ahead;
  DownAhead* a = key.ahead;
  auto consider = [&](const Arc4State& s) {
    const uint32_t sAhead = pos(s) - frontier;
    if (sAhead > ahead) return;  // beyond position, or behind the frontier
    if (position - pos(s) < steps) {
      from = &s;
      steps = position - pos(s);
    }
  };
  for (auto& r : key.recent.entries)
    if (r.set) consider(r.state);
  if (a) {
    if (a->lineSet) consider(a->line);
    const int k = int((position >> kMarkShift) % kMarks);
    const auto& m = a->marks[k];
    if (a->is_set(k) && m.block == position >> kMarkShift) consider(m.state);
  }
  if (steps == 0) {
    out = *from;
    remember(key, out);
    return true;
  }
  // Whether the walk goes on from the farthest state walked (or from the
  // frontier, with nothing walked ahead of it).
  const bool farthest = a && a->lineSet && pos(a->line) - frontier <= kSeekReach
                            ? from == &a->line
                            : from == &key.state;
  Bucket& budget = farthest ? key.ahead_budget : near;
  // A walk of more than a checkpoint's span keeps checkpoints.
  if (!a && steps >= kMarkSpan) {
    a = key.ahead = new (std::nothrow) DownAhead;
  }
  const uint32_t can = payable(budget, nullptr, now);
  Arc4State s = *from;
  const uint32_t walked = steps <= can ? steps : can;
  walk(a, frontier, s, walked);
  pay(budget, nullptr, walked);
  count_steps(net, walked);
  if (a && (!a->lineSet || pos(a->line) - frontier > kSeekReach ||
            pos(s) - frontier > pos(a->line) - frontier)) {
    a->line = s;
    a->lineSet = true;
  }
  if (walked < steps) {
    secure_zero_obj(s);
    if (a && (!key.wantSet || key.wanted - frontier > kSeekReach || ahead > key.wanted - frontier)) {
      key.wanted = position;
      key.wantSet = true;
    }
    return false;
  }
  out = s;
  remember(key, s);
  secure_zero_obj(s);
  return true;
}

void down_walk_on(KivNet* net, DownKey& key, uint32_t now) {
  if (!key.wantSet) return;
  DownAhead* a = key.ahead;
  const uint32_t frontier = pos(key.state);
  const uint32_t want = key.wanted - frontier;
  // Only a stretch walked ahead goes on (a seek that was not paid left one).
  if (!a || !a->lineSet || want > kSeekReach || pos(a->line) - frontier > kSeekReach ||
      pos(a->line) - frontier >= want) {
    key.wantSet = false;
    return;
  }
  const uint32_t steps = want - (pos(a->line) - frontier);
  const uint32_t can = payable(key.ahead_budget, nullptr, now, kWalkOnMax);
  const uint32_t walked = steps <= can ? steps : can;
  if (walked == 0) return;
  Arc4State s = a->line;
  walk(a, frontier, s, walked);
  pay(key.ahead_budget, nullptr, walked);
  count_steps(net, walked);
  a->line = s;
  secure_zero_obj(s);
  if (walked == steps) key.wantSet = false;
}

void down_farthest(const DownKey& key, Arc4State& out) {
  const DownAhead* a = key.ahead;
  const uint32_t frontier = pos(key.state);
  out = a && a->lineSet && pos(a->line) - frontier <= kSeekReach ? a->line : key.state;
}

bool down_unreached(const DownKey& key, uint32_t position) {
  const DownAhead* a = key.ahead;
  if (!key.wantSet || !a || !a->lineSet) return false;
  const uint32_t frontier = pos(key.state);
  const uint32_t ahead = position - frontier;
  return ahead <= kSeekReach && ahead > pos(a->line) - frontier && ahead <= key.wanted - frontier;
}

void down_key_advance(DownKey& key, const Arc4State& after) {
  key.state = after;
  // Checkpoints behind the new frontier are never used again: they are told
  // apart by position and overwritten as the walk goes on.
}

void down_key_clear(DownKey& key) {
  if (DownAhead* a = key.ahead) {
    // Only the checkpoints written hold keystream states.
    for (int k = 0; k < kMarks; ++k)
      if (a->is_set(k)) secure_zero_obj(a->marks[k].state);
    secure_zero_obj(a->line);
    delete a;
    key.ahead = nullptr;
  }
  secure_zero_obj(key.state);
  key.recent.clear();
  secure_zero(key.upKey, sizeof key.upKey);
  key.wantSet = false;
  key.wanted = 0;
  key.id = 0;
  key.master = 0;
  key.lastUse = 0;
}

KeySchedules::~KeySchedules() { key_schedules_clear(*this); }

void key_schedule_clear(KeySchedule& e) {
  secure_zero_obj(e.down);
  secure_zero(e.up, sizeof e.up);
  e.keyId = 0;
  e.master = 0;
  e.lastUse = 0;
}

void key_schedules_clear(KeySchedules& cache) {
  for (auto& e : cache.entries) key_schedule_clear(e);
}

bool key_schedule_make(KeySchedule& out, uint32_t keyId) {
  if (keyId == 0) return false;
  unsigned char sub[36];
  uint64_t master = 0;
  if (!session_subkey_made(sub, 36, keyId, &master)) return false;
  out.keyId = keyId;
  out.master = master;
  arc4_prepare_key(sub + 20, 16, &out.down);
  std::memcpy(out.up, sub + 4, 16);
  secure_zero(sub, sizeof sub);
  return true;
}

const KeySchedule* key_schedule(KeySchedules& cache, uint32_t keyId, uint64_t master, Bucket& budget, Bucket* also,
                                uint32_t now) {
  if (keyId == 0) return nullptr;
  KeySchedule* oldest = &cache.entries[0];
  for (auto& e : cache.entries) {
    if (e.keyId == keyId && e.master == master) {
      e.lastUse = now;
      return &e;
    }
    if (e.keyId == 0 || (oldest->keyId != 0 && now - e.lastUse > now - oldest->lastUse)) oldest = &e;
  }
  if (budget.available(now) < kScheduleCost || (also && also->available(now) < kScheduleCost)) return nullptr;
  KeySchedule made;
  if (!key_schedule_make(made, keyId)) return nullptr;
  budget.spend(kScheduleCost);
  if (also) also->spend(kScheduleCost);
  // Kept under the master key it was made from (should the key have been
  // renewed since master was read, it is kept for the new one).
  *oldest = made;
  oldest->lastUse = now;
  key_schedule_clear(made);
  if (oldest->master != master) return nullptr;
  return oldest;
}

}  // namespace zel
