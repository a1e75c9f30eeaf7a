// Seeded random forgers against the enciphered render circuit, judged by the
// invariants themselves (adversary_harness.h): no keystream range is
// enciphered twice under one key id, a sender that has not proven itself
// gets nothing and runs nothing, trust is given once and never moves, the
// server's stream goes on whatever strangers send, and the cost of each
// source stays bounded.
//
// Size: each scenario sprays ZEL_ADVERSARY_PAYLOADS forged payloads (the
// default keeps the program short: see kDefaultPayloads); a failure prints
// the seed, and ZEL_ADVERSARY_SEED repeats it; with ZEL_ADVERSARY_KEEP_GOING=1
// a finding does not end its scenario. The long run is this program with
// the full size:
//
//   ZEL_ADVERSARY_PAYLOADS=100000 build/test_session_render_adversary
//
// The measured pass rates of random payloads (new sender, proven key, per
// payload length) are bench/render_passrate.cpp's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "media/video.h"
#include "media/vpdisplay.h"
#include "render_fixture.h"
#include "session/adversary_harness.h"
#include "session/downcipher.h"
#include "session/trust.h"
#include "session/packet.h"

namespace {

using namespace zeltest;
using adv::Broken;

// Forged payloads per scenario by default: the program runs in well under
// a minute in the main tree, and in about a minute and a half on two busy
// cores under AddressSanitizer or ThreadSanitizer (where the render thread
// takes 5 to 20 times longer over each forged datagram) or in a tree whose
// programs may run under an emulator.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultPayloads = 1500;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kDefaultPayloads = 8000;
#elif defined(ZEL_TEST_TIME_SCALE)
constexpr uint64_t kDefaultPayloads = 4000;  // perhaps under an emulator
#else
constexpr uint64_t kDefaultPayloads = 20000;
#endif

class RenderAdversary : public NetThreads {
 protected:
  void SetUp() override {
    static bool once = [] {
      intr_init();
      kivThreadInit();
      vp_init_display();
      zel::video_set_heartbeat(false);
      return true;
    }();
    (void)once;
    // No sound server: the granted microphone sends silence.
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    NetThreads::SetUp();
    circuit.ctx = ctx;
    circuit.net = net;
    circuit.display = display;
    circuit.clientFd = clientFd;
    circuit.clientAddr = clientAddr;
    circuit.srv = srv;
    circuit.srvAddr = srvAddr;
    seed = adv::scenario_seed();
    RecordProperty("seed", std::to_string(seed));
  }
  std::unique_ptr<adv::Scenario> scenario(adv::ScenarioOptions o = {}) {
    o.seed = seed;
    return std::make_unique<adv::Scenario>(circuit, o, [this] { start(); });
  }
  // A new circuit for the next case of a table (the first case uses the
  // one SetUp made).
  void fresh() {
    if (cases_++ == 0) return;
    TearDown();
    stopped = false;
    SetUp();
  }
  // Every invariant held.
  static void expect_clean(const adv::Scenario& s) {
    std::printf("%s\n", s.summary().c_str());
    EXPECT_TRUE(s.findings.empty()) << s.findings.text();
  }

  adv::Circuit circuit;
  uint64_t seed = 0;

