// Number records and conversions, checked against OpenSSL's BN.
#include "crypto/bignum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/bn_oracle.h"

using namespace bntest;

namespace {

// Takes ints so that values such as 0x80 need no cast. Where .data() is called on the result
// directly, the vector lives only until the end of that statement.
std::vector<unsigned char> bytes_of(std::initializer_list<int> v) {
  std::vector<unsigned char> r;
  for (int b : v) r.push_back(static_cast<unsigned char>(b));
  return r;
}

TEST(Bignum, ConstructionCopyResetAndFree) {
  // The counter is global and may already include other numbers, so the test compares against this
  // starting value.
  int live = bigNumsAllocated;
  BigPtr a(itobig(0xDEADBEEF));
  EXPECT_EQ(bigNumsAllocated, live + 1);
  EXPECT_EQ(a->sign, 1);
  EXPECT_EQ(a->length, 1);
  EXPECT_EQ(a->allocated, 1);
  EXPECT_EQ(a->words[0], 0xDEADBEEFu);

  // A copy grows its destination to exactly the needed count and takes the sign.
  std::mt19937_64 rng(1);
  BigPtr big(make(random_bn(rng, 7).get()));
  big->sign = -1;
  bigCopy(big, a);
  EXPECT_EQ(a->length, 7);
  EXPECT_EQ(a->allocated, 7);
  EXPECT_EQ(a->sign, -1);
  EXPECT_EQ(to_hex(a.get()), to_hex(big.get()));

  // reset_big clears every allocated word; allocations never shrink.
  reset_big(a, 9);
  EXPECT_EQ(a->sign, 1);
  EXPECT_EQ(a->length, 1);
  EXPECT_EQ(a->allocated, 7);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(a->words[i], 0u);
  EXPECT_EQ(a->words[0], 9u);

  // trim never goes below one word.
  a->length = 7;
  // After reset_big the words 1 to 6 are zero, so the length falls from 7 to 1. The second trim
  // below has word 0 at zero too and must still leave one word.
  trim(a);
  EXPECT_EQ(a->length, 1);
  a->words[0] = 0;
  trim(a);
  EXPECT_EQ(a->length, 1);

  // release() hands the number over, so that a does not free it a second time at the end of the
  // test.
  freeBignum(a.release());
  EXPECT_EQ(bigNumsAllocated, live + 1);  // `big` is still alive
}

TEST(Bignum, ConstantsAndBitCounts) {
  EXPECT_EQ(zero->words[0], 0u);
  EXPECT_EQ(one->words[0], 1u);
  EXPECT_EQ(two->words[0], 2u);
  EXPECT_EQ(bigBits(zero), 0);
  EXPECT_EQ(bigBits(one), 1);
  BigPtr p32;
  // The eight bytes are big-endian and form the words 1 and 0, which is 2^32: 33 bits. bigBytes
  // counts whole words and so gives 8, although five bytes would hold the value.
  RSA_bufToBig(bytes_of({0, 0, 0, 1, 0, 0, 0, 0}).data(), 8, p32);
  EXPECT_EQ(bigBits(p32), 33);
  EXPECT_EQ(bigBytes(p32), 8);
  EXPECT_EQ(msb(0x80000000u), 32);
  EXPECT_EQ(msb(0), 0);
  // Zero is the one input tested here on which the two functions differ: msb gives 0 and old_msb
  // gives 1.
  EXPECT_EQ(old_msb(0), 1);
  for (uint32_t w : {1u, 2u, 3u, 0xFFu, 0x100u, 0x12345u, 0x00FFFFFFu, 0x01000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(msb(w), 32 - __builtin_clz(w)) << w;
    EXPECT_EQ(old_msb(w), msb(w)) << w;
  }
  // __builtin_clz is undefined for 0, so entry 0 is checked against a literal; the loop above
  // leaves 0 out for the same reason.
  for (int v = 0; v < 256; ++v) EXPECT_EQ(msb_table8[v], v ? 32 - __builtin_clz(unsigned(v)) : 0);
  EXPECT_TRUE(even(zero));
  EXPECT_FALSE(even(one));
  EXPECT_EQ(odd(one), 1);
}

TEST(Bignum, CompareIgnoresSignsAndUntrimmedWords) {
  BigPtr a(itobig(5)), b(itobig(5));
  b->sign = -1;
  EXPECT_EQ(bigCompare(a, b), 0);
  // Leading zero words do not make a number larger.
  BigPtr c(itobig(7));
  // itobig allocates a single word, so the storage must grow before length claims four; otherwise
  // the comparison would read past the allocation.
  zel::big_reserve(c, 4);
  c->length = 4;
  EXPECT_LT(bigCompare(a, c), 0);
  EXPECT_GT(bigCompare(c, a), 0);

  std::mt19937_64 rng(2);
  for (int i = 0; i < 300; ++i) {
    // Lengths are equal in more than two thirds of the rounds, since unequal ones are mostly
    // settled without comparing the lower words. A quarter of the pairs are made identical below.
    int la = 1 + int(rng() % 12), lb = rng() % 3 ? la : 1 + int(rng() % 12);
    Bn x = random_bn(rng, la, int(rng() % 2)), y = random_bn(rng, lb, int(rng() % 2));
    if (rng() % 4 == 0) BN_copy(y.get(), x.get());
    BigPtr bx(make(x.get())), by(make(y.get()));
    int want = BN_ucmp(x.get(), y.get());
    int got = bigCompare(bx, by);
    // Only the sign of the result is compared; its size is not part of what callers may rely on.
    EXPECT_EQ(got < 0, want < 0);
    EXPECT_EQ(got == 0, want == 0);
  }
}

// The byte orders, from the edge cases every caller relies on.
TEST(Bignum, ConversionEdgeCases) {
  unsigned char buf[16];
  BigPtr n(itobig(0x0123));
  std::memset(buf, 0xAA, sizeof buf);
  // This form writes the significant bytes at the front, fills the rest up to size with zeros and
  // returns how many were significant. Zero counts as one byte, as the next case shows.
  EXPECT_EQ(newRSA_bigToBuf(n, 8, buf), 2);
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x23);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(buf[8], 0xAA);  // nothing past size

  BigPtr z(itobig(0));
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(newRSA_bigToBuf(z, 4, buf), 1);
  EXPECT_EQ(buf[0], 0);

  // 20 bytes ...01: length 5 before the trim, one word after.
  std::vector<unsigned char> d(20, 0);
  d[19] = 1;
  BigPtr m;
  RSA_bufToBig(d.data(), 20, m);
  EXPECT_EQ(m->length, 1);
  EXPECT_EQ(m->words[0], 1u);
  EXPECT_GE(m->allocated, 5);

  BigPtr le;
  // Little-endian input whose length is not a multiple of four: bytes 1 to 4 fill word 0 and the
  // fifth stands alone in word 1.
  bufToBig(bytes_of({1, 2, 3, 4, 5}).data(), 5, le);
  ASSERT_EQ(le->length, 2);
  EXPECT_EQ(le->words[0], 0x04030201u);
  EXPECT_EQ(le->words[1], 0x00000005u);

  // The byte conversions leave the sign alone.
  le->sign = -1;
  // Six big-endian bytes split from the end: 00 00 00 01 is word 0, and the two left over, 80 00,
  // make the top word 0x8000.
  newRSA_bufToBig(bytes_of({0x80, 0, 0, 0, 0, 1}).data(), 6, le);
  EXPECT_EQ(le->sign, -1);
  EXPECT_EQ(le->length, 2);
  EXPECT_EQ(le->words[1], 0x8000u);
  EXPECT_EQ(le->words[0], 1u);

  // Unlike newRSA_bigToBuf, this form aligns to the end and puts the zeros in front. bigToBuf,
  // called next, writes the lowest byte first and so pads at the end.
  RSA_bigToBuf(le, 12, buf);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 12), bytes_of({0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1}));
  bigToBuf(le, 10, buf);
  EXPECT_EQ(std::vector<unsigned char>(buf, buf + 10), bytes_of({1, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}));

  BigPtr h(atobig("aBc"));
  EXPECT_EQ(h->words[0], 0xABCu);
  // The non-digit still takes up a digit's place, which is why the result is 0x102 and not 0x12.
  BigPtr h2(atobig("1x2"));  // a non-digit counts as 0
  EXPECT_EQ(h2->words[0], 0x102u);
  // Seventeen digits leave a single one for the third word.
  BigPtr h3(atobig("123456789abcdef01"));
  EXPECT_EQ(to_hex(h3.get()), "0123456789ABCDEF01");
  EXPECT_EQ(h3->sign, 1);
}

