// A client context whose session record the tests drive directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "base/thread.h"
#include "client/client.h"
#include "session/session.h"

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
