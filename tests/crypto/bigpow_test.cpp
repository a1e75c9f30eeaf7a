// Modular powers against OpenSSL's BN_mod_exp: odd, even and power-of-two
// moduli, the two-base form and the fixed-base tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/bn_oracle.h"

using namespace bntest;

namespace {

struct Pow : testing::Test {
  std::mt19937_64 rng{20};
  Ctx ctx{BN_CTX_new()};

  Bn modexp(const Bn& b, const Bn& e, const Bn& m) {
    Bn r = new_bn();
    BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get());
    return r;
  }
  // Modulus of `words` words: 0 odd, 1 even with an odd part, 2 a power of two.
  Bn modulus(int words, int kind) {
    Bn m = random_bn(rng, words);
    if (kind == 0) BN_set_bit(m.get(), 0);
    if (kind == 1) {
      BN_rshift(m.get(), m.get(), 1 + int(rng() % 40));
      BN_set_bit(m.get(), 0);
      BN_lshift(m.get(), m.get(), 1 + int(rng() % 40));
    }
    if (kind == 2) {
      BN_zero(m.get());
      BN_set_bit(m.get(), 1 + int(rng() % (32 * words)));
    }
    return m;
  }
};

TEST_F(Pow, BigPowMatchesOpenSSLForEveryKindOfModulus) {
  for (int kind = 0; kind < 3; ++kind) {
    for (int w : {1, 2, 3, 5, 8, 16, 17, 24, 32, 33, 64, 65, 100, 200}) {
      int reps = w <= 32 ? 4 : 1;
      for (int rep = 0; rep < reps; ++rep) {
        Bn m = modulus(w, kind);
        // Bases below, equal to and above the modulus; exponents of 1 word up
        // to the modulus' size (shorter for the large ones, to keep it quick).
        Bn b = random_bn(rng, 1 + int(rng() % (w + 2)), rep % 2);
        if (rep == 3) BN_copy(b.get(), m.get());
        Bn e = random_bn(rng, w > 64 ? 2 : 1 + int(rng() % w), rep % 2);
        BigPtr bb(make(b.get())), be(make(e.get())), bm(make(m.get())), r;
        bigPow(bb, be, bm, r);
        EXPECT_EQ(to_hex(r.get()), to_hex(modexp(b, e, m).get())) << "kind " << kind << " words " << w;
        EXPECT_EQ(r->sign, 1);
      }
    }
  }
}

TEST_F(Pow, EdgeCases) {
  struct Case { uint32_t b, e, m, want; } cases[] = {
      {0, 0, 7, 0},      // b = 0 is tested first
      {0, 5, 7, 0},
      {5, 0, 7, 1},
      {3, 5, 10, 3},     // even modulus: split into 2 and 5, joined by CRT
      {7, 3, 7, 0},      // a base equal to the modulus
      {9, 3, 7, 1},      // a base above the modulus
      {3, 4, 16, 1},     // power of two
      {2, 10, 1024, 0},
      {5, 3, 1, 0},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0},
      {2, 0xFFFFFFFF, 0xFFFFFFFB, 0},  // filled in below
  };
  for (auto& c : cases) {
    if (c.m == 0xFFFFFFFB) {
      Bn want = modexp(hex("2"), hex("FFFFFFFF"), hex("FFFFFFFB"));
      c.want = uint32_t(BN_get_word(want.get()));
    }
    BigPtr b(itobig(c.b)), e(itobig(c.e)), m(itobig(c.m)), r;
    bigPow(b, e, m, r);
    EXPECT_EQ(r->words[0], c.want) << c.b << "^" << c.e << " mod " << c.m;
    EXPECT_EQ(r->length, 1);
  }
  // Destination equal to an operand.
  BigPtr b(itobig(3)), e(itobig(200)), m(itobig(1000003));
  bigPow(b, e, m, b);
  EXPECT_EQ(b->words[0], uint32_t(BN_get_word(modexp(hex("3"), hex("C8"), hex("F4243")).get())));
}

TEST_F(Pow, TwoBasePowerMatchesTheProductOfPowers) {
  for (int w : {1, 2, 5, 16, 32, 64}) {
    for (int rep = 0; rep < 3; ++rep) {
      Bn m = modulus(w, rep == 2 ? 1 : 0);
      Bn g1 = random_bn(rng, w), g2 = random_bn(rng, w + 1);
      Bn e1 = random_bn(rng, 1 + int(rng() % w)), e2 = random_bn(rng, 1 + int(rng() % w));
      if (rep == 1) BN_zero(e2.get());  // one exponent 0: the other's power alone
      Bn want = new_bn();
      BN_mod_mul(want.get(), modexp(g1, e1, m).get(), modexp(g2, e2, m).get(), m.get(), ctx.get());
      BigPtr b1(make(g1.get())), b2(make(g2.get())), x1(make(e1.get())), x2(make(e2.get())),
          bm(make(m.get())), r;
      double_bigPow(b1, b2, x1, x2, bm, r);
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << w << " rep " << rep;
    }
  }
  BigPtr g(itobig(3)), m(itobig(101)), r;
  double_bigPow(g, g, zero, zero, m, r);
  EXPECT_EQ(r->words[0], 1u);
}

