/*
 * Turns planar luma and chroma pictures into 32-bit pixels (red << 16 | green << 8 | blue) and
 * puts them on the display, both for a command read from the wire and for planes handed over by a
 * player. kivYUV parses its command in place and kivYUVCodecDoYUV fills the same YuvPlanes from
 * its arguments; both then go through drawing_path, which has the picture scaled into the frame or
 * lets yuv_draw place it, and reports the touched rectangle. The 4-bit luma rows share one delta
 * table, built on first use.
 */
#include "display/yuv.h"

#include <algorithm>
#include <climits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/log.h"
#include "base/pixbuf.h"
#include "base/wire.h"
#include "client/mm.h"
#include "display/handlers.h"
#include "display/scaler.h"

namespace zel {
namespace {

// Luma steps by 4-bit code: codes 0-7 darken and 8-15 brighten. No code means "unchanged", so a
// flat area has to alternate codes 7 and 8 (-1, +1).
constexpr int kDelta[16] = {-100, -80, -60, -40, -20, -10, -4, -1, 1, 4, 10, 20, 40, 60, 80, 100};

// Next luma for every pair of code and previous luma, at code * 256 + previous. The clamp is
// already in the entries, so a lookup stays within 0..255 and can serve as the next index
// directly.
uint8_t g_delta[4096];
bool g_deltaBuilt = false;

// With code 0, a previous value of 60 gives 60 - 100, stored as 0; with code 15, 200 gives 300,
// stored as 255.
void build_delta() {
  for (int n = 0; n < 16; ++n)
    for (int p = 0; p < 256; ++p) g_delta[n * 256 + p] = uint8_t(std::clamp(p + kDelta[n], 0, 255));
  g_deltaBuilt = true;
}

inline uint32_t clamp8(int v) { return uint32_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Luma sources: plain bytes, or 4-bit deltas from 128 at the row's start.
struct Luma8 {
  const uint8_t* p;
  int get(int i) { return p[i]; }
};
// Each value builds on the one before, so get must be called once per pixel with i = 0, 1, 2, ...;
// skipping or repeating a call shifts the rest of the row. A new row needs a new Luma4, which
// brings prev back to 128.
struct Luma4 {
  const uint8_t* p;
  const uint8_t* table;
  int prev = 128;
  int get(int i) {
    // Even pixels sit in the high nibble. Byte 0x9B at the row's start gives code 9 (+4, luma 132)
    // and then code 11 (+20, luma 152).
    const int n = (i & 1) ? (p[i >> 1] & 15) : (p[i >> 1] >> 4);
    prev = table[n * 256 + prev];
    return prev;
  }
};

// One row: the chroma sample steps every `factor` pixels; without chroma the
// pixels are grey. RoundUp adds the + 1 of blue and red.
template <bool RoundUp, class LumaT>
void convert(LumaT luma, const uint8_t* u, const uint8_t* v, int width, int factor, uint32_t* dst) {
  // Luma is still read pixel by pixel here, so a delta row decodes correctly without chroma too.
  if (!u || !v || factor <= 0) {
    for (int i = 0; i < width; ++i) {
      const uint32_t Y = uint32_t(luma.get(i));
      dst[i] = Y << 16 | Y << 8 | Y;
    }
    return;
  }
  // The countdown delays each chroma read until a pixel needs it, so a row reads ceil(width /
  // factor) samples and no more: 5 pixels at factor 2 read 3. The first sample is read before the
  // loop, whatever the width.
  int countdown = factor, c = 0;
  int bu = 0, rv = 0, gt = 0;
  auto chroma = [&] {
    // 3 * u - 384 is 3 * (u - 128), the distance from neutral chroma, tripled to stay in integers.
    // Halved, it gives blue Y + 1.5 * du and red Y + 1.5 * dv; green, in eighths, is Y - 0.375 *
    // du - 0.75 * dv.
    const int U = 3 * u[c] - 384, V = 3 * v[c] - 384;
    bu = U + (RoundUp ? 1 : 0);
    rv = V + (RoundUp ? 1 : 0);
    gt = -U - 2 * V;
  };
  chroma();
  for (int i = 0; i < width; ++i) {
    if (countdown == 0) {
      countdown = factor;
      ++c;
      chroma();
    }
    --countdown;
    const int Y = luma.get(i);
    // The shifts come before the clamp and round towards minus infinity. Y = 100, u = 138, v = 118
    // gives U = 30, V = -30 and, with RoundUp, blue 231 >> 1 = 115, red 171 >> 1 = 85, green 830
    // >> 3 = 103. RoundUp only shows on odd sums: u = 129 gives blue 102 with it and 101 without.
    const uint32_t b = clamp8((2 * Y + bu) >> 1), r = clamp8((2 * Y + rv) >> 1), g = clamp8((8 * Y + gt) >> 3);
    dst[i] = r << 16 | g << 8 | b;
  }
}

#if defined(__SSE2__)
// The 8-bit-luma row with chroma every Factor (1 or 2) pixels, 16 pixels at a
// time: the same sums in 16-bit lanes (all fit: -384..891 for blue and red,
// -1143..3192 for green), arithmetic shifts, and packs that saturate to
// 0..255 where the plain code clamps. The last width % 16 pixels go through
// the plain code.
template <bool RoundUp, int Factor>
void convert_sse2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, uint32_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(384);
  const __m128i round = _mm_set1_epi16(RoundUp ? 1 : 0);
  int i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m128i Y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    __m128i u0, u1, v0, v1;  // chroma of pixels 0-7 and 8-15, 16-bit
    if constexpr (Factor == 2) {
      // Eight chroma bytes serve 16 pixels. Only those eight are loaded, so the read stays inside
      // the chroma row; the unpacks of a register with itself below then double each sample for
      // its two pixels.
      const __m128i cu = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i / 2)), zero);
      const __m128i cv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i / 2)), zero);
      u0 = _mm_unpacklo_epi16(cu, cu);
      u1 = _mm_unpackhi_epi16(cu, cu);
      v0 = _mm_unpacklo_epi16(cv, cv);
      v1 = _mm_unpackhi_epi16(cv, cv);
    } else {
      const __m128i cu = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
      const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
      u0 = _mm_unpacklo_epi8(cu, zero);
      u1 = _mm_unpackhi_epi8(cu, zero);
      v0 = _mm_unpacklo_epi8(cv, zero);
      v1 = _mm_unpackhi_epi8(cv, zero);
    }
    __m128i out8[3][2];  // blue, green, red of each half, 16-bit
    const __m128i ys[2] = {_mm_unpacklo_epi8(Y, zero), _mm_unpackhi_epi8(Y, zero)};
    const __m128i us[2] = {u0, u1}, vs[2] = {v0, v1};
    for (int h = 0; h < 2; ++h) {
      // Three times the sample is made from two additions, then 384 is taken off, as in the plain
      // code.
      const __m128i U = _mm_sub_epi16(_mm_add_epi16(us[h], _mm_add_epi16(us[h], us[h])), bias);
      const __m128i V = _mm_sub_epi16(_mm_add_epi16(vs[h], _mm_add_epi16(vs[h], vs[h])), bias);
      const __m128i y2 = _mm_add_epi16(ys[h], ys[h]);
      const __m128i gt = _mm_sub_epi16(_mm_sub_epi16(zero, U), _mm_add_epi16(V, V));
      out8[0][h] = _mm_srai_epi16(_mm_add_epi16(y2, _mm_add_epi16(U, round)), 1);
      out8[1][h] = _mm_srai_epi16(_mm_add_epi16(_mm_slli_epi16(ys[h], 3), gt), 3);
      out8[2][h] = _mm_srai_epi16(_mm_add_epi16(y2, _mm_add_epi16(V, round)), 1);
    }
    const __m128i b = _mm_packus_epi16(out8[0][0], out8[0][1]);
    const __m128i g = _mm_packus_epi16(out8[1][0], out8[1][1]);
    const __m128i r = _mm_packus_epi16(out8[2][0], out8[2][1]);
    // Interleaving blue with green and red with zero, then the two as 16-bit pairs, leaves the
    // bytes blue, green, red, 0 in memory, which is the same little-endian word the plain code
    // builds with shifts.
    const __m128i bgl = _mm_unpacklo_epi8(b, g), bgh = _mm_unpackhi_epi8(b, g);
    const __m128i r0l = _mm_unpacklo_epi8(r, zero), r0h = _mm_unpackhi_epi8(r, zero);
    auto* o = reinterpret_cast<__m128i*>(dst + i);
    _mm_storeu_si128(o, _mm_unpacklo_epi16(bgl, r0l));
    _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bgl, r0l));
    _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bgh, r0h));
    _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bgh, r0h));
  }
  // i is a multiple of 16 and so of Factor: the tail starts on a fresh chroma sample and the plain
  // code's countdown begins in step. The test on i matters because convert reads a chroma sample
  // even for zero pixels.
  if (i < width) convert<RoundUp>(Luma8{y + i}, u + i / Factor, v + i / Factor, width - i, Factor, dst + i);
}
#endif

