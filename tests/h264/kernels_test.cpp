// Motion compensation, inverse transforms and dequantisation against direct
// formulas of the standard, for every position and block size.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "h264/mc.h"
#include "h264/transform.h"

using namespace zel::h264;

namespace {

int clip255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Luma sample at quarter position (4 * x + xf, 4 * y + yf) of a plane, by the
// letters of the interpolation clause: every intermediate from integer
// samples.
struct Plane {
  int w, h;
  std::vector<uint8_t> s;
  int at(int x, int y) const { return s[size_t(y) * size_t(w) + size_t(x)]; }
};
int tap(int a, int b, int c, int d, int e, int f) { return a - 5 * b + 20 * c + 20 * d - 5 * e + f; }
int b1(const Plane& p, int x, int y) {
  return tap(p.at(x - 2, y), p.at(x - 1, y), p.at(x, y), p.at(x + 1, y), p.at(x + 2, y), p.at(x + 3, y));
}
int h1(const Plane& p, int x, int y) {
  return tap(p.at(x, y - 2), p.at(x, y - 1), p.at(x, y), p.at(x, y + 1), p.at(x, y + 2), p.at(x, y + 3));
}
int j1(const Plane& p, int x, int y) {
  // vertical taps over the horizontal intermediates (b1 of rows y-2 .. y+3)
  return tap(b1(p, x, y - 2), b1(p, x, y - 1), b1(p, x, y), b1(p, x, y + 1), b1(p, x, y + 2), b1(p, x, y + 3));
}
int luma_ref(const Plane& p, int x, int y, int xf, int yf) {
  const int G = p.at(x, y);
  const int b = clip255((b1(p, x, y) + 16) >> 5), h = clip255((h1(p, x, y) + 16) >> 5);
  const int j = clip255((j1(p, x, y) + 512) >> 10);
  const int s = clip255((b1(p, x, y + 1) + 16) >> 5), m = clip255((h1(p, x + 1, y) + 16) >> 5);
  auto av = [](int a, int c) { return (a + c + 1) >> 1; };
  switch (yf * 4 + xf) {
    case 0: return G;
    case 1: return av(G, b);
    case 2: return b;
    case 3: return av(b, p.at(x + 1, y));
    case 4: return av(G, h);
    case 5: return av(b, h);
    case 6: return av(b, j);
    case 7: return av(b, m);
    case 8: return h;
    case 9: return av(h, j);
    case 10: return j;
    case 11: return av(j, m);
    case 12: return av(h, p.at(x, y + 1));
    case 13: return av(h, s);
    case 14: return av(j, s);
    default: return av(m, s);
  }
}

Plane random_plane(int w, int h, uint32_t seed, int mode) {
  Plane p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
  std::mt19937 rng(seed);
  for (size_t i = 0; i < p.s.size(); i++) {
    int v = int(rng() & 255);
    if (mode == 1) v = (rng() & 1) ? 255 : 0;  // extremes that stress clipping
    p.s[i] = uint8_t(v);
  }
  return p;
}

}  // namespace

TEST(H264Mc, LumaEveryShapeAndPositionMatchesTheFormulas) {
  McTables t;
  fill_mc_tables_c(&t);
  const int W = 48, H = 48;
  for (int mode = 0; mode < 2; mode++) {
    const Plane src = random_plane(W, H, 7 + mode, mode);
    for (int avg = 0; avg < 2; avg++)
      for (int shape = 0; shape < 7; shape++)
        for (int pos = 0; pos < 16; pos++) {
          const int xf = pos & 3, yf = pos >> 2, bw = kShapeW[shape], bh = kShapeH[shape];
          std::vector<uint8_t> dst(size_t(W) * size_t(H));
          std::mt19937 rng(pos * 31 + shape);
          for (auto& d : dst) d = uint8_t(rng());
          const std::vector<uint8_t> before = dst;
          const int ox = 13, oy = 11, dx0 = 5, dy0 = 7;
          t.mc_luma[112 * avg + 16 * shape + 4 * yf + xf](dst.data() + dy0 * W + dx0, src.s.data() + oy * W + ox, W);
          for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
              const bool in = x >= dx0 && x < dx0 + bw && y >= dy0 && y < dy0 + bh;
              int want = before[size_t(y) * W + x];
              if (in) {
                const int pr = luma_ref(src, ox + x - dx0, oy + y - dy0, xf, yf);
                want = avg ? (want + pr + 1) >> 1 : pr;
              }
              ASSERT_EQ(dst[size_t(y) * W + x], want)
                  << "avg " << avg << " shape " << shape << " pos " << pos << " at " << x << "," << y;
            }
        }
  }
}

