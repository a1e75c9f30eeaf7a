/*
 * Tests the tick clock, locks, thread spawning, assert reports and the slot ring. Clock tests
 * shift the tick count with zel::intr_set_clock_offset, so the 32-bit wrap is reached without
 * waiting for it. Threads pass results through atomics or under the tested locks. Ring tests
 * follow one cycle: the producer waits for room, fills slots and calls cq_produced; the consumer
 * waits for entries, reads them and calls cq_consumed.
 */
#include "base/intr.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Places the tick clock about `ahead` ms before `target`.
void place_clock_before(uint64_t target, uint64_t ahead) {
  // The tick count is the monotonic time plus this offset. The subtraction is unsigned and may
  // wrap, which cancels out when the time is added again.
  zel::intr_set_clock_offset(target - ahead - monotonic_ms());
}

}  // namespace

TEST(TickClock, ConvertsSecondsAndMicrosecondsRoundingUp) {
  intr_init();
  struct {
    // A part of a tick counts as a whole one: 1001 us gives 2, and 3 s 999999 us gives 3000 + 1000
    // = 4000.
    uint32_t s, us, ticks;
  } cases[] = {{2, 1, 2001}, {0, 1000, 1}, {0, 1001, 2}, {0, 0, 0}, {3, 999999, 4000}};
  for (auto c : cases) EXPECT_EQ(time_cv2tick(c.s, c.us), c.ticks) << c.s << "s " << c.us << "us";
}

TEST(TickClock, ConvertsBeforeTheClockIsSetUp) {
  // Both rates are 0 until intr_init: the conversion must not divide by them.
  lbolt_hz = 0;
  us_per_tick = 0;
  EXPECT_EQ(time_cv2tick(2, 1), 2001u);
}

TEST(TickClock, DeadlinesCarryIntoTheHighWordAcrossTheWrap) {
  intr_init();
  place_clock_before(uint64_t(1) << 32, 200);  // low word ~200 below its wrap
  tick_time now, when;
  time_hires(&now);
  ASSERT_EQ(now.hi, 0u);
  ASSERT_GT(now.lo, 0xFFFFFF00u - 2000u);
  EXPECT_EQ(now.subtick, 0u);
  time_cv2lbolt(500, &when);
  // About 200 ticks remain to the wrap, so a deadline 500 ticks away lands near 300 with hi raised
  // to 1.
  EXPECT_EQ(when.hi, 1u);
  EXPECT_LT(when.lo, 500u);
  EXPECT_EQ(time_isafter(&when), 0);  // high words compared first
  EXPECT_GE(time_diff(&when, &now), 500);
  EXPECT_EQ(time_usec_diff(&now, &when), time_diff(&when, &now) * 1000);

  // Moves the clock to 1000 past the wrap, some 700 ticks beyond the deadline.
  zel::intr_set_clock_offset((uint64_t(1) << 32) + 1000 - monotonic_ms());
  EXPECT_EQ(time_isafter(&when), 1);
  EXPECT_EQ(lbolt.hi, 1u);  // the refreshed count is readable in place
  EXPECT_EQ(lbolt_low(), lbolt.lo);
}

TEST(TickClock, ADeadlineOfNoTicksHasPassedAtOnce) {
  tick_time when;
  time_cv2lbolt(0, &when);
  EXPECT_EQ(time_isafter(&when), 1);
  time_cv2lbolt(60000, &when);
  EXPECT_EQ(time_isafter(&when), 0);
}

TEST(TickClock, NullTickTimesAreReportedAndLeftAlone) {
  intr_init();
  tick_time t{};
  // The expected texts hold the number and condition that each check reports, so they have to
  // change together with those. Captureless lambdas fit the plain function pointer, and t comes in
  // as the argument that is not null.
  struct {
    std::string expected;
    void (*call)(tick_time*);
  } cases[] = {
      {"assert_fail intr 119 when != NULL (null)\n", [](tick_time*) { time_cv2lbolt(5, nullptr); }},
      {"assert_fail intr 139 when != NULL (null)\n",
       [](tick_time*) { EXPECT_EQ(time_isafter(nullptr), 1); }},
      {"assert_fail intr 64 ts_first != NULL (null)\n",
       [](tick_time* p) { EXPECT_EQ(time_usec_diff(nullptr, p), 0); }},
      {"assert_fail intr 65 ts_last != NULL (null)\n",
       [](tick_time* p) { EXPECT_EQ(time_usec_diff(p, nullptr), 0); }},
  };
  for (auto& c : cases) {
    testing::internal::CaptureStdout();
    c.call(&t);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

TEST(Memory, ZeroFilledBlocksAndNullFrees) {
  auto* p = static_cast<unsigned char*>(kzalloc(4096, 0));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  kfree(p);
  kfree(nullptr);
}

TEST(Locks, StaticAndOrdinaryMutexesExclude) {
  // Has no mutex_init call: the initializer must be enough even when the three threads reach it
  // together.
  static shim_mutex sm = SHIM_MUTEX_STATIC_INIT;
  shim_mutex om;
  mutex_init(&om, "ordinary");
  // Plain counters, each guarded by a different lock. A lost update would leave less than 3 *
  // 20000 = 60000.
  long a = 0, b = 0, c = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      mutex_enter(&sm);
      ++a;
      mutex_exit(&sm);
      mutex_enter(&om);
      ++b;
      mutex_exit(&om);
      net_lock();
      ++c;
      net_unlock();
    }
  };
  std::thread t1(work), t2(work), t3(work);
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(a, 60000);
  EXPECT_EQ(b, 60000);
  EXPECT_EQ(c, 60000);
  mutex_free(&om);
  EXPECT_EQ(om.mutex, nullptr);
}

