// The Layer III hybrid filter bank: reordering of short blocks, alias
// reduction, the windowed inverse MDCT with overlap-add, frequency inversion
// and the polyphase synthesis of one granule of one channel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/mpa/mpa_internal.h"
#include "codecs/mpa/mpa_simd.h"

namespace zel::mpa {
namespace {

constexpr int kQ = 30;   // windows and alias factors
constexpr int kQc = 28;  // short-block transform cosines: 6 products of +-4.0 stay in 64 bits
int64_t alias_cs[8], alias_ca[8];   // cs_i and ca_i (ca_i negative)
int64_t cos12[6][6];                // outputs 3..8 of the 12-point transform
int64_t win_short[12];

#include "codecs/mpa/mpa_imdct_core.h"

ImdctFactors imdct_factors;
// Per block type (2 unused) the 36 window factors of the long transform:
// sign * window / (2 cos(pi (2n + 1) / 72)) for the output's D[n].
int32_t imdct_window[4][36];
std::once_flag once;

int32_t fac27(double v) { return static_cast<int32_t>(std::llround(std::ldexp(v, kFacFrac))); }

void build() {
  const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
  const double one = static_cast<double>(int64_t{1} << kQ);
  const double onec = static_cast<double>(int64_t{1} << kQc);
  for (int i = 0; i < 8; ++i) {
    const double s = std::sqrt(1.0 + c[i] * c[i]);
    alias_cs[i] = std::llround(one / s);
    alias_ca[i] = std::llround(one * c[i] / s);
  }
  ImdctFactors& f = imdct_factors;
  const int rows[3] = {0, 2, 3};
  for (int r = 0; r < 3; ++r)
    for (int j = 0; j < 9; ++j) f.c9[r][j] = fac27(std::cos(M_PI * (2 * rows[r] + 1) * j / 18));
  f.one = fac27(1.0);
  f.half = fac27(0.5);
  f.root3_2 = fac27(std::sqrt(3.0) / 2);
  for (int n = 0; n < 9; ++n) f.odd[n] = fac27(1.0 / (2 * std::cos(M_PI * (2 * n + 1) / 36)));
  for (int k = 0; k < 18; ++k) {
    f.y16[k] = fac27(std::cos(M_PI * 33 * (2 * k + 1) / 72));
    f.y17[k] = fac27(std::cos(M_PI * 35 * (2 * k + 1) / 72));
  }
  for (int i = 0; i < 36; ++i) {
    const double normal = std::sin(M_PI / 36 * (i + 0.5));
    double start, stop;
    if (i < 18) start = normal;
    else if (i < 24) start = 1.0;
    else if (i < 30) start = std::sin(M_PI / 12 * (i - 18 + 0.5));
    else start = 0.0;
    if (i < 6) stop = 0.0;
    else if (i < 12) stop = std::sin(M_PI / 12 * (i - 6 + 0.5));
    else if (i < 18) stop = 1.0;
    else stop = normal;
    const double win[4] = {normal, start, normal, stop};
    const int n = i < 9 ? i + 9 : i < 27 ? 26 - i : i - 27;
    const double scale = (i < 9 ? 1.0 : -1.0) / (n >= 16 ? 1.0 : 2 * std::cos(M_PI * (2 * n + 1) / 72));
    for (int bt = 0; bt < 4; ++bt) imdct_window[bt][i] = fac27(win[bt] * scale);
  }
  for (int m = 0; m < 6; ++m)
    for (int k = 0; k < 6; ++k)
      cos12[m][k] = std::llround(onec * std::cos(M_PI / 24 * (2 * (m + 3) + 7) * (2 * k + 1)));
  for (int i = 0; i < 12; ++i) win_short[i] = std::llround(one * std::sin(M_PI / 12 * (i + 0.5)));
}

constexpr int32_t kLimit23 = 1 << 25;  // +-4.0 with 23 fraction bits

struct PlainOps {
  using V = int32_t;
  using W = int64_t;
  static V add(V a, V b) { return wrap_add(a, b); }
  static V sub(V a, V b) { return wrap_sub(a, b); }
  static W wmul(V a, int32_t f) { return int64_t{a} * f; }
  static W wadd(W a, W b) { return a + b; }
  static W wsub(W a, W b) { return a - b; }
  static V round(W a) { return static_cast<int32_t>((a + (int64_t{1} << (kFacFrac - 1))) >> kFacFrac); }
  static V mul(V a, int32_t f) { return round(wmul(a, f)); }
  static V clamp_scale(V a) { return (a > kLimit23 ? kLimit23 : a < -kLimit23 ? -kLimit23 : a) * 16; }
  static V clamp_out(V a) { return a > kSampleLimit ? kSampleLimit : a < -kSampleLimit ? -kSampleLimit : a; }
};

// Long-block transform of subband sb: 18 lines in, overlap and output at a
// stride of 32 (time slot by subband), odd outputs negated for odd subbands.
void imdct_long_plain(const int32_t* in, int32_t* ov, int32_t* out, int bt, int sb) {
  int32_t x[18], o[18], r[18];
  for (int k = 0; k < 18; ++k) x[k] = (in[k] + 8) >> (kFrac - 23);
  for (int i = 0; i < 18; ++i) o[i] = ov[32 * i];
  imdct36<PlainOps>(x, o, r, imdct_window[bt], imdct_factors);
  for (int i = 0; i < 18; ++i) {
    ov[32 * i] = o[i];
    out[32 * i] = (sb & i & 1) ? -r[i] : r[i];
  }
}

// Eight subbands from a multiple of 8: their 144 lines, overlap and output
// from their first column.
void imdct_long8_plain(const int32_t* spec, int32_t* ov, int32_t* out, int bt) {
  for (int j = 0; j < 8; ++j) imdct_long_plain(spec + 18 * j, ov + j, out + j, bt, j);
}

}  // namespace
}  // namespace zel::mpa

