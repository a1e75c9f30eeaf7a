// SSE2 edge filters: the sixteen lines of a luma edge in parallel (a
// horizontal edge directly, a vertical one through a transpose) and the eight
// lines of a chroma edge, with the same results as the portable filters.
// Fixed-count loops over registers: unrolled, so the vectors stay in
// registers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "h264/deblock_filter.h"

#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstring>

namespace zel::h264 {
namespace {

// 8 lanes of 16-bit samples.
struct Lanes {
  __m128i p3, p2, p1, p0, q0, q1, q2, q3;
};

inline __m128i absdiff16(__m128i a, __m128i b) {
  __m128i d = _mm_sub_epi16(a, b);
  __m128i s = _mm_srai_epi16(d, 15);
  return _mm_sub_epi16(_mm_xor_si128(d, s), s);
}
inline __m128i clip16(__m128i v, __m128i lo, __m128i hi) { return _mm_min_epi16(_mm_max_epi16(v, lo), hi); }
inline __m128i blend(__m128i mask, __m128i a, __m128i b) {  // mask ? a : b
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Byte lanes: |a - b|, and 0xFF where v <= limit.
inline __m128i absdiff8(__m128i a, __m128i b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
inline __m128i at_most8(__m128i v, __m128i limit) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(v, limit), _mm_setzero_si128());
}

// The lanes where the filter applies: bS > 0, |p0 - q0| < alpha,
// |p1 - p0| < beta and |q1 - q0| < beta (alpha and beta at least 1).
inline __m128i edge_mask8(__m128i p1, __m128i p0, __m128i q0, __m128i q1, __m128i bs, int alpha, int beta) {
  const __m128i a1 = _mm_set1_epi8(char(alpha - 1)), b1 = _mm_set1_epi8(char(beta - 1));
  __m128i m = _mm_and_si128(at_most8(absdiff8(p0, q0), a1), at_most8(absdiff8(p1, p0), b1));
  m = _mm_and_si128(m, at_most8(absdiff8(q1, q0), b1));
  return _mm_andnot_si128(_mm_cmpeq_epi8(bs, _mm_setzero_si128()), m);
}

// p0 + delta and q0 - delta of the filter for strengths below 4, with
// delta = Clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3), in byte
// lanes without widening: the averages below keep (p1 - q1) / 4 and
// (q0 - p0) / 2 offset by 128 and their sum is delta + 161, exactly for every
// sample value (checked against the 16-bit filter for every p0, q0 and
// p1 - q1 in the tests). A lane whose tc is 0 keeps its samples.
inline void p0q0_8(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i tc) {
  const __m128i ones = _mm_cmpeq_epi8(tc, tc);
  const __m128i parity = _mm_and_si128(_mm_xor_si128(p0, q0), _mm_set1_epi8(1));
  __m128i d = _mm_avg_epu8(_mm_xor_si128(q1, ones), p1);      // (p1 - q1 + 256) >> 1
  d = _mm_avg_epu8(d, _mm_set1_epi8(3));                       // ((p1 - q1 + 256) >> 1) + 4) >> 1
  const __m128i e = _mm_avg_epu8(_mm_xor_si128(p0, ones), q0);  // (q0 - p0 + 256) >> 1
  d = _mm_adds_epu8(_mm_avg_epu8(d, parity), e);                // delta + 161
  const __m128i k = _mm_set1_epi8(char(0xA1));
  const __m128i neg = _mm_min_epu8(_mm_subs_epu8(k, d), tc), pos = _mm_min_epu8(_mm_subs_epu8(d, k), tc);
  p0 = _mm_adds_epu8(_mm_subs_epu8(p0, neg), pos);
  q0 = _mm_adds_epu8(_mm_subs_epu8(q0, pos), neg);
}

// Each of the four segments' bytes repeated over its four lines.
inline __m128i per_segment(const uint8_t v[4]) {
  uint32_t w;
  std::memcpy(&w, v, 4);
  __m128i x = _mm_cvtsi32_si128(int(w));
  x = _mm_unpacklo_epi8(x, x);
  return _mm_unpacklo_epi16(x, x);
}

// The luma filter of 16 lines c[0..7] = p3..q3 when no segment has strength
// 4, in byte lanes.
void normal16(__m128i c[8], const uint8_t bs[4], int ia, int ib) {
  const int alpha = ALPHA_TABLE[ia], beta = BETA_TABLE[ib];
  const __m128i p2 = c[1], p1 = c[2], p0 = c[3], q0 = c[4], q1 = c[5], q2 = c[6];
  const __m128i mask = edge_mask8(p1, p0, q0, q1, per_segment(bs), alpha, beta);
  if (_mm_movemask_epi8(mask) == 0) return;
  const uint8_t tcs[4] = {CLIP_TAB[ia][bs[0]], CLIP_TAB[ia][bs[1]], CLIP_TAB[ia][bs[2]], CLIP_TAB[ia][bs[3]]};
  const __m128i tc0 = _mm_and_si128(per_segment(tcs), mask);
  const __m128i b1 = _mm_set1_epi8(char(beta - 1)), one = _mm_set1_epi8(1);
  const __m128i ap = _mm_and_si128(at_most8(absdiff8(p2, p0), b1), mask);
  const __m128i aq = _mm_and_si128(at_most8(absdiff8(q2, q0), b1), mask);
  // p1 + Clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1) is
  // (p2 + avg) >> 1 clipped to p1 -+ tc0; (a + b) >> 1 is the rounding-up
  // average less the odd bit.
  const __m128i avg = _mm_avg_epu8(p0, q0);
  const __m128i hp = _mm_sub_epi8(_mm_avg_epu8(p2, avg), _mm_and_si128(_mm_xor_si128(p2, avg), one));
  const __m128i hq = _mm_sub_epi8(_mm_avg_epu8(q2, avg), _mm_and_si128(_mm_xor_si128(q2, avg), one));
  c[2] = blend(ap, _mm_min_epu8(_mm_max_epu8(hp, _mm_subs_epu8(p1, tc0)), _mm_adds_epu8(p1, tc0)), p1);
  c[5] = blend(aq, _mm_min_epu8(_mm_max_epu8(hq, _mm_subs_epu8(q1, tc0)), _mm_adds_epu8(q1, tc0)), q1);
  const __m128i tc = _mm_sub_epi8(_mm_sub_epi8(tc0, ap), aq);  // + 1 for each of ap, aq
  __m128i np0 = p0, nq0 = q0;
  p0q0_8(p1, np0, nq0, q1, tc);
  c[3] = np0;
  c[4] = nq0;
}

// Filters 8 lanes; bs and tc0 per lane (16-bit). Writes the new p2..q2.
// kAll4: every lane has strength 4 (the filter for weaker strengths is not
// worked out).
template <bool kAll4>
void filter8(Lanes& L, __m128i bs, __m128i tc0, int alpha, int beta) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i va = _mm_set1_epi16(int16_t(alpha)), vb = _mm_set1_epi16(int16_t(beta));
  const __m128i d_pq = absdiff16(L.p0, L.q0);
  __m128i mask = _mm_and_si128(_mm_cmplt_epi16(d_pq, va), _mm_cmplt_epi16(absdiff16(L.p1, L.p0), vb));
  mask = _mm_and_si128(mask, _mm_cmplt_epi16(absdiff16(L.q1, L.q0), vb));
  if (!kAll4) mask = _mm_andnot_si128(_mm_cmpeq_epi16(bs, zero), mask);
  if (_mm_movemask_epi8(mask) == 0) return;
  const __m128i ap = _mm_cmplt_epi16(absdiff16(L.p2, L.p0), vb);
  const __m128i aq = _mm_cmplt_epi16(absdiff16(L.q2, L.q0), vb);
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);

