// N_LC, N_DWT and N_YUV through the command parser, and the player's YUV
// entry points: what lands in the frame buffer, the damage and scaled-update
// events, refusals with the bytes as they came, and rectangles that do not
// fit the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/pixbuf.h"
#include "client/mm.h"
#include "display/cmdparse.h"
#include "display/commands.h"
#include "display/dwt_encoder.h"
#include "display/lc_encoder.h"
#include "display/pixcache.h"
#include "display/replay_core.h"
#include "display/yuv.h"

namespace zel {
namespace {

using test::Bytes;
using test::Harness;

// The top byte is 0x5A, while expect_frame and grey produce words whose top byte is 0, so a drawn
// pixel can't be mistaken for untouched background.
constexpr uint32_t kBack = 0x5A5A5A5A;

// The size field holds data.size() without the padding, but the returned command includes it. The
// tests therefore compare the parser's result with cmd.size() and not with the size field.
Bytes sized_command(uint8_t op, int x, int y, int w, int h, const Bytes& data) {
  auto b = test::head(op, 9, x, y, w, h).be16(uint16_t(data.size()));
  b.bytes(data.data(), data.size());
  return b.align(4).buf();
}

// Frame rows expected after drawing `decoded` (blue << 16 | green << 8 | red
// words of a w x h rectangle) at (x, y) on a background of kBack.
std::vector<uint32_t> expect_frame(int fw, int rows, int x, int y, int w, int h, const std::vector<uint32_t>& decoded) {
  std::vector<uint32_t> f(size_t(fw) * rows, kBack);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      // Pixels past the right edge or the last row are dropped, which models a rectangle cut at
      // the frame. Here rows means allocated rows, which may exceed the visible height. Negative x
      // or y is not handled.
      if (x + c >= fw || y + r >= rows) continue;
      const uint32_t v = decoded[size_t(r) * w + c];
      // Swaps the outer channels, because the frame holds red in bits 16 to 23: 0x112233 becomes
      // 0x332211.
      f[size_t(y + r) * fw + x + c] = (v >> 16 & 0xFF) | (v & 0xFF00) | (v & 0xFF) << 16;
    }
  return f;
}

std::vector<uint32_t> random_rgb(int w, int h, unsigned seed, int colours) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> px(size_t(w) * h);
  // Draws from a small palette so that colours repeat. Index 2 gives 0x143658; the mask only
  // matters from index 26 on, where the product passes 24 bits.
  for (auto& p : px) p = (rng() % colours) * 0x0A1B2Cu & 0xFFFFFF;
  return px;
}

TEST(LcCommand, DrawsTheDecodedRectangleAndReportsDamage) {
  Harness h;
  h.make_frame(40, 20, false, std::vector<uint32_t>(800, kBack));
  const auto px = random_rgb(16, 8, 1, 5);
  lcenc::Encoder e;
  // The encoder needs its colour map filled from the display code's table before encode is called
  // on it.
  std::copy(pix_colour_map(), pix_colour_map() + 256, e.map.begin());
  Bytes cmd = sized_command(0xAD, 3, 2, 16, 8, e.encode(px, 16));
  EXPECT_EQ(h.parse(cmd), int(cmd.size()));
  EXPECT_EQ(h.frame(), expect_frame(40, 20, 3, 2, 16, 8, px));
  const auto ev = h.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 1);
  EXPECT_EQ(ev[0].x, 3);
  EXPECT_EQ(ev[0].y, 2);
  EXPECT_EQ(ev[0].width, 16);
  EXPECT_EQ(ev[0].height, 8);
}

