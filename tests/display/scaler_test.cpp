/*
 * Checks an area-averaging image scaler against three independent sources: a slow direct sum over
 * all source pixels, results worked out by hand for simple ratios, and Pillow. Most tests make a
 * seeded noise picture, run it through a scaler that is created, used and destroyed for that one
 * call, and compare whole pictures. The remaining tests call the scaler interface directly, to
 * cover strides, partial rectangles, refused arguments and the cache. Output buffers start with a
 * filler value, so pixels left unwritten show up.
 */
#include "display/scaler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// The reference: each destination pixel summed over every source pixel that
// overlaps it, with the overlap of the source line's span [L(c), L(c+1)) and
// the destination's [256 i, 256 (i + 1)) in 1/256 destination pixels.
std::vector<uint32_t> reference(const std::vector<uint32_t>& src, uint64_t sw, uint64_t sh, uint64_t dw, uint64_t dh) {
  // The sizes below keep (c + 1) * d * 256 far inside 64 bits.
  auto overlap = [](uint64_t c, uint64_t s, uint64_t d, uint64_t i) -> uint64_t {
    // Both edges are truncated by the same formula, so one span ends exactly where the next begins
    // and the weights of a destination pixel add up to 256. For 3 pixels onto 2 the edges are 0,
    // 170, 341 and 512, and destination pixel 0 gets 170 + 86 + 0.
    const uint64_t a = c * d * 256 / s, b = (c + 1) * d * 256 / s;
    const uint64_t lo = i * 256, hi = (i + 1) * 256;
    const uint64_t top = b < hi ? b : hi, bot = a > lo ? a : lo;
    // The values are unsigned, so spans that do not meet must be caught before subtracting, or the
    // difference would wrap to a huge weight.
    return top > bot ? top - bot : 0;
  };
  std::vector<uint32_t> out(dw * dh);
  for (uint64_t j = 0; j < dh; ++j)
    for (uint64_t i = 0; i < dw; ++i) {
      uint64_t sum[3] = {};
      for (uint64_t r = 0; r < sh; ++r) {
        const uint64_t wr = overlap(r, sh, dh, j);
        if (!wr) continue;
        for (uint64_t c = 0; c < sw; ++c) {
          const uint64_t w = wr * overlap(c, sw, dw, i);
          const uint32_t p = src[r * sw + c];
          sum[0] += w * (p >> 16 & 255);
          sum[1] += w * (p >> 8 & 255);
          sum[2] += w * (p & 255);
        }
      }
      // Row and column weights each total 256, so their products total 65536 and the shift by 16
      // is the division, rounding down. A sum is at most 255 * 65536, so each channel stays within
      // its byte and the top byte is 0.
      out[j * dw + i] = uint32_t(sum[0] >> 16) << 16 | uint32_t(sum[1] >> 16) << 8 | uint32_t(sum[2] >> 16);
    }
  return out;
}

std::vector<uint32_t> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (auto& p : v) p = rng();  // alpha bytes too: they must not leak into the result
  return v;
}

std::vector<uint32_t> scale(const std::vector<uint32_t>& src, int sw, int sh, int dw, int dh) {
  Scaler* s = CreateScaler(sw, sh, 0, dw, dh, 0);
  // A fatal ASSERT needs a function returning void, so this one only records the failure and the
  // drawing below needs its own null check.
  EXPECT_NE(s, nullptr);
  // The filler's top byte is not 0 while that of each reference pixel is, so an unwritten pixel
  // can never pass for a correct one.
  std::vector<uint32_t> out(size_t(dw) * dh, 0xDEADBEEF);
  if (s) LIScale32(s, src.data(), out.data(), 0, 0, dw, dh);
  DestroyScaler(s);
  return out;
}

TEST(Scaler, MatchesTheReferenceExactly) {
  const int sizes[][4] = {{1, 1, 1, 1}, {1, 1, 7, 5}, {7, 5, 1, 1}, {10, 10, 10, 10}, {13, 7, 5, 3},
                          {5, 3, 13, 7}, {64, 48, 30, 17}, {30, 17, 64, 48}, {100, 3, 37, 9}, {3, 100, 9, 37}};
  unsigned seed = 1;
  for (auto& s : sizes) {
    const auto src = noise(size_t(s[0]) * s[1], seed++);
    EXPECT_EQ(scale(src, s[0], s[1], s[2], s[3]), reference(src, s[0], s[1], s[2], s[3]))
        << s[0] << "x" << s[1] << " -> " << s[2] << "x" << s[3];
  }
}

TEST(Scaler, SpecialRatios) {
  const auto src = noise(8 * 6, 9);
  // Equal sizes: the same pixels with alpha 0.
  auto out = scale(src, 8, 6, 8, 6);
  for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(out[i], src[i] & 0xFFFFFF);
  // Halving: the truncated mean of each 2x2 block.
  out = scale(src, 8, 6, 4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      uint32_t want = 0;
      for (int sh = 0; sh < 24; sh += 8) {
        uint32_t sum = 0;
        // k walks the block, k / 2 choosing the row and k % 2 the column: for x = 1, y = 2, k = 3
        // it reads row 5, column 3. Each of the four pixels weighs 128 * 128, a quarter of 65536,
        // hence the plain division by 4.
        for (int k = 0; k < 4; ++k) sum += src[size_t(2 * y + k / 2) * 8 + 2 * x + k % 2] >> sh & 255;
        want |= (sum / 4) << sh;
      }
      ASSERT_EQ(out[size_t(y) * 4 + x], want) << x << "," << y;
    }
  // Doubling: each pixel repeated.
  out = scale(src, 8, 6, 16, 12);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(out[size_t(y) * 16 + x], src[size_t(y / 2) * 8 + x / 2] & 0xFFFFFF);
}

