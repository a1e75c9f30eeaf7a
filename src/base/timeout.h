// One-shot and repeating timer requests served by the one timer thread.
// A request belongs to the timer thread once queued; a callback returning
// non-zero runs again one interval after it returned, one returning 0 is
// dropped (and its request freed).
#pragma once

#include <stdint.h>

#include "base/ktime.h"
#include "base/list.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*KivTimeoutFunc)(void* data);

typedef struct KivTimeout {
  KivTime due;  // set by the timer thread
  uint32_t interval;
  KivTimeoutFunc callback;
  void* data;
} KivTimeout;

// Makes the request queue and starts the timer thread (once; later calls do
// nothing).
void kivTimeoutInit(void);
// Queues a request; the callback first runs about ms milliseconds after the
// timer thread takes it. Starts the timer thread when it is not running yet.
int kivTimeoutAdd(uint32_t ms, KivTimeoutFunc callback, void* data);

#ifdef __cplusplus
}

namespace zel {
// One scan of the timer list at `now` (the timer thread's step): runs every due
// callback, reschedules or drops it, and lowers `wait` to the time until the
// next due request. Returns the (possibly new) first node.
KivList* timeout_run_due(KivList* list, const KivTime& now, int64_t& wait);
// Stops and joins the timer thread, dropping pending requests unrun (tests).
void timeout_shutdown();
}  // namespace zel
#endif
