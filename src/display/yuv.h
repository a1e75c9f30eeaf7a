// YUV pictures: the N_YUV display command and the multimedia player's
// pictures, converted row by row into 32-bit frame-buffer pixels and, when the
// picture's size differs from its destination, scaled by the front end or by
// the image scaler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"
#include "display/render.h"

struct KivMM;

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

// The same with the plain code only: the reference the vector kernels are
// tested against.
void yuv_convert_row_plain(YuvConverter conv, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                           uint32_t lenWord, uint32_t* dst);

// Converts the first `cols` columns of the first `rows` rows of a picture into
// dst (rows dstStride pixels apart).
void yuv_convert_picture(const YuvPlanes& p, YuvConverter conv, uint32_t* dst, size_t dstStride,
                         int cols, int rows);

// Longest N_YUV command taken; a longer one is refused (its length would
// not fit the parser's result).
constexpr uint64_t kYuvMaxCommand = uint64_t(1) << 30;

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

// The drawing path once the frame buffer is in hand.
enum class YuvDrawn {
  Nothing,    // the destination does not fit the frame: nothing drawn
  Direct,     // same sizes: drawn into the frame at (x, y)
  Unscaled,   // sizes differ, the front end scales: drawn at its own size at (x, y)
  SideBuffer, // sizes differ, the library scales: drawn into the side buffer at (x, y)
};

// Largest side buffer made for a picture to be scaled, per side.
constexpr int kYuvSideMax = 16384;

// Converts the picture for the destination rectangle (x, y, dw, dh) of
// `frame`. When the sizes differ and the front end does not scale, `side`
// is asked for a surface of at least (x + width) x (y + height) pixels (it
// keeps and remakes the side buffer) and the picture goes there; a surface
// without pixels draws nothing. Every write stays inside frame or side.
YuvDrawn yuv_draw(const YuvPlanes& p, YuvConverter conv, const PixelSurface& frame, int x, int y, int dw, int dh,
                  bool frontEndScales, PixelSurface (*side)(void* ctx, int width, int height), void* sideCtx,
                  PixelSurface* sideUsed);

// Scales the side buffer's picture at (x, y) into the frame's destination
// rectangle with the cached scaler; false when no scaler could be made.
bool yuv_scale_side(const PixelSurface& side, const PixelSurface& frame, int x, int y, int sw, int sh, int dw, int dh);

// Kernels of the one-pass scaled drawing: the plain code, SSE2, AVX2, or the
// best this CPU has.
enum class YuvKernels { Plain, Sse2, Avx2, Best };
// Whether this build and CPU can run them.
bool yuv_kernels_available(YuvKernels k);

// Converts the picture and scales it with the cached scaler into the frame's
// destination rectangle (x, y, dw, dh) in one pass: each source row is
// converted when the scaler first reads it, so no side picture is made. The
// pixels are exactly those of yuv_draw into a side buffer at (x, y) followed
// by yuv_scale_side. False, with nothing drawn, when the destination does not
// fit the frame, the picture is larger than a side buffer may be, or no
// scaler could be made.
bool yuv_scale_picture(const YuvPlanes& p, YuvConverter conv, const PixelSurface& frame, int x, int y, int dw, int dh,
                       YuvKernels kernels = YuvKernels::Best);

}  // namespace zel

extern "C" {

// Builds the delta table; returns 4,096.
int kivYUVInit(void);

// The N_YUV handler of the command parser (word 0 in host order on entry):
// the command's length; -4 for a refused command; the length it needs, with
// the bytes put back, when incomplete. Draws into the frame buffer of the
// registry's display.
int kivYUV(KivRender* render, KivMM* mm, uint8_t* cmd, int bytesLeft, uint8_t* payload);

// A picture of the multimedia player (8-bit luma): srcWidth x srcHeight
// converted for the destination rectangle; a factor of 3 means 4. player and
// reserved are not read.
void kivYUVCodecDoYUV(KivRender* render, KivMM* mm, void* player, int reserved, int x, int y,
                      int destWidth, int destHeight, int srcWidth, int srcHeight, int hFactor,
                      int vFactor, const uint8_t* yPlane, const uint8_t* uPlane, const uint8_t* vPlane,
                      int yStride, int cStride);

// Clears an area of the display to 0 (black, alpha 0) and widens the dirty
// rectangle.
void kivYUVCodecFillBlack(int x, int y, int width, int height, KivDisplay* display);

}  // extern "C"
