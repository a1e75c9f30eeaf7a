#include "display/yuv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/wire.h"

namespace {

using zel::YuvCommand;
using zel::YuvConverter;

// An N_YUV command: header, source size, flags, planes, padding.
std::vector<uint8_t> yuv_command(int x, int y, int w, int h, int sw, int sh, int flags, const std::vector<uint8_t>& planes) {
  zel::WireBuilder b;
  b.u8(0xA7).be24(1).be16(uint16_t(x)).be16(uint16_t(y)).be16(uint16_t(w)).be16(uint16_t(h));
  b.be16(uint16_t(sw)).be16(uint16_t(sh)).u8(0).u8(uint8_t(flags)).bytes(planes.data(), planes.size()).align(4);
  return b.buf();
}

int factor(int bits) { return bits == 3 ? 4 : bits; }

size_t planes_size(int sw, int sh, int flags) {
  const int hf = factor(flags >> 3 & 3), vf = factor(flags & 3);
  size_t n = (flags & 0x40 ? size_t(sw + 1) / 2 : size_t(sw)) * size_t(sh);
  if (hf && vf) n += 2 * size_t((sw + hf - 1) / hf) * size_t((sh + vf - 1) / vf);
  return n;
}

std::vector<uint8_t> random_planes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// The numpy reference, run once for a batch of pictures.
struct NumpyJob {
  std::vector<uint8_t> planes;
  int sw, sh, hf, vf;
  bool delta, round;
};

std::vector<std::vector<uint32_t>> numpy_reference(const std::vector<NumpyJob>& jobs) {
  const std::string script = std::string(ZEL_SOURCE_DIR) + "/tests/display/yuv_ref.py";
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/yuv_ref_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string list = dir + ".jobs";
  std::ofstream jl(list);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const NumpyJob& j = jobs[i];
    const std::string in = dir + "_" + std::to_string(i) + ".in", out = dir + "_" + std::to_string(i) + ".out";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(j.planes.data()), long(j.planes.size()));
    jl << in << " " << out << " " << j.sw << " " << j.sh << " " << j.hf << " " << j.vf << " " << (j.delta ? 1 : 0)
       << " " << (j.round ? 1 : 0) << "\n";
  }
  jl.close();
  const std::string cmd = "/usr/bin/python3 '" + script + "' '" + list + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << " (needs python3-numpy)";
  std::vector<std::vector<uint32_t>> res;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string in = dir + "_" + std::to_string(i) + ".in", out = dir + "_" + std::to_string(i) + ".out";
    std::ifstream f(out, std::ios::binary);
    std::vector<uint32_t> px(size_t(jobs[i].sw) * jobs[i].sh);
    f.read(reinterpret_cast<char*>(px.data()), long(px.size() * 4));
    EXPECT_EQ(size_t(f.gcount()), px.size() * 4);
    res.push_back(std::move(px));
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
  std::remove(list.c_str());
  return res;
}

// Draws a parsed command's picture into a frame of its own size.
std::vector<uint32_t> draw(const YuvCommand& c) {
  std::vector<uint32_t> frame(size_t(c.planes.width) * c.planes.height, 0xDEADBEEF);
  zel::yuv_convert_picture(c.planes, c.conv, frame.data(), size_t(c.planes.width), c.planes.width, c.planes.height);
  return frame;
}

TEST(YuvConvert, FormulaExamples) {
  const uint8_t y128 = 128, c128 = 128, y255 = 255, u255 = 255;
  uint32_t px = 0;
  zel::yuv_convert_row(YuvConverter::General, &y128, &c128, &c128, 1 | 1 << 16, &px);
  EXPECT_EQ(px, 0x808080u);
  zel::yuv_convert_row(YuvConverter::General, &y255, &u255, &c128, 1 | 1 << 16, &px);
  EXPECT_EQ(px, 0xFFCFFFu);  // blue 255 (clamped), green 207, red 255
  const uint8_t row = 0xF0;
  uint32_t two[2];
  zel::yuv_convert_row(YuvConverter::DeltaUnpack, &row, nullptr, nullptr, 2, two);
  EXPECT_EQ(two[0], 0xE4E4E4u);  // 128 + 100
  EXPECT_EQ(two[1], 0x808080u);  // 228 - 100
  EXPECT_EQ(zel::yuv_delta_table()[15 * 256 + 200], 255);
  EXPECT_EQ(zel::yuv_delta_table()[0 * 256 + 50], 0);
  EXPECT_EQ(kivYUVInit(), 4096);
}

