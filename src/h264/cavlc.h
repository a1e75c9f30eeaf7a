// H.264 CAVLC residual blocks (coeff_token, levels, total_zeros, run_before)
// decoded with lookup tables built from the code tables of the standard.
#pragma once

#include <cstdint>

#include "h264/mbbits.h"

namespace zel::h264 {

// Frame zig-zag scan: raster position of each scan index.
extern const uint8_t zigzag_scan4x4[16];

// Status codes of a residual block.
constexpr int kCavlcOk = 0;
constexpr int kCavlcBadNc = 119;      // nC above 16
constexpr int kCavlcBadPrefix = 120;  // level_prefix above 15
constexpr int kCavlcCorrupt = 107;    // no valid code, or coefficients beyond the block

// Reads one residual block. nc: the coefficient-count context (-1 for chroma
// DC). max_coeff: 16, 15 or 4. Each non-zero level goes to dst[scan[k]] for
// its scan index k (0-based within this block's scan), multiplied by dq[scan[k]]
// when dq is given. *total receives TotalCoeff. Returns a status above.
int read_cavlc_block(MbBits& b, int nc, int max_coeff, int16_t* dst, const uint8_t* scan, const int16_t* dq,
                     int* total);

// One code of a table, for the table checks: the bit string and the values.
struct CavlcCode {
  const char* bits;
  int a, b;  // coeff_token: TrailingOnes, TotalCoeff; total_zeros/run: value, context
};
// Code tables by name: "coeff_token0".."coeff_token3", "coeff_token_cdc",
// "total_zeros" (b = TotalCoeff), "total_zeros_cdc", "run_before"
// (b = zerosLeft, 7 for more than 6). Returns the count and the array.
int cavlc_code_table(const char* name, const CavlcCode** codes);

}  // namespace zel::h264
