// The MPEG-2 decoder's inverse transform: a separable 8 x 8 inverse DCT in
// single precision. 2,052 is added to the DC coefficient first: 2,048 lifts
// every sample by 256 and 4 adds one half, so converting each result by
// truncation rounds it to nearest (for every result above -256.5; below
// that the sample is clipped to 0 anyway when it is added to a prediction).
//
// The plain C routine is the reference; the SSE2 and AVX2 routines run the
// same operations in the same order on four or eight columns (then rows) at
// a time and give the same results to the bit. The AVX2 routine is chosen
// when the processor has it.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "codecs/mpeg2/mpeg2.h"

namespace {

// 1/(2 sqrt 2), cos(k pi / 16) / 2 and 1/sqrt 2, rounded to single precision.
constexpr float kC0 = float(0.35355339059327373);
constexpr float kC1 = float(0.4903926402016152);
constexpr float kC2 = float(0.46193976625564337);
constexpr float kC3 = float(0.4157348061512726);
constexpr float kC5 = float(0.27778511650980114);
constexpr float kC6 = float(0.19134171618254492);
constexpr float kC7 = float(0.09754516100806417);
constexpr float kRot = float(0.7071067811865476);

constexpr int kDcBias = 2052;
// Results are kept where a 16-bit residual holds them (hostile
// coefficients only; sound ones stay far inside).
constexpr float kLo = -32768.0f + 256.0f, kHi = 32767.0f + 256.0f;

// One 8-point transform, x(n) = sum C(u)/2 X(u) cos((2n+1) u pi / 16), for
// a float or four floats in a vector.
template <class T>
[[gnu::always_inline]] inline void idct8(const T* X, T* x) {
  const T e0 = (X[0] + X[4]) * kC0, e1 = (X[0] - X[4]) * kC0;
  const T e2 = X[2] * kC2 + X[6] * kC6, e3 = X[2] * kC6 - X[6] * kC2;
  const T o0 = X[1] * kC1 + X[7] * kC7, o1 = X[3] * kC3 + X[5] * kC5;
  const T o2 = X[1] * kC7 - X[7] * kC1, o3 = X[5] * kC3 - X[3] * kC5;
  const T p = o0 + o1, q = (o0 - o1) * kRot, r = (o2 - o3) * kRot, s = o2 + o3;
  x[0] = e0 + e2 + p;
  x[7] = e0 + e2 - p;
  x[1] = e1 + e3 + (q + r);
  x[6] = e1 + e3 - (q + r);
  x[2] = e1 - e3 + (q - r);
  x[5] = e1 - e3 - (q - r);
  x[3] = s + (e0 - e2);
  x[4] = (e0 - e2) - s;
}

void idct_c(int16_t* out, const int16_t* coef) {
  float m[64];
  for (int c = 0; c < 8; c++) {
    float X[8], x[8];
    for (int u = 0; u < 8; u++) X[u] = float(coef[u * 8 + c]);
    if (c == 0) X[0] = float(int(coef[0]) + kDcBias);
    idct8(X, x);
    for (int n = 0; n < 8; n++) m[n * 8 + c] = x[n];
  }
  for (int n = 0; n < 8; n++) {
    float x[8];
    idct8(m + n * 8, x);
    for (int k = 0; k < 8; k++) {
      float v = x[k];
      v = v > kHi ? kHi : v;
      v = v < kLo ? kLo : v;
      out[n * 8 + k] = int16_t(int32_t(v) - 256);  // truncation
    }
  }
}

inline __m128 load4(const int16_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}

void idct_sse2(int16_t* out, const int16_t* coef) {
  __m128 m[8][2];  // m[n][g]: row n of the column pass, columns 4g..4g+3
  for (int g = 0; g < 2; g++) {
    __m128 X[8], x[8];
    for (int u = 0; u < 8; u++) X[u] = load4(coef + u * 8 + g * 4);
    if (g == 0) X[0] = _mm_add_ps(X[0], _mm_setr_ps(float(kDcBias), 0.0f, 0.0f, 0.0f));
    idct8(X, x);
    for (int n = 0; n < 8; n++) m[n][g] = x[n];
  }
  const __m128 lo = _mm_set1_ps(kLo), hi = _mm_set1_ps(kHi);
  const __m128i bias = _mm_set1_epi32(256);
  for (int h = 0; h < 2; h++) {
    // X[u]: column u of rows 4h..4h+3.
    __m128 X[8], x[8];
    for (int g = 0; g < 2; g++) {
      __m128 r0 = m[4 * h][g], r1 = m[4 * h + 1][g], r2 = m[4 * h + 2][g], r3 = m[4 * h + 3][g];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      X[4 * g] = r0;
      X[4 * g + 1] = r1;
      X[4 * g + 2] = r2;
      X[4 * g + 3] = r3;
    }
    idct8(X, x);
    __m128i s[8];  // s[k]: column k of rows 4h..4h+3
    for (int k = 0; k < 8; k++) {
      const __m128 v = _mm_max_ps(_mm_min_ps(x[k], hi), lo);
      s[k] = _mm_sub_epi32(_mm_cvttps_epi32(v), bias);
    }
    for (int g = 0; g < 2; g++) {
      const __m128i* c = s + 4 * g;
      const __m128i t0 = _mm_unpacklo_epi32(c[0], c[1]), t1 = _mm_unpackhi_epi32(c[0], c[1]);
      const __m128i t2 = _mm_unpacklo_epi32(c[2], c[3]), t3 = _mm_unpackhi_epi32(c[2], c[3]);
      const __m128i r[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                            _mm_unpackhi_epi64(t1, t3)};
      for (int i = 0; i < 4; i++)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (4 * h + i) * 8 + 4 * g), _mm_packs_epi32(r[i], r[i]));
    }
  }
}