  // bS < 4
  __m128i m4 = mask, mw = zero, w_p0 = zero, w_q0 = zero, w_p1 = zero, w_q1 = zero;
  if (!kAll4) {
    const __m128i strong_bs = _mm_cmpeq_epi16(bs, _mm_set1_epi16(4));
    __m128i tc = _mm_sub_epi16(_mm_sub_epi16(tc0, ap), aq);  // masks are -1
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(L.q0, L.p0), 2), _mm_sub_epi16(L.p1, L.q1));
    delta = _mm_srai_epi16(_mm_add_epi16(delta, four), 3);
    delta = clip16(delta, _mm_sub_epi16(zero, tc), tc);
    w_p0 = _mm_add_epi16(L.p0, delta);  // clipped when packed
    w_q0 = _mm_sub_epi16(L.q0, delta);
    const __m128i avg = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(L.p0, L.q0), _mm_set1_epi16(1)), 1);
    const __m128i ntc0 = _mm_sub_epi16(zero, tc0);
    __m128i dp1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(L.p2, avg), _mm_slli_epi16(L.p1, 1)), 1);
    __m128i dq1 = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(L.q2, avg), _mm_slli_epi16(L.q1, 1)), 1);
    w_p1 = blend(ap, _mm_add_epi16(L.p1, clip16(dp1, ntc0, tc0)), L.p1);
    w_q1 = blend(aq, _mm_add_epi16(L.q1, clip16(dq1, ntc0, tc0)), L.q1);
    m4 = _mm_and_si128(mask, strong_bs);
    mw = _mm_andnot_si128(strong_bs, mask);
    if (_mm_movemask_epi8(m4) == 0) {  // no line of strength 4 filtered
      L.p0 = blend(mw, w_p0, L.p0);
      L.q0 = blend(mw, w_q0, L.q0);
      L.p1 = blend(mw, w_p1, L.p1);
      L.q1 = blend(mw, w_q1, L.q1);
      return;
    }
  }

  // bS = 4
  const __m128i small = _mm_cmplt_epi16(d_pq, _mm_set1_epi16(int16_t((alpha >> 2) + 2)));
  const __m128i sp = _mm_and_si128(ap, small), sq = _mm_and_si128(aq, small);
  const __m128i p0q0 = _mm_add_epi16(L.p0, L.q0);
  const __m128i s_p0 = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(L.p2, _mm_slli_epi16(_mm_add_epi16(L.p1, p0q0), 1)), _mm_add_epi16(L.q1, four)), 3);
  const __m128i s_p1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(L.p2, L.p1), _mm_add_epi16(p0q0, two)), 2);
  const __m128i s_p2 = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(L.p3, 1), _mm_add_epi16(_mm_slli_epi16(L.p2, 1), L.p2)),
                    _mm_add_epi16(_mm_add_epi16(L.p1, p0q0), four)),
      3);
  const __m128i w4_p0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(L.p1, 1), L.p0), _mm_add_epi16(L.q1, two)), 2);
  const __m128i s_q0 = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(L.q2, _mm_slli_epi16(_mm_add_epi16(L.q1, p0q0), 1)), _mm_add_epi16(L.p1, four)), 3);
  const __m128i s_q1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(L.q2, L.q1), _mm_add_epi16(p0q0, two)), 2);
  const __m128i s_q2 = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(L.q3, 1), _mm_add_epi16(_mm_slli_epi16(L.q2, 1), L.q2)),
                    _mm_add_epi16(_mm_add_epi16(L.q1, p0q0), four)),
      3);
  const __m128i w4_q0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(L.q1, 1), L.q0), _mm_add_epi16(L.p1, two)), 2);

  if (kAll4) {
    const __m128i mp = _mm_and_si128(mask, sp), mq = _mm_and_si128(mask, sq);
    L.p0 = blend(mask, blend(sp, s_p0, w4_p0), L.p0);
    L.q0 = blend(mask, blend(sq, s_q0, w4_q0), L.q0);
    L.p1 = blend(mp, s_p1, L.p1);
    L.p2 = blend(mp, s_p2, L.p2);
    L.q1 = blend(mq, s_q1, L.q1);
    L.q2 = blend(mq, s_q2, L.q2);
    return;
  }
  const __m128i n_p0 = blend(m4, blend(sp, s_p0, w4_p0), blend(mw, w_p0, L.p0));
  const __m128i n_p1 = blend(m4, blend(sp, s_p1, L.p1), blend(mw, w_p1, L.p1));
  const __m128i n_p2 = blend(m4, blend(sp, s_p2, L.p2), L.p2);
  const __m128i n_q0 = blend(m4, blend(sq, s_q0, w4_q0), blend(mw, w_q0, L.q0));
  const __m128i n_q1 = blend(m4, blend(sq, s_q1, L.q1), blend(mw, w_q1, L.q1));
  const __m128i n_q2 = blend(m4, blend(sq, s_q2, L.q2), L.q2);
  L.p0 = n_p0; L.p1 = n_p1; L.p2 = n_p2; L.q0 = n_q0; L.q1 = n_q1; L.q2 = n_q2;
}

