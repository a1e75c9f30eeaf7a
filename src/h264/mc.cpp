// H.264 fractional-sample interpolation (8-bit samples, 4:2:0 chroma).
//
// Every routine is an instance of one template over its block size, its
// fractional position and its mode, so each table slot holds its own routine
// and the loops have constant bounds the compiler can unroll and vectorise.
// Pixel kernels: let the compiler unroll and vectorise their fixed-size loops.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "h264/mc.h"

#include "h264/dsp.h"
#include "h264/mc_compose.h"

#include <cstring>

namespace zel::h264 {
namespace {

// Fills the motion compensation tables with one routine per block shape, fractional position and
// store mode. Callers enter through fill_mc_tables, which installs the portable routines first and
// then lets the SSE2 and AVX2 fillers run over the same tables where allowed. Luma routines hand
// the portable kernels to a shared composition template, while chroma routines do their bilinear
// weighting here. The plain routines fill the first half of each table and the averaging ones,
// which blend with what the destination already holds, the second.
inline uint8_t clip_u8(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// 6-tap sum over p[-2 * s] .. p[3 * s].
inline int tap6(const uint8_t* p, int s) {
  // The weights add up to 32, hence the later + 16 and >> 5. For 8-bit samples the sum lies
  // between -2550 and 10710, so it fits an int16_t.
  return p[-2 * s] - 5 * p[-s] + 20 * p[0] + 20 * p[s] - 5 * p[2 * s] + p[3 * s];
}
inline int tap6i(const int16_t* p, int s) {
  // Fed with first-pass sums, the result can go far beyond 16 bits, so it has to stay an int.
  return p[-2 * s] - 5 * p[-s] + 20 * p[0] + 20 * p[s] - 5 * p[2 * s] + p[3 * s];
}

// The portable half-sample kernels.
struct PortableKernels {
  // Horizontal half sample b at each position of a W x H block.
  template <int W, int H>
  static void half_h(uint8_t* out, const uint8_t* src, int stride) {
    // Reads two samples to the left of the block and three to the right, which must be readable.
    // The output is packed with W samples per row, not with the picture's stride.
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) out[y * W + x] = clip_u8((tap6(src + y * stride + x, 1) + 16) >> 5);
  }
  // Vertical half sample h.
  template <int W, int H>
  static void half_v(uint8_t* out, const uint8_t* src, int stride) {
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) out[y * W + x] = clip_u8((tap6(src + y * stride + x, stride) + 16) >> 5);
  }
  // Centre sample j: first pass along the rows (16-bit sums), second down
  // the columns.
  template <int W, int H>
  static void half_hv(uint8_t* out, const uint8_t* src, int stride) {
    // The column filter needs two rows above the block and three below, hence H + 5 rows; source
    // row -2 is kept as row 0.
    int16_t tmp[(H + 5) * W];
    for (int y = -2; y < H + 3; y++)
      for (int x = 0; x < W; x++) tmp[(y + 2) * W + x] = int16_t(tap6(src + y * stride + x, 1));
    // Rounding happens once, after both passes, whose gain is 32 * 32 = 1024. A flat area of 100
    // gives (102400 + 512) >> 10 = 100; rounding or clipping the first pass would change the
    // results.
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++) out[y * W + x] = clip_u8((tap6i(tmp + (y + 2) * W + x, W) + 512) >> 10);
  }
  template <int W, int H>
  static void avg_blk(uint8_t* a, const uint8_t* b) {
    // Halves round up: 10 and 11 give 11. Both blocks are packed, so one loop covers all rows.
    for (int i = 0; i < W * H; i++) a[i] = uint8_t((a[i] + b[i] + 1) >> 1);
  }
  // Moves a packed block into the picture. With AVG the destination must already hold the first
  // prediction, since it is read as well as written.
  template <int W, int H, bool AVG>
  static void store(uint8_t* dst, const uint8_t* p, int stride) {
    for (int y = 0; y < H; y++) {
      uint8_t* d = dst + y * stride;
      if constexpr (AVG) {
        for (int x = 0; x < W; x++) d[x] = uint8_t((d[x] + p[y * W + x] + 1) >> 1);
      } else {
        std::memcpy(d, p + y * W, W);
      }
    }
  }
};

template <int W, int H, int XF, int YF, bool AVG>
void mc_luma(uint8_t* dst, const uint8_t* src, int stride) {
  mc_luma_compose<PortableKernels, W, H, XF, YF, AVG>(dst, src, stride);
}

// Chroma class: 0 copy, 1 x only, 2 y only, 3 both.
template <int W, int H, int CLS, bool AVG>
void mc_chroma(uint8_t* dst, const uint8_t* src, int dx, int dy, int stride) {
  // Without a fraction or averaging, whole rows can be copied and the weights are not needed.
  if constexpr (CLS == 0 && !AVG) {
    for (int y = 0; y < H; y++) std::memcpy(dst + y * stride, src + y * stride, W);
    return;
  }
  for (int y = 0; y < H; y++) {
    const uint8_t* s = src + y * stride;
    uint8_t* d = dst + y * stride;
    for (int x = 0; x < W; x++) {
      // The weights add up to 8 or 64, so no clipping is needed. With dx = 2, samples 10 and 20
      // give (60 + 40 + 4) >> 3 = 13. Classes 0 to 2 ignore the fractions they do not use, so the
      // class must match dx and dy; in return they avoid reading the extra column or row.
      int v;
      if constexpr (CLS == 0) v = s[x];
      else if constexpr (CLS == 1) v = ((8 - dx) * s[x] + dx * s[x + 1] + 4) >> 3;
      else if constexpr (CLS == 2) v = ((8 - dy) * s[x] + dy * s[x + stride] + 4) >> 3;
      else
        v = ((8 - dx) * (8 - dy) * s[x] + dx * (8 - dy) * s[x + 1] + (8 - dx) * dy * s[x + stride] +
             dx * dy * s[x + stride + 1] + 32) >> 6;
      if constexpr (AVG) d[x] = uint8_t((d[x] + v + 1) >> 1);
      else d[x] = uint8_t(v);
    }
  }
}

