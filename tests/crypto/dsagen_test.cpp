// DSA keys derived from stored seeds, signatures made by the library and
// checked by OpenSSL (1024/160) and an independent verifier (512/160), and the
// ElGamal set.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/dsa.h>

#include <random>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/dsa.h"
#include "crypto/dsa_oracle.h"
#include "crypto/dsatables.h"
#include "crypto/random.h"

using namespace bntest;

namespace {

struct DsaGen : testing::Test {
  std::mt19937_64 rng{50};
  Ctx ctx{BN_CTX_new()};

  // The 20 stored bytes read big-endian, as the session reads them.
  Bignum* seed_of(const std::vector<unsigned char>& bytes) {
    Bignum* s = itobig(0);
    RSA_bufToBig(bytes.data(), int(bytes.size()), s);
    return s;
  }
  std::vector<unsigned char> random_bytes(size_t n) {
    std::vector<unsigned char> b(n);
    for (auto& c : b) c = static_cast<unsigned char>(rng());
    return b;
  }
};

TEST_F(DsaGen, SeededKeysAreDerivedExactly) {
  for (int index : {0, 9}) {
    EGParams* params = lookupDSAParamsInTable("params_x1", index, nullptr, nullptr);
    Bn p = to_bn(params->p), q = to_bn(params->q), g = to_bn(params->g);
    auto bytes = random_bytes(20);
    bytes[0] |= 0x80;  // at or above 2^160 mod (q - 1): used without rehashing
    BigPtr seed(seed_of(bytes));
    EGKeySet* k1 = genEGKeySet(params, 1024, 160, seed);
    EGKeySet* k2 = genEGKeySet(params, 1024, 160, seed);
    ASSERT_NE(k1, nullptr);
    ASSERT_NE(k2, nullptr);
    EXPECT_EQ(bigCompare(k1->publicKey->y, k2->publicKey->y), 0);
    // x = 1 + (s mod (q - 1)), plus 1 when that is even.
    Bn s = to_bn(seed), qm1 = new_bn(), x = new_bn();
    BN_sub(qm1.get(), q.get(), BN_value_one());
    BN_mod(x.get(), s.get(), qm1.get(), ctx.get());
    BN_add_word(x.get(), 1);
    if (!BN_is_odd(x.get())) BN_add_word(x.get(), 1);
    EXPECT_TRUE(same(k1->privateKey->x, x.get())) << index;
    Bn y = new_bn();
    BN_mod_exp(y.get(), g.get(), x.get(), p.get(), ctx.get());
    EXPECT_TRUE(same(k1->publicKey->y, y.get()));
    EXPECT_TRUE(same(k1->privateKey->y, y.get()));
    // The two keys own independent copies of the parameters.
    EXPECT_NE(k1->publicKey->p, k1->privateKey->p);
    EXPECT_EQ(bigCompare(k1->publicKey->p, params->p), 0);
    freeEGKeys(k1);
    freeEGKeys(k2);
    freeEGParams(params);
  }
  // Another entry gives another key from the same bytes.
  auto bytes = random_bytes(20);
  BigPtr seed(seed_of(bytes));
  EGParams* a = lookupDSAParamsInTable("params_x1", 1, nullptr, nullptr);
  EGParams* b = lookupDSAParamsInTable("params_x1", 2, nullptr, nullptr);
  EGKeySet* ka = genEGKeySet(a, 1024, 160, seed);
  EGKeySet* kb = genEGKeySet(b, 1024, 160, seed);
  EXPECT_NE(bigCompare(ka->publicKey->y, kb->publicKey->y), 0);
  freeEGKeys(ka);
  freeEGKeys(kb);
  freeEGParams(a);
  freeEGParams(b);
}

TEST_F(DsaGen, LowSeedsAreRehashedAndSeedsThatNeverEndGiveNoKey) {
  EGParams* params = lookupDSAParamsInTable("params_x1", 3, nullptr, nullptr);
  Bn q = to_bn(params->q), qm1 = new_bn(), bound = new_bn(), c = new_bn();
  BN_sub(qm1.get(), q.get(), BN_value_one());
  BN_set_bit(c.get(), BN_num_bits(qm1.get()));
  BN_mod(bound.get(), c.get(), qm1.get(), ctx.get());
  // A 5-word seed below the bound: rehashed with randomize until it is not.
  std::vector<unsigned char> bytes(20, 0);
  bytes[0] = 0x01;
  bytes[19] = 0x5A;
  BigPtr seed(seed_of(bytes)), model;
  bigCopy(seed, model);
  ASSERT_LT(BN_cmp(to_bn(model).get(), bound.get()), 0);
  while (BN_cmp(to_bn(model).get(), bound.get()) < 0) randomize(model);
  Bn x = new_bn();
  BN_mod(x.get(), to_bn(model).get(), qm1.get(), ctx.get());
  BN_add_word(x.get(), 1);
  if (!BN_is_odd(x.get())) BN_add_word(x.get(), 1);
  EGKeySet* k = genEGKeySet(params, 1024, 160, seed);
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(same(k->privateKey->x, x.get()));
  freeEGKeys(k);

  // A seed of four words (16 bytes) below the bound: rehashing changes only
  // its lowest byte, so it can never reach the bound. No key, no hang.
  std::vector<unsigned char> stuck(20, 0);
  stuck[5] = 0x33;
  stuck[19] = 0x01;
  BigPtr sseed(seed_of(stuck));
  EXPECT_EQ(genEGKeySet(params, 1024, 160, sseed), nullptr);
  freeEGParams(params);
}

TEST_F(DsaGen, RandomKeysAreValid) {
  EGParams* params = lookupDSAParamsInTable("params_x1", 5, nullptr, nullptr);
  EGKeySet* k = genEGKeySet(params, 1024, 160, nullptr);
  ASSERT_NE(k, nullptr);
  Bn x = to_bn(k->privateKey->x), y = new_bn();
  EXPECT_TRUE(BN_is_odd(x.get()));
  EXPECT_LT(BN_cmp(x.get(), to_bn(params->q).get()), 0);
  BN_mod_exp(y.get(), to_bn(params->g).get(), x.get(), to_bn(params->p).get(), ctx.get());
  EXPECT_TRUE(same(k->publicKey->y, y.get()));
  freeEGKeys(k);
  freeEGParams(params);
}

// Library signatures: OpenSSL verifies them at 1024/160; the same kseed gives
// the same signature; k is uniform in [1, q - 1]; tampering is refused.
TEST_F(DsaGen, SignaturesVerifyInOpenSSL) {
  EGParams* params = lookupDSAParamsInTable("params_x1", 11, nullptr, nullptr);
  EGKeySet* k = genEGKeySet(params, 1024, 160, nullptr);
  DSA* d = DSA_new();
  DSA_set0_pqg(d, to_bn(params->p).release(), to_bn(params->q).release(), to_bn(params->g).release());
  DSA_set0_key(d, to_bn(k->publicKey->y).release(), nullptr);
  for (int i = 0; i < 4; ++i) {
    auto digest = random_bytes(20);
    BigPtr hash, kseed;
    RSA_bufToBig(digest.data(), 20, hash);
    bigRand(20, kseed, 1);
    DSASig* sig = DSASign(hash, k->privateKey, kseed);
    ASSERT_NE(sig, nullptr);
    DSA_SIG* os = DSA_SIG_new();
    DSA_SIG_set0(os, to_bn(sig->r).release(), to_bn(sig->s).release());
    EXPECT_EQ(DSA_do_verify(digest.data(), 20, os, d), 1) << i;
    DSA_SIG_free(os);
    EXPECT_EQ(DSAVerify(hash, sig, k->publicKey), 1);
    DSASig* again = DSASign(hash, k->privateKey, kseed);
    EXPECT_EQ(bigCompare(again->r, sig->r), 0);
    EXPECT_EQ(bigCompare(again->s, sig->s), 0);
    // One bit of the hash, r or s changed: refused.
    BigPtr h2;
    bigCopy(hash, h2);
    h2->words[0] ^= 1u << i;
    EXPECT_EQ(DSAVerify(h2, sig, k->publicKey), 0);
    sig->r->words[0] ^= 4;
    EXPECT_EQ(DSAVerify(hash, sig, k->publicKey), 0);
    sig->r->words[0] ^= 4;
    sig->s->words[1] ^= 1;
    EXPECT_EQ(DSAVerify(hash, sig, k->publicKey), 0);
    freeDSASig(sig);
    freeDSASig(again);
  }
  // k = kseed mod (q - 1) + 1, even or odd: r = (g^k mod p) mod q. kseed = q
  // gives k = 2 and kseed = q - 2 gives k = q - 1, the ends of the range.
  Bn q = to_bn(params->q);
  Bn qm1 = new_bn();
  BN_copy(qm1.get(), q.get());
  BN_sub_word(qm1.get(), 1);
  std::vector<std::vector<unsigned char>> seeds;
  for (int i = 0; i < 4; ++i) {
    auto kb = random_bytes(20);
    kb[0] |= 0x80;
    seeds.push_back(kb);
  }
  for (int d : {0, 2}) {
    Bn qd = new_bn();
    BN_copy(qd.get(), q.get());
    BN_sub_word(qd.get(), static_cast<BN_ULONG>(d));
    std::vector<unsigned char> kb(20);
    BN_bn2binpad(qd.get(), kb.data(), 20);
    seeds.push_back(kb);
  }
  for (size_t i = 0; i < seeds.size(); ++i) {
    BigPtr kseed(seed_of(seeds[i])), hash(itobig(77));
    Bn kk = new_bn(), r = new_bn();
    BN_mod(kk.get(), to_bn(kseed).get(), qm1.get(), ctx.get());
    BN_add_word(kk.get(), 1);
    if (i == 4) {
      EXPECT_TRUE(BN_is_word(kk.get(), 2));
    }
    if (i == 5) {
      EXPECT_EQ(BN_cmp(kk.get(), qm1.get()), 0);
    }
    BN_mod_exp(r.get(), to_bn(params->g).get(), kk.get(), to_bn(params->p).get(), ctx.get());
    BN_mod(r.get(), r.get(), q.get(), ctx.get());
    DSASig* sig = DSASign(hash, k->privateKey, kseed);
    EXPECT_TRUE(same(sig->r, r.get())) << i;
    freeDSASig(sig);
  }
  DSA_free(d);
  freeEGKeys(k);
  freeEGParams(params);
  EXPECT_EQ(randBytesNeededForDSASign(160), 20);
}

TEST_F(DsaGen, ServerSizeSignaturesVerifyWithThePlainVerifier) {
  auto server = read_json_objects(source_path("tests/peer/keys/server_key.json"));
  auto& s = server[0];
  Bn p = hex(s["p"].c_str()), q = hex(s["q"].c_str()), g = hex(s["g"].c_str());
  EGParams params = {make(p.get()), make(q.get()), make(g.get())};
  EGKeySet* k = genEGKeySet(&params, 512, 160, nullptr);
  for (int i = 0; i < 4; ++i) {
    BigPtr hash, kseed;
    bigRand(20, hash, 1);
    bigRand(20, kseed, 1);
    DSASig* sig = DSASign(hash, k->privateKey, kseed);
    EXPECT_TRUE(bn_dsa_verify(p.get(), q.get(), g.get(), to_bn(k->publicKey->y).get(), to_bn(hash).get(),
                              to_bn(sig->r).get(), to_bn(sig->s).get()));
    freeDSASig(sig);
  }
  freeEGKeys(k);
  freeBignum(params.p);
  freeBignum(params.q);
  freeBignum(params.g);
}

TEST_F(DsaGen, ElGamalSet) {
  // Small generated parameters keep this quick.
  EGKeySet* k = genEGKeySet(nullptr, 256, 96, nullptr);
  ASSERT_NE(k, nullptr);
  Bn p = to_bn(k->publicKey->p), q = to_bn(k->publicKey->q), g = to_bn(k->publicKey->g), t = new_bn();
  EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);
  BN_mod_exp(t.get(), g.get(), q.get(), p.get(), ctx.get());
  EXPECT_TRUE(BN_is_one(t.get()));
  EXPECT_FALSE(BN_is_one(g.get()));

