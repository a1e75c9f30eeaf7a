// MPEG-2 slices, macroblocks and blocks (13818-2 clauses 6.2.4 to 6.2.6 and
// 7.1 to 7.6; 11172-2 clause 2.4 for MPEG-1 pictures): the slice loop, the
// macroblock modes, motion vectors, coefficients with dequantisation and
// mismatch control, and the reconstruction of each macroblock.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "codecs/mpeg2/mpeg2.h"
#include "codecs/mpeg2/mpv_vlc.h"

namespace zel::mpeg2 {
namespace {

// Values of mb_type are sums of these bits, so they are tested with &, as in mb_type & (kForward |
// kBackward).
enum { kIntra = 1, kPattern = 2, kBackward = 4, kForward = 8, kQuant = 16 };
// kMcFrame and kMc16x8 share the value 2: the same code means one or the other depending on
// frame_pic, so motion_type can't be read without it.
enum { kMcField = 1, kMcFrame = 2, kMc16x8 = 2, kMcDual = 3 };

// Decoding state of one slice. decode() walks the macroblocks; coded_macroblock() parses into
// blocks, pmv and the mode fields, then reconstruct() draws from them. The parsers report bad
// input through fault, which the callers test before they draw or go on.
struct Slice {
  Bits& b;
  const mpg2picdec* pd;
  const Tables& t;
  // Must be all zero when a macroblock starts: block() stores just the coded coefficients, but the
  // transform reads all 64.
  alignas(32) int16_t blocks[12][64];
  int qscale_code = 1;
  int qscale[32];
  // mba equals mb_row * mb_width + mb_col; decode() advances the three together.
  int mba = 0, mba_max = 0, mb_width = 0;
  int mb_row = 0, mb_col = 0;
  // Luma, then the u plane, then the v plane, in the scale before the intra_dc_precision shift.
  int dc_pred[3] = {0, 0, 0};
  int pmv[2][2][2] = {};  // vector r, direction s, component t
  int mvfs[2][2] = {};
  int dmvector[2] = {};
  int mb_type = 0, motion_type = 0, dct_type = 0, mv_count = 0, mv_format = 0, dmv = 0, mvscale = 0;
  int coded_mask = 0;
  bool fault = false;
  int block_count = 6;
  bool frame_pic = true;
  int parity = 0;  // bottom field picture: 1

  Slice(Bits& bits, const mpg2picdec* p) : b(bits), pd(p), t(tables()) { std::memset(blocks, 0, sizeof blocks); }

  void reset_dc() {
    // Mid-grey at the current precision: 128 for precision 0 and 512 for precision 2, and block()
    // shifts both to 1024, which the transform turns into samples of 128.
    const int v = pd->mpeg2 ? 1 << (7 + pd->intra_dc_precision) : 128;
    dc_pred[0] = dc_pred[1] = dc_pred[2] = v;
  }

  // ----------------------------------------------------------- vectors

  int motion_code() {
    // A single 1 bit is a zero difference and has no sign bit; the other codes give a magnitude
    // followed by a sign.
    if (b.peek(1)) {
      b.skip(1);
      return 0;
    }
    int v = 0;
    if (!vlc_get(b, t.motion, &v) || v == 0) {
      fault = true;
      return 0;
    }
    return b.get(1) ? -v : v;
  }

  // One component: prediction pred (already at the vector's precision).
  int component(int pred, int r_size) {
    const int code = motion_code();
    const int f = 1 << r_size;
    int delta = 0;
    if (code) {
      const int residual = r_size > 0 ? int(b.get(r_size)) : 0;
      // With r_size 1, f is 2; code -3 and residual 1 give 2 * 2 + 1 + 1 = 6, so delta is -6.
      delta = ((std::abs(code) - 1) * f) + residual + 1;
      if (code < 0) delta = -delta;
    }
    int v = pred + delta;
    // Vectors wrap modulo 32f. With f = 2 the range is -32 to 31, so a prediction of -30 and a
    // delta of -6 give -36, which becomes 28. One correction is enough while the prediction is in
    // range and delta is at most 16f in size.
    const int low = -16 * f, high = 16 * f - 1, range = 32 * f;
    if (v < low) v += range;
    if (v > high) v -= range;
    return v;
  }

  int dmv_code() {
    // Codes 0, 10 and 11 stand for 0, 1 and -1.
    if (!b.get(1)) return 0;
    return b.get(1) ? -1 : 1;
  }

