// DSA (FIPS 186) keys and signatures, and the ElGamal set of the library.
// Every record owns the numbers it points to.
#pragma once

#include "crypto/bignum.h"

extern "C" {

struct EGParams {
  Bignum* p;  // prime modulus
  Bignum* q;  // prime order of the subgroup
  Bignum* g;  // generator of the subgroup
};

struct EGPublicKey {
  Bignum* p;
  Bignum* q;
  Bignum* g;
  Bignum* y;  // g^x mod p
};

struct EGPrivateKey {
  Bignum* p;
  Bignum* q;
  Bignum* g;
  Bignum* y;
  Bignum* x;  // private exponent in [1, q)
};

struct EGKeySet {
  EGPublicKey* publicKey;
  EGPrivateKey* privateKey;
};

struct DSASig {
  Bignum* r;
  Bignum* s;
};

// An ElGamal signature {r, s}.
struct EGSignature {
  Bignum* r;
  Bignum* s;
};

// A key pair over params (over new parameters when params is null), derived
// from seed when seed is not null, else random.
EGKeySet* genEGKeySet(const EGParams* params, int pbits, int qbits, const Bignum* seed);
EGParams* genEGParams(int pbits, int qbits, const Bignum* seed);

// A signature of hash (the digest read as a number); kseed fixes k.
DSASig* DSASign(const Bignum* hash, const EGPrivateKey* key, const Bignum* kseed);
// 1 when sig is a valid signature of hash under key, else 0.
int DSAVerify(const Bignum* hash, const DSASig* sig, const EGPublicKey* key);
int randBytesNeededForDSASign(int qbits);

void freeDSASig(DSASig* sig);
void freeEGParams(EGParams* params);
void freeEGKeys(EGKeySet* set);
void freeEGPublicKey(EGPublicKey* key);
void freeEGPrivateKey(EGPrivateKey* key);

// ElGamal signatures over the full group (k coprime to p - 1).
EGSignature* EGSign(const Bignum* hash, const EGPrivateKey* key, const Bignum* kseed);
int EGVerify(const Bignum* hash, const EGSignature* sig, const EGPublicKey* key);
void freeEGSig(EGSignature* sig);

// ElGamal-style cipher: out = (g^k mod p) x 2^(32 w) + (message XOR (y^k mod p)),
// w the word count of p; the message must be below 2^(32 w).
void EGEncrypt(const Bignum* message, const EGPublicKey* key, Bignum* out, const Bignum* kseed);
void EGDecrypt(const Bignum* cipher, const EGPrivateKey* key, Bignum* out);

Bignum* getEGPrime(const EGParams* params);
Bignum* getEGAlpha(const EGParams* params);

int randBytesNeededForEGParams(int pbits, int qbits);
int randBytesNeededForEGKeySet(int qbits);
int randBytesNeededForEGSign(int pbits);
int randBytesNeededForEGEncrypt(int qbits);

}  // extern "C"
