// The CAVLC residual block reader as an inline routine, so that the
// macroblock layer reads all blocks of a macroblock with its bit reader kept
// in registers; the lookup tables are built once from the code tables.
#pragma once

#include <cstdint>
#include <vector>

#include "h264/cavlc.h"
#include "h264/mbbits.h"

namespace zel::h264 {

// A two-level lookup: the first level is indexed by the next 8 bits; an
// entry with a negative length -n escapes to a second level indexed by the
// n bits after those 8.
struct CavlcEntry {
  int8_t len;     // code length (second level: length after the first 8 bits)
  uint8_t val;    // 255: no valid code
};
struct CavlcTwoLevel {
  CavlcEntry first[256];
  uint16_t bias[256];
  std::vector<CavlcEntry> second;
};

struct CavlcTables {
  CavlcTwoLevel token[5];      // nC classes 0..3, then chroma DC
  CavlcTwoLevel tz[16];        // by TotalCoeff 1..15
  CavlcTwoLevel tz_cdc[4];     // by TotalCoeff 1..3
  CavlcTwoLevel run[8];        // by zerosLeft 1..7
  CavlcTables();
};

// The tables, built at the first call.
const CavlcTables& cavlc_tables();

// Decodes one code from the peeked bits v: its value (255: no valid code)
// and its length.
inline int cavlc_decode(const CavlcTwoLevel& t, uint32_t v, int* len) {
  const CavlcEntry& e = t.first[v >> 24];
  if (e.len > 0) {
    *len = e.len;
    return e.val;
  }
  if (e.len == 0) return 255;
  const int n = -e.len;
  const CavlcEntry& s = t.second[t.bias[v >> 24] + ((v >> (24 - n)) & ((1u << n) - 1))];
  *len = 8 + s.len;
  return s.val;
}

inline constexpr int8_t kCavlcNcClass[17] = {0, 0, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3};

// Reads one residual block as read_cavlc_block does (nc already checked to
// be at most 16); *total is set once the coefficient count is known.
[[gnu::always_inline]] inline int cavlc_read_block(MbBits& r, const CavlcTables& T, int nc, int max_coeff, int16_t* dst,
                                                  const uint8_t* scan, const int16_t* dq, int* total) {
  const CavlcTwoLevel& tt = nc < 0 ? T.token[4] : T.token[kCavlcNcClass[nc]];
  int len;
  const int tok = cavlc_decode(tt, r.peek32(), &len);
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
    zeros = cavlc_decode(max_coeff == 4 ? T.tz_cdc[tc] : T.tz[tc], r.peek32(), &len);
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
      run = cavlc_decode(T.run[zeros > 6 ? 7 : zeros], r.peek32(), &len);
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


}  // namespace zel::h264