  BigPtr hash(make(random_bn(rng, 3).get()));
  EGSignature* es = EGSign(hash, k->privateKey, nullptr);
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(EGVerify(hash, es, k->publicKey), 1);
  hash->words[0] ^= 1;
  EXPECT_EQ(EGVerify(hash, es, k->publicKey), 0);
  freeEGSig(es);

  BigPtr msg(make(random_bn(rng, 7).get())), cipher, back;
  EGEncrypt(msg, k->publicKey, cipher, nullptr);
  EGDecrypt(cipher, k->privateKey, back);
  EXPECT_EQ(bigCompare(msg, back), 0);

  EGParams pr = {k->publicKey->p, k->publicKey->q, k->publicKey->g};
  EXPECT_EQ(getEGPrime(&pr), k->publicKey->p);
  EXPECT_EQ(getEGAlpha(&pr), k->publicKey->g);
  EXPECT_EQ(randBytesNeededForEGParams(1024, 160), 276);
  freeEGKeys(k);

  // Parameters from a seed are reproducible.
  BigPtr seed(make(random_bn(rng, 20).get()));
  EGParams* a = genEGParams(256, 96, seed);
  EGParams* b = genEGParams(256, 96, seed);
  EXPECT_EQ(bigCompare(a->p, b->p), 0);
  EXPECT_EQ(bigCompare(a->g, b->g), 0);
  freeEGParams(a);
  freeEGParams(b);
}

}  // namespace
