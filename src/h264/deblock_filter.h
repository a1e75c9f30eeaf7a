// H.264 in-loop deblocking: the threshold tables and the sample filters of
// one edge (luma and chroma), for vertical and horizontal edges.
#pragma once

#include <cstdint>

extern "C" {
extern const uint8_t ALPHA_TABLE[52];
extern const uint8_t BETA_TABLE[52];
extern const uint8_t CLIP_TAB[52][5];
extern const uint8_t QP_SCALE_CR[52];
}

namespace zel::h264 {

// Filters one luma edge of 16 lines. pix points at q0 of the first line;
// xstep is the distance from p0 to q0 (1 for a vertical edge, the stride for
// a horizontal one), ystep the distance between lines. bs holds the strength
// of each 4-line segment; index_a/index_b are already clipped to 0..51.
// The portable luma filter (the reference of any faster one) and, on x86,
// an SSE2 one with the same results.
void filter_luma_edge_c(uint8_t* pix, int xstep, int ystep, const uint8_t bs[4], int index_a, int index_b);
#if defined(__SSE2__)
void filter_luma_edge_sse2(uint8_t* pix, int xstep, int ystep, const uint8_t bs[4], int index_a, int index_b);
#endif
// Filters one chroma edge of 8 lines (segment k covers lines 2k, 2k + 1):
// portable and SSE2.
void filter_chroma_edge_c(uint8_t* pix, int xstep, int ystep, const uint8_t bs[4], int index_a, int index_b);
#if defined(__SSE2__)
void filter_chroma_edge_sse2(uint8_t* pix, int xstep, int ystep, const uint8_t bs[4], int index_a, int index_b);
#endif
// The same chroma edge of both planes (u and v at the edge's q0), which share
// the strengths and thresholds: portable (two plane filters) and SSE2 (the
// sixteen lines at once).
void filter_chroma_edges_uv_c(uint8_t* u, uint8_t* v, int xstep, int ystep, const uint8_t bs[4], int index_a,
                              int index_b);
#if defined(__SSE2__)
void filter_chroma_edges_uv_sse2(uint8_t* u, uint8_t* v, int xstep, int ystep, const uint8_t bs[4], int index_a,
                                 int index_b);
#endif
// The vertical luma edges of a macroblock (see h264d_luma_vedges_fn):
// portable (the edge filter four times) and SSE2 (one transpose of the
// macroblock's rows for all its edges).
void filter_luma_vedges_c(uint8_t* pix, int stride, const uint32_t bs[4], const int index_a[4],
                          const int index_b[4]);
#if defined(__SSE2__)
void filter_luma_vedges_sse2(uint8_t* pix, int stride, const uint32_t bs[4], const int index_a[4],
                             const int index_b[4]);
#endif
// The vertical chroma edges of a macroblock in both planes (see
// h264d_chroma_vedges_fn): portable (the U+V edge filter twice) and SSE2 (one
// transpose of the block's rows for both edges).
void filter_chroma_vedges_uv_c(uint8_t* u, uint8_t* v, int stride, const uint32_t bs[2], const int index_a[2],
                               const int index_b[2]);
#if defined(__SSE2__)
void filter_chroma_vedges_uv_sse2(uint8_t* u, uint8_t* v, int stride, const uint32_t bs[2], const int index_a[2],
                                  const int index_b[2]);
#endif
// Motion strengths of a list 0 macroblock (see h264d_mv_strength_fn):
// portable and SSE2.
void mv_strengths_c(const int16_t* const mv[4], const int16_t* top, const uint32_t* const id[2],
                    const uint32_t* id_top, int left, uint8_t out[2][4][4]);
#if defined(__SSE2__)
void mv_strengths_sse2(const int16_t* const mv[4], const int16_t* top, const uint32_t* const id[2],
                       const uint32_t* id_top, int left, uint8_t out[2][4][4]);
#endif

}  // namespace zel::h264