// Filters 16 lines held as byte vectors c[0..7] = p3..q3.
void filter16(__m128i c[8], const uint8_t bs[4], int ia, int ib) {
  if ((bs[0] | bs[1] | bs[2] | bs[3]) < 4) {  // strengths are 0..4
    normal16(c, bs, ia, ib);
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const uint8_t tcs[4] = {CLIP_TAB[ia][bs[0]], CLIP_TAB[ia][bs[1]], CLIP_TAB[ia][bs[2]], CLIP_TAB[ia][bs[3]]};
  const __m128i vbs = per_segment(bs), vtc = per_segment(tcs);
  Lanes lo, hi;
  __m128i* lf[8] = {&lo.p3, &lo.p2, &lo.p1, &lo.p0, &lo.q0, &lo.q1, &lo.q2, &lo.q3};
  __m128i* hf[8] = {&hi.p3, &hi.p2, &hi.p1, &hi.p0, &hi.q0, &hi.q1, &hi.q2, &hi.q3};
  for (int i = 0; i < 8; i++) {
    *lf[i] = _mm_unpacklo_epi8(c[i], zero);
    *hf[i] = _mm_unpackhi_epi8(c[i], zero);
  }
  const int alpha = ALPHA_TABLE[ia], beta = BETA_TABLE[ib];
  if ((bs[0] & bs[1] & bs[2] & bs[3]) == 4) {  // every segment 4 (intra macroblock edges)
    filter8<true>(lo, zero, zero, alpha, beta);
    filter8<true>(hi, zero, zero, alpha, beta);
  } else {
    filter8<false>(lo, _mm_unpacklo_epi8(vbs, zero), _mm_unpacklo_epi8(vtc, zero), alpha, beta);
    filter8<false>(hi, _mm_unpackhi_epi8(vbs, zero), _mm_unpackhi_epi8(vtc, zero), alpha, beta);
  }
  for (int i = 1; i < 7; i++) c[i] = _mm_packus_epi16(*lf[i], *hf[i]);
}

// 8x8 byte transpose of the low halves of r[0..7] into v[0..3] (columns in
// pairs: v[k] low = column 2k, high = column 2k + 1).
inline void transpose8(const __m128i r[8], __m128i v[4]) {
  const __m128i t0 = _mm_unpacklo_epi8(r[0], r[1]), t1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i t2 = _mm_unpacklo_epi8(r[4], r[5]), t3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi16(t0, t1), u1 = _mm_unpackhi_epi16(t0, t1);
  const __m128i u2 = _mm_unpacklo_epi16(t2, t3), u3 = _mm_unpackhi_epi16(t2, t3);
  v[0] = _mm_unpacklo_epi32(u0, u2);
  v[1] = _mm_unpackhi_epi32(u0, u2);
  v[2] = _mm_unpacklo_epi32(u1, u3);
  v[3] = _mm_unpackhi_epi32(u1, u3);
}

// 8 bytes of 16 lines as 8 column vectors c[0..7] of the lines: lines 0..7
// are the rows from a, lines 8..15 the rows from b (stride apart).
inline void load_lines8(__m128i c[8], const uint8_t* a, const uint8_t* b, int stride) {
  __m128i r[8], x[4], y[4];
  for (int i = 0; i < 8; i++) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i * stride));
  transpose8(r, x);
  for (int i = 0; i < 8; i++) r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i * stride));
  transpose8(r, y);
  for (int k = 0; k < 4; k++) {
    c[2 * k] = _mm_unpacklo_epi64(x[k], y[k]);
    c[2 * k + 1] = _mm_unpackhi_epi64(x[k], y[k]);
  }
}