TEST(Scaler, LargeSizesUseWideArithmetic) {
  // 70,000 x 256 x 300 is above 2^32: 32-bit positions would wrap.
  const auto src = noise(70000, 4);
  EXPECT_EQ(scale(src, 70000, 1, 300, 1), reference(src, 70000, 1, 300, 1));
  const auto col = noise(70000, 5);
  EXPECT_EQ(scale(col, 1, 70000, 1, 300), reference(col, 1, 70000, 1, 300));
}

TEST(Scaler, StridesSubRectanglesAndRefusals) {
  // Source rows of 12 pixels holding 10; destination rows of 9 holding 7;
  // only columns 2..5 and rows 1..3 are computed.
  const auto src = noise(12 * 8, 6);
  // The reference knows no strides, so it gets a copy without the two padding pixels of each row.
  std::vector<uint32_t> packed(10 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) packed[size_t(y) * 10 + x] = src[size_t(y) * 12 + x];
  const auto want = reference(packed, 10, 8, 7, 5);
  Scaler* s = CreateScaler(10, 8, 12 * 4, 7, 5, 9 * 4);
  ASSERT_NE(s, nullptr);
  std::vector<uint32_t> out(9 * 5, 0xDEADBEEF);
  // The right and bottom bounds are exclusive, and the output pointer is the origin of the whole
  // picture, not of the rectangle.
  EXPECT_EQ(LIScale32(s, src.data(), out.data(), 2, 1, 6, 4), 0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) {
      const bool inside = x >= 2 && x < 6 && y >= 1 && y < 4;
      EXPECT_EQ(out[size_t(y) * 9 + x], inside ? want[size_t(y) * 7 + x] : 0xDEADBEEF) << x << "," << y;
    }
  DestroyScaler(s);

  EXPECT_EQ(CreateScaler(10, 10, 0, 0, 10, 0), nullptr);
  EXPECT_EQ(CreateScaler(10, 10, 0, 10, 0, 0), nullptr);
  // 42 and 41 bytes are enough for ten 4-byte pixels but are not a whole number of pixels.
  EXPECT_EQ(CreateScaler(10, 10, 42, 10, 10, 0), nullptr);
  EXPECT_EQ(CreateScaler(10, 10, 0, 10, 10, 41), nullptr);
}

TEST(Scaler, CacheKeepsOneScalerPerSizes) {
  Scaler* a = LIGetScaler(20, 10, 80, 40, 20, 160);
  ASSERT_NE(a, nullptr);
  const int32_t firstWeight = a->hweights[0];
  a->hweights[0] = -12345;  // a recomputation would overwrite it
  EXPECT_EQ(LIGetScaler(20, 10, 80, 40, 20, 160), a);
  EXPECT_EQ(a->hweights[0], -12345);
  // The same scaler can be handed out again, so the altered weight must not stay in it.
  a->hweights[0] = firstWeight;
  // Only the destination stride differs; it is given in bytes and kept in pixels, 164 / 4 = 41.
  Scaler* b = LIGetScaler(20, 10, 80, 40, 20, 164);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dstStride, 41);
  EXPECT_EQ(LIGetScaler(20, 10, 80, 0, 20, 164), nullptr);
  EXPECT_NE(LIGetScaler(20, 10, 80, 40, 20, 160), nullptr);
}

// Pillow's box filter averages the source pixels whose centres fall inside
// each destination pixel and rounds; with whole-number ratios that is the
// same area, so the results agree within 1.
TEST(Scaler, AgreesWithPillowBoxFilterOnWholeRatios) {
  const std::string script = std::string(ZEL_SOURCE_DIR) + "/tests/display/pil_box.py";
  const std::string in = std::string(ZEL_BINARY_DIR) + "/scaler_pil_in.rgb";
  const std::string out = std::string(ZEL_BINARY_DIR) + "/scaler_pil_out.rgb";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0) << "needs python3-pil (Pillow)";
  const int sizes[][4] = {{64, 48, 32, 24}, {90, 60, 30, 20}, {120, 40, 30, 40}, {48, 48, 12, 16}, {16, 8, 32, 24}, {40, 30, 40, 30}};
  std::mt19937 rng(11);
  for (auto& s : sizes) {
    const int sw = s[0], sh = s[1], dw = s[2], dh = s[3];
    // A photo-like picture: gradients, edges and noise.
    std::vector<uint32_t> src(size_t(sw) * sh);
    std::vector<char> rgb;
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        const uint32_t r = uint32_t((x * 255) / sw), g = (x / 7 + y / 5) % 2 ? 230 : 20, b = rng() & 255;
        src[size_t(y) * sw + x] = r << 16 | g << 8 | b;
        rgb.insert(rgb.end(), {char(r), char(g), char(b)});
      }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(in, std::ios::binary).write(rgb.data(), long(rgb.size()));
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + in + "' '" + out + "' " + std::to_string(sw) + " " +
                            std::to_string(sh) + " " + std::to_string(dw) + " " + std::to_string(dh);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream f(out, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<unsigned char> pil((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(pil.size(), size_t(dw) * dh * 3);
    const auto ours = scale(src, sw, sh, dw, dh);
    for (size_t i = 0; i < ours.size(); ++i)
      for (int c = 0; c < 3; ++c) {
        const int mine = int(ours[i] >> (16 - 8 * c) & 255), theirs = pil[i * 3 + size_t(c)];
        // The scaler truncates where Pillow rounds: a mean of 10.75 gives 10 here and 11 there.
        ASSERT_LE(std::abs(mine - theirs), 1) << sw << "x" << sh << " -> " << dw << "x" << dh << " pixel " << i << " channel " << c;
      }
  }
  // A failed ASSERT returns earlier, leaving both files in place for inspection.
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
