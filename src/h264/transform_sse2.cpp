// SSE2 4x4 inverse transform with its addition to the prediction: the row
// pass in 16-bit lanes (as the portable routine stores it), the column pass in
// 32-bit lanes, with the same samples and the same row-pass coefficients left
// behind as the portable routine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "h264/transform.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

namespace {

// 4x4 transpose of 16-bit values held in the low halves of four vectors.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab = _mm_unpacklo_epi16(a, b), cd = _mm_unpacklo_epi16(c, d);
  a = _mm_unpacklo_epi32(ab, cd);  // columns 0 and 1
  c = _mm_unpackhi_epi32(ab, cd);  // columns 2 and 3
  b = _mm_srli_si128(a, 8);
  d = _mm_srli_si128(c, 8);
}

inline __m128i widen(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }

// Adds (dc + 32) >> 6 to the 4x4 block: the whole transform of a block
// whose only coefficient is the first.
inline void dc_add(uint8_t* dst, int dc, int stride) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i add = _mm_set1_epi16(int16_t((dc + 32) >> 6));
  uint32_t px[4];
  for (int y = 0; y < 4; y++) std::memcpy(&px[y], dst + y * stride, 4);
  const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(px[0])), _mm_cvtsi32_si128(int(px[1]))), zero);
  const __m128i p23 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(px[2])), _mm_cvtsi32_si128(int(px[3]))), zero);
  const __m128i out = _mm_packus_epi16(_mm_add_epi16(p01, add), _mm_add_epi16(p23, add));
  const int w0 = _mm_cvtsi128_si32(out), w1 = _mm_cvtsi128_si32(_mm_srli_si128(out, 4));
  const int w2 = _mm_cvtsi128_si32(_mm_srli_si128(out, 8)), w3 = _mm_cvtsi128_si32(_mm_srli_si128(out, 12));
  std::memcpy(dst, &w0, 4);
  std::memcpy(dst + stride, &w1, 4);
  std::memcpy(dst + 2 * stride, &w2, 4);
  std::memcpy(dst + 3 * stride, &w3, 4);
}

}  // namespace

extern "C" void h264d_trans4x4_add_sse2(uint8_t* dst, const uint8_t*, int16_t* c, int stride) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
  // Only the first coefficient: every sample gets the same residual, and the
  // row pass leaves it in the first row.
  const __m128i ac = _mm_or_si128(_mm_slli_si128(_mm_srli_si128(lo, 2), 2), hi);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF) {
    const int dc = c[0];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c), _mm_set1_epi16(int16_t(dc)));
    dc_add(dst, dc, stride);
    return;
  }
  // Rows of coefficients; transposed, each vector holds one column over the
  // four rows, so the row pass runs on all rows at once.
  __m128i c0 = lo, c1 = _mm_srli_si128(lo, 8), c2 = hi, c3 = _mm_srli_si128(hi, 8);
  transpose4(c0, c1, c2, c3);
  const __m128i e = _mm_add_epi16(c0, c2), f = _mm_sub_epi16(c0, c2);
  const __m128i g = _mm_sub_epi16(_mm_srai_epi16(c1, 1), c3), h = _mm_add_epi16(c1, _mm_srai_epi16(c3, 1));
  __m128i r0 = _mm_add_epi16(e, h), r1 = _mm_add_epi16(f, g), r2 = _mm_sub_epi16(f, g), r3 = _mm_sub_epi16(e, h);
  transpose4(r0, r1, r2, r3);  // back to rows of the row pass
  _mm_storel_epi64(reinterpret_cast<__m128i*>(c), r0);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(c + 4), r1);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(c + 8), r2);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(c + 12), r3);
  // Column pass over the four columns at once, in 32 bits.
  const __m128i d0 = widen(r0), d1 = widen(r1), d2 = widen(r2), d3 = widen(r3);
  const __m128i E = _mm_add_epi32(d0, d2), F = _mm_sub_epi32(d0, d2);
  const __m128i G = _mm_sub_epi32(_mm_srai_epi32(d1, 1), d3), H = _mm_add_epi32(d1, _mm_srai_epi32(d3, 1));
  const __m128i k32 = _mm_set1_epi32(32);
  const __m128i o0 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(E, H), k32), 6);
  const __m128i o1 = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(F, G), k32), 6);
  const __m128i o2 = _mm_srai_epi32(_mm_sub_epi32(_mm_add_epi32(F, k32), G), 6);
  const __m128i o3 = _mm_srai_epi32(_mm_sub_epi32(_mm_add_epi32(E, k32), H), 6);
  // Residuals fit 16 bits (|value| < 2^12), so packing loses nothing.
  const __m128i res01 = _mm_packs_epi32(o0, o1), res23 = _mm_packs_epi32(o2, o3);
  const __m128i zero = _mm_setzero_si128();
  uint32_t px[4];
  for (int y = 0; y < 4; y++) std::memcpy(&px[y], dst + y * stride, 4);
  const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(px[0])), _mm_cvtsi32_si128(int(px[1]))), zero);
  const __m128i p23 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(px[2])), _mm_cvtsi32_si128(int(px[3]))), zero);
  const __m128i out = _mm_packus_epi16(_mm_add_epi16(p01, res01), _mm_add_epi16(p23, res23));
  alignas(16) uint8_t o[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(o), out);
  for (int y = 0; y < 4; y++) std::memcpy(dst + y * stride, o + 4 * y, 4);
}

