// The hand-over between threads: a first-in first-out queue of non-null item
// pointers under a mutex, with not-empty and not-full conditions and an
// optional capacity. An item in the queue belongs to the queue until a getter
// hands it to its receiver, which frees it. The queue mutex is the innermost
// lock of the library.
#pragma once

#include <stdint.h>

#include "base/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivQueueNode {
  struct KivQueueNode* next;
  void* item;
} KivQueueNode;

typedef struct KivQueue {
  KivMutex* mutex;
  KivCond* notEmpty;
  KivCond* notFull;
  KivQueueNode* head;
  int32_t capacity;  // -1: none
  KivQueueNode* tail;
  int32_t count;
  // Nodes kept for the next appends (no allocation per item), and items a
  // receiver gave back for its putter to reuse (see zel::queue_timed_take).
  KivQueueNode* spareNodes;
  int32_t spareNodeCount;
  KivQueueNode* spareItems;
  int32_t spareItemCount;
} KivQueue;

KivQueue* kivQueueNew(void);
KivQueue* kivQueueNewSize(int capacity);
// Appends; never blocks, ignores the capacity.
void kivQueuePut(KivQueue* queue, void* item);
// Appends when below capacity, else waits once up to ms for room; 1 when
// appended, 0 when the queue is still full.
int kivQueueTimedPut(KivQueue* queue, void* item, int ms);
// Waits until an item is present and removes it.
void* kivQueueGet(KivQueue* queue);
// Removes the head, waiting once up to ms for one; null when none came.
void* kivQueueTimedGet(KivQueue* queue, int ms);
void* kivQueueTryGet(KivQueue* queue);
void* kivQueuePeek(KivQueue* queue);
int kivQueueSize(KivQueue* queue);
int kivQueueSizeNoLock(KivQueue* queue);
void kivQueuePutNoLock(KivQueue* queue, void* item);
// Removes every item; with freeItems each is freed (an event made by
// kivEventNew is freed with what it owns, anything else with free()).
void kivQueueReset(KivQueue* queue, int freeItems);
void kivQueueDelete(KivQueue* queue, int freeItems);

#ifdef __cplusplus
}

namespace zel {
// Waits as kivQueueTimedGet does for an item (once, up to ms), then takes up
// to max items, in order, in the same hold, and signals not-full once when
// it took any. Before that, in the same hold, the `*spent` items in spent[]
// (records the receiver is done with, each freeable with free()) are kept
// for queue_timed_put_reuse, as many as the queue keeps; those it does not
// keep are left at the front of spent[] for the caller to free, *spent their
// number. *left receives the items still queued after the take (may be
// null). Returns the number of items taken (0 when none came).
int queue_timed_take(KivQueue* queue, int ms, void** items, int max, void** spent, int* nspent, int* left);
// kivQueueTimedPut; when the item went in, *reuse receives an item given
// back to the queue (null when none is kept).
int queue_timed_put_reuse(KivQueue* queue, void* item, int ms, void** reuse);
// True when match(item, arg) holds for an item anywhere in the queue; the
// items are looked at in one hold of the queue lock and none is taken.
bool queue_any(KivQueue* queue, bool (*match)(void* item, void* arg), void* arg);
}  // namespace zel
#endif
