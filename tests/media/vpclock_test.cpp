// Media clock: scaling against Python's big integers, fits of exact and
// degenerate observation sets, due times across the wrap of the unit clock,
// the display decision and the lateness thresholds.
#include "media/vpclock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

std::atomic<uint32_t> fake_now{0};
uint32_t read_fake_now() { return fake_now.load(); }

struct ClockEnv : ::testing::Test {
  VidPlay* vp = nullptr;
  void SetUp() override {
    intr_init();
    zel::vidplay_audio_clock_reset();
    zel::vidplay_set_time_source(read_fake_now);
    vp = new VidPlay{};
    mutex_init(&vp->lock, "VidPlay");
    vp_purge_timestamps(vp);
    vp_reset_thresholds(vp);
  }
  void TearDown() override {
    zel::vidplay_set_time_source(nullptr);
    mutex_free(&vp->lock);
    delete vp;
  }
};

// Unsigned 32-bit t scaled by the 16-bit ratio, as the big-integer oracle
// computes it.
TEST(VpClockScale, MatchesPythonBigIntegers) {
  std::mt19937 rng(7);
  std::vector<uint32_t> cases = {0x20000, 3, 2, 0xFFFFFFFF, 2, 1, 65535, 65535, 1, 65536, 7, 3,
                                 0xFFFFFFFF, 1, 2, 0x12345678, 0xFFFF, 0xFFFE, 1000, 0, 5};
  for (int i = 0; i < 400; ++i) {
    uint32_t t = i % 3 == 0 ? rng() & 0xFFFF : rng();
    uint32_t num = rng() & 0xFFFF, den = (rng() & 0xFFFF) | 1;
    if (i % 5 == 0) num = den;
    cases.insert(cases.end(), {t, num, den});
  }
  std::string in = testing::TempDir() + "scale_in_" + std::to_string(getpid());
  {
    std::ofstream f(in);
    for (size_t i = 0; i < cases.size(); i += 3) f << cases[i] << ' ' << cases[i + 1] << ' ' << cases[i + 2] << '\n';
  }
  std::string cmd =
      "/usr/bin/python3 -c \"import sys\n"
      "for l in open(sys.argv[1]):\n"
      " t,n,d=map(int,l.split())\n"
      " print(t if n==d else min(t*n//d, 2**32-1))\" " + in;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr) << "needs python3";
  for (size_t i = 0; i < cases.size(); i += 3) {
    unsigned long expect = 0;
    ASSERT_EQ(fscanf(p, "%lu", &expect), 1) << "python3 (package python3) gave no answer";
    EXPECT_EQ(vidplay_clock_scale_ts(cases[i], cases[i + 1], cases[i + 2]), expect)
        << cases[i] << " * " << cases[i + 1] << " / " << cases[i + 2];
  }
  EXPECT_EQ(pclose(p), 0);
  std::remove(in.c_str());
  EXPECT_EQ(vidplay_clock_scale_ts(0x20000, 3, 2), 0x30000u);
  EXPECT_EQ(vidplay_clock_scale_ts(0xFFFFFFFF, 2, 1), 0xFFFFFFFFu);
  EXPECT_EQ(vidplay_clock_scale_ts(70000, 5, 0), 0xFFFFFFFFu);  // no division by zero
}

struct Obs {
  uint32_t x, y;
};
VidPlayClock fresh_clock() {
  VidPlayClock c{};
  c.num = c.den = 1;
  vidplay_clock_init(&c);
  return c;
}
uint32_t predict(const VidPlayClock& c, uint32_t x) {
  return c.base_y + vidplay_clock_scale_ts(x - c.base_x, c.num, c.den);
}

TEST(VpClockFit, ExactLinesFitAfterFourObservations) {
  struct Line {
    uint32_t x0, step, y0, num, den;
  } lines[] = {{0, 40, 5000, 2, 1}, {1000000, 100, 77, 1, 1}, {4000, 20, 900000, 3, 4}, {0xFFFF0000, 30, 0x7FFFFF00, 1, 3}};
  for (const Line& l : lines) {
    VidPlayClock c = fresh_clock();
    std::vector<Obs> obs;
    // Four observations whose slope terms stay within 16 bits: the fit is
    // exact, with no halving.
    for (uint32_t i = 0; i < 4; ++i) {
      uint32_t x = l.x0 + i * l.step * l.den;
      obs.push_back({x, l.y0 + (x - l.x0) / l.den * l.num});
    }
    for (size_t i = 0; i < obs.size(); ++i) {
      int r = vidplay_clock_add_observation(&c, obs[i].x, obs[i].y);
      EXPECT_EQ(r == 0, i == 3) << "observation " << i;
    }
    EXPECT_EQ(uint64_t(c.num) * l.den, uint64_t(c.den) * l.num);
    for (const Obs& o : obs) EXPECT_EQ(predict(c, o.x), o.y) << o.x;
  }
}