// The same transform for eight subbands at once, one in each 32-bit lane.
#if defined(ZEL_MPA_X86) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace zel::mpa::avx2 {
namespace {

#include "codecs/mpa/mpa_imdct_core.h"

struct Ops {
  using V = __m256i;
  struct W {
    __m256i even, odd;  // 64-bit products of the even and of the odd lanes
  };
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi32(a, b); }
  static W wmul(V a, int32_t f) {
    const __m256i fv = _mm256_set1_epi32(f);
    return {_mm256_mul_epi32(a, fv), _mm256_mul_epi32(_mm256_srli_epi64(a, 32), fv)};
  }
  static W wadd(W a, W b) { return {_mm256_add_epi64(a.even, b.even), _mm256_add_epi64(a.odd, b.odd)}; }
  static W wsub(W a, W b) { return {_mm256_sub_epi64(a.even, b.even), _mm256_sub_epi64(a.odd, b.odd)}; }
  static V round(W a) {
    const __m256i rnd = _mm256_set1_epi64x(int64_t{1} << (kFacFrac - 1));
    const __m256i e = _mm256_srli_epi64(_mm256_add_epi64(a.even, rnd), kFacFrac);
    const __m256i o = _mm256_slli_epi64(_mm256_add_epi64(a.odd, rnd), 32 - kFacFrac);
    return _mm256_blend_epi32(e, o, 0xAA);
  }
  static V mul(V a, int32_t f) { return round(wmul(a, f)); }
  static V clamp(V a, int32_t limit) {
    return _mm256_min_epi32(_mm256_max_epi32(a, _mm256_set1_epi32(-limit)), _mm256_set1_epi32(limit));
  }
  static V clamp_scale(V a) { return _mm256_slli_epi32(clamp(a, kLimit23), 4); }
  static V clamp_out(V a) { return clamp(a, kSampleLimit); }
};

}  // namespace

void imdct_long8(const int32_t* spec, int32_t* ov, int32_t* out, int bt) {
  using V = __m256i;
  const V idx = _mm256_setr_epi32(0, 18, 36, 54, 72, 90, 108, 126);
  const V eight = _mm256_set1_epi32(8);
  V x[18], o[18], r[18];
  for (int k = 0; k < 18; ++k) x[k] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_i32gather_epi32(spec + k, idx, 4), eight), kFrac - 23);
  for (int i = 0; i < 18; ++i) o[i] = load8(ov + 32 * i);
  static_assert(sizeof(ImdctFactors) == sizeof(zel::mpa::ImdctFactors));
  ImdctFactors f;
  std::memcpy(&f, &zel::mpa::imdct_factors, sizeof f);
  imdct36<Ops>(x, o, r, zel::mpa::imdct_window[bt], f);
  const V alt = _mm256_setr_epi32(1, -1, 1, -1, 1, -1, 1, -1);
  for (int i = 0; i < 18; ++i) {
    store8(ov + 32 * i, o[i]);
    store8(out + 32 * i, (i & 1) ? _mm256_sign_epi32(r[i], alt) : r[i]);
  }
}

}  // namespace zel::mpa::avx2
#pragma GCC pop_options
#define ZEL_MPA_HYBRID_AVX2 1
#endif

