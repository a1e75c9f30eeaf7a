#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/queue.h"
#include "base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

// The realtime deadline drops the sub-millisecond part of "now", so a wait
// may end up to a millisecond early.
constexpr long kSlack = 2;

TEST(KivQueue, FirstInFirstOutAndNonBlockingForms) {
  KivQueue* q = kivQueueNew();
  EXPECT_EQ(kivQueueTryGet(q), nullptr);
  EXPECT_EQ(kivQueuePeek(q), nullptr);
  for (intptr_t i = 1; i <= 3; ++i) kivQueuePut(q, P(i));
  EXPECT_EQ(kivQueueSize(q), 3);
  EXPECT_EQ(kivQueuePeek(q), P(1));
  EXPECT_EQ(kivQueueGet(q), P(1));
  EXPECT_EQ(kivQueueTryGet(q), P(2));
  EXPECT_EQ(kivQueueTimedGet(q, 0), P(3));
  EXPECT_EQ(kivQueueSize(q), 0);
  kivQueuePutNoLock(q, P(4));
  EXPECT_EQ(kivQueueSizeNoLock(q), 1);
  kivQueuePut(q, P(5));
  kivQueueReset(q, 0);  // the queue stays usable
  EXPECT_EQ(kivQueueSize(q), 0);
  kivQueuePut(q, P(6));
  EXPECT_EQ(kivQueueGet(q), P(6));
  kivQueueDelete(q, 0);
}

TEST(KivQueue, PutIgnoresCapacityTimedPutHonoursIt) {
  KivQueue* q = kivQueueNewSize(2);
  EXPECT_EQ(kivQueueTimedPut(q, P(1), 0), 1);
  EXPECT_EQ(kivQueueTimedPut(q, P(2), 0), 1);
  kivQueuePut(q, P(3));  // full, still appended at once
  EXPECT_EQ(kivQueueSize(q), 3);
  auto t0 = Clock::now();
  EXPECT_EQ(kivQueueTimedPut(q, P(4), 30), 0);
  EXPECT_GE(ms_since(t0), 30 - kSlack);
  EXPECT_EQ(kivQueueSize(q), 3);
  kivQueueDelete(q, 0);

  // Without a capacity (-1) a timed put never fits: it waits once and refuses.
  q = kivQueueNew();
  t0 = Clock::now();
  EXPECT_EQ(kivQueueTimedPut(q, P(1), 30), 0);
  EXPECT_GE(ms_since(t0), 30 - kSlack);
  EXPECT_EQ(kivQueueSize(q), 0);
  kivQueueDelete(q, 0);
}

TEST(KivQueue, TimedPutIsReleasedEarlyByATimedGet) {
  KivQueue* q = kivQueueNewSize(1);
  kivQueuePut(q, P(1));
  std::thread consumer([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(kivQueueTimedGet(q, 0), P(1));  // signals not-full
  });
  auto t0 = Clock::now();
  EXPECT_EQ(kivQueueTimedPut(q, P(2), 5000), 1);
  long took = ms_since(t0);
  consumer.join();
  EXPECT_LT(took, 4000);  // woken by the signal, not by the end of its wait
  EXPECT_EQ(kivQueueTryGet(q), P(2));
  kivQueueDelete(q, 0);
}

TEST(KivQueue, TimedGetWakesOnPutOrTimesOut) {
  KivQueue* q = kivQueueNew();
  auto t0 = Clock::now();
  std::thread producer([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kivQueuePut(q, P(7));
  });
  void* got = kivQueueTimedGet(q, 2000);
  long took = ms_since(t0);
  producer.join();
  EXPECT_EQ(got, P(7));
  EXPECT_GE(took, 30 - kSlack);
  EXPECT_LT(took, 1500);

  t0 = Clock::now();
  EXPECT_EQ(kivQueueTimedGet(q, 100), nullptr);
  EXPECT_GE(ms_since(t0), 100 - kSlack);
  kivQueueDelete(q, 0);
}

TEST(KivQueue, GetWaitsAgainAfterAWakeUpWithoutItem) {
  KivQueue* q = kivQueueNew();
  void* got = nullptr;
  std::thread consumer([&] { got = kivQueueGet(q); });
  // Wake the waiter with nothing queued (as a spurious wake-up would).
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kivMutexLock(q->mutex);
    kivCondBroadcast(q->notEmpty);
    kivMutexUnlock(q->mutex);
  }
  kivQueuePut(q, P(9));
  consumer.join();
  EXPECT_EQ(got, P(9));
  kivQueueDelete(q, 0);
}

TEST(KivQueue, ManyProducersOneConsumerKeepEveryItemInOrderPerProducer) {
  KivQueue* q = kivQueueNewSize(8);
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([q, p] {
      for (int i = 1; i <= kEach; ++i) {
        void* item = P(p * 100000 + i);
        if (i % 2)
          kivQueuePut(q, item);
        else
          while (!kivQueueTimedPut(q, item, 5)) {
          }
      }
    });
  std::vector<int> last(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    intptr_t v = reinterpret_cast<intptr_t>(n % 3 ? kivQueueGet(q) : kivQueueTimedGet(q, 1000));
    if (!v) {  // a timed get that found nothing: try again
      --n;
      continue;
    }
    int p = int(v / 100000), i = int(v % 100000);
    ASSERT_EQ(i, last[p] + 1) << "producer " << p;
    last[p] = i;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(kivQueueSize(q), 0);
  kivQueueDelete(q, 0);
}

TEST(KivQueue, ResetAndDeleteFreeWhatEventsOwn) {
  // LeakSanitizer reports the smart-card texts if only the event records go.
  KivQueue* q = kivQueueNew();
  kivQueuePut(q, kivEventSmartCardInsertNew(nullptr, "3B8F80", "15", "4A434F50"));
  kivQueuePut(q, kivEventNew(5, strdup("payload")));
  kivQueuePut(q, strdup("a plain record"));
  kivQueueReset(q, 1);
  EXPECT_EQ(kivQueueSize(q), 0);
  kivQueuePut(q, kivEventSmartCardInsertNew(nullptr, "3B", nullptr, "00"));
  kivQueuePut(q, kivEventNew(0, nullptr));
  kivQueuePut(q, malloc(3));
  kivQueueDelete(q, 1);
}

}  // namespace
