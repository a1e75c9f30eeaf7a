// The inverse DCT family: the SIMD routines give the C routines' bytes, the
// transform meets the IEEE 1180 accuracy limits, and the level shift and
// rounding of the sample form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "codecs/idct.h"
#include "codecs/mpeg2/mpeg2.h"

namespace {

TEST(Idct, SimdMatchesC) {
  const zel::IdctTable& c = zel::idct_table_c();
  const zel::IdctTable& s = zel::idct_table_simd();
  if (!s.u8) GTEST_SKIP() << "no SIMD routine on this processor";
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; iter++) {
    int16_t coef[64] = {0};
    const int mode = iter % 4;
    for (int k = 0; k < 64; k++) {
      if (mode == 0) coef[k] = int16_t(int(rng() % 2048) - 1024);
      else if (mode == 1) coef[k] = (rng() % 8 == 0) ? int16_t(int(rng() % 200) - 100) : 0;
      else if (mode == 2) coef[k] = int16_t(rng());  // anything, including overflow of the sample range
      else coef[k] = k == 0 ? int16_t(rng() % 4096) : 0;
    }
    uint8_t a[8 * 12], b[8 * 12];
    std::memset(a, 0x5a, sizeof a);
    std::memset(b, 0x5a, sizeof b);
    c.u8(a, coef, 12);
    s.u8(b, coef, 12);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "block " << iter;
    int16_t x[64], y[64];
    c.s16(x, coef);
    s.s16(y, coef);
    ASSERT_EQ(0, std::memcmp(x, y, sizeof x)) << "block " << iter;
  }
}

// IEEE 1180-1990: random blocks in [-L, H], forward DCT in double precision,
// rounded and clipped to [-2048, 2047], then our inverse against the exact
// inverse of the same coefficients.
struct Ieee1180Case {
  int lo, hi;
  int sign;
};

long rand1180(long* seed, int lo, int hi) {  // the standard's generator
  static const double z = 1.0 / 2147483647.0;
  *seed = (*seed * 1103515245 + 12345) % 2147483648L;
  const double x = double(*seed) * z;
  return long(x * (hi + lo + 1)) - lo;
}

// Separable double-precision transforms with a table of C(u)/2 cos((2x+1)u pi/16).
struct CosTable {
  double c[8][8];  // [u][x]
  CosTable() {
    for (int u = 0; u < 8; u++)
      for (int x = 0; x < 8; x++) c[u][x] = (u ? 0.5 : 0.5 * M_SQRT1_2) * std::cos((2 * x + 1) * u * M_PI / 16);
  }
};
const CosTable kCos;

void fdct_ref(const double in[64], double out[64]) {
  double t[64];
  for (int y = 0; y < 8; y++)
    for (int u = 0; u < 8; u++) {
      double s = 0;
      for (int x = 0; x < 8; x++) s += in[y * 8 + x] * kCos.c[u][x];
      t[y * 8 + u] = s;
    }
  for (int u = 0; u < 8; u++)
    for (int v = 0; v < 8; v++) {
      double s = 0;
      for (int y = 0; y < 8; y++) s += t[y * 8 + u] * kCos.c[v][y];
      out[v * 8 + u] = s;
    }
}

void idct_ref(const double in[64], double out[64]) {
  double t[64];
  for (int v = 0; v < 8; v++)
    for (int x = 0; x < 8; x++) {
      double s = 0;
      for (int u = 0; u < 8; u++) s += in[v * 8 + u] * kCos.c[u][x];
      t[v * 8 + x] = s;
    }
  for (int x = 0; x < 8; x++)
    for (int y = 0; y < 8; y++) {
      double s = 0;
      for (int v = 0; v < 8; v++) s += t[v * 8 + x] * kCos.c[v][y];
      out[y * 8 + x] = s;
    }
}

// The routines under test: the shared double-precision transform and the
// MPEG-2 decoder's single-precision one (its C reference, its SSE2 form and
// the routine the decoder uses, AVX2 where the processor has it).
struct Routine {
  const char* name;
  void (*fn)(int16_t* out, const int16_t* coef);
};
const Routine kRoutines[] = {
    {"shared", [](int16_t* out, const int16_t* coef) { __kolm_VideoIDCT8x8_S16_S16_B12(out, coef); }},
    {"mpeg2 c", [](int16_t* out, const int16_t* coef) { zel::mpeg2::idct_routine_c()(out, coef); }},
    {"mpeg2 sse2", [](int16_t* out, const int16_t* coef) { zel::mpeg2::idct_routine_sse2()(out, coef); }},
    {"mpeg2 in use", [](int16_t* out, const int16_t* coef) { zel::mpeg2::idct_routine()(out, coef); }},
};

