#include "base/thread.h"

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <new>

#include "base/ktime.h"

namespace {

// The global static-init mutex. It is statically initialised so that a static
// mutex used before kivThreadInit (a test, an early log line) still finds it.
pthread_mutex_t g_static_init_mutex = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

extern "C" {

KivThread* kivThreadCreate(KivThreadFunc fn, void* arg) { return zel::thread_create_stack(fn, arg, 0); }

void* kivThreadWait(KivThread* thread) {
  if (!thread || !thread->thread) return nullptr;
  void* ret = nullptr;
  pthread_join(*thread->thread, &ret);
  return ret;
}

void kivThreadDelete(KivThread* thread) {
  if (!thread) return;
  std::free(thread->thread);
  std::free(thread);
}

void kivThreadExit(int code) {
  int* word = static_cast<int*>(std::malloc(sizeof(int)));
  if (word) *word = code;
  pthread_exit(word);
}

pthread_t kivThreadSelf(void) { return pthread_self(); }

void kivThreadInit(void) {
  // The global static-init mutex is initialised statically; nothing is left
  // to make here, and calling this again is harmless.
}

KivMutex* kivMutexNew(void) {
  auto* m = static_cast<KivMutex*>(std::malloc(sizeof(KivMutex)));
  if (!m) return nullptr;
  m->mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (!m->mutex) {
    std::free(m);
    return nullptr;
  }
  pthread_mutex_init(m->mutex, nullptr);
  return m;
}

KivMutex* kivMutexNewRecursive(void) {
  KivMutex* m = kivMutexNew();
  if (!m) return nullptr;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_destroy(m->mutex);
  pthread_mutex_init(m->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}

int kivMutexLock(KivMutex* mutex) {
  if (!mutex || !mutex->mutex) return EINVAL;
  return pthread_mutex_lock(mutex->mutex);
}

int kivMutexUnlock(KivMutex* mutex) {
  if (!mutex || !mutex->mutex) return EINVAL;
  return pthread_mutex_unlock(mutex->mutex);
}

void kivMutexDelete(KivMutex* mutex) {
  if (!mutex) return;
  if (mutex->mutex) {
    pthread_mutex_destroy(mutex->mutex);
    std::free(mutex->mutex);
  }
  std::free(mutex);
}

int kivMutexStaticInit(KivMutexStatic* slot) {
  if (slot->mutex) return 0;
  auto* m = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
  if (!m) return 1;
  pthread_mutex_init(m, nullptr);
  slot->mutex = m;
  return 0;
}

namespace {
// Takes the global mutex, makes the slot's mutex when missing, releases it.
int static_prepare(KivMutexStatic* slot) {
  int r = pthread_mutex_lock(&g_static_init_mutex);
  if (r != 0) return r;
  int made = kivMutexStaticInit(slot);
  int u = pthread_mutex_unlock(&g_static_init_mutex);
  return made != 0 ? made : u;
}
}  // namespace

int kivMutexStaticLock(KivMutexStatic* slot) {
  int r = static_prepare(slot);
  if (r != 0) return r;
  return pthread_mutex_lock(slot->mutex);
}

int kivMutexStaticUnlock(KivMutexStatic* slot) {
  int r = static_prepare(slot);
  if (r != 0) return r;
  return pthread_mutex_unlock(slot->mutex);
}

KivCond* kivCondNew(void) {
  auto* c = static_cast<KivCond*>(std::malloc(sizeof(KivCond)));
  if (!c) return nullptr;
  c->cond = static_cast<pthread_cond_t*>(std::malloc(sizeof(pthread_cond_t)));
  if (!c->cond) {
    std::free(c);
    return nullptr;
  }
  pthread_cond_init(c->cond, nullptr);
  return c;
}

void kivCondDelete(KivCond* cond) {
  if (!cond) return;
  if (cond->cond) {
    pthread_cond_destroy(cond->cond);
    std::free(cond->cond);
  }
  std::free(cond);
}

int kivCondSignal(KivCond* cond) { return pthread_cond_signal(cond->cond); }
int kivCondBroadcast(KivCond* cond) { return pthread_cond_broadcast(cond->cond); }
int kivCondWait(KivCond* cond, KivMutex* mutex) { return pthread_cond_wait(cond->cond, mutex->mutex); }

int kivCondTimedWait(KivCond* cond, KivMutex* mutex, int ms) {
  KivTime now;
  kivTimeNow(&now);
  timespec deadline = zel::cond_deadline(now, ms);
  if (deadline.tv_nsec < 0 || deadline.tv_nsec > 999999999) return EINVAL;
  return pthread_cond_timedwait(cond->cond, mutex->mutex, &deadline);
}

}  // extern "C"

namespace zel {

KivThread* thread_create_stack(KivThreadFunc fn, void* arg, size_t bytes) {
  if (bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    bytes *= 4;  // the sanitizers' frames are larger
#endif
    if (bytes < size_t(PTHREAD_STACK_MIN)) bytes = size_t(PTHREAD_STACK_MIN);
  }
  auto* t = static_cast<KivThread*>(std::malloc(sizeof(KivThread)));
  if (!t) return nullptr;
  t->thread = static_cast<pthread_t*>(std::malloc(sizeof(pthread_t)));
  if (!t->thread) {
    std::free(t);
    return nullptr;
  }
  int r;
  if (!bytes) {
    r = pthread_create(t->thread, nullptr, fn, arg);
  } else {
    pthread_attr_t attr;
    r = pthread_attr_init(&attr);
    if (r == 0) {
      pthread_attr_setstacksize(&attr, bytes);
      r = pthread_create(t->thread, &attr, fn, arg);
      pthread_attr_destroy(&attr);
    }
  }
  if (r != 0) {
    std::free(t->thread);
    std::free(t);
    return nullptr;
  }
  return t;
}

timespec cond_deadline(const KivTime& now, int ms) {
  // 64-bit arithmetic: (999 + 999) * 1,000,000 does not fit 32 bits.
  int64_t whole = ms / 1000;
  int64_t nsec = (int64_t(ms) - whole * 1000 + int64_t(now.milliseconds)) * 1000000;
  int64_t sec = int64_t(now.seconds) + whole;
  if (nsec > 999999999) {
    sec += 1;
    nsec %= 1000000000;
  }
  timespec ts{};
  ts.tv_sec = time_t(sec);
  ts.tv_nsec = long(nsec);
  return ts;
}

}  // namespace zel
