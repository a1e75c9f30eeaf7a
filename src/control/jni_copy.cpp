// The display-update and cursor copiers behind the ClientDisplay natives.
#include "control/jni_display.h"

#include <stdlib.h>
#include <string.h>

#include "base/log.h"
#include "base/pixbuf.h"
#include "control/jni_util.h"
#include "display/display.h"

namespace zel::jni {

namespace {

// A display-update info array must have exactly this length, while the cursor's info array may be
// longer than its six values.
constexpr int kInfoLength = 5;
constexpr int kCursorInfoLength = 6;
// The limit is inclusive: a side of 64 is accepted and 65 is refused.
constexpr int kMaxCursorSide = 64;

// Copies a damage event's rectangle into `pixels`; the update lock is held.
// -1 when nothing could be copied.
jint copy_damage(KivDisplay* display, JNIEnv* env, const KivDisplayEvent* ev, jintArray pixels,
                 jsize pixelInts, jintArray info) {
  // A frame buffer obtained here has to be given back with kivDisplayPixbufReleaseNoLock, which is
  // why the later branches set result and fall through instead of returning. Both calls rely on
  // the caller's update lock.
  KivPixbuf* fb = kivDisplayGetFrameBufferNoLock(display);
  if (!fb) {
    kivLog(KIV_LOG_DISPLAY, KIV_LOG_WARNING, "display update: damage without a frame buffer");
    return -1;
  }
  jint result = -1;
  const int32_t id = kivPixbufGetId(fb);
  const int32_t width = kivPixbufGetWidth(fb), height = kivPixbufGetHeight(fb);
  // The plan is worked out from the current frame buffer's size and stride, so it has meaning just
  // for an event that carries the same id. That is why the id is compared before the plan's byte
  // count is used.
  const DamageCopy plan = damage_copy_plan(ev->x, ev->y, ev->width, ev->height, width, height,
                                           kivPixbufGetRowStride(fb));
  if (kivDisplayEventGetPixbufId(ev) != id) {
    // Reported on a frame buffer that has since been replaced.
    kivLog(KIV_LOG_DISPLAY, KIV_LOG_WARNING,
           "display update: damage of frame buffer %d skipped, the frame buffer is now %d",
           kivDisplayEventGetPixbufId(ev), id);
  } else if (plan.needBytes > int64_t(pixelInts) * 4) {
    kivLog(KIV_LOG_DISPLAY, KIV_LOG_WARNING,
           "display update: pixel array of %d ints is too small for frame buffer %d (%dx%d)",
           int(pixelInts), id, width, height);
  } else {
    // The event's own rectangle is reported, not the plan's. It is written before the pixels, as
    // no other Java call may be made while the array is held critically below.
    const jint vals[kInfoLength] = {ev->x, ev->y, ev->width, ev->height, ev->pixbufId};
    env->SetIntArrayRegion(info, 0, kInfoLength, vals);
    if (!clear_exception(env)) {
      result = 1;
      // A plan that needs no bytes still counts as delivered damage: the result is 1 and the pixel
      // array is not touched.
      if (plan.needBytes > 0) {
        void* dst = env->GetPrimitiveArrayCritical(pixels, nullptr);
        if (dst) {
          const auto* src = reinterpret_cast<const uint8_t*>(kivPixbufGetPixels(fb));
          auto* out = static_cast<uint8_t*>(dst);
          if (plan.whole) {
            memcpy(out, src, size_t(plan.needBytes));
          } else {
            // The same offset serves source and target, so the Java array keeps the frame buffer's
            // layout, stride included. With firstByte 840, strideBytes 400 and three rows, the
            // copies start at bytes 840, 1240 and 1640.
            for (int64_t r = 0, off = plan.firstByte; r < plan.rows; ++r, off += plan.strideBytes) {
              memcpy(out + off, src + off, size_t(plan.rowBytes));
            }
          }
          // Mode 0 writes the data back if the virtual machine handed out a copy, and ends the
          // critical section.
          env->ReleasePrimitiveArrayCritical(pixels, dst, 0);
        } else {
          clear_exception(env);
          // By now info is already filled, so callers must go by the result and not by the
          // contents of info.
          result = -1;
        }
      }
    }
  }
  kivDisplayPixbufReleaseNoLock(display, fb);
  return result;
}

}  // namespace

jint displayUpdateEventToJava(KivDisplay* display, JNIEnv* env, jintArray pixels,
                              jintArray info) {
  if (!display || !info || env->GetArrayLength(info) != kInfoLength) return -1;
  const jsize pixelInts = pixels ? env->GetArrayLength(pixels) : 0;

  // The lock spans taking the event and copying its pixels, as copy_damage uses the NoLock calls.
  // Each case ends in a break, not a return, so that the unlock and the free below are always
  // reached.
  kivDisplayUpdateLock(display);
  KivDisplayEvent* ev = kivDisplayGetEvent(display);
  jint result = -1;
  switch (kivDisplayEventGetType(ev)) {
    case KIV_DISPLAY_EVENT_FB_CREATED: {
      const jint vals[3] = {ev->width, ev->height, ev->pixbufId};
      // The values go to slots 2 to 4, where damage also puts its width, height and id; slots 0
      // and 1 keep what they held.
      env->SetIntArrayRegion(info, 2, 3, vals);
      if (!clear_exception(env)) result = KIV_DISPLAY_EVENT_FB_CREATED;
      break;
    }
    case KIV_DISPLAY_EVENT_DAMAGE:
      // Without a pixel array the damage event is still used up and the result stays -1.
      if (pixels) result = copy_damage(display, env, ev, pixels, pixelInts, info);
      break;
    case KIV_DISPLAY_EVENT_CURSOR: {
      const jint vals[4] = {ev->x, ev->y, ev->width, ev->height};
      env->SetIntArrayRegion(info, 0, 4, vals);
      if (!clear_exception(env)) result = KIV_DISPLAY_EVENT_CURSOR;
      break;
    }
    default:  // scaled updates, a dropped frame buffer
      break;
  }
  kivDisplayUpdateUnlock(display);
  free(ev);
  return result;
}

jint cursorDataToJava(KivDisplay* display, JNIEnv* env, jintArray info, jbyteArray pointer,
                      jbyteArray mask) {
  if (!display) return -1;
  // A null info counts as length 0 and so fails the size test further down without a test of its
  // own.
  const jsize infoLen = info ? env->GetArrayLength(info) : 0;
  const jsize pointerLen = pointer ? env->GetArrayLength(pointer) : 0;
  const jsize maskLen = mask ? env->GetArrayLength(mask) : 0;

  kivDisplayCursorLock(display);
  KivDisplayCursor* c = kivDisplayGetCursor(display);
  if (!c) {
    kivDisplayCursorUnlock(display);
    return -1;
  }
  const int32_t w = kivDisplayCursorGetWidth(c), h = kivDisplayCursorGetHeight(c);
  jint result = -1;
  // The sides are checked before they are multiplied, which keeps the plane size small and not
  // negative.
  if (w > kMaxCursorSide || h > kMaxCursorSide || w < 0 || h < 0) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Cursor too big width:%d height:%d\n", w, h);
  } else {
    // A row takes one byte for every eight pixels, rounded up. A cursor 33 wide and 10 high needs
    // (33 + 7) / 8 = 5 bytes a row, so 50 bytes in each plane.
    const jsize plane = jsize((w + 7) / 8 * h);  // at most 512
    if (infoLen < kCursorInfoLength || pointerLen < plane || maskLen < plane) {
      kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
             "Cursor width:%d height:%d dropped: arrays of %d, %d and %d elements are too small",
             w, h, int(infoLen), int(pointerLen), int(maskLen));
    } else {
      const jint vals[kCursorInfoLength] = {jint(kivDisplayCursorGetFG(c)),
                                            jint(kivDisplayCursorGetBG(c)),
                                            kivDisplayCursorGetX(c),
                                            kivDisplayCursorGetY(c),
                                            w,
                                            h};
      env->SetIntArrayRegion(info, 0, kCursorInfoLength, vals);
      env->SetByteArrayRegion(pointer, 0, plane,
                              reinterpret_cast<const jbyte*>(kivDisplayCursorGetPointer(c)));
      env->SetByteArrayRegion(mask, 0, plane,
                              reinterpret_cast<const jbyte*>(kivDisplayCursorGetMask(c)));
      if (!clear_exception(env)) result = 0;
    }
  }
  // A shape the front end cannot take leaves the list too, so the next
  // cursor event finds the next shape rather than this one again.
  kivDisplayCursorDeleteFromList(display, c);
  kivDisplayCursorUnlock(display);
  return result;
}

}  // namespace zel::jni