// The vector rows against the plain code, pixel for pixel: every converter
// and chroma factor, widths 0..70 (the 16-pixel blocks and every tail), the
// planes exactly as long as the row needs (so a read past them shows under
// AddressSanitizer), values piled at 0 and 255 so every clamp is taken.
TEST(YuvConvert, VectorRowsMatchThePlainCode) {
  std::mt19937 rng(5);
  for (auto conv : {YuvConverter::General, YuvConverter::PlayerHalf, YuvConverter::Delta2, YuvConverter::DeltaUnpack})
    for (int factor : {0, 1, 2, 4})
      for (int width = 0; width <= 70; ++width) {
        const bool delta = conv == YuvConverter::Delta2 || conv == YuvConverter::DeltaUnpack;
        const int f = conv == YuvConverter::PlayerHalf || conv == YuvConverter::Delta2 ? 2 : factor;
        const size_t chroma = f > 0 ? size_t((width + f - 1) / f) : 0;
        std::vector<uint8_t> y(delta ? size_t(width + 1) / 2 : size_t(width)), u(chroma), v(chroma);
        for (auto* plane : {&y, &u, &v})
          for (auto& b : *plane) b = uint8_t(rng() % 4 == 0 ? (rng() & 1) * 255 : rng());
        std::vector<uint32_t> fast(size_t(width) + 4, 0xDEADBEEF), plain = fast;
        const uint32_t lenWord = uint32_t(width) | uint32_t(factor) << 16;
        const uint8_t* up = chroma ? u.data() : nullptr;
        const uint8_t* vp = chroma ? v.data() : nullptr;
        zel::yuv_convert_row(conv, y.data(), up, vp, lenWord, fast.data());
        zel::yuv_convert_row_plain(conv, y.data(), up, vp, lenWord, plain.data());
        ASSERT_EQ(fast, plain) << "converter " << int(conv) << " factor " << factor << " width " << width;
      }
}

TEST(YuvCommandParse, FlagsChooseConvertersAndRefusals) {
  struct Case { int flags; int w, h, sw, sh; YuvCommand::Status status; YuvConverter conv; };
  const Case cases[] = {
      {0x49, 8, 8, 8, 8, YuvCommand::Ok, YuvConverter::DeltaUnpack},
      {0x52, 8, 8, 8, 8, YuvCommand::Ok, YuvConverter::Delta2},
      {0x5B, 8, 8, 8, 8, YuvCommand::Ok, YuvConverter::Delta4},
      {0x40, 8, 8, 8, 8, YuvCommand::Ok, YuvConverter::DeltaUnpack},
      {0x12, 8, 8, 8, 8, YuvCommand::Ok, YuvConverter::General},
      {0x00, 8, 8, 8, 8, YuvCommand::Ok, YuvConverter::General},
      {0x08, 8, 8, 8, 8, YuvCommand::Refused, {}},   // horizontal factor without vertical
      {0x01, 8, 8, 8, 8, YuvCommand::Refused, {}},   // vertical factor without horizontal
      {0x89, 8, 8, 8, 8, YuvCommand::Refused, {}},   // bit 7
      {0x29, 8, 8, 8, 8, YuvCommand::Refused, {}},   // bit 5
      {0x0D, 8, 8, 8, 8, YuvCommand::Refused, {}},   // bit 2
      {0x09, 7, 8, 8, 8, YuvCommand::Refused, {}},   // destination narrower than the source
      {0x09, 8, 7, 8, 8, YuvCommand::Refused, {}},   // and lower
      {0x09, 0, 8, 0, 8, YuvCommand::Refused, {}},   // empty
      {0x09, 8, 8, 8, 0, YuvCommand::Refused, {}},
  };
  for (const Case& c : cases) {
    const auto cmd = yuv_command(0, 0, c.w, c.h, c.sw, c.sh, c.flags, std::vector<uint8_t>(planes_size(c.sw, c.sh, c.flags)));
    const YuvCommand p = zel::yuv_parse_command(cmd.data(), cmd.size());
    EXPECT_EQ(p.status, c.status) << std::hex << c.flags;
    if (c.status == YuvCommand::Ok) {
      EXPECT_EQ(p.conv, c.conv) << std::hex << c.flags;
      EXPECT_EQ(p.length, cmd.size());
    }
  }
}

