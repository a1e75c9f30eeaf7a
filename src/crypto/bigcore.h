// Word-array kernels shared by the big-number units (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/bignum.h"

namespace zel::mp {

using Word = uint32_t;
using DWord = uint64_t;

// Owned scratch words, cleared when released (they often hold secrets).
class Words {
 public:
  explicit Words(size_t n = 0) : v_(n, 0) {}
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() { if (!v_.empty()) secure_clear(v_.data(), v_.size() * sizeof(Word)); }
  Word* data() { return v_.data(); }
  const Word* data() const { return v_.data(); }
  Word& operator[](size_t i) { return v_[i]; }
  Word operator[](size_t i) const { return v_[i]; }
  size_t size() const { return v_.size(); }
  void assign_zero(size_t n) {
    if (n > v_.size()) {
      if (!v_.empty()) secure_clear(v_.data(), v_.size() * sizeof(Word));
      v_.assign(n, 0);
    } else {
      std::memset(v_.data(), 0, n * sizeof(Word));
    }
  }

 private:
  std::vector<Word> v_;
};

// Trimmed length of a word array (at least 1 when n >= 1).
inline int norm(const Word* a, int n) {
  while (n > 1 && a[n - 1] == 0) --n;
  return n;
}

inline int cmp_n(const Word* a, const Word* b, int n) {
  for (int i = n - 1; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  return 0;
}

// Compares trimmed arrays of lengths la and lb.
inline int cmp(const Word* a, int la, const Word* b, int lb) {
  la = norm(a, la);
  lb = norm(b, lb);
  if (la != lb) return la > lb ? 1 : -1;
  return cmp_n(a, b, la);
}

// r = a + b (la >= lb); returns the carry out of word la-1. r may be a or b.
inline Word add(Word* r, const Word* a, int la, const Word* b, int lb) {
  DWord c = 0;
  int i = 0;
  for (; i < lb; ++i) { c += DWord(a[i]) + b[i]; r[i] = Word(c); c >>= 32; }
  for (; i < la; ++i) { c += a[i]; r[i] = Word(c); c >>= 32; }
  return Word(c);
}

// r = a - b (la >= lb); returns the borrow. r may be a or b.
inline Word sub(Word* r, const Word* a, int la, const Word* b, int lb) {
  Word borrow = 0;
  int i = 0;
  for (; i < lb; ++i) {
    DWord d = DWord(a[i]) - b[i] - borrow;
    r[i] = Word(d);
    borrow = Word(d >> 32) & 1;
  }
  for (; i < la; ++i) {
    DWord d = DWord(a[i]) - borrow;
    r[i] = Word(d);
    borrow = Word(d >> 32) & 1;
  }
  return borrow;
}

// r[0..n) += a[0..n) x w; returns the carry word.
inline Word addmul_1(Word* r, const Word* a, int n, Word w) {
  DWord c = 0;
  for (int i = 0; i < n; ++i) {
    c += DWord(a[i]) * w + r[i];
    r[i] = Word(c);
    c >>= 32;
  }
  return Word(c);
}

// Adds a carry word into r from position 0 on, within n words; returns what
// is left over.
inline Word add_1(Word* r, int n, Word c) {
  for (int i = 0; i < n && c; ++i) {
    DWord s = DWord(r[i]) + c;
    r[i] = Word(s);
    c = Word(s >> 32);
  }
  return c;
}

// r[0..la+lb) = a x b; r must not overlap a or b.
inline void mul_basecase(Word* r, const Word* a, int la, const Word* b, int lb) {
  std::memset(r, 0, size_t(la + lb) * sizeof(Word));
  for (int j = 0; j < lb; ++j) r[la + j] = addmul_1(r + j, a, la, b[j]);
}

// r[0..2n) = a x a; r must not overlap a.
void sqr_basecase(Word* r, const Word* a, int n);

// Knuth's Algorithm D: q[0..la-lb+1) = a / b and r[0..lb) = a mod b, for
// trimmed b with lb words (b non-zero). q may be null. a is not changed.
void divrem(Word* q, Word* r, const Word* a, int la, const Word* b, int lb);

// Sets n to the words of a (length len, trimmed) with sign +1.
void set_words(Bignum* n, const Word* a, int len);

// Largest Karatsuba block.
constexpr int kMaxBlock = 128;

// Karatsuba product of two c-word blocks (c a power of two, 64 <= c <= 128)
// into r[0..2c); square when a == b.
void karatsuba(Word* r, const Word* a, const Word* b, int c);

}  // namespace zel::mp
