// Diffie-Hellman over a fixed group with a fixed-base table of its generator:
// the client's half g^x mod p costs no squarings.
#pragma once

#include "crypto/bigarith.h"
#include "crypto/bignum.h"

extern "C" {

struct DiffieHellmanSet {
  int32_t bits;        // size of the private exponent in bits
  Bignum* g;           // generator (a copy)
  Bignum* p;           // prime modulus (a copy)
  Bignum* q;           // order of the subgroup (a copy)
  BignumTable* table;  // g^(16^i) R mod p, 8 x (words of p) entries
};

// The first Oakley group of RFC 2409: the 768-bit MODP prime, (p - 1)/2 and
// the generator 2. Read only.
extern Bignum g1p;
extern Bignum g1q;
extern Bignum g1a;

// A set over copies of p, q and g; bits 0 means bigBits(p) - 1.
DiffieHellmanSet* InitDiffieHellmanSet(int bits, const Bignum* p, const Bignum* q, const Bignum* g);
// out = g^x mod p. A zero x first becomes a copy of seed, or bits/8 random
// bytes when there is no seed; a non-zero x is used as given.
void DiffieHellmanInit(const DiffieHellmanSet* set, Bignum* x, Bignum* out, const Bignum* seed);
// The shared value out = theirs^x mod p. The peer's value must satisfy
// 1 < theirs < p - 1: otherwise nothing is computed, out is 0 and the
// result is 0; 1 on success.
int DiffieHellmanGenKey(const DiffieHellmanSet* set, const Bignum* theirs, const Bignum* x, Bignum* out);
void freeDiffieHellmanSet(DiffieHellmanSet* set);
// A set over freshly generated parameters, with bits = qbits.
DiffieHellmanSet* GenDiffieHellmanSet(int pbits, int qbits, const Bignum* seed);
int randBytesNeededForDHSet(int pbits, int qbits);
int randBytesNeededForDHInit(int bits);

}  // extern "C"
