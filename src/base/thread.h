// Threads, mutexes and condition variables over POSIX threads.
//
// Every thread of the library is started with kivThreadCreate and every lock
// is a KivMutex or a KivMutexStatic. A static mutex is one pointer-sized word
// in static storage, null until its first lock or unlock creates the mutex
// (under the global static-init mutex, so two threads racing on a fresh slot
// create it once); it has the layout of a KivMutex record, so kivMutexLock and
// kivMutexUnlock accept its address once it exists.
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivThread {
  pthread_t* thread;
} KivThread;

typedef struct KivMutex {
  pthread_mutex_t* mutex;
} KivMutex;

typedef struct KivCond {
  pthread_cond_t* cond;
} KivCond;

// A mutex in static storage: `static KivMutexStatic lock = KIV_MUTEX_STATIC_INIT;`
typedef KivMutex KivMutexStatic;
#define KIV_MUTEX_STATIC_INIT {0}

typedef void* (*KivThreadFunc)(void* arg);

// Starts a joinable thread running fn(arg); null when the platform refuses.
KivThread* kivThreadCreate(KivThreadFunc fn, void* arg);
// Joins the thread and returns its exit value.
void* kivThreadWait(KivThread* thread);
// Frees the handle only (neither joins nor detaches); null is ignored.
void kivThreadDelete(KivThread* thread);
// Ends the calling thread; its exit value is a new heap word holding code.
void kivThreadExit(int code);
// The platform identifier of the calling thread.
pthread_t kivThreadSelf(void);
// Makes the global static-init mutex (safe to call more than once).
void kivThreadInit(void);

KivMutex* kivMutexNew(void);
// A mutex the thread holding it may lock again (each lock needs its unlock).
KivMutex* kivMutexNewRecursive(void);
int kivMutexLock(KivMutex* mutex);
int kivMutexUnlock(KivMutex* mutex);
void kivMutexDelete(KivMutex* mutex);

int kivMutexStaticInit(KivMutexStatic* slot);
int kivMutexStaticLock(KivMutexStatic* slot);
int kivMutexStaticUnlock(KivMutexStatic* slot);

KivCond* kivCondNew(void);
void kivCondDelete(KivCond* cond);
int kivCondSignal(KivCond* cond);
int kivCondBroadcast(KivCond* cond);
int kivCondWait(KivCond* cond, KivMutex* mutex);
// Waits with mutex held until signalled or ms milliseconds (realtime clock)
// have passed; 0 when signalled, ETIMEDOUT (or EINVAL for a deadline the
// platform refuses) otherwise.
int kivCondTimedWait(KivCond* cond, KivMutex* mutex, int ms);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>
#include <ctime>

struct KivTime;

namespace zel {

// Scoped lock over a KivMutex (or the address of a created KivMutexStatic).
class KivLock {
 public:
  explicit KivLock(KivMutex* m) : m_(m) { kivMutexLock(m_); }
  ~KivLock() { kivMutexUnlock(m_); }
  KivLock(const KivLock&) = delete;
  KivLock& operator=(const KivLock&) = delete;

 private:
  KivMutex* m_;
};

// Scoped lock over a static mutex (created on first use).
class KivStaticLock {
 public:
  explicit KivStaticLock(KivMutexStatic* s) : s_(s) { kivMutexStaticLock(s_); }
  ~KivStaticLock() { kivMutexStaticUnlock(s_); }
  KivStaticLock(const KivStaticLock&) = delete;
  KivStaticLock& operator=(const KivStaticLock&) = delete;

 private:
  KivMutexStatic* s_;
};

// As kivThreadCreate with a stack of the given size (grown under the
// sanitizers; 0: the platform's default): for threads that can be many at
// once and need little stack.
KivThread* thread_create_stack(KivThreadFunc fn, void* arg, size_t bytes);

// The absolute realtime deadline kivCondTimedWait uses for a wait of ms
// milliseconds starting at now (the sub-millisecond part of now dropped).
timespec cond_deadline(const KivTime& now, int ms);

}  // namespace zel
#endif
