#include "session/lz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds blocks bit by bit (most significant bit first) for the cases below.
struct Bits {
  Bytes out;
  Bits() { out.push_back('L'); out.push_back('Z'); }
  uint32_t acc = 0;
  int n = 0;
  Bits& put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) { out.push_back(uint8_t(acc)); acc = 0; n = 0; }
    }
    return *this;
  }
  Bits& lit(uint8_t b) { return b < 128 ? put(0, 1).put(b, 7) : put(2, 2).put(b - 128, 7); }
  Bits& dist(uint32_t d) {
    if (d < 64) return put(0, 1).put(d, 6);
    if (d < 576) return put(2, 2).put(d - 64, 9);
    return put(3, 2).put(d - 576, 12);
  }
  Bits& len(uint32_t l) {
    uint32_t m = l - 2;
    int k = 31 - __builtin_clz(m);
    return put(0, k).put(1, 1).put(m - (1u << k), k);
  }
  Bits& copy(uint32_t d, uint32_t l) { return put(3, 2).dist(d).len(l); }
  Bits& end() { return put(3, 2).put(3, 2).put(0xFFF, 12); }
  Bytes block(bool trailer = true) {
    Bytes b = out;
    if (n) b.push_back(uint8_t(acc << (8 - n)));
    if (trailer) { b.push_back('J'); b.push_back('H'); }
    return b;
  }
};

struct Decoded {
  int result;
  Bytes out;
};

// Decodes into a buffer with guard bytes on both sides and checks they stay.
Decoded decode(const Bytes& in, int outmax) {
  const uint8_t guard = 0xA5;
  Bytes buf(size_t(outmax) + 32, guard);
  int r = lz_decode(in.data(), int(in.size()), buf.data() + 16, outmax);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(buf[size_t(i)], guard) << "wrote before out";
    EXPECT_EQ(buf[buf.size() - 1 - size_t(i)], guard) << "wrote past outmax";
  }
  Decoded d{r, {}};
  if (r > 0) d.out.assign(buf.begin() + 16, buf.begin() + 16 + r);
  return d;
}

TEST(LzDecode, KnownBlocks) {
  struct Case {
    const char* name;
    Bytes in;
    int result;
    std::string out;
  };
  const Case cases[] = {
      {"single literal A", {0x4C, 0x5A, 0x41, 0xFF, 0xFF, 0x4A, 0x48}, 1, "A"},
      {"end marker alone", {0x4C, 0x5A, 0xFF, 0xFF, 0x4A, 0x48}, 0, ""},
      {"LZ then JH is two literals without trailer", {'L', 'Z', 'J', 'H'}, -1, ""},
      {"too short", {'L'}, -1, ""},
      {"wrong magic", {'L', 'Y', 0xFF, 0xFF, 'J', 'H'}, -1, ""},
      {"high literal", Bits().lit(0xC8).lit(0x80).lit(0x7F).end().block(), 3, "\xC8\x80\x7F"},
      {"distance 1 repeats the last byte", Bits().lit('x').copy(1, 5).end().block(), 6, "xxxxxx"},
      {"overlapping copy", Bits().lit('a').lit('b').copy(2, 5).end().block(), 7, "abababa"},
      {"copy before anything was written", Bits().copy(1, 3).end().block(), 0, ""},
      {"copy reaching before the start", Bits().lit('a').lit('b').copy(3, 3).end().block(), 0, ""},
      {"copy from distance 0", Bits().lit('a').copy(0, 3).end().block(), -1, ""},
      {"missing trailer after good tokens", Bits().lit('a').end().block(false), -1, ""},
      {"half a trailer", [] { Bytes b = Bits().lit('a').end().block(false); b.push_back('J'); return b; }(), -1, ""},
      {"input ends inside a literal", Bits().put(0, 1).put(3, 3).block(false), -1, ""},
      {"input ends inside a length code", Bits().lit('a').put(3, 2).dist(1).put(0, 5).block(false), -1, ""},
      {"sixteen zero bits end the stream", Bits().lit('a').put(3, 2).dist(1).put(0, 16).block(), 1, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.in, 64);
    EXPECT_EQ(d.result, c.result);
    if (c.result > 0) {
      EXPECT_EQ(std::string(d.out.begin(), d.out.end()), c.out);
    }
  }
}

