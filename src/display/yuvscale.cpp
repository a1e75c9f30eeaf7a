// Conversion and area scaling of a YUV picture in one pass.
//
// The image scaler's sums are separable and exact: for each destination
// pixel, sum over u, t of vw[u] * hw[t] * p equals sum over u of vw[u] *
// (sum over t of hw[t] * p), all in integers without rounding. So each
// source row is converted once, right when the scaler first needs it, into
// a small row buffer, and filtered horizontally at once into 16-bit channel
// sums (at most 256 * 255); a ring of such rows feeds the vertical filter,
// whose 32-bit sums give the scaler's very pixels. No side picture is made
// and the converted rows stay in the cache.
//
// The horizontal sums are kept as (sum - 32768) in signed 16-bit lanes so
// the vertical filter can use signed multiply-add; the 32768 * (weights)
// taken off is added back before the final shift.
#include <algorithm>
#include <climits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "display/scaler.h"
#include "display/yuv.h"

namespace zel {
namespace {

constexpr int kPad = 8;  // converted pixels repeated past a row's end

// The horizontal weights of kx <= 4 taps laid out for the vector kernels:
// for each pair of destination columns 2p, 2p + 1, 32 lanes: the weights of
// taps 0 and 1 of column 2p (each four times, one per channel), the same of
// column 2p + 1, then taps 2 and 3 of both (zero past kx).
struct Plan {
  int dw;
  std::vector<int32_t> first;  // dw: first source column of each destination column
  std::vector<int16_t> wx;     // (dw + 1) / 2 x 32
  static size_t at(int i) { return size_t(i / 2) * 32 + size_t(i % 2) * 8; }  // taps 0 and 1; + 16: 2 and 3
  const int16_t* lo(int i) const { return &wx[at(i)]; }
  const int16_t* hi(int i) const { return &wx[at(i) + 16]; }
};

// Horizontal filter of one converted row (padded with its last pixel) into
// dw x 4 lanes: blue, green, red, 0, each as sum - 32768.
void hpass_plain(const Scaler* s, const uint32_t* row, int16_t* out) {
  const int kx = s->kx;
  for (int i = 0; i < s->dw; ++i) {
    const int32_t* hw = s->hweights + size_t(i) * kx;
    const int32_t* hs = s->hsource + size_t(i) * kx;
    uint32_t r = 0, g = 0, b = 0;
    for (int t = 0; t < kx; ++t) {
      const uint32_t w = uint32_t(hw[t]), p = row[hs[t]];
      r += w * ((p >> 16) & 0xFF);
      g += w * ((p >> 8) & 0xFF);
      b += w * (p & 0xFF);
    }
    out[4 * i] = int16_t(b - 32768);
    out[4 * i + 1] = int16_t(g - 32768);
    out[4 * i + 2] = int16_t(r - 32768);
    out[4 * i + 3] = int16_t(-32768);
  }
}

// Vertical filter of destination columns from..dw-1 out of `taps` rows of
// horizontal sums with their weights.
void vpass_plain(const int16_t* const* rows, const int32_t* w, int taps, int from, int dw, uint32_t* out) {
  for (int i = from; i < dw; ++i) {
    uint32_t s[3] = {0, 0, 0};
    for (int u = 0; u < taps; ++u) {
      if (!w[u]) continue;
      for (int c = 0; c < 3; ++c) s[c] += uint32_t(w[u]) * (uint32_t(rows[u][4 * i + c]) + 32768u);
    }
    out[i] = (s[2] & 0xFFFF0000u) | ((s[1] >> 16) << 8) | (s[0] >> 16);
  }
}

#if defined(__SSE2__)
// Horizontal filter with SSE2 for kx <= 4: four source pixels are loaded at
// the column's first source pixel (the padding stands in for the clamped
// columns), widened to 16 bits and weighted; products and sums stay below
// 65,536.
// One destination pixel: its taps 0 and 1 weighted (lanes 0-3 and 4-7), plus
// taps 2 and 3 when Kx > 2. wlo and whi: the weights of the taps.
template <int Kx>
inline __m128i hone_sse2(const int16_t* wlo, const int16_t* whi, const uint32_t* src) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(wlo));
  if constexpr (Kx <= 2) {
    const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src));
    return _mm_mullo_epi16(_mm_unpacklo_epi8(x, zero), lo);
  } else {
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(whi));
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    return _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(x, zero), lo),
                         _mm_mullo_epi16(_mm_unpackhi_epi8(x, zero), hi));
  }
}

