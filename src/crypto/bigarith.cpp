// Signed addition and subtraction, bitwise operations, shifts and
// multiplication (schoolbook, and Karatsuba from 65 words).
#include "crypto/bigarith.h"

#include <algorithm>
#include <cstring>

#include "crypto/bigcore.h"

namespace zel::mp {

// Numbers are sign and magnitude: the kernels work on little-endian word arrays, and the extern
// "C" functions add signs, growth and trimming. Because a destination may be an input, lengths and
// signs are read before the destination grows, and word pointers after. bigAdd and bigSubtract
// choose between add_mag and sub_mag by sign and size. bigMultiply sends short or lopsided
// operands to lbigmult or bigsquare, and otherwise runs karatsuba on a power-of-two block and adds
// the remaining rows. The Karatsuba scratch is per thread and is cleared after each product.
void set_words(Bignum* n, const Word* a, int len) {
  len = norm(a, len < 1 ? 1 : len);
  big_reserve(n, len);
  std::memmove(n->words, a, size_t(len) * sizeof(Word));
  n->length = len;
  n->sign = 1;
}

namespace {

// Each a[i]^2 at r[2i..2i+1].
void BUILDDIAG(Word* r, const Word* a, int n) {
  for (int i = 0; i < n; ++i) {
    DWord s = DWord(a[i]) * a[i];
    r[2 * i] = Word(s);
    r[2 * i + 1] = Word(s >> 32);
  }
}

// r += 2 x a[i] x a[j] for every j > i, with carry.
void SQUAREINNERLOOP(Word* r, const Word* a, int n, Word* cross) {
  std::memset(cross, 0, size_t(2 * n) * sizeof(Word));
  // Row i fills words 2i+1 to i+n-1, so its carry goes to word i+n, which no earlier row has
  // reached; plain assignment is enough.
  for (int i = 0; i + 1 < n; ++i) cross[i + n] = addmul_1(cross + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  Word top = 0;
  // Doubling loses no bit, since twice the cross products is at most the square, which fits 2n
  // words.
  for (int k = 0; k < 2 * n; ++k) {
    Word w = cross[k];
    cross[k] = w << 1 | top;
    top = w >> 31;
  }
  add(r, r, 2 * n, cross, 2 * n);
}

}  // namespace

void sqr_basecase(Word* r, const Word* a, int n) {
  Words cross{2 * size_t(n)};
  BUILDDIAG(r, a, n);
  // The diagonal must be in r first, because this step adds to it. For a = {3, 5} the diagonal
  // gives 9 and 25, the doubled cross product 30, so r = {9, 30, 25, 0}.
  SQUAREINNERLOOP(r, a, n, cross.data());
}

namespace {

// Karatsuba scratch, per thread: 3n+1 words per level, below 6n in all.
thread_local Word kscratch[6 * kMaxBlock + 64];

void kmul(Word* r, const Word* a, const Word* b, int n, Word* ws) {
  // Squaring is recognised by pointer, not value, so the recursive calls pass the same pointer
  // twice to keep the cheaper path.
  const bool square = a == b;
  if (n <= 64) {
    if (square) Ulong_bigsquareN(a, r, n);
    else Ulong_bigmultN(a, b, r, n);
    return;
  }
  const int h = n / 2;
  // Both half products may use all of ws, so they must finish before da, db, prod and mid are laid
  // out in it.
  kmul(r, a, square ? a : b, h, ws);                // z0 = lo x lo
  kmul(r + n, a + h, square ? a + h : b + h, h, ws);  // z2 = hi x hi
  Word* da = ws;
  Word* db = ws + h;
  Word* prod = ws + 2 * h;
  Word* mid = prod + n;
  Word* next = mid + n + 1;
  int sa = 1, sb = 1;
  // The differences are stored as magnitudes with their signs in sa and sb, since the kernels are
  // unsigned.
  if (cmp_n(a + h, a, h) >= 0) sub(da, a + h, h, a, h);
  else { sub(da, a, h, a + h, h); sa = -1; }
  if (square) {
    kmul(prod, da, da, h, next);
  } else {
    if (cmp_n(b + h, b, h) >= 0) sub(db, b + h, h, b, h);
    else { sub(db, b, h, b + h, h); sb = -1; }
    kmul(prod, da, db, h, next);
  }
  // mid = z0 + z2 - (a_hi - a_lo)(b_hi - b_lo) = a_lo b_hi + a_hi b_lo
  mid[n] = add(mid, r, n, r + n, n);
  // With halves a = (lo 5, hi 2) and b = (lo 3, hi 4), z0 = 15, z2 = 8 and prod = 3 x 1 with
  // opposite signs, so mid = 15 + 8 + 3 = 26 = 5 x 4 + 2 x 3. The borrow or carry goes into the
  // extra word mid[n].
  if (square || sa * sb > 0) mid[n] -= sub(mid, mid, n, prod, n);
  else mid[n] += add(mid, mid, n, prod, n);
  // The middle term has weight h words and overlaps both z0 and z2; its carry can run through the
  // top h-1 words but not past them, as the product fits 2n.
  Word c = add(r + h, r + h, n + 1, mid, n + 1);
  add_1(r + h + n + 1, 2 * n - h - n - 1, c);
}

}  // namespace

void karatsuba(Word* r, const Word* a, const Word* b, int c) {
  kmul(r, a, b, c, kscratch);
  secure_clear(kscratch, sizeof kscratch);
}

}  // namespace zel::mp

using namespace zel::mp;
using zel::big_len;
using zel::big_reserve;

namespace {

// |a| + |b| into out (trimmed); out may be a or b.
void add_mag(const Bignum* a, const Bignum* b, Bignum* out) {
  int la = big_len(a), lb = big_len(b);
  if (la < lb) { std::swap(a, b); std::swap(la, lb); }
  big_reserve(out, la + 1);  // may move out->words when out is a or b
  // The carry always gets its own word, and trim drops it when it is zero.
  Word c = add(out->words, a->words, la, b->words, lb);
  out->words[la] = c;
  out->length = la + 1;
  trim(out);
}

// |a| - |b| into out when |a| >= |b|; returns the borrow.
Word sub_mag(const Bignum* a, const Bignum* b, Bignum* out) {
  int la = big_len(a), lb = big_len(b);
  if (la < lb) {
    // Only the low la words of b can be taken; the rest is a borrow.
    big_reserve(out, la);
    sub(out->words, a->words, la, b->words, la);
    out->length = la;
    trim(out);
    return 1;
  }
  big_reserve(out, la);
  // A borrow of 1 means |a| < |b| and a wrapped result. bigsub reports it; bigAdd and bigSubtract
  // order the operands first and ignore it. The sign is left to the caller.
  Word borrow = sub(out->words, a->words, la, b->words, lb);
  out->length = la;
  trim(out);
  return borrow;
}

}  // namespace

extern "C" {

void bigaddition(const Bignum* a, const Bignum* b, Bignum* out) {
  // Only magnitudes are added, so 5 and -3 give 8. The sign comes from the longer operand, or from
  // a when lengths match.
  int sign = big_len(a) >= big_len(b) ? a->sign : b->sign;
  add_mag(a, b, out);
  out->sign = sign;
}

void bigsub(const Bignum* a, const Bignum* b, Bignum* out) {
  if (sub_mag(a, b, out)) handle_exception(1, "bigsub: carry is non zero when done\n");
}

void bigAdd(const Bignum* a, const Bignum* b, Bignum* out) {
  int sa = a->sign, sb = b->sign;
  if (sa == sb) {
    add_mag(a, b, out);
    out->sign = sa;
    return;
  }
  // The result is used as an order of magnitudes, so that the smaller is taken from the larger: -5
  // + 3 becomes 5 - 3 with a's sign, -2.
  int c = bigCompare(a, b);
  if (c > 0) { sub_mag(a, b, out); out->sign = sa; }
  else if (c < 0) { sub_mag(b, a, out); out->sign = sb; }
  else { sub_mag(a, b, out); out->sign = -1; }
}

void bigSubtract(const Bignum* a, const Bignum* b, Bignum* out) {
  bool an = a->sign < 0, bn = b->sign < 0;
  if (an == bn) {
    int c = bigCompare(a, b);
    if (c < 0) { sub_mag(b, a, out); out->sign = an ? 1 : -1; }
    else { sub_mag(a, b, out); out->sign = an ? -1 : 1; }
  } else {
    // With opposite signs the magnitudes add and a's sign stays: -5 - 3 = -8, and 5 - (-3) = 8.
    add_mag(a, b, out);
    out->sign = an ? -1 : 1;
  }
}

void bigXor(const Bignum* a, const Bignum* b, Bignum* out) {
  int la = big_len(a), lb = big_len(b), n = std::max(la, lb), sign = a->sign;
  big_reserve(out, n);
  // The shorter operand counts as zero above its length. The index tests also keep newly reserved
  // words from being read when out is an input.
  for (int i = 0; i < n; ++i) out->words[i] = (i < la ? a->words[i] : 0) ^ (i < lb ? b->words[i] : 0);
  out->length = n;
  out->sign = sign;
  trim(out);
}

void bigOr(const Bignum* a, const Bignum* b, Bignum* out) {
  int la = big_len(a), lb = big_len(b), n = std::max(la, lb), sign = a->sign;
  big_reserve(out, n);
  for (int i = 0; i < n; ++i) out->words[i] = (i < la ? a->words[i] : 0) | (i < lb ? b->words[i] : 0);
  out->length = n;
  out->sign = sign;
  trim(out);
}

void bigAnd(const Bignum* a, const Bignum* b, Bignum* out) {
  // Words above the shorter operand would be ANDed with zero, so they are left out.
  int n = std::min(a->length, b->length), sign = a->sign;
  big_reserve(out, n);
  for (int i = 0; i < n; ++i) out->words[i] = a->words[i] & b->words[i];
  out->length = n;
  out->sign = sign;
}

void bigLeftShift(const Bignum* n, int bits, Bignum* out) {
  if (bits < 0) bits = 0;
  int len = big_len(n), ws = bits / 32, bs = bits % 32, sign = n->sign;
  // One extra word takes the bits pushed out of the top: 0x80000001 shifted by 33 gives ws = 1, bs
  // = 1 and words {0, 2, 1}. Whole-word shifts are handled apart because shifting a 32-bit word by
  // 32 is undefined.
  int total = len + ws + 1;
  big_reserve(out, total);
  Word* w = out->words;
  const Word* src = n->words;  // after the reserve: out may be n
  // From the top down, so that out may be n.
  w[len + ws] = bs ? src[len - 1] >> (32 - bs) : 0;
  for (int i = len - 1; i >= 0; --i) {
    Word lo = bs && i > 0 ? src[i - 1] >> (32 - bs) : 0;
    w[i + ws] = bs ? (src[i] << bs | lo) : src[i];
  }
  // Cleared last, because in place these words are still sources for the loop above.
  for (int i = 0; i < ws; ++i) w[i] = 0;
  out->length = total;
  out->sign = sign;
  trim(out);
}

void bigRightShift(const Bignum* n, int bits, Bignum* out) {
  if (bits < 0) bits = 0;
  int len = big_len(n), ws = bits / 32, bs = bits % 32, sign = n->sign;
  if (ws >= len) {
    big_reserve(out, 1);
    out->words[0] = 0;
    out->length = 1;
    out->sign = out == n ? 1 : sign;
    return;
  }
  int total = len - ws;
  big_reserve(out, total);
  Word* w = out->words;
  const Word* src = n->words;
  // From the bottom up, so that out may be n.
  for (int i = 0; i < total; ++i) {
    // The bits come from the next higher word, taken as zero past the top. The magnitude is
    // shifted, so -5 by 1 gives -2.
    Word hi = bs && i + ws + 1 < len ? src[i + ws + 1] << (32 - bs) : 0;
    w[i] = bs ? (src[i + ws] >> bs | hi) : src[i + ws];
  }
  out->length = total;
  out->sign = sign;
  trim(out);
}

// Adds into dst rather than overwriting it; the caller must place the returned carry at dst[n].
uint32_t LMULT(uint32_t* dst, uint32_t w, const uint32_t* src, int n) { return addmul_1(dst, src, n, w); }

void Ulong_bigmultN(const uint32_t* a, const uint32_t* b, uint32_t* out, int n) {
  mul_basecase(out, a, n, b, n);
}

void Ulong_bigsquareN(const uint32_t* a, uint32_t* out, int n) { sqr_basecase(out, a, n); }

// Accumulates out += a x w, moved up i words: out = 7, a = 3, w = 5, i = 1 leaves {7, 15}. The
// sign of out is not touched.
void Ulong_bigmult(const Bignum* a, uint32_t w, Bignum* out, int i) {
  int la = big_len(a);
  Words copy;
  const Word* src = a->words;
  if (a == out) {
    copy.assign_zero(size_t(la));
    std::memcpy(copy.data(), a->words, size_t(la) * sizeof(Word));
    src = copy.data();
  }
  int lo = big_len(out);
  int need = std::max(lo, la + i) + 1;
  big_reserve(out, need);
  // The product is added to what is there, so new words, including a gap below word i, must start
  // at zero.
  for (int k = out->length; k < need; ++k) out->words[k] = 0;
  Word c = addmul_1(out->words + i, src, la, w);
  add_1(out->words + i + la, need - i - la, c);
  out->length = need;
  trim(out);
}

void lbigmult(const Bignum* a, const Bignum* b, Bignum* out) {
  if (out == a || out == b)
    handle_exception(1, "lbigmult: product pointer cannot be the same as either                 multiplicand.\n");
  int la = big_len(a), lb = big_len(b), sign = a->sign * b->sign;
  big_reserve(out, la + lb);
  // The kernel zeroes its destination before reading the operands, which is why out must be a
  // separate number.
  mul_basecase(out->words, a->words, la, b->words, lb);
  out->length = la + lb;
  out->sign = sign;
  trim(out);
}

void bigsquare(const Bignum* a, Bignum* out) {
  if (out == a) handle_exception(1, "bigsquare: product pointer cannot be the same as multiplicand.\n");
  int la = big_len(a);
  big_reserve(out, 2 * la);
  sqr_basecase(out->words, a->words, la);
  out->length = 2 * la;
  out->sign = 1;
  trim(out);
}

void bigMultiply(const Bignum* a, const Bignum* b, Bignum* out) {
  if (out == a || out == b) {
    // Not the way the callers use it, but safe: compute aside, then copy.
    zel::BigPtr t;
    // The same a and b pointers go down, so a square stays a square, and the separate t ends the
    // recursion after one step.
    bigMultiply(a, b, t);
    bigCopy(t, out);
    return;
  }
  int la = big_len(a), lb = big_len(b);
  const bool square = a == b;
  // Lopsided operands leave too much outside the square block: 150 by 90 words goes to lbigmult,
  // since 90 is below 2 x 150 / 3 = 100.
  if (square ? la < 65
             : (la < 65 || lb < 65 || la < (2 * lb) / 3 || lb < (2 * la) / 3)) {
    if (square) bigsquare(a, out);
    else lbigmult(a, b, out);
    return;
  }
  // c becomes the largest power of two within the shorter operand: 70 gives 64, 255 gives 128, and
  // 256 exceeds the block kscratch is sized for.
  int m = std::min(la, lb), c = 1;
  while (c * 2 <= m) c *= 2;
  if (c > kMaxBlock) handle_exception(1, "fast_square: Number is too big for static tmp array.\n");
  int sign = square ? 1 : a->sign * b->sign;
  big_reserve(out, la + lb + 1);
  Word* r = out->words;
  // karatsuba fills only the low 2c words, while the rows below add into the ones above.
  std::memset(r, 0, size_t(la + lb + 1) * sizeof(Word));
  karatsuba(r, a->words, square ? a->words : b->words, c);
  // The words above c, one row each: a_hi x b, then a_lo x b_hi.
  for (int i = c; i < la; ++i) add_1(r + i + lb, la + 1 - i, addmul_1(r + i, b->words, lb, a->words[i]));
  // Only the low c words of a are used, as the loop above already took a's high words times all of
  // b. For 100 by 70 words, c = 64: 64 x 64 + 36 x 70 + 6 x 64 = 7000 word products, each pair
  // once.
  for (int i = c; i < lb; ++i) add_1(r + i + c, la + lb + 1 - i - c, addmul_1(r + i, a->words, c, b->words[i]));
  out->length = la + lb;
  out->sign = sign;
  trim(out);
}

}  // extern "C"