TEST(LzDecode, FarthestDistanceAndLongestLength) {
  // 4,670 is the farthest distance a copy can name.
  Bits b;
  for (int i = 0; i < 4670; ++i) b.lit(uint8_t(i * 7 + i / 256));
  Bytes in = b.copy(4670, 4).end().block();
  Decoded d = decode(in, 8192);
  ASSERT_EQ(d.result, 4674);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(d.out[size_t(4670 + i)], d.out[size_t(i)]);

  // k = 15 with f all ones: 65,537 bytes, the longest copy.
  Bytes longest = Bits().lit('z').copy(1, 65537).end().block();
  Decoded l = decode(longest, 65538);
  ASSERT_EQ(l.result, 65538);
  EXPECT_EQ(l.out.back(), 'z');
}

TEST(LzDecode, OutputLimit) {
  // Exactly filling out is fine, with or without an end marker behind it.
  EXPECT_EQ(decode(Bits().lit('a').copy(1, 7).end().block(), 8).result, 8);
  EXPECT_EQ(decode(Bits().lit('a').copy(1, 7).block(), 8).result, 8);
  // One byte more than out holds fails without writing past it.
  EXPECT_EQ(decode(Bits().lit('a').copy(1, 8).end().block(), 8).result, -1);
  EXPECT_EQ(decode(Bits().lit('a').copy(1, 7).lit('b').end().block(), 8).result, -1);
  EXPECT_EQ(decode(Bits().lit('a').copy(1, 65537).end().block(), 8192).result, -1);
  // No room at all.
  EXPECT_EQ(decode(Bits().lit('a').end().block(), 0).result, -1);
  EXPECT_EQ(lz_decode(nullptr, 0, nullptr, 0), -1);
}

// The fast decoder against the plain one on the same blocks: the same
// result and the same bytes up to it. Blocks: literal runs, copies of every
// distance class (1..15 overlapping, the chunk widths and their neighbours)
// and lengths up to a few thousand, then each block cut short, with bits
// flipped, and given output limits around the exact size.
TEST(LzDecode, FastDecoderMatchesThePlainOne) {
  std::mt19937 rng(11);
  auto in = [&](uint32_t lo, uint32_t hi) { return lo + rng() % (hi - lo + 1); };
  std::vector<Bytes> blocks;
  for (int b = 0; b < 120; ++b) {
    Bits bits;
    uint32_t produced = 0;
    const int tokens = int(in(1, 300));
    for (int t = 0; t < tokens; ++t) {
      if (produced == 0 || in(0, 2) == 0) {
        bits.lit(uint8_t(rng()));
        ++produced;
        continue;
      }
      static const uint32_t kDistances[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 63, 64, 575, 576, 4670};
      uint32_t d = in(0, 3) == 0 ? in(1, 4670) : kDistances[rng() % 16];
      if (d > produced) d = in(1, produced);
      const uint32_t l = in(0, 5) == 0 ? in(3, 3000) : in(3, 40);
      bits.copy(d, l);
      produced += l;
    }
    if (b % 3) bits.end();
    blocks.push_back(bits.block(b % 7 != 0));
  }
  for (int b = 0; b < 40; ++b) {  // noise behind the magic
    Bytes noise(in(2, 200));
    for (auto& x : noise) x = uint8_t(rng());
    noise[0] = 'L';
    noise[1] = 'Z';
    blocks.push_back(noise);
  }
  const size_t whole = blocks.size();
  for (size_t i = 0; i < whole; ++i) {
    Bytes cut = blocks[i];
    cut.resize(2 + rng() % (cut.size() - 1));
    blocks.push_back(cut);
    Bytes flipped = blocks[i];
    if (flipped.size() > 2) flipped[2 + rng() % (flipped.size() - 2)] ^= uint8_t(1u << (rng() % 8));
    blocks.push_back(flipped);
  }
  for (const Bytes& blk : blocks) {
    Bytes probe(70000);
    const int full = zel::lz_decode_plain(blk.data(), int(blk.size()), probe.data(), int(probe.size()));
    for (int outmax : {full - 1, full, full + 1, full + 40, 8192}) {
      if (outmax < 0) continue;
      Bytes plain(size_t(outmax) + 1, 0x5A);
      const int want = zel::lz_decode_plain(blk.data(), int(blk.size()), plain.data(), outmax);
      Decoded got = decode(blk, outmax);
      ASSERT_EQ(got.result, want) << "block of " << blk.size() << " bytes, outmax " << outmax;
      if (want > 0) {
        ASSERT_TRUE(std::equal(got.out.begin(), got.out.end(), plain.begin()));
      }
    }
  }
}

}  // namespace
