// Seeded random forgers against the enciphered render circuit, judged by the
// invariants themselves (adversary_harness.h): no keystream range is
// enciphered twice under one key id, a sender that has not proven itself
// gets nothing and runs nothing, trust is given once and never moves, the
// server's stream goes on whatever strangers send, and the cost of each
// source stays bounded.
//
// Size: each scenario sprays ZEL_ADVERSARY_PAYLOADS forged payloads (the
// default keeps the program short: see kDefaultPayloads); a failure prints
// the seed, and ZEL_ADVERSARY_SEED repeats it. The long run is this program
// with the full size:
//
//   ZEL_ADVERSARY_PAYLOADS=100000 build/test_session_render_adversary
//
// The measured pass rates of random payloads (new sender, proven key, per
// payload length) are bench/render_passrate.cpp's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/intr.h"
#include "media/video.h"
#include "media/vpdisplay.h"
#include "render_fixture.h"
#include "session/adversary_harness.h"
#include "session/downcipher.h"
#include "session/packet.h"

namespace {

using namespace zeltest;
using adv::Broken;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kDefaultPayloads = 4000;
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
  // Every invariant held.
  static void expect_clean(const adv::Scenario& s) {
    std::printf("%s\n", s.summary().c_str());
    EXPECT_TRUE(s.findings.empty()) << s.findings.text();
  }

  adv::Circuit circuit;
  uint64_t seed = 0;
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

// L on a few ports of the server's address, reading what comes back and
// replaying and following up what drew a reply; some of its datagrams come
// before connRsp.
TEST_F(RenderAdversary, LocalForgerOnOtherPorts) {
  auto s = scenario();
  const uint64_t budget = adv::payload_budget(kDefaultPayloads);
  const std::vector<int> ports = s->spray.ports(8);
  adv::RandomForger l(seed + 1, s->know, ports, srv);
  for (int fd : ports) s->spray.own(fd, &l);
  s->spray.add(&l);
  ASSERT_TRUE(s->establish(300)) << s->findings.text();
  s->attack(budget);
  s->finish();
  expect_clean(*s);
}

// S sends from the server's own address and port, blind.
TEST_F(RenderAdversary, SpooferOnTheServersPort) {
  auto s = scenario();
  const uint64_t budget = adv::payload_budget(kDefaultPayloads);
  adv::RandomForger spoofer(seed + 2, s->know, {}, srv);
  s->spray.add(&spoofer);
  ASSERT_TRUE(s->establish()) << s->findings.text();
  s->attack(budget);
  s->finish();
  expect_clean(*s);
}

// L on 2,000 ports and S at once: records and memory stay bounded.
TEST_F(RenderAdversary, TwoThousandPortsAndTheSpoofer) {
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

}  // namespace