  void vector(int* pmv_rs, int h_r, int v_r, bool full_pel) {
    // Full-sample vectors are coded in whole samples but kept in half samples, so the prediction
    // is halved before the difference is added and the sum is doubled.
    const int sh = full_pel ? 1 : 0;
    pmv_rs[0] = component(pmv_rs[0] >> sh, h_r) << sh;
    // The stream interleaves these: horizontal vector, its dual-prime correction, vertical vector,
    // its correction. The reads can't be reordered.
    if (dmv) dmvector[0] = dmv_code();
    // With mvscale set, pmv holds frame units while the difference is in field units: a stored 10
    // is used as 5, and a difference of 3 gives 8, stored as 16.
    pmv_rs[1] = component(pmv_rs[1] >> (sh + mvscale), v_r) << (sh + mvscale);
    if (dmv) dmvector[1] = dmv_code();
  }

  void vectors(int s, int h_r, int v_r) {
    if (mv_count == 1) {
      // The field select bit is present for field prediction alone; frame vectors have none, and
      // dual prime uses fixed parities.
      if (mv_format == kMcField && !dmv) mvfs[1][s] = mvfs[0][s] = int(b.get(1));
      vector(pmv[0][s], h_r, v_r, false);
      // The second predictor follows the first, so a later macroblock with two vectors predicts
      // both from this one.
      pmv[1][s][0] = pmv[0][s][0];
      pmv[1][s][1] = pmv[0][s][1];
    } else {
      mvfs[0][s] = int(b.get(1));
      vector(pmv[0][s], h_r, v_r, false);
      mvfs[1][s] = int(b.get(1));
      vector(pmv[1][s], h_r, v_r, false);
    }
  }

  // Must run before vectors() or vector(), which take from these fields how many vectors to read,
  // in which units and with which extra bits.
  void set_motion_modes(int mt) {
    motion_type = mt;
    dmv = 0;
    mvscale = 0;
    if (frame_pic) {
      mv_count = mt == kMcField ? 2 : 1;
      mv_format = mt == kMcFrame ? kMcFrame : kMcField;
      dmv = mt == kMcDual;
      mvscale = mv_format == kMcField;  // field vectors in a frame: vertical halved
    } else {
      mv_count = mt == kMc16x8 ? 2 : 1;
      mv_format = kMcField;
      dmv = mt == kMcDual;
    }
  }

  // --------------------------------------------------------- coefficients

  int dc_diff(bool luma) {
    int size = 0;
    if (!vlc_get(b, luma ? t.dc_luma : t.dc_chroma, &size)) {
      fault = true;
      return 0;
    }
    if (!size) return 0;
    const int v = int(b.get(size));
    // A clear top bit marks a negative difference: with size 3, bits 101 give 5, while 010 gives 2
    // - 7 = -5.
    return (v >> (size - 1)) ? v : v - ((1 << size) - 1);
  }