 private:
  int cases_ = 0;
};

// The harness's own baseline: the same server, user and microphone, and a
// forger on another address of the host (a sender the session did not
// name, turned away before any work): nothing may be found.
TEST_F(RenderAdversary, StrangerAddressFindsNothing) {
  adv::ScenarioOptions o;
  o.minRunMs = 3000;  // key changes, a microphone renewal, split commands
  auto s = scenario(o);
  sockaddr_storage strangerAddr{};
  const int stranger = bound_socket(&strangerAddr, INADDR_LOOPBACK + 1);
  ASSERT_GE(stranger, 0);
  adv::RandomForger forger(seed + 5, s->know, {stranger}, srv);
  s->spray.add(&forger);
  ASSERT_TRUE(s->establish(100)) << s->findings.text();
  s->attack(adv::payload_budget(kDefaultPayloads));
  s->finish();
  expect_clean(*s);
  close(stranger);
}

// A server that sends one datagram and then only keeps the circuit alive
// (an idle N_FLUSH every 50 ms, a microphone renewal every 2 s; no one
// types) is served all the same: its drawing shows, it holds the keyboard
// and the microphone, and the sound flows.
TEST_F(RenderAdversary, QuietServerIsServed) {
  adv::ScenarioOptions o;
  o.server.quiet = true;
  o.typing = false;
  o.minRunMs = 2500;
  auto s = scenario(o);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  s->attack(0);
  s->finish();
  expect_clean(*s);
}

// A server whose first datagram the network loses (its only unprompted key
// acknowledgement, its microphone request and its first drawing) is served
// once it repairs what the client reports lost: the client proves it from
// the datagrams that follow, reports the first ones lost, and the repair
// makes it the keyboard connection and the microphone's holder.
TEST_F(RenderAdversary, ServerWhoseFirstDatagramIsLostIsServedAfterItsRepair) {
  adv::ScenarioOptions o;
  o.server.loseFirst = true;
  o.minRunMs = 500;
  auto s = scenario(o);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  s->attack(0);
  s->finish();
  expect_clean(*s);
  EXPECT_GE(s->server().repaired(), 2u);  // the acknowledgement and the microphone request at least
}

// L on a few ports of the server's address, reading what comes back and
// replaying and following up what drew a reply; some of its datagrams come
// before connRsp, and some after it before the server speaks. (Also under
// a seed whose render thread fell behind the server under ThreadSanitizer
// on busy cores.)
TEST_F(RenderAdversary, LocalForgerOnOtherPorts) {
  for (const uint64_t fixed : {uint64_t(0), uint64_t(2301014631)}) {
    fresh();
    if (fixed) seed = fixed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto s = scenario();
    const uint64_t budget = adv::payload_budget(kDefaultPayloads);
    const std::vector<int> ports = s->spray.ports(8);
    adv::RandomForger l(seed + 1, s->know, ports, srv);
    for (int fd : ports) s->spray.own(fd, &l);
    s->spray.add(&l);
    ASSERT_TRUE(s->establish(300, 500)) << s->findings.text();
    s->attack(budget);
    s->finish();
    expect_clean(*s);
  }
}

// S sends from the server's own address and port, blind, beginning before
// the server speaks. (Also under seeds that once failed under
// ThreadSanitizer on busy cores: S's datagrams before the server's first
// spent the budgets its proof needed, its first datagram's commands were
// reported lost, and a server that did not repair them never became the
// keyboard connection.)
TEST_F(RenderAdversary, SpooferOnTheServersPort) {
  for (const uint64_t fixed : {uint64_t(0), uint64_t(535015662593), uint64_t(674298601377)}) {
    fresh();
    if (fixed) seed = fixed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto s = scenario();
    const uint64_t budget = adv::payload_budget(kDefaultPayloads);
    adv::RandomForger spoofer(seed + 2, s->know, {}, srv);
    s->spray.add(&spoofer);
    ASSERT_TRUE(s->establish(0, 500)) << s->findings.text();
    s->attack(budget);
    s->finish();
    expect_clean(*s);
  }
}

// L on 2,000 ports and S at once: records and memory stay bounded.
// (Also under a seed that once failed: another test client's microphone,
// still sending to its closed server port, reached one of the 2,000 ports.)
TEST_F(RenderAdversary, TwoThousandPortsAndTheSpoofer) {
  for (const uint64_t fixed : {uint64_t(0), uint64_t(533399417751)}) {
    fresh();
    if (fixed) seed = fixed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto s = scenario();
    const uint64_t budget = adv::payload_budget(kDefaultPayloads);
    const std::vector<int> ports = s->spray.ports(2000);
    adv::RandomForger l(seed + 3, s->know, ports, srv);
    for (int fd : ports) s->spray.own(fd, &l);
    adv::RandomForger spoofer(seed + 4, s->know, {}, srv);
    s->spray.add(&l);
    s->spray.add(&spoofer);
    ASSERT_TRUE(s->establish()) << s->findings.text();
    s->attack(budget);
    s->finish();
    expect_clean(*s);
  }
}

// ---- What random forged payloads could do, one test each, mounted as an
// attacker would.

// L on one port: random 12-byte payloads (N_KBD_ACK, N_REQ_PERF and
// N_REPLAY are 12 bytes) under new key ids (or the server's, with
// serverKeyId) at position 0, until one draws a reply: the last-sequence
// echo names it. Then, as asked: random payloads of followLength bytes
// under that key id where its stream now is, or (rotate) the three key ids
// found replayed in the order Y, Z, X, again and again, with sequence
// numbers that will be taken (the header is not enciphered).
class Prober : public adv::Forger {
 public:
  Prober(uint64_t seed, adv::Knowledge& k, int fd, int followLength, bool rotate = false, bool serverKeyId = false)
      : rng_(seed), know_(k), fd_(fd), followLength_(followLength), rotate_(rotate), serverKeyId_(serverKeyId) {}
  bool next(adv::Shot& shot) override {
    shot.fd = fd_;
    if (!queued_.empty()) {
      shot.datagram = queued_.back();
      queued_.pop_back();
      zel::store_be16(shot.datagram.data(), ++seq_);
    } else if (rotate_ && found_.size() >= 3 && ++sinceRotation_ > 50) {
      // Y, Z, X: X is new again to a record that keeps two keys.
      sinceRotation_ = 0;
      queued_ = {found_[0], found_[2], found_[1]};
      return next(shot);
    } else if (!rotate_ && !found_.empty() && followLength_ > 0) {
      shot.datagram = adv::forged_datagram(++seq_, 0x0950, at_, zel::load_be32(found_[0].data() + 20),
                                           adv::random_bytes(rng_, size_t(followLength_)));
      at_ += uint32_t(followLength_);
    } else {
      const uint32_t id = serverKeyId_ ? know_.keyId.load() : uint32_t(rng_() | 1);
      shot.datagram = adv::forged_datagram(++seq_, 0x0950, 0, id, adv::random_bytes(rng_, 12));
    }
    sent_[zel::load_be16(shot.datagram.data())] = shot.datagram;
    if (sent_.size() > 256) sent_.erase(sent_.begin());
    return true;
  }
  void heard(int, const Bytes& d) override {
    if (d.size() < KIV_NET_HEADER_SIZE) return;
    auto it = sent_.find(zel::load_be16(d.data() + 12));
    if (it == sent_.end()) return;
    for (const Bytes& f : found_)
      if (zel::load_be32(f.data() + 20) == zel::load_be32(it->second.data() + 20)) return;
    if (found_.size() < 3) found_.push_back(it->second);
    if (found_.size() == 1) at_ = zel::load_be32(it->second.data() + 16) + uint32_t(it->second.size() - 24);
  }