TEST(Locks, ConditionsWakeWaitersOfAStaticMutex) {
  static shim_mutex m = SHIM_MUTEX_STATIC_INIT;
  shim_cv cv;
  cv_init(&cv, "cv");
  bool ready = false;
  int woken = 0;
  auto waiter = [&] {
    mutex_enter(&m);
    while (!ready) cv_wait(&cv, &m);
    ++woken;
    mutex_exit(&m);
  };
  std::thread t1(waiter), t2(waiter);
  mutex_enter(&m);
  // Set under the mutex so that a waiter cannot miss it between testing ready and going to sleep.
  // A thread that starts late sees true and does not wait, so both count up.
  ready = true;
  mutex_exit(&m);
  cv_broadcast(&cv);
  t1.join();
  t2.join();
  EXPECT_EQ(woken, 2);
  cv_free(&cv);
}

TEST(Locks, TimedWaitsEndSoonAndLetDeadlinesLoopsFinish) {
  shim_mutex m;
  shim_cv cv;
  mutex_init(&m, "m");
  cv_init(&cv, "cv");
  tick_time far, when;
  mutex_enter(&m);
  // One wait is a short step, not the whole time to the deadline ...
  time_cv2lbolt(60000, &far);
  // Returns without a signal; callers have to test the deadline themselves, as the loop below
  // does.
  cv_timed_wait(&cv, &m, &far);
  EXPECT_EQ(time_isafter(&far), 0);
  // ... so a loop on the deadline ends soon after it.
  time_cv2lbolt(30, &when);
  while (!time_isafter(&when)) cv_timed_wait(&cv, &m, &when);
  mutex_exit(&m);
  cv_free(&cv);
  mutex_free(&m);
}

namespace {
struct Spawned {
  std::atomic<int> ran{0};
  std::atomic<int> detached{-1};
  void* arg = nullptr;
};

void* spawned_body(void* p) {
  auto* s = static_cast<Spawned*>(p);
  pthread_attr_t attr;
  int state = -1;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
  }
  s->detached.store(state == PTHREAD_CREATE_DETACHED ? 1 : 0);
  // Must be the last use of s: once the test sees 1 it may destroy the object on its stack. The
  // release order also makes the detached value visible to it.
  s->ran.store(1, std::memory_order_release);
  return nullptr;
}
}  // namespace

TEST(Spawn, RunsTheBodyOnADetachedThreadWhateverTheName) {
  for (const char* name : {"decode", "", static_cast<const char*>(nullptr)}) {
    Spawned s;
    ASSERT_EQ(proc_spawn(name, spawned_body, &s, 0, 0, 0), 0);
    while (!s.ran.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.detached.load(), 1) << "spawned threads are never joined, so they must be detached";
  }
}

namespace {
void* exits_early(void* p) {
  static_cast<std::atomic<int>*>(p)->store(1, std::memory_order_release);
  proc_exit();
  static_cast<std::atomic<int>*>(p)->store(2, std::memory_order_release);  // never reached
  return nullptr;
}
}  // namespace