// The way back: 8 column vectors of 16 lines into the rows at a and b.
inline void store_lines8(const __m128i c[8], uint8_t* a, uint8_t* b, int stride) {
  const __m128i t01l = _mm_unpacklo_epi8(c[0], c[1]), t01h = _mm_unpackhi_epi8(c[0], c[1]);
  const __m128i t23l = _mm_unpacklo_epi8(c[2], c[3]), t23h = _mm_unpackhi_epi8(c[2], c[3]);
  const __m128i t45l = _mm_unpacklo_epi8(c[4], c[5]), t45h = _mm_unpackhi_epi8(c[4], c[5]);
  const __m128i t67l = _mm_unpacklo_epi8(c[6], c[7]), t67h = _mm_unpackhi_epi8(c[6], c[7]);
  const __m128i halves[2][4] = {{t01l, t23l, t45l, t67l}, {t01h, t23h, t45h, t67h}};
  for (int h = 0; h < 2; h++) {
    const __m128i* t = halves[h];
    uint8_t* base = h ? b : a;
    const __m128i u0 = _mm_unpacklo_epi16(t[0], t[1]), u1 = _mm_unpackhi_epi16(t[0], t[1]);
    const __m128i w0 = _mm_unpacklo_epi16(t[2], t[3]), w1 = _mm_unpackhi_epi16(t[2], t[3]);
    const __m128i rows[4] = {_mm_unpacklo_epi32(u0, w0), _mm_unpackhi_epi32(u0, w0), _mm_unpacklo_epi32(u1, w1),
                             _mm_unpackhi_epi32(u1, w1)};
    for (int k = 0; k < 4; k++) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(base + 2 * k * stride), rows[k]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(base + (2 * k + 1) * stride), _mm_srli_si128(rows[k], 8));
    }
  }
}

}  // namespace

void filter_luma_edge_sse2(uint8_t* pix, int xs, int ys, const uint8_t bs[4], int ia, int ib) {
  if (ALPHA_TABLE[ia] == 0 || BETA_TABLE[ib] == 0) return;
  if ((bs[0] | bs[1] | bs[2] | bs[3]) == 0) return;
  __m128i c[8];
  if (xs != 1) {  // horizontal edge: lines are columns, samples one row apart
    for (int i = 0; i < 8; i++) c[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pix + (i - 4) * xs));
    filter16(c, bs, ia, ib);
    for (int i = 1; i < 7; i++) _mm_storeu_si128(reinterpret_cast<__m128i*>(pix + (i - 4) * xs), c[i]);
    return;
  }
  load_lines8(c, pix - 4, pix - 4 + 8 * ys, ys);
  filter16(c, bs, ia, ib);
  store_lines8(c, pix - 4, pix - 4 + 8 * ys, ys);
}