namespace {

// Transposes the two 4x4 blocks of 16-bit values held side by side in
// r[0..3] (block A in the low halves, B in the high halves).
inline void transpose4x2(__m128i r[4]) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);  // A: 0|1, 2|3
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);  // B: 0|1, 2|3
  r[0] = _mm_unpacklo_epi64(u0, u2);
  r[1] = _mm_unpackhi_epi64(u0, u2);
  r[2] = _mm_unpacklo_epi64(u1, u3);
  r[3] = _mm_unpackhi_epi64(u1, u3);
}

}  // namespace

extern "C" void h264d_trans4x4_add2_sse2(uint8_t* dst, int16_t* c, int stride) {
  const __m128i a01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i a23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8));
  const __m128i b01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16));
  const __m128i b23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 24));
  const __m128i zero = _mm_setzero_si128();
  const __m128i not_first = _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1);
  const __m128i ac = _mm_or_si128(_mm_and_si128(_mm_or_si128(a01, b01), not_first), _mm_or_si128(a23, b23));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, zero)) == 0xFFFF) {
    // DC coefficients alone: one value added to each block, the row pass
    // leaving it in the first row.
    const int da = c[0], db = c[16];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c), _mm_set1_epi16(int16_t(da)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(c + 16), _mm_set1_epi16(int16_t(db)));
    const int16_t ra = int16_t((da + 32) >> 6), rb = int16_t((db + 32) >> 6);
    const __m128i add = _mm_setr_epi16(ra, ra, ra, ra, rb, rb, rb, rb);
    for (int y = 0; y < 4; y++) {
      uint8_t* row = dst + y * stride;
      const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(_mm_add_epi16(px, add), zero));
    }
    return;
  }
  // Coefficients outside -2048..2047 (rare: extreme or hostile streams):
  // each block with the exact 32-bit column pass.
  const __m128i hi = _mm_max_epi16(_mm_max_epi16(a01, a23), _mm_max_epi16(b01, b23));
  const __m128i lo = _mm_min_epi16(_mm_min_epi16(a01, a23), _mm_min_epi16(b01, b23));
  if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi16(hi, _mm_set1_epi16(2047)),
                                     _mm_cmplt_epi16(lo, _mm_set1_epi16(-2048))))) {
    h264d_trans4x4_add_sse2(dst, nullptr, c, stride);
    h264d_trans4x4_add_sse2(dst + 4, nullptr, c + 16, stride);
    return;
  }
  // Every value now stays within 16 bits: the row pass within -7168..7168,
  // the column pass sums within -25088..25088.
  __m128i r[4] = {_mm_unpacklo_epi64(a01, b01), _mm_unpackhi_epi64(a01, b01), _mm_unpacklo_epi64(a23, b23),
                  _mm_unpackhi_epi64(a23, b23)};  // row k of A | row k of B
  transpose4x2(r);                                  // column k of A | column k of B
  const __m128i e = _mm_add_epi16(r[0], r[2]), f = _mm_sub_epi16(r[0], r[2]);
  const __m128i g = _mm_sub_epi16(_mm_srai_epi16(r[1], 1), r[3]), h = _mm_add_epi16(r[1], _mm_srai_epi16(r[3], 1));
  r[0] = _mm_add_epi16(e, h);
  r[1] = _mm_add_epi16(f, g);
  r[2] = _mm_sub_epi16(f, g);
  r[3] = _mm_sub_epi16(e, h);
  transpose4x2(r);  // rows of the row pass
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm_unpacklo_epi64(r[0], r[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 8), _mm_unpacklo_epi64(r[2], r[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 16), _mm_unpackhi_epi64(r[0], r[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 24), _mm_unpackhi_epi64(r[2], r[3]));
  const __m128i E = _mm_add_epi16(r[0], r[2]), F = _mm_sub_epi16(r[0], r[2]);
  const __m128i G = _mm_sub_epi16(_mm_srai_epi16(r[1], 1), r[3]), H = _mm_add_epi16(r[1], _mm_srai_epi16(r[3], 1));
  const __m128i k32 = _mm_set1_epi16(32);
  const __m128i res[4] = {_mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(E, H), k32), 6),
                          _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(F, G), k32), 6),
                          _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(F, k32), G), 6),
                          _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(E, k32), H), 6)};
  for (int y = 0; y < 4; y++) {
    uint8_t* row = dst + y * stride;
    const __m128i px = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), _mm_packus_epi16(_mm_add_epi16(px, res[y]), zero));
  }
}

#endif
