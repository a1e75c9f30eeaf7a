// Wall-clock time values with millisecond arithmetic.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds since the epoch (compared as unsigned) and milliseconds 0..999.
typedef struct KivTime {
  uint32_t seconds;
  uint32_t milliseconds;
} KivTime;

// Seconds and microseconds (the microsecond forms).
typedef struct KivTimeUSec {
  uint32_t seconds;
  int64_t usec;
} KivTimeUSec;

void kivTimeNow(KivTime* t);
// (a - b) in milliseconds, signed 32-bit.
int32_t kivTimeDiff(const KivTime* a, const KivTime* b);
// Milliseconds from t to now.
int32_t kivTimeLapse(const KivTime* t);
uint32_t kivTimeAsUInt32(const KivTime* t);
uint32_t kivTimeNowUInt32(void);
// t = now + ms.
void kivTimeFuture(uint32_t ms, KivTime* t);
// 1 when now is at or past t.
int kivTimeIsAfter(const KivTime* t);
// 1 when now is at or past t + ms.
int kivTimeFutureIsAfter(uint32_t ms, const KivTime* t);

void kivTimeUSecNow(KivTimeUSec* t);
int32_t kivTimeUSecDiff(const KivTimeUSec* a, const KivTimeUSec* b);
int32_t kivTimeUSecLapse(const KivTimeUSec* t);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// t + ms with the milliseconds kept in 0..999.
KivTime time_add_ms(const KivTime& t, uint32_t ms);
// 1 when now is at or past t (unsigned comparisons).
int time_is_after(const KivTime& now, const KivTime& t);
}  // namespace zel
#endif
