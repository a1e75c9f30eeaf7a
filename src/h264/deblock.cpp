// The deblocking pass over a decoded picture: boundary strengths from the
// macroblock types, coded blocks, reference pictures and motion vectors,
// then the edge filters, macroblock by macroblock in raster order.
#include <cstdlib>

#include "h264/deblock_filter.h"
#include "h264/macroblock.h"

using namespace zel::h264;

namespace {

inline int clip51(int v) { return v < 0 ? 0 : v > 51 ? 51 : v; }

struct PicView {
  H264dPicture* pic;
  int bw;  // width in 4x4 blocks
  int w8;  // width in 8x8 blocks
};

// Strength between the 4x4 blocks (x0, y0) and (x1, y1) of the picture (in
// 4x4 units) of two inter macroblocks with flags f0 and f1.
int inter_bs(const PicView& v, const H264dMacroblock* m0, int x0, int y0, const H264dMacroblock* m1, int x1,
             int y1) {
  if (((m0->coded_4x4_bits >> (4 * (y0 & 3) + (x0 & 3))) & 1) || ((m1->coded_4x4_bits >> (4 * (y1 & 3) + (x1 & 3))) & 1))
    return 2;
  H264dPicture* pic = v.pic;
  const int i0 = (y0 >> 1) * v.w8 + (x0 >> 1), i1 = (y1 >> 1) * v.w8 + (x1 >> 1);
  const uint32_t a0 = pic->ref_pic_id[0][i0], b0 = pic->ref_pic_id[0][i1];
  auto mvd = [&](int l, int xa, int ya, int xb, int yb) {
    const int16_t* p = pic->mv[l][ya][xa];
    const int16_t* q = pic->mv[l][yb][xb];
    return std::abs(p[0] - q[0]) >= 4 || std::abs(p[1] - q[1]) >= 4;
  };
  const uint32_t a1 = pic->ref_pic_id[1][i0], b1 = pic->ref_pic_id[1][i1];
  const int na = (a0 != 0) + (a1 != 0), nb = (b0 != 0) + (b1 != 0);
  if (na != nb) return 1;
  if (na == 1) {
    const int la = a0 ? 0 : 1, lb = b0 ? 0 : 1;
    if ((la ? a1 : a0) != (lb ? b1 : b0)) return 1;
    const int16_t* p = pic->mv[la][y0][x0];
    const int16_t* q = pic->mv[lb][y1][x1];
    return std::abs(p[0] - q[0]) >= 4 || std::abs(p[1] - q[1]) >= 4;
  }
  if (na == 0) return 0;
  // Two vectors each: the same two pictures must be paired.
  if (!((a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0))) return 1;
  if (a0 != a1) {
    if (a0 == b0) return mvd(0, x0, y0, x1, y1) || mvd(1, x0, y0, x1, y1);
    // crossed: L0 of p with L1 of q
    const int16_t* p0 = pic->mv[0][y0][x0];
    const int16_t* p1 = pic->mv[1][y0][x0];
    const int16_t* q0 = pic->mv[0][y1][x1];
    const int16_t* q1 = pic->mv[1][y1][x1];
    return std::abs(p0[0] - q1[0]) >= 4 || std::abs(p0[1] - q1[1]) >= 4 || std::abs(p1[0] - q0[0]) >= 4 ||
           std::abs(p1[1] - q0[1]) >= 4;
  }
  // Both vectors refer to the same picture: either pairing may match.
  const int16_t* p0 = pic->mv[0][y0][x0];
  const int16_t* p1 = pic->mv[1][y0][x0];
  const int16_t* q0 = pic->mv[0][y1][x1];
  const int16_t* q1 = pic->mv[1][y1][x1];
  auto far = [](const int16_t* a, const int16_t* b) { return std::abs(a[0] - b[0]) >= 4 || std::abs(a[1] - b[1]) >= 4; };
  return (far(p0, q0) || far(p1, q1)) && (far(p0, q1) || far(p1, q0));
}

}  // namespace

