// DSA and ElGamal keys and signatures that need random or seed-derived
// numbers: key pairs (derived exactly from a stored seed), new parameters,
// DSA and ElGamal signatures, and the ElGamal-style cipher.
#include "crypto/bigarith.h"
#include "crypto/bigcore.h"
#include "crypto/dsa.h"
#include "crypto/random.h"

using zel::BigPtr;
using zel::big_len;

namespace {

bool is_zero(const Bignum* n) { return big_len(n) == 1 && n->words[0] == 0; }

Bignum* copy_of(const Bignum* n) {
  Bignum* c = itobig(0);
  bigCopy(n, c);
  return c;
}

// The low `words` words of n (at least one word).
void low_words(const Bignum* n, int words, Bignum* out) {
  int len = big_len(n);
  zel::mp::set_words(out, n->words, words < len ? (words < 1 ? 1 : words) : len);
}

}  // namespace

extern "C" {

EGParams* genEGParams(int pbits, int qbits, const Bignum* seed) {
  BigPtr gseed, pseed;
  if (seed) {
    low_words(seed, pbits / 32, gseed);
    bigRightShift(seed, pbits, pseed);
  }
  auto* params = static_cast<EGParams*>(clib_malloc(int(sizeof(EGParams))));
  params->p = itobig(0);
  params->q = itobig(0);
  params->g = itobig(0);
  genStrongPrimeSet(pbits, params->p, qbits, params->q, 0, seed ? pseed.get() : nullptr);
  BigPtr pm1, t, rem, h;
  bigSubtract(params->p, one, pm1);
  bigDivide(pm1, params->q, t, rem);
  const Bignum* hseed = seed ? gseed.get() : nullptr;
  if (getRandBetween(pm1, zero, h, 0, hseed) < 0) reset_big(h, 2);
  for (;;) {
    bigPow(h, t, params->p, params->g);
    // g = 1 (or 0, from h = 0) is no generator. A random h is drawn again; a
    // seeded one would give the same h again, so it steps on instead.
    if (bigCompare(params->g, one) > 0) break;
    if (hseed) {
      bigAdd(h, one, h);
      if (bigCompare(h, pm1) >= 0) reset_big(h, 2);
    } else {
      getRandBetween(pm1, zero, h, 0, nullptr);
    }
  }
  return params;
}

EGKeySet* genEGKeySet(const EGParams* params, int pbits, int qbits, const Bignum* seed) {
  BigPtr xseed, pseed;
  if (seed) {
    low_words(seed, qbits / 32, xseed);
    bigRightShift(seed, qbits, pseed);
  }
  EGParams* made = nullptr;
  if (!params) params = made = genEGParams(pbits, qbits, seed ? pseed.get() : nullptr);

  BigPtr x;
  if (getRandBetween(params->q, one, x, 0, seed ? xseed.get() : nullptr) < 0) {
    // A seed whose rehashing never reaches the bound gives no key.
    freeEGParams(made);
    return nullptr;
  }
  if (even(x)) bigAdd(x, one, x);

  auto* pub = static_cast<EGPublicKey*>(clib_malloc(int(sizeof(EGPublicKey))));
  pub->p = copy_of(params->p);
  pub->q = copy_of(params->q);
  pub->g = copy_of(params->g);
  pub->y = itobig(0);
  bigPow(params->g, x, params->p, pub->y);

  auto* priv = static_cast<EGPrivateKey*>(clib_malloc(int(sizeof(EGPrivateKey))));
  priv->p = copy_of(params->p);
  priv->q = copy_of(params->q);
  priv->g = copy_of(params->g);
  priv->y = itobig(0);
  bigPow(params->g, x, params->p, priv->y);
  priv->x = x.release();

  auto* set = static_cast<EGKeySet*>(clib_malloc(int(sizeof(EGKeySet))));
  set->publicKey = pub;
  set->privateKey = priv;
  freeEGParams(made);
  return set;
}

DSASig* DSASign(const Bignum* hash, const EGPrivateKey* key, const Bignum* kseed) {
  if (!hash || !key || !key->p || !key->q || !key->g || !key->x) return nullptr;
  BigPtr k, kinv, gk, t, u;
  // k uniform in [1, q - 1]: a nonce with any fixed bit leaks key bits
  // across signatures.
  if (getRandBetween(key->q, one, k, 1, kseed) < 0) return nullptr;
  getInverse(k, key->q, kinv);
  auto* sig = static_cast<DSASig*>(clib_malloc(int(sizeof(DSASig))));
  sig->r = itobig(0);
  sig->s = itobig(0);
  bigPow(key->g, k, key->p, gk);
  bigMod(gk, key->q, sig->r);
  bigMultiply(key->x, sig->r, t);
  bigAdd(t, hash, u);
  bigMod(u, key->q, t);
  bigMultiply(kinv, t, u);
  bigMod(u, key->q, sig->s);
  sig->r->sign = sig->s->sign = 1;
  return sig;
}

EGSignature* EGSign(const Bignum* hash, const EGPrivateKey* key, const Bignum* kseed) {
  if (!hash || !key || !key->p || !key->g || !key->x) return nullptr;
  BigPtr pm1, k, kinv, t, u;
  bigSubtract(key->p, one, pm1);
  if (getRandBetween(pm1, one, k, 0, kseed) < 0) return nullptr;
  // k must be invertible modulo p - 1.
  for (;;) {
    Bignum* g = gcd(k, pm1);
    bool coprime = bigCompare(g, one) == 0;
    freeBignum(g);
    if (coprime) break;
    bigAdd(k, one, k);
    if (bigCompare(k, pm1) >= 0) reset_big(k, 1);
  }
  getInverse(k, pm1, kinv);
  auto* sig = static_cast<EGSignature*>(clib_malloc(int(sizeof(EGSignature))));
  sig->r = itobig(0);
  sig->s = itobig(0);
  bigPow(key->g, k, key->p, sig->r);
  // s = (hash - x r) k^-1 mod (p - 1)
  bigMultiply(key->x, sig->r, t);
  bigSubtract(hash, t, u);
  bigMod(u, pm1, t);
  if (t->sign < 0 && !is_zero(t)) negate(t, pm1, t);
  t->sign = 1;
  bigMultiply(t, kinv, u);
  bigMod(u, pm1, sig->s);
  sig->s->sign = 1;
  return sig;
}

void EGEncrypt(const Bignum* message, const EGPublicKey* key, Bignum* out, const Bignum* kseed) {
  const int w = big_len(key->p);
  BigPtr k, gk, mask, masked, top;
  BigPtr pm1;
  bigSubtract(key->p, one, pm1);
  if (getRandBetween(key->q && !is_zero(key->q) ? key->q : pm1.get(), one, k, 0, kseed) < 0) {
    reset_big(out, 0);  // never send the message under k = 0
    return;
  }
  bigPow(key->g, k, key->p, gk);
  bigPow(key->y, k, key->p, mask);
  bigXor(message, mask, masked);
  masked->sign = 1;
  bigLeftShift(gk, 32 * w, top);
  bigaddition(top, masked, out);
  out->sign = 1;
}

}  // extern "C"