TEST(H264Mc, ChromaEveryShapeAndFractionMatchesTheFormula) {
  McTables t;
  fill_mc_tables_c(&t);
  const int W = 24, H = 24;
  const Plane src = random_plane(W, H, 3, 0);
  for (int avg = 0; avg < 2; avg++)
    for (int shape = 0; shape < 7; shape++)
      for (int dy = 0; dy < 8; dy++)
        for (int dx = 0; dx < 8; dx++) {
          const int bw = kShapeW[shape] / 2, bh = kShapeH[shape] / 2;
          std::vector<uint8_t> dst(size_t(W) * H, 77);
          const int ox = 6, oy = 5, d0 = 3;
          t.mc_chroma[28 * avg + 4 * shape + 2 * (dy != 0) + (dx != 0)](dst.data() + d0 * W + d0,
                                                                        src.s.data() + oy * W + ox, dx, dy, W);
          for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
              int want = 77;
              if (x >= d0 && x < d0 + bw && y >= d0 && y < d0 + bh) {
                const int sx = ox + x - d0, sy = oy + y - d0;
                const int A = src.at(sx, sy), B = dx ? src.at(sx + 1, sy) : 0, C = dy ? src.at(sx, sy + 1) : 0,
                          D = dx && dy ? src.at(sx + 1, sy + 1) : 0;
                const int pr = ((8 - dx) * (8 - dy) * A + dx * (8 - dy) * B + (8 - dx) * dy * C + dx * dy * D + 32) >> 6;
                want = avg ? (77 + pr + 1) >> 1 : pr;
              }
              ASSERT_EQ(dst[size_t(y) * W + x], want) << "shape " << shape << " dx " << dx << " dy " << dy;
            }
        }
}

TEST(H264Mc, FlatSourcesStayFlat) {
  McTables t;
  fill_mc_tables_c(&t);
  for (int v : {0, 255}) {
    std::vector<uint8_t> src(40 * 40, uint8_t(v)), dst(40 * 40, 1);
    for (int i = 0; i < 224; i++) {
      std::fill(dst.begin(), dst.end(), uint8_t(v));
      t.mc_luma[i](dst.data() + 8 * 40 + 8, src.data() + 10 * 40 + 10, 40);
      for (uint8_t d : dst) ASSERT_EQ(d, v) << "routine " << i;
    }
  }
}

TEST(H264Transform, DequantTableEqualsLevelScale) {
  const int v[6][3] = {{10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29}};
  for (int qp = 0; qp < 52; qp++)
    for (int k = 0; k < 16; k++) {
      int i = k >> 2, j = k & 3;
      int m = (i % 2 == 0 && j % 2 == 0) ? v[qp % 6][0] : (i % 2 == 1 && j % 2 == 1) ? v[qp % 6][2] : v[qp % 6][1];
      int level_scale = 16 * m;  // flat weight 16
      for (int c : {1, -3, 17}) EXPECT_EQ(c * dequant_coef[qp][k], (c * level_scale << (qp / 6)) >> 4);
    }
  EXPECT_EQ(dequant_coef[0][0], 10);
  EXPECT_EQ(dequant_coef[51][0], 3584);
  EXPECT_EQ(dequant_coef[51][1], 4608);
}

