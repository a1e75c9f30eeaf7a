// The deblocking pass over a decoded picture: boundary strengths from the
// macroblock types, coded blocks, reference pictures and motion vectors,
// then the edge filters, macroblock by macroblock in raster order.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "h264/deblock_filter.h"
#include "h264/macroblock.h"

using namespace zel::h264;

namespace {

inline int clip51(int v) { return v < 0 ? 0 : v > 51 ? 51 : v; }

// 0xFF in byte k for each bit k of a nibble (bytes in memory order).
struct NibbleBytes {
  uint32_t v[16];
  constexpr NibbleBytes() : v() {}
};
const NibbleBytes kNibbleBytes = [] {
  NibbleBytes t;
  for (int n = 0; n < 16; n++) {
    uint8_t b[4];
    for (int k = 0; k < 4; k++) b[k] = (n >> k) & 1 ? 0xFF : 0;
    std::memcpy(&t.v[n], b, 4);
  }
  return t;
}();

// Bits e, 4 + e, 8 + e and 12 + e of v as a nibble.
inline uint32_t column_nibble(uint32_t v, int e) {
  const uint32_t x = (v >> e) & 0x1111;
  return (x | x >> 3 | x >> 6 | x >> 9) & 15;
}

// A macroblock type that predicts from list 0 alone (or not at all).
inline bool list0_only(int flags) { return !(flags & (0xC000 | MB_DIRECT)); }

// Motion of one 4x4 block for the strength test: both lists' vectors
// (packed x | y << 16) and referenced pictures (serials, 0 = none).
struct BlkMotion {
  uint32_t mv[2];
  uint32_t id[2];
};

// The motion of blocks x0..x1, y0..y1 (inclusive, 4x4 units within the
// macroblock) of macroblock (mx, my), stored at out[4 * y + x]. A macroblock
// whose type uses no list 1 prediction (every P macroblock) has no list 1
// pictures, whatever the vector store holds.
void load_motion(const H264dPicture* pic, int mx, int my, int w8, BlkMotion out[16], int x0, int x1, int y0,
                 int y1) {
  const int lists = list0_only(pic->mb_type_flags[my * (w8 / 2) + mx]) ? 1 : 2;
  if (lists == 1)
    for (int y = y0; y <= y1; y++)
      for (int x = x0; x <= x1; x++) out[4 * y + x].mv[1] = out[4 * y + x].id[1] = 0;
  for (int l = 0; l < lists; l++)
    for (int y = y0; y <= y1; y++) {
      const int16_t* m = pic->mv[l][4 * my + y][0] + 8 * mx;  // the row's vectors are contiguous
      const uint32_t* ids = pic->ref_pic_id[l] + (2 * my + (y >> 1)) * w8 + 2 * mx;
      for (int x = x0; x <= x1; x++) {
        out[4 * y + x].mv[l] = uint32_t(uint16_t(m[2 * x])) | uint32_t(uint16_t(m[2 * x + 1])) << 16;
        out[4 * y + x].id[l] = ids[x >> 1];
      }
    }
}

// Strength 0 or 1 between two list 0 blocks: their pictures (0: none) and
// vectors (x, y).
inline uint8_t l0_bs(const int16_t* pm, uint32_t pid, const int16_t* qm, uint32_t qid) {
  if (pid != qid) return 1;
  const int dx = qm[0] - pm[0], dy = qm[1] - pm[1];
  return qid != 0 && (dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4);
}

// The motion strengths (segment k in byte k) of the edge between a list 0
// macroblock of one partition at (mx, my) and its list 0 left (dir 0) or top
// (dir 1) neighbour of flags nflags: one strength for the whole edge when the
// neighbour has one partition too.
inline uint32_t outer_l0_bs(const H264dPicture* pic, int dir, int mx, int my, int w8, int nflags) {
  const int16_t* qm = pic->mv[0][4 * my][0] + 8 * mx;
  const uint32_t qid = pic->ref_pic_id[0][2 * my * w8 + 2 * mx];
  uint8_t b[4];
  for (int k = 0; k < 4; k++) {
    const int16_t* pm = dir == 0 ? pic->mv[0][4 * my + k][0] + 8 * mx - 2 : pic->mv[0][4 * my - 1][0] + 8 * mx + 2 * k;
    const uint32_t pid = dir == 0 ? pic->ref_pic_id[0][(2 * my + (k >> 1)) * w8 + 2 * mx - 1]
                                  : pic->ref_pic_id[0][(2 * my - 1) * w8 + 2 * mx + (k >> 1)];
    b[k] = l0_bs(pm, pid, qm, qid);
    if (nflags & MB_16x16) return b[0] * 0x01010101u;
  }
  uint32_t mot;
  std::memcpy(&mot, b, 4);
  return mot;
}

inline bool far(uint32_t a, uint32_t b) {
  const int dx = int16_t(a & 0xFFFF) - int16_t(b & 0xFFFF), dy = int16_t(a >> 16) - int16_t(b >> 16);
  return dx >= 4 || dx <= -4 || dy >= 4 || dy <= -4;
}

// Strength 0 or 1 from the referenced pictures and vectors of two blocks.
int motion_bs(const BlkMotion& p, const BlkMotion& q) {
  const uint32_t a0 = p.id[0], a1 = p.id[1], b0 = q.id[0], b1 = q.id[1];
  if (a1 == 0 && b1 == 0) {  // the common case: list 0 only (or nothing)
    if (a0 != b0) return 1;
    return a0 && far(p.mv[0], q.mv[0]);
  }
  const int na = (a0 != 0) + (a1 != 0), nb = (b0 != 0) + (b1 != 0);
  if (na != nb) return 1;
  if (na == 1) {
    const uint32_t pa = a0 ? a0 : a1, qb = b0 ? b0 : b1;
    if (pa != qb) return 1;
    return far(a0 ? p.mv[0] : p.mv[1], b0 ? q.mv[0] : q.mv[1]);
  }
  if (na == 0) return 0;
  if (!((a0 == b0 && a1 == b1) || (a0 == b1 && a1 == b0))) return 1;
  if (a0 != a1) {
    if (a0 == b0) return far(p.mv[0], q.mv[0]) || far(p.mv[1], q.mv[1]);
    return far(p.mv[0], q.mv[1]) || far(p.mv[1], q.mv[0]);
  }
  return (far(p.mv[0], q.mv[0]) || far(p.mv[1], q.mv[1])) && (far(p.mv[0], q.mv[1]) || far(p.mv[1], q.mv[0]));
}

// Threshold table indices by quantiser (0..51) for the offsets of the
// macroblocks at hand (they change only between slices).
struct EdgeIndices {
  uint8_t a[52], b[52];  // indexA, indexB of a quantiser
  uint8_t cq[52];        // the chroma quantiser of a luma one
  int aoff = 0x7FFF, boff = 0x7FFF, coff;
  explicit EdgeIndices(int chroma_offset) : coff(chroma_offset) {}
  void offsets(int alpha_off, int beta_off) {
    if (alpha_off == aoff && beta_off == boff) return;
    if (aoff == 0x7FFF)
      for (int q = 0; q < 52; q++) cq[q] = QP_SCALE_CR[clip51(q + coff)];
    aoff = alpha_off;
    boff = beta_off;
    for (int q = 0; q < 52; q++) {
      a[q] = uint8_t(clip51(q + aoff));
      b[q] = uint8_t(clip51(q + boff));
    }
  }
};

}  // namespace

