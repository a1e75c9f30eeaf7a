// Macroblock reconstruction: intra prediction or motion compensation into
// the picture, then the inverse-transformed residual added in place.
#include <cstring>

#include "h264/dsp.h"
#include "h264/intrapred.h"
#include "h264/macroblock.h"
#include "h264/mc.h"
#include "h264/transform.h"

using namespace zel::h264;

namespace {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

constexpr int kPatchStride = 32;

// Copies a P x P square at (x, y) of a plane (w x h samples, stride w)
// into out (rows `os` apart), repeating the edge samples outside it.
template <int P>
void fill_patch(uint8_t* out, int os, const uint8_t* plane, int w, int h, int x, int y) {
  // Columns [l, r) of the patch lie inside the plane; the ones left of l
  // repeat its first sample, the ones from r on its last.
  const int l = clampi(-x, 0, P), r = clampi(w - x, l, P);
  const bool inside = l == 0 && r == P;
  for (int j = 0; j < P; j++) {
    const uint8_t* row = plane + size_t(clampi(y + j, 0, h - 1)) * size_t(w);
    uint8_t* o = out + j * os;
    if (inside) {
      std::memcpy(o, row + x, P);
      continue;
    }
    if (l > 0) std::memset(o, row[0], size_t(l));
    if (r > l) std::memcpy(o + l, row + x + l, size_t(r - l));
    if (r < P) std::memset(o + r, row[w - 1], size_t(P - r));
  }
}

// A partition whose samples reach outside the reference picture: predicted
// from patches with repeated edge samples. ofs_y, du, dv: the block's
// destinations; (ix, iy): its integer position in the reference.
[[gnu::noinline]] void mc_partition_edge(H264dContext* ctx, const H264dPicture* ref, uint8_t* ofs_y, uint8_t* du,
                                         uint8_t* dv, int ix, int iy, int cdx, int cdy, McLumaFn lf, McChromaUvFn cf,
                                         int bw, int bh) {
  const H264dPicState* p = ctx->pic;
  const int W = p->width, H = p->height, ls = W, cs = p->width_cr;
  const int cx = ix >> 1, cy = iy >> 1;
  // The decoder's edge buffer has the picture's row stride, so the routines
  // write straight into the picture.
  if (ctx->edge_buf && ctx->edge_buf_stride == ls) {
    uint8_t* patch = ctx->edge_buf;  // 21 rows
    fill_patch<21>(patch, ls, ref->img_y[0], W, H, ix - 2, iy - 2);
    lf(ofs_y, patch + 2 * ls + 2, ls);
    if (ctx->skip_chroma) return;
    // 9 rows of U, then 9 of V, at the chroma stride fit in it too.
    fill_patch<9>(patch, cs, ref->img_uv[0][0], cs, p->height_cr, cx, cy);
    fill_patch<9>(patch + 9 * cs, cs, ref->img_uv[1][0], cs, p->height_cr, cx, cy);
    cf(du, dv, patch, patch + 9 * cs, cdx, cdy, cs);
    return;
  }
  // Pictures narrower than the buffer: predict into scratch blocks of the
  // patch's stride, then copy the blocks out.
  alignas(16) uint8_t patch[21 * kPatchStride];
  alignas(16) uint8_t tmp[16 * kPatchStride];
  fill_patch<21>(patch, kPatchStride, ref->img_y[0], W, H, ix - 2, iy - 2);
  for (int j = 0; j < bh; j++) std::memcpy(tmp + j * kPatchStride, ofs_y + j * ls, size_t(bw));
  lf(tmp, patch + 2 * kPatchStride + 2, kPatchStride);
  for (int j = 0; j < bh; j++) std::memcpy(ofs_y + j * ls, tmp + j * kPatchStride, size_t(bw));
  if (ctx->skip_chroma) return;
  const int cw = bw / 2, ch = bh / 2;
  uint8_t* d[2] = {du, dv};
  for (int c = 0; c < 2; c++) {
    fill_patch<9>(patch + c * 9 * kPatchStride, kPatchStride, ref->img_uv[c][0], cs, p->height_cr, cx, cy);
    for (int j = 0; j < ch; j++) std::memcpy(tmp + (c * 8 + j) * kPatchStride, d[c] + j * cs, size_t(cw));
  }
  cf(tmp, tmp + 8 * kPatchStride, patch, patch + 9 * kPatchStride, cdx, cdy, kPatchStride);
  for (int c = 0; c < 2; c++)
    for (int j = 0; j < ch; j++) std::memcpy(d[c] + j * cs, tmp + (c * 8 + j) * kPatchStride, size_t(cw));
}

// Predicts one partition (shape S, at (x, y) in 4-sample units of the
// macroblock) from a reference picture with vector v, writing or (avg)
// averaging into the macroblock's samples.
template <int S>
[[gnu::always_inline]] inline void mc_partition(H264dContext* ctx, const H264dPicture* ref, uint8_t* dy, uint8_t* du,
                                                uint8_t* dv, int x, int y, uint32_t v, int avg) {
  constexpr int bw = kShapeW[S], bh = kShapeH[S];
  const H264dPicState* p = ctx->pic;
  if (!ref || !ref->img_y || !ref->img_uv || ref->non_existing) return;
  const int qx = mv_x(v) + 4 * (p->pix_x + 4 * x);
  const int qy = mv_y(v) + 4 * (p->pix_y + 4 * y);
  const int ix = qx >> 2, iy = qy >> 2;
  const int ls = p->width, cs = p->width_cr;
  const McLumaFn lf = ctx->mc_luma[112 * avg + 16 * S + 4 * (qy & 3) + (qx & 3)];
  const McChromaUvFn cf = ctx->mc_chroma_uv[28 * avg + 4 * S + 2 * ((qy & 7) != 0) + ((qx & 7) != 0)];
  uint8_t* ofs_y = dy + 4 * y * ls + 4 * x;
  const int co = 2 * y * cs + 2 * x;
  // Fractional positions read 2 samples before and 3 after the block (luma),
  // 1 after (chroma).
  const int mx = (qx & 7) ? 3 : 0, my = (qy & 7) ? 3 : 0;
  if (ix < mx || iy < my || ix > ls - mx - bw || iy > p->height - my - bh) [[unlikely]] {
    mc_partition_edge(ctx, ref, ofs_y, du + co, dv + co, ix, iy, qx & 7, qy & 7, lf, cf, bw, bh);
    return;
  }
  lf(ofs_y, ref->img_y[0] + size_t(iy) * size_t(ls) + size_t(ix), ls);
  if (ctx->skip_chroma) return;
  const size_t so = size_t(iy >> 1) * size_t(cs) + size_t(ix >> 1);
  cf(du + co, dv + co, ref->img_uv[0][0] + so, ref->img_uv[1][0] + so, qx & 7, qy & 7, cs);
}

H264dPicture* ref_pic(H264dContext* ctx, int list, int r) {
  if (r < 0 || r >= H264D_LIST_SIZE) return nullptr;
  H264dPicture** l = list ? ctx->list1 : ctx->list0;
  return l ? l[r] : nullptr;
}

// Predicts one partition (block n of the macroblock's 4x4 grid in Block8Scan
// order, at (x, y) in 4-sample units) from the lists its flags name.
template <int S>
void predict_partition(H264dContext* ctx, int pflags, int bit0, uint8_t* y, uint8_t* u, uint8_t* v, int x, int yy,
                       int n) {
  bool l0 = false;
  const int g = Block8Scan[n];
  if ((pflags & (0x1000 << bit0)) && ctx->ref_grid[0][g] >= 0) {
    mc_partition<S>(ctx, ref_pic(ctx, 0, ctx->ref_grid[0][g]), y, u, v, x, yy, ctx->mv_grid[0][g], 0);
    l0 = true;
  }
  if ((pflags & (0x4000 << bit0)) && ctx->ref_grid[1][g] >= 0)
    mc_partition<S>(ctx, ref_pic(ctx, 1, ctx->ref_grid[1][g]), y, u, v, x, yy, ctx->mv_grid[1][g], l0 ? 1 : 0);
}

// Asks the cache for reference samples the macroblocks a few places to the
// right will probably read (where this one's first vector points, 64 samples
// on): a quarter of the rows per macroblock, so that four macroblocks cover
// the whole height. Reference pictures of large frames do not stay in the
// cache, and the rows of a block are too far apart for the hardware to guess.
void prefetch_reference(H264dContext* ctx) {
  const H264dPicState* p = ctx->pic;
  const int r = ctx->ref_grid[0][12];
  if (r < 0 || r >= H264D_LIST_SIZE || !ctx->list0) return;
  const H264dPicture* ref = ctx->list0[r];
  if (!ref || !ref->img_y || !ref->img_uv) return;
  const uint32_t v = ctx->mv_grid[0][12];
  const int W = p->width, H = p->height;
  const int x = clampi(p->pix_x + (mv_x(v) >> 2) + 64, 0, W - 1);
  const int y0 = clampi(p->pix_y + (mv_y(v) >> 2) + 4 * (p->mb_x & 3), 0, H - 4);
  const uint8_t* py = ref->img_y[0] + size_t(y0) * size_t(W) + size_t(x);
  for (int i = 0; i < 4; i++) __builtin_prefetch(py + size_t(i) * size_t(W));
  const int cs = p->width_cr;
  const size_t co = size_t(y0 >> 1) * size_t(cs) + size_t(x >> 1);
  for (int c = 0; c < 2; c++) {
    __builtin_prefetch(ref->img_uv[c][0] + co);
    __builtin_prefetch(ref->img_uv[c][0] + co + size_t(cs));
  }
}

void inter_pred(H264dContext* ctx, int flags) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  uint8_t* y = pic->img_y[0] + size_t(p->pix_y) * size_t(p->width) + size_t(p->pix_x);
  const size_t co = size_t(p->pix_c_y) * size_t(p->width_cr) + size_t(p->pix_c_x);
  uint8_t* u = pic->img_uv[0][0] + co;
  uint8_t* v = pic->img_uv[1][0] + co;
  prefetch_reference(ctx);
  if (flags & MB_16x16) {
    predict_partition<6>(ctx, flags, 0, y, u, v, 0, 0, 0);
  } else if (flags & MB_16x8) {
    predict_partition<4>(ctx, flags, 0, y, u, v, 0, 0, 0);
    predict_partition<4>(ctx, flags, 1, y, u, v, 0, 2, 8);
  } else if (flags & MB_8x16) {
    predict_partition<5>(ctx, flags, 0, y, u, v, 0, 0, 0);
    predict_partition<5>(ctx, flags, 1, y, u, v, 2, 0, 4);
  } else {
    for (int i = 0; i < 4; i++) {
      const int x = 2 * (i & 1), yy = 2 * (i >> 1);
      const int s = ctx->sub_mb_flags[i];
      if (s & MB_16x16) {
        predict_partition<3>(ctx, s, 0, y, u, v, x, yy, 4 * i);
      } else if (s & MB_16x8) {
        predict_partition<1>(ctx, s, 0, y, u, v, x, yy, 4 * i);
        predict_partition<1>(ctx, s, 0, y, u, v, x, yy + 1, 4 * i + 2);
      } else if (s & MB_8x16) {
        predict_partition<2>(ctx, s, 0, y, u, v, x, yy, 4 * i);
        predict_partition<2>(ctx, s, 0, y, u, v, x + 1, yy, 4 * i + 1);
      } else {
        predict_partition<0>(ctx, s, 0, y, u, v, x, yy, 4 * i);
        predict_partition<0>(ctx, s, 0, y, u, v, x + 1, yy, 4 * i + 1);
        predict_partition<0>(ctx, s, 0, y, u, v, x, yy + 1, 4 * i + 2);
        predict_partition<0>(ctx, s, 0, y, u, v, x + 1, yy + 1, 4 * i + 3);
      }
    }
  }
}

