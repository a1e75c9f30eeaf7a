// The render circuit after long losses, on a driven clock: the datagram
// sequence numbering coming round (more than half of its 65,536 numbers
// lost) under the key in use, at a key's start and beyond a seek's reach;
// a key's or a sender's first megabytes lost while the server goes on at
// its pace (up to 100 Mbit/s); and a loss under the key in use reported as
// soon as the walk allows, not at the render thread's idle pace. The test
// moves the clock and drives the render thread's passes: no wall-clock
// time decides anything. ZEL_CATCHUP_LOG=<file> logs the circuit's
// decisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/log.h"
#include "crypto/arc4.h"
#include "driven_circuit.h"
#include "render_fixture.h"
#include "session/loss.h"
#include "session/trust.h"

namespace {

using namespace zeltest;

constexpr uint16_t kEnciphered = 0x0950;

using Server = ServerStream;

class RenderLongLoss : public DrivenCircuit {
 protected:
  RenderLongLoss() : DrivenCircuit("ZEL_CATCHUP_LOG", 40002, 31, 0x11) {}
  // N_FILL commands taken.
  size_t fills() const {
    return size_t(std::count_if(taken.begin(), taken.end(), [](const auto& t) { return t.first == 0xA2; }));
  }
  // The server goes on at bytesPerTick (datagrams of about payload bytes)
  // for up to ticks: the tick (after first) at which a command it sent
  // after first was taken, or 0.
  uint32_t paced(Server& s, int bytesPerTick, int payload, uint32_t ticks) {
    const uint32_t first = g_tick;
    const uint32_t cmd0 = s.cmd;
    for (uint32_t t = 0; t < ticks; ++t) {
      for (int sent = 0; sent < bytesPerTick; sent += payload) send(s.batch(payload));
      wake();
      for (const auto& [op, number] : taken)
        if (op == 0xA2 && number > cmd0) return g_tick - first + 1;
      later(1);
    }
    return 0;
  }
};

// ---- Sequence numbers that came round

// More than half the 16-bit numbering lost (or all of it and more): the
// server's next datagrams, whose sequence numbers look late or only a few
// ahead, are told apart by their keystream position and taken within a
// second, under the key in use, at a key's start after a renewal, and
// after a loss beyond a seek's reach, with the server's next key id.
struct WrapCase {
  const char* name;
  int datagrams;   // lost
  int commands;    // their commands
  uint32_t bytes;  // their keystream
  enum { KeyInUse, RenewalNextId, RenewalSameId, BeyondThenNextId } where;
};

class RenderWrap : public RenderLongLoss, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(RenderWrap, TheNextDatagramsAreTakenWithinASecond) {
  const WrapCase& c = GetParam();
  Server s(0x31);
  send(s.draw());
  ASSERT_TRUE(took(1));
  later(1);
  if (c.where == WrapCase::RenewalNextId || c.where == WrapCase::RenewalSameId) {
    setMaster(0x5D);
    s.rekey(c.where == WrapCase::RenewalNextId ? 0x32 : 0x31);
  }
  s.lose(c.datagrams, c.commands, c.bytes);
  if (c.where == WrapCase::BeyondThenNextId) {
    // Beyond a seek's reach under the key in use: not taken, until the
    // server goes on under its next key id.
    for (int k = 0; k < 20; ++k) {
      send(s.draw());
      later(5);
    }
    EXPECT_FALSE(took(s.cmd));
    s.rekey(0x32);
  }
  const uint32_t first = g_tick;
  uint32_t mark = 0;
  for (int k = 0; k < 100 && !mark; ++k) {
    send(s.draw());
    if (took(s.cmd) || took(s.cmd - 1)) mark = g_tick;
    later(1);
  }
  ASSERT_NE(mark, 0u) << "nothing taken in the second after the loss";
  EXPECT_LE(mark - first, 100u);
  // The stream goes on in order from there, and a copy of what was taken
  // is not taken again.
  const Bytes d = s.draw();
  send(d);
  EXPECT_TRUE(took(s.cmd));
  const size_t fillsTaken = fills();
  send(d);
  EXPECT_EQ(fills(), fillsTaken) << "a copy taken again";
}

INSTANTIATE_TEST_SUITE_P(
    Losses, RenderWrap,
    ::testing::Values(WrapCase{"KeyInUse20MBAtMtu500", 45249, 45249, 20000000, WrapCase::KeyInUse},
                      WrapCase{"KeyInUseAllTheNumberingAndMore", 65539, 65539 * 8, 30000000, WrapCase::KeyInUse},
                      WrapCase{"RenewalNextId20MBAtMtu500", 45249, 45249, 20000000, WrapCase::RenewalNextId},
                      WrapCase{"RenewalSameId20MBAtMtu500", 45249, 45249, 20000000, WrapCase::RenewalSameId},
                      WrapCase{"Beyond32MiBThenTheNextKeyId", 40000, 40000, 40000000, WrapCase::BeyondThenNextId}),
    [](const auto& info) { return std::string(info.param.name); });

// A datagram whose sequence number lies just behind the last taken, is the
// same, or lies a few on (65,534, 65,536 or 65,539 on), its keystream ahead:
// new when the keystream lost before it could have carried the datagrams
// lost (a byte each at least), else late; once new, the stream goes on.
struct BehindCase {
  uint32_t lost;  // keystream bytes ahead of the frontier
  bool taken;
  int datagrams = 65533;  // lost
  int commands = 0;       // their commands
};

class RenderBehind : public RenderLongLoss, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(RenderBehind, IsNewOnlyWithAByteOfKeystreamForEveryDatagramLost) {
  Server s(0x33);
  send(s.draw());
  send(s.draw());
  ASSERT_TRUE(took(2));
  later(1);
  s.lose(GetParam().datagrams, GetParam().commands, GetParam().lost);
  send(s.draw());
  later(20);  // one that looks ahead by a few is held for reordering first
  EXPECT_EQ(took(s.cmd), GetParam().taken) << GetParam().lost << " bytes of keystream ahead";
  if (!GetParam().taken) return;
  send(s.draw());
  EXPECT_TRUE(took(s.cmd));
}

INSTANTIATE_TEST_SUITE_P(Bound, RenderBehind,
                         ::testing::Values(BehindCase{64, false}, BehindCase{65532, false}, BehindCase{65533, true},
                                           BehindCase{1000000, true}, BehindCase{65534, false, 65535},
                                           BehindCase{65535, true, 65535},
                                           // 65,539 on, with all the numbering lost: 3 on by number
                                           BehindCase{1000000, true, 65538, 65538 * 8}),
                         [](const auto& info) {
                           return "lost" + std::to_string(info.param.datagrams) + "ahead" +
                                  std::to_string(info.param.lost);
                         });

// A datagram under a key id the record has not proven, its sequence number
// just behind the last taken (more than half the numbering on, were it
// new), whose commands lie behind the record's numbering: a late one of a
// key the sender left, not a key's start after the numbering came round.
// Not taken; the stream goes on.
TEST_F(RenderLongLoss, AKeyStartBehindTheNumberingAfterTheSequenceCameRoundIsLate) {
  Server s(0x71);
  s.cmd = 200;
  send(s.draw());
  send(s.draw());
  ASSERT_TRUE(took(202));
  later(1);
  Server left(0x72);
  left.seq = uint16_t(s.seq - 3);
  Bytes clear;
  for (uint32_t n = 150; n < 154; ++n) {
    const Bytes f = fill(n, int(n % 32), 2, kBlue);
    clear.insert(clear.end(), f.begin(), f.end());
  }
  const Bytes end = flush(153);
  clear.insert(clear.end(), end.begin(), end.end());
  send(left.next(clear));
  later(1);
  EXPECT_FALSE(took(150)) << "a late datagram of another key taken as a key's start";
  send(s.draw());
  EXPECT_TRUE(took(s.cmd));
}

// ---- A fast server's stream after a loss at a key's or a sender's start

// The server goes on at its pace (2 MB/s and 12.5 MB/s, full datagrams
// and MTU 500) after a loss of up to 32 MiB at a key's start after a
// renewal, at the session's start, or under the key in use: the client
// takes its stream again within a second of the server's next datagrams,
// the walk catching up with the stream while it moves on.
struct PaceCase {
  const char* name;
  enum { Renewal, SenderStart, KeyInUse } where;
  uint32_t lost;     // keystream bytes lost
  int bytesPerTick;  // the server's pace
  int payload;       // a datagram's payload
};

class RenderPace : public RenderLongLoss, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(RenderPace, IsCaughtUpWithinASecond) {
  const PaceCase& c = GetParam();
  Server s(0x41);
  if (c.where != PaceCase::SenderStart) {
    send(s.draw());
    ASSERT_TRUE(took(1));
    later(1);
  }
  if (c.where == PaceCase::Renewal) {
    setMaster(0x6E);
    s.rekey(0x42);
  }
  const int datagrams = int(c.lost / uint32_t(c.payload));
  s.lose(datagrams, datagrams * 20, c.lost);
  const uint32_t at = paced(s, c.bytesPerTick, c.payload, 150);
  ASSERT_NE(at, 0u) << "not caught up in 1.5 s";
  EXPECT_LE(at, 100u) << "caught up after " << at << " ticks";
  // From there on, the stream is taken as it comes.
  const uint32_t cmd0 = s.cmd;
  for (int k = 0; k < 3; ++k) send(s.batch(c.payload));
  EXPECT_TRUE(took(cmd0 + 1)) << "the stream after the catch-up";
}

INSTANTIATE_TEST_SUITE_P(
    Paces, RenderPace,
    ::testing::Values(PaceCase{"Renewal8MBAt2MBs", PaceCase::Renewal, 8000000, 20000, 1400},
                      PaceCase{"Renewal32MiBAt12MBs", PaceCase::Renewal, 32u << 20, 125000, 1400},
                      PaceCase{"Renewal20MBAt2MBsMtu500", PaceCase::Renewal, 20000000, 20000, 460},
                      PaceCase{"Renewal32MiBAt12MBsMtu500", PaceCase::Renewal, 32u << 20, 125000, 460},
                      PaceCase{"SenderStart8MBAt2MBs", PaceCase::SenderStart, 8000000, 20000, 1400},
                      PaceCase{"SenderStart32MiBAt12MBs", PaceCase::SenderStart, 32u << 20, 125000, 1400},
                      PaceCase{"KeyInUse32MiBAt12MBs", PaceCase::KeyInUse, 32u << 20, 125000, 1400}),
    [](const auto& info) { return std::string(info.param.name); });

// Two other ports of the server's address flood for a second under key
// ids of their own, walking as far as the budgets of senders not yet
// proven pay; then they stop and the server starts, its first 20 MB lost,
// at 2 MB/s. The budget all candidates share refills fast enough (32 Mi a
// second) that the server is proven within a second of the flood's end.
TEST_F(RenderLongLoss, ASenderStartRightAfterAFloodFromOtherPortsIsCaughtUpWithinASecond) {
  const sockaddr_storage forgers[2] = {address(40110), address(40111)};
  Server fake[2] = {Server(0x91), Server(0x92)};
  uint32_t position[2] = {0, 0};
  for (int tick = 0; tick < 100; ++tick) {
    for (int f = 0; f < 2; ++f)
      for (int k = 0; k < 2; ++k) {
        position[f] += 1u << 20;
        Bytes body(64, uint8_t(tick + k));
        Bytes p(8);
        zel::store_be32(p.data(), position[f]);
        zel::store_be32(p.data() + 4, fake[f].cipher.keyId);
        p.insert(p.end(), body.begin(), body.end());
        const Bytes d = datagram(++fake[f].seq, p, kEnciphered);
        zel::net_render_datagram(ctx, d.data(), int(d.size()), &forgers[f]);
      }
    wake();
    later(1);
  }
  Server s(0x93);
  s.lose(14000, 14000 * 20, 20000000);
  const uint32_t at = paced(s, 20000, 1400, 150);
  ASSERT_NE(at, 0u) << "not proven in 1.5 s after the flood";
  EXPECT_LE(at, 100u) << "proven " << at << " ticks after the flood";
}

// ---- A loss under the key in use, reported as soon as it is taken

// Two losses of 19.6 MB under the key in use, the server's one datagram
// between them: the walk toward it goes on while nothing comes (the second
// loss under way) as far as the budget pays, and its commands' loss is
// reported within 200 ms of it, not at one step of the walk per idle pass.
TEST_F(RenderLongLoss, ALossUnderTheKeyInUseIsReportedSoon) {
  Server s(0x51);
  send(s.draw());
  ASSERT_TRUE(took(1));
  later(1);
  s.lose(14000, 40, 19600000);
  const uint32_t arrived = g_tick;
  send(s.draw());
  until(arrived + 20);
  EXPECT_TRUE(took(s.cmd)) << "the datagram after the loss was not taken within 200 ms";
  KivNetConn* conn = record();
  ASSERT_NE(conn, nullptr);
  bool reported = false;
  for (int k = 0; k < conn->loss.count; ++k)
    if (conn->loss.ranges[k].first <= 2 && 41 <= conn->loss.ranges[k].last) reported = true;
  EXPECT_TRUE(reported) << "the lost commands 2-41 are not counted lost";
}


// ---- What a record's places hold

// A sender's datagram that could not be checked (the rest of a command
// whose start was lost) held while the sender was not yet proven goes to
// its record's places as one that could not be checked: there it gives
// way to the sender's checked datagrams while forgeries come (a place
// marked checked would never give way).
TEST_F(RenderLongLoss, ACandidatesUncheckedDatagramStaysUncheckedInItsRecordsPlaces) {
  Server s(0x61);
  Server ahead = s;
  ahead.seq = 2;  // datagram 3 (2 was lost): the middle of a long command
  zel::arc4_forward(&ahead.cipher.down, 200);
  const Bytes piece = datagram(3, ahead.cipher.payload(Bytes(64, 0x5A)), kEnciphered, 0xFFFF);
  send(piece);
  Bytes first;
  for (int k = 0; k < 4; ++k) {
    const Bytes f = fill(++s.cmd, k, 0, kRed);
    first.insert(first.end(), f.begin(), f.end());
  }
  const Bytes end = flush(s.cmd);
  first.insert(first.end(), end.begin(), end.end());
  send(s.next(first));  // datagram 1: proves the sender
  ASSERT_TRUE(took(4));
  KivNetConn* conn = record();
  ASSERT_NE(conn, nullptr);
  int held = 0;
  for (const KivNetSlot& slot : conn->slots)
    if (slot.length != 0) {
      ++held;
      EXPECT_EQ(slot.sequence, 3);
      EXPECT_EQ(slot.checked, 0) << "held as checked";
    }
  EXPECT_EQ(held, 1);
}

// A datagram ahead of its turn under a key the record has not proven,
// beyond the reach of any state walked in that key (40 MiB into it): not
// held (it would take a place the sender's own need), but dropped.
TEST_F(RenderLongLoss, ADatagramBeyondTheReachOfAKeyNotProvenIsNotHeld) {
  Server s(0x62);
  send(s.draw());
  ASSERT_TRUE(took(1));
  const int drops0 = int(__atomic_load_n(&net->cipherDrops, __ATOMIC_ACQUIRE));
  Server other(0x63);
  other.seq = 2;  // datagram 3: one ahead of its turn
  other.lose(0, 1, 40u << 20);
  send(other.draw());
  KivNetConn* conn = record();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->slotCount, 0);
  EXPECT_EQ(int(__atomic_load_n(&net->cipherDrops, __ATOMIC_ACQUIRE)), drops0 + 1);
}

}  // namespace
