// Long division (Knuth's Algorithm D with 32-bit digits), remainders,
// inverses, gcd and the Chinese-remainder join.
#include <algorithm>
#include <cstring>

#include "crypto/bigarith.h"
#include "crypto/bigcore.h"

using namespace zel::mp;
using zel::BigPtr;
using zel::big_len;
using zel::big_reserve;

namespace zel::mp {

// Divides big numbers word by word and builds reduction, inverses, gcd and the joining of residues
// on top of that. The raw divrem works on magnitudes in word arrays; bigMod and bigDivide wrap it,
// stop on a zero divisor and give the remainder the dividend's sign. Because remainders can be
// negative, the routines above them set signs to +1 or fold a negative value back with negate. The
// Euclidean loops run on magnitudes and carry signed coefficients alongside.
void divrem(Word* q, Word* r, const Word* a, int la, const Word* b, int lb) {
  la = norm(a, la);
  lb = norm(b, lb);
  if (cmp(a, la, b, lb) < 0) {
    if (q) std::memset(q, 0, sizeof(Word) * size_t(std::max(la - lb + 1, 1)));
    // The dividend may be shorter than b, so r is cleared to b's full length first; r must
    // therefore not overlap a.
    std::memset(r, 0, size_t(lb) * sizeof(Word));
    std::memcpy(r, a, size_t(la) * sizeof(Word));
    return;
  }
  if (lb == 1) {
    DWord rem = 0;
    for (int i = la - 1; i >= 0; --i) {
      // rem stays below b[0], so each quotient digit fits one word: for 2^32 + 5 divided by 2, the
      // top word leaves rem 1 and the next step gives digit 0x80000002, remainder 1.
      DWord cur = rem << 32 | a[i];
      if (q) q[i] = Word(cur / b[0]);
      rem = cur % b[0];
    }
    r[0] = Word(rem);
    return;
  }
  // Normalise so that the divisor's top bit is set.
  const int s = __builtin_clz(b[lb - 1]);
  Words bn{size_t(lb)}, an{size_t(la) + 1};
  // With s = 0 the words are copied as they are, because shifting a 32-bit word by 32 is
  // undefined.
  for (int i = lb - 1; i > 0; --i) bn[i] = s ? (b[i] << s | b[i - 1] >> (32 - s)) : b[i];
  bn[0] = b[0] << s;
  an[la] = s ? a[la - 1] >> (32 - s) : 0;
  for (int i = la - 1; i > 0; --i) an[i] = s ? (a[i] << s | a[i - 1] >> (32 - s)) : a[i];
  an[0] = a[0] << s;

  const Word vtop = bn[lb - 1], vnext = bn[lb - 2];
  for (int j = la - lb; j >= 0; --j) {
    // Estimate the quotient digit from the top two words, then refine it with
    // the divisor's second word so that it is at most one too large.
    DWord num = DWord(an[j + lb]) << 32 | an[j + lb - 1];
    DWord qhat = num / vtop;
    DWord rhat = num % vtop;
    while (qhat > 0xFFFFFFFFull || qhat * vnext > (rhat << 32 | an[j + lb - 2])) {
      --qhat;
      rhat += vtop;
      // Once rhat passes 32 bits the test above can no longer hold, and rhat << 32 would lose its
      // top bit.
      if (rhat > 0xFFFFFFFFull) break;
    }
    // Multiply and subtract.
    DWord carry = 0;
    Word borrow = 0;
    for (int i = 0; i < lb; ++i) {
      DWord p = qhat * bn[i] + carry;
      carry = p >> 32;
      // The subtraction wraps in 64 bits, so bit 32 of d is the borrow: 0 - 1 stores 0xFFFFFFFF
      // and borrows 1.
      DWord d = DWord(an[i + j]) - Word(p) - borrow;
      an[i + j] = Word(d);
      borrow = Word(d >> 32) & 1;
    }
    DWord d = DWord(an[j + lb]) - Word(carry) - borrow;
    an[j + lb] = Word(d);
    if (d >> 32) {
      // The estimate was one too large: add the divisor back.
      --qhat;
      Word c = add(an.data() + j, an.data() + j, lb, bn.data(), lb);
      // The carry of the add-back cancels the borrow left in the top word, which returns to 0.
      an[j + lb] += c;
    }
    if (q) q[j] = Word(qhat);
  }
  for (int i = 0; i < lb; ++i) r[i] = s ? (an[i] >> s | (i + 1 < lb + 1 ? an[i + 1] << (32 - s) : 0)) : an[i];
}

}  // namespace zel::mp

