// SSE2 interpolation for blocks 8 and 16 samples wide: quarter-sample luma
// with the same half samples as the portable routines (6-tap rows and columns
// in 16-bit lanes, the centre sample's second pass in 32-bit lanes), combined
// into quarter samples the same way, and eighth-sample chroma; each reads
// exactly the samples the portable routine reads.
#include "h264/mc.h"
#include "h264/mc_compose.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>
#include <utility>

namespace zel::h264 {
namespace {

// Reads exactly 8 bytes at any alignment and zeroes the upper half, which lets hsum8 merge two
// loads with an OR.
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

// The 6-tap sum a - 5b + 20c + 20d - 5e + f in 16-bit lanes.
inline __m128i tap6_16(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e, __m128i f) {
  // Factored as a + f + 5 * (4 * (c + d) - (b + e)), so one multiply is enough. For samples 0..255
  // the sum stays within -2550..10710, which fits a signed lane. Six samples of 100 give 200 + 5 *
  // (800 - 200) = 3200, which round5 turns back into 100.
  const __m128i cd = _mm_add_epi16(c, d), be = _mm_add_epi16(b, e);
  return _mm_add_epi16(_mm_add_epi16(a, f), _mm_mullo_epi16(_mm_sub_epi16(_mm_slli_epi16(cd, 2), be), _mm_set1_epi16(5)));
}

// Horizontal 6-tap sums of 8 outputs starting at src (reads src - 2 .. src + 10).
inline __m128i hsum8(const uint8_t* src) {
  const __m128i zero = _mm_setzero_si128();
  // Bytes 0..7 come from src - 2 and bytes 5..12 from src + 3. Bytes 5..7 hold the same samples in
  // both loads, so the OR leaves them unchanged. A single 16-byte load would read on to src + 13.
  const __m128i v = _mm_or_si128(load8(src - 2), _mm_slli_si128(load8(src + 3), 5));
  return tap6_16(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(_mm_srli_si128(v, 1), zero),
                 _mm_unpacklo_epi8(_mm_srli_si128(v, 2), zero), _mm_unpacklo_epi8(_mm_srli_si128(v, 3), zero),
                 _mm_unpacklo_epi8(_mm_srli_si128(v, 4), zero), _mm_unpacklo_epi8(_mm_srli_si128(v, 5), zero));
}

// The shift must be arithmetic because the sums can be negative: -2550 becomes -80 and 10710
// becomes 335. The callers' unsigned pack then clamps these to 0 and 255.
inline __m128i round5(__m128i s) { return _mm_srai_epi16(_mm_add_epi16(s, _mm_set1_epi16(16)), 5); }

// The SSE2 half-sample kernels (blocks 8 or 16 wide).
struct Sse2Kernels {
  template <int W, int H>
  static void half_h(uint8_t* out, const uint8_t* src, int stride) {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x += 8) {
        const __m128i r = round5(hsum8(src + y * stride + x));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + y * W + x), _mm_packus_epi16(r, r));
      }
  }

  template <int W, int H>
  static void half_v(uint8_t* out, const uint8_t* src, int stride) {
    const __m128i zero = _mm_setzero_si128();
    for (int x = 0; x < W; x += 8) {
      // r[k] holds row k - 2 of this 8-wide strip, widened once and shared by up to six output
      // rows. The last output row, H - 1, reaches r[H + 4], which is row H + 2.
      __m128i r[H + 5];
      for (int y = 0; y < H + 5; y++) r[y] = _mm_unpacklo_epi8(load8(src + (y - 2) * stride + x), zero);
      for (int y = 0; y < H; y++) {
        const __m128i v = round5(tap6_16(r[y], r[y + 1], r[y + 2], r[y + 3], r[y + 4], r[y + 5]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + y * W + x), _mm_packus_epi16(v, v));
      }
    }
  }

  // Filters rows first and keeps those sums unrounded, then filters the sums down the columns and
  // rounds once at the end. Rounding between the passes would change the result.
  template <int W, int H>
  static void half_hv(uint8_t* out, const uint8_t* src, int stride) {
    // The set intrinsic lists the highest lane first, so even lanes hold 1 and odd lanes 20. That
    // matches a and c interleaved below, and each multiply-add yields a + 20c in 32 bits.
    const __m128i k1_20 = _mm_set_epi16(20, 1, 20, 1, 20, 1, 20, 1);
    const __m128i km5 = _mm_set_epi16(0, -5, 0, -5, 0, -5, 0, -5);
    const __m128i k512 = _mm_set1_epi32(512), zero = _mm_setzero_si128();
    for (int x = 0; x < W; x += 8) {
      __m128i t[H + 5];
      for (int y = 0; y < H + 5; y++) t[y] = hsum8(src + (y - 2) * stride + x);
      for (int y = 0; y < H; y++) {
        // Adding the symmetric rows in 16 bits cannot overflow, as two sums reach at most 21420.
        // The weighting by 20 can, hence the 32-bit lanes after it.
        const __m128i a = _mm_add_epi16(t[y], t[y + 5]), b = _mm_add_epi16(t[y + 1], t[y + 4]);
        const __m128i c = _mm_add_epi16(t[y + 2], t[y + 3]);
        __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, c), k1_20),
                                   _mm_madd_epi16(_mm_unpacklo_epi16(b, zero), km5));
        __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, c), k1_20),
                                   _mm_madd_epi16(_mm_unpackhi_epi16(b, zero), km5));
        // Each pass scales by 32, so the total to remove is 1024. With all samples 100, every t is
        // 3200 and a, b and c are 6400: 6400 - 32000 + 128000 = 102400, and the shift gives 100.
        lo = _mm_srai_epi32(_mm_add_epi32(lo, k512), 10);
        hi = _mm_srai_epi32(_mm_add_epi32(hi, k512), 10);
        const __m128i v = _mm_packs_epi32(lo, hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + y * W + x), _mm_packus_epi16(v, v));
      }
    }
  }

  // a = (a + b + 1) >> 1 over a whole W x H block (a multiple of 16 bytes).
  template <int W, int H>
  static void avg_blk(uint8_t* a, const uint8_t* b) {
    // Rows lie W apart without gaps, so for W = 8 one step covers two rows. The aligned loads and
    // stores rely on the alignas(16) buffers in mc_luma_compose.
    for (int i = 0; i < W * H; i += 16) {
      __m128i* pa = reinterpret_cast<__m128i*>(a + i);
      _mm_store_si128(pa, _mm_avg_epu8(_mm_load_si128(pa), _mm_load_si128(reinterpret_cast<const __m128i*>(b + i))));
    }
  }
  template <int W, int H, bool AVG>
  static void store(uint8_t* dst, const uint8_t* p, int stride) {
    for (int y = 0; y < H; y++) {
      uint8_t* d = dst + y * stride;
      if constexpr (AVG) {
        // Rows of p are 16-byte aligned when W is 16, but dst may have any alignment. For W = 8
        // every other row of p is off a 16-byte boundary, so the 8-byte load, which needs no
        // alignment, is used.
        if constexpr (W == 16) {
          const __m128i v = _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)),
                                         _mm_load_si128(reinterpret_cast<const __m128i*>(p + y * W)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        } else {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_avg_epu8(load8(d), load8(p + y * W)));
        }
      } else {
        std::memcpy(d, p + y * W, W);
      }
    }
  }
};

