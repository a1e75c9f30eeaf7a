// MTU discovery end to end over a veth link of a lowered MTU (1200, set up by
// tests/tools/with-veth.sh): the client in this namespace, the test key
// server (tests/peer/key_server.py, written separately) in the peer's. The
// probe crosses the link with don't-fragment set, the server acknowledges
// its keys, the session takes the size found and asks to be reconnected with
// the cause "mtu", and after the reconnection keys still flow.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/settings.h"
#include "display/input.h"
#include "session/mtu.h"
#include "session/peer_process.h"
#include "session/session_fixture.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Event = PeerEvent;
std::vector<Event> events(const PeerProcess& peer, const std::string& kind) { return peer_events(peer, kind); }

constexpr int kEnd = 9999;  // the key server's marker: write the summary

class MtuPeer : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (std::system("test -x /usr/bin/python3") != 0) GTEST_FAIL() << "needs /usr/bin/python3 (package python3)";
    const char* ns = std::getenv("ZEL_PEER_NETNS");
    if (!ns) GTEST_FAIL() << "run through tests/tools/with-veth.sh";
    netns = ns;
    const char* link = std::getenv("ZEL_VETH_MTU");
    linkMtu = link ? std::atoi(link) : 1200;
    const unsigned char seed[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    kivSessionSetDSAKey(s, seed, 20);
    kivSessionSetDSAIndex(s, 3);
    kivSessionInitClientAuth(s);
    kivSessionSetWidth(s, 640);
    kivSessionSetHeight(s, 480);
    kivSessionSetServer(s, "10.201.0.2");
    // What applying a profile with "MTUAutoDetect" gives.
    kivSettingsSetMTUAutoDetect(kivClientGetSettings(ctx), 1);
    kivSessionSetMtu(s, 1500);
    input = kivClientGetInput(ctx);
  }
  void TearDown() override {
    kivSessionStopThread(s);
    SessionFixture::TearDown();
  }
  // Waits for the n-th change into CONNECTED since the thread started.
  bool wait_connected(int* seen, int n) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end && *seen < n) {
      auto* c = static_cast<KivSessionStateChange*>(kivQueueTimedGet(s->changeQueue, 100));
      if (!c) continue;
      if (c->newState == CONNECTED) ++*seen;
      std::free(c);
    }
    return *seen >= n;
  }
  template <class Step, class Done>
  static bool repeat_until(Step step, Done done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (done()) return true;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  // Broadcast input states until the server names the keyboard connection.
  bool keyboard_named(int seconds = 20) {
    return repeat_until([&] { kivInputSendState(ctx, 1); }, [&] { return kivInputProcessMouse(ctx, 0, 1, 1) == 0; },
                        seconds);
  }

  std::string netns;
  int linkMtu = 1200;
  KivInput* input = nullptr;
};

TEST_F(MtuPeer, ProbeFindsTheLinkMtuAndTheSessionReconnectsWithIt) {
  PeerProcess peer({"--listen", "10.201.0.2", "--connections", "2", "--ack-every", "1", "--hold", "120"},
                   "key_server.py", netns);
  ASSERT_TRUE(peer.ready()) << "the test server did not start";
  kivSessionCreateThread(ctx);
  int connected = 0;
  ASSERT_TRUE(wait_connected(&connected, 1)) << peer.report();
  ASSERT_TRUE(keyboard_named()) << peer.report();

  // The render thread probes at once, sized from the link's MTU.
  const int keys = (linkMtu - KIV_MTU_OVERHEAD) / 16;
  const int found = zel::mtu_of_keys(keys);
  ASSERT_TRUE(peer.wait_for("\"probe\"", 20)) << peer.report();
  Event probe = events(peer, "probe").at(0);
  EXPECT_EQ(std::stoi(probe["keys"]), keys);
  EXPECT_LE(std::stoi(probe["datagram"]) + 28, linkMtu) << "the probe crossed the link whole";

  // Acknowledged: the session asks to be reconnected with the cause "mtu",
  // and the new session request carries the size found.
  ASSERT_TRUE(peer.wait_for("\"disc_request\"", 20)) << peer.report();
  EXPECT_EQ(events(peer, "disc_request").at(0)["cause"], "mtu");
  ASSERT_TRUE(wait_connected(&connected, 2)) << peer.report();
  EXPECT_EQ(kivSessionGetMtuInt(s), found);
  std::vector<Event> requests = events(peer, "session_request");
  ASSERT_EQ(requests.size(), 2u) << peer.report();
  EXPECT_EQ(requests[0]["MTU"], "1500");
  EXPECT_EQ(requests[1]["MTU"], std::to_string(found));
  EXPECT_EQ(requests[1]["cause"], "insert");

  // Typing still works on the new circuit, and no probe follows.
  ASSERT_TRUE(keyboard_named()) << peer.report();
  for (int usage : {4, 5, 6}) kivInputProcessKey(ctx, usage, 0, 0);
  ASSERT_TRUE(repeat_until([&] { kivInputProcessMouse(ctx, 0, 1, 2); }, [&] { return kivInputKeysQueued(input) == 0; },
                           20))
      << kivInputKeysQueued(input) << " keys never acknowledged";
  ASSERT_TRUE(repeat_until([&] { kivInputProcessMouse(ctx, 0, 1, kEnd); },
                           [&] { return peer.report().find("\"key_summary\"") != std::string::npos; }, 10))
      << peer.report();
  Event summary = events(peer, "key_summary").at(0);
  EXPECT_EQ(summary["errors"], "");
  const std::string& accepted = summary["accepted"];
  // The last three keys taken are the three typed, in order.
  ASSERT_GE(accepted.size(), 2u);
  EXPECT_EQ(accepted.substr(accepted.size() - 2), ":6") << accepted;
  EXPECT_NE(accepted.find(":4,"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find(":5,"), std::string::npos) << accepted;
  EXPECT_EQ(events(peer, "probe").size(), 1u) << "probing stops once the MTU was applied";
  EXPECT_LE(std::stoi(summary["max_datagram"]) + 28, linkMtu);
  EXPECT_TRUE(events(peer, "error").empty()) << peer.report();
}

}  // namespace