extern "C" {

// The remainder truncates toward zero: -7 mod 5 gives -2, not 3. The sign is read first and the
// result built in r, so out may be the same number as a.
void bigMod(const Bignum* a, const Bignum* m, Bignum* out) {
  int la = big_len(a), lm = big_len(m), sign = a->sign;
  if (lm == 1 && m->words[0] == 0) handle_exception(1, "bigMod: modulus is zero.\n");
  if (lm == 1 && m->words[0] == 1) {
    big_reserve(out, 1);
    out->words[0] = 0;
    out->length = 1;
    out->sign = sign;
    return;
  }
  Words r{size_t(lm)};
  divrem(nullptr, r.data(), a->words, la, m->words, lm);
  set_words(out, r.data(), lm);
  out->sign = sign;
}

void bigDivide(const Bignum* a, const Bignum* d, Bignum* q, Bignum* r) {
  int la = big_len(a), ld = big_len(d), sign = a->sign;
  if (ld == 1 && d->words[0] == 0) handle_exception(1, "bigDivide: divisor is zero.\n");
  Words qw{size_t(std::max(la - ld + 1, 1))}, rw{size_t(ld)};
  divrem(qw.data(), rw.data(), a->words, la, d->words, ld);
  set_words(q, qw.data(), int(qw.size()));
  set_words(r, rw.data(), ld);
  r->sign = sign;
}

// Uses only the low two words of n and ignores its sign; a quotient over 32 bits saturates, so
// 2^33 / 1 returns 0xFFFFFFFF.
uint32_t longBigDivide(const Bignum* n, uint32_t d) {
  if (d == 0) handle_exception(1, "bigDivide: divisor is zero.\n");
  DWord v = n->words[0];
  if (n->length > 1) v |= DWord(n->words[1]) << 32;
  DWord q = v / d;
  return q > 0xFFFFFFFFull ? 0xFFFFFFFFu : Word(q);
}

// The sign of a is dropped, so out is m - (|a| mod m): with m = 7 both 3 and -3 give 4. For a
// negative a this is its ordinary residue. A zero remainder gives 0, never m.
void negate(const Bignum* a, const Bignum* m, Bignum* out) {
  BigPtr r;
  bigMod(a, m, r);
  r->sign = 1;
  if (big_len(r) == 1 && r->words[0] == 0) {
    reset_big(out, 0);
    return;
  }
  BigPtr mm;
  bigCopy(m, mm);
  mm->sign = 1;
  bigsub(mm, r, out);
  out->sign = 1;
}

// Expects c = m2^-1 mod m1 and 0 <= x2 < m2. For x1 = 2 mod 5, x2 = 3 mod 7, c = 3: d = -1, u =
// -3, x = -21 + 3 = -18, which negate turns into 35 - 18 = 17.
void crtCombine(const Bignum* x1, const Bignum* x2, const Bignum* m1, const Bignum* m2, const Bignum* c,
                Bignum* out) {
  BigPtr d, t, u, x;
  bigSubtract(x1, x2, d);
  bigMultiply(d, c, t);
  bigMod(t, m1, u);
  bigMultiply(m2, u, t);
  bigAdd(t, x2, x);
  if (x->sign < 0 && !(big_len(x) == 1 && x->words[0] == 0)) {
    BigPtr mm;
    bigMultiply(m1, m2, mm);
    mm->sign = 1;
    negate(x, mm, out);
    return;
  }
  bigCopy(x, out);
  out->sign = 1;
}

void extendedGcd(const Bignum* a, const Bignum* b, Bignum* x, Bignum* y, Bignum* g) {
  // For a zero input only g is written, so callers must test g before they read x or y.
  if ((big_len(a) == 1 && a->words[0] == 0) || (big_len(b) == 1 && b->words[0] == 0)) {
    reset_big(g, 0);
    return;
  }
  // Invariants: r0 = x0 a + y0 b, r1 = x1 a + y1 b.
  BigPtr r0, r1, x0(itobig(1)), y0(itobig(0)), x1(itobig(0)), y1(itobig(1)), qq, rr, t, t2;
  bigCopy(a, r0);
  r0->sign = 1;
  bigCopy(b, r1);
  r1->sign = 1;
  while (!(big_len(r1) == 1 && r1->words[0] == 0)) {
    bigDivide(r0, r1, qq, rr);
    bigCopy(r1, r0);
    bigCopy(rr, r1);
    bigMultiply(qq, x1, t);
    bigSubtract(x0, t, t2);
    bigCopy(x1, x0);
    bigCopy(t2, x1);
    bigMultiply(qq, y1, t);
    bigSubtract(y0, t, t2);
    bigCopy(y1, y0);
    bigCopy(t2, y1);
  }
  bigCopy(r0, g);
  g->sign = 1;
  BigPtr aa, bb;
  bigCopy(a, aa);
  aa->sign = 1;
  bigCopy(b, bb);
  bb->sign = 1;
  // Lifting a coefficient keeps x a = g (mod b) and y b = g (mod a), but not the exact sum: for 3
  // and 7, x = -2 becomes 5.
  if (x0->sign < 0 && !(big_len(x0) == 1 && x0->words[0] == 0)) bigAdd(x0, bb, x0);
  if (y0->sign < 0 && !(big_len(y0) == 1 && y0->words[0] == 0)) bigAdd(y0, aa, y0);
  bigCopy(x0, x);
  x->sign = 1;
  bigCopy(y0, y);
  y->sign = 1;
}

// x and m must be coprime for out to be an inverse; when x is a multiple of m, out is 0.
void getInverse(const Bignum* x, const Bignum* m, Bignum* out) {
  BigPtr r, u, v, g;
  bigMod(x, m, r);
  r->sign = 1;
  extendedGcd(r, m, u, v, g);
  if (big_len(g) == 1 && g->words[0] == 0) {
    reset_big(out, 0);
    return;
  }
  bigMod(u, m, out);
  out->sign = 1;
}

void ogetInverse(const Bignum* x, const Bignum* m, Bignum* out) {
  // The plain loop: g0 = m, g1 = x mod m, v0 = 0, v1 = 1; while g1 != 0:
  // y = g0 / g1, (g0, g1) = (g1, g0 - y g1), (v0, v1) = (v1, v0 - y v1).
  BigPtr g0, g1, v0(itobig(0)), v1(itobig(1)), y, r, t, t2;
  bigCopy(m, g0);
  g0->sign = 1;
  bigMod(x, m, g1);
  g1->sign = 1;
  while (!(big_len(g1) == 1 && g1->words[0] == 0)) {
    bigDivide(g0, g1, y, r);
    bigCopy(g1, g0);
    bigCopy(r, g1);
    bigMultiply(y, v1, t);
    bigSubtract(v0, t, t2);
    bigCopy(v1, v0);
    bigCopy(t2, v1);
  }
  if (v0->sign < 0) negate(v0, m, out);
  else bigMod(v0, m, out);
  out->sign = 1;
}

// The caller owns the returned number and frees it with freeBignum. If one input is zero the
// result is the other's magnitude.
Bignum* gcd(const Bignum* a, const Bignum* b) {
  Bignum* g = itobig(0);
  BigPtr x, y;
  if (big_len(a) == 1 && a->words[0] == 0) { bigCopy(b, g); g->sign = 1; return g; }
  if (big_len(b) == 1 && b->words[0] == 0) { bigCopy(a, g); g->sign = 1; return g; }
  BigPtr r0, r1, q, r;
  bigCopy(a, r0);
  bigCopy(b, r1);
  r0->sign = r1->sign = 1;
  while (!(big_len(r1) == 1 && r1->words[0] == 0)) {
    bigDivide(r0, r1, q, r);
    bigCopy(r1, r0);
    bigCopy(r, r1);
  }
  bigCopy(r0, g);
  return g;
}

void bigCube(const Bignum* a, const Bignum* m, Bignum* out) {
  BigPtr sq, r, cube;
  bigMultiply(a, a, sq);
  bigMod(sq, m, r);
  bigMultiply(r, a, cube);
  bigMod(cube, m, out);
  out->sign = 1;
}

}  // extern "C"