TEST(YuvCommandParse, LengthsAndShortCommands) {
  // 5x3, factors 2 and 2: luma 15, chroma 3x2 twice: 27 bytes; 18 + 27
  // rounded up is 48.
  auto cmd = yuv_command(0, 0, 5, 3, 5, 3, 0x12, std::vector<uint8_t>(27));
  EXPECT_EQ(cmd.size(), 48u);
  for (size_t have : {0u, 3u, 19u}) EXPECT_EQ(zel::yuv_parse_command(cmd.data(), have).length, 20u);
  const YuvCommand part = zel::yuv_parse_command(cmd.data(), 44);
  EXPECT_EQ(part.status, YuvCommand::Incomplete);
  EXPECT_EQ(part.length, 48u);
  // 4-bit luma, 7 wide: 4 bytes a row.
  cmd = yuv_command(0, 0, 7, 2, 7, 2, 0x40, std::vector<uint8_t>(8));
  EXPECT_EQ(zel::yuv_parse_command(cmd.data(), cmd.size()).length, 28u);
  // Large sizes are computed without overflow: 20000 x 20000 with factors
  // 4 and 4 asks for its length; 65535 x 65535 (above 1 GiB) is refused.
  cmd = yuv_command(0, 0, 20000, 20000, 20000, 20000, 0x1B, {});
  const YuvCommand big = zel::yuv_parse_command(cmd.data(), cmd.size());
  EXPECT_EQ(big.status, YuvCommand::Incomplete);
  EXPECT_EQ(big.length, size_t(12 + ((20000ull * 20000 + 2 * 5000ull * 5000 + 9) & ~3ull)));
  cmd = yuv_command(0, 0, 65535, 65535, 65535, 65535, 0x1B, {});
  EXPECT_EQ(zel::yuv_parse_command(cmd.data(), cmd.size()).status, YuvCommand::Refused);
}

TEST(YuvConvert, PicturesMatchTheNumpyReference) {
  struct Case { int sw, sh, flags; };
  const Case cases[] = {{16, 8, 0x00}, {17, 9, 0x09}, {17, 9, 0x12}, {23, 13, 0x1B}, {18, 7, 0x11}, {9, 10, 0x1A},
                        {16, 8, 0x40}, {17, 9, 0x49}, {17, 9, 0x52}, {23, 13, 0x5B}, {13, 5, 0x4A}, {1, 1, 0x52}};
  unsigned seed = 20;
  std::vector<NumpyJob> jobs;
  std::vector<std::vector<uint32_t>> ours;
  for (const Case& c : cases) {
    const auto planes = random_planes(planes_size(c.sw, c.sh, c.flags), seed++);
    const auto cmd = yuv_command(0, 0, c.sw, c.sh, c.sw, c.sh, c.flags, planes);
    const YuvCommand p = zel::yuv_parse_command(cmd.data(), cmd.size());
    ASSERT_EQ(p.status, YuvCommand::Ok);
    ours.push_back(draw(p));
    jobs.push_back({planes, c.sw, c.sh, factor(c.flags >> 3 & 3), factor(c.flags & 3), bool(c.flags & 0x40), true});
  }
  // The player's half-width converter: blue and red rounded down.
  zel::YuvPlanes pl;
  const auto planes = random_planes(planes_size(21, 11, 0x12), 99);
  pl.y = planes.data();
  pl.u = pl.y + 21 * 11;
  pl.v = pl.u + 11 * 6;
  pl.yStride = 21;
  pl.cStride = 11;
  pl.width = 21;
  pl.height = 11;
  pl.hFactor = pl.vFactor = 2;
  std::vector<uint32_t> frame(21 * 11);
  zel::yuv_convert_picture(pl, YuvConverter::PlayerHalf, frame.data(), 21, 21, 11);
  ours.push_back(frame);
  jobs.push_back({planes, 21, 11, 2, 2, false, false});
  const auto ref = numpy_reference(jobs);
  for (size_t i = 0; i < jobs.size(); ++i)
    EXPECT_EQ(ours[i], ref[i]) << jobs[i].sw << "x" << jobs[i].sh << " factors " << jobs[i].hf << "," << jobs[i].vf
                               << " delta " << jobs[i].delta << " round " << jobs[i].round;
}

