// A client context whose session record the tests drive directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/thread.h"
#include "client/client.h"
#include "session/netthread.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    s = kivClientGetSession(ctx);
    ASSERT_NE(s, nullptr);
  }
  void TearDown() override { kivCtxDelete(ctx); }
  KivCtx* ctx = nullptr;
  KivSession* s = nullptr;
};

// A client that connects to a test server program of tests/peer (started by
// the test) on 127.0.0.1 with a DSA identity of its own; the session and
// circuit threads are stopped at the end.
class PeerSessionFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    if (std::system("test -x /usr/bin/python3") != 0) GTEST_FAIL() << "needs /usr/bin/python3 (package python3)";
  }
  void TearDown() override {
    stop_session();
    SessionFixture::TearDown();
  }
  void client_identity(const unsigned char (&seed)[20], int width, int height) {
    kivSessionSetDSAKey(s, seed, 20);
    kivSessionSetDSAIndex(s, 3);
    kivSessionInitClientAuth(s);
    kivSessionSetWidth(s, width);
    kivSessionSetHeight(s, height);
    kivSessionSetServer(s, "127.0.0.1");
  }
  bool wait_connected(int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      auto* c = static_cast<KivSessionStateChange*>(kivQueueTimedGet(s->changeQueue, 100));
      if (!c) continue;
      const bool hit = c->newState == CONNECTED;
      std::free(c);
      if (hit) return true;
    }
    return false;
  }
  void stop_session() {
    kivSessionStopThread(s);
    kivNetStopThread(ctx);
    kivNetStopQueueThread(ctx);
  }
};
