// Pixel kernels of the display renderers.
//
// The frame buffer holds 32-bit native words 0xAARRGGBB (bytes blue, green,
// red, alpha in memory). A colour word of the display stream is four bytes
// pad, blue, green, red: a plain drawing stores it as one pixel with the pad
// byte as alpha; in a command with a raster operation the low 4 bits of the
// pad byte are the operation and the other three bytes a 24-bit colour whose
// bytes 2, 1, 0 go to blue, green and red.
//
// These kernels trust the rectangles they are given; the command handlers
// clip first (clip_rect) or check bounds themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// A frame buffer as the renderers see it.
struct Surface {
  uint32_t* pixels = nullptr;
  int width = 0;      // pixels a row
  int height = 0;     // visible rows
  int rows = 0;       // allocated rows (visible plus off-screen)
  size_t stride = 0;  // pixels from one row to the next
  uint32_t* row(int y) const { return pixels + size_t(y) * stride; }
};

// Colour word (pad, blue, green, red) as a pixel, the pad byte as alpha.
inline uint32_t colour_pixel(const uint8_t* w) {
  return uint32_t(w[0]) << 24 | uint32_t(w[3]) << 16 | uint32_t(w[2]) << 8 | w[1];
}
// The 24-bit colour of a raster-operation command: blue << 16 | green << 8 | red.
inline uint32_t colour_rgb24(const uint8_t* w) {
  return uint32_t(w[1]) << 16 | uint32_t(w[2]) << 8 | w[3];
}
// A 24-bit mask (bytes 2, 1, 0 = blue, green, red) in pixel layout.
inline uint32_t mask_to_pixel(uint32_t m) {
  return (m >> 16 & 0xFF) | (m & 0xFF00) | (m & 0xFF) << 16;
}

// A raster operation reduced to one of four drawing operations.
enum RopKind : int { kRopAnd = 1, kRopCopy = 3, kRopXor = 6, kRopSet = 15 };
struct Rop {
  int kind = kRopCopy;
  uint32_t mask = 0;  // blue, green, red in pixel layout; alpha bits 0
};

// The sixteen functions as pixel = (pixel AND a) XOR x over 32-bit masks.
void rop_masks(int op, uint32_t c24, uint32_t& a, uint32_t& x);
// Reduces operation op (0..15) with colour c24 to one drawing operation.
Rop reduce_rop(int op, uint32_t c24);

// Applies a reduced operation to blue, green and red; alpha is kept, except
// that set makes alpha 0xFF too when set_alpha is true (the fill).
inline uint32_t apply_rop(uint32_t p, const Rop& r, bool set_alpha) {
  switch (r.kind) {
    case kRopCopy: return (p & 0xFF000000u) | r.mask;
    case kRopXor: return p ^ r.mask;
    case kRopAnd: return p & (r.mask | 0xFF000000u);
    default: return set_alpha ? 0xFFFFFFFFu : (p | 0x00FFFFFFu);
  }
}

// Intersects (x, y, w, h) with columns [0, max_x) and rows [0, max_y); false
// when nothing remains. Works on 64-bit values so no sum overflows.
bool clip_rect(int64_t& x, int64_t& y, int64_t& w, int64_t& h, int64_t max_x, int64_t max_y);

// Stores n copies of v from p: vector stores where the CPU has them, and
// the plain loop they are checked against.
void store_run(uint32_t* p, size_t n, uint32_t v);
void store_run_plain(uint32_t* p, size_t n, uint32_t v);

// Kernels over a rectangle already inside the surface.
void fill_solid(const Surface& s, int x, int y, int w, int h, uint32_t pixel);
void fill_rop(const Surface& s, int x, int y, int w, int h, const Rop& r, bool set_alpha);
// Copies (sx, sy, w, h) to (dx, dy) with the result of copying through a
// separate buffer whatever the overlap.
void copy_rect(const Surface& s, int sx, int sy, int dx, int dy, int w, int h);

// Bit reversal of one byte (bit 7 <-> bit 0).
uint8_t bit_reverse(uint8_t b);

// Draws a bitmap of h rows of (w + 7) / 8 bytes, bit 0 of a byte the leftmost
// pixel, at (x, y). Set bits draw fg; clear bits draw *bg when bg is given,
// else leave the pixel. Clipped to the surface's width and allocated rows.
void draw_bitmap(const Surface& s, int x, int y, int w, int h, const uint8_t* bits,
                 uint32_t fg, const uint32_t* bg);
// The same a bit at a time: the reference the vector path is tested against.
void draw_bitmap_plain(const Surface& s, int x, int y, int w, int h, const uint8_t* bits,
                       uint32_t fg, const uint32_t* bg);

// Raw pixel rectangles, clipped to the surface's width and allocated rows.
// set32: w * h words (pad, blue, green, red); set24: h rows of w pixels of
// three bytes (blue, green, red), each row padded to a multiple of 4 bytes.
// Every pixel written gets alpha 0xFF.
void draw_set32(const Surface& s, int x, int y, int w, int h, const uint8_t* data);
void draw_set24(const Surface& s, int x, int y, int w, int h, const uint8_t* data);

}  // namespace zel
