// MPEG-2 motion compensation: the eight copy and half-sample routines
// (13818-2 clause 7.6.4, with the averaging of bidirectional and dual-prime
// predictions fused in), chosen through a table, and one prediction of a
// macroblock area with every reference sample read inside its plane.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "codecs/mpeg2/mpeg2.h"

namespace {

// Each routine: w x h samples; A the reference sample, B its right
// neighbour, C the one below, D below B; d the first prediction.
template <int kX, int kY, bool kAvg>
void pred(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h) {
  for (int r = 0; r < h; r++, dst += ds, src += ss) {
    for (int c = 0; c < w; c++) {
      const int a = src[c];
      int p;
      if (kX && kY) p = (a + src[c + 1] + src[c + ss] + src[c + ss + 1] + 2) >> 2;
      else if (kX) p = (a + src[c + 1] + 1) >> 1;
      else if (kY) p = (a + src[c + ss] + 1) >> 1;
      else p = a;
      dst[c] = uint8_t(kAvg ? (p + dst[c] + 1) >> 1 : p);
    }
  }
}

using zel::mpeg2::PredFn;

// Index: 4 x horizontal half-sample + 2 x vertical half-sample + average.
const PredFn kPred[8] = {pred<0, 0, false>, pred<0, 0, true>, pred<0, 1, false>, pred<0, 1, true>,
                         pred<1, 0, false>, pred<1, 0, true>, pred<1, 1, false>, pred<1, 1, true>};

// SSE2 forms for widths 8 and 16 (the macroblock's luma and chroma); other
// widths fall back to the C routines. pavgb rounds up like the standard.
template <bool kWide>
inline __m128i ld(const uint8_t* p) {
  if constexpr (kWide) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  else return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <bool kWide>
inline void st(uint8_t* p, __m128i v) {
  if constexpr (kWide) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}

template <int kX, int kY, bool kAvg, bool kWide>
void pred_sse2_w(uint8_t* dst, int ds, const uint8_t* src, int ss, int h) {
  const __m128i zero = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  for (int r = 0; r < h; r++, dst += ds, src += ss) {
    __m128i p;
    if (kX && kY) {
      const __m128i a = ld<kWide>(src), b = ld<kWide>(src + 1), c = ld<kWide>(src + ss), d = ld<kWide>(src + ss + 1);
      __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)),
                                 _mm_add_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(d, zero)));
      __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)),
                                 _mm_add_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(d, zero)));
      lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
      hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
      p = _mm_packus_epi16(lo, hi);
    } else if (kX) {
      p = _mm_avg_epu8(ld<kWide>(src), ld<kWide>(src + 1));
    } else if (kY) {
      p = _mm_avg_epu8(ld<kWide>(src), ld<kWide>(src + ss));
    } else {
      p = ld<kWide>(src);
    }
    if (kAvg) p = _mm_avg_epu8(p, ld<kWide>(dst));
    st<kWide>(dst, p);
  }
}

template <int kX, int kY, bool kAvg>
void pred_sse2(uint8_t* dst, int ds, const uint8_t* src, int ss, int w, int h) {
  if (w == 16) pred_sse2_w<kX, kY, kAvg, true>(dst, ds, src, ss, h);
  else if (w == 8) pred_sse2_w<kX, kY, kAvg, false>(dst, ds, src, ss, h);
  else pred<kX, kY, kAvg>(dst, ds, src, ss, w, h);
}

const PredFn kPredSse2[8] = {pred_sse2<0, 0, false>, pred_sse2<0, 0, true>, pred_sse2<0, 1, false>,
                             pred_sse2<0, 1, true>,  pred_sse2<1, 0, false>, pred_sse2<1, 0, true>,
                             pred_sse2<1, 1, false>, pred_sse2<1, 1, true>};

// One plane: the w x h area at (x, y) of the destination from the source
// displaced by (dx, dy) half samples. Planes are pw x ph samples with rows
// `stride` bytes apart (a field: every other row of its frame).
void plane_pred(uint8_t* dst, const uint8_t* src, int stride, int pw, int ph, int w, int h, int x, int y, int dx,
                int dy, bool avg) {
  const int xh = dx & 1, yh = dy & 1;
  const int sx = x + (dx >> 1), sy = y + (dy >> 1);
  const PredFn fn = kPredSse2[xh * 4 + yh * 2 + (avg ? 1 : 0)];
  uint8_t* d = dst + std::ptrdiff_t(y) * stride + x;
  if (sx >= 0 && sy >= 0 && sx + w + xh <= pw && sy + h + yh <= ph) {
    fn(d, stride, src + std::ptrdiff_t(sy) * stride + sx, stride, w, h);
    return;
  }
  // Outside the reference: repeat its edge samples.
  uint8_t tmp[17 * 17];
  for (int r = 0; r <= h; r++) {
    const int yy = std::clamp(sy + r, 0, ph - 1);
    for (int c = 0; c <= w; c++) tmp[r * 17 + c] = src[std::ptrdiff_t(yy) * stride + std::clamp(sx + c, 0, pw - 1)];
  }
  fn(d, stride, tmp, 17, w, h);
}

}  // namespace

namespace zel::mpeg2 {

const PredFn* pred_table_c() { return kPred; }
const PredFn* pred_table() { return kPredSse2; }

void predict(const mpg2picdec* pd, const mpvd_frame& src, int src_field, const mpvd_frame& dst, int dst_field,
             bool field_step, int w, int h, int x, int y, int dx, int dy, bool average) {
  if (!src.y || !dst.y) return;
  const int W = pd->coded_width, H = pd->coded_height;
  const int f = field_step ? 2 : 1;
  plane_pred(dst.y + (dst_field ? W : 0), src.y + (src_field ? W : 0), W * f, W, H / f, w, h, x, y, dx, dy, average);
  int cw = pd->chroma_width, ch = pd->chroma_height;
  if (pd->chroma_format != 3) {
    w >>= 1;
    x >>= 1;
    dx /= 2;
  }
  if (pd->chroma_format == 1) {
    h >>= 1;
    y >>= 1;
    dy /= 2;
  }
  const int so = src_field ? cw : 0, dof = dst_field ? cw : 0;
  plane_pred(dst.u + dof, src.u + so, cw * f, cw, ch / f, w, h, x, y, dx, dy, average);
  plane_pred(dst.v + dof, src.v + so, cw * f, cw, ch / f, w, h, x, y, dx, dy, average);
}

}  // namespace zel::mpeg2
