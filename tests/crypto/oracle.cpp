/*
 * Runs OpenSSL's digests, HMAC, RC4 and TLS1-PRF behind functions that take and return byte
 * vectors, with a pair of hex converters beside them. The EVP wrappers fetch an algorithm by name,
 * run it and free what they fetched before they return. The macro has to stand before the OpenSSL
 * headers, because SHA1_Transform is marked deprecated there. The provider handles in rc4Keystream
 * are the state that outlives a call.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/oracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace oracle {

namespace {

Bytes digest(const char* name, const Bytes& m) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) throw std::runtime_error("OpenSSL lacks the digest");
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned int len = 0;
  EVP_Digest(m.data(), m.size(), out.data(), &len, md, nullptr);
  EVP_MD_free(md);
  out.resize(len);
  return out;
}

}  // namespace

Bytes sha1(const Bytes& m) { return digest("SHA1", m); }
Bytes md5(const Bytes& m) { return digest("MD5", m); }

// SHA1_Transform works on h0 to h4 and the block alone, so the zeroed length and buffer fields of
// the context do not matter and no padding is added.
void sha1Compress(uint32_t h[5], const uint8_t block[64]) {
  SHA_CTX c{};
  c.h0 = h[0];
  c.h1 = h[1];
  c.h2 = h[2];
  c.h3 = h[3];
  c.h4 = h[4];
  SHA1_Transform(&c, block);
  h[0] = c.h0;
  h[1] = c.h1;
  h[2] = c.h2;
  h[3] = c.h3;
  h[4] = c.h4;
}

Bytes hmac(const char* digestName, const Bytes& key, const Bytes& msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName), 0),
      OSSL_PARAM_construct_end()};
  Bytes out(64);
  size_t len = 0;
  // An empty vector's data() may be null, and a null key tells EVP_MAC_init that no key is given;
  // a real pointer with length 0 sets an empty key.
  static const uint8_t none = 0;
  if (EVP_MAC_init(ctx, key.empty() ? &none : key.data(), key.size(), params) <= 0)
    throw std::runtime_error("HMAC init failed");
  EVP_MAC_update(ctx, msg.data(), msg.size());
  EVP_MAC_final(ctx, out.data(), &len, out.size());
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(len);
  return out;
}

Bytes rc4Keystream(const Bytes& key, size_t n) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one, so
  // that one is loaded too; without it, later fetches of SHA1 or MD5 could fail.
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  if (!legacy || !deflt) ADD_FAILURE() << "OpenSSL's legacy provider is missing (package libssl3)";
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (!rc4) throw std::runtime_error("OpenSSL lacks RC4 (legacy provider, package libssl3)");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
                         OSSL_PARAM_construct_end()};
  size_t keylen = key.size();
  // The length has to be set before the key: the first init picks cipher and key length, the
  // second reads that many bytes of key.
  params[0].data = &keylen;
  EVP_EncryptInit_ex2(ctx, rc4, nullptr, nullptr, params);
  EVP_EncryptInit_ex2(ctx, nullptr, key.data(), nullptr, nullptr);
  // Encrypting zeros yields the keystream itself, since 0 XOR k is k.
  Bytes zeros(n, 0), out(n + 16);
  int len = 0;
  EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), int(n));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  out.resize(size_t(len));
  return out;
}

Bytes tls1PrfMd5(const Bytes& secret, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("MD5"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  if (EVP_KDF_derive(ctx, out.data(), n, params) <= 0) throw std::runtime_error("TLS1-PRF failed");
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    s += d[p[k] >> 4];
    s += d[p[k] & 15];
  }
  return s;
}

Bytes unhex(const std::string& s) {
  Bytes b;
  // An odd last digit is dropped: "abc" gives the single byte 0xAB.
  for (size_t k = 0; k + 1 < s.size(); k += 2) b.push_back(uint8_t(std::stoi(s.substr(k, 2), nullptr, 16)));
  return b;
}

}  // namespace oracle