void accuracy(void (*idct)(int16_t*, const int16_t*), const Ieee1180Case& c) {
  const auto [lo, hi, sign] = c;
  long seed = 1;
  double err_sum[64] = {0}, sq_sum[64] = {0};
  int peak = 0;
  const int blocks = 10000;
  for (int n = 0; n < blocks; n++) {
    double blk[64], f[64], r[64];
    for (int i = 0; i < 64; i++) blk[i] = double(rand1180(&seed, lo, hi) * sign);
    fdct_ref(blk, f);
    int16_t coef[64];
    double fr[64];
    for (int i = 0; i < 64; i++) {
      double v = std::floor(f[i] + 0.5);
      v = std::min(2047.0, std::max(-2048.0, v));
      coef[i] = int16_t(v);
      fr[i] = v;
    }
    idct_ref(fr, r);
    int16_t out[64];
    idct(out, coef);
    for (int i = 0; i < 64; i++) {
      double ref = std::floor(r[i] + 0.5);
      ref = std::min(255.0, std::max(-256.0, ref));
      const int o = std::min(255, std::max(-256, int(out[i])));
      const int e = o - int(ref);
      peak = std::max(peak, std::abs(e));
      err_sum[i] += e;
      sq_sum[i] += e * e;
    }
  }
  double total_err = 0, total_sq = 0, worst_mse = 0, worst_me = 0;
  for (int i = 0; i < 64; i++) {
    total_err += err_sum[i];
    total_sq += sq_sum[i];
    worst_mse = std::max(worst_mse, sq_sum[i] / blocks);
    worst_me = std::max(worst_me, std::fabs(err_sum[i]) / blocks);
  }
  std::printf("peak %d, worst mse %.4f, overall mse %.4f, worst mean %.4f, overall mean %.5f\n", peak, worst_mse,
              total_sq / (64.0 * blocks), worst_me, std::fabs(total_err) / (64.0 * blocks));
  EXPECT_LE(peak, 1);
  EXPECT_LE(worst_mse, 0.06);
  EXPECT_LE(total_sq / (64.0 * blocks), 0.02);
  EXPECT_LE(worst_me, 0.015);
  EXPECT_LE(std::fabs(total_err) / (64.0 * blocks), 0.0015);
}

class Ieee1180 : public testing::TestWithParam<Ieee1180Case> {};

