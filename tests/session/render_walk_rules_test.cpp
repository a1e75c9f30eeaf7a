// The trust unit's rules for walking toward keys and senders not yet
// proven (session/trust.h, trust_state.h), each where a small slip in it
// shows: what the budgets pay at once, a datagram and a pass at most, and
// over a second; the walk turned toward the farthest position asked for and
// going on with every pass (pass after pass in a pass without a datagram,
// only while none waits); the states kept (where a checked datagram ends,
// the start of each held one) and the reach counted from a state of the
// same key only; which run gives its room to a newcomer, and when; and the
// late-first count per datagram taken. The render thread's passes are
// driven by the test on a clock the test moves, and the keystream steps
// walked are read from the network's counter: no wall-clock time decides
// anything here. ZEL_RULES_LOG=<file> logs the circuit's decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/log.h"
#include "base/queue.h"
#include "crypto/arc4.h"
#include "display/commands.h"
#include "driven_circuit.h"
#include "render_fixture.h"
#include "session/downcipher.h"
#include "session/trust.h"
#include "session/trust_state.h"

namespace {

using namespace zeltest;
using zel::kSeekMaxWalk;
using zel::kSeekReach;
using zel::kWalkOnMax;

constexpr uint16_t kEnciphered = 0x0950;
constexpr uint16_t kContinuesAll = 0xFFFF;
constexpr uint32_t kMi = 1u << 20;

// A payload behind its extension {position, key id}, not enciphered by the
// key it names: random bytes, what a sender without the key sends.
Bytes forged_payload(std::mt19937& rng, uint32_t position, uint32_t keyId, int n) {
  Bytes p(8);
  zel::store_be32(p.data(), position);
  zel::store_be32(p.data() + 4, keyId);
  for (int k = 0; k < n; ++k) p.push_back(uint8_t(rng()));
  return p;
}

using Server = ServerStream;

// The render thread's passes while nothing comes: one every 100 ms.
constexpr uint32_t kTicksApart = 10;

class RenderWalkRules : public DrivenCircuit {
 protected:
  RenderWalkRules() : DrivenCircuit("ZEL_RULES_LOG", 40001, 31, 7) {}
  // A pass after a while without a datagram, now: the walks go on, and
  // held datagrams whose time is up are taken.
  void pass() { zel::net_render_idle(ctx); }
  // n passes, kTicksApart ticks apart, as the render thread makes them
  // while nothing comes.
  void idle(uint32_t n) {
    for (uint32_t k = 0; k < n; ++k) {
      g_tick += kTicksApart;
      pass();
    }
  }
  // Passes at this tick until the walks stop (their budgets spent, or
  // their positions reached).
  void passes_until_still() {
    for (int k = 0; k < 200; ++k) {
      const uint64_t before = steps();
      pass();
      if (steps() == before) return;
    }
    ADD_FAILURE() << "the walk did not stop at one tick";
  }
  // Keystream steps walked to reach positions (the render thread counts).
  uint64_t steps() const { return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE); }

  const sockaddr_storage other = address(40002);
};

// ---- The budgets of walks toward keys and senders not yet proven

// Forged datagrams far into key ids not yet proven (from the server's
// address and port: to its record once proven, else to its candidate) are
// walked toward as far as the walk's budget pays: at most a datagram's
// steps for a seek and a pass's for the walk that goes on in the same pass;
// two of them, under two ids, together no more than the budget's store at
// one tick; and then what the budget refills.
struct BudgetCase {
  const char* name;
  bool proven;      // the server's record is proven (its budget for new keys), or not (a candidate's)
  uint32_t cap;     // what the walk may spend at once
  uint32_t refill;  // and a tick
};

void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.name; }