namespace {

// Transposes 16 rows of 16 bytes in place (x[j] byte i = old x[i] byte j).
inline void transpose16(__m128i x[16]) {
  __m128i a[16], b[16];
  for (int i = 0; i < 8; i++) {  // words of rows 2i, 2i + 1: columns 0-7, then 8-15
    a[i] = _mm_unpacklo_epi8(x[2 * i], x[2 * i + 1]);
    a[8 + i] = _mm_unpackhi_epi8(x[2 * i], x[2 * i + 1]);
  }
  for (int i = 0; i < 4; i++) {  // b[4g + i]: dwords of rows 4i..4i + 3, columns 4g..4g + 3
    b[i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
    b[4 + i] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    b[8 + i] = _mm_unpacklo_epi16(a[8 + 2 * i], a[8 + 2 * i + 1]);
    b[12 + i] = _mm_unpackhi_epi16(a[8 + 2 * i], a[8 + 2 * i + 1]);
  }
  for (int g = 0; g < 4; g++) {
    // qwords of rows 8h..8h + 7: d[h][0] columns 4g, 4g + 1; d[h][1] columns 4g + 2, 4g + 3
    __m128i d[2][2];
    for (int h = 0; h < 2; h++) {
      d[h][0] = _mm_unpacklo_epi32(b[4 * g + 2 * h], b[4 * g + 2 * h + 1]);
      d[h][1] = _mm_unpackhi_epi32(b[4 * g + 2 * h], b[4 * g + 2 * h + 1]);
    }
    for (int q = 0; q < 2; q++) {
      x[4 * g + 2 * q] = _mm_unpacklo_epi64(d[0][q], d[1][q]);
      x[4 * g + 2 * q + 1] = _mm_unpackhi_epi64(d[0][q], d[1][q]);
    }
  }
}

}  // namespace

void filter_luma_vedges_sse2(uint8_t* pix, int stride, const uint32_t bs[4], const int ia[4], const int ib[4]) {
  int active = 0, n = 0;
  for (int e = 0; e < 4; e++)
    if (bs[e] && ALPHA_TABLE[ia[e]] && BETA_TABLE[ib[e]]) {
      active |= 1 << e;
      n++;
    }
  // Few edges: each on its own (a transpose of the eight columns around it).
  if (n < 2 || (n == 2 && (active & 1))) {
    for (int e = 0; e < 4; e++) {
      if (!(active >> e & 1)) continue;
      uint8_t b[4];
      std::memcpy(b, &bs[e], 4);
      filter_luma_edge_sse2(pix + 4 * e, 1, stride, b, ia[e], ib[e]);
    }
    return;
  }
  // Columns -4..15 of the 16 rows as vectors c[0..19]; edge e filters
  // c[4e..4e + 7] (p3..q3), in order, as the standard's edge order does.
  __m128i c[20];
  for (int i = 0; i < 16; i++) c[4 + i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pix + i * stride));
  transpose16(c + 4);
  const bool left = active & 1;
  if (left) {  // the four columns left of the macroblock (16 rows x 4 bytes)
    __m128i a[8], b[4];
    for (int i = 0; i < 8; i++) {
      uint32_t w0, w1;
      std::memcpy(&w0, pix - 4 + (2 * i) * stride, 4);
      std::memcpy(&w1, pix - 4 + (2 * i + 1) * stride, 4);
      a[i] = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(w0)), _mm_cvtsi32_si128(int(w1)));
    }
    for (int k = 0; k < 4; k++) b[k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);  // rows 4k..4k + 3
    const __m128i t0 = _mm_unpacklo_epi32(b[0], b[1]), t1 = _mm_unpackhi_epi32(b[0], b[1]);
    const __m128i t2 = _mm_unpacklo_epi32(b[2], b[3]), t3 = _mm_unpackhi_epi32(b[2], b[3]);
    c[0] = _mm_unpacklo_epi64(t0, t2);
    c[1] = _mm_unpackhi_epi64(t0, t2);
    c[2] = _mm_unpacklo_epi64(t1, t3);
    c[3] = _mm_unpackhi_epi64(t1, t3);
  }
  for (int e = 0; e < 4; e++) {
    if (!(active >> e & 1)) continue;
    uint8_t b[4];
    std::memcpy(b, &bs[e], 4);
    filter16(c + 4 * e, b, ia[e], ib[e]);
  }
  transpose16(c + 4);
  for (int i = 0; i < 16; i++) _mm_storeu_si128(reinterpret_cast<__m128i*>(pix + i * stride), c[4 + i]);
  if (left) {
    const __m128i s0 = _mm_unpacklo_epi8(c[0], c[1]), s1 = _mm_unpackhi_epi8(c[0], c[1]);
    const __m128i s2 = _mm_unpacklo_epi8(c[2], c[3]), s3 = _mm_unpackhi_epi8(c[2], c[3]);
    alignas(16) uint32_t rows[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rows), _mm_unpacklo_epi16(s0, s2));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows + 4), _mm_unpackhi_epi16(s0, s2));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows + 8), _mm_unpacklo_epi16(s1, s3));
    _mm_store_si128(reinterpret_cast<__m128i*>(rows + 12), _mm_unpackhi_epi16(s1, s3));
    for (int i = 0; i < 16; i++) std::memcpy(pix - 4 + i * stride, &rows[i], 4);
  }
}

