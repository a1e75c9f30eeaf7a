// The display record: frame-buffer events, damage clipping and merging, the
// 25 ms invalidation throttle and the cursor list.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "display/display.h"
#include "display/replay_core.h"

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

// Defaulted equality lets a test compare a whole rectangle in one EXPECT_EQ. Literals passed to
// the macros need the extra parentheses, because the preprocessor would split the braces at their
// commas.
struct Rect {
  int x, y, w, h;
  bool operator==(const Rect&) const = default;
};

// Each test runs in a new fixture object with its own display. The usual pattern is to draw
// damage, force or request an invalidation, and check what drain() hands back.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::start_runtime();
    d = kivDisplayNew();
  }
  void TearDown() override { kivDisplayDelete(d); }

  // Takes every queued event without waiting.
  std::vector<KivDisplayEvent> drain() {
    std::vector<KivDisplayEvent> out;
    // The count is checked before each take, so kivDisplayGetEvent is called only while an event
    // is waiting. That holds as long as the calling thread is the only consumer; the flood test
    // does not call drain() while its front thread runs.
    while (display_state(d).queued > 0) {
      kivDisplayUpdateLock(d);
      KivDisplayEvent* e = kivDisplayGetEvent(d);
      kivDisplayUpdateUnlock(d);
      out.push_back(*e);
      // The taker owns the event, so it is copied into the result first and then freed.
      std::free(e);
    }
    return out;
  }
  // Announces the gathered damage at once, without the throttle that kivDisplayInvalidate applies.
  // The NoLock form leaves the locking to its caller, hence the update lock around it.
  void invalidate_now() {
    kivDisplayUpdateLock(d);
    kivDisplayInvalidateNoLock(d);
    kivDisplayUpdateUnlock(d);
  }
  static Rect rect(const KivDisplayEvent& e) { return {e.x, e.y, e.width, e.height}; }
  void wait_not_pending() {
    // Gives up after 1000 sleeps of at least 1 ms without failing the test, so a timer that never
    // fires shows up only in the checks after the call.
    for (int i = 0; i < 1000 && display_state(d).pending; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  KivDisplay* d = nullptr;
};

TEST_F(DisplayTest, FrameBufferLifeCycleEvents) {
  EXPECT_EQ(kivDisplayGetFrameBuffer(d), nullptr);
  kivDisplayResetFrameBuffer(d);
  EXPECT_TRUE(drain().empty()) << "a reset without a frame buffer queues nothing";

  kivDisplaySetFrameBuffer(d, 64, 48, 1);
  KivPixbuf* first = kivDisplayGetFrameBuffer(d);
  ASSERT_NE(first, nullptr);
  const int first_id = kivPixbufGetId(first);
  // With 1 as the last argument the off-screen height is twice the visible one: 2 * 48 = 96.
  EXPECT_EQ(kivPixbufGetOffScreenHeight(first), 96);
  // Damage waiting when the size changes is discarded.
  kivDisplayUpdateRectangle(d, 1, 1, 5, 5);
  invalidate_now();
  kivDisplaySetFrameBuffer(d, 32, 16, 0);
  auto ev = drain();
  // The first buffer's creation and its damage were queued but never taken. Neither survives the
  // replacement, which leaves the release of the old buffer followed by the creation of the new
  // one.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, KIV_DISPLAY_EVENT_FB_RELEASED);
  EXPECT_EQ(ev[0].pixbufId, first_id);
  EXPECT_EQ(ev[1].type, KIV_DISPLAY_EVENT_FB_CREATED);
  EXPECT_EQ(ev[1].width, 32);
  EXPECT_EQ(ev[1].height, 16);
  EXPECT_NE(ev[1].pixbufId, first_id);
  // The old buffer lives on while a reference is held; the new one is clear.
  EXPECT_EQ(kivPixbufGetWidth(first), 64);
  kivDisplayPixbufRelease(d, first);
  KivPixbuf* now = kivDisplayGetFrameBuffer(d);
  const auto* px = reinterpret_cast<const uint32_t*>(kivPixbufGetPixels(now));
  for (int i = 0; i < 32 * 16; ++i) ASSERT_EQ(px[i], 0u);
  kivDisplayPixbufRelease(d, now);
}

TEST_F(DisplayTest, DamageIsClippedAndMerged) {
  // Without a frame buffer damage is ignored.
  kivDisplayUpdateRectangle(d, 0, 0, 5, 5);
  EXPECT_EQ(display_state(d).width, 0);

  kivDisplaySetFrameBuffer(d, 120, 100, 0);
  drain();
  kivDisplayUpdateRectangle(d, 0, 0, 10, 10);
  kivDisplayUpdateRectangle(d, 20, 20, 5, 5);
  invalidate_now();
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, KIV_DISPLAY_EVENT_DAMAGE);
  // Merging takes the bounding box: the second rectangle ends at 20 + 5 = 25 on both axes, so the
  // union with the first is 25 by 25 from the origin.
  EXPECT_EQ(rect(ev[0]), (Rect{0, 0, 25, 25}));

  struct Case {
    Rect in;
    Rect out;  // w == 0: nothing announced
  };
  // The frame is 120 by 100. In the first case the right edge 100 + 50 = 150 is cut to 120,
  // leaving a width of 20; in the fourth, -5 + 10 leaves 5 visible pixels each way. In the last, x
  // + w would pass the int maximum, so the clipping must not rely on a plain int sum.
  const Case cases[] = {
      {{100, 0, 50, 10}, {100, 0, 20, 10}},   // right edge
      {{0, 90, 5, 50}, {0, 90, 5, 10}},       // bottom edge
      {{130, 0, 5, 5}, {0, 0, 0, 0}},         // wholly right of the frame
      {{-5, -5, 10, 10}, {0, 0, 5, 5}},       // above and left
      {{0, 0, 0, 7}, {0, 0, 0, 0}},           // empty
      {{0x7FFFFFF0, 0, 0x7FFFFFF0, 1}, {0, 0, 0, 0}},  // sums beyond int
  };
  for (const Case& c : cases) {
    // The cases share one display, so each relies on the previous invalidation having emptied the
    // gathered damage; a leftover would widen the next rectangle.
    kivDisplayUpdateRectangle(d, c.in.x, c.in.y, c.in.w, c.in.h);
    invalidate_now();
    ev = drain();
    if (c.out.w == 0) {
      EXPECT_TRUE(ev.empty()) << c.in.x << "," << c.in.y;
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(rect(ev[0]), c.out);
    }
  }
}

