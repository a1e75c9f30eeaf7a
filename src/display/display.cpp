/*
 * Collects what the drawing code changed in a frame buffer and turns it into events for one reader
 * to take. Drawings widen a single dirty rectangle; an invalidation, at once or through a timer,
 * turns that rectangle into a damage event, merges waiting damage into it and wakes the reader
 * blocked in kivDisplayGetEvent. Frame buffer changes, scaled updates and cursors queue events of
 * their own. The update mutex covers the frame buffer, dirty rectangle, throttle state and event
 * queue, while cursors sit in a list under a second mutex. Functions named NoLock or _locked
 * expect the caller to hold the update mutex already.
 */
#include "display/display.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/ktime.h"
#include "base/list.h"
#include "base/pixbuf.h"
#include "base/queue.h"
#include "base/thread.h"
#include "base/timeout.h"

// Zero-filled at creation, which is already a valid state: no frame buffer, an empty dirty
// rectangle, nothing pending and no cursors.
struct KivDisplay {
  // Null until one is set, after a reset, or when creating one failed.
  KivPixbuf* frameBuffer;
  // The dirty rectangle counts as empty when its width or its height is 0, whatever x and y hold.
  // Otherwise it lies inside the frame buffer, since widen_dirty clips what it adds.
  int32_t dirtyX;
  int32_t dirtyY;
  int32_t dirtyWidth;
  int32_t dirtyHeight;
  KivMutex* updateMutex;
  // Waited on by both kivDisplayGetEvent and kivDisplayDelete, so a waiter must check its own
  // condition again after waking.
  KivCond* updateCond;
  KivQueue* events;
  KivTime lastInvalidation;
  // Nonzero while a timer holding this record's address is armed; at most one is armed by
  // kivDisplayInvalidate at a time.
  int32_t invalidationPending;
  KivList* cursors;
  KivMutex* cursorMutex;
};

namespace {

// The throttle window of the invalidation.
constexpr int kInvalidateMs = 25;

// Null when memory runs out. Callers fill the fields only if it is not null and may hand it to
// queue_event either way, which then drops the event.
KivDisplayEvent* new_event(int32_t type) {
  auto* e = static_cast<KivDisplayEvent*>(std::calloc(1, sizeof(KivDisplayEvent)));
  if (e) e->type = type;
  return e;
}

void queue_event(KivDisplay* d, KivDisplayEvent* e) {
  if (e) kivQueuePut(d->events, e);
}

// Events are released with std::free, so whatever enters the queue must come from malloc or
// calloc.
void discard_events(KivDisplay* d) {
  while (void* e = kivQueueTryGet(d->events)) std::free(e);
}

void clear_dirty(KivDisplay* d) {
  d->dirtyX = d->dirtyY = d->dirtyWidth = d->dirtyHeight = 0;
}

}  // namespace

