// Test helpers: moving numbers between the library's Bignum and OpenSSL's BN,
// and random numbers of a given size with the bit patterns that stress the
// arithmetic (all-ones words, zero words, single bits).
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/bignum.h"

namespace bntest {

struct BnFree { void operator()(BIGNUM* b) const { BN_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree { void operator()(BN_CTX* c) const { BN_CTX_free(c); } };
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

inline Bn new_bn() { return Bn(BN_new()); }

// OpenSSL's value of a Bignum (with its sign).
inline Bn to_bn(const Bignum* n) {
  std::vector<unsigned char> le(4 * size_t(n->length));
  for (int i = 0; i < n->length; ++i)
    for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<unsigned char>(n->words[i] >> (8 * b));
  Bn r(BN_lebin2bn(le.data(), int(le.size()), nullptr));
  if (n->sign < 0 && !BN_is_zero(r.get())) BN_set_negative(r.get(), 1);
  return r;
}

// Sets the Bignum n to OpenSSL's value b.
inline void from_bn(const BIGNUM* b, Bignum* n) {
  int bytes = BN_num_bytes(b);
  int words = bytes ? (bytes + 3) / 4 : 1;
  std::vector<unsigned char> le(4 * size_t(words));
  BN_bn2lebinpad(b, le.data(), int(le.size()));
  zel::big_reserve(n, words);
  for (int i = 0; i < words; ++i)
    n->words[i] = uint32_t(le[4 * i]) | uint32_t(le[4 * i + 1]) << 8 | uint32_t(le[4 * i + 2]) << 16 |
                  uint32_t(le[4 * i + 3]) << 24;
  n->length = words;
  n->sign = BN_is_negative(b) ? -1 : 1;
}

inline Bignum* make(const BIGNUM* b) {
  Bignum* n = itobig(0);
  from_bn(b, n);
  return n;
}

inline Bn hex(const char* h) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, h);
  return Bn(b);
}

inline std::string to_hex(const BIGNUM* b) {
  char* s = BN_bn2hex(b);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

inline std::string to_hex(const Bignum* n) { return to_hex(to_bn(n).get()); }

inline bool same(const Bignum* n, const BIGNUM* b) { return BN_cmp(to_bn(n).get(), b) == 0; }

// A random magnitude of exactly `words` words (top word non-zero). pattern
// 0: uniform; 1: words drawn from {0, 1, 0xFFFFFFFF, 0x80000000, random};
// 2: all ones.
inline Bn random_bn(std::mt19937_64& rng, int words, int pattern = 0) {
  std::vector<unsigned char> le(4 * size_t(words));
  for (int i = 0; i < words; ++i) {
    uint32_t w;
    switch (pattern) {
      case 1: {
        static const uint32_t picks[] = {0, 1, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu};
        uint64_t r = rng();
        w = (r % 6) < 5 ? picks[r % 5] : uint32_t(r >> 32);
        break;
      }
      case 2: w = 0xFFFFFFFFu; break;
      default: w = uint32_t(rng());
    }
    if (i == words - 1 && w == 0) w = uint32_t(rng()) | 1u << (rng() % 32);
    for (int b = 0; b < 4; ++b) le[4 * size_t(i) + b] = static_cast<unsigned char>(w >> (8 * b));
  }
  return Bn(BN_lebin2bn(le.data(), int(le.size()), nullptr));
}

// Guard for a Bignum in a test.
using zel::BigPtr;

}  // namespace bntest
