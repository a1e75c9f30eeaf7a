/*
 * Derives a session's two direction keys from its master secret and runs RC4 with them, all
 * through OpenSSL. subkeys expands the secret with p_hash, which chains hmac16, which in turn
 * rests on digest; its results are the keys an Rc4 is built from. Keystream wraps one Rc4 and
 * keeps the bytes it has produced, because RC4 runs forward only while payloads may be asked for
 * at positions out of order.
 */
#include "session/adversary_cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace adv {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes digest(const char* name, const Bytes& m) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error(std::string("OpenSSL lacks ") + name);
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// The session's HMAC: RFC 2104 over MD5 or SHA-1, except that the outer
// hash takes only the first 16 bytes of the inner digest (for MD5 that is
// the whole digest, so it is HMAC-MD5).
Bytes hmac16(const char* name, const Bytes& key, const Bytes& msg) {
  Bytes k = key;
  if (k.size() > 64) k = digest(name, k);
  k.resize(64, 0);
  Bytes ipad(64), opad(64);
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = uint8_t(k[i] ^ 0x36);
    opad[i] = uint8_t(k[i] ^ 0x5C);
  }
  Bytes inner = digest(name, cat(ipad, msg));
  inner.resize(16);
  return digest(name, cat(opad, inner));
}

// P_hash with the HMAC above; the chaining value A is used in full.
Bytes p_hash(const char* name, const Bytes& secret, const Bytes& seed, size_t n) {
  // Blocks are appended whole and the surplus is cut: for 32 bytes MD5 gives two blocks of 16,
  // SHA-1 two of 20 cut from 40.
  Bytes out;
  Bytes a = hmac16(name, secret, seed);
  while (out.size() < n) {
    const Bytes block = hmac16(name, secret, cat(a, seed));
    out.insert(out.end(), block.begin(), block.end());
    a = hmac16(name, secret, a);
  }
  out.resize(n);
  return out;
}

EVP_CIPHER* rc4_cipher() {
  // Loading a provider by name stops OpenSSL from loading the default one by itself, so both are
  // loaded here; MD5 and SHA-1 come from the default one. The statics make this happen once per
  // process.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  static EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (!legacy || !deflt || !rc4) throw std::runtime_error("OpenSSL lacks RC4 (its legacy provider, package libssl3)");
  return rc4;
}

}  // namespace

Subkeys subkeys(const uint8_t master[48], uint32_t keyId) {
  static const char kLabel[] = "session keys";
  Bytes label(kLabel, kLabel + sizeof kLabel - 1);
  const uint8_t id[4] = {uint8_t(keyId >> 24), uint8_t(keyId >> 16), uint8_t(keyId >> 8), uint8_t(keyId)};
  for (size_t k = 0; k < label.size(); ++k) label[k] ^= id[k % 4];
  // A 48-byte secret: two halves of 24 bytes; P_MD5 XOR P_SHA1.
  const Bytes first(master, master + 24), second(master + 24, master + 48);
  const Bytes md5 = p_hash("MD5", first, label, 32);
  const Bytes sha1 = p_hash("SHA1", second, label, 32);
  Subkeys s;
  for (size_t i = 0; i < 16; ++i) {
    s.up[i] = uint8_t(md5[i] ^ sha1[i]);
    s.down[i] = uint8_t(md5[16 + i] ^ sha1[16 + i]);
  }
  return s;
}

struct Rc4::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

Rc4::Rc4(const Key16& key) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_CIPHER_CTX_new();
  size_t keylen = key.size();
  // The key length goes in before the key, so that the second init reads all 16 bytes of it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keylen), OSSL_PARAM_construct_end()};
  if (!impl_->ctx || EVP_EncryptInit_ex2(impl_->ctx, rc4_cipher(), nullptr, nullptr, params) <= 0 ||
      EVP_EncryptInit_ex2(impl_->ctx, nullptr, key.data(), nullptr, nullptr) <= 0)
    throw std::runtime_error("RC4 could not be keyed");
  // skip runs through crypt and leaves position_ at 256; the reset makes the first byte after the
  // dropped ones position 0.
  skip(256);
  position_ = 0;
}

Rc4::~Rc4() = default;
Rc4::Rc4(Rc4&&) noexcept = default;
Rc4& Rc4::operator=(Rc4&&) noexcept = default;

void Rc4::crypt(uint8_t* p, size_t n) {
  while (n > 0) {
    // OpenSSL takes the length as an int, so long inputs go through in pieces of 1 MiB.
    const int chunk = n > (1u << 20) ? 1 << 20 : int(n);
    int len = 0;
    EVP_EncryptUpdate(impl_->ctx, p, &len, p, chunk);
    p += chunk;
    n -= size_t(chunk);
    position_ += uint64_t(chunk);
  }
}

void Rc4::skip(uint64_t n) {
  static uint8_t zeros[1 << 16];
  while (n > 0) {
    const size_t chunk = n > sizeof zeros ? sizeof zeros : size_t(n);
    // crypt overwrites its input, so the zeros are copied out and the shared block stays zero.
    uint8_t buf[sizeof zeros];
    std::memcpy(buf, zeros, chunk);
    crypt(buf, chunk);
    n -= chunk;
  }
}

bool Keystream::crypt(uint8_t* p, size_t n, uint64_t position) {
  if (position + n > limit_) return false;
  if (bytes_.size() < position + n) {
    const size_t old = bytes_.size();
    // The store at least doubles, up to the limit: with 1000 bytes held, a request ending at 1200
    // makes it 2000.
    size_t want = std::max<size_t>(size_t(position + n), old * 2);
    if (want > limit_) want = size_t(limit_);
    bytes_.resize(want, 0);
    rc4_.crypt(bytes_.data() + old, want - old);
  }
  for (size_t i = 0; i < n; ++i) p[i] ^= bytes_[size_t(position) + i];
  return true;
}

}  // namespace adv
