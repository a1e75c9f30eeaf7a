// Diffie-Hellman: the fixed group, the set with its fixed-base table, the
// client's half and the shared value.
#include "crypto/dh.h"

#include "crypto/dsa.h"
#include "crypto/random.h"

using zel::BigPtr;
using zel::big_len;

namespace {

// RFC 2409, 6.1: 2^768 - 2^704 - 1 + 2^64 x ([2^638 pi] + 149686), least
// significant word first.
uint32_t g1p_words[24] = {
    0xFFFFFFFF, 0xFFFFFFFF, 0xA63A3620, 0xF44C42E9, 0x625E7EC6, 0xE485B576,
    0x6D51C245, 0x4FE1356D, 0xF25F1437, 0x302B0A6D, 0xCD3A431B, 0xEF9519B3,
    0x8E3404DD, 0x514A0879, 0x3B139B22, 0x020BBEA6, 0x8A67CC74, 0x29024E08,
    0x80DC1CD1, 0xC4C6628B, 0x2168C234, 0xC90FDAA2, 0xFFFFFFFF, 0xFFFFFFFF,
};
// (p - 1) / 2 for the prime above, which is its words shifted right by one bit; a change to one
// array needs the same change in the other.
uint32_t g1q_words[24] = {
    0xFFFFFFFF, 0x7FFFFFFF, 0xD31D1B10, 0x7A262174, 0x312F3F63, 0xF242DABB,
    0xB6A8E122, 0xA7F09AB6, 0xF92F8A1B, 0x98158536, 0xE69D218D, 0xF7CA8CD9,
    0xC71A026E, 0x28A5043C, 0x1D89CD91, 0x0105DF53, 0x4533E63A, 0x94812704,
    0xC06E0E68, 0x62633145, 0x10B4611A, 0xE487ED51, 0xFFFFFFFF, 0x7FFFFFFF,
};
uint32_t g1a_words[1] = {2};

bool is_zero(const Bignum* n) { return big_len(n) == 1 && n->words[0] == 0; }

// The caller owns the result and releases it with freeBignum.
Bignum* copy_of(const Bignum* n) {
  Bignum* c = itobig(0);
  bigCopy(n, c);
  return c;
}

}  // namespace

extern "C" {

Bignum g1p = {1, 24, 24, g1p_words};
Bignum g1q = {1, 24, 24, g1q_words};
Bignum g1a = {1, 1, 1, g1a_words};

// The set holds its own copies, so the arguments stay with the caller. The table is computed from
// g and p, so neither may change afterwards without rebuilding it.
DiffieHellmanSet* InitDiffieHellmanSet(int bits, const Bignum* p, const Bignum* q, const Bignum* g) {
  auto* set = static_cast<DiffieHellmanSet*>(clib_malloc(int(sizeof(DiffieHellmanSet))));
  // Zero bits selects one less than the size of p, which is 767 for g1p.
  set->bits = bits ? bits : bigBits(p) - 1;
  set->g = copy_of(g);
  set->p = copy_of(p);
  set->q = copy_of(q);
  // Eight 4-bit digits per word of p: 24 words give 192.
  set->table = g16_bigpow(set->g, set->p, 8 * big_len(set->p));
  return set;
}

// A nonzero x is used as it stands; a zero x is first filled from the seed or at random and handed
// back, since DiffieHellmanGenKey needs the same x later.
void DiffieHellmanInit(const DiffieHellmanSet* set, Bignum* x, Bignum* out, const Bignum* seed) {
  if (is_zero(x)) {
    if (seed) bigCopy(seed, x);
    else bigRand(set->bits / 8, x, 1);
  }
  brickell_bigpow(set->table, x, set->p, out);
}

int DiffieHellmanGenKey(const DiffieHellmanSet* set, const Bignum* theirs, const Bignum* x, Bignum* out) {
  // The peer's value comes from the network: 0, 1 and p - 1 (and anything
  // outside the group) would force the shared value; refuse them.
  BigPtr pm1;
  bigSubtract(set->p, one, pm1);
  // With p = 23 the accepted values are 2 to 21. On refusal out is set to 0, so callers must check
  // the result before using it.
  if (theirs->sign < 0 || bigCompare(theirs, one) <= 0 || bigCompare(theirs, pm1) >= 0) {
    reset_big(out, 0);
    return 0;
  }
  // The base is the peer's value, so the set's table for g cannot serve here.
  bigPow(theirs, x, set->p, out);
  return 1;
}

void freeDiffieHellmanSet(DiffieHellmanSet* set) {
  if (!set) return;
  freeBignum(set->g);
  freeBignum(set->p);
  freeBignum(set->q);
  freeTable(set->table);
  clib_free(set);
}

DiffieHellmanSet* GenDiffieHellmanSet(int pbits, int qbits, const Bignum* seed) {
  EGParams* params = genEGParams(pbits, qbits, seed);
  // Passing qbits makes random exponents the size of q rather than of p. The params can be freed
  // next because the set has copied them.
  DiffieHellmanSet* set = InitDiffieHellmanSet(qbits, params->p, params->q, params->g);
  freeEGParams(params);
  return set;
}

// For 1024 and 160 bits this is 2208 bits, or 276 bytes.
int randBytesNeededForDHSet(int pbits, int qbits) { return (qbits + 2 * pbits + 7) / 8; }
int randBytesNeededForDHInit(int bits) { return (bits + 7) / 8; }

}  // extern "C"
