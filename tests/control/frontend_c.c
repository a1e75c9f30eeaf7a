/* A front end written in C: it includes the headers a front end needs,
 * compiled as C11 with every warning an error, links libzel.so, and takes a
 * frame buffer's creation, a damaged rectangle's pixels and a cursor shape
 * through the exported calls, in the order a front end makes them. The
 * drawing side is played by the display's own calls, as the render thread
 * makes them. */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/pixbuf.h"
#include "control/control.h"
#include "display/display.h"
#include "rdd/rdd.h"

/* From rdd/scard.h, which needs the PC/SC headers: the smart-card monitor
 * that kivControlInit starts is stopped and joined before the program ends. */
struct KivSmartCard;
void kivSmartCardStopThread(struct KivSmartCard* card);

enum { kWidth = 64, kHeight = 48, kSide = 16 };

static int failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

static uint32_t pattern(int x, int y) { return 0xFF000000u | (uint32_t)(y << 8) | (uint32_t)x; }

/* The front end's display update: the next event under the update lock; for
 * damage, the frame buffer taken without a second lock and the rectangle's
 * rows copied out of it at the frame buffer's row stride into copy (kWidth
 * by kHeight words). */
static KivDisplayEvent* take_event(KivDisplay* display, uint32_t* copy, int* fbId) {
  kivDisplayUpdateLock(display);
  KivDisplayEvent* ev = kivDisplayGetEvent(display);
  if (kivDisplayEventGetType(ev) == KIV_DISPLAY_EVENT_DAMAGE) {
    KivPixbuf* fb = kivDisplayGetFrameBufferNoLock(display);
    CHECK(fb != NULL);
    if (fb) {
      const int x = kivDisplayEventGetX(ev), y = kivDisplayEventGetY(ev);
      const int w = kivDisplayEventGetWidth(ev), h = kivDisplayEventGetHeight(ev);
      const int stride = kivPixbufGetRowStride(fb);
      const uint8_t* pixels = (const uint8_t*)kivPixbufGetPixels(fb);
      *fbId = kivPixbufGetId(fb);
      CHECK(stride == kivPixbufGetWidth(fb) * kivPixbufGetPixelSize());
      if (x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= kivPixbufGetWidth(fb) &&
          y + h <= kivPixbufGetHeight(fb) && x + w <= kWidth && y + h <= kHeight) {
        for (int r = y; r < y + h; ++r)
          memcpy(copy + (size_t)r * kWidth + (size_t)x, pixels + (size_t)r * (size_t)stride + (size_t)x * 4,
                 (size_t)w * 4);
      } else {
        CHECK(!"damage outside the frame buffer");
      }
      kivDisplayPixbufReleaseNoLock(display, fb);
    }
  }
  kivDisplayUpdateUnlock(display);
  return ev; /* the caller frees it */
}

int main(void) {
  char home[] = "/tmp/zel-frontend-c.XXXXXX";
  if (!mkdtemp(home)) {
    perror("mkdtemp");
    return 1;
  }
  setenv("HOME", home, 1);
  unsetenv("DISPLAY"); /* no X server: the keyboard hook finds none */

  if (!kivControlInit()) {
    fprintf(stderr, "kivControlInit failed\n");
    return 1;
  }
  KivDisplay* display = kivControlGetDisplay();
  if (!display) {
    fprintf(stderr, "no display\n");
    return 1;
  }
  uint32_t copy[kWidth * kHeight];
  memset(copy, 0, sizeof copy);
  int fbId = -1;

  /* A new frame buffer. */
  kivDisplaySetFrameBuffer(display, kWidth, kHeight, 0);
  KivDisplayEvent* ev = take_event(display, copy, &fbId);
  CHECK(kivDisplayEventGetType(ev) == KIV_DISPLAY_EVENT_FB_CREATED);
  CHECK(kivDisplayEventGetWidth(ev) == kWidth);
  CHECK(kivDisplayEventGetHeight(ev) == kHeight);
  const int created = kivDisplayEventGetPixbufId(ev);
  free(ev);

  /* Drawing into it, then one damaged rectangle. */
  KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
  CHECK(fb != NULL && kivPixbufGetId(fb) == created);
  if (fb) {
    uint32_t* px = kivPixbufGetPixels(fb);
    const int words = kivPixbufGetRowStride(fb) / 4;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) px[y * words + x] = pattern(x, y);
    kivDisplayPixbufRelease(display, fb);
  }
  kivDisplayUpdateRectangle(display, 8, 4, 16, 8);
  kivDisplayInvalidate(display);
  ev = take_event(display, copy, &fbId);
  CHECK(kivDisplayEventGetType(ev) == KIV_DISPLAY_EVENT_DAMAGE);
  CHECK(kivDisplayEventGetX(ev) == 8 && kivDisplayEventGetY(ev) == 4);
  CHECK(kivDisplayEventGetWidth(ev) == 16 && kivDisplayEventGetHeight(ev) == 8);
  CHECK(kivDisplayEventGetPixbufId(ev) == created && fbId == created);
  free(ev);
  int wrong = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int inside = x >= 8 && x < 24 && y >= 4 && y < 12;
      if (copy[y * kWidth + x] != (inside ? pattern(x, y) : 0u)) ++wrong;
    }
  CHECK(wrong == 0);

  /* A cursor shape: the event, then the shape under the cursor lock. */
  uint8_t pointer[(kSide + 7) / 8 * kSide], mask[sizeof pointer];
  for (size_t i = 0; i < sizeof pointer; ++i) {
    pointer[i] = (uint8_t)(i * 7 + 1);
    mask[i] = (uint8_t)~pointer[i];
  }
  const int fg[3] = {0x12, 0x34, 0x56}, bg[3] = {0xAB, 0xCD, 0xEF};
  kivDisplaySetCursor(display, pointer, mask, fg, bg, kSide, kSide, 3, 5);
  ev = take_event(display, copy, &fbId);
  CHECK(kivDisplayEventGetType(ev) == KIV_DISPLAY_EVENT_CURSOR);
  CHECK(kivDisplayEventGetX(ev) == 3 && kivDisplayEventGetY(ev) == 5);
  free(ev);

  kivDisplayCursorLock(display);
  KivDisplayCursor* c = kivDisplayGetCursor(display);
  CHECK(c != NULL);
  if (c) {
    CHECK(kivDisplayCursorGetX(c) == 3 && kivDisplayCursorGetY(c) == 5);
    CHECK(kivDisplayCursorGetWidth(c) == kSide && kivDisplayCursorGetHeight(c) == kSide);
    CHECK(kivDisplayCursorGetFG(c) == 0xFF123456u);
    CHECK(kivDisplayCursorGetBG(c) == 0xFFABCDEFu);
    uint8_t gotPointer[sizeof pointer], gotMask[sizeof mask];
    memcpy(gotPointer, kivDisplayCursorGetPointer(c), sizeof gotPointer);
    memcpy(gotMask, kivDisplayCursorGetMask(c), sizeof gotMask);
    CHECK(memcmp(gotPointer, pointer, sizeof pointer) == 0);
    CHECK(memcmp(gotMask, mask, sizeof mask) == 0);
    kivDisplayCursorDeleteFromList(display, c);
  }
  CHECK(kivDisplayGetCursor(display) == NULL);
  kivDisplayCursorUnlock(display);

  kivSmartCardStopThread(kivRDDGetSmartCard(kivControlGetRDD()));
  char cmd[64];
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", home);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", home);
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
