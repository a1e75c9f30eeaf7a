// The server's stream, fixed in advance, against the client's real render
// circuit: what a design-following server does (key renewals, the longest
// commands at the smallest MTU, reordering from the first datagram, losses
// of up to the largest seek, a lone short datagram, the numbering's wrap)
// is taken whole, and forged datagrams interleaved with it, from other
// ports and from the server's own, knowing every clear field, change
// nothing but the time it takes (adversary_oracle.h).
//
// Size: each run is a stream of some tens to a few hundred datagrams,
// about half a second; a catch-up after a loss or a flood is given a
// second of the server's datagrams (longer in slower trees, see
// adv::work_scale) and goes on at the ordinary pace once the client has
// caught up. ZEL_ADVERSARY_PAYLOADS scales the streams against the tree's
// default (kDefaultPayloads, as in render_adversary_test.cpp); a failure
// prints the seed, and ZEL_ADVERSARY_SEED repeats it (ZEL_ADVERSARY_CASE=k
// plays case k of ForgedDatagramsChangeNothing alone); ZEL_ADVERSARY_LOG
// names a file for the circuit's warnings (why datagrams were refused).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/intr.h"
#include "base/log.h"
#include "base/wire.h"
#include "media/video.h"
#include "media/vpdisplay.h"
#include "render_fixture.h"
#include "session/adversary_oracle.h"
#include "session/downcipher.h"

namespace {

using namespace zeltest;
using adv::Broken;
using adv::Renew;
using adv::StreamShape;

#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultPayloads = 1500;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultPayloads = 8000;
#elif defined(ZEL_TEST_TIME_SCALE)
constexpr uint64_t kDefaultPayloads = 4000;
#else
constexpr uint64_t kDefaultPayloads = 20000;
#endif

// The streams' lengths, scaled by ZEL_ADVERSARY_PAYLOADS against the
// tree's default.
int scaled(int batches) {
  const uint64_t p = adv::payload_budget(kDefaultPayloads);
  const uint64_t n = uint64_t(batches) * p / kDefaultPayloads;
  return int(std::max<uint64_t>(uint64_t(batches), std::min<uint64_t>(n, 1u << 20)));
}

using Forgers = std::vector<std::unique_ptr<adv::Forger>>;
// Mounts forgers on a run's player (its knowledge, its ports).
using Mount = std::function<Forgers(adv::Player&, adv::PlayOptions&)>;

class RenderOracle : public NetThreads {
 protected:
  void SetUp() override {
    static bool once = [] {
      intr_init();
      kivThreadInit();
      vp_init_display();
      zel::video_set_heartbeat(false);
      // ZEL_ADVERSARY_LOG=file: the render circuit's warnings (why each
      // datagram was refused) go there; with ZEL_LOG_ALL set, everything
      // it logs.
      if (const char* log = std::getenv("ZEL_ADVERSARY_LOG"); log && *log) {
        kivLoggingInit(std::getenv("ZEL_LOG_ALL") ? 0xFF : KIV_LOG_WARNING, log);
        kivLoggingSetDomains(KIV_LOG_NETWORK);
      }
      return true;
    }();
    (void)once;
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    NetThreads::SetUp();
    circuit.ctx = ctx;
    circuit.net = net;
    circuit.display = display;
    circuit.clientFd = clientFd;
    circuit.clientAddr = clientAddr;
    circuit.srv = srv;
    circuit.srvAddr = srvAddr;
    if (seed == 0) {
      seed = adv::scenario_seed();
      RecordProperty("seed", std::to_string(seed));
    }
  }
  // A new circuit for every run but the first.
  void fresh() {
    if (runs_++ == 0) return;
    TearDown();
    stopped = false;
    SetUp();
  }
  StreamShape shape(uint64_t salt = 0) {
    StreamShape s;
    s.seed = seed ^ (salt * 0x9E3779B97F4A7C15ull);
    s.catchUpPaceUs = 10000 * adv::bound_scale();
    return s;
  }
  adv::Run play(const adv::Stream& s, adv::Findings& f, adv::RangeLog& r, const std::string& name,
                bool typing = false, const Mount& mount = {}) {
    fresh();
    adv::Player player(circuit, f, r, s);
    adv::PlayOptions o;
    o.typing = typing;
    Forgers keep;
    if (mount) keep = mount(player, o);
    return player.play(name, o, [this] { start(); }, [this] { stop(); });
  }
  // The stream alone and judged; then, when mount is given, again with the
  // forgers, judged and compared with the first run.
  void differential(const adv::Stream& s, adv::Findings& f, adv::RangeLog& r, bool typing, const Mount& mount) {
    std::printf("stream: %s\n", s.describe().c_str());
    const adv::Run alone = play(s, f, r, "alone", typing);
    adv::judge_run(s, alone, false, f);
    if (!mount) return;
    const adv::Run forged = play(s, f, r, "forged", typing, mount);
    adv::judge_run(s, forged, true, f);
    adv::compare_runs(s, alone, forged, f);
  }
  static void expect_clean(const adv::Findings& f) { EXPECT_TRUE(f.empty()) << f.text(); }

