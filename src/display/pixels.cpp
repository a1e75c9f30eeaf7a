/*
 * Turns raster operations into simple per-pixel work and carries out the drawing on a Surface:
 * fills, overlapping copies, one-bit bitmaps and raw pixel blocks. An operation and its colour go
 * through rop_masks and reduce_rop to a Rop, which fill_rop applies row by row. Solid fills choose
 * between vector stores, memset and doubling copies by run length and pixel value. The fill and
 * copy kernels expect a rectangle already inside the surface, while the bitmap and raw-pixel
 * kernels cut off the right and bottom themselves and draw nothing when x or y is negative.
 */
#include "display/pixels.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zel {

// Each operation becomes pixel = (pixel AND a) XOR x. For "or" with c, the AND clears the bits of
// c and the XOR sets them, so a = nc and x = c.
void rop_masks(int op, uint32_t c24, uint32_t& a, uint32_t& x) {
  const uint32_t c = c24 & 0xFFFFFFu;
  const uint32_t nc = ~c;  // top byte all ones
  const uint32_t all = 0xFFFFFFFFu;
  switch (op & 15) {
    case 0: a = 0; x = 0; break;          // clear
    case 1: a = c; x = 0; break;          // and
    case 2: a = c; x = c; break;          // and reverse
    case 3: a = 0; x = c; break;          // copy
    case 4: a = nc; x = 0; break;         // and inverted
    case 5: a = all; x = 0; break;        // no-op
    case 6: a = all; x = c; break;        // xor
    case 7: a = nc; x = c; break;         // or
    case 8: a = nc; x = nc; break;        // nor
    case 9: a = all; x = nc; break;       // equivalent
    case 10: a = all; x = all; break;     // invert
    case 11: a = nc; x = all; break;      // or reverse
    case 12: a = 0; x = nc; break;        // copy inverted
    case 13: a = c; x = nc; break;        // or inverted
    case 14: a = c; x = all; break;       // nand
    default: a = 0; x = all; break;       // set
  }
}

// Classifies by mask values rather than by op, so the colour matters: op 7 with colour 0 gives a =
// all ones and x = 0, an xor with 0 that changes nothing. Op 4 with colour 0x0000FF gives a =
// 0xFFFFFF00 and x = 0, an and whose pixel mask is 0x00FFFF, clearing red. mask_to_pixel drops the
// top byte, so the drawing loops must preserve alpha themselves.
Rop reduce_rop(int op, uint32_t c24) {
  uint32_t a, x;
  rop_masks(op, c24, a, x);
  Rop r;
  if (a == 0) {
    r.kind = kRopCopy;
    r.mask = mask_to_pixel(x);
  } else if (a == 0xFFFFFFFFu) {
    r.kind = kRopXor;
    r.mask = mask_to_pixel(x);
  } else if (x == 0) {
    r.kind = kRopAnd;
    r.mask = mask_to_pixel(a);
  } else {
    r.kind = kRopSet;
    r.mask = 0xFFFFFF;
  }
  return r;
}

// Edits its arguments in place, even when it returns false. A negative origin shortens the size by
// the part cut off: x = -3, w = 10 becomes x = 0, w = 7. The far edge is cut only after the origin
// is known to be inside, so max_x - x is positive.
bool clip_rect(int64_t& x, int64_t& y, int64_t& w, int64_t& h, int64_t max_x, int64_t max_y) {
  if (x < 0) { w += x; x = 0; }
  if (y < 0) { h += y; y = 0; }
  if (x >= max_x || y >= max_y || w <= 0 || h <= 0) return false;
  w = std::min(w, max_x - x);
  h = std::min(h, max_y - y);
  return true;
}

namespace {

// Rows up to this many pixels are stored directly; longer runs go through
// memset or copies of what is already written.
constexpr size_t kShortRun = 256;

// Stores n copies of v from p: memset when the four bytes agree, else a few
// words and then copies of what is already written, doubling each time.
void fill_words(uint32_t* p, size_t n, uint32_t v) {
  if (n == 0) return;
  // Multiplying the low byte by 0x01010101 repeats it in all four bytes, so equality means memset
  // can write the value.
  if ((v & 0xFF) * 0x01010101u == v) {
    std::memset(p, int(v & 0xFF), n * 4);
    return;
  }
  size_t done = std::min<size_t>(n, 16);
  std::fill(p, p + done, v);
  // The source is always the start of the run, and k is at most done, so the memcpy ranges cannot
  // overlap. With n = 40, 16 words are filled, then 16 and 8 are copied. One copy is capped at
  // 1024 words.
  while (done < n) {
    const size_t k = std::min(done, std::min<size_t>(n - done, 1024));
    std::memcpy(p + done, p, k * 4);
    done += k;
  }
}

}  // namespace

