#include "display/wavelet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "display/dwt_encoder.h"

namespace {

using dwtenc::Coding;

std::vector<uint32_t> decode(const std::vector<uint8_t>& pic, int w, int h, size_t* result = nullptr) {
  std::vector<uint32_t> out(size_t(w) * h);
  const size_t n = zel::dwt_decode_into(pic.data(), pic.size(), w, h, out.data(), out.size());
  if (result) *result = n;
  return out;
}

// Smooth pictures (gradients with a little noise) keep the luma low-pass
// inside the bit-packed coding's 9 bits and the details inside the byte-wise
// coding's signed bytes; noisy ones need prefix coding.
std::vector<uint32_t> picture(int w, int h, unsigned seed, bool noisy) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> px(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int r = 128 + int(60 * std::sin(x / 9.0)), g = 128 + int(60 * std::cos(y / 7.0)), b = 100 + (x + y) % 20;
      if (noisy) { r = rng() & 255; g = rng() & 255; b = rng() & 255; }
      else if (x % 7 == 3 && y % 5 == 1) r ^= 0x0F;
      px[size_t(y) * w + x] = uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
    }
  return px;
}

TEST(WaveletLanes, PackedLiftingMatchesScalarLiftingLaneByLane) {
  std::mt19937 rng(7);
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 31u}) {
    for (int rep = 0; rep < 200; ++rep) {
      std::vector<uint32_t> words(n);
      dwtenc::Planes pl(3, std::vector<int>(n));
      for (size_t i = 0; i < n; ++i) {
        // Extreme lanes often, to reach the sums that leave 10 bits.
        auto pick = [&] { int v = int(rng() % 1024) - 512; return rng() % 4 == 0 ? (rng() & 1 ? 511 : -512) : v; };
        const int a = pick(), b = pick(), c = pick();
        words[i] = zel::dwt_lanes::pack(a, b, c);
        pl[0][i] = a; pl[1][i] = b; pl[2][i] = c;
      }
      zel::dwt_lanes::inverse_line(words.data(), n, 1);
      for (auto& p : pl) dwtenc::inverse_line(p, 0, n, 1);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(words[i] & ~zel::dwt_lanes::kLanes, 0u) << "guard bits must stay 0";
        ASSERT_EQ(zel::dwt_lanes::lane(words[i], 2), pl[0][i]) << n << " " << i;
        ASSERT_EQ(zel::dwt_lanes::lane(words[i], 1), pl[1][i]) << n << " " << i;
        ASSERT_EQ(zel::dwt_lanes::lane(words[i], 0), pl[2][i]) << n << " " << i;
      }
    }
  }
}

struct Size { int w, h; };
const Size kSizes[] = {{1, 1}, {2, 1}, {1, 2}, {3, 3}, {5, 7}, {16, 16}, {17, 9}, {64, 64}, {100, 37}, {1, 200}, {256, 256}};

TEST(WaveletDecode, LosslessRoundTripsAcrossSizesSpacingsAndCodings) {
  unsigned seed = 1;
  for (const Size s : kSizes) {
    for (int S : {1, 2, 4, 8}) {
      for (Coding coding : {Coding::BitPacked, Coding::ByteWise, Coding::Prefix}) {
        dwtenc::Options o;
        o.S = S;
        o.coding = coding;
        o.shareRuns = (seed % 2) == 0;
        const bool noisy = coding == Coding::Prefix && seed % 2 == 0;
        const auto px = picture(s.w, s.h, seed++, noisy);
        auto enc = dwtenc::encode(px, s.w, s.h, o);
        ASSERT_TRUE(enc) << s.w << "x" << s.h << " S=" << S << " coding=" << int(coding);
        size_t n = 0;
        const auto out = decode(enc->bytes, s.w, s.h, &n);
        ASSERT_EQ(n, size_t(s.w) * s.h) << s.w << "x" << s.h << " S=" << S << " coding=" << int(coding);
        for (size_t i = 0; i < px.size(); ++i)
          ASSERT_EQ(out[i], dwtenc::as_decoded(px[i]))
              << s.w << "x" << s.h << " S=" << S << " coding=" << int(coding) << " at " << i;
      }
    }
  }
}