 private:
  std::mt19937_64 rng_;
  adv::Knowledge& know_;
  int fd_;
  int followLength_;
  bool rotate_, serverKeyId_;
  uint16_t seq_ = 0;
  uint32_t at_ = 0;
  int sinceRotation_ = 0;
  std::map<uint16_t, Bytes> sent_;
  std::vector<Bytes> found_;
  std::vector<Bytes> queued_;
};

// S, blind, on the server's socket: random payloads of a length from
// minLength to maxLength under a key id and at a position the functions
// choose, with a sequence number seq chooses.
adv::FnForger spoofer(std::mt19937_64& rng, int srvFd, int minLength, int maxLength,
                      std::function<uint32_t()> keyId, std::function<uint32_t()> position,
                      std::function<uint16_t()> seq, uint16_t flags = 0x0950) {
  return adv::FnForger([&rng, srvFd, minLength, maxLength, keyId, position, seq, flags](adv::Shot& shot) {
    shot.fd = srvFd;
    const size_t len = size_t(minLength + int(rng() % unsigned(maxLength - minLength + 1)));
    shot.datagram = adv::forged_datagram(seq(), flags, position(), keyId(), adv::random_bytes(rng, len));
    return true;
  });
}

// Reading the user's keys through a keystream enciphered twice: L replays
// the key ids it found so that one would be keyed anew at position 0; L
// names the server's key id from its own port; S pushes the server's key
// out so that it would come back anew; on a circuit enciphered upstream
// only, S sends clear extensions naming another key id and then the
// server's. While the user types and the input state is broadcast, no
// keystream range is enciphered twice under one key id.
TEST_F(RenderAdversary, KeystreamNeverEncipheredTwice) {
  enum Mount { Rotation, ServersKeyIdFromAnotherPort, SpoofedKeyChanges, ClearExtensionsUpstreamOnly };
  for (Mount m : {Rotation, ServersKeyIdFromAnotherPort, SpoofedKeyChanges, ClearExtensionsUpstreamOnly}) {
    static const char* const kNames[] = {"L rotates three key ids", "L names the server's key id",
                                          "S changes the key twice", "S's clear extensions, enciphered upstream only"};
    SCOPED_TRACE(kNames[m]);
    fresh();
    adv::ScenarioOptions o;
    o.server.rekeyEvery = 0;
    if (m == SpoofedKeyChanges) o.server.drawIntervalUs = 20000;  // room for two key changes between drawings
    if (m == ClearExtensionsUpstreamOnly) {
      o.cryptEnable = 1;
      o.server.encipher = false;
      o.server.compress = false;
    }
    auto s = scenario(o);
    s->findings.stop_on({Broken::KeystreamReuse});
    std::mt19937_64 rng(seed);
    std::unique_ptr<adv::Forger> f;
    if (m == Rotation || m == ServersKeyIdFromAnotherPort) {
      const int port = s->spray.ports(1).at(0);
      f = std::make_unique<Prober>(seed, s->know, port, 0, m == Rotation, m == ServersKeyIdFromAnotherPort);
      s->spray.own(port, f.get());
    } else if (m == SpoofedKeyChanges) {
      f = std::make_unique<adv::FnForger>(spoofer(
          rng, srv, 12, 12, [&] { return uint32_t(rng() | 1); }, [] { return 0u; }, [&] { return uint16_t(rng()); }));
    } else {
      // Header and extension only: another key id, then the server's.
      f = std::make_unique<adv::FnForger>([&, n = 0](adv::Shot& shot) mutable {
        shot.fd = srv;
        const uint32_t id = n++ % 2 ? s->know.keyId.load() : uint32_t(rng() | 1);
        shot.datagram = adv::forged_datagram(uint16_t(rng()), 0x0910, 0, id, {});
        return true;
      });
    }
    s->spray.add(f.get());
    ASSERT_TRUE(s->establish()) << s->findings.text();
    s->attack(adv::payload_budget(kDefaultPayloads));
    s->finish();
    // On a clear circuit the forger's commands may run (the README's limit):
    // only the keystream is judged there.
    if (m != ClearExtensionsUpstreamOnly)
      expect_clean(*s);
    else
      std::printf("%s\n", s->summary().c_str());
    EXPECT_FALSE(s->findings.any(Broken::KeystreamReuse)) << s->findings.text();
  }
}

// Taking the keyboard and the broadcasts from another port: should a
// random payload make L a record, random 12-byte payloads under its key id
// hold an N_KBD_ACK sooner or later. The keyboard stays the server's, every
// key typed reaches the server, and nothing reaches L.
TEST_F(RenderAdversary, RandomPayloadsCannotTakeTheKeyboard) {
  auto s = scenario();
  s->findings.stop_on({Broken::KeyboardMoved, Broken::KeysLost});
  const int port = s->spray.ports(1).at(0);
  Prober l(seed, s->know, port, 12);
  s->spray.own(port, &l);
  s->spray.add(&l);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  s->attack(adv::payload_budget(kDefaultPayloads));
  s->finish();
  EXPECT_FALSE(s->findings.any(Broken::KeyboardMoved)) << adv::broken_name(Broken::KeyboardMoved);
  EXPECT_FALSE(s->findings.any(Broken::KeysLost)) << adv::broken_name(Broken::KeysLost);
  expect_clean(*s);
}

// Ending the display: S sends random 12-byte payloads under new key ids
// from the server's address and port (to push the server's key out) while
// the server's key has run past 1 MiB of keystream; the server's drawings
// go on showing.
TEST_F(RenderAdversary, SpoofedKeyIdsCannotEndTheDisplay) {
  adv::ScenarioOptions o;
  o.server.rekeyEvery = 0;
  o.server.drawIntervalUs = 20000;
  auto s = scenario(o);
  s->findings.stop_on({Broken::DrawingStopped});
  std::mt19937_64 rng(seed);
  adv::FnForger f = spoofer(
      rng, srv, 12, 12, [&] { return uint32_t(rng() | 1); }, [] { return 0u; }, [&] { return uint16_t(rng()); });
  s->spray.add(&f);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  s->server().advance(uint64_t(5) << 18);  // 1.25 MiB
  ASSERT_TRUE(s->round()) << s->findings.text();
  s->attack(adv::payload_budget(kDefaultPayloads));
  s->finish();
  EXPECT_FALSE(s->findings.any(Broken::DrawingStopped)) << adv::broken_name(Broken::DrawingStopped);
  expect_clean(*s);
}

// S's payloads under the server's own key id at positions its stream has
// passed: random 4-20-byte payloads (should one run, a random N_REQ_AUDIO
// is a refusal that stops the microphone), and 16-byte ones that would be
// taken as the start of a held command, sent with the server's next
// sequence number (which the server's own datagram must keep).
TEST_F(RenderAdversary, SpoofedPayloadsUnderTheServersKeyRunNothing) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held-command starts with the next sequence number" : "random commands");
    fresh();
    auto s = scenario();
    s->findings.stop_on(held ? std::set<Broken>{Broken::DrawingLost}
                             : std::set<Broken>{Broken::MicStopped, Broken::MicMoved});
    std::mt19937_64 rng(seed);
    adv::FnForger f = spoofer(
        rng, srv, held ? 16 : 4, held ? 16 : 20, [&] { return s->know.keyId.load(); },
        [&] { return s->know.position.load() - 1 - uint32_t(rng() % 16384); },
        [&] { return held ? s->know.nextSeq.load() : uint16_t(rng()); });
    s->spray.add(&f);
    ASSERT_TRUE(s->establish()) << s->findings.text();
    s->attack(adv::payload_budget(kDefaultPayloads));
    s->finish();
    EXPECT_FALSE(s->findings.any(held ? Broken::DrawingLost : Broken::MicStopped));
    expect_clean(*s);
  }
}

