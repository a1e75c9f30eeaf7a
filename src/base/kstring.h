// Growable byte string used for every text the library builds. The buffer may
// hold arbitrary bytes and is always NUL-terminated: length < allocated and
// text[length] == 0.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivString {
  char* text;
  int32_t length;
  int32_t allocated;
} KivString;

// 512-byte buffer, then text appended when not null.
KivString* kivStringNew(const char* text);
KivString* KivStringSizedNew(int size);
void kivStringDelete(KivString* s);
KivString* kivStringAppendLen(KivString* s, const char* bytes, int n);
KivString* kivStringAppend(KivString* s, const char* text);
KivString* kivStringAppendInt(KivString* s, int value);
// Sets the length to n (0 <= n <= allocated) and terminates the text there.
void kivStringTruncate(KivString* s, int n);
char* kivStringGetStr(KivString* s);
int kivStringGetLength(KivString* s);
int kivStringGetAllocated(KivString* s);

// New heap copy of len bytes (strlen when len < 0) with 'A'..'Z' lowered.
char* kivAsciiStrDown(const char* text, int len);
// One or two hex digits at text into *out; 1 on success, else 0.
int kivAsciiDehexify(const char* text, unsigned char* out);

#ifdef __cplusplus
}
#endif