TEST(LcCommand, RefusalsShortCommandsAndRectanglesOutsideTheFrame) {
  Harness h;
  h.make_frame(40, 20, false, std::vector<uint32_t>(800, kBack));
  // Thirteen bytes of data, so every command built from it is 14 + 13 = 27 bytes, padded to the 28
  // expected of the accepted cases below.
  const Bytes fourPixels = {0x00, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
  struct Case { const char* what; Bytes cmd; int result; };
  const Case cases[] = {
      {"area above 65,536", sized_command(0xAD, 0, 0, 257, 256, fourPixels), -8},
      {"fewer pixels than the rectangle", sized_command(0xAD, 0, 0, 5, 1, fourPixels), -8},
      {"more pixels than the rectangle", sized_command(0xAD, 0, 0, 3, 1, fourPixels), -8},
      {"copy from before the rectangle", sized_command(0xAD, 0, 0, 4, 1, {0x20, 1, 1, 1, 0x18}), -8},
      {"rectangle past the right edge", sized_command(0xAD, 38, 0, 4, 1, fourPixels), 28},
      {"rectangle below the frame", sized_command(0xAD, 0, 20, 4, 1, fourPixels), 28},
  };
  for (const Case& c : cases) {
    // The parser gets a copy because it may change the buffer it is given. Only a refused command
    // has to come back byte for byte, so the comparison is limited to negative results.
    Bytes cmd = c.cmd;
    EXPECT_EQ(h.parse(cmd), c.result) << c.what;
    if (c.result < 0) {
      EXPECT_EQ(cmd, c.cmd) << c.what;
    }
  }
  // All the cases share one harness, so this single check shows that none of them drew anything,
  // including the two that were accepted with their rectangles outside the frame.
  EXPECT_EQ(h.frame(), std::vector<uint32_t>(800, kBack));
  // 12 to 15 bytes: the size is not at hand yet, 16 are asked for.
  Bytes part(cases[0].cmd.begin(), cases[0].cmd.begin() + 12);
  // Twelve bytes are the header alone; the size field starts right after them.
  const Bytes before = part;
  EXPECT_EQ(h.parse(part), 16);
  EXPECT_EQ(part, before);
}

// Each channel must stay within its byte or it would carry into the next one. That holds for
// widths up to 196 (60 + 195 = 255) and heights up to 56 (90 + 3 * 55 = 255); the sine term stays
// between 70 and 170.
std::vector<uint32_t> smooth(int w, int h) {
  std::vector<uint32_t> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[size_t(y) * w + x] = uint32_t(120 + 50 * std::sin(x / 4.0)) << 16 | uint32_t(90 + 3 * y) << 8 | uint32_t(60 + x);
  return px;
}

TEST(DwtCommand, DrawsLosslessPicturesAndKeepsToTheFrame) {
  dwtenc::Options o;
  o.S = 2;
  o.coding = dwtenc::Coding::Prefix;
  const auto px = smooth(24, 10);
  const auto enc = dwtenc::encode(px, 24, 10, o);
  ASSERT_TRUE(enc);
  std::vector<uint32_t> decoded(px.size());
  // The expected pixels come from the source through as_decoded and not from a decoder run, so an
  // error in the decoder can't hide in the expectation.
  for (size_t i = 0; i < px.size(); ++i) decoded[i] = dwtenc::as_decoded(px[i]);
  {
    Harness h;
    h.make_frame(40, 20, false, std::vector<uint32_t>(800, kBack));
    Bytes cmd = sized_command(0xBF, 5, 3, 24, 10, enc->bytes);
    EXPECT_EQ(h.parse(cmd), int(cmd.size()));
    EXPECT_EQ(h.frame(), expect_frame(40, 20, 5, 3, 24, 10, decoded));
    const auto ev = h.take_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].width, 24);
  }
  {
    // A rectangle reaching past the right edge and below the allocated rows
    // (an off-screen area counts) is cut there.
    Harness h;
    // The 240 words make 12 rows of 20, twice the visible height of 6. The 24x10 picture at (10,
    // 5) thus keeps 10 columns and 7 rows, and the comparison uses 12 rows.
    h.make_frame(20, 6, true, std::vector<uint32_t>(240, kBack));
    Bytes cmd = sized_command(0xBF, 10, 5, 24, 10, enc->bytes);
    EXPECT_EQ(h.parse(cmd), int(cmd.size()));
    EXPECT_EQ(h.frame(), expect_frame(20, 12, 10, 5, 24, 10, decoded));
  }
  {
    Harness h;
    h.make_frame(40, 20, false, std::vector<uint32_t>(800, kBack));
    Bytes tooBig = sized_command(0xBF, 0, 0, 257, 256, enc->bytes);
    // The data describes 10 rows while the command claims 11, so the mismatch alone must cause the
    // refusal.
    Bytes wrongSize = sized_command(0xBF, 0, 0, 24, 11, enc->bytes);
    Bytes bad = enc->bytes;
    bad[0] = 3;  // spacing not a power of two
    Bytes badHeader = sized_command(0xBF, 0, 0, 24, 10, bad);
    for (const Bytes& c : {tooBig, wrongSize, badHeader}) {
      Bytes cmd = c;
      EXPECT_EQ(h.parse(cmd), -8);
      EXPECT_EQ(cmd, c);
    }
    EXPECT_EQ(h.frame(), std::vector<uint32_t>(800, kBack));
  }
}

