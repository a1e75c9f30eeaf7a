// The inverse DCT family: plain C reference routines and the routine table.
#include "codecs/idct.h"

#include <cstddef>

#include "codecs/idct_core.h"

namespace zel::idct_detail {

// Columns first; m[n * 8 + c] is row n of column c's transform.
inline void columns(const int16_t* coef, int dc_bias, double m[64]) {
  for (int c = 0; c < 8; c++) {
    double X[8], x[8];
    for (int u = 0; u < 8; u++) X[u] = coef[u * 8 + c];
    if (c == 0) X[0] = double(int(coef[0]) + dc_bias);
    idct8(X, x);
    for (int n = 0; n < 8; n++) m[n * 8 + c] = x[n];
  }
}

// v = (sample - 128 + 0.5) * 2^24; the result is floor of that sample,
// clamped to 0..255.
inline uint8_t to_u8(double v) {
  if (v > 2147483647.0) return 255;
  if (v <= -2147483648.0) return 0;
  const int32_t t = int32_t(v);
  return uint8_t((uint32_t(t) >> 24) + 128u);
}

}  // namespace zel::idct_detail

namespace {

using namespace zel::idct_detail;

void idct_u8_c(uint8_t* dst, const int16_t* coef, int stride) {
  double m[64];
  // The DC term carries +1024 for the level shift; taking it as +4 instead
  // adds one half to every sample, which makes the truncation below round.
  columns(coef, -1020, m);
  for (int n = 0; n < 8; n++) {
    double x[8];
    idct8(m + n * 8, x);
    uint8_t* row = dst + std::ptrdiff_t(n) * stride;
    for (int k = 0; k < 8; k++) row[k] = to_u8(x[k] * kScale);
  }
}

void idct_s16_c(int16_t* out, const int16_t* coef) {
  double m[64];
  columns(coef, 2048 * 8 + 4, m);
  for (int n = 0; n < 8; n++) {
    double x[8];
    idct8(m + n * 8, x);
    for (int k = 0; k < 8; k++) {
      double v = x[k];
      // Hostile coefficients may leave the 16-bit range: saturate there.
      if (v > 32767.0 + 2048.0) v = 32767.0 + 2048.0;
      if (v < -32768.0 + 2048.0) v = -32768.0 + 2048.0;
      out[n * 8 + k] = int16_t(int32_t(v) - 2048);
    }
  }
}

const zel::IdctTable kTableC = {idct_u8_c, idct_s16_c, "c"};

}  // namespace

namespace zel {

const IdctTable& idct_table_c() { return kTableC; }

const IdctTable& idct_table() {
  static IdctTable table = [] {
    IdctTable t = kTableC;
    const IdctTable& simd = idct_table_simd();
    if (simd.u8) t.u8 = simd.u8;
    if (simd.s16) t.s16 = simd.s16;
    if (simd.u8 || simd.s16) t.name = simd.name;
    return t;
  }();
  return table;
}

}  // namespace zel

extern "C" {

int __kolm_VideoIDCT8x8_U8_S16(uint8_t* dst, const int16_t* coef, int stride) {
  zel::idct_table().u8(dst, coef, stride);
  return 0;
}

int __kolm_VideoIDCT8x8_U8_S16_NA(uint8_t* dst, const int16_t* coef, int stride) {
  if (!dst || !coef) return 2;
  if (stride <= 0) return 3;
  zel::idct_table().u8(dst, coef, stride);
  return 0;
}

int __kolm_VideoIDCT8x8_S16_S16_B12(int16_t* out, const int16_t* coef) {
  zel::idct_table().s16(out, coef);
  return 0;
}

int __kolm_VideoIDCT8x8_S16_S16_B12_NA(int16_t* out, const int16_t* coef) {
  if (!out || !coef) return 2;
  zel::idct_table().s16(out, coef);
  return 0;
}

}  // extern "C"
