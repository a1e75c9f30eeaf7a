// Motion-vector prediction on the neighbourhood grids: the median rule,
// the directional 16x8 and 8x16 rules and the P_Skip vector.
#include "h264/macroblock.h"

using namespace zel::h264;

namespace {

// Predicts a block's motion vector from its left, above and above-right neighbours in a grid 8
// entries wide, which holds a reference index and a packed vector per entry. predict_mv handles
// the general case; the partition and skip functions test one or two fixed neighbours first and
// otherwise fall back on it. The neighbour entries must be filled in before any of these run.
inline int median3(int a, int b, int c) {
  int mx = a > b ? a : b, mn = a < b ? a : b;
  return c > mx ? mx : c < mn ? mn : c;
}

}  // namespace

namespace zel::h264 {

uint32_t predict_mv(H264dContext* ctx, int n, int w, int list, int ref) {
  const int i = Block8Scan[n];
  const int8_t* rf = ctx->ref_grid[list];
  const uint32_t* mv = ctx->mv_grid[list];
  const int a = i - 1, b = i - 8;
  int c = i - 8 + w;
  // -2 marks an unavailable block; the above-left one then stands in.
  if (rf[c] == -2) c = i - 9;
  const int ra = rf[a], rb = rf[b], rc = rf[c];
  const int eq = (ra == ref) + (rb == ref) + (rc == ref);
  // A single neighbour with the same reference wins outright; two or three matches go to the
  // median.
  if (eq == 1) {
    if (ra == ref) return mv[a];
    if (rb == ref) return mv[b];
    return mv[c];
  }
  if (rb == -2 && rc == -2 && ra != -2) return mv[a];
  return mv_pack(median3(mv_x(mv[a]), mv_x(mv[b]), mv_x(mv[c])), median3(mv_y(mv[a]), mv_y(mv[b]), mv_y(mv[c])));
}

uint32_t predict_pskip(H264dContext* ctx) {
  const int8_t* rf = ctx->ref_grid[0];
  const uint32_t* mv = ctx->mv_grid[0];
  // Entries 11 and 4 are left and above; a missing one, or one at rest on reference 0, gives the
  // zero vector.
  if (rf[11] == -2 || rf[4] == -2 || (rf[11] == 0 && mv[11] == 0) || (rf[4] == 0 && mv[4] == 0)) return 0;
  return predict_mv(ctx, 0, 4, 0, 0);
}

uint32_t predict_16x8(H264dContext* ctx, int part, int list, int ref) {
  const int8_t* rf = ctx->ref_grid[list];
  if (part == 0) {
    if (rf[4] == ref) return ctx->mv_grid[list][4];
    return predict_mv(ctx, 0, 4, list, ref);
  }
  if (rf[27] == ref) return ctx->mv_grid[list][27];
  return predict_mv(ctx, 8, 4, list, ref);
}

uint32_t predict_8x16(H264dContext* ctx, int part, int list, int ref) {
  const int8_t* rf = ctx->ref_grid[list];
  if (part == 0) {
    if (rf[11] == ref) return ctx->mv_grid[list][11];
    return predict_mv(ctx, 0, 2, list, ref);
  }
  const int c = rf[8] == -2 ? 5 : 8;
  if (rf[c] == ref) return ctx->mv_grid[list][c];
  return predict_mv(ctx, 4, 2, list, ref);
}

}  // namespace zel::h264
