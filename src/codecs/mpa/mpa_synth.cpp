// The polyphase synthesis filter bank shared by the three layers: per channel
// and time slot, 32 subband samples are matrixed into the 64-value V vector
// by a fast 32-point DCT and windowed with the synthesis window into 32 PCM
// samples. At half and quarter rate the upper subbands are left out and every
// second or fourth sample of the full-rate output is kept (the output is then
// band-limited to the lower rate).
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/mpa/mpa_internal.h"
#include "codecs/mpa/mpa_simd.h"

namespace {

using namespace zel::mpa;

// The synthesis window D[0..256] in units of 2^-16 (every entry of the
// standard's window is a whole number of them); the rest follows by symmetry.
constexpr int32_t kWindowHalf[257] = {
    0, -1, -1, -1, -1, -1, -1, -2, -2, -2, -2, -3,
    -3, -4, -4, -5, -5, -6, -7, -7, -8, -9, -10, -11,
    -13, -14, -16, -17, -19, -21, -24, -26, -29, -31, -35, -38,
    -41, -45, -49, -53, -58, -63, -68, -73, -79, -85, -91, -97,
    -104, -111, -117, -125, -132, -139, -147, -154, -161, -169, -176, -183,
    -190, -196, -202, -208, 213, 218, 222, 225, 227, 228, 228, 227,
    224, 221, 215, 208, 200, 189, 177, 163, 146, 127, 106, 83,
    57, 29, -2, -36, -72, -111, -153, -197, -244, -294, -347, -401,
    -459, -519, -581, -645, -711, -779, -848, -919, -991, -1064, -1137, -1210,
    -1283, -1356, -1428, -1498, -1567, -1634, -1698, -1759, -1817, -1870, -1919, -1962,
    -2001, -2032, -2057, -2075, -2085, -2087, -2080, -2063, 2037, 2000, 1952, 1893,
    1822, 1739, 1644, 1535, 1414, 1280, 1131, 970, 794, 605, 402, 185,
    -45, -288, -545, -814, -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351,
    -3705, -4063, -4425, -4788, -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597,
    -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585, -9727, -9838, -9916, -9959,
    -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134,
    6574, 5959, 5288, 4561, 3776, 2935, 2037, 1082, 70, -998, -2122, -3300,
    -4533, -5818, -7154, -8540, -9975, -11455, -12980, -14548, -16155, -17799, -19478, -21189,
    -22929, -24694, -26482, -28289, -30112, -31947, -33791, -35640, -37489, -39336, -41176, -43006,
    -44821, -46617, -48390, -50137, -51853, -53534, -55178, -56778, -58333, -59838, -61289, -62684,
    -64019, -65290, -66494, -67629, -68692, -69679, -70590, -71420, -72169, -72835, -73415, -73908,
    -74313, -74630, -74856, -74992, 75038,
};

int32_t window[512];
// The window for the vector kernels, by groups of eight: the even entries
// of the group in both lanes of each pair, then the odd ones.
alignas(64) int32_t window_split[2][512];

// The matrixing is a fast 32-point DCT-II (X[k] = sum x[n] cos((2n + 1) k
// pi / 64)) by Lee's split, in 32-bit lanes: the input is taken with 23
// fraction bits (the largest gain of any intermediate value over the input
// is below 51, so +-4.0 never overflows), products with factors of 27
// fraction bits are rounded 64-bit products. First five butterfly stages on
// blocks of 32, 16, 8, 4 and 2 values (sums in the first half of a block,
// scaled differences in the second), then the recombination of the halves,
// done in place: odd outputs of a block are sums of neighbouring outputs of
// its second half.
constexpr int kInFrac = 23;
// Factors by stage (block size 32, 16, 8, 4, 2): 1 / (2 cos((2n + 1) pi /
// 2M)), n < M / 2, at 32 - 2M.
int32_t factors[32];
std::once_flag once;

// Recombination: pairs (destination, source) added in order, then the
// position of each output X[k].
struct Recombination {
  uint8_t pairs[49][2];
  uint8_t out[32];
};

constexpr Recombination make_recombination() {
  Recombination r{};
  // Natural order of a recombined block of size m: pos[m][k].
  uint8_t pos[33][32] = {};
  int np = 0;
  for (int m = 2; m <= 32; m *= 2) {
    for (int k = 0; k < m / 2; ++k) {
      pos[m][2 * k] = pos[m / 2][k];
      pos[m][2 * k + 1] = static_cast<uint8_t>(m / 2 + pos[m / 2][k]);
    }
    for (int blk = 0; blk < 32; blk += m)
      for (int k = 0; k + 1 < m / 2; ++k) {
        r.pairs[np][0] = static_cast<uint8_t>(blk + m / 2 + pos[m / 2][k]);
        r.pairs[np][1] = static_cast<uint8_t>(blk + m / 2 + pos[m / 2][k + 1]);
        ++np;
      }
  }
  for (int k = 0; k < 32; ++k) r.out[k] = pos[32][k];
  return r;
}
constexpr Recombination kRec = make_recombination();

void build() {
  for (int i = 0; i <= 256; ++i) window[i] = kWindowHalf[i];
  for (int i = 257; i < 512; ++i) window[i] = (i % 64 == 0) ? window[512 - i] : -window[512 - i];
  for (int i = 0; i < 512; ++i) {
    window_split[0][i] = window[i & ~1];
    window_split[1][i] = window[(i & ~1) + 1];
  }
  for (int m = 32, at = 0; m >= 2; at += m / 2, m /= 2)
    for (int n = 0; n < m / 2; ++n)
      factors[at + n] = static_cast<int32_t>(
          std::llround(std::ldexp(1.0 / (2.0 * std::cos((2 * n + 1) * M_PI / (2.0 * m))), kFacFrac)));
}

// The V vector (64 values) from the transform X: V[i] = X[16 + i] (i < 16),
// 0, -X[48 - i] (i 17..47), -X[i - 48] (i 48..63).
void write_v(const int32_t* x, int32_t* v) {
  for (int i = 0; i < 16; ++i) v[i] = x[16 + i];
  v[16] = 0;
  for (int i = 17; i < 48; ++i) v[i] = wrap_sub(0, x[48 - i]);
  for (int i = 48; i < 64; ++i) v[i] = wrap_sub(0, x[i - 48]);
}

void matrix_plain(const int32_t* samples, int stride, int n, uint32_t live, int32_t* v) {
  for (int t = 0; t < n; ++t, samples += stride, v += 64) {
    int32_t y[32];
    for (int i = 0; i < 32; ++i) y[i] = (live >> i & 1) ? clamp_sample(samples[i]) >> (kFrac - kInFrac) : 0;
    for (int m = 32, at = 0; m >= 2; at += m / 2, m /= 2) {
      for (int blk = 0; blk < 32; blk += m) {
        int32_t tmp[32];
        for (int k = 0; k < m / 2; ++k) {
          const int32_t a = y[blk + k], b = y[blk + m - 1 - k];
          tmp[k] = wrap_add(a, b);
          tmp[m / 2 + k] = mulq(wrap_sub(a, b), factors[at + k]);
        }
        for (int k = 0; k < m; ++k) y[blk + k] = tmp[k];
      }
    }
    for (const auto& p : kRec.pairs) y[p[0]] = wrap_add(y[p[0]], y[p[1]]);
    int32_t x[32];
    for (int k = 0; k < 32; ++k) x[k] = y[kRec.out[k]];
    write_v(x, v);
  }
}

// The windowed sums of the standard's U * D over the V ring, with the
// outputs side by side: 32 values with 23 fraction bits.
void window_plain(const int32_t* v, int32_t* out) {
  int64_t acc[32] = {};
  for (int i = 0; i < 8; ++i) {
    const int32_t* va = v + 128 * i;
    const int32_t* vb = va + 96;
    const int32_t* wa = window + 64 * i;
    const int32_t* wb = wa + 32;
    for (int j = 0; j < 32; ++j) acc[j] += int64_t{va[j]} * wa[j] + int64_t{vb[j]} * wb[j];
  }
  for (int j = 0; j < 32; ++j) out[j] = static_cast<int32_t>((acc[j] + (int64_t{1} << 15)) >> 16);
}

#ifdef ZEL_MPA_X86
// Transposes eight registers of eight lanes.
ZEL_MPA_AVX2 inline void transpose8(__m256i* r) {
  __m256i t[8], u[8];
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
  }
  #pragma GCC unroll 8
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
    u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
    u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
    u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
  }
  #pragma GCC unroll 8
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// One butterfly stage on blocks of M registers.
template <int M>
ZEL_MPA_AVX2 inline void butterflies(__m256i* y, const int32_t* f) {
  #pragma GCC unroll 16
  for (int blk = 0; blk < 32; blk += M) {
    __m256i tmp[M];
    #pragma GCC unroll 16
    for (int k = 0; k < M / 2; ++k) {
      const __m256i a = y[blk + k], b = y[blk + M - 1 - k];
      const __m256i fv = _mm256_set1_epi32(f[k]);
      tmp[k] = _mm256_add_epi32(a, b);
      tmp[M / 2 + k] = mulq8(_mm256_sub_epi32(a, b), fv, fv);
    }
    #pragma GCC unroll 32
    for (int k = 0; k < M; ++k) y[blk + k] = tmp[k];
  }
}

