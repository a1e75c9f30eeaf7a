// Pixel kernels: raster operations against the Boolean functions they stand
// for, the overlap-safe copy, the bitmap clipping, span decoding and the
// line walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "display/pixels.h"
#include "display/shapes.h"

namespace zel {
namespace {

// The X graphics-context function op applied to source s and destination d.
uint32_t x_function(int op, uint32_t s, uint32_t d) {
  switch (op) {
    case 0: return 0;
    case 1: return s & d;
    case 2: return s & ~d;
    case 3: return s;
    case 4: return ~s & d;
    case 5: return d;
    case 6: return s ^ d;
    case 7: return s | d;
    case 8: return ~(s | d);
    case 9: return ~s ^ d;
    case 10: return ~d;
    case 11: return s | ~d;
    case 12: return ~s;
    case 13: return ~s | d;
    case 14: return ~(s & d);
    default: return ~0u;
  }
}

TEST(RasterOps, ReducedOperationIsTheXFunctionWhereExactAndSetElsewhere) {
  const uint32_t colours[] = {0x000000, 0xFFFFFF, 0x123456, 0x80FF01, 0x0000FF};
  const uint32_t pixels[] = {0x00000000, 0xFFFFFFFF, 0x7F102030, 0xA5C3E10F};
  for (int op = 0; op < 16; ++op) {
    const bool exact_any = op != 2 && op != 7 && op != 8 && op != 11 && op != 13 && op != 14;
    for (uint32_t c : colours) {
      const Rop r = reduce_rop(op, c);
      const uint32_t src = mask_to_pixel(c);  // the colour in pixel layout
      for (uint32_t p : pixels) {
        SCOPED_TRACE(::testing::Message() << "op " << op << " colour " << std::hex << c << " pixel " << p);
        const uint32_t got = apply_rop(p, r, false);
        EXPECT_EQ(got & 0xFF000000u, p & 0xFF000000u) << "alpha kept";
        const uint32_t want = exact_any || c == 0 ? x_function(op, src, p) & 0xFFFFFF : 0xFFFFFFu;
        EXPECT_EQ(got & 0xFFFFFF, want);
        if (r.kind == kRopSet) {
          EXPECT_EQ(apply_rop(p, r, true), 0xFFFFFFFFu) << "fill sets alpha";
        }
      }
    }
  }
}

TEST(RasterOps, MaskBytesGoToBlueGreenRedInWireOrder) {
  // Wire bytes pad, blue=0x11, green=0x22, red=0x33.
  const uint8_t word[4] = {0x03, 0x11, 0x22, 0x33};
  EXPECT_EQ(colour_rgb24(word), 0x112233u);
  const Rop r = reduce_rop(word[0] & 15, colour_rgb24(word));
  EXPECT_EQ(r.kind, kRopCopy);
  EXPECT_EQ(apply_rop(0xAB000000u, r, false), 0xAB332211u);
  EXPECT_EQ(colour_pixel(word), 0x03332211u);
}

struct Canvas {
  int w, h;
  std::vector<uint32_t> px;
  Canvas(int w_, int h_, int rows) : w(w_), h(h_), px(size_t(w_) * rows) {
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 2654435761u);
  }
  Surface s() { return Surface{px.data(), w, h, int(px.size() / size_t(w)), size_t(w)}; }
};

TEST(CopyRect, EveryOverlapDirectionMatchesACopyThroughABuffer) {
  for (int ddx = -2; ddx <= 2; ++ddx) {
    for (int ddy = -2; ddy <= 2; ++ddy) {
      Canvas c(13, 9, 9);
      const int sx = 3, sy = 3, w = 6, h = 4;
      std::vector<uint32_t> expect = c.px;
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) expect[size_t(sy + ddy + j) * 13 + size_t(sx + ddx + i)] = c.px[size_t(sy + j) * 13 + size_t(sx + i)];
      copy_rect(c.s(), sx, sy, sx + ddx, sy + ddy, w, h);
      EXPECT_EQ(c.px, expect) << "shift " << ddx << "," << ddy;
    }
  }
}