TEST_P(Ieee1180, AccuracyLimits) {
  for (const Routine& rt : kRoutines) {
    SCOPED_TRACE(rt.name);
    accuracy(rt.fn, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, Ieee1180,
                         testing::Values(Ieee1180Case{256, 255, 1}, Ieee1180Case{5, 5, 1}, Ieee1180Case{300, 300, 1},
                                         Ieee1180Case{256, 255, -1}, Ieee1180Case{5, 5, -1},
                                         Ieee1180Case{300, 300, -1}));

TEST(Idct, FlatBlocksRoundAndAnyBlockMatchesTheDefinition) {
  // A flat block: DC of 128 dequantised (1152 with the level shift's 1024)
  // is 144 everywhere; a DC that lands on a half rounds down under the
  // stored C(0)/2 constant.
  int16_t coef[64] = {0};
  uint8_t out[64];
  coef[0] = 1152;
  __kolm_VideoIDCT8x8_U8_S16(out, coef, 8);
  for (uint8_t v : out) EXPECT_EQ(144, v);
  coef[0] = 1156;
  __kolm_VideoIDCT8x8_U8_S16(out, coef, 8);
  for (uint8_t v : out) EXPECT_EQ(144, v);

  // Any block against the definition, within rounding.
  std::mt19937 rng(3);
  for (int it = 0; it < 200; it++) {
    int16_t c[64];
    double d[64], r[64];
    for (int i = 0; i < 64; i++) c[i] = int16_t(int(rng() % 401) - 200), d[i] = c[i];
    c[0] = int16_t(c[0] + 1024);
    idct_ref(d, r);
    __kolm_VideoIDCT8x8_U8_S16(out, c, 8);
    for (int i = 0; i < 64; i++) {
      const double want = std::min(255.0, std::max(0.0, std::floor(r[i] + 0.5) + 128));
      EXPECT_LE(std::fabs(out[i] - want), 1.0);
    }
  }
}

TEST(Idct, CheckedFormsRefuseBadArguments) {
  int16_t coef[64] = {0};
  uint8_t out[64];
  int16_t res[64];
  EXPECT_EQ(2, __kolm_VideoIDCT8x8_U8_S16_NA(nullptr, coef, 8));
  EXPECT_EQ(2, __kolm_VideoIDCT8x8_U8_S16_NA(out, nullptr, 8));
  EXPECT_EQ(3, __kolm_VideoIDCT8x8_U8_S16_NA(out, coef, 0));
  EXPECT_EQ(0, __kolm_VideoIDCT8x8_U8_S16_NA(out, coef, 8));
  EXPECT_EQ(2, __kolm_VideoIDCT8x8_S16_S16_B12_NA(nullptr, coef));
  EXPECT_EQ(0, __kolm_VideoIDCT8x8_S16_S16_B12_NA(res, coef));
  for (int16_t v : res) EXPECT_EQ(0, v);
}

// The MPEG-2 transform: the SSE2 routine and the one in use (AVX2 where the
// processor has it) give the C routine's results for any block (hostile
// ones too); the in-place form leaves samples raised by 256 and the add
// removes that bias while it clips.
TEST(Mpeg2Idct, SimdMatchesCAndTheBiasedFormsRoundTrip) {
  const auto c = zel::mpeg2::idct_routine_c(), s = zel::mpeg2::idct_routine_sse2(),
             f = zel::mpeg2::idct_routine();
  std::mt19937 rng(11);
  for (int iter = 0; iter < 20000; iter++) {
    int16_t coef[64] = {0};
    const int mode = iter % 4;
    for (int k = 0; k < 64; k++) {
      if (mode == 0) coef[k] = int16_t(int(rng() % 4096) - 2048);
      else if (mode == 1) coef[k] = (rng() % 8 == 0) ? int16_t(int(rng() % 200) - 100) : 0;
      else if (mode == 2) coef[k] = int16_t(rng());  // beyond what the dequantiser gives
      else coef[k] = k == 0 ? int16_t(int(rng() % 4096) - 2048) : 0;
    }
    int16_t x[64], y[64], z[64];
    c(x, coef);
    s(y, coef);
    f(z, coef);
    ASSERT_EQ(0, std::memcmp(x, y, sizeof x)) << "sse2, block " << iter;
    ASSERT_EQ(0, std::memcmp(x, z, sizeof x)) << "in use, block " << iter;
  }

  // An intra block of zeros stores 0; a DC of 1,024 alone stores 128.
  for (const int dc : {0, 1024}) {
    int32_t blk[64] = {0};
    blk[0] = dc;
    mpv_VideoIDCT(blk);
    for (int32_t v : blk) EXPECT_EQ(dc / 8 + 256, v);
    uint8_t area[8 * 10];
    std::memset(area, 0, sizeof area);
    mpv_VideoAddBlockS32(area, blk, 10);
    for (int r = 0; r < 8; r++)
      for (int k = 0; k < 10; k++) EXPECT_EQ(k < 8 ? dc / 8 : 0, area[r * 10 + k]) << r << "," << k;
  }
  // A residual that takes a sample below 0 or above 255 is clipped.
  int32_t blk[64];
  for (int i = 0; i < 64; i++) blk[i] = i < 32 ? 256 - 100 : 256 + 100;
  uint8_t area[64];
  for (int i = 0; i < 64; i++) area[i] = uint8_t(i < 32 ? 60 : 200);
  area[0] = 100;
  area[63] = 156;
  mpv_VideoAddBlockS32(area, blk, 8);
  EXPECT_EQ(0, area[1]);
  EXPECT_EQ(0, area[0]);
  EXPECT_EQ(255, area[40]);
  EXPECT_EQ(255, area[63]);
  // A flat block that lands on a half rounds up.
  int32_t half[64] = {0};
  half[0] = 4;  // 0.5 everywhere
  mpv_VideoIDCT(half);
  for (int32_t v : half) EXPECT_EQ(257, v);
}

}  // namespace