// The matrixing of up to eight time slots at once, one in each lane: the
// butterflies and the recombination are then plain additions and products
// of whole registers.
ZEL_MPA_AVX2 void matrix_avx2(const int32_t* samples, int stride, int n, uint32_t live, int32_t* v) {
  __m256i y[32];
  {
    alignas(32) int32_t rows[8];
    for (int l = 0; l < 8; ++l) rows[l] = (l < n ? l : n - 1) * stride;
    const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(rows));
    const __m256i lo = _mm256_set1_epi32(-kSampleLimit), hi = _mm256_set1_epi32(kSampleLimit);
    for (int i = 0; i < 32; ++i) {
      if (!(live >> i & 1)) {
        y[i] = _mm256_setzero_si256();
        continue;
      }
      const __m256i x = _mm256_i32gather_epi32(samples + i, idx, 4);
      y[i] = _mm256_srai_epi32(_mm256_min_epi32(_mm256_max_epi32(x, lo), hi), kFrac - kInFrac);
    }
  }
  butterflies<32>(y, factors);
  butterflies<16>(y, factors + 16);
  butterflies<8>(y, factors + 24);
  butterflies<4>(y, factors + 28);
  butterflies<2>(y, factors + 30);
  #pragma GCC unroll 49
  for (const auto& p : kRec.pairs) y[p[0]] = _mm256_add_epi32(y[p[0]], y[p[1]]);
  // X by slot: register b of slot l holds X[8b .. 8b + 7].
  __m256i x[4][8];
  #pragma GCC unroll 4
  for (int b = 0; b < 4; ++b) {
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) x[b][k] = y[kRec.out[8 * b + k]];
    transpose8(x[b]);
  }
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rev = _mm256_setr_epi32(0, 7, 6, 5, 4, 3, 2, 1);  // lane j: 8 - j
  for (int l = 0; l < n; ++l, v += 64) {
    const __m256i x0 = x[0][l], x1 = x[1][l], x2 = x[2][l], x3 = x[3][l];
    store8(v, x2);
    store8(v + 8, x3);
    store8(v + 16, _mm256_sub_epi32(zero, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x3, rev), zero, 0x01)));
    store8(v + 24, _mm256_sub_epi32(zero, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x2, rev), x3, 0x01)));
    store8(v + 32, _mm256_sub_epi32(zero, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x1, rev), x2, 0x01)));
    store8(v + 40, _mm256_sub_epi32(zero, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(x0, rev), x1, 0x01)));
    store8(v + 48, _mm256_sub_epi32(zero, x0));
    store8(v + 56, _mm256_sub_epi32(zero, x1));
  }
}