TEST(DwtCommand, ReplayedFromTheCacheDrawsTheSamePixels) {
  dwtenc::Options o;
  o.S = 1;
  o.coding = dwtenc::Coding::BitPacked;
  const auto enc = dwtenc::encode(smooth(8, 8), 8, 8, o);
  ASSERT_TRUE(enc);
  Harness h;
  // Must be set before the first parse: the test depends on that parse leaving one command in
  // outside.cached.
  h.outside.flags = 4;
  h.make_frame(20, 20, false, std::vector<uint32_t>(400, kBack));
  Bytes cmd = sized_command(0xBF, 0, 0, 8, 8, enc->bytes);
  ASSERT_EQ(h.parse(cmd), int(cmd.size()));
  ASSERT_EQ(h.outside.cached.size(), 1u);
  // The pixels are saved before the replay, since the second parse draws into the same frame.
  const auto first = h.frame();
  // The cache hands the command back with word 0 and the header in network
  // order, and at another place.
  Bytes again = h.outside.cached[0];
  // Word 0 is turned round on its own; the call after it deals with the rest of the header.
  std::reverse(again.begin(), again.begin() + 4);
  kivRenderBcpToNet(again.data());
  // Byte 5 is the low half of the big-endian x field, and byte 4 is already 0 because the first
  // command had x = 0. The copy covers columns 10 to 17, clear of the original's 0 to 7 and inside
  // the 20-pixel frame.
  again[5] = 10;  // x = 10
  ASSERT_EQ(cmd_parse(h.env, again.data(), int(again.size()), 0), int(cmd.size()));
  const auto second = h.frame();
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(second[size_t(y) * 20 + 10 + x], first[size_t(y) * 20 + x]);
}

// N_YUV ---------------------------------------------------------------------

Bytes yuv_command(int x, int y, int w, int h, int sw, int sh, int flags, const Bytes& planes) {
  // Unlike test::yuv, this takes the destination size separately from the source size, which is
  // what the scaling tests need. The planes start at byte 18.
  auto b = test::head(0xA7, 1, x, y, w, h);
  b.be16(uint16_t(sw)).be16(uint16_t(sh)).u8(0).u8(uint8_t(flags)).bytes(planes.data(), planes.size());
  return b.align(4).buf();
}