#if defined(__x86_64__) || defined(__i386__)
// 16 pixels' chroma as 16-bit lanes.
template <int Factor>
__attribute__((target("avx2"), always_inline)) inline __m256i chroma16(const uint8_t* c) {
  if constexpr (Factor == 2) {
    const __m128i w = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c)));
    // _mm256_set_m128i takes the high half first, so pixels 8-15 are named before 0-7.
    return _mm256_set_m128i(_mm_unpackhi_epi16(w, w), _mm_unpacklo_epi16(w, w));
  } else {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
  }
}

// Saturating pack of two 16-lane halves into 32 bytes in pixel order (the
// pack itself works within 128-bit lanes).
__attribute__((target("avx2"), always_inline)) inline __m256i pack32(__m256i a, __m256i b) {
  // The pack leaves the 8-byte groups as a low, b low, a high, b high; 0xD8 selects groups 0, 2,
  // 1, 3 and so swaps the middle two.
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// The same 32 pixels at a time in 256-bit registers, for CPUs with AVX2
// (checked at run time); the tail goes through the 16-pixel kernel.
template <bool RoundUp, int Factor>
__attribute__((target("avx2"))) void convert_avx2(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width,
                                                  uint32_t* dst) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi16(384);
  const __m256i round = _mm256_set1_epi16(RoundUp ? 1 : 0);
  int i = 0;
  for (; i + 32 <= width; i += 32) {
    __m256i out16[3][2];  // blue, green, red of pixels 0-15 and 16-31
    for (int h = 0; h < 2; ++h) {
      const __m256i Y = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i + 16 * h)));
      // Each half starts 16 pixels on, which is 8 chroma samples at Factor 2 and 16 at Factor 1.
      const __m256i cu = chroma16<Factor>(u + (i + 16 * h) / Factor);
      const __m256i cv = chroma16<Factor>(v + (i + 16 * h) / Factor);
      const __m256i U = _mm256_sub_epi16(_mm256_add_epi16(cu, _mm256_add_epi16(cu, cu)), bias);
      const __m256i V = _mm256_sub_epi16(_mm256_add_epi16(cv, _mm256_add_epi16(cv, cv)), bias);
      const __m256i y2 = _mm256_add_epi16(Y, Y);
      const __m256i gt = _mm256_sub_epi16(_mm256_sub_epi16(zero, U), _mm256_add_epi16(V, V));
      out16[0][h] = _mm256_srai_epi16(_mm256_add_epi16(y2, _mm256_add_epi16(U, round)), 1);
      out16[1][h] = _mm256_srai_epi16(_mm256_add_epi16(_mm256_slli_epi16(Y, 3), gt), 3);
      out16[2][h] = _mm256_srai_epi16(_mm256_add_epi16(y2, _mm256_add_epi16(V, round)), 1);
    }
    const __m256i b = pack32(out16[0][0], out16[0][1]);
    const __m256i g = pack32(out16[1][0], out16[1][1]);
    const __m256i r = pack32(out16[2][0], out16[2][1]);
    const __m256i bgl = _mm256_unpacklo_epi8(b, g), bgh = _mm256_unpackhi_epi8(b, g);
    const __m256i r0l = _mm256_unpacklo_epi8(r, zero), r0h = _mm256_unpackhi_epi8(r, zero);
    const __m256i q0 = _mm256_unpacklo_epi16(bgl, r0l), q1 = _mm256_unpackhi_epi16(bgl, r0l);  // 0-3 16-19, 4-7 20-23
    const __m256i q2 = _mm256_unpacklo_epi16(bgh, r0h), q3 = _mm256_unpackhi_epi16(bgh, r0h);  // 8-11 24-27, 12-15 28-31
    auto* o = reinterpret_cast<__m256i*>(dst + i);
    // The unpacks work within 128-bit lanes, so each q register holds four pixels of the first 16
    // and four of the second. 0x20 joins the low lanes (pixels 0-15 in the first two stores) and
    // 0x31 the high lanes (16-31); storing the q registers as they are would scramble the row.
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(q0, q1, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(q2, q3, 0x20));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(q0, q1, 0x31));
    _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(q2, q3, 0x31));
  }
  // A row 55 pixels wide is done as 32 here, 16 in convert_sse2 and the last 7 in the plain code.
  if (i < width) convert_sse2<RoundUp, Factor>(y + i, u + i / Factor, v + i / Factor, width - i, dst + i);
}