TEST(YuvConvert, WideFourBitRowsAndClipping) {
  // 4-bit rows 4,096 and 5,000 pixels wide with factors 1 and 1 (the
  // unpacking converter): whole rows convert without a row buffer to overrun.
  std::vector<NumpyJob> jobs;
  std::vector<std::vector<uint32_t>> ours;
  for (int sw : {4096, 5000}) {
    const int flags = 0x49;
    const auto planes = random_planes(planes_size(sw, 2, flags), unsigned(sw));
    const auto cmd = yuv_command(0, 0, sw, 2, sw, 2, flags, planes);
    const YuvCommand p = zel::yuv_parse_command(cmd.data(), cmd.size());
    ASSERT_EQ(p.status, YuvCommand::Ok);
    ours.push_back(draw(p));
    jobs.push_back({planes, sw, 2, 1, 1, true, true});
  }
  const auto ref = numpy_reference(jobs);
  EXPECT_EQ(ours[0], ref[0]);
  EXPECT_EQ(ours[1], ref[1]);
  // Drawing fewer columns and rows than the picture has (a clipped target)
  // writes only those.
  const auto planes = random_planes(planes_size(10, 6, 0x12), 5);
  const auto cmd = yuv_command(0, 0, 10, 6, 10, 6, 0x12, planes);
  const YuvCommand p = zel::yuv_parse_command(cmd.data(), cmd.size());
  const auto whole = draw(p);
  std::vector<uint32_t> frame(10 * 6, 0xDEADBEEF);
  zel::yuv_convert_picture(p.planes, p.conv, frame.data(), 10, 7, 4);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x)
      EXPECT_EQ(frame[size_t(y) * 10 + x], x < 7 && y < 4 ? whole[size_t(y) * 10 + x] : 0xDEADBEEF);
}

}  // namespace

namespace {

struct Side {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  int made = 0;
  static zel::PixelSurface get(void* ctx, int w, int h) {
    auto* s = static_cast<Side*>(ctx);
    if (s->w < w || s->h < h) {  // remade for a picture that does not fit
      s->px.assign(size_t(w) * h, 0);
      s->w = w;
      s->h = h;
      ++s->made;
    }
    return {s->px.data(), s->w, s->h, size_t(s->w)};
  }
};

TEST(YuvDraw, DirectUnscaledAndSideBufferPaths) {
  const int fw = 64, fh = 40, stride = 70;
  std::vector<uint32_t> frame(size_t(stride) * fh, 0xDEADBEEF);
  const zel::PixelSurface fs{frame.data(), fw, fh, stride};
  const auto planes = random_planes(planes_size(16, 10, 0x12), 77);
  const auto cmd = yuv_command(0, 0, 16, 10, 16, 10, 0x12, planes);
  const YuvCommand p = zel::yuv_parse_command(cmd.data(), cmd.size());
  const auto pic = draw(p);
  auto at = [&](int x, int y) { return frame[size_t(y) * stride + x]; };
  auto untouched_outside = [&](int x0, int y0, int w, int h) {
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < stride; ++x)
        if (x < x0 || x >= x0 + w || y < y0 || y >= y0 + h) {
          ASSERT_EQ(at(x, y), 0xDEADBEEF) << x << "," << y;
        }
  };
  Side side;
  zel::PixelSurface used;

