// H.264 intra prediction (8-bit samples, 4:2:0).
// Pixel kernels: let the compiler unroll and vectorise their fixed-size loops.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "h264/intrapred.h"

#include <cstring>

namespace zel::h264 {
namespace {

// Predicts a block from the reconstructed samples above and to the left of it, with one small
// function per mode. The functions share one calling form per block kind, and
// fill_intra_pred_tables puts them into slots. The slot functions at the end turn a transmitted
// mode and the availability of the two sides into a slot number, replacing DC by a variant that
// needs fewer neighbours or reporting -1. A caller therefore asks for the slot first and calls
// through the table only when it is not negative, because the predictors do not check availability
// themselves.
inline uint8_t clip_u8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The value must already fit in a byte, since memset keeps just the low eight bits; the callers
// pass rounded averages of samples or 128.
inline void fill_rows(uint8_t* dst, int stride, int w, int h, int v) {
  for (int y = 0; y < h; y++) std::memset(dst + y * stride, v, size_t(w));
}

// ---- 16x16 -------------------------------------------------------------
void i16_vertical(uint8_t* s, uint8_t* d, int st) {
  uint8_t top[16];
  std::memcpy(top, s - st, 16);
  for (int y = 0; y < 16; y++) std::memcpy(d + y * st, top, 16);
}
void i16_horizontal(uint8_t* s, uint8_t* d, int st) {
  for (int y = 0; y < 16; y++) std::memset(d + y * st, s[y * st - 1], 16);
}
int sum_top(const uint8_t* s, int st, int n) {
  int t = 0;
  for (int x = 0; x < n; x++) t += s[x - st];
  return t;
}
int sum_left(const uint8_t* s, int st, int n) {
  int t = 0;
  for (int y = 0; y < n; y++) t += s[y * st - 1];
  return t;
}
void i16_dc(uint8_t* s, uint8_t* d, int st) {
  // Half of the divisor is added for rounding: 32 neighbours of 100 give (3200 + 16) >> 5 = 100.
  // The one-sided variants sum 16 samples, hence +8 and >> 4.
  fill_rows(d, st, 16, 16, (sum_top(s, st, 16) + sum_left(s, st, 16) + 16) >> 5);
}
void i16_dc_left(uint8_t* s, uint8_t* d, int st) { fill_rows(d, st, 16, 16, (sum_left(s, st, 16) + 8) >> 4); }
void i16_dc_top(uint8_t* s, uint8_t* d, int st) { fill_rows(d, st, 16, 16, (sum_top(s, st, 16) + 8) >> 4); }
void i16_dc_128(uint8_t*, uint8_t* d, int st) { fill_rows(d, st, 16, 16, 128); }

// Fits a sloped plane to the edges. H and V are weighted differences mirrored around the middle of
// the top row and left column, b and c the slopes per sample in 1/32 units. The edges are read
// before the first write, so source and destination may be the same block.
template <int N>
void plane(uint8_t* s, uint8_t* d, int st) {
  // N = 16 (luma) or 8 (chroma 4:2:0).
  constexpr int half = N / 2;
  auto top = [&](int x) { return int(s[x - st]); };        // p[x, -1], x >= -1
  auto left = [&](int y) { return int(s[y * st - 1]); };   // p[-1, y], y >= -1
  int H = 0, V = 0;
  for (int i = 0; i < half; i++) {
    // In the last round half - 2 - i is -1, so both sums read the top-left corner sample, which
    // must be available too.
    H += (i + 1) * (top(half + i) - top(half - 2 - i));
    V += (i + 1) * (left(half + i) - left(half - 2 - i));
  }
  int a = 16 * (left(N - 1) + top(N - 1));
  int b, c;
  // The factors make both sizes yield the same scale. An edge rising by 1 per sample gives H = 408
  // for N = 16 and 60 for N = 8; (5 * 408 + 32) >> 6 and (34 * 60 + 32) >> 6 are both 32, one full
  // step after the final >> 5.
  if (N == 16) {
    b = (5 * H + 32) >> 6;
    c = (5 * V + 32) >> 6;
  } else {
    b = (34 * H + 32) >> 6;
    c = (34 * V + 32) >> 6;
  }
  for (int y = 0; y < N; y++) {
    // The plane is anchored at column and row half - 1, so the row starts half - 1 steps to the
    // left; 16 rounds the later >> 5. Results can leave 0..255, hence the clip.
    int v = a + c * (y - (half - 1)) - b * (half - 1) + 16;
    for (int x = 0; x < N; x++, v += b) d[y * st + x] = clip_u8(v >> 5);
  }
}

// ---- chroma 8x8 ----------------------------------------------------------
void c_dc(uint8_t* s, uint8_t* d, int st) {
  int t0 = 0, t1 = 0, l0 = 0, l1 = 0;
  for (int i = 0; i < 4; i++) {
    t0 += s[i - st];
    t1 += s[4 + i - st];
    l0 += s[i * st - 1];
    l1 += s[(4 + i) * st - 1];
  }
  // The two quadrants on the main diagonal average both edges. The top-right one uses just the
  // samples above it and the bottom-left one just those to its left, even though both sides are
  // available.
  fill_rows(d, st, 4, 4, (t0 + l0 + 4) >> 3);
  fill_rows(d + 4, st, 4, 4, (t1 + 2) >> 2);
  fill_rows(d + 4 * st, st, 4, 4, (l1 + 2) >> 2);
  fill_rows(d + 4 * st + 4, st, 4, 4, (t1 + l1 + 4) >> 3);
}
void c_dc_left(uint8_t* s, uint8_t* d, int st) {
  int l0 = 0, l1 = 0;
  for (int i = 0; i < 4; i++) {
    l0 += s[i * st - 1];
    l1 += s[(4 + i) * st - 1];
  }
  // The upper and lower halves keep separate averages, so this is not one DC value for the whole
  // 8x8 block.
  fill_rows(d, st, 8, 4, (l0 + 2) >> 2);
  fill_rows(d + 4 * st, st, 8, 4, (l1 + 2) >> 2);
}
void c_dc_top(uint8_t* s, uint8_t* d, int st) {
  int t0 = 0, t1 = 0;
  for (int i = 0; i < 4; i++) {
    t0 += s[i - st];
    t1 += s[4 + i - st];
  }
  fill_rows(d, st, 4, 8, (t0 + 2) >> 2);
  fill_rows(d + 4, st, 4, 8, (t1 + 2) >> 2);
}
void c_dc_128(uint8_t*, uint8_t* d, int st) { fill_rows(d, st, 8, 8, 128); }
void c_horizontal(uint8_t* s, uint8_t* d, int st) {
  for (int y = 0; y < 8; y++) std::memset(d + y * st, s[y * st - 1], 8);
}
void c_vertical(uint8_t* s, uint8_t* d, int st) {
  uint8_t top[8];
  std::memcpy(top, s - st, 8);
  for (int y = 0; y < 8; y++) std::memcpy(d + y * st, top, 8);
}

// ---- 4x4 ----------------------------------------------------------------
// Edge samples: e[3 - y] = p[-1, y] (y = 0..3), e[4] = p[-1, -1],
// e[5 + x] = p[x, -1] (x = 0..7, 4..7 from the top-right source).
struct Edge4 {
  int e[13];
  // Without need_left, e[0..3] stay unset, so a predictor that passes false must keep to the top
  // samples. The eight top samples are read in any case.
  Edge4(const uint8_t* s, const uint8_t* tr, int st, bool need_left, bool need_tl) {
    for (int x = 0; x < 4; x++) e[5 + x] = s[x - st];
    for (int x = 0; x < 4; x++) e[9 + x] = tr[x];
    if (need_left)
      for (int y = 0; y < 4; y++) e[3 - y] = s[y * st - 1];
    e[4] = need_tl ? s[-st - 1] : 0;
  }
  int top(int x) const { return e[5 + x]; }
  int left(int y) const { return e[3 - y]; }
};
inline int f3(int a, int b, int c) { return (a + 2 * b + c + 2) >> 2; }
inline int f2(int a, int b) { return (a + b + 1) >> 1; }

void i4_vertical(uint8_t* s, const uint8_t*, uint8_t* d, int st) {
  uint32_t w;
  std::memcpy(&w, s - st, 4);
  for (int y = 0; y < 4; y++) std::memcpy(d + y * st, &w, 4);
}
void i4_horizontal(uint8_t* s, const uint8_t*, uint8_t* d, int st) {
  for (int y = 0; y < 4; y++) std::memset(d + y * st, s[y * st - 1], 4);
}
void i4_dc(uint8_t* s, const uint8_t*, uint8_t* d, int st) {
  fill_rows(d, st, 4, 4, (sum_top(s, st, 4) + sum_left(s, st, 4) + 4) >> 3);
}
void i4_dc_left(uint8_t* s, const uint8_t*, uint8_t* d, int st) { fill_rows(d, st, 4, 4, (sum_left(s, st, 4) + 2) >> 2); }
void i4_dc_top(uint8_t* s, const uint8_t*, uint8_t* d, int st) { fill_rows(d, st, 4, 4, (sum_top(s, st, 4) + 2) >> 2); }
void i4_dc_128(uint8_t*, const uint8_t*, uint8_t* d, int st) { fill_rows(d, st, 4, 4, 128); }

// The top-right samples come through tr, apart from the row above the block, so the caller can
// supply them from elsewhere.
void i4_ddl(uint8_t* s, const uint8_t* tr, uint8_t* d, int st) {
  Edge4 E(s, tr, st, false, false);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      d[y * st + x] = uint8_t(x == 3 && y == 3 ? (E.top(6) + 3 * E.top(7) + 2) >> 2
                                               : f3(E.top(x + y), E.top(x + y + 1), E.top(x + y + 2)));
}
void i4_ddr(uint8_t* s, const uint8_t* tr, uint8_t* d, int st) {
  Edge4 E(s, tr, st, true, true);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // Samples on one down-right diagonal share k, from -3 to 3, so the filter slides over
      // e[0..8] and runs from left edge to top edge through the corner without a special case.
      int k = x - y;
      d[y * st + x] = uint8_t(f3(E.e[3 + k], E.e[4 + k], E.e[5 + k]));
    }
}
// p[x, y] with x or y equal to -1, through the edge array.
inline int P(const Edge4& E, int x, int y) { return y < 0 ? E.e[5 + x] : E.e[3 - y]; }
void i4_vr(uint8_t* s, const uint8_t* tr, uint8_t* d, int st) {
  Edge4 E(s, tr, st, true, true);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // z tells the cases apart: even values average two top samples, odd ones filter three, -1
      // straddles the corner and lower values use the left edge. For x = 1, y = 2, z is 0 and the
      // result averages the corner and p[0, -1].
      int z = 2 * x - y, v;
      if (z >= 0 && (z & 1) == 0) v = f2(P(E, x - (y >> 1) - 1, -1), P(E, x - (y >> 1), -1));
      else if (z >= 0) v = f3(P(E, x - (y >> 1) - 2, -1), P(E, x - (y >> 1) - 1, -1), P(E, x - (y >> 1), -1));
      else if (z == -1) v = f3(P(E, -1, 0), P(E, -1, -1), P(E, 0, -1));
      else v = f3(P(E, -1, y - 1), P(E, -1, y - 2), P(E, -1, y - 3));
      d[y * st + x] = uint8_t(v);
    }
}
void i4_hd(uint8_t* s, const uint8_t* tr, uint8_t* d, int st) {
  Edge4 E(s, tr, st, true, true);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // The mirror image of i4_vr with the roles of x and y exchanged: z below -1 occurs in row 0
      // at x = 2 and 3, where the top edge is filtered.
      int z = 2 * y - x, v;
      if (z >= 0 && (z & 1) == 0) v = f2(P(E, -1, y - (x >> 1) - 1), P(E, -1, y - (x >> 1)));
      else if (z >= 0) v = f3(P(E, -1, y - (x >> 1) - 2), P(E, -1, y - (x >> 1) - 1), P(E, -1, y - (x >> 1)));
      else if (z == -1) v = f3(P(E, -1, 0), P(E, -1, -1), P(E, 0, -1));
      else v = f3(P(E, x - 1, -1), P(E, x - 2, -1), P(E, x - 3, -1));
      d[y * st + x] = uint8_t(v);
    }
}
void i4_vl(uint8_t* s, const uint8_t* tr, uint8_t* d, int st) {
  Edge4 E(s, tr, st, false, false);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // Each pair of rows moves one sample along the top edge. The largest index is i + 2 = 6, at
      // x = 3, y = 3, so top(7) is not used.
      int i = x + (y >> 1);
      d[y * st + x] = uint8_t((y & 1) ? f3(E.top(i), E.top(i + 1), E.top(i + 2)) : f2(E.top(i), E.top(i + 1)));
    }
}
void i4_hu(uint8_t* s, const uint8_t*, uint8_t* d, int st) {
  int l[4];
  for (int y = 0; y < 4; y++) l[y] = s[y * st - 1];
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) {
      // Positions past the lower end of the left edge have nothing to interpolate: z = 5 weights
      // l[3] three times and larger z copies it. This keeps i + 2 within 3 in the filtered case.
      int z = x + 2 * y, i = y + (x >> 1), v;
      if (z > 5) v = l[3];
      else if (z == 5) v = (l[2] + 3 * l[3] + 2) >> 2;
      else if (z & 1) v = f3(l[i], l[i + 1], l[i + 2]);
      else v = f2(l[i], l[i + 1]);
      d[y * st + x] = uint8_t(v);
    }
}

