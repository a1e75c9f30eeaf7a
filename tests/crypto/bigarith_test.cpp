// Addition, subtraction, shifts, logic, multiplication and division, checked
// against OpenSSL's BN over 1 to 200 words.
#include "crypto/bigarith.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "crypto/bn_oracle.h"

using namespace bntest;

namespace {

// Sizes of the differential runs: every size up to 20, then a spread to 200.
std::vector<int> sizes() {
  std::vector<int> s;
  for (int i = 1; i <= 20; ++i) s.push_back(i);
  // Most of these sit on or beside multiples of 32 words, such as 31 to 33 and 127 to 129, where a
  // length test that is off by one would show.
  for (int i : {31, 32, 33, 63, 64, 65, 66, 70, 96, 100, 127, 128, 129, 150, 191, 200}) s.push_back(i);
  return s;
}

// The sign is drawn after the magnitude from the same generator, so adding or moving a draw
// changes the operands that follow it under a fixed seed. BN_set_negative leaves a zero
// non-negative.
Bn signed_random(std::mt19937_64& rng, int words, int pattern) {
  Bn x = random_bn(rng, words, pattern);
  if (rng() % 2) BN_set_negative(x.get(), 1);
  return x;
}

TEST(BigArith, SignedAddSubtractMatchOpenSSL) {
  std::mt19937_64 rng(10);
  for (int w : sizes()) {
    for (int rep = 0; rep < 4; ++rep) {
      // Odd rounds use equal lengths; even rounds pair w with a random 1 to 200 words, so that
      // either operand can be the longer one.
      int w2 = rep % 2 ? w : 1 + int(rng() % 200);
      Bn a = signed_random(rng, w, rep % 3), b = signed_random(rng, w2, rep % 3);
      // BN_copy takes the sign too, so in this round a - b is exactly 0 and a + b is 2a. The round
      // is odd, hence w2 already equals w.
      if (rep == 3) BN_copy(b.get(), a.get());  // equal magnitudes
      BigPtr x(make(a.get())), y(make(b.get())), r;
      Bn want = new_bn();

      bigAdd(x, y, r);
      BN_add(want.get(), a.get(), b.get());
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << w << "+" << w2;
      bigSubtract(x, y, r);
      BN_sub(want.get(), a.get(), b.get());
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << w << "-" << w2;

      // In place: out is the first operand.
      BigPtr z;
      // The work is done on a copy, because x and y are needed again by the checks below.
      bigCopy(x, z);
      bigAdd(z, y, z);
      BN_add(want.get(), a.get(), b.get());
      EXPECT_EQ(to_hex(z.get()), to_hex(want.get()));
      // Now the output is the second operand: z starts as b and ends as a - b. A subtraction that
      // stored result words before reading that position of the subtrahend would fail here.
      bigCopy(y, z);
      bigSubtract(x, z, z);
      BN_sub(want.get(), a.get(), b.get());
      EXPECT_EQ(to_hex(z.get()), to_hex(want.get()));
    }
  }
}

// The sign rules of the signed operations, including the -1 sign that a sum
// of equal and opposite magnitudes leaves on zero.
TEST(BigArith, SignRules) {
  struct Case { int a, b, sum, diff; } cases[] = {
      {7, 5, 12, 2}, {5, 7, 12, -2}, {7, -5, 2, 12}, {-7, 5, -2, -12},
      {-7, -5, -12, -2}, {-5, -7, -12, 2}, {5, -7, -2, 12}, {0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // itobig takes an unsigned magnitude, so the sign is set separately below.
    BigPtr a(itobig(uint32_t(std::abs(c.a)))), b(itobig(uint32_t(std::abs(c.b)))), r;
    a->sign = c.a < 0 ? -1 : 1;
    b->sign = c.b < 0 ? -1 : 1;
    bigAdd(a, b, r);
    // The results fit in one word, so magnitude times sign gives the signed value: for 5 - 7 the
    // word is 2 and the sign -1, which makes -2. A zero passes with either sign, so the sign left
    // on zero is checked on its own after the loop.
    EXPECT_EQ(int(r->words[0]) * r->sign, c.sum) << c.a << "+" << c.b;
    bigSubtract(a, b, r);
    EXPECT_EQ(int(r->words[0]) * r->sign, c.diff) << c.a << "-" << c.b;
  }
  BigPtr a(itobig(5)), b(itobig(5)), r;
  b->sign = -1;
  bigAdd(a, b, r);
  EXPECT_EQ(r->words[0], 0u);
  EXPECT_EQ(r->sign, -1);
  // bigCompare looks at magnitudes only, so a zero with sign -1 still equals zero. Code that tests
  // only the sign field would take this value for a negative number.
  EXPECT_EQ(bigCompare(r, zero), 0);

  // bigaddition: magnitudes, the sign of the longer operand (of a when equal).
  BigPtr big(itobig(0));
  big->sign = -1;
  bigLeftShift(one, 40, big);
  // The sign is set again after the shift, so that the operand is negative whatever sign the shift
  // gave its output.
  big->sign = -1;
  // 2^40 takes two words against one for a, so the sign comes from the second operand.
  bigaddition(a, big, r);
  EXPECT_EQ(r->sign, -1);
  // Equal lengths take the sign of the first operand, here b with -1. The magnitudes are added
  // although the signs differ, so 5 and -5 give 10 and not 0; choosing between adding and
  // subtracting is up to the caller.
  bigaddition(b, a, r);
  EXPECT_EQ(r->sign, -1);
  EXPECT_EQ(r->words[0], 10u);
}

TEST(BigArith, ShiftsAndLogicMatchOpenSSL) {
  std::mt19937_64 rng(11);
  for (int w : sizes()) {
    Bn a = random_bn(rng, w, int(rng() % 3)), b = random_bn(rng, 1 + int(rng() % 200), 0);
    BigPtr x(make(a.get())), y(make(b.get())), r;
    Bn want = new_bn();
    // The counts cover no shift, shifts inside a word, whole words and mixtures of both. The
    // random count goes up to 6999, beyond the 6400 bits of the largest operand, so a right shift
    // can also clear the number.
    for (int bits : {0, 1, 31, 32, 33, 64, 95, int(rng() % 7000)}) {
      bigLeftShift(x, bits, r);
      BN_lshift(want.get(), a.get(), bits);
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << w << "<<" << bits;
      bigRightShift(x, bits, r);
      BN_rshift(want.get(), a.get(), bits);
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << w << ">>" << bits;
      BigPtr z;
      bigCopy(x, z);
      // Left before right loses nothing, because the left shift grows the number; the other order
      // would drop the low bits. Both calls use z as input and output.
      bigLeftShift(z, bits, z);
      bigRightShift(z, bits, z);
      EXPECT_EQ(bigCompare(z, x), 0);
    }
    // Word-wise logic against byte-wise logic on little-endian images.
    int n = 4 * std::max(x->length, y->length);
    // n covers the longer operand, and the padded exports fill the shorter one with zero bytes.
    // The expected XOR and OR therefore carry the upper words of the longer operand over
    // unchanged.
    std::vector<unsigned char> la(n), lb(n), lx(n), lo(n);
    BN_bn2lebinpad(a.get(), la.data(), n);
    BN_bn2lebinpad(b.get(), lb.data(), n);
    for (int i = 0; i < n; ++i) { lx[i] = la[i] ^ lb[i]; lo[i] = la[i] | lb[i]; }
    bigXor(x, y, r);
    EXPECT_TRUE(same(r, Bn(BN_lebin2bn(lx.data(), n, nullptr)).get()));
    bigOr(x, y, r);
    EXPECT_TRUE(same(r, Bn(BN_lebin2bn(lo.data(), n, nullptr)).get()));
  }
  // bigAnd covers the shorter length only and is not trimmed.
  BigPtr a2(make(hex("FFFF0000F0FFFFFF00000001").get())), b2(make(hex("0F000000000000F1").get())), r2;
  // Word 1 is F0FFFFFF & 0F000000 = 0 and word 0 is 00000001 & 000000F1 = 1. The third word of a2
  // is dropped and the zero on top stays, so a caller that relies on a trimmed length has to trim
  // the result.
  bigAnd(a2, b2, r2);
  EXPECT_EQ(r2->length, 2);
  EXPECT_EQ(r2->words[1], 0u);
  EXPECT_EQ(r2->words[0], 1u);

  // A negative number shifted out completely is 0; in place the sign is +1.
  BigPtr m(itobig(9));
  m->sign = -1;
  bigRightShift(m, 40, m);
  EXPECT_EQ(m->words[0], 0u);
  EXPECT_EQ(m->sign, 1);
}

TEST(BigArith, MultiplyMatchesOpenSSLOnEveryPath) {
  std::mt19937_64 rng(12);
  Ctx ctx(BN_CTX_new());
  std::vector<std::pair<int, int>> shapes;
  for (int w : sizes()) shapes.push_back({w, w});
  // Karatsuba with rows above c, lopsided shapes that fall back to lbigmult.
  for (auto s : std::vector<std::pair<int, int>>{{70, 40}, {70, 70}, {65, 97}, {130, 200}, {200, 133},
                                                  {200, 132}, {128, 128}, {255, 255}, {1, 200}, {99, 66}})
    shapes.push_back(s);
  for (auto [la, lb] : shapes) {
    for (int pattern = 0; pattern < 3; ++pattern) {
      Bn a = signed_random(rng, la, pattern), b = signed_random(rng, lb, pattern);
      BigPtr x(make(a.get())), y(make(b.get())), r;
      Bn want = new_bn();
      bigMultiply(x, y, r);
      BN_mul(want.get(), a.get(), b.get(), ctx.get());
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << la << "x" << lb << " pattern " << pattern;
      // Squares take their own path.
      bigMultiply(x, x, r);
      BN_sqr(want.get(), a.get(), ctx.get());
      EXPECT_EQ(to_hex(r.get()), to_hex(want.get())) << la << "^2 pattern " << pattern;
      // The operand is negative in about half of the runs, so this shows that the square does not
      // inherit its sign.
      EXPECT_EQ(r->sign, 1);
      // Only the first length is tested, so the shape {1, 200} also goes to lbigmult directly,
      // with a 200-word second operand.
      if (la < 65) {
        lbigmult(x, y, r);
        BN_mul(want.get(), a.get(), b.get(), ctx.get());
        EXPECT_EQ(to_hex(r.get()), to_hex(want.get()));
      }
    }
  }
  // The word-level helpers.
  // All ones: (2^96 - 1) + (2^96 - 1)(2^32 - 1) = 2^128 - 2^32.
  std::vector<uint32_t> d(3, 0xFFFFFFFF), s(3, 0xFFFFFFFF);
  // LMULT adds the source times the word into d and returns the word that runs over. 2^128 - 2^32
  // is FFFFFFFF FFFFFFFF FFFFFFFF 00000000: the top word is returned and the lower three stay in
  // d, lowest first.
  EXPECT_EQ(LMULT(d.data(), 0xFFFFFFFF, s.data(), 3), 0xFFFFFFFFu);
  EXPECT_EQ(d, (std::vector<uint32_t>{0, 0xFFFFFFFF, 0xFFFFFFFF}));
  BigPtr acc(itobig(1));
  BigPtr a3(make(random_bn(rng, 3).get()));
  // The last argument is an offset in words, so 2 means a factor of 2^64. The accumulator starts
  // with one word and has to grow: three words times one word, moved up by two, can need six.
  Ulong_bigmult(a3, 0xFFFFFFFF, acc, 2);  // acc = 1 + a3 * w * 2^64
  Bn want = new_bn(), tmp = new_bn();
  BN_copy(tmp.get(), to_bn(a3).get());
  BN_mul_word(tmp.get(), 0xFFFFFFFF);
  BN_lshift(tmp.get(), tmp.get(), 64);
  BN_add_word(tmp.get(), 1);
  EXPECT_EQ(to_hex(acc.get()), to_hex(tmp.get()));
}

TEST(BigArith, DivisionMatchesOpenSSL) {
  std::mt19937_64 rng(13);
  Ctx ctx(BN_CTX_new());
  // Compares one division with BN_div in both forms: bigDivide must give quotient and remainder,
  // and bigMod the same remainder, also when its output is one of its inputs.
  auto check = [&](const Bn& a, const Bn& b, const char* what) {
    BigPtr x(make(a.get())), y(make(b.get())), q, r, m;
    Bn wq = new_bn(), wr = new_bn();
    BN_div(wq.get(), wr.get(), a.get(), b.get(), ctx.get());
    bigDivide(x, y, q, r);
    EXPECT_EQ(to_hex(q.get()), to_hex(wq.get())) << what;
    EXPECT_EQ(to_hex(r.get()), to_hex(wr.get())) << what;
    bigMod(x, y, m);
    EXPECT_EQ(to_hex(m.get()), to_hex(wr.get())) << what;
    // In place: out is the dividend, then the modulus.
    BigPtr z;
    bigCopy(x, z);
    bigMod(z, y, z);
    EXPECT_EQ(bigCompare(z, m), 0) << what;
    bigCopy(y, z);
    bigMod(x, z, z);
    EXPECT_EQ(bigCompare(z, m), 0) << what;
  };
  for (int la : sizes()) {
    // With la + 1 words the divisor can exceed the dividend; the quotient is then 0 and the
    // remainder is the dividend itself.
    for (int lb : {1, 2, 3, la / 2 + 1, la, la + 1}) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        check(random_bn(rng, la, pattern), random_bn(rng, lb, pattern), "random");
      }
    }
  }
  // Stress cases of the quotient estimate: equal top words (estimate
  // 0xFFFFFFFF), all-ones words, and the rare add-back step, which needs a
  // divisor whose second word makes the two-word estimate one too large.
  struct Stress { const char* a; const char* b; } stress[] = {
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"},
      {"80000000FFFFFFFF0000000000000000", "80000000FFFFFFFF00000001"},
      {"7FFFFFFF800000000000000000000000", "800000000000000000000001"},
      {"800000000000000000000003000000000000000000000000", "200000000000000000000001"},
      {"7FFFFFFE80000000000000000000000000000000", "7FFFFFFF800000000000000000000001"},
      {"0000800000000000000000000000000000000000", "800000000000000000000001"},
      {"FFFFFFFF00000000FFFFFFFF00000000", "FFFFFFFF00000001"},
      {"123456789ABCDEF0123456789ABCDEF", "123456789ABCDEF0123456789ABCDEF"},
      {"123456789ABCDEF0123456789ABCDEE", "123456789ABCDEF0123456789ABCDEF"},
  };
  // In the first row 2^160 - 1 over 2^64 - 1 gives the quotient 2^96 + 2^32 and the remainder 2^32
  // - 1. The last two rows sit on the boundary: equal numbers give 1 and 0, a dividend one below
  // the divisor gives 0 and the dividend. The dividend text labels a failure.
  for (const auto& s : stress) check(hex(s.a), hex(s.b), s.a);
  // Many random add-back shapes: dividend words near the divisor's.
  for (int i = 0; i < 2000; ++i) {
    int lb = 2 + int(rng() % 6);
    Bn b = random_bn(rng, lb, 1);
    Bn a = new_bn();
    // The dividend is the divisor moved up by one to three words, give or take delta, which puts
    // quotient words near 0 or FFFFFFFF. For example b * 2^32 - 1 has the quotient FFFFFFFF and
    // the remainder b - 1.
    BN_lshift(a.get(), b.get(), 32 * (1 + int(rng() % 3)));
    Bn delta = random_bn(rng, 1 + int(rng() % lb), 1);
    if (rng() % 2) BN_sub(a.get(), a.get(), delta.get());
    else BN_add(a.get(), a.get(), delta.get());
    check(a, b, "near");
  }

