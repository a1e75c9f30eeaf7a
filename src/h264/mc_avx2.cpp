// AVX2 interpolation, for processors that have it (checked at run time; the
// rest of the library is built for SSE2). The 6-tap filters multiply pairs
// of samples by pairs of taps (1, -5), (20, 20), (-5, 1) with one
// instruction each; 16 outputs fill a 256-bit register of 16-bit sums: one
// row of a block 16 wide, or two rows of a block 8 wide. Chroma predicts a
// row of U and the same row of V in one register. Every routine reads
// exactly the samples the portable routine reads and gives the same result.
#include "h264/mc.h"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

#include <cstddef>
#include <cstring>
#include <utility>

#define ZEL_AVX2 __attribute__((target("avx2")))
#define ZEL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace zel::h264 {
namespace {

ZEL_AVX2_INLINE __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
ZEL_AVX2_INLINE __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
ZEL_AVX2_INLINE __m256i both(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }

// Byte pairs of taps for the multiply-add.
ZEL_AVX2_INLINE __m256i taps(int a, int b) { return _mm256_set1_epi16(int16_t((b << 8) | (a & 0xFF))); }

// The 6-tap sums of 8 outputs per 128-bit lane from the lane's samples;
// sa picks the first pair of taps' samples of each output (the others follow
// two and four samples on).
ZEL_AVX2_INLINE __m256i htap(__m256i v, __m256i sa) {
  const __m256i sb = _mm256_add_epi8(sa, _mm256_set1_epi8(2)), sc = _mm256_add_epi8(sa, _mm256_set1_epi8(4));
  const __m256i a = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sa), taps(1, -5));
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sb), taps(20, 20));
  const __m256i c = _mm256_maddubs_epi16(_mm256_shuffle_epi8(v, sc), taps(-5, 1));
  return _mm256_add_epi16(_mm256_add_epi16(a, b), c);
}
// Lanes holding the samples from two before the first output on (13 bytes
// used).
ZEL_AVX2_INLINE __m256i htap(__m256i v) {
  return htap(v, _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
                                  7, 7, 8));
}

// Horizontal sums of one row of 16 outputs (reads src - 2 .. src + 18): the
// high lane is loaded from src + 3 so that no sample past the row's last
// tap is read, and shifted back by three in the shuffle.
ZEL_AVX2_INLINE __m256i hsum16(const uint8_t* src) {
  return htap(both(load16(src - 2), load16(src + 3)),
              _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10,
                               10, 11));
}

// The 13 samples src - 2 .. src + 10 of a row (exactly what 8 outputs read).
ZEL_AVX2_INLINE __m128i row13(const uint8_t* src) {
  return _mm_or_si128(load8(src - 2), _mm_slli_si128(load8(src + 3), 5));
}
// Horizontal sums of 8 outputs in two rows (src and src + stride).
ZEL_AVX2_INLINE __m256i hsum8x2(const uint8_t* src, int stride) {
  return htap(both(row13(src), row13(src + stride)));
}

ZEL_AVX2_INLINE __m256i round5(__m256i s) {
  return _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(16)), 5);
}
// Two registers of 16 results each as 32 bytes in block order: rows of 16
// (one row per register) or rows of 8 (two rows per register, the low lane
// first).
ZEL_AVX2_INLINE __m256i pack_units(__m256i a, __m256i b) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// The centre sample's vertical pass over six rows of horizontal sums (32-bit
// arithmetic), rounded and shifted; 16-bit results, saturated.
ZEL_AVX2_INLINE __m256i vtap32(__m256i t0, __m256i t1, __m256i t2, __m256i t3, __m256i t4, __m256i t5) {
  const __m256i k1_20 = _mm256_set1_epi32((20 << 16) | 1), km5 = _mm256_set1_epi32(0xFFFB);
  const __m256i k512 = _mm256_set1_epi32(512), zero = _mm256_setzero_si256();
  const __m256i a = _mm256_add_epi16(t0, t5), b = _mm256_add_epi16(t1, t4), c = _mm256_add_epi16(t2, t3);
  __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, c), k1_20),
                                _mm256_madd_epi16(_mm256_unpacklo_epi16(b, zero), km5));
  __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, c), k1_20),
                                _mm256_madd_epi16(_mm256_unpackhi_epi16(b, zero), km5));
  lo = _mm256_srai_epi32(_mm256_add_epi32(lo, k512), 10);
  hi = _mm256_srai_epi32(_mm256_add_epi32(hi, k512), 10);
  return _mm256_packs_epi32(lo, hi);
}