extern "C" {

void deblock_picture(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  if (!p || !pic || !p->mb_data || !pic->img_y || !pic->img_uv) return;
  const int W = p->pic_width_in_mbs;
  if (W <= 0) return;
  const int rows = p->pic_size_in_mbs / W;
  const int ls = p->width, cs = p->width_cr;
  const int coff = ctx->active_pps ? ctx->active_pps->chroma_qp_index_offset : 0;
  if (!pic->ref_pic_id[0] || !pic->ref_pic_id[1]) return;
  const PicView v{pic, W * 4, W * 2};
  const bool luma_only = ctx->skip_chroma != 0;
  p->current_mb_nr = 0;
  for (int my = 0; my < rows; my++) {
    for (int mx = 0; mx < W; mx++, p->current_mb_nr++) {
      p->mb_x = int16_t(mx);
      p->mb_y = int16_t(my);
      const H264dMacroblock* q = &p->mb_data[my * W + mx];
      if (q->lf_disable_idc == 1) continue;
      const int qf = pic->mb_type_flags[my * W + mx];
      const bool qintra = is_intra(qf);
      uint8_t* Y = pic->img_y[0] + size_t(16 * my) * size_t(ls) + size_t(16 * mx);
      const size_t co = size_t(8 * my) * size_t(cs) + size_t(8 * mx);
      uint8_t* U = pic->img_uv[0][0] + co;
      uint8_t* V = pic->img_uv[1][0] + co;
      const int qcq = QP_SCALE_CR[clip51(q->qp + coff)];
      for (int dir = 0; dir < 2; dir++) {  // 0: vertical edges, 1: horizontal edges
        const int xs = dir == 0 ? 1 : ls, ys = dir == 0 ? ls : 1;
        const int cxs = dir == 0 ? 1 : cs, cys = dir == 0 ? cs : 1;
        for (int e = 0; e < 4; e++) {
          const H264dMacroblock* pm = q;
          int pf = qf;
          if (e == 0) {
            if (dir == 0 ? mx == 0 : my == 0) continue;
            const int pa = dir == 0 ? my * W + mx - 1 : (my - 1) * W + mx;
            pm = &p->mb_data[pa];
            if (q->lf_disable_idc == 2 && pm->slice_num != q->slice_num) continue;
            pf = pic->mb_type_flags[pa];
          }
          uint8_t bs[4];
          if (qintra || is_intra(pf)) {
            bs[0] = bs[1] = bs[2] = bs[3] = uint8_t(e == 0 ? 4 : 3);
          } else {
            for (int k = 0; k < 4; k++) {
              // q block (in picture 4x4 units) and the p block across the edge
              int qx = 4 * mx + (dir == 0 ? e : k), qy = 4 * my + (dir == 0 ? k : e);
              int px = dir == 0 ? qx - 1 : qx, py = dir == 0 ? qy : qy - 1;
              bs[k] = uint8_t(inter_bs(v, pm, px, py, q, qx, qy));
            }
          }
          if ((bs[0] | bs[1] | bs[2] | bs[3]) == 0) continue;
          const int qpav = (pm->qp + q->qp + 1) >> 1;
          const int ia = clip51(qpav + q->lf_alpha_c0_offset), ib = clip51(qpav + q->lf_beta_offset);
          uint8_t* ye = dir == 0 ? Y + 4 * e : Y + 4 * e * ls;
          filter_luma_edge(ye, xs, ys, bs, ia, ib);
          if (luma_only || (e & 1)) continue;
          const int pcq = pm == q ? qcq : QP_SCALE_CR[clip51(pm->qp + coff)];
          const int cav = (pcq + qcq + 1) >> 1;
          const int cia = clip51(cav + q->lf_alpha_c0_offset), cib = clip51(cav + q->lf_beta_offset);
          const int ce = 2 * e;
          filter_chroma_edge(dir == 0 ? U + ce : U + ce * cs, cxs, cys, bs, cia, cib);
          filter_chroma_edge(dir == 0 ? V + ce : V + ce * cs, cxs, cys, bs, cia, cib);
        }
      }
    }
  }
}

}  // extern "C"