// Even outputs in the low halves of 64-bit lanes (the products of the even
// lanes), the odd ones from the odd lanes shifted down.
ZEL_MPA_AVX2 void window_avx2(const int32_t* v, int32_t* out) {
  __m256i even[4], odd[4];
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) even[k] = odd[k] = _mm256_setzero_si256();
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const int32_t* va = v + 128 * i;
    const int32_t* vb = va + 96;
    const int32_t* we = window_split[0] + 64 * i;
    const int32_t* wo = window_split[1] + 64 * i;
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      const int j = 8 * k;
      const __m256i x = load8(va + j), y = load8(vb + j);
      even[k] = _mm256_add_epi64(even[k], _mm256_add_epi64(_mm256_mul_epi32(x, load8(we + j)),
                                                           _mm256_mul_epi32(y, load8(we + 32 + j))));
      odd[k] = _mm256_add_epi64(odd[k], _mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), load8(wo + j)),
                                                         _mm256_mul_epi32(_mm256_srli_epi64(y, 32), load8(wo + 32 + j))));
    }
  }
  const __m256i rnd = _mm256_set1_epi64x(int64_t{1} << 15);
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) {
    const __m256i e = _mm256_srli_epi64(_mm256_add_epi64(even[k], rnd), 16);
    const __m256i o = _mm256_slli_epi64(_mm256_add_epi64(odd[k], rnd), 16);
    store8(out + 8 * k, _mm256_blend_epi32(e, o, 0xAA));
  }
}

