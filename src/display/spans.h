// Span lists (N_SPANS, N_ROPSPAN) and line segments (N_LINESEGS, N_ROPLINE).
#pragma once

#include <stdint.h>

#include "display/display.h"

#ifdef __cplusplus
extern "C" {
#endif

// list points at byte 12 of a span command: the colour word, the list length
// (16 bits, host order), then the list. Draws the whole list; returns 0.
// The list is read only as far as the bytes its length names.
int kivRenderDoSpans(KivDisplay* display, const uint8_t* list, int withRop);

// One segment from (x1, y1), whose pixel is at `pixel`, to (x2, y2), end
// point excluded; colour points at the colour word as it lies in the
// command; rowStride is in bytes. These trust the caller to keep the whole
// segment inside the frame buffer.
void kivRenderVerticalLine(uint32_t* pixel, int x1, int y1, int x2, int y2, const uint8_t* colour,
                           int rowStride, int withRop);
void kivRenderHorizontalLine(uint32_t* pixel, int x1, int y1, int x2, int y2,
                             const uint8_t* colour, int withRop);
void kivRenderSlopedLine(uint32_t* pixel, int x1, int y1, int x2, int y2, const uint8_t* colour,
                         int rowStride, int withRop);

#ifdef __cplusplus
}  // extern "C"
#endif
