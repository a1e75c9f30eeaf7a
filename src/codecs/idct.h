// The inverse DCT family of the media library: the 8 x 8 inverse transform of
// T.81 (Annex A.3.3) computed in double precision, used by the JPEG decoder
// (the MPEG-2 decoder has its own single-precision transform, codecs/mpeg2).
//
// The U8 forms take dequantised coefficients whose DC term carries the level
// shift (+1024) and write clamped 8-bit samples; the S16 forms write signed
// residuals. The plain C routines are the reference; the block decoders call
// the fastest routine through zel::idct_table(), which is filled once with a
// SIMD routine when the processor has one, each giving the same bytes.
#pragma once

#include <cstdint>

extern "C" {

int __kolm_VideoIDCT8x8_U8_S16(uint8_t* dst, const int16_t* coef, int stride);
int __kolm_VideoIDCT8x8_U8_S16_NA(uint8_t* dst, const int16_t* coef, int stride);
int __kolm_VideoIDCT8x8_S16_S16_B12(int16_t* out, const int16_t* coef);
int __kolm_VideoIDCT8x8_S16_S16_B12_NA(int16_t* out, const int16_t* coef);

}  // extern "C"

namespace zel {

using IdctU8Fn = void (*)(uint8_t* dst, const int16_t* coef, int stride);
using IdctS16Fn = void (*)(int16_t* out, const int16_t* coef);

struct IdctTable {
  IdctU8Fn u8;    // samples, level shift included
  IdctS16Fn s16;  // residuals, no level shift
  const char* name;
};

// The routines in use, chosen on first call (thread-safe).
const IdctTable& idct_table();
// The plain C routines, and the processor's SIMD ones (null fields when the
// processor has none); tests compare each against the C ones.
const IdctTable& idct_table_c();
const IdctTable& idct_table_simd();

}  // namespace zel