extern "C" {

KivDisplay* kivDisplayNew(void) {
  auto* d = static_cast<KivDisplay*>(std::calloc(1, sizeof(KivDisplay)));
  if (!d) return nullptr;
  d->updateMutex = kivMutexNew();
  d->updateCond = kivCondNew();
  d->events = kivQueueNew();
  // Set 25 ms ahead rather than to the present, so an invalidation right after creation is
  // deferred instead of running at once.
  kivTimeFuture(kInvalidateMs, &d->lastInvalidation);
  d->cursorMutex = kivMutexNew();
  return d;
}

// Other threads must be done with the display before this call: the cursor list is taken apart
// without its mutex. Only a pending timer callback is waited for.
void kivDisplayDelete(KivDisplay* display) {
  if (!display) return;
  // A deferred invalidation still armed on the timer thread holds the
  // record's address: let it run before the record goes. It is due within
  // 25 ms; should the timer never run it, the record is left allocated
  // rather than freed under the timer's feet.
  kivMutexLock(display->updateMutex);
  // Up to 40 waits of 50 ms, about 2 seconds in all; a signal meant for the event reader can end a
  // wait early.
  for (int i = 0; i < 40 && display->invalidationPending; ++i)
    kivCondTimedWait(display->updateCond, display->updateMutex, 50);
  const bool pending = display->invalidationPending != 0;
  kivMutexUnlock(display->updateMutex);
  if (display->frameBuffer) kivPixbufDelete(display->frameBuffer);
  // A callback that runs after the wait gave up still finds this null and so makes no damage event
  // from the deleted buffer.
  display->frameBuffer = nullptr;
  for (KivList* n = display->cursors; n; n = kivListNext(n)) {
    auto* c = static_cast<KivDisplayCursor*>(kivListGetData(n));
    std::free(c->pointer);
    std::free(c->mask);
    std::free(c);
  }
  kivListDelete(display->cursors, 0);
  display->cursors = nullptr;
  kivMutexDelete(display->cursorMutex);
  display->cursorMutex = nullptr;
  // The late callback still needs the mutex, the condition and the queue, so these stay along with
  // the record.
  if (pending) return;
  kivQueueDelete(display->events, 1);
  kivCondDelete(display->updateCond);
  kivMutexDelete(display->updateMutex);
  std::free(display);
}

// ---- frame buffer ----

void kivDisplayResetFrameBufferNoLock(KivDisplay* display) {
  if (display->frameBuffer) {
    // Built before the release because the id is read from the buffer itself.
    KivDisplayEvent* e = new_event(KIV_DISPLAY_EVENT_FB_RELEASED);
    if (e) e->pixbufId = kivPixbufGetId(display->frameBuffer);
    kivPixbufRelease(display->frameBuffer);
    display->frameBuffer = nullptr;
    clear_dirty(display);
    // Waiting events refer to the old buffer, so they go first; queued before this, the release
    // event would be thrown away too.
    discard_events(display);
    queue_event(display, e);
    kivCondSignal(display->updateCond);
  } else {
    clear_dirty(display);
    discard_events(display);
  }
}

void kivDisplayResetFrameBuffer(KivDisplay* display) {
  kivMutexLock(display->updateMutex);
  kivDisplayResetFrameBufferNoLock(display);
  kivMutexUnlock(display->updateMutex);
}

void kivDisplaySetFrameBuffer(KivDisplay* display, int width, int height, int offscreen) {
  kivMutexLock(display->updateMutex);
  kivDisplayResetFrameBufferNoLock(display);
  // The old buffer is already gone here. If the new one can't be made, the display stays without a
  // frame buffer and the reader sees only the release event.
  KivPixbuf* p = offscreen ? kivPixbufNewWithOffScreen(width, height) : kivPixbufNew(width, height);
  if (p) {
    // Off-screen rows too: nothing of an earlier process's heap shows.
    std::memset(kivPixbufGetPixels(p), 0,
                size_t(kivPixbufGetRowStride(p)) * size_t(kivPixbufGetOffScreenHeight(p)));
    kivPixbufFill(p, 0);
    display->frameBuffer = p;
    // Follows the release event in the queue, so the reader drops the old id before it learns the
    // new one.
    KivDisplayEvent* e = new_event(KIV_DISPLAY_EVENT_FB_CREATED);
    if (e) {
      e->width = width;
      e->height = height;
      e->pixbufId = kivPixbufGetId(p);
    }
    queue_event(display, e);
    kivCondSignal(display->updateCond);
  }
  kivMutexUnlock(display->updateMutex);
}

// Adds a reference that the caller must give back through one of the two release functions: the
// NoLock one while holding the update mutex, the other without it.
KivPixbuf* kivDisplayGetFrameBufferNoLock(KivDisplay* display) {
  KivPixbuf* p = display->frameBuffer;
  if (p) kivPixbufRetain(p);
  return p;
}

KivPixbuf* kivDisplayGetFrameBuffer(KivDisplay* display) {
  kivMutexLock(display->updateMutex);
  KivPixbuf* p = kivDisplayGetFrameBufferNoLock(display);
  kivMutexUnlock(display->updateMutex);
  return p;
}

void kivDisplayPixbufReleaseNoLock(KivDisplay*, KivPixbuf* pixbuf) {
  if (pixbuf) kivPixbufRelease(pixbuf);
}

void kivDisplayPixbufRelease(KivDisplay* display, KivPixbuf* pixbuf) {
  if (!pixbuf) return;
  kivMutexLock(display->updateMutex);
  kivPixbufRelease(pixbuf);
  kivMutexUnlock(display->updateMutex);
}

// ---- damage and invalidation ----

static void widen_dirty(KivDisplay* display, int x, int y, int width, int height) {
  KivPixbuf* p = display->frameBuffer;
  if (!p) return;
  // Clipped on every side, so no event ever names a pixel outside the frame
  // buffer or a negative size.
  zel::DamageBox box;
  // The present rectangle becomes the starting box, with far edges summed in 64 bits so they can't
  // overflow. In a 100x100 frame, a dirty 20x20 at (10,10) widened by 10x10 at (25,5) gives edges
  // 10,5 to 35,30, stored as 25x25 at (10,5).
  if (display->dirtyWidth != 0 && display->dirtyHeight != 0) {
    box.x0 = display->dirtyX, box.y0 = display->dirtyY;
    box.x1 = int64_t(display->dirtyX) + display->dirtyWidth;
    box.y1 = int64_t(display->dirtyY) + display->dirtyHeight;
    box.empty = false;
  }
  box.add_clipped(x, y, width, height, kivPixbufGetWidth(p), kivPixbufGetHeight(p));
  if (box.empty) return;
  display->dirtyX = int32_t(box.x0);
  display->dirtyY = int32_t(box.y0);
  display->dirtyWidth = int32_t(box.x1 - box.x0);
  display->dirtyHeight = int32_t(box.y1 - box.y0);
}

// Only records the damage. The reader hears of it after an invalidation, so several updates can
// share one event.
void kivDisplayUpdateRectangle(KivDisplay* display, int x, int y, int width, int height) {
  kivMutexLock(display->updateMutex);
  widen_dirty(display, x, y, width, height);
  kivMutexUnlock(display->updateMutex);
}

// Skips the dirty rectangle: source and destination go into the event unclipped and are not merged
// with other damage. Without a frame buffer the call does nothing.
void kivDisplayUpdateRectangleScaled(KivDisplay* display, int x, int y, int width, int height,
                                     int destX, int destY, int destWidth, int destHeight) {
  kivMutexLock(display->updateMutex);
  if (display->frameBuffer) {
    KivDisplayEvent* e = new_event(KIV_DISPLAY_EVENT_SCALED);
    if (e) {
      e->x = x;
      e->y = y;
      e->width = width;
      e->height = height;
      e->destX = destX;
      e->destY = destY;
      e->destWidth = destWidth;
      e->destHeight = destHeight;
      e->pixbufId = kivPixbufGetId(display->frameBuffer);
    }
    queue_event(display, e);
  }
  kivMutexUnlock(display->updateMutex);
}

void kivDisplayInvalidateNoLock(KivDisplay* display) {
  if (display->dirtyWidth > 0 && display->dirtyHeight > 0 && display->frameBuffer) {
    KivDisplayEvent* e = new_event(KIV_DISPLAY_EVENT_DAMAGE);
    if (e) {
      int64_t x0 = display->dirtyX, y0 = display->dirtyY;
      int64_t x1 = x0 + display->dirtyWidth, y1 = y0 + display->dirtyHeight;
      // Merge the damage events still waiting at the head of the queue. An
      // event of another kind stays where it is: moved behind, a frame
      // buffer's creation would follow damage to that very buffer. (Events
      // are taken under the update mutex, which is held here.)
      for (;;) {
        // With damage 10x10 at (0,0), damage 10x10 at (20,0) and a cursor event waiting, a dirty
        // 10x10 at (5,5) takes in both damage events and becomes 30x15 at (0,0), queued behind the
        // cursor event.
        auto* old = static_cast<KivDisplayEvent*>(kivQueuePeek(display->events));
        if (!old || old->type != KIV_DISPLAY_EVENT_DAMAGE) break;
        kivQueueTryGet(display->events);
        x0 = std::min<int64_t>(x0, old->x);
        y0 = std::min<int64_t>(y0, old->y);
        x1 = std::max<int64_t>(x1, int64_t(old->x) + old->width);
        y1 = std::max<int64_t>(y1, int64_t(old->y) + old->height);
        std::free(old);
      }
      e->x = int32_t(x0);
      e->y = int32_t(y0);
      e->width = int32_t(x1 - x0);
      e->height = int32_t(y1 - y0);
      e->pixbufId = kivPixbufGetId(display->frameBuffer);
    }
    // Clearing the size is enough to mark the rectangle empty; the next widening then ignores the
    // old x and y.
    display->dirtyWidth = display->dirtyHeight = 0;
    queue_event(display, e);
    kivCondSignal(display->updateCond);
  }
  kivCondSignal(display->updateCond);
  display->invalidationPending = 0;
  // Stamped even when nothing was dirty, so the throttle window restarts with each call.
  kivTimeNow(&display->lastInvalidation);
}

// The broadcast matters because a single signal could go to the event reader and leave
// kivDisplayDelete asleep. The unlock must stay the last use of the record, which may be freed
// once the pending flag is clear.
int kivDisplayInvalidateCB(void* data) {
  auto* display = static_cast<KivDisplay*>(data);
  kivMutexLock(display->updateMutex);
  kivDisplayInvalidateNoLock(display);
  // kivDisplayDelete may be waiting for this callback.
  kivCondBroadcast(display->updateCond);
  kivMutexUnlock(display->updateMutex);
  return 0;
}

void kivDisplayInvalidate(KivDisplay* display) {
  kivMutexLock(display->updateMutex);
  // With a timer already armed there is nothing to do: damage recorded meanwhile goes out when it
  // fires.
  if (!display->invalidationPending) {
    KivTime now;
    kivTimeNow(&now);
    const int32_t d = kivTimeDiff(&display->lastInvalidation, &now);
    // The difference is negative once the last invalidation lies in the past. After 30 ms it is
    // -30, the sum is -5 and the event goes out now; after 10 ms the sum is 15, so the timer is
    // set for 15 ms.
    if (d + kInvalidateMs <= 0) {
      kivDisplayInvalidateNoLock(display);
    } else {
      display->invalidationPending = 1;
      kivTimeoutAdd(uint32_t(d + kInvalidateMs), kivDisplayInvalidateCB, display);
    }
  }
  kivMutexUnlock(display->updateMutex);
}

// ---- events ----

void kivDisplayUpdateLock(KivDisplay* display) { kivMutexLock(display->updateMutex); }
void kivDisplayUpdateUnlock(KivDisplay* display) { kivMutexUnlock(display->updateMutex); }

// Call between kivDisplayUpdateLock and kivDisplayUpdateUnlock; the wait gives up the mutex while
// asleep and holds it again on return. Blocks without a time limit. The returned event has left
// the queue and belongs to the caller.
KivDisplayEvent* kivDisplayGetEvent(KivDisplay* display) {
  for (;;) {
    if (void* e = kivQueueTryGet(display->events)) return static_cast<KivDisplayEvent*>(e);
    kivCondWait(display->updateCond, display->updateMutex);
  }
}

int32_t kivDisplayEventGetType(const KivDisplayEvent* e) { return e->type; }
int32_t kivDisplayEventGetWidth(const KivDisplayEvent* e) { return e->width; }
int32_t kivDisplayEventGetHeight(const KivDisplayEvent* e) { return e->height; }
int32_t kivDisplayEventGetX(const KivDisplayEvent* e) { return e->x; }
int32_t kivDisplayEventGetY(const KivDisplayEvent* e) { return e->y; }
int32_t kivDisplayEventGetPixbufId(const KivDisplayEvent* e) { return e->pixbufId; }
int32_t kivDisplayEventGetDestX(const KivDisplayEvent* e) { return e->destX; }
int32_t kivDisplayEventGetDestY(const KivDisplayEvent* e) { return e->destY; }
int32_t kivDisplayEventGetDestWidth(const KivDisplayEvent* e) { return e->destWidth; }
int32_t kivDisplayEventGetDestHeight(const KivDisplayEvent* e) { return e->destHeight; }

// ---- cursors ----

void kivDisplaySetCursor(KivDisplay* display, const uint8_t* pointerBits, const uint8_t* maskBits,
                         const int* foreground, const int* background, int width, int height,
                         int hotX, int hotY) {
  if (width < 0 || height < 0) return;
  // One bit per pixel with rows rounded up to whole bytes: 9 pixels wide and 16 high takes 2 * 16
  // = 32 bytes. Both input planes must be that long if given.
  const size_t plane = (size_t(width) + 7) / 8 * size_t(height);
  auto* c = static_cast<KivDisplayCursor*>(std::calloc(1, sizeof(KivDisplayCursor)));
  if (!c) return;
  c->x = hotX;
  c->y = hotY;
  c->width = width;
  c->height = height;
  // Packs three ints as opaque ARGB, so 255, 128, 0 becomes 0xFFFF8000. Masking keeps a larger
  // value out of the neighbouring channels. The colour pointers must not be null.
  auto colour = [](const int* rgb) {
    return 0xFF000000u | uint32_t(rgb[0] & 0xFF) << 16 | uint32_t(rgb[1] & 0xFF) << 8 |
           uint32_t(rgb[2] & 0xFF);
  };
  c->foreground = colour(foreground);
  c->background = colour(background);
  // At least one byte is asked for, since a zero-size calloc may return null and would look like a
  // failure. A plane without input bits stays zero.
  c->pointer = static_cast<uint8_t*>(std::calloc(plane ? plane : 1, 1));
  c->mask = static_cast<uint8_t*>(std::calloc(plane ? plane : 1, 1));
  if (!c->pointer || !c->mask) {
    std::free(c->pointer);
    std::free(c->mask);
    std::free(c);
    return;
  }
  if (plane && pointerBits) std::memcpy(c->pointer, pointerBits, plane);
  if (plane && maskBits) std::memcpy(c->mask, maskBits, plane);

  // The cursor joins the list before its event is queued, so a reader woken by the event can find
  // it. The two mutexes are held one after the other, never nested, which leaves no lock order to
  // keep.
  kivMutexLock(display->cursorMutex);
  display->cursors = kivListAddAtEnd(display->cursors, c);
  kivMutexUnlock(display->cursorMutex);

  kivMutexLock(display->updateMutex);
  KivDisplayEvent* e = new_event(KIV_DISPLAY_EVENT_CURSOR);
  if (e) {
    e->width = width;
    e->height = height;
    e->x = hotX;
    e->y = hotY;
  }
  queue_event(display, e);
  kivCondSignal(display->updateCond);
  kivMutexUnlock(display->updateMutex);
}

void kivDisplayCursorLock(KivDisplay* display) { kivMutexLock(display->cursorMutex); }
void kivDisplayCursorUnlock(KivDisplay* display) { kivMutexUnlock(display->cursorMutex); }

// Returns the cursor at the head, the oldest one, and leaves it in the list. Hold the cursor lock
// from here until the cursor is no longer used.
KivDisplayCursor* kivDisplayGetCursor(KivDisplay* display) {
  return static_cast<KivDisplayCursor*>(kivListGetData(display->cursors));
}

// Takes no lock, so the caller must hold the cursor lock. The cursor and both its planes are gone
// afterwards.
void kivDisplayCursorDeleteFromList(KivDisplay* display, KivDisplayCursor* cursor) {
  if (!cursor) return;
  display->cursors = kivListRemove(display->cursors, cursor, 0);
  std::free(cursor->pointer);
  std::free(cursor->mask);
  std::free(cursor);
}

int32_t kivDisplayCursorGetX(const KivDisplayCursor* c) { return c->x; }
int32_t kivDisplayCursorGetY(const KivDisplayCursor* c) { return c->y; }
int32_t kivDisplayCursorGetWidth(const KivDisplayCursor* c) { return c->width; }
int32_t kivDisplayCursorGetHeight(const KivDisplayCursor* c) { return c->height; }
uint32_t kivDisplayCursorGetFG(const KivDisplayCursor* c) { return c->foreground; }
uint32_t kivDisplayCursorGetBG(const KivDisplayCursor* c) { return c->background; }
// Hands out the cursor's own plane, not a copy; it lasts until the cursor is deleted.
uint8_t* kivDisplayCursorGetPointer(const KivDisplayCursor* c) { return c->pointer; }
uint8_t* kivDisplayCursorGetMask(const KivDisplayCursor* c) { return c->mask; }

// ---- hooks ----

void kivDisplayMovePointer(KivDisplay*, int, int) {}
void kivIconSetState(KivCtx*, int) {}
void kivIconEvent(KivCtx*, int, int) {}
void kivIconClearEvent(KivCtx*, int) {}

}  // extern "C"