// The vertical 6-tap of two output rows from rows interleaved byte by byte:
// p01 pairs rows y-2 and y-1 (y-1 and y in the high lane), p23 and p45 the
// next ones.
ZEL_AVX2_INLINE __m256i vtap_pairs(__m256i p01, __m256i p23, __m256i p45) {
  return round5(_mm256_add_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(p01, taps(1, -5)),
                                                  _mm256_maddubs_epi16(p23, taps(20, 20))),
                                 _mm256_maddubs_epi16(p45, taps(-5, 1))));
}

// A row of a block's columns for the vertical filter.
template <int W>
ZEL_AVX2_INLINE __m128i vrow(const uint8_t* p) {
  if constexpr (W == 16) return load16(p);
  else return load8(p);
}

// A block's samples as 32-byte pairs of rows: two rows of a block 16 wide,
// four of a block 8 wide, per register.
template <int W>
ZEL_AVX2_INLINE __m256i load_pair(const uint8_t* s, int stride) {
  if constexpr (W == 16) {
    return both(load16(s), load16(s + stride));
  } else {
    return both(_mm_unpacklo_epi64(load8(s), load8(s + stride)),
                _mm_unpacklo_epi64(load8(s + 2 * stride), load8(s + 3 * stride)));
  }
}
template <int W>
ZEL_AVX2_INLINE void store_pair(uint8_t* d, int stride, __m256i v) {
  const __m128i lo = _mm256_castsi256_si128(v), hi = _mm256_extracti128_si256(v, 1);
  if constexpr (W == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + stride), hi);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), lo);
    _mm_storeh_pi(reinterpret_cast<__m64*>(d + stride), _mm_castsi128_ps(lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 2 * stride), hi);
    _mm_storeh_pi(reinterpret_cast<__m64*>(d + 3 * stride), _mm_castsi128_ps(hi));
  }
}

// The half samples of a W x H block as pairs of rows (out[H * W / 32]).
// Horizontal half samples b.
template <int W, int H>
ZEL_AVX2_INLINE void half_h(__m256i* out, const uint8_t* src, int stride) {
  if constexpr (W == 16) {
    for (int y = 0; y < H; y += 2)
      out[y / 2] = pack_units(round5(hsum16(src + y * stride)), round5(hsum16(src + (y + 1) * stride)));
  } else {
    for (int y = 0; y < H; y += 4)
      out[y / 4] = pack_units(round5(hsum8x2(src + y * stride, stride)), round5(hsum8x2(src + (y + 2) * stride, stride)));
  }
}