// Columns from (even) to dw - 1.
template <int Kx>
void hpass_sse2(const Plan& pl, const uint32_t* row, int16_t* out, int from = 0) {
  const __m128i bias = _mm_set1_epi16(INT16_MIN);
  const int dw = pl.dw;
  const int32_t* first = pl.first.data();
  const int16_t* w = pl.wx.data() + size_t(from / 2) * 32;
  int i = from;
  for (; i + 2 <= dw; i += 2, w += 32) {
    const __m128i a = hone_sse2<Kx>(w, w + 16, row + first[i]);  // two half sums per pixel
    const __m128i b = hone_sse2<Kx>(w + 8, w + 24, row + first[i + 1]);
    const __m128i h = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_xor_si128(h, bias));
  }
  if (i < dw) {
    const __m128i a = hone_sse2<Kx>(w, w + 16, row + first[i]);
    const __m128i h = _mm_add_epi16(a, _mm_unpackhi_epi64(a, a));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * i), _mm_xor_si128(h, bias));
  }
}

// Vertical filter with SSE2 for up to Taps rows (missing rows carry weight
// 0): pairs of rows interleaved and multiplied-added in 32 bits.
template <int Taps>
void vpass_sse2(const int16_t* const* rows, const int32_t* w, int dw, uint32_t* out) {
  static_assert(Taps == 2 || Taps == 4);
  const __m128i w01 = _mm_set1_epi32(int32_t(uint32_t(w[0]) | uint32_t(w[1]) << 16));
  const __m128i w23 = Taps == 4 ? _mm_set1_epi32(int32_t(uint32_t(w[2]) | uint32_t(w[3]) << 16)) : _mm_setzero_si128();
  int32_t sum = w[0] + w[1] + (Taps == 4 ? w[2] + w[3] : 0);
  const __m128i back = _mm_set1_epi32(sum * 32768);
  auto eight = [&](int k) {  // lanes k..k+7 (two pixels) as 16-bit results
    const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + k));
    const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + k));
    __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), w01);
    __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), w01);
    if constexpr (Taps == 4) {
      const __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + k));
      const __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[3] + k));
      lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r2, r3), w23));
      hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r2, r3), w23));
    }
    lo = _mm_srli_epi32(_mm_add_epi32(lo, back), 16);
    hi = _mm_srli_epi32(_mm_add_epi32(hi, back), 16);
    return _mm_packs_epi32(lo, hi);
  };
  const __m128i rgb = _mm_set1_epi32(0x00FFFFFF);
  int i = 0;
  for (; i + 4 <= dw; i += 4) {
    const __m128i p = _mm_packus_epi16(eight(4 * i), eight(4 * i + 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(p, rgb));
  }
  vpass_plain(rows, w, Taps, i, dw, out);
}

// The same with AVX2 (checked at run time): four destination pixels per
// step in the horizontal filter, eight in the vertical one.
// A pair of destination pixels weighted: [half sums of the first | of the
// second]; w: the pair's 32 weight lanes.
template <int Kx>
__attribute__((target("avx2"), always_inline)) inline __m256i hpair_avx2(const int16_t* w, const uint32_t* a,
                                                                          const uint32_t* b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i wlo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
  if constexpr (Kx <= 2) {
    const __m256i x = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1);
    return _mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), wlo);
  } else {
    const __m256i whi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
    const __m256i x = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
    return _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(x, zero), wlo),
                            _mm256_mullo_epi16(_mm256_unpackhi_epi8(x, zero), whi));
  }
}

template <int Kx>
__attribute__((target("avx2"))) void hpass_avx2(const Plan& pl, const uint32_t* row, int16_t* out) {
  const __m256i bias = _mm256_set1_epi16(INT16_MIN);
  const int dw = pl.dw;
  const int32_t* first = pl.first.data();
  const int16_t* w = pl.wx.data();
  int i = 0;
  for (; i + 4 <= dw; i += 4, w += 64) {
    const __m256i a = hpair_avx2<Kx>(w, row + first[i], row + first[i + 1]);
    const __m256i b = hpair_avx2<Kx>(w + 32, row + first[i + 2], row + first[i + 3]);
    const __m256i h = _mm256_add_epi16(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));  // i, i+2 | i+1, i+3
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                        _mm256_xor_si256(_mm256_permute4x64_epi64(h, 0xD8), bias));
  }
  if (i < dw) hpass_sse2<Kx>(pl, row, out, i);
}