TEST(WaveletDecode, LossyPicturesMatchTheScalarReference) {
  struct Case { Size s; int S; Coding coding; bool perLevel; uint8_t ls, cs; uint8_t ll[4], cl[4]; };
  const Case cases[] = {
      {{64, 48}, 2, Coding::ByteWise, false, 3, 4, {}, {}},
      {{64, 48}, 4, Coding::Prefix, false, 2, 5, {}, {}},
      {{33, 17}, 1, Coding::BitPacked, false, 2, 2, {}, {}},
      {{128, 96}, 4, Coding::Prefix, true, 0, 0, {1, 2, 3, 0}, {3, 4, 5, 1}},
      {{128, 96}, 4, Coding::BitPacked, true, 9, 9, {2, 1, 0, 0}, {4, 3, 2, 0}},
      {{256, 256}, 8, Coding::ByteWise, true, 0, 0, {5, 4, 2, 0}, {6, 5, 3, 0}},
      {{7, 3}, 2, Coding::Prefix, true, 0, 0, {11, 10, 2, 4}, {9, 8, 3, 2}},
  };
  unsigned seed = 100;
  for (const Case& c : cases) {
    dwtenc::Options o;
    o.S = c.S;
    o.coding = c.coding;
    o.perLevel = c.perLevel;
    o.lumaShift = c.ls;
    o.chromaShift = c.cs;
    std::copy(c.ll, c.ll + 4, o.lumaLevels);
    std::copy(c.cl, c.cl + 4, o.chromaLevels);
    const auto px = picture(c.s.w, c.s.h, seed++, c.coding == Coding::Prefix);
    auto enc = dwtenc::encode(px, c.s.w, c.s.h, o);
    ASSERT_TRUE(enc) << c.s.w << "x" << c.s.h;
    size_t n = 0;
    const auto out = decode(enc->bytes, c.s.w, c.s.h, &n);
    ASSERT_EQ(n, size_t(c.s.w) * c.s.h) << c.s.w << "x" << c.s.h;
    EXPECT_EQ(out, dwtenc::reference_decode(*enc, c.s.w, c.s.h, c.S)) << c.s.w << "x" << c.s.h << " S=" << c.S;
  }
}

