// Area-averaging (box-filter) scaler for 32-bit pixels.
//
// Each destination pixel is the mean of the source pixels its area covers,
// each weighted by the covered fraction in 1/256 units per axis. The weights
// are computed once per size combination; one scaler is kept in a cache and
// reused while the sizes stay the same.
#pragma once

#include <cstdint>

extern "C" {

typedef struct Scaler {
  int32_t sw;          // source width, pixels
  int32_t sh;          // source height
  int32_t srcStride;   // source row stride, pixels
  int32_t dw;          // destination width
  int32_t dh;          // destination height
  int32_t dstStride;   // destination row stride, pixels
  int32_t kx;          // horizontal taps: ceil(sw / dw) + 1
  int32_t ky;          // vertical taps: ceil(sh / dh) + 1
  int32_t* hweights;   // dw x kx
  int32_t* vweights;   // dh x ky
  // Source column / row of each tap, already clamped to the picture.
  int32_t* hsource;    // dw x kx
  int32_t* vsource;    // dh x ky
} Scaler;

// A new scaler, or null when dw or dh is 0, a byte stride is not a multiple
// of 4, a size is negative, or memory runs out.
Scaler* CreateScaler(int sw, int sh, int srcStrideBytes, int dw, int dh, int dstStrideBytes);
void DestroyScaler(Scaler* scaler);
// The cached scaler when the six values match, else a new one (or null).
// Callers serialise (the YUV path runs under the global net lock).
Scaler* LIGetScaler(int sw, int sh, int srcStrideBytes, int dw, int dh, int dstStrideBytes);
// Scales destination columns x0..x1-1 and rows y0..y1-1; src and dst point at
// pixel (0, 0) of the two areas. Returns 0.
int LIScale32(Scaler* scaler, const uint32_t* src, uint32_t* dst, int x0, int y0, int x1, int y1);

}  // extern "C"