TEST(FillSolid, RowsAndWholeBlocksStopAtTheRectangle) {
  for (uint32_t colour : {0x00000000u, 0x7F7F7F7Fu, 0x12345678u}) {
    for (const auto& r : {std::array<int, 4>{0, 2, 9, 5}, std::array<int, 4>{3, 1, 5, 6}}) {
      Canvas c(9, 8, 8);
      auto want = c.px;
      for (int y = r[1]; y < r[1] + r[3]; ++y)
        for (int x = r[0]; x < r[0] + r[2]; ++x) want[size_t(y) * 9 + size_t(x)] = colour;
      fill_solid(c.s(), r[0], r[1], r[2], r[3], colour);
      EXPECT_EQ(c.px, want) << std::hex << colour;
    }
  }
}

// The vector store runs against the plain loop, word for word: every length
// around the vector widths, at every alignment, with guard words either side
// that must stay untouched.
TEST(FillSolid, StoreRunsMatchThePlainLoopAtEveryLengthAndAlignment) {
  for (size_t offset = 0; offset < 4; ++offset)
    for (size_t n = 0; n <= 70; ++n) {
      std::vector<uint32_t> fast(n + 16, 0xDEADBEEFu), plain = fast;
      store_run(fast.data() + 4 + offset, n, 0x01234567u);
      store_run_plain(plain.data() + 4 + offset, n, 0x01234567u);
      ASSERT_EQ(fast, plain) << "n=" << n << " offset=" << offset;
    }
}

// Short rows (vector stores), long rows (memset or doubling copies) and
// rows of byte-uniform colours, beside a plain per-pixel fill.
TEST(FillSolid, ShortAndLongRowsMatchAPlainFill) {
  const int widths[] = {1, 3, 4, 5, 24, 255, 256, 257, 300};
  for (int w : widths)
    for (uint32_t colour : {0x00000000u, 0x12345678u})
      for (int x : {0, 1, 7}) {
        Canvas c(320, 6, 6);
        auto want = c.px;
        for (int y = 1; y < 5; ++y)
          for (int i = x; i < x + w && i < 320; ++i) want[size_t(y) * 320 + size_t(i)] = colour;
        fill_solid(c.s(), x, 1, std::min(w, 320 - x), 4, colour);
        ASSERT_EQ(c.px, want) << "w=" << w << " x=" << x << std::hex << " colour=" << colour;
      }
}

// The eight-pixels-a-byte path against the bit-at-a-time one: glyphs (set
// bits only) and two-colour bitmaps, widths across byte edges, positions
// that clip at the right edge and the last rows.
TEST(Bitmap, VectorPathMatchesThePlainOne) {
  std::mt19937 rng(17);
  for (int w = 1; w <= 41; ++w)
    for (int x : {0, 3, 40 - std::min(w, 40), 44 - w / 2})
      for (bool two : {false, true}) {
        const int h = 5;
        std::vector<uint8_t> bits(size_t((w + 7) / 8 * h));
        for (auto& b : bits) b = uint8_t(rng());
        Canvas a(45, 6, 8), b(45, 6, 8);
        const uint32_t bg = 0x11223344u;
        draw_bitmap(a.s(), x, 4, w, h, bits.data(), 0xAABBCCDDu, two ? &bg : nullptr);
        draw_bitmap_plain(b.s(), x, 4, w, h, bits.data(), 0xAABBCCDDu, two ? &bg : nullptr);
        ASSERT_EQ(a.px, b.px) << "w=" << w << " x=" << x << " two=" << two;
      }
}

TEST(Bitmap, ClipsAtTheRightEdgeAndStepsRowsByTheBitmap) {
  Canvas c(10, 3, 3);
  const auto before = c.px;
  // 12 pixels wide (2 bytes a row) at x = 4: columns 4..9 visible.
  const uint8_t bits[6] = {0xFF, 0x0F, 0x01, 0x00, 0x20, 0x00};  // bit 0 leftmost
  draw_bitmap(c.s(), 4, 1, 12, 3, bits, 0xAABBCCDD, nullptr);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 10; ++x) {
      uint32_t want = before[size_t(y) * 10 + size_t(x)];
      if (y == 1 && x >= 4) want = 0xAABBCCDD;     // row 0 of the bitmap: first byte all set
      if (y == 2 && x == 4) want = 0xAABBCCDD;     // row 1: bit 0 only
      EXPECT_EQ(c.px[size_t(y) * 10 + size_t(x)], want) << x << "," << y;
    }
}