  void block(int i, bool intra) {
    int16_t* blk = blocks[i];
    const bool mpeg2 = pd->mpeg2;
    // The separate chroma matrices apply to 4:2:2 and 4:4:4; 4:2:0 chroma shares the luma ones.
    const bool chroma_tab = i >= 4 && pd->chroma_format != 1 && mpeg2;
    const uint8_t* W = intra ? (chroma_tab ? pd->chroma_intra_qm : pd->intra_qm)
                             : (chroma_tab ? pd->chroma_non_intra_qm : pd->non_intra_qm);
    const int qs = qscale[qscale_code];
    const uint8_t* scan = mpeg2 && pd->alternate_scan ? kAlternate : kZigzag;
    int sum = 0;
    int k = 0;
    if (intra) {
      // Even chroma blocks belong to u and odd ones to v, matching block_dest().
      const int cc = i < 4 ? 0 : (i & 1) ? 2 : 1;
      dc_pred[cc] += dc_diff(i < 4);
      // Brings each precision to the same scale: a factor of 8 at precision 0, down to 1 at
      // precision 3. The clamp below leaves the predictor itself unclamped.
      const int dc = dc_pred[cc] << (mpeg2 ? 3 - pd->intra_dc_precision : 3);
      blk[0] = int16_t(std::clamp(dc, -2048, 2047));
      sum = blk[0];
      k = 1;
      if (pd->picture_coding_type == 4) return;  // MPEG-1 D picture: DC only
    }
    const int tab = intra && mpeg2 && pd->intra_vlc_format ? 1 : 0;
    // The first coefficient of a non-intra block has its own short code, which dct_get must be
    // told about. An intra block has its DC already, so it may end at once.
    bool first = !intra;
    for (;;) {
      const DctCode c = dct_get(b, t, tab, first);
      if (!c.len) {
        fault = true;
        return;
      }
      b.skip(c.len);
      // Runs of 64 and 65 can't occur in a block of 64, so they serve as markers for end of block
      // and escape.
      if (c.run == 64) {
        if (first) {  // no end of block before the first coefficient
          fault = true;
          return;
        }
        break;
      }
      first = false;
      int run, level;
      if (c.run == 65) {
        run = int(b.get(6));
        if (mpeg2) {
          level = int(b.get(12));
          // The 12 bits are two's complement: 4095 becomes -1.
          if (level >= 2048) level -= 4096;
          if (level == 0 || level == -2048) {
            fault = true;
            return;
          }
        } else {
          // MPEG-1 levels take 8 bits from -127 to 127, and 8 more beyond. 251 is -5; 0 then 200
          // is 200; 128 then 56 is 56 - 256 = -200.
          level = int(b.get(8));
          if (level == 0) level = int(b.get(8));
          else if (level == 128) level = int(b.get(8)) - 256;
          else if (level > 128) level -= 256;
          if (level == 0) {
            fault = true;
            return;
          }
        }
      } else {
        run = c.run;
        level = b.get(1) ? -int(c.level) : int(c.level);
      }
      k += run;
      // Checked before scan[] is indexed. It also catches one coefficient too many, since k is 64
      // after a full block.
      if (k > 63) {
        fault = true;
        return;
      }
      const int pos = scan[k];
      const int f = qs * W[pos];
      // Working on the magnitude makes the shift round toward zero. For an MPEG-2 non-intra level
      // of -1 with qs 2 and weight 20, 3 * 40 >> 5 is 3, giving -3; shifting -120 would give -4.
      const int mag = std::abs(level);
      int v;
      if (mpeg2) {
        v = ((intra ? 2 * mag : 2 * mag + 1) * f) >> 5;
      } else {
        v = ((intra ? 2 * mag : 2 * mag + 1) * f) >> 4;
        if (!(v & 1) && v) v -= 1;  // MPEG-1: made odd toward zero
      }
      if (level < 0) v = -v;
      v = std::clamp(v, -2048, 2047);
      blk[pos] = int16_t(v);
      // Sums the clamped values, since mismatch control depends on the parity of what is stored.
      sum += v;
      k++;
    }
    // An even sum is made odd by flipping the lowest bit of the last coefficient: 0 becomes 1, 3
    // becomes 2. Both keep it within -2048 to 2047.
    if (mpeg2 && !(sum & 1)) blk[63] ^= 1;  // mismatch control
  }

  // ------------------------------------------------------ reconstruction

  void block_dest(int i, uint8_t** dst, int* stride) const {
    const int W = pd->coded_width, CW = pd->chroma_width;
    const mpvd_frame& f = pd->cur;
    const int bx = mb_col * 16, by = mb_row * 16;
    const int fo = parity;  // bottom field: one row down
    if (i < 4) {
      // Field pictures count rows within their field, so macroblock row 1 starts at frame row 32
      // plus parity. In a frame picture with dct_type set, blocks 0 and 1 take the even rows and 2
      // and 3 the odd ones; otherwise the lower pair starts 8 rows down.
      if (!frame_pic) {
        *stride = 2 * W;
        *dst = f.y + fo * W + std::ptrdiff_t(2 * W) * (by + ((i & 2) << 2)) + bx + ((i & 1) << 3);
      } else if (dct_type) {
        *stride = 2 * W;
        *dst = f.y + std::ptrdiff_t(W) * (by + ((i & 2) >> 1)) + bx + ((i & 1) << 3);
      } else {
        *stride = W;
        *dst = f.y + std::ptrdiff_t(W) * (by + ((i & 2) << 2)) + bx + ((i & 1) << 3);
      }
      return;
    }
    uint8_t* plane = (i & 1) ? f.v : f.u;
    const int cx = pd->chroma_format != 3 ? bx >> 1 : bx;
    const int cy = pd->chroma_format == 1 ? by >> 1 : by;
    // Bit 1 of i selects the lower block and bit 3 the right-hand one, so in 4:4:4 block 10 is u
    // at 8 rows down and 8 columns across. Chroma in 4:2:0 keeps frame order whatever dct_type
    // says.
    if (!frame_pic) {
      *stride = 2 * CW;
      *dst = plane + fo * CW + std::ptrdiff_t(2 * CW) * (cy + ((i & 2) << 2)) + cx + (i & 8);
    } else if (dct_type && pd->chroma_format != 1) {
      *stride = 2 * CW;
      *dst = plane + std::ptrdiff_t(CW) * (cy + ((i & 2) >> 1)) + cx + (i & 8);
    } else {
      *stride = CW;
      *dst = plane + std::ptrdiff_t(CW) * (cy + ((i & 2) << 2)) + cx + (i & 8);
    }
  }

