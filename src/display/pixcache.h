// Pixel-cache decoder: the coded data of N_LC.
//
// The coded bytes are a control byte of four 2-bit operation codes followed by
// up to four operations: a literal 24-bit pixel (which also fills the next
// entry of the 256-entry colour map), a colour-map reference, and short and
// long copies of earlier pixels of the same rectangle (a long copy can name
// whole rows above). The colour map keeps its entries between commands; its
// fill position restarts with every command.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"
#include "display/pixels.h"
#include "display/render.h"

namespace zel {

// Largest rectangle a command may carry, and the room the decoder may use in
// its output (the render record's work buffer: 65,536 pixels and 256 more).
constexpr size_t kLcMaxPixels = 65536;
constexpr size_t kLcWorkPixels = 65536 + 256;

struct PixDecodeResult {
  size_t pixels = 0;  // pixels written
  bool ok = true;     // false: an operation ran past the data or copied from before the output
};

// Decodes `size` coded bytes into out[0 .. cap). Never reads past the data,
// never reads before `out` nor writes past `out + cap` (pixels between the
// result and cap may be overwritten). Stops after the operation that brings
// the output to kLcMaxPixels or more.
PixDecodeResult pix_decode_into(const uint8_t* data, size_t size, uint32_t* out, size_t cap, uint32_t width);

// The same decoding with a bounds check per byte and a pixel at a time: the
// reference the fast decoder is tested and fuzzed against.
PixDecodeResult pix_decode_plain(const uint8_t* data, size_t size, uint32_t* out, size_t cap, uint32_t width);

// The colour map, for tests and the fuzz target.
uint32_t* pix_colour_map();

// Copies w x h decoded pixels (p0 << 16 | p1 << 8 | p2, row after row) into
// the frame at (x, y) as blue p0, green p1, red p2 and alpha 0, keeping to
// the frame's width and allocated rows.
void put_decoded(const uint32_t* decoded, const Surface& frame, int x, int y, int w, int h);

}  // namespace zel

extern "C" {

// Decodes into `out`, which must hold kLcWorkPixels pixels (the work buffer);
// returns the number of pixels written.
int pix_decode(const unsigned char* data, int size, unsigned int* out, int width);

// The N_LC handler of the command parser: word 0 in host order on entry.
// Returns the command's length (the length it needs, with the bytes put
// back, when incomplete), -10 for a rectangle above 65,536 pixels and -9 for
// data that does not decode to the rectangle (the command put back first).
int kivRenderLC(KivRender* render, KivDisplay* display, uint8_t* cmd, int bytesLeft);

}  // extern "C"
