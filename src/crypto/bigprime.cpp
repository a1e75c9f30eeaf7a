// Probable primes: trial division by the small primes, Miller-Rabin rounds,
// and the prime searches used to make new DSA and Diffie-Hellman parameters.
#include <cstring>

#include "crypto/bigarith.h"
#include "crypto/bigcore.h"
#include "crypto/random.h"

using namespace zel::mp;
using zel::BigPtr;
using zel::big_len;

extern "C" {

int primeTestAttempts = 5;

const uint32_t __primes_first_53_primes[53] = {
    3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,  67,
    71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157,
    163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251,
};

}  // extern "C"

namespace {

// |n| mod a small divisor, word by word from the top in 16-bit halves.
uint32_t small_mod(const Bignum* n, uint32_t d) {
  uint32_t r = 0;
  for (int i = big_len(n) - 1; i >= 0; --i) {
    r = ((r << 16) | (n->words[i] >> 16)) % d;
    r = ((r << 16) | (n->words[i] & 0xFFFF)) % d;
  }
  return r;
}

bool is_table_prime(const Bignum* n) {
  if (big_len(n) != 1) return false;
  for (uint32_t p : __primes_first_53_primes)
    if (n->words[0] == p) return true;
  return false;
}

bool has_small_factor(const Bignum* n) {
  for (uint32_t p : __primes_first_53_primes)
    if (small_mod(n, p) == 0) return true;
  return false;
}

// One Miller-Rabin round on odd n >= 3 with a random base in [1, n).
bool miller_rabin_round(const Bignum* n) {
  BigPtr nm1, d, a, x, t;
  bigSubtract(n, one, nm1);
  int s = 0;
  while (s < 32 * big_len(nm1) && !(nm1->words[s / 32] >> (s % 32) & 1)) ++s;
  bigRightShift(nm1, s, d);
  getRandBetween(one, n, a, 0, nullptr);
  bigPow(a, d, n, x);
  if (bigCompare(x, one) == 0) return true;
  if (s == 0) return false;
  for (int i = 0; i < s; ++i) {
    if (bigCompare(x, nm1) == 0) return true;
    if (bigCompare(x, one) == 0) return false;
    bigMultiply(x, x, t);
    bigMod(t, n, x);
  }
  return false;
}

bool passes_rounds(const Bignum* n) {
  for (int i = 0; i < primeTestAttempts; ++i)
    if (!miller_rabin_round(n)) return false;
  return true;
}

// Shifts n until it has exactly bits significant bits (a zero start becomes 1
// first), then sets bit 0.
void normalise(Bignum* n, int bits) {
  n->sign = 1;
  if (big_len(n) == 1 && n->words[0] == 0) reset_big(n, 1);
  int have = bigBits(n);
  if (have > bits) bigRightShift(n, have - bits, n);
  else if (have < bits) bigLeftShift(n, bits - have, n);
  n->words[0] |= 1;
}

// The first probable prime from the odd n upward in steps of 2.
void search_up(Bignum* n) {
  for (;;) {
    if (is_table_prime(n)) return;
    if (!has_small_factor(n) && passes_rounds(n)) return;
    bigAdd(n, two, n);
  }
}

}  // namespace

