#include "base/timeout.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>

#include "base/queue.h"
#include "base/thread.h"

namespace {

constexpr int64_t kForever = 2147483647;

KivMutexStatic g_timer_lock = KIV_MUTEX_STATIC_INIT;  // guards the two below
KivQueue* g_requests;
KivThread* g_thread;

// The request that tells the timer thread to end (only timeout_shutdown).
KivTimeout g_stop;

void* timeout_thread(void* arg) {
  auto* requests = static_cast<KivQueue*>(arg);
  KivList* list = nullptr;  // owned by this thread alone
  int64_t wait = kForever;
  for (;;) {
    auto* req = static_cast<KivTimeout*>(kivQueueTimedGet(requests, int(wait)));
    if (req == &g_stop) break;
    if (req) {
      kivTimeFuture(req->interval, &req->due);
      list = kivListAdd(list, req);
    }
    KivTime now;
    kivTimeNow(&now);
    wait = kForever;
    list = zel::timeout_run_due(list, now, wait);
  }
  kivListDelete(list, 1);
  return nullptr;
}

}  // namespace

namespace zel {

KivList* timeout_run_due(KivList* list, const KivTime& now, int64_t& wait) {
  KivList* prev = nullptr;
  KivList* node = list;
  while (node) {
    auto* req = static_cast<KivTimeout*>(node->data);
    int64_t remaining = kivTimeDiff(&req->due, &now);
    if (remaining > 0) {
      wait = std::min(wait, remaining);
      prev = node;
      node = node->next;
      continue;
    }
    if (req->callback(req->data)) {
      wait = std::min<int64_t>(wait, req->interval);
      kivTimeFuture(req->interval, &req->due);
      prev = node;
      node = node->next;
      continue;
    }
    // Dropped: unlink and free it, then scan again from the first node with
    // the same now (already run requests are not due again yet).
    KivList* next = node->next;
    if (prev)
      prev->next = next;
    else
      list = next;
    std::free(req);
    std::free(node);
    prev = nullptr;
    node = list;
  }
  return list;
}

void timeout_shutdown() {
  KivThread* t;
  KivQueue* q;
  {
    KivStaticLock lock(&g_timer_lock);
    t = g_thread;
    q = g_requests;
    g_thread = nullptr;
    g_requests = nullptr;
  }
  if (!t) return;
  kivQueuePut(q, &g_stop);
  kivThreadWait(t);
  kivThreadDelete(t);
  kivQueueDelete(q, 1);
}

}  // namespace zel

extern "C" {

void kivTimeoutInit(void) {
  zel::KivStaticLock lock(&g_timer_lock);
  if (g_thread) return;
  if (!g_requests) g_requests = kivQueueNew();
  g_thread = kivThreadCreate(timeout_thread, g_requests);
  if (g_thread) pthread_setname_np(*g_thread->thread, "timeout");
}

int kivTimeoutAdd(uint32_t ms, KivTimeoutFunc callback, void* data) {
  auto* req = static_cast<KivTimeout*>(std::calloc(1, sizeof(KivTimeout)));
  if (!req) std::abort();
  req->interval = ms;
  req->callback = callback;
  req->data = data;
  KivQueue* q;
  {
    zel::KivStaticLock lock(&g_timer_lock);
    if (!g_thread) {
      if (!g_requests) g_requests = kivQueueNew();
      g_thread = kivThreadCreate(timeout_thread, g_requests);
    }
    q = g_requests;
  }
  kivQueuePut(q, req);
  return 0;
}

}  // extern "C"
