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

int32_t window[512 + 8];  // then zeros: the vector kernel loads one value past the end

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
// 2M)); with the vector kernel's layout, unity in the lanes of the sums.
int32_t fac32[16], fac16[8], fac8v[8], fac4v[8], fac2v[8];
// Recombination: pairs (destination, source) added in order, then the
// position of each output X[k].
uint8_t rec_pairs[49][2];
uint8_t out_pos[32];
// The same for the vector kernel: per level (blocks of 4, 8, 16, 32) the
// lane each lane adds (0 for none), the register it comes from, and which
// lanes add; the V vector as positions and signs of the recombined values.
struct RecLevel {
  alignas(32) int32_t src[4][8];
  alignas(32) int32_t from_other[4][8];  // -1: from the other register of the half (blocks of 32)
  alignas(32) int32_t mask[4][8];
};
RecLevel rec_levels[4];
alignas(32) int32_t v_index[64];
alignas(32) int32_t v_sign[64];
uint8_t v_sources[8];  // bit s: the register holds values of y[8s..8s+7]
std::once_flag once;

void build() {
  for (int i = 0; i <= 256; ++i) window[i] = kWindowHalf[i];
  for (int i = 257; i < 512; ++i) window[i] = (i % 64 == 0) ? window[512 - i] : -window[512 - i];
  auto fac = [](int m, int n) {
    return static_cast<int32_t>(std::llround(std::ldexp(1.0 / (2.0 * std::cos((2 * n + 1) * M_PI / (2.0 * m))), kFacFrac)));
  };
  const int32_t one = int32_t{1} << kFacFrac;
  for (int n = 0; n < 16; ++n) fac32[n] = fac(32, n);
  for (int n = 0; n < 8; ++n) fac16[n] = fac(16, n);
  for (int i = 0; i < 8; ++i) {
    fac8v[i] = i < 4 ? one : fac(8, i - 4);
    fac4v[i] = (i & 3) < 2 ? one : fac(4, (i & 3) - 2);
    fac2v[i] = (i & 1) ? fac(2, 0) : one;
  }
  // Natural order of a recombined block of size m: pos[m][k].
  int pos[33][32] = {};
  pos[1][0] = 0;
  int np = 0;
  for (int m = 2; m <= 32; m *= 2) {
    for (int k = 0; k < m / 2; ++k) {
      pos[m][2 * k] = pos[m / 2][k];
      pos[m][2 * k + 1] = m / 2 + pos[m / 2][k];
    }
    for (int blk = 0; blk < 32; blk += m)
      for (int k = 0; k + 1 < m / 2; ++k) {
        rec_pairs[np][0] = static_cast<uint8_t>(blk + m / 2 + pos[m / 2][k]);
        rec_pairs[np][1] = static_cast<uint8_t>(blk + m / 2 + pos[m / 2][k + 1]);
        ++np;
      }
  }
  for (int k = 0; k < 32; ++k) out_pos[k] = static_cast<uint8_t>(pos[32][k]);
  int lv = 0;
  for (int m = 4; m <= 32; m *= 2, ++lv) {
    RecLevel& r = rec_levels[lv];
    for (int blk = 0; blk < 32; blk += m) {
      for (int k = 0; k + 1 < m / 2; ++k) {
        const int dst = blk + m / 2 + pos[m / 2][k], src = blk + m / 2 + pos[m / 2][k + 1];
        r.src[dst / 8][dst % 8] = src % 8;
        r.from_other[dst / 8][dst % 8] = src / 8 != dst / 8 ? -1 : 0;
        r.mask[dst / 8][dst % 8] = -1;
      }
    }
  }
  for (int i = 0; i < 64; ++i) {
    int k, sign;
    if (i < 16) k = 16 + i, sign = 1;
    else if (i == 16) k = 0, sign = 0;
    else if (i < 48) k = 48 - i, sign = -1;
    else k = i - 48, sign = -1;
    v_index[i] = pos[32][k];
    v_sign[i] = sign;
    if (sign) v_sources[i / 8] = static_cast<uint8_t>(v_sources[i / 8] | 1 << (pos[32][k] / 8));
  }
}

// The five butterfly stages, plain.
void butterflies_plain(int32_t* y) {
  const int32_t* facs[] = {fac32, fac16};
  for (int m = 32, st = 0; m >= 2; m /= 2, ++st) {
    for (int blk = 0; blk < 32; blk += m) {
      int32_t t[32];
      for (int n = 0; n < m / 2; ++n) {
        const int32_t u = y[blk + n], w = y[blk + m - 1 - n];
        int32_t f;
        if (st < 2) f = facs[st][n];
        else if (m == 8) f = fac8v[4 + n];
        else if (m == 4) f = fac4v[2 + n];
        else f = fac2v[1];
        t[n] = wrap_add(u, w);
        t[m / 2 + n] = mulq(wrap_sub(u, w), f);
      }
      for (int n = 0; n < m; ++n) y[blk + n] = t[n];
    }
  }
}