namespace zel::mpa {
namespace {

// Transform outputs beyond +-16.0 only come from corrupt data.
inline int64_t sat(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

// Three 12-point transforms of the interleaved short-block lines; overlap
// and output as for the long blocks.
void imdct_short(const int32_t* in, int32_t* out, int32_t* overlap, int sb) {
  int64_t acc36[36] = {};
  for (int win = 0; win < 3; ++win) {
    int64_t y[6];
    for (int m = 0; m < 6; ++m) {
      int64_t acc = 0;
      for (int k = 0; k < 6; ++k) acc += in[3 * k + win] * cos12[m][k];
      y[m] = sat(acc >> kQc);
    }
    // x[i] for i = 3..8 is y[i - 3]; x[i] = -x[5 - i] for i < 3 and
    // x[11 - i] = x[6 + i] for i < 3.
    int64_t x[12];
    for (int i = 3; i < 9; ++i) x[i] = y[i - 3];
    for (int i = 0; i < 3; ++i) {
      x[i] = -x[5 - i];
      x[11 - i] = x[6 + i];
    }
    for (int i = 0; i < 12; ++i) acc36[6 + 6 * win + i] += mul_shift(x[i], win_short[i], kQ);
  }
  for (int i = 0; i < 18; ++i) {
    const int32_t v = clamp_sample(int64_t{overlap[32 * i]} + acc36[i]);
    out[32 * i] = (sb & i & 1) ? -v : v;
    overlap[32 * i] = clamp_sample(acc36[18 + i]);
  }
}

// The butterflies of each boundary between subbands 1..boundaries and the
// one below (values within +-4.0, so each result fits 32 bits before its
// clamp).
void alias_plain(int32_t* spec, int boundaries) {
  for (int sb = 1; sb <= boundaries; ++sb) {
    int32_t* a = spec + 18 * sb;
    for (int i = 0; i < 8; ++i) {
      const int64_t bu = a[-1 - i], bd = a[i];
      a[-1 - i] = clamp_sample((bu * alias_cs[i] - bd * alias_ca[i]) >> kQ);
      a[i] = clamp_sample((bd * alias_cs[i] + bu * alias_ca[i]) >> kQ);
    }
  }
}

#ifdef ZEL_MPA_X86
// The even lanes' and the odd lanes' 64-bit sums >> 30, the low 32 bits of
// each in its lane.
ZEL_MPA_AVX2 inline __m256i combine(__m256i pe, __m256i po) {
  return _mm256_blend_epi32(_mm256_srli_epi64(pe, kQ), _mm256_slli_epi64(po, 32 - kQ), 0xAA);
}

// The eight butterflies of a boundary at once: the lines below it reversed
// into the lanes of their partners.
ZEL_MPA_AVX2 void alias_avx2(int32_t* spec, int boundaries) {
  alignas(32) int32_t cs[8], ca[8];
  for (int i = 0; i < 8; ++i) {
    cs[i] = static_cast<int32_t>(alias_cs[i]);
    ca[i] = static_cast<int32_t>(alias_ca[i]);
  }
  const __m256i vcs = load8(cs), vca = load8(ca);
  const __m256i ocs = _mm256_srli_epi64(vcs, 32), oca = _mm256_srli_epi64(vca, 32);
  const __m256i rev = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const __m256i lo = _mm256_set1_epi32(-kSampleLimit), hi = _mm256_set1_epi32(kSampleLimit);
  for (int sb = 1; sb <= boundaries; ++sb) {
    int32_t* a = spec + 18 * sb;
    const __m256i bu = _mm256_permutevar8x32_epi32(load8(a - 8), rev), bd = load8(a);
    const __m256i ou = _mm256_srli_epi64(bu, 32), od = _mm256_srli_epi64(bd, 32);
    const __m256i nu = combine(_mm256_sub_epi64(_mm256_mul_epi32(bu, vcs), _mm256_mul_epi32(bd, vca)),
                               _mm256_sub_epi64(_mm256_mul_epi32(ou, ocs), _mm256_mul_epi32(od, oca)));
    const __m256i nd = combine(_mm256_add_epi64(_mm256_mul_epi32(bd, vcs), _mm256_mul_epi32(bu, vca)),
                               _mm256_add_epi64(_mm256_mul_epi32(od, ocs), _mm256_mul_epi32(ou, oca)));
    store8(a - 8, _mm256_permutevar8x32_epi32(_mm256_min_epi32(_mm256_max_epi32(nu, lo), hi), rev));
    store8(a, _mm256_min_epi32(_mm256_max_epi32(nd, lo), hi));
  }
}
#endif

using Long8Fn = void (*)(const int32_t*, int32_t*, int32_t*, int);
Long8Fn long8_fn = imdct_long8_plain;
using AliasFn = void (*)(int32_t*, int);
AliasFn alias_fn = alias_plain;

}  // namespace

void init_hybrid_tables() {
  std::call_once(once, [] {
    build();
#ifdef ZEL_MPA_HYBRID_AVX2
    if (simd_level() >= 1) long8_fn = avx2::imdct_long8;
#endif
#ifdef ZEL_MPA_X86
    if (simd_level() >= 1) alias_fn = alias_avx2;
#endif
  });
}

bool hybrid_kernels(HybridKernels* k, bool simd) {
  k->imdct_long8 = imdct_long8_plain;
  k->alias = alias_plain;
  if (!simd) return true;
#ifdef ZEL_MPA_HYBRID_AVX2
  if (simd_level() < 1) return false;
  k->imdct_long8 = avx2::imdct_long8;
  k->alias = alias_avx2;
  return true;
#else
  return false;
#endif
}

void reorder_short(MpaDecoder* d, const GranuleInfo& gi, int32_t* spec) {
  int32_t* tmp = d->scratch;
  int line = 0;
  for (int e = 0; e < gi.long_entries; ++e) line += gi.widths[e];
  const int first = line;
  int out = 0;
  for (int e = gi.long_entries; e + 2 < gi.entries && line < 576; e += 3) {
    const int w = gi.widths[e];
    if (line + 3 * w > 576) break;
    for (int j = 0; j < w; ++j)
      for (int win = 0; win < 3; ++win) tmp[out++] = spec[line + win * w + j];
    line += 3 * w;
  }
  std::memcpy(spec + first, tmp, static_cast<size_t>(out) * sizeof(int32_t));
}

void hybrid_synthesis(MpaDecoder* d, int32_t* spec, int32_t* pcm, int block_type,
                      int long_subbands, int ch, int nonzero) {
  if (ch > 1) return;
  const int used = 32 >> d->quality;
  // Alias reduction between long-block subbands: every boundary for long
  // blocks, the boundary inside the long part of a mixed block, none for
  // short blocks; none where both sides are 0.
  int boundaries = std::min(31, (nonzero + 7) / 18);
  if (block_type == 2) boundaries = long_subbands > 1 ? long_subbands - 1 : 0;
  alias_fn(spec, boundaries);
  // Subbands from `active` on hold only zeros.
  const int active = std::min(used, block_type == 2 ? 32 : (nonzero + 8 + 17) / 18);
  // The 18 time slots of 32 subband samples, odd samples of odd subbands
  // negated (frequency inversion); the overlap is kept in the same layout.
  int32_t(*slots)[32] = reinterpret_cast<int32_t(*)[32]>(d->scratch);
  int32_t* ov = d->overlap[ch];
  int sb = 0;
  if (block_type != 2)
    for (; sb < active; sb += 8) long8_fn(spec + 18 * sb, ov + sb, &slots[0][sb], block_type);
  for (; sb < used; ++sb) {
    const int32_t* in = spec + 18 * sb;
    if (sb >= active) {
      for (int t = 0; t < 18; ++t) {
        slots[t][sb] = (sb & t & 1) ? -ov[32 * t + sb] : ov[32 * t + sb];
        ov[32 * t + sb] = 0;
      }
    } else if (sb >= long_subbands) {
      imdct_short(in, &slots[0][sb], ov + sb, sb);
    } else {
      imdct_long_plain(in, ov + sb, &slots[0][sb], 0, sb);
    }
  }
  synth_slots(d, slots[0], 32, 18, ~0u, pcm, ch);
}

}  // namespace zel::mpa

extern "C" {

void mpa_hybrid_synthesis(MpaDecoder* d, int32_t* spec, int32_t* pcm, int block_type, int long_subbands, int ch) {
  if (!d || !spec || !pcm || ch < 0 || ch > 1) return;
  if (long_subbands < 0 || long_subbands > 32 || block_type < 0 || block_type > 3) return;
  // The transforms take lines within the decoder's working range.
  for (int i = 0; i < 576; ++i) spec[i] = zel::mpa::clamp_sample(spec[i]);
  zel::mpa::hybrid_synthesis(d, spec, pcm, block_type, long_subbands, ch, 576);
}

void mpa_resorting(MpaDecoder* d, const uint8_t* widths, int short_bands, int entries, int32_t* spec) {
  if (!d || !widths || !spec) return;
  MpaGranuleInfo gi{};
  gi.widths = widths;
  gi.entries = entries;
  gi.short_bands = short_bands;
  gi.long_entries = entries - 3 * short_bands;
  gi.block_kind = gi.long_entries > 0 ? 2 : 1;
  if (!zel::mpa::granule_fits(&gi)) return;
  zel::mpa::reorder_short(d, gi, spec);
}

}  // extern "C"