// Every conversion against OpenSSL over 1 to 200 words.
TEST(Bignum, ConversionsMatchOpenSSL) {
  std::mt19937_64 rng(3);
  for (int words = 1; words <= 200; words += (words < 12 ? 1 : 7)) {
    for (int pattern = 0; pattern < 2; ++pattern) {
      Bn x = random_bn(rng, words, pattern);
      // Drop a few top bytes so that every byte alignment is seen.
      BN_rshift(x.get(), x.get(), int(rng() % 32));
      int nb = BN_num_bytes(x.get());
      // Zero is skipped, because OpenSSL counts 0 bytes for it while newRSA_bigToBuf reports 1.
      if (nb == 0) continue;
      std::vector<unsigned char> be(nb), lebuf(nb);
      BN_bn2bin(x.get(), be.data());
      BN_bn2lebinpad(x.get(), lebuf.data(), nb);

      BigPtr a, b, c;
      newRSA_bufToBig(be.data(), nb, a);
      EXPECT_TRUE(same(a, x.get())) << words;
      bufToBig(lebuf.data(), nb, b);
      EXPECT_TRUE(same(b, x.get())) << words;
      BigPtr hx(atobig(to_hex(x.get()).c_str()));
      EXPECT_TRUE(same(hx, x.get())) << words;

      // The buffer must hold whole words even if the top bytes are zero, hence 4 * length and not
      // nb. Up to eight spare bytes exercise the padding.
      int size = 4 * a->length + int(rng() % 9);
      std::vector<unsigned char> out(size), want(size, 0);
      EXPECT_EQ(newRSA_bigToBuf(a, size, out.data()), nb);
      std::memcpy(want.data(), be.data(), nb);
      EXPECT_EQ(out, want);

      RSA_bigToBuf(a, size, out.data());
      BN_bn2binpad(x.get(), want.data(), size);
      EXPECT_EQ(out, want);

      bigToBuf(a, size, out.data());
      BN_bn2lebinpad(x.get(), want.data(), size);
      EXPECT_EQ(out, want);

      // Whole 4-byte groups, big-endian.
      int padded = 4 * ((nb + 3) / 4);
      std::vector<unsigned char> grp(padded);
      BN_bn2binpad(x.get(), grp.data(), padded);
      RSA_bufToBig(grp.data(), padded, c);
      EXPECT_TRUE(same(c, x.get())) << words;
      EXPECT_EQ(bigBits(c), BN_num_bits(x.get()));
    }
  }
}

