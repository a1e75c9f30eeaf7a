// Raster operations and zero-width lines compared with a real X server: the
// same background is drawn on by the parser (N_ROPFILL, N_LINESEGS,
// N_ROPLINE) and by Xvfb (XFillRectangle, XDrawSegments with CapNotLast,
// per GC function), and the server's pixels are read back with XGetImage.
// Run under tests/tools/with-xvfb.sh.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "display/commands.h"
#include "display/replay_core.h"

namespace zel {
namespace {

constexpr int kW = 53, kH = 37;

// Operations whose reduction is exact with every colour; the other six are
// exact with colour 0 only.
bool exact_with_any_colour(int op) {
  return op != 2 && op != 7 && op != 8 && op != 11 && op != 13 && op != 14;
}

class XServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "no X server: run under tests/tools/with-xvfb.sh (package xvfb)";
    ASSERT_EQ(DefaultDepth(dpy_, DefaultScreen(dpy_)), 24);
    pixmap_ = XCreatePixmap(dpy_, DefaultRootWindow(dpy_), kW, kH, 24);
    gc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
    std::mt19937 rng(11);
    bg_.resize(size_t(kW) * kH);
    for (auto& p : bg_) p = uint32_t(rng());
  }
  void TearDown() override {
    if (!dpy_) return;
    XFreeGC(dpy_, gc_);
    XFreePixmap(dpy_, pixmap_);
    XCloseDisplay(dpy_);
  }

  // Puts the background (without alpha) into the pixmap.
  void put_background() {
    XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0, nullptr, kW, kH, 32, 0);
    img->data = static_cast<char*>(std::malloc(size_t(img->bytes_per_line) * kH));
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) XPutPixel(img, x, y, bg_[size_t(y) * kW + size_t(x)] & 0xFFFFFF);
    XSetFunction(dpy_, gc_, GXcopy);
    XPutImage(dpy_, pixmap_, gc_, img, 0, 0, 0, 0, kW, kH);
    XDestroyImage(img);
  }
  std::vector<uint32_t> read_back() {
    XImage* img = XGetImage(dpy_, pixmap_, 0, 0, kW, kH, AllPlanes, ZPixmap);
    std::vector<uint32_t> px(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) px[size_t(y) * kW + size_t(x)] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
    XDestroyImage(img);
    return px;
  }
  void set_gc(int op, uint32_t colour_word) {
    // Wire colour (pad, blue, green, red) as an X pixel 0x00RRGGBB.
    const uint32_t blue = colour_word >> 16 & 0xFF, green = colour_word >> 8 & 0xFF, red = colour_word & 0xFF;
    XSetFunction(dpy_, gc_, op);
    XSetForeground(dpy_, gc_, red << 16 | green << 8 | blue);
    XSetPlaneMask(dpy_, gc_, AllPlanes);
    XSetLineAttributes(dpy_, gc_, 0, LineSolid, CapNotLast, JoinMiter);
  }
  std::vector<uint32_t> ours(const test::Bytes& cmd) {
    test::Harness h;
    std::vector<uint32_t> full(bg_);
    h.make_frame(kW, kH, false, full);
    test::Bytes c = cmd;
    EXPECT_EQ(h.parse(c), int(cmd.size()));
    auto px = h.frame();
    for (auto& p : px) p &= 0xFFFFFF;
    return px;
  }
  static void expect_same(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
    for (size_t i = 0; i < got.size(); ++i)
      if (got[i] != want[i]) {
        ADD_FAILURE() << "pixel (" << i % kW << ", " << i / kW << "): ours " << std::hex << got[i] << " X " << want[i];
        return;
      }
  }

  Display* dpy_ = nullptr;
  Pixmap pixmap_ = 0;
  GC gc_ = nullptr;
  std::vector<uint32_t> bg_;
};

