// Connect and disconnect through the control API against a server address
// where nothing listens (the program runs in a private network namespace,
// so the session port of loopback is free): the session thread starts,
// reports its states, and stops; connect and disconnect alternate.
#include "control/control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "client/client.h"
#include "control/card_monitor.h"
#include "session/session.h"
#include "session/sessionthread.h"

namespace {

// Takes state changes until one into ERROR; returns the states passed. A
// change that does not come within 20 s ends the wait (the test then fails
// on the missing ERROR instead of hanging).
std::vector<int> states_until_error(KivSession* session, int* error) {
  std::vector<int> seen;
  for (;;) {
    auto* c = static_cast<KivSessionStateChange*>(kivQueueTimedGet(session->changeQueue, 20000));
    if (!c) {
      ADD_FAILURE() << "no state change within 20 s";
      return seen;
    }
    int next = kivSessionStateChangeGetNew(c);
    *error = kivSessionStateChangeGetError(c);
    std::free(c);
    seen.push_back(next);
    if (next == ERROR) return seen;
  }
}

TEST(ControlConnect, ConnectAndDisconnectAlternate) {
  char tmpl[] = "/tmp/zel-connect.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  setenv("HOME", dir.c_str(), 1);
  ASSERT_NE(kivControlInit(), nullptr);
  KivSession* session = kivClientGetSession(zel::control_ctx());

  kivControlLogSetName((dir + "/connect.log").c_str());
  ASSERT_EQ(kivControlProfileSetAttribute("Server", "127.0.0.1;"), 0);
  ASSERT_EQ(kivControlProfileSetAttribute("MTU", "900"), 0);
  ASSERT_EQ(kivControlDisconnect(), 0);  // nothing runs yet: harmless

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kivControlConnect(), 0);
    EXPECT_EQ(kivSessionThreadRunning(session), 1);
    EXPECT_EQ(kivSessionGetMtuInt(session), round == 0 ? 900 : 1100);  // the settings were applied
    int error = -1;
    std::vector<int> seen = states_until_error(session, &error);
    EXPECT_NE(std::find(seen.begin(), seen.end(), CONNECTINGTCP), seen.end());
    EXPECT_EQ(error, CONNECTFAILED);

    // A second connect while the session thread runs applies nothing.
    ASSERT_EQ(kivControlProfileSetAttribute("MTU", "1100"), 0);
    EXPECT_EQ(kivControlConnect(), 1);
    EXPECT_EQ(kivSessionGetMtuInt(session), round == 0 ? 900 : 1100);

    EXPECT_EQ(kivControlDisconnect(), 0);
    EXPECT_EQ(kivSessionThreadRunning(session), 0);
  }

  // Connects racing each other (and a disconnect) start one session thread:
  // exactly one of the racing connects starts it, the others find it
  // running, and one disconnect stops it.
  constexpr int kRacers = 4;
  int results[kRacers];
  KivThread* threads[kRacers];
  for (int i = 0; i < kRacers; ++i)
    threads[i] = kivThreadCreate(
        [](void* out) -> void* {
          *static_cast<int*>(out) = kivControlConnect();
          return nullptr;
        },
        &results[i]);
  for (KivThread* t : threads) {
    kivThreadWait(t);
    kivThreadDelete(t);
  }
  EXPECT_EQ(std::count(results, results + kRacers, 0), 1);
  EXPECT_EQ(std::count(results, results + kRacers, 1), kRacers - 1);
  EXPECT_EQ(kivControlDisconnect(), 0);
  EXPECT_EQ(kivSessionThreadRunning(session), 0);

  kivLoggingInit(0, nullptr);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)std::system(cmd.c_str());
}

}  // namespace
