// Macroblock layer parsing (CAVLC): skip runs, macroblock and sub-macroblock
// types, intra modes, reference indices and motion vectors, coded block
// pattern, QP changes and residual blocks, on the neighbourhood grids.
#include "h264/macroblock.h"

#include <cstring>

#include "h264/cavlc.h"
#include "h264/cavlc_block.h"
#include "h264/deblock_filter.h"
#include "h264/mbbits.h"
#include "h264/transform.h"

using namespace zel::h264;

namespace {

// Parses one CAVLC macroblock at a time and leaves its type, motion, intra modes and coefficients
// for prediction and reconstruction. The order is start_macroblock, read_one_macroblock,
// exit_macroblock, which advances the address and says whether the slice is over.
// load_mb_neighbours copies the edges of neighbouring macroblocks into small grids with eight
// entries per row; the parsing steps predict from these grids and write into them. save_nz,
// save_back_pred_mode4x4 and store_mb_motion then carry results to picture-wide storage for later
// macroblocks. Between calls the read position lives in frame_bitoffset.
constexpr uint8_t kLumaDcScan[16] = {0, 16, 32, 128, 48, 64, 80, 96, 144, 160, 176, 192, 112, 208, 224, 240};
// Both DC scans step in multiples of 16, so the levels land on coefficient 0 of separate blocks:
// luma entry 3 is 128, which is coefficient 0 of block 8.
constexpr uint8_t kChromaDcScan[4] = {0, 16, 32, 48};

H264dMacroblock* cur_mb(H264dPicState* p) { return &p->mb_data[p->current_mb_nr]; }

bool position_ok(const H264dPicState* p) {
  return p->mb_y >= 0 && p->mb_x >= 0 && p->mb_y < p->height_in_mbs_buf && p->mb_x < p->width_in_mbs;
}

// The macroblock's 13 edge counts into nz_saved.
void save_nz(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (!p->nz_saved || !position_ok(p)) return;
  uint8_t* s = p->nz_saved + 16 * (p->mb_y * p->pic_width_in_mbs + p->mb_x);
  const uint8_t* g = ctx->nz_grid;
  // The luma bottom row goes to s[0..3] and the right column to s[4..6]; the column's last entry
  // is the corner g[39], already in s[3]. The two chroma planes follow in s[7..9] and s[10..12].
  // load_mb_neighbours reads this layout back, so the two must change together.
  s[0] = g[36]; s[1] = g[37]; s[2] = g[38]; s[3] = g[39];
  s[4] = g[15]; s[5] = g[23]; s[6] = g[31];
  s[7] = g[17]; s[8] = g[18]; s[9] = g[10];
  s[10] = g[41]; s[11] = g[42]; s[12] = g[34];
  s[13] = s[14] = s[15] = 0;
}

// With a single reference nothing is in the stream. With two, one inverted bit is read: 1 means
// index 0 and 0 means index 1. Otherwise an Exp-Golomb code is read, and a value outside the range
// gives -1, which callers treat as an error.
int read_ref_idx(MbBits& b, int range) {
  if (range <= 1) return 0;
  if (range == 2) return 1 - int(b.u1());
  uint32_t v = b.ue();
  return v < uint32_t(range) ? int(v) : -1;
}

inline void fill_ref(int8_t* g, int pos, int ref) { g[pos] = g[pos + 1] = g[pos + 8] = g[pos + 9] = int8_t(ref); }
// Width and height count 4x4 blocks; the grid has eight entries per row.
inline void fill_mv(uint32_t* g, int pos, int w, int h, uint32_t v) {
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) g[pos + 8 * y + x] = v;
}

