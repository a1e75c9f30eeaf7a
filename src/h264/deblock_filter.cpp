// H.264 deblocking sample filters.
// Pixel kernels: let the compiler unroll and vectorise their fixed-size loops.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "h264/deblock_filter.h"

#include <cstdlib>
#include <cstring>

extern "C" {

// Smooths the steps across 4x4 block edges in 8-bit planes and derives the strengths that come
// from motion. An edge filter takes two step sizes, so one loop serves both vertical and
// horizontal edges. It looks up its thresholds by index, skips segments of strength 0 and changes
// a line when the differences around the edge are small enough to be a coding artefact. The
// macroblock functions unpack one 32-bit word of strengths per edge and call the edge filters from
// left to right. Nothing is kept between calls except the samples themselves.
const uint8_t ALPHA_TABLE[52] = {0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
                                 0,   0,   0,   4,   4,   5,   6,   7,   8,   9,   10,  12,  13,
                                 15,  17,  20,  22,  25,  28,  32,  36,  40,  45,  50,  56,  63,
                                 71,  80,  90,  101, 113, 127, 144, 162, 182, 203, 226, 255, 255};
const uint8_t BETA_TABLE[52] = {0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  0,  2,  2,
                                2, 3, 3, 3, 3, 4, 4, 4, 6,  6,  7,  7,  8,  8,  9,  9,  10, 10,
                                11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 16, 16, 17, 17, 18, 18};
// Row is index_a, column is the strength. Column 4 repeats column 3 and keeps the lookup in range;
// the strength 4 branches do not use the value.
const uint8_t CLIP_TAB[52][5] = {
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0},    {0, 0, 0, 0, 0},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},    {0, 0, 0, 1, 1},
    {0, 0, 0, 1, 1},    {0, 0, 1, 1, 1},    {0, 0, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},
    {0, 1, 1, 1, 1},    {0, 1, 1, 1, 1},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},    {0, 1, 1, 2, 2},
    {0, 1, 1, 2, 2},    {0, 1, 2, 3, 3},    {0, 1, 2, 3, 3},    {0, 2, 2, 3, 3},    {0, 2, 2, 4, 4},
    {0, 2, 3, 4, 4},    {0, 2, 3, 4, 4},    {0, 3, 3, 5, 5},    {0, 3, 4, 6, 6},    {0, 3, 4, 6, 6},
    {0, 4, 5, 7, 7},    {0, 4, 5, 8, 8},    {0, 4, 6, 9, 9},    {0, 5, 7, 10, 10},  {0, 6, 8, 11, 11},
    {0, 6, 8, 13, 13},  {0, 7, 10, 14, 14}, {0, 8, 11, 16, 16}, {0, 9, 12, 18, 18}, {0, 10, 13, 20, 20},
    {0, 11, 15, 23, 23}, {0, 13, 17, 25, 25}};
const uint8_t QP_SCALE_CR[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};

}  // extern "C"