TEST_F(XServer, FillRectangleWithEveryFunction) {
  const uint32_t colours[] = {0x000000, 0x12AB7F, 0xFFFFFF, 0x0080FF};
  for (int op = 0; op < 16; ++op) {
    for (uint32_t c : colours) {
      if (!exact_with_any_colour(op) && c != 0) continue;
      SCOPED_TRACE(::testing::Message() << "function " << op << " colour " << std::hex << c);
      put_background();
      set_gc(op, c);
      XFillRectangle(dpy_, pixmap_, gc_, 3, 2, 41, 30);
      expect_same(ours(test::fill(1, 3, 2, 41, 30, uint32_t(op) << 24 | c, true)), read_back());
    }
  }
}

// Xvfb draws zero-width lines without the sample server's default octant
// bias (its screens never set one), while the display stream's lines carry
// it. A biased segment A-B is the unbiased line B-A, so each biased segment
// goes to the server reversed and with both ends (CapButt), and our command
// draws its end point B once more through a one-pixel segment; every other
// segment is drawn by both sides as it is (CapNotLast).
struct SegmentSets {
  std::vector<test::Seg> ours;
  std::vector<XSegment> plain, reversed;
};

SegmentSets segment_sets(const std::vector<test::Seg>& segs) {
  SegmentSets out;
  for (const test::Seg& s : segs) {
    out.ours.push_back(s);
    const int dx = s.x2 - s.x1, dy = s.y2 - s.y1;
    const int octant = (dx < 0 ? 4 : 0) | (dy < 0 ? 2 : 0) | (std::abs(dx) <= std::abs(dy) ? 1 : 0);
    const bool sloped = dx != 0 && dy != 0;
    if (sloped && ((0xD8 >> octant) & 1)) {
      out.reversed.push_back(XSegment{short(s.x2), short(s.y2), short(s.x1), short(s.y1)});
      if (s.x2 < kW && s.y2 < kH) out.ours.push_back({s.x2, s.y2, s.x2 + 1, s.y2});
    } else {
      out.plain.push_back(XSegment{short(s.x1), short(s.y1), short(s.x2), short(s.y2)});
    }
  }
  return out;
}

TEST_F(XServer, ZeroWidthSegmentsWithEveryFunction) {
  std::mt19937 rng(5);
  auto coord = [&](int max) { return int(rng() % unsigned(max + 1)); };
  auto random_segments = [&](int n) {
    std::vector<test::Seg> segs;
    for (int i = 0; i < n; ++i) {
      test::Seg s{coord(kW), coord(kH), coord(kW), coord(kH)};
      // A segment lying wholly on the far edge ends the command (tested
      // elsewhere); ends on the edge are kept.
      while (std::min(s.x1, s.x2) == kW || std::min(s.y1, s.y2) == kH) s = {coord(kW), coord(kH), coord(kW), coord(kH)};
      // Segments of every direction from the middle to the far edges.
      if (i < 8) s = {kW / 2, kH / 2, i % 2 ? 0 : kW, i / 2 % 2 ? 0 : kH};
      segs.push_back(s);
    }
    return segs;
  };
  auto draw_x = [&](int op, uint32_t colour, const SegmentSets& sets) {
    put_background();
    set_gc(op, colour);
    XDrawSegments(dpy_, pixmap_, gc_, const_cast<XSegment*>(sets.plain.data()), int(sets.plain.size()));
    XSetLineAttributes(dpy_, gc_, 0, LineSolid, CapButt, JoinMiter);
    XDrawSegments(dpy_, pixmap_, gc_, const_cast<XSegment*>(sets.reversed.data()), int(sets.reversed.size()));
  };
  for (int op = 0; op < 16; ++op) {
    const uint32_t c = exact_with_any_colour(op) ? 0x3C96E1 : 0;
    SCOPED_TRACE(::testing::Message() << "function " << op);
    const SegmentSets sets = segment_sets(random_segments(60));
    draw_x(op, c, sets);
    expect_same(ours(test::linesegs(1, 0, 0, uint32_t(op) << 24 | c, sets.ours, true)), read_back());
  }
  // Plain segments: GXcopy.
  const SegmentSets sets = segment_sets(random_segments(80));
  draw_x(GXcopy, 0x5A3C1E, sets);
  expect_same(ours(test::linesegs(1, 0, 0, 0xAA5A3C1E, sets.ours)), read_back());
}

}  // namespace
}  // namespace zel
