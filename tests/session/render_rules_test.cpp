// The trust unit's rules (session/trust.h), each at the bound it states:
// a late first datagram told from a restart, the charge for a new sender's
// first number outside its window, a late held datagram under the key id's
// earlier key, a new key's seek from the states it reached under the master
// key as it stands, a held datagram's wait for the walk, a waiting run's
// report counted from its birth, how long forgeries count as recent, which
// held datagram gives way to a fresh one (a record's and a candidate's) and
// which of two for one place goes first, what the server's own stream brings
// that marks no forgery (its first datagram late, a seek the budgets cannot
// pay), a datagram too far into a key a candidate has not proven, the key
// ids made ready, an earlier key's reach, and what a run's failed links
// cost. The render thread's
// passes are driven by the test on a clock the test moves: no wall-clock
// time decides anything here. ZEL_RULES_LOG=<file> logs the circuit's
// decisions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/log.h"
#include "crypto/arc4.h"
#include "driven_circuit.h"
#include "render_fixture.h"
#include "session/downcipher.h"
#include "session/loss.h"
#include "session/trust.h"

namespace {

using namespace zeltest;

constexpr uint16_t kEnciphered = 0x0950;
constexpr uint16_t kContinuesAll = 0xFFFF;

// Random bytes of n: what a sender without the key puts in a payload.
Bytes noise(std::mt19937& rng, int n) {
  Bytes b(size_t(n), 0);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// A payload behind its extension {position, key id}, not enciphered by the
// key it names.
Bytes forged_payload(uint32_t position, uint32_t keyId, const Bytes& body) {
  Bytes p(8);
  zel::store_be32(p.data(), position);
  zel::store_be32(p.data() + 4, keyId);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

using Server = ServerStream;

class RenderRules : public DrivenCircuit {
 protected:
  RenderRules() : DrivenCircuit("ZEL_RULES_LOG", 40001, 29, 0x11) {}
  int drops() const { return __atomic_load_n(&net->cipherDrops, __ATOMIC_ACQUIRE); }
  // Keystream steps walked to reach positions (the render thread counts).
  uint64_t steps() const { return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE); }
  // Passes without a datagram at this tick until the walks stop (their
  // positions reached, or their budgets spent).
  void walk_at_this_tick() {
    for (uint64_t before = ~0ull; before != steps();) {
      before = steps();
      zel::net_render_idle(ctx);
    }
  }
  // Whether the record counts command number as lost (what its N_LOSS
  // reports carry once its datagram numbering lets it send them).
  bool reported(uint32_t number) {
    const KivNetConn* conn = record();
    if (!conn) return false;
    for (int k = 0; k < conn->loss.count; ++k)
      if (conn->loss.ranges[k].first <= number && number <= conn->loss.ranges[k].last) return true;
    return false;
  }
  // The sender's datagram 2 (command 2) is sent and its datagram 1 held
  // back: datagram 1 is returned, and s goes on after datagram 2.
  Bytes second_before_first(Server& s) {
    Server first(0x21);
    const Bytes one = first.draw();
    s.seq = 1;
    s.cmd = 1;
    send(s.draw());
    return one;
  }
  // The server's stream (its record proven, its last datagram n) goes on as
  // it does while no forgeries come: datagram n+1 is lost and n+3 to n+10 are
  // held (n+10 the end of a command n+9 began: it cannot be checked alone)
  // when n+2 comes with every place taken. n+2 goes out of turn and the rest
  // follow in turn: every command is drawn, and only n+1's is counted lost.
  // (Were forgeries seen, n+10 would give way to n+2, its command lost.)
  void held_ones_wait_their_turn(Server& s) {
    s.lose(1, 1, 40);
    const uint32_t lost = s.cmd;
    const Bytes next = s.draw();
    std::vector<Bytes> held;
    for (int k = 2; k < KIV_NET_REORDER_SLOTS; ++k) held.push_back(s.draw());
    const uint32_t split = s.cmd + 2;
    const Bytes f = fill(split, int(split % 32), 0, kRed);
    held.push_back(s.next(cat({fill(split - 1, int((split - 1) % 32), 0, kRed), Bytes(f.begin(), f.begin() + 8)})));
    held.push_back(s.next(Bytes(f.begin() + 8, f.end()), 8));
    const Bytes close = s.next(flush(split));
    s.cmd = split;
    later(1);
    for (const Bytes& d : held) send(d);
    ASSERT_EQ(record()->slotCount, KIV_NET_REORDER_SLOTS);
    send(next);
    later(1);
    send(close);
    later(20);
    for (uint32_t n = lost + 1; n <= split; ++n) EXPECT_TRUE(took(n)) << "command " << n;
    EXPECT_TRUE(reported(lost));
    EXPECT_FALSE(reported(split)) << "the end of command " << split << " gave way as though forgeries came";
  }
};

// ---- A late first datagram against a sender starting over

// The sender's datagram 1, under a key of its own, comes after the record
// was proven from datagram 2 on under another key. While fewer datagrams
// than the reorder places past 1 (9) were taken, it is that first
// datagram, late: dropped as late. From 9 taken on, a datagram 1 under a
// key the record never proved is the sender starting over: taken.
struct LateFirstCase {
  uint16_t lastTaken;
  bool takenAsRestart;
};

class RenderLateFirst : public RenderRules, public ::testing::WithParamInterface<LateFirstCase> {};

TEST_P(RenderLateFirst, TheBoundIsTheReorderPlaces) {
  Server first(0x21);
  const Bytes one = first.draw();  // datagram 1, command 1, delayed
  Server s(0x22);
  s.seq = 1;
  s.cmd = 1;
  while (s.seq < GetParam().lastTaken) {
    send(s.draw());
    later(1);
  }
  for (uint32_t n = 2; n <= GetParam().lastTaken; ++n) ASSERT_TRUE(took(n)) << "command " << n;
  ASSERT_FALSE(took(1));
  send(one);
  EXPECT_EQ(took(1), GetParam().takenAsRestart) << "datagram 1 after datagram " << GetParam().lastTaken;
}

INSTANTIATE_TEST_SUITE_P(Bound, RenderLateFirst,
                         ::testing::Values(LateFirstCase{2, false}, LateFirstCase{9, false}, LateFirstCase{10, true},
                                           LateFirstCase{12, true}),
                         [](const auto& info) { return "last" + std::to_string(info.param.lastTaken); });

// The sender's datagram 1 comes late after two of its datagrams were taken
// with a loss between them (datagram 2, then 25): the reorder places count
// datagrams that arrived, not sequence numbers, so it is still the
// sender's first datagram, late, and not the sender starting over. The
// sender goes on under the key in use, far beyond where an earlier key's
// late datagrams may lie, and is taken.
TEST_F(RenderRules, ALateFirstDatagramAfterALossIsNotARestart) {
  Server s(0x22);
  const Bytes one = second_before_first(s);
  later(1);
  ASSERT_TRUE(took(2));
  s.lose(22, 22, 200000);
  send(s.draw());  // datagram 25, command 25: held while reordering waits
  later(12);
  ASSERT_TRUE(took(25));
  send(one);
  later(1);
  EXPECT_FALSE(took(1)) << "datagram 1, late, taken as the sender starting over";
  s.lose(30, 30, 300000);
  send(s.draw());  // datagram 56, command 56
  later(12);
  EXPECT_TRUE(took(56)) << "the stream the sender goes on with";
}

// The sender's first datagram, late, is its own stream and no forgery: it
// does not mark the sender, so its datagrams that cannot be checked on their
// own wait their turn after a loss as they would have.
TEST_F(RenderRules, ALateFirstDatagramMarksNoForgery) {
  Server s(0x22);
  const Bytes one = second_before_first(s);
  ASSERT_TRUE(took(2));
  later(1);
  const int drops0 = drops();
  send(one);
  ASSERT_EQ(drops(), drops0 + 1) << "datagram 1, late, was not dropped";
  EXPECT_FALSE(zel::trust_forgeries_seen(record())) << "datagram 1, late, counted as a forgery";
  held_ones_wait_their_turn(s);
}

// ---- A new sender's first number outside its window

// A new sender's drawing (N_FILL, then N_FLUSH) proves it alone when its
// first number lies in the window a new sender starts in (7 bits for the
// number, 55 for N_FLUSH's). Outside it, the number is charged those 7
// bits: 48 bits, short of a proof, so the datagram waits for the next one
// of its run, and the two are taken together.
struct WindowCase {
  uint32_t firstNumber;
  bool provesAlone;
};

class RenderNewSenderWindow : public RenderRules, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(RenderNewSenderWindow, ANumberOutsideIsChargedNotCredited) {
  Server s(0x31);
  s.cmd = GetParam().firstNumber - 1;
  send(s.draw());
  EXPECT_EQ(took(GetParam().firstNumber), GetParam().provesAlone);
  EXPECT_EQ(record() != nullptr, GetParam().provesAlone);
  later(1);
  send(s.draw());
  EXPECT_TRUE(took(GetParam().firstNumber));
  EXPECT_TRUE(took(GetParam().firstNumber + 1));
}

INSTANTIATE_TEST_SUITE_P(Numbers, RenderNewSenderWindow,
                         ::testing::Values(WindowCase{1, true}, WindowCase{65536, true}, WindowCase{65537, false},
                                           WindowCase{0x200000, false}),
                         [](const auto& info) { return "first" + std::to_string(info.param.firstNumber); });

// ---- Renewals of the master key

// Datagrams 2 and 3 of the stream before a renewal come after it, 3 first:
// held, 3 cannot be told from another's under the id's new key, so it is
// kept unchecked (not refused), and once 2 came it is taken under the
// earlier key as a late datagram of it.
TEST_F(RenderRules, ALateHeldDatagramUnderTheEarlierKeyIsKept) {
  Server s(0x41);
  send(s.draw());
  ASSERT_TRUE(took(1));
  const Bytes two = s.draw(), three = s.draw();
  later(1);
  setMaster(0x5A);
  send(three);
  later(1);
  send(two);
  EXPECT_TRUE(took(2));
  EXPECT_TRUE(took(3)) << "the late datagram held under the earlier key was dropped";
  // The server goes on under the same id of the new master key.
  s.rekey(0x41);
  later(1);
  send(s.draw());
  EXPECT_TRUE(took(4));
}

// A forged datagram under a fresh key id makes the record seek into that
// key under the master key of its time; after a renewal the server takes
// that id, and its first datagram under it is lost: the next one, past
// where the forged one's seek stopped, is checked from the new master
// key's schedule, not from the state reached under the earlier one.
TEST_F(RenderRules, ANewKeySeekStartsOnlyFromStatesOfItsMasterKey) {
  constexpr uint32_t kFresh = 0x5151;
  Server s(0x42);
  send(s.draw());
  ASSERT_TRUE(took(1));
  std::mt19937 rng(7);
  const int drops0 = drops();
  later(1);
  send(datagram(2, forged_payload(64, kFresh, noise(rng, 48)), kEnciphered));
  ASSERT_EQ(drops(), drops0 + 1);
  later(1);
  setMaster(0x6B);
  s.rekey(kFresh);
  s.next(cat({fill(2, 2, 0, kRed), fill(3, 3, 0, kRed), fill(4, 4, 0, kRed), fill(5, 5, 0, kRed),
              fill(6, 6, 0, kRed), flush(6)}));  // lost
  s.cmd = 6;
  ASSERT_GT(s.position(), 64u);
  later(1);
  send(s.draw());
  later(20);  // held for reordering behind the lost one, then taken out of turn
  EXPECT_TRUE(took(7)) << "the server's datagram under the id it took after the renewal was refused";
}

// ---- Two held for one place

// A forger's datagram for the place of the server's datagram 5 is held
// first; the server's own comes 50 ms later, while datagram 4 is late.
// When the forger's one is due (90 ms held), it goes out of turn first (and
// is dropped), not the server's, which waits on and is taken in turn once
// datagram 4 came.
TEST_F(RenderRules, OfTwoHeldForOnePlaceTheOlderGoesFirst) {
  Server s(0x4C);
  for (int k = 0; k < 3; ++k) {
    send(s.draw());
    later(1);
  }
  ASSERT_TRUE(took(3));
  const Bytes four = s.draw(), five = s.draw(), six = s.draw();
  std::mt19937 rng(19);
  const uint32_t t0 = g_tick;
  send(datagram(5, forged_payload(s.position(), 0x4C, noise(rng, 32)), kEnciphered, kContinuesAll));
  until(t0 + 5);
  send(five);
  until(t0 + 10);
  send(six);
  EXPECT_FALSE(took(5)) << "the server's datagram 5 went out of turn before its time";
  later(1);
  send(four);
  for (uint32_t n = 4; n <= 6; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

// ---- A held datagram waiting for the walk

// Two losses of 30 MiB, each caught up, spend the key's budget for walking
// ahead; after a third loss, of 31 MiB, the walk goes on only as fast as
// that budget refills (16 MiB a second), and the server's next datagram
// lies where it has still to reach: held, it waits for the walk rather than
// being taken out of turn, where it could not be checked, but one second at
// most: a datagram that comes after that finds it taken out of turn (and,
// the walk still short of it, dropped) rather than still held.
struct WalkWaitCase {
  uint32_t age;
  bool stillHeld;
};

class RenderWalkWait : public RenderRules, public ::testing::WithParamInterface<WalkWaitCase> {};

TEST_P(RenderWalkWait, UpToOneSecond) {
  Server s(0x47);
  send(s.draw());
  ASSERT_TRUE(took(1));
  for (int k = 0; k < 2; ++k) {
    s.lose(7500, 7500, 30u << 20);
    later(1);
    send(s.draw());
    for (int n = 0; n < 60 && !took(s.cmd); ++n) later(10);
    ASSERT_TRUE(took(s.cmd)) << "catch-up " << k;
  }
  s.lose(7900, 7900, 31u << 20);
  later(1);
  const uint32_t held = g_tick;
  send(s.draw());
  KivNetConn* conn = record();
  ASSERT_NE(conn, nullptr);
  ASSERT_EQ(conn->slotCount, 1);
  ASSERT_TRUE(zel::trust_walking(conn));
  until(held + GetParam().age);
  ASSERT_TRUE(zel::trust_walking(conn)) << "the walk reached the datagram: the loss is too short for this test";
  const int drops0 = drops();
  send(s.draw());
  EXPECT_EQ(conn->slotCount, GetParam().stillHeld ? 2 : 1) << "a datagram held " << GetParam().age << " ticks";
  EXPECT_EQ(drops(), drops0 + (GetParam().stillHeld ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Ages, RenderWalkWait,
                         ::testing::Values(WalkWaitCase{50, true}, WalkWaitCase{100, true}, WalkWaitCase{101, false},
                                           WalkWaitCase{150, false}),
                         [](const auto& info) { return "age" + std::to_string(info.param.age); });

// ---- A waiting run's report

// A piece of a long command (no evidence) waits in a run from tick 0; a
// datagram that follows it 50 ms later brings evidence, still short of
// what the run needs. The run's numbers are reported lost 100 ms after its
// birth, not 100 ms after the evidence it gained.
TEST_F(RenderRules, AWaitingRunIsReportedCountedFromItsBirth) {
  Server s(0x43);
  const Bytes f2 = fill(2, 2, 0, kRed), f3 = fill(3, 3, 0, kRed);
  // Datagram 1 proves the sender and begins command 2 (8 of its bytes).
  send(s.next(cat({fill(1, 1, 0, kRed), flush(1), Bytes(f2.begin(), f2.begin() + 8)})));
  ASSERT_TRUE(took(1));
  s.cmd = 3;
  later(1);
  const uint32_t born = g_tick;
  send(s.next(Bytes(f2.begin() + 8, f2.begin() + 12), kContinuesAll));  // still within command 2
  EXPECT_FALSE(took(2));
  until(born + 5);
  send(s.next(cat({Bytes(f2.begin() + 12, f2.end()), f3}), 4));  // command 2's end, and 3: 24 bits
  EXPECT_FALSE(took(2));
  EXPECT_FALSE(took(3));
  until(born + 9);
  wake();
  EXPECT_FALSE(reported(2)) << "reported before 100 ms";
  until(born + 10);
  wake();
  EXPECT_TRUE(reported(2) && reported(3)) << "not reported 100 ms after the run began";
  // The rest of the batch still takes it.
  later(1);
  send(s.next(flush(3)));
  EXPECT_TRUE(took(2));
  EXPECT_TRUE(took(3));
}

// ---- Forgeries counted as recent

// After a datagram from the server's address and port that does not
// decipher into its stream, forgeries count as seen for one second.
struct RecentCase {
  uint32_t after;
  bool seen;
};

class RenderForgeriesRecent : public RenderRules, public ::testing::WithParamInterface<RecentCase> {};

TEST_P(RenderForgeriesRecent, ForOneSecond) {
  Server s(0x44);
  send(s.draw());
  KivNetConn* conn = record();
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(zel::trust_forgeries_seen(conn));
  std::mt19937 rng(3);
  later(1);
  const int drops0 = drops();
  send(datagram(2, forged_payload(s.position(), 0x44, noise(rng, 40)), kEnciphered));
  ASSERT_EQ(drops(), drops0 + 1);
  later(GetParam().after);
  EXPECT_EQ(zel::trust_forgeries_seen(conn), GetParam().seen) << GetParam().after << " ticks after";
}

INSTANTIATE_TEST_SUITE_P(Ticks, RenderForgeriesRecent,
                         ::testing::Values(RecentCase{0, true}, RecentCase{99, true}, RecentCase{100, false},
                                           RecentCase{250, false}),
                         [](const auto& info) { return "after" + std::to_string(info.param.after); });

// ---- Giving way while forgeries come

// Seven datagrams of a forger that cannot be checked (the rest of a command
// with nothing to join), farther from their turn, and the server's own
// that cannot be checked either (the end of command 4, datagram 4) fill the
// record's places while datagram 2 is missing; then the server's datagram
// 3 comes. The farthest unchecked one gives way to it, not the server's
// datagram 4, which would be lost.
TEST_F(RenderRules, ARecordsFarthestUncheckedDatagramGivesWay) {
  Server s(0x45);
  send(s.draw());
  ASSERT_TRUE(took(1));
  const Bytes f4 = fill(4, 4, 0, kRed);
  const Bytes two = s.draw();
  const Bytes three = s.next(cat({fill(3, 3, 0, kRed), Bytes(f4.begin(), f4.begin() + 8)}));
  const Bytes four = s.next(Bytes(f4.begin() + 8, f4.end()), 8);
  const Bytes five = s.next(flush(4));
  s.cmd = 4;
  std::mt19937 rng(11);
  later(1);
  // One that does not decipher into the stream: forgeries are seen.
  const int drops0 = drops();
  send(datagram(13, forged_payload(s.position() + 4096, 0x45, noise(rng, 40)), kEnciphered));
  ASSERT_EQ(drops(), drops0 + 1);
  ASSERT_TRUE(zel::trust_forgeries_seen(record()));
  for (uint16_t q = 6; q <= 12; ++q)
    send(datagram(q, forged_payload(s.position() + 64u * q, 0x45, noise(rng, 32)), kEnciphered, kContinuesAll));
  send(four);
  ASSERT_EQ(record()->slotCount, KIV_NET_REORDER_SLOTS);
  send(three);
  later(1);
  send(two);
  later(1);
  send(five);
  for (uint32_t n = 2; n <= 4; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

// What takes no place pushes none out of turn: with datagram 2 missing and
// the server's 3-9 held, a network copy of one of them is dropped rather
// than taking the last place, and a datagram that does not decipher,
// arriving when every place is taken, is refused without taking the
// nearest out of turn. So 2, when it comes, is taken, and so is all after.
struct NoPlaceCase {
  const char* name;
  bool copy;    // a copy of datagram 3 comes (else a datagram that does not decipher)
};

void PrintTo(const NoPlaceCase& c, std::ostream* os) { *os << c.name; }

class RenderNoPlace : public RenderRules, public ::testing::WithParamInterface<NoPlaceCase> {};

TEST_P(RenderNoPlace, PushesNoneOutOfTurn) {
  Server s(0x47);
  send(s.draw());
  ASSERT_TRUE(took(1));
  const Bytes two = s.draw();
  std::vector<Bytes> held;
  for (int k = 3; k <= 10; ++k) held.push_back(s.draw());
  later(1);
  for (size_t k = 0; k + 1 < held.size(); ++k) send(held[k]);
  ASSERT_EQ(record()->slotCount, KIV_NET_REORDER_SLOTS - 1);
  if (GetParam().copy) {
    send(held[0]);
    send(held.back());
  } else {
    send(held.back());
    ASSERT_EQ(record()->slotCount, KIV_NET_REORDER_SLOTS);
    std::mt19937 rng(5);
    const int drops0 = drops();
    send(datagram(11, forged_payload(s.position(), 0x47, noise(rng, 40)), kEnciphered));
    EXPECT_EQ(drops(), drops0 + 1);
  }
  later(1);
  send(two);
  later(20);
  for (uint32_t n = 2; n <= 10; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

INSTANTIATE_TEST_SUITE_P(Datagrams, RenderNoPlace,
                         ::testing::Values(NoPlaceCase{"ACopyOfAHeldOne", true},
                                           NoPlaceCase{"OneThatDoesNotDecipher", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same for a sender not yet proven: its datagram 1 is late, the places
// of its candidate hold the server's datagram 3 (unchecked: the end of a
// command), 4, and six forged datagrams farther on that cannot be checked
// (too far into the key for a run's start); datagram 2 comes while forged
// datagrams are seen. The farthest unchecked gives way to it.
TEST_F(RenderRules, ACandidatesFarthestUncheckedDatagramGivesWay) {
  Server s(0x46);
  const Bytes f3 = fill(3, 3, 0, kRed);
  const Bytes one = s.draw();
  const Bytes two = s.next(cat({fill(2, 2, 0, kRed), Bytes(f3.begin(), f3.begin() + 8)}));
  const Bytes three = s.next(Bytes(f3.begin() + 8, f3.end()), 8);
  const Bytes four = s.next(flush(3));
  s.cmd = 3;
  std::mt19937 rng(13);
  send(three);
  send(four);
  for (uint16_t q = 5; q <= 10; ++q)
    send(datagram(q, forged_payload(70000u + 64u * q, 0x46, noise(rng, 32)), kEnciphered, kContinuesAll));
  ASSERT_EQ(zel::trust_counts(net).held, KIV_NET_REORDER_SLOTS);
  const int drops0 = drops();
  send(datagram(20, forged_payload(400, 0x46, noise(rng, 40)), kEnciphered));
  ASSERT_EQ(drops(), drops0 + 1);
  send(two);
  later(1);
  send(one);
  ASSERT_NE(record(), nullptr);
  later(1);
  wake();
  for (uint32_t n = 1; n <= 3; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

// ---- Too far into a key not yet proven, for a sender not yet proven

// A datagram beyond the reach of every state a sender not yet proven walked
// in its key is not its stream: refused, it takes none of the sender's
// places. The server's datagram 1 is late and 2-8 wait for it, each in a
// place of its own; two datagrams from its address and port claim the
// places of 9 and 10, farther into the key than a seek reaches from its
// start; then the server's 9 comes. Refused, they leave the server's
// datagrams in order: 1 proves the sender and 1-9 are drawn. (Held instead,
// they would fill the places, and 2 would be pushed out of turn: the sender
// proven from 2, its late datagram 1 would be dropped.)
TEST_F(RenderRules, ACandidatesDatagramTooFarIntoItsKeyTakesNoPlace) {
  Server s(0x48);
  const Bytes one = s.draw();
  for (int k = 2; k <= 8; ++k) send(s.draw());
  ASSERT_EQ(zel::trust_counts(net).held, KIV_NET_REORDER_SLOTS - 1);
  std::mt19937 rng(17);
  const int drops0 = drops();
  for (uint16_t q = 9; q <= 10; ++q)
    send(datagram(q, forged_payload(zel::kSeekReach + 64u * q, 0x48, noise(rng, 40)), kEnciphered));
  EXPECT_EQ(drops(), drops0 + 2) << "too far into the key, not refused";
  EXPECT_EQ(zel::trust_counts(net).held, KIV_NET_REORDER_SLOTS - 1) << "too far into the key, held";
  send(s.draw());
  EXPECT_EQ(record(), nullptr) << "the sender proven out of turn";
  later(1);
  send(one);
  ASSERT_NE(record(), nullptr);
  later(20);
  for (uint32_t n = 1; n <= 9; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

// ---- A seek the budgets cannot pay, for a sender not yet proven

// The sender's own stream outrunning the walk is no forgery: its datagram
// that a seek cannot reach when its turn comes is dropped without marking
// the sender, and its datagrams that cannot be checked alone wait their
// turn as they would have. The server's first 8 MiB are lost; its datagram
// 4 is held (the walk toward it has only begun) and taken when its time is
// up, still out of reach: dropped. Once the walk got there, 5 is lost, 6-13
// are held (13 begins command 14) and 14, the end of command 14 (which
// cannot be checked alone), comes with every place taken: 6 goes out of turn
// and proves the sender, and 7-14 are drawn in turn. (Were the dropped one
// taken for a forgery, 14 would be dropped for want of a place.)
TEST_F(RenderRules, ACandidatesUnpaidSeekMarksNoForgery) {
  Server s(0x49);
  s.lose(3, 3, 8u << 20);
  send(s.draw());  // datagram 4, command 4
  ASSERT_EQ(zel::trust_counts(net).held, 1);
  const int drops0 = drops();
  g_tick += zel::kReorderTicks + 1;
  wake();
  ASSERT_EQ(drops(), drops0 + 1) << "datagram 4, out of reach, not dropped";
  ASSERT_EQ(zel::trust_counts(net).held, 0);
  walk_at_this_tick();
  s.lose(1, 1, 40);  // datagram 5, command 5
  std::vector<Bytes> held;
  for (int k = 6; k <= 12; ++k) held.push_back(s.draw());
  const Bytes f14 = fill(14, 14, 0, kRed);
  held.push_back(s.next(cat({fill(13, 13, 0, kRed), flush(13), Bytes(f14.begin(), f14.begin() + 8)})));
  const Bytes fourteen = s.next(Bytes(f14.begin() + 8, f14.end()), 8);
  const Bytes fifteen = s.next(flush(14));
  for (const Bytes& d : held) send(d);
  ASSERT_EQ(zel::trust_counts(net).held, KIV_NET_REORDER_SLOTS);
  ASSERT_EQ(record(), nullptr);
  send(fourteen);
  EXPECT_NE(record(), nullptr) << "the sender was not proven by its datagram 6";
  later(1);
  send(fifteen);
  later(20);
  for (uint32_t n = 6; n <= 14; ++n) EXPECT_TRUE(took(n)) << "command " << n;
}

// The same for a key new to a proven record: the server goes on under the
// next key id and the key's first 8 MiB are lost. Its datagram 4 is held,
// and taken when datagram 5 comes after its time is up, still out of reach:
// dropped without marking the record. Once the walk got there, 5 proves the
// key, and the stream goes on as it does when no forgeries came.
TEST_F(RenderRules, ARecordsUnpaidSeekTowardANewKeyMarksNoForgery) {
  Server s(0x4A);
  send(s.draw());  // datagram 1, command 1
  ASSERT_TRUE(took(1));
  later(1);
  s.rekey(0x4B);
  s.lose(2, 2, 8u << 20);
  send(s.draw());  // datagram 4, command 4
  ASSERT_EQ(record()->slotCount, 1);
  const Bytes five = s.draw();
  later(zel::kReorderTicks + 1);
  const int drops0 = drops();
  send(five);
  ASSERT_EQ(drops(), drops0 + 1) << "datagram 4, out of reach, not dropped";
  EXPECT_FALSE(zel::trust_forgeries_seen(record())) << "datagram 4, out of reach, counted as a forgery";
  walk_at_this_tick();
  later(zel::kReorderTicks + 2);
  ASSERT_TRUE(took(5));
  held_ones_wait_their_turn(s);
}

// ---- The ids a server is likely to take next

// The key ids made ready (the one after the last proven; after a renewal,
// the last proven one again, and the one after it) may be proven from as
// far into the key as a seek reaches: the server's first 100 KB under such
// an id are lost, and its next datagram is taken.
struct ReadyCase {
  const char* name;
  bool renewal;
  int idStep;  // the id the server takes, from the one in use
};

class RenderReadyIds : public RenderRules, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(RenderReadyIds, AreProvenPastTheFirst64KiB) {
  Server s(0x48);
  send(s.draw());
  ASSERT_TRUE(took(1));
  later(1);
  if (GetParam().renewal) setMaster(0x7C);
  s.rekey(uint32_t(0x48 + GetParam().idStep));
  s.lose(25, 25, 100000);
  later(1);
  send(s.draw());
  later(20);  // held for reordering behind the lost ones, then taken out of turn
  EXPECT_TRUE(took(27)) << "the first datagram after 100 KB lost under a ready key id";
}

INSTANTIATE_TEST_SUITE_P(Ids, RenderReadyIds,
                         ::testing::Values(ReadyCase{"Next", false, 1}, ReadyCase{"SameAfterRenewal", true, 0},
                                           ReadyCase{"NextAfterRenewal", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- An earlier key's reach

// The sender goes back to a key it went on from: its datagram under that
// key is taken within 64 KiB of where the key's stream ended, not farther
// (only the newest key's keystream is walked as far as a seek reaches).
struct ReachCase {
  uint32_t beyond;  // keystream of the earlier key lost before the datagram
  bool taken;
};

class RenderEarlierReach : public RenderRules, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(RenderEarlierReach, IsWithin64KiBOfItsEnd) {
  Server a(0x49);
  send(a.draw());
  ASSERT_TRUE(took(1));
  Server b(0x4A);
  b.seq = 1;
  b.cmd = 1;
  later(1);
  send(b.draw());
  ASSERT_TRUE(took(2));
  a.seq = 2;
  a.cmd = 2;
  a.lose(0, 0, GetParam().beyond);
  later(1);
  send(a.draw());
  EXPECT_EQ(took(3), GetParam().taken) << GetParam().beyond << " bytes past the earlier key's end";
}

INSTANTIATE_TEST_SUITE_P(Bytes, RenderEarlierReach,
                         ::testing::Values(ReachCase{1000, true}, ReachCase{60000, true}, ReachCase{70000, false},
                                           ReachCase{1u << 20, false}),
                         [](const auto& info) { return "beyond" + std::to_string(info.param.beyond); });

// ---- A run's failed links

// A run waits with one N_FILL (24 bits); f datagrams claim its next place
// and do not follow on; then the server's next N_FILL follows on (48 bits
// in all). A run needs 41 bits and two more for every doubling of its
// failures: 47 after 4-7 failures (taken), 49 after 8 (still waiting, until
// the N_FLUSH that closes the batch).
struct FailureCase {
  int failures;
  bool taken;
};

class RenderRunFailures : public RenderRules, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RenderRunFailures, CostTwoBitsADoubling) {
  Server s(0x4B);
  send(s.draw());
  ASSERT_TRUE(took(1));
  later(1);
  s.cmd = 3;
  send(s.next(fill(2, 2, 0, kRed)));
  ASSERT_FALSE(took(2));
  std::mt19937 rng(17);
  const uint32_t end = s.position();
  const int drops0 = drops();
  for (int k = 0; k < GetParam().failures; ++k)
    send(datagram(3, forged_payload(end, 0x4B, noise(rng, 16)), kEnciphered));
  ASSERT_EQ(drops(), drops0 + GetParam().failures);
  send(s.next(fill(3, 3, 0, kRed)));
  EXPECT_EQ(took(2), GetParam().taken) << GetParam().failures << " failures";
  EXPECT_EQ(took(3), GetParam().taken);
  send(s.next(flush(3)));
  EXPECT_TRUE(took(2));
  EXPECT_TRUE(took(3));
}

INSTANTIATE_TEST_SUITE_P(Failures, RenderRunFailures,
                         ::testing::Values(FailureCase{0, true}, FailureCase{7, true}, FailureCase{8, false}),
                         [](const auto& info) { return "failures" + std::to_string(info.param.failures); });

}  // namespace