namespace zel::h264 {
namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
inline uint8_t clip_u8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

void filter_luma_edge_c(uint8_t* pix, int xs, int ys, const uint8_t bs[4], int ia, int ib) {
  const int alpha = ALPHA_TABLE[ia], beta = BETA_TABLE[ib];
  // Both tables are 0 below index 16, where the strict comparisons below could not pass for any
  // line.
  if (alpha == 0 || beta == 0) return;
  for (int k = 0; k < 4; k++) {
    const int s = bs[k];
    if (s == 0) continue;
    const int tc0 = CLIP_TAB[ia][s];
    for (int l = 0; l < 4; l++) {
      uint8_t* q = pix + (4 * k + l) * ys;
      // These samples are loaded before any write, so all the new values of a line come from its
      // unfiltered samples.
      int p0 = q[-xs], p1 = q[-2 * xs], p2 = q[-3 * xs];
      int q0 = q[0], q1 = q[xs], q2 = q[2 * xs];
      if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
      const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
      if (s < 4) {
        // Each smooth side widens the limit by one. With ia = ib = 30, s = 3, p samples of 60 and
        // q samples of 72: tc0 = 2, tc = 4, and delta = 40 >> 3 = 5 is clipped to 4, giving p0 =
        // 64 and q0 = 68.
        int tc = tc0 + ap + aq;
        int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
        q[-xs] = clip_u8(p0 + delta);
        q[0] = clip_u8(q0 - delta);
        // Uses the old p0 and q0. The result lies between p1 and (p2 + average) >> 1, so it fits a
        // byte without clip_u8. In the example above the change of 3 is clipped to 2 and p1
        // becomes 62.
        if (ap) q[-2 * xs] = uint8_t(p1 + clip3(-tc0, tc0, (p2 + ((p0 + q0 + 1) >> 1) - 2 * p1) >> 1));
        if (aq) q[xs] = uint8_t(q1 + clip3(-tc0, tc0, (q2 + ((p0 + q0 + 1) >> 1) - 2 * q1) >> 1));
      } else {
        // For alpha = 25 the limit is 6 + 2 = 8: a step of 12 passes the alpha test but gets the
        // weaker filter, which changes just p0 and q0.
        const bool strong = std::abs(p0 - q0) < ((alpha >> 2) + 2);
        if (ap && strong) {
          int p3 = q[-4 * xs];
          // The weights in each of these sums add up to the divisor, 8 or 4, so the rounded result
          // cannot exceed 255.
          q[-xs] = uint8_t((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
          q[-2 * xs] = uint8_t((p2 + p1 + p0 + q0 + 2) >> 2);
          q[-3 * xs] = uint8_t((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
        } else {
          q[-xs] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
        }
        if (aq && strong) {
          int q3 = q[3 * xs];
          q[0] = uint8_t((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
          q[xs] = uint8_t((p0 + q0 + q1 + q2 + 2) >> 2);
          q[2 * xs] = uint8_t((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
        } else {
          q[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
        }
      }
    }
  }
}

void filter_chroma_edge_c(uint8_t* pix, int xs, int ys, const uint8_t bs[4], int ia, int ib) {
  const int alpha = ALPHA_TABLE[ia], beta = BETA_TABLE[ib];
  if (alpha == 0 || beta == 0) return;
  for (int k = 0; k < 4; k++) {
    const int s = bs[k];
    if (s == 0) continue;
    // Chroma has no ap or aq test; the limit is a fixed tc0 + 1, so p0 and q0 can still move by 1
    // where the table holds 0.
    const int tc = CLIP_TAB[ia][s] + 1;
    for (int l = 0; l < 2; l++) {
      uint8_t* q = pix + (2 * k + l) * ys;
      int p0 = q[-xs], p1 = q[-2 * xs], q0 = q[0], q1 = q[xs];
      if (std::abs(p0 - q0) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q0) >= beta) continue;
      if (s < 4) {
        int delta = clip3(-tc, tc, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3);
        q[-xs] = clip_u8(p0 + delta);
        q[0] = clip_u8(q0 - delta);
      } else {
        // p1 and q1 are read but not changed, at any strength.
        q[-xs] = uint8_t((2 * p1 + p0 + q1 + 2) >> 2);
        q[0] = uint8_t((2 * q1 + q0 + p1 + 2) >> 2);
      }
    }
  }
}

void filter_chroma_edges_uv_c(uint8_t* u, uint8_t* v, int xs, int ys, const uint8_t bs[4], int ia, int ib) {
  filter_chroma_edge_c(u, xs, ys, bs, ia, ib);
  filter_chroma_edge_c(v, xs, ys, bs, ia, ib);
}

namespace {

// Strength 0 or 1 of two list 0 blocks: pictures (0: none) and vectors.
int l0_strength(const int16_t* pm, uint32_t pid, const int16_t* qm, uint32_t qid) {
  if (pid != qid) return 1;
  const int dx = qm[0] - pm[0], dy = qm[1] - pm[1];
  // Vectors count in quarter samples, so a difference of 4 is one full sample: 3 gives 0, -4 gives
  // 1. With no picture on either side the vectors are ignored.
  return qid != 0 && (dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4);
}

}  // namespace

void filter_luma_vedges_c(uint8_t* pix, int stride, const uint32_t bs[4], const int index_a[4],
                          const int index_b[4]) {
  // The order matters: edge e writes columns 4e - 3 to 4e + 2, and the next edge reads from column
  // 4e on.
  for (int e = 0; e < 4; e++) {
    if (!bs[e]) continue;
    uint8_t b[4];
    // A byte copy keeps the memory order, so b[k] is segment k whatever the byte order of the
    // machine.
    std::memcpy(b, &bs[e], 4);
    filter_luma_edge_c(pix + 4 * e, 1, stride, b, index_a[e], index_b[e]);
  }
}

void filter_chroma_vedges_uv_c(uint8_t* u, uint8_t* v, int stride, const uint32_t bs[2], const int index_a[2],
                               const int index_b[2]) {
  // Chroma edge e touches columns 4e - 2 to 4e + 1, so the two edges do not overlap.
  for (int e = 0; e < 2; e++) {
    if (!bs[e]) continue;
    uint8_t b[4];
    std::memcpy(b, &bs[e], 4);
    filter_chroma_edges_uv_c(u + 4 * e, v + 4 * e, 1, stride, b, index_a[e], index_b[e]);
  }
}

void mv_strengths_c(const int16_t* const mv[4], const int16_t* top, const uint32_t* const id[2],
                    const uint32_t* id_top, int left, uint8_t out[2][4][4]) {
  for (int y = 0; y < 4; y++)
    for (int e = 0; e < 4; e++) {
      // vertical edge e, segment y; horizontal edge y, segment e
      const int16_t* q = mv[y] + 2 * e;
      // Pictures are stored per 8x8 block, vectors per 4x4 block. Edges 1 and 3 therefore lie
      // inside one picture entry and depend on the vectors alone.
      const uint32_t qid = id[y >> 1][e >> 1];
      // A nonzero left means that the two values before mv[y] and the entry before id[y >> 1] are
      // readable.
      out[0][e][y] = uint8_t(e > 0 ? l0_strength(q - 2, id[y >> 1][(e - 1) >> 1], q, qid)
                             : left ? l0_strength(q - 2, id[y >> 1][-1], q, qid)
                                    : 0);
      // id_top is read only when top is not null.
      out[1][y][e] = uint8_t(y > 0 ? l0_strength(mv[y - 1] + 2 * e, id[(y - 1) >> 1][e >> 1], q, qid)
                             : top ? l0_strength(top + 2 * e, id_top[e >> 1], q, qid)
                                   : 0);
    }
}

}  // namespace zel::h264
