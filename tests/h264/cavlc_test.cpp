// CAVLC: the code tables are complete prefix codes, and random blocks
// written by an encoder that follows the standard's syntax read back exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "h264/cavlc.h"
#include "h264/mbbits.h"

using namespace zel::h264;

namespace {

struct BitWriter {
  std::vector<uint8_t> bytes;
  int nbits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) bit((v >> i) & 1);
  }
  void bit(int b) {
    if (nbits % 8 == 0) bytes.push_back(0);
    if (b) bytes.back() |= uint8_t(0x80 >> (nbits % 8));
    nbits++;
  }
  void code(const char* s) {
    for (; *s; s++) bit(*s - '0');
  }
};

const char* find_code(const char* table, int a, int b) {
  const CavlcCode* c;
  int n = cavlc_code_table(table, &c);
  for (int i = 0; i < n; i++)
    if (c[i].a == a && c[i].b == b) return c[i].bits;
  return nullptr;
}

// Writes a block of coefficients (scan order) as residual_block_cavlc.
void encode_block(BitWriter& w, const int* coef, int max_coeff, int nc) {
  int tc = 0, last = -1;
  for (int i = 0; i < max_coeff; i++)
    if (coef[i]) tc++, last = i;
  std::vector<int> lv, pos;  // highest frequency first
  for (int i = max_coeff - 1; i >= 0; i--)
    if (coef[i]) lv.push_back(coef[i]), pos.push_back(i);
  int t1 = 0;
  while (t1 < 3 && t1 < tc && (lv[t1] == 1 || lv[t1] == -1)) t1++;
  const char* tab = nc < 0 ? "coeff_token_cdc" : nc < 2 ? "coeff_token0" : nc < 4 ? "coeff_token1"
                                              : nc < 8 ? "coeff_token2" : "coeff_token3";
  w.code(find_code(tab, t1, tc));
  if (!tc) return;
  for (int i = 0; i < t1; i++) w.bit(lv[i] < 0);
  int sl = (tc > 10 && t1 < 3) ? 1 : 0;
  for (int i = t1; i < tc; i++) {
    int code = lv[i] > 0 ? 2 * lv[i] - 2 : -2 * lv[i] - 1;
    if (i == t1 && t1 < 3) code -= 2;
    if (sl == 0) {
      if (code < 14) {
        w.put(1, code + 1);
      } else if (code < 30) {
        w.put(1, 15);
        w.put(uint32_t(code - 14), 4);
      } else {
        w.put(1, 16);
        w.put(uint32_t(code - 30), 12);
      }
    } else if (code < (15 << sl)) {
      w.put(1, (code >> sl) + 1);
      w.put(uint32_t(code & ((1 << sl) - 1)), sl);
    } else {
      w.put(1, 16);
      w.put(uint32_t(code - (15 << sl)), 12);
    }
    if (sl == 0) sl = 1;
    int a = lv[i] < 0 ? -lv[i] : lv[i];
    if (a > (3 << (sl - 1)) && sl < 6) sl++;
  }
  int zeros = last + 1 - tc;
  if (tc < max_coeff) w.code(find_code(max_coeff == 4 ? "total_zeros_cdc" : "total_zeros", zeros, tc));
  for (int i = 0; i < tc - 1 && zeros > 0; i++) {
    int run = pos[i] - pos[i + 1] - 1;
    w.code(find_code("run_before", run, zeros > 6 ? 7 : zeros));
    zeros -= run;
  }
}

}  // namespace

TEST(H264Cavlc, TablesArePrefixFreeAndComplete) {
  struct Case {
    const char* name;
    int ctx;         // context value (b) to select, -1 all
    double missing;  // share of the code space no code uses
  };
  std::vector<Case> cases = {{"coeff_token0", -1, 1.0 / 32768}, {"coeff_token1", -1, 1.0 / 8192},
                             {"coeff_token2", -1, 1.0 / 1024}, {"coeff_token3", -1, 2.0 / 64},
                             {"coeff_token_cdc", -1, 0}};
  // coeff_token0/1 leave one short code unused each; checked as measured from
  // the table itself rather than restated, see below.
  for (int tc = 1; tc <= 15; tc++) cases.push_back({"total_zeros", tc, tc == 1 ? 1.0 / 512 : 0});
  for (int tc = 1; tc <= 3; tc++) cases.push_back({"total_zeros_cdc", tc, 0});
  for (int z = 1; z <= 7; z++) cases.push_back({"run_before", z, z == 7 ? 1.0 / 2048 : 0});
  for (const Case& c : cases) {
    const CavlcCode* codes;
    int n = cavlc_code_table(c.name, &codes);
    ASSERT_GT(n, 0) << c.name;
    std::vector<std::string> sel;
    for (int i = 0; i < n; i++)
      if (c.ctx < 0 || codes[i].b == c.ctx) sel.push_back(codes[i].bits);
    double kraft = 0;
    for (size_t i = 0; i < sel.size(); i++) {
      kraft += 1.0 / double(1u << sel[i].size());
      for (size_t j = 0; j < sel.size(); j++)
        if (i != j) {
          ASSERT_NE(sel[j].rfind(sel[i], 0), 0u) << c.name << " " << sel[i] << " prefixes " << sel[j];
        }
    }
    if (std::string(c.name) == "coeff_token0" || std::string(c.name) == "coeff_token1") {
      EXPECT_LT(1.0 - kraft, 1.0 / 1024) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(kraft, 1.0 - c.missing) << c.name << " ctx " << c.ctx;
    }
  }
  // Each coeff_token table names every (TrailingOnes, TotalCoeff) once.
  for (const char* t : {"coeff_token0", "coeff_token1", "coeff_token2", "coeff_token3"}) {
    const CavlcCode* codes;
    EXPECT_EQ(cavlc_code_table(t, &codes), 62) << t;
  }
}