bool cpu_has_avx2() {
  // The CPU is asked once; later rows reuse the answer.
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#define ZEL_YUV_AVX2 1
#endif

// The row converters: the plain code, or the vector kernels (AVX2 when the
// CPU has it, else SSE2) for the 8-bit-luma rows with chroma every pixel or
// every second.
void convert_row(YuvConverter conv, const uint8_t* y, const uint8_t* u, const uint8_t* v, uint32_t lenWord,
                 uint32_t* dst, bool vector) {
  // lenWord packs the width in its low 16 bits and the horizontal chroma factor in the high 16:
  // 0x00020280 is 640 pixels with a chroma step of 2.
  const int width = int(lenWord & 0xFFFF);
  const int factor = int(lenWord >> 16);
#if defined(__SSE2__)
  // Rows without chroma, delta rows and General rows with factor 4 fall through to the switch.
  // Delta luma has no vector kernel here, as each pixel depends on the one before it.
  if (vector && u && v) {
#ifdef ZEL_YUV_AVX2
    if (cpu_has_avx2()) {
      if (conv == YuvConverter::General && factor == 2) return convert_avx2<true, 2>(y, u, v, width, dst);
      if (conv == YuvConverter::General && factor == 1) return convert_avx2<true, 1>(y, u, v, width, dst);
      if (conv == YuvConverter::PlayerHalf) return convert_avx2<false, 2>(y, u, v, width, dst);
    }
#endif
    if (conv == YuvConverter::General && factor == 2) return convert_sse2<true, 2>(y, u, v, width, dst);
    if (conv == YuvConverter::General && factor == 1) return convert_sse2<true, 1>(y, u, v, width, dst);
    if (conv == YuvConverter::PlayerHalf) return convert_sse2<false, 2>(y, u, v, width, dst);
  }
#else
  (void)vector;
#endif
  switch (conv) {
    case YuvConverter::General: convert<true>(Luma8{y}, u, v, width, factor, dst); break;
    // PlayerHalf, Delta2 and Delta4 fix the chroma step themselves and ignore the factor in
    // lenWord; General and DeltaUnpack take it from there.
    case YuvConverter::PlayerHalf: convert<false>(Luma8{y}, u, v, width, 2, dst); break;
    case YuvConverter::Delta2: convert<true>(Luma4{y, yuv_delta_table()}, u, v, width, 2, dst); break;
    case YuvConverter::Delta4: convert<true>(Luma4{y, yuv_delta_table()}, u, v, width, 4, dst); break;
    case YuvConverter::DeltaUnpack:
      // Nibbles are decoded as the row is converted, so a row of any width
      // needs no intermediate buffer.
      convert<true>(Luma4{y, yuv_delta_table()}, u, v, width, factor, dst);
      break;
  }
}

}  // namespace