// Gives each combination of size, position and mode a plain function with the McLumaFn signature,
// so its address can go in the table.
template <int W, int H, int XF, int YF, bool AVG>
void mc_luma(uint8_t* dst, const uint8_t* src, int stride) {
  mc_luma_compose<Sse2Kernels, W, H, XF, YF, AVG>(dst, src, stride);
}

// K is 4 * yfrac + xfrac: the low two bits select XF and the rest YF. K = 6, for instance,
// installs XF = 2, YF = 1.
template <int W, int H, bool AVG, int... K>
void fill_shape(McLumaFn* t, std::integer_sequence<int, K...>) {
  ((t[K] = mc_luma<W, H, (K & 3), (K >> 2), AVG>), ...);
}
template <int W, int H>
void fill_both(McTables* t, int shape) {
  // Shape 3, for example, takes slots 48..63 for put and 160..175 for average.
  fill_shape<W, H, false>(t->mc_luma + 16 * shape, std::make_integer_sequence<int, 16>{});
  fill_shape<W, H, true>(t->mc_luma + 112 + 16 * shape, std::make_integer_sequence<int, 16>{});
}

// Eighth-sample chroma: class 1 along the rows, 2 down the columns, 3 both
// (the bilinear sums stay below 2^15); each class reads only the samples the
// portable routine reads. A row of 8 lanes is 8 samples of one plane (W = 8)
// or 4 samples of U then 4 of V (W = 4).
struct ChromaWeights {
  // wa to wd weight the sample, its right neighbour, the one below and the one below right, and
  // sum to 64; dx = 3, dy = 2 gives 30, 18, 10 and 6. w0 and w1 are the one-direction pair and sum
  // to 8. The initialiser in make is positional, so the field order matters.
  __m128i wa, wb, wc, wd, w0, w1;
  template <int CLS>
  static ChromaWeights make(int dx, int dy) {
    return {_mm_set1_epi16(int16_t((8 - dx) * (8 - dy))), _mm_set1_epi16(int16_t(dx * (8 - dy))),
            _mm_set1_epi16(int16_t((8 - dx) * dy)), _mm_set1_epi16(int16_t(dx * dy)),
            _mm_set1_epi16(int16_t(CLS == 1 ? 8 - dx : 8 - dy)), _mm_set1_epi16(int16_t(CLS == 1 ? dx : dy))};
  }
};