TEST(VpClockFit, DegenerateSetsRestartAndKeepThePreviousFit) {
  struct Case {
    const char* what;
    std::vector<Obs> obs;
  } cases[] = {
      {"falling", {{0, 900}, {100, 800}, {200, 700}, {300, 600}}},
      {"flat", {{0, 5}, {100, 5}, {200, 5}, {300, 5}}},
      // Cut to 16 bits, this set's slope had a zero denominator.
      {"zero denominator", {{0, 1001}, {19, 1000}, {19, 1002}, {1367, 1001}}},
      // ... and this one a zero numerator.
      {"zero numerator", {{100, 1000}, {100, 1000}, {100, 1000}, {101, 1000 + 65536}}},
      {"too wide", {{0, 0}, {1u << 20, 1}, {2u << 20, 2}, {3u << 20, 3}}},
  };
  for (const Case& k : cases) {
    VidPlayClock c = fresh_clock();
    c.base_x = 11;
    c.base_y = 22;
    c.num = 3;
    c.den = 7;
    for (const Obs& o : k.obs) EXPECT_NE(vidplay_clock_add_observation(&c, o.x, o.y), 0) << k.what;
    EXPECT_EQ(c.count, 1) << k.what;
    EXPECT_EQ(c.index, 1) << k.what;
    EXPECT_EQ(c.xs[0], k.obs.back().x) << k.what;
    EXPECT_EQ(c.num, 3) << k.what;
    EXPECT_EQ(c.den, 7) << k.what;
    EXPECT_EQ(c.base_x, 11u) << k.what;
  }
}

TEST(VpClockFit, FullRingIgnoresCloseObservations) {
  VidPlayClock c = fresh_clock();
  uint32_t x = 0;
  for (int i = 0; i < 16; ++i, x += 400) vidplay_clock_add_observation(&c, x, x * 2);
  ASSERT_EQ(c.count, 16);
  uint8_t index = c.index, fresh = c.fresh;
  uint32_t last = c.last_x;
  EXPECT_NE(vidplay_clock_add_observation(&c, last + 332, 1), 0);
  EXPECT_EQ(c.index, index);
  EXPECT_EQ(c.fresh, fresh);
  EXPECT_EQ(c.last_x, last);
  vidplay_clock_add_observation(&c, last + 333, (last + 333) * 2);
  EXPECT_EQ(c.last_x, last + 333);
}

TEST_F(ClockEnv, FallbackSeedsAtFirstQueryThenRunsOneToOne) {
  fake_now = 0xFFFFFFF0;  // the unit clock wraps between the pictures
  EXPECT_EQ(vidplay_get_zmt_time(vp, 5000), 0xFFFFFFF0u);
  EXPECT_EQ(vp->base_ts, 5000u);
  EXPECT_EQ(vp->fallback_time, 0xFFFFFFF0u);
  fake_now = 0xFFFFFFF8;
  EXPECT_EQ(vidplay_get_zmt_time(vp, 5040), 0xFFFFFFF0u + 40);
  EXPECT_EQ(vidplay_get_ts_offset(vp, 5040), 32);
  EXPECT_EQ(vidplay_get_zmt_time(vp, kNone), kNone);
}

TEST_F(ClockEnv, AudioFitMapsMediaTimeThroughAudioTime) {
  // Audio time stamps run at twice unit speed: unit = 7000 + ts / 2.
  for (uint32_t ts = 0; ts < 400; ts += 100) vidmgr_add_clock_observation(nullptr, ts, 7000 + ts / 2);
  zel::VpAudioFit fit = zel::vidplay_audio_fit();
  ASSERT_NE(fit.base_time, kNone);
  ASSERT_EQ(uint64_t(fit.num) * 2, uint64_t(fit.den));
  fake_now = 7000 + 1500;  // audio time 3000 is heard now
  EXPECT_EQ(vidplay_get_zmt_time(vp, 90000), fake_now.load());
  EXPECT_EQ(vp->base_time, 3000u);
  // Media 100 ms later is audio 100 later, heard 50 unit ms later; earlier
  // media maps through a negative difference.
  EXPECT_EQ(vidplay_get_zmt_time(vp, 90100), fake_now + 50);
  EXPECT_EQ(vidplay_get_zmt_time(vp, 89900), fake_now - 50);
  EXPECT_EQ(vidplay_get_media_time(vp, fake_now + 50), 90100u);
}