// The same with 16 lanes. (The zero-masked forms of the products and shifts
// compute the same as the plain ones; GCC 12 warns about the plain ones'
// undefined pass-through operand.)
ZEL_MPA_AVX512 inline __m512i mul16(__m512i a, __m512i b) { return _mm512_maskz_mul_epi32(0xFF, a, b); }
ZEL_MPA_AVX512 inline __m512i odd16(__m512i a) { return _mm512_maskz_srli_epi64(0xFF, a, 32); }

ZEL_MPA_AVX512 void window_avx512(const int32_t* v, int32_t* out) {
  __m512i even[2], odd[2];
  #pragma GCC unroll 8
  for (int k = 0; k < 2; ++k) even[k] = odd[k] = _mm512_setzero_si512();
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const int32_t* va = v + 128 * i;
    const int32_t* vb = va + 96;
    const int32_t* we = window_split[0] + 64 * i;
    const int32_t* wo = window_split[1] + 64 * i;
    #pragma GCC unroll 8
    for (int k = 0; k < 2; ++k) {
      const int j = 16 * k;
      const __m512i x = _mm512_loadu_si512(va + j), y = _mm512_loadu_si512(vb + j);
      even[k] = _mm512_add_epi64(even[k], _mm512_add_epi64(mul16(x, _mm512_load_si512(we + j)),
                                                           mul16(y, _mm512_load_si512(we + 32 + j))));
      odd[k] = _mm512_add_epi64(odd[k],
                                _mm512_add_epi64(mul16(odd16(x), _mm512_load_si512(wo + j)),
                                                 mul16(odd16(y), _mm512_load_si512(wo + 32 + j))));
    }
  }
  const __m512i rnd = _mm512_set1_epi64(int64_t{1} << 15);
  #pragma GCC unroll 8
  for (int k = 0; k < 2; ++k) {
    const __m512i e = _mm512_maskz_srli_epi64(0xFF, _mm512_add_epi64(even[k], rnd), 16);
    const __m512i o = _mm512_maskz_slli_epi64(0xFF, _mm512_add_epi64(odd[k], rnd), 16);
    _mm512_storeu_si512(out + 16 * k, _mm512_mask_blend_epi32(0xAAAA, e, o));
  }
}
#endif