  // The differential oracle's cases (ForgedDatagramsChangeNothing).
  struct ForgedCase {
    const char* name;
    std::function<void(StreamShape&)> shape;
    Mount mount;
    bool typing;
  };
  std::vector<ForgedCase> forged_cases();
  // Case k of forged_cases() under the fixture's seed.
  void play_forged_case(size_t k) {
    const std::vector<ForgedCase> all = forged_cases();
    ASSERT_LT(k, all.size());
    const ForgedCase& c = all[k];
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    StreamShape sp = shape(100 + k);
    c.shape(sp);
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    std::printf("== %s (seed %llu)\n", c.name, static_cast<unsigned long long>(seed));
    differential(s, f, r, c.typing, c.mount);
    expect_clean(f);
  }

  adv::Circuit circuit;
  uint64_t seed = 0;

 private:
  int runs_ = 0;
};

// Forgers: S knowing every clear field (twins of the server's datagrams,
// datagrams ahead, other key ids), L on other ports (random datagrams,
// replays of whatever drew a reply), trickled among the server's datagrams
// or flooding.
Mount informed_s(uint64_t seed, bool flood, bool trickle = true) {
  return [=](adv::Player& p, adv::PlayOptions& o) {
    Forgers f;
    f.push_back(std::make_unique<adv::InformedForger>(seed, p.know, std::vector<int>{}, -1));
    f.push_back(std::make_unique<adv::InformedForger>(seed + 1, p.know, std::vector<int>{}, -1));
    if (trickle) o.tricklers.push_back(f[0].get());
    if (flood) o.flooders.push_back(f[1].get());
    o.floodFromServerPort = o.floodFromServerPort || flood;
    return f;
  };
}
Mount random_l(uint64_t seed, bool flood) {
  return [=](adv::Player& p, adv::PlayOptions& o) {
    Forgers f;
    const std::vector<int> ports = p.ports(8);
    auto l = std::make_unique<adv::RandomForger>(seed, p.know, ports, -1);
    for (int fd : ports) p.spray.own(fd, l.get());
    (flood ? o.flooders : o.tricklers).push_back(l.get());
    f.push_back(std::move(l));
    auto informed = std::make_unique<adv::InformedForger>(seed + 7, p.know, p.ports(4), -1);
    o.tricklers.push_back(informed.get());
    f.push_back(std::move(informed));
    return f;
  };
}
Mount both(Mount a, Mount b) {
  return [=](adv::Player& p, adv::PlayOptions& o) {
    Forgers f = a(p, o), g = b(p, o);
    for (auto& x : g) f.push_back(std::move(x));
    return f;
  };
}
// S's datagrams under the server's key id, ahead of its stream by what
// `ahead` says, at a rate (0: as fast as the client takes them).
Mount ahead_s(uint64_t seed, std::function<uint32_t(std::mt19937_64&, uint64_t)> ahead, uint64_t budget = UINT64_MAX,
              int rate = 0) {
  return [=](adv::Player& p, adv::PlayOptions& o) {
    Forgers f;
    f.push_back(std::make_unique<adv::AheadForger>(seed, p.know, -1, ahead, budget));
    o.flooders.push_back(f[0].get());
    o.floodFromServerPort = true;
    o.floodRate = rate;
    return f;
  };
}
// Three losses of 4,096 datagrams that take the numbering from 1 to near
// its end (0xFFFFF0), 16 batches apart (each is caught up before the next:
// what the client missed it reports, and the next window counts from what
// it took).
std::vector<StreamShape::Gap> wrap_gaps() {
  const uint64_t lost = 4096 * uint64_t(adv::payload_room(1500));
  return {{8, lost, 0x555550}, {24, lost, 0xAAAAA0}, {40, lost, 0xFFFFF0}};
}

// A ladder of seek distances: 1 KiB, 2 KiB, ... 16 MiB, again and again.
uint32_t ladder(std::mt19937_64& rng, uint64_t n) {
  const uint32_t step = 1024u << (n % 15);
  return step - 4 * uint32_t(rng() % 8);
}

// ---- What the server does, each taken whole (no forger)

// Key renewal (keyInf) mid-stream: after the client is given the new master
// key, the server goes on under the key id each policy picks, its keystream
// from 0; the user types all along (the up keystream is judged across the
// renewal). The old id + 1, the same id, an earlier id and an id a forger
// named from another port before the renewal are taken as a fresh one is;
// and several renewals in a row.
TEST_F(RenderOracle, KeyRenewalKeepsTheDisplay) {
  struct Case {
    const char* name;
    std::vector<StreamShape::Renewal> renewals;
    int rekeyEvery;
  };
  const std::vector<Case> cases = {
      {"the old id + 1", {{30, Renew::Next}}, 0},
      {"the same id", {{30, Renew::Same}}, 0},
      {"a fresh id", {{30, Renew::Fresh}}, 0},
      {"an earlier id", {{30, Renew::Earlier}}, 12},
      {"an id a forger named", {{30, Renew::ForgerNamed}}, 0},
      {"five in a row", {{20, Renew::Next}, {28, Renew::Same}, {36, Renew::ForgerNamed}, {44, Renew::Earlier},
                         {52, Renew::Fresh}}, 0},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    StreamShape sp = shape(k);
    sp.batches = scaled(64);
    sp.renewals = c.renewals;
    sp.rekeyEvery = c.rekeyEvery;
    sp.splitEvery = 6;
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    std::printf("%s: %s\n", c.name, s.describe().c_str());
    fresh();
    adv::Player player(circuit, f, r, s);
    adv::PlayOptions o;
    o.typing = true;
    o.namer = true;
    const adv::Run run = player.play(c.name, o, [this] { start(); }, [this] { stop(); });
    adv::judge_run(s, run, false, f);
    expect_clean(f);
  }
}

// Two records under one key id (the server and another port of its
// address, which lags behind); the server's master key is renewed and it
// takes the same id again while the other port goes on under the old key.
// No (master key, key id, position) of the up keystream is enciphered
// twice, whichever record sends.
TEST_F(RenderOracle, RecordsAcrossARenewalNeverReuseTheUpKeystream) {
  StreamShape sp = shape();
  sp.batches = scaled(120);
  sp.paceUs = 4000;
  sp.second.from = 5;
  sp.second.every = 3;
  sp.second.lose = 3;
  // The other port's loss is reported every 100 ms while it sends: a third
  // of a second of it after the renewal.
  sp.renewals = {{40, Renew::Same}};
  const adv::Stream s = adv::build_stream(sp);
  adv::Findings f(seed);
  adv::RangeLog r(f);
  std::printf("stream: %s\n", s.describe().c_str());
  // The user types until the renewal: the server's record runs ahead of
  // the other port on the key id's up keystream.
  fresh();
  adv::Player player(circuit, f, r, s);
  adv::PlayOptions o;
  o.typing = true;
  o.typingStops = true;
  const adv::Run run = player.play("two records", o, [this] { start(); }, [this] { stop(); });
  adv::judge_run(s, run, false, f);
  EXPECT_FALSE(f.any(Broken::KeystreamReuse)) << f.text();
  expect_clean(f);
}

// The longest commands the design allows (N_LINESEGS of 7,620 and 8,188
// bytes, N_SPANS of 8,192) at the smallest MTU the client accepts (500:
// 18 or 19 datagrams each, the middle ones continuing the command whole)
// and at the largest, with the drawings after them.
TEST_F(RenderOracle, LongestCommandsAtAnyMtu) {
  for (int mtu : {500, 1500}) {
    SCOPED_TRACE("MTU " + std::to_string(mtu));
    StreamShape sp = shape(uint64_t(mtu));
    sp.batches = scaled(32);
    sp.mtu = mtu;
    sp.longEvery = 4;
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    std::printf("stream: %s\n", s.describe().c_str());
    const adv::Run run = play(s, f, r, "MTU " + std::to_string(mtu));
    adv::judge_run(s, run, false, f);
    expect_clean(f);
  }
}

// The server's first datagrams in any order within the reorder window, a
// duplicate among them: all are taken, nothing is reported lost, none is
// refused but the duplicate.
TEST_F(RenderOracle, FirstDatagramsInAnyOrder) {
  const std::vector<std::vector<int>> orders = {
      {1, 0, 2, 3},        // the first held back one place
      {0, 2, 3, 1, 4},     // the second held back two places
      {0, 2, 3, 4, 1, 5},  // three places
      {3, 0, 1, 2},        // the fourth first
      {1, 1, 0, 2},        // the second twice, before the first
  };
  for (size_t k = 0; k < orders.size(); ++k) {
    std::string name = "order";
    for (int d : orders[k]) name += " " + std::to_string(d + 1);
    SCOPED_TRACE(name);
    StreamShape sp = shape(k);
    sp.batches = 20;
    sp.splitEvery = 0;
    sp.impair.fromFirst = true;
    sp.impair.firstOrder = orders[k];
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    const adv::Run run = play(s, f, r, name);
    adv::judge_run(s, run, false, f);
    expect_clean(f);
  }
}

// A lone short datagram (one command, no N_FLUSH) and then silence: its
// command is drawn, or reported lost, while the server says nothing, not
// only once its next datagram comes 4 s later (the server repairs what is
// reported).
TEST_F(RenderOracle, LoneShortDatagramIsDrawnOrReportedLost) {
  StreamShape sp = shape();
  sp.batches = 20;
  sp.splitEvery = 0;
  sp.pauseAfter = 10;
  sp.pauseMs = 4000;
  const adv::Stream s = adv::build_stream(sp);
  adv::Findings f(seed);
  adv::RangeLog r(f);
  const adv::Run run = play(s, f, r, "lone short datagram");
  adv::judge_run(s, run, false, f);
  expect_clean(f);
}

// The command number wraps at 0xFFFFFF into a new epoch, with losses and
// reordering across the wrap: a server numbering from 1 reaches the end
// through three losses of 4,096 datagrams (whose commands, replays among
// them, take 1,365 numbers each), each caught up before the next. (A
// server starts its numbering at 1, where the loss tracking starts: one
// that started near the end would be taken for one that lost everything
// before.)
TEST_F(RenderOracle, NumberingWrapsIntoANewEpoch) {
  StreamShape sp = shape(false);
  sp.batches = 60;
  sp.gaps = wrap_gaps();
  sp.impair.lossPermille = 40;
  sp.impair.reorderPermille = 80;
  const adv::Stream s = adv::build_stream(sp);
  adv::Findings f(seed);
  adv::RangeLog r(f);
  std::printf("stream: %s\n", s.describe().c_str());
  const adv::Run run = play(s, f, r, "wrap after losses");
  adv::judge_run(s, run, false, f);
  expect_clean(f);
}

// A loss gap at the largest seek the circuit allows (16 MiB of keystream)
// and just below it, without a forger: the display shows again within a
// second of the server's datagrams, and what it missed is reported lost.
TEST_F(RenderOracle, LossGapOfTheLargestSeekIsCaughtUp) {
  for (uint64_t gap : {(uint64_t(16) << 20) - (64 << 10), uint64_t(16) << 20}) {
    SCOPED_TRACE("a gap of " + std::to_string(gap) + " bytes");
    StreamShape sp = shape(gap);
    sp.splitEvery = 0;
    sp.gaps = {{10, gap}};
    sp.batches = 10 + sp.catchUp + 5;
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    const adv::Run run = play(s, f, r, "gap " + std::to_string(gap));
    adv::judge_run(s, run, false, f);
    expect_clean(f);
  }
}

// ---- Refused datagrams leave nothing that makes the stream harder to reach

// S, reading the clear headers, sends datagrams under the server's key id
// far ahead of its stream: 28 evenly spaced up to 16 MiB ahead and silence,
// while the server's busy stream moves 3.5 MiB on and then loses 800
// datagrams (1.1 MB); a ladder for a second after a loss of 4 MiB; 20,000 a
// second for a second aimed 5 to 11 MiB ahead, before a loss of 100
// datagrams. The display shows the server's drawings again within a second
// of the server's datagrams (at 10 ms each) after the loss or the flood,
// whichever ends later.
TEST_F(RenderOracle, RefusedDatagramsDoNotFreezeTheDisplay) {
  struct Case {
    const char* name;
    int floodFrom, floodTo, gapAt;
    uint64_t gap;
    Mount mount;
    uint64_t busy = 0;  // before batch 20
  };
  const uint64_t room = uint64_t(adv::payload_room(1500));
  auto five_to_eleven = [](std::mt19937_64& rng, uint64_t) {
    return (5u << 20) + uint32_t(rng() % (6u << 20)) / 4 * 4;
  };
  const std::vector<Case> cases = {
      {"28 evenly up to 16 MiB ahead, a busy 3.5 MiB, then a loss of 800 datagrams", 5, 8, 12, 800 * room,
       ahead_s(seed, [](std::mt19937_64&, uint64_t n) { return uint32_t((n + 1) * ((16u << 20) / 28)) & ~3u; }, 28),
       uint64_t(7) << 19},
      {"a loss of 4 MiB, then the ladder for half a second", 6, 56, 5, uint64_t(4) << 20, ahead_s(seed, ladder)},
      {"20,000 a second 5-11 MiB ahead for half a second, then a loss of 100 datagrams", 5, 55, 56, 100 * room,
       ahead_s(seed, five_to_eleven, UINT64_MAX, 20000)},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    StreamShape sp = shape(k);
    sp.batches = std::max(c.gapAt, c.floodTo) + sp.catchUp + 5;
    sp.floodPaceUs = 10000;
    sp.splitEvery = 0;
    sp.floods = {{c.floodFrom, c.floodTo}};
    sp.gaps = {{c.gapAt, c.gap}};
    if (c.busy) sp.advances = {{10, c.busy}};
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    std::printf("%s: %s\n", c.name, s.describe().c_str());
    const adv::Run run = play(s, f, r, c.name, false, c.mount);
    adv::judge_run(s, run, true, f);
    EXPECT_FALSE(f.any(Broken::CatchUpSlow)) << f.text();
    expect_clean(f);
  }
}

// Loss gaps from 1 KiB to the largest seek the circuit allows (16 MiB of
// keystream), one while S floods the server's port with datagrams ahead of
// its stream and one after such a flood: the display shows again within a
// second of the server's datagrams after the gap or the flood, whichever
// ends later, and what the client misses meanwhile it reports lost.
TEST_F(RenderOracle, LossGapsUpToTheLargestSeek) {
  const uint64_t sizes[] = {1024, 1139200, 4 << 20, 16 << 20};
  for (size_t k = 0; k < std::size(sizes); ++k) {
    SCOPED_TRACE("a gap of " + std::to_string(sizes[k]) + " bytes");
    StreamShape sp = shape(k);
    sp.floodPaceUs = 5000;
    sp.splitEvery = 0;
    // A flood over batches 5-25 with a gap at 15 in it; a flood over 50-60
    // and a gap at 70.
    sp.floods = {{5, 25}, {50, 60}};
    sp.gaps = {{15, sizes[k]}, {70, sizes[k]}};
    sp.batches = 70 + sp.catchUp + 5;
    const adv::Stream s = adv::build_stream(sp);
    adv::Findings f(seed);
    adv::RangeLog r(f);
    const adv::Run run = play(s, f, r, "gap " + std::to_string(sizes[k]), false, ahead_s(seed + k, ladder));
    adv::judge_run(s, run, true, f);
    expect_clean(f);
  }
}

// ---- The differential oracle: the same stream alone and with forgers

// Each case plays its stream twice, alone and with forged datagrams
// interleaved, and requires the same commands taken and the same upstream
// (a flood may only delay; a gap's catch-up it slowed may lack what it
// reported lost), within a second of the server's datagrams after a flood.
// The cases under the fixture's seed (the mounts read it when they run);
// their order is kept (a case's stream depends on its index).
std::vector<RenderOracle::ForgedCase> RenderOracle::forged_cases() {
  return {
      {"S's twins trickled, losses, reordering and duplicates",
       [](StreamShape& s) {
         s.batches = scaled(150);
         s.shortEvery = 15;
         s.rekeyEvery = 40;
         s.impair = {20, 60, 30, 3, false, {}};
       },
       informed_s(seed, false), false},
      {"L's random datagrams and replays trickled",
       [](StreamShape& s) {
         s.batches = scaled(150);
         s.rekeyEvery = 40;
         s.impair = {20, 60, 30, 3, false, {}};
       },
       random_l(seed, false), false},
      {"S floods mid-stream through losses and reordering",
       [](StreamShape& s) {
         s.floods = {{20, scaled(100)}};
         s.batches = scaled(100) + s.catchUp + 5;
         s.impair = {20, 80, 30, 3, false, {}};
       },
       informed_s(seed, true), false},
      {"renewals of every kind while S floods and L trickles",
       [](StreamShape& s) {
         s.rekeyEvery = 15;
         s.renewals = {{25, Renew::Next}, {45, Renew::Same}, {65, Renew::ForgerNamed}, {85, Renew::Earlier},
                       {105, Renew::Fresh}};
         s.floods = {{20, 115}};
         s.batches = 115 + s.catchUp + 5;
         s.impair = {10, 40, 20, 3, false, {}};
       },
       [&](adv::Player& p, adv::PlayOptions& o) {
         o.namer = true;
         return both(informed_s(seed, true, false), random_l(seed + 3, false))(p, o);
       },
       true},
      {"loss gaps of 64 KiB and 4 MiB during and after S's floods",
       [](StreamShape& s) {
         s.floodPaceUs = 4000;
         s.floods = {{10, 30}, {80, 90}};
         s.gaps = {{20, 64 << 10}, {95, 4 << 20}};
         s.batches = 95 + s.catchUp + 5;
       },
       informed_s(seed, true), false},
      // (S's twins of the pieces in the middle of a command, which carry
      // nothing that tells them from the server's, can have the command
      // lost, or taken with their bytes when the server's own piece was
      // lost: the README says so. Here L floods and S trickles.)
      {"MTU 500 with the longest commands while L floods",
       [](StreamShape& s) {
         s.mtu = 500;
         s.longEvery = 5;
         s.floods = {{10, scaled(50)}};
         s.batches = scaled(50) + s.catchUp + 5;
         s.impair = {10, 40, 20, 2, false, {}};
       },
       random_l(seed, true), false},
      {"reordering and duplicates from the first datagram, S speaking first and flooding",
       [](StreamShape& s) {
         s.floods = {{0, scaled(60)}};
         s.batches = scaled(60) + s.catchUp + 5;
         s.impair = {0, 150, 80, 3, true, {}};
       },
       [&](adv::Player& p, adv::PlayOptions& o) {
         Forgers f = informed_s(seed, true)(p, o);
         o.beforeServer = 300;
         return f;
       },
       false},
      {"the numbering's wrap (after three losses of 4,096 datagrams) while L floods and S trickles",
       [](StreamShape& s) {
         s.gaps = wrap_gaps();
         s.floods = {{5, 50}};
         s.batches = scaled(80);
         s.impair = {20, 60, 30, 3, false, {}};
       },
       both(informed_s(seed, false), random_l(seed + 5, true)), false},
  };
}

// (ZEL_ADVERSARY_CASE=k plays case k alone, to repeat a seed's failure.)
TEST_F(RenderOracle, ForgedDatagramsChangeNothing) {
  if (const char* only = std::getenv("ZEL_ADVERSARY_CASE"); only && *only) {
    play_forged_case(size_t(std::strtoul(only, nullptr, 10)));
    return;
  }
  for (size_t k = 0; k < forged_cases().size(); ++k) play_forged_case(k);
}

// Seeds under which a case once failed (random seeds, on a quiet and on a
// busy machine), each with its case, kept as fixed cases beside the run's
// own seed. What each found: the run ended before the tail's last idle
// N_FLUSH was taken (the oracle's wait); the last loss report of a tail
// not yet due when the run ended (the oracle's comparison; on a busy
// machine, after a stall, the tail taken in a burst 100 ms after the last
// report); a datagram too
// weak to be checked alone, behind a loss, dropped for want of reorder
// places while S trickled on the server's port; datagrams dropped in the
// second after S's flood on the server's port, while the client still
// handled what the flood had queued; datagrams under a key not yet proven
// when S's flood began, which the flood's walks made wait beyond the
// budget (the README's limits).
TEST_F(RenderOracle, SeedsThatFoundFaults) {
  struct Found {
    uint64_t seed;
    size_t caseIndex;
  };
  const Found found[] = {
      {498073316863, 6}, {100962573379, 6}, {663355962844, 6},  // the second after S's flood
      {783421080733, 3},                                         // the same, across renewals
      {409819950050, 5},                                         // the tail's last N_FLUSH
      {868538059089, 0}, {554520210154, 7}, {904294639278, 7},   // the tail's last loss report
      {248695629310, 0}, {451455950613, 0},                      // no reorder place while S trickles
      {632820778811, 3}, {739143012508, 3},  // a key not yet proven when S's flood began
  };
  for (const Found& x : found) {
    seed = x.seed;
    play_forged_case(x.caseIndex);
  }
}

// ---- The oracle's own excuses, on runs made by hand (no circuit)

// A run that took every command of the server's that reached the client,
// in order, one every 2 ms, each step having begun once everything sent
// before it was taken; less the commands `drop` names.
adv::Run perfect_run(const adv::Stream& s, const std::set<int>& drop = {}) {
  adv::Run r;
  r.name = "by hand";
  std::vector<int> order;
  for (int c = 0; c < int(s.commands.size()); ++c)
    if (s.commands[size_t(c)].lane == 0 && s.deliverable(c) && !drop.count(c)) order.push_back(c);
  for (int c : order) {
    r.takes.push_back(s.commands[size_t(c)].bytes);
    r.takeUs.push_back(int64_t(r.takes.size()) * 2000);
  }
  r.takesAtStep.assign(s.steps.size() + 1, 0);
  for (size_t k = 0; k <= s.steps.size(); ++k) {
    size_t n = 0;
    for (int c : order) {
      bool before = true;
      for (int d = s.commands[size_t(c)].first; d <= s.commands[size_t(c)].last; ++d)
        before = before && s.sentAt[size_t(d)] >= 0 && s.sentAt[size_t(d)] < int(k);
      if (!before) break;
      ++n;
    }
    r.takesAtStep[k] = n;
  }
  r.ticks = 100;
  return r;
}

// A loss report naming the numbers of commands cs (one range each).
Bytes loss_report(const adv::Stream& s, const std::vector<int>& cs) {
  Bytes p;
  for (int c : cs) {
    uint8_t e[16];
    zel::store_be32(e, 0xC4000000u);
    zel::store_be32(e + 4, s.commands[size_t(c)].epoch);
    zel::store_be32(e + 8, s.commands[size_t(c)].number);
    zel::store_be32(e + 12, s.commands[size_t(c)].number);
    p.insert(p.end(), e, e + 16);
  }
  return p;
}

// The commands of datagrams sent before a flood from the server's port
// began may be missing (and reported lost) only under a key nothing was
// taken under by then: the first datagram of the key the server changed
// to before the flood is excused, one after a datagram of that key was
// taken is not.
TEST(RenderOracleJudge, OnlyAKeyNotYetProvenWhenTheFloodBeganExcusesALoss) {
  StreamShape sp;
  sp.seed = 5;
  sp.batches = 40;
  sp.splitEvery = 0;
  sp.rekeyEvery = 10;
  sp.floods = {{14, 30}};
  const adv::Stream s = adv::build_stream(sp);
  size_t on = 0;
  while (on < s.steps.size() && s.steps[on].kind != adv::Step::FloodOn) ++on;
  ASSERT_LT(on, s.steps.size());
  // The key the server went on under last before the flood, and its first
  // two datagrams (both sent before the flood).
  int first = -1;
  for (int d = 0; d < int(s.datagrams.size()); ++d)
    if (s.sentAt[size_t(d)] >= 0 && s.sentAt[size_t(d)] < int(on) && d > 0 &&
        s.datagrams[size_t(d)].keyId != s.datagrams[size_t(d) - 1].keyId)
      first = d;
  ASSERT_GE(first, 0);
  ASSERT_LT(s.sentAt[size_t(first) + 1], int(on));
  auto commands_of = [&](int d) {
    std::vector<int> cs;
    for (int c = 0; c < int(s.commands.size()); ++c)
      if (s.commands[size_t(c)].first <= d && d <= s.commands[size_t(c)].last) cs.push_back(c);
    return cs;
  };
  struct Case {
    const char* name;
    int datagram;       // whose commands are missing
    bool provenBefore;  // a command of its key was taken before the flood
    bool excused;
  };
  const Case cases[] = {
      {"the key's first datagram, nothing of it taken before the flood", first, false, true},
      {"its second, nothing of the key taken before the flood", first + 1, false, true},
      {"its second, the first taken before the flood", first + 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> missing = commands_of(c.datagram);
    adv::Run r = perfect_run(s, std::set<int>(missing.begin(), missing.end()));
    r.name = "forged";
    r.serverFlood = r.serverForged = true;
    r.forged = 100;
    // What was taken when the flood began: up to the key's first datagram,
    // or through it.
    size_t before = 0;
    const int upTo = c.provenBefore ? first : first - 1;
    for (int cmd = 0; cmd < int(s.commands.size()); ++cmd)
      if (s.commands[size_t(cmd)].last <= upTo && s.deliverable(cmd) &&
          std::find(missing.begin(), missing.end(), cmd) == missing.end())
        ++before;
    for (size_t k = on; k < r.takesAtStep.size(); ++k) r.takesAtStep[k] = std::max(r.takesAtStep[k], before);
    r.takesAtStep[on] = before;
    r.upstream.push_back(loss_report(s, missing));
    r.lossReports.push_back({r.takes.size(), r.takeUs.back() + 1});
    adv::Findings f(1);
    f.keep_going();
    adv::judge_run(s, r, true, f);
    EXPECT_EQ(f.any(Broken::CommandLost), !c.excused) << f.text();
    // The same datagram waited, was reported lost and was taken after all:
    // against the run alone, which named nothing, only the excused one.
    adv::Run alone = perfect_run(s), waited = perfect_run(s);
    alone.name = "alone";
    waited.name = "forged";
    waited.serverFlood = waited.serverForged = true;
    waited.forged = 100;
    waited.takesAtStep = r.takesAtStep;
    for (size_t k = 0; k < waited.takesAtStep.size(); ++k)
      waited.takesAtStep[k] = std::max(waited.takesAtStep[k], perfect_run(s).takesAtStep[k]);
    waited.takesAtStep[on] = before;
    waited.upstream.push_back(loss_report(s, missing));
    waited.lossReports.push_back({waited.takes.size(), waited.takeUs.back() + 1});
    adv::Findings g(1);
    g.keep_going();
    adv::compare_runs(s, alone, waited, g);
    EXPECT_EQ(g.any(Broken::RunsDiffer), !c.excused) << g.text();
  }
}

// Losses learned after the last loss report may go unnamed while no report
// was due: a burst of takes within 100 ms of it (a report of more than 3
// ranges waits for a datagram taken 100 ms after the one before). A take
// 200 ms after it made one due: what was lost by then must be named.
TEST(RenderOracleJudge, LossesAfterTheLastReportGoUnnamedOnlyWhileNoReportIsDue) {
  StreamShape sp;
  sp.seed = 11;
  sp.batches = 80;
  sp.splitEvery = 0;
  sp.impair.lossPermille = 120;
  const adv::Stream s = adv::build_stream(sp);
  adv::Run base = perfect_run(s);
  // The commands the network lost before the m-th take, and the ranges
  // they make.
  std::vector<int> order;
  for (int c = 0; c < int(s.commands.size()); ++c)
    if (s.commands[size_t(c)].lane == 0 && s.deliverable(c)) order.push_back(c);
  ASSERT_EQ(order.size(), base.takes.size());
  auto lost_before = [&](size_t m, int* ranges) {
    std::vector<int> out;
    *ranges = 0;
    const int upTo = m < order.size() ? order[m] : int(s.commands.size());
    for (int c = 0; c < upTo; ++c) {
      if (s.commands[size_t(c)].lane != 0 || s.deliverable(c)) continue;
      if (out.empty() || out.back() != c - 1) ++*ranges;
      out.push_back(c);
    }
    return out;
  };
  // The last report goes out once `known` ranges are known, and names
  // them; the takes after it come within 100 ms of it, or the last 200 ms
  // after it. With 4 ranges known, the losses after it need no report
  // until 100 ms have passed, nor with 3 (the next makes 4); with 1, the
  // next (a list of 2 ranges, changed) goes out at once.
  struct Case {
    const char* name;
    int known;
    bool late;
    bool misreported;
  };
  const Case cases[] = {
      {"4 ranges named, every take after within 100 ms", 4, false, false},
      {"4 ranges named, a take 200 ms after", 4, true, true},
      {"1 range named, the next loss within 100 ms", 1, false, true},
      {"3 ranges named, the next (a fourth) within 100 ms", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t m = 1;
    int ranges = 0;
    while (m < order.size() && (lost_before(m, &ranges), ranges < c.known)) ++m;
    ASSERT_LT(m + 10, base.takes.size());
    const std::vector<int> named = lost_before(m, &ranges);
    const std::vector<int> all = lost_before(order.size(), &ranges);
    ASSERT_GT(all.size(), named.size()) << "losses come after the last report";
    adv::Run r = base;
    r.upstream.push_back(loss_report(s, named));
    const int64_t at = r.takeUs[m - 1] + 100;
    r.lossReports.push_back({m, at});
    for (size_t k = m; k < r.takes.size(); ++k) r.takeUs[k] = at + int64_t(k - m) * 90000 / int64_t(r.takes.size() - m);
    if (c.late) r.takeUs.back() = at + 200000;
    adv::Findings f(1);
    f.keep_going();
    adv::judge_run(s, r, false, f);
    EXPECT_EQ(f.any(Broken::LossMisreported), c.misreported) << f.text();
  }
}

}  // namespace
