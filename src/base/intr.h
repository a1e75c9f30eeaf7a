// The kernel-style layer: a millisecond tick clock, heap allocation, mutexes
// and condition variables with kernel-style names, single-producer
// single-consumer ring queues, thread spawning, the global net lock and a
// non-fatal assertion report. The device-redirection code, the command cache
// and the whole media side are written on it. The mailboxes live in
// base/mqueue.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/thread.h"

extern "C" {

// ---------------------------------------------------------------- tick clock

// A point on the tick clock: high word of the tick count, low word, subtick
// (always 0).
struct tick_time {
  uint32_t hi;
  uint32_t lo;
  uint32_t subtick;
};

// The tick count, refreshed from the monotonic clock in milliseconds by every
// time_* call that reads the clock. Its first two words are the high and low
// words of the count, so its address may be passed wherever a tick_time is
// expected. Other threads read it without the lock: use lbolt_low().
extern tick_time lbolt;
extern uint32_t lbolt_hz;     // ticks per second, 1000 after intr_init, 0 before
extern uint32_t us_per_tick;  // microseconds per tick, 1000 after intr_init, 0 before

void intr_init(void);
void UpdateTime(void);
void time_hires(tick_time* out);
void time_cv2lbolt(uint32_t ticks, tick_time* when);
int time_isafter(const tick_time* when);
int32_t time_usec_diff(const tick_time* first, const tick_time* last);
int32_t time_diff(const tick_time* a, const tick_time* b);
uint32_t time_cv2tick(uint32_t seconds, uint32_t microseconds);
void time_wake(void);
void time_unwake(void);

// -------------------------------------------------------------------- memory

void* kmalloc(size_t size, int flags);
void* kzalloc(size_t size, int flags);
void kfree(void* p);
void kmemcheck(void);
void kmemavailprint(void);
void no_mem_exit(void);

// ---------------------------------------------------------------------- locks

// A kernel-style mutex. An ordinary one is made by mutex_init; a static one is
// defined in static storage as SHIM_MUTEX_STATIC_INIT and its platform mutex
// is made on first use.
struct shim_mutex {
  KivMutex* mutex;      // an ordinary mutex's own, null for a static one
  KivMutexStatic slot;  // a static one's, made on first use
  int is_static;        // non-zero for a static mutex
};
#define SHIM_MUTEX_STATIC_INIT {nullptr, KIV_MUTEX_STATIC_INIT, 1}

struct shim_cv {
  KivCond* cond;
};

void mutex_init(shim_mutex* m, const char* name);
void mutex_free(shim_mutex* m);
void mutex_enter(shim_mutex* m);
void mutex_exit(shim_mutex* m);
void cv_init(shim_cv* cv, const char* name);
void cv_free(shim_cv* cv);
void cv_wait(shim_cv* cv, shim_mutex* m);
// Waits at most 1 ms (when is not used); callers loop on time_isafter.
void cv_timed_wait(shim_cv* cv, shim_mutex* m, const tick_time* when);
void cv_broadcast(shim_cv* cv);

// The global net lock of the render path; kivNetLock/kivNetUnlock take this
// same lock. It comes before every other shared lock of the library.
void net_lock(void);
void net_unlock(void);

// -------------------------------------------------------------------- threads

typedef KivThreadFunc proc_fn;
// Starts fn(arg) on a detached thread; the name and any further arguments
// (stack size, priority, flags) are ignored. 0, or -1 when no thread starts.
int proc_spawn(const char* name, proc_fn fn, void* arg, ...);
// Ends the calling thread.
void proc_exit(void);

// ---------------------------------------------------------------------- rings

// One ring slot; what msg and type mean belongs to the ring's users.
struct cq_slot {
  void* msg;
  intptr_t type;
};

// A single-producer single-consumer ring of n slots holding at most n - 1
// entries. The producer alone moves the write position and the consumer alone
// the read position; each reads the other's position without a lock, with
// acquire/release ordering so the slot contents travel with the position.
// The waiting fields of each side are touched only under that side's mutex.
struct cq_ring {
  uint32_t size;
  std::atomic<uint32_t> read;
  std::atomic<uint32_t> write;
  int prod_waiting, prod_wait_count, prod_wait_seen;
  int cons_waiting, cons_wait_count, cons_wait_seen;
  KivCond* prod_cond;
  KivMutex* prod_mutex;
  KivCond* cons_cond;
  KivMutex* cons_mutex;
  cq_slot* slots;  // size + 1 slots, right after the header
};

// A new ring of n slots; null when n is 0 or memory runs out.
cq_ring* cq_init(uint32_t n, int flags);
// Frees a ring that nobody uses any more (null is ignored).
void cq_free(cq_ring* ring);
int cq_wait_producer(cq_ring* ring, int want);
void cq_produced(cq_ring* ring, int k);
int cq_wait_consumer(cq_ring* ring, int want);
void cq_consumed(cq_ring* ring, int k);

// ----------------------------------------------------------- reports, helpers

void assert_fail(const char* file, int line, const char* expression, const char* message);
// (Parenthesised so that the C library's assert macro leaves it alone.)
void(assert)(int value);
int min(int a, int b);
int max(int a, int b);
int(MIN)(int a, int b);

}  // extern "C"

// The low word of the tick count as last refreshed, read without the lock.
inline uint32_t lbolt_low() { return __atomic_load_n(&lbolt.lo, __ATOMIC_RELAXED); }

// The slot the producer fills next and the slot the consumer reads next.
inline cq_slot* cq_write_slot(cq_ring* ring) {
  return &ring->slots[ring->write.load(std::memory_order_relaxed)];
}
inline cq_slot* cq_read_slot(cq_ring* ring) {
  return &ring->slots[ring->read.load(std::memory_order_relaxed)];
}

namespace zel {
// Moves the tick clock by offset milliseconds (tests place it near the wrap of
// the low word).
void intr_set_clock_offset(uint64_t offset_ms);
}  // namespace zel