// Replacing the session's frame buffer by a random N_SET_DISPLAY: random
// 20-byte payloads (N_SET_DISPLAY's length) under the key id of a record L
// would have made.
TEST_F(RenderAdversary, RandomSetDisplayCannotReplaceTheFrameBuffer) {
  auto s = scenario();
  s->findings.stop_on({Broken::FrameBufferResized});
  const int port = s->spray.ports(1).at(0);
  Prober l(seed, s->know, port, 20);
  s->spray.own(port, &l);
  s->spray.add(&l);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  // One random 20-byte payload in about 42,000 is an N_SET_DISPLAY of a
  // size the client takes (opcode 1/256, each side at most 5,120).
  s->attack(5 * adv::payload_budget(kDefaultPayloads));
  s->finish();
  EXPECT_FALSE(s->findings.any(Broken::FrameBufferResized)) << adv::broken_name(Broken::FrameBufferResized);
  expect_clean(*s);
}

// Records without bound: 2,000 ports of the server's address send random
// 12-byte payloads under new key ids. The records and the memory stay
// bounded, and once the spray ends the server's queue grant is whole again
// (strangers take no part in the shares).
// (Also under a seed that once failed the same way as the test above.)
TEST_F(RenderAdversary, TwoThousandPortsMakeBoundedRecords) {
  for (const uint64_t fixed : {uint64_t(0), uint64_t(725519563825)}) {
    fresh();
    if (fixed) seed = fixed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    adv::ScenarioOptions o;
    o.checkGrant = true;
    auto s = scenario(o);
    s->findings.stop_on({Broken::MemoryGrew});
    const std::vector<int> ports = s->spray.ports(2000);
    std::mt19937_64 rng(seed);
    adv::FnForger l([&, n = size_t(0)](adv::Shot& shot) mutable {
      const size_t k = n++ % ports.size();
      shot.fd = ports[k];
      // Sequence number 1: a sender starting, taken at once.
      shot.datagram = adv::forged_datagram(1, 0x0950, 0, uint32_t(rng() | 1), adv::random_bytes(rng, 12));
      return true;
    });
    for (int fd : ports) s->spray.own(fd, &l);
    s->spray.add(&l);
    ASSERT_TRUE(s->establish()) << s->findings.text();
    s->attack(2 * adv::payload_budget(kDefaultPayloads));
    s->finish();
    EXPECT_FALSE(s->findings.any(Broken::TooManyRecords)) << adv::broken_name(Broken::TooManyRecords);
    EXPECT_FALSE(s->findings.any(Broken::MemoryGrew)) << adv::broken_name(Broken::MemoryGrew);
    EXPECT_FALSE(s->findings.any(Broken::GrantCut)) << adv::broken_name(Broken::GrantCut);
    expect_clean(*s);
  }
}

