// Models of the server's hash and PRF variants, written from their
// descriptions over OpenSSL's primitives (tests only).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/oracle.h"

namespace model {

using oracle::Bytes;

// The compatible SHA-1 update: the current block is a 64-byte area whose
// bytes stay until overwritten; a piece's whole 64-byte runs are each loaded
// into that area and compressed regardless of what it held and of the
// position, which does not move; the rest of the piece goes in byte by byte
// at the position.
struct CompatSha1 {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  uint8_t blk[64] = {};
  size_t pos = 0;
  uint32_t count = 0;

  void put(uint8_t b) {
    blk[pos++] = b;
    if (pos == 64) {
      oracle::sha1Compress(h, blk);
      pos = 0;
    }
  }
  void update(const uint8_t* p, size_t n) {
    count += uint32_t(n);
    for (size_t r = 0; r < n / 64; ++r) {
      std::memcpy(blk, p + 64 * r, 64);
      oracle::sha1Compress(h, blk);
    }
    for (size_t k = n - n % 64; k < n; ++k) put(p[k]);
  }
  void update(const Bytes& b) { update(b.data(), b.size()); }
  Bytes final() {
    put(0x80);
    while (pos != 56) put(0);
    uint64_t bits = uint64_t(count) * 8;
    for (int k = 7; k >= 0; --k) put(uint8_t(bits >> (8 * k)));
    Bytes out(20);
    for (int k = 0; k < 5; ++k)
      for (int b = 0; b < 4; ++b) out[size_t(4 * k + b)] = uint8_t(h[k] >> (24 - 8 * b));
    return out;
  }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The peer's HMAC over SHA-1: the outer hash takes only the first 16 bytes of
// the inner digest; with compat the inner hash is fed piece by piece through
// the compatible update (pad block, then each piece).
inline Bytes hmacSha1Bad(const Bytes& key, const std::vector<Bytes>& pieces, bool compat) {
  Bytes k = key.size() > 64 ? oracle::sha1(key) : key;
  k.resize(64, 0);
  Bytes ipad(64), opad(64);
  for (size_t n = 0; n < 64; ++n) {
    ipad[n] = k[n] ^ 0x36;
    opad[n] = k[n] ^ 0x5C;
  }
  Bytes inner;
  if (compat) {
    CompatSha1 c;
    c.update(ipad);
    for (auto& p : pieces) c.update(p);
    inner = c.final();
  } else {
    Bytes m = ipad;
    for (auto& p : pieces) m.insert(m.end(), p.begin(), p.end());
    inner = oracle::sha1(m);
  }
  return oracle::sha1(cat({opad, Bytes(inner.begin(), inner.begin() + 16)}));
}

// RFC 2246's P_SHA1 over that HMAC: A1 = H(seed), block = H(A, seed),
// next A = H(A).
inline Bytes pSha1Bad(const Bytes& secret, const Bytes& seed, size_t n, bool compat) {
  Bytes out, A = hmacSha1Bad(secret, {seed}, compat);
  while (out.size() < n) {
    Bytes block = hmacSha1Bad(secret, {A, seed}, compat);
    out.insert(out.end(), block.begin(), block.end());
    A = hmacSha1Bad(secret, {A}, compat);
  }
  out.resize(n);
  return out;
}

// The PRF: P_MD5 (OpenSSL's TLS1-PRF with digest MD5, plain HMAC-MD5) of the
// first half XOR the peer's P_SHA1 of the second half.
inline Bytes prf(const Bytes& secret, const Bytes& seed, size_t n, bool compat) {
  size_t half = (secret.size() + 1) / 2;
  Bytes s1(secret.begin(), secret.begin() + long(half));
  Bytes s2(secret.begin() + long(secret.size() / 2), secret.begin() + long(secret.size() / 2 + half));
  Bytes out = n ? oracle::tls1PrfMd5(s1, seed, n) : Bytes();
  Bytes sha = pSha1Bad(s2, seed, n, compat);
  for (size_t k = 0; k < n; ++k) out[k] ^= sha[k];
  return out;
}

}  // namespace model