// Vertical half samples h. Register k holds row k - 2 in its low lane and
// row k - 1 in its high lane; interleaving neighbouring registers byte by
// byte pairs the rows each output row multiplies by the same pair of taps.
template <int W, int H>
ZEL_AVX2_INLINE void half_v(__m256i* out, const uint8_t* src, int stride) {
  const uint8_t* s = src - 2 * stride;
  __m256i y0 = both(vrow<W>(s), vrow<W>(s + stride)), y1 = both(vrow<W>(s + stride), vrow<W>(s + 2 * stride));
  __m256i y2 = both(vrow<W>(s + 2 * stride), vrow<W>(s + 3 * stride));
  __m256i y3 = both(vrow<W>(s + 3 * stride), vrow<W>(s + 4 * stride));
  __m256i plo01 = _mm256_unpacklo_epi8(y0, y1), plo23 = _mm256_unpacklo_epi8(y2, y3);
  __m256i phi01, phi23;
  if constexpr (W == 16) {
    phi01 = _mm256_unpackhi_epi8(y0, y1);
    phi23 = _mm256_unpackhi_epi8(y2, y3);
  }
  __m256i prev{};
  for (int y = 0; y < H; y += 2) {
    const uint8_t* r4 = s + (y + 4) * stride;
    const __m256i y4 = both(vrow<W>(r4), vrow<W>(r4 + stride));
    const __m256i y5 = both(vrow<W>(r4 + stride), vrow<W>(r4 + 2 * stride));
    const __m256i plo45 = _mm256_unpacklo_epi8(y4, y5);
    const __m256i lo = vtap_pairs(plo01, plo23, plo45);
    plo01 = plo23;
    plo23 = plo45;
    if constexpr (W == 16) {
      const __m256i phi45 = _mm256_unpackhi_epi8(y4, y5);
      const __m256i hi = vtap_pairs(phi01, phi23, phi45);
      phi01 = phi23;
      phi23 = phi45;
      out[y / 2] = _mm256_packus_epi16(lo, hi);  // row y, then row y + 1
    } else if (y & 2) {
      out[y / 4] = pack_units(prev, lo);
    } else {
      prev = lo;
    }
  }
}

// Centre samples j.
template <int W, int H>
ZEL_AVX2_INLINE void half_hv(__m256i* out, const uint8_t* src, int stride) {
  __m256i t[H + 5];
  if constexpr (W == 16) {
    for (int k = 0; k < H + 5; k++) t[k] = hsum16(src + (k - 2) * stride);
    for (int y = 0; y < H; y += 2) {
      const __m256i a = vtap32(t[y], t[y + 1], t[y + 2], t[y + 3], t[y + 4], t[y + 5]);
      const __m256i b = vtap32(t[y + 1], t[y + 2], t[y + 3], t[y + 4], t[y + 5], t[y + 6]);
      out[y / 2] = pack_units(a, b);
    }
  } else {
    // t[k]: the sums of rows k - 2 and k - 1; the odd ones from the even
    // ones' halves. H + 5 rows: the last register's high lane is unused.
    for (int k = 0; k < H + 5; k += 2) {
      if (k + 1 < H + 5) {
        t[k] = hsum8x2(src + (k - 2) * stride, stride);
      } else {
        const __m128i r = row13(src + (k - 2) * stride);
        t[k] = htap(both(r, r));
      }
    }
    for (int k = 1; k < H + 5; k += 2) t[k] = _mm256_permute2x128_si256(t[k - 1], t[k + 1], 0x21);
    for (int y = 0; y < H; y += 4) {
      const __m256i a = vtap32(t[y], t[y + 1], t[y + 2], t[y + 3], t[y + 4], t[y + 5]);
      const __m256i b = vtap32(t[y + 2], t[y + 3], t[y + 4], t[y + 5], t[y + 6], t[y + 7]);
      out[y / 4] = pack_units(a, b);
    }
  }
}

