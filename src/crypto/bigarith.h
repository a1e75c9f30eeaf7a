// Arithmetic on Bignum numbers: signed addition and subtraction, shifts,
// bitwise operations, multiplication (schoolbook, Karatsuba above 64 words),
// long division, inverses, gcd, the Chinese-remainder join, modular powers
// (Montgomery with a 4-bit window, two-base, fixed-base tables, even moduli)
// and probable primes.
//
// Results go into caller-given numbers (listed last), which grow as needed; a
// destination may be one of the inputs unless said otherwise. The scratch
// numbers of the arithmetic are per thread, so threads may compute at once on
// numbers they do not share.
#pragma once

#include <cstdint>

#include "crypto/bignum.h"

extern "C" {

// A counted array of numbers (window and fixed-base tables).
struct BignumTable {
  int32_t length;
  Bignum** t;
};

// Miller-Rabin rounds of every primality test (5 at load).
extern int primeTestAttempts;
// The 53 odd primes from 3 to 251.
extern const uint32_t __primes_first_53_primes[53];

// Addition, subtraction, logic, shifts.
void bigAdd(const Bignum* a, const Bignum* b, Bignum* out);
void bigSubtract(const Bignum* a, const Bignum* b, Bignum* out);
void bigaddition(const Bignum* a, const Bignum* b, Bignum* out);
void bigsub(const Bignum* a, const Bignum* b, Bignum* out);
void bigXor(const Bignum* a, const Bignum* b, Bignum* out);
void bigOr(const Bignum* a, const Bignum* b, Bignum* out);
void bigAnd(const Bignum* a, const Bignum* b, Bignum* out);
void bigLeftShift(const Bignum* n, int bits, Bignum* out);
void bigRightShift(const Bignum* n, int bits, Bignum* out);

// Multiplication. bigMultiply's out must differ from a and b.
void bigMultiply(const Bignum* a, const Bignum* b, Bignum* out);
void lbigmult(const Bignum* a, const Bignum* b, Bignum* out);
void bigsquare(const Bignum* a, Bignum* out);
void Ulong_bigmult(const Bignum* a, uint32_t w, Bignum* out, int i);
uint32_t LMULT(uint32_t* dst, uint32_t w, const uint32_t* src, int n);
void Ulong_bigmultN(const uint32_t* a, const uint32_t* b, uint32_t* out, int n);
void Ulong_bigsquareN(const uint32_t* a, uint32_t* out, int n);

// Division and modular operations.
void bigMod(const Bignum* a, const Bignum* m, Bignum* out);
void bigDivide(const Bignum* a, const Bignum* d, Bignum* q, Bignum* r);
uint32_t longBigDivide(const Bignum* n, uint32_t d);
void negate(const Bignum* a, const Bignum* m, Bignum* out);
void crtCombine(const Bignum* x1, const Bignum* x2, const Bignum* m1, const Bignum* m2, const Bignum* c,
                Bignum* out);
void getInverse(const Bignum* x, const Bignum* m, Bignum* out);
void ogetInverse(const Bignum* x, const Bignum* m, Bignum* out);
void extendedGcd(const Bignum* a, const Bignum* b, Bignum* x, Bignum* y, Bignum* g);
Bignum* gcd(const Bignum* a, const Bignum* b);
void bigCube(const Bignum* a, const Bignum* m, Bignum* out);

// Powers.
void bigPow(const Bignum* b, const Bignum* e, const Bignum* m, Bignum* out);
void double_bigPow(const Bignum* g1, const Bignum* g2, const Bignum* e1, const Bignum* e2, const Bignum* m,
                   Bignum* out);
BignumTable* g16_bigpow(const Bignum* g, const Bignum* m, int count);
void brickell_bigpow(const BignumTable* table, const Bignum* e, const Bignum* m, Bignum* out);
void double_brickell_bigpow(const BignumTable* t1, const BignumTable* t2, const Bignum* e1, const Bignum* e2,
                            const Bignum* m, Bignum* out);
void freeTable(BignumTable* table);

// Primes.
int primeTest(const Bignum* n);
void setPrimeTestAttempts(int n);
void getPrime(int bits, Bignum* out, const Bignum* seed);
void genStrongPrimeSet(int pbits, Bignum* p, int qbits, Bignum* q, int kind, const Bignum* seed);
void genStrongPrime(int bits, Bignum* p, const Bignum* seed);
void getPrimitiveElement(Bignum* out, const Bignum* p, const Bignum* q, const Bignum* seed);
int randBytesNeededForPrime(int bits, int qbits, int kind);
int randBytesNeededForRoot(int bits);

void __msbtable_nop(void);
void __primes_nop(void);

}  // extern "C"

namespace zel {

// Whether 64-bit-limb modular powers use the mulx/adcx/adox products (only
// where the CPU has BMI2 and ADX; the portable products otherwise): for tests
// and benchmarks. Returns whether they now do.
bool bigpow_use_adx(bool on);

}  // namespace zel
