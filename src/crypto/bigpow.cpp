// Modular powers: Montgomery arithmetic with a 4-bit window, the two-base
// form, fixed-base tables (Brickell, Gordon, McCurley and Wilson in radix
// 16), and the split of an even modulus into a power of two and an odd part.
#include <algorithm>
#include <cstring>

#include "crypto/bigarith.h"
#include "crypto/bigcore.h"

using namespace zel::mp;
using zel::BigPtr;
using zel::big_len;
using zel::big_reserve;

namespace {

bool is_zero(const Bignum* n) { return big_len(n) == 1 && n->words[0] == 0; }

// An odd modulus m of k words with m' = -m^-1 mod 2^32, R^2 mod m and R mod m
// (R = 2^(32k)).
struct MontgomeryModulus {
  int k = 0;
  Words m;
  Word mprime = 0;
  Words r2;
  Words rmod;
  Words t;  // product scratch, k + 2 words

  explicit MontgomeryModulus(const Bignum* mod) {
    k = big_len(mod);
    m.assign_zero(size_t(k));
    std::memcpy(m.data(), mod->words, size_t(k) * sizeof(Word));
    // m0^-1 mod 2^32, built bit by bit.
    Word m0 = m[0], b = 1;
    for (int bit = 1; bit < 32; ++bit)
      if ((b * m0) >> bit & 1) b += Word(1) << bit;
    mprime = Word(0) - b;
    // R mod m and R^2 mod m.
    Words pw{size_t(2 * k + 1)};
    Words q{size_t(k + 2)};
    rmod.assign_zero(size_t(k));
    r2.assign_zero(size_t(k));
    pw[size_t(k)] = 1;
    divrem(q.data(), rmod.data(), pw.data(), k + 1, m.data(), k);
    pw[size_t(k)] = 0;
    pw[size_t(2 * k)] = 1;
    Words q2{size_t(k + 2)};
    divrem(q2.data(), r2.data(), pw.data(), 2 * k + 1, m.data(), k);
    t.assign_zero(size_t(k + 2));
  }

  // out = a b R^-1 mod m for a, b of k words (a b < m R); out may be a or b.
  void mul(Word* out, const Word* a, const Word* b) {
    Word* T = t.data();
    std::memset(T, 0, size_t(k + 2) * sizeof(Word));
    const Word* M = m.data();
    for (int i = 0; i < k; ++i) {
      DWord c = 0;
      const Word bi = b[i];
      for (int j = 0; j < k; ++j) {
        c += DWord(a[j]) * bi + T[j];
        T[j] = Word(c);
        c >>= 32;
      }
      c += T[k];
      T[k] = Word(c);
      T[k + 1] = Word(c >> 32);
      const Word u = T[0] * mprime;
      c = (DWord(u) * M[0] + T[0]) >> 32;
      for (int j = 1; j < k; ++j) {
        c += DWord(u) * M[j] + T[j];
        T[j - 1] = Word(c);
        c >>= 32;
      }
      c += T[k];
      T[k - 1] = Word(c);
      T[k] = T[k + 1] + Word(c >> 32);
    }
    if (T[k] || cmp_n(T, M, k) >= 0) sub(T, T, k, M, k);
    std::memcpy(out, T, size_t(k) * sizeof(Word));
  }

  // Montgomery form of x (any size): x R mod m.
  void to_mont(Word* out, const Bignum* x) {
    Words xr{size_t(k)};
    int lx = big_len(x);
    if (lx > k || cmp(x->words, lx, m.data(), k) > 0) {
      divrem(nullptr, xr.data(), x->words, lx, m.data(), k);
    } else {
      std::memcpy(xr.data(), x->words, size_t(lx) * sizeof(Word));
    }
    mul(out, xr.data(), r2.data());
  }