// Remap tables: the top-missing remap of each mode, then the left-missing
// remap of that slot.
constexpr int8_t k4TopMissing[9] = {-1, 1, 9, -1, -1, -1, -1, -1, 8};
// Indexed by the slot left after the top remap, not by the mode, so it also has entries for the DC
// replacements.
constexpr int8_t k4LeftMissing[12] = {0, -1, 10, 3, -1, -1, -1, 7, -1, 11, -1, -1};
constexpr int8_t k16TopMissing[4] = {-1, 1, 4, -1};
constexpr int8_t k16LeftMissing[7] = {0, -1, 5, -1, 6, -1, -1};
constexpr int8_t kCTopMissing[4] = {4, 1, -1, -1};
constexpr int8_t kCLeftMissing[7] = {5, -1, 2, -1, 6, -1, -1};

// The order matters: with both sides missing, 4x4 mode 2 becomes slot 9 through the top table and
// then slot 11, the constant 128. Horizontal keeps its slot without a top but yields -1 without a
// left side.
int remap(int mode, int nmodes, bool top, bool left, const int8_t* topmiss, const int8_t* leftmiss) {
  if (mode < 0 || mode >= nmodes) return -1;
  int slot = mode;
  if (!top) slot = topmiss[mode];
  if (slot < 0) return -1;
  if (!left) slot = leftmiss[slot];
  return slot;
}

}  // namespace