  // Edge cases of the remainder's sign and the small quotients.
  BigPtr m7(itobig(7)), m5(itobig(5)), r, q;
  m7->sign = -1;
  // The remainder takes the sign of the dividend: -7 mod 5 gives -2, not 3. A caller that needs a
  // value in [0, m) must correct it, as negate does next with 5 - 2 = 3.
  bigMod(m7, m5, r);
  EXPECT_EQ(r->words[0], 2u);
  EXPECT_EQ(r->sign, -1);
  negate(r, m5, q);
  EXPECT_EQ(q->words[0], 3u);
  EXPECT_EQ(q->sign, 1);
  BigPtr ten(itobig(10)), nine(itobig(9));
  bigDivide(ten, ten, q, r);
  EXPECT_EQ(q->words[0], 1u);
  EXPECT_EQ(r->words[0], 0u);
  // q and r still hold 1 and 0 from the call before, so the short path for a dividend below the
  // divisor has to write both outputs.
  bigDivide(nine, ten, q, r);
  EXPECT_EQ(q->words[0], 0u);
  EXPECT_EQ(r->words[0], 9u);
  bigMod(nine, one, r);
  EXPECT_EQ(r->words[0], 0u);
  bigDivide(nine, one, q, r);
  EXPECT_EQ(q->words[0], 9u);
  EXPECT_EQ(r->words[0], 0u);

