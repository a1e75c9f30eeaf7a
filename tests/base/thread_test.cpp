#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/ktime.h"
#include "base/thread.h"

namespace {

TEST(KivTime, Arithmetic) {
  struct Case {
    KivTime at;
    uint32_t add;
    KivTime want;
  };
  const Case cases[] = {
      {{10, 800}, 1500, {12, 300}},
      {{10, 499}, 1500, {11, 999}},
      {{10, 0}, 0, {10, 0}},
      {{0xFFFFFFF0u, 999}, 1, {0xFFFFFFF1u, 0}},
      {{5, 999}, 0xFFFFFFFFu, {5 + 4294968, 294}},  // ms taken as unsigned
  };
  for (const Case& c : cases) {
    KivTime r = zel::time_add_ms(c.at, c.add);
    EXPECT_EQ(r.seconds, c.want.seconds) << c.at.seconds << "." << c.at.milliseconds << " + " << c.add;
    EXPECT_EQ(r.milliseconds, c.want.milliseconds) << c.at.seconds << "." << c.at.milliseconds << " + " << c.add;
  }
  KivTime a{5, 100}, b{4, 900};
  EXPECT_EQ(kivTimeDiff(&a, &b), 200);
  EXPECT_EQ(kivTimeDiff(&b, &a), -200);
  // Seconds past 2^31 (after 2038) are unsigned: no sign extension.
  KivTime late{0x80000001u, 0}, early{0x7FFFFFFFu, 0};
  EXPECT_EQ(kivTimeDiff(&late, &early), 2000);
  EXPECT_EQ(zel::time_is_after(late, early), 1);
  EXPECT_EQ(kivTimeAsUInt32(&late), uint32_t(0x80000001ull * 1000));

  EXPECT_EQ(zel::time_is_after({7, 5}, {7, 5}), 1);
  EXPECT_EQ(zel::time_is_after({7, 4}, {7, 5}), 0);
  EXPECT_EQ(zel::time_is_after({8, 0}, {7, 999}), 1);

  KivTime now;
  kivTimeNow(&now);
  EXPECT_LT(now.milliseconds, 1000u);
  EXPECT_EQ(kivTimeIsAfter(&now), 1);
  EXPECT_EQ(kivTimeFutureIsAfter(60000, &now), 0);
  EXPECT_GE(kivTimeLapse(&now), 0);
  KivTime f;
  kivTimeFuture(60000, &f);
  EXPECT_EQ(kivTimeIsAfter(&f), 0);
}

TEST(KivTime, MicrosecondForms) {
  KivTimeUSec a{10, 5}, b{9, 999999};
  EXPECT_EQ(kivTimeUSecDiff(&a, &b), 6);
  KivTimeUSec now;
  kivTimeUSecNow(&now);
  EXPECT_GE(kivTimeUSecLapse(&now), 0);
}

TEST(KivCond, DeadlineArithmetic) {
  struct Case {
    KivTime now;
    int ms;
    long sec, nsec;
  };
  const Case cases[] = {
      {{7, 600}, 2500, 10, 100000000},
      {{7, 0}, 0, 7, 0},
      {{7, 999}, 999, 8, 998000000},  // 1998 ms worth of nanoseconds: no 32-bit overflow
      {{7, 600}, 2147483647, 7 + 2147483 + 1, 247000000},
  };
  for (const Case& c : cases) {
    timespec ts = zel::cond_deadline(c.now, c.ms);
    EXPECT_EQ(long(ts.tv_sec), c.sec) << c.ms;
    EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ms;
  }
}

TEST(KivCond, TimedWaitSignalledOrTimedOut) {
  KivMutex* m = kivMutexNew();
  KivCond* c = kivCondNew();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(c, nullptr);
  kivMutexLock(m);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kivCondTimedWait(c, m, 20), ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(18));
  // A negative wait returns at once with an error.
  t0 = std::chrono::steady_clock::now();
  EXPECT_NE(kivCondTimedWait(c, m, -1500), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

  bool flag = false;
  std::thread t([&] {
    kivMutexLock(m);
    flag = true;
    kivCondSignal(c);
    kivMutexUnlock(m);
  });
  int r = 0;
  while (!flag && r == 0) r = kivCondTimedWait(c, m, 5000);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(flag);
  kivMutexUnlock(m);
  t.join();
  kivCondDelete(c);
  kivMutexDelete(m);
}

void* return_arg(void* arg) { return arg; }
void* exit_with_code(void*) {
  kivThreadExit(42);
  return nullptr;
}

TEST(KivThread, CreateWaitExit) {
  int token = 0;
  KivThread* t = kivThreadCreate(return_arg, &token);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(kivThreadWait(t), &token);
  kivThreadDelete(t);

  t = kivThreadCreate(exit_with_code, nullptr);
  ASSERT_NE(t, nullptr);
  int* code = static_cast<int*>(kivThreadWait(t));
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, 42);
  free(code);
  kivThreadDelete(t);
  kivThreadDelete(nullptr);
  EXPECT_TRUE(pthread_equal(kivThreadSelf(), pthread_self()));
}

struct RaceArg {
  KivMutexStatic* slot;
  std::atomic<int>* ready;
  int* counter;
};

void* lock_fresh_slot(void* p) {
  auto* a = static_cast<RaceArg*>(p);
  a->ready->fetch_add(1);
  while (a->ready->load() < 8) {
  }
  EXPECT_EQ(kivMutexStaticLock(a->slot), 0);
  for (int i = 0; i < 1000; ++i) ++*a->counter;
  EXPECT_EQ(kivMutexStaticUnlock(a->slot), 0);
  return a->slot->mutex;
}

TEST(KivMutexStatic, RacingFirstLocksCreateOneMutex) {
  kivThreadInit();
  for (int round = 0; round < 20; ++round) {
    static KivMutexStatic slots[20];  // fresh slot per round (null)
    KivMutexStatic* slot = &slots[round];
    ASSERT_EQ(slot->mutex, nullptr);
    std::atomic<int> ready{0};
    int counter = 0;
    RaceArg arg{slot, &ready, &counter};
    std::vector<KivThread*> threads;
    for (int i = 0; i < 8; ++i) threads.push_back(kivThreadCreate(lock_fresh_slot, &arg));
    std::vector<void*> mutexes;
    for (KivThread* t : threads) {
      ASSERT_NE(t, nullptr);
      mutexes.push_back(kivThreadWait(t));
      kivThreadDelete(t);
    }
    for (void* m : mutexes) EXPECT_EQ(m, mutexes[0]) << "round " << round;
    EXPECT_EQ(counter, 8000);  // the one mutex really excluded
    // The plain lock accepts the static slot's address once it exists.
    EXPECT_EQ(kivMutexLock(slot), 0);
    EXPECT_EQ(kivMutexUnlock(slot), 0);
    pthread_mutex_destroy(slot->mutex);
    free(slot->mutex);
    slot->mutex = nullptr;
  }
  KivMutexStatic fresh = KIV_MUTEX_STATIC_INIT;
  EXPECT_EQ(kivMutexStaticInit(&fresh), 0);
  pthread_mutex_t* made = fresh.mutex;
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(kivMutexStaticInit(&fresh), 0);
  EXPECT_EQ(fresh.mutex, made);
  pthread_mutex_destroy(made);
  free(made);
}

}  // namespace
