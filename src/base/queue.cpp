#include "base/queue.h"

#include <cstdlib>

#include "base/event.h"

namespace {

// Spare nodes and given-back items a queue keeps at most.
constexpr int kSpareNodes = 64;
constexpr int kSpareItems = 32;

KivQueueNode* new_node(KivQueue* q) {
  if (KivQueueNode* node = q->spareNodes) {
    q->spareNodes = node->next;
    --q->spareNodeCount;
    return node;
  }
  auto* node = static_cast<KivQueueNode*>(std::malloc(sizeof(KivQueueNode)));
  if (!node) std::abort();  // the containers treat the heap as unbounded
  return node;
}

void drop_node(KivQueue* q, KivQueueNode* node) {
  if (q->spareNodeCount >= kSpareNodes) {
    std::free(node);
    return;
  }
  node->next = q->spareNodes;
  q->spareNodes = node;
  ++q->spareNodeCount;
}

void free_chain(KivQueueNode* chain, bool items) {
  while (chain) {
    KivQueueNode* next = chain->next;
    if (items) std::free(chain->item);
    std::free(chain);
    chain = next;
  }
}

// Appends without locking or signalling.
void append(KivQueue* q, void* item) {
  KivQueueNode* node = new_node(q);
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
  drop_node(q, node);
  return item;
}

// kivQueueTimedPut; with reuse, takes a given-back item once appended.
int timed_put(KivQueue* q, void* item, int ms, void** reuse) {
  zel::KivLock lock(q->mutex);
  if (!(q->count < q->capacity)) {
    kivCondTimedWait(q->notFull, q->mutex, ms);
    if (!(q->count < q->capacity)) return 0;
  }
  append(q, item);
  kivCondSignal(q->notEmpty);
  if (reuse && q->spareItems) {
    KivQueueNode* node = q->spareItems;
    q->spareItems = node->next;
    --q->spareItemCount;
    *reuse = node->item;
    drop_node(q, node);
  }
  return 1;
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

int kivQueueTimedPut(KivQueue* queue, void* item, int ms) { return timed_put(queue, item, ms, nullptr); }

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
  free_chain(queue->spareNodes, false);
  free_chain(queue->spareItems, true);
  kivMutexDelete(queue->mutex);
  kivCondDelete(queue->notEmpty);
  kivCondDelete(queue->notFull);
  std::free(queue);
}

}  // extern "C"

namespace zel {

int queue_timed_take(KivQueue* queue, int ms, void** items, int max, void** spent, int* nspent, int* left) {
  int kept = 0, taken = 0;
  const int given = spent && nspent ? *nspent : 0;
  {
    KivLock lock(queue->mutex);
    for (; kept < given && queue->spareItemCount < kSpareItems; ++kept) {
      KivQueueNode* node = new_node(queue);
      node->item = spent[kept];
      node->next = queue->spareItems;
      queue->spareItems = node;
      ++queue->spareItemCount;
    }
    if (!queue->head && max > 0) kivCondTimedWait(queue->notEmpty, queue->mutex, ms);
    while (taken < max && queue->head) items[taken++] = take_head(queue);
    if (taken > 0) kivCondSignal(queue->notFull);
    if (left) *left = queue->count;
  }
  if (given > 0) {
    for (int k = kept; k < given; ++k) spent[k - kept] = spent[k];
    *nspent = given - kept;
  }
  return taken;
}

int queue_timed_put_reuse(KivQueue* queue, void* item, int ms, void** reuse) {
  *reuse = nullptr;
  return timed_put(queue, item, ms, reuse);
}

bool queue_any(KivQueue* queue, bool (*match)(void* item, void* arg), void* arg) {
  KivLock lock(queue->mutex);
  for (KivQueueNode* n = queue->head; n; n = n->next)
    if (match(n->item, arg)) return true;
  return false;
}

}  // namespace zel
