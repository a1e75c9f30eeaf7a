// A client without a configured server finds the test session server by
// each discovery route: the parameters file (TFTP server found through DNS),
// the DHCP helper's vendor options, and the DNS name "hovarn-servers". Runs
// under tests/tools/with-discovery.sh (dnsmasq's DNS and TFTP in private
// namespaces).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"
#include "session/dhcp.h"
#include "session/dhcp_builder.h"
#include "session/netthread.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"
#include "session_fixture.h"
#include "temp_cwd.h"

namespace {

using namespace zel::test;

// Starts a real client session without a configured server and checks which discovery route leads
// it to the peer process. Each test prepares one source of servers: a parameters file in the TFTP
// root, a DHCP helper reply in the working directory, or neither, which leaves the default DNS
// name. It then waits for the peer to be ready, runs the session through connects and judges the
// route by the states collected on the way.
class Discovery : public SessionFixture {
 protected:
  void SetUp() override {
    const char* r = std::getenv("ZEL_TFTP_ROOT");
    ASSERT_NE(r, nullptr) << "run under tests/tools/with-discovery.sh (Debian package dnsmasq-base)";
    root = r;
    // A parameters file left by an earlier test would give the servers first and hide the route
    // under test.
    std::system(("rm -f " + root + "/*").c_str());
    SessionFixture::SetUp();
    const unsigned char seed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    kivSessionSetDSAKey(s, seed, 20);
    kivSessionSetDSAIndex(s, 3);
    kivSessionInitClientAuth(s);
    kivSessionSetWidth(s, 800);
    kivSessionSetHeight(s, 600);
    cwd = std::make_unique<TempCwd>();  // the helper is looked for there
  }
  void TearDown() override {
    // The threads are stopped while the session and context still exist; the base class is torn
    // down last.
    kivSessionStopThread(s);
    kivNetStopThread(ctx);
    kivNetStopQueueThread(ctx);
    cwd.reset();
    SessionFixture::TearDown();
  }
  void helper(const Bytes& reply4) {
    cwd->add_helper();
    std::ofstream(cwd->dir() + "/reply-4", std::ios::binary)
        .write(reinterpret_cast<const char*>(reply4.data()), std::streamsize(reply4.size()));
  }
  // Runs the session until it is CONNECTED, collecting the states it went
  // through.
  bool connects(std::vector<int>* states) {
    kivSessionCreateThread(ctx);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      // The short wait lets the loop look at its deadline even when no state change arrives. A
      // change taken from the queue belongs to this loop, which frees it after reading the state.
      auto* c = static_cast<KivSessionStateChange*>(kivQueueTimedGet(s->changeQueue, 100));
      if (!c) continue;
      states->push_back(c->newState);
      const bool done = c->newState == CONNECTED;
      free(c);
      if (done) return true;
    }
    return false;
  }
  static bool has(const std::vector<int>& v, int state) { return std::find(v.begin(), v.end(), state) != v.end(); }
  std::string root;
  std::unique_ptr<TempCwd> cwd;
};

TEST_F(Discovery, ParametersFileFoundThroughDns) {
  // The first name cannot resolve, so connecting also shows that the client moves on to the next
  // server in the list.
  std::ofstream(root + "/HovarnS1.parms") << "# site servers\nservers=no-such-host.invalid,127.0.0.1\n";
  PeerProcess peer({"--hold", "5"});
  ASSERT_TRUE(peer.ready());
  std::vector<int> states;
  ASSERT_TRUE(connects(&states)) << peer.report();
  EXPECT_TRUE(has(states, CONNECT_PARMS));
  EXPECT_FALSE(has(states, CONNECT_VENDOROPTIONS)) << "the file gave the servers";
}

TEST_F(Discovery, VendorOptionsOfTheDhcpHelper) {
  // The TFTP root is empty here, so the servers can only come from sub-option 35.
  helper(Dhcp4().opt(53, {5}).opt(43, sub4(35, {127, 0, 0, 1})).end());
  PeerProcess peer({"--hold", "5"});
  ASSERT_TRUE(peer.ready());
  std::vector<int> states;
  ASSERT_TRUE(connects(&states)) << peer.report();
  EXPECT_TRUE(has(states, CONNECT_VENDOROPTIONS));
  EXPECT_EQ(s->family, AF_INET);
}

TEST_F(Discovery, DefaultServerNameThroughDns) {
  PeerProcess peer({"--hold", "5"});
  ASSERT_TRUE(peer.ready());
  std::vector<int> states;
  ASSERT_TRUE(connects(&states)) << peer.report();
  // The vendor options state is entered even without a helper, and the default name is used after
  // it yields nothing.
  EXPECT_TRUE(has(states, CONNECT_VENDOROPTIONS));
  EXPECT_STREQ(static_cast<const char*>(kivListGetData(s->currentServer)), "hovarn-servers");
}

}  // namespace