inline __m128i load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
// `off` bytes past a (and past b for W = 4; b is null for W = 8).
template <int W>
inline __m128i chroma_load(const uint8_t* a, const uint8_t* b, int off = 0) {
  // For W = 4, U fills bytes 0..3 and V bytes 4..7; the store in chroma_row splits them the same
  // way.
  if constexpr (W == 8) return load8(a + off);
  else return _mm_unpacklo_epi32(load4(a + off), load4(b + off));
}

// One row: (a, b) are the U and V positions for W = 4, one plane's for W = 8
// (b unused).
template <int W, int CLS, bool AVG>
inline void chroma_row(uint8_t* da, uint8_t* db, const uint8_t* sa, const uint8_t* sb, int stride,
                       const ChromaWeights& w) {
  const __m128i zero = _mm_setzero_si128();
  auto lanes = [&](int off) { return _mm_unpacklo_epi8(chroma_load<W>(sa, sb, off), zero); };
  __m128i v;
  if constexpr (CLS == 0) {
    v = chroma_load<W>(sa, sb);
  } else if constexpr (CLS == 3) {
    // Samples 10, 20, 30, 40 with weights 30, 18, 10, 6 sum to 1200, and (1200 + 32) >> 6 is 19.
    // No term is negative, so a logical shift is enough.
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(lanes(0), w.wa), _mm_mullo_epi16(lanes(1), w.wb));
    sum = _mm_add_epi16(sum, _mm_add_epi16(_mm_mullo_epi16(lanes(stride), w.wc), _mm_mullo_epi16(lanes(stride + 1), w.wd)));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(32)), 6);
    v = _mm_packus_epi16(sum, sum);
  } else {
    // The second sample is one to the right for class 1 and one row down for class 2. With dx = 3,
    // samples 10 and 20 give (50 + 60 + 4) >> 3 = 14.
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(lanes(0), w.w0), _mm_mullo_epi16(lanes(CLS == 1 ? 1 : stride), w.w1));
    sum = _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(4)), 3);
    v = _mm_packus_epi16(sum, sum);
  }
  // The prediction is already rounded to bytes here, and the average with dst rounds a second
  // time. Merging the two roundings would alter results.
  if constexpr (AVG) v = _mm_avg_epu8(v, chroma_load<W>(da, db));
  if constexpr (W == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(da), v);
  } else {
    const int32_t a = _mm_cvtsi128_si32(v), b = _mm_cvtsi128_si32(_mm_srli_si128(v, 4));
    std::memcpy(da, &a, 4);
    std::memcpy(db, &b, 4);
  }
}

