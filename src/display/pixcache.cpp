#include "display/pixcache.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/wire.h"
#include "display/handlers.h"

namespace zel {
namespace {

// Process-wide state of the decoder; only the render thread touches it, under
// the global net lock.
uint32_t clrmap[256];
uint32_t clrcnt;

}  // namespace

uint32_t* pix_colour_map() { return clrmap; }

PixDecodeResult pix_decode_plain(const uint8_t* data, size_t size, uint32_t* out, size_t cap, uint32_t width) {
  PixDecodeResult res;
  clrcnt = 0;
  WireReader in(data, size);
  size_t n = 0;      // output position
  unsigned ops = 0;  // operation counter
  uint8_t control = 0;

  // Repeats `count` pixels from `dist` back; false when that reaches before
  // the output. A copy is cut at the end of the output room.
  auto copy = [&](size_t dist, size_t count) {
    if (dist == 0 ? count != 0 : dist > n) return count == 0;
    for (size_t k = 0; k < count && n < cap; ++k, ++n) out[n] = out[n - dist];
    return true;
  };

  while (!in.empty()) {
    if (ops % 4 == 0) {
      control = in.u8();
      if (in.empty()) break;
    }
    const unsigned code = (control >> (6 - 2 * (ops % 4))) & 3;
    bool good = true;
    switch (code) {
      case 0: {  // literal
        const uint32_t p = in.be24();
        if (!in.ok()) break;
        clrmap[clrcnt++ & 0xFF] = p;
        if (n < cap) out[n++] = p;
        break;
      }
      case 1: {  // colour-map reference
        const uint8_t i = in.u8();
        if (!in.ok()) break;
        if (n < cap) out[n++] = clrmap[i];
        break;
      }
      case 2: {  // short copy
        const uint8_t c = in.u8();
        const size_t count = (c & 7u) + 2;
        size_t dist = c >> 3;
        if (dist == 0) dist = size_t(in.u8()) + 32;
        if (!in.ok()) break;
        good = copy(dist, count);
        break;
      }
      default: {  // long copy
        const uint8_t c = in.u8();
        if (!in.ok() || c == 0) break;
        size_t dist;
        if (c & 0x80) dist = (size_t(c & 0x7F) << 8 | in.u8()) + 120;
        else if (c >= 120) dist = size_t(width) * (c - 119u);
        else dist = c;
        const uint8_t e = in.u8();
        size_t count = e;
        if (e & 0x80) count = (size_t(e & 0x7F) << 8 | in.u8()) + 128;
        if (!in.ok()) break;
        good = copy(dist, count);
        break;
      }
    }
    if (!in.ok() || !good) {
      res.ok = false;
      break;
    }
    ++ops;
    if (n >= kLcMaxPixels || n >= cap) break;
  }
  res.pixels = n;
  return res;
}

namespace {

// Repeats `count` pixels from `dist` back at dst, with the result of a
// pixel-by-pixel copy (dist < count repeats the last dist pixels); writes
// exactly dst[0 .. count).
inline void repeat_pixels(uint32_t* dst, size_t dist, size_t count) {
  const uint32_t* src = dst - dist;
  if (count <= 16) {
    for (size_t k = 0; k < count; ++k) dst[k] = src[k];
  } else if (dist >= count) {
    std::memcpy(dst, src, count * 4);
  } else if (dist == 1) {
    std::fill(dst, dst + count, src[0]);
  } else {
    // The output repeats with period dist: once `done` is a multiple of it,
    // the next done + dist pixels equal the ones from src on, which are
    // already final and do not overlap the destination.
    size_t done = 0;
    while (done < count) {
      const size_t k = std::min(done + dist, count - done);
      std::memcpy(dst + done, src, k * 4);
      done += k;
    }
  }
}

// The same, where `room` >= count + 8 pixels may be written: whole runs of
// eight pixels, the last one running on past the copy (those pixels are
// written again later or lie beyond the result).
inline void repeat_pixels_room(uint32_t* dst, size_t dist, size_t count, size_t room) {
  if (room < count + 8) {
    repeat_pixels(dst, dist, count);
    return;
  }
  size_t i = 0;
  if (dist >= 8) {  // a run's source lies wholly before it, already final
    const uint32_t* src = dst - dist;
    do {
      uint32_t run[8];
      std::memcpy(run, src + i, sizeof run);
      std::memcpy(dst + i, run, sizeof run);
      i += 8;
    } while (i < count);
  } else if (dist == 1) {
    uint32_t run[8];
    std::fill(run, run + 8, dst[-1]);
    do {
      std::memcpy(dst + i, run, sizeof run);
      i += 8;
    } while (i < count);
  } else {
    repeat_pixels(dst, dist, count);
  }
}

// The decoding state of a run of whole control groups.
struct GroupState {
  const uint8_t* p;
  uint32_t* out;
  size_t n;
  size_t cap;
  size_t stop;
  uint32_t* map;
  uint32_t cnt;
  uint32_t width;
};

enum GroupResult { kGroupGoesOn, kGroupStops, kGroupFails };

// One operation of code `Code` without checks on the data (the group lies
// whole in it).
template <unsigned Code>
__attribute__((always_inline)) inline GroupResult group_op(GroupState& g) {
  const uint8_t* p = g.p;
  if constexpr (Code == 0) {  // literal: 3 bytes, fills the map
    const uint32_t px = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    g.map[g.cnt++ & 0xFF] = px;
    g.out[g.n++] = px;
    g.p = p + 3;
  } else if constexpr (Code == 1) {  // colour-map reference
    g.out[g.n++] = g.map[p[0]];
    g.p = p + 1;
  } else {
    size_t dist, count;
    if constexpr (Code == 2) {  // short copy
      const unsigned c = p[0];
      count = (c & 7u) + 2;
      dist = c >> 3;
      const bool far = dist == 0;
      dist = far ? size_t(p[1]) + 32 : dist;
      g.p = p + (far ? 2 : 1);
    } else {  // long copy
      const unsigned c = *p++;
      if (c == 0) {  // empty
        g.p = p;
        return kGroupGoesOn;
      }
      if (c & 0x80) dist = (size_t(c & 0x7F) << 8 | *p++) + 120;
      else if (c >= 120) dist = size_t(g.width) * (c - 119u);
      else dist = c;
      const unsigned e = *p++;
      count = e;
      if (e & 0x80) count = (size_t(e & 0x7F) << 8 | *p++) + 128;
      g.p = p;
    }
    if (dist == 0 ? count != 0 : dist > g.n) return count == 0 ? kGroupGoesOn : kGroupFails;
    count = std::min(count, g.cap - g.n);  // cut at the end of the room
    repeat_pixels_room(g.out + g.n, dist, count, g.cap - g.n);
    g.n += count;
  }
  return g.n >= g.stop ? kGroupStops : kGroupGoesOn;
}

}  // namespace

// The plain decoder's results with copies in blocks. While a whole control
// group (the control byte and four operations of at most four bytes) lies
// in the data, its operations are decoded without checks on the data, the
// state in a small record the compiler keeps in registers; the last bytes
// are checked per operation. Pixels between the result and cap may be
// written.
PixDecodeResult pix_decode_into(const uint8_t* data, size_t size, uint32_t* out, size_t cap, uint32_t width) {
  if (cap == 0) return pix_decode_plain(data, size, out, cap, width);  // no room: one operation at most
  PixDecodeResult res;
  uint32_t* const map = clrmap;
  uint32_t cnt = 0;  // the colour map's fill position
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  const size_t stop = std::min(cap, kLcMaxPixels);
  size_t n = 0;
  unsigned ops = 0;
  unsigned control = 0;
  auto done = [&](bool ok) {
    clrcnt = cnt;
    res.ok = ok;
    res.pixels = n;
    return res;
  };
  // Checks a copy and makes it; false when it reaches before the output.
  auto copy = [&](size_t dist, size_t count) {
    if (dist == 0 ? count != 0 : dist > n) return count == 0;
    count = std::min(count, cap - n);  // cut at the end of the room
    repeat_pixels_room(out + n, dist, count, cap - n);
    n += count;
    return true;
  };

  // Whole groups: the control byte and four operations of at most four
  // bytes each lie in the data.
  if (end - p >= 17) {
    GroupState g{p, out, n, cap, stop, map, cnt, width};
    GroupResult r = kGroupGoesOn;
    while (r == kGroupGoesOn && end - g.p >= 17) {
      unsigned c = *g.p++;
      for (int i = 0; i < 4 && r == kGroupGoesOn; ++i, c <<= 2) {
        switch ((c >> 6) & 3) {
          case 0: r = group_op<0>(g); break;
          case 1: r = group_op<1>(g); break;
          case 2: r = group_op<2>(g); break;
          default: r = group_op<3>(g); break;
        }
      }
    }
    p = g.p;
    n = g.n;
    cnt = g.cnt;
    if (r != kGroupGoesOn) return done(r == kGroupStops);
  }

  // The last bytes, checked per operation.
  while (p < end) {
    if (ops % 4 == 0) {
      control = *p++;
      if (p == end) break;
    }
    const unsigned code = (control >> (6 - 2 * (ops % 4))) & 3;
    const size_t left = size_t(end - p);  // at least 1
    if (code == 0) {  // literal
      if (left < 3) return done(false);
      const uint32_t px = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
      p += 3;
      map[cnt++ & 0xFF] = px;
      out[n++] = px;  // n < cap: the loop stops once the output is full
    } else if (code == 1) {  // colour-map reference
      out[n++] = map[*p++];
    } else {
      size_t dist, count;
      if (code == 2) {  // short copy
        const unsigned c = p[0];
        count = (c & 7u) + 2;
        dist = c >> 3;
        if (dist == 0) {
          if (left < 2) return done(false);
          dist = size_t(p[1]) + 32;
          p += 2;
        } else {
          p += 1;
        }
      } else {  // long copy
        const unsigned c = *p++;
        if (c == 0) {  // empty
          ++ops;
          continue;
        }
        size_t need = 1 + ((c & 0x80) ? 1 : 0);  // what follows c: [low byte of dist] e
        if (left - 1 < need) return done(false);
        if (c & 0x80) dist = (size_t(c & 0x7F) << 8 | *p++) + 120;
        else if (c >= 120) dist = size_t(width) * (c - 119u);
        else dist = c;
        const unsigned e = *p++;
        count = e;
        if (e & 0x80) {
          if (p == end) return done(false);
          count = (size_t(e & 0x7F) << 8 | *p++) + 128;
        }
      }
      if (!copy(dist, count)) return done(false);
    }
    ++ops;
    if (n >= stop) break;
  }
  return done(true);
}

void put_decoded(const uint32_t* decoded, const Surface& frame, int x, int y, int w, int h) {
  int64_t cx = x, cy = y, cw = w, ch = h;
  if (!frame.pixels || !clip_rect(cx, cy, cw, ch, frame.width, frame.rows)) return;
  for (int64_t r = 0; r < ch; ++r) {
    const uint32_t* in = decoded + size_t(cy - y + r) * size_t(w) + size_t(cx - x);
    uint32_t* out = frame.row(int(cy + r)) + cx;
    for (int64_t i = 0; i < cw; ++i) {
      const uint32_t v = in[i];
      out[i] = (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16;
    }
  }
}

}  // namespace zel

extern "C" int kivRenderLC(KivRender* render, KivDisplay* display, uint8_t* cmd, int bytesLeft) {
  using namespace zel;
  if (bytesLeft < 12) return restore_word0(cmd, 12);
  // The size follows the header; it is read only once it is at hand.
  if (bytesLeft < 16) return restore_word0(cmd, 16);
  kivRenderBcpToHost(cmd);
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  const int size = load_be16(cmd + 12);
  const int len = (14 + size + 3) & ~3;
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "x:%d y:%d width:%d height:%d lSize:%d lRet:%d", x, y, w, h, size, len);
  if (bytesLeft < len) return restore_header(cmd, len);
  const size_t area = size_t(w) * size_t(h);
  if (area > kLcMaxPixels) return restore_header(cmd, -10);
  auto* work = reinterpret_cast<uint32_t*>(kivRenderGetLcBuffer(render));
  if (!work) return restore_header(cmd, -9);
  const PixDecodeResult r = pix_decode_into(cmd + 14, size_t(size), work, kLcWorkPixels, uint32_t(w));
  if (!r.ok || r.pixels > kLcMaxPixels || r.pixels != area) return restore_header(cmd, -9);
  FrameRef f(display);
  if (!f) return len;
  const Surface& s = f.surface();
  if (x >= s.width || y >= s.height || x + w > s.width || y + h > s.height) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
           "Command range out of bounds for rectangle x=%d, y=%d, width=%d, height=%d", x, y, w, h);
    return len;
  }
  put_decoded(work, s, x, y, w, h);
  kivRenderUpdateRectangleCommand(display, cmd);
  return len;
}

extern "C" int pix_decode(const unsigned char* data, int size, unsigned int* out, int width) {
  if (!data || size < 0 || !out) return 0;
  return int(zel::pix_decode_into(data, size_t(size), out, zel::kLcWorkPixels, uint32_t(width)).pixels);
}