void store_run_plain(uint32_t* p, size_t n, uint32_t v) {
  for (size_t i = 0; i < n; ++i) p[i] = v;
}

namespace {

#if defined(__SSE2__)
// n >= 4 copies of q's words from p, in 16-byte stores; the last one to three
// words by one store ending at the run's end, over words already written.
inline void store_run_sse2(uint32_t* p, size_t n, __m128i q) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), q);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i + 4), q);
  }
  if (i + 4 <= n) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), q);
    i += 4;
  }
  // For n = 11 the loop writes words 0 to 7 and this store writes 7 to 10, repeating word 7. With
  // n below 4 it would start before p.
  if (i < n) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 4), q);
}
#endif

// h rows of n pixels from p, rows `stride` pixels apart.
void store_rows(uint32_t* p, size_t stride, int h, size_t n, uint32_t v) {
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128i q = _mm_set1_epi32(int(v));
    for (int j = 0; j < h; ++j, p += stride) store_run_sse2(p, n, q);
    return;
  }
#endif
  for (int j = 0; j < h; ++j, p += stride) store_run_plain(p, n, v);
}

}  // namespace

void store_run(uint32_t* p, size_t n, uint32_t v) { store_rows(p, 0, 1, n, v); }

void fill_solid(const Surface& s, int x, int y, int w, int h, uint32_t pixel) {
  if (w <= 0 || h <= 0) return;
  // Rows touch in memory only when the width equals the stride; otherwise one block would
  // overwrite the pixels between rows.
  if (x == 0 && size_t(w) == s.stride) {  // whole rows: one block
    fill_words(s.row(y), size_t(w) * size_t(h), pixel);
    return;
  }
  if (size_t(w) <= kShortRun) {
    store_rows(s.row(y) + x, s.stride, h, size_t(w), pixel);
    return;
  }
  for (int j = 0; j < h; ++j) fill_words(s.row(y + j) + x, size_t(w), pixel);
}

template <int Kind, bool SetAlpha>
static void fill_rop_rows(const Surface& s, int x, int y, int w, int h, uint32_t mask) {
  // Kind is a template argument, so the choice of operation costs nothing per pixel. Alpha
  // survives because copy merges the old top byte, and adds ones there, and the xor mask has zeros
  // there.
  for (int j = 0; j < h; ++j) {
    uint32_t* p = s.row(y + j) + x;
    for (int i = 0; i < w; ++i) {
      if constexpr (Kind == kRopCopy) p[i] = (p[i] & 0xFF000000u) | mask;
      else if constexpr (Kind == kRopXor) p[i] ^= mask;
      else if constexpr (Kind == kRopAnd) p[i] &= mask | 0xFF000000u;
      else if constexpr (SetAlpha) p[i] = 0xFFFFFFFFu;
      else p[i] |= 0x00FFFFFFu;
    }
  }
}

void fill_rop(const Surface& s, int x, int y, int w, int h, const Rop& r, bool set_alpha) {
  switch (r.kind) {
    case kRopCopy: fill_rop_rows<kRopCopy, false>(s, x, y, w, h, r.mask); break;
    case kRopXor: fill_rop_rows<kRopXor, false>(s, x, y, w, h, r.mask); break;
    case kRopAnd: fill_rop_rows<kRopAnd, false>(s, x, y, w, h, r.mask); break;
    default:
      // With alpha set as well, the result no longer depends on the old pixel, so the faster solid
      // fill can do it.
      if (set_alpha) fill_solid(s, x, y, w, h, 0xFFFFFFFFu);
      else fill_rop_rows<kRopSet, false>(s, x, y, w, h, 0);
      break;
  }
}

void copy_rect(const Surface& s, int sx, int sy, int dx, int dy, int w, int h) {
  if (w <= 0 || h <= 0) return;
  const size_t bytes = size_t(w) * 4;
  // Moving three rows from row 0 to row 1 must write row 3 first; going top down would overwrite
  // row 1 before it was read. Overlap within one row is handled by memmove.
  if (sy < dy) {
    // Source above the destination: bottom row first.
    for (int j = h - 1; j >= 0; --j) std::memmove(s.row(dy + j) + dx, s.row(sy + j) + sx, bytes);
  } else {
    for (int j = 0; j < h; ++j) std::memmove(s.row(dy + j) + dx, s.row(sy + j) + sx, bytes);
  }
}

// Built at compile time: bit b of the index sets bit 7 - b of the entry, so 0x06 maps to 0x60.
static constexpr std::array<uint8_t, 256> make_reverse_table() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= 0x80 >> b;
    t[i] = uint8_t(r);
  }
  return t;
}
static constexpr auto kReverse = make_reverse_table();

uint8_t bit_reverse(uint8_t b) { return kReverse[b]; }

