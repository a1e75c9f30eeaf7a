// Span-list decoding and zero-width line walking, independent of any frame
// buffer: both hand positions to a callback, so the handlers and the tests
// share one walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace zel {

// The most spans one list may produce; a hostile list of repeats and
// skipped spans cannot keep the render thread busy longer than this.
inline constexpr uint64_t kSpanStepLimit = 1u << 20;

// Why a span walk ended.
enum class SpanEnd { kList, kStopped, kLimit };

// Walks a span list of len bytes. For every span to draw, calls
// visit(x, y, width, height) with 64-bit values; a false result ends the
// walk. Reads never pass the len bytes (an entry cut short ends the list).
// The span's values saturate at +-2^40 so repeated deltas cannot overflow.
template <class Visit>
SpanEnd walk_spans(const uint8_t* list, size_t len, Visit&& visit) {
  constexpr int64_t kLim = int64_t(1) << 40;
  auto sat = [](int64_t v) { return v > kLim ? kLim : (v < -kLim ? -kLim : v); };
  int64_t x = 0, y = 0, w = 0, h = 0;
  int flags = 0;
  uint64_t steps = 0;
  size_t pos = 0;
  auto need = [&](size_t k) { return k <= len - pos; };
  auto s8 = [&]() { return int64_t(int8_t(list[pos++])); };
  auto s16 = [&]() {
    int64_t v = int16_t(uint16_t(list[pos] << 8 | list[pos + 1]));
    pos += 2;
    return v;
  };
  auto apply = [&](int64_t dx, int64_t dy, int64_t dw, int64_t dh) {
    const int64_t nw = sat(w + dw), nh = sat(h + dh);
    if ((flags & 1) == 0) {
      x = sat(x + dx);
      y = sat(y + dy);
    } else {
      x = sat((flags & 2) == 0 ? x + dx + w : x + dx - nw);
      y = sat((flags & 4) == 0 ? y + dy + h : y + dy - nh);
    }
    w = nw;
    h = nh;
  };
  auto draw = [&]() -> bool {
    if (++steps > kSpanStepLimit) return false;
    return visit(x, y, w, h);
  };
  while (pos < len) {
    const uint8_t c = list[pos++];
    if (c == 0) return SpanEnd::kList;
    if ((c & 0xEC) == 0x60) {
      const int64_t n = c & 3;
      if (c & 0x10) apply(0, 0, 0, n - 1);
      else apply(0, 0, n - 1, 0);
      if (!draw()) return steps > kSpanStepLimit ? SpanEnd::kLimit : SpanEnd::kStopped;
      continue;
    }
    int64_t repeat = 0;
    if (c & 0x80) {
      if (c & 0x40) {
        if (!need(2)) return SpanEnd::kList;
        repeat = s16();
      } else {
        if (!need(1)) return SpanEnd::kList;
        repeat = list[pos++];
      }
    } else if (c & 0x40) {
      repeat = 1;
    } else {
      if (!need(1)) return SpanEnd::kList;
      flags = list[pos++];
    }
    int64_t d[4] = {0, 0, 0, 0};
    const int bits[4] = {0x08, 0x04, 0x02, 0x01};
    for (int i = 0; i < 4; ++i) {
      if (!(c & bits[i])) continue;
      const bool wide = i < 2 ? (c & 0x20) : (c & 0x10);
      if (!need(wide ? 2 : 1)) return SpanEnd::kList;
      d[i] = wide ? s16() : s8();
    }
    if (repeat == 0) {
      x = d[0]; y = d[1]; w = d[2]; h = d[3];
      if (!draw()) return steps > kSpanStepLimit ? SpanEnd::kLimit : SpanEnd::kStopped;
    } else if (repeat > 0) {
      for (int64_t r = 0; r < repeat; ++r) {
        apply(d[0], d[1], d[2], d[3]);
        if (!draw()) return steps > kSpanStepLimit ? SpanEnd::kLimit : SpanEnd::kStopped;
      }
    } else {
      if (!draw()) return steps > kSpanStepLimit ? SpanEnd::kLimit : SpanEnd::kStopped;
    }
  }
  return SpanEnd::kList;
}

// Walks the pixels of the zero-width segment (x1, y1)-(x2, y2): the start
// point included, the end point excluded, a Bresenham walk with the default
// octant bias of the X sample server. Calls plot(x, y) for each pixel.
template <class Plot>
void walk_segment(int x1, int y1, int x2, int y2, Plot&& plot) {
  const int dx = x2 - x1, dy = y2 - y1;
  const int adx = std::abs(dx), ady = std::abs(dy);
  const int octant = (dx < 0 ? 4 : 0) | (dy < 0 ? 2 : 0) | (adx <= ady ? 1 : 0);
  const int bias = (0xD8 >> octant) & 1;
  const bool ymajor = adx <= ady;
  const int major = ymajor ? ady : adx, minor = ymajor ? adx : ady;
  const int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
  int e = 2 * minor - major - bias;
  int x = x1, y = y1;
  for (int i = 0; i < major; ++i) {
    plot(x, y);
    if (e >= 0) {
      if (ymajor) x += sx;
      else y += sy;
      e += 2 * minor - 2 * major;
    } else {
      e += 2 * minor;
    }
    if (ymajor) y += sy;
    else x += sx;
  }
}

}  // namespace zel