TEST(H264Transform, Inverse4x4MatchesTheMatrixForm) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 2000; iter++) {
    int16_t c[16];
    int d[4][4];
    for (int k = 0; k < 16; k++) {
      int range = iter < 1000 ? 64 : 4096;
      c[k] = int16_t(int(rng() % (2 * range)) - range);
      d[k >> 2][k & 3] = c[k];
    }
    uint8_t pred[4 * 8];
    for (auto& p : pred) p = uint8_t(rng());
    uint8_t out[4 * 8];
    std::memcpy(out, pred, sizeof out);
    h264d_trans4x4_add_c(out, nullptr, c, 8);
    // 8.5.12.2: rows then columns, as written in the standard
    int f[4][4], g[4][4];
    for (int i = 0; i < 4; i++) {
      int e0 = d[i][0] + d[i][2], e1 = d[i][0] - d[i][2], e2 = (d[i][1] >> 1) - d[i][3], e3 = d[i][1] + (d[i][3] >> 1);
      f[i][0] = e0 + e3; f[i][1] = e1 + e2; f[i][2] = e1 - e2; f[i][3] = e0 - e3;
    }
    for (int j = 0; j < 4; j++) {
      int g0 = f[0][j] + f[2][j], g1 = f[0][j] - f[2][j], g2 = (f[1][j] >> 1) - f[3][j], g3 = f[1][j] + (f[3][j] >> 1);
      g[0][j] = g0 + g3; g[1][j] = g1 + g2; g[2][j] = g1 - g2; g[3][j] = g0 - g3;
    }
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++)
        ASSERT_EQ(out[y * 8 + x], clip255(pred[y * 8 + x] + ((g[y][x] + 32) >> 6))) << iter;
  }
}