namespace {

// The chroma filter of 8 lines in 16-bit lanes: p0 and q0 replaced where the
// line is filtered. false when no line is.
bool chroma8(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i vbs, __m128i tc, int alpha, int beta) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i va = _mm_set1_epi16(int16_t(alpha)), vb = _mm_set1_epi16(int16_t(beta));
  __m128i mask = _mm_and_si128(_mm_cmplt_epi16(absdiff16(p0, q0), va), _mm_cmplt_epi16(absdiff16(p1, p0), vb));
  mask = _mm_and_si128(mask, _mm_cmplt_epi16(absdiff16(q1, q0), vb));
  mask = _mm_andnot_si128(_mm_cmpeq_epi16(vbs, zero), mask);
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  // bS < 4: p0 + delta, q0 - delta (clipped to bytes by the pack).
  __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(q0, p0), 2), _mm_sub_epi16(p1, q1));
  delta = clip16(_mm_srai_epi16(_mm_add_epi16(delta, four), 3), _mm_sub_epi16(zero, tc), tc);
  const __m128i w_p0 = _mm_add_epi16(p0, delta), w_q0 = _mm_sub_epi16(q0, delta);
  // bS = 4
  const __m128i s_p0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p1, 1), p0), _mm_add_epi16(q1, two)), 2);
  const __m128i s_q0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(q1, 1), q0), _mm_add_epi16(p1, two)), 2);
  const __m128i strong = _mm_cmpeq_epi16(vbs, four);
  p0 = blend(mask, blend(strong, s_p0, w_p0), p0);
  q0 = blend(mask, blend(strong, s_q0, w_q0), q0);
  return true;
}

}  // namespace

void filter_chroma_edge_sse2(uint8_t* pix, int xs, int ys, const uint8_t bs[4], int ia, int ib) {
  const int alpha = ALPHA_TABLE[ia], beta = BETA_TABLE[ib];
  if (alpha == 0 || beta == 0) return;
  if ((bs[0] | bs[1] | bs[2] | bs[3]) == 0) return;
  const __m128i zero = _mm_setzero_si128();
  // p1, p0, q0, q1 of the eight lines, one byte each.
  alignas(16) uint8_t g[4][8];
  if (ys == 1) {  // horizontal edge: each sample row is contiguous
    for (int i = 0; i < 4; i++) std::memcpy(g[i], pix + (i - 2) * xs, 8);
  } else {
    for (int l = 0; l < 8; l++) {
      const uint8_t* q = pix + l * ys;
      g[0][l] = q[-2 * xs];
      g[1][l] = q[-xs];
      g[2][l] = q[0];
      g[3][l] = q[xs];
    }
  }
  const __m128i p1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[0])), zero);
  __m128i p0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[1])), zero);
  __m128i q0 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[2])), zero);
  const __m128i q1 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g[3])), zero);
  alignas(16) int16_t bsl[8], tcl[8];
  for (int i = 0; i < 8; i++) {
    bsl[i] = bs[i >> 1];
    tcl[i] = int16_t(CLIP_TAB[ia][bs[i >> 1]] + 1);
  }
  if (!chroma8(p1, p0, q0, q1, _mm_load_si128(reinterpret_cast<const __m128i*>(bsl)),
               _mm_load_si128(reinterpret_cast<const __m128i*>(tcl)), alpha, beta))
    return;
  const __m128i out = _mm_packus_epi16(p0, q0);  // p0 in bytes 0..7, q0 in 8..15
  if (ys == 1) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pix - xs), out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pix), _mm_srli_si128(out, 8));
    return;
  }
  alignas(16) uint8_t o[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(o), out);
  for (int l = 0; l < 8; l++) {
    uint8_t* q = pix + l * ys;
    q[-xs] = o[l];
    q[0] = o[8 + l];
  }
}