// Reads the QP change and the coefficient blocks, using the counts around each block to choose its
// code table. The loop writes the new counts to nz_grid at once, since later blocks of the same
// macroblock need them.
int read_residual(H264dContext* ctx, MbBits& bits, H264dMacroblock* mb, int flags) {
  H264dPicState* p = ctx->pic;
  uint8_t* nz = ctx->nz_grid;
  const int cbp = mb->coded_block_pattern;
  int qp = p->qp;
  // With no coded block there is no QP change in the stream either, so the QP stays. The counts
  // must still be zeroed for the neighbours; the odd loop step visits rows 1, 2, 4 and 5, where
  // the chroma counts lie. Intra 16x16 goes on, because its DC block is present even with an empty
  // pattern.
  if (cbp == 0 && !(flags & MB_I16)) {
    for (int y = 1; y <= 4; y++) std::memset(nz + 8 * y + 4, 0, 4);
    for (int y = 1; y <= 5; y += (y == 2 ? 2 : 1)) std::memset(nz + 8 * y + 1, 0, 2);
    return 0;
  }
  int dq = bits.se();
  if (dq < -26 || dq > 25) return H264D_ERR_MB;
  mb->mb_qp_delta = dq;
  qp += dq;
  // QP wraps around modulo 52: 50 with a change of 5 gives 55 and so 3. The result goes into p->qp
  // because the next macroblock's change is relative to it.
  if (qp < 0) qp += 52;
  else if (qp > 51) qp -= 52;
  p->qp = qp;
  mb->qp = qp;
  int cqi = qp + (ctx->active_pps ? ctx->active_pps->chroma_qp_index_offset : 0);
  // The offset can push the index outside the table, so it is clamped rather than wrapped.
  cqi = cqi < 0 ? 0 : cqi > 51 ? 51 : cqi;
  const int qpc = QP_SCALE_CR[cqi];
  auto nc_of = [&](int g) {
    // A missing neighbour counts as 64, which lets one sum cover every case. Counts 3 and 4
    // average to 4; 3 beside a missing block gives 67 & 31 = 3; two missing ones give 128 & 31 =
    // 0.
    int s = nz[g - 1] + nz[g - 8];
    return s < 64 ? (s + 1) >> 1 : s & 31;
  };
  int16_t(*cof)[16] = p->cof;
  const int16_t* dql = dequant_coef[qp];
  const int16_t* dqc = dequant_coef[qpc];
  const bool ac_only = (flags & MB_I16) != 0;
  const uint8_t* luma_scan = ac_only ? zigzag_scan4x4 + 1 : zigzag_scan4x4;
  const int chroma = cbp >> 4;
  const CavlcTables& T = cavlc_tables();
  // Every block of the macroblock through one reader kept in registers:
  // k = 0 the Intra 16x16 DC, 1..16 the luma blocks, 17..18 the chroma DC,
  // 19..26 the chroma AC blocks.
  MbBits b = bits;
  int coded = 0, st = 0;
  // the blocks this macroblock writes: an Intra 16x16 DC reaches every luma
  // block, a chroma DC every chroma block
  uint32_t dirty = (ac_only ? 0xFFFFu : 0u) | (chroma ? 0xFF0000u : 0u);
  // Pattern bits above the low four select chroma: 0 stops after the luma blocks, 1 adds the two
  // DC blocks and 2 adds the AC blocks as well.
  const int end = chroma == 2 ? 27 : chroma ? 19 : 17;
  int k = ac_only ? 0 : 1;
  for (; k < end; k++) {
    int nc, maxc, g = -1;
    int16_t* dst;
    const uint8_t* scan;
    const int16_t* dqt;
    if (k == 0) {
      nc = nc_of(Block8Scan[0]);
      maxc = 16;
      dst = cof[0];
      scan = kLumaDcScan;
      dqt = nullptr;
    } else if (k <= 16) {
      const int n = k - 1;
      g = Block8Scan[n];
      if (!(cbp & (1 << (n >> 2)))) {  // k is the first block of the 8x8 here
        std::memset(nz + g, 0, 2);
        std::memset(nz + g + 8, 0, 2);
        // Together with the loop's own increment this skips the four blocks of the uncoded 8x8;
        // their counts were just zeroed.
        k += 3;
        continue;
      }
      nc = nc_of(g);
      // For Intra 16x16 the DC level has been read separately, so the scan starts at its second
      // entry and at most 15 levels fit.
      maxc = ac_only ? 15 : 16;
      dst = cof[4 * sub4x4scan[n][1] + sub4x4scan[n][0]];
      scan = luma_scan;
      dqt = dql;
    } else if (k <= 18) {
      nc = -1;
      maxc = 4;
      dst = cof[16 + 4 * (k - 17)];
      scan = kChromaDcScan;
      dqt = nullptr;
    } else {
      const int n = k - 3;
      g = Block8Scan[n];
      nc = nc_of(g);
      maxc = 15;
      dst = cof[n];
      scan = zigzag_scan4x4 + 1;
      dqt = dqc;
    }
    if (nc > 16) {
      st = kCavlcBadNc;
      break;
    }
    int total = 0;
    st = cavlc_read_block(b, T, nc, maxc, dst, scan, dqt, &total);
    if (st) break;
    if (g >= 0) {
      nz[g] = uint8_t(total);
      if (k <= 16 && total) coded |= 1 << (4 * sub4x4scan[k - 1][1] + sub4x4scan[k - 1][0]);
    } else if (k >= 17) {
      // The chroma DC values are transformed as soon as they are read; the AC blocks that follow
      // begin at the second scan entry and do not overwrite them.
      h264d_chroma_inv2x2_tran(dst, dqc[0]);
    }
  }
  bits = b;
  // Records which blocks read_one_macroblock has to clear before the next parse. It is done before
  // the error returns, so blocks finished ahead of a failure are included.
  p->cof_dirty |= dirty | uint32_t(coded);
  if (ac_only) coded = 0;
  // A failure in luma leaves coded_4x4_bits alone, while one in chroma still records the completed
  // luma blocks.
  if (st && k <= 16) return st;
  mb->coded_4x4_bits = coded;
  if (st) return st;
  // Without chroma AC blocks the loop never reached these counts, so what the previous macroblock
  // left there is zeroed.
  if (chroma != 2)
    for (int y = 1; y <= 5; y += (y == 2 ? 2 : 1)) std::memset(nz + 8 * y + 1, 0, 2);
  return 0;
}

