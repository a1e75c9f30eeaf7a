// B direct prediction (spatial and temporal) of skipped and direct
// macroblocks and sub-macroblocks, on the neighbourhood grids.
#include "h264/macroblock.h"

namespace zel::h264 {
namespace {

// Derives reference indices and motion vectors for direct blocks and writes them into the
// context's ref_grid and mv_grid. predict_direct first picks the co-located macroblock from
// list1[0] through Col, then the macroblock and sub-macroblock flags. The spatial branch takes
// both from neighbouring grid cells and uses Col::zero to force still blocks to zero; the temporal
// branch scales the co-located vector instead. The neighbour cells must therefore be loaded before
// the call.
inline bool small(const int16_t* m) { return m[0] >= -1 && m[0] <= 1 && m[1] >= -1 && m[1] <= 1; }

struct Col {
  H264dPicture* pic = nullptr;
  // This default makes zero() return before it dereferences a null pic, and sends the temporal
  // branch down its intra path.
  int flags = MB_I4;  // a missing co-located picture acts as intra
  int bx = 0, by = 0;
  int ref(int l, int i8) const { return pic->ref_idx[l][(by >> 1) + (i8 >> 1)][(bx >> 1) + (i8 & 1)]; }
  const int16_t* mv(int l, int x, int y) const { return pic->mv[l][by + y][0] + 2 * (bx + x); }
  // colZero of the co-located 4x4 block (x, y) within 8x8 block i8.
  bool zero(int i8, int x, int y) const {
    if (is_intra(flags)) return false;
    const int r0 = ref(0, i8);
    if (r0 == 0) return small(mv(0, x, y));
    // List 1 counts only when the block has no list 0 reference.
    return r0 < 0 && ref(1, i8) == 0 && small(mv(1, x, y));
  }
};

}  // namespace

int predict_direct(H264dContext* ctx, int* flags_io) {
  H264dPicState* p = ctx->pic;
  Col col;
  col.bx = p->block_x;
  col.by = p->block_y;
  if (ctx->list1 && ctx->list1[0] && ctx->list1[0]->mb_type_flags && ctx->list1[0]->mv) {
    col.pic = ctx->list1[0];
    col.flags = col.pic->mb_type_flags[p->current_mb_nr];
  }
  const bool is8x8 = (*flags_io & MB_8x8) != 0;
  const int inference = ctx->active_sps ? ctx->active_sps->direct_8x8_inference_flag : 1;
  int mbf, subf;
  if ((col.flags & MB_8x8) && !inference) {
    mbf = 0xF040 | (is8x8 ? 0 : MB_DIRECT);
    subf = 0x5140;
  } else if (!is8x8 && (col.flags & 0x000F)) {
    mbf = subf = 0x5108;
  } else {
    mbf = 0xF040 | (is8x8 ? 0 : MB_DIRECT);
    subf = 0x5108;
  }
  if (is8x8) mbf = *flags_io;
  bool process[4];
  // In an 8x8 macroblock only sub-macroblocks marked direct are filled; the others keep their grid
  // entries.
  for (int i = 0; i < 4; i++) process[i] = !is8x8 || (ctx->sub_mb_flags[i] & MB_DIRECT);
  const bool whole = !is8x8 && (mbf & MB_16x16);

  auto set_block = [&](int l, int x, int y, int ref, uint32_t mv) {
    ctx->ref_grid[l][12 + 8 * y + x] = int8_t(ref);
    ctx->mv_grid[l][12 + 8 * y + x] = mv;
  };

  if (p->direct_spatial_mv_pred_flag) {
    int ref[2];
    for (int l = 0; l < 2; l++) {
      const int8_t* rf = ctx->ref_grid[l];
      // Cell 12 is the first block, so 11 is left, 4 above, 8 above-right and 3 above-left, which
      // stands in when 8 holds -2.
      const int c = rf[8] == -2 ? 3 : 8;
      int r = -1;
      for (int v : {int(rf[11]), int(rf[4]), int(rf[c])})
        if (v >= 0 && (r < 0 || v < r)) r = v;
      // Smallest non-negative neighbour index: 2, -1, 0 gives 0; three negatives leave -1.
      ref[l] = r;
    }
    uint32_t mv[2] = {0, 0};
    // With no usable neighbour in either list, both lists use reference 0 with zero vectors.
    if (ref[0] < 0 && ref[1] < 0) {
      ref[0] = ref[1] = 0;
    } else {
      for (int l = 0; l < 2; l++)
        if (ref[l] >= 0) mv[l] = predict_mv(ctx, 0, 4, l, ref[l]);
      if (ref[0] < 0) {
        if (!is8x8) mbf &= ~MB_P0L0;
        subf = (subf & ~0x5000) | 0x4000;
      } else if (ref[1] < 0) {
        if (!is8x8) mbf &= ~MB_P0L1;
        subf = (subf & ~0x5000) | 0x1000;
      }
    }
    for (int i = 0; i < 4; i++) {
      if (!process[i]) continue;
      const int x0 = 2 * (i & 1), y0 = 2 * (i >> 1);
      if (!whole) ctx->sub_mb_flags[i] = subf;
      for (int k = 0; k < 4; k++) {
        const int x = x0 + (k & 1), y = y0 + (k >> 1);
        bool z;
        // One test on the corner block decides for all 16 blocks.
        if (whole) z = col.zero(0, 0, 0);
        else if (subf & MB_8x8) z = col.zero(i, x, y);
        else z = col.zero(i, 3 * (i & 1), 3 * (i >> 1));
        // A list without a reference still gets its negative index stored, with a zero vector.
        for (int l = 0; l < 2; l++) set_block(l, x, y, ref[l], (z && ref[l] == 0) || ref[l] < 0 ? 0 : mv[l]);
      }
    }
  } else {
    for (int i = 0; i < 4; i++) {
      if (!process[i]) continue;
      const int x0 = 2 * (i & 1), y0 = 2 * (i >> 1);
      if (!whole) ctx->sub_mb_flags[i] = subf;
      const int i8 = whole ? 0 : i;
      for (int k = 0; k < 4; k++) {
        const int x = x0 + (k & 1), y = y0 + (k >> 1);
        if (is_intra(col.flags)) {
          set_block(0, x, y, 0, 0);
          set_block(1, x, y, 0, 0);
          continue;
        }
        int cx, cy;
        // In the last case each quadrant reads the macroblock's outer corner: i = 1 gives (3, 0),
        // i = 3 gives (3, 3).
        if (whole) cx = cy = 0;
        else if (subf & MB_8x8) cx = x, cy = y;
        else cx = 3 * (i & 1), cy = 3 * (i >> 1);
        int r = col.ref(0, i8);
        const int16_t* mvc;
        int r0;
        if (r >= 0) {
          r0 = r < 16 ? ctx->col_ref_map[0][r] : 0;
          mvc = col.mv(0, cx, cy);
        } else {
          r = col.ref(1, i8);
          r0 = r >= 0 && r < 16 ? ctx->col_ref_map[1][r] : 0;
          mvc = col.mv(1, cx, cy);
        }
        // Keeps the index inside the 16 entries of dist_scale_factor.
        if (r0 < 0 || r0 > 15) r0 = 0;
        const int scale = ctx->dist_scale_factor[r0];
        // Rounded scaling in 1/256 units: scale 128 and mvc 10 give (1280 + 128) >> 8 = 5, and the
        // list 1 component becomes 5 - 10 = -5.
        const int m0x = (scale * mvc[0] + 128) >> 8, m0y = (scale * mvc[1] + 128) >> 8;
        set_block(0, x, y, r0, mv_pack(m0x, m0y));
        set_block(1, x, y, 0, mv_pack(m0x - mvc[0], m0y - mvc[1]));
      }
    }
  }
  if (!is8x8) *flags_io = mbf;
  return 0;
}

}  // namespace zel::h264
