#include "control/jni_util.h"

#include <array>

#include "session/session.h"

namespace zel::jni {

bool clear_exception(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

jclass find_class(JNIEnv* env, const char* name) {
  jclass cls = env->FindClass(name);
  if (clear_exception(env) || !cls) return nullptr;
  return cls;
}

jmethodID find_method(JNIEnv* env, jclass cls, const char* name, const char* sig) {
  if (!cls) return nullptr;
  jmethodID m = env->GetMethodID(cls, name, sig);
  if (clear_exception(env)) return nullptr;
  return m;
}

StringChars::StringChars(JNIEnv* env, jstring s) : env_(env), str_(s) {
  if (!s) return;
  chars_ = env->GetStringUTFChars(s, nullptr);
  if (clear_exception(env)) chars_ = nullptr;
}

StringChars::~StringChars() {
  if (chars_) env_->ReleaseStringUTFChars(str_, chars_);
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    }
    if (c == 0xC0 && i + 1 < n && s[i + 1] == 0x80) {  // the VM's form of U+0000
      out.push_back(u'\0');
      i += 2;
      continue;
    }
    size_t len = 0;
    char32_t cp = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && n - i >= len;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = cp << 6 | (s[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF)) ok = false;
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      // A surrogate in three bytes is how the VM writes half of a pair:
      // kept as the code unit it stands for.
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

jstring new_string(JNIEnv* env, const char* text) {
  if (!text) return nullptr;
  const std::u16string u = utf8_to_utf16(text);
  static_assert(sizeof(jchar) == sizeof(char16_t));
  jstring s = env->NewString(reinterpret_cast<const jchar*>(u.data()), jsize(u.size()));
  if (clear_exception(env)) return nullptr;
  return s;
}

namespace {

constexpr std::array<const char*, 15> kStateNames = {
    "UNINITIALIZED",         "CONNECT_CONFIG",     "CONNECT_DHCP",      "CONNECT_PARMS",
    "CONNECT_VENDOR",        "CONNECT_VENDOROPTIONS", "CONNECT_DEFAULTSERVER",
    "CONNECT_DNSLOOKUP",     "CONNECT_BROADCAST",  "SERVERQBROADCAST",  "CONNECTINGTCP",
    "DISCONNECTED",          "CONNECTED",          "REDIRECTING",       "ERROR"};

constexpr std::array<const char*, 8> kErrorNames = {
    "NOERROR",         "NOSERVER",      "FAILEDSESSION", "FAILEDPROCESSREQUEST",
    "KEEPALIVEFAILED", "REDIRECTFAILED", "PROTOCOLERROR", "UNKNOWNREQUEST"};

}  // namespace

jobject enum_constant(JNIEnv* env, const char* clsName, const char* name) {
  LocalRef<jclass> cls(env, find_class(env, clsName));
  if (!cls) return nullptr;
  const std::string sig = std::string("L") + clsName + ";";
  jfieldID f = env->GetStaticFieldID(cls.get(), name, sig.c_str());
  if (clear_exception(env) || !f) return nullptr;
  jobject v = env->GetStaticObjectField(cls.get(), f);
  if (clear_exception(env)) return nullptr;
  return v;
}

jobject sessionStateToJava(JNIEnv* env, int value) {
  if (value < 0 || size_t(value) >= kStateNames.size()) return nullptr;
  return enum_constant(env, kSessionStateClass, kStateNames[size_t(value)]);
}

jobject sessionErrorToJava(JNIEnv* env, int value) {
  if (value < 0 || size_t(value) >= kErrorNames.size()) return nullptr;
  return enum_constant(env, kSessionErrorClass, kErrorNames[size_t(value)]);
}

jobject sessionChangeToJava(JNIEnv* env, int oldState, int newState, int error, int code) {
  LocalRef<jobject> oldObj(env, sessionStateToJava(env, oldState));
  LocalRef<jobject> newObj(env, sessionStateToJava(env, newState));
  if (!oldObj || !newObj) return nullptr;
  if (newState != ERROR) {
    LocalRef<jclass> cls(env, find_class(env, kStateChangeEventClass));
    jmethodID ctor = find_method(
        env, cls.get(), "<init>",
        "(Lcom/mervik/zel/control/SessionStateChangeEvent$SessionState;"
        "Lcom/mervik/zel/control/SessionStateChangeEvent$SessionState;I)V");
    if (!ctor) return nullptr;
    jobject ev = env->NewObject(cls.get(), ctor, oldObj.get(), newObj.get(), jint(code));
    if (clear_exception(env)) return nullptr;
    return ev;
  }
  // Errors past the enum's last constant (a server signature that did not
  // verify, a server that could not be reached) are failed sessions to the
  // front end; the status code still tells which.
  if (error < 0 || size_t(error) >= kErrorNames.size()) error = FAILEDSESSION;
  LocalRef<jobject> errObj(env, sessionErrorToJava(env, error));
  if (!errObj) return nullptr;
  LocalRef<jclass> cls(env, find_class(env, kErrorEventClass));
  jmethodID ctor = find_method(
      env, cls.get(), "<init>",
      "(Lcom/mervik/zel/control/SessionStateChangeEvent$SessionState;"
      "Lcom/mervik/zel/control/SessionStateChangeEvent$SessionState;"
      "Lcom/mervik/zel/control/SessionErrorEvent$SessionError;I)V");
  if (!ctor) return nullptr;
  jobject ev =
      env->NewObject(cls.get(), ctor, oldObj.get(), newObj.get(), errObj.get(), jint(code));
  if (clear_exception(env)) return nullptr;
  return ev;
}

DamageCopy damage_copy_plan(int32_t x, int32_t y, int32_t w, int32_t h, int32_t fbWidth,
                            int32_t fbHeight, int32_t strideBytes) {
  DamageCopy p{};
  p.strideBytes = strideBytes;
  if (fbWidth <= 0 || fbHeight <= 0 || strideBytes < int64_t(fbWidth) * 4) {
    return p;  // no usable frame: nothing to copy
  }
  const bool inside = x >= 0 && y >= 0 && w >= 0 && h >= 0 && int64_t(x) + w <= fbWidth &&
                      int64_t(y) + h <= fbHeight;
  const bool full = x == 0 && y == 0 && w == fbWidth && h == fbHeight;
  if (full || !inside) {
    p.whole = true;
    p.rows = fbHeight;
    p.rowBytes = int64_t(strideBytes);
    p.firstByte = 0;
    p.needBytes = int64_t(strideBytes) * fbHeight;
    return p;
  }
  if (w == 0 || h == 0) return p;
  p.rows = h;
  p.rowBytes = int64_t(w) * 4;
  p.firstByte = int64_t(y) * strideBytes + int64_t(x) * 4;
  p.needBytes = p.firstByte + (p.rows - 1) * p.strideBytes + p.rowBytes;
  return p;
}

}  // namespace zel::jni