// The V vector (64 values) from the butterfly outputs, written at v and
// again 1024 values on: V[i] = X[16 + i] (i < 16), 0, -X[48 - i] (i 17..47),
// -X[i - 48] (i 48..63).
inline void write_v(int32_t* y, int32_t* v) {
  for (const auto& p : rec_pairs) y[p[0]] = wrap_add(y[p[0]], y[p[1]]);
  int32_t x[32];
  for (int k = 0; k < 32; ++k) x[k] = y[out_pos[k]];
  int32_t nv[64];
  for (int i = 0; i < 16; ++i) nv[i] = x[16 + i];
  nv[16] = 0;
  for (int i = 17; i < 48; ++i) nv[i] = -x[48 - i];
  for (int i = 48; i < 64; ++i) nv[i] = -x[i - 48];
  std::memcpy(v, nv, sizeof nv);
  std::memcpy(v + 1024, nv, sizeof nv);
}

inline int32_t input(const int32_t* samples, int i, int used) {
  return i < used ? clamp_sample(samples[i]) >> (kFrac - kInFrac) : 0;
}

void matrix_plain(const int32_t* samples, int used, int32_t* v) {
  int32_t y[32];
  for (int i = 0; i < 32; ++i) y[i] = input(samples, i, used);
  butterflies_plain(y);
  write_v(y, v);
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
ZEL_MPA_AVX2 inline __m256i odd(__m256i f) { return _mm256_srli_epi64(f, 32); }

ZEL_MPA_AVX2 void matrix_avx2(const int32_t* samples, int used, int32_t* v) {
  int32_t pad[32];
  if (used < 32) {
    #pragma GCC unroll 8
    for (int i = 0; i < 32; ++i) pad[i] = i < used ? samples[i] : 0;
    samples = pad;
  }
  const __m256i lo = _mm256_set1_epi32(-kSampleLimit), hi = _mm256_set1_epi32(kSampleLimit);
  __m256i r[4];
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k)
    r[k] = _mm256_srai_epi32(_mm256_min_epi32(_mm256_max_epi32(load8(samples + 8 * k), lo), hi), kFrac - kInFrac);
  const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  // Blocks of 32.
  {
    const __m256i t3 = _mm256_permutevar8x32_epi32(r[3], rev), t2 = _mm256_permutevar8x32_epi32(r[2], rev);
    const __m256i f0 = load8(fac32), f1 = load8(fac32 + 8);
    const __m256i a0 = _mm256_add_epi32(r[0], t3), a1 = _mm256_add_epi32(r[1], t2);
    r[2] = mulq8(_mm256_sub_epi32(r[0], t3), f0, odd(f0));
    r[3] = mulq8(_mm256_sub_epi32(r[1], t2), f1, odd(f1));
    r[0] = a0;
    r[1] = a1;
  }
  // Blocks of 16.
  {
    const __m256i f = load8(fac16), fo = odd(f);
    #pragma GCC unroll 8
    for (int k = 0; k < 4; k += 2) {
      const __m256i t = _mm256_permutevar8x32_epi32(r[k + 1], rev);
      const __m256i a = _mm256_add_epi32(r[k], t);
      r[k + 1] = mulq8(_mm256_sub_epi32(r[k], t), f, fo);
      r[k] = a;
    }
  }
  // Blocks of 8, 4 and 2: the differences moved into the block's upper half,
  // the sums' lanes multiplied by unity.
  const __m256i f8 = load8(fac8v), f4 = load8(fac4v), f2 = load8(fac2v);
  const __m256i f8o = odd(f8), f4o = odd(f4), f2o = odd(f2);
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) {
    __m256i x = r[k];
    __m256i t = _mm256_permutevar8x32_epi32(x, rev);
    __m256i d = _mm256_sub_epi32(x, t);
    x = mulq8(_mm256_blend_epi32(_mm256_add_epi32(x, t), _mm256_permute2x128_si256(d, d, 0x00), 0xF0), f8, f8o);
    t = _mm256_shuffle_epi32(x, _MM_SHUFFLE(0, 1, 2, 3));
    d = _mm256_sub_epi32(x, t);
    x = mulq8(_mm256_blend_epi32(_mm256_add_epi32(x, t), _mm256_shuffle_epi32(d, _MM_SHUFFLE(1, 0, 1, 0)), 0xCC), f4, f4o);
    t = _mm256_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1));
    d = _mm256_sub_epi32(x, t);
    x = mulq8(_mm256_blend_epi32(_mm256_add_epi32(x, t), _mm256_shuffle_epi32(d, _MM_SHUFFLE(2, 2, 0, 0)), 0xAA), f2, f2o);
    r[k] = x;
  }
  // Recombination: each level adds to lanes of the blocks' second halves
  // the lane of the next output, from the same register or (blocks of 32)
  // the other register of the half.
  #pragma GCC unroll 8
  for (int lv = 0; lv < 4; ++lv) {
    const RecLevel& rl = rec_levels[lv];
    __m256i nr[4];
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      const __m256i idx = load8(rl.src[k]);
      __m256i add = _mm256_permutevar8x32_epi32(r[k], idx);
      if (lv == 3 && k >= 2)
        add = _mm256_blendv_epi8(add, _mm256_permutevar8x32_epi32(r[5 - k], idx), load8(rl.from_other[k]));
      nr[k] = _mm256_add_epi32(r[k], _mm256_and_si256(add, load8(rl.mask[k])));
    }
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) r[k] = nr[k];
  }
  // The V vector: each register of it gathered by lane from the registers
  // holding its values.
  #pragma GCC unroll 8
  for (int k = 0; k < 8; ++k) {
    const __m256i idx = load8(v_index + 8 * k);
    const __m256i from = _mm256_srli_epi32(idx, 3);
    __m256i x = _mm256_permutevar8x32_epi32(r[0], idx);
    #pragma GCC unroll 8
    for (int s = 1; s < 4; ++s) {
      if (!(v_sources[k] & (1 << s))) continue;
      const __m256i sel = _mm256_cmpeq_epi32(from, _mm256_set1_epi32(s));
      x = _mm256_blendv_epi8(x, _mm256_permutevar8x32_epi32(r[s], idx), sel);
    }
    x = _mm256_sign_epi32(x, load8(v_sign + 8 * k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 8 * k), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v + 1024 + 8 * k), x);
  }
}

