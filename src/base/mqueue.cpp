// Fixed-pool message mailboxes.
#include "base/mqueue.h"

namespace {

// Unlinks the first pending node; box mutex held, list not empty.
mq_node* take_pending(mq_box* box) {
  mq_node* node = box->pending_first;
  box->pending_first = node->next;
  if (!box->pending_first) box->pending_last = nullptr;
  node->next = nullptr;
  return node;
}

// Marks a receiver about to wait; box mutex held. A sender clears the flag
// and broadcasts, so every receiver waiting then wakes and re-checks.
void receiver_waits(mq_box* box) {
  box->recv_waiting = 1;
  ++box->receivers_waiting;
}

void receiver_woke(mq_box* box) { --box->receivers_waiting; }

}  // namespace

extern "C" {

mq_box* mq_create(int count, mq_node_init init, ...) {
  auto* box = static_cast<mq_box*>(count >= 0 ? kzalloc(sizeof(mq_box), 0) : nullptr);
  mq_node* nodes = nullptr;
  if (box && count > 0) nodes = static_cast<mq_node*>(kzalloc(size_t(count) * sizeof(mq_node), 0));
  if (!box || (count > 0 && !nodes)) {
    assert_fail("mqueue", 232, "loc", nullptr);
    kfree(box);
    return nullptr;
  }
  mutex_init(&box->mutex, "mq_mutex");
  cv_init(&box->recv_cv, "mq_full");
  cv_init(&box->get_cv, "mq_empty");
  if (!box->mutex.mutex || !box->recv_cv.cond || !box->get_cv.cond) {
    assert_fail("mqueue", 232, "loc", nullptr);
    mutex_free(&box->mutex);
    cv_free(&box->recv_cv);
    cv_free(&box->get_cv);
    kfree(nodes);
    kfree(box);
    return nullptr;
  }
  box->count = count;
  box->nodes = nodes;
  for (int i = count - 1; i >= 0; --i) {
    if (init) init(&nodes[i]);
    nodes[i].next = box->free_first;
    box->free_first = &nodes[i];
  }
  return box;
}

void mq_destroy(mq_box* box) {
  if (!box) return;
  mutex_free(&box->mutex);
  cv_free(&box->recv_cv);
  cv_free(&box->get_cv);
  kfree(box->nodes);
  kfree(box);
}

mq_node* mq_get(mq_box* box) {
  mutex_enter(&box->mutex);
  while (!box->free_first) {
    box->get_waiting = 1;
    ++box->getters_waiting;
    cv_wait(&box->get_cv, &box->mutex);
    --box->getters_waiting;
  }
  mq_node* node = box->free_first;
  box->free_first = node->next;
  node->next = nullptr;
  mutex_exit(&box->mutex);
  return node;
}

void mq_put(mq_box* box, mq_node* node) {
  mutex_enter(&box->mutex);
  node->next = box->free_first;
  box->free_first = node;
  bool wake = box->get_waiting;
  box->get_waiting = 0;
  mutex_exit(&box->mutex);
  if (wake) cv_broadcast(&box->get_cv);
}

void mq_send(mq_box* box, mq_node* node, int mode) {
  bool wake_getters = false;
  mutex_enter(&box->mutex);
  if (mode == 0) {
    node->next = nullptr;
    if (box->pending_last)
      box->pending_last->next = node;
    else
      box->pending_first = node;
    box->pending_last = node;
  } else if (mode == 2) {
    while (box->pending_first) {
      mq_node* old = take_pending(box);
      old->next = box->free_first;
      box->free_first = old;
      wake_getters = true;
    }
    node->next = nullptr;
    box->pending_first = box->pending_last = node;
    wake_getters = wake_getters && box->get_waiting;
    if (wake_getters) box->get_waiting = 0;
  } else {
    node->next = box->pending_first;
    box->pending_first = node;
    if (!box->pending_last) box->pending_last = node;
  }
  bool wake_receivers = box->recv_waiting;
  box->recv_waiting = 0;
  mutex_exit(&box->mutex);
  if (wake_getters) cv_broadcast(&box->get_cv);
  if (wake_receivers) cv_broadcast(&box->recv_cv);
}

mq_node* mq_receive(mq_box* box) {
  mutex_enter(&box->mutex);
  while (!box->pending_first) {
    receiver_waits(box);
    cv_wait(&box->recv_cv, &box->mutex);
    receiver_woke(box);
  }
  mq_node* node = take_pending(box);
  mutex_exit(&box->mutex);
  return node;
}

mq_node* mq_receive_time(mq_box* box, const tick_time* when) {
  mutex_enter(&box->mutex);
  while (!box->pending_first && !time_isafter(when)) {
    receiver_waits(box);
    time_wake();
    cv_timed_wait(&box->recv_cv, &box->mutex, when);
    time_unwake();
    receiver_woke(box);
  }
  mq_node* node = box->pending_first ? take_pending(box) : nullptr;
  mutex_exit(&box->mutex);
  return node;
}

}  // extern "C"