// Lanes k..k+15 (four pixels) of the vertical filter, in order: the unpacks
// and the pack both stay within 128-bit lanes.
template <int Taps>
__attribute__((target("avx2"), always_inline)) inline __m256i vsixteen_avx2(const int16_t* const* rows, __m256i w01,
                                                                             __m256i w23, __m256i back, int k) {
  const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[0] + k));
  const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[1] + k));
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(r0, r1), w01);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(r0, r1), w01);
  if constexpr (Taps == 4) {
    const __m256i r2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[2] + k));
    const __m256i r3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[3] + k));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(r2, r3), w23));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(r2, r3), w23));
  }
  lo = _mm256_srli_epi32(_mm256_add_epi32(lo, back), 16);
  hi = _mm256_srli_epi32(_mm256_add_epi32(hi, back), 16);
  return _mm256_packs_epi32(lo, hi);
}

template <int Taps>
__attribute__((target("avx2"))) void vpass_avx2(const int16_t* const* rows, const int32_t* w, int dw, uint32_t* out) {
  const __m256i w01 = _mm256_set1_epi32(int32_t(uint32_t(w[0]) | uint32_t(w[1]) << 16));
  const __m256i w23 =
      Taps == 4 ? _mm256_set1_epi32(int32_t(uint32_t(w[2]) | uint32_t(w[3]) << 16)) : _mm256_setzero_si256();
  int32_t sum = w[0] + w[1] + (Taps == 4 ? w[2] + w[3] : 0);
  const __m256i back = _mm256_set1_epi32(sum * 32768);
  const __m256i rgb = _mm256_set1_epi32(0x00FFFFFF);
  const int16_t* const r[4] = {rows[0], rows[1], Taps == 4 ? rows[2] : nullptr, Taps == 4 ? rows[3] : nullptr};
  int i = 0;
  for (; i + 8 <= dw; i += 8) {
    const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(vsixteen_avx2<Taps>(r, w01, w23, back, 4 * i),
                                                                  vsixteen_avx2<Taps>(r, w01, w23, back, 4 * i + 16)), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_and_si256(p, rgb));
  }
  if (i < dw) {
    const int16_t* rest[4] = {rows[0] + 4 * i, rows[1] + 4 * i, Taps == 4 ? rows[2] + 4 * i : nullptr,
                              Taps == 4 ? rows[3] + 4 * i : nullptr};
    vpass_sse2<Taps>(rest, w, dw - i, out + i);
  }
}
#endif

YuvKernels best_kernels() {
#if defined(__SSE2__)
  static const YuvKernels best = __builtin_cpu_supports("avx2") ? YuvKernels::Avx2 : YuvKernels::Sse2;
  return best;
#else
  return YuvKernels::Plain;
#endif
}

}  // namespace

bool yuv_kernels_available(YuvKernels k) {
  if (k == YuvKernels::Best || k == YuvKernels::Plain) return true;
  const YuvKernels best = best_kernels();
  return best == YuvKernels::Avx2 || (best == YuvKernels::Sse2 && k == YuvKernels::Sse2);
}