ZEL_MPA_AVX2 void window_avx2(const int32_t* v, int32_t* out) {
  // Even outputs in the low halves of 64-bit lanes; the odd ones come from
  // loads one value further on, which puts them in the low halves too.
  __m256i even[4], odd[4];
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) even[k] = odd[k] = _mm256_setzero_si256();
  #pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    const int32_t* va = v + 128 * i;
    const int32_t* vb = va + 96;
    const int32_t* wa = window + 64 * i;
    const int32_t* wb = wa + 32;
    #pragma GCC unroll 8
    for (int k = 0; k < 4; ++k) {
      const int j = 8 * k;
      even[k] = _mm256_add_epi64(even[k], _mm256_add_epi64(_mm256_mul_epi32(load8(va + j), load8(wa + j)),
                                                           _mm256_mul_epi32(load8(vb + j), load8(wb + j))));
      odd[k] = _mm256_add_epi64(odd[k], _mm256_add_epi64(_mm256_mul_epi32(load8(va + j + 1), load8(wa + j + 1)),
                                                         _mm256_mul_epi32(load8(vb + j + 1), load8(wb + j + 1))));
    }
  }
  const __m256i rnd = _mm256_set1_epi64x(int64_t{1} << 15);
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) {
    const __m256i e = _mm256_srli_epi64(_mm256_add_epi64(even[k], rnd), 16);
    const __m256i o = _mm256_slli_epi64(_mm256_add_epi64(odd[k], rnd), 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * k), _mm256_blend_epi32(e, o, 0xAA));
  }
}
#endif

using MatrixFn = void (*)(const int32_t*, int, int32_t*);
using WindowFn = void (*)(const int32_t*, int32_t*);
MatrixFn matrix_fn = matrix_plain;
WindowFn window_fn = window_plain;

}  // namespace

namespace zel::mpa {

void init_synthesis_tables() {
  std::call_once(once, [] {
    build();
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) {
      matrix_fn = matrix_avx2;
      window_fn = window_avx2;
    }
#endif
  });
}

void synth_slot(MpaDecoder* d, const int32_t* samples, int32_t* out, int ch) {
  const int q = d->quality;
  Synth& s = d->synth;
  const int pos = (s.pos[ch] + 1024 - 64) & 1023;
  s.pos[ch] = pos;
  int32_t* v = s.v[ch] + pos;
  matrix_fn(samples, 32 >> q, v);
  // The ring is written twice, so the 1024 values from pos on are contiguous.
  if (q == 0) {
    window_fn(v, out);
    return;
  }
  int32_t all[32];
  window_fn(v, all);
  for (int j = 0, o = 0; j < 32; j += 1 << q, ++o) out[o] = all[j];
}

bool synth_kernels(SynthKernels* k, bool simd) {
  k->matrix = matrix_plain;
  k->window = window_plain;
#if defined(__x86_64__) || defined(__i386__)
  if (simd) {
    if (!__builtin_cpu_supports("avx2")) return false;
    k->matrix = matrix_avx2;
    k->window = window_avx2;
  }
  return true;
#else
  return !simd;
#endif
}

}  // namespace zel::mpa
