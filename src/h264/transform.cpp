// H.264 inverse transforms and dequantisation factors.
// Pixel kernels: let the compiler unroll and vectorise their fixed-size loops.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "h264/transform.h"

#include <array>

namespace {

// Positions fall into three classes by the parity of column and row: both even, mixed, both odd.
// Each class has its own base factor, doubled for every 6 steps of qp. For qp 28, k 5 (column 1,
// row 1), the class is 2, so the entry is 25 << 4 = 400. The largest entry, 23 << 8 = 5888 at qp
// 51, still fits int16_t.
constexpr std::array<std::array<int16_t, 16>, 52> make_dequant() {
  constexpr int v[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
  std::array<std::array<int16_t, 16>, 52> t{};
  for (int qp = 0; qp < 52; qp++)
    for (int k = 0; k < 16; k++) {
      int col = k & 3, row = k >> 2;
      int cls = ((col & 1) == 0 && (row & 1) == 0) ? 0 : ((col & 1) && (row & 1)) ? 2 : 1;
      t[qp][k] = int16_t(v[qp % 6][cls] << (qp / 6));
    }
  return t;
}
constexpr auto kDequant = make_dequant();

inline uint8_t clip_u8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

extern "C" {

const int16_t dequant_coef[52][16] = {
#define R(q) {kDequant[q][0], kDequant[q][1], kDequant[q][2], kDequant[q][3], kDequant[q][4], kDequant[q][5], \
              kDequant[q][6], kDequant[q][7], kDequant[q][8], kDequant[q][9], kDequant[q][10], kDequant[q][11], \
              kDequant[q][12], kDequant[q][13], kDequant[q][14], kDequant[q][15]}
    R(0),  R(1),  R(2),  R(3),  R(4),  R(5),  R(6),  R(7),  R(8),  R(9),  R(10), R(11), R(12),
    R(13), R(14), R(15), R(16), R(17), R(18), R(19), R(20), R(21), R(22), R(23), R(24), R(25),
    R(26), R(27), R(28), R(29), R(30), R(31), R(32), R(33), R(34), R(35), R(36), R(37), R(38),
    R(39), R(40), R(41), R(42), R(43), R(44), R(45), R(46), R(47), R(48), R(49), R(50), R(51),
#undef R
};

// The row pass writes back into c, cut to 16 bits, and the column pass reads it from there. With
// only c[0] = 64, the first row becomes four 64s and every sample gains (64 + 32) >> 6 = 1.
void h264d_trans4x4_add_c(uint8_t* dst, const uint8_t*, int16_t* c, int stride) {
  for (int r = 0; r < 4; r++) {
    int16_t* d = c + 4 * r;
    int e = d[0] + d[2], f = d[0] - d[2];
    // The shifts round down (-3 >> 1 is -2), so halving must come before the sum to keep results
    // exact.
    int g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
    d[0] = int16_t(e + h);
    d[1] = int16_t(f + g);
    d[2] = int16_t(f - g);
    d[3] = int16_t(e - h);
  }
  for (int q = 0; q < 4; q++) {
    int d0 = c[q], d1 = c[4 + q], d2 = c[8 + q], d3 = c[12 + q];
    int e = d0 + d2, f = d0 - d2;
    int g = (d1 >> 1) - d3, h = d1 + (d3 >> 1);
    uint8_t* p = dst + q;
    p[0] = clip_u8(p[0] + ((e + h + 32) >> 6));
    p[stride] = clip_u8(p[stride] + ((f + g + 32) >> 6));
    p[2 * stride] = clip_u8(p[2 * stride] + ((f - g + 32) >> 6));
    p[3 * stride] = clip_u8(p[3 * stride] + ((e - h + 32) >> 6));
  }
}

void h264d_trans4x4_add2_c(uint8_t* dst, int16_t* c, int stride) {
  h264d_trans4x4_add_c(dst, nullptr, c, stride);
  h264d_trans4x4_add_c(dst + 4, nullptr, c + 16, stride);
}

int16_t* h264d_chroma_inv2x2_tran(int16_t* dc, int a) {
  // All four are read first because the results overwrite the same slots.
  int c0 = dc[0], c1 = dc[16], c2 = dc[32], c3 = dc[48];
  // Scaling precedes the shift to keep the low bit: sum 3 with factor 11 gives 33 >> 1 = 16.
  dc[0] = int16_t((a * (c0 + c1 + c2 + c3)) >> 1);
  dc[16] = int16_t((a * (c0 - c1 + c2 - c3)) >> 1);
  dc[32] = int16_t((a * (c0 + c1 - c2 - c3)) >> 1);
  dc[48] = int16_t((a * (c0 - c1 - c2 + c3)) >> 1);
  return dc;
}

}  // extern "C"

namespace zel::h264 {

void luma_dc_transform(int16_t cof[][16], int qp) {
  // A full copy is needed, as input and output orders differ: cof[2] supplies row 1, column 0 but
  // receives row 0, column 2.
  int m[4][4];
  for (int r = 0; r < 4; r++)
    for (int q = 0; q < 4; q++) m[r][q] = cof[blk_index(q, r)][0];
  int t[4][4];
  for (int r = 0; r < 4; r++) {  // rows: m * H
    int a = m[r][0] + m[r][1], b = m[r][0] - m[r][1], c = m[r][2] + m[r][3], d = m[r][2] - m[r][3];
    t[r][0] = a + c;
    t[r][1] = a - c;
    // Outputs run by rising number of sign changes: ++++, ++--, +--+, +-+-.
    t[r][2] = b - d;
    t[r][3] = b + d;
  }
  const int f = dequant_coef[qp][0];
  for (int q = 0; q < 4; q++) {  // columns: H * t
    int a = t[0][q] + t[1][q], b = t[0][q] - t[1][q], c = t[2][q] + t[3][q], d = t[2][q] - t[3][q];
    int out[4] = {a + c, a - c, b - d, b + d};
    // Adding 2 rounds to nearest: 3 * 10 gives 32 >> 2 = 8. Only slot 0 of each block is written.
    for (int i = 0; i < 4; i++) cof[4 * i + q][0] = int16_t((out[i] * f + 2) >> 2);
  }
}

}  // namespace zel::h264
