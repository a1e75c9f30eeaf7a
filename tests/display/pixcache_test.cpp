#include "display/pixcache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "display/lc_encoder.h"

namespace {

using lcenc::Encoder;

Encoder encoder_for_decoder() {
  Encoder e;
  std::copy(zel::pix_colour_map(), zel::pix_colour_map() + 256, e.map.begin());
  return e;
}

std::vector<uint32_t> decode(const std::vector<uint8_t>& data, uint32_t width, zel::PixDecodeResult* r = nullptr) {
  std::vector<uint32_t> out(zel::kLcWorkPixels);
  const auto res = zel::pix_decode_into(data.data(), data.size(), out.data(), out.size(), width);
  if (r) *r = res;
  out.resize(res.pixels);
  return out;
}

TEST(PixDecode, RoundTripsAcrossSizes) {
  std::mt19937 rng(3);
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {16, 16}, {64, 33}, {255, 3}, {100, 100}, {256, 256}};
  int used[5] = {};
  for (auto [w, h] : sizes) {
    // A few colours in blocks and stripes, some noise, rows repeated.
    std::vector<uint32_t> px(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v = ((x / 5 + y / 3) % 7) * 0x102030u;
        if (rng() % 11 == 0) v = rng() & 0xFFFFFF;
        if (y % 4 == 3 && y >= 2) v = px[size_t(y - 2) * w + x];
        px[size_t(y) * w + x] = v;
      }
    Encoder e = encoder_for_decoder();
    const auto data = e.encode(px, w);
    for (int i = 0; i < 5; ++i) used[i] += e.used[i];
    zel::PixDecodeResult r;
    EXPECT_EQ(decode(data, w, &r), px) << w << "x" << h;
    EXPECT_TRUE(r.ok);
  }
  for (int i = 0; i < 5; ++i) EXPECT_GT(used[i], 0) << "operation " << i << " never exercised";
}

TEST(PixDecode, OperationExamples) {
  // Four literals fill map entries 0-3.
  auto out = decode({0x00, 10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3}, 4);
  EXPECT_EQ(out, (std::vector<uint32_t>{0x0A141E, 0x28323C, 0x46505A, 0x010203}));
  // A map reference names an entry filled by the previous command.
  out = decode({0x40, 2, 7, 7, 7, 8, 8, 8, 9, 9, 9}, 4);
  EXPECT_EQ(out, (std::vector<uint32_t>{0x46505A, 0x070707, 0x080808, 0x090909}));
  // Short copy 0x08: distance 1, count 2. Short copy with a distance byte.
  out = decode({0x20, 1, 2, 3, 0x08}, 4);
  EXPECT_EQ(out, (std::vector<uint32_t>(3, 0x010203)));
  // Long copy 0x78 (one row up) with count 0x10, after a 16-pixel row made
  // of one literal and a long copy of 15 at distance 1.
  out = decode({0x3C, 5, 6, 7, 0x01, 0x0F, 0x78, 0x10, 0x00}, 16);
  EXPECT_EQ(out, (std::vector<uint32_t>(32, 0x050607)));
  // A long copy with c = 0 consumes one byte and writes nothing.
  out = decode({0xC0, 0x00, 1, 1, 1}, 4);
  EXPECT_EQ(out, (std::vector<uint32_t>{0x010101}));
  // Size 0 gives no pixels; a lone control byte too.
  EXPECT_TRUE(decode({}, 4).empty());
  EXPECT_TRUE(decode({0x00}, 4).empty());
}