// Small pictures written byte by byte.
TEST(WaveletDecode, HandWrittenPictures) {
  const uint32_t grey = zel::dwt_lanes::pack(128, 0, 0);
  auto word = [](uint32_t w) { return std::vector<uint8_t>{uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)}; };
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  {
    // 1x1, byte-wise: one low-pass word and a rest-of-row run per component.
    const auto pic = cat({{1, 0, 0, 5}, word(zel::dwt_lanes::pack(128, 0, 0)), {255, 255, 255}});
    EXPECT_EQ(decode(pic, 1, 1), (std::vector<uint32_t>{0x808080}));
  }
  {
    // 2x1, shift 3: a detail coefficient coded as 0 dequantises to 2; the
    // other components' details are covered by runs and stay exactly 0.
    // Lifting: x0 -= floor(2 / 4) = 0, x1 += x0 gives luma 130.
    const auto pic = cat({{1, 3, 3, 5}, word(grey), {0, 0, 255}, {255}, {255}});
    EXPECT_EQ(decode(pic, 2, 1), (std::vector<uint32_t>{0x808080, 0x828282}));
  }
  {
    // Byte-wise runs: 254, 10 is a run of 263; 254, 255 the rest of the row.
    // A 300x2 picture, S = 1: row 1 is all detail positions.
    std::vector<uint8_t> pic;
    pic = {1, 0, 0, 5};
    for (int c = 0; c < 300; c += 2) {
      auto w = word(zel::dwt_lanes::pack(100, 0, 0));
      pic.insert(pic.end(), w.begin(), w.end());
    }
    pic.insert(pic.end(), {255, 254, 255, 255});  // row 0: comp 0 rest; comp 1 254,255 rest; comp 2 rest
    pic.insert(pic.end(), {254, 10, 40, 255});    // row 1 comp 0: 263 zeros, coefficient 40, rest
    pic.insert(pic.end(), {255, 255});            // row 1 comps 1, 2
    size_t n = 0;
    const auto out = decode(pic, 300, 2, &n);
    ASSERT_EQ(n, 600u);
    dwtenc::Planes pl(3, std::vector<int>(600, 0));
    for (int c = 0; c < 300; c += 2) pl[0][c] = 100;
    pl[0][300 + 263] = 40;
    dwtenc::inverse(pl, 300, 2, 1);
    EXPECT_EQ(out, dwtenc::colour_inverse(pl));
  }
  {
    // Bit-packed runs: 4-bit symbols 14, 15 are a run of 28 (15 after an
    // escape is a value); 15 first is the rest of the row. 40x2, S = 1.
    std::vector<uint8_t> pic = {1, 0, 0, 1};
    dwtenc::BitWriter bw{pic};
    for (int comp = 0; comp < 3; ++comp) {
      for (int c = 0; c < 40; c += 2) { bw.put(0, 2); bw.put(comp == 0 ? 0x1F6 : 0, comp == 0 ? 9 : 10); }  // luma 118
      bw.put(15, 4);
    }
    bw.put(14, 4); bw.put(15, 4);              // row 1 comp 0: 28 zeros
    bw.put(2, 2); bw.put(0x3F, 6);             // coefficient -1: selector 2, 10 - 4 bits
    bw.put(15, 4);
    bw.put(15, 4); bw.put(15, 4);
    bw.flush();
    size_t n = 0;
    const auto out = decode(pic, 40, 2, &n);
    ASSERT_EQ(n, 80u);
    dwtenc::Planes pl(3, std::vector<int>(80, 0));
    for (int c = 0; c < 40; c += 2) pl[0][c] = 118;
    pl[0][40 + 28] = -1;
    dwtenc::inverse(pl, 40, 2, 1);
    EXPECT_EQ(out, dwtenc::colour_inverse(pl));
  }
}

TEST(WaveletDecode, PerLevelTableReplacesTheHeaderShifts) {
  // With flag 2 bytes 1 and 2 are ignored: the same picture with different
  // bytes there decodes the same.
  dwtenc::Options o;
  o.S = 4;
  o.coding = Coding::ByteWise;
  o.perLevel = true;
  const uint8_t ll[4] = {2, 3, 4, 1}, cl[4] = {3, 4, 5, 2};
  std::copy(ll, ll + 4, o.lumaLevels);
  std::copy(cl, cl + 4, o.chromaLevels);
  const auto px = picture(40, 24, 5, true);
  auto enc = dwtenc::encode(px, 40, 24, o);
  ASSERT_TRUE(enc);
  auto other = enc->bytes;
  other[1] = 200;
  other[2] = 201;
  EXPECT_EQ(decode(enc->bytes, 40, 24), decode(other, 40, 24));
  EXPECT_EQ(decode(enc->bytes, 40, 24), dwtenc::reference_decode(*enc, 40, 24, 4));
}

