/*
 * Reads the wall clock through gettimeofday and does arithmetic on the split values. Deadlines are
 * built by time_add_ms and tested by time_is_after, which compares field by field; lapses go
 * through the diff functions, which reduce to one signed 32-bit number. Setting the system clock
 * shifts both kinds of result.
 */
#include "base/ktime.h"

#include <sys/time.h>

namespace zel {

KivTime time_add_ms(const KivTime& t, uint32_t ms) {
  // The 64-bit sum cannot overflow for a large ms. Adding 250 to 10 s 900 ms totals 1150, giving
  // 11 s 150 ms.
  uint64_t total = uint64_t(t.milliseconds) + ms;
  KivTime r;
  r.seconds = uint32_t(uint64_t(t.seconds) + total / 1000);
  r.milliseconds = uint32_t(total % 1000);
  return r;
}

int time_is_after(const KivTime& now, const KivTime& t) {
  if (now.seconds > t.seconds) return 1;
  return now.seconds == t.seconds && now.milliseconds >= t.milliseconds ? 1 : 0;
}

}  // namespace zel

extern "C" {

void kivTimeNow(KivTime* t) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // The seconds are taken as an unsigned 32-bit count (no sign extension).
  t->seconds = uint32_t(uint64_t(tv.tv_sec));
  t->milliseconds = uint32_t(tv.tv_usec / 1000);
}

// Unsigned wraparound absorbs the borrow: 5 s 100 ms minus 4 s 900 ms is 1000 - 800 = 200. The
// sign holds only for gaps under 2^31 ms, about 24 days.
int32_t kivTimeDiff(const KivTime* a, const KivTime* b) {
  uint32_t ds = a->seconds - b->seconds;
  uint32_t dm = a->milliseconds - b->milliseconds;
  return int32_t(ds * 1000u + dm);
}

int32_t kivTimeLapse(const KivTime* t) {
  KivTime now;
  kivTimeNow(&now);
  return kivTimeDiff(&now, t);
}

uint32_t kivTimeAsUInt32(const KivTime* t) { return t->seconds * 1000u + t->milliseconds; }

uint32_t kivTimeNowUInt32(void) {
  KivTime now;
  kivTimeNow(&now);
  return kivTimeAsUInt32(&now);
}

void kivTimeFuture(uint32_t ms, KivTime* t) {
  KivTime now;
  kivTimeNow(&now);
  *t = zel::time_add_ms(now, ms);
}

int kivTimeIsAfter(const KivTime* t) {
  KivTime now;
  kivTimeNow(&now);
  return zel::time_is_after(now, *t);
}

int kivTimeFutureIsAfter(uint32_t ms, const KivTime* t) {
  KivTime due = zel::time_add_ms(*t, ms);
  return kivTimeIsAfter(&due);
}

void kivTimeUSecNow(KivTimeUSec* t) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  t->seconds = uint32_t(uint64_t(tv.tv_sec));
  t->usec = int64_t(tv.tv_usec);
}

// In microseconds the signed range covers only about 35 minutes either way.
int32_t kivTimeUSecDiff(const KivTimeUSec* a, const KivTimeUSec* b) {
  uint32_t ds = a->seconds - b->seconds;
  uint32_t du = uint32_t(a->usec) - uint32_t(b->usec);
  return int32_t(ds * 1000000u + du);
}

int32_t kivTimeUSecLapse(const KivTimeUSec* t) {
  KivTimeUSec now;
  kivTimeUSecNow(&now);
  return kivTimeUSecDiff(&now, t);
}

}  // extern "C"
