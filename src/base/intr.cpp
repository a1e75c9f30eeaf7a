// The kernel-style layer: tick clock, memory, locks, spawning, rings, reports.
#include "base/intr.h"

#include "base/log.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// The platform mutex of a kernel-style mutex; a static one's is made on first
// use (under the global static-init mutex) by its first lock.
KivMutex* platform_of(shim_mutex* m) { return m->is_static ? &m->slot : m->mutex; }

// ---------------------------------------------------------------- tick clock

shim_mutex lbolt_lock = SHIM_MUTEX_STATIC_INIT;
std::atomic<uint64_t> clock_offset{0};

// Refreshes lbolt; lbolt_lock held.
void refresh_locked() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u +
                 clock_offset.load(std::memory_order_relaxed);
  __atomic_store_n(&lbolt.hi, uint32_t(now >> 32), __ATOMIC_RELAXED);
  __atomic_store_n(&lbolt.lo, uint32_t(now), __ATOMIC_RELAXED);
}

// Refreshes lbolt and returns the count.
uint64_t refresh() {
  mutex_enter(&lbolt_lock);
  refresh_locked();
  uint64_t now = uint64_t(lbolt.hi) << 32 | lbolt.lo;
  mutex_exit(&lbolt_lock);
  return now;
}

shim_mutex net_mutex = SHIM_MUTEX_STATIC_INIT;

struct SpawnArgs {
  proc_fn fn;
  void* arg;
  char name[16];  // the thread's name as the system shows it (15 characters)
};

// Nobody joins a spawned thread, so it detaches itself before its body runs:
// its stack goes back to the system when it ends.
void* spawn_trampoline(void* p) {
  SpawnArgs a = *static_cast<SpawnArgs*>(p);
  delete static_cast<SpawnArgs*>(p);
  pthread_detach(pthread_self());
  if (a.name[0]) pthread_setname_np(pthread_self(), a.name);
  return a.fn(a.arg);
}

// Free room and fill of a ring, from positions below n.
uint32_t ring_room(uint32_t n, uint32_t read, uint32_t write) {
  return uint32_t((uint64_t(read) + n - write - 1) % n);
}
uint32_t ring_fill(uint32_t n, uint32_t read, uint32_t write) {
  return uint32_t((uint64_t(write) + n - read) % n);
}

// Caps a wanted count to what a ring of n slots can ever hold.
int cap_want(const cq_ring* ring, int want) {
  int64_t most = int64_t(ring->size) - 1;
  return want > most ? int(most) : want;
}

// Wakes the other side after a move: its mutex is held only for the test of
// its waiting flag and the signal, and at most one signal goes out per pass of
// its waiting loop.
void ring_wake(KivMutex* mutex, KivCond* cond, int& waiting, int& count, int& seen) {
  kivMutexLock(mutex);
  if (waiting && count != seen) {
    seen = count;
    kivCondSignal(cond);
  }
  kivMutexUnlock(mutex);
}

const char* text_or_null(const char* s) { return s ? s : "(null)"; }

}  // namespace

