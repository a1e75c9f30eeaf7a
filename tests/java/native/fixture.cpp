// Natives of zeltest.Fixture: a display record driven by hand (frame buffers
// with a known pattern, events as the drawing side or a stale queue would
// leave them, cursors) and the library's copiers, enum mapping and lookups,
// reached from Java so that the virtual machine checks every JNI call.
#include "zeltest_Fixture.h"

#include <stdint.h>
#include <stdlib.h>

#include <mutex>

#include "base/pixbuf.h"
#include "base/queue.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "audio/device.h"
#include "control/control.h"
#include "control/jni_display.h"
#include "control/jni_util.h"
#include "display/display.h"
#include "rdd/rdd_kiru.h"

namespace {

// The Java side holds the record's address as a plain long. Going through intptr_t keeps the
// conversion well defined where pointers are narrower than 64 bits. Nothing is checked here, so a
// handle must not be used after deleteDisplay.
KivDisplay* display_of(jlong handle) {
  return reinterpret_cast<KivDisplay*>(static_cast<intptr_t>(handle));
}

// Pixel (x, y) of a frame buffer filled with `base`.
uint32_t pattern(int base, int x, int y) { return uint32_t(base + y * 1000 + x); }

// Does nothing when the display has no frame buffer. Each pixel encodes its own position: with
// base 5, pixel (2, 3) holds 5 + 3000 + 2 = 3007. Values are distinct only up to a width of 1000,
// since (1000, 0) and (0, 1) give the same number.
void fill(KivDisplay* d, int base) {
  KivPixbuf* fb = kivDisplayGetFrameBuffer(d);
  if (!fb) return;
  uint32_t* px = kivPixbufGetPixels(fb);
  const int w = kivPixbufGetWidth(fb), h = kivPixbufGetHeight(fb);
  // The row stride is in bytes while px steps in 32-bit pixels, hence the division. Rows may be
  // longer than w, so indexing must use the stride and not the width.
  const int stride = kivPixbufGetRowStride(fb) / 4;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y * stride + x] = pattern(base, x, y);
  // Pairs with the get above; the early return had nothing to release.
  kivDisplayPixbufRelease(d, fb);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_zeltest_Fixture_newDisplay(JNIEnv*, jclass, jint w, jint h,
                                                        jint base) {
  // The thread and timeout set-up runs once per process, before the first display is made;
  // concurrent first callers wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] {
    kivThreadInit();
    kivTimeoutInit();
  });
  KivDisplay* d = kivDisplayNew();
  kivDisplaySetFrameBuffer(d, w, h, 0);
  fill(d, base);
  // The caller now owns the display and must hand this value to deleteDisplay.
  return static_cast<jlong>(reinterpret_cast<intptr_t>(d));
}

JNIEXPORT void JNICALL Java_zeltest_Fixture_deleteDisplay(JNIEnv*, jclass, jlong d) {
  kivDisplayDelete(display_of(d));
}

JNIEXPORT void JNICALL Java_zeltest_Fixture_resize(JNIEnv*, jclass, jlong d, jint w, jint h,
                                                   jint base) {
  kivDisplaySetFrameBuffer(display_of(d), w, h, 0);
  // A base different from the earlier one lets the caller tell new pixels from those of the
  // previous buffer.
  fill(display_of(d), base);
}

JNIEXPORT void JNICALL Java_zeltest_Fixture_dropFrameBuffer(JNIEnv*, jclass, jlong d) {
  kivDisplayResetFrameBuffer(display_of(d));
}

JNIEXPORT jint JNICALL Java_zeltest_Fixture_frameId(JNIEnv*, jclass, jlong d) {
  KivPixbuf* fb = kivDisplayGetFrameBuffer(display_of(d));
  if (!fb) return -1;
  // The id is read while the buffer is still held; -1 stands for no buffer.
  const jint id = kivPixbufGetId(fb);
  kivDisplayPixbufRelease(display_of(d), fb);
  return id;
}

JNIEXPORT jint JNICALL Java_zeltest_Fixture_queued(JNIEnv*, jclass, jlong d) {
  return zel::display_state(display_of(d)).queued;
}

JNIEXPORT void JNICALL Java_zeltest_Fixture_damage(JNIEnv*, jclass, jlong d, jint x, jint y,
                                                   jint w, jint h) {
  KivDisplay* disp = display_of(d);
  kivDisplayUpdateRectangle(disp, x, y, w, h);
  // The NoLock call leaves locking to its caller, so it has to sit between this lock and the
  // unlock.
  kivDisplayUpdateLock(disp);
  kivDisplayInvalidateNoLock(disp);
  kivDisplayUpdateUnlock(disp);
}

JNIEXPORT void JNICALL Java_zeltest_Fixture_queueEvent(JNIEnv*, jclass, jlong d, jint type,
                                                       jint x, jint y, jint w, jint h, jint id) {
  // Value-initialised, so fields not set below are zero. The arguments go in unchecked, which lets
  // a test queue a rectangle or buffer id that no longer fits the current frame buffer.
  KivDisplayEvent e{};
  e.type = type;
  e.x = x;
  e.y = y;
  e.width = w;
  e.height = h;
  e.pixbufId = id;
  zel::display_queue_event(display_of(d), e);
}

JNIEXPORT jint JNICALL Java_zeltest_Fixture_copy(JNIEnv* env, jclass, jlong d, jintArray pixels,
                                                 jintArray info) {
  return zel::jni::displayUpdateEventToJava(display_of(d), env, pixels, info);
}