TEST(BignumDeathTest, UndersizedBuffersEndTheProcess) {
  std::mt19937_64 rng(4);
  BigPtr three(make(random_bn(rng, 3).get()));
  unsigned char buf[16];
  EXPECT_EXIT(newRSA_bigToBuf(three, 8, buf), testing::ExitedWithCode(1),
              "CRITICAL EXCEPTION: RSAbigToBuf: buffer too small.\n exiting.");
  // Three words need 12 bytes, so 11 is one short. The size argument decides, not the 16 bytes buf
  // really has.
  EXPECT_EXIT(RSA_bigToBuf(three, 11, buf), testing::ExitedWithCode(1),
              "CRITICAL EXCEPTION: RSAbigToBuf: buffer too small.\n exiting.");
  EXPECT_EXIT(bigToBuf(three, 11, buf), testing::ExitedWithCode(1),
              "CRITICAL EXCEPTION: BigToBuf: Buffer is too small.\n exiting.");
}

TEST(Bignum, WarningsReturn) {
  testing::internal::CaptureStderr();
  // Level 2 prints and returns, unlike the fatal errors above. The message ends in a newline and
  // another is added, hence the two in the expected text.
  handle_exception(2, "genGordonPrimeSet: not available\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: genGordonPrimeSet: not available\n\n");
}

}  // namespace