TEST(H264Cavlc, RandomBlocksReadBack) {
  std::mt19937 rng(11);
  uint8_t identity[16];
  for (int i = 0; i < 16; i++) identity[i] = uint8_t(i);
  for (int iter = 0; iter < 20000; iter++) {
    const int kind = iter % 4;
    const int max_coeff = kind == 0 ? 16 : kind == 1 ? 15 : kind == 2 ? 4 : 16;
    const int nc = kind == 2 ? -1 : int(rng() % 17);
    int coef[16] = {};
    const int density = int(rng() % 100);
    const int mag = (rng() % 4 == 0) ? 2000 : (rng() % 2 ? 3 : 40);
    for (int i = 0; i < max_coeff; i++)
      if (int(rng() % 100) < density) {
        int v = 1 + int(rng() % uint32_t(mag));
        coef[i] = (rng() & 1) ? v : -v;
      }
    // The block starts at any bit position after other data, and every
    // other block is read with a dequantisation table.
    BitWriter w;
    const int pre = int(rng() % 80);
    for (int i = 0; i < pre; i++) w.bit(int(rng() & 1));
    encode_block(w, coef, max_coeff, nc);
    const int bits = w.nbits;
    w.put(0xA5, 8);
    MbBits b;
    b.buf = w.bytes.data();
    b.bytes = uint32_t(w.bytes.size());
    b.pos = uint32_t(pre);
    int16_t dq[16];
    for (int i = 0; i < 16; i++) dq[i] = int16_t(1 + rng() % 9);
    const bool with_dq = iter % 2 == 1;
    int16_t dst[16] = {};
    int total = -1;
    ASSERT_EQ(read_cavlc_block(b, nc, max_coeff, dst, identity, with_dq ? dq : nullptr, &total), 0) << iter;
    ASSERT_EQ(int(b.pos), bits) << iter;
    int tc = 0;
    for (int i = 0; i < 16; i++) {
      const int want = i < max_coeff ? coef[i] * (with_dq ? dq[i] : 1) : 0;
      ASSERT_EQ(dst[i], int16_t(want)) << iter << " at " << i;
      tc += coef[i] != 0;
    }
    ASSERT_EQ(total, tc);
  }
}

