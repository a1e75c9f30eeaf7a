#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/common.h"
#include "base/kstring.h"
#include "base/ktime.h"
#include "base/thread.h"

namespace {

// The masks are read without the lock on every call; relaxed atomics keep
// those reads plain loads while a change is made from another thread.
std::atomic<int> g_level_mask{0};
std::atomic<int> g_domain_mask{0};

KivMutexStatic g_log_lock = KIV_MUTEX_STATIC_INIT;  // guards the two below
FILE* g_log_file;
KivTime g_start;

const char* domain_name(int domain) {
  switch (domain) {
    case KIV_LOG_SESSION: return "SESSION";
    case KIV_LOG_NETWORK: return "NETWORK";
    case KIV_LOG_INPUT: return "INPUT";
    case KIV_LOG_RENDER: return "RENDER";
    case KIV_LOG_MULTIMEDIA: return "MULTIMEDIA";
    case KIV_LOG_AUDIO: return "AUDIO";
    case KIV_LOG_DISPLAY: return "DISPLAY";
    case KIV_LOG_SMARTCARD: return "SMARTCARD";
    case KIV_LOG_SERIAL: return "SERIAL";
    case KIV_LOG_USB: return "USB";
    case KIV_LOG_KIRU_CHANNEL: return "KIRU CHANNEL";
    case KIV_LOG_DEVICE: return "DEVICE";
    default: return "GENERAL";
  }
}

// Writes the prefix with the thread id at its full width (pthread_t is wider
// than an int on 64-bit systems). Called with the log lock held.
void write_prefix(const char* name, pthread_t self) {
  int32_t elapsed = kivTimeLapse(&g_start);
  std::fprintf(g_log_file, "%s\t(%lx/%d.%03d): ", name, static_cast<unsigned long>(self), elapsed / 1000,
               elapsed % 1000);
}

}  // namespace

extern "C" {

void kivLoggingInit(int levelMask, const char* name) {
  g_level_mask.store(levelMask, std::memory_order_relaxed);
  FILE* f = nullptr;
  if (name) {
    KivString* path = kivStringNew(nullptr);
    if (!kivCommonIsPath(name)) kivCommonGetUserDir(path);
    kivStringAppend(path, name);
    f = std::fopen(kivStringGetStr(path), "w+");
    kivStringDelete(path);
  }
  zel::KivStaticLock lock(&g_log_lock);
  // No writer uses the old stream while it is replaced and closed.
  if (g_log_file) std::fclose(g_log_file);
  g_log_file = f;
  kivTimeNow(&g_start);
}

void kivLoggingSetLevel(int mask) { g_level_mask.store(mask, std::memory_order_relaxed); }
int kivLoggingGetLevel(void) { return g_level_mask.load(std::memory_order_relaxed); }
void kivLoggingSetDomains(int mask) { g_domain_mask.store(mask, std::memory_order_relaxed); }

void kivLog(int domain, int level, const char* format, ...) {
  if (!(level & g_level_mask.load(std::memory_order_relaxed))) return;
  if (!(domain & g_domain_mask.load(std::memory_order_relaxed))) return;
  pthread_t self = kivThreadSelf();
  size_t n = format ? std::strlen(format) : 0;
  zel::KivStaticLock lock(&g_log_lock);
  // The file is checked under the lock: logging may be set up again meanwhile.
  if (!g_log_file) return;
  write_prefix(domain_name(domain), self);
  if (format) {
    va_list ap;
    va_start(ap, format);
    std::vfprintf(g_log_file, format, ap);
    va_end(ap);
  }
  if (n == 0 || format[n - 1] != '\n') std::fputc('\n', g_log_file);
  std::fflush(g_log_file);
}

void kivLogError(int domain) {
  int err = errno;
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  kivLog(domain, KIV_LOG_WARNING, "%s", text);
}

int kivLoggingTranslateLevel(int n) {
  switch (n) {
    case 1: return KIV_LOG_CRITICAL;
    case 2: return KIV_LOG_CRITICAL | KIV_LOG_WARNING;
    case 3: return KIV_LOG_CRITICAL | KIV_LOG_WARNING | KIV_LOG_INFO;
    default: return 0;
  }
}

void kivLoggingHandler(const char*, int level, const char* message, void*) {
  if (!(level & g_level_mask.load(std::memory_order_relaxed))) return;
  pthread_t self = kivThreadSelf();
  zel::KivStaticLock lock(&g_log_lock);
  if (!g_log_file) return;
  write_prefix("GTK+", self);
  std::fprintf(g_log_file, "%s\n", message ? message : "");
  std::fflush(g_log_file);
}

}  // extern "C"