  BigPtr two_words;
  bigLeftShift(one, 63, two_words);  // 2^63 / 2^31 + 1
  // (2^31 + 1)(2^32 - 2) = 2^63 - 2, so the quotient is FFFFFFFE with 2 left over. The top word
  // 80000000 is below the divisor, which is what keeps the quotient within one word.
  EXPECT_EQ(longBigDivide(two_words, 0x80000001u), 0xFFFFFFFEu);
}

TEST(BigArith, InverseGcdAndChineseRemainders) {
  std::mt19937_64 rng(14);
  Ctx ctx(BN_CTX_new());
  BigPtr three(itobig(3)), seven(itobig(7)), r;
  // 3 * 5 = 15 = 2 * 7 + 1, so the inverse is 5. Both inverse routines must give the same answer
  // here and in the loop below.
  getInverse(three, seven, r);
  EXPECT_EQ(r->words[0], 5u);
  ogetInverse(three, seven, r);
  EXPECT_EQ(r->words[0], 5u);

  for (int w : {1, 2, 5, 16, 33, 64, 100}) {
    // x may be one word longer than the modulus, so the routines also meet operands that are not
    // reduced.
    Bn m = random_bn(rng, w), x = random_bn(rng, int(1 + rng() % (w + 1)));
    BN_set_bit(m.get(), 0);
    Bn g = new_bn();
    BN_gcd(g.get(), m.get(), x.get(), ctx.get());
    BigPtr bm(make(m.get())), bx(make(x.get()));
    BigPtr bg(gcd(bx, bm));
    EXPECT_TRUE(same(bg, g.get())) << w;
    BigPtr ex, ey, eg;
    extendedGcd(bx, bm, ex, ey, eg);
    EXPECT_TRUE(same(eg, g.get())) << w;
    // x a = g (mod b) with 0 <= x < b.
    Bn t = new_bn();
    BN_mod_mul(t.get(), to_bn(ex).get(), x.get(), m.get(), ctx.get());
    Bn gm = new_bn();
    // g is reduced as well, because it can equal m: for m = 3 and x = 9 the gcd is 3, and both
    // sides of the congruence are 0.
    BN_nnmod(gm.get(), g.get(), m.get(), ctx.get());
    EXPECT_EQ(BN_cmp(t.get(), gm.get()), 0) << w;
    EXPECT_LT(BN_cmp(to_bn(ex).get(), m.get()), 0);
    // An inverse exists only when the gcd is 1; otherwise BN_mod_inverse returns null and there is
    // nothing to compare.
    if (BN_is_one(g.get())) {
      Bn inv(BN_mod_inverse(nullptr, x.get(), m.get(), ctx.get()));
      getInverse(bx, bm, r);
      EXPECT_TRUE(same(r, inv.get())) << w;
      ogetInverse(bx, bm, r);
      EXPECT_TRUE(same(r, inv.get())) << w;
    }
  }
  BigPtr g0;
  extendedGcd(zero, seven, r, r, g0);
  // With a zero first operand the reported gcd is 0, not 7, so callers have to handle that input
  // themselves. r serves as both coefficients because neither is looked at.
  EXPECT_EQ(bigCompare(g0, zero), 0);

  // CRT: coprime moduli, the join lands in [0, m1 m2) whichever residue is larger.
  for (int i = 0; i < 50; ++i) {
    Bn m1 = random_bn(rng, 1 + int(rng() % 8)), m2 = random_bn(rng, 1 + int(rng() % 8));
    BN_set_bit(m1.get(), 0);
    Bn g = new_bn();
    BN_gcd(g.get(), m1.get(), m2.get(), ctx.get());
    // Draws with a common factor are skipped, so fewer than 50 rounds may reach the comparison.
    if (!BN_is_one(g.get())) continue;
    Bn x = random_bn(rng, 16), x1 = new_bn(), x2 = new_bn(), prod = new_bn();
    BN_mul(prod.get(), m1.get(), m2.get(), ctx.get());
    BN_nnmod(x.get(), x.get(), prod.get(), ctx.get());
    BN_nnmod(x1.get(), x.get(), m1.get(), ctx.get());
    BN_nnmod(x2.get(), x.get(), m2.get(), ctx.get());
    // c is the inverse of the second modulus modulo the first, so swapping the moduli needs
    // another c. With m1 = 3, m2 = 5 and x = 7 the residues are 1 and 2 and c is 2; (1 - 2) * 2
    // mod 3 = 1, and 2 + 5 * 1 = 7.
    Bn c(BN_mod_inverse(nullptr, m2.get(), m1.get(), ctx.get()));
    BigPtr b1(make(x1.get())), b2(make(x2.get())), bm1(make(m1.get())), bm2(make(m2.get())), bc(make(c.get()));
    crtCombine(b1, b2, bm1, bm2, bc, r);
    EXPECT_TRUE(same(r, x.get())) << i;
  }

  // a^3 mod m.
  Bn a = random_bn(rng, 9), m = random_bn(rng, 8), want = new_bn(), e = hex("3");
  BN_mod_exp(want.get(), a.get(), e.get(), m.get(), ctx.get());
  BigPtr ba(make(a.get())), bm(make(m.get()));
  // The base has nine words against eight in the modulus, so bigCube receives it unreduced.
  bigCube(ba, bm, r);
  EXPECT_TRUE(same(r, want.get()));
}

