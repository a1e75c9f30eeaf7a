#include "session/loss.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "base/ktime.h"
#include "base/wire.h"
#include "net_fixture.h"
#include "session/net.h"

namespace {

using Range = std::tuple<uint32_t, uint32_t, uint32_t>;  // epoch, first, last
using Words = std::vector<uint32_t>;

Words cmd(uint32_t seq, uint32_t op = 0x80) { return {op << 24 | seq, 0, 0, 0, 0}; }
Words flush(uint32_t seq, uint32_t epoch) { return {0xAFu << 24 | seq, epoch, 0, 0, 0}; }
Words repair(uint32_t seq, uint32_t epoch, uint32_t repaired) {
  return {0xACu << 24 | seq, 0, 0, epoch, repaired};
}

std::vector<Range> ranges(const KivLost& l) {
  std::vector<Range> r;
  for (int i = 0; i < l.count; ++i) r.emplace_back(l.ranges[i].epoch, l.ranges[i].first, l.ranges[i].last);
  return r;
}

class LossTest : public zeltest::NetFixture {
 protected:
  KivLost& loss() { return conn->loss; }
  void feed(std::initializer_list<Words> commands) {
    for (const auto& c : commands) kivCheckSeq(&loss(), c.data(), conn);
  }
  void set_last_report_ago(uint32_t ms) {
    KivTime now;
    kivTimeNow(&now);
    uint64_t t = uint64_t(now.seconds) * 1000 + now.milliseconds - ms;
    conn->lastLoss = KivTime{uint32_t(t / 1000), uint32_t(t % 1000)};
  }
};

TEST_F(LossTest, SequenceCases) {
  struct Case {
    const char* name;
    std::vector<Words> commands;
    std::vector<Range> want;
    uint32_t epoch;
    uint32_t last;
  };
  const uint32_t kTop = 0xFFFFFF;
  const Case cases[] = {
      {"gap makes one range", {cmd(1), cmd(2), cmd(5)}, {{1, 3, 4}}, 1, 5},
      {"in order adds nothing", {cmd(1), cmd(2), cmd(5), cmd(6)}, {{1, 3, 4}}, 1, 6},
      {"second gap not adjacent", {cmd(1), cmd(2), cmd(5), cmd(6), cmd(8)}, {{1, 3, 4}, {1, 7, 7}}, 1, 8},
      {"late command is an epoch change",
       {cmd(1), cmd(2), cmd(5), cmd(3)},
       {{1, 3, 4}, {1, 6, kTop}, {2, 1, 2}},
       2,
       3},
      {"flush at the last number", {cmd(1), cmd(2), flush(2, 1)}, {}, 1, 2},
      {"flush two ahead", {cmd(1), cmd(2), flush(4, 1)}, {{1, 2, 4}}, 1, 4},
      {"epoch wraps without loss", {cmd(kTop - 1), cmd(kTop), cmd(1)}, {{1, 1, kTop - 2}}, 2, 1},
      {"loss after the wrap", {cmd(kTop), cmd(1), cmd(3)}, {{1, 1, kTop - 1}, {2, 2, 2}}, 2, 3},
      {"repair trims a range", {cmd(1), cmd(2), cmd(5), repair(6, 1, 3)}, {{1, 4, 4}}, 1, 6},
      {"repair removes a range", {cmd(1), cmd(2), cmd(5), repair(6, 1, 4)}, {}, 1, 6},
      {"repair of a later epoch clears older ones",
       {cmd(1), cmd(3), cmd(2), repair(3, 2, 0)},
       {{2, 1, 1}},
       2,
       3},
      {"repair before the first range keeps it", {cmd(1), cmd(5), repair(6, 1, 1)}, {{1, 2, 4}}, 1, 6},
      {"flush of a far epoch collapses the list", {cmd(1), cmd(3), flush(9, 5)}, {{5, 0, 9}}, 5, 9},
      // A flush behind the last number would make an inverted range; the
      // range already recorded must stay whole.
      {"stale flush keeps earlier losses", {cmd(1), cmd(2), cmd(11), flush(5, 1)}, {{1, 3, 10}}, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivLostInit(&loss());
    for (const auto& w : c.commands) kivCheckSeq(&loss(), w.data(), conn);
    EXPECT_EQ(ranges(loss()), c.want);
    EXPECT_EQ(loss().epoch, c.epoch);
    EXPECT_EQ(loss().lastSeq, c.last);
    EXPECT_EQ(kivCheckSeq(&loss(), cmd(c.last + 1).data(), conn), c.want.empty() ? 0 : 1);
  }
}

TEST_F(LossTest, TwentyFirstRangeMergesNeighbours) {
  // Every other command lost: ranges {2}, {4}, ... {40}, then {42}.
  for (uint32_t s = 1; s <= 43; s += 2) kivCheckSeq(&loss(), cmd(s).data(), conn);
  ASSERT_EQ(loss().count, 20);
  auto r = ranges(loss());
  EXPECT_EQ(r.front(), Range(1, 2, 4));  // the first pair became one range
  EXPECT_EQ(r[1], Range(1, 6, 6));
  EXPECT_EQ(r.back(), Range(1, 42, 42));
}

// A datagram that waited for the rest of its batch had its own numbers
// reported first; the gap in front of it, found when it is taken, begins
// earlier: those numbers are reported too, not swallowed by the first range.
TEST_F(LossTest, ARangeBeginningBeforeTheLastWidensIt) {
  kivLossAddRange(&loss(), 1, 8, 9, conn);
  kivLossAddRange(&loss(), 1, 7, 9, conn);
  EXPECT_EQ(ranges(loss()), std::vector<Range>{Range(1, 7, 8)});
  kivLossAddRange(&loss(), 1, 3, 8, conn);
  EXPECT_EQ(ranges(loss()), std::vector<Range>{Range(1, 3, 8)});
}

TEST_F(LossTest, NoMergeablePairMeansLostAll) {
  for (uint32_t i = 0; i < 20; ++i) kivLossAddRange(&loss(), 1 + i % 2, 10 * i, 10 * i + 2, conn);
  ASSERT_EQ(loss().count, 20);
  loss().changed = 0;
  kivLossAddRange(&loss(), 2, 500, 505, conn);
  EXPECT_EQ(ranges(loss()), std::vector<Range>{Range(2, 0, 191)});
  EXPECT_EQ(loss().changed, 1);
  EXPECT_EQ(loss().ranges[0].stamp >> 24, 0xC4u);
}

TEST_F(LossTest, ReportIsSentAtOnceThenEvery100ms) {
  conn->hdrIn.sequence = 7;
  feed({cmd(1), cmd(4)});
  kivLossCheckLost(net, &loss(), 1, conn);
  auto d = receive();
  ASSERT_EQ(d.size(), 16u + 16u);
  const uint8_t* e = d.data() + 16;
  EXPECT_EQ(e[0], 0xC4);
  EXPECT_EQ(zel::load_be32(e + 4), 1u);
  EXPECT_EQ(zel::load_be32(e + 8), 2u);
  EXPECT_EQ(zel::load_be32(e + 12), 3u);
  EXPECT_EQ(loss().changed, 0);
  EXPECT_EQ(loss().count, 1);  // entries stay in host order until repaired
  EXPECT_EQ(loss().ranges[0].first, 2u);

  // Nothing new: not again until 100 ms have passed.
  kivLossCheckLost(net, &loss(), 1, conn);
  EXPECT_TRUE(nothing_received());
  set_last_report_ago(150);
  kivLossCheckLost(net, &loss(), 0, conn);
  EXPECT_EQ(receive().size(), 32u);
}

TEST_F(LossTest, ManyRangesWaitForTheInterval) {
  conn->hdrIn.sequence = 7;
  feed({cmd(1), cmd(3), cmd(5), cmd(7), cmd(9)});
  ASSERT_EQ(loss().count, 4);
  kivTimeNow(&conn->lastLoss);
  kivLossCheckLost(net, &loss(), 1, conn);
  EXPECT_TRUE(nothing_received());
  set_last_report_ago(100);
  kivLossCheckLost(net, &loss(), 1, conn);
  EXPECT_EQ(receive().size(), 16u + 4 * 16u);
}

TEST_F(LossTest, NoReportBeforeTheSecondDatagram) {
  feed({cmd(1), cmd(4)});
  for (uint16_t seq : {0, 1}) {
    conn->hdrIn.sequence = seq;
    set_last_report_ago(200);
    KivTime before;
    kivTimeNow(&before);
    kivLossCheckLost(net, &loss(), 1, conn);
    EXPECT_TRUE(nothing_received());
    EXPECT_EQ(loss().count, 1);
    // The attempt counts as a report: the next one waits another 100 ms
    // (read from the stored time, so a slow machine cannot make it flaky).
    EXPECT_GE(uint64_t(conn->lastLoss.seconds) * 1000 + conn->lastLoss.milliseconds,
              uint64_t(before.seconds) * 1000 + before.milliseconds);
  }
  conn->hdrIn.sequence = 2;
  set_last_report_ago(100);
  kivLossCheckLost(net, &loss(), 0, conn);
  EXPECT_EQ(receive().size(), 32u);
}

TEST_F(LossTest, RepairThatEmptiesTheListSendsABareHeader) {
  conn->hdrIn.sequence = 5;
  feed({cmd(1), cmd(3), repair(4, 1, 2)});
  EXPECT_EQ(loss().count, 0);
  kivLossCheckLost(net, &loss(), 1, conn);
  EXPECT_EQ(receive().size(), 16u);
}

}  // namespace
