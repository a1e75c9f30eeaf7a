// P_hash and the PRF against a model of the peer's PRF over OpenSSL.
#include <gtest/gtest.h>

#include <random>

#include "crypto/models.h"
#include "crypto/oracle.h"
#include "crypto/prf.h"

namespace {

using oracle::Bytes;

Bytes rnd(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

Bytes prf(const Bytes& secret, const Bytes& seed, size_t n, int flags) {
  Bytes out(n + 1, 0xEE);
  EXPECT_EQ(PRF(secret.data(), int(secret.size()), seed.data(), int(seed.size()), out.data(), int(n), flags, nullptr,
                nullptr),
            0);
  EXPECT_EQ(out[n], 0xEE) << "wrote past outLen";
  out.resize(n);
  return out;
}

// Secrets even and odd (the halves share the middle byte), the master key's
// 96-byte pre-master with its 77-byte seed, the subkeys' 12-byte seed, and
// output lengths that end inside a block.
TEST(Prf, MatchesModel) {
  std::mt19937 rng(2026);
  struct Row {
    size_t secret, seed, out;
  } rows[] = {{96, 77, 48}, {48, 12, 32}, {47, 12, 36}, {1, 5, 20}, {130, 64, 100}, {33, 70, 1}, {48, 12, 0}};
  for (auto& r : rows) {
    Bytes secret = rnd(rng, r.secret), seed = rnd(rng, r.seed);
    for (bool compat : {false, true}) {
      EXPECT_EQ(prf(secret, seed, r.out, compat ? PRF_SHA1_COMPAT : 0), model::prf(secret, seed, r.out, compat))
          << r.secret << "/" << r.seed << "/" << r.out << " compat " << compat;
    }
  }
}

// The master key's shape departs from standard SHA-1 in the SHA-1 half; the
// 12-byte seed does not reach the compatible update's departure.
TEST(Prf, CompatibleFlagMattersOnlyForLongSeeds) {
  std::mt19937 rng(5);
  Bytes pre = rnd(rng, 96), longSeed = rnd(rng, 77), shortSeed = rnd(rng, 12);
  EXPECT_NE(prf(pre, longSeed, 48, PRF_SHA1_COMPAT), prf(pre, longSeed, 48, 0));
  EXPECT_EQ(prf(pre, shortSeed, 48, PRF_SHA1_COMPAT), prf(pre, shortSeed, 48, 0));
}

// P_hash over MD5 is P_MD5 as OpenSSL's TLS1-PRF computes it.
TEST(PHash, Md5IsTlsPrfMd5) {
  std::mt19937 rng(8);
  for (size_t n : {1, 15, 16, 17, 80}) {
    Bytes secret = rnd(rng, 32), seed = rnd(rng, 64), out(n);
    P_hash(5, secret.data(), 32, seed.data(), 64, out.data(), int(n), nullptr);
    EXPECT_EQ(out, oracle::tls1PrfMd5(secret, seed, n)) << n;
  }
}

// Chain out keeps the chaining value of the last block produced, so a second
// run that starts from it repeats that block first (the random pool's refill
// depends on this); XOR mode folds into what out holds.
TEST(PHash, ChainAndXorFlags) {
  std::mt19937 rng(9);
  Bytes secret = rnd(rng, 32), seed = rnd(rng, 64);
  for (int code : {5, 1}) {
    const size_t hlen = code == 5 ? 16 : 20;
    Bytes chain(20, 0), first(80), second(80);
    P_hash(code | PHASH_CHAIN_OUT, secret.data(), 32, seed.data(), 64, first.data(), 80, chain.data());
    Bytes plain(80);
    P_hash(code, secret.data(), 32, seed.data(), 64, plain.data(), 80, nullptr);
    EXPECT_EQ(first, plain);
    P_hash(code | PHASH_CHAIN_IN | PHASH_CHAIN_OUT, secret.data(), 32, seed.data(), 64, second.data(), 80,
           chain.data());
    size_t lastBlock = (80 / hlen - 1) * hlen;
    EXPECT_TRUE(std::equal(second.begin(), second.begin() + long(hlen), first.begin() + long(lastBlock))) << code;

    Bytes x = rnd(rng, 80), y = x;
    P_hash(code | PHASH_XOR, secret.data(), 32, seed.data(), 64, y.data(), 80, nullptr);
    for (size_t k = 0; k < 80; ++k) ASSERT_EQ(uint8_t(x[k] ^ plain[k]), y[k]);

    // outLen 0 writes nothing but still computes A: the chain receives A1.
    Bytes c0(20, 0), untouched(4, 0x77), want(20, 0);
    P_hash(code | PHASH_CHAIN_OUT, secret.data(), 32, seed.data(), 64, untouched.data(), 0, c0.data());
    EXPECT_EQ(untouched, Bytes(4, 0x77));
    Bytes a1 = code == 5 ? oracle::hmac("MD5", secret, seed) : model::hmacSha1Bad(secret, {seed}, false);
    std::copy(a1.begin(), a1.end(), want.begin());
    EXPECT_EQ(c0, want);
  }
}

}  // namespace