  // Leaves Montgomery form into the number out.
  void from_mont(Bignum* out, const Word* a) {
    Words one{size_t(k)}, r{size_t(k)};
    one[0] = 1;
    mul(r.data(), a, one.data());
    set_words(out, r.data(), k);
  }
};

// Hexadecimal digit i (from the least significant) of |e|.
inline unsigned hex_digit(const Bignum* e, int len, int i) {
  int w = i / 8;
  return w < len ? (e->words[w] >> (4 * (i % 8))) & 0xF : 0;
}

// Index of the top non-zero hexadecimal digit, -1 for zero.
int top_digit(const Bignum* e) {
  int len = big_len(e);
  for (int i = 8 * len - 1; i >= 0; --i)
    if (hex_digit(e, len, i)) return i;
  return -1;
}

// The 16-entry window table x^0 .. x^15 in Montgomery form, k words each.
void build_window(MontgomeryModulus& mm, const Bignum* x, Words& tab) {
  const size_t k = size_t(mm.k);
  tab.assign_zero(16 * k);
  std::memcpy(tab.data(), mm.rmod.data(), k * sizeof(Word));
  mm.to_mont(tab.data() + k, x);
  for (size_t i = 2; i < 16; ++i) mm.mul(tab.data() + i * k, tab.data() + (i - 1) * k, tab.data() + k);
}

// x^e mod m for odd m.
void pow_odd(const Bignum* x, const Bignum* e, const Bignum* m, Bignum* out) {
  MontgomeryModulus mm(m);
  const size_t k = size_t(mm.k);
  Words tab, acc{k};
  build_window(mm, x, tab);
  int top = top_digit(e), len = big_len(e);
  if (top < 0) {
    mm.from_mont(out, mm.rmod.data());
    return;
  }
  std::memcpy(acc.data(), tab.data() + hex_digit(e, len, top) * k, k * sizeof(Word));
  for (int i = top - 1; i >= 0; --i) {
    for (int s = 0; s < 4; ++s) mm.mul(acc.data(), acc.data(), acc.data());
    unsigned d = hex_digit(e, len, i);
    if (d) mm.mul(acc.data(), acc.data(), tab.data() + d * k);
  }
  mm.from_mont(out, acc.data());
}

// x^e mod 2^bits, by the window method with products masked to bits.
void pow_pow2(const Bignum* x, const Bignum* e, int bits, Bignum* out) {
  const int kw = (bits + 31) / 32;
  const Word topmask = bits % 32 ? (Word(1) << (bits % 32)) - 1 : 0xFFFFFFFFu;
  auto mask = [&](Word* w) { w[kw - 1] &= topmask; };
  Words tab{16 * size_t(kw)}, acc{size_t(kw)}, prod{2 * size_t(kw)};
  auto mulmod = [&](Word* r, const Word* a, const Word* b) {
    mul_basecase(prod.data(), a, kw, b, kw);
    std::memcpy(r, prod.data(), size_t(kw) * sizeof(Word));
    mask(r);
  };
  tab[0] = 1;
  int lx = std::min(big_len(x), kw);
  std::memcpy(tab.data() + kw, x->words, size_t(lx) * sizeof(Word));
  mask(tab.data() + kw);
  for (int i = 2; i < 16; ++i) mulmod(tab.data() + i * kw, tab.data() + (i - 1) * kw, tab.data() + kw);
  acc[0] = 1;
  mask(acc.data());
  int top = top_digit(e), len = big_len(e);
  for (int i = top; i >= 0; --i) {
    if (i != top)
      for (int s = 0; s < 4; ++s) mulmod(acc.data(), acc.data(), acc.data());
    unsigned d = hex_digit(e, len, i);
    if (d) mulmod(acc.data(), acc.data(), tab.data() + d * kw);
  }
  set_words(out, acc.data(), kw);
}

// Montgomery form of one table entry, padded to k words.
void load_entry(const Bignum* n, Word* dst, int k) {
  std::memset(dst, 0, size_t(k) * sizeof(Word));
  std::memcpy(dst, n->words, size_t(std::min(big_len(n), k)) * sizeof(Word));
}

// The radix-16 fixed-base combination: c[v] are the digit-class products.
void brickell_combine(MontgomeryModulus& mm, Words& c, const bool* used, Bignum* out) {
  const size_t k = size_t(mm.k);
  Words d{k}, acc{k};
  std::memcpy(d.data(), c.data() + 15 * k, k * sizeof(Word));
  std::memcpy(acc.data(), d.data(), k * sizeof(Word));
  for (int v = 14; v >= 1; --v) {
    if (used[v]) mm.mul(d.data(), d.data(), c.data() + size_t(v) * k);
    mm.mul(acc.data(), acc.data(), d.data());
  }
  mm.from_mont(out, acc.data());
}

void collect_digits(MontgomeryModulus& mm, const BignumTable* table, const Bignum* e, Words& c, bool* used) {
  const int k = mm.k;
  const int len = big_len(e);
  Words entry{size_t(k)};
  for (int i = 0; i < 8 * len; ++i) {
    unsigned v = hex_digit(e, len, i);
    if (!v) continue;
    load_entry(table->t[i], entry.data(), k);
    Word* cv = c.data() + size_t(v) * size_t(k);
    if (!used[v]) {
      std::memcpy(cv, entry.data(), size_t(k) * sizeof(Word));
      used[v] = true;
    } else {
      mm.mul(cv, cv, entry.data());
    }
  }
}

void init_classes(MontgomeryModulus& mm, Words& c) {
  const size_t k = size_t(mm.k);
  c.assign_zero(16 * k);
  for (int v = 0; v < 16; ++v) std::memcpy(c.data() + size_t(v) * k, mm.rmod.data(), k * sizeof(Word));
}

}  // namespace