// The weights are constant over the block and so built once. The null second pointers are never
// dereferenced, since chroma_load and the store use them only for W = 4.
template <int H, int CLS, bool AVG>
void mc_chroma8(uint8_t* dst, const uint8_t* src, int dx, int dy, int stride) {
  const ChromaWeights w = ChromaWeights::make<CLS>(dx, dy);
  for (int y = 0; y < H; y++) chroma_row<8, CLS, AVG>(dst + y * stride, nullptr, src + y * stride, nullptr, stride, w);
}

template <int W, int H, int CLS, bool AVG>
void mc_chroma_uv(uint8_t* du, uint8_t* dv, const uint8_t* su, const uint8_t* sv, int dx, int dy, int stride) {
  const ChromaWeights w = ChromaWeights::make<CLS>(dx, dy);
  for (int y = 0; y < H; y++) {
    const int o = y * stride;
    // Eight samples of one plane fill the 16-bit lanes, so U and V take a call each; at width 4
    // both planes share one.
    if constexpr (W == 8) {
      chroma_row<8, CLS, AVG>(du + o, nullptr, su + o, nullptr, stride, w);
      chroma_row<8, CLS, AVG>(dv + o, nullptr, sv + o, nullptr, stride, w);
    } else {
      chroma_row<4, CLS, AVG>(du + o, dv + o, su + o, sv + o, stride, w);
    }
  }
}

// W and H are the chroma size, half the luma size in each direction, while shape is the luma shape
// index: shape 4 is 16x8 luma and 8x4 chroma.
template <int W, int H>
void fill_chroma(McTables* t, int shape) {
  for (int avg = 0; avg < 2; avg++) {
    McChromaFn* one = t->mc_chroma + 28 * avg + 4 * shape;
    McChromaUvFn* uv = t->mc_chroma_uv + 28 * avg + 4 * shape;
    // Width 4 gains from pairing U with V, so just the two-plane table is filled; the mc_chroma
    // entries of those shapes stay as they were.
    if constexpr (W == 8) {
      if (avg) one[0] = mc_chroma8<H, 0, true>;
      one[1] = avg ? mc_chroma8<H, 1, true> : mc_chroma8<H, 1, false>;
      one[2] = avg ? mc_chroma8<H, 2, true> : mc_chroma8<H, 2, false>;
      one[3] = avg ? mc_chroma8<H, 3, true> : mc_chroma8<H, 3, false>;
    }
    // Slot 0 of the put half is left alone here and in mc_chroma, so the full-sample copy already
    // in the table stays in use.
    if (avg) uv[0] = mc_chroma_uv<W, H, 0, true>;
    uv[1] = avg ? mc_chroma_uv<W, H, 1, true> : mc_chroma_uv<W, H, 1, false>;
    uv[2] = avg ? mc_chroma_uv<W, H, 2, true> : mc_chroma_uv<W, H, 2, false>;
    uv[3] = avg ? mc_chroma_uv<W, H, 3, true> : mc_chroma_uv<W, H, 3, false>;
  }
}

}  // namespace

// Expects a table that is already filled, because it leaves slots untouched: luma shapes 0 and 2,
// chroma shapes 0 to 2 and the chroma put copies. The calls write disjoint slots, so their order
// is free.
void fill_mc_tables_sse2(McTables* t) {
  fill_chroma<4, 4>(t, 3);
  fill_chroma<8, 4>(t, 4);
  fill_chroma<4, 8>(t, 5);
  fill_chroma<8, 8>(t, 6);
  fill_both<8, 4>(t, 1);
  fill_both<8, 8>(t, 3);
  fill_both<16, 8>(t, 4);
  fill_both<8, 16>(t, 5);
  fill_both<16, 16>(t, 6);
}

}  // namespace zel::h264
#endif
