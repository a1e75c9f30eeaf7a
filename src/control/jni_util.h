// Helpers of the Java natives: class, method and field lookups that leave no
// Java exception pending, Java strings to C texts and back, the session-state
// and session-error enum constants, and the geometry of a damage copy.
#pragma once

#include <jni.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace zel::jni {

inline constexpr const char* kSessionStateClass =
    "com/mervik/zel/control/SessionStateChangeEvent$SessionState";
inline constexpr const char* kSessionErrorClass =
    "com/mervik/zel/control/SessionErrorEvent$SessionError";
inline constexpr const char* kStateChangeEventClass =
    "com/mervik/zel/control/SessionStateChangeEvent";
inline constexpr const char* kErrorEventClass = "com/mervik/zel/control/SessionErrorEvent";
inline constexpr const char* kInputKeyEventClass = "com/mervik/zel/control/InputKeyEvent";

// Clears a pending Java exception; true when there was one.
bool clear_exception(JNIEnv* env);

// FindClass that clears the exception of a failed lookup and returns null.
jclass find_class(JNIEnv* env, const char* name);
// GetMethodID likewise.
jmethodID find_method(JNIEnv* env, jclass cls, const char* name, const char* sig);

// A local reference deleted when it goes out of scope.
template <typename T>
class LocalRef {
 public:
  LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  ~LocalRef() {
    if (ref_) env_->DeleteLocalRef(ref_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Gives the reference up (it is returned to Java).
  T release() {
    T r = ref_;
    ref_ = nullptr;
    return r;
  }

 private:
  JNIEnv* env_;
  T ref_;
};

// The modified UTF-8 text of a Java string for the length of a call; null
// for a null string or when the VM could not give it (no exception is left
// pending).
class StringChars {
 public:
  StringChars(JNIEnv* env, jstring s);
  ~StringChars();
  StringChars(const StringChars&) = delete;
  StringChars& operator=(const StringChars&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring str_;
  const char* chars_ = nullptr;
};

// UTF-8 bytes as UTF-16. The VM's own forms (U+0000 as C0 80, each half of
// a surrogate pair in three bytes) are taken too, so a text that came from
// Java goes back unchanged; any other byte that does not start a well-formed
// sequence (a stray continuation byte, a truncated or overlong sequence, a
// value above U+10FFFF) gives one U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// A new Java string of a C text (UTF-8, checked as above); null for a null
// text or when the VM could not make one (no exception is left pending).
jstring new_string(JNIEnv* env, const char* text);

// The constant `name` of the enum class `clsName` (a static field of the
// enum's own type); null when the class or the field is missing.
jobject enum_constant(JNIEnv* env, const char* clsName, const char* name);

// The SessionState constant of a state 0..14 and the SessionError constant
// of an error 0..7; null for any other value or when a lookup fails. Both
// are exported under their own names.
extern "C" jobject sessionStateToJava(JNIEnv* env, int value);
extern "C" jobject sessionErrorToJava(JNIEnv* env, int value);

// The Java object of one state change: a SessionErrorEvent when the new state
// is ERROR, else a SessionStateChangeEvent; null when a state has no constant
// or a lookup fails. An error the enum cannot name (the server's signature
// failed, the server could not be reached) still makes a SessionErrorEvent,
// carrying FAILEDSESSION and the status code, so the failure is not lost.
jobject sessionChangeToJava(JNIEnv* env, int oldState, int newState, int error, int code);

// How a damage event's rectangle is copied out of a frame buffer of
// width × height pixels with a row stride of strideBytes into an int array.
struct DamageCopy {
  bool whole;          // the whole visible frame buffer
  int64_t rows;        // rows to copy
  int64_t rowBytes;    // bytes of each row
  int64_t firstByte;   // offset of the first row in both buffers
  int64_t strideBytes; // step between rows in both buffers
  int64_t needBytes;   // bytes the destination must hold (0 when nothing is copied)
};
// The whole frame when the rectangle is the whole frame or does not lie
// inside it (a negative field, or a right or bottom edge past the frame),
// else its rows; an empty rectangle inside the frame copies nothing.
DamageCopy damage_copy_plan(int32_t x, int32_t y, int32_t w, int32_t h, int32_t fbWidth,
                            int32_t fbHeight, int32_t strideBytes);

}  // namespace zel::jni