// The delta rows get the table through this call and not from g_delta directly, so it is filled
// even when kivYUVInit has not run.
const uint8_t* yuv_delta_table() {
  if (!g_deltaBuilt) build_delta();
  return g_delta;
}

void yuv_convert_row(YuvConverter conv, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                     uint32_t lenWord, uint32_t* dst) {
  convert_row(conv, y, u, v, lenWord, dst, true);
}

// Takes the same arguments as yuv_convert_row but keeps to the plain code, whatever the CPU
// offers.
void yuv_convert_row_plain(YuvConverter conv, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                           uint32_t lenWord, uint32_t* dst) {
  convert_row(conv, y, u, v, lenWord, dst, false);
}

// Converts the top left cols x rows of the picture, cut to the picture's own size; callers rely on
// that cut by passing the room left in the frame. dstStride counts pixels, while the plane strides
// count bytes.
void yuv_convert_picture(const YuvPlanes& p, YuvConverter conv, uint32_t* dst, size_t dstStride,
                         int cols, int rows) {
  cols = std::min(cols, p.width);
  rows = std::min(rows, p.height);
  if (cols <= 0 || rows <= 0) return;
  // Chroma is used only when both planes and both factors are there; otherwise u and v become null
  // and the rows come out grey.
  const bool chroma = p.hFactor > 0 && p.vFactor > 0 && p.u && p.v;
  const uint8_t* y = p.y;
  const uint8_t* u = chroma ? p.u : nullptr;
  const uint8_t* v = chroma ? p.v : nullptr;
  // cols has to fit in 16 bits, as higher bits would run into the factor.
  const uint32_t lenWord = uint32_t(cols) | uint32_t(chroma ? p.hFactor : 0) << 16;
  int vcount = 0;
  for (int r = 0; r < rows; ++r) {
    yuv_convert_row(conv, y, u, v, lenWord, dst);
    y += p.yStride;
    dst += dstStride;
    // A chroma row serves vFactor luma rows: with 2, rows 0 and 1 use the first and rows 2 and 3
    // the second.
    if (chroma && ++vcount == p.vFactor) {
      vcount = 0;
      u += p.cStride;
      v += p.cStride;
    }
  }
}