TEST(Spawn, ProcExitEndsTheCallingThread) {
  std::atomic<int> step{0};
  ASSERT_EQ(proc_spawn("x", exits_early, &step), 0);
  while (step.load(std::memory_order_acquire) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(step.load(), 1);
}

TEST(Reports, AssertFailLogsAndPrintsTheLineAndCarriesOn) {
  std::string path = testing::TempDir() + "intr_assert.log";
  kivLoggingInit(KIV_LOG_WARNING, path.c_str());
  kivLoggingSetDomains(KIV_LOG_MULTIMEDIA);
  testing::internal::CaptureStdout();
  assert_fail("vidplay.c", 1519, "lbolt_hz > 0", "msg");
  assert_fail("mqueue", 232, "loc", nullptr);
  (assert)(1);
  (assert)(0);
  // The parentheses around assert keep a function-like macro from expanding, so the function is
  // called. assert(1) prints nothing, and assert(0) gives the last line.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "assert_fail vidplay.c 1519 lbolt_hz > 0 msg\n"
            "assert_fail mqueue 232 loc (null)\n"
            "assert ? \n");
  kivLoggingSetDomains(0);
  std::ifstream f(path);
  std::stringstream log;
  log << f.rdbuf();
  std::string text = log.str();
  EXPECT_NE(text.find("MULTIMEDIA\t("), std::string::npos) << text;
  EXPECT_NE(text.find("): assert_fail vidplay.c 1519 lbolt_hz > 0 msg\n"), std::string::npos) << text;
  EXPECT_NE(text.find("): assert_fail mqueue 232 loc (null)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("): assert \n"), std::string::npos) << text;
  EXPECT_EQ(min(-3, 2), -3);
  EXPECT_EQ(max(-3, 2), 2);
  EXPECT_EQ((MIN)(7, 7), 7);
}

// ---------------------------------------------------------------------- rings

TEST(Ring, RefusesZeroSlots) { EXPECT_EQ(cq_init(0, 0), nullptr); }

TEST(Ring, HoldsOneLessThanItsSlotsAndWaitsForRoom) {
  cq_ring* ring = cq_init(10, 1);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(cq_wait_producer(ring, 1), 9);
  EXPECT_EQ(cq_wait_producer(ring, 50), 9);  // want is capped to n - 1
  for (int i = 0; i < 9; ++i) {
    ASSERT_GE(cq_wait_producer(ring, 1), 1);
    cq_write_slot(ring)->msg = reinterpret_cast<void*>(intptr_t(100 + i));
    cq_write_slot(ring)->type = i;
    cq_produced(ring, 1);
  }
  std::atomic<int> room{-1};
  std::thread producer([&] { room.store(cq_wait_producer(ring, 1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(room.load(), -1) << "a full ring must make the producer wait";
  // Asks for one and gets the whole fill, 9. Waiting takes nothing out; cq_consumed does, and the
  // one slot it frees lets the producer go on with room for 1.
  EXPECT_EQ(cq_wait_consumer(ring, 1), 9);
  EXPECT_EQ(cq_read_slot(ring)->msg, reinterpret_cast<void*>(intptr_t(100)));
  cq_consumed(ring, 1);
  producer.join();
  EXPECT_EQ(room.load(), 1);
  cq_free(ring);
}

TEST(Ring, ConsumerWantIsCappedToWhatTheRingCanHold) {
  cq_ring* ring = cq_init(10, 1);
  ASSERT_NE(ring, nullptr);
  std::thread producer([&] {
    for (int i = 0; i < 9; ++i) {
      cq_wait_producer(ring, 1);
      cq_write_slot(ring)->type = i;
      cq_produced(ring, 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Uncapped, a want of 20 could never be met by a ring that holds 9, and the consumer would hang.
  EXPECT_EQ(cq_wait_consumer(ring, 20), 9);
  producer.join();
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(cq_read_slot(ring)->type, i);
    cq_consumed(ring, 1);
  }
  EXPECT_EQ(ring->read.load(), 9u);
  cq_free(ring);
}

namespace {
// Passes `count` numbered entries from one thread to another through a ring
// of `slots` slots; the consumer checks they come in order, none lost.
void stream_through_ring(uint32_t slots, uint32_t count, uint32_t batch) {
  cq_ring* ring = cq_init(slots, 1);
  ASSERT_NE(ring, nullptr);
  std::thread producer([&] {
    for (uint32_t i = 0; i < count;) {
      uint32_t room = uint32_t(cq_wait_producer(ring, 1));
      uint32_t k = std::min({room, batch, count - i});
      for (uint32_t j = 0; j < k; ++j) {
        // The producer alone moves write, so it can read it relaxed. Entry j lies j slots on,
        // modulo the slot count: from slot 8 of 10, three entries go to 8, 9 and 0.
        cq_slot* s = &ring->slots[(ring->write.load(std::memory_order_relaxed) + j) % slots];
        s->msg = reinterpret_cast<void*>(uintptr_t(i + j) * 8 + 0x1000);
        s->type = intptr_t(i + j);
      }
      cq_produced(ring, int(k));
      i += k;
    }
  });
  // Errors are counted, not asserted, inside the loop: leaving early would destroy the producer
  // thread object while it is joinable, which ends the program.
  uint32_t expected = 0, bad = 0;
  while (expected < count) {
    uint32_t fill = uint32_t(cq_wait_consumer(ring, 1));
    for (uint32_t j = 0; j < fill; ++j) {
      cq_slot* s = &ring->slots[(ring->read.load(std::memory_order_relaxed) + j) % slots];
      if (s->type != intptr_t(expected) || s->msg != reinterpret_cast<void*>(uintptr_t(expected) * 8 + 0x1000))
        ++bad;
      ++expected;
    }
    // Hands the slots back after the last read of them, or the producer could overwrite entries
    // still being checked.
    cq_consumed(ring, int(fill));
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(expected, count);
  cq_free(ring);
}
}  // namespace

TEST(RingStress, AMillionEntriesOneAtATimeThroughAMediaSizedRing) {
  stream_through_ring(130, 1000000, 1);
}

// Two slots hold one entry, so the two threads have to take turns.
TEST(RingStress, EveryEntryWaitsInATwoSlotRing) { stream_through_ring(2, 50000, 1); }

// Batches of up to 7 in 10 slots keep crossing the end of the slot array.
TEST(RingStress, BatchesWrapAroundASmallRing) { stream_through_ring(10, 300000, 7); }