namespace zel {

// One hold of the lock covers all the fields, so the rectangle, the pending flag and the queue
// size belong to the same moment.
DisplayState display_state(KivDisplay* display) {
  kivMutexLock(display->updateMutex);
  DisplayState s{display->dirtyX, display->dirtyY, display->dirtyWidth, display->dirtyHeight,
                 display->invalidationPending, kivQueueSize(display->events)};
  kivMutexUnlock(display->updateMutex);
  return s;
}

void display_queue_event(KivDisplay* display, const KivDisplayEvent& event) {
  // The queue needs a heap copy of its own, because whoever takes or discards the event frees it;
  // the caller's may be on the stack.
  auto* e = static_cast<KivDisplayEvent*>(std::malloc(sizeof(KivDisplayEvent)));
  if (!e) return;
  *e = event;
  kivMutexLock(display->updateMutex);
  queue_event(display, e);
  kivCondSignal(display->updateCond);
  kivMutexUnlock(display->updateMutex);
}

// For a caller already holding the update lock, where kivDisplayUpdateRectangle would try to take
// it again.
void display_damage_locked(KivDisplay* display, int x, int y, int width, int height) {
  widen_dirty(display, x, y, width, height);
}

// Adds no reference, unlike kivDisplayGetFrameBufferNoLock: use the pointer only while the update
// lock is held and don't release it.
KivPixbuf* display_frame_locked(KivDisplay* display) { return display->frameBuffer; }

}  // namespace zel
