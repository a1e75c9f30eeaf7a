// CAVLC residual block reader.
#include "h264/cavlc.h"

#include <cstring>
#include <vector>

#include "h264/cavlc_block.h"

namespace zel::h264 {

// Entry 2 is 4, for example: column 0 of row 1 in a block four wide.
const uint8_t zigzag_scan4x4[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

namespace {

int code_len(const char* s) { return int(std::strlen(s)); }
uint32_t code_bits(const char* s) {
  uint32_t v = 0;
  for (; *s; s++) v = v << 1 | uint32_t(*s - '0');
  return v;
}

// Builds a lookup over the codes whose context (b) equals ctx (or all when
// ctx < 0), with value = f(code).
template <class F>
void build(CavlcTwoLevel& t, const CavlcCode* c, int n, int ctx, F value) {
  // Length 0 marks a prefix without a code, which cavlc_decode reports as 255.
  for (auto& e : t.first) e = {0, 255};
  std::memset(t.bias, 0, sizeof t.bias);
  int extra[256] = {};
  for (int i = 0; i < n; i++) {
    if (ctx >= 0 && c[i].b != ctx) continue;
    int len = code_len(c[i].bits);
    if (len > 8) {
      int idx = int(code_bits(c[i].bits) >> (len - 8));
      // Codes sharing their first 8 bits share one second-level block, sized for the longest of
      // them, so all lengths must be known before allocation.
      if (len - 8 > extra[idx]) extra[idx] = len - 8;
    }
  }
  for (int i = 0; i < 256; i++)
    if (extra[i]) {
      t.bias[i] = uint16_t(t.second.size());
      t.second.resize(t.second.size() + (size_t(1) << extra[i]), CavlcEntry{0, 255});
      // The negative length is the escape that cavlc_decode follows, with bias giving the start of
      // the block.
      t.first[i] = {int8_t(-extra[i]), 255};
    }
  for (int i = 0; i < n; i++) {
    if (ctx >= 0 && c[i].b != ctx) continue;
    int len = code_len(c[i].bits);
    uint32_t bits = code_bits(c[i].bits);
    uint8_t v = uint8_t(value(c[i]));
    if (len <= 8) {
      uint32_t base = bits << (8 - len);
      // A short code fills every index that begins with it: a 3-bit code takes 32 entries.
      for (uint32_t k = 0; k < (1u << (8 - len)); k++) t.first[base + k] = {int8_t(len), v};
    } else {
      int idx = int(bits >> (len - 8));
      int ex = extra[idx];
      uint32_t rest = bits & ((1u << (len - 8)) - 1);
      uint32_t base = rest << (ex - (len - 8));
      // The same padding within the block: a 10-bit code in a block of 3 extra bits fills two
      // entries.
      for (uint32_t k = 0; k < (1u << (ex - (len - 8))); k++) t.second[t.bias[idx] + base + k] = {int8_t(len - 8), v};
    }
  }
}

}  // namespace

CavlcTables::CavlcTables() {
  const char* names[5] = {"coeff_token0", "coeff_token1", "coeff_token2", "coeff_token3", "coeff_token_cdc"};
  for (int i = 0; i < 5; i++) {
    const CavlcCode* c;
    int n = cavlc_code_table(names[i], &c);
    // TrailingOnes goes into the low two bits and TotalCoeff above them, as cavlc_read_block
    // unpacks it; the largest value, 67, stays clear of the 255 marker.
    build(token[i], c, n, -1, [](const CavlcCode& x) { return x.a + 4 * x.b; });
  }
  const CavlcCode* c;
  int n = cavlc_code_table("total_zeros", &c);
  // Slot 0 of tz, tz_cdc and run is not built, and the reader does not look there: it returns on a
  // zero count and skips run_before once no zeros are left.
  for (int tc = 1; tc <= 15; tc++) build(tz[tc], c, n, tc, [](const CavlcCode& x) { return x.a; });
  n = cavlc_code_table("total_zeros_cdc", &c);
  for (int tc = 1; tc <= 3; tc++) build(tz_cdc[tc], c, n, tc, [](const CavlcCode& x) { return x.a; });
  n = cavlc_code_table("run_before", &c);
  for (int z = 1; z <= 7; z++) build(run[z], c, n, z, [](const CavlcCode& x) { return x.a; });
}

const CavlcTables& cavlc_tables() {
  // A function-local static is initialised once, even if several threads make the first call
  // together.
  static const CavlcTables t;
  return t;
}

int read_cavlc_block(MbBits& b, int nc, int max_coeff, int16_t* dst, const uint8_t* scan, const int16_t* dq,
                     int* total) {
  *total = 0;
  // The class table has 17 entries, so a larger nc must stop here; the reader has not moved yet.
  if (nc > 16) return kCavlcBadNc;
  // Works on a local copy and stores it back whatever the status, so after an error b stands
  // behind the last code consumed.
  MbBits r = b;
  const int st = cavlc_read_block(r, cavlc_tables(), nc, max_coeff, dst, scan, dq, total);
  b = r;
  return st;
}

}  // namespace zel::h264