TEST(PixDecode, HostileOperationsStayInsideTheBuffers) {
  zel::PixDecodeResult r;
  // Copies reaching before the first pixel fail the picture.
  for (std::vector<uint8_t> data : {std::vector<uint8_t>{0x80, 0x08},             // short copy at the start
                                    std::vector<uint8_t>{0x20, 1, 2, 3, 0x10},     // distance 2 after one pixel
                                    std::vector<uint8_t>{0x30, 1, 2, 3, 0x78, 4},  // a row up in the first row
                                    std::vector<uint8_t>{0x30, 1, 2, 3, 0xFF, 0xFF, 1}}) {
    decode(data, 4, &r);
    EXPECT_FALSE(r.ok);
  }
  // An operation cut by the end of the data fails.
  decode({0x00, 1, 2}, 4, &r);
  EXPECT_FALSE(r.ok);
  decode({0x20, 1, 2, 3, 0x00}, 4, &r);  // short copy missing its distance byte
  EXPECT_FALSE(r.ok);
  // Long copies of 32,895 pixels run past 65,536: the output stops at the
  // end of the work buffer (the vector is exactly its size), and the count
  // is above the largest rectangle.
  std::vector<uint8_t> data = {0x3F, 1, 2, 3, 0x01, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0x01, 0xFF, 0xFF};
  std::vector<uint32_t> work(zel::kLcWorkPixels);
  const int n = pix_decode(data.data(), int(data.size()), work.data(), 1);
  EXPECT_GT(n, 65536);
  EXPECT_LE(size_t(n), zel::kLcWorkPixels);
}

// The fast decoder against the plain one, output, result and colour map,
// from the same map: encoded pictures (runs, rows, noise), the same cut
// short or with bytes changed, random bytes, and output room around the
// size (none, one pixel, exact, the work buffer).
TEST(PixDecode, FastDecoderMatchesThePlainOne) {
  std::mt19937 rng(21);
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> inputs;
  for (int k = 0; k < 30; ++k) {
    const uint32_t w = 1 + rng() % 60, h = 1 + rng() % 20;
    std::vector<uint32_t> px(size_t(w) * h);
    for (size_t i = 0; i < px.size(); ++i) {
      uint32_t v = uint32_t((i / (1 + rng() % 9)) % 5) * 0x112233u;
      if (rng() % (k % 2 ? 3 : 20) == 0) v = rng() & 0xFFFFFF;
      if (i >= w && rng() % 4 == 0) v = px[i - w];
      px[i] = v;
    }
    Encoder e = encoder_for_decoder();
    const auto coded = e.encode(px, w);
    inputs.push_back({coded, w});
    auto cut = coded;
    cut.resize(rng() % (cut.size() + 1));
    inputs.push_back({cut, w});
    auto changed = coded;
    for (int j = 0; j < 3 && !changed.empty(); ++j) changed[rng() % changed.size()] = uint8_t(rng());
    inputs.push_back({changed, w});
    std::vector<uint8_t> noise(rng() % 300);
    for (auto& b : noise) b = uint8_t(rng());
    inputs.push_back({noise, 1 + rng() % 300});
  }
  uint32_t* map = zel::pix_colour_map();
  for (const auto& [data, width] : inputs) {
    for (size_t cap : {size_t(0), size_t(1), size_t(7), size_t(width) * 3, size_t(4096)}) {
      std::vector<uint32_t> before(map, map + 256);
      std::vector<uint32_t> a(cap + 8, 0xEEEEEEEE), b = a;
      const auto ra = zel::pix_decode_plain(data.data(), data.size(), a.data(), cap, width);
      std::vector<uint32_t> map_a(map, map + 256);
      std::copy(before.begin(), before.end(), map);
      const auto rb = zel::pix_decode_into(data.data(), data.size(), b.data(), cap, width);
      ASSERT_EQ(rb.ok, ra.ok) << "cap " << cap;
      ASSERT_EQ(rb.pixels, ra.pixels) << "cap " << cap;
      // The same pixels up to the result; nothing written past cap (pixels
      // between the result and cap are the decoder's to use).
      ASSERT_TRUE(std::equal(a.begin(), a.begin() + long(ra.pixels), b.begin())) << "cap " << cap;
      ASSERT_TRUE(std::all_of(b.begin() + long(cap), b.end(), [](uint32_t v) { return v == 0xEEEEEEEE; }))
          << "cap " << cap;
      ASSERT_TRUE(std::equal(map_a.begin(), map_a.end(), map));
    }
  }
}

}  // namespace