TEST(BigArith, ScratchIsPerThread) {
  // Two threads dividing and multiplying at once (Karatsuba sizes) keep their
  // own scratch: each result matches OpenSSL.
  auto work = [](int seed, int* bad) {
    // Generator and BN_CTX belong to one thread each, because neither may be used by two threads
    // at once. That leaves the library's own scratch as what the threads could disturb.
    std::mt19937_64 rng(seed);
    Ctx ctx(BN_CTX_new());
    for (int i = 0; i < 40; ++i) {
      Bn a = random_bn(rng, 100), b = random_bn(rng, 90), m = random_bn(rng, 37);
      BigPtr x(make(a.get())), y(make(b.get())), bm(make(m.get())), p, r;
      bigMultiply(x, y, p);
      bigMod(p, bm, r);
      Bn w = new_bn();
      BN_mul(w.get(), a.get(), b.get(), ctx.get());
      BN_mod(w.get(), w.get(), m.get(), ctx.get());
      if (!same(r, w.get())) ++*bad;
    }
  };
  int bad1 = 0, bad2 = 0;
  std::thread t1(work, 1, &bad1), t2(work, 2, &bad2);
  // The counters are plain ints, each written by one thread, so they may be read only after both
  // joins.
  t1.join();
  t2.join();
  EXPECT_EQ(bad1 + bad2, 0);
}