using MatrixFn = void (*)(const int32_t*, int, int, uint32_t, int32_t*);
using WindowFn = void (*)(const int32_t*, int32_t*);
MatrixFn matrix_fn = matrix_plain;
WindowFn window_fn = window_plain;

}  // namespace

namespace zel::mpa {

void init_synthesis_tables() {
  std::call_once(once, [] {
    build();
#ifdef ZEL_MPA_X86
    const int level = simd_level();
    if (level >= 1) {
      matrix_fn = matrix_avx2;
      window_fn = window_avx2;
    }
    if (level >= 2) window_fn = window_avx512;
#endif
  });
}

void synth_slots(MpaDecoder* d, const int32_t* samples, int stride, int n, uint32_t live, int32_t* out, int ch) {
  const int q = d->quality;
  const int per = 32 >> q;
  const uint32_t used = live & (q == 0 ? ~0u : (1u << per) - 1);
  Synth& s = d->synth;
  for (int t0 = 0; t0 < n; t0 += 8) {
    const int group = n - t0 < 8 ? n - t0 : 8;
    int32_t vs[8 * 64];
    matrix_fn(samples + t0 * stride, stride, group, used, vs);
    for (int t = 0; t < group; ++t, out += per) {
      const int pos = (s.pos[ch] + 1024 - 64) & 1023;
      s.pos[ch] = pos;
      // The ring is written twice, so the 1024 values from pos on are
      // contiguous.
      int32_t* v = s.v[ch] + pos;
      std::memcpy(v, vs + 64 * t, 64 * sizeof(int32_t));
      std::memcpy(v + 1024, vs + 64 * t, 64 * sizeof(int32_t));
      if (q == 0) {
        window_fn(v, out);
        continue;
      }
      int32_t all[32];
      window_fn(v, all);
      for (int j = 0, o = 0; j < 32; j += 1 << q, ++o) out[o] = all[j];
    }
  }
}

bool synth_kernels(SynthKernels* k, int level) {
  k->matrix = matrix_plain;
  k->window = window_plain;
  if (level > simd_level()) return false;
#ifdef ZEL_MPA_X86
  if (level >= 1) {
    k->matrix = matrix_avx2;
    k->window = window_avx2;
  }
  if (level >= 2) k->window = window_avx512;
#endif
  return true;
}

}  // namespace zel::mpa

namespace {

// One time slot through the synthesis at the given rate (quality), for
// outside callers; the decoder synthesises whole frames with synth_slots.
void poly_kern(int32_t* samples, int ch, MpaDecoder* d, int shift_reduction, int quality) {
  if (!samples || !d || ch < 0 || ch > 1) return;
  int32_t in[32];
  std::memcpy(in, samples, sizeof in);
  const int32_t saved = d->quality;
  d->quality = quality;
  zel::mpa::synth_slots(d, in, 32, 1, ~0u, samples, ch);
  d->quality = saved;
  if (shift_reduction > 0) {
    const int b = shift_reduction > 5 ? 5 : shift_reduction;
    for (int i = 0; i < (32 >> quality); ++i) {
      const int64_t v = int64_t{samples[i]} * (int64_t{1} << b);
      samples[i] = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    }
  }
}

}  // namespace

extern "C" {

void mpa_poly_kern32(int32_t* samples, int ch, MpaDecoder* state, int shift_reduction) {
  poly_kern(samples, ch, state, shift_reduction, 0);
}
void mpa_poly_kern16(int32_t* samples, int ch, MpaDecoder* state, int shift_reduction) {
  poly_kern(samples, ch, state, shift_reduction, 1);
}
void mpa_poly_kern8(int32_t* samples, int ch, MpaDecoder* state, int shift_reduction) {
  poly_kern(samples, ch, state, shift_reduction, 2);
}

}  // extern "C"