// A P_Skip macroblock: its vector predicted from the four neighbours it
// needs (A and B at the top-left block, C or else D), then stored in the
// picture and the grids. Same results as loading the whole neighbourhood and
// storing the motion in the general way.
void p_skip(H264dContext* ctx, H264dMacroblock* mb) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  const int W = p->pic_width_in_mbs;
  const int addr = p->current_mb_nr;
  const int mx = p->mb_x, my = p->mb_y;
  const int bx = p->block_x, by = p->block_y;
  const int slice = mb->slice_num;
  // ref -2: not available, -1: available without list 0 motion
  auto ref_of = [&](bool exists, int a, int rx, int ry) -> int {
    if (!exists || p->mb_data[a].slice_num != slice) return -2;
    if (!uses_list(pic->mb_type_flags[a], 0)) return -1;
    return pic->ref_idx[0][ry][rx];
  };
  auto mv_of = [&](int ref, int x, int y) -> uint32_t {
    if (ref < 0) return 0;
    uint32_t v;
    std::memcpy(&v, pic->mv[0][y][0] + 2 * x, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // On a big-endian machine the first component in memory lands in the upper half; the swap puts
    // it in the lower half, as on little-endian ones.
    v = v >> 16 | v << 16;
#endif
    return v;
  };
  // Vectors are stored per 4x4 block and reference indices per 8x8 block, hence the halved
  // coordinates.
  const int rx = bx >> 1, ry = by >> 1;
  const int ra = ref_of(mx > 0, addr - 1, rx - 1, ry);
  const int rb = ref_of(my > 0, addr - W, rx, ry - 1);
  const uint32_t ma = mv_of(ra, bx - 1, by);
  const uint32_t mb_ = mv_of(rb, bx, by - 1);
  uint32_t v = 0;
  // The vector stays zero when A or B is missing, or when either has reference 0 and a zero
  // vector. Otherwise the usual prediction for reference 0 follows.
  if (!(ra == -2 || rb == -2 || (ra == 0 && ma == 0) || (rb == 0 && mb_ == 0))) {
    int rc = ref_of(my > 0 && mx < W - 1, addr - W + 1, rx + 2, ry - 1);
    uint32_t mc;
    if (rc == -2) {
      rc = ref_of(mx > 0 && my > 0, addr - W - 1, rx - 1, ry - 1);
      mc = mv_of(rc, bx - 1, by - 1);
    } else {
      mc = mv_of(rc, bx + 4, by - 1);
    }
    const int eq = (ra == 0) + (rb == 0) + (rc == 0);
    // If exactly one neighbour uses reference 0, its vector is taken as it is; otherwise each
    // component gets its own median, so x and y may come from different neighbours.
    if (eq == 1) {
      v = ra == 0 ? ma : rb == 0 ? mb_ : mc;
    } else if (rb == -2 && rc == -2 && ra != -2) {
      v = ma;
    } else {
      auto med = [](int a, int b, int c) {
        const int hi = a > b ? a : b, lo = a < b ? a : b;
        return c > hi ? hi : c < lo ? lo : c;
      };
      v = mv_pack(med(mv_x(ma), mv_x(mb_), mv_x(mc)), med(mv_y(ma), mv_y(mb_), mv_y(mc)));
    }
  }
  // Every address first: the byte stores below may alias anything.
  const int w8 = pic->size_x / 8;
  int16_t** const* mvrow = pic->mv[0] + by;
  int16_t* m[4] = {mvrow[0][0] + 2 * bx, mvrow[1][0] + 2 * bx, mvrow[2][0] + 2 * bx, mvrow[3][0] + 2 * bx};
  int8_t* r[4] = {pic->ref_idx[0][ry] + rx, pic->ref_idx[0][ry + 1] + rx, pic->ref_idx[1][ry] + rx,
                  pic->ref_idx[1][ry + 1] + rx};
  uint32_t* ids0 = pic->ref_pic_id[0] ? pic->ref_pic_id[0] + ry * w8 + rx : nullptr;
  uint32_t* ids1 = pic->ref_pic_id[1] ? pic->ref_pic_id[1] + ry * w8 + rx : nullptr;
  // The picture's serial is stored beside the index because an index has meaning only with its own
  // slice's list; 0 stands for no picture.
  const uint32_t id = (ctx->list0 && ctx->list0[0]) ? ctx->list0[0]->serial : 0;
  uint16_t* flags_at = pic->mb_type_flags + addr;
  // the grids (reconstruction reads them)
  const uint32_t row[4] = {v, v, v, v};
  for (int y = 0; y < 4; y++) {
    std::memset(ctx->ref_grid[0] + 12 + 8 * y, 0, 4);
    std::memcpy(ctx->mv_grid[0] + 12 + 8 * y, row, 16);
  }
  // the picture
  for (int y = 0; y < 4; y++) mv_row_to_picture(m[y], row, 4);
  std::memset(r[0], 0, 2);
  std::memset(r[1], 0, 2);
  // 0xFF in a signed byte is -1, marking list 1 as unused. Its vectors are not cleared, so a
  // reader must look at the flags or the index first.
  std::memset(r[2], 0xFF, 2);
  std::memset(r[3], 0xFF, 2);
  if (ids0) ids0[0] = ids0[1] = ids0[w8] = ids0[w8 + 1] = id;
  if (ids1) ids1[0] = ids1[1] = ids1[w8] = ids1[w8 + 1] = 0;
  *flags_at = 0x3808;
  mb->type_flags = 0x3808;
}