void draw_bitmap_plain(const Surface& s, int x, int y, int w, int h, const uint8_t* bits,
                       uint32_t fg, const uint32_t* bg) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x >= s.width || y >= s.rows) return;
  // Taken from the full width, not the visible part, so a bitmap cut at the right edge still finds
  // its next row. A width of 10 uses 2 bytes a row.
  const size_t row_bytes = (size_t(w) + 7) / 8;
  const int visible = std::min(w, s.width - x);
  for (int j = 0; j < h && y + j < s.rows; ++j) {
    // The same byte goes to four lanes and each lane tests its own bit. _mm_set_epi32 lists the
    // highest lane first, so lane 0 tests bit 0, the leftmost pixel. Byte 0x05 turns on lanes 0
    // and 2 of m0.
    const uint8_t* b = bits + size_t(j) * row_bytes;
    uint32_t* p = s.row(y + j) + x;
    for (int i = 0; i < visible; ++i) {
      if (b[i >> 3] >> (i & 7) & 1) p[i] = fg;
      else if (bg) p[i] = *bg;
    }
  }
}

void draw_bitmap(const Surface& s, int x, int y, int w, int h, const uint8_t* bits,
                 uint32_t fg, const uint32_t* bg) {
#if defined(__SSE2__)
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x >= s.width || y >= s.rows) return;
  const size_t row_bytes = (size_t(w) + 7) / 8;
  const int visible = std::min(w, s.width - x);
  // Eight pixels a byte without a branch per bit: each lane's bit becomes a
  // mask that picks the foreground or what was there (or the background).
  const __m128i sel_lo = _mm_set_epi32(8, 4, 2, 1), sel_hi = _mm_set_epi32(128, 64, 32, 16);
  const __m128i fgv = _mm_set1_epi32(int(fg));
  const __m128i bgv = _mm_set1_epi32(int(bg ? *bg : 0));
  for (int j = 0; j < h && y + j < s.rows; ++j) {
    const uint8_t* b = bits + size_t(j) * row_bytes;
    uint32_t* p = s.row(y + j) + x;
    int i = 0;
    for (; i + 8 <= visible; i += 8) {
      const __m128i v = _mm_set1_epi32(b[i >> 3]);
      const __m128i m0 = _mm_cmpeq_epi32(_mm_and_si128(v, sel_lo), sel_lo);
      const __m128i m1 = _mm_cmpeq_epi32(_mm_and_si128(v, sel_hi), sel_hi);
      auto* q = reinterpret_cast<__m128i*>(p + i);
      // Without a background the old pixels are loaded and written back where bits are clear; with
      // one, the frame is not read.
      const __m128i old0 = bg ? bgv : _mm_loadu_si128(q), old1 = bg ? bgv : _mm_loadu_si128(q + 1);
      _mm_storeu_si128(q, _mm_or_si128(_mm_and_si128(m0, fgv), _mm_andnot_si128(m0, old0)));
      _mm_storeu_si128(q + 1, _mm_or_si128(_mm_and_si128(m1, fgv), _mm_andnot_si128(m1, old1)));
    }
    // The last one to seven pixels are drawn singly, since a full vector step would write past the
    // visible width.
    for (; i < visible; ++i) {
      if (b[i >> 3] >> (i & 7) & 1) p[i] = fg;
      else if (bg) p[i] = *bg;
    }
  }
#else
  draw_bitmap_plain(s, x, y, w, h, bits, fg, bg);
#endif
}

void draw_set32(const Surface& s, int x, int y, int w, int h, const uint8_t* data) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x >= s.width || y >= s.rows) return;
  const int cols = std::min(w, s.width - x);
  for (int j = 0; j < h && y + j < s.rows; ++j) {
    // Steps by the full w so columns cut off at the right are skipped in the data too. The pad
    // byte d[0] is ignored.
    const uint8_t* d = data + size_t(j) * size_t(w) * 4;
    uint32_t* p = s.row(y + j) + x;
    for (int i = 0; i < cols; ++i, d += 4)
      p[i] = 0xFF000000u | uint32_t(d[3]) << 16 | uint32_t(d[2]) << 8 | d[1];
  }
}

void draw_set24(const Surface& s, int x, int y, int w, int h, const uint8_t* data) {
  if (x < 0 || y < 0 || w <= 0 || h <= 0 || x >= s.width || y >= s.rows) return;
  // Rounds the row up to whole words: 5 pixels are 15 bytes and take 16.
  const size_t row_bytes = (size_t(w) * 3 + 3) / 4 * 4;
  const int cols = std::min(w, s.width - x);
  for (int j = 0; j < h && y + j < s.rows; ++j) {
    const uint8_t* d = data + size_t(j) * row_bytes;
    uint32_t* p = s.row(y + j) + x;
    for (int i = 0; i < cols; ++i, d += 3)
      p[i] = 0xFF000000u | uint32_t(d[2]) << 16 | uint32_t(d[1]) << 8 | d[0];
  }
}

}  // namespace zel
