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
#endif
