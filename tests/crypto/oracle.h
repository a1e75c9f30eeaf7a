// OpenSSL as the oracle of the crypto tests. Only this file's .cpp includes
// OpenSSL's headers: several of OpenSSL's legacy names (SHA1_Init, MD5_Final,
// HMAC_Init, ...) are also the library's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace oracle {

using Bytes = std::vector<uint8_t>;

Bytes sha1(const Bytes& m);
Bytes md5(const Bytes& m);
// OpenSSL's bare SHA-1 compression of one 64-byte block into h.
void sha1Compress(uint32_t h[5], const uint8_t block[64]);
// RFC 2104 HMAC; digest is "MD5" or "SHA1".
Bytes hmac(const char* digest, const Bytes& key, const Bytes& msg);
// The first n bytes of RC4's keystream for key (legacy provider).
Bytes rc4Keystream(const Bytes& key, size_t n);
// TLS 1.0's PRF with one digest (OpenSSL's TLS1-PRF with digest MD5 is P_MD5).
Bytes tls1PrfMd5(const Bytes& secret, const Bytes& seed, size_t n);

std::string hex(const uint8_t* p, size_t n);
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
Bytes unhex(const std::string& s);

}  // namespace oracle
