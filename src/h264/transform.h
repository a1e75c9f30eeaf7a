// H.264 residual transforms: the 4x4 inverse integer transform with its
// addition to the prediction, the Intra16x16 luma DC Hadamard and the 2x2
// chroma DC transform, with flat-matrix dequantisation factors.
#pragma once

#include <cstdint>

extern "C" {

// dequant_coef[qp][k]: LevelScale4x4 of raster position k for a flat matrix,
// already shifted by qp / 6, so a scaled coefficient is level * factor.
extern const int16_t dequant_coef[52][16];

// Adds the inverse transform of coef (raster order, overwritten with the
// row pass) to the 4x4 block at dst. pred is not read (the prediction is
// already in dst).
void h264d_trans4x4_add_c(uint8_t* dst, const uint8_t* pred, int16_t* coef, int stride);
#if defined(__SSE2__)
// The same in SSE2 (same samples, same row pass left in coef).
void h264d_trans4x4_add_sse2(uint8_t* dst, const uint8_t* pred, int16_t* coef, int stride);
#endif

// Two horizontally adjacent blocks at once: the transforms of coef[0..15]
// added at dst and of coef[16..31] at dst + 4, as two calls of the routine
// above would (portable and SSE2).
void h264d_trans4x4_add2_c(uint8_t* dst, int16_t* coef, int stride);
#if defined(__SSE2__)
void h264d_trans4x4_add2_sse2(uint8_t* dst, int16_t* coef, int stride);
#endif

// Chroma DC 2x2 transform of the DC slots at dc[0], dc[16], dc[32], dc[48]
// scaled with factor = dequant_coef[qpc][0]; returns dc.
int16_t* h264d_chroma_inv2x2_tran(int16_t* dc, int factor);

}  // extern "C"

namespace zel::h264 {

// Intra16x16 luma DC: reads the sixteen DC values from the DC slots of the
// 24x16 coefficient store in the standard's 4x4 block order and writes the
// scaled transformed values into the DC slots in raster block order.
void luma_dc_transform(int16_t cof[][16], int qp);

// The standard's 4x4 block index of the block at column x, row y (4x4 units).
constexpr int blk_index(int x, int y) { return (y >> 1) * 8 + (x >> 1) * 4 + (y & 1) * 2 + (x & 1); }

}  // namespace zel::h264