#define ZEL_AVX2 __attribute__((target("avx2")))

// Eight columns (then eight rows) at a time.
ZEL_AVX2 inline void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

ZEL_AVX2 void idct_avx2(int16_t* out, const int16_t* coef) {
  __m256 X[8], x[8];
  for (int u = 0; u < 8; u++)
    X[u] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + u * 8))));
  X[0] = _mm256_add_ps(X[0], _mm256_setr_ps(float(kDcBias), 0, 0, 0, 0, 0, 0, 0));
  idct8(X, x);  // x[n]: row n of the column pass
  transpose8(x);  // x[c]: column c
  idct8(x, X);    // X[k]: column k of the output
  transpose8(X);  // X[n]: row n
  const __m256 lo = _mm256_set1_ps(kLo), hi = _mm256_set1_ps(kHi);
  const __m256i bias = _mm256_set1_epi32(256);
  for (int n = 0; n < 8; n++) {
    const __m256 v = _mm256_max_ps(_mm256_min_ps(X[n], hi), lo);
    const __m256i r = _mm256_sub_epi32(_mm256_cvttps_epi32(v), bias);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n * 8),
                     _mm_packs_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
  }
}

}  // namespace

namespace zel::mpeg2 {

IdctFn idct_routine_c() { return idct_c; }
IdctFn idct_routine_sse2() { return idct_sse2; }
IdctFn idct_routine() {
  static const IdctFn fn = __builtin_cpu_supports("avx2") ? idct_avx2 : idct_sse2;
  return fn;
}

}  // namespace zel::mpeg2

extern "C" {

void mpv_VideoIDCT(int32_t* block) {
  if (!block) return;
  int16_t coef[64], res[64];
  for (int i = 0; i < 64; i++) {
    const int32_t v = block[i];
    coef[i] = int16_t(v < -2048 ? -2048 : v > 2047 ? 2047 : v);
  }
  zel::mpeg2::idct_routine()(res, coef);
  for (int i = 0; i < 64; i++) block[i] = int32_t(res[i]) + 256;
}

void mpv_VideoAddBlockS32(uint8_t* dst, const int32_t* block, int stride) {
  if (!dst || !block) return;
  for (int r = 0; r < 8; r++) {
    uint8_t* d = dst + std::ptrdiff_t(r) * stride;
    for (int c = 0; c < 8; c++) {
      const int32_t v = int32_t(d[c]) + block[r * 8 + c] - 256;
      d[c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

}  // extern "C"