  // Same sizes: straight into the frame.
  EXPECT_EQ(zel::yuv_draw(p.planes, p.conv, fs, 3, 4, 16, 10, false, Side::get, &side, &used), zel::YuvDrawn::Direct);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(at(3 + x, 4 + y), pic[size_t(y) * 16 + x]);
  untouched_outside(3, 4, 16, 10);

  // The front end scales: drawn at 16x10 for a 32x20 destination.
  std::fill(frame.begin(), frame.end(), 0xDEADBEEF);
  EXPECT_EQ(zel::yuv_draw(p.planes, p.conv, fs, 5, 6, 32, 20, true, Side::get, &side, &used), zel::YuvDrawn::Unscaled);
  untouched_outside(5, 6, 16, 10);
  EXPECT_EQ(side.made, 0);

  // The library scales: into the side buffer at (x, y), then scaled.
  std::fill(frame.begin(), frame.end(), 0xDEADBEEF);
  ASSERT_EQ(zel::yuv_draw(p.planes, p.conv, fs, 5, 6, 32, 20, false, Side::get, &side, &used), zel::YuvDrawn::SideBuffer);
  EXPECT_EQ(side.made, 1);
  EXPECT_EQ(side.w, 21);
  EXPECT_EQ(side.h, 16);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(side.px[size_t(6 + y) * 21 + 5 + x], pic[size_t(y) * 16 + x]);
  ASSERT_TRUE(zel::yuv_scale_side(used, fs, 5, 6, 16, 10, 32, 20));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(at(5 + x, 6 + y), pic[size_t(y / 2) * 16 + x / 2]);  // doubled
  untouched_outside(5, 6, 32, 20);
  // A picture that fits the side buffer keeps it; a larger one remakes it.
  zel::yuv_draw(p.planes, p.conv, fs, 0, 0, 32, 20, false, Side::get, &side, &used);
  EXPECT_EQ(side.made, 1);
  zel::yuv_draw(p.planes, p.conv, fs, 10, 0, 32, 20, false, Side::get, &side, &used);
  EXPECT_EQ(side.made, 2);

  // A destination that does not fit the frame draws nothing.
  std::fill(frame.begin(), frame.end(), 0xDEADBEEF);
  EXPECT_EQ(zel::yuv_draw(p.planes, p.conv, fs, 50, 0, 16, 10, false, Side::get, &side, &used), zel::YuvDrawn::Nothing);
  EXPECT_EQ(zel::yuv_draw(p.planes, p.conv, fs, 0, 31, 16, 10, true, Side::get, &side, &used), zel::YuvDrawn::Nothing);
  untouched_outside(0, 0, 0, 0);

  // A player picture larger than its destination, drawn unscaled, is cut at
  // the frame's right and bottom edges.
  EXPECT_EQ(zel::yuv_draw(p.planes, p.conv, fs, 56, 34, 8, 6, true, Side::get, &side, &used), zel::YuvDrawn::Unscaled);
  untouched_outside(56, 34, 8, 6);
  EXPECT_EQ(at(56, 34), pic[0]);
  EXPECT_EQ(at(63, 39), pic[size_t(5) * 16 + 7]);
}