// Prediction syntax of an inter macroblock (not direct) in a P or B slice.
int read_inter_pred(H264dContext* ctx, MbBits& b, H264dMacroblock* mb, int& flags, int nparts) {
  // Follows the order of the syntax: sub-types, then reference indices for both lists, then vector
  // differences. Vectors wait until the grid holds the indices, because prediction compares
  // references.
  H264dPicState* p = ctx->pic;
  const int nlists = p->slice_type == 1 ? 2 : 1;
  const int range[2] = {p->num_ref_idx_l0_active, p->num_ref_idx_l1_active};
  if (flags & MB_8x8) {
    int sub[4], ref[2][4];
    for (int i = 0; i < 4; i++) {
      uint32_t t = b.ue();
      if (nlists == 1) {
        if (t > 3) return H264D_ERR_MODE;
        sub[i] = P_sub_mb_type_table[t].flags;
      } else {
        if (t > 12) return H264D_ERR_MODE;
        sub[i] = B_sub_mb_type_table[t].flags;
      }
      mb->sub_type_flags[i] = sub[i];
      ctx->sub_mb_flags[i] = sub[i];
    }
    if (nlists == 2 && ((sub[0] | sub[1] | sub[2] | sub[3]) & MB_DIRECT)) {
      int st = predict_direct(ctx, &flags);
      if (st) return st;
      // These are the first entries of the right-hand 8x8 blocks. Marking them not available keeps
      // a left block from using a right block that has not been parsed yet as its top-right
      // neighbour.
      for (int l = 0; l < 2; l++) ctx->ref_grid[l][14] = ctx->ref_grid[l][30] = -2;
    }
    for (int l = 0; l < nlists; l++)
      for (int i = 0; i < 4; i++) {
        ref[l][i] = -1;
        if (sub[i] & MB_DIRECT) continue;
        // The list bits start at 0x1000: parts 0 and 1 of list 0, then parts 0 and 1 of list 1. A
        // sub-macroblock is tested through the part 0 bits, 0x1000 and 0x4000.
        if (sub[i] & (0x1000 << (2 * l))) {
          ref[l][i] = read_ref_idx(b, (flags & MB_REF0) ? 1 : range[l]);
          if (ref[l][i] < 0) return H264D_ERR_MB;
        }
      }
    for (int l = 0; l < nlists; l++)
      for (int i = 0; i < 4; i++) {
        const int pos = Block8Scan[4 * i];
        if (sub[i] & MB_DIRECT) {
          // Undoes the marking above for a direct block by copying the index from the entry beside
          // it, which still holds what predict_direct left. store_mb_motion reads exactly these
          // first entries.
          ctx->ref_grid[l][pos] = ctx->ref_grid[l][pos + 1];
          continue;
        }
        fill_ref(ctx->ref_grid[l], pos, ref[l][i]);
        if (!(sub[i] & (0x1000 << (2 * l)))) {
          fill_mv(ctx->mv_grid[l], pos, 2, 2, 0);
          continue;
        }
        const int s = sub[i];
        // The shape flags are reused at half size here: MB_16x16 means one 8x8 part and MB_16x8
        // two 8x4 parts. For 8x4, w is 2, so the parts begin at blocks 4 * i and 4 * i + 2.
        const int w = (s & (MB_16x16 | MB_16x8)) ? 2 : 1;
        const int bw = w, bh = (s & (MB_16x16 | MB_8x16)) ? 2 : 1;
        const int nsub = (s & MB_16x16) ? 1 : (s & MB_8x8) ? 4 : 2;
        for (int j = 0; j < nsub; j++) {
          const int n = 4 * i + j * w;
          const uint32_t pred = predict_mv(ctx, n, w, l, ref[l][i]);
          const int mx = mv_x(pred) + b.se(), my = mv_y(pred) + b.se();
          // Stored before the next part is predicted, as that prediction may use this vector.
          fill_mv(ctx->mv_grid[l], Block8Scan[n], bw, bh, mv_pack(mx, my));
        }
      }
    return 0;
  }
  // 16x16, 16x8, 8x16
  int ref[2][2] = {{-1, -1}, {-1, -1}};
  for (int l = 0; l < nlists; l++)
    for (int part = 0; part < nparts; part++)
      if (flags & (0x1000 << (2 * l + part))) {
        ref[l][part] = read_ref_idx(b, range[l]);
        if (ref[l][part] < 0) return H264D_ERR_MB;
      }
  if (flags & MB_16x16) {
    for (int l = 0; l < nlists; l++) {
      int8_t* rg = ctx->ref_grid[l];
      for (int y = 0; y < 4; y++) std::memset(rg + 12 + 8 * y, ref[l][0], 4);
    }
    for (int l = 0; l < nlists; l++) {
      uint32_t v = 0;
      if (flags & (0x1000 << (2 * l))) {
        const uint32_t pred = predict_mv(ctx, 0, 4, l, ref[l][0]);
        // The x difference comes first in the stream. It is read in a statement of its own because
        // two reads among one call's arguments would have no fixed order.
        const int mx = mv_x(pred) + b.se();
        v = mv_pack(mx, mv_y(pred) + b.se());
      }
      fill_mv(ctx->mv_grid[l], 12, 4, 4, v);
    }
    return 0;
  }
  const bool h = (flags & MB_16x8) != 0;
  // Indices of both parts go into the grid first; an unused list keeps -1. 16x8 parts cover rows
  // 0-1 and 2-3, 8x16 parts columns 0-1 and 2-3.
  for (int l = 0; l < nlists; l++)
    for (int part = 0; part < 2; part++) {
      int8_t* rg = ctx->ref_grid[l];
      if (h) {
        for (int y = 0; y < 2; y++) std::memset(rg + 12 + 8 * (2 * part + y), ref[l][part], 4);
      } else {
        for (int y = 0; y < 4; y++) std::memset(rg + 12 + 8 * y + 2 * part, ref[l][part], 2);
      }
    }
  for (int l = 0; l < nlists; l++)
    for (int part = 0; part < 2; part++) {
      uint32_t v = 0;
      if (flags & (0x1000 << (2 * l + part))) {
        // Part 0's vector is in the grid by the time part 1 is predicted, so the order of the loop
        // must stay.
        const uint32_t pred = h ? predict_16x8(ctx, part, l, ref[l][part]) : predict_8x16(ctx, part, l, ref[l][part]);
        const int mx = mv_x(pred) + b.se();
        v = mv_pack(mx, mv_y(pred) + b.se());
      }
      if (h) fill_mv(ctx->mv_grid[l], 12 + 16 * part, 4, 2, v);
      else fill_mv(ctx->mv_grid[l], 12 + 2 * part, 2, 4, v);
    }
  return 0;
}

}  // namespace