TEST(WaveletDecode, RefusesBadHeadersTablesAndShortData) {
  dwtenc::Options o;
  o.S = 2;
  o.coding = Coding::Prefix;
  const auto px = picture(20, 10, 9, true);
  auto enc = dwtenc::encode(px, 20, 10, o);
  ASSERT_TRUE(enc);
  const auto good = enc->bytes;
  size_t n = 0;
  decode(good, 20, 10, &n);
  ASSERT_EQ(n, 200u);

  struct Bad { const char* what; std::vector<uint8_t> pic; int w, h; };
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    auto p = good;
    std::copy(bytes.begin(), bytes.end(), p.begin() + long(at));
    return p;
  };
  // The first table begins at byte 4: size, smallest, largest, mask, M.
  const std::vector<Bad> bad = {
      {"empty", {}, 20, 10},
      {"short header", {2, 0, 0}, 20, 10},
      {"spacing 0", with(0, {0}), 20, 10},
      {"spacing 3", with(0, {3}), 20, 10},
      {"negative spacing", with(0, {0xFC}), 20, 10},
      {"shift above 11", with(1, {12}), 20, 10},
      {"per-level table cut", {2, 0, 0, 3, 1, 1, 1, 1, 1, 1}, 20, 10},
      {"per-level shift 200", {2, 0, 0, 7, 1, 1, 200, 1, 1, 1, 1, 1, 0, 0, 0, 0}, 20, 10},
      {"table larger than the data", with(4, {0x7F, 0xFF}), 20, 10},
      {"no code lengths", with(12, {0, 0}), 20, 10},
      {"code length 25", with(12, {0, 25}), 20, 10},
      {"largest below smallest", with(8, {0x80, 0x00}), 20, 10},
      {"cut in the middle", std::vector<uint8_t>(good.begin(), good.begin() + long(good.size() / 2)), 20, 10},
      {"too many pixels", good, 257, 256},
      {"zero width", good, 0, 10},
  };
  for (const Bad& b : bad) {
    std::vector<uint32_t> out(std::max<size_t>(size_t(b.w) * b.h, 1));
    EXPECT_EQ(zel::dwt_decode_into(b.pic.data(), b.pic.size(), b.w, b.h, out.data(), out.size()), 0u) << b.what;
  }
  // A table with a negative count byte, and an overfull one (two symbols
  // listed at length 1 beside an unlisted third).
  const std::vector<uint8_t> hdr = {1, 0, 0, 0};
  auto table_pic = [&](std::vector<uint8_t> t) {
    std::vector<uint8_t> p = hdr;
    p.insert(p.end(), t.begin(), t.end());
    for (int i = 0; i < 8; ++i) p.insert(p.end(), {0, 0});
    p.insert(p.end(), 16, 0);
    return p;
  };
  std::vector<uint32_t> out(4);
  const auto neg = table_pic({0, 11, 0, 0, 0, 3, 0, 1, 0, 2, 0xFF});
  EXPECT_EQ(zel::dwt_decode_into(neg.data(), neg.size(), 2, 2, out.data(), 4), 0u);
  const auto full = table_pic({0, 12, 0, 0, 0, 2, 0, 1, 0, 1, 2, 0x40});
  EXPECT_EQ(zel::dwt_decode_into(full.data(), full.size(), 2, 2, out.data(), 4), 0u);
  // Empty tables: the first low-pass symbol fails the picture.
  const auto empty = table_pic({0, 0});
  EXPECT_EQ(zel::dwt_decode_into(empty.data(), empty.size(), 2, 2, out.data(), 4), 0u);
}

TEST(WaveletDecode, ZeroLengthCodeEscapesEndInsteadOfLooping) {
  // One run table holding only the escape symbol 254 with a code of length
  // 0: every run symbol is an escape and costs no bits. The decoder must give
  // up instead of looping for ever.
  std::vector<uint8_t> p = {1, 0, 0, 0};
  auto single = [](int sym) {
    return std::vector<uint8_t>{0, 10, uint8_t(sym >> 8), uint8_t(sym), uint8_t(sym >> 8), uint8_t(sym), 0, 0, 0, 1};
  };
  for (int t = 0; t < 9; ++t) {
    const auto tb = t % 3 == 2 ? single(254) : single(0);
    p.insert(p.end(), tb.begin(), tb.end());
  }
  p.insert(p.end(), 8, 0);
  std::vector<uint32_t> out(4);
  EXPECT_EQ(zel::dwt_decode_into(p.data(), p.size(), 2, 2, out.data(), 4), 0u);
}

TEST(WaveletDecode, CWrapperKeepsToTheWorkBuffer) {
  dwtenc::Options o;
  o.S = 8;
  o.coding = Coding::Prefix;
  const auto px = picture(256, 256, 3, true);
  auto enc = dwtenc::encode(px, 256, 256, o);
  ASSERT_TRUE(enc);
  std::vector<uint32_t> work(65536 + 256);
  EXPECT_EQ(dwt_decode(enc->bytes.data(), int(enc->bytes.size()), 256, 256, work.data()), 65536);
  EXPECT_EQ(dwt_decode(enc->bytes.data(), int(enc->bytes.size()), 256, 257, work.data()), 0);
}

}  // namespace
