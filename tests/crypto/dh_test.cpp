// Diffie-Hellman over the first Oakley group.
#include "crypto/dh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/bn_oracle.h"
#include "crypto/random.h"

using namespace bntest;

namespace {

// The prime p as 192 hexadecimal digits, so 768 bits with the top bit set; q is half of it and has
// 767.
const char* kOakley1 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620"
    "FFFFFFFFFFFFFFFF";

// The set is built once for the suite and shared by its tests, so none of them may change or free
// it. ctx and rng are made anew for each test, so the random numbers start again from seed 40
// whichever tests run.
struct Dh : testing::Test {
  static DiffieHellmanSet* set;
  static void SetUpTestSuite() { set = InitDiffieHellmanSet(bigBits(&g1q), &g1p, &g1q, &g1a); }
  static void TearDownTestSuite() { freeDiffieHellmanSet(set); }
  Ctx ctx{BN_CTX_new()};
  std::mt19937_64 rng{40};
};
DiffieHellmanSet* Dh::set = nullptr;

TEST_F(Dh, TheGroupIsTheOakleyGroup) {
  Bn p = hex(kOakley1), q = new_bn();
  EXPECT_TRUE(same(&g1p, p.get()));
  // p is odd, so the shift drops the low 1 bit and gives (p - 1) / 2 exactly.
  BN_rshift1(q.get(), p.get());
  EXPECT_TRUE(same(&g1q, q.get()));
  EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(g1a.words[0], 2u);
  EXPECT_EQ(bigBits(&g1q), 767);
  EXPECT_EQ(set->bits, 767);
  EXPECT_EQ(set->table->length, 192);
  // bits 0 takes bigBits(p) - 1.
  DiffieHellmanSet* s0 = InitDiffieHellmanSet(0, &g1p, &g1q, &g1a);
  EXPECT_EQ(s0->bits, 767);
  freeDiffieHellmanSet(s0);
}

TEST_F(Dh, ClientHalfIsTwoToTheExponent) {
  Bn p = hex(kOakley1);
  // 24 words is the longest exponent tried here; 25 words end the process, as the death test
  // shows.
  for (int words : {1, 5, 23, 24}) {
    Bn x = random_bn(rng, words);
    BigPtr bx(make(x.get())), out;
    DiffieHellmanInit(set, bx, out, nullptr);
    Bn want = new_bn();
    BN_mod_exp(want.get(), hex("2").get(), x.get(), p.get(), ctx.get());
    EXPECT_TRUE(same(out, want.get())) << words;
    EXPECT_TRUE(same(bx, x.get()));  // a non-zero x is used as given
  }
}

TEST_F(Dh, AZeroExponentIsDrawnOrSeeded) {
  // Without a seed: bits/8 = 95 fresh bytes.
  BigPtr x, out;
  DiffieHellmanInit(set, x, out, nullptr);
  // 95 bytes hold at most 760 bits. The lower limit leaves room for leading zero bits: a uniform
  // draw has 700 bits or fewer with a chance of 2^-60.
  EXPECT_LE(bigBits(x), 760);
  EXPECT_GT(bigBits(x), 700);
  Bn want = new_bn();
  BN_mod_exp(want.get(), hex("2").get(), to_bn(x).get(), hex(kOakley1).get(), ctx.get());
  EXPECT_TRUE(same(out, want.get()));

  // With a seed: x becomes a copy of it.
  BigPtr seed(make(random_bn(rng, 10).get())), x2;
  DiffieHellmanInit(set, x2, out, seed);
  EXPECT_EQ(bigCompare(x2, seed), 0);
}

TEST_F(Dh, GivenExponentsDrawNoRandomBytes) {
  unsigned char secret[64] = {1}, seedb[64] = {2}, c1[20] = {3}, c2[20] = {4};
  unsigned char first[32], after[32];
  zel::prf_pool_set_for_test(secret, seedb, c1, c2);
  PRFbytes(first, sizeof first);
  // Loading the same pool state again makes PRFbytes repeat the first 32 bytes, provided
  // DiffieHellmanInit took nothing in between.
  zel::prf_pool_set_for_test(secret, seedb, c1, c2);
  BigPtr x(itobig(12345)), out;
  DiffieHellmanInit(set, x, out, nullptr);
  PRFbytes(after, sizeof after);
  EXPECT_EQ(0, memcmp(first, after, sizeof first));
}

TEST_F(Dh, BothSidesAgree) {
  for (int i = 0; i < 3; ++i) {
    BigPtr x, y, gx, gy, s1, s2;
    // x and y start at zero, so each call draws an exponent and leaves it there for
    // DiffieHellmanGenKey.
    DiffieHellmanInit(set, x, gx, nullptr);
    DiffieHellmanInit(set, y, gy, nullptr);
    EXPECT_EQ(DiffieHellmanGenKey(set, gy, x, s1), 1);
    EXPECT_EQ(DiffieHellmanGenKey(set, gx, y, s2), 1);
    EXPECT_EQ(bigCompare(s1, s2), 0);
    // Rules out agreement on 0 or 1, which the comparison alone would accept.
    EXPECT_GT(bigBits(s1), 1);
  }
}

TEST_F(Dh, PeerValuesOutsideTheGroupAreRefused) {
  Bn p = hex(kOakley1);
  BigPtr x(itobig(0x1234567)), out;
  auto value = [&](const char* what) -> Bn {
    Bn v = new_bn();
    std::string w = what;
    if (w == "0") BN_zero(v.get());
    else if (w == "1") BN_one(v.get());
    else if (w == "p-1") BN_sub(v.get(), p.get(), BN_value_one());
    else if (w == "p") BN_copy(v.get(), p.get());
    else if (w == "p+1") BN_add(v.get(), p.get(), BN_value_one());
    else if (w == "2p") BN_lshift1(v.get(), p.get());
    else if (w == "huge") v = random_bn(rng, 300);
    else if (w == "2") BN_set_word(v.get(), 2);
    else if (w == "p-2") { BN_copy(v.get(), p.get()); BN_sub_word(v.get(), 2); }
    return v;
  };
  // With 0, 1 or p - 1 the secret could only be 0, 1 or p - 1, whatever x is. The remaining values
  // are not below p.
  for (const char* bad : {"0", "1", "p-1", "p", "p+1", "2p", "huge"}) {
    BigPtr theirs(make(value(bad).get()));
    // Starting from 77 shows that the refusal itself writes zero to out.
    reset_big(out, 77);
    EXPECT_EQ(DiffieHellmanGenKey(set, theirs, x, out), 0) << bad;
    EXPECT_EQ(bigCompare(out, zero), 0) << bad;
  }
  // The magnitude 5 lies between the accepted values below, so only the sign can cause this
  // refusal.
  BigPtr neg(itobig(5));
  neg->sign = -1;
  EXPECT_EQ(DiffieHellmanGenKey(set, neg, x, out), 0);
  for (const char* good : {"2", "p-2"}) {
    Bn v = value(good), want = new_bn();
    BigPtr theirs(make(v.get()));
    EXPECT_EQ(DiffieHellmanGenKey(set, theirs, x, out), 1) << good;
    BN_mod_exp(want.get(), v.get(), to_bn(x).get(), p.get(), ctx.get());
    EXPECT_TRUE(same(out, want.get())) << good;
  }
}

TEST_F(Dh, SeedSizes) {
  // 767 / 8 is rounded up here, one byte more than the 95 that a fresh exponent takes.
  EXPECT_EQ(randBytesNeededForDHInit(767), 96);
  EXPECT_EQ(randBytesNeededForDHSet(1024, 160), 276);
}

TEST(DhDeathTest, ExponentLongerThanTheTableEndsTheProcess) {
  DiffieHellmanSet* set = InitDiffieHellmanSet(767, &g1p, &g1q, &g1a);
  std::mt19937_64 rng(41);
  BigPtr x(make(random_bn(rng, 25).get())), out;
  // The statement runs in a child process, so the exit does not stop the test and the parent still
  // frees its set.
  EXPECT_EXIT(DiffieHellmanInit(set, x, out, nullptr), testing::ExitedWithCode(1),
              "buildCoeffTable: exponent too long\\.");
  freeDiffieHellmanSet(set);
}

}  // namespace
