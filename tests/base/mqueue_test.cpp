/*
 * Exercises a mailbox that owns a fixed number of nodes, which circulate between a free list and a
 * pending list. A sender takes a free node with mq_get, fills it and queues it with mq_send; a
 * receiver takes it off the queue and hands it back with mq_put. Between those calls the node
 * belongs to the thread holding it. Because the supply is fixed, mq_get waits when it runs out, so
 * several tests check who gets woken as well as what is delivered. Short sleeps give a helper
 * thread time to start waiting first.
 */
#include "base/mqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::atomic<int> inits{0};
void node_init(mq_node* n) {
  EXPECT_EQ(n->msg, nullptr);  // zero-filled before the init sees it
  EXPECT_EQ(n->aux, 0);
  // A non-zero mark, so the test can tell that a node from mq_get went through this function.
  n->aux = 7;
  inits.fetch_add(1);
}

// Sends one node whose aux is v.
void send_value(mq_box* box, intptr_t v, int mode = 0) {
  // Waits while the box has no free node, so a caller with nobody receiving must not send more
  // values than the box has nodes.
  mq_node* n = mq_get(box);
  n->aux = v;
  mq_send(box, n, mode);
}

// Walks the free list under the box's mutex because other threads may relink it. Nodes that are
// pending or held by a caller are not counted.
int free_nodes(mq_box* box) {
  int k = 0;
  mutex_enter(&box->mutex);
  for (mq_node* n = box->free_first; n; n = n->next) ++k;
  mutex_exit(&box->mutex);
  return k;
}

}  // namespace

TEST(Mailbox, NodesAreMadeOnceAndBoundTheMessagesInFlight) {
  inits = 0;
  mq_box* box = mq_create(3, node_init, 0);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(inits.load(), 3);
  mq_node* taken[3];
  for (auto& n : taken) {
    n = mq_get(box);
    EXPECT_EQ(n->aux, 7);
    EXPECT_EQ(n->next, nullptr);
  }
  std::atomic<mq_node*> fourth{nullptr};
  std::thread getter([&] { fourth.store(mq_get(box)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fourth.load(), nullptr) << "a box with no free node must make mq_get wait";
  mq_put(box, taken[1]);
  getter.join();
  // Only one node was put back, so the waiting thread must have received exactly that one.
  EXPECT_EQ(fourth.load(), taken[1]);
  mq_destroy(box);
}

TEST(Mailbox, SendModesAppendPrependAndReplace) {
  mq_box* box = mq_create(5, nullptr);
  ASSERT_NE(box, nullptr);
  send_value(box, 1);
  send_value(box, 2);
  send_value(box, 3, 1);  // front
  std::vector<intptr_t> got;
  // A zeroed deadline has already passed, so the loop drains what is pending and then ends on null
  // instead of waiting.
  tick_time past{};
  while (mq_node* n = mq_receive_time(box, &past)) {
    got.push_back(n->aux);
    mq_put(box, n);
  }
  EXPECT_EQ(got, (std::vector<intptr_t>{3, 1, 2}));

  // Mode 2 returns every pending node to the free list and leaves the new
  // node the only one pending.
  send_value(box, 10);
  send_value(box, 11);
  send_value(box, 12);
  mq_node* n = mq_get(box);
  n->aux = 99;
  // Of five nodes, three are pending, one is held as n and one is free.
  EXPECT_EQ(free_nodes(box), 1);
  mq_send(box, n, 2);
  // The three replaced nodes join the one that was free, which makes 4; n itself is now pending.
  EXPECT_EQ(free_nodes(box), 4);
  mq_node* r = mq_receive_time(box, &past);
  ASSERT_EQ(r, n);
  EXPECT_EQ(r->next, nullptr);
  EXPECT_EQ(mq_receive_time(box, &past), nullptr);
  mq_put(box, r);
  mq_destroy(box);
}

TEST(Mailbox, ModeTwoWakesAGetterWaitingForAFreeNode) {
  mq_box* box = mq_create(2, nullptr);
  send_value(box, 1);
  // One node is pending and this one is held, so the getter below has to wait.
  mq_node* last = mq_get(box);  // no free node left
  std::atomic<mq_node*> got{nullptr};
  std::thread getter([&] { got.store(mq_get(box)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  mq_send(box, last, 2);
  getter.join();
  EXPECT_NE(got.load(), nullptr);
  // The getter must receive the node that mode 2 displaced, since last is now the pending one.
  EXPECT_NE(got.load(), last);
  mq_destroy(box);
}

TEST(Mailbox, SeveralSendersAndReceiversLoseAndDuplicateNothing) {
  constexpr int kSenders = 4, kReceivers = 3, kEach = 20000;
  mq_box* box = mq_create(8, nullptr);
  ASSERT_NE(box, nullptr);
  // One counter for each value: sender s covers s * 20000 up to s * 20000 + 19999, so four senders
  // fill 0 to 79999 without overlap.
  std::vector<std::atomic<int>> seen(kSenders * kEach);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r)
    threads.emplace_back([&] {
      for (;;) {
        mq_node* n = mq_receive(box);
        // Read before mq_put, because a sender may reuse the node as soon as it is free.
        intptr_t v = n->aux;
        mq_put(box, n);
        if (v < 0) return;
        seen[size_t(v)].fetch_add(1, std::memory_order_relaxed);
      }
    });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) send_value(box, s * kEach + i);
    });
  for (auto& t : senders) t.join();
  // Each receiver stops after one negative value, so one is sent for each. The senders have been
  // joined by now and these are appended, so all real values are ahead in the queue.
  for (int r = 0; r < kReceivers; ++r) send_value(box, -1);
  for (auto& t : threads) t.join();
  int wrong = 0;
  for (auto& c : seen) wrong += c.load() != 1;
  EXPECT_EQ(wrong, 0);
  // Receivers put a node back before they return, the stop message included, so all eight must be
  // free again.
  EXPECT_EQ(free_nodes(box), 8);
  mq_destroy(box);
}

TEST(Mailbox, TimedReceiveWithAPastDeadline) {
  mq_box* box = mq_create(2, nullptr);
  tick_time past;
  time_cv2lbolt(0, &past);
  EXPECT_EQ(mq_receive_time(box, &past), nullptr);
  send_value(box, 5);
  mq_node* n = mq_receive_time(box, &past);
  // A pending node is delivered even though the deadline has passed; null means that the box was
  // empty.
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->aux, 5);
  mq_put(box, n);
  mq_destroy(box);
}

