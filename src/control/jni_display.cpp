// Natives of com.mervik.zel.control.ClientDisplay: display updates copied
// into the front end's arrays, cursor shapes, keys, mouse and keyboard state.
#include "control/control.h"
#include "control/jni_display.h"
#include "control/jni_util.h"

using zel::jni::StringChars;

extern "C" {

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_getDisplayUpdateEvent(
    JNIEnv* env, jobject, jintArray pixels, jintArray info) {
  // The test comes before kivControlGetDisplay, which aborts the process when the library has not
  // been started; a null info gives -1 in either case.
  if (!info) return -1;
  // The pixel array may be null: frame-buffer and cursor events are still served then, and damage
  // gives -1.
  return zel::jni::displayUpdateEventToJava(kivControlGetDisplay(), env, pixels, info);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_getMMDisplayUpdateEvent(
    JNIEnv* env, jobject, jintArray pixels, jintArray info) {
  if (!info) return -1;
  // The copier is the same as for the main display and only the display record differs. The ids in
  // info are those of this display's frame buffers, so the front end should keep a separate pixel
  // array for it.
  return zel::jni::displayUpdateEventToJava(kivControlGetMMDisplay(), env, pixels, info);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_getCursorData(
    JNIEnv* env, jobject, jintArray info, jbyteArray pointer, jbyteArray mask) {
  // There is no null test for info here, because the copier treats a null array as one of length
  // 0. If a cursor is waiting, it is then taken off the list and -1 is returned, so that shape is
  // lost to the front end.
  return zel::jni::cursorDataToJava(kivControlGetDisplay(), env, info, pointer, mask);
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDisplay_processKey(JNIEnv*, jobject,
                                                                           jint usage,
                                                                           jint modifiers,
                                                                           jint locks) {
  // Nothing is returned, so unlike with the two mouse calls below Java cannot tell what became of
  // the key.
  kivControlInputProcessKey(usage, modifiers, locks);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_processMouse(JNIEnv*, jobject,
                                                                             jint buttons, jint x,
                                                                             jint y) {
  return kivControlInputProcessMouse(buttons, x, y);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_processMouseWheel(
    JNIEnv*, jobject, jint buttons, jint x, jint y) {
  return kivControlInputProcessMouseWheel(buttons, x, y);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_getLocks(JNIEnv*, jobject) {
  return kivControlGetKeyboardLocks();
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDisplay_syncLocks(JNIEnv*, jobject,
                                                                          jint locks) {
  kivControlSyncKeyboardLocks(locks);
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientDisplay_getKeyboardCaptured(JNIEnv*,
                                                                                    jobject) {
  return kivControlGetKeyboardCaptured();
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDisplay_setKeyboardCaptured(JNIEnv*,
                                                                                    jobject,
                                                                                    jint state) {
  // A state of 1 turns the local keyboard hook on and 0 turns it off, so the front end has to send
  // 0 itself when it wants local keys back.
  kivControlSetKeyboardCaptured(state);
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDisplay_setMonitors(JNIEnv* env, jobject,
                                                                            jstring layout) {
  StringChars text(env, layout);
  // The layout text is not parsed or checked here; its form is a matter between the front end and
  // the settings side.
  kivControlSetMonitors(text.get());
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDisplay_showMacMenubarAndDock(JNIEnv*,
                                                                                      jobject) {
  // This call and its counterpart below do not need the client context, so the front end may use
  // them before init.
  kivControlshowMacMenubarAndDock();
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientDisplay_hideMacMenubarAndDock(JNIEnv*,
                                                                                      jobject) {
  kivControlhideMacMenubarAndDock();
}

}  // extern "C"