template <int W, int H, int CLS, bool AVG>
void mc_chroma_uv(uint8_t* du, uint8_t* dv, const uint8_t* su, const uint8_t* sv, int dx, int dy, int stride) {
  mc_chroma<W, H, CLS, AVG>(du, su, dx, dy, stride);
  mc_chroma<W, H, CLS, AVG>(dv, sv, dx, dy, stride);
}

template <int W, int H, bool AVG>
void fill_luma_shape(McLumaFn* t) {
  // The slot is YF * 4 + XF, so t[6] is XF = 2, YF = 1.
  t[0] = mc_luma<W, H, 0, 0, AVG>;  t[1] = mc_luma<W, H, 1, 0, AVG>;
  t[2] = mc_luma<W, H, 2, 0, AVG>;  t[3] = mc_luma<W, H, 3, 0, AVG>;
  t[4] = mc_luma<W, H, 0, 1, AVG>;  t[5] = mc_luma<W, H, 1, 1, AVG>;
  t[6] = mc_luma<W, H, 2, 1, AVG>;  t[7] = mc_luma<W, H, 3, 1, AVG>;
  t[8] = mc_luma<W, H, 0, 2, AVG>;  t[9] = mc_luma<W, H, 1, 2, AVG>;
  t[10] = mc_luma<W, H, 2, 2, AVG>; t[11] = mc_luma<W, H, 3, 2, AVG>;
  t[12] = mc_luma<W, H, 0, 3, AVG>; t[13] = mc_luma<W, H, 1, 3, AVG>;
  t[14] = mc_luma<W, H, 2, 3, AVG>; t[15] = mc_luma<W, H, 3, 3, AVG>;
}
template <int W, int H, bool AVG>
void fill_chroma_shape(McChromaFn* t, McChromaUvFn* uv) {
  t[0] = mc_chroma<W, H, 0, AVG>;
  t[1] = mc_chroma<W, H, 1, AVG>;
  t[2] = mc_chroma<W, H, 2, AVG>;
  t[3] = mc_chroma<W, H, 3, AVG>;
  uv[0] = mc_chroma_uv<W, H, 0, AVG>;
  uv[1] = mc_chroma_uv<W, H, 1, AVG>;
  uv[2] = mc_chroma_uv<W, H, 2, AVG>;
  uv[3] = mc_chroma_uv<W, H, 3, AVG>;
}
template <bool AVG>
void fill_mode(McTables* t) {
  // Seven shapes take 16 luma slots or 4 chroma slots each, so the averaging half starts at 112 or
  // 28. Averaged 8x8 luma at XF = 2, YF = 1 is slot 112 + 48 + 6 = 166.
  McLumaFn* l = t->mc_luma + (AVG ? 112 : 0);
  McChromaFn* c = t->mc_chroma + (AVG ? 28 : 0);
  McChromaUvFn* uv = t->mc_chroma_uv + (AVG ? 28 : 0);
  fill_luma_shape<4, 4, AVG>(l + 0);
  fill_luma_shape<8, 4, AVG>(l + 16);
  fill_luma_shape<4, 8, AVG>(l + 32);
  fill_luma_shape<8, 8, AVG>(l + 48);
  fill_luma_shape<16, 8, AVG>(l + 64);
  fill_luma_shape<8, 16, AVG>(l + 80);
  fill_luma_shape<16, 16, AVG>(l + 96);
  // Chroma shapes follow the luma order at half the size, so one shape number serves both tables.
  fill_chroma_shape<2, 2, AVG>(c + 0, uv + 0);
  fill_chroma_shape<4, 2, AVG>(c + 4, uv + 4);
  fill_chroma_shape<2, 4, AVG>(c + 8, uv + 8);
  fill_chroma_shape<4, 4, AVG>(c + 12, uv + 12);
  fill_chroma_shape<8, 4, AVG>(c + 16, uv + 16);
  fill_chroma_shape<4, 8, AVG>(c + 20, uv + 20);
  fill_chroma_shape<8, 8, AVG>(c + 24, uv + 24);
}

}  // namespace

void fill_mc_tables_c(McTables* t) {
  fill_mode<false>(t);
  fill_mode<true>(t);
}

void fill_mc_tables(McTables* t, int level) {
  // Has to come first: a slot that a later filler leaves alone keeps its portable routine, and
  // running this afterwards would undo the faster ones.
  fill_mc_tables_c(t);
#if defined(__SSE2__)
  // Both the requested level and the machine's must reach the instruction set, so a caller can ask
  // for less than the machine offers but not for more.
  if (level >= kDspSse2 && dsp_machine_level() >= kDspSse2) fill_mc_tables_sse2(t);
#if defined(__x86_64__) || defined(__i386__)
  if (level >= kDspAvx2 && dsp_machine_level() >= kDspAvx2) fill_mc_tables_avx2(t);
#endif
#else
  (void)level;
#endif
}

}  // namespace zel::h264