TEST(Mailbox, TimedReceiveWithAFutureDeadline) {
  intr_init();
  mq_box* box = mq_create(2, nullptr);
  tick_time when;
  // Nothing comes: null, once the deadline has passed.
  time_cv2lbolt(40, &when);
  EXPECT_EQ(mq_receive_time(box, &when), nullptr);
  EXPECT_EQ(time_isafter(&when), 1);

  // A node sent meanwhile ends the wait before a far deadline.
  time_cv2lbolt(30000, &when);
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    send_value(box, 42);
  });
  mq_node* n = mq_receive_time(box, &when);
  // Joined before the ASSERT, because leaving the test with a joinable thread would terminate the
  // process.
  sender.join();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->aux, 42);
  // The deadline still lies ahead, which shows that the arriving node ended the wait.
  EXPECT_EQ(time_isafter(&when), 0);
  mq_put(box, n);
  mq_destroy(box);
}

TEST(Mailbox, ABlockedReceiverWakesForEachSender) {
  mq_box* box = mq_create(4, nullptr);
  std::vector<intptr_t> got;
  std::thread receiver([&] {
    for (int i = 0; i < 3; ++i) {
      mq_node* n = mq_receive(box);
      got.push_back(n->aux);
      mq_put(box, n);
    }
  });
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    send_value(box, i);
  }
  receiver.join();
  // The vector has no lock: only the receiver writes it, and it is read here after the join.
  EXPECT_EQ(got, (std::vector<intptr_t>{0, 1, 2}));
  mq_destroy(box);
}

TEST(Mailbox, ANegativeCountIsReported) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(mq_create(-1, nullptr), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "assert_fail mqueue 232 loc (null)\n");
}