// The one-pass scaled drawing against the two-pass path it replaces (the
// picture converted into a side buffer, then the image scaler), pixel for
// pixel, with each kernel set: every chroma layout and converter, sizes up
// and down (horizontal and vertical taps 2, 3, 4 and more, which the vector
// kernels leave to the plain code), odd sizes, one-pixel pictures, and
// every tail width. Nothing outside the destination is touched.
TEST(YuvScaled, OnePassMatchesSideBufferAndScaler) {
  struct Size { int sw, sh, dw, dh; };
  std::vector<Size> sizes = {{16, 10, 32, 20}, {17, 9, 40, 23}, {1, 1, 5, 3},    {33, 21, 48, 31}, {40, 30, 17, 11},
                             {64, 48, 21, 13}, {31, 7, 30, 7},  {300, 2, 199, 1}, {7, 40, 3, 40},  {2, 3, 1, 1},
                             {96, 54, 64, 36}, {64, 36, 96, 54}};
  std::mt19937 rng(9);
  for (int k = 0; k < 12; ++k) sizes.push_back({1 + int(rng() % 90), 1 + int(rng() % 40), 1 + int(rng() % 120), 1 + int(rng() % 50)});
  struct Layout { int flags; bool player; };
  const Layout layouts[] = {{0x00, false}, {0x09, false}, {0x12, false}, {0x1B, false}, {0x0A, false},
                            {0x11, false}, {0x12, true},  {0x40, false}, {0x49, false}, {0x52, false}, {0x5B, false}};
  const zel::YuvKernels kernels[] = {zel::YuvKernels::Plain, zel::YuvKernels::Sse2, zel::YuvKernels::Avx2};
  unsigned seed = 1;
  for (const Size& z : sizes)
    for (const Layout& l : layouts) {
      const auto planes = random_planes(planes_size(z.sw, z.sh, l.flags), seed++);
      const auto cmd = yuv_command(0, 0, z.sw, z.sh, z.sw, z.sh, l.flags, planes);
      YuvCommand c = zel::yuv_parse_command(cmd.data(), cmd.size());
      ASSERT_EQ(c.status, YuvCommand::Ok);
      if (l.player) c.conv = YuvConverter::PlayerHalf;
      const int x = 3, y = 2, fw = x + z.dw + 2, fh = y + z.dh + 1, stride = fw + 5;
      std::vector<uint32_t> want(size_t(stride) * fh, 0xDEADBEEF);
      const zel::PixelSurface ws{want.data(), fw, fh, size_t(stride)};
      std::vector<uint32_t> side(size_t(x + z.sw) * (y + z.sh), 0);
      const zel::PixelSurface ss{side.data(), x + z.sw, y + z.sh, size_t(x + z.sw)};
      zel::yuv_convert_picture(c.planes, c.conv, side.data() + size_t(y) * ss.stride + x, ss.stride, z.sw, z.sh);
      ASSERT_TRUE(zel::yuv_scale_side(ss, ws, x, y, z.sw, z.sh, z.dw, z.dh));
      for (auto k : kernels) {
        if (!zel::yuv_kernels_available(k)) continue;
        std::vector<uint32_t> got(want.size(), 0xDEADBEEF);
        const zel::PixelSurface gs{got.data(), fw, fh, size_t(stride)};
        ASSERT_TRUE(zel::yuv_scale_picture(c.planes, c.conv, gs, x, y, z.dw, z.dh, k));
        ASSERT_EQ(got, want) << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh << " flags " << l.flags
                             << " player " << l.player << " kernels " << int(k);
      }
    }
}

TEST(YuvScaled, RefusesWhatDoesNotFit) {
  std::vector<uint32_t> frame(size_t(40) * 30, 0xDEADBEEF);
  const zel::PixelSurface fs{frame.data(), 40, 30, 40};
  const auto planes = random_planes(planes_size(8, 6, 0x12), 3);
  const auto cmd = yuv_command(0, 0, 8, 6, 8, 6, 0x12, planes);
  const YuvCommand c = zel::yuv_parse_command(cmd.data(), cmd.size());
  EXPECT_FALSE(zel::yuv_scale_picture(c.planes, c.conv, fs, 30, 0, 16, 12));  // past the right edge
  EXPECT_FALSE(zel::yuv_scale_picture(c.planes, c.conv, fs, 0, 20, 16, 12));  // past the bottom
  EXPECT_FALSE(zel::yuv_scale_picture(c.planes, c.conv, fs, -1, 0, 16, 12));
  EXPECT_FALSE(zel::yuv_scale_picture(c.planes, c.conv, fs, 0, 0, 0, 12));
  zel::YuvPlanes huge = c.planes;
  huge.width = zel::kYuvSideMax;  // wider than a side picture may be
  EXPECT_FALSE(zel::yuv_scale_picture(huge, c.conv, fs, 1, 0, 16, 12));
  EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](uint32_t p) { return p == 0xDEADBEEF; }));
}

}  // namespace