// Reads the big-endian header and works out the command's full length before touching picture
// data. Incomplete carries the length needed, 20 while even the header is short. On Ok the planes
// point into cmd, so the result is usable only as long as that buffer is.
YuvCommand yuv_parse_command(const uint8_t* cmd, size_t bytesLeft) {
  YuvCommand c;
  if (bytesLeft < 20) {
    c.status = YuvCommand::Incomplete;
    c.length = 20;
    return c;
  }
  c.x = load_be16(cmd + 4);
  c.y = load_be16(cmd + 6);
  c.width = load_be16(cmd + 8);
  c.height = load_be16(cmd + 10);
  const int sw = load_be16(cmd + 12), sh = load_be16(cmd + 14);
  c.flags = cmd[17];
  // Bits 3-4 and 0-1 code the horizontal and vertical chroma factors: 0 for no chroma, 1 and 2 as
  // they stand, 3 for 4. Bit 6 marks delta luma.
  const int hf0 = (c.flags >> 3) & 3, vf0 = c.flags & 3;
  // A destination smaller than the source is refused, so commands only draw at size or enlarge.
  // Bits 2, 5 and 7 must be clear, and chroma needs both factors or neither.
  if (c.width == 0 || c.height == 0 || sw == 0 || sh == 0 || c.width < sw || c.height < sh || (c.flags & 0xA4) ||
      (hf0 == 0) != (vf0 == 0)) {
    c.status = YuvCommand::Refused;
    return c;
  }
  const bool delta = c.flags & 0x40;
  const int hf = hf0 == 3 ? 4 : hf0, vf = vf0 == 3 ? 4 : vf0;
  // The sums run in 64 bits because two 16-bit sides can multiply past 32 bits. Two delta pixels
  // share a byte, and an odd width rounds up to a whole byte per row.
  const uint64_t lumaRow = delta ? (uint64_t(sw) + 1) / 2 : uint64_t(sw);
  const uint64_t luma = lumaRow * uint64_t(sh);
  uint64_t chromaRow = 0, chroma = 0;
  if (hf) {
    chromaRow = (uint64_t(sw) + hf - 1) / hf;
    chroma = chromaRow * ((uint64_t(sh) + vf - 1) / vf);
  }
  const uint64_t planes = luma + 2 * chroma;
  // The planes start at byte 18 and the whole is rounded up to a multiple of 4. A 5 x 3 picture
  // with factors 2 and 2 has 15 luma and 2 * 6 chroma bytes: 18 + 27 = 45, so the length is 12 +
  // (36 & ~3) = 48.
  const uint64_t length = 12 + ((planes + 9) & ~uint64_t(3));
  if (length > kYuvMaxCommand) {  // no datagram stream carries such a command
    c.status = YuvCommand::Refused;
    return c;
  }
  c.length = size_t(length);
  if (c.length > bytesLeft) {
    c.status = YuvCommand::Incomplete;
    return c;
  }
  c.planes.y = cmd + 18;
  c.planes.u = hf ? cmd + 18 + luma : nullptr;
  c.planes.v = hf ? cmd + 18 + luma + chroma : nullptr;
  c.planes.yStride = size_t(lumaRow);
  c.planes.cStride = size_t(chromaRow);
  c.planes.width = sw;
  c.planes.height = sh;
  c.planes.hFactor = hf;
  c.planes.vFactor = vf;
  // Delta luma with chroma factor 1 or without chroma goes to DeltaUnpack, which reads the factor
  // from the row's length word.
  if (!delta) c.conv = YuvConverter::General;
  else if (hf == 2) c.conv = YuvConverter::Delta2;
  else if (hf == 4) c.conv = YuvConverter::Delta4;
  else c.conv = YuvConverter::DeltaUnpack;
  c.status = YuvCommand::Ok;
  return c;
}