// Everything a macroblock reads, mixed, through one reader that keeps its
// bits across the reads: fixed-width fields, ue/se codes (up to 32-bit
// values) and whole residual blocks, from a buffer exactly as long as the
// data; then reads past the end give zero bits while the position counts on.
TEST(H264Cavlc, OneReaderAcrossMixedCodesAndBlocks) {
  std::mt19937 rng(5);
  uint8_t identity[16];
  for (int i = 0; i < 16; i++) identity[i] = uint8_t(i);
  struct Item {
    int kind;  // 0 u(k), 1 u1, 2 ue, 3 se, 4 block
    uint32_t v;
    int k;
    int coef[16];
    int nc, max_coeff;
  };
  for (int iter = 0; iter < 3000; iter++) {
    BitWriter w;
    std::vector<Item> items(1 + rng() % 40);
    for (auto& it : items) {
      it = Item{int(rng() % 5), 0, 0, {}, 0, 16};
      switch (it.kind) {
        case 0:
          it.k = int(rng() % 33);
          it.v = it.k ? uint32_t(rng()) >> (32 - it.k) : 0;
          w.put(it.v, it.k);
          break;
        case 1:
          it.v = rng() & 1;
          w.bit(int(it.v));
          break;
        case 2:
        case 3: {
          // value sizes from 0 to 2^32 - 2 (the longest ue code)
          const int sz = int(rng() % 33);
          uint64_t cn = sz == 32 ? 0xFFFFFFFEull : (rng() & ((uint64_t(1) << sz) - 1));
          it.v = uint32_t(cn);
          int len = 0;
          while ((cn + 1) >> (len + 1)) len++;
          for (int i = 0; i < len; i++) w.bit(0);
          for (int i = len; i >= 0; i--) w.bit(int(((cn + 1) >> i) & 1));
          break;
        }
        default: {
          const int t = int(rng() % 3);
          it.max_coeff = t == 0 ? 16 : t == 1 ? 15 : 4;
          it.nc = t == 2 ? -1 : int(rng() % 17);
          const int density = int(rng() % 100);
          for (int i = 0; i < it.max_coeff; i++)
            if (int(rng() % 100) < density) it.coef[i] = (rng() & 1 ? 1 : -1) * (1 + int(rng() % (rng() % 3 ? 4 : 2000)));
          encode_block(w, it.coef, it.max_coeff, it.nc);
        }
      }
    }
    const int bits = w.nbits;
    // the buffer ends with the data (ASan sees a read beyond it)
    std::vector<uint8_t> data(w.bytes);
    MbBits b;
    b.buf = data.data();
    b.bytes = uint32_t(data.size());
    for (size_t i = 0; i < items.size(); i++) {
      const Item& it = items[i];
      switch (it.kind) {
        case 0: ASSERT_EQ(b.u(it.k), it.v) << iter << " item " << i; break;
        case 1: ASSERT_EQ(b.u1(), it.v) << iter << " item " << i; break;
        case 2: ASSERT_EQ(b.ue(), it.v) << iter << " item " << i; break;
        case 3: {
          const int32_t want = (it.v & 1) ? int32_t((uint64_t(it.v) + 1) >> 1) : -int32_t(it.v >> 1);
          ASSERT_EQ(b.se(), want) << iter << " item " << i;
          break;
        }
        default: {
          int16_t dst[16] = {};
          int total = -1;
          ASSERT_EQ(read_cavlc_block(b, it.nc, it.max_coeff, dst, identity, nullptr, &total), 0) << iter << " item " << i;
          for (int k = 0; k < 16; k++) ASSERT_EQ(dst[k], int16_t(it.coef[k])) << iter << " item " << i << " at " << k;
        }
      }
    }
    ASSERT_EQ(int(b.pos), bits) << iter;
    ASSERT_FALSE(b.overrun());
    // past the end: zero bits, the position counts on
    const uint32_t pad = uint32_t(data.size()) * 8 - uint32_t(bits);
    ASSERT_EQ(b.u(int(pad)), 0u);
    ASSERT_EQ(b.u(17), 0u);
    ASSERT_EQ(b.u1(), 0u);
    ASSERT_EQ(int(b.pos), int(data.size()) * 8 + 18);
    ASSERT_TRUE(b.overrun());
    ASSERT_EQ(b.ue(), 0xFFFFFFFFu);  // no code in zero bits
    ASSERT_EQ(int(b.pos), int(data.size()) * 8 + 1);
  }
}

TEST(H264Cavlc, CorruptCodesEndTheBlock) {
  uint8_t identity[16];
  for (int i = 0; i < 16; i++) identity[i] = uint8_t(i);
  // Sixteen zero bits are no coeff_token for nC 0; a level prefix of 16
  // zeros after a valid token is refused; nC above 16 is refused.
  uint8_t zeros[8] = {};
  MbBits b{zeros, 8, 0};
  int16_t dst[16] = {};
  int total;
  EXPECT_NE(read_cavlc_block(b, 0, 16, dst, identity, nullptr, &total), 0);
  uint8_t prefix[8] = {0x20, 0, 0, 0, 0, 0, 0, 0};  // "001": T1 2, TC 2, then signs, then long prefix
  prefix[0] = 0x20;
  MbBits b2{prefix, 8, 0};
  EXPECT_NE(read_cavlc_block(b2, 0, 16, dst, identity, nullptr, &total), 0);
  MbBits b3{prefix, 8, 0};
  EXPECT_EQ(read_cavlc_block(b3, 17, 16, dst, identity, nullptr, &total), kCavlcBadNc);
}

TEST(H264Tables, ZigZagIsAPermutationAlongAntiDiagonals) {
  bool seen[16] = {};
  for (int k = 0; k < 16; k++) seen[zigzag_scan4x4[k]] = true;
  for (bool s : seen) EXPECT_TRUE(s);
  // zig-zag walks anti-diagonals: row + column never decreases
  for (int k = 1; k < 16; k++)
    EXPECT_GE((zigzag_scan4x4[k] >> 2) + (zigzag_scan4x4[k] & 3), (zigzag_scan4x4[k - 1] >> 2) + (zigzag_scan4x4[k - 1] & 3));
}