bool yuv_scale_picture(const YuvPlanes& p, YuvConverter conv, const PixelSurface& frame, int x, int y, int dw, int dh,
                       YuvKernels kernels) {
  if (!frame.pixels || !p.y || x < 0 || y < 0 || dw <= 0 || dh <= 0 || p.width <= 0 || p.height <= 0) return false;
  if (int64_t(x) + dw > frame.width || int64_t(y) + dh > frame.rows) return false;
  if (int64_t(x) + p.width > kYuvSideMax || int64_t(y) + p.height > kYuvSideMax) return false;
  if (frame.stride > size_t(INT32_MAX / 4)) return false;
  const int sw = p.width, sh = p.height;
  const Scaler* sc = LIGetScaler(sw, sh, 0, dw, dh, int(frame.stride * 4));
  if (!sc) return false;
  if (kernels == YuvKernels::Best || !yuv_kernels_available(kernels)) kernels = best_kernels();

  const int kx = sc->kx, ky = sc->ky;
  Plan pl{dw, {}, {}};  // filled for the vector kernels
  bool hvec = kernels != YuvKernels::Plain && kx <= 4;
  if (hvec) {
    pl.first.resize(size_t(dw));
    pl.wx.assign(size_t(dw + 1) / 2 * 32, 0);
    for (int i = 0; i < dw; ++i) {
      pl.first[size_t(i)] = sc->hsource[size_t(i) * kx];
      for (int t = 0; t < kx; ++t) {
        const auto at = pl.wx.begin() + ptrdiff_t(Plan::at(i) + (t < 2 ? 0 : 16) + size_t(t % 2) * 4);
        std::fill(at, at + 4, int16_t(sc->hweights[size_t(i) * kx + t]));
      }
    }
  }

  // Converted row (padded), and a ring of ky rows of horizontal sums: the
  // rows destination row j reads are r0..r0+ky-1, and r0 never goes back.
  std::vector<uint32_t> row(size_t(sw) + kPad);
  std::vector<int16_t> sums(size_t(ky) * size_t(dw) * 4 + 16, 0);
  std::vector<int> held(size_t(ky), -1);
  const bool chroma = p.hFactor > 0 && p.vFactor > 0 && p.u && p.v;
  const uint32_t lenWord = uint32_t(sw) | uint32_t(chroma ? p.hFactor : 0) << 16;
  auto fetch = [&](int r) -> const int16_t* {
    int16_t* h = sums.data() + size_t(r % ky) * size_t(dw) * 4;
    if (held[size_t(r % ky)] == r) return h;
    held[size_t(r % ky)] = r;
    const uint8_t* yr = p.y + size_t(r) * p.yStride;
    const uint8_t* ur = chroma ? p.u + size_t(r / p.vFactor) * p.cStride : nullptr;
    const uint8_t* vr = chroma ? p.v + size_t(r / p.vFactor) * p.cStride : nullptr;
    if (kernels == YuvKernels::Plain) yuv_convert_row_plain(conv, yr, ur, vr, lenWord, row.data());
    else yuv_convert_row(conv, yr, ur, vr, lenWord, row.data());
    std::fill(row.begin() + sw, row.end(), row[size_t(sw) - 1]);
#if defined(__SSE2__)
    if (hvec && kernels == YuvKernels::Avx2) {
      if (kx <= 2) hpass_avx2<2>(pl, row.data(), h);
      else hpass_avx2<4>(pl, row.data(), h);
      return h;
    }
    if (hvec) {
      if (kx <= 2) hpass_sse2<2>(pl, row.data(), h);
      else hpass_sse2<4>(pl, row.data(), h);
      return h;
    }
#endif
    hpass_plain(sc, row.data(), h);
    return h;
  };

  const int16_t* rows[4];
  std::vector<const int16_t*> many(static_cast<size_t>(ky));
  for (int j = 0; j < dh; ++j) {
    const int32_t* vw = sc->vweights + size_t(j) * ky;
    const int32_t* vs = sc->vsource + size_t(j) * ky;
    const int16_t** rp = ky <= 4 ? rows : many.data();
    for (int u = 0; u < ky; ++u) rp[u] = vw[u] ? fetch(vs[u]) : sums.data();  // weight 0: any readable row
    uint32_t* out = frame.pixels + size_t(y + j) * frame.stride + size_t(x);
#if defined(__SSE2__)
    if (kernels != YuvKernels::Plain && ky <= 4) {
      int32_t w[4] = {0, 0, 0, 0};
      for (int u = 0; u < ky; ++u) w[u] = vw[u];
      for (int u = ky; u < 4; ++u) rp[u] = sums.data();
      if (kernels == YuvKernels::Avx2) {
        if (ky <= 2) vpass_avx2<2>(rp, w, dw, out);
        else vpass_avx2<4>(rp, w, dw, out);
      } else {
        if (ky <= 2) vpass_sse2<2>(rp, w, dw, out);
        else vpass_sse2<4>(rp, w, dw, out);
      }
      continue;
    }
#endif
    vpass_plain(rp, vw, ky, 0, dw, out);
  }
  return true;
}

}  // namespace zel