TEST_F(DisplayTest, QueuedDamageMergesUntilAnotherEventType) {
  kivDisplaySetFrameBuffer(d, 100, 100, 0);
  drain();
  // Two damage events at the head are merged into the new one.
  kivDisplayUpdateRectangle(d, 10, 10, 5, 5);
  invalidate_now();
  kivDisplayUpdateRectangle(d, 50, 50, 5, 5);
  invalidate_now();
  kivDisplayUpdateRectangle(d, 0, 30, 2, 2);
  invalidate_now();
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  // The union spans x from 0 to 50 + 5 = 55 and y from 10 to 55, giving a width of 55 and a height
  // of 45.
  EXPECT_EQ(rect(ev[0]), (Rect{0, 10, 55, 45}));

  // Another event at the head stops the merging and keeps its place: the
  // events come out in the order they happened.
  const int rgb[3] = {1, 2, 3};
  const uint8_t plane[1] = {0};
  kivDisplaySetCursor(d, plane, plane, rgb, rgb, 1, 1, 0, 0);
  kivDisplayUpdateRectangle(d, 1, 1, 1, 1);
  invalidate_now();
  kivDisplayUpdateRectangle(d, 7, 7, 1, 1);
  invalidate_now();
  ev = drain();
  // The two damage events are neighbours, yet they stay apart because the cursor event sits at the
  // head of the queue.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, KIV_DISPLAY_EVENT_CURSOR);
  EXPECT_EQ(ev[1].type, KIV_DISPLAY_EVENT_DAMAGE);
  EXPECT_EQ(rect(ev[1]), (Rect{1, 1, 1, 1}));
  EXPECT_EQ(rect(ev[2]), (Rect{7, 7, 1, 1}));

  // A new frame buffer's creation, not yet taken, still comes before the
  // damage drawn into it.
  kivDisplaySetFrameBuffer(d, 60, 40, 0);
  const int32_t id = kivPixbufGetId(kivDisplayGetFrameBuffer(d));
  kivDisplayPixbufRelease(d, kivDisplayGetFrameBuffer(d));
  kivDisplayUpdateRectangle(d, 2, 2, 3, 3);
  invalidate_now();
  kivDisplaySetCursor(d, plane, plane, rgb, rgb, 1, 1, 0, 0);
  kivDisplayUpdateRectangle(d, 9, 9, 1, 1);
  invalidate_now();
  ev = drain();
  ASSERT_GE(ev.size(), 4u);
  // The size serves as the "not found" value that ASSERT_LT rejects below. Offsets are then
  // counted from the creation event, since the old buffer's release may come before it.
  size_t created = ev.size();
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i].type == KIV_DISPLAY_EVENT_FB_CREATED) created = i;
  ASSERT_LT(created, ev.size());
  EXPECT_EQ(ev[created].pixbufId, id);
  ASSERT_EQ(ev.size() - created, 4u);
  EXPECT_EQ(rect(ev[created + 1]), (Rect{2, 2, 3, 3}));
  EXPECT_EQ(ev[created + 2].type, KIV_DISPLAY_EVENT_CURSOR);
  EXPECT_EQ(rect(ev[created + 3]), (Rect{9, 9, 1, 1}));
}

