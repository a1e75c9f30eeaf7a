#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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

TEST(KivQueue, AnyLooksAtEveryItemAndTakesNone) {
  KivQueue* q = kivQueueNew();
  auto is = [](void* item, void* want) { return item == want; };
  EXPECT_FALSE(zel::queue_any(q, is, P(1)));
  for (intptr_t i = 1; i <= 3; ++i) kivQueuePut(q, P(i));
  for (intptr_t i = 1; i <= 3; ++i) EXPECT_TRUE(zel::queue_any(q, is, P(i))) << i;
  EXPECT_FALSE(zel::queue_any(q, is, P(4)));
  EXPECT_EQ(kivQueueSize(q), 3);
  EXPECT_EQ(kivQueueGet(q), P(1));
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

TEST(KivQueue, BatchTakeKeepsOrderAndWaitsOnce) {
  KivQueue* q = kivQueueNewSize(4);
  for (intptr_t i = 1; i <= 3; ++i) ASSERT_EQ(kivQueueTimedPut(q, P(i), 0), 1);
  void* items[8];
  int left = -1;
  ASSERT_EQ(zel::queue_timed_take(q, 0, items, 2, nullptr, nullptr, &left), 2);
  EXPECT_EQ(items[0], P(1));
  EXPECT_EQ(items[1], P(2));
  EXPECT_EQ(left, 1);
  ASSERT_EQ(zel::queue_timed_take(q, 0, items, 8, nullptr, nullptr, &left), 1);
  EXPECT_EQ(items[0], P(3));
  EXPECT_EQ(left, 0);
  const auto t0 = Clock::now();
  EXPECT_EQ(zel::queue_timed_take(q, 30, items, 8, nullptr, nullptr, nullptr), 0);
  EXPECT_GE(ms_since(t0), 30 - kSlack);

  // A batch take makes room for a putter waiting on the full queue.
  for (intptr_t i = 1; i <= 4; ++i) kivQueuePut(q, P(i));
  std::thread consumer([q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    void* got[8];
    EXPECT_EQ(zel::queue_timed_take(q, 0, got, 8, nullptr, nullptr, nullptr), 4);
  });
  void* reuse = P(1);
  EXPECT_EQ(zel::queue_timed_put_reuse(q, P(5), 5000, &reuse), 1);
  consumer.join();
  EXPECT_EQ(reuse, nullptr);  // nothing was given back
  EXPECT_EQ(kivQueueTryGet(q), P(5));
  kivQueueDelete(q, 0);
}

TEST(KivQueue, GivenBackItemsAreReusedOnceEachAndFreedWithTheQueue) {
  KivQueue* q = kivQueueNewSize(250);
  constexpr int kGiven = 100;
  void* spent[kGiven];
  std::vector<void*> given;
  for (int i = 0; i < kGiven; ++i) given.push_back(spent[i] = std::malloc(16));
  int nspent = kGiven;
  void* none[1];
  EXPECT_EQ(zel::queue_timed_take(q, 0, none, 1, spent, &nspent, nullptr), 0);
  // Those not kept come back at the front of spent[] to be freed.
  ASSERT_GT(nspent, 0);
  ASSERT_LT(nspent, kGiven);
  const int kept = kGiven - nspent;
  std::vector<void*> back(spent, spent + nspent);
  for (int i = 0; i < kept + 3; ++i) {
    void* reuse = nullptr;
    ASSERT_EQ(zel::queue_timed_put_reuse(q, P(i + 1), 0, &reuse), 1);
    if (i >= kept) {
      EXPECT_EQ(reuse, nullptr);
      continue;
    }
    ASSERT_NE(reuse, nullptr);
    back.push_back(reuse);
  }
  std::sort(back.begin(), back.end());
  std::sort(given.begin(), given.end());
  EXPECT_EQ(back, given);  // every item once: none lost, none handed out twice
  for (int k = 0; k < 3; ++k) std::free(back[size_t(k)]);
  back.erase(back.begin(), back.begin() + 3);
  // Given back again and left kept: the queue frees them (LeakSanitizer).
  nspent = int(back.size());
  std::copy(back.begin(), back.end(), spent);
  void* items[300];
  EXPECT_EQ(zel::queue_timed_take(q, 0, items, 300, spent, &nspent, nullptr), kept + 3);
  for (int k = 0; k < nspent; ++k) std::free(spent[k]);
  kivQueueDelete(q, 0);
}

TEST(KivQueue, ReusedItemsCarryTheirContentBetweenThreads) {
  // The network queue thread's pattern: receive into an item the consumer
  // gave back, put it, take batches, give the spent ones back.
  KivQueue* q = kivQueueNewSize(8);
  constexpr int kItems = 3000;
  std::atomic<bool> stop{false};
  std::thread producer([q, &stop] {
    int* item = nullptr;
    for (int i = 1; i <= kItems; ++i) {
      if (!item) item = static_cast<int*>(std::malloc(sizeof(int) * 4));
      for (int k = 0; k < 4; ++k) item[k] = i;
      void* reuse = nullptr;
      bool in = false;
      while (!(in = zel::queue_timed_put_reuse(q, item, 5, &reuse) != 0) && !stop) {
      }
      if (!in) break;  // the consumer gave up
      item = static_cast<int*>(reuse);
    }
    std::free(item);
  });
  void* items[4];
  void* spent[4];
  int nspent = 0, expected = 1, wrong = 0;
  const auto t0 = Clock::now();
  while (expected <= kItems && ms_since(t0) < 20000) {
    const int n = zel::queue_timed_take(q, 10, items, 4, spent, &nspent, nullptr);
    for (int k = 0; k < nspent; ++k) std::free(spent[k]);
    nspent = 0;
    for (int k = 0; k < n; ++k) {
      const int* v = static_cast<const int*>(items[k]);
      for (int j = 0; j < 4; ++j) wrong += v[j] != expected;
      ++expected;
      spent[nspent++] = items[k];
    }
  }
  stop = true;
  producer.join();
  EXPECT_EQ(expected, kItems + 1);
  EXPECT_EQ(wrong, 0);
  for (int k = 0; k < nspent; ++k) std::free(spent[k]);
  kivQueueDelete(q, 1);
}

}  // namespace
