// H.264 motion-compensation routines: quarter-sample luma (6-tap) and
// eighth-sample chroma (bilinear) interpolation, put and average variants,
// for the seven partition shapes, chosen through two routine tables.
#pragma once

#include <cstdint>

namespace zel::h264 {

// Luma: (destination, source at the integer sample, stride).
using McLumaFn = void (*)(uint8_t* dst, const uint8_t* src, int stride);
// Chroma: (destination, source at the integer sample, dx, dy, stride).
using McChromaFn = void (*)(uint8_t* dst, const uint8_t* src, int dx, int dy, int stride);
// Chroma of both planes at once: (U and V destinations, U and V sources,
// dx, dy, stride of all four).
using McChromaUvFn = void (*)(uint8_t* du, uint8_t* dv, const uint8_t* su, const uint8_t* sv, int dx, int dy,
                              int stride);

// Shapes: 0 4x4, 1 8x4, 2 4x8, 3 8x8, 4 16x8, 5 8x16, 6 16x16 (luma w x h).
constexpr int kShapeW[7] = {4, 8, 4, 8, 16, 8, 16};
constexpr int kShapeH[7] = {4, 4, 8, 8, 8, 16, 16};

// mc_luma index: 112 * avg + 16 * shape + 4 * yfrac + xfrac.
// mc_chroma and mc_chroma_uv index: 28 * avg + 4 * shape + 2 * (dy != 0) + (dx != 0).
struct McTables {
  McLumaFn mc_luma[224];
  McChromaFn mc_chroma[56];
  McChromaUvFn mc_chroma_uv[56];
};

// The portable routines (the reference for any faster ones).
void fill_mc_tables_c(McTables* t);
// The routines of a routine level (see dsp.h), lowered to what the machine
// runs: SSE2 routines for blocks 8 and 16 wide over the portable ones, AVX2
// routines over those.
void fill_mc_tables(McTables* t, int level);
#if defined(__SSE2__)
void fill_mc_tables_sse2(McTables* t);  // only the SSE2 slots
#if defined(__x86_64__) || defined(__i386__)
void fill_mc_tables_avx2(McTables* t);  // only the AVX2 slots (over the SSE2 ones)
#endif
#endif

}  // namespace zel::h264
