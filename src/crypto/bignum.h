// Multi-precision integers: the number record, its construction, copying,
// comparison, conversions to and from bytes, and the error hook of all
// big-number code.
//
// A number is sign x sum(words[k] x 2^(32k)), least significant word first.
// Results go into caller-given numbers, which grow on demand (allocations
// never shrink). Numbers are not shared between threads while they change.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct Bignum {
  int32_t sign;       // +1 or -1
  int32_t length;     // words in use, at least 1
  int32_t allocated;  // words allocated, at least length
  uint32_t* words;    // least significant first
};

// The process-wide constants 0, 1 and 2: read, never written or freed.
extern Bignum* zero;
extern Bignum* one;
extern Bignum* two;

// Live records made by itobig and not yet freed (kept without a lock).
extern int bigNumsAllocated;

// Bit length of every byte value.
extern const unsigned char msb_table8[256];

// Memory helpers: plain malloc/realloc/free; clib_memcpy takes the source
// first; clib_memcmp answers -1, 0 or 1.
void* clib_malloc(int size);
void* clib_realloc(void* p, int size);
void clib_free(void* p);
void clib_memzero(void* p, int size);
void clib_memcpy(const void* src, void* dst, int size);
int clib_memcmp(const void* a, const void* b, int size);

// Construction and housekeeping.
Bignum* itobig(uint32_t value);
void freeBignum(Bignum* n);
void trim(Bignum* n);
void bigCopy(const Bignum* src, Bignum* dst);
void reset_big(Bignum* n, uint32_t value);
int bigCompare(const Bignum* a, const Bignum* b);
int bigBytes(const Bignum* n);
int bigBits(const Bignum* n);
int msb(uint32_t word);
int old_msb(uint32_t word);
int even(const Bignum* n);
int odd(const Bignum* n);
int bigTest(const Bignum* n);
void bigprint(const Bignum* n);

// Conversions (see each for its byte order). The conversions to numbers set
// the length and words and keep the sign (atobig's number has sign +1); the
// conversions to bytes ignore the sign.
int newRSA_bigToBuf(const Bignum* n, int size, unsigned char* buf);   // minimal big-endian, left-aligned
void RSA_bigToBuf(const Bignum* n, int size, unsigned char* buf);     // big-endian, right-aligned
void bigToBuf(const Bignum* n, int size, unsigned char* buf);         // little-endian, zero-padded
void newRSA_bufToBig(const unsigned char* bytes, int len, Bignum* n); // big-endian, any length
void RSA_bufToBig(const unsigned char* bytes, int len, Bignum* n);    // big-endian 4-byte groups
void bufToBig(const unsigned char* bytes, int size, Bignum* n);       // little-endian
Bignum* atobig(const char* text);                                     // hexadecimal text

// Error hook: level 1 is critical ("CRITICAL EXCEPTION: ... exiting." on
// standard error, exit status 1); any other level prints "WARNING: ..." and
// returns.
void handle_exception(int level, const char* text);

}  // extern "C"

namespace zel {

// Grows n to hold at least words words; new words are zero. The old words are
// cleared before they are released, since numbers often hold secrets.
void big_reserve(Bignum* n, int words);

// Zeroes memory in a way the compiler does not drop.
void secure_clear(void* p, size_t size);

// Length of n without leading zero words (at least 1); n is not changed.
int big_len(const Bignum* n);

// Guards a number made with itobig: freed (and cleared) at scope exit.
class BigPtr {
 public:
  BigPtr() : p_(itobig(0)) {}
  explicit BigPtr(Bignum* p) : p_(p) {}
  BigPtr(const BigPtr&) = delete;
  BigPtr& operator=(const BigPtr&) = delete;
  ~BigPtr() { if (p_) freeBignum(p_); }
  Bignum* get() const { return p_; }
  operator Bignum*() const { return p_; }
  Bignum* operator->() const { return p_; }
  Bignum* release() { Bignum* p = p_; p_ = nullptr; return p; }

 private:
  Bignum* p_;
};

}  // namespace zel