class RenderWalkBudget : public RenderWalkRules, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(RenderWalkBudget, PaysADatagramAPassItsStoreAndItsRefill) {
  const BudgetCase& p = GetParam();
  // The walks want more than the store and a pass's refill.
  constexpr uint32_t kFar = kSeekReach - 2 * kMi;
  static_assert(uint64_t(kFar) + kSeekReach > zel::kNewKeySeekCap + 10 * uint64_t(zel::kNewKeySeekRefill) &&
                    uint64_t(kFar) + kSeekReach > zel::kCandidateSeekCap + 10 * uint64_t(zel::kCandidateSeekRefill),
                "two walks spend the store and a pass's refill");
  uint16_t seq = 1;
  if (p.proven) {
    Server s(0x61);
    send(s.draw());
    ASSERT_NE(record(), nullptr);
    seq = 2;
  }
  g_tick += 1;
  std::mt19937 rng(23);
  const uint64_t s0 = steps();
  send(datagram(seq, forged_payload(rng, kFar, 0x6A6A, 40), kEnciphered));
  ASSERT_EQ(record() != nullptr, p.proven);
  EXPECT_EQ(steps() - s0, uint64_t(kSeekMaxWalk) + kWalkOnMax) << "the datagram's seek and its pass's walk";
  send(datagram(uint16_t(seq + (p.proven ? 1 : 0)), forged_payload(rng, kSeekReach, 0x6B6B, 40), kEnciphered));
  passes_until_still();
  EXPECT_EQ(steps() - s0, p.cap) << "what the walks spend at one tick";
  // The walk toward the second goes on at the budget's pace.
  const uint64_t s1 = steps();
  idle(1);
  EXPECT_EQ(steps() - s1, uint64_t(p.refill) * kTicksApart) << "what the budget refilled in 100 ms";
}

INSTANTIATE_TEST_SUITE_P(
    Walks, RenderWalkBudget,
    ::testing::Values(BudgetCase{"RecordsNewKey", true, zel::kNewKeySeekCap, zel::kNewKeySeekRefill},
                      BudgetCase{"Candidate", false, std::min(zel::kCandidateSeekCap, zel::kStrangerSeekCap),
                                 std::min(zel::kCandidateSeekRefill, zel::kStrangerSeekRefill)}),
    [](const auto& info) { return std::string(info.param.name); });

// Senders not yet proven walk toward their keys: together they walk at
// most what the budget all candidates share holds (whatever each one's own
// budget holds), so a third one walks nothing at that tick, and over the
// second after, the three walk what the shared budget refills (the third
// from its key's start, with no datagram more).
TEST_F(RenderWalkRules, CandidatesTogetherPayFromTheSharedBudget) {
  constexpr uint32_t kFar = kSeekReach - 2 * kMi;
  static_assert(zel::kStrangerSeekCap <= zel::kCandidateSeekCap && 2 * uint64_t(kFar) > zel::kStrangerSeekCap,
                "the shared budget binds at one tick");
  static_assert(3 * uint64_t(kFar) > zel::kStrangerSeekCap + 100 * uint64_t(zel::kStrangerSeekRefill),
                "and over a second");
  std::mt19937 rng(29);
  const uint64_t s0 = steps();
  send(datagram(1, forged_payload(rng, kFar, 0x6B6B, 40), kEnciphered), server);
  send(datagram(1, forged_payload(rng, kFar, 0x6C6C, 40), kEnciphered), other);
  passes_until_still();
  EXPECT_EQ(steps() - s0, zel::kStrangerSeekCap) << "two senders walked beyond the shared budget";
  send(datagram(1, forged_payload(rng, kFar, 0x6D6D, 40), kEnciphered), address(40003));
  EXPECT_EQ(steps() - s0, zel::kStrangerSeekCap) << "a third sender walked beyond the shared budget";
  ASSERT_EQ(zel::trust_counts(net).candidates, 3);
  // Each one walks on at its own budget's pace (a pass's steps at a time),
  // the third too though its seek was paid nothing and it sends no more:
  // together, over the second, what the shared budget refills.
  idle(10);
  EXPECT_EQ(steps() - s0, zel::kStrangerSeekCap + uint64_t(zel::kStrangerSeekRefill) * 10 * kTicksApart);
}

// ---- The walk goes on toward the farthest position, with every pass

// The server's stream loses 30 MiB of keystream (under the key in use,
// at the start of the next key id, or at the start of its stream before it
// was proven) and its next datagram comes; then a datagram of another,
// under the same key id, claims a position a third of the way there.
// The walk goes on toward the farthest of them with every pass, whether
// datagrams come or not, and gets there; the server's datagram after it is
// taken.
enum class Where { KeyInUse, NextKey, FirstKey };
struct FarthestCase {
  const char* name;
  Where where;
  uint32_t store;  // what the walk's budget holds at once
};