namespace {

// A value per segment (v[k] for segment k, two lines each) spread over the
// sixteen lanes of filter_chroma_edges_uv_sse2: lane l < 8 is line l of U
// and lane 8 + l line l of V on horizontal edges; on vertical edges lane L
// holds line 4 * (L % 4) + L / 4, whose segment is 2 * (L % 2) + L / 8.
inline __m128i chroma_lanes(const uint8_t v[4], bool horizontal) {
  if (horizontal) {
    uint32_t w;
    std::memcpy(&w, v, 4);
    const __m128i x = _mm_cvtsi32_si128(int(w));
    const __m128i pairs = _mm_unpacklo_epi8(x, x);  // v0 v0 v1 v1 v2 v2 v3 v3
    return _mm_unpacklo_epi64(pairs, pairs);
  }
  const int16_t w02 = int16_t(v[0] | v[2] << 8), w13 = int16_t(v[1] | v[3] << 8);
  return _mm_setr_epi16(w02, w02, w02, w02, w13, w13, w13, w13);
}

// The chroma filter of sixteen lines held as bytes p1, p0, q0, q1 (lanes as
// chroma_lanes places them): p0 and q0 replaced. false when no line is
// filtered (and p0, q0 are left as they were). Inlined: its vectors stay in
// registers.
__attribute__((always_inline)) inline bool chroma16(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1,
                                                    const uint8_t bs[4], int ia, int ib, bool horizontal) {
  const int alpha = ALPHA_TABLE[ia], beta = BETA_TABLE[ib];
  const uint8_t tcs[4] = {uint8_t(CLIP_TAB[ia][bs[0]] + 1), uint8_t(CLIP_TAB[ia][bs[1]] + 1),
                          uint8_t(CLIP_TAB[ia][bs[2]] + 1), uint8_t(CLIP_TAB[ia][bs[3]] + 1)};
  const __m128i vbs = chroma_lanes(bs, horizontal), vtc = chroma_lanes(tcs, horizontal);
  if ((bs[0] | bs[1] | bs[2] | bs[3]) < 4) {  // byte lanes: tc = tc0 + 1 where filtered
    const __m128i mask = edge_mask8(p1, p0, q0, q1, vbs, alpha, beta);
    if (_mm_movemask_epi8(mask) == 0) return false;
    p0q0_8(p1, p0, q0, q1, _mm_and_si128(mask, vtc));
    return true;
  }
  const __m128i zero = _mm_setzero_si128();
  __m128i p0l = _mm_unpacklo_epi8(p0, zero), q0l = _mm_unpacklo_epi8(q0, zero);
  __m128i p0h = _mm_unpackhi_epi8(p0, zero), q0h = _mm_unpackhi_epi8(q0, zero);
  const bool lo = chroma8(_mm_unpacklo_epi8(p1, zero), p0l, q0l, _mm_unpacklo_epi8(q1, zero),
                          _mm_unpacklo_epi8(vbs, zero), _mm_unpacklo_epi8(vtc, zero), alpha, beta);
  const bool hi = chroma8(_mm_unpackhi_epi8(p1, zero), p0h, q0h, _mm_unpackhi_epi8(q1, zero),
                          _mm_unpackhi_epi8(vbs, zero), _mm_unpackhi_epi8(vtc, zero), alpha, beta);
  if (!lo && !hi) return false;
  p0 = _mm_packus_epi16(p0l, p0h);
  q0 = _mm_packus_epi16(q0l, q0h);
  return true;
}

}  // namespace

void filter_chroma_edges_uv_sse2(uint8_t* u, uint8_t* v, int xs, int ys, const uint8_t bs[4], int ia, int ib) {
  if (ALPHA_TABLE[ia] == 0 || BETA_TABLE[ib] == 0) return;
  if ((bs[0] | bs[1] | bs[2] | bs[3]) == 0) return;
  // Sixteen lines, U's eight then V's, as bytes p1, p0, q0, q1 of every line
  // (lane order below), with each lane's strength and tc.
  __m128i p1, p0, q0, q1;
  if (ys == 1) {  // horizontal edges: lane l < 8 is U's column l, lane 8 + l V's
    auto rows = [&](int i) {
      return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + i * xs)),
                                _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + i * xs)));
    };
    p1 = rows(-2), p0 = rows(-1), q0 = rows(0), q1 = rows(1);
    if (!chroma16(p1, p0, q0, q1, bs, ia, ib, true)) return;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u - xs), p0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v - xs), _mm_srli_si128(p0, 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), q0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(q0, 8));
    return;
  }
  // Vertical edges: the 4 bytes p1 p0 q0 q1 of line r (U lines 0..7, V
  // lines 8..15) transposed so that line r is lane 4 * (r % 4) + r / 4.
  auto line = [&](int r) {
    const uint8_t* q = (r < 8 ? u + r * ys : v + (r - 8) * ys) - 2;
    uint32_t w;
    std::memcpy(&w, q, 4);
    return w;
  };
  const __m128i A = _mm_setr_epi32(int(line(0)), int(line(1)), int(line(2)), int(line(3)));
  const __m128i B = _mm_setr_epi32(int(line(4)), int(line(5)), int(line(6)), int(line(7)));
  const __m128i C = _mm_setr_epi32(int(line(8)), int(line(9)), int(line(10)), int(line(11)));
  const __m128i D = _mm_setr_epi32(int(line(12)), int(line(13)), int(line(14)), int(line(15)));
  const __m128i t0 = _mm_unpacklo_epi8(A, C), t1 = _mm_unpackhi_epi8(A, C);
  const __m128i t2 = _mm_unpacklo_epi8(B, D), t3 = _mm_unpackhi_epi8(B, D);
  const __m128i u0 = _mm_unpacklo_epi8(t0, t2), u1 = _mm_unpackhi_epi8(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi8(t1, t3), u3 = _mm_unpackhi_epi8(t1, t3);
  const __m128i v0 = _mm_unpacklo_epi32(u0, u1), v1 = _mm_unpackhi_epi32(u0, u1);
  const __m128i v2 = _mm_unpacklo_epi32(u2, u3), v3 = _mm_unpackhi_epi32(u2, u3);
  p1 = _mm_unpacklo_epi64(v0, v2);
  p0 = _mm_unpackhi_epi64(v0, v2);
  q0 = _mm_unpacklo_epi64(v1, v3);
  q1 = _mm_unpackhi_epi64(v1, v3);
  if (!chroma16(p1, p0, q0, q1, bs, ia, ib, false)) return;
  // p0 q0 pairs of every lane, written back to their lines.
  alignas(16) uint16_t pq[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(pq), _mm_unpacklo_epi8(p0, q0));
  _mm_store_si128(reinterpret_cast<__m128i*>(pq + 8), _mm_unpackhi_epi8(p0, q0));
  for (int r = 0; r < 16; r++) {
    uint8_t* q = (r < 8 ? u + r * ys : v + (r - 8) * ys) - 1;
    std::memcpy(q, &pq[4 * (r % 4) + r / 4], 2);
  }
}

