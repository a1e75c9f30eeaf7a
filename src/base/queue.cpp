#include "base/queue.h"

#include <cstdlib>

#include "base/event.h"

namespace {

// Appends without locking or signalling.
void append(KivQueue* q, void* item) {
  auto* node = static_cast<KivQueueNode*>(std::malloc(sizeof(KivQueueNode)));
  if (!node) std::abort();  // the containers treat the heap as unbounded
  node->next = nullptr;
  node->item = item;
  if (q->tail)
    q->tail->next = node;
  else
    q->head = node;
  q->tail = node;
  ++q->count;
}

// Unlinks the head (the queue is not empty) and returns its item.
void* take_head(KivQueue* q) {
  KivQueueNode* node = q->head;
  q->head = node->next;
  if (!q->head) q->tail = nullptr;
  --q->count;
  void* item = node->item;
  std::free(node);
  return item;
}

void free_item(void* item) {
  // Events carry data of their own (smart-card texts): free them as events.
  if (!zel::event_free_if_known(item)) std::free(item);
}

}  // namespace

extern "C" {

KivQueue* kivQueueNewSize(int capacity) {
  auto* q = static_cast<KivQueue*>(std::calloc(1, sizeof(KivQueue)));
  if (!q) std::abort();
  q->mutex = kivMutexNew();
  q->notEmpty = kivCondNew();
  q->notFull = kivCondNew();
  if (!q->mutex || !q->notEmpty || !q->notFull) std::abort();
  q->capacity = capacity;
  return q;
}

KivQueue* kivQueueNew(void) { return kivQueueNewSize(-1); }

void kivQueuePut(KivQueue* queue, void* item) {
  zel::KivLock lock(queue->mutex);
  append(queue, item);
  kivCondSignal(queue->notEmpty);
}

int kivQueueTimedPut(KivQueue* queue, void* item, int ms) {
  zel::KivLock lock(queue->mutex);
  if (!(queue->count < queue->capacity)) {
    kivCondTimedWait(queue->notFull, queue->mutex, ms);
    if (!(queue->count < queue->capacity)) return 0;
  }
  append(queue, item);
  kivCondSignal(queue->notEmpty);
  return 1;
}

void* kivQueueGet(KivQueue* queue) {
  zel::KivLock lock(queue->mutex);
  while (!queue->head) kivCondWait(queue->notEmpty, queue->mutex);
  return take_head(queue);
}

void* kivQueueTimedGet(KivQueue* queue, int ms) {
  zel::KivLock lock(queue->mutex);
  if (!queue->head) {
    kivCondTimedWait(queue->notEmpty, queue->mutex, ms);
    if (!queue->head) return nullptr;
  }
  void* item = take_head(queue);
  kivCondSignal(queue->notFull);
  return item;
}

void* kivQueueTryGet(KivQueue* queue) {
  zel::KivLock lock(queue->mutex);
  return queue->head ? take_head(queue) : nullptr;
}

void* kivQueuePeek(KivQueue* queue) {
  zel::KivLock lock(queue->mutex);
  return queue->head ? queue->head->item : nullptr;
}

int kivQueueSize(KivQueue* queue) {
  zel::KivLock lock(queue->mutex);
  return queue->count;
}

int kivQueueSizeNoLock(KivQueue* queue) { return queue->count; }

void kivQueuePutNoLock(KivQueue* queue, void* item) { append(queue, item); }

void kivQueueReset(KivQueue* queue, int freeItems) {
  KivQueueNode* chain;
  {
    zel::KivLock lock(queue->mutex);
    chain = queue->head;
    queue->head = queue->tail = nullptr;
    queue->count = 0;
  }
  // Items are freed outside the queue lock (nothing is taken under it).
  while (chain) {
    KivQueueNode* next = chain->next;
    if (freeItems && chain->item) free_item(chain->item);
    std::free(chain);
    chain = next;
  }
}

void kivQueueDelete(KivQueue* queue, int freeItems) {
  if (!queue) return;
  for (;;) {
    void* item = nullptr;
    bool had = false;
    {
      zel::KivLock lock(queue->mutex);
      if (queue->head) {
        had = true;
        item = take_head(queue);
      }
    }
    if (!had) break;
    if (freeItems && item) free_item(item);
  }
  kivMutexDelete(queue->mutex);
  kivCondDelete(queue->notEmpty);
  kivCondDelete(queue->notFull);
  std::free(queue);
}

}  // extern "C"