void PrintTo(const FarthestCase& c, std::ostream* os) { *os << c.name; }

class RenderWalkFarthest : public RenderWalkRules, public ::testing::WithParamInterface<FarthestCase> {};

TEST_P(RenderWalkFarthest, GoesOnTowardTheFarthestPosition) {
  const Where where = GetParam().where;
  Server s(0x71);
  if (where != Where::FirstKey) {
    send(s.draw());
    ASSERT_TRUE(took(1));
    g_tick += 1;
  }
  if (where == Where::NextKey) s.rekey(0x72);
  const uint32_t start = s.position();
  constexpr uint32_t kLost = kSeekReach - 2 * kMi;
  s.lose(7500, 7500, kLost);
  const uint64_t s0 = steps();
  send(s.draw());
  EXPECT_EQ(steps() - s0, uint64_t(kSeekMaxWalk) + kWalkOnMax) << "the datagram's seek and its pass's walk";
  std::mt19937 rng(31);
  send(datagram(uint16_t(s.seq - 3000), forged_payload(rng, start + kLost / 3, s.cipher.keyId, 40), kEnciphered));
  // At this tick, as far as the walk's store pays (the key in use's walk
  // ahead pays the whole loss).
  passes_until_still();
  EXPECT_EQ(steps() - s0, std::min(kLost, GetParam().store)) << "the walk at the tick of the loss";
  // While nothing comes: one pass every 100 ms (the budgets for keys and
  // senders not yet proven refill at their pace).
  for (int k = 0; k < 600 && steps() - s0 < kLost; ++k) idle(1);
  EXPECT_GE(steps() - s0, kLost) << "the walk stopped short of the farthest position";
  idle(2);
  // The server's next two datagrams (a new key's first command after a
  // long loss lies in a wide window: two datagrams prove it).
  send(s.draw());
  send(s.draw());
  idle(2);
  EXPECT_TRUE(took(s.cmd - 1) && took(s.cmd)) << "the server's datagrams after the loss";
}