// One byte per pixel matches flags of 0, where both factors are 0 and no further planes follow.
Bytes grey_planes(int sw, int sh, unsigned seed) {  // 8-bit luma, no chroma
  std::mt19937 rng(seed);
  Bytes v(size_t(sw) * sh);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// All three channels are equal, so these comparisons can't reveal swapped channels; the player
// test checks colour separately.
uint32_t grey(uint8_t yv) { return uint32_t(yv) * 0x010101u; }

// Joins a harness to a KivMM on the same display. The frontEndScales argument sets mm.supported,
// which decides whether a scaled picture is left to the front end or scaled by the library.
struct YuvHarness {
  Harness h;
  KivMM mm{0, nullptr};
  YuvHarness(int fw, int fh, bool frontEndScales) {
    h.make_frame(fw, fh, false, std::vector<uint32_t>(size_t(fw) * fh, kBack));
    mm.display = h.display;
    mm.supported = frontEndScales ? 1 : 0;
    // The environment keeps a pointer to this object's own member, so a YuvHarness must not be
    // copied or moved once built.
    h.env.multimedia = &mm;
  }
};

TEST(YuvCommand, SameSizeDrawsAndReportsDamage) {
  YuvHarness y(32, 16, false);
  const Bytes planes = grey_planes(8, 4, 1);
  Bytes cmd = yuv_command(5, 6, 8, 4, 8, 4, 0x00, planes);
  EXPECT_EQ(y.h.parse(cmd), int(cmd.size()));
  const auto f = y.h.frame();
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) {
      const bool in = c >= 5 && c < 13 && r >= 6 && r < 10;
      // The background is checked as well as the picture, so a stray write anywhere in the frame
      // fails. Pixel (5, 6) maps to planes[0] and (12, 9) to planes[31].
      ASSERT_EQ(f[size_t(r) * 32 + c], in ? grey(planes[size_t(r - 6) * 8 + c - 5]) : kBack) << c << "," << r;
    }
  const auto ev = y.h.take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, 1);
  EXPECT_EQ(ev[0].x, 5);
  EXPECT_EQ(ev[0].width, 8);
}

TEST(YuvCommand, FrontEndScalingDrawsAtSourceSizeAndQueuesAScaledUpdate) {
  YuvHarness y(640, 480, true);
  const Bytes planes = grey_planes(320, 240, 2);
  Bytes cmd = yuv_command(0, 0, 640, 480, 320, 240, 0x00, planes);
  EXPECT_EQ(y.h.parse(cmd), int(cmd.size()));
  const auto f = y.h.frame();
  EXPECT_EQ(f[0], grey(planes[0]));
  EXPECT_EQ(f[size_t(239) * 640 + 319], grey(planes[size_t(239) * 320 + 319]));
  // Column 320 and row 240 lie inside the 640x480 destination but outside the source-sized
  // picture. Finding background there shows that the library did not scale.
  EXPECT_EQ(f[size_t(239) * 640 + 320], kBack);
  EXPECT_EQ(f[size_t(240) * 640], kBack);
  bool scaled = false;
  for (const auto& e : y.h.take_events()) {
    // Other event types may be queued too, so they are skipped, and the flag makes sure at least
    // one scaled update was seen.
    if (e.type != 2) continue;
    scaled = true;
    EXPECT_EQ(e.x, 0);
    EXPECT_EQ(e.width, 320);
    EXPECT_EQ(e.height, 240);
    EXPECT_EQ(e.destWidth, 640);
    EXPECT_EQ(e.destHeight, 480);
  }
  EXPECT_TRUE(scaled);
}

TEST(YuvCommand, LibraryScalingConvertsAndScalesInOnePass) {
  YuvHarness y(40, 30, false);
  const Bytes planes = grey_planes(8, 6, 3);
  Bytes cmd = yuv_command(4, 2, 16, 12, 8, 6, 0x00, planes);
  EXPECT_EQ(y.h.parse(cmd), int(cmd.size()));
  const auto f = y.h.frame();
  // At exactly twice the size each source pixel covers a 2x2 block: r = 5, c = 7 reads planes[2 *
  // 8 + 3].
  for (int r = 0; r < 12; ++r)
    for (int c = 0; c < 16; ++c) ASSERT_EQ(f[size_t(2 + r) * 40 + 4 + c], grey(planes[size_t(r / 2) * 8 + c / 2]));
  EXPECT_EQ(y.h.render->yuvSide, nullptr);  // no side picture
}