  void predictions() {
    const int bx = mb_col * 16, by = mb_row * 16;
    // A P macroblock without the forward bit is still predicted, with the zero vector that
    // zero_forward_for_p() has set.
    const bool fwd = (mb_type & kForward) || pd->picture_coding_type == 2;
    const bool bwd = mb_type & kBackward;
    const mpvd_frame& cur = pd->cur;
    bool avg = false;
    for (int s = 0; s < 2; s++) {
      if ((s == 0 && !fwd) || (s == 1 && !bwd)) continue;
      const mpvd_frame& ref = s == 0 ? pd->fwd : pd->bwd;
      if (frame_pic) {
        if (motion_type == kMcFrame) {
          predict(pd, ref, 0, cur, 0, false, 16, 16, bx, by, pmv[0][s][0], pmv[0][s][1], avg);
        } else if (motion_type == kMcField) {
          // Each field of the macroblock is predicted apart, 8 rows high. Rows and vertical
          // vectors are halved because pmv is kept in frame units.
          for (int r = 0; r < 2; r++)
            predict(pd, ref, mvfs[r][s], cur, r, true, 16, 8, bx, by >> 1, pmv[r][s][0], pmv[r][s][1] >> 1, avg);
        } else if (motion_type == kMcDual && s == 0) {
          int dmv_v[2][2];
          dual_prime(pmv[0][0][0], pmv[0][0][1] >> 1, dmv_v);
          const int vx = pmv[0][0][0], vy = pmv[0][0][1] >> 1;
          // For each destination field the same-parity prediction is written first and the
          // opposite-parity one averaged onto it, so the order within a pair matters.
          predict(pd, ref, 0, cur, 0, true, 16, 8, bx, by >> 1, vx, vy, false);
          predict(pd, ref, 1, cur, 0, true, 16, 8, bx, by >> 1, dmv_v[0][0], dmv_v[0][1], true);
          predict(pd, ref, 1, cur, 1, true, 16, 8, bx, by >> 1, vx, vy, false);
          predict(pd, ref, 0, cur, 1, true, 16, 8, bx, by >> 1, dmv_v[1][0], dmv_v[1][1], true);
        } else {
          fault = true;
          return;
        }
      } else {
        // In the second field of a P picture the other field of this frame
        // is a reference: it is read from the current frame.
        auto field_ref = [&](int sel) -> const mpvd_frame& {
          // The same-parity field of the current frame is the one being drawn, so it is still
          // taken from the earlier reference.
          if (s == 0 && pd->picture_coding_type == 2 && pd->second_field && sel != parity) return cur;
          return ref;
        };
        if (motion_type == kMcField) {
          predict(pd, field_ref(mvfs[0][s]), mvfs[0][s], cur, parity, true, 16, 16, bx, by, pmv[0][s][0],
                  pmv[0][s][1], avg);
        } else if (motion_type == kMc16x8) {
          for (int r = 0; r < 2; r++)
            predict(pd, field_ref(mvfs[r][s]), mvfs[r][s], cur, parity, true, 16, 8, bx, by + 8 * r, pmv[r][s][0],
                    pmv[r][s][1], avg);
        } else if (motion_type == kMcDual && s == 0) {
          int dmv_v[2][2];
          dual_prime(pmv[0][0][0], pmv[0][0][1], dmv_v);
          predict(pd, ref, parity, cur, parity, true, 16, 16, bx, by, pmv[0][0][0], pmv[0][0][1], false);
          const mpvd_frame& opp = pd->second_field ? cur : ref;
          predict(pd, opp, !parity, cur, parity, true, 16, 16, bx, by, dmv_v[0][0], dmv_v[0][1], true);
        } else {
          fault = true;
          return;
        }
      }
      // A backward prediction after a forward one is averaged with it; on its own it is stored as
      // it is.
      avg = true;
    }
  }