// Quarter sample (XF, YF) of a W x H block: the half samples it needs, each
// averaged with its neighbour as the standard composes them (the positions
// as named in mc_compose.h), then written or averaged into dst.
template <int W, int H, int XF, int YF, bool AVG>
ZEL_AVX2 void mc_luma(uint8_t* dst, const uint8_t* src, int stride) {
  constexpr int R = 32 / W, N = H / R;  // rows per register, registers
  __m256i p[N], q[N];
  // The full sample the half sample is averaged with, if any (a, c, d, n):
  // its offset from src, or -1.
  int full = -1;
  if constexpr (XF == 0 && YF == 0) {
    for (int i = 0; i < N; i++) p[i] = load_pair<W>(src + i * R * stride, stride);
  } else if constexpr (YF == 0) {
    half_h<W, H>(p, src, stride);
    if constexpr (XF != 2) full = XF == 3 ? 1 : 0;
  } else if constexpr (XF == 0) {
    half_v<W, H>(p, src, stride);
    if constexpr (YF != 2) full = YF == 3 ? stride : 0;
  } else if constexpr (XF == 2 && YF == 2) {
    half_hv<W, H>(p, src, stride);
  } else if constexpr (XF == 2) {  // f, q: j with b (row above) or s (row below)
    half_hv<W, H>(p, src, stride);
    half_h<W, H>(q, src + (YF == 3 ? stride : 0), stride);
  } else if constexpr (YF == 2) {  // i, k: j with h or m
    half_hv<W, H>(p, src, stride);
    half_v<W, H>(q, src + (XF == 3 ? 1 : 0), stride);
  } else {  // e, g, p, r: b or s with h or m
    half_h<W, H>(p, src + (YF == 3 ? stride : 0), stride);
    half_v<W, H>(q, src + (XF == 3 ? 1 : 0), stride);
  }
  constexpr bool two = XF != 0 && YF != 0 && !(XF == 2 && YF == 2);
  for (int i = 0; i < N; i++) {
    __m256i r = p[i];
    if constexpr (two) r = _mm256_avg_epu8(r, q[i]);
    if (full >= 0) r = _mm256_avg_epu8(r, load_pair<W>(src + full + i * R * stride, stride));
    if constexpr (AVG) r = _mm256_avg_epu8(r, load_pair<W>(dst + i * R * stride, stride));
    store_pair<W>(dst + i * R * stride, stride, r);
  }
}

// The full-sample copy of a 16x16 block, four rows per step.
ZEL_AVX2 void copy16x16(uint8_t* dst, const uint8_t* src, int stride) {
  const std::ptrdiff_t s = stride, s3 = 3 * s;
  for (int y = 0; y < 16; y += 4) {
    const __m128i a = load16(src), b = load16(src + s), c = load16(src + 2 * s), d = load16(src + s3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + s), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 2 * s), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + s3), d);
    src += 4 * s;
    dst += 4 * s;
  }
}

template <int W, int H, bool AVG, int... K>
void fill_shape(McLumaFn* t, std::integer_sequence<int, K...>) {
  ((t[K] = mc_luma<W, H, (K & 3), (K >> 2), AVG>), ...);
}
template <int W, int H>
void fill_both(McTables* t, int shape) {
  fill_shape<W, H, false>(t->mc_luma + 16 * shape, std::make_integer_sequence<int, 16>{});
  fill_shape<W, H, true>(t->mc_luma + 112 + 16 * shape, std::make_integer_sequence<int, 16>{});
}

// Eighth-sample chroma of U and V at once: a 128-bit lane per plane holds
// the byte pairs of a row (W = 8), or the pairs of 4 samples of U then 4 of
// V (W = 4, one 128-bit register), multiplied by the pairs of weights; the
// weights of a class sum to 8 (64 for class 3), so no sum leaves 16 bits.
template <int W>
ZEL_AVX2_INLINE __m128i cload(const uint8_t* p) {
  if constexpr (W == 8) {
    return load8(p);
  } else {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
  }
}
// The samples at a and a + off interleaved byte by byte, for U then V.
template <int W>
ZEL_AVX2_INLINE __m256i cpairs(const uint8_t* u, const uint8_t* v, int off) {
  const __m128i pu = _mm_unpacklo_epi8(cload<W>(u), cload<W>(u + off));
  const __m128i pv = _mm_unpacklo_epi8(cload<W>(v), cload<W>(v + off));
  if constexpr (W == 8) return both(pu, pv);
  else return _mm256_zextsi128_si256(_mm_unpacklo_epi64(pu, pv));
}
template <int W>
ZEL_AVX2_INLINE __m256i cdest(const uint8_t* u, const uint8_t* v) {
  if constexpr (W == 8) return both(load8(u), load8(v));
  else return _mm256_zextsi128_si256(_mm_unpacklo_epi32(cload<4>(u), cload<4>(v)));
}
template <int W>
ZEL_AVX2_INLINE void cstore(uint8_t* u, uint8_t* v, __m256i r) {
  if constexpr (W == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(r));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(r, 1));
  } else {
    const __m128i x = _mm256_castsi256_si128(r);
    const int32_t a = _mm_cvtsi128_si32(x), b = _mm_cvtsi128_si32(_mm_srli_si128(x, 4));
    std::memcpy(u, &a, 4);
    std::memcpy(v, &b, 4);
  }
}