extern "C" {

int primeTest(const Bignum* n) {
  int len = big_len(n);
  if (len == 1 && n->words[0] < 3) return n->words[0] == 2 ? 1 : 0;
  if (is_table_prime(n)) return 1;
  if (even(n)) return 0;
  if (has_small_factor(n)) return 0;
  return passes_rounds(n) ? 1 : 0;
}

void setPrimeTestAttempts(int n) { primeTestAttempts = n; }

void getPrime(int bits, Bignum* out, const Bignum* seed) {
  if (bits < 2) bits = 2;
  if (seed) bigCopy(seed, out);
  else bigRand((bits + 7) / 8, out, 1);
  normalise(out, bits);
  search_up(out);
}

void genStrongPrimeSet(int pbits, Bignum* p, int qbits, Bignum* q, int kind, const Bignum* seed) {
  if (kind == 1) {
    handle_exception(2, "genGordonPrimeSet: not available\n");
    return;
  }
  if (kind != 0) return;
  BigPtr qseed, kseed;
  if (seed) {
    int qw = qbits / 32, sw = big_len(seed);
    int take = qw < sw ? qw : sw;
    if (take < 1) take = 1;
    set_words(qseed, seed->words, take);
    bigRightShift(seed, qbits, kseed);
  }
  getPrime(qbits, q, seed ? qseed.get() : nullptr);
  // k from [lo, hi) with lo = (2^(pbits-1) - 1) / 2q and hi = (2^pbits - 1) / 2q.
  BigPtr q2, top, bottom, hi, lo, rem, k, t;
  bigLeftShift(q, 1, q2);
  bigLeftShift(one, pbits, top);
  bigSubtract(top, one, top);
  bigLeftShift(one, pbits - 1, bottom);
  bigSubtract(bottom, one, bottom);
  bigDivide(top, q2, hi, rem);
  bigDivide(bottom, q2, lo, rem);
  if (getRandBetween(hi, lo, k, 0, seed ? kseed.get() : nullptr) < 0) bigCopy(lo, k);
  bigSubtract(k, one, k);
  for (;;) {
    bigAdd(k, one, k);
    bigMultiply(k, q2, t);
    bigAdd(t, one, p);
    if (is_table_prime(p)) return;
    if (!has_small_factor(p) && passes_rounds(p)) return;
  }
}

void genStrongPrime(int bits, Bignum* p, const Bignum* seed) {
  BigPtr q, k, t;
  if (seed) {
    int sw = big_len(seed);
    set_words(q, seed->words, sw < 5 ? sw : 5);
  } else {
    bigRand(20, q, 1);
  }
  normalise(q, 160);
  search_up(q);
  // p = 2kq + 1 with k from [lo, hi) as for the prime sets, then upward.
  BigPtr q2, top, bottom, hi, lo, rem, kseed;
  if (seed) bigRightShift(seed, 160, kseed);
  bigLeftShift(q, 1, q2);
  bigLeftShift(one, bits, top);
  bigSubtract(top, one, top);
  bigLeftShift(one, bits - 1, bottom);
  bigSubtract(bottom, one, bottom);
  bigDivide(top, q2, hi, rem);
  bigDivide(bottom, q2, lo, rem);
  if (getRandBetween(hi, lo, k, 0, seed ? kseed.get() : nullptr) < 0) bigCopy(lo, k);
  for (;;) {
    bigMultiply(k, q2, t);
    bigAdd(t, one, p);
    if (is_table_prime(p) || (!has_small_factor(p) && passes_rounds(p))) return;
    bigAdd(k, one, k);
  }
}

void getPrimitiveElement(Bignum* out, const Bignum* p, const Bignum* q, const Bignum* seed) {
  BigPtr pm1, e, rem, t;
  bigSubtract(p, one, pm1);
  bigDivide(pm1, q, e, rem);
  if (seed) bigMod(seed, p, out);
  else getRandBetween(one, p, out, 0, nullptr);
  if (big_len(out) == 1 && out->words[0] == 0) reset_big(out, 1);
  for (;;) {
    bigPow(out, e, p, t);
    if (bigCompare(t, one) != 0) return;
    bigAdd(out, one, out);
    if (bigCompare(out, p) >= 0) reset_big(out, 1);
  }
}

int randBytesNeededForPrime(int bits, int qbits, int kind) {
  return kind == 1 ? (bits + 7) / 8 : (bits + qbits + 7) / 8;
}

int randBytesNeededForRoot(int bits) { return (bits + 7) / 8; }

void __msbtable_nop(void) {}
void __primes_nop(void) {}

}  // extern "C"