// Slot numbers are the transmitted modes first, then the DC variants. The remap tables hold these
// same numbers, so a routine cannot move without changing them as well.
void fill_intra_pred_tables(IntraPredTables* t) {
  t->intra16_pred[0] = i16_vertical;
  t->intra16_pred[1] = i16_horizontal;
  t->intra16_pred[2] = i16_dc;
  t->intra16_pred[3] = plane<16>;
  t->intra16_pred[4] = i16_dc_left;
  t->intra16_pred[5] = i16_dc_top;
  t->intra16_pred[6] = i16_dc_128;
  t->intra4_pred[0] = i4_vertical;
  t->intra4_pred[1] = i4_horizontal;
  t->intra4_pred[2] = i4_dc;
  t->intra4_pred[3] = i4_ddl;
  t->intra4_pred[4] = i4_ddr;
  t->intra4_pred[5] = i4_vr;
  t->intra4_pred[6] = i4_hd;
  t->intra4_pred[7] = i4_vl;
  t->intra4_pred[8] = i4_hu;
  t->intra4_pred[9] = i4_dc_left;
  t->intra4_pred[10] = i4_dc_top;
  t->intra4_pred[11] = i4_dc_128;
  t->intra_chroma_pred[0] = c_dc;
  t->intra_chroma_pred[1] = c_horizontal;
  t->intra_chroma_pred[2] = c_vertical;
  t->intra_chroma_pred[3] = plane<8>;
  t->intra_chroma_pred[4] = c_dc_left;
  t->intra_chroma_pred[5] = c_dc_top;
  t->intra_chroma_pred[6] = c_dc_128;
}

int intra16_slot(int mode, bool top, bool left) { return remap(mode, 4, top, left, k16TopMissing, k16LeftMissing); }
int intra4_slot(int mode, bool top, bool left) { return remap(mode, 9, top, left, k4TopMissing, k4LeftMissing); }
int chroma_slot(int mode, bool top, bool left) { return remap(mode, 4, top, left, kCTopMissing, kCLeftMissing); }

}  // namespace zel::h264