  // 13818-2 clause 7.6.3.6: the vectors of the opposite-parity predictions.
  void dual_prime(int mvx, int mvy, int out[2][2]) const {
    // Halves v * m with halves rounded away from zero: for m = 1, 3 gives 2 and -3 gives -2.
    auto scaled = [](int v, int m) { return (v * m + (v > 0)) >> 1; };
    if (frame_pic) {
      // The multiplier is the distance in fields to the opposite-parity reference, against 2 for
      // the same parity. With the top field first, the top field is 1 field from the reference's
      // bottom field and the bottom field is 3 from its top.
      const int m0 = pd->top_field_first ? 1 : 3, m1 = pd->top_field_first ? 3 : 1;
      out[0][0] = scaled(mvx, m0) + dmvector[0];
      out[0][1] = scaled(mvy, m0) + dmvector[1] - 1;
      out[1][0] = scaled(mvx, m1) + dmvector[0];
      out[1][1] = scaled(mvy, m1) + dmvector[1] + 1;
    } else {
      out[0][0] = scaled(mvx, 1) + dmvector[0];
      out[0][1] = scaled(mvy, 1) + dmvector[1] + (parity ? 1 : -1);
    }
  }

  // Residual (or, intra, the samples themselves) added with clipping.
  static void add_block(uint8_t* dst, int stride, const int16_t* res, bool intra) {
    const __m128i zero = _mm_setzero_si128();
    for (int r = 0; r < 8; r++) {
      uint8_t* d = dst + std::ptrdiff_t(r) * stride;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + r * 8));
      if (!intra) {
        const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(d)), zero);
        // The saturating sum keeps a large residual positive: 32767 plus a sample would otherwise
        // wrap negative and pack to 0 instead of 255.
        v = _mm_adds_epi16(v, p);
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(v, v));
    }
  }

  void reconstruct() {
    const bool intra = mb_type & kIntra;
    if (!intra) {
      // The prediction goes straight into the picture, so it has to come before the residuals that
      // are added to it.
      predictions();
      if (fault) return;
    }
    const IdctFn idct = idct_routine();
    for (int i = 0; i < block_count; i++) {
      // Bit 11 stands for block 0, bit 10 for block 1 and so on; blocks not coded keep the bare
      // prediction.
      if (!(coded_mask & (1 << (11 - i)))) continue;
      uint8_t* dst;
      int stride;
      block_dest(i, &dst, &stride);
      alignas(32) int16_t res[64];
      idct(res, blocks[i]);
      std::memset(blocks[i], 0, sizeof blocks[i]);
      add_block(dst, stride, res, intra);
    }
  }

  // --------------------------------------------------------- macroblocks

  int mb_type_code() {
    const int pt = pd->picture_coding_type;
    int v = 0;
    if (!vlc_get(b, t.mb_type[pt - 1], &v)) fault = true;
    return v;
  }

  void zero_forward_for_p() {
    // Clears the predictors too, so the next macroblock's vectors are coded against zero.
    pmv[0][0][0] = pmv[0][0][1] = pmv[1][0][0] = pmv[1][0][1] = 0;
    set_motion_modes(frame_pic ? kMcFrame : kMcField);
    mvfs[0][0] = parity;
  }

  void coded_macroblock() {
    const bool mpeg2 = pd->mpeg2;
    mb_type = mb_type_code();
    if (fault) return;
    const bool intra = mb_type & kIntra;
    int mt = 0;
    if (mb_type & (kForward | kBackward)) {
      if (mpeg2) {
        // With frame_pred_frame_dct set the stream omits the motion type, and reading it would put
        // the parser two bits out.
        mt = frame_pic && pd->frame_pred_frame_dct ? kMcFrame : int(b.get(2));
        if (mt == 0) {
          fault = true;
          return;
        }
      } else {
        mt = kMcFrame;
      }
    } else if (intra && pd->concealment_motion_vectors && mpeg2) {
      // Concealment vectors have no motion type in the stream; this picks the mode with one vector
      // so that vectors() reads the right bits.
      mt = frame_pic ? kMcFrame : kMcField;
    }
    set_motion_modes(mt);
    dct_type = 0;
    if (mpeg2 && frame_pic && !pd->frame_pred_frame_dct && (mb_type & (kIntra | kPattern))) dct_type = int(b.get(1));
    if (mb_type & kQuant) {
      qscale_code = int(b.get(5));
      if (!qscale_code) {
        fault = true;
        return;
      }
    }
    if (intra) {
      if (mpeg2 && pd->concealment_motion_vectors) {
        vectors(0, pd->f_code[0][0] - 1, pd->f_code[0][1] - 1);
        // The marker bit behind the concealment vectors.
        b.skip(1);
      } else {
        std::memset(pmv, 0, sizeof pmv);
      }
      for (int i = 0; i < block_count && !fault; i++) block(i, true);
      // Intra macroblocks have no pattern; the block_count limit in reconstruct() ignores the
      // surplus bits.
      coded_mask = 0xFFF;
    } else {
      if (mb_type & kForward) {
        if (mpeg2) {
          vectors(0, pd->f_code[0][0] - 1, pd->f_code[0][1] - 1);
        } else {
          const int r = pd->forward_f_code - 1;
          vector(pmv[0][0], r, r, pd->full_pel_forward_vector);
        }
      }
      if (mb_type & kBackward) {
        if (mpeg2) {
          dmv = 0;
          vectors(1, pd->f_code[1][0] - 1, pd->f_code[1][1] - 1);
        } else {
          const int r = pd->backward_f_code - 1;
          vector(pmv[0][1], r, r, pd->full_pel_backward_vector);
        }
      }
      if (fault) return;
      coded_mask = 0;
      if (mb_type & kPattern) {
        int cbp = 0;
        if (!vlc_get(b, t.cbp, &cbp)) {
          fault = true;
          return;
        }
        // The six coded bits fill bits 11 to 6. In 4:2:2 two more go to bits 5 and 4; in 4:4:4 six
        // more go to bits 5 to 0.
        coded_mask = cbp << 6;
        if (block_count > 6) coded_mask |= int(b.get(block_count - 6)) << (12 - block_count);
        for (int i = 0; i < block_count && !fault; i++)
          if (coded_mask & (1 << (11 - i))) block(i, false);
      }
      // DC prediction runs across consecutive intra macroblocks alone, so a non-intra one restarts
      // it.
      reset_dc();
      if (pd->picture_coding_type == 2 && !(mb_type & kForward)) zero_forward_for_p();
    }
    if (!mpeg2 && pd->picture_coding_type == 4) b.skip(1);  // end_of_macroblock
    // Tested after the last read, so a macroblock cut off by the end of the data is not drawn.
    if (b.overrun()) fault = true;
    if (!fault) reconstruct();
    else clear_blocks();
  }

  // Blocks stay zero between macroblocks: reconstruct clears the ones it
  // used; an abandoned macroblock clears them all.
  void clear_blocks() { std::memset(blocks, 0, sizeof(int16_t) * 64 * size_t(block_count)); }

  // 13818-2 clause 7.6.6: a skipped macroblock is predicted as a frame
  // macroblock in a frame picture and as a field macroblock from the same
  // parity in a field picture, whatever the previous macroblock's motion
  // type; a B macroblock keeps the previous one's vectors and directions.
  void skipped_macroblock() {
    reset_dc();
    if (pd->picture_coding_type == 2) {
      zero_forward_for_p();
      mb_type = kForward;
    } else if (mb_type & kIntra) {
      fault = true;  // a B macroblock cannot be skipped after an intra one
      return;
    }
    set_motion_modes(frame_pic ? kMcFrame : kMcField);
    if (!frame_pic) mvfs[0][0] = mvfs[0][1] = parity;
    // The direction bits stay, so a run of skipped B macroblocks repeats the same prediction.
    mb_type &= ~(kIntra | kPattern | kQuant);
    coded_mask = 0;
    reconstruct();
  }

  // The increment, with escapes (33 each) and MPEG-1 stuffing; 0 on error.
  int address_increment() {
    int inc = 0;
    for (;;) {
      int v = 0;
      if (!vlc_get(b, t.mba, &v)) return 0;
      if (v == 35) continue;  // stuffing
      if (v == 34) {
        // Two escapes and then a 5 give 33 + 33 + 5 = 71.
        inc += 33;
        continue;
      }
      return inc + v;
    }
  }

  // One slice from behind its start code; c the code's last byte.
  void decode(int c) {
    fault = false;
    int ext = 0;
    // The start code alone can't number the rows of pictures above 2800 lines, so 3 more bits
    // extend it: ext 1 with c 1 is row 128.
    if (pd->mpeg2 && pd->coded_height > 2800) ext = int(b.get(3));
    qscale_code = int(b.get(5));
    if (!qscale_code) return;
    if (b.peek(1)) {
      // The flag and 8 bits, after which the loop takes further bytes, each announced by a 1 bit,
      // and the closing 0.
      b.skip(9);
      while (b.get(1)) b.skip(8);
    } else {
      b.skip(1);
    }
    const int inc = address_increment();
    if (!inc) return;
    mb_row = ext * 128 + c - 1;
    // The first increment gives the starting column; it doesn't stand for skipped macroblocks.
    mb_col = inc - 1;
    mba = mb_row * mb_width + mb_col;
    if (mb_col >= mb_width || mba >= mba_max) return;
    reset_dc();
    std::memset(pmv, 0, sizeof pmv);
    mb_type = 0;
    // Macroblocks up to and including the next coded one: an increment of 3 means two skipped and
    // then one coded.
    int left = 1;
    for (;;) {
      if (left > 1) skipped_macroblock();
      else coded_macroblock();
      if (fault) return;
      mba++;
      left--;
      if (++mb_col == mb_width) {
        mb_col = 0;
        mb_row++;
      }
      if (left == 0) {
        // 23 zero bits can't begin a macroblock; they lead into the next start code.
        if (b.peek(23) == 0 || b.overrun()) return;
        left = address_increment();
        // Refuses an increment whose coded macroblock would lie past the picture, before the
        // skipped ones are drawn.
        if (!left || mba + left - 1 >= mba_max) return;
      }
    }
  }
};

}  // namespace
}  // namespace zel::mpeg2