namespace zel::h264 {

// Fills the grids from the neighbours of the current macroblock.
void load_mb_neighbours(H264dContext* ctx, H264dMacroblock* mb, int flags) {
  // Needs mb_x, mb_y, block_x, block_y and slice_num of the current macroblock, so
  // start_macroblock has to come first.
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  const int W = p->pic_width_in_mbs;
  const int addr = p->current_mb_nr;
  const int mx = p->mb_x, my = p->mb_y;
  auto avail = [&](bool exists, int a) -> int {  // the neighbour's flags, or 0
    if (!exists) return 0;
    // A macroblock of another slice counts as missing, even if it is already decoded.
    if (p->mb_data[a].slice_num != mb->slice_num) return 0;
    return pic->mb_type_flags[a] ? pic->mb_type_flags[a] : 0x10000;  // 0x10000: available, no flags
  };
  const int tA = avail(mx > 0, addr - 1);
  const int tB = avail(my > 0, addr - W);
  const int tC = avail(my > 0 && mx < W - 1, addr - W + 1);
  const int tD = avail(mx > 0 && my > 0, addr - W - 1);
  const int cip = ctx->active_pps ? ctx->active_pps->constrained_intra_pred_flag : 0;

  if (is_intra(flags)) {
    // With constrained intra prediction, an inter neighbour is as unusable for intra prediction as
    // a missing one.
    auto unusable = [&](int t) { return !is_intra(t & 0xFFFF) && (t == 0 || cip); };
    uint16_t top = 0xFFFF, tr = 0xEEEA, left = 0xFFFF, tl = 0xFFFF;
    // A lost side clears the bits of the blocks that depend on it. Without the top, bits 15, 14,
    // 11 and 10 of the top mask go, and the top-right and top-left masks lose theirs too.
    if (unusable(tB)) { top &= 0x33FF; tr &= 0x26EA; tl &= 0xB3FF; }
    if (unusable(tA)) { left &= 0x5F5F; tl &= 0xDF5F; }
    if (unusable(tD)) tl &= 0x7FFF;
    if (unusable(tC)) tr &= 0xFBFF;
    p->intra_top_mask = top;
    p->intra_topright_mask = tr;
    p->intra_left_mask = left;
    p->intra_topleft_mask = tl;
    if (flags & MB_I4) {
      int8_t* g = ctx->ipred4_grid;
      if (tB && (tB & MB_I4)) {
        const uint8_t* s = p->ipred4_saved + 8 * (addr - W);
        for (int i = 0; i < 4; i++) g[4 + i] = int8_t(s[i]);
      } else {
        // -1 marks a neighbour that forces mode 2 on the prediction; an available one without 4x4
        // modes merely contributes 2 to the minimum.
        int v = (!(tB & MB_I16) && (tB == 0 || (cip && !is_intra(tB & 0xFFFF)))) ? -1 : 2;
        for (int i = 0; i < 4; i++) g[4 + i] = int8_t(v);
      }
      if (tA && (tA & MB_I4)) {
        const uint8_t* s = p->ipred4_saved + 8 * (addr - 1);
        g[11] = int8_t(s[4]); g[19] = int8_t(s[5]); g[27] = int8_t(s[6]); g[35] = int8_t(s[3]);
      } else {
        int v = (!(tA & MB_I16) && (tA == 0 || (cip && !is_intra(tA & 0xFFFF)))) ? -1 : 2;
        g[11] = g[19] = g[27] = g[35] = int8_t(v);
      }
    }
  }

  uint8_t* nz = ctx->nz_grid;
  if (flags & MB_SKIP) {
    // no residual: the coefficient counts around are not needed
  } else if (tB) {
    const uint8_t* s = p->nz_saved + 16 * (addr - W);
    nz[4] = s[0]; nz[5] = s[1]; nz[6] = s[2]; nz[7] = s[3];
    nz[1] = s[7]; nz[2] = s[8]; nz[25] = s[10]; nz[26] = s[11];
  } else {
    // 64 is the missing mark that nc_of in read_residual relies on; real counts stay far below it.
    nz[4] = nz[5] = nz[6] = nz[7] = nz[1] = nz[2] = nz[25] = nz[26] = 64;
  }
  if (flags & MB_SKIP) {
  } else if (tA) {
    const uint8_t* s = p->nz_saved + 16 * (addr - 1);
    nz[11] = s[4]; nz[19] = s[5]; nz[27] = s[6]; nz[35] = s[3];
    nz[8] = s[9]; nz[16] = s[8]; nz[32] = s[12]; nz[40] = s[11];
  } else {
    nz[11] = nz[19] = nz[27] = nz[35] = nz[8] = nz[16] = nz[32] = nz[40] = 64;
  }

  // Types without one of these bits carry no motion. read_one_macroblock tests the same mask
  // before it stores motion.
  if (!(flags & 0x178)) return;
  const int nlists = p->slice_type == 1 ? 2 : 1;
  const int bx = p->block_x, by = p->block_y;
  for (int l = 0; l < nlists; l++) {
    // Everything is read first: the byte stores to the grids may alias any
    // memory, so reads after them would be repeated.
    int16_t** const* mvp = pic->mv[l];
    int8_t** const rip = pic->ref_idx[l];
    auto pic_mv = [&](int x, int y) {
      const int16_t* m = mvp[y][0] + 2 * x;  // a row's vectors are contiguous
      return mv_pack(m[0], m[1]);
    };
    // not available -2, available without this list -1
    int8_t rb0 = tB ? -1 : -2, rb1 = rb0, rc = tC ? -1 : -2, rd = tD ? -1 : -2, ra0 = tA ? -1 : -2, ra1 = ra0;
    uint32_t vb[4] = {0, 0, 0, 0}, va[4] = {0, 0, 0, 0}, vc = 0, vd = 0;
    // List use is checked before touching the picture, so a neighbour without this list keeps the
    // index -1 and a zero vector.
    if (tB && uses_list(tB & 0xFFFF, l)) {
      mv_row_from_picture(vb, mvp[by - 1][0] + 2 * bx, 4);
      const int8_t* r = rip[(by >> 1) - 1];
      rb0 = r[bx >> 1];
      rb1 = r[(bx >> 1) + 1];
    }
    if (tC && uses_list(tC & 0xFFFF, l)) {
      vc = pic_mv(bx + 4, by - 1);
      rc = rip[(by >> 1) - 1][(bx >> 1) + 2];
    }
    if (tD && uses_list(tD & 0xFFFF, l)) {
      vd = pic_mv(bx - 1, by - 1);
      rd = rip[(by >> 1) - 1][(bx >> 1) - 1];
    }
    if (tA && uses_list(tA & 0xFFFF, l)) {
      for (int i = 0; i < 4; i++) va[i] = pic_mv(bx - 1, by + i);
      ra0 = rip[by >> 1][(bx >> 1) - 1];
      ra1 = rip[(by >> 1) + 1][(bx >> 1) - 1];
    }
    uint32_t* mv = ctx->mv_grid[l];
    int8_t* rf = ctx->ref_grid[l];
    std::memcpy(mv + 4, vb, 16);
    mv[8] = vc;
    mv[3] = vd;
    for (int i = 0; i < 4; i++) mv[11 + 8 * i] = va[i];
    rf[3] = rd;
    rf[4] = rf[5] = rb0;
    rf[6] = rf[7] = rb1;
    rf[8] = rc;
    rf[11] = rf[19] = ra0;
    rf[27] = rf[35] = ra1;
    // Entries 14 and 30 belong to blocks parsed later; 16, 24 and 32 lie just right of rows 0 to
    // 2, as a row has eight entries and the macroblock starts at 12. They must read as not
    // available, or stale data from an earlier macroblock would enter the prediction.
    if (!(flags & 0x0900)) {
      const int later[5] = {14, 30, 16, 24, 32};
      for (int pos : later) {
        mv[pos] = 0;
        rf[pos] = -2;
      }
    }
  }
}

// Runs once the grids are final. Later macroblocks load their neighbours from what is stored here.
void store_mb_motion(H264dContext* ctx, int flags) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  const int bx = p->block_x, by = p->block_y;
  const int w8 = pic->size_x / 8;
  const int nlists = p->slice_type == 1 ? 2 : 1;
  for (int l = 0; l < 2; l++) {
    // addresses and picture ids first: the byte stores may alias anything
    int8_t* r0 = pic->ref_idx[l][by >> 1] + (bx >> 1);
    int8_t* r1 = pic->ref_idx[l][(by >> 1) + 1] + (bx >> 1);
    uint32_t* ids = pic->ref_pic_id[l] ? pic->ref_pic_id[l] + (by >> 1) * w8 + (bx >> 1) : nullptr;
    const bool stored = l < nlists && (uses_list(flags, l) || (flags & MB_DIRECT));
    // An unused list gets index -1 and picture id 0, while its old vectors remain in the picture.
    if (!stored) {
      if (ids) ids[0] = ids[1] = ids[w8] = ids[w8 + 1] = 0;
      r0[0] = r0[1] = r1[0] = r1[1] = -1;
      continue;
    }
    int16_t** const* mvp = pic->mv[l] + by;
    int16_t* m[4] = {mvp[0][0] + 2 * bx, mvp[1][0] + 2 * bx, mvp[2][0] + 2 * bx, mvp[3][0] + 2 * bx};
    const uint32_t* g = ctx->mv_grid[l];
    const int8_t* rg = ctx->ref_grid[l];
    // One index per 8x8 block is enough, taken from its top-left entry.
    const int8_t q0 = rg[12], q1 = rg[14], q2 = rg[28], q3 = rg[30];
    if (ids) {
      H264dPicture** list = l ? ctx->list1 : ctx->list0;
      auto id = [&](int r) -> uint32_t {
        return (r >= 0 && r < H264D_LIST_SIZE - 1 && list && list[r]) ? list[r]->serial : 0;
      };
      // one picture for the whole macroblock in most cases
      const uint32_t i0 = id(q0);
      ids[0] = i0;
      ids[1] = q1 == q0 ? i0 : id(q1);
      ids[w8] = q2 == q0 ? i0 : id(q2);
      ids[w8 + 1] = q3 == q0 ? i0 : id(q3);
    }
    for (int y = 0; y < 4; y++) mv_row_to_picture(m[y], g + 12 + 8 * y, 4);
    r0[0] = q0;
    r0[1] = q1;
    r1[0] = q2;
    r1[1] = q3;
  }
}

}  // namespace zel::h264