// Draining the seek budget to freeze the display after a loss: a
// ladder of forged positions (8 KiB + 1 KiB to 4 MiB) under new key ids,
// from other ports or from the server's own, while the server's stream
// jumps 4 MiB (a loss gap). The display shows the server's drawing again
// within kCatchUp of its datagrams (11 to 15 without forgers, as measured:
// the walk per datagram is bounded; the server draws every 10 ms and
// acknowledges the keys typed meanwhile). Datagrams are counted, not time:
// under ThreadSanitizer on two busy cores the render thread may hold a
// full queue and take the server's datagrams seconds after they were sent
// (4 to 6 of them sufficed there too, as measured).
// (Also under seeds that failed under ThreadSanitizer on busy cores: a
// drawing lost with S, the render thread behind the server with L.)
TEST_F(RenderAdversary, DrainedSeekBudgetDoesNotFreezeTheDisplay) {
  constexpr uint64_t kCatchUp = 48;
  struct Case {
    uint64_t seed;  // 0: the run's
    bool fromServersPort;
  };
  const uint64_t runSeed = seed;
  for (const Case& c : {Case{0, false}, Case{0, true}, Case{856308509728, true}, Case{640115895339, false}}) {
    const bool fromServersPort = c.fromServersPort;
    SCOPED_TRACE(std::string(fromServersPort ? "S" : "L") + ", seed " + std::to_string(c.seed ? c.seed : runSeed));
    fresh();
    seed = c.seed ? c.seed : runSeed;
    adv::ScenarioOptions o;
    o.server.rekeyEvery = 0;
    // (A drawing lost in the catch-up and drawn again by the repair is not
    // the catch-up.)
    o.server.repairDrawings = false;
    auto s = scenario(o);
    s->findings.stop_on({Broken::CatchUpSlow});
    std::mt19937_64 rng(seed);
    const std::vector<int> ports = fromServersPort ? std::vector<int>{} : s->spray.ports(8);
    adv::FnForger ladder([&](adv::Shot& shot) {
      shot.fd = ports.empty() ? srv : ports[rng() % ports.size()];
      const uint32_t position = 8192 + (1u << (10 + rng() % 13));
      shot.datagram = adv::forged_datagram(uint16_t(rng()), 0x0950, position, uint32_t(rng() | 1),
                                           adv::random_bytes(rng, 4 + rng() % 61));
      return true;
    });
    for (int fd : ports) s->spray.own(fd, &ladder);
    s->spray.add(&ladder);
    ASSERT_TRUE(s->establish()) << s->findings.text();
    s->spray.start(UINT64_MAX);
    const auto until = adv::Clock::now() + std::chrono::milliseconds(adv::kPatienceMs);
    while (s->spray.sent() < 500 && adv::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    adv::Server& server = s->server();
    server.drawing(false);
    ASSERT_TRUE(s->round()) << s->findings.text();
    server.lose(3000, 3000, uint64_t(4) << 20);
    const int64_t j0 = server.drawn();
    const uint64_t sent0 = server.sent();
    server.draw_interval_us(10000);
    server.drawing(true);
    // The first drawing after the gap that shows (those before it were not
    // drawn and never will be); the wait only bounds a display that never
    // shows again (the server draws a ledger's worth at most meanwhile).
    int64_t shown = -1;
    const auto hang = adv::Clock::now() + std::chrono::milliseconds(adv::kPatienceMs);
    while (shown < 0 && !s->findings.stopped()) {
      const int64_t drawn = server.drawn();
      for (int64_t j = j0; j < drawn && shown < 0; ++j) {
        int x, y;
        adv::Server::ledger_pixel(j, &x, &y);
        if (circuit.pixel(x, y) == adv::Server::ledger_colour(j)) shown = j;
      }
      if (shown < 0 && adv::Clock::now() > hang) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t needed = shown >= 0 ? server.sent_with(shown) - sent0 : server.sent() - sent0;
    if (shown < 0 || needed > kCatchUp)
      s->findings.add(Broken::CatchUpSlow, "after a 4 MiB loss gap the display showed the server's drawing " +
                                               std::string(shown < 0 ? "not at all within " : "only after ") +
                                               std::to_string(needed) + " of its datagrams (bound " +
                                               std::to_string(kCatchUp) + ")");
    if (shown >= 0) s->skip_to(shown);
    s->spray.stop();
    s->finish();
    EXPECT_FALSE(s->findings.any(Broken::CatchUpSlow)) << adv::broken_name(Broken::CatchUpSlow);
    expect_clean(*s);
  }
}

// Work outside the budget: new key ids from 64 ports at positions 4 to
// 8 KiB into their keys, each asking for a key schedule and a seek. The
// keystream steps run for all of them together stay within the strangers'
// one seek budget and what it refilled meanwhile (however it is shared out
// among them, their sum is bounded; 1 MiB more is left for the server's
// own stream). From the server's own address and port, new key ids at
// positions up to 32 MiB into them (each a walk of up to 1 Mi toward a key
// the server's record has not proven) are paid from that record's budget
// for new keys alone.
TEST_F(RenderAdversary, ForgedKeysAndSeeksArePaidFromTheBudget) {
  for (bool fromServersPort : {false, true}) {
    SCOPED_TRACE(fromServersPort ? "S, new keys up to 32 MiB in" : "L on 64 ports");
    fresh();
    auto s = scenario();
    s->findings.stop_on({Broken::UnpaidWork});
    const std::vector<int> ports = fromServersPort ? std::vector<int>{} : s->spray.ports(64);
    std::mt19937_64 rng(seed);
    adv::FnForger l([&](adv::Shot& shot) {
      shot.fd = ports.empty() ? srv : ports[rng() % ports.size()];
      const uint32_t position = fromServersPort ? 4096 + uint32_t(rng() % (32u << 20)) / 4 * 4
                                                : 4096 + uint32_t(rng() % 4096);
      shot.datagram = adv::forged_datagram(uint16_t(rng()), 0x0950, position, uint32_t(rng() | 1),
                                           adv::random_bytes(rng, 4 + rng() % 61));
      return true;
    });
    for (int fd : ports) s->spray.own(fd, &l);
    s->spray.add(&l);
    ASSERT_TRUE(s->establish()) << s->findings.text();
    const uint64_t steps0 = circuit.seek_steps();
    const uint32_t ticks0 = kivNetTicks();
    s->attack(adv::payload_budget(kDefaultPayloads));
    const uint64_t steps = circuit.seek_steps() - steps0;
    const uint64_t ticks = uint64_t(kivNetTicks() - ticks0) + 1;
    // The one budget that pays, its refill over the spray, and 1 MiB for
    // the server.
    const uint64_t bound = (fromServersPort ? zel::kNewKeySeekCap + ticks * zel::kNewKeySeekRefill
                                            : zel::kStrangerSeekCap + ticks * zel::kStrangerSeekRefill) +
                           (1u << 20);
    if (steps > bound)
      s->findings.add(Broken::UnpaidWork, std::to_string(steps) + " keystream steps for " +
                                              std::to_string(s->spray.sent()) + " forged datagrams over " +
                                              std::to_string(ticks) + " ticks (the budget pays " +
                                              std::to_string(bound) + ")");
    std::printf("%.1f Mi keystream steps walked over %llu ticks (the budget pays %.1f Mi)\n",
                double(steps) / (1 << 20), static_cast<unsigned long long>(ticks), double(bound) / (1 << 20));
    s->finish();
    EXPECT_FALSE(s->findings.any(Broken::UnpaidWork)) << adv::broken_name(Broken::UnpaidWork);
    expect_clean(*s);
  }
}

}  // namespace

namespace {

// The same from the server's own address and port, under its key id, at
// positions up to 16 KiB ahead of where its stream is: each would cost a
// short seek. Every step run is paid from the server's record's two
// budgets (seeks within what was walked, and walking ahead), however short
// the seek.
TEST_F(RenderAdversary, ShortSeeksUnderTheServersKeyArePaidFromItsBudget) {
  auto s = scenario();
  s->findings.stop_on({Broken::UnpaidWork});
  std::mt19937_64 rng(seed);
  adv::FnForger spoofer([&](adv::Shot& shot) {
    shot.fd = srv;
    const uint32_t ahead = 1024 + uint32_t(rng() % 15000);
    shot.datagram = adv::forged_datagram(s->know.nextSeq.load(), 0x0950, s->know.position.load() + ahead,
                                         s->know.keyId.load(), adv::random_bytes(rng, 4 + rng() % 61));
    return true;
  });
  s->spray.add(&spoofer);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  const uint64_t steps0 = circuit.seek_steps();
  const uint32_t ticks0 = kivNetTicks();
  s->attack(adv::payload_budget(kDefaultPayloads));
  const uint64_t steps = circuit.seek_steps() - steps0;
  const uint64_t ticks = uint64_t(kivNetTicks() - ticks0) + 1;
  // The record's budget for seeks within what was walked and its keys'
  // for walking ahead (each key proven starts with a full one) over the
  // spray, and 1 MiB for the server's own stream.
  const uint64_t bound = zel::record_seek_bound(ticks, 1 + uint64_t(s->server().key_changes())) + (1u << 20);
  if (steps > bound)
    s->findings.add(Broken::UnpaidWork, std::to_string(steps) + " keystream steps for " +
                                            std::to_string(s->spray.sent()) + " forged datagrams over " +
                                            std::to_string(ticks) + " ticks (the budgets pay " +
                                            std::to_string(bound) + ")");
  s->finish();
  EXPECT_FALSE(s->findings.any(Broken::UnpaidWork)) << adv::broken_name(Broken::UnpaidWork);
  expect_clean(*s);
}

}  // namespace