// Decodes the run of slices from p and returns the first start code that is not a slice's, or end
// if there is none. An empty range or a null p or pd returns p unchanged.
extern "C" const uint8_t* mpv_rend_pic(const uint8_t* p, const uint8_t* end, mpg2picdec* pd) {
  using namespace zel::mpeg2;
  if (!p || !pd || p >= end) return p;
  Bits b(p, end);
  // Holds the picture's settings and decodes nothing itself.
  Slice s(b, pd);
  s.frame_pic = pd->picture_structure == 3;
  s.parity = pd->picture_structure == 2 ? 1 : 0;
  s.mb_width = pd->coded_width / 16;
  // A field has half the frame's rows: only whole macroblock rows of it are
  // decoded, so no macroblock reaches below the frame.
  s.mba_max = s.mb_width * (pd->coded_height / (s.frame_pic ? 16 : 32));
  s.block_count = pd->chroma_format == 1 ? 6 : pd->chroma_format == 2 ? 8 : 12;
  // Maps the 5-bit code to its step size: the code itself in MPEG-1, and in MPEG-2 a table or
  // twice the code.
  for (int i = 0; i < 32; i++)
    s.qscale[i] = !pd->mpeg2 ? i : pd->q_scale_type ? kNonLinearQscale[i] : 2 * i;
  const uint8_t* at = p;
  for (;;) {
    // Next start code from `at`.
    const uint8_t* q = at;
    while (q + 3 < end && !(q[0] == 0 && q[1] == 0 && q[2] == 1)) q++;
    if (q + 3 >= end) return end;
    const int c = q[3];
    if (c < 1 || c > 0xAF) return q;
    Bits sb(q + 4, end);
    Slice one(sb, pd);
    // The slice keeps the picture's settings; its own state starts fresh.
    one.frame_pic = s.frame_pic;
    one.parity = s.parity;
    one.mb_width = s.mb_width;
    one.mba_max = s.mba_max;
    one.block_count = s.block_count;
    std::memcpy(one.qscale, s.qscale, sizeof s.qscale);
    one.decode(c);
    // The search resumes right behind this start code, not where decoding stopped, so after a
    // damaged slice it picks up at the next one.
    at = q + 4;
  }
}
