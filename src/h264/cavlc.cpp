// CAVLC residual block reader.
#include "h264/cavlc.h"

#include <cstring>
#include <vector>

namespace zel::h264 {

const uint8_t zigzag_scan4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

namespace {

// A two-level lookup: the first level is indexed by the next 8 bits; an
// entry with a negative length -n escapes to a second level indexed by the
// n bits after those 8.
struct Entry {
  int8_t len;     // code length (second level: length after the first 8 bits)
  uint8_t val;    // 255: no valid code
};
struct TwoLevel {
  Entry first[256];
  uint16_t bias[256];
  std::vector<Entry> second;
};

int code_len(const char* s) { return int(std::strlen(s)); }
uint32_t code_bits(const char* s) {
  uint32_t v = 0;
  for (; *s; s++) v = v << 1 | uint32_t(*s - '0');
  return v;
}

// Builds a lookup over the codes whose context (b) equals ctx (or all when
// ctx < 0), with value = f(code).
template <class F>
void build(TwoLevel& t, const CavlcCode* c, int n, int ctx, F value) {
  for (auto& e : t.first) e = {0, 255};
  std::memset(t.bias, 0, sizeof t.bias);
  int extra[256] = {};
  for (int i = 0; i < n; i++) {
    if (ctx >= 0 && c[i].b != ctx) continue;
    int len = code_len(c[i].bits);
    if (len > 8) {
      int idx = int(code_bits(c[i].bits) >> (len - 8));
      if (len - 8 > extra[idx]) extra[idx] = len - 8;
    }
  }
  for (int i = 0; i < 256; i++)
    if (extra[i]) {
      t.bias[i] = uint16_t(t.second.size());
      t.second.resize(t.second.size() + (size_t(1) << extra[i]), Entry{0, 255});
      t.first[i] = {int8_t(-extra[i]), 255};
    }
  for (int i = 0; i < n; i++) {
    if (ctx >= 0 && c[i].b != ctx) continue;
    int len = code_len(c[i].bits);
    uint32_t bits = code_bits(c[i].bits);
    uint8_t v = uint8_t(value(c[i]));
    if (len <= 8) {
      uint32_t base = bits << (8 - len);
      for (uint32_t k = 0; k < (1u << (8 - len)); k++) t.first[base + k] = {int8_t(len), v};
    } else {
      int idx = int(bits >> (len - 8));
      int ex = extra[idx];
      uint32_t rest = bits & ((1u << (len - 8)) - 1);
      uint32_t base = rest << (ex - (len - 8));
      for (uint32_t k = 0; k < (1u << (ex - (len - 8))); k++) t.second[t.bias[idx] + base + k] = {int8_t(len - 8), v};
    }
  }
}

struct Tables {
  TwoLevel token[5];      // nC classes 0..3, then chroma DC
  TwoLevel tz[16];        // by TotalCoeff 1..15
  TwoLevel tz_cdc[4];     // by TotalCoeff 1..3
  TwoLevel run[8];        // by zerosLeft 1..7
  Tables() {
    const char* names[5] = {"coeff_token0", "coeff_token1", "coeff_token2", "coeff_token3", "coeff_token_cdc"};
    for (int i = 0; i < 5; i++) {
      const CavlcCode* c;
      int n = cavlc_code_table(names[i], &c);
      build(token[i], c, n, -1, [](const CavlcCode& x) { return x.a + 4 * x.b; });
    }
    const CavlcCode* c;
    int n = cavlc_code_table("total_zeros", &c);
    for (int tc = 1; tc <= 15; tc++) build(tz[tc], c, n, tc, [](const CavlcCode& x) { return x.a; });
    n = cavlc_code_table("total_zeros_cdc", &c);
    for (int tc = 1; tc <= 3; tc++) build(tz_cdc[tc], c, n, tc, [](const CavlcCode& x) { return x.a; });
    n = cavlc_code_table("run_before", &c);
    for (int z = 1; z <= 7; z++) build(run[z], c, n, z, [](const CavlcCode& x) { return x.a; });
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The next bits of the data in one 64-bit word, refilled whenever fewer
// than 32 remain, so that a code and its suffix come from one peek. Reads
// past the end of the data give zero bits; the position keeps counting.
struct Window {
  const uint8_t* buf;
  uint32_t bytes;
  uint32_t pos;  // bit position of the word's first bit
  uint64_t w;    // valid bits from the top
  int n;         // how many are valid

  explicit Window(const MbBits& b) : buf(b.buf), bytes(b.bytes), pos(b.pos) { fill(); }
  void fill() {
    const uint32_t byte = pos >> 3;
    uint64_t v = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (byte + 8 <= bytes && byte + 8 > byte) {
      std::memcpy(&v, buf + byte, 8);
      v = __builtin_bswap64(v);
    } else
#endif
    {
      for (uint32_t i = 0; i < 8; i++) v = v << 8 | (byte + i < bytes && byte + i >= byte ? buf[byte + i] : 0);
    }
    w = v << (pos & 7);
    n = 64 - int(pos & 7);
  }
  uint32_t peek32() {
    if (n < 32) fill();
    return uint32_t(w >> 32);
  }
  void skip(int k) {  // k <= 32, after a peek
    w <<= k;
    n -= k;
    pos += uint32_t(k);
  }
};

// Decodes one code from the peeked bits v: its value (255: no valid code)
// and its length.
inline int decode(const TwoLevel& t, uint32_t v, int* len) {
  const Entry& e = t.first[v >> 24];
  if (e.len > 0) {
    *len = e.len;
    return e.val;
  }
  if (e.len == 0) return 255;
  const int n = -e.len;
  const Entry& s = t.second[t.bias[v >> 24] + ((v >> (24 - n)) & ((1u << n) - 1))];
  *len = 8 + s.len;
  return s.val;
}

constexpr int8_t kNcClass[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

int read_block(Window& r, int nc, int max_coeff, int16_t* dst, const uint8_t* scan, const int16_t* dq, int* total) {
  const Tables& T = tables();
  const TwoLevel& tt = nc < 0 ? T.token[4] : T.token[kNcClass[nc]];
  int len;
  const int tok = decode(tt, r.peek32(), &len);
  if (tok == 255) return kCavlcCorrupt;
  r.skip(len);
  const int t1 = tok & 3, tc = tok >> 2;
  if (tc > max_coeff) return kCavlcCorrupt;
  *total = tc;
  if (tc == 0) return kCavlcOk;

  int level[16];
  int i = 0;
  if (t1) {  // the trailing ones' signs, first one in the top bit
    const uint32_t signs = r.peek32();
    level[0] = 1 - 2 * int(signs >> 31);
    level[1] = 1 - 2 * int((signs >> 30) & 1);
    level[2] = 1 - 2 * int((signs >> 29) & 1);
    r.skip(t1);
    i = t1;
  }
  int suffix_len = (tc > 10 && t1 < 3) ? 1 : 0;
  for (; i < tc; i++) {
    // level_prefix and level_suffix (at most 16 + 12 bits) from one peek
    const uint32_t v = r.peek32();
    if (v == 0) return kCavlcBadPrefix;
    const int prefix = __builtin_clz(v);
    if (prefix > 15) return kCavlcBadPrefix;
    const uint32_t rest = v << (prefix + 1);
    int code, used = prefix + 1;
    if (prefix == 14 && suffix_len == 0) {
      code = 14 + int(rest >> 28);
      used += 4;
    } else if (prefix == 15) {
      code = (15 << suffix_len) + int(rest >> 20) + (suffix_len == 0 ? 15 : 0);
      used += 12;
    } else {
      code = (prefix << suffix_len) + (suffix_len ? int(rest >> (32 - suffix_len)) : 0);
      used += suffix_len;
    }
    r.skip(used);
    if (i == t1 && t1 < 3) code += 2;
    const int lv = (code & 1) ? -((code + 1) >> 1) : (code + 2) >> 1;
    level[i] = lv;
    if (suffix_len == 0) suffix_len = 1;
    const int a = lv < 0 ? -lv : lv;
    if (a > (3 << (suffix_len - 1)) && suffix_len < 6) suffix_len++;
  }

  int zeros = 0;
  if (tc < max_coeff) {
    zeros = decode(max_coeff == 4 ? T.tz_cdc[tc] : T.tz[tc], r.peek32(), &len);
    if (zeros == 255) return kCavlcCorrupt;
    r.skip(len);
  }
  if (tc + zeros > max_coeff) return kCavlcCorrupt;

  // Levels are in reverse scan order (highest frequency first): the highest
  // goes to tc + zeros - 1, each run_before moves the next one further down.
  int at[16];
  int pos = tc + zeros - 1;
  for (int k = 0;; k++) {
    at[k] = scan[pos];
    if (k == tc - 1) break;
    int run = 0;
    if (zeros > 0) {
      run = decode(T.run[zeros > 6 ? 7 : zeros], r.peek32(), &len);
      if (run == 255 || run > zeros) return kCavlcCorrupt;
      r.skip(len);
      zeros -= run;
    }
    pos -= run + 1;
  }
  if (dq) {
    for (int k = 0; k < tc; k++) dst[at[k]] = int16_t(level[k] * dq[at[k]]);
  } else {
    for (int k = 0; k < tc; k++) dst[at[k]] = int16_t(level[k]);
  }
  return kCavlcOk;
}

}  // namespace

int read_cavlc_block(MbBits& b, int nc, int max_coeff, int16_t* dst, const uint8_t* scan, const int16_t* dq,
                     int* total) {
  *total = 0;
  if (nc > 16) return kCavlcBadNc;
  Window r(b);
  const int st = read_block(r, nc, max_coeff, dst, scan, dq, total);
  b.pos = r.pos;
  return st;
}

}  // namespace zel::h264
