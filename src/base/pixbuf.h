// Reference-counted buffers of 32-bit pixels 0xAARRGGBB (native words), rows
// top to bottom, width pixels per row. A buffer with an off-screen area has
// twice its height in rows; the rows below the visible ones are off-screen.
// Counts change without a lock of their own: holders of a shared buffer
// retain and release it under the display's update lock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivPixbuf {
  uint32_t* pixels;
  int32_t width;
  int32_t height;
  int32_t allocatedRows;  // height, or 2 * height with an off-screen area
  int32_t id;             // unique in the process
  int32_t refCount;
} KivPixbuf;

// New buffer (contents not cleared) with the next id and count 1; null when
// the size is negative or does not fit in memory.
KivPixbuf* kivPixbufNew(int width, int height);
KivPixbuf* kivPixbufNewWithOffScreen(int width, int height);
uint32_t* kivPixbufGetPixels(KivPixbuf* p);
int kivPixbufGetWidth(KivPixbuf* p);
int kivPixbufGetHeight(KivPixbuf* p);
int kivPixbufGetId(KivPixbuf* p);
int kivPixbufGetOffScreenHeight(KivPixbuf* p);
int kivPixbufGetRowStride(KivPixbuf* p);
int kivPixbufGetPixelSize(void);
// Count + 1; the new count (0 for null).
int kivPixbufRetain(KivPixbuf* p);
// Count - 1, deleting the buffer when it reaches 0; the new count (0 when
// deleted or for null).
int kivPixbufRelease(KivPixbuf* p);
// Frees the buffer whatever its count.
void kivPixbufDelete(KivPixbuf* p);
// Colour 0 clears the visible pixels; other colours are not supported.
void kivPixbufFill(KivPixbuf* p, uint32_t colour);
int kivPixbufGetNewId(void);

#ifdef __cplusplus
}
#endif
