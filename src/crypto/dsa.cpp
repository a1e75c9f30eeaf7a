// DSA and ElGamal records, verification and decryption.
#include "crypto/dsa.h"

#include "crypto/bigarith.h"

using zel::BigPtr;
using zel::big_len;

namespace {

bool is_zero(const Bignum* n) { return big_len(n) == 1 && n->words[0] == 0; }

}  // namespace

extern "C" {

// Computes w = s^-1 mod q, then v = (g^(hash w) y^(r w) mod p) mod q, and accepts when v equals r.
// Null members give 0, the same result as a mismatch.
int DSAVerify(const Bignum* hash, const DSASig* sig, const EGPublicKey* key) {
  if (!hash || !sig || !sig->r || !sig->s || !key || !key->p || !key->q || !key->g || !key->y) return 0;
  const Bignum* q = key->q;
  // r and s must lie in [1, q): this also keeps every later product small
  // whatever the signer sent.
  if (is_zero(sig->r) || is_zero(sig->s) || bigCompare(sig->r, q) >= 0 || bigCompare(sig->s, q) >= 0) return 0;
  // With the range test above this leaves r and s positive. q and p must be non-zero because they
  // serve as moduli below.
  if (sig->r->sign < 0 || sig->s->sign < 0 || is_zero(q) || is_zero(key->p)) return 0;
  BigPtr w, t, u1, u2, v, vq;
  getInverse(sig->s, q, w);
  bigMultiply(hash, w, t);
  bigMod(t, q, u1);
  u1->sign = 1;
  bigMultiply(sig->r, w, t);
  bigMod(t, q, u2);
  double_bigPow(key->g, key->y, u1, u2, key->p, v);
  bigMod(v, q, vq);
  return bigCompare(vq, sig->r) == 0 ? 1 : 0;
}

// Rounds up to whole bytes: 160 bits need 20 bytes, 161 need 21.
int randBytesNeededForDSASign(int qbits) { return (qbits + 7) / 8; }

void freeDSASig(DSASig* sig) {
  if (!sig) return;
  freeBignum(sig->r);
  freeBignum(sig->s);
  clib_free(sig);
}

void freeEGParams(EGParams* params) {
  if (!params) return;
  freeBignum(params->p);
  freeBignum(params->q);
  freeBignum(params->g);
  clib_free(params);
}

void freeEGPublicKey(EGPublicKey* key) {
  if (!key) return;
  freeBignum(key->p);
  freeBignum(key->q);
  freeBignum(key->g);
  freeBignum(key->y);
  clib_free(key);
}

void freeEGPrivateKey(EGPrivateKey* key) {
  if (!key) return;
  freeBignum(key->p);
  freeBignum(key->q);
  freeBignum(key->g);
  freeBignum(key->y);
  freeBignum(key->x);  // cleared as it is freed
  clib_free(key);
}

// Frees both halves in full, so the two keys must not share numbers; genEGKeySet gives each its
// own copies.
void freeEGKeys(EGKeySet* set) {
  if (!set) return;
  freeEGPublicKey(set->publicKey);
  freeEGPrivateKey(set->privateKey);
  clib_free(set);
}

void freeEGSig(EGSignature* sig) {
  if (!sig) return;
  freeBignum(sig->r);
  freeBignum(sig->s);
  clib_free(sig);
}

// Works modulo p alone, so key->q may be null here.
int EGVerify(const Bignum* hash, const EGSignature* sig, const EGPublicKey* key) {
  if (!hash || !sig || !sig->r || !sig->s || !key || !key->p || !key->g || !key->y) return 0;
  const Bignum* p = key->p;
  BigPtr pm1;
  // Exponents of g and y count modulo p - 1, hence the tighter upper bound on s than on r.
  bigSubtract(p, one, pm1);
  if (is_zero(sig->r) || bigCompare(sig->r, p) >= 0 || is_zero(sig->s) || bigCompare(sig->s, pm1) >= 0) return 0;
  // g^hash = y^r r^s (mod p).
  BigPtr lhs, rhs;
  bigPow(key->g, hash, p, lhs);
  double_bigPow(key->y, sig->r, sig->r, sig->s, p, rhs);
  return bigCompare(lhs, rhs) == 0 ? 1 : 0;
}

// Undoes EGEncrypt: the words above the low w are g^k, and (g^k)^x equals the mask y^k, so a
// second XOR restores the message. With a 512-bit p, w is 16 and the cipher splits at bit 512.
void EGDecrypt(const Bignum* cipher, const EGPrivateKey* key, Bignum* out) {
  const int w = big_len(key->p);
  BigPtr gk, masked, mask;
  bigRightShift(cipher, 32 * w, gk);
  int lc = big_len(cipher);
  // A cipher shorter than w words is copied only as far as it goes.
  int low = lc < w ? lc : w;
  zel::big_reserve(masked, low);
  for (int i = 0; i < low; ++i) masked->words[i] = cipher->words[i];
  masked->length = low;
  // The low half may end in zero words, which are dropped before the XOR.
  trim(masked);
  bigPow(gk, key->x, key->p, mask);
  bigXor(masked, mask, out);
  out->sign = 1;
}

// The result still belongs to params and dies with it.
Bignum* getEGPrime(const EGParams* params) { return params->p; }
Bignum* getEGAlpha(const EGParams* params) { return params->g; }

int randBytesNeededForEGParams(int pbits, int qbits) { return (2 * pbits + qbits + 7) / 8; }
int randBytesNeededForEGKeySet(int qbits) { return (qbits + 7) / 8; }
int randBytesNeededForEGSign(int pbits) { return (pbits + 7) / 8; }
int randBytesNeededForEGEncrypt(int qbits) { return (qbits + 7) / 8; }

}  // extern "C"
