// Modular powers: Montgomery arithmetic with a dedicated squaring, a sliding
// window of up to 5 bits (a 4-bit window for the two-base form), the two-base
// form, fixed-base tables (Brickell, Gordon, McCurley and Wilson in radix
// 16), and the split of an even modulus into a power of two and an odd part.
#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "crypto/bigarith.h"
#include "crypto/bigcore.h"

using namespace zel::mp;
using zel::BigPtr;
using zel::big_len;
using zel::big_reserve;

namespace {

bool is_zero(const Bignum* n) { return big_len(n) == 1 && n->words[0] == 0; }

template <class L> struct Wide;
template <> struct Wide<uint32_t> { using type = uint64_t; };
#if defined(__SIZEOF_INT128__)
template <> struct Wide<uint64_t> { using type = unsigned __int128; };
// Moduli of an even number of words are worked in 64-bit limbs.
using WideLimb = uint64_t;
#else
// Without 128-bit products (32-bit targets) every modulus is worked in
// 32-bit limbs; the Montgomery forms are the same either way.
using WideLimb = uint32_t;
#endif

// Owned limbs, cleared when released.
template <class L> class Limbs {
 public:
  explicit Limbs(size_t n = 0) : v_(n, 0) {}
  Limbs(const Limbs&) = delete;
  Limbs& operator=(const Limbs&) = delete;
  ~Limbs() { if (!v_.empty()) zel::secure_clear(v_.data(), v_.size() * sizeof(L)); }
  L* data() { return v_.data(); }
  const L* data() const { return v_.data(); }
  L& operator[](size_t i) { return v_[i]; }
  void resize_zero(size_t n) { Limbs t(n); v_.swap(t.v_); }

 private:
  std::vector<L> v_;
};

// 32-bit words to limbs (n limbs; missing words are 0).
template <class L> void to_limbs(const Word* w, int nw, L* dst, int n) {
  constexpr int per = int(sizeof(L) / sizeof(Word));
  for (int i = 0; i < n; ++i) {
    L v = 0;
    for (int j = 0; j < per; ++j) {
      int k = i * per + j;
      if (k < nw) v |= L(L(w[k]) << (32 * j));
    }
    dst[i] = v;
  }
}

template <class L> void from_limbs(const L* src, int n, Word* w) {
  constexpr int per = int(sizeof(L) / sizeof(Word));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < per; ++j) w[i * per + j] = Word(uint64_t(src[i]) >> (32 * j));
}