INSTANTIATE_TEST_SUITE_P(Losses, RenderWalkFarthest,
                         ::testing::Values(FarthestCase{"KeyInUse", Where::KeyInUse, zel::kKeyAheadCap},
                                           FarthestCase{"NextKey", Where::NextKey, zel::kNewKeySeekCap},
                                           FarthestCase{"FirstKey", Where::FirstKey,
                                                        std::min(zel::kCandidateSeekCap, zel::kStrangerSeekCap)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A walk toward a key not yet proven ends once it is no longer wanted: the
// key was proven meanwhile (from its start; the position lies within the
// reach of its frontier, where the key's own walk ahead pays), or the
// session renewed its master key (the key id names another key).
enum class WalkEnd { KeyProven, MasterRenewed };
struct EndCase {
  const char* name;
  WalkEnd end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RenderWalkEnds : public RenderWalkRules, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RenderWalkEnds, WhenNoLongerWanted) {
  Server s(0xC1);
  send(s.draw());
  ASSERT_TRUE(took(1));
  g_tick += 1;
  std::mt19937 rng(43);
  // A walk toward another id spends the store; then one toward 0xC2 goes
  // on at the budget's pace.
  send(datagram(2, forged_payload(rng, kSeekReach - 2 * kMi, 0xC3, 40), kEnciphered));
  passes_until_still();
  g_tick += kTicksApart;
  send(datagram(3, forged_payload(rng, kSeekReach - 2 * kMi, 0xC2, 40), kEnciphered));
  const uint64_t s0 = steps();
  idle(1);
  ASSERT_GT(steps(), s0) << "the walk goes on";
  const uint64_t s1 = steps();
  if (GetParam().end == WalkEnd::KeyProven) {
    s.rekey(0xC2);
    send(s.draw());
    ASSERT_TRUE(took(2));
  } else {
    uint8_t m[48];
    for (int i = 0; i < 48; ++i) m[i] = uint8_t(i * 37 + 3);
    zel::session_set_master_key(m);
  }
  pass();
  idle(10);
  EXPECT_EQ(steps(), s1) << "the walk went on";
}

INSTANTIATE_TEST_SUITE_P(Ends, RenderWalkEnds,
                         ::testing::Values(EndCase{"KeyProven", WalkEnd::KeyProven},
                                           EndCase{"MasterRenewed", WalkEnd::MasterRenewed}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The walk in a pass without a datagram

// In a pass after a while without a datagram, the walk after a loss goes
// on pass after pass only while no datagram waits: one that came meanwhile
// is taken after at most one pass's walk, not after as many as the store
// pays. The server's stream under the key in use loses 30 MiB and its next
// datagram comes (held: the walk has still to reach it); another waits in
// the packet queue as such a pass begins, and the walk goes no farther than
// a pass's steps. Once the queue is empty, the next such pass walks on to
// the datagrams, and they are taken.
TEST_F(RenderWalkRules, APassWithoutADatagramWalksOnOnlyWhileNoneWaits) {
  Server s(0xD1);
  send(s.draw());
  ASSERT_TRUE(took(1));
  g_tick += 1;
  constexpr uint32_t kLost = 30 * kMi;
  static_assert(kLost <= zel::kKeyAheadCap, "the walk's store pays the whole loss at once");
  s.lose(7000, 7000, kLost);
  const uint64_t s0 = steps();
  send(s.draw());
  ASSERT_TRUE(zel::trust_walking(record()));
  const Bytes next = s.draw();
  KivNetQueueItem* item = kivNetworkQueueNew();
  ASSERT_NE(item, nullptr);
  item->length = int32_t(next.size());
  std::memcpy(item->data, next.data(), next.size());
  std::memcpy(item->address, &server, sizeof server);
  item->arrival = zel::net_wall_ns();
  kivQueuePut(net->packets, item);  // freed with the circuit should a check below stop the test
  const uint64_t s1 = steps();
  pass();
  EXPECT_LE(steps() - s1, uint64_t(kWalkOnMax)) << "the walk went on while a datagram waited";
  EXPECT_TRUE(zel::trust_walking(record()));
  ASSERT_EQ(kivQueueTryGet(net->packets), static_cast<void*>(item));
  std::free(item);
  send(next);
  ASSERT_LT(steps() - s0, kLost);
  pass();
  EXPECT_GE(steps() - s0, kLost) << "with none waiting, the walk stopped short of the datagrams";
  EXPECT_FALSE(zel::trust_walking(record()));
  idle(2);
  EXPECT_TRUE(took(s.cmd - 1) && took(s.cmd)) << "the server's datagrams after the loss";
}

// ---- Beyond the reach of the key in use

// The server's stream under the key in use loses 30 MiB; what comes then
// is a piece of a long command whose start was lost (it cannot be taken,
// but the walk ahead goes to it); a second loss of 17 MiB follows, beyond
// the reach of a seek from the frontier. The server's next datagrams are
// checked as a key new to the record would be, from the farthest state
// walked, and the walk toward them is paid from a budget the size of a
// key's walk ahead (not from the smaller one for keys not yet proven):
// at the tick of the loss it gets there, and the datagrams are taken.
TEST_F(RenderWalkRules, BeyondTheReachOfTheKeyInUseTheWalkPaysAsAKeysWalkAhead) {
  static_assert(30 * kMi + 17 * kMi > kSeekReach && 17 * kMi < kSeekReach, "the second loss lies beyond the reach");
  static_assert(30 * kMi <= zel::kKeyAheadCap && 17 * kMi <= zel::kKeyAheadCap, "each walk paid at once");
  Server s(0xB1);
  send(s.draw());
  ASSERT_TRUE(took(1));
  g_tick += 1;
  const uint64_t s0 = steps();
  s.lose(7000, 7000, 30 * kMi);
  const Bytes whole = zel::test::set32(++s.cmd, 0, 2, 32, 4, std::vector<uint32_t>(128, kBlue));
  send(s.next(Bytes(whole.begin() + 100, whole.begin() + 400), kContinuesAll));
  passes_until_still();
  ASSERT_EQ(steps() - s0, 30 * kMi) << "the walk ahead to the piece";
  s.lose(4000, 4000, 17 * kMi);
  const uint64_t s1 = steps();
  send(s.draw());
  send(s.draw());
  passes_until_still();
  EXPECT_GE(steps() - s1, 17 * kMi) << "the walk beyond the reach at the tick of the loss";
  idle(2);
  EXPECT_TRUE(took(s.cmd - 1) && took(s.cmd)) << "the server's datagrams beyond the reach";
}

// The same, but what comes at 17 MiB past the walk ahead is a lone drawing
// (too little evidence to prove the stream there alone: it waits), and
// 20 MiB more are lost: 37 MiB past the farthest state walked ahead, the
// next datagram lies within the reach of the state walked toward the lone
// one, and is walked toward.
TEST_F(RenderWalkRules, BeyondTheReachOfTheKeyInUseTheStateWalkedExtendsTheReach) {
  static_assert(17 * kMi <= kSeekReach && 37 * kMi > kSeekReach && 20 * kMi < kSeekReach, "the reach");
  Server s(0xB2);
  send(s.draw());
  ASSERT_TRUE(took(1));
  g_tick += 1;
  s.lose(7000, 7000, 30 * kMi);
  const Bytes whole = zel::test::set32(++s.cmd, 0, 2, 32, 4, std::vector<uint32_t>(128, kBlue));
  send(s.next(Bytes(whole.begin() + 100, whole.begin() + 400), kContinuesAll));
  passes_until_still();
  s.lose(4000, 4000, 17 * kMi);
  const uint32_t lone = ++s.cmd;
  send(s.next(fill(lone, 3, 0, kRed)));
  passes_until_still();
  g_tick += zel::kReorderTicks + 1;
  pass();
  ASSERT_FALSE(took(lone));
  ASSERT_EQ(zel::trust_counts(net).waiting, 1) << "the lone drawing waits in a run";
  s.lose(5000, 5000, 20 * kMi);
  const uint64_t s1 = steps();
  send(s.draw());
  EXPECT_GT(steps(), s1) << "a datagram within the reach of the state walked beyond the frontier's";
}

// ---- The states kept of a key not yet proven

// The server's stream loses 3 MiB (under the key in use, at the next key
// id's start, or at its first key's before it was proven) and its next
// eight datagrams come, the
// first of them before the walk got there: held for reordering. Each
// datagram after a checked one starts where that one ended: it costs no
// walk. The first held, checked when held and again when it is taken out
// of turn, finds its start still kept (a state for each reorder place and
// four more): taking the eight costs no walk either.
struct StatesCase {
  const char* name;
  Where where;
};

void PrintTo(const StatesCase& c, std::ostream* os) { *os << c.name; }

class RenderWalkStates : public RenderWalkRules, public ::testing::WithParamInterface<StatesCase> {};

TEST_P(RenderWalkStates, ACheckedDatagramsEndAndEachHeldOnesStartAreKept) {
  const Where where = GetParam().where;
  Server s(0x81);
  if (where != Where::FirstKey) {
    send(s.draw());
    ASSERT_TRUE(took(1));
    g_tick += 1;
  }
  if (where == Where::NextKey) s.rekey(0x82);
  s.lose(2000, 2000, 3 * kMi);
  std::vector<Bytes> held;
  for (int k = 0; k < KIV_NET_REORDER_SLOTS; ++k) held.push_back(s.draw());
  send(held[0]);
  passes_until_still();
  send(held[1]);
  for (size_t k = 2; k < held.size(); ++k) {
    const uint64_t before = steps();
    send(held[k]);
    EXPECT_EQ(steps(), before) << "datagram " << k << " after a checked one";
  }
  const uint64_t before = steps();
  g_tick += zel::kReorderTicks + 1;
  pass();
  // (Under the key in use a start no longer kept is walked to from the
  // checkpoint of its block.)
  if (where != Where::KeyInUse) {
    EXPECT_EQ(steps(), before) << "taking the held datagrams walked again";
  }
  for (uint32_t n = s.cmd - uint32_t(held.size()) + 1; n <= s.cmd; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

INSTANTIATE_TEST_SUITE_P(Keys, RenderWalkStates,
                         ::testing::Values(StatesCase{"KeyInUse", Where::KeyInUse},
                                           StatesCase{"NextKey", Where::NextKey},
                                           StatesCase{"FirstKey", Where::FirstKey}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The reach of a key not yet proven

// A key not yet proven may be taken up as far as a seek reaches from its
// start or from a state walked in it; a state walked in another key id
// extends nothing. A forged datagram 3 MiB into one key id is walked to;
// then one a seek's reach beyond that state is walked toward only under the
// same id.
struct ReachCase {
  const char* name;
  bool proven;
  bool sameKey;
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class RenderWalkReach : public RenderWalkRules, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(RenderWalkReach, CountsFromStatesOfTheSameKeyOnly) {
  const ReachCase& p = GetParam();
  uint16_t seq = 1;
  if (p.proven) {
    Server s(0x91);
    send(s.draw());
    ASSERT_TRUE(took(1));
    seq = 2;
  }
  g_tick += 1;
  std::mt19937 rng(37);
  constexpr uint32_t kFirst = 3 * kMi;
  const uint64_t s0 = steps();
  send(datagram(seq, forged_payload(rng, kFirst, 0x9A9A, 40), kEnciphered));
  passes_until_still();
  ASSERT_EQ(steps() - s0, kFirst);
  const uint64_t s1 = steps();
  send(datagram(uint16_t(seq + (p.proven ? 1 : 0)),
                forged_payload(rng, kFirst + kSeekReach - kMi, p.sameKey ? 0x9A9A : 0x9B9B, 40), kEnciphered));
  if (p.sameKey)
    EXPECT_GT(steps(), s1) << "a state walked in the key did not extend its reach";
  else
    EXPECT_EQ(steps(), s1) << "a state of another key id extended the reach";
}

INSTANTIATE_TEST_SUITE_P(Keys, RenderWalkReach,
                         ::testing::Values(ReachCase{"RecordSameKey", true, true},
                                           ReachCase{"RecordOtherKey", true, false},
                                           ReachCase{"CandidateSameKey", false, true},
                                           ReachCase{"CandidateOtherKey", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The room for a new run

// The server, proven, has sent the head of command 2 (8 bytes held); the
// middle of it (no evidence of its own) and datagrams of others claiming
// its place under other key ids, each saying it continues that command
// (no evidence either), wait in the record's runs. With no free run, a
// newcomer takes the room of one with fewer bits than it has, not one
// with as many; else the room of the run that gained no evidence for the
// longest, once that is a second. The server's end of command 2 then
// takes its run (command 2 drawn) only when the middle found room.
class RenderRunRoom : public RenderWalkRules {
 protected:
  void SetUp() override {
    RenderWalkRules::SetUp();
    s = Server(0xA1);  // under the master key the test set
    f2 = fill(2, 2, 0, kRed);
    send(s.next(cat({fill(1, 1, 0, kRed), flush(1), Bytes(f2.begin(), f2.begin() + 8)})));
    ASSERT_TRUE(took(1));
    s.cmd = 2;
    middle = s.next(Bytes(f2.begin() + 8, f2.begin() + 12), kContinuesAll);
    end = s.next(cat({Bytes(f2.begin() + 12, f2.end()), flush(2)}), 4);
    g_tick += 1;
  }
  // A datagram of another claiming the middle's place under key id 0x7700 + k.
  Bytes piece(int k) {
    return datagram(2, forged_payload(rng, 64u * uint32_t(k + 1), 0x7700u + uint32_t(k), 4), kEnciphered,
                    kContinuesAll);
  }
  Server s{0xA1};
  Bytes f2, middle, end;
  std::mt19937 rng{41};
};

TEST_F(RenderRunRoom, ANewcomerWithAsManyBitsTakesNoRoom) {
  send(middle);
  ASSERT_FALSE(took(2));
  // The others fill the record's other runs, then one more comes.
  for (int k = 0; k < zel::trust_impl::kRecordRuns; ++k) send(piece(k));
  ASSERT_EQ(zel::trust_counts(net).runs, zel::trust_impl::kRecordRuns);
  send(end);
  EXPECT_TRUE(took(2)) << "the server's run gave way to a newcomer with as many bits";
}

struct RoomCase {
  uint32_t age;  // of the stalest run when the server's middle comes
  bool room;
};

class RenderRunRoomAge : public RenderRunRoom, public ::testing::WithParamInterface<RoomCase> {};

TEST_P(RenderRunRoomAge, GoesToTheStalestAfterASecond) {
  const uint32_t t0 = g_tick;
  for (int k = 0; k < zel::trust_impl::kRecordRuns; ++k) {
    // Half of them born half a second after the others.
    if (k == zel::trust_impl::kRecordRuns / 2) {
      g_tick = t0 + zel::trust_impl::kRunRoomTicks / 2;
      pass();
    }
    send(piece(k));
  }
  ASSERT_EQ(zel::trust_counts(net).runs, zel::trust_impl::kRecordRuns);
  g_tick = t0 + GetParam().age;
  pass();
  send(middle);
  send(end);
  EXPECT_EQ(took(2), GetParam().room) << "the server's middle " << GetParam().age << " ticks after the stalest run";
}

INSTANTIATE_TEST_SUITE_P(Ages, RenderRunRoomAge,
                         ::testing::Values(RoomCase{zel::trust_impl::kRunRoomTicks - 1, false},
                                           RoomCase{zel::trust_impl::kRunRoomTicks, true}),
                         [](const auto& info) { return "age" + std::to_string(info.param.age); });

// ---- The late-first count

// The sender's datagram 1, under a key of its own, is late; the record was
// proven from datagram 2, which began command 3, and the rest of command 3
// comes in a run of pieces taken together (or, datagram 2 lacking its
// N_FLUSH, the run with it proves the sender). Datagrams taken since the proof
// are counted one by one, not one for the run: once they are the reorder
// places past 1, datagram 1 under a key never proven is the sender
// starting over (taken); one fewer, it is its first datagram, late
// (dropped).
struct LateFirstRunCase {
  int pieces;   // datagrams in the run
  bool proof;   // the run is the one that proves the sender (datagram 2 lacks its N_FLUSH)
  bool restart;
};

class RenderLateFirstRun : public RenderWalkRules, public ::testing::WithParamInterface<LateFirstRunCase> {};

TEST_P(RenderLateFirstRun, CountsEachDatagramOfARun) {
  const int pieces = GetParam().pieces;
  Server first(0x21);
  const Bytes one = first.draw();  // datagram 1, command 1, late
  Server s(0x22);
  s.seq = 1;
  s.cmd = 3;
  // Command 3: 4 x 4 pixels; its head comes with datagram 2, its rest in
  // pieces of a word, the last with N_FLUSH.
  const Bytes c3 = zel::test::set32(3, 0, 1, 4, 4, std::vector<uint32_t>(16, kBlue));
  constexpr size_t kHead = 12;
  ASSERT_GT(c3.size(), kHead + 4u * size_t(pieces));
  const bool proof = GetParam().proof;
  send(s.next(cat({fill(2, 2, 0, kRed), proof ? Bytes{} : flush(2), Bytes(c3.begin(), c3.begin() + kHead)})));
  ASSERT_EQ(took(2), !proof);
  size_t at = kHead;
  for (int k = 0; k + 1 < pieces; ++k, at += 4) {
    g_tick += 1;
    send(s.next(Bytes(c3.begin() + long(at), c3.begin() + long(at) + 4), kContinuesAll));
  }
  g_tick += 1;
  send(s.next(cat({Bytes(c3.begin() + long(at), c3.end()), flush(3)}), uint16_t(c3.size() - at)));
  ASSERT_TRUE(took(2) && took(3, 0xA1));
  ASSERT_EQ(s.seq, 2 + pieces);
  g_tick += 1;
  send(one);
  EXPECT_EQ(took(1), GetParam().restart) << "datagram 1 after the proof and a run of " << pieces;
}

INSTANTIATE_TEST_SUITE_P(Runs, RenderLateFirstRun,
                         ::testing::Values(LateFirstRunCase{zel::trust_impl::kLateFirstPlaces - 2, false, false},
                                           LateFirstRunCase{zel::trust_impl::kLateFirstPlaces - 1, false, true},
                                           LateFirstRunCase{zel::trust_impl::kLateFirstPlaces - 2, true, false},
                                           LateFirstRunCase{zel::trust_impl::kLateFirstPlaces - 1, true, true}),
                         [](const auto& info) {
                           return std::string(info.param.proof ? "proof" : "after") + "pieces" +
                                  std::to_string(info.param.pieces);
                         });

}  // namespace