// Draws the picture at x, y and tells the caller what remains to be done: Direct is finished,
// Unscaled still has to be scaled by the front end, and SideBuffer has to be scaled from the side
// surface, as yuv_scale_side does. Nothing means no pixel was written.
YuvDrawn yuv_draw(const YuvPlanes& p, YuvConverter conv, const PixelSurface& frame, int x, int y, int dw, int dh,
                  bool frontEndScales, PixelSurface (*side)(void* ctx, int width, int height), void* sideCtx,
                  PixelSurface* sideUsed) {
  if (!frame.pixels || x < 0 || y < 0 || dw <= 0 || dh <= 0 || p.width <= 0 || p.height <= 0) return YuvDrawn::Nothing;
  // The destination must lie wholly inside the frame; it is refused, not clipped. The sums are
  // 64-bit so that a large x or dw cannot wrap past the test.
  if (int64_t(x) + dw > frame.width || int64_t(y) + dh > frame.rows) return YuvDrawn::Nothing;
  uint32_t* at = frame.pixels + size_t(y) * frame.stride + size_t(x);
  if (p.width == dw && p.height == dh) {
    yuv_convert_picture(p, conv, at, frame.stride, dw, dh);
    return YuvDrawn::Direct;
  }
  if (frontEndScales) {
    // Drawn at its own size: a picture larger than its destination is cut at
    // the frame's edges.
    yuv_convert_picture(p, conv, at, frame.stride, frame.width - x, frame.rows - y);
    return YuvDrawn::Unscaled;
  }
  // The picture keeps its x, y in the side surface, which therefore needs x + width by y + height
  // pixels: 320 wide at x = 100 asks for 420.
  if (!side || int64_t(x) + p.width > kYuvSideMax || int64_t(y) + p.height > kYuvSideMax) return YuvDrawn::Nothing;
  const PixelSurface s = side(sideCtx, x + p.width, y + p.height);
  // What the callback returns is checked before use, since the conversion itself writes without
  // bounds of its own.
  if (!s.pixels || s.width < x + p.width || s.rows < y + p.height || s.stride < size_t(s.width)) return YuvDrawn::Nothing;
  yuv_convert_picture(p, conv, s.pixels + size_t(y) * s.stride + size_t(x), s.stride, p.width, p.height);
  if (sideUsed) *sideUsed = s;
  return YuvDrawn::SideBuffer;
}

