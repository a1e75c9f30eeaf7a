/*
 * Builds NUL-terminated byte strings on the heap. Both constructors go through make, and the text
 * and integer appends end in kivStringAppendLen, which calls grow_for when the buffer cannot hold
 * the result plus its terminator. The stored length leaves the terminator out, so it must stay
 * below the allocated size. Two separate helpers lower ASCII letters and read hex digits.
 */
#include "base/kstring.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kBlock = 512;

// Grows the buffer to ((need) / 512 + 1) * 512 bytes, keeping the bytes in use.
// False (string unchanged) when the size does not fit or memory runs out.
bool grow_for(KivString* s, int64_t need) {
  // The added block keeps a byte free for the terminator even at an exact multiple: a need of 511
  // gives 512 bytes, a need of 512 gives 1024.
  int64_t size = (need / kBlock + 1) * kBlock;
  if (size > INT32_MAX) return false;
  char* buf = static_cast<char*>(std::malloc(size_t(size)));
  if (!buf) return false;
  // The old terminator is not copied, so the caller must write one at the new end.
  if (s->length > 0) std::memcpy(buf, s->text, size_t(s->length));
  std::free(s->text);
  s->text = buf;
  s->allocated = int32_t(size);
  return true;
}

KivString* make(int32_t size) {
  auto* s = static_cast<KivString*>(std::malloc(sizeof(KivString)));
  if (!s) return nullptr;
  s->text = static_cast<char*>(std::malloc(size_t(size)));
  if (!s->text) {
    std::free(s);
    return nullptr;
  }
  s->text[0] = 0;
  s->length = 0;
  s->allocated = size;
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" {

KivString* kivStringNew(const char* text) {
  KivString* s = make(kBlock);
  if (s && text) kivStringAppend(s, text);
  return s;
}

KivString* KivStringSizedNew(int size) {
  // At least one byte, so that the empty text is terminated.
  return make(size > 0 ? size : 1);
}

void kivStringDelete(KivString* s) {
  if (!s) return;
  std::free(s->text);
  std::free(s);
}

KivString* kivStringAppendLen(KivString* s, const char* bytes, int n) {
  if (!s || n <= 0 || !bytes) return s;
  int64_t need = int64_t(s->length) + n;
  // Equality grows too, because the terminator needs its own byte. If growth fails, the string
  // comes back unchanged and only its length shows it.
  if (need >= s->allocated && !grow_for(s, need)) return s;
  std::memcpy(s->text + s->length, bytes, size_t(n));
  s->length = int32_t(need);
  s->text[s->length] = 0;
  return s;
}

KivString* kivStringAppend(KivString* s, const char* text) {
  if (!text) return s;
  size_t n = std::strlen(text);
  if (n > size_t(INT32_MAX)) return s;
  return kivStringAppendLen(s, text, int(n));
}

KivString* kivStringAppendInt(KivString* s, int value) {
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%d", value);
  return kivStringAppendLen(s, buf, n);
}

// n may exceed the current length, which takes in bytes written straight into the buffer; an n
// outside 0..allocated is ignored.
void kivStringTruncate(KivString* s, int n) {
  if (!s || n < 0 || n > s->allocated) return;
  // A receive may fill the whole buffer: make room for the terminator.
  if (n == s->allocated) {
    int32_t keep = s->length;
    s->length = n;  // the received bytes are kept by the growth
    if (!grow_for(s, n)) {
      s->length = keep;
      return;
    }
  }
  s->length = n;
  s->text[n] = 0;
}

char* kivStringGetStr(KivString* s) { return s->text; }
int kivStringGetLength(KivString* s) { return s->length; }
int kivStringGetAllocated(KivString* s) { return s->allocated; }

char* kivAsciiStrDown(const char* text, int len) {
  size_t n = len < 0 ? std::strlen(text) : size_t(len);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    out[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  out[n] = 0;
  return out;
}

// Reads at most two characters: "7" gives 7, "4f" gives 4 * 16 + 15 = 79. A bad digit returns 0
// and leaves *out untouched.
int kivAsciiDehexify(const char* text, unsigned char* out) {
  if (!out || !text) return 0;
  int hi = hex_value(text[0]);
  if (hi < 0) return 0;
  if (text[1] == 0) {
    *out = static_cast<unsigned char>(hi);
    return 1;
  }
  int lo = hex_value(text[1]);
  if (lo < 0) return 0;
  *out = static_cast<unsigned char>(hi * 16 + lo);
  return 1;
}

}  // extern "C"