TEST_F(Pow, FixedBaseTables) {
  for (int w : {1, 3, 16, 24, 32}) {
    Bn m = modulus(w, 0), g = random_bn(rng, w), h = random_bn(rng, w);
    BN_nnmod(g.get(), g.get(), m.get(), ctx.get());
    BigPtr bg(make(g.get())), bh(make(h.get())), bm(make(m.get())), r;
    BignumTable* tg = g16_bigpow(bg, bm, 8 * w);
    BignumTable* th = g16_bigpow(bh, bm, 8 * w);
    ASSERT_EQ(tg->length, 8 * w);
    // Entry i is g^(16^i) R mod m, R = 2^(32 w): the Montgomery form.
    for (int i : {0, 1, 8 * w - 1}) {
      Bn e = new_bn(), want = new_bn(), r_mod = new_bn();
      BN_set_bit(e.get(), 4 * i);
      BN_set_bit(r_mod.get(), 32 * w);
      BN_mod_mul(want.get(), modexp(g, e, m).get(), r_mod.get(), m.get(), ctx.get());
      EXPECT_TRUE(same(tg->t[i], want.get())) << w << " entry " << i;
    }
    for (int e_words : {1, w}) {
      Bn e1 = random_bn(rng, e_words, 1), e2 = random_bn(rng, e_words);
      BigPtr x1(make(e1.get())), x2(make(e2.get()));
      brickell_bigpow(tg, x1, bm, r);
      EXPECT_EQ(to_hex(r.get()), to_hex(modexp(g, e1, m).get())) << w;
      Bn want = new_bn();
      BN_mod_mul(want.get(), modexp(g, e1, m).get(), modexp(h, e2, m).get(), m.get(), ctx.get());
      double_brickell_bigpow(tg, th, x1, x2, bm, r);
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << w;
    }
    brickell_bigpow(tg, zero, bm, r);
    EXPECT_EQ(to_hex(r.get()), to_hex(modexp(g, hex("0"), m).get()));
    freeTable(tg);
    freeTable(th);
  }
}

TEST_F(Pow, ExponentsLongerThanTheTableEndTheProcess) {
  BigPtr m(itobig(1000003)), g(itobig(2)), e(make(random_bn(rng, 2).get())), r;
  BignumTable* t = g16_bigpow(g, m, 8);
  EXPECT_EXIT(brickell_bigpow(t, e, m, r), testing::ExitedWithCode(1), "buildCoeffTable: exponent too long\\.");
  EXPECT_EXIT(double_brickell_bigpow(t, t, e, one, m, r), testing::ExitedWithCode(1),
              "buildCoeffTable: exponent1 too long\\.");
  EXPECT_EXIT(double_brickell_bigpow(t, t, one, e, m, r), testing::ExitedWithCode(1),
              "buildCoeffTable: exponent2 too long\\.");
  freeTable(t);
}

// The mulx/adcx/adox products against the portable ones and OpenSSL on
// many odd moduli worked in 64-bit limbs (an even number of words: 1 to 40
// limbs, so every remainder of the four-limb steps), with carry-heavy
// patterns (words of all ones, 0 and 1) in moduli, bases and exponents: the
// single power, the two-base power and the fixed-base tables.
TEST_F(Pow, AdxProductsMatchPortableAndOpenSSL) {
  if (!zel::bigpow_use_adx(true)) GTEST_SKIP() << "this CPU has no BMI2 and ADX";
  for (int rep = 0; rep < 60; ++rep) {
    const int w = 2 * (1 + rep % 40), pattern = rep % 3;
    Bn m = random_bn(rng, w, pattern);
    BN_set_bit(m.get(), 0);
    Bn b = random_bn(rng, 1 + int(rng() % w), (rep / 3) % 3);
    Bn e = random_bn(rng, 1 + int(rng() % std::min(w, 16)), rep % 2);
    Bn g2 = random_bn(rng, w, 1), e2 = random_bn(rng, 1 + int(rng() % std::min(w, 8)));
    BN_nnmod(b.get(), b.get(), m.get(), ctx.get());
    BigPtr bb(make(b.get())), be(make(e.get())), bm(make(m.get())), bg2(make(g2.get())), be2(make(e2.get()));
    Bn want2 = new_bn();
    BN_mod_mul(want2.get(), modexp(b, e, m).get(), modexp(g2, e2, m).get(), m.get(), ctx.get());
    const std::string want = to_hex(modexp(b, e, m).get());
    for (bool adx : {true, false}) {
      zel::bigpow_use_adx(adx);
      BigPtr r, r2, r3;
      bigPow(bb, be, bm, r);
      EXPECT_EQ(to_hex(r.get()), want) << "words " << w << " adx " << adx;
      double_bigPow(bb, bg2, be, be2, bm, r2);
      EXPECT_EQ(to_hex(r2.get()), to_hex(want2.get())) << "words " << w << " adx " << adx;
      if (rep % 5 == 0) {
        BignumTable* t = g16_bigpow(bb, bm, 8 * be->length);
        brickell_bigpow(t, be, bm, r3);
        EXPECT_EQ(to_hex(r3.get()), want) << "words " << w << " adx " << adx;
        freeTable(t);
      }
    }
  }
  zel::bigpow_use_adx(true);
}

}  // namespace