// The synchronisation clock's fit becomes the instance's mapping (media time
// to audio time); a live instance maps media time straight to unit time.
TEST_F(ClockEnv, SyncAndLiveMappings) {
  // Audio heard one to one: unit = 20000 + audio ts.
  for (uint32_t a = 0; a < 400; a += 100) vidmgr_add_clock_observation(nullptr, a, 20000 + a);
  // Media time runs at half audio speed: audio = 5000 + (media - 1000) / 2.
  for (uint32_t m = 1000; m < 1800; m += 200) vidplay_add_sync_observation(vp, 5000 + (m - 1000) / 2, m);
  mutex_enter(&vp->lock);
  EXPECT_EQ(vp->base_ts, 1000u);
  EXPECT_EQ(vp->base_time, 5000u);
  EXPECT_EQ(uint64_t(vp->scale_num) * 2, uint64_t(vp->scale_den));
  mutex_exit(&vp->lock);
  EXPECT_EQ(vidplay_get_zmt_time(vp, 1400), 20000u + 5200);
  EXPECT_EQ(vidplay_get_zmt_time(vp, 600), 20000u + 4800);  // before the base
  EXPECT_EQ(vidplay_get_media_time(vp, 20000 + 5200), 1400u);

  VidPlay live{};
  mutex_init(&live.lock, "VidPlay");
  vp_purge_timestamps(&live);
  live.live = 1;
  fake_now = 0xFFFFFFF0;
  EXPECT_EQ(vidplay_get_zmt_time(&live, 777), 0xFFFFFFF0u);  // seeds at now
  EXPECT_EQ(vidplay_get_zmt_time(&live, 777 + 100), 0xFFFFFFF0u + 100);
  EXPECT_EQ(vidplay_get_media_time(&live, 0xFFFFFFF0u + 100), 877u);
  mutex_free(&live.lock);
}

TEST_F(ClockEnv, DisplayDecisions) {
  struct Case {
    const char* what;
    int32_t due;      // due time relative to now
    int result;       // first decision
    int second;       // a second picture as late
    int flags;        // req_flags after the first (toggle bit aside)
  } cases[] = {
      {"due soon", 25, 25, 25, 0},
      {"due within 20 ms", 15, 1, 1, 0},
      {"100 late", -100, 1, 1, 0},
      {"200 late", -200, 0, 1, VP_SKIP_B},
      {"400 late", -400, 0, 1, VP_SKIP_B | VP_SKIP_DEBLOCK},
      {"1011 late", -1011, -1, -1, VP_WAIT_I},
  };
  for (const Case& k : cases) {
    vp_reset_thresholds(vp);
    vp_purge_timestamps(vp);
    fake_now = 0xFFFFFF00;
    vidplay_get_zmt_time(vp, 10000);  // fallback: media 10000 is due now
    uint32_t ts = 10000 + static_cast<uint32_t>(k.due);
    EXPECT_EQ(vidplay_get_ts_offset(vp, ts), k.result) << k.what;
    EXPECT_EQ(vp->req_flags & ~VP_DROP_TOGGLE, k.flags) << k.what;
    EXPECT_EQ(vidplay_get_ts_offset(vp, ts), k.second) << k.what;
    if (k.due < -150) {
      EXPECT_EQ(vp->late_mark, int(std::min(10000u - 150, ts + 500))) << k.what;
    }
  }
  EXPECT_EQ(vidplay_get_ts_offset(vp, VP_TS_DROP), 0);

  // A picture far in the future forgets the mapping and is shown at once.
  vp_purge_timestamps(vp);
  vidplay_get_zmt_time(vp, 10000);
  EXPECT_EQ(vidplay_get_ts_offset(vp, 10000 + 40000), 1);
  EXPECT_EQ(vp->base_ts, kNone);
  EXPECT_EQ(vp->fallback_time, kNone);

  // Late past the wait: the next picture in time clears the request again.
  vp_purge_timestamps(vp);
  vidplay_get_zmt_time(vp, 10000);
  EXPECT_EQ(vidplay_get_ts_offset(vp, 10000 - 2000), -1);
  EXPECT_EQ(vidplay_get_ts_offset(vp, 10000 - 160), 0);
  EXPECT_EQ(vp->req_flags & VP_WAIT_I, 0);
}

TEST_F(ClockEnv, Thresholds) {
  struct Case {
    int pictures, i_pictures, wait_i;
  } cases[] = {{300, 10, 1010}, {3000, 10, 3000}, {3000, 0, 1010}, {3000, -1, 1010}, {INT32_MAX, 1, INT32_MAX}};
  for (const Case& k : cases) {
    vp->req_flags = VP_SKIP_B;
    vp_threshold_reevaluate(vp, k.pictures, k.i_pictures);
    EXPECT_EQ(vp->wait_i_ms, k.wait_i) << k.pictures << "/" << k.i_pictures;
    EXPECT_EQ(vp->skip_b_ms, 70);
    EXPECT_EQ(vp->deblock_ms, 140);
    EXPECT_EQ(vp->slack_ms, 70);
    EXPECT_EQ(vp->req_flags, 0);
  }
}

}  // namespace
