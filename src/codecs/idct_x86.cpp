// AVX2 forms of the inverse DCT: four columns (then four rows) per vector of
// doubles, through the same 8-point template as the C routines, so the
// results are the same to the bit. This file includes nothing that other
// files share inline, so no routine compiled for AVX2 can be picked for code
// that runs on a processor without it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codecs/idct.h"
#include "codecs/idct_core.h"

#if defined(__x86_64__) || defined(__i386__)

#define ZEL_AVX2 __attribute__((target("avx2")))

namespace {

using zel::idct_detail::idct8;

ZEL_AVX2 inline __m256d load4(const int16_t* p) {
  return _mm256_cvtepi32_pd(_mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Transposes the 4 x 4 block held in a[0..3] (rows) into b[0..3].
ZEL_AVX2 inline void transpose4(const __m256d* a, __m256d* b) {
  const __m256d t0 = _mm256_unpacklo_pd(a[0], a[1]);  // a00 a10 a02 a12
  const __m256d t1 = _mm256_unpackhi_pd(a[0], a[1]);  // a01 a11 a03 a13
  const __m256d t2 = _mm256_unpacklo_pd(a[2], a[3]);
  const __m256d t3 = _mm256_unpackhi_pd(a[2], a[3]);
  b[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  b[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  b[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  b[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Both passes. dc_bias is added to coefficient 0; t[u][h] receives, for the
// second pass, column u of the first pass's rows 4h..4h+3.
ZEL_AVX2 inline void passes(const int16_t* coef, int dc_bias, __m256d out[2][8]) {
  __m256d m[8][2];  // m[n][g]: row n, columns 4g..4g+3
  for (int g = 0; g < 2; g++) {
    __m256d X[8];
    for (int u = 0; u < 8; u++) X[u] = load4(coef + u * 8 + g * 4);
    if (g == 0) X[0] = _mm256_add_pd(X[0], _mm256_set_pd(0, 0, 0, double(dc_bias)));
    __m256d x[8];
    idct8(X, x);
    for (int n = 0; n < 8; n++) m[n][g] = x[n];
  }
  for (int h = 0; h < 2; h++) {
    __m256d X[8];
    for (int g = 0; g < 2; g++) {
      const __m256d blk[4] = {m[4 * h][g], m[4 * h + 1][g], m[4 * h + 2][g], m[4 * h + 3][g]};
      transpose4(blk, X + 4 * g);
    }
    idct8(X, out[h]);  // out[h][k]: column k of rows 4h..4h+3
  }
}

ZEL_AVX2 void idct_u8_avx2(uint8_t* dst, const int16_t* coef, int stride) {
  __m256d out[2][8];
  passes(coef, -1020, out);
  const __m256d scale = _mm256_set1_pd(zel::idct_detail::kScale);
  const __m256d lo = _mm256_set1_pd(-2147483648.0), hi = _mm256_set1_pd(2147483647.0);
  const __m128i bias = _mm_set1_epi32(128);
  // Column-major 4 x 4 bytes to row-major.
  const __m128i order = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  for (int h = 0; h < 2; h++) {
    __m128i s[8];
    for (int k = 0; k < 8; k++) {
      __m256d v = _mm256_mul_pd(out[h][k], scale);
      v = _mm256_min_pd(_mm256_max_pd(v, lo), hi);
      s[k] = _mm_add_epi32(_mm_srai_epi32(_mm256_cvttpd_epi32(v), 24), bias);
    }
    const __m128i a = _mm_packus_epi16(_mm_packs_epi32(s[0], s[1]), _mm_packs_epi32(s[2], s[3]));
    const __m128i b = _mm_packus_epi16(_mm_packs_epi32(s[4], s[5]), _mm_packs_epi32(s[6], s[7]));
    const __m128i ra = _mm_shuffle_epi8(a, order), rb = _mm_shuffle_epi8(b, order);
    const __m128i r01 = _mm_unpacklo_epi32(ra, rb), r23 = _mm_unpackhi_epi32(ra, rb);
    uint8_t* d = dst + std::ptrdiff_t(4 * h) * stride;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), r01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + stride), _mm_unpackhi_epi64(r01, r01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * std::ptrdiff_t(stride)), r23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 3 * std::ptrdiff_t(stride)), _mm_unpackhi_epi64(r23, r23));
  }
}

ZEL_AVX2 void idct_s16_avx2(int16_t* out16, const int16_t* coef) {
  __m256d out[2][8];
  passes(coef, 2048 * 8 + 4, out);
  const __m256d lo = _mm256_set1_pd(-32768.0 + 2048.0), hi = _mm256_set1_pd(32767.0 + 2048.0);
  const __m128i bias = _mm_set1_epi32(2048);
  for (int h = 0; h < 2; h++) {
    __m128i s[8];
    for (int k = 0; k < 8; k++) {
      const __m256d v = _mm256_min_pd(_mm256_max_pd(out[h][k], lo), hi);
      s[k] = _mm_sub_epi32(_mm256_cvttpd_epi32(v), bias);
    }
    // s[k] holds column k of rows 4h..4h+3: transpose two 4 x 4 blocks.
    for (int g = 0; g < 2; g++) {
      const __m128i* c = s + 4 * g;
      const __m128i t0 = _mm_unpacklo_epi32(c[0], c[1]), t1 = _mm_unpackhi_epi32(c[0], c[1]);
      const __m128i t2 = _mm_unpacklo_epi32(c[2], c[3]), t3 = _mm_unpackhi_epi32(c[2], c[3]);
      const __m128i r[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                            _mm_unpackhi_epi64(t1, t3)};
      for (int i = 0; i < 4; i++)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out16 + (4 * h + i) * 8 + 4 * g), _mm_packs_epi32(r[i], r[i]));
    }
  }
}

}  // namespace

namespace zel {

const IdctTable& idct_table_simd() {
  static const IdctTable none = {nullptr, nullptr, "none"};
  static const IdctTable avx2 = {idct_u8_avx2, idct_s16_avx2, "avx2"};
  return __builtin_cpu_supports("avx2") ? avx2 : none;
}

}  // namespace zel

#else

namespace zel {
const IdctTable& idct_table_simd() {
  static const IdctTable none = {nullptr, nullptr, "none"};
  return none;
}
}  // namespace zel

#endif