TEST_F(DisplayTest, FirstInvalidationWaitsFiftyMillisecondsAfterCreation) {
  // The display from SetUp is replaced so that t0 is taken just before creation. TearDown deletes
  // the new one through the same field.
  kivDisplayDelete(d);
  const auto t0 = Clock::now();
  d = kivDisplayNew();
  kivDisplaySetFrameBuffer(d, 10, 10, 0);
  kivDisplayUpdateRectangle(d, 0, 0, 1, 1);
  kivDisplayInvalidate(d);
  EXPECT_EQ(display_state(d).pending, 1);
  wait_not_pending();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_GE(ms, 45);
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);  // created, damage
  EXPECT_EQ(ev[1].type, KIV_DISPLAY_EVENT_DAMAGE);
}

TEST_F(DisplayTest, ThrottleRunsOnceThenArmsOneTimerThatAbsorbsTheRest) {
  kivDisplaySetFrameBuffer(d, 100, 100, 0);
  // Sleeping past the 50 ms start-up wait lets the first invalidation below run at once. That call
  // then opens the 25 ms window the rest of the test works in.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  drain();
  // 25 ms have passed: runs at once; an empty rectangle queues nothing.
  const auto t0 = Clock::now();
  kivDisplayInvalidate(d);
  EXPECT_EQ(display_state(d).pending, 0);
  EXPECT_TRUE(drain().empty());
  // Within the window: one timer, the next request absorbed.
  kivDisplayUpdateRectangle(d, 0, 0, 4, 4);
  kivDisplayInvalidate(d);
  // The clock is read after the call, so a reading under 20 ms proves the call itself fell inside
  // the 25 ms window, with 5 ms to spare.
  const bool in_window = Clock::now() - t0 < std::chrono::milliseconds(20);
  if (in_window) {
    EXPECT_EQ(display_state(d).pending, 1);
  }
  kivDisplayUpdateRectangle(d, 10, 10, 4, 4);
  kivDisplayInvalidate(d);
  if (Clock::now() - t0 < std::chrono::milliseconds(20)) {
    EXPECT_EQ(display_state(d).pending, 1);
    EXPECT_EQ(display_state(d).queued, 0);
  } else {
    GTEST_SKIP() << "the machine was too slow to stay inside the 25 ms window";
  }
  wait_not_pending();
  auto ev = drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(rect(ev[0]), (Rect{0, 0, 14, 14}));
}