// Second half of the SideBuffer path: source and destination both start at x, y of their own
// surface. False means nothing was scaled.
bool yuv_scale_side(const PixelSurface& side, const PixelSurface& frame, int x, int y, int sw, int sh, int dw, int dh) {
  if (!side.pixels || !frame.pixels || x < 0 || y < 0) return false;
  if (int64_t(x) + sw > side.width || int64_t(y) + sh > side.rows) return false;
  if (int64_t(x) + dw > frame.width || int64_t(y) + dh > frame.rows) return false;
  // Strides are held in pixels but passed on as int byte counts, so four times the stride must fit
  // an int.
  if (side.stride > size_t(INT32_MAX / 4) || frame.stride > size_t(INT32_MAX / 4)) return false;
  Scaler* sc = LIGetScaler(sw, sh, int(side.stride * 4), dw, dh, int(frame.stride * 4));
  if (!sc) return false;
  LIScale32(sc, side.pixels + size_t(y) * side.stride + size_t(x), frame.pixels + size_t(y) * frame.stride + size_t(x),
            0, 0, dw, dh);
  return true;
}

}  // namespace zel

namespace zel {
namespace {

PixelSurface visible(const Surface& s) { return {s.pixels, s.width, s.height, s.stride}; }

// The drawing path shared by N_YUV and the player.
void drawing_path(KivRender* /*render*/, KivMM* mm, const YuvPlanes& p, YuvConverter conv, int x, int y, int dw, int dh) {
  KivDisplay* display = mm ? kivMMGetDisplay(mm) : nullptr;
  if (!display) return;
  if (!p.u || !p.v || !p.hFactor || !p.vFactor)
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "docsc upix:%d vpix:%d", int(p.u != nullptr), int(p.v != nullptr));
  if (conv == YuvConverter::DeltaUnpack) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "unpackdocsc w:%d", p.width);
  YuvDrawn how = YuvDrawn::Nothing;
  bool scaled = false;
  {
    FrameRef f(display);
    if (!f) return;
    const bool frontEndScales = kivMMIsSupported(mm, 1) != 0;
    if (!frontEndScales && (p.width != dw || p.height != dh)) {
      // The library scales: rows are converted as the scaler reads them, in
      // one pass under the update lock (no side picture).
      kivDisplayUpdateLock(display);
      scaled = yuv_scale_picture(p, conv, visible(f.surface()), x, y, dw, dh);
      kivDisplayUpdateUnlock(display);
    } else {
      // The null side callback is never needed: this branch is reached only when the sizes match
      // or the front end scales, and yuv_draw returns before its side path in both cases.
      how = yuv_draw(p, conv, visible(f.surface()), x, y, dw, dh, frontEndScales, nullptr, nullptr, nullptr);
    }
  }
  // For Unscaled the display is given both rectangles, the picture's own size as drawn and the dw
  // x dh it should fill.
  if (scaled || how == YuvDrawn::Direct) kivDisplayUpdateRectangle(display, x, y, dw, dh);
  else if (how == YuvDrawn::Unscaled) kivDisplayUpdateRectangleScaled(display, x, y, p.width, p.height, x, y, dw, dh);
  else return;
  kivDisplayInvalidate(display);
}

}  // namespace
}  // namespace zel