inline bool block_coded(const H264dContext* ctx, int n, const int16_t* c) { return ctx->nz_grid[Block8Scan[n]] || c[0]; }

// The residuals of two side-by-side blocks (coefficients c, c + 16) added
// at d, d + 4, where coded.
inline void add_residual_pair(H264dContext* ctx, uint8_t* d, int16_t* c, int stride, bool first, bool second) {
  if (first && second) {
    ctx->dsp.idct4x4_add2(d, c, stride);
  } else if (first) {
    ctx->dsp.idct4x4_add(d, nullptr, c, stride);
  } else if (second) {
    ctx->dsp.idct4x4_add(d + 4, nullptr, c + 16, stride);
  }
}

}  // namespace

extern "C" {

int decode_one_macroblock(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  if (!p || !pic || p->mb_y < 0 || p->mb_x < 0 || p->mb_y >= p->height_in_mbs_buf || p->mb_x >= p->width_in_mbs)
    return H264D_ERR_NO_PICTURE;
  H264dMacroblock* mb = &p->mb_data[p->current_mb_nr];
  const int flags = mb->type_flags;
  const int ls = p->width, cs = p->width_cr;
  uint8_t* ybase = pic->img_y[0] + size_t(p->pix_y) * size_t(ls) + size_t(p->pix_x);
  const size_t co = size_t(p->pix_c_y) * size_t(cs) + size_t(p->pix_c_x);
  uint8_t* ubase = pic->img_uv[0][0] + co;
  uint8_t* vbase = pic->img_uv[1][0] + co;
  int16_t(*cof)[16] = p->cof;

  if (!is_intra(flags)) {
    inter_pred(ctx, flags);
  } else {
    const bool top = (p->intra_top_mask >> 15) & 1, left = (p->intra_left_mask >> 15) & 1;
    if (flags & MB_I16) {
      const int slot = intra16_slot(mb->intra16_mode, top, left);
      if (slot < 0) return H264D_ERR_INTRA16_MODE;
      ctx->intra16_pred[slot](ybase, ybase, ls);
      luma_dc_transform(cof, mb->qp);
    } else {
      for (int n = 0; n < 16; n++) {
        const int x = sub4x4scan[n][0], y = sub4x4scan[n][1];
        const bool t = (p->intra_top_mask >> (15 - n)) & 1, l = (p->intra_left_mask >> (15 - n)) & 1;
        const int slot = intra4_slot(ctx->ipred4_grid[Block8Scan[n]], t, l);
        if (slot < 0) return H264D_ERR_INTRA4_MODE;
        uint8_t* d = ybase + 4 * y * ls + 4 * x;
        uint8_t trw[4];
        const uint8_t* tr = trw;
        if (t) {
          if ((p->intra_topright_mask >> (15 - n)) & 1) tr = d - ls + 4;
          else std::memset(trw, d[-ls + 3], 4);
        } else {
          std::memset(trw, 128, 4);
        }
        ctx->intra4_pred[slot](d, tr, d, ls);
        int16_t* c = cof[4 * y + x];
        if (block_coded(ctx, n, c)) ctx->dsp.idct4x4_add(d, d, c, ls);
      }
    }
    if (!ctx->skip_chroma) {
      const int slot = chroma_slot(mb->intra_chroma_pred_mode, top, left);
      if (slot < 0) return H264D_ERR_MODE;
      ctx->intra_chroma_pred[slot](ubase, ubase, cs);
      ctx->intra_chroma_pred[slot](vbase, vbase, cs);
    }
  }

  // Blocks n and n + 1 (n even) lie side by side, their coefficients one
  // after the other: transformed together when both are coded.
  if (flags & MB_I16) {
    for (int n = 0; n < 16; n += 2) {
      const int x = sub4x4scan[n][0], y = sub4x4scan[n][1];
      int16_t* c = cof[4 * y + x];
      add_residual_pair(ctx, ybase + 4 * y * ls + 4 * x, c, ls, block_coded(ctx, n, c),
                        block_coded(ctx, n + 1, c + 16));
    }
  } else if (flags != MB_I4) {
    // Inter: exactly the blocks with coefficients (bit 4y + x).
    for (uint32_t m = uint32_t(mb->coded_4x4_bits) & 0xFFFF; m;) {
      const int r = __builtin_ctz(m);
      uint8_t* d = ybase + 4 * (r >> 2) * ls + 4 * (r & 3);
      if (!(r & 1) && ((m >> (r + 1)) & 1)) {
        ctx->dsp.idct4x4_add2(d, cof[r], ls);
        m &= ~(3u << r);
      } else {
        ctx->dsp.idct4x4_add(d, nullptr, cof[r], ls);
        m &= m - 1;
      }
    }
  }
  if (!ctx->skip_chroma && (mb->coded_block_pattern >> 4)) {  // no chroma coefficients otherwise
    for (int n = 16; n < 24; n += 2) {
      int16_t* c = cof[n];
      uint8_t* d = (n < 20 ? ubase : vbase) + sub4x4scan[n][1] * cs + sub4x4scan[n][0];
      add_residual_pair(ctx, d, c, cs, block_coded(ctx, n, c), block_coded(ctx, n + 1, c + 16));
    }
  }
  return 0;
}

H264dContext* init_predict_funs(H264dContext* ctx) {
  IntraPredTables t;
  fill_intra_pred_tables(&t);
  for (int i = 0; i < 7; i++) ctx->intra16_pred[i] = t.intra16_pred[i];
  for (int i = 0; i < 12; i++) ctx->intra4_pred[i] = t.intra4_pred[i];
  for (int i = 0; i < 7; i++) ctx->intra_chroma_pred[i] = t.intra_chroma_pred[i];
  return ctx;
}

H264dContext* init_func(H264dContext* ctx) {
  zel::h264::use_routines(ctx, dsp_machine_level());
  return ctx;
}

}  // extern "C"

void zel::h264::use_routines(H264dContext* ctx, int level) {
  McTables t;
  fill_mc_tables(&t, level);
  fill_dsp(&ctx->dsp, level);
  for (int i = 0; i < 224; i++) ctx->mc_luma[i] = t.mc_luma[i];
  for (int i = 0; i < 56; i++) ctx->mc_chroma[i] = t.mc_chroma[i];
  for (int i = 0; i < 56; i++) ctx->mc_chroma_uv[i] = t.mc_chroma_uv[i];
}
