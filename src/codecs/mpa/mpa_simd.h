// Arithmetic shared by the plain and the vectorised transforms of the MPEG
// audio decoder: 32-bit values that wrap (defined) and rounded products by
// factors with 27 fraction bits, one value at a time or eight in an AVX2
// register. Both forms give the same bits.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZEL_MPA_X86 1
#define ZEL_MPA_AVX2 __attribute__((target("avx2")))
#define ZEL_MPA_AVX512 __attribute__((target("avx512f")))
#endif

namespace zel::mpa {

constexpr int kFacFrac = 27;

// The vector kernels this processor runs: 0 none, 1 AVX2, 2 AVX2 and
// AVX-512F.
inline int simd_level() {
#ifdef ZEL_MPA_X86
  if (!__builtin_cpu_supports("avx2")) return 0;
  return __builtin_cpu_supports("avx512f") ? 2 : 1;
#else
  return 0;
#endif
}

inline int32_t wrap_add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrap_sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Rounded (v * f) >> 27, the low 32 bits kept.
inline int32_t mulq(int32_t v, int32_t f) {
  return static_cast<int32_t>((int64_t{v} * f + (int64_t{1} << (kFacFrac - 1))) >> kFacFrac);
}

#ifdef ZEL_MPA_X86
ZEL_MPA_AVX2 inline __m256i load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
ZEL_MPA_AVX2 inline void store8(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// mulq in eight lanes; fo holds the factors of the odd lanes in the low
// halves of 64-bit lanes (the same register as f for a factor in every lane).
ZEL_MPA_AVX2 inline __m256i mulq8(__m256i v, __m256i f, __m256i fo) {
  const __m256i rnd = _mm256_set1_epi64x(int64_t{1} << (kFacFrac - 1));
  const __m256i pe = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(v, f), rnd), kFacFrac);
  const __m256i po = _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(v, 32), fo), rnd);
  return _mm256_blend_epi32(pe, _mm256_slli_epi64(po, 32 - kFacFrac), 0xAA);
}
#endif

}  // namespace zel::mpa