TEST(BigArithDeathTest, CriticalErrors) {
  BigPtr a(itobig(5)), b(itobig(7)), z(itobig(0));
  // EXPECT_EXIT runs the call in a child process, so a, b and z keep their values for the next
  // line even where they are passed as outputs. bigsub needs a first operand at least as large as
  // the second; 5 - 7 leaves a borrow.
  EXPECT_EXIT(bigsub(a, b, z), testing::ExitedWithCode(1), "bigsub: carry is non zero when done");
  EXPECT_EXIT(lbigmult(a, b, a), testing::ExitedWithCode(1),
              "lbigmult: product pointer cannot be the same as either                 multiplicand\\.");
  EXPECT_EXIT(bigsquare(a, a), testing::ExitedWithCode(1),
              "bigsquare: product pointer cannot be the same as multiplicand\\.");
  EXPECT_EXIT(bigMod(a, z, b), testing::ExitedWithCode(1), "CRITICAL EXCEPTION: bigMod: modulus is zero\\.");
  EXPECT_EXIT(bigDivide(a, z, b, b), testing::ExitedWithCode(1), "bigDivide: divisor is zero\\.");
  std::mt19937_64 rng(15);
  // Passing the same number twice selects the squaring path, hence the fast_square message. The
  // multiplication test squares 255 words successfully, so 256 is the first size refused.
  BigPtr huge(make(random_bn(rng, 256).get())), out;
  EXPECT_EXIT(bigMultiply(huge, huge, out), testing::ExitedWithCode(1),
              "fast_square: Number is too big for static tmp array\\.");
}

}  // namespace
