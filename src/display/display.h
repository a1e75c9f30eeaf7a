// The display record: frame buffer, dirty rectangle, display events for the
// front end, the throttled invalidation and the cursor list.
//
// Drawing threads (the render thread, the video display thread) take a
// counted reference to the frame buffer, draw without the update lock, widen
// the dirty rectangle and ask for an invalidation (a short drawing, a few
// thousand pixels at most, may instead draw and widen the rectangle in one
// hold of the update lock); at most one damage event
// per 25 ms reaches the event queue, where the front end, waiting on the
// update condition, takes it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivPixbuf KivPixbuf;
typedef struct KivDisplay KivDisplay;
typedef struct KivCtx KivCtx;

// Event types.
enum {
  KIV_DISPLAY_EVENT_FB_CREATED = 0,
  KIV_DISPLAY_EVENT_DAMAGE = 1,
  KIV_DISPLAY_EVENT_SCALED = 2,
  KIV_DISPLAY_EVENT_CURSOR = 3,
  KIV_DISPLAY_EVENT_FB_RELEASED = 4,
};

// A display event (40 bytes); the receiver frees it with free().
typedef struct KivDisplayEvent {
  int32_t type;
  int32_t width;
  int32_t height;
  int32_t x;
  int32_t y;
  int32_t pixbufId;
  int32_t destX;
  int32_t destY;
  int32_t destWidth;
  int32_t destHeight;
} KivDisplayEvent;

// A cursor shape: planes of height rows of (width + 7) / 8 bytes, bit 0 of a
// byte the leftmost pixel; colours 0xFFRRGGBB. The record owns its planes.
typedef struct KivDisplayCursor {
  int32_t x;  // hot spot
  int32_t y;
  int32_t width;
  int32_t height;
  uint32_t foreground;
  uint32_t background;
  uint8_t* pointer;
  uint8_t* mask;
} KivDisplayCursor;

// Life cycle.
KivDisplay* kivDisplayNew(void);
void kivDisplayDelete(KivDisplay* display);

// Frame buffer.
void kivDisplaySetFrameBuffer(KivDisplay* display, int width, int height, int offscreen);
void kivDisplayResetFrameBuffer(KivDisplay* display);
void kivDisplayResetFrameBufferNoLock(KivDisplay* display);
KivPixbuf* kivDisplayGetFrameBuffer(KivDisplay* display);
KivPixbuf* kivDisplayGetFrameBufferNoLock(KivDisplay* display);
void kivDisplayPixbufRelease(KivDisplay* display, KivPixbuf* pixbuf);
void kivDisplayPixbufReleaseNoLock(KivDisplay* display, KivPixbuf* pixbuf);

// Damage and invalidation.
void kivDisplayUpdateRectangle(KivDisplay* display, int x, int y, int width, int height);
void kivDisplayUpdateRectangleScaled(KivDisplay* display, int x, int y, int width, int height,
                                     int destX, int destY, int destWidth, int destHeight);
void kivDisplayInvalidate(KivDisplay* display);
void kivDisplayInvalidateNoLock(KivDisplay* display);
int kivDisplayInvalidateCB(void* display);

// Events, for the front end (which holds the update lock around them).
void kivDisplayUpdateLock(KivDisplay* display);
void kivDisplayUpdateUnlock(KivDisplay* display);
KivDisplayEvent* kivDisplayGetEvent(KivDisplay* display);
int32_t kivDisplayEventGetType(const KivDisplayEvent* event);
int32_t kivDisplayEventGetWidth(const KivDisplayEvent* event);
int32_t kivDisplayEventGetHeight(const KivDisplayEvent* event);
int32_t kivDisplayEventGetX(const KivDisplayEvent* event);
int32_t kivDisplayEventGetY(const KivDisplayEvent* event);
int32_t kivDisplayEventGetPixbufId(const KivDisplayEvent* event);
int32_t kivDisplayEventGetDestX(const KivDisplayEvent* event);
int32_t kivDisplayEventGetDestY(const KivDisplayEvent* event);
int32_t kivDisplayEventGetDestWidth(const KivDisplayEvent* event);
int32_t kivDisplayEventGetDestHeight(const KivDisplayEvent* event);

// Cursors.
void kivDisplaySetCursor(KivDisplay* display, const uint8_t* pointerBits, const uint8_t* maskBits,
                         const int* foreground, const int* background, int width, int height,
                         int hotX, int hotY);
void kivDisplayCursorLock(KivDisplay* display);
void kivDisplayCursorUnlock(KivDisplay* display);
KivDisplayCursor* kivDisplayGetCursor(KivDisplay* display);
void kivDisplayCursorDeleteFromList(KivDisplay* display, KivDisplayCursor* cursor);
int32_t kivDisplayCursorGetX(const KivDisplayCursor* cursor);
int32_t kivDisplayCursorGetY(const KivDisplayCursor* cursor);
int32_t kivDisplayCursorGetWidth(const KivDisplayCursor* cursor);
int32_t kivDisplayCursorGetHeight(const KivDisplayCursor* cursor);
uint32_t kivDisplayCursorGetFG(const KivDisplayCursor* cursor);
uint32_t kivDisplayCursorGetBG(const KivDisplayCursor* cursor);
uint8_t* kivDisplayCursorGetPointer(const KivDisplayCursor* cursor);
uint8_t* kivDisplayCursorGetMask(const KivDisplayCursor* cursor);

// Hooks that do nothing on this platform.
void kivDisplayMovePointer(KivDisplay* display, int x, int y);
void kivIconSetState(KivCtx* client, int state);
void kivIconEvent(KivCtx* client, int icon, int value);
void kivIconClearEvent(KivCtx* client, int icon);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// The dirty rectangle and pending flag as they stand (for tests and tools).
struct DisplayState {
  int32_t x, y, width, height;
  int32_t pending;
  int32_t queued;
};
DisplayState display_state(KivDisplay* display);
// Queues a copy of `event` as it stands and wakes the front end (for tests
// and tools that feed a front end events the drawing side would not make).
void display_queue_event(KivDisplay* display, const KivDisplayEvent& event);
// kivDisplayUpdateRectangle for a caller that holds the update lock.
void display_damage_locked(KivDisplay* display, int x, int y, int width, int height);
// The frame buffer (null without one), no reference taken, for a caller that
// holds the update lock (which keeps it in place).
KivPixbuf* display_frame_locked(KivDisplay* display);

// A damaged area as edges, clipped to a frame of width x height: adding a
// rectangle wholly outside it (or of no size) changes nothing.
struct DamageBox {
  int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty = true;
  void add_clipped(int x, int y, int width, int height, int frame_width, int frame_height) {
    const int64_t ax = x > 0 ? x : 0, ay = y > 0 ? y : 0;
    int64_t bx = int64_t(x) + width, by = int64_t(y) + height;
    if (bx > frame_width) bx = frame_width;
    if (by > frame_height) by = frame_height;
    if (bx <= ax || by <= ay) return;
    if (empty) {
      x0 = ax, y0 = ay, x1 = bx, y1 = by;
      empty = false;
      return;
    }
    if (ax < x0) x0 = ax;
    if (ay < y0) y0 = ay;
    if (bx > x1) x1 = bx;
    if (by > y1) y1 = by;
  }
};
}  // namespace zel
#endif