namespace zel::h264 {

void deblock_rows(H264dContext* ctx, int row0, int row1) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  if (!p || !pic || !p->mb_data || !pic->img_y || !pic->img_uv) return;
  const int W = p->pic_width_in_mbs;
  if (W <= 0) return;
  const int rows = std::min(row1, p->pic_size_in_mbs / W);
  const int ls = p->width, cs = p->width_cr;
  const int coff = ctx->active_pps ? ctx->active_pps->chroma_qp_index_offset : 0;
  if (!pic->ref_pic_id[0] || !pic->ref_pic_id[1]) return;
  const int w8 = W * 2;
  BlkMotion mo_a[16], mo_b[16], top[16];
  BlkMotion* q_mo = mo_a;
  BlkMotion* left_mo = mo_b;
  bool left_loaded = false;
  const bool luma_only = ctx->skip_chroma != 0;
  EdgeIndices idx(coff);
  for (int my = std::max(row0, 0); my < rows; my++) {
    for (int mx = 0; mx < W; mx++) {
      const H264dMacroblock* q = &p->mb_data[my * W + mx];
      const int qf = pic->mb_type_flags[my * W + mx];
      const bool qintra = is_intra(qf);
      std::swap(q_mo, left_mo);
      const bool prev_loaded = left_loaded && mx > 0;
      left_loaded = false;
      if (q->lf_disable_idc == 1) continue;
      const int lf = mx > 0 ? pic->mb_type_flags[my * W + mx - 1] : 0;
      const int tf = my > 0 ? pic->mb_type_flags[(my - 1) * W + mx] : 0;
      const uint32_t c = q->coded_4x4_bits & 0xFFFF;
      const uint32_t lc = mx > 0 ? p->mb_data[my * W + mx - 1].coded_4x4_bits & 0xFFFF : 0;
      const uint32_t tc = my > 0 ? p->mb_data[(my - 1) * W + mx].coded_4x4_bits & 0xFFFF : 0;
      // The edges against the neighbours: filtered at all, and with which
      // macroblock on the other side.
      const H264dMacroblock* nb[2] = {mx > 0 ? &p->mb_data[my * W + mx - 1] : nullptr,
                                      my > 0 ? &p->mb_data[(my - 1) * W + mx] : nullptr};
      for (int dir = 0; dir < 2; dir++)
        if (nb[dir] && q->lf_disable_idc == 2 && nb[dir]->slice_num != q->slice_num) nb[dir] = nullptr;
      // List 0 motion on both sides of every edge (or an intra neighbour,
      // whose edge has strength 4).
      const bool fast = !qintra && list0_only(qf) && (mx == 0 || is_intra(lf) || list0_only(lf)) &&
                        (my == 0 || is_intra(tf) || list0_only(tf));
      // One partition: every block has the macroblock's motion, so inner
      // edges differ only by coded coefficients.
      const bool whole = !qintra && (qf & MB_16x16);
      // The four segments' strengths of every edge, segment k in byte k.
      uint32_t bs32[2][4];
      if (fast && whole && c == 0) {
        // No coefficients and one motion inside (skipped macroblocks): only
        // the edges against the neighbours can be filtered, with 2 where the
        // neighbour's block has coefficients, else the motion strength (one
        // for the whole edge when the neighbour has one partition too).
        auto outer = [&](int dir, int nflags, uint32_t coded) -> uint32_t {
          if (is_intra(nflags)) return 0x04040404u;
          const uint32_t m = kNibbleBytes.v[coded];
          return (outer_l0_bs(pic, dir, mx, my, w8, nflags) & ~m) | (0x02020202u & m);
        };
        const uint32_t outer_v = nb[0] ? outer(0, lf, column_nibble(lc, 3)) : 0;
        const uint32_t outer_h = nb[1] ? outer(1, tf, tc >> 12) : 0;
        if (!(outer_v | outer_h)) continue;
        bs32[0][0] = outer_v;
        bs32[1][0] = outer_h;
        for (int dir = 0; dir < 2; dir++) bs32[dir][1] = bs32[dir][2] = bs32[dir][3] = 0;
      } else {
        const BlkMotion* top_mo = nullptr;
        uint8_t mbs[2][4][4];
        if (fast && whole) {
          // One vector and picture for the whole macroblock: only the edges
          // against the neighbours can have motion strengths.
          std::memset(mbs, 0, sizeof mbs);
          for (int dir = 0; dir < 2; dir++) {
            const int nflags = dir == 0 ? lf : tf;
            if ((dir == 0 ? mx : my) == 0 || is_intra(nflags)) continue;
            const uint32_t mot = outer_l0_bs(pic, dir, mx, my, w8, nflags);
            std::memcpy(mbs[dir][0], &mot, 4);
          }
        } else if (fast) {
          const int16_t* rows[4];
          for (int k = 0; k < 4; k++) rows[k] = pic->mv[0][4 * my + k][0] + 8 * mx;
          const uint32_t* ids[2] = {pic->ref_pic_id[0] + 2 * my * w8 + 2 * mx,
                                    pic->ref_pic_id[0] + (2 * my + 1) * w8 + 2 * mx};
          const bool has_top = my > 0 && !is_intra(tf);
          ctx->dsp.mv_strengths(rows, has_top ? pic->mv[0][4 * my - 1][0] + 8 * mx : nullptr, ids,
                                has_top ? pic->ref_pic_id[0] + (2 * my - 1) * w8 + 2 * mx : nullptr,
                                mx > 0 && !is_intra(lf), mbs);
        } else if (!qintra) {
          if (whole) {
            load_motion(pic, mx, my, w8, q_mo, 0, 0, 0, 0);
            for (int i = 1; i < 16; i++) q_mo[i] = q_mo[0];
          } else {
            load_motion(pic, mx, my, w8, q_mo, 0, 3, 0, 3);
          }
          left_loaded = true;
          if (mx > 0 && !prev_loaded && !is_intra(pic->mb_type_flags[my * W + mx - 1]))
            load_motion(pic, mx - 1, my, w8, left_mo, 3, 3, 0, 3);
          if (my > 0 && !is_intra(pic->mb_type_flags[(my - 1) * W + mx])) {
            load_motion(pic, mx, my - 1, w8, top, 0, 3, 3, 3);
            top_mo = top;
          }
        }
        // Blocks with coefficients on either side of each segment: bit 4k + e
        // of coded_v for vertical edge e, bit 4e + k of coded_h for horizontal
        // edge e (segment k; edge 0 against the left or top neighbour).
        const uint32_t coded_v = c | ((c << 1) & 0xEEEE) | ((lc >> 3) & 0x1111);
        const uint32_t coded_h = (c | (c << 4) | (tc >> 12)) & 0xFFFF;
        const int nf[2] = {lf, tf};
        if (qintra) {
          for (int dir = 0; dir < 2; dir++) {
            bs32[dir][0] = nb[dir] ? 0x04040404u : 0;
            bs32[dir][1] = bs32[dir][2] = bs32[dir][3] = 0x03030303u;
          }
        } else {
          for (int dir = 0; dir < 2; dir++)
            for (int e = 0; e < 4; e++) {
              // 2 where either block has coefficients, else the motion strength.
              const uint32_t m = kNibbleBytes.v[dir == 0 ? column_nibble(coded_v, e) : (coded_h >> (4 * e)) & 15];
              uint32_t mot = 0;
              if (e == 0 && (!nb[dir] || is_intra(nf[dir]))) {
                bs32[dir][0] = nb[dir] ? 0x04040404u : 0;
                continue;
              }
              if (whole && e > 0) {
                // no motion edges inside a one-partition macroblock
              } else if (fast) {
                std::memcpy(&mot, mbs[dir][e], 4);
              } else {
                const BlkMotion* pmo = e == 0 ? (dir == 0 ? left_mo : top_mo) : q_mo;
                const H264dMacroblock* pm = e == 0 ? nb[dir] : q;
                uint8_t b[4];
                for (int k = 0; k < 4; k++) {
                  // raster index of the q block in q, and of the p block in its macroblock
                  const int qi = dir == 0 ? 4 * k + e : 4 * e + k;
                  const int pi = dir == 0 ? (e == 0 ? 4 * k + 3 : qi - 1) : (e == 0 ? 12 + k : qi - 4);
                  b[k] = ((q->coded_4x4_bits >> qi) & 1) || ((pm->coded_4x4_bits >> pi) & 1)
                             ? 2
                             : uint8_t(motion_bs(pmo[pi], q_mo[qi]));
                }
                std::memcpy(&mot, b, 4);
              }
              bs32[dir][e] = (mot & ~m) | (0x02020202u & m);
            }
        }
      }
      if (!(bs32[0][0] | bs32[0][1] | bs32[0][2] | bs32[0][3] | bs32[1][0] | bs32[1][1] | bs32[1][2] | bs32[1][3]))
        continue;
      uint8_t* Y = pic->img_y[0] + size_t(16 * my) * size_t(ls) + size_t(16 * mx);
      const size_t co = size_t(8 * my) * size_t(cs) + size_t(8 * mx);
      uint8_t* U = pic->img_uv[0][0] + co;
      uint8_t* V = pic->img_uv[1][0] + co;
      idx.offsets(q->lf_alpha_c0_offset, q->lf_beta_offset);
      const unsigned qq = std::min(unsigned(q->qp), 51u), qcq = idx.cq[qq];
      // Table indices of the inner edges and of the two neighbour edges.
      const int ia_in = idx.a[qq], ib_in = idx.b[qq];
      const int cia_in = idx.a[qcq], cib_in = idx.b[qcq];
      for (int dir = 0; dir < 2; dir++) {  // 0: vertical edges, 1: horizontal edges
        if (!(bs32[dir][0] | bs32[dir][1] | bs32[dir][2] | bs32[dir][3])) continue;
        // Indices of the four edges (edge 0 against the neighbour).
        int ia[4] = {ia_in, ia_in, ia_in, ia_in}, ib[4] = {ib_in, ib_in, ib_in, ib_in};
        int cia0 = cia_in, cib0 = cib_in;
        if (bs32[dir][0]) {
          const unsigned pq = std::min(unsigned(nb[dir]->qp), 51u);
          const unsigned qpav = (pq + qq + 1) >> 1, cav = (idx.cq[pq] + qcq + 1) >> 1;
          ia[0] = idx.a[qpav];
          ib[0] = idx.b[qpav];
          cia0 = idx.a[cav];
          cib0 = idx.b[cav];
        }
        if (dir == 0) {
          ctx->dsp.luma_vedges(Y, ls, bs32[0], ia, ib);
        } else {
          for (int e = 0; e < 4; e++) {
            if (bs32[1][e] == 0) continue;
            uint8_t bs[4];
            std::memcpy(bs, &bs32[1][e], 4);
            ctx->dsp.luma_edge(Y + 4 * e * ls, ls, 1, bs, ia[e], ib[e]);
          }
        }
        if (luma_only) continue;
        if (dir == 0) {
          const uint32_t cbs[2] = {bs32[0][0], bs32[0][2]};
          const int cia[2] = {cia0, cia_in}, cib[2] = {cib0, cib_in};
          ctx->dsp.chroma_vedges_uv(U, V, cs, cbs, cia, cib);
          continue;
        }
        for (int e = 0; e < 4; e += 2) {
          if (bs32[1][e] == 0) continue;
          uint8_t bs[4];
          std::memcpy(bs, &bs32[1][e], 4);
          const size_t ceo = size_t(2 * e) * size_t(cs);
          ctx->dsp.chroma_edges_uv(U + ceo, V + ceo, cs, 1, bs, e ? cia_in : cia0, e ? cib_in : cib0);
        }
      }
    }
  }
}