JNIEXPORT void JNICALL Java_zeltest_Fixture_setCursor(JNIEnv*, jclass, jlong d, jint w, jint h,
                                                      jint hx, jint hy, jint seed) {
  // One bit per pixel, with rows padded to whole bytes: w = 17, h = 4 gives 3 * 4 = 12 bytes per
  // plane.
  const size_t plane = size_t((w + 7) / 8) * size_t(h);
  // Both planes share one block, the second starting at bits + plane. The spare byte keeps the
  // request above zero for an empty cursor.
  auto* bits = static_cast<uint8_t*>(calloc(2 * plane + 1, 1));
  // The bytes count up from seed and wrap at 256, running on into the second plane: seed 250 gives
  // 4 at index 10.
  for (size_t i = 0; i < 2 * plane; ++i) bits[i] = uint8_t(seed + int(i));
  const int fg[3] = {seed & 0xFF, 0x80, 0x00};
  const int bg[3] = {0x01, 0x02, seed & 0xFF};
  kivDisplaySetCursor(display_of(d), bits, bits + plane, fg, bg, w, h, hx, hy);
  free(bits);
}

JNIEXPORT jint JNICALL Java_zeltest_Fixture_cursor(JNIEnv* env, jclass, jlong d, jintArray info,
                                                   jbyteArray pointer, jbyteArray mask) {
  return zel::jni::cursorDataToJava(display_of(d), env, info, pointer, mask);
}

JNIEXPORT jobject JNICALL Java_zeltest_Fixture_stateChange(JNIEnv* env, jclass, jint oldState,
                                                           jint newState, jint error, jint code) {
  return zel::jni::sessionChangeToJava(env, oldState, newState, error, code);
}

JNIEXPORT jobject JNICALL Java_zeltest_Fixture_stateConstant(JNIEnv* env, jclass, jint v) {
  return zel::jni::sessionStateToJava(env, v);
}

JNIEXPORT jobject JNICALL Java_zeltest_Fixture_errorConstant(JNIEnv* env, jclass, jint v) {
  return zel::jni::sessionErrorToJava(env, v);
}

// Lookups that fail: each must come back null with no exception pending
// (a pending one would be thrown when this native returns).
JNIEXPORT jboolean JNICALL Java_zeltest_Fixture_failedLookupsAreQuiet(JNIEnv* env, jclass) {
  using namespace zel::jni;
  bool ok = find_class(env, "com/mervik/zel/control/NoSuchClass") == nullptr;
  // Each check stands to the left of ok, so it still runs after an earlier one has failed.
  ok = !env->ExceptionCheck() && ok;
  jclass cls = find_class(env, kInputKeyEventClass);
  ok = cls != nullptr && ok;
  ok = find_method(env, cls, "<init>", "(IIII)V") == nullptr && !env->ExceptionCheck() && ok;
  // A null class must give null too, so the result of a failed find_class can be passed straight
  // on.
  ok = find_method(env, nullptr, "<init>", "(IIIII)V") == nullptr && ok;
  if (cls) env->DeleteLocalRef(cls);
  ok = enum_constant(env, kSessionStateClass, "NO_SUCH_STATE") == nullptr && !env->ExceptionCheck() && ok;
  // Here the class itself is missing, whereas the lookup before fails on the constant's name.
  ok = enum_constant(env, "com/mervik/zel/control/NoSuchEnum", "ERROR") == nullptr &&
       !env->ExceptionCheck() && ok;
  // A field that exists with another type.
  ok = enum_constant(env, kSessionErrorClass, "$VALUES") == nullptr && !env->ExceptionCheck() && ok;
  return ok ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_zeltest_Fixture_roundTrip(JNIEnv* env, jclass, jstring s) {
  // Holds the characters until the new string has been built from them.
  zel::jni::StringChars chars(env, s);
  return zel::jni::new_string(env, chars.get());
}

JNIEXPORT jstring JNICALL Java_zeltest_Fixture_fromBytes(JNIEnv* env, jclass, jbyteArray bytes) {
  const jsize n = env->GetArrayLength(bytes);
  // The extra zeroed byte terminates the text, so an empty array becomes an empty string. No
  // length is passed on, so a zero byte inside the array ends the text early.
  char* text = static_cast<char*>(calloc(size_t(n) + 1, 1));
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(text));
  jstring s = zel::jni::new_string(env, text);
  free(text);
  return s;
}

// Queues a clipboard-channel event as the device manager's service does for
// data from the server, and wakes the reader.
JNIEXPORT void JNICALL Java_zeltest_Fixture_pushChannelEvent(JNIEnv* env, jclass, jint channel,
                                                             jbyteArray bytes) {
  KivRDDKIRU* k = kivRDDGetKIRU(kivControlGetRDD());
  if (!k) return;
  const jsize n = env->GetArrayLength(bytes);
  auto* e = static_cast<KivRDDKIRUEvent*>(calloc(1, sizeof(KivRDDKIRUEvent)));
  e->channel = channel;
  e->size = n;
  // One byte more than size, so an empty array still asks for a non-zero block; the spare byte is
  // neither set nor counted.
  e->data = static_cast<uint8_t*>(malloc(size_t(n) + 1));
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(e->data));
  // The event is complete before the lock is taken. Queueing and waking under the same lock means
  // a reader that tests the queue while holding it cannot miss the wake-up. Once queued, the event
  // and its data are no longer freed here.
  kivMutexLock(k->eventLock);
  kivQueuePut(k->events, e);
  kivCondBroadcast(k->eventCond);
  kivMutexUnlock(k->eventLock);
}

// Makes the volume, balance and mute controls writable, as a server does.
JNIEXPORT void JNICALL Java_zeltest_Fixture_setDeviceWritable(JNIEnv*, jclass) {
  // No handle is passed: the change applies to the device the control layer hands out, and so
  // outlasts this call.
  kivDeviceSetReadOnly(kivControlGetDevice(), 0);
}

}  // extern "C"
