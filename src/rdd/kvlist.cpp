// Key=value lists of the smart-card bus.
#include "rdd/kvlist.h"

#include <cstdio>
#include <cstring>

#include "base/intr.h"

namespace {

char* kstrdup(const char* s) {
  const size_t n = std::strlen(s);
  auto* p = static_cast<char*>(kmalloc(n + 1, 0));
  if (p) std::memcpy(p, s, n + 1);
  return p;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads one escaped character; the cursor moves past it. Answers -1 at the
// end of the text (the cursor stays).
int escaped(const char** cur) {
  const char* p = *cur;
  if (!*p) return -1;
  if (*p != '\\') {
    *cur = p + 1;
    return static_cast<unsigned char>(*p);
  }
  p++;
  if (!*p) {
    // A backslash at the very end stands for a space and ends the text.
    *cur = p;
    return ' ';
  }
  // Up to three octal digits, stopping before the value would pass 255: in \777 the first two
  // sevens give 63 and the third stays in the text as an ordinary character.
  if (*p >= '0' && *p <= '7') {
    int v = 0;
    for (int i = 0; i < 3 && *p >= '0' && *p <= '7'; i++) {
      const int next = v * 8 + (*p - '0');
      if (next > 255) break;
      v = next;
      p++;
    }
    *cur = p;
    // A zero code becomes a space, so an escape can never put a terminating NUL inside a key or
    // value.
    return v == 0 ? ' ' : v;
  }
  *cur = p + 1;
  return static_cast<unsigned char>(*p);
}

}  // namespace

extern "C" {

// Classes for a raw character, with escapes not considered: 0 for a blank, 1 for the equals sign,
// 3 for the end of the text and 2 for the rest.
int charType(int c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 0;
  if (c == '=') return 1;
  if (c == 0) return 3;
  return 2;
}

int charValue(const char** cursor) {
  const char* before = *cursor;
  const int raw = static_cast<unsigned char>(*before);
  const int v = escaped(cursor);
  // Zero means only the end of the text, because escaped turns a zero code into a space.
  if (v < 0) return 0;
  if (raw != '\\' && blank(char(raw))) return ' ';
  return v;
}

// The zeroed head marks an empty list. The list is named after its own address, and the caller
// releases both through kvListFree.
KvPairs* kvNewList(void) {
  auto* l = static_cast<KvPairs*>(kzalloc(sizeof(KvPairs), 0));
  if (!l) return nullptr;
  char name[40];
  std::snprintf(name, sizeof name, "kvlist.%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(l)));
  l->name = kstrdup(name);
  return l;
}

// Keeps the pairs in a circular doubly linked ring, sorted by strcmp on the key, with each key
// present once. The list stores its own copies of both strings. Adding a known key replaces its
// value in place; a null or empty key, or a null value, changes nothing.
void kvAdd(KvPairs* l, const char* key, const char* value) {
  if (!l || !key || !*key || !value) return;
  KvPair* p = l->head;
  if (p) {
    do {
      if (std::strcmp(p->key, key) == 0) {
        // Copy before freeing: a failed allocation keeps the old value, and value may point at the
        // very string being replaced, as when a list is added to itself.
        char* v = kstrdup(value);
        if (!v) return;
        kfree(p->value);
        p->value = v;
        return;
      }
      p = p->next;
    } while (p != l->head);
  }
  auto* n = static_cast<KvPair*>(kzalloc(sizeof(KvPair), 0));
  if (!n) return;
  n->owner = l;
  n->key = kstrdup(key);
  n->value = kstrdup(value);
  if (!n->key || !n->value) {
    kfree(n->key);
    kfree(n->value);
    kfree(n);
    return;
  }
  if (!l->head) {
    n->next = n->prev = n;
    l->head = l->tail = n;
    return;
  }
  // Before the first greater key; behind the tail when none is greater.
  KvPair* at = l->head;
  bool found = false;
  do {
    if (std::strcmp(at->key, key) > 0) {
      found = true;
      break;
    }
    at = at->next;
  } while (at != l->head);
  if (!found) at = l->head;  // insert before the head = behind the tail
  // With keys b and d, adding c links it before d. Adding a links it before b and moves head;
  // adding e also links it before b, which in the ring is behind d, and moves tail instead.
  n->next = at;
  n->prev = at->prev;
  at->prev->next = n;
  at->prev = n;
  if (found && at == l->head) l->head = n;
  if (!found) l->tail = n;
}

// Splits the text into pairs at unescaped blanks and hands each to kvAdd, so a repeated key keeps
// its last value. Running out of memory for the scratch buffer gives an empty list.
KvPairs* _kvListFromString(const char* text, int nullValue) {
  KvPairs* l = kvNewList();
  if (!l || !text) return l;
  const size_t n = std::strlen(text);
  // The key and its value, each with a NUL; a key without "=" takes "true",
  // which can be longer than what is left of the text.
  auto* scratch = static_cast<char*>(kmalloc(n + 8, 0));
  // Each pair reuses the buffer from its start. An escape never yields more bytes than it takes
  // from the text, so the worst case is a bare key of n characters, its NUL and "true" with its
  // NUL: n + 6 bytes.
  if (!scratch) return l;
  const char* p = text;
  for (;;) {
    while (*p && blank(*p)) p++;
    if (!*p) break;
    // The key, until "=", a blank or the end.
    char* k = scratch;
    char* w = scratch;
    // The test looks at raw text, so an escaped equals sign or blank reaches escaped and becomes
    // part of the key.
    while (*p && *p != '=' && !blank(*p)) {
      const int c = escaped(&p);
      if (c < 0) break;
      *w++ = char(c);
    }
    *w++ = 0;
    char* v = w;
    // Looks past blanks for the equals sign, so "a = b" is one pair while "a b" is two bare keys.
    const char* q = p;
    while (*q && blank(*q)) q++;
    if (*q == '=') {
      p = q + 1;
      bool lineBreak = false;
      while (*p && blank(*p)) {
        // With nullValue set, a line break after the equals sign ends the pair with an empty
        // value. For "a=", a line feed and "b=1", that gives a empty and b as 1; without it, a
        // takes the whole of "b=1".
        if (nullValue && (*p == '\n' || *p == '\r')) lineBreak = true;
        p++;
      }
      if (!lineBreak) {
        while (*p && !blank(*p)) {
          const int c = escaped(&p);
          if (c < 0) break;
          *w++ = char(c);
        }
      }
      *w = 0;
    } else {
      p = q;
      std::strcpy(v, "true");
    }
    if (*k) kvAdd(l, k, v);
  }
  kfree(scratch);
  return l;
}

KvPairs* kvListFromString(const char* text) { return _kvListFromString(text, 0); }
KvPairs* kvListFromStringNull(const char* text) { return _kvListFromString(text, 1); }

// Keys in both lists take the value from other, which keeps its own pairs. Answers 0 only for a
// null list; failed allocations inside kvAdd are not reported.
int kvAddList(KvPairs* l, KvPairs* other) {
  if (!l || !other) return 0;
  KvPair* p = other->head;
  if (p) {
    do {
      kvAdd(l, p->key, p->value);
      p = p->next;
    } while (p != other->head);
  }
  return 1;
}

void kvAddBin(KvPairs* l, const char* key, const uint8_t* bytes, int count) {
  if (count <= 0 || !bytes) return;
  auto* text = static_cast<char*>(kmalloc(size_t(count) * 2 + 1, 0));
  if (!text) return;
  // Each call writes two digits and a NUL that the next call overwrites, so bytes 0a and ff become
  // "0aff".
  for (int i = 0; i < count; i++) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  kvAdd(l, key, text);
  kfree(text);
}

static KvPair* find(KvPairs* l, const char* key) {
  if (!l || !key || !l->head) return nullptr;
  KvPair* p = l->head;
  do {
    if (std::strcmp(p->key, key) == 0) return p;
    p = p->next;
  } while (p != l->head);
  return nullptr;
}

// The length, without the NUL, is set even when the copy fails, so a null buffer can be used to
// ask for it. The value "abc" needs a size of at least 4; a value that does not fit is not copied
// at all.
int kvGetValue(KvPairs* l, const char* key, char* buffer, int size, int* length) {
  KvPair* p = find(l, key);
  if (!p) {
    if (length) *length = 0;
    return 0;
  }
  const int n = int(std::strlen(p->value));
  if (length) *length = n;
  if (!buffer || n + 1 > size) return 0;
  std::memcpy(buffer, p->value, size_t(n) + 1);
  return 1;
}

int kvTestKey(KvPairs* l, const char* key) { return find(l, key) ? 1 : 0; }

int kvTest(KvPairs* l, const char* key, const char* value) {
  KvPair* p = find(l, key);
  return p && value && std::strcmp(p->value, value) == 0 ? 1 : 0;
}

void kvForEach(KvPairs* l, void (*fn)(const char*, const char*)) {
  if (!l || !fn || !l->head) return;
  KvPair* p = l->head;
  do {
    fn(p->key, p->value);
    // The next pair is read after the callback returns, so the callback must not free the list.
    p = p->next;
  } while (p != l->head);
}

static bool put_escaped(const char* s, char* buf, int limit, int* at) {
  for (; *s; s++) {
    const char* esc = nullptr;
    switch (*s) {
      case ' ': esc = "\\040"; break;
      case '\n': esc = "\\012"; break;
      case '\r': esc = "\\015"; break;
      case '=': esc = "\\075"; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc) {
      const int n = int(std::strlen(esc));
      // An escape is written whole or not at all, so a failure leaves at behind the last complete
      // character.
      if (*at + n > limit) return false;
      std::memcpy(buf + *at, esc, size_t(n));
      *at += n;
    } else {
      if (*at + 1 > limit) return false;
      buf[(*at)++] = *s;
    }
  }
  return true;
}

// Writes the prefix, then the escaped pairs in key order separated by spaces, then a line feed.
// Prefix P with a=1 and b="x y" gives P a=1 b=x\040y and the line feed, 15 characters. When space
// runs out it answers -1.
int kvListToString(KvPairs* l, const char* prefix, char* buffer, int size) {
  if (!buffer || size < 2) return -1;
  // One byte is held back throughout for the closing NUL.
  const int limit = size - 1;
  int at = 0;
  buffer[0] = 0;
  const bool pairs = l && l->head;
  if (prefix) {
    const int n = int(std::strlen(prefix));
    if (n > limit) return -1;
    std::memcpy(buffer, prefix, size_t(n));
    at = n;
    if (pairs) {
      if (at + 1 > limit) {
        buffer[at] = 0;
        return -1;
      }
      buffer[at++] = ' ';
    }
  }
  if (!pairs && !prefix) return 0;
  auto fail = [&]() {
    // Ends what was written so far, so the buffer is a valid string even on failure.
    buffer[at < limit ? at : limit] = 0;
    return -1;
  };
  if (pairs) {
    KvPair* p = l->head;
    do {
      if (!put_escaped(p->key, buffer, limit, &at)) return fail();
      if (at + 1 > limit) return fail();
      buffer[at++] = '=';
      if (!put_escaped(p->value, buffer, limit, &at)) return fail();
      p = p->next;
      if (p != l->head) {
        if (at + 1 > limit) return fail();
        buffer[at++] = ' ';
      }
    } while (p != l->head);
  }
  if (at + 1 > limit) return fail();
  buffer[at++] = '\n';
  buffer[at] = 0;
  // An empty list with a prefix answers the prefix's length plus 2.
  return pairs ? at : at + 1;
}

void kvListFree(KvPairs* l) {
  if (!l) return;
  KvPair* p = l->head;
  if (p) {
    // Opens the ring behind the tail, so the walk ends at null and never returns to the freed
    // head.
    l->tail->next = nullptr;
    while (p) {
      KvPair* n = p->next;
      kfree(p->key);
      kfree(p->value);
      kfree(p);
      p = n;
    }
  }
  kfree(l->name);
  kfree(l);
}

// Stops at the first character that is not a hex digit: "12G" gives 18, and null or empty text
// gives 0. Beyond eight digits only the low 32 bits remain.
int hextoi(const char* text) {
  unsigned v = 0;
  for (const char* p = text; p && *p; p++) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    v = (v << 4) | unsigned(d);
  }
  return int(v);
}

// Most significant byte first whatever the host's byte order: 0x01020304 is stored as 01 02 03 04.
// out needs room for four bytes but no alignment.
void storeword(uint32_t value, uint8_t* out) {
  out[0] = uint8_t(value >> 24);
  out[1] = uint8_t(value >> 16);
  out[2] = uint8_t(value >> 8);
  out[3] = uint8_t(value);
}

}  // extern "C"
