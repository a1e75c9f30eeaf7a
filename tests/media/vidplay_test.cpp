// Player instance: the message ring as a decoder sees it (flush and stop
// tables), a scripted decoder on its own thread against the render side, and
// pause.
#include "media/vidplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

VidPlayData* frame(uint32_t token) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + 4, 0));
  d->ts = token * 40;
  d->token = token;
  d->len = 4;
  return d;
}

// The scripted decoder: its run takes one message at a time and notes what
// it got; the tokens and flushes it saw are read after its thread ended.
struct Script {
  std::vector<int> seen;  // token of each frame, -1 for each flush
  std::atomic<int> destroyed{0};
};
Script* script;

int fake_run(VidPlay* vp) {
  int kind = 0;
  VidPlayData* data = nullptr;
  vidplay_msg_cq_get_next(vp, &kind, &data);
  if (kind == VP_MSG_DATA) {
    script->seen.push_back(static_cast<int>(data->token));
    kfree(data);
  } else if (kind == VP_MSG_FLUSH) {
    script->seen.push_back(-1);
    vidplay_msg_cq_drain_flush(vp);
  }
  return kind == VP_MSG_STOP;
}
void fake_destroy(VidPlay*) { ++script->destroyed; }

const vp_funcs fake_funcs = {"fake decoder", nullptr, fake_destroy, fake_run, nullptr, nullptr, nullptr, nullptr};

struct Ring : ::testing::Test {
  Script s;
  VidPlay* vp = nullptr;
  void SetUp() override {
    intr_init();
    kivThreadInit();
    script = &s;
    vp = zel::vidplay_alloc(1, &fake_funcs);
    ASSERT_NE(vp, nullptr);
  }
  void TearDown() override {
    zel::vidplay_unref(vp);  // frees what is still queued
    EXPECT_EQ(s.destroyed, 1);
  }
  int next(uint32_t* token = nullptr) {
    int kind = 0;
    VidPlayData* d = nullptr;
    int r = vidplay_msg_cq_get_next(vp, &kind, &d);
    EXPECT_EQ(r, kind);
    if (token) *token = d ? d->token : 0;
    if (kind != VP_MSG_DATA) {
      EXPECT_EQ(d, nullptr);
    }
    kfree(d);
    return kind;
  }
};

TEST_F(Ring, FlushPendingWinsOverQueuedData) {
  ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(1)));
  ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(2)));
  zel::vidplay_msg_put_flush(vp);
  zel::vidplay_msg_put_flush(vp);  // a second flush adds no marker
  EXPECT_EQ(vp->flush_pending, 1);
  EXPECT_EQ(next(), VP_MSG_FLUSH);
  EXPECT_EQ(next(), VP_MSG_FLUSH);  // the marker stays until drained
  vidplay_msg_cq_drain_flush(vp);
  EXPECT_EQ(vp->flush_pending, 0);
  EXPECT_EQ(vp->done_token, 2u);
  ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(3)));
  zel::vidplay_msg_put_flush(vp);  // data in between: a new marker
  EXPECT_EQ(vp->flush_pending, 1);
  vidplay_msg_cq_drain_flush(vp);
  ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(4)));
  uint32_t token = 0;
  EXPECT_EQ(next(&token), VP_MSG_DATA);
  EXPECT_EQ(token, 4u);
  EXPECT_EQ(vp->done_token, 4u);
  // A frame the caller does not take is freed by the call.
  ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(5)));
  EXPECT_EQ(vidplay_msg_cq_get_next(vp, nullptr, nullptr), VP_MSG_DATA);
}

TEST_F(Ring, AfterStopEveryCallReturnsStop) {
  struct Case {
    const char* what;
    std::vector<int> before;  // tokens, 0 for a flush
  } cases[] = {{"empty", {}}, {"flush first", {0}}, {"data, flush", {7, 0}}};
  for (const Case& k : cases) {
    VidPlay* v = zel::vidplay_alloc(1, &fake_funcs);
    std::swap(v, vp);
    for (int t : k.before) {
      if (t)
        zel::vidplay_msg_put_data(vp, frame(t));
      else
        zel::vidplay_msg_put_flush(vp);
    }
    zel::vidplay_msg_put_stop(vp);
    int kind = next();
    if (kind == VP_MSG_FLUSH) {
      vidplay_msg_cq_drain_flush(vp);
      kind = next();
    }
    EXPECT_EQ(kind, VP_MSG_STOP) << k.what;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), VP_MSG_STOP) << k.what;
    EXPECT_TRUE(vp->flags & VP_STOPPED) << k.what;
    vidplay_msg_cq_wait_stop(vp);  // ends on the stop message left on the ring
    EXPECT_TRUE(vp->flags & VP_DRAINING) << k.what;
    std::swap(v, vp);
    zel::vidplay_unref(v);
  }
  EXPECT_EQ(s.destroyed, 3);
  s.destroyed = 0;
}

TEST_F(Ring, FullRingRefusesData) {
  int queued = 0;
  for (;;) {
    VidPlayData* d = frame(queued + 1);
    if (!zel::vidplay_msg_put_data(vp, d)) {
      kfree(d);  // a refused frame stays the caller's
      break;
    }
    ++queued;
  }
  EXPECT_EQ(queued, VP_RING_SLOTS - 1);
}

// The render side against a decode thread running the scripted decoder:
// every frame reaches it in order or goes with a flush, and the stop ends it.
TEST_F(Ring, DecodeThreadSeesFramesInOrderAcrossFlushes) {
  auto body = [](void* arg) -> void* {
    auto* v = static_cast<VidPlay*>(arg);
    while (!v->funcs->run(v)) {
    }
    vidplay_msg_cq_wait_stop(v);
    return nullptr;
  };
  KivThread* t = kivThreadCreate(body, vp);
  ASSERT_NE(t, nullptr);
  for (uint32_t token = 1; token <= 1000; ++token) {
    VidPlayData* d = frame(token);
    while (!zel::vidplay_msg_put_data(vp, d)) std::this_thread::yield();
    if (token % 97 == 0) zel::vidplay_msg_put_flush(vp);
  }
  zel::vidplay_msg_put_stop(vp);
  kivThreadWait(t);
  kivThreadDelete(t);
  int last = 0, flushes = 0;
  for (int v : s.seen) {
    if (v < 0) {
      ++flushes;
      continue;
    }
    EXPECT_GT(v, last);
    last = v;
  }
  EXPECT_GE(flushes, 1);
  EXPECT_EQ(vp->done_token, 1000u);  // the last frame was taken, decoded or drained
  EXPECT_EQ(vp->flush_pending, 0);
}

TEST_F(Ring, PauseHoldsTheDecoderUntilWoken) {
  EXPECT_EQ(vidplay_performpause(vp), 0);
  zel::vidplay_set_paused(vp, 1);
  EXPECT_EQ(vidplay_checkpause(vp), 1);
  std::atomic<int> back{-1};
  std::thread decoder([&] { back = vidplay_performpause(vp); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(back, -1);
  // A wake without a resume (a step, a flush) still lets it go once; the
  // flush repeats in case the decoder was not waiting yet.
  while (back == -1) {
    zel::vidplay_msg_put_flush(vp);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  decoder.join();
  EXPECT_EQ(back, 1);
  zel::vidplay_set_paused(vp, 0);
  EXPECT_EQ(vidplay_checkpause(vp), 0);
}

}  // namespace
