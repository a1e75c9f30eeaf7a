// Random sources: the system's random device, the pooled generator of the
// library, random and seed-derived big numbers.
#pragma once

#include "crypto/bignum.h"

extern "C" {

// Fills buf with n bytes from the kernel's random source (getrandom, else
// /dev/urandom). Returns 0, or a negative value when the bytes could not all
// be read.
int truerand(void* buf, int n);

// n bytes of the pooled generator (seeded once from truerand; the process
// ends with a critical error when seeding fails). Safe to call from several
// threads.
void PRFbytes(unsigned char* out, int n);

// PRFbytes(buf, n) when kind is 1, else nothing; returns 1.
int randomBytes(unsigned char* buf, int n, int kind);

// n becomes nbytes bytes of PRFbytes read little-endian (trimmed); its sign
// is kept; kind is not used.
void bigRand(int nbytes, Bignum* n, int kind);

// Replaces n by a hash of itself: its little-endian bytes are replaced
// 20 at a time by their SHA-1; a last chunk of 1 to 19 bytes has only its
// first byte replaced, by the first byte of that byte's SHA-1. Sign kept.
void randomize(Bignum* n);

// out becomes a number in [min, max) of a and b (compared by magnitude):
// from PRFbytes, or derived from seed when seed is not null (the seed is
// rehashed with randomize while it is below 2^bits(range) mod range). The
// process ends with a critical error when the range is below 2. Returns 0;
// -1 (out unchanged, with a warning) for a seed that could never reach the
// bound.
int getRandBetween(const Bignum* a, const Bignum* b, Bignum* out, int kind, const Bignum* seed);

}  // extern "C"

namespace zel {

// Replaces the pool's seeding with the given material (tests only): the
// next PRFbytes call starts from an empty pool over secret (64 bytes), seed
// (64) and the two 20-byte chaining values.
void prf_pool_set_for_test(const unsigned char* secret, const unsigned char* seed, const unsigned char* chainMD5,
                           const unsigned char* chainSHA1);

}  // namespace zel
