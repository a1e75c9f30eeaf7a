// Natives of com.mervik.zel.control.ClientHandle and ClientControl: thin
// wrappers over the control API converting between Java and C values.
#include <stdlib.h>

#include "control/control.h"
#include "control/jni_util.h"
#include "display/keyhook.h"
#include "session/session.h"

using zel::jni::LocalRef;
using zel::jni::StringChars;

namespace {

// A Java string of a heap text from the control API, which is freed.
jstring take_text(JNIEnv* env, char* text) {
  // The Java string is made while the text is still alive and the text is freed after it, so the
  // getters below need no cleanup of their own. A null text, as the address calls give while there
  // is no session socket, takes the same path, since free accepts null.
  jstring s = zel::jni::new_string(env, text);
  free(text);
  return s;
}

}  // namespace

extern "C" {

// The context stays inside the library: Java only learns whether it started.
JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientHandle_init(JNIEnv*, jobject) {
  // The pointer is reduced to 1 or 0. A repeated call gives the first call's answer again, so a
  // failed start stays 0 for the life of the process.
  return kivControlInit() != nullptr ? 1 : 0;
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_connect(JNIEnv*, jobject) {
  // The result goes to Java unchanged, so its sense is the reverse of init's: 0 means a session
  // thread was started, and 1 means one was running already and the settings were not applied
  // again.
  return kivControlConnect();
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_disconnect(JNIEnv*, jobject) {
  return kivControlDisconnect();
}

JNIEXPORT jboolean JNICALL Java_com_mervik_zel_control_ClientControl_isAlreadyRunning(JNIEnv*,
                                                                                     jobject) {
  // Just the value -1 becomes true. A maintainer who changes the codes of kivControlAlreadyRunning
  // has to change this test too, because any other value reads as "not running".
  return kivControlAlreadyRunning() == -1 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientControl_setProfileName(JNIEnv* env,
                                                                               jobject,
                                                                               jstring name) {
  StringChars text(env, name);
  // Without characters the call is skipped and the earlier name stays in force; the method returns
  // void, so Java gets no sign of it.
  if (text.get()) kivControlProfileSetName(text.get());
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_loadProfile(JNIEnv*, jobject) {
  return kivControlProfileLoad();
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_saveProfile(JNIEnv*, jobject) {
  return kivControlProfileSave();
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_checkProfileExists(JNIEnv*,
                                                                                   jobject) {
  return kivControlCheckProfileExists();
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_setAttribute(JNIEnv* env, jobject,
                                                                             jstring key,
                                                                             jstring value) {
  StringChars k(env, key), v(env, value);
  return kivControlProfileSetAttribute(k.get(), v.get());
}

JNIEXPORT jstring JNICALL Java_com_mervik_zel_control_ClientControl_getAttribute(JNIEnv* env,
                                                                                jobject,
                                                                                jstring key) {
  StringChars k(env, key);
  // A missing key ends here with null before the settings are asked. Java therefore sees null both
  // for this case and for an attribute that has no value to give.
  if (!k.get()) return nullptr;
  return take_text(env, kivControlProfileGetAttribute(k.get()));
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientControl_setLogName(JNIEnv* env, jobject,
                                                                           jstring name) {
  StringChars text(env, name);
  if (text.get()) kivControlLogSetName(text.get());
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientControl_log(JNIEnv* env, jobject,
                                                                    jint domain, jint level,
                                                                    jstring text) {
  StringChars t(env, text);
  if (t.get()) kivControlLog(domain, level, t.get());
}

JNIEXPORT jstring JNICALL Java_com_mervik_zel_control_ClientControl_getClientIP(JNIEnv* env,
                                                                               jobject) {
  return take_text(env, kivControlGetClientIP());
}

JNIEXPORT jstring JNICALL Java_com_mervik_zel_control_ClientControl_getServerIP(JNIEnv* env,
                                                                               jobject) {
  return take_text(env, kivControlGetServerIP());
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_getConnectionProperties(JNIEnv*,
                                                                                        jobject) {
  // The Java name suggests a set of properties, but the answer is one indicator number. Java sees
  // it in decimal as 31 to 34 or 51 to 54, or as 0.
  return kivControlGetENAState();
}

JNIEXPORT void JNICALL Java_com_mervik_zel_control_ClientControl_resetMTUAutoFind(JNIEnv*,
                                                                                 jobject) {
  kivControlMTUAutoDetectReset();
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_getKeyboardModState(JNIEnv*,
                                                                                    jobject) {
  // This is one of the few natives that may run before init; the locale call below is not, and
  // would abort the process there.
  return kivControlGetKeyboardModState();
}

JNIEXPORT jint JNICALL Java_com_mervik_zel_control_ClientControl_getSystemLocale(JNIEnv*,
                                                                                jobject) {
  return kivControlInputGetSystemLocale();
}

JNIEXPORT jobject JNICALL Java_com_mervik_zel_control_ClientControl_getKeyEvents(JNIEnv* env,
                                                                                jobject) {
  // The calling Java thread waits here until a key event arrives, so it should be a thread that
  // has nothing else to do.
  KivKeyEvent* ev = kivControlInputGetEvents();
  if (!ev) return nullptr;
  // All five values are copied out so that the event can be freed before the first Java call. The
  // failure returns below then have nothing left to release.
  const jint scan = kivInputGetKeyEventScanCode(ev), raw = kivInputGetKeyEventRawCode(ev),
             ext = kivInputGetKeyEventExtended(ev), mods = kivInputGetKeyEventModifiers(ev),
             type = kivInputGetKeyEventType(ev);
  free(ev);
  LocalRef<jclass> cls(env, zel::jni::find_class(env, zel::jni::kInputKeyEventClass));
  // The signature stands for five ints and no result. The arguments of NewObject must keep the
  // constructor's order (scan, raw, extended, modifiers, type); as all are ints, a swapped pair
  // would raise no error.
  jmethodID ctor = zel::jni::find_method(env, cls.get(), "<init>", "(IIIII)V");
  if (!ctor) return nullptr;
  jobject obj = env->NewObject(cls.get(), ctor, scan, raw, ext, mods, type);
  // An exception from the constructor is cleared and turned into null. The key event has already
  // been taken and freed by then, so it is not delivered again.
  if (zel::jni::clear_exception(env)) return nullptr;
  return obj;
}

JNIEXPORT jobject JNICALL Java_com_mervik_zel_control_ClientControl_getSessionStateChange(
    JNIEnv* env, jobject) {
  // Like getKeyEvents, this blocks its Java thread until there is something to report.
  KivSessionStateChange* change = kivControlSessionGetStateChange();
  if (!change) return nullptr;
  // The four values outlive the record, which is freed before the Java object is built, so a
  // failed conversion leaks nothing. Note the order passed on: old state, new state, error, code.
  const int oldState = kivSessionStateChangeGetOld(change),
            newState = kivSessionStateChangeGetNew(change),
            error = kivSessionStateChangeGetError(change),
            code = kivSessionStateChangeGetCode(change);
  free(change);
  return zel::jni::sessionChangeToJava(env, oldState, newState, error, code);
}

}  // extern "C"
