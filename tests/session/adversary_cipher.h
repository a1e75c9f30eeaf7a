// The adversary harness's server side of the render circuit's cipher, made
// from OpenSSL's digests and RC4 rather than the library's own: the session
// subkeys (the TLS-1.0-style PRF over MD5 and the SHA-1 HMAC whose outer
// hash takes 16 bytes of the inner digest) and RC4 with the first 256
// keystream bytes dropped. Only adversary_cipher.cpp includes OpenSSL's
// headers (several of its legacy names are also the library's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace adv {

using Key16 = std::array<uint8_t, 16>;

struct Subkeys {
  Key16 up;    // keys what the client sends
  Key16 down;  // keys what the server sends
};

// PRF(master, "session keys" XOR the key id repeated, 32 bytes).
Subkeys subkeys(const uint8_t master[48], uint32_t keyId);

// One direction's keystream from position 0 (after the 256 dropped bytes).
class Rc4 {
 public:
  explicit Rc4(const Key16& key);
  ~Rc4();
  Rc4(Rc4&&) noexcept;
  Rc4& operator=(Rc4&&) noexcept;
  // XORs n keystream bytes into p, from the current position on.
  void crypt(uint8_t* p, size_t n);
  // Moves the position n bytes ahead.
  void skip(uint64_t n);
  uint64_t position() const { return position_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t position_ = 0;
};

// A keystream kept from position 0, to decipher payloads at any position up
// to limit bytes (what the client enciphered upstream).
class Keystream {
 public:
  explicit Keystream(const Key16& key, uint64_t limit = 8u << 20) : rc4_(key), limit_(limit) {}
  // False when position + n lies beyond the limit (nothing changed).
  bool crypt(uint8_t* p, size_t n, uint64_t position);

 private:
  Rc4 rc4_;
  uint64_t limit_;
  std::vector<uint8_t> bytes_;
};

}  // namespace adv
