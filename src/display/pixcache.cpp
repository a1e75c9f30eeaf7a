#include "display/pixcache.h"

#include "base/wire.h"

namespace zel {
namespace {

// Process-wide state of the decoder; only the render thread touches it, under
// the global net lock.
uint32_t clrmap[256];
uint32_t clrcnt;

}  // namespace

uint32_t* pix_colour_map() { return clrmap; }

PixDecodeResult pix_decode_into(const uint8_t* data, size_t size, uint32_t* out, size_t cap, uint32_t width) {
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

}  // namespace zel

extern "C" int pix_decode(const unsigned char* data, int size, unsigned int* out, int width) {
  if (!data || size < 0 || !out) return 0;
  return int(zel::pix_decode_into(data, size_t(size), out, zel::kLcWorkPixels, uint32_t(width)).pixels);
}