TEST(Spans, WalkFollowsTheListRules) {
  using Span = std::tuple<int64_t, int64_t, int64_t, int64_t>;
  auto walk = [](std::vector<uint8_t> list) {
    std::vector<Span> out;
    walk_spans(list.data(), list.size(), [&](int64_t x, int64_t y, int64_t w, int64_t h) {
      out.emplace_back(x, y, w, h);
      return true;
    });
    return out;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> list;
    std::vector<Span> spans;
  };
  const Case cases[] = {
      {"empty", {0x00, 0x0F, 0, 1, 1, 1, 1}, {}},
      {"absolute", {0x0F, 0x00, 0x0A, 0x14, 0x05, 0x03}, {{10, 20, 5, 3}}},
      {"short dw", {0x0F, 0x00, 0x0A, 0x14, 0x05, 0x03, 0x62}, {{10, 20, 5, 3}, {10, 20, 6, 3}}},
      {"far edges", {0x0F, 0x01, 0x0A, 0x14, 0x05, 0x03, 0x62}, {{10, 20, 5, 3}, {15, 23, 6, 3}}},
      {"count 3 dy 4", {0x0F, 0x00, 1, 2, 3, 4, 0x84, 3, 4},
       {{1, 2, 3, 4}, {1, 6, 3, 4}, {1, 10, 3, 4}, {1, 14, 3, 4}}},
      {"negative count redraws", {0x0F, 0x00, 1, 2, 3, 4, 0xC0, 0x80, 0x00}, {{1, 2, 3, 4}, {1, 2, 3, 4}}},
      {"wide deltas", {0x3F, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x03}, {{256, -1, 2, 3}}},
      {"cut entry ends", {0x0F, 0x00, 0x0A, 0x14}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.list), c.spans) << c.name;
}

TEST(Spans, HostileRepeatsAreBoundedAndNeverOverflow) {
  // Long runs of 32,767 repeats growing the span by 32,767 each time.
  std::vector<uint8_t> list;
  for (int i = 0; i < 4000; ++i) {
    const uint8_t e[] = {0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF};
    list.insert(list.end(), std::begin(e), std::end(e));
  }
  uint64_t n = 0;
  int64_t last = 0;
  const SpanEnd end = walk_spans(list.data(), list.size(), [&](int64_t x, int64_t, int64_t w, int64_t) {
    ++n;
    last = x + w;
    return true;
  });
  EXPECT_EQ(end, SpanEnd::kLimit);
  EXPECT_EQ(n, kSpanStepLimit);
  EXPECT_LE(last, int64_t(1) << 41);
}

TEST(Lines, PixelsOfTheXZeroWidthWalk) {
  auto pixels = [](int x1, int y1, int x2, int y2) {
    std::vector<std::pair<int, int>> out;
    walk_segment(x1, y1, x2, y2, [&](int x, int y) { out.emplace_back(x, y); });
    return out;
  };
  using P = std::vector<std::pair<int, int>>;
  EXPECT_EQ(pixels(0, 0, 4, 2), (P{{0, 0}, {1, 1}, {2, 1}, {3, 2}}));
  EXPECT_EQ(pixels(5, 5, 5, 5), P{});
  EXPECT_EQ(pixels(3, 7, 3, 4), (P{{3, 7}, {3, 6}, {3, 5}}));
  EXPECT_EQ(pixels(6, 1, 2, 1), (P{{6, 1}, {5, 1}, {4, 1}, {3, 1}}));
  // Every walk has max(|dx|, |dy|) pixels, starts at the start point and
  // never reaches the end point.
  for (int dx = -5; dx <= 5; ++dx)
    for (int dy = -5; dy <= 5; ++dy) {
      const auto p = pixels(10, 10, 10 + dx, 10 + dy);
      ASSERT_EQ(p.size(), size_t(std::max(std::abs(dx), std::abs(dy))));
      if (!p.empty()) {
        EXPECT_EQ(p.front(), std::make_pair(10, 10));
      }
      for (auto [x, y] : p) EXPECT_FALSE(x == 10 + dx && y == 10 + dy);
    }
}

}  // namespace
}  // namespace zel
