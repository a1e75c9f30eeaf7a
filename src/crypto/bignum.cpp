// Number records, conversions and the error hook.
#include "crypto/bignum.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Keeps the number records themselves: making, growing, copying, comparing and freeing them, and
// turning them into bytes or text and back. Storage grows through big_reserve, and the conversions
// to numbers finish with trim so that leading zero words do not count. Readers that must not
// depend on a trimmed length ask big_len instead. Old word arrays are wiped before release, both
// on growth and in freeBignum. Critical errors end the process in handle_exception, so the code
// after such a check relies on it having passed.
uint32_t zero_word[1] = {0};
uint32_t one_word[1] = {1};
uint32_t two_word[1] = {2};
Bignum zero_rec = {1, 1, 1, zero_word};
Bignum one_rec = {1, 1, 1, one_word};
Bignum two_rec = {1, 1, 1, two_word};


}  // namespace

extern "C" {

// These records point at static arrays, so using one as a result could make big_reserve hand
// static storage to clib_free.
Bignum* zero = &zero_rec;
Bignum* one = &one_rec;
Bignum* two = &two_rec;
int bigNumsAllocated = 0;

const unsigned char msb_table8[256] = {
    0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5,
    6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

// Sizes below 1 become 1, since malloc(0) may return null.
void* clib_malloc(int size) { return std::malloc(size > 0 ? size_t(size) : 1); }
void* clib_realloc(void* p, int size) { return std::realloc(p, size > 0 ? size_t(size) : 1); }
void clib_free(void* p) { std::free(p); }
void clib_memzero(void* p, int size) {
  if (p && size > 0) zel::secure_clear(p, size_t(size));
}
void clib_memcpy(const void* src, void* dst, int size) {
  // memmove lets the two ranges overlap.
  if (size > 0) std::memmove(dst, src, size_t(size));
}
int clib_memcmp(const void* a, const void* b, int size) {
  if (size <= 0) return 0;
  int c = std::memcmp(a, b, size_t(size));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

void handle_exception(int level, const char* text) {
  if (level == 1) {
    std::fprintf(stderr, "CRITICAL EXCEPTION: %s exiting.\n", text);
    std::fflush(stderr);
    std::exit(1);
  }
  std::fprintf(stderr, "WARNING: %s\n", text);
}

Bignum* itobig(uint32_t value) {
  Bignum* n = static_cast<Bignum*>(clib_malloc(sizeof(Bignum)));
  n->words = static_cast<uint32_t*>(clib_malloc(sizeof(uint32_t)));
  n->sign = 1;
  n->length = 1;
  n->allocated = 1;
  n->words[0] = value;
  __atomic_add_fetch(&bigNumsAllocated, 1, __ATOMIC_RELAXED);  // numbers are made on several threads
  return n;
}

void freeBignum(Bignum* n) {
  if (!n) return;
  // Wipes the allocated words, not just the used ones, because a number that became shorter can
  // still hold old digits above its length.
  if (n->words) zel::secure_clear(n->words, size_t(n->allocated) * sizeof(uint32_t));
  clib_free(n->words);
  zel::secure_clear(n, sizeof *n);
  clib_free(n);
  __atomic_sub_fetch(&bigNumsAllocated, 1, __ATOMIC_RELAXED);
}

void trim(Bignum* n) { n->length = zel::big_len(n); }

void bigCopy(const Bignum* src, Bignum* dst) {
  if (src == dst) return;
  int len = src->length;
  zel::big_reserve(dst, len);
  // Words of dst above the new length keep their old contents; reset_big, by contrast, clears the
  // whole allocation.
  std::memmove(dst->words, src->words, size_t(len) * sizeof(uint32_t));
  dst->length = len;
  dst->sign = src->sign;
}

void reset_big(Bignum* n, uint32_t value) {
  std::memset(n->words, 0, size_t(n->allocated) * sizeof(uint32_t));
  n->sign = 1;
  n->length = 1;
  n->words[0] = value;
}

// Compares magnitudes only; signs are ignored. Unequal lengths return their difference, so 3 words
// against 1 gives 2: test the sign of the result, not for 1 or -1.
int bigCompare(const Bignum* a, const Bignum* b) {
  int la = zel::big_len(a), lb = zel::big_len(b);
  if (la != lb) return la - lb;
  for (int i = la - 1; i >= 0; --i) {
    if (a->words[i] != b->words[i]) return a->words[i] > b->words[i] ? 1 : -1;
  }
  return 0;
}

// Counts the stored length, leading zero words included, unlike bigBits, which skips them.
int bigBytes(const Bignum* n) { return 4 * n->length; }

// Zero has 0 bits; two words with top word 5 have 32 + 3 = 35.
int bigBits(const Bignum* n) {
  int len = zel::big_len(n);
  return 32 * (len - 1) + msb(n->words[len - 1]);
}

// Finds the highest non-zero byte and looks up its length: 0x12345 has 1 in byte 2, so the result
// is 16 + 1 = 17. Zero gives 0, where old_msb gives 1.
int msb(uint32_t w) {
  if (w >> 24) return 24 + msb_table8[w >> 24];
  if (w >> 16) return 16 + msb_table8[w >> 16];
  if (w >> 8) return 8 + msb_table8[w >> 8];
  return msb_table8[w];
}

int old_msb(uint32_t w) {
  int b = 1;
  while (w >>= 1) ++b;
  return b;
}

int even(const Bignum* n) { return (n->words[0] & 1) == 0; }
int odd(const Bignum* n) { return int(n->words[0] & 1); }
int bigTest(const Bignum* n) { return n->sign; }

void bigprint(const Bignum* n) {
  if (n->sign < 0) std::printf("-");
  std::printf("%lx: %x %lx...\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(n)),
              static_cast<unsigned>(n->length), static_cast<unsigned long>(n->words[n->length - 1]));
}

int newRSA_bigToBuf(const Bignum* n, int size, unsigned char* buf) {
  int len = zel::big_len(n);
  // The check counts whole words, so even a three-byte value needs a buffer of 4.
  if (4 * len > size) handle_exception(1, "RSAbigToBuf: buffer too small.\n");
  // With two words and top word 0x0102, msb is 9, which takes 2 bytes, plus 4 for the lower word:
  // 6.
  int bytes = (msb(n->words[len - 1]) + 7) / 8 + 4 * (len - 1);
  if (bytes == 0) bytes = 1;  // zero is one byte 0x00
  for (int i = 0; i < bytes; ++i) {
    int k = bytes - 1 - i;  // byte index from the least significant end
    buf[i] = static_cast<unsigned char>(n->words[k / 4] >> (8 * (k % 4)));
  }
  // The padding follows the number, so a reader needs the returned count to find its end.
  if (size > bytes) std::memset(buf + bytes, 0, size_t(size - bytes));
  return bytes;
}

// Fills the buffer from its right end: 0x0102 in 4 bytes is 00 00 01 02, where bigToBuf writes 02
// 01 00 00.
void RSA_bigToBuf(const Bignum* n, int size, unsigned char* buf) {
  int len = zel::big_len(n);
  if (4 * len > size) handle_exception(1, "RSAbigToBuf: buffer too small.\n");
  for (int i = 0; i < size; ++i) {
    int k = size - 1 - i;
    buf[i] = k / 4 < len ? static_cast<unsigned char>(n->words[k / 4] >> (8 * (k % 4))) : 0;
  }
}

void bigToBuf(const Bignum* n, int size, unsigned char* buf) {
  int len = zel::big_len(n);
  if (4 * len > size) handle_exception(1, "BigToBuf: Buffer is too small.\n");
  for (int k = 0; k < size; ++k) {
    buf[k] = k / 4 < len ? static_cast<unsigned char>(n->words[k / 4] >> (8 * (k % 4))) : 0;
  }
}

void newRSA_bufToBig(const unsigned char* bytes, int len, Bignum* n) {
  if (len < 1) { zel::big_reserve(n, 1); n->length = 1; n->words[0] = 0; return; }
  int words = (len + 3) / 4;
  zel::big_reserve(n, words);
  // The bytes are ORed in below, so old words have to be zero first.
  std::memset(n->words, 0, size_t(words) * sizeof(uint32_t));
  for (int i = 0; i < len; ++i) {
    int k = len - 1 - i;
    n->words[k / 4] |= uint32_t(bytes[i]) << (8 * (k % 4));
  }
  n->length = words;
  trim(n);
}

// Matches newRSA_bufToBig only when len is a multiple of 4. Bytes 01 02 03 04 05 give the words
// 0x01020304 and 0x05000000 here, top first, but 0x01 and 0x02030405 there.
void RSA_bufToBig(const unsigned char* bytes, int len, Bignum* n) {
  if (len < 1) { zel::big_reserve(n, 1); n->length = 1; n->words[0] = 0; return; }
  int count = (len + 3) / 4;
  zel::big_reserve(n, count);
  for (int g = 0; g < count; ++g) {
    uint32_t w = 0;
    for (int b = 0; b < 4; ++b) {
      int i = 4 * g + b;
      w = w << 8 | (i < len ? bytes[i] : 0);  // a short last group reads as zeros
    }
    n->words[count - 1 - g] = w;
  }
  n->length = count;
  trim(n);
}

void bufToBig(const unsigned char* bytes, int size, Bignum* n) {
  if (size < 1) { zel::big_reserve(n, 1); n->length = 1; n->words[0] = 0; return; }
  int words = (size + 3) / 4;
  zel::big_reserve(n, words);
  std::memset(n->words, 0, size_t(words) * sizeof(uint32_t));
  for (int k = 0; k < size; ++k) n->words[k / 4] |= uint32_t(bytes[k]) << (8 * (k % 4));
  n->length = words;
  trim(n);
}

// The caller owns the result; null or empty text gives 0. A character that is not a hexadecimal
// digit counts as 0 but keeps its place, so "1g2" reads as 0x102.
Bignum* atobig(const char* text) {
  Bignum* n = itobig(0);
  int digits = text ? int(std::strlen(text)) : 0;
  if (digits == 0) return n;
  int words = (digits + 7) / 8;
  zel::big_reserve(n, words);
  std::memset(n->words, 0, size_t(words) * sizeof(uint32_t));
  for (int i = 0; i < digits; ++i) {
    char c = text[i];
    uint32_t v = c >= '0' && c <= '9' ? uint32_t(c - '0')
                 : c >= 'a' && c <= 'f' ? uint32_t(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10)
                                        : 0;
    int k = digits - 1 - i;  // digit index from the least significant end
    n->words[k / 8] |= v << (4 * (k % 8));
  }
  n->length = words;
  trim(n);
  return n;
}

}  // extern "C"

namespace zel {

void secure_clear(void* p, size_t size) {
  if (p && size) explicit_bzero(p, size);
}

int big_len(const Bignum* n) {
  int len = n->length;
  while (len > 1 && n->words[len - 1] == 0) --len;
  // Never below 1, so callers can always index word len - 1.
  return len < 1 ? 1 : len;
}

void big_reserve(Bignum* n, int words) {
  if (words <= n->allocated) return;
  // A fresh block is used instead of realloc, which could move the data and release the old block
  // without wiping it. Pointers taken earlier from n->words are invalid after growth.
  auto* w = static_cast<uint32_t*>(clib_malloc(words * int(sizeof(uint32_t))));
  size_t old = size_t(n->allocated);
  if (n->words && old) {
    std::memcpy(w, n->words, old * sizeof(uint32_t));
    secure_clear(n->words, old * sizeof(uint32_t));
  }
  std::memset(w + old, 0, (size_t(words) - old) * sizeof(uint32_t));
  clib_free(n->words);
  n->words = w;
  n->allocated = words;
}

}  // namespace zel