TEST(H264Transform, DcTransformsMatchTheStandard) {
  std::mt19937 rng(9);
  const int v0[6] = {10, 11, 13, 14, 16, 18};
  for (int qp = 0; qp < 52; qp++) {
    // luma DC: c in the standard's block order, result in raster order
    int16_t cof[24][16] = {};
    int c[4][4];
    for (int r = 0; r < 4; r++)
      for (int q = 0; q < 4; q++) {
        c[r][q] = int(rng() % 200) - 100;
        cof[blk_index(q, r)][0] = int16_t(c[r][q]);
      }
    luma_dc_transform(cof, qp);
    const int Hm[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++) {
        int f = 0;
        for (int a = 0; a < 4; a++)
          for (int b = 0; b < 4; b++) f += Hm[i][a] * c[a][b] * Hm[b][j];
        const int ls = 16 * v0[qp % 6];
        const int want = qp >= 36 ? (f * ls) * (1 << (qp / 6 - 6)) : (f * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
        if (want >= -32768 && want <= 32767) {
          ASSERT_EQ(cof[4 * i + j][0], want) << "qp " << qp;
        }
      }
    // chroma DC
    int16_t dc[64] = {};
    int cc[4];
    for (int k = 0; k < 4; k++) dc[16 * k] = int16_t(cc[k] = int(rng() % 200) - 100);
    h264d_chroma_inv2x2_tran(dc, dequant_coef[qp][0]);
    const int fr[4] = {cc[0] + cc[1] + cc[2] + cc[3], cc[0] - cc[1] + cc[2] - cc[3], cc[0] + cc[1] - cc[2] - cc[3],
                       cc[0] - cc[1] - cc[2] + cc[3]};
    for (int k = 0; k < 4; k++) {
      const int want = ((fr[k] * 16 * v0[qp % 6]) * (1 << (qp / 6))) >> 5;
      if (want >= -32768 && want <= 32767) {
        ASSERT_EQ(dc[16 * k], want) << qp;
      }
    }
  }
}

#include "h264/deblock_filter.h"

namespace {

// Samples around a block edge: smooth areas with small steps (so that most
// lines pass the thresholds), every third time any step.
void fill_edge_samples(std::mt19937& rng, std::vector<uint8_t>& a, int iter) {
  const int base = int(rng() % 256), spread = 1 + int(rng() % (iter % 3 == 0 ? 255 : 24));
  for (auto& v : a) v = uint8_t(clip255(base + int(rng() % uint32_t(spread)) - spread / 2));
}
// Random strengths of the four segments, every seventh time all 4.
void random_strengths(std::mt19937& rng, uint8_t bs[4], int iter) {
  for (int k = 0; k < 4; k++) bs[k] = uint8_t(rng() % 5);
  if (iter % 7 == 0) bs[0] = bs[1] = bs[2] = bs[3] = 4;
}

// Strengths (bytes of bs[e]) and indices of n edges of a macroblock, each
// edge off every third time.
void random_edges(std::mt19937& rng, int iter, int n, uint32_t bs[], int ia[], int ib[]) {
  for (int e = 0; e < n; e++) {
    uint8_t s4[4];
    random_strengths(rng, s4, iter + e);
    if (rng() % 3 == 0) std::memset(s4, 0, 4);
    std::memcpy(&bs[e], s4, 4);
    ia[e] = int(rng() % 52);
    ib[e] = int(rng() % 52);
  }
}

}  // namespace

#if defined(__SSE2__)
TEST(H264Deblock, Sse2LumaFilterEqualsThePortableOne) {
  std::mt19937 rng(21);
  for (int iter = 0; iter < 20000; iter++) {
    const int W = 32;
    std::vector<uint8_t> a(W * W);
    fill_edge_samples(rng, a, iter);
    std::vector<uint8_t> b = a;
    uint8_t bs[4];
    random_strengths(rng, bs, iter);
    const int ia = 10 + int(rng() % 42), ib = 10 + int(rng() % 42);
    const bool vertical = iter & 1;
    uint8_t* pa = a.data() + 8 * W + 8;
    uint8_t* pb = b.data() + 8 * W + 8;
    filter_luma_edge_c(pa, vertical ? 1 : W, vertical ? W : 1, bs, ia, ib);
    filter_luma_edge_sse2(pb, vertical ? 1 : W, vertical ? W : 1, bs, ia, ib);
    ASSERT_EQ(a, b) << "iter " << iter << (vertical ? " vertical" : " horizontal");
  }
}
#endif

#include "h264/dsp.h"

// Every routine the table holds at each level the machine runs equals the
// portable one, sample for sample (and coefficient for coefficient): edges of
// smooth and rough areas at every strength and threshold, both directions;
// inverse transforms of small, large and extreme coefficients.
TEST(H264Dsp, EveryLevelEqualsThePortableRoutines) {
  H264dDsp ref{};
  fill_dsp(&ref, kDspPortable);
  ASSERT_GE(dsp_machine_level(), kDspPortable);
  for (int level = kDspPortable + 1; level <= dsp_machine_level(); level++) {
    H264dDsp d{};
    fill_dsp(&d, level);
    std::mt19937 rng(77 + level);
    struct Edge {
      const char* what;
      h264d_edge_fn ref, fast;
      int lines;
    } edges[] = {{"luma", ref.luma_edge, d.luma_edge, 16}, {"chroma", ref.chroma_edge, d.chroma_edge, 8}};
    for (const Edge& e : edges) {
      for (int iter = 0; iter < 20000; iter++) {
        const int W = 24;
        // Exactly the samples an edge may touch around q0 at (8, 8).
        std::vector<uint8_t> a(size_t(W) * W);
        fill_edge_samples(rng, a, iter);
        std::vector<uint8_t> b = a;
        uint8_t bs[4];
        random_strengths(rng, bs, iter);
        const int ia = int(rng() % 52), ib = int(rng() % 52);
        const bool vertical = iter & 1;
        e.ref(a.data() + 8 * W + 8, vertical ? 1 : W, vertical ? W : 1, bs, ia, ib);
        e.fast(b.data() + 8 * W + 8, vertical ? 1 : W, vertical ? W : 1, bs, ia, ib);
        ASSERT_EQ(a, b) << e.what << " level " << level << " iter " << iter << (vertical ? " vertical" : " horizontal");
      }
    }
    // The four vertical luma edges of a macroblock at once, any of them off
    // (strength 0 or thresholds of 0), in a buffer exactly as wide as they
    // reach (the four columns to the left and the macroblock).
    for (int iter = 0; iter < 20000; iter++) {
      const int W = 20;
      std::vector<uint8_t> a(size_t(W) * 16);
      fill_edge_samples(rng, a, iter);
      std::vector<uint8_t> b = a;
      uint32_t bs[4];
      int ia[4], ib[4];
      random_edges(rng, iter, 4, bs, ia, ib);
      ref.luma_vedges(a.data() + 4, W, bs, ia, ib);
      d.luma_vedges(b.data() + 4, W, bs, ia, ib);
      ASSERT_EQ(a, b) << "macroblock's vertical edges, level " << level << " iter " << iter;
    }
    // The two vertical chroma edges of a macroblock in both planes, either
    // off, in planes exactly as wide as the edges reach (the two columns to
    // the left only when the left edge is filtered).
    for (int iter = 0; iter < 20000; iter++) {
      uint32_t bs[2];
      int ia[2], ib[2];
      random_edges(rng, iter, 2, bs, ia, ib);
      const int left = bs[0] ? 2 : 0, W = 8 + left;
      std::vector<uint8_t> planes[2];
      for (auto& pl : planes) {
        pl.resize(size_t(W) * 8);
        fill_edge_samples(rng, pl, iter);
      }
      std::vector<uint8_t> fast[2] = {planes[0], planes[1]};
      ref.chroma_vedges_uv(planes[0].data() + left, planes[1].data() + left, W, bs, ia, ib);
      d.chroma_vedges_uv(fast[0].data() + left, fast[1].data() + left, W, bs, ia, ib);
      ASSERT_EQ(planes[0], fast[0]) << "U vertical edges, level " << level << " iter " << iter;
      ASSERT_EQ(planes[1], fast[1]) << "V vertical edges, level " << level << " iter " << iter;
    }
    // Both chroma planes' edge at once, against the portable filter of each.
    for (int iter = 0; iter < 20000; iter++) {
      const int W = 16;
      std::vector<uint8_t> planes[2];
      for (auto& pl : planes) {
        pl.resize(size_t(W) * W);
        fill_edge_samples(rng, pl, iter);
      }
      std::vector<uint8_t> fast[2] = {planes[0], planes[1]};
      uint8_t bs[4];
      random_strengths(rng, bs, iter);
      const int ia = int(rng() % 52), ib = int(rng() % 52);
      const bool vertical = iter & 1;
      const int xs = vertical ? 1 : W, ys = vertical ? W : 1, at = 4 * W + 4;
      ref.chroma_edge(planes[0].data() + at, xs, ys, bs, ia, ib);
      ref.chroma_edge(planes[1].data() + at, xs, ys, bs, ia, ib);
      d.chroma_edges_uv(fast[0].data() + at, fast[1].data() + at, xs, ys, bs, ia, ib);
      ASSERT_EQ(planes[0], fast[0]) << "U, level " << level << " iter " << iter << (vertical ? " vertical" : "");
      ASSERT_EQ(planes[1], fast[1]) << "V, level " << level << " iter " << iter << (vertical ? " vertical" : "");
    }
    // Inverse transforms of one block and of two side by side: small, large
    // and extreme coefficients (each block its own), the limits of 16-bit
    // arithmetic (-2049..2048), blocks of a DC coefficient alone.
    for (int iter = 0; iter < 20000; iter++) {
      int16_t ca[32], cb[32];
      for (int blk = 0; blk < 2; blk++) {
        int16_t* c = ca + 16 * blk;
        const int kind = int(rng() % 6);
        const int range = kind == 0 ? 32768 : kind == 1 ? 4096 : kind == 2 ? 2049 : 256;
        for (int k = 0; k < 16; k++) c[k] = int16_t(int(rng() % uint32_t(2 * range)) - range);
        if (kind == 4)
          for (int k = 0; k < 16; k++) c[k] = rng() & 1 ? int16_t(32767) : int16_t(-32768);
        if (kind == 5) {  // one value everywhere: the largest sums for its size
          const int16_t v = int16_t(int(rng() % 6000) - 3000);
          for (int k = 0; k < 16; k++) c[k] = v;
        }
        if (rng() % 3 == 0)  // the first coefficient alone, or one more beside it
          for (int k = 1; k < 16; k++) c[k] = rng() % 9 == 0 && k == int(rng() % 16) ? c[k] : int16_t(0);
      }
      std::memcpy(cb, ca, sizeof ca);
      const bool pair = iter & 1;
      const int width = pair ? 8 : 4, stride = width + int(rng() % 13);
      std::vector<uint8_t> pa(size_t(3 * stride + width));
      for (auto& p : pa) p = uint8_t(rng());
      std::vector<uint8_t> pb = pa;
      if (pair) {
        ref.idct4x4_add2(pa.data(), ca, stride);
        d.idct4x4_add2(pb.data(), cb, stride);
      } else {
        ref.idct4x4_add(pa.data(), nullptr, ca, stride);
        d.idct4x4_add(pb.data(), nullptr, cb, stride);
      }
      ASSERT_EQ(pa, pb) << "level " << level << " iter " << iter << (pair ? " pair" : "");
      ASSERT_EQ(std::memcmp(ca, cb, sizeof ca), 0) << "row pass, level " << level << " iter " << iter;
    }
  }
}

// Every pair of p0 and q0 samples, with p1, q1, p2 and q2 spread around them,
// through the luma and chroma filters of every strength below 4: the
// machine's filters (byte-lane arithmetic) equal the portable ones.
TEST(H264Dsp, EdgeFiltersAgreeForEverySamplePair) {
  H264dDsp ref{}, d{};
  fill_dsp(&ref, kDspPortable);
  fill_dsp(&d, dsp_machine_level());
  const int spread[8] = {0, 1, -3, 7, -12, 17, -18, 30};
  const int W = 16;
  for (int config = 0; config < 3; config++) {
    const int ia = config == 0 ? 51 : config == 1 ? 45 : 30, ib = config == 2 ? 40 : 51;
    for (int pair = 0; pair < 65536; pair += 16) {
      // Line l of the edge: p0 = pair / 256, q0 = (pair + l) % 256.
      std::vector<uint8_t> a(size_t(W) * 8), u(size_t(W) * 8), v(size_t(W) * 8);
      for (int l = 0; l < 16; l++) {
        const int k = pair + l, p0 = k >> 8, q0 = k & 255;
        const int col[8] = {p0 + spread[(k + 3) & 7], p0 + spread[(k >> 3) & 7], p0 + spread[k & 7], p0, q0,
                            q0 + spread[(k >> 2) & 7], q0 + spread[(k + 5) & 7], q0 + spread[(k >> 5) & 7]};
        for (int i = 0; i < 8; i++) a[size_t(i) * W + l] = uint8_t(clip255(col[i]));
      }
      for (int i = 0; i < 8; i++)
        for (int l = 0; l < 8; l++) {
          u[size_t(i) * W + l] = a[size_t(i) * W + l];
          v[size_t(i) * W + l] = a[size_t(i) * W + 8 + l];
        }
      const uint8_t bs[4] = {uint8_t(1 + (pair >> 4) % 3), uint8_t(1 + (pair >> 6) % 3), 3, uint8_t((pair >> 8) % 4)};
      std::vector<uint8_t> b = a, fu = u, fv = v;
      ref.luma_edge(a.data() + 4 * W, W, 1, bs, ia, ib);
      d.luma_edge(b.data() + 4 * W, W, 1, bs, ia, ib);
      ASSERT_EQ(a, b) << "luma, p0 " << (pair >> 8) << " config " << config;
      ref.chroma_edge(u.data() + 4 * W, W, 1, bs, ia, ib);
      ref.chroma_edge(v.data() + 4 * W, W, 1, bs, ia, ib);
      d.chroma_edges_uv(fu.data() + 4 * W, fv.data() + 4 * W, W, 1, bs, ia, ib);
      ASSERT_EQ(u, fu) << "chroma U, p0 " << (pair >> 8) << " config " << config;
      ASSERT_EQ(v, fv) << "chroma V, p0 " << (pair >> 8) << " config " << config;
    }
  }
}

// Motion strengths of list 0 macroblocks: the machine's routine equals the
// portable one on random vectors near and far from the 4-quarter-sample
// limit (and at the 16-bit extremes), random pictures (0: none), with and
// without left and top neighbours.
TEST(H264Dsp, MotionStrengthsEqualThePortableRoutine) {
  H264dDsp ref{}, d{};
  fill_dsp(&ref, kDspPortable);
  fill_dsp(&d, dsp_machine_level());
  std::mt19937 rng(5);
  for (int iter = 0; iter < 20000; iter++) {
    // Rows of the left neighbour's 4 blocks then the macroblock's 4 (x, y
    // each); row 0 is the row above. Pictures per 8x8 block likewise.
    int16_t mv[5][16];
    uint32_t ids[3][4];
    for (auto& row : mv)
      for (auto& c : row) {
        const uint32_t r = rng() % 16;
        c = r == 0 ? int16_t(32767) : r == 1 ? int16_t(-32768) : int16_t(int(rng() % 13) - 6);
      }
    if (iter % 3 == 0)  // mostly one motion, as in real pictures
      for (auto& row : mv)
        for (int i = 2; i < 16; i++) row[i] = (rng() % 4) ? row[i & 1] : row[i];
    for (auto& row : ids)
      for (auto& id : row) id = rng() % (iter % 2 ? 3 : 2);
    const int16_t* rows[4] = {mv[1] + 8, mv[2] + 8, mv[3] + 8, mv[4] + 8};
    const uint32_t* id_rows[2] = {ids[1] + 2, ids[2] + 2};
    const bool top = rng() & 1, left = rng() & 1;
    uint8_t a[2][4][4], b[2][4][4];
    std::memset(a, 9, sizeof a);
    std::memset(b, 7, sizeof b);
    ref.mv_strengths(rows, top ? mv[0] + 8 : nullptr, id_rows, top ? ids[0] + 2 : nullptr, left, a);
    d.mv_strengths(rows, top ? mv[0] + 8 : nullptr, id_rows, top ? ids[0] + 2 : nullptr, left, b);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "iter " << iter;
  }
}

// The motion-compensation table at each level equals the portable table slot
// for slot, on random samples in buffers exactly as large as the samples a
// block may read (two before, three after in each direction), over destinations
// of random contents for the averaging slots.
TEST(H264Dsp, MotionCompensationLevelsEqualThePortableTable) {
  McTables ref;
  fill_mc_tables_c(&ref);
  for (int level = kDspPortable; level <= dsp_machine_level(); level++) {
    McTables t;
    fill_mc_tables(&t, level);
    std::mt19937 rng(300 + level);
    for (int slot = 0; slot < 224 && level > kDspPortable; slot++) {
      const int shape = (slot % 112) / 16;
      const int w = kShapeW[shape], h = kShapeH[shape];
      for (int iter = 0; iter < 40; iter++) {
        const int stride = w + 5 + int(rng() % 4);
        std::vector<uint8_t> src(size_t(h + 5) * stride - (stride - w - 5));
        const bool flat = iter % 4 == 0;
        for (auto& v : src) v = flat ? uint8_t(iter & 1 ? 255 : 0) : uint8_t(rng());
        std::vector<uint8_t> da(size_t(h) * stride), db;
        for (auto& v : da) v = uint8_t(rng());
        db = da;
        const uint8_t* at = src.data() + 2 * stride + 2;
        ref.mc_luma[slot](da.data(), at, stride);
        t.mc_luma[slot](db.data(), at, stride);
        ASSERT_EQ(da, db) << "level " << level << " luma slot " << slot << " iter " << iter;
      }
    }
    constexpr int kChromaW[7] = {2, 4, 2, 4, 8, 4, 8}, kChromaH[7] = {2, 2, 4, 4, 4, 8, 8};
    for (int slot = 0; slot < 56 && level > kDspPortable; slot++) {
      const int shape = (slot % 28) / 4, cls = slot % 4;
      const int w = kChromaW[shape], h = kChromaH[shape];
      for (int iter = 0; iter < 200; iter++) {
        const int dx = cls & 1 ? 1 + int(rng() % 7) : 0, dy = cls & 2 ? 1 + int(rng() % 7) : 0;
        const int rw = w + (cls & 1), rh = h + (cls >> 1);  // the samples the slot reads
        const int stride = rw + int(rng() % 4);
        std::vector<uint8_t> src(size_t(rh - 1) * stride + rw);
        const bool flat = iter % 4 == 0;
        for (auto& v : src) v = flat ? uint8_t(iter & 1 ? 255 : 0) : uint8_t(rng());
        std::vector<uint8_t> da(size_t(h - 1) * stride + w), db;
        for (auto& v : da) v = uint8_t(rng());
        db = da;
        ref.mc_chroma[slot](da.data(), src.data(), dx, dy, stride);
        t.mc_chroma[slot](db.data(), src.data(), dx, dy, stride);
        ASSERT_EQ(da, db) << "level " << level << " chroma slot " << slot << " iter " << iter;
      }
    }
    // Both planes at once equal the one-plane portable slot on each plane
    // (planes in separate buffers, each exactly as large as what is read).
    for (int slot = 0; slot < 56; slot++) {
      const int shape = (slot % 28) / 4, cls = slot % 4;
      const int w = kChromaW[shape], h = kChromaH[shape];
      for (int iter = 0; iter < 100; iter++) {
        const int dx = cls & 1 ? 1 + int(rng() % 7) : 0, dy = cls & 2 ? 1 + int(rng() % 7) : 0;
        const int rw = w + (cls & 1), rh = h + (cls >> 1);
        const int stride = rw + int(rng() % 4);
        std::vector<uint8_t> su(size_t(rh - 1) * stride + rw), sv(su.size());
        const bool flat = iter % 4 == 0;
        for (auto& v : su) v = flat ? uint8_t(iter & 1 ? 255 : 0) : uint8_t(rng());
        for (auto& v : sv) v = flat ? uint8_t(iter & 2 ? 0 : 255) : uint8_t(rng());
        std::vector<uint8_t> ua(size_t(h - 1) * stride + w), va(ua.size()), ub, vb;
        for (auto& v : ua) v = uint8_t(rng());
        for (auto& v : va) v = uint8_t(rng());
        ub = ua;
        vb = va;
        ref.mc_chroma[slot](ua.data(), su.data(), dx, dy, stride);
        ref.mc_chroma[slot](va.data(), sv.data(), dx, dy, stride);
        t.mc_chroma_uv[slot](ub.data(), vb.data(), su.data(), sv.data(), dx, dy, stride);
        ASSERT_EQ(ua, ub) << "level " << level << " U of chroma slot " << slot << " iter " << iter;
        ASSERT_EQ(va, vb) << "level " << level << " V of chroma slot " << slot << " iter " << iter;
      }
    }
  }
}