extern "C" {

tick_time lbolt = {0, 0, 0};
uint32_t lbolt_hz = 0;
uint32_t us_per_tick = 0;

void intr_init(void) {
  lbolt_hz = 1000;
  us_per_tick = 1000;
}

void UpdateTime(void) { refresh(); }

void time_hires(tick_time* out) {
  uint64_t now = refresh();
  if (!out) return;
  out->hi = uint32_t(now >> 32);
  out->lo = uint32_t(now);
  out->subtick = 0;
}

void time_cv2lbolt(uint32_t ticks, tick_time* when) {
  uint64_t now = refresh();
  if (!when) {
    assert_fail("intr", 119, "when != NULL", nullptr);
    return;
  }
  uint32_t lo = uint32_t(now) + ticks;
  when->hi = uint32_t(now >> 32) + (lo < ticks ? 1u : 0u);
  when->lo = lo;
}

int time_isafter(const tick_time* when) {
  uint64_t now = refresh();
  if (!when) {
    assert_fail("intr", 139, "when != NULL", nullptr);
    return 1;  // a missing deadline counts as passed, so no wait loops forever
  }
  uint32_t hi = uint32_t(now >> 32), lo = uint32_t(now);
  if (hi != when->hi) return hi > when->hi ? 1 : 0;
  return lo >= when->lo ? 1 : 0;
}

int32_t time_usec_diff(const tick_time* first, const tick_time* last) {
  if (!first) assert_fail("intr", 64, "ts_first != NULL", nullptr);
  if (!last) assert_fail("intr", 65, "ts_last != NULL", nullptr);
  if (!first || !last) return 0;
  return int32_t((last->lo - first->lo) * us_per_tick);
}

int32_t time_diff(const tick_time* a, const tick_time* b) {
  if (!a || !b) return 0;
  return int32_t(a->lo - b->lo);
}

uint32_t time_cv2tick(uint32_t seconds, uint32_t microseconds) {
  // The tick count is kept in milliseconds whatever the rates say, so a clock
  // not yet set up by intr_init converts at the rates intr_init sets.
  uint32_t hz = lbolt_hz, us = us_per_tick;
  if (us == 0) {
    hz = 1000;
    us = 1000;
  }
  return seconds * hz + uint32_t((uint64_t(microseconds) + us - 1) / us);
}

void time_wake(void) {}
void time_unwake(void) {}

void* kmalloc(size_t size, int /*flags*/) { return std::malloc(size); }
void* kzalloc(size_t size, int /*flags*/) { return std::calloc(1, size); }
void kfree(void* p) { std::free(p); }
void kmemcheck(void) {}
void kmemavailprint(void) {}
void no_mem_exit(void) {}

void mutex_init(shim_mutex* m, const char* /*name*/) {
  m->mutex = kivMutexNew();
  m->slot = KivMutexStatic KIV_MUTEX_STATIC_INIT;
  m->is_static = 0;
}

void mutex_free(shim_mutex* m) {
  kivMutexDelete(m->mutex);
  m->mutex = nullptr;
}

void mutex_enter(shim_mutex* m) {
  if (m->is_static)
    kivMutexStaticLock(&m->slot);
  else
    kivMutexLock(m->mutex);
}

void mutex_exit(shim_mutex* m) {
  if (m->is_static)
    kivMutexStaticUnlock(&m->slot);
  else
    kivMutexUnlock(m->mutex);
}

void cv_init(shim_cv* cv, const char* /*name*/) { cv->cond = kivCondNew(); }

void cv_free(shim_cv* cv) {
  kivCondDelete(cv->cond);
  cv->cond = nullptr;
}

// The caller holds m, so a static m's mutex exists already.
void cv_wait(shim_cv* cv, shim_mutex* m) { kivCondWait(cv->cond, platform_of(m)); }

void cv_timed_wait(shim_cv* cv, shim_mutex* m, const tick_time* /*when*/) {
  kivCondTimedWait(cv->cond, platform_of(m), 1);
}

void cv_broadcast(shim_cv* cv) { kivCondBroadcast(cv->cond); }

void net_lock(void) { mutex_enter(&net_mutex); }
void net_unlock(void) { mutex_exit(&net_mutex); }

int proc_spawn(const char* name, proc_fn fn, void* arg, ...) {
  auto* a = new (std::nothrow) SpawnArgs{fn, arg, {}};
  if (!a) return -1;
  if (name) std::snprintf(a->name, sizeof a->name, "%s", name);
  KivThread* t = kivThreadCreate(spawn_trampoline, a);
  if (!t) {
    delete a;
    return -1;
  }
  kivThreadDelete(t);
  return 0;
}

// A spawned thread is detached and nobody collects its exit value, so it ends
// without one (kivThreadExit would leave a heap word behind).
void proc_exit(void) { pthread_exit(nullptr); }

cq_ring* cq_init(uint32_t n, int flags) {
  if (n == 0) return nullptr;  // a ring of no slots has no position to hold
  size_t bytes = sizeof(cq_ring) + (size_t(n) + 1) * sizeof(cq_slot);
  void* mem = kzalloc(bytes, flags);
  if (!mem) return nullptr;
  auto* ring = new (mem) cq_ring{};
  ring->size = n;
  ring->slots = reinterpret_cast<cq_slot*>(ring + 1);
  ring->prod_cond = kivCondNew();
  ring->prod_mutex = kivMutexNew();
  ring->cons_cond = kivCondNew();
  ring->cons_mutex = kivMutexNew();
  if (!ring->prod_cond || !ring->prod_mutex || !ring->cons_cond || !ring->cons_mutex) {
    cq_free(ring);
    return nullptr;
  }
  return ring;
}

void cq_free(cq_ring* ring) {
  if (!ring) return;
  kivCondDelete(ring->prod_cond);
  kivMutexDelete(ring->prod_mutex);
  kivCondDelete(ring->cons_cond);
  kivMutexDelete(ring->cons_mutex);
  ring->~cq_ring();
  kfree(ring);
}

int cq_wait_producer(cq_ring* ring, int want) {
  const uint32_t n = ring->size;
  want = cap_want(ring, want);
  const uint32_t w = ring->write.load(std::memory_order_relaxed);
  int64_t room = ring_room(n, ring->read.load(std::memory_order_acquire), w);
  if (room >= want) return int(room);
  kivMutexLock(ring->prod_mutex);
  ring->prod_waiting = 1;
  for (;;) {
    ++ring->prod_wait_count;
    room = ring_room(n, ring->read.load(std::memory_order_acquire), w);
    if (room >= want) break;
    kivCondWait(ring->prod_cond, ring->prod_mutex);
  }
  ring->prod_waiting = 0;
  ring->prod_wait_seen = ring->prod_wait_count;
  kivMutexUnlock(ring->prod_mutex);
  return int(room);
}

void cq_produced(cq_ring* ring, int k) {
  const uint32_t n = ring->size;
  uint32_t w = ring->write.load(std::memory_order_relaxed);
  ring->write.store(uint32_t((uint64_t(w) + uint32_t(k)) % n), std::memory_order_release);
  if (k != 0)
    ring_wake(ring->cons_mutex, ring->cons_cond, ring->cons_waiting, ring->cons_wait_count,
              ring->cons_wait_seen);
}

int cq_wait_consumer(cq_ring* ring, int want) {
  const uint32_t n = ring->size;
  want = cap_want(ring, want);
  const uint32_t r = ring->read.load(std::memory_order_relaxed);
  int64_t fill = ring_fill(n, r, ring->write.load(std::memory_order_acquire));
  if (fill >= want) return int(fill);
  kivMutexLock(ring->cons_mutex);
  ring->cons_waiting = 1;
  for (;;) {
    ++ring->cons_wait_count;
    fill = ring_fill(n, r, ring->write.load(std::memory_order_acquire));
    if (fill >= want) break;
    kivCondWait(ring->cons_cond, ring->cons_mutex);
  }
  ring->cons_waiting = 0;
  ring->cons_wait_seen = ring->cons_wait_count;
  kivMutexUnlock(ring->cons_mutex);
  return int(fill);
}

void cq_consumed(cq_ring* ring, int k) {
  const uint32_t n = ring->size;
  uint32_t r = ring->read.load(std::memory_order_relaxed);
  ring->read.store(uint32_t((uint64_t(r) + uint32_t(k)) % n), std::memory_order_release);
  if (k != 0)
    ring_wake(ring->prod_mutex, ring->prod_cond, ring->prod_waiting, ring->prod_wait_count,
              ring->prod_wait_seen);
}

void assert_fail(const char* file, int line, const char* expression, const char* message) {
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "assert_fail %s %d %s %s", text_or_null(file), line,
         text_or_null(expression), text_or_null(message));
  std::printf("assert_fail %s %d %s %s\n", text_or_null(file), line, text_or_null(expression),
              text_or_null(message));
  std::fflush(stdout);
}

void(assert)(int value) {
  if (value) return;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "assert ");
  std::printf("assert ? \n");
  std::fflush(stdout);
}

int min(int a, int b) { return a < b ? a : b; }
int max(int a, int b) { return a > b ? a : b; }
int(MIN)(int a, int b) { return a < b ? a : b; }

}  // extern "C"

namespace zel {
void intr_set_clock_offset(uint64_t offset_ms) {
  clock_offset.store(offset_ms, std::memory_order_relaxed);
}
}  // namespace zel