template <int W, int H, int CLS, bool AVG>
ZEL_AVX2 void mc_chroma_uv(uint8_t* du, uint8_t* dv, const uint8_t* su, const uint8_t* sv, int dx, int dy,
                           int stride) {
  if constexpr (CLS == 0 && !AVG) {  // full-sample copy
    std::ptrdiff_t o = 0;
#pragma GCC unroll 8
    for (int y = 0; y < H; y++, o += stride) {
      uint64_t a, b;
      std::memcpy(&a, su + o, W);
      std::memcpy(&b, sv + o, W);
      std::memcpy(du + o, &a, W);
      std::memcpy(dv + o, &b, W);
    }
    return;
  }
  const __m256i w01 = CLS == 3 ? taps((8 - dx) * (8 - dy), dx * (8 - dy))
                      : CLS == 1 ? taps(8 - dx, dx)
                                 : taps(8 - dy, dy);
  const __m256i w23 = taps((8 - dx) * dy, dx * dy);
  __m256i next{};
  if constexpr (CLS == 3) next = cpairs<W>(su, sv, 1);
  for (int y = 0; y < H; y++) {
    const int o = y * stride;
    __m256i r;
    if constexpr (CLS == 0) {
      r = cdest<W>(su + o, sv + o);
    } else {
      __m256i sum;
      if constexpr (CLS == 3) {
        const __m256i cur = next;
        next = cpairs<W>(su + o + stride, sv + o + stride, 1);
        sum = _mm256_add_epi16(_mm256_maddubs_epi16(cur, w01), _mm256_maddubs_epi16(next, w23));
        sum = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(32)), 6);
      } else {
        sum = _mm256_maddubs_epi16(cpairs<W>(su + o, sv + o, CLS == 1 ? 1 : stride), w01);
        sum = _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(4)), 3);
      }
      r = _mm256_packus_epi16(sum, sum);
    }
    if constexpr (AVG) r = _mm256_avg_epu8(r, cdest<W>(du + o, dv + o));
    cstore<W>(du + o, dv + o, r);
  }
}

template <int W, int H>
void fill_chroma(McTables* t, int shape) {
  McChromaUvFn* put = t->mc_chroma_uv + 4 * shape;
  McChromaUvFn* avg = t->mc_chroma_uv + 28 + 4 * shape;
  put[0] = mc_chroma_uv<W, H, 0, false>;
  put[1] = mc_chroma_uv<W, H, 1, false>;
  put[2] = mc_chroma_uv<W, H, 2, false>;
  put[3] = mc_chroma_uv<W, H, 3, false>;
  avg[0] = mc_chroma_uv<W, H, 0, true>;
  avg[1] = mc_chroma_uv<W, H, 1, true>;
  avg[2] = mc_chroma_uv<W, H, 2, true>;
  avg[3] = mc_chroma_uv<W, H, 3, true>;
}

}  // namespace

void fill_mc_tables_avx2(McTables* t) {
  fill_both<8, 4>(t, 1);
  fill_both<8, 8>(t, 3);
  fill_both<16, 8>(t, 4);
  fill_both<8, 16>(t, 5);
  fill_both<16, 16>(t, 6);
  t->mc_luma[16 * 6] = copy16x16;
  fill_chroma<4, 4>(t, 3);
  fill_chroma<8, 4>(t, 4);
  fill_chroma<4, 8>(t, 5);
  fill_chroma<8, 8>(t, 6);
}

}  // namespace zel::h264
#endif