void filter_chroma_vedges_uv_sse2(uint8_t* u, uint8_t* v, int stride, const uint32_t bs[2], const int ia[2],
                                  const int ib[2]) {
  bool on[2];
  for (int e = 0; e < 2; e++) on[e] = bs[e] && ALPHA_TABLE[ia[e]] && BETA_TABLE[ib[e]];
  if (!on[0] && !on[1]) return;
  // Columns base..base + 7 of U's eight rows and V's as sixteen lines (U's
  // then V's, the lanes of horizontal edges), one vector per column; the two
  // edges touch different columns, so each is filtered on its own four.
  const int base = on[0] ? -2 : 0;
  __m128i c[8];
  load_lines8(c, u + base, v + base, stride);
  bool changed = false;
  for (int e = 0; e < 2; e++) {
    if (!on[e]) continue;
    __m128i* x = c + 4 * e - 2 - base;  // p1 at column 4e - 2
    uint8_t s[4];
    std::memcpy(s, &bs[e], 4);
    changed |= chroma16(x[0], x[1], x[2], x[3], s, ia[e], ib[e], true);
  }
  if (changed) store_lines8(c, u + base, v + base, stride);
}

namespace {

// Four blocks' strengths (32-bit lanes, -1 or 0) from their vectors (x, y
// in 16-bit halves) and pictures.
inline __m128i l0_strength4(__m128i pm, __m128i qm, __m128i pid, __m128i qid) {
  const __m128i zero = _mm_setzero_si128(), ones = _mm_cmpeq_epi32(zero, zero);
  __m128i d = _mm_subs_epi16(qm, pm);  // saturated: the size test stays right
  d = _mm_max_epi16(d, _mm_subs_epi16(zero, d));
  const __m128i far = _mm_xor_si128(_mm_cmpeq_epi32(_mm_cmpgt_epi16(d, _mm_set1_epi16(3)), zero), ones);
  const __m128i differ = _mm_xor_si128(_mm_cmpeq_epi32(pid, qid), ones);
  const __m128i some = _mm_xor_si128(_mm_cmpeq_epi32(qid, zero), ones);
  return _mm_or_si128(differ, _mm_and_si128(some, far));
}

// The two 8x8 pictures of a block row, one per 4x4 block.
inline __m128i row_ids(const uint32_t* id) {
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(id));
  return _mm_unpacklo_epi32(x, x);
}

inline __m128i to_bytes(const __m128i v[4]) {
  const __m128i b = _mm_packs_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
  return _mm_and_si128(b, _mm_set1_epi8(1));
}

}  // namespace

void mv_strengths_sse2(const int16_t* const mv[4], const int16_t* top, const uint32_t* const id[2],
                       const uint32_t* id_top, int left, uint8_t out[2][4][4]) {
  __m128i m[4], ids[4], ver[4], hor[4];
  for (int y = 0; y < 4; y++) {
    m[y] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mv[y]));
    ids[y] = row_ids(id[y >> 1]);
  }
  for (int y = 0; y < 4; y++) {
    // The row's blocks against the blocks one to their left.
    __m128i pm = _mm_slli_si128(m[y], 4), pid = _mm_slli_si128(ids[y], 4);
    if (left) {
      int32_t l;
      std::memcpy(&l, mv[y] - 2, 4);
      pm = _mm_or_si128(pm, _mm_cvtsi32_si128(l));
      pid = _mm_or_si128(pid, _mm_cvtsi32_si128(int(id[y >> 1][-1])));
    }
    ver[y] = l0_strength4(pm, m[y], pid, ids[y]);
    if (!left) ver[y] = _mm_and_si128(ver[y], _mm_setr_epi32(0, -1, -1, -1));
  }
  hor[0] = top ? l0_strength4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(top)), m[0], row_ids(id_top), ids[0])
               : _mm_setzero_si128();
  for (int y = 1; y < 4; y++) hor[y] = l0_strength4(m[y - 1], m[y], ids[y - 1], ids[y]);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[1]), to_bytes(hor));
  // Vertical strengths come by rows (byte 4y + e): transposed to 4e + y.
  const __m128i v = to_bytes(ver);
  const __m128i a = _mm_unpacklo_epi8(v, _mm_srli_si128(v, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out[0]), _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8)));
}

}  // namespace zel::h264
#endif
