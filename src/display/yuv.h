// YUV pictures: the N_YUV display command and the multimedia player's
// pictures, converted row by row into 32-bit frame-buffer pixels and, when the
// picture's size differs from its destination, scaled by the front end or by
// the image scaler.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zel {

// Row converters.
enum class YuvConverter {
  General,     // 8-bit luma, chroma every horizontal-factor pixels
  PlayerHalf,  // 8-bit luma, chroma every 2 pixels, blue and red rounded down
  Delta2,      // 4-bit delta luma, chroma every 2 pixels
  Delta4,      // 4-bit delta luma, chroma every 4 pixels
  DeltaUnpack, // 4-bit delta luma, chroma as the general converter
};

// A source picture: luma, and the two chroma planes when both factors are
// non-zero (factors are 0, 1, 2 or 4).
struct YuvPlanes {
  const uint8_t* y = nullptr;
  const uint8_t* u = nullptr;
  const uint8_t* v = nullptr;
  size_t yStride = 0;  // bytes of a luma row
  size_t cStride = 0;  // bytes of a chroma row
  int width = 0;       // source size
  int height = 0;
  int hFactor = 0;
  int vFactor = 0;
};

// The 4,096-entry delta table: clamp(p + D[n]) at n * 256 + p.
const uint8_t* yuv_delta_table();

// Converts one source row of `width` pixels (low 16 bits of lenWord; the
// horizontal factor in the high 16 bits) into dst.
void yuv_convert_row(YuvConverter conv, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                     uint32_t lenWord, uint32_t* dst);

// Converts the first `cols` columns of the first `rows` rows of a picture into
// dst (rows dstStride pixels apart).
void yuv_convert_picture(const YuvPlanes& p, YuvConverter conv, uint32_t* dst, size_t dstStride,
                         int cols, int rows);

// An N_YUV command read from its wire bytes.
struct YuvCommand {
  enum Status { Ok, Incomplete, Refused } status = Refused;
  size_t length = 0;  // the command's length (or the bytes needed)
  int x = 0, y = 0, width = 0, height = 0;  // destination rectangle
  int flags = 0;
  YuvPlanes planes;
  YuvConverter conv = YuvConverter::General;
};
// Reads the command at cmd (network order, bytesLeft bytes at hand).
YuvCommand yuv_parse_command(const uint8_t* cmd, size_t bytesLeft);

// A 32-bit pixel surface: `rows` rows of `width` pixels, `stride` pixels apart.
struct PixelSurface {
  uint32_t* pixels = nullptr;
  int width = 0;
  int rows = 0;
  size_t stride = 0;
};

}  // namespace zel

extern "C" {

// Builds the delta table; returns 4,096.
int kivYUVInit(void);

}  // extern "C"