#if defined(__x86_64__) && defined(__SIZEOF_INT128__) && defined(__GNUC__)
#define ZEL_BIGPOW_ADX 1
// t[0..n-1] += a[0..n-1] b; returns the limb carried out of t[n-1] (the sum
// always fits: t + a b < 2^(64(n+1))). mulx leaves the flags alone, so two
// carry chains run side by side: adcx adds the previous product's high limb
// (carry flag), adox adds t (overflow flag). The loop steps with lea and
// jrcxz, which keep both flags. Four limbs a step (indexed from the rows'
// ends) after the n % 4 first.
__attribute__((target("bmi2,adx"), always_inline)) inline uint64_t mac_row_adx(uint64_t* t, const uint64_t* a,
                                                                                 uint64_t b, size_t n) {
  uint64_t lo, h0, h1;
  const size_t quads = n >> 2, single = n & 3;
  asm volatile(
      "xorl %k[h0], %k[h0]\n\t"  // h0 = 0, carry and overflow flags clear
      "movq %[single], %%rcx\n"
      "1:\n\t"
      "jrcxz 2f\n\t"
      "mulxq (%[a]), %[lo], %[h1]\n\t"
      "adcxq %[h0], %[lo]\n\t"
      "adoxq (%[t]), %[lo]\n\t"
      "movq %[lo], (%[t])\n\t"
      "movq %[h1], %[h0]\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 8(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jmp 1b\n"
      "2:\n\t"
      "movq %[neg], %%rcx\n\t"  // -4 x quads: the index counts up to 0 at the rows' ends
      "jrcxz 4f\n"
      "3:\n\t"
      "mulxq (%[aend],%%rcx,8), %[lo], %[h1]\n\t"
      "adcxq %[h0], %[lo]\n\t"
      "adoxq (%[tend],%%rcx,8), %[lo]\n\t"
      "movq %[lo], (%[tend],%%rcx,8)\n\t"
      "mulxq 8(%[aend],%%rcx,8), %[lo], %[h0]\n\t"
      "adcxq %[h1], %[lo]\n\t"
      "adoxq 8(%[tend],%%rcx,8), %[lo]\n\t"
      "movq %[lo], 8(%[tend],%%rcx,8)\n\t"
      "mulxq 16(%[aend],%%rcx,8), %[lo], %[h1]\n\t"
      "adcxq %[h0], %[lo]\n\t"
      "adoxq 16(%[tend],%%rcx,8), %[lo]\n\t"
      "movq %[lo], 16(%[tend],%%rcx,8)\n\t"
      "mulxq 24(%[aend],%%rcx,8), %[lo], %[h0]\n\t"
      "adcxq %[h1], %[lo]\n\t"
      "adoxq 24(%[tend],%%rcx,8), %[lo]\n\t"
      "movq %[lo], 24(%[tend],%%rcx,8)\n\t"
      "leaq 4(%%rcx), %%rcx\n\t"
      "jrcxz 4f\n\t"
      "jmp 3b\n"
      "4:\n\t"
      "movl $0, %k[lo]\n\t"  // mov keeps the flags
      "adcxq %[lo], %[h0]\n\t"
      "adoxq %[lo], %[h0]\n\t"
      : [h0] "=&r"(h0), [h1] "=&r"(h1), [lo] "=&r"(lo), [a] "+r"(a), [t] "+r"(t)
      : [single] "r"(single), [neg] "r"(-ptrdiff_t(4 * quads)), [aend] "r"(a + n), [tend] "r"(t + n), "d"(b)
      : "rcx", "cc", "memory");
  return h0;
}

// t[0..2n-1] = 2 t + the squares a[i]^2 at limb 2i (the square of a from its
// cross products): the doubling on the overflow flag's chain, the squares
// on the carry flag's. The sum fits 2n limbs, so both chains end at 0.
__attribute__((target("bmi2,adx"), always_inline)) inline void double_add_squares_adx(uint64_t* t, const uint64_t* a,
                                                                                        size_t n) {
  uint64_t lo, hi, x;
  asm volatile(
      "xorl %k[lo], %k[lo]\n\t"  // carry and overflow flags clear
      "movq %[n], %%rcx\n"
      "1:\n\t"
      "jrcxz 2f\n\t"
      "movq (%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq (%[t]), %[x]\n\t"
      "adoxq %[x], %[x]\n\t"
      "adcxq %[lo], %[x]\n\t"
      "movq %[x], (%[t])\n\t"
      "movq 8(%[t]), %[x]\n\t"
      "adoxq %[x], %[x]\n\t"
      "adcxq %[hi], %[x]\n\t"
      "movq %[x], 8(%[t])\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq 16(%[t]), %[t]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jmp 1b\n"
      "2:\n\t"
      : [lo] "=&r"(lo), [hi] "=&r"(hi), [x] "=&r"(x), [a] "+r"(a), [t] "+r"(t)
      : [n] "r"(n)
      : "rcx", "rdx", "cc", "memory");
}

// CPUID: BMI2 (mulx) and ADX (adcx, adox).
bool cpu_has_adx() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b >> 8 & 1) && (b >> 19 & 1);
  }();
  return has;
}
std::atomic<bool> g_useAdx{true};
#endif