// A drawing thread floods damage and invalidations while the front end
// takes events: at most one damage event per 25 ms, and what was drawn last
// is announced.
TEST_F(DisplayTest, FloodGivesAtMostOneDamageEventPer25ms) {
  kivDisplaySetFrameBuffer(d, 640, 480, 0);
  drain();
  std::atomic<bool> done{false};
  std::vector<KivDisplayEvent> seen;
  std::thread front([&] {
    for (;;) {
      kivDisplayUpdateLock(d);
      KivDisplayEvent* e = kivDisplayGetEvent(d);
      kivDisplayUpdateUnlock(d);
      const bool stop = e->type == KIV_DISPLAY_EVENT_CURSOR;  // the end marker
      if (!stop) seen.push_back(*e);
      std::free(e);
      if (stop) return;
    }
  });
  const auto t0 = Clock::now();
  unsigned seed = 7;
  int i = 0;
  while (Clock::now() - t0 < std::chrono::milliseconds(300)) {
    seed = seed * 1103515245 + 12345;
    // x is at most 599 and y at most 439, so these 8 by 8 rectangles end at 607 and 447 at the
    // furthest. Only the final pixel can reach the corner checked at the end.
    kivDisplayUpdateRectangle(d, int(seed % 600), int((seed >> 10) % 440), 8, 8);
    kivDisplayInvalidate(d);
    if (++i % 64 == 0) std::this_thread::yield();
  }
  // The last drawing: one pixel at the far corner.
  kivDisplayUpdateRectangle(d, 639, 479, 1, 1);
  kivDisplayInvalidate(d);
  const auto flood_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // The last damage must be queued before the cursor marker, because the front thread stops at the
  // marker and would miss anything after it.
  wait_not_pending();
  const int rgb[3] = {0, 0, 0};
  const uint8_t plane[1] = {0};
  kivDisplaySetCursor(d, plane, plane, rgb, rgb, 1, 1, 0, 0);
  // Joining makes it sound to read seen without a lock from here on.
  front.join();
  done = true;

  ASSERT_FALSE(seen.empty());
  for (const auto& e : seen) EXPECT_EQ(e.type, KIV_DISPLAY_EVENT_DAMAGE);
  // A flood of 300 ms allows 300 / 25 + 2 = 14 events; the extra two cover the rounded-down
  // division and the event at the end.
  EXPECT_LE(int64_t(seen.size()), flood_ms / 25 + 2);
  const auto& last = seen.back();
  EXPECT_LE(last.x, 639);
  EXPECT_LE(last.y, 479);
  EXPECT_EQ(last.x + last.width, 640);
  EXPECT_EQ(last.y + last.height, 480);
}

TEST_F(DisplayTest, CursorListCopiesPlanesAndColours) {
  uint8_t pointer[6] = {1, 2, 3, 4, 5, 6}, mask[6] = {7, 8, 9, 10, 11, 12};
  // Colour components are cut to their low 8 bits: 0x101 becomes 0x01, so the background reads
  // 0xFF010203 with full alpha on top.
  const int fg[3] = {255, 128, 0}, bg[3] = {0x101, 2, 3};
  kivDisplaySetCursor(d, pointer, mask, fg, bg, 10, 3, 4, 2);
  pointer[0] = 99;  // the record owns its own copy
  kivDisplaySetCursor(d, pointer, mask, fg, bg, 1, 1, 0, 0);
  auto ev = drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, KIV_DISPLAY_EVENT_CURSOR);
  EXPECT_EQ((Rect{ev[0].x, ev[0].y, ev[0].width, ev[0].height}), (Rect{4, 2, 10, 3}));

  kivDisplayCursorLock(d);
  KivDisplayCursor* c = kivDisplayGetCursor(d);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(kivDisplayCursorGetWidth(c), 10);
  EXPECT_EQ(kivDisplayCursorGetHeight(c), 3);
  EXPECT_EQ(kivDisplayCursorGetX(c), 4);
  EXPECT_EQ(kivDisplayCursorGetY(c), 2);
  EXPECT_EQ(kivDisplayCursorGetFG(c), 0xFFFF8000u);
  EXPECT_EQ(kivDisplayCursorGetBG(c), 0xFF010203u);
  EXPECT_EQ(std::vector<uint8_t>(kivDisplayCursorGetPointer(c), kivDisplayCursorGetPointer(c) + 6),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::vector<uint8_t>(kivDisplayCursorGetMask(c), kivDisplayCursorGetMask(c) + 6),
            (std::vector<uint8_t>{7, 8, 9, 10, 11, 12}));
  kivDisplayCursorDeleteFromList(d, c);
  c = kivDisplayGetCursor(d);
  ASSERT_NE(c, nullptr);
  // Deleting the head exposes the second cursor, whose plane was copied after the change to 99.
  EXPECT_EQ(kivDisplayCursorGetPointer(c)[0], 99);
  kivDisplayCursorDeleteFromList(d, c);
  EXPECT_EQ(kivDisplayGetCursor(d), nullptr);
  kivDisplayCursorUnlock(d);
}

}  // namespace
}  // namespace zel