TEST(YuvCommand, RefusalsAndRectanglesOutsideTheFrame) {
  YuvHarness y(32, 16, false);
  const Bytes planes = grey_planes(8, 4, 4);
  for (const Bytes& c : {yuv_command(0, 0, 4, 4, 8, 4, 0x00, planes),   // destination narrower than the source
                         yuv_command(0, 0, 8, 4, 8, 4, 0x08, planes),   // a factor without the other
                         yuv_command(0, 0, 8, 4, 8, 4, 0x01, planes),
                         yuv_command(0, 0, 8, 4, 8, 4, 0x80, planes)}) {
    Bytes cmd = c;
    EXPECT_EQ(y.h.parse(cmd), -4);
    EXPECT_EQ(cmd, c);
  }
  // Destinations past the frame's edges draw nothing; the length is returned.
  for (const Bytes& c : {yuv_command(30, 0, 8, 4, 8, 4, 0x00, planes), yuv_command(0, 14, 8, 4, 8, 4, 0x00, planes),
                         yuv_command(40, 40, 8, 4, 8, 4, 0x00, planes)}) {
    // A destination that crosses an edge is dropped whole, unlike the N_DWT picture, which is cut.
    // The first one starts at column 30 and still leaves columns 30 and 31 untouched.
    Bytes cmd = c;
    EXPECT_EQ(y.h.parse(cmd), int(c.size()));
  }
  EXPECT_EQ(y.h.frame(), std::vector<uint32_t>(512, kBack));
  // Incomplete: 20 before the sizes are known, then the length.
  const Bytes whole = yuv_command(0, 0, 8, 4, 8, 4, 0x00, planes);
  // The whole command is 18 + 32 = 50 bytes, padded to 52, which is the answer expected for cuts
  // of 20 and 40.
  for (int cut : {16, 20, 40}) {
    Bytes part(whole.begin(), whole.begin() + cut);
    const Bytes before = part;
    EXPECT_EQ(y.h.parse(part), cut < 20 ? 20 : int(whole.size())) << cut;
    EXPECT_EQ(part, before);
  }
}

TEST(YuvPlayer, PicturesFillBlackAndLimits) {
  YuvHarness y(32, 16, false);
  // 4x2, factors 2 and 2: the player's half-width converter.
  const uint8_t yp[8] = {255, 255, 10, 10, 128, 128, 10, 10}, up[2] = {255, 128}, vp[2] = {128, 255};
  // Called directly, without the command parser. The picture lands at (1, 1), so frame column 1
  // uses the first chroma pair (255, 128) and column 3 the second (128, 255).
  kivYUVCodecDoYUV(y.h.render, &y.mm, nullptr, 0, 1, 1, 4, 2, 4, 2, 2, 2, yp, up, vp, 4, 2);
  auto f = y.h.frame();
  // Y 255, U 255, V 128: blue floor((510 + 381) / 2) clamped 255, green 207,
  // red floor(510 / 2) = 255 (the general converter would also give 255).
  EXPECT_EQ(f[size_t(1) * 32 + 1], 0xFFCFFFu);
  // Y 10, U 128, V 255: red floor((20 + 381) / 2) = 200.
  EXPECT_EQ(f[size_t(1) * 32 + 3] >> 16, 200u);
  // A source width of 1 draws nothing.
  const auto before = y.h.frame();
  kivYUVCodecDoYUV(y.h.render, &y.mm, nullptr, 0, 10, 10, 4, 2, 1, 2, 0, 0, yp, nullptr, nullptr, 1, 0);
  EXPECT_EQ(y.h.frame(), before);
  // A player picture larger than its destination, with a front end that
  // scales, is cut at the frame's edges.
  y.mm.supported = 1;
  std::vector<uint8_t> big(64 * 40, 200);
  // The 64x40 source far exceeds the 32x16 frame when placed at (20, 10). The pixel checked next,
  // (31, 15), is the frame's last one and also the last of the 12x6 destination.
  kivYUVCodecDoYUV(y.h.render, &y.mm, nullptr, 0, 20, 10, 12, 6, 64, 40, 0, 0, big.data(), nullptr, nullptr, 64, 0);
  f = y.h.frame();
  EXPECT_EQ(f[size_t(15) * 32 + 31], grey(200));
  y.h.take_events();
  // Black fill: every pixel 0, damage reported.
  kivYUVCodecFillBlack(2, 3, 5, 4, y.h.display);
  f = y.h.frame();
  EXPECT_EQ(f[size_t(3) * 32 + 2], 0u);
  EXPECT_EQ(f[size_t(6) * 32 + 6], 0u);
  EXPECT_EQ(f[size_t(7) * 32 + 6], kBack);
  const auto ev = y.h.take_events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().type, 1);
}

}  // namespace
}  // namespace zel