// The final step of a Montgomery product: R (n limbs, with `carry` above
// them) is below 2m; out = R - m when R >= m, else R.
template <class L> void reduce_once(L* out, const L* R, L carry, const L* M, int n) {
  bool ge = carry != 0;
  if (!ge) {
    ge = true;
    for (int i = n - 1; i >= 0; --i)
      if (R[i] != M[i]) { ge = R[i] > M[i]; break; }
  }
  if (!ge) {
    if (out != R) std::memmove(out, R, size_t(n) * sizeof(L));
    return;
  }
  L borrow = 0;
  for (int i = 0; i < n; ++i) {
    const L mi = M[i], ri = R[i];
    out[i] = L(ri - mi - borrow);
    borrow = L((ri < mi) || (ri == mi && borrow));
  }
}

// An odd modulus m of n limbs (k 32-bit words) with m' = -m^-1 mod 2^bits(L),
// R^2 mod m and R mod m, R = 2^(32k). With 64-bit limbs R is the same as with
// 32-bit words, so Montgomery forms (and fixed-base tables) do not depend on
// the limb size.
template <class L> struct MontgomeryModulus {
  using DL = typename Wide<L>::type;
  static constexpr int kPer = int(sizeof(L) / sizeof(Word));
  int k = 0;  // 32-bit words
  int n = 0;  // limbs
  Limbs<L> m, r2, rmod, t, sq;
  L mprime = 0;

  explicit MontgomeryModulus(const Bignum* mod) {
    k = big_len(mod);
    n = k / kPer;
    m.resize_zero(size_t(n));
    to_limbs<L>(mod->words, k, m.data(), n);
    // m0^-1 mod 2^bits(L) by Newton's iteration (each step doubles the
    // correct low bits, from 3), then negated.
    L m0 = m[0], inv = m0;
    for (int i = 0; i < 6; ++i) inv = L(inv * L(2 - m0 * inv));
    mprime = L(0) - inv;
    // R mod m and R^2 mod m: two long divisions, kept for the last modulus
    // of this thread (a key's modulus comes back at every signature).
    thread_local std::vector<Word> lastMod, lastR, lastR2;
    rmod.resize_zero(size_t(n));
    r2.resize_zero(size_t(n));
    if (lastMod.size() != size_t(k) || !std::equal(lastMod.begin(), lastMod.end(), mod->words)) {
      Words pw{size_t(2 * k + 1)}, q{size_t(k + 2)}, r{size_t(k)};
      pw[size_t(k)] = 1;
      divrem(q.data(), r.data(), pw.data(), k + 1, mod->words, k);
      lastR.assign(r.data(), r.data() + k);
      pw[size_t(k)] = 0;
      pw[size_t(2 * k)] = 1;
      Words q2{size_t(k + 2)};
      divrem(q2.data(), r.data(), pw.data(), 2 * k + 1, mod->words, k);
      lastR2.assign(r.data(), r.data() + k);
      lastMod.assign(mod->words, mod->words + k);
    }
    to_limbs<L>(lastR.data(), k, rmod.data(), n);
    to_limbs<L>(lastR2.data(), k, r2.data(), n);
    t.resize_zero(size_t(n + 2));
    sq.resize_zero(size_t(2 * n + 2));
  }

  // out = a b R^-1 mod m for a, b of n limbs (a b < m R); out may be a or b.
  void mul(L* out, const L* a, const L* b) {
#ifdef ZEL_BIGPOW_ADX
    if constexpr (sizeof(L) == 8) {
      if (g_useAdx.load(std::memory_order_relaxed) && cpu_has_adx()) return mul_adx(out, a, b);
    }
#endif
    L* T = t.data();
    std::memset(T, 0, size_t(n + 2) * sizeof(L));
    const L* M = m.data();
    for (int i = 0; i < n; ++i) {
      DL c = 0;
      const L bi = b[i];
      for (int j = 0; j < n; ++j) {
        c += DL(a[j]) * bi + T[j];
        T[j] = L(c);
        c >>= 8 * sizeof(L);
      }
      c += T[n];
      T[n] = L(c);
      T[n + 1] = L(c >> (8 * sizeof(L)));
      const L u = L(T[0] * mprime);
      c = (DL(u) * M[0] + T[0]) >> (8 * sizeof(L));
      for (int j = 1; j < n; ++j) {
        c += DL(u) * M[j] + T[j];
        T[j - 1] = L(c);
        c >>= 8 * sizeof(L);
      }
      c += T[n];
      T[n - 1] = L(c);
      T[n] = L(T[n + 1] + L(c >> (8 * sizeof(L))));
    }
    reduce_once<L>(out, T, T[n], M, n);
  }

  // out = a a R^-1 mod m for a < m of n limbs; out may be a. The square
  // first (each cross product once, doubled, then the diagonal), then the
  // reduction: about three quarters of mul's products.
  void sqr(L* out, const L* a) {
#ifdef ZEL_BIGPOW_ADX
    if constexpr (sizeof(L) == 8) {
      if (g_useAdx.load(std::memory_order_relaxed) && cpu_has_adx()) return sqr_adx(out, a);
    }
#endif
    constexpr int kBits = 8 * sizeof(L);
    L* T = sq.data();  // 2n limbs: a^2 < R^2
    std::memset(T, 0, size_t(2 * n) * sizeof(L));
    for (int i = 0; i < n; ++i) {
      DL c = 0;
      const L ai = a[i];
      for (int j = i + 1; j < n; ++j) {
        c += DL(ai) * a[j] + T[i + j];
        T[i + j] = L(c);
        c >>= kBits;
      }
      T[i + n] = L(c);
    }
    L top = 0;
    for (int i = 0; i < 2 * n; ++i) {
      const L v = T[i];
      T[i] = L(v << 1) | top;
      top = L(v >> (kBits - 1));
    }
    DL c = 0;
    for (int i = 0; i < n; ++i) {
      const DL d = DL(a[i]) * a[i];
      c += DL(T[2 * i]) + L(d);
      T[2 * i] = L(c);
      c >>= kBits;
      c += DL(T[2 * i + 1]) + L(d >> kBits);
      T[2 * i + 1] = L(c);
      c >>= kBits;
    }
    // Reduction: n rows of u m, u = T[i] m' so the row clears limb i; the
    // carry out of each row is kept apart and added one limb higher.
    const L* M = m.data();
    L carry = 0;
    for (int i = 0; i < n; ++i) {
      const L u = L(T[i] * mprime);
      DL r = 0;
      for (int j = 0; j < n; ++j) {
        r += DL(u) * M[j] + T[i + j];
        T[i + j] = L(r);
        r >>= kBits;
      }
      const DL top_sum = DL(T[i + n]) + L(r) + carry;
      T[i + n] = L(top_sum);
      carry = L(top_sum >> kBits);
    }
    reduce_once<L>(out, T + n, carry, M, n);  // the result, below 2m
  }

#ifdef ZEL_BIGPOW_ADX
  // The same products with the mulx/adcx/adox rows (64-bit limbs). mul: the
  // running sum slides up one limb a row in 2n + 2 limbs (the limb a row's
  // reduction clears is left behind), so nothing is shifted.
  __attribute__((target("bmi2,adx"))) void mul_adx(L* out, const L* a, const L* b) {
    L* T = sq.data();  // 2n + 2 limbs
    std::memset(T, 0, size_t(2 * n + 2) * sizeof(L));
    const L* M = m.data();
    for (int i = 0; i < n; ++i) {
      L* w = T + i;
      const L c1 = mac_row_adx(w, a, b[i], size_t(n));
      const L c2 = mac_row_adx(w, M, L(w[0] * mprime), size_t(n));
      const DL top = DL(w[n]) + c1 + c2;  // no branch on the carries: they are random
      w[n] = L(top);
      w[n + 1] = L(top >> 64);
    }
    reduce_once<L>(out, T + n, T[2 * n], M, n);
  }

  __attribute__((target("bmi2,adx"))) void sqr_adx(L* out, const L* a) {
    L* T = sq.data();
    std::memset(T, 0, size_t(2 * n + 2) * sizeof(L));
    for (int i = 0; i + 1 < n; ++i) T[i + n] = mac_row_adx(T + 2 * i + 1, a + i + 1, a[i], size_t(n - i - 1));
    double_add_squares_adx(T, a, size_t(n));
    const L* M = m.data();
    L carry = 0;  // out of the previous row's top limb, added one limb higher
    for (int i = 0; i < n; ++i) {
      const DL top = DL(T[i + n]) + mac_row_adx(T + i, M, L(T[i] * mprime), size_t(n)) + carry;
      T[i + n] = L(top);
      carry = L(top >> 64);
    }
    reduce_once<L>(out, T + n, carry, M, n);
  }
#endif

  // Montgomery form of x (any size): x R mod m.
  void to_mont(L* out, const Bignum* x) {
    Words xr{size_t(k)}, mw{size_t(k)};
    from_limbs<L>(m.data(), n, mw.data());
    int lx = big_len(x);
    if (lx > k || cmp(x->words, lx, mw.data(), k) > 0) {
      divrem(nullptr, xr.data(), x->words, lx, mw.data(), k);
    } else {
      std::memcpy(xr.data(), x->words, size_t(lx) * sizeof(Word));
    }
    Limbs<L> xl{size_t(n)};
    to_limbs<L>(xr.data(), k, xl.data(), n);
    mul(out, xl.data(), r2.data());
  }

  // A table entry already in Montgomery form (as g16_bigpow stores it).
  void load(L* out, const Bignum* v) { to_limbs<L>(v->words, std::min(big_len(v), k), out, n); }

  // Leaves Montgomery form into the number out.
  void from_mont(Bignum* out, const L* a) {
    Limbs<L> unit{size_t(n)}, r{size_t(n)};
    unit[0] = 1;
    mul(r.data(), a, unit.data());
    Words w{size_t(k)};
    from_limbs<L>(r.data(), n, w.data());
    set_words(out, w.data(), k);
  }

  void store(Bignum* out, const L* a) {
    Words w{size_t(k)};
    from_limbs<L>(a, n, w.data());
    set_words(out, w.data(), k);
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

// The odd powers x, x^3 .. x^(2^window - 1) in Montgomery form.
template <class L> void build_odd(MontgomeryModulus<L>& mm, const Bignum* x, int window, Limbs<L>& odd) {
  const size_t n = size_t(mm.n), count = size_t(1) << (window - 1);
  odd.resize_zero(count * n);
  Limbs<L> x2(n);
  mm.to_mont(odd.data(), x);
  mm.sqr(x2.data(), odd.data());
  for (size_t i = 1; i < count; ++i) mm.mul(odd.data() + i * n, odd.data() + (i - 1) * n, x2.data());
}

// Bit i of |e|.
inline unsigned exp_bit(const Bignum* e, int len, int i) {
  const int w = i / 32;
  return w < len ? (e->words[w] >> (i % 32)) & 1 : 0;
}

// Sliding windows of up to `window` bits over |e|, from the top: marks[b]
// is the odd-power index (value >> 1) of the window whose lowest bit is b,
// or -1. Returns the top set bit (-1 for zero).
int window_marks(const Bignum* e, int window, std::vector<int>& marks) {
  const int len = big_len(e);
  marks.assign(size_t(32 * len), -1);
  int i = 32 * len - 1;
  while (i >= 0 && !exp_bit(e, len, i)) --i;
  const int top = i;
  while (i >= 0) {
    if (!exp_bit(e, len, i)) {
      --i;
      continue;
    }
    int low = std::max(i - window + 1, 0);
    while (!exp_bit(e, len, low)) ++low;
    unsigned value = 0;
    for (int b = i; b >= low; --b) value = value << 1 | exp_bit(e, len, b);
    marks[size_t(low)] = int(value >> 1);
    i = low - 1;
  }
  return top;
}

// x^e mod m for odd m: a sliding window of up to 5 bits over the odd powers
// x, x^3 .. x^31 in Montgomery form.
template <class L> void pow_odd_l(const Bignum* x, const Bignum* e, const Bignum* m, Bignum* out) {
  constexpr int kWindow = 5;
  MontgomeryModulus<L> mm(m);
  const size_t n = size_t(mm.n);
  std::vector<int> marks;
  const int top = window_marks(e, kWindow, marks);
  if (top < 0) {
    mm.from_mont(out, mm.rmod.data());
    return;
  }
  Limbs<L> odd, acc(n);
  build_odd(mm, x, kWindow, odd);
  bool started = false;
  for (int i = top; i >= 0; --i) {
    if (started) mm.sqr(acc.data(), acc.data());
    if (marks[size_t(i)] < 0) continue;
    const L* power = odd.data() + size_t(marks[size_t(i)]) * n;
    if (started) mm.mul(acc.data(), acc.data(), power);
    else std::memcpy(acc.data(), power, n * sizeof(L));
    started = true;
  }
  mm.from_mont(out, acc.data());
}

void pow_odd(const Bignum* x, const Bignum* e, const Bignum* m, Bignum* out) {
  if (big_len(m) % 2 == 0) pow_odd_l<WideLimb>(x, e, m, out);
  else pow_odd_l<uint32_t>(x, e, m, out);
}

// g1^e1 g2^e2 mod m for odd m: one run of squarings, each base multiplied
// in at the low end of its own sliding windows of up to 4 bits (odd powers).
template <class L>
void double_pow_l(const Bignum* g1, const Bignum* g2, const Bignum* e1, const Bignum* e2, const Bignum* m,
                  Bignum* out) {
  constexpr int kWindow = 4;
  MontgomeryModulus<L> mm(m);
  const size_t n = size_t(mm.n);
  std::vector<int> marks1, marks2;
  const int t1 = window_marks(e1, kWindow, marks1), t2 = window_marks(e2, kWindow, marks2);
  Limbs<L> tab1, tab2, acc(n);
  if (t1 >= 0) build_odd(mm, g1, kWindow, tab1);
  if (t2 >= 0) build_odd(mm, g2, kWindow, tab2);
  bool started = false;
  auto take = [&](const Limbs<L>& tab, int mark) {
    const L* power = tab.data() + size_t(mark) * n;
    if (started) mm.mul(acc.data(), acc.data(), power);
    else std::memcpy(acc.data(), power, n * sizeof(L));
    started = true;
  };
  for (int i = std::max(t1, t2); i >= 0; --i) {
    if (started) mm.sqr(acc.data(), acc.data());
    if (i <= t1 && marks1[size_t(i)] >= 0) take(tab1, marks1[size_t(i)]);
    if (i <= t2 && marks2[size_t(i)] >= 0) take(tab2, marks2[size_t(i)]);
  }
  if (!started) std::memcpy(acc.data(), mm.rmod.data(), n * sizeof(L));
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

// The radix-16 fixed-base method: c[v] collects the table entries at the
// positions where an exponent's digit is v; then with d = out = c[15],
// d = d c[v], out = out d for v from 14 down to 1 gives the product of c[v]^v.
template <class L> struct Brickell {
  MontgomeryModulus<L> mm;
  Limbs<L> c;
  bool used[16] = {};

  explicit Brickell(const Bignum* m) : mm(m) {
    const size_t n = size_t(mm.n);
    c.resize_zero(16 * n);
    for (int v = 0; v < 16; ++v) std::memcpy(c.data() + size_t(v) * n, mm.rmod.data(), n * sizeof(L));
  }

  void collect(const BignumTable* table, const Bignum* e) {
    const size_t n = size_t(mm.n);
    const int len = big_len(e);
    Limbs<L> entry(n);
    for (int i = 0; i < 8 * len; ++i) {
      unsigned v = hex_digit(e, len, i);
      if (!v) continue;
      mm.load(entry.data(), table->t[i]);
      L* cv = c.data() + size_t(v) * n;
      if (!used[v]) {
        std::memcpy(cv, entry.data(), n * sizeof(L));
        used[v] = true;
      } else {
        mm.mul(cv, cv, entry.data());
      }
    }
  }

  void finish(Bignum* out) {
    const size_t n = size_t(mm.n);
    Limbs<L> d(n), acc(n);
    std::memcpy(d.data(), c.data() + 15 * n, n * sizeof(L));
    std::memcpy(acc.data(), d.data(), n * sizeof(L));
    for (int v = 14; v >= 1; --v) {
      if (used[v]) mm.mul(d.data(), d.data(), c.data() + size_t(v) * n);
      mm.mul(acc.data(), acc.data(), d.data());
    }
    mm.from_mont(out, acc.data());
  }
};

template <class L>
void brickell_l(const BignumTable* t1, const BignumTable* t2, const Bignum* e1, const Bignum* e2, const Bignum* m,
                Bignum* out) {
  Brickell<L> b(m);
  b.collect(t1, e1);
  if (t2) b.collect(t2, e2);
  b.finish(out);
}

template <class L> BignumTable* g16_l(const Bignum* g, const Bignum* m, int count) {
  auto* table = static_cast<BignumTable*>(clib_malloc(int(sizeof(BignumTable))));
  table->length = count;
  table->t = static_cast<Bignum**>(clib_malloc(count * int(sizeof(Bignum*))));
  MontgomeryModulus<L> mm(m);
  Limbs<L> cur(size_t(mm.n));
  mm.to_mont(cur.data(), g);
  for (int i = 0; i < count; ++i) {
    if (i)
      for (int s = 0; s < 4; ++s) mm.sqr(cur.data(), cur.data());
    table->t[i] = itobig(0);
    mm.store(table->t[i], cur.data());
  }
  return table;
}

bool wide(const Bignum* m) { return big_len(m) % 2 == 0; }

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
  if (top_digit(e1) < 0 && top_digit(e2) < 0) { reset_big(out, 1); return; }
  if (wide(m)) double_pow_l<WideLimb>(g1, g2, e1, e2, m, out);
  else double_pow_l<uint32_t>(g1, g2, e1, e2, m, out);
}

BignumTable* g16_bigpow(const Bignum* g, const Bignum* m, int count) {
  if (count < 1) count = 1;
  return wide(m) ? g16_l<WideLimb>(g, m, count) : g16_l<uint32_t>(g, m, count);
}

void brickell_bigpow(const BignumTable* table, const Bignum* e, const Bignum* m, Bignum* out) {
  if (8 * big_len(e) > table->length) handle_exception(1, "buildCoeffTable: exponent too long.\n");
  if (wide(m)) brickell_l<WideLimb>(table, nullptr, e, nullptr, m, out);
  else brickell_l<uint32_t>(table, nullptr, e, nullptr, m, out);
}

void double_brickell_bigpow(const BignumTable* t1, const BignumTable* t2, const Bignum* e1, const Bignum* e2,
                            const Bignum* m, Bignum* out) {
  if (8 * big_len(e1) > t1->length) handle_exception(1, "buildCoeffTable: exponent1 too long.\n");
  if (8 * big_len(e2) > t2->length) handle_exception(1, "buildCoeffTable: exponent2 too long.\n");
  if (wide(m)) brickell_l<WideLimb>(t1, t2, e1, e2, m, out);
  else brickell_l<uint32_t>(t1, t2, e1, e2, m, out);
}

void freeTable(BignumTable* table) {
  if (!table) return;
  for (int i = 0; i < table->length; ++i) freeBignum(table->t[i]);
  clib_free(table->t);
  clib_free(table);
}

}  // extern "C"

namespace zel {

bool bigpow_use_adx(bool on) {
#ifdef ZEL_BIGPOW_ADX
  g_useAdx.store(on, std::memory_order_relaxed);
  return on && cpu_has_adx();
#else
  (void)on;
  return false;
#endif
}

}  // namespace zel
