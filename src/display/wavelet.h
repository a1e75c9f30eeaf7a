// Wavelet decoder: the picture data of N_DWT.
//
// A picture is one luma and two colour-difference planes, each decomposed by
// a reversible integer 5/3 wavelet in lifting form and quantised by per-band
// shifts, coded plainly (bit-packed or byte-wise) or with canonical prefix
// codes sent with the picture. The three planes travel together: every work
// word holds one coefficient of each plane in three 10-bit lanes (bits 0-9
// red difference, 11-20 blue difference, 22-31 luma; bits 10 and 21 are guard
// bits kept at 0), and the inverse wavelet runs on all lanes at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "display/display.h"
#include "display/render.h"

namespace zel {

constexpr size_t kDwtMaxPixels = 65536;

// Lane helpers of the packed work word, exposed for the tests.
namespace dwt_lanes {
constexpr uint32_t kLanes = 0xFFDFFBFFu;  // the three 10-bit lanes
uint32_t pack(int luma, int blue_diff, int red_diff);
int lane(uint32_t word, int index);  // sign-extended lane 0, 1 or 2
// The two inverse lifting steps over n samples x[0], x[stride], ...
void inverse_line(uint32_t* x, size_t n, size_t stride);
}  // namespace dwt_lanes

// Decodes `size` picture bytes into width x height pixels at out (row after
// row), each as blue << 16 | green << 8 | red. Returns width * height, or 0
// when the picture is refused (bad header or table, data running out, a
// size above kDwtMaxPixels or above `cap`). Never reads past the picture and
// never writes past out[width * height].
size_t dwt_decode_into(const uint8_t* picture, size_t size, uint32_t width, uint32_t height,
                       uint32_t* out, size_t cap);

}  // namespace zel

extern "C" {

// out must hold width * height pixels (the work buffer holds 65,536 and more).
int dwt_decode(const unsigned char* picture, int size, int width, int height, unsigned int* out);

// The N_DWT handler of the command parser: word 0 in host order on entry.
// Returns the command's length (the length it needs, with the bytes put
// back, when incomplete), -10 for a rectangle above 65,536 pixels and -9 for
// a picture that does not decode (the command put back first). The decoded
// rectangle is kept to the frame buffer's width and allocated rows.
int kivRenderDWT(KivRender* render, KivDisplay* display, uint8_t* cmd, int bytesLeft);

}  // extern "C"