extern "C" {

void bigPow(const Bignum* b, const Bignum* e, const Bignum* m, Bignum* out) {
  if (is_zero(b)) { reset_big(out, 0); return; }
  if (is_zero(e)) { reset_big(out, 1); return; }
  BigPtr x;
  if (bigCompare(b, m) <= 0) bigCopy(b, x);
  else bigMod(b, m, x);
  x->sign = 1;
  if (!even(m)) {
    pow_odd(x, e, m, out);
    out->sign = 1;
    return;
  }
  // m = 2^k o with o odd.
  int lm = big_len(m), k = 0;
  while (k < 32 * lm && !(m->words[k / 32] >> (k % 32) & 1)) ++k;
  BigPtr o;
  bigRightShift(m, k, o);
  o->sign = 1;
  if (big_len(o) == 1 && o->words[0] == 1) {
    pow_pow2(x, e, k, out);
    out->sign = 1;
    return;
  }
  BigPtr pk(itobig(1)), c, d, xo, oinv;
  bigLeftShift(one, k, pk);
  pow_pow2(x, e, k, c);
  bigMod(x, o, xo);
  pow_odd(xo, e, o, d);
  getInverse(o, pk, oinv);
  BigPtr r;
  crtCombine(c, d, pk, o, oinv, r);
  if (r->sign < 0) negate(r, m, out);
  else bigCopy(r, out);
  out->sign = 1;
}

void double_bigPow(const Bignum* g1, const Bignum* g2, const Bignum* e1, const Bignum* e2, const Bignum* m,
                   Bignum* out) {
  if (even(m)) {
    // Only odd moduli take the shared-squaring path.
    BigPtr a, b, p;
    bigPow(g1, e1, m, a);
    bigPow(g2, e2, m, b);
    bigMultiply(a, b, p);
    bigMod(p, m, out);
    out->sign = 1;
    return;
  }
  MontgomeryModulus mm(m);
  const size_t k = size_t(mm.k);
  int t1 = top_digit(e1), t2 = top_digit(e2), top = std::max(t1, t2);
  if (top < 0) { reset_big(out, 1); return; }
  Words tab1, tab2, acc{k};
  build_window(mm, g1, tab1);
  build_window(mm, g2, tab2);
  std::memcpy(acc.data(), mm.rmod.data(), k * sizeof(Word));
  int l1 = big_len(e1), l2 = big_len(e2);
  for (int i = top; i >= 0; --i) {
    if (i != top)
      for (int s = 0; s < 4; ++s) mm.mul(acc.data(), acc.data(), acc.data());
    unsigned d1 = hex_digit(e1, l1, i), d2 = hex_digit(e2, l2, i);
    if (d1) mm.mul(acc.data(), acc.data(), tab1.data() + d1 * k);
    if (d2) mm.mul(acc.data(), acc.data(), tab2.data() + d2 * k);
  }
  mm.from_mont(out, acc.data());
}

BignumTable* g16_bigpow(const Bignum* g, const Bignum* m, int count) {
  if (count < 1) count = 1;
  auto* table = static_cast<BignumTable*>(clib_malloc(int(sizeof(BignumTable))));
  table->length = count;
  table->t = static_cast<Bignum**>(clib_malloc(count * int(sizeof(Bignum*))));
  MontgomeryModulus mm(m);
  const size_t k = size_t(mm.k);
  Words cur{k};
  mm.to_mont(cur.data(), g);
  for (int i = 0; i < count; ++i) {
    if (i)
      for (int s = 0; s < 4; ++s) mm.mul(cur.data(), cur.data(), cur.data());
    table->t[i] = itobig(0);
    set_words(table->t[i], cur.data(), int(k));
  }
  return table;
}

void brickell_bigpow(const BignumTable* table, const Bignum* e, const Bignum* m, Bignum* out) {
  if (8 * big_len(e) > table->length) handle_exception(1, "buildCoeffTable: exponent too long.\n");
  MontgomeryModulus mm(m);
  Words c;
  bool used[16] = {};
  init_classes(mm, c);
  collect_digits(mm, table, e, c, used);
  brickell_combine(mm, c, used, out);
}

void double_brickell_bigpow(const BignumTable* t1, const BignumTable* t2, const Bignum* e1, const Bignum* e2,
                            const Bignum* m, Bignum* out) {
  if (8 * big_len(e1) > t1->length) handle_exception(1, "buildCoeffTable: exponent1 too long.\n");
  if (8 * big_len(e2) > t2->length) handle_exception(1, "buildCoeffTable: exponent2 too long.\n");
  MontgomeryModulus mm(m);
  Words c;
  bool used[16] = {};
  init_classes(mm, c);
  collect_digits(mm, t1, e1, c, used);
  collect_digits(mm, t2, e2, c, used);
  brickell_combine(mm, c, used, out);
}

void freeTable(BignumTable* table) {
  if (!table) return;
  for (int i = 0; i < table->length; ++i) freeBignum(table->t[i]);
  clib_free(table->t);
  clib_free(table);
}

}  // extern "C"
