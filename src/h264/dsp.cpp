// Chooses the pixel routines when a decoder is made.
#include "h264/dsp.h"

#include "h264/deblock_filter.h"
#include "h264/transform.h"

namespace zel::h264 {

// Detects the machine's instruction level and fills a routine table to match. fill_dsp lowers the
// requested level to the detected one, so a caller may ask for more than the machine runs.
int dsp_machine_level() {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
  // Static, so the processor is queried once and later calls reuse the result.
  static const int level = __builtin_cpu_supports("avx2")   ? kDspAvx2
                           : __builtin_cpu_supports("sse2") ? kDspSse2
                                                            : kDspPortable;
  return level;
#else
  return kDspPortable;
#endif
}

void fill_dsp(H264dDsp* d, int level) {
  if (level > dsp_machine_level()) level = dsp_machine_level();
  // The portable routines go in first, so every pointer is set even when the block below is
  // compiled out or not entered.
  d->luma_edge = filter_luma_edge_c;
  d->chroma_edge = filter_chroma_edge_c;
  d->chroma_edges_uv = filter_chroma_edges_uv_c;
  d->idct4x4_add = h264d_trans4x4_add_c;
  d->mv_strengths = mv_strengths_c;
  d->luma_vedges = filter_luma_vedges_c;
  d->chroma_vedges_uv = filter_chroma_vedges_uv_c;
  d->idct4x4_add2 = h264d_trans4x4_add2_c;
#if defined(__SSE2__)
  // kDspAvx2 also passes this test and gets the SSE2 routines.
  if (level >= kDspSse2) {
    d->luma_edge = filter_luma_edge_sse2;
    d->chroma_edge = filter_chroma_edge_sse2;
    d->chroma_edges_uv = filter_chroma_edges_uv_sse2;
    d->idct4x4_add = h264d_trans4x4_add_sse2;
    d->mv_strengths = mv_strengths_sse2;
    d->luma_vedges = filter_luma_vedges_sse2;
    d->chroma_vedges_uv = filter_chroma_vedges_uv_sse2;
    d->idct4x4_add2 = h264d_trans4x4_add2_sse2;
  }
#endif
}

}  // namespace zel::h264
