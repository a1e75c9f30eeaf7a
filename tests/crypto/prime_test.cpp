// Probable primes: the trial-division table, Miller-Rabin against OpenSSL's
// primality check, and the prime searches.
#include <gtest/gtest.h>

#include <random>

#include "crypto/bigarith.h"
#include "crypto/bn_oracle.h"
#include "crypto/dsatables.h"

using namespace bntest;

namespace {

TEST(Prime, SmallNumbersAndTheTable) {
  // The table starts at 3 and leaves out 2; the 53 odd primes up to 251 fill it.
  EXPECT_EQ(__primes_first_53_primes[0], 3u);
  EXPECT_EQ(__primes_first_53_primes[52], 251u);
  struct Case { uint32_t n; int prime; } cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 0}, {9, 0}, {251, 1}, {253, 0}, {257, 1}, {65537, 1},
      {561, 0}, {1105, 0}, {41041, 0}, {825265, 0}, {2147483647, 1}, {4294967291u, 1}, {4294967295u, 0},
      {62745, 0}, {63973, 0},  // Carmichael numbers pass a Fermat test, not Miller-Rabin
  };
  for (const auto& c : cases) {
    // 253 = 11 * 23 has factors in the table, 257 is the first prime above it, and 4294967291 is
    // the largest prime below 2^32.
    BigPtr n(itobig(c.n));
    EXPECT_EQ(primeTest(n), c.prime) << c.n;
  }
}

TEST(Prime, AgreesWithOpenSSLOnLargeNumbers) {
  std::mt19937_64 rng(60);
  Ctx ctx(BN_CTX_new());
  int primes = 0;
  for (int i = 0; i < 400; ++i) {
    Bn n = random_bn(rng, 1 + int(rng() % 8));
    BN_set_bit(n.get(), 0);
    BigPtr b(make(n.get()));
    int want = BN_check_prime(n.get(), ctx.get(), nullptr);
    EXPECT_EQ(primeTest(b), want) << to_hex(n.get());
    primes += want;
  }
  // Guards against a run in which nearly all numbers were composite and agreement would prove
  // little.
  EXPECT_GT(primes, 5);
  // The table's primes, and products of two of them.
  EGParams* e = lookupDSAParamsInTable("params_x1", 4, nullptr, nullptr);
  EXPECT_EQ(primeTest(e->p), 1);
  EXPECT_EQ(primeTest(e->q), 1);
  BigPtr pq;
  // Neither factor is small, so trial division finds nothing and Miller-Rabin has to reject the
  // product.
  bigMultiply(e->p, e->q, pq);
  EXPECT_EQ(primeTest(pq), 0);
  freeEGParams(e);
}

TEST(Prime, Searches) {
  Ctx ctx(BN_CTX_new());
  for (int bits : {2, 8, 31, 32, 33, 64, 100, 256}) {
    BigPtr p;
    getPrime(bits, p, nullptr);
    Bn b = to_bn(p);
    EXPECT_EQ(BN_check_prime(b.get(), ctx.get(), nullptr), 1) << bits;
    EXPECT_GE(BN_num_bits(b.get()), bits) << bits;
    // One bit more is allowed because a search that goes upward can cross the next power of two.
    EXPECT_LE(BN_num_bits(b.get()), bits + 1) << bits;
  }
  // From a seed: reproducible, and the first prime upward from the start.
  BigPtr seed(itobig(1000)), p1, p2;
  getPrime(10, p1, seed);
  getPrime(10, p2, seed);
  // From 1000 upward the odd candidates fail until 1009: for example 1001 = 7 * 11 * 13, 1003 = 17
  // * 59 and 1007 = 19 * 53.
  EXPECT_EQ(p1->words[0], 1009u);
  EXPECT_EQ(bigCompare(p1, p2), 0);

  BigPtr p, q;
  genStrongPrimeSet(512, p, 160, q, 0, nullptr);
  Bn bp = to_bn(p), bq = to_bn(q), rem = new_bn(), pm1 = new_bn();
  EXPECT_EQ(BN_check_prime(bp.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(bq.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_num_bits(bq.get()), 160);
  EXPECT_EQ(BN_num_bits(bp.get()), 512);
  BN_sub(pm1.get(), bp.get(), BN_value_one());
  BN_mod(rem.get(), pm1.get(), bq.get(), ctx.get());
  // The two primes belong together: q must divide p - 1.
  EXPECT_TRUE(BN_is_zero(rem.get()));

  BigPtr sp;
  genStrongPrime(256, sp, nullptr);
  EXPECT_EQ(BN_check_prime(to_bn(sp).get(), ctx.get(), nullptr), 1);

  BigPtr g;
  getPrimitiveElement(g, p, q, nullptr);
  Bn e = new_bn(), t = new_bn();
  BN_div(e.get(), nullptr, pm1.get(), bq.get(), ctx.get());
  BN_mod_exp(t.get(), to_bn(g).get(), e.get(), bp.get(), ctx.get());
  // A primitive element g cannot give 1 when raised to (p - 1) / q; a result of 1 would mean that
  // its order divides that smaller exponent.
  EXPECT_FALSE(BN_is_one(t.get()));

  // Kind 0 needs bytes for both primes, 1024 / 8 + 160 / 8 = 148, kind 1 only the 128 for p; 1023
  // bits round up to 128 bytes.
  EXPECT_EQ(randBytesNeededForPrime(1024, 160, 0), 148);
  EXPECT_EQ(randBytesNeededForPrime(1024, 160, 1), 128);
  EXPECT_EQ(randBytesNeededForRoot(1023), 128);
}

TEST(Prime, GordonKindIsOnlyAWarning) {
  BigPtr p, q;
  testing::internal::CaptureStderr();
  genStrongPrimeSet(512, p, 160, q, 1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: genGordonPrimeSet: not available\n\n");
  // Kind 1 leaves p at zero after the warning, and the unknown kind 7 below does the same.
  EXPECT_EQ(bigCompare(p, zero), 0);
  genStrongPrimeSet(512, p, 160, q, 7, nullptr);
  EXPECT_EQ(bigCompare(p, zero), 0);
}

TEST(Prime, ZeroAttemptsLeaveTrialDivisionAlone) {
  // The attempt count is global, so it is put back for the tests that follow, and the last check
  // here needs it too.
  int saved = primeTestAttempts;
  setPrimeTestAttempts(0);
  BigPtr n(itobig(257 * 263));  // no factor in the table
  EXPECT_EQ(primeTest(n), 1);
  setPrimeTestAttempts(saved);
  EXPECT_EQ(primeTest(n), 0);
}

}  // namespace