extern "C" {

// Builds the table ahead of the first delta row and returns its size in bytes.
int kivYUVInit(void) {
  zel::yuv_delta_table();
  return 4096;
}

int kivYUV(KivRender* render, KivMM* mm, uint8_t* cmd, int bytesLeft, uint8_t* /*payload*/) {
  using namespace zel;
  KivDisplay* display = mm ? kivMMGetDisplay(mm) : nullptr;
  if (bytesLeft < 20) return restore_word0(cmd, 20);
  // The command is read from its wire bytes; the header is converted once
  // the command is known to be complete and acceptable.
  const YuvCommand c = yuv_parse_command(cmd, size_t(bytesLeft));
  if (c.status == YuvCommand::Refused) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "YUV return");
    return restore_word0(cmd, -4);
  }
  if (c.status == YuvCommand::Incomplete) return restore_word0(cmd, int(c.length));
  kivRenderBcpToHost(cmd);
  int fw = 0, fh = 0;
  {
    FrameRef f(display);
    // With no frame the command still counts as consumed: its full length is returned and nothing
    // is drawn.
    if (!f) return int(c.length);
    fw = f.surface().width;
    fh = f.surface().height;
  }
  // The rectangle is passed on unclipped; only the header is cut afterwards, for
  // kivRenderUpdateRectangleCommand. With a frame 1920 wide, x = 1900 and width 64 leave 20, and x
  // = 2000 leaves 0 instead of a negative width.
  if (c.x <= fw && c.y <= fh) drawing_path(render, mm, c.planes, c.conv, c.x, c.y, c.width, c.height);
  if (c.x + c.width > fw) set_bcp_field(cmd, 2, uint16_t(std::max(fw - c.x, 0)));
  if (c.y + c.height > fh) set_bcp_field(cmd, 3, uint16_t(std::max(fh - c.y, 0)));
  kivRenderUpdateRectangleCommand(display, cmd);
  kivDisplayInvalidate(display);
  return int(c.length);
}

void kivYUVCodecDoYUV(KivRender* render, KivMM* mm, void* /*player*/, int /*reserved*/, int x, int y,
                      int destWidth, int destHeight, int srcWidth, int srcHeight, int hFactor,
                      int vFactor, const uint8_t* yPlane, const uint8_t* uPlane, const uint8_t* vPlane,
                      int yStride, int cStride) {
  using namespace zel;
  // Missing chroma planes are let through and give a grey picture; missing luma, a width below 2
  // or a negative stride is not.
  if (destHeight <= 0 || srcHeight <= 0 || destWidth < 2 || srcWidth < 2 || !yPlane || yStride < 0 || cStride < 0)
    return;
  // Factor 3 stands for 4, as in the command's flags.
  if (hFactor == 3) hFactor = 4;
  if (vFactor == 3) vFactor = 4;
  YuvPlanes p;
  p.y = yPlane;
  p.u = uPlane;
  p.v = vPlane;
  p.yStride = size_t(yStride);
  p.cStride = size_t(cStride);
  p.width = srcWidth;
  p.height = srcHeight;
  // A factor outside 0..4 becomes 0, which turns chroma off for the whole picture.
  p.hFactor = hFactor >= 0 && hFactor <= 4 ? hFactor : 0;
  p.vFactor = vFactor >= 0 && vFactor <= 4 ? vFactor : 0;
  // Half-width chroma takes the converter without the + 1 rounding, so an odd sum can come out one
  // lower in blue or red than the same planes sent as a command.
  drawing_path(render, mm, p, hFactor == 2 ? YuvConverter::PlayerHalf : YuvConverter::General, x, y, destWidth,
               destHeight);
}

void kivYUVCodecFillBlack(int x, int y, int width, int height, KivDisplay* display) {
  kivRenderDoFill(display, x, y, width, height, 0, 0);
}

}  // extern "C"