extern "C" {

// Saves the bottom row and right column of modes; s[3] is the corner and serves both.
// load_mb_neighbours reads entries 0 to 3 from above and 4, 5, 6, 3 from the left.
void save_back_pred_mode4x4(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (!p || !p->ipred4_saved || !position_ok(p)) return;
  uint8_t* s = p->ipred4_saved + 8 * (p->mb_y * p->pic_width_in_mbs + p->mb_x);
  const int8_t* g = ctx->ipred4_grid;
  s[0] = uint8_t(g[36]); s[1] = uint8_t(g[37]); s[2] = uint8_t(g[38]); s[3] = uint8_t(g[39]);
  s[4] = uint8_t(g[15]); s[5] = uint8_t(g[23]); s[6] = uint8_t(g[31]); s[7] = 0;
}

void start_macroblock(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (!p || !ctx->dec_picture) return;
  const int W = p->pic_width_in_mbs > 0 ? p->pic_width_in_mbs : 1;
  int mbx, mby;
  // In a picture 20 macroblocks wide, going from (5, 2) to address 46 takes this short way to (6,
  // 2). After a row end or a jump in the address, the position is computed anew.
  if (p->mb_x >= 0 && p->mb_y >= 0 && p->mb_x + 1 < W && p->current_mb_nr == p->mb_y * W + p->mb_x + 1) {
    mbx = p->mb_x + 1;  // the next macroblock of the row (no division)
    mby = p->mb_y;
  } else {
    mbx = p->current_mb_nr % W;
    mby = p->current_mb_nr / W;
  }
  // An address outside the picture falls back to macroblock 0, so the code below indexes mb_data
  // with a valid address.
  if (p->current_mb_nr < 0 || mby >= p->height_in_mbs_buf || mbx >= p->width_in_mbs) {
    p->current_mb_nr = 0;
    mbx = mby = 0;
  }
  p->mb_x = int16_t(mbx);
  p->mb_y = int16_t(mby);
  ctx->dec_picture->mb_x = mbx;
  ctx->dec_picture->mb_y = mby;
  if (p->current_slice_nr > ctx->dec_picture->max_slice_nr) ctx->dec_picture->max_slice_nr = p->current_slice_nr;
  p->block_x = int16_t(4 * mbx);
  p->block_y = int16_t(4 * mby);
  p->pix_x = int16_t(16 * mbx);
  p->pix_y = int16_t(16 * mby);
  p->pix_c_x = int16_t(8 * mbx);
  p->pix_c_y = int16_t(8 * mby);
  H264dMacroblock* mb = cur_mb(p);
  // This value decides which neighbours count as available, so it must be set before parsing
  // begins.
  mb->slice_num = p->current_slice_nr;
  mb->qp = p->qp;
  mb->mb_qp_delta = 0;
  mb->type_flags = 0;
  mb->coded_block_pattern = 0;
  mb->coded_4x4_bits = 0;
  mb->intra_chroma_pred_mode = 0;
  // Copied per macroblock, so that the filter settings stay with it when a later slice brings
  // others.
  if (p->slice) {
    mb->lf_disable_idc = p->slice->disable_deblocking_filter_idc;
    mb->lf_alpha_c0_offset = p->slice->lf_alpha_c0_offset;
    mb->lf_beta_offset = p->slice->lf_beta_offset;
  }
}

int read_one_macroblock(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  H264dPicture* pic = ctx->dec_picture;
  if (!p || !pic || !position_ok(p) || !p->mb_data || !p->slice || !p->slice->part_arr) return H264D_ERR_NO_PICTURE;
  H264dMacroblock* mb = cur_mb(p);
  H264dBitstream* bs = p->slice->part_arr[0].bitstream;
  if (!bs || !bs->stream_buffer) return H264D_ERR_NO_PICTURE;
  MbBits b;
  // Parsing works on a local reader. Each return after the first read puts the position back into
  // frame_bitoffset, and a new return path must do the same.
  b.buf = bs->stream_buffer;
  b.bytes = uint32_t(bs->bitstream_length > 0 ? bs->bitstream_length : 0);
  b.pos = uint32_t(bs->frame_bitoffset > 0 ? bs->frame_bitoffset : 0);
  const int addr = p->current_mb_nr;
  mb->field_flag = 0;
  mb->qp = p->qp;
  // Only the parts of the coefficients the last macroblock wrote.
  if (uint32_t m = p->cof_dirty) {
    if ((m & 0xFFFF) == 0xFFFF) {
      std::memset(p->cof[0], 0, 16 * sizeof p->cof[0]);
      m &= ~0xFFFFu;
    }
    if ((m & 0xFF0000) == 0xFF0000) {
      std::memset(p->cof[16], 0, 8 * sizeof p->cof[0]);
      m &= ~0xFF0000u;
    }
    // m & (m - 1) drops the lowest set bit, so only marked blocks are cleared: bits 1 and 3 clear
    // cof[1] and cof[3].
    for (; m; m &= m - 1) std::memset(p->cof[__builtin_ctz(m)], 0, sizeof p->cof[0]);
    p->cof_dirty = 0;
  }
  const int stype = p->slice_type;
  uint32_t mb_type;
  if (stype == 2 || stype == 4) {
    mb_type = b.ue();
    mb->skipped = 0;
  } else {
    // -1 means that no run has been read. A run of 2 makes this call and the next return skipped
    // macroblocks; the third finds 0, reads a type and sets -1 again.
    if (p->cod_counter == -1) {
      uint32_t run = b.ue();
      if (run > uint32_t(p->pic_size_in_mbs)) {
        bs->frame_bitoffset = int32_t(b.pos);
        return H264D_ERR_MB;
      }
      p->cod_counter = int32_t(run);
    }
    if (p->cod_counter > 0) {
      p->cod_counter--;
      mb->error_concealed = 0;
      mb->skipped = 1;
      bs->frame_bitoffset = int32_t(b.pos);
      if (!p->nz_saved) return H264D_ERR_NO_PICTURE;
      // Later macroblocks use these counts for their code tables, so a skipped one must leave
      // zeros.
      std::memset(p->nz_saved + 16 * addr, 0, 16);
      if (stype == 1) {
        std::memset(ctx->nz_grid + 8, 0, 40);
        int flags = 0x5908;
        load_mb_neighbours(ctx, mb, flags);
        int st = predict_direct(ctx, &flags);
        if (st) return st;
        // predict_direct receives the flags by pointer and may replace them, so the skip bit is
        // set again before they are stored.
        flags |= MB_SKIP;
        mb->type_flags = flags;
        store_mb_motion(ctx, flags);
        pic->mb_type_flags[addr] = uint16_t(flags);
        return 0;
      }
      p_skip(ctx, mb);
      return 0;
    }
    mb_type = b.ue();
    p->cod_counter = -1;
    mb->skipped = 0;
  }
  if (!bs->ei_flag) mb->error_concealed = 0;

  int flags, nparts = 0;
  if (stype == 1) {
    if (mb_type <= 22) {
      flags = B_mb_type_table[mb_type].flags;
      nparts = B_mb_type_table[mb_type].a;
    } else {
      // In B slices the intra types follow the 23 inter types, so 25 becomes intra type 2; in P
      // slices they start at 5.
      mb_type -= 23;
      goto intra;
    }
  } else if (stype == 0) {
    if (mb_type <= 4) {
      flags = P_mb_type_table[mb_type].flags;
      nparts = P_mb_type_table[mb_type].a;
    } else {
      mb_type -= 5;
      goto intra;
    }
  } else if (stype == 2) {
    goto intra;
  } else {
    bs->frame_bitoffset = int32_t(b.pos);
    return stype == 3 ? H264D_UNSUPPORTED_SP : H264D_UNSUPPORTED_SI;
  }
  goto parsed_type;
intra:
  if (mb_type > 25) {
    bs->frame_bitoffset = int32_t(b.pos);
    return H264D_ERR_MB;
  }
  flags = I_mb_type_table[mb_type].flags;
  mb->intra16_mode = I_mb_type_table[mb_type].a;
  // For Intra 16x16 the coded block pattern is part of the type; for 4x4 types it is read from the
  // stream further down.
  mb->coded_block_pattern = I_mb_type_table[mb_type].b;
  // While the stream is flagged as damaged and p->number is not zero, an intra macroblock is not
  // parsed further but marked as concealed and reported as an error.
  if (bs->ei_flag && p->number) {
    mb->type_flags = 0;
    mb->error_concealed = 1;
    for (int i = 0; i < 4; i++) mb->sub_type_flags[i] = mb->sub_pred_dir[i] = 0;
    bs->frame_bitoffset = int32_t(b.pos);
    return H264D_ERR_MB;
  }
  if (flags == MB_IPCM) {
    bs->frame_bitoffset = int32_t(b.pos);
    return H264D_UNSUPPORTED_IPCM;
  }
parsed_type:
  mb->type_flags = flags;
  load_mb_neighbours(ctx, mb, flags);
  int st = 0;
  if (is_intra(flags)) {
    if (flags & MB_I4) {
      int8_t* g = ctx->ipred4_grid;
      for (int n = 0; n < 16; n++) {
        const int i = Block8Scan[n];
        // The prediction is the smaller of the left and upper modes. Block by block the result
        // goes into the grid, where the next blocks look for it.
        int pred = g[i - 1] < g[i - 8] ? g[i - 1] : g[i - 8];
        if (pred < 0) pred = 2;
        int mode = pred;
        if (!b.u1()) {
          int rem = int(b.u(3));
          // The three bits cover the eight modes other than the predicted one: with pred = 4, rem
          // 3 means mode 3 and rem 4 means mode 5.
          mode = rem < pred ? rem : rem + 1;
        }
        g[i] = int8_t(mode);
      }
      save_back_pred_mode4x4(ctx);
    }
    uint32_t cm = b.ue();
    if (cm > 3) st = H264D_ERR_MODE;
    mb->intra_chroma_pred_mode = int(cm);
  } else if (flags & MB_DIRECT) {
    st = predict_direct(ctx, &flags);
    mb->type_flags = flags;
  } else if (flags & 0x78) {
    st = read_inter_pred(ctx, b, mb, flags, nparts);
  } else {
    st = H264D_ERR_MB;
  }
  if (st) {
    bs->frame_bitoffset = int32_t(b.pos);
    return st;
  }
  // Stored after the prediction syntax has succeeded, since predict_direct may have changed the
  // flags; neighbours judge this macroblock by them.
  pic->mb_type_flags[addr] = uint16_t(flags);
  if (flags & 0x178) store_mb_motion(ctx, flags);

  if (!(flags & MB_I16)) {
    uint32_t code = b.ue();
    if (code > 47) {
      bs->frame_bitoffset = int32_t(b.pos);
      return H264D_ERR_MB;
    }
    // Intra 4x4 and inter macroblocks map the same code to different patterns, hence the two
    // columns.
    mb->coded_block_pattern = NCBP[48 + code][(flags & MB_I4) ? 0 : 1];
  }
  st = read_residual(ctx, b, mb, flags);
  bs->frame_bitoffset = int32_t(b.pos);
  if (st) return st;
  // Reading past the end of the data is noticed here, when type and motion are already stored;
  // just the edge counts are held back.
  if (b.overrun()) return H264D_ERR_MB;
  save_nz(ctx);
  return 0;
}

// Returns 1 when the slice or picture ends here and 0 when another macroblock follows, with the
// address already moved on.
int exit_macroblock(H264dContext* ctx, int eos_bit) {
  H264dPicState* p = ctx->pic;
  if (!p || !ctx->dec_picture) return H264D_ERR_NO_PICTURE;
  deblock_decoded_rows(ctx);
  p->num_dec_mb = int16_t(p->num_dec_mb + 1);
  if (p->num_dec_mb == p->pic_size_in_mbs) {
    // All macroblocks are decoded: next_header becomes 3 unless it is already 1.
    if (p->slice && p->slice->next_header != 1) p->slice->next_header = 3;
    return 1;
  }
  p->current_mb_nr = int16_t(p->current_mb_nr + 1);
  if (uint16_t(p->current_mb_nr) == 0xFFFF) return 1;
  if (p->current_mb_nr >= p->pic_size_in_mbs) return 1;
  // Inside a skip run of a CAVLC P or B slice the slice goes on whatever
  // data follows.
  const int stype = p->slice_type;
  if (p->cod_counter > 0 && (stype == 0 || stype == 1) && !(ctx->active_pps && ctx->active_pps->entropy_coding_mode_flag))
    return 0;
  // Without a start code check, or when it finds none, more macroblock data is assumed to follow.
  if (!ctx->startcode_follows || ctx->startcode_follows(ctx, eos_bit) == 0) return 0;
  if (stype == 2 || stype == 4 || (ctx->active_pps && ctx->active_pps->entropy_coding_mode_flag)) return 1;
  return p->cod_counter <= 0 ? 1 : 0;
}

}  // extern "C"