void deblock_decoded_rows(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  const H264dPicture* pic = ctx->dec_picture;
  const int W = p->pic_width_in_mbs;
  if (W <= 0) return;
  if (p->dbk_serial != pic->serial) {
    p->dbk_serial = pic->serial;
    p->dbk_rows = 0;
    p->dbk_next_mb = 0;
  }
  if (p->current_mb_nr != p->dbk_next_mb) return;  // not in raster order from the first macroblock
  p->dbk_next_mb++;
  if (p->dbk_next_mb % W != 0 || ctx->skip_deblock) return;
  // Every row above the one just completed was needed unfiltered only by
  // macroblocks that are decoded now.
  const int done = p->dbk_next_mb / W - 1;
  if (done > p->dbk_rows) {
    deblock_rows(ctx, p->dbk_rows, done);
    p->dbk_rows = done;
  }
}

}  // namespace zel::h264

extern "C" {

void deblock_picture(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  const H264dPicture* pic = ctx->dec_picture;
  if (!p || !pic) return;
  const int W = p->pic_width_in_mbs;
  if (W <= 0) return;
  const int rows = p->pic_size_in_mbs / W;
  deblock_rows(ctx, p->dbk_serial == pic->serial ? p->dbk_rows : 0, rows);
  p->dbk_serial = pic->serial;
  p->dbk_rows = rows;
  p->current_mb_nr = int16_t(rows * W);
  p->mb_x = int16_t(W - 1);
  p->mb_y = int16_t(rows - 1);
}

}  // extern "C"
