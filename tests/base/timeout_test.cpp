#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/timeout.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks saw, written on the timer thread and read by the test.
struct Journal {
  std::mutex m;
  std::vector<std::string> runs;
  std::vector<Clock::time_point> at;
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(m);
    runs.push_back(s);
    at.push_back(Clock::now());
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return runs.size();
  }
};

struct Req {
  Journal* j;
  std::string name;
  int repeats;  // return 1 this many times, then 0
};

int record(void* p) {
  auto* r = static_cast<Req*>(p);
  int again = r->repeats-- > 0 ? 1 : 0;
  // The note is the last touch: the test may end as soon as it sees it.
  r->j->note(r->name);
  return again;
}

bool wait_for(Journal& j, size_t n, int ms = 3000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (j.size() < n && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return j.size() >= n;
}

class TimerThread : public ::testing::Test {
 protected:
  void SetUp() override {
    kivThreadInit();
    kivTimeoutInit();
  }
  void TearDown() override { zel::timeout_shutdown(); }
};

TEST_F(TimerThread, RepeatsWhileNonZeroAndShorterRequestRunsFirst) {
  Journal j;
  Req slow{&j, "slow", 2};  // runs three times
  Req fast{&j, "fast", 0};
  auto t0 = Clock::now();
  kivTimeoutAdd(60, record, &slow);
  kivTimeoutAdd(20, record, &fast);
  ASSERT_TRUE(wait_for(j, 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // no fourth run of slow
  std::lock_guard<std::mutex> g(j.m);
  ASSERT_EQ(j.runs, (std::vector<std::string>{"fast", "slow", "slow", "slow"}));
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(ms(j.at[0] - t0), 18);
  EXPECT_GE(ms(j.at[1] - t0), 58);
  // Each repeat is scheduled from the end of the previous run.
  EXPECT_GE(ms(j.at[2] - j.at[1]), 58);
  EXPECT_GE(ms(j.at[3] - j.at[2]), 58);
}

int add_from_callback(void* p) {
  auto* r = static_cast<Req*>(p);
  r->j->note(r->name);
  kivTimeoutAdd(5, record, r + 1);  // queued from the timer thread itself
  return 0;
}

TEST_F(TimerThread, CallbackMayAddARequest) {
  Journal j;
  Req reqs[2] = {{&j, "outer", 0}, {&j, "inner", 0}};
  kivTimeoutAdd(5, add_from_callback, &reqs[0]);
  ASSERT_TRUE(wait_for(j, 2));
  std::lock_guard<std::mutex> g(j.m);
  EXPECT_EQ(j.runs, (std::vector<std::string>{"outer", "inner"}));
}

// One scan of the list with every request due: a request that drops itself
// must not keep the others of the same pass from running.
TEST(TimerScan, SelfRemovalDoesNotSkipOtherDueRequests) {
  Journal j;
  Req a{&j, "a", 0}, b{&j, "b", 5}, c{&j, "c", 0}, later{&j, "later", 0};
  // The scan's now is the clock's: a request that repeats is scheduled
  // again from the clock, and times are compared modulo 2^32 ms.
  KivTime now;
  kivTimeNow(&now);
  auto at = [&](int32_t ms) {
    int64_t t = int64_t(now.seconds) * 1000 + now.milliseconds + ms;
    return KivTime{uint32_t(t / 1000), uint32_t(t % 1000)};
  };
  KivList* list = nullptr;
  auto add = [&](Req* r, KivTime due, uint32_t interval) {
    auto* t = static_cast<KivTimeout*>(calloc(1, sizeof(KivTimeout)));
    t->due = due;
    t->interval = interval;
    t->callback = record;
    t->data = r;
    list = kivListAddAtEnd(list, t);
  };
  add(&a, at(-100), 10);     // due, drops itself
  add(&b, at(0), 70);        // due (exactly now), repeats
  add(&later, at(40), 5);    // 40 ms to go
  add(&c, at(-1500), 10);    // due, drops itself
  int64_t wait = 2147483647;
  list = zel::timeout_run_due(list, now, wait);
  EXPECT_EQ(j.runs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(wait, 40);  // min of the remaining 40 ms and b's interval 70
  ASSERT_EQ(kivListLength(list), 2);  // a and c freed
  EXPECT_EQ(static_cast<KivTimeout*>(kivListGetData(list))->data, &b);
  kivListDelete(list, 1);
}

}  // namespace
