// Small helpers shared by the session's units.
#pragma once

#include <time.h>

#include <cstdint>

namespace zel {

// Seconds of the monotonic clock: keep-alive timing must not jump with the
// wall clock.
inline int64_t session_mono_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

inline int64_t session_mono_usec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace zel
