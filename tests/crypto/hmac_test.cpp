// HMAC over the hash switch: RFC 2202, OpenSSL's HMAC, and the truncated
// final that the peer computes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/hmac.h"
#include "crypto/oracle.h"

namespace {

using oracle::Bytes;
using oracle::hex;
using oracle::unhex;

// The tests compute MACs through the HMAC context and compare them with published vectors,
// OpenSSL, or the construction spelled out by hand. Most go through mac, which runs init, one
// update per piece, one of the two finals, then cleanup. The code passed to init picks the hash: 5
// is MD5, 1 is SHA-1 and 15 is SHA-1 with the compatible update. How a message is cut into pieces
// matters for code 15, so the pieces are kept apart up to the update calls.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes mac(int code, const Bytes& key, const std::vector<Bytes>& pieces, bool bad) {
  HMACContext c;
  HMAC_Init(&c, key.data(), int(key.size()), code);
  for (auto& p : pieces) HMAC_Update(&c, p.data(), int(p.size()));
  unsigned char out[20];
  // The final reports the digest size here, and that decides how many bytes are returned: 16 for
  // MD5, 20 for SHA-1.
  int len = -1;
  if (bad)
    HMAC_Final_Bad(&c, out, &len);
  else
    HMAC_Final(&c, out, &len);
  HMAC_cleanup(&c);
  return Bytes(out, out + len);
}

struct Rfc2202 {
  Bytes key, data;
  // A null digest means that the row does not apply to that hash; some RFC cases use a 16-byte key
  // for MD5 and a 20-byte key for SHA-1.
  const char *md5, *sha1;
};

std::vector<Rfc2202> rfc2202() {
  Bytes dd(50, 0xdd), cd(50, 0xcd);
  return {
      {Bytes(16, 0x0b), B("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
      {Bytes(20, 0x0b), B("Hi There"), nullptr, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {B("Jefe"), B("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(16, 0xaa), dd, "56be34521d144c88dbb8c733f0e8b3f6", nullptr},
      {Bytes(20, 0xaa), dd, nullptr, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), cd, "697eaf0aca3a3aea3a75164746ffaa79",
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(80, 0xaa), B("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), B("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
}

// With code 5 the truncated final is HMAC-MD5 itself; the standard final
// over SHA-1 is HMAC-SHA1.
TEST(Hmac, Rfc2202Vectors) {
  for (auto& v : rfc2202()) {
    if (v.md5) {
      // The truncated final passes 16 bytes of the inner digest to the outer hash. An MD5 digest
      // has just 16, so both finals agree.
      EXPECT_EQ(hex(mac(5, v.key, {v.data}, true)), v.md5);
      EXPECT_EQ(hex(mac(5, v.key, {v.data}, false)), v.md5);
    }
    if (v.sha1) {
      EXPECT_EQ(hex(mac(1, v.key, {v.data}, false)), v.sha1);
      // Code 15 matches here because the message arrives as one piece right after the 64-byte
      // inner pad, on a block boundary.
      EXPECT_EQ(hex(mac(15, v.key, {v.data}, false)), v.sha1);
    }
  }
}

// Keys on both sides of the 64-byte block (64 used as it is, 65 hashed
// first) and messages split at random points, against OpenSSL; the truncated
// SHA-1 final against its definition over OpenSSL's SHA-1.
TEST(Hmac, KeyLengthsAndSplitsMatchOpenSSL) {
  std::mt19937 rng(4);
  for (size_t keyLen : {0, 1, 20, 63, 64, 65, 100, 200}) {
    Bytes key(keyLen);
    for (auto& b : key) b = uint8_t(rng());
    for (size_t msgLen : {0, 1, 16, 55, 64, 77, 200}) {
      Bytes msg(msgLen);
      for (auto& b : msg) b = uint8_t(rng());
      // The cut falls before the last byte at the latest, so the first piece may be empty. An
      // empty message is handled apart because rng() % 0 is undefined.
      size_t cut = msgLen ? rng() % msgLen : 0;
      std::vector<Bytes> pieces = {Bytes(msg.begin(), msg.begin() + long(cut)), Bytes(msg.begin() + long(cut), msg.end())};
      EXPECT_EQ(mac(5, key, pieces, true), oracle::hmac("MD5", key, msg));
      EXPECT_EQ(mac(1, key, pieces, false), oracle::hmac("SHA1", key, msg));

      // A 65-byte key becomes its 20-byte SHA-1 digest, then zeros fill it to 64; a 64-byte key
      // stays unchanged.
      Bytes k = keyLen > 64 ? oracle::sha1(key) : key;
      k.resize(64, 0);
      Bytes ipad(64), opad(64);
      for (int n = 0; n < 64; ++n) {
        ipad[n] = k[n] ^ 0x36;
        opad[n] = k[n] ^ 0x5C;
      }
      Bytes inner = ipad;
      inner.insert(inner.end(), msg.begin(), msg.end());
      Bytes innerDigest = oracle::sha1(inner);
      Bytes outer = opad;
      // Four of the 20 inner bytes are dropped, so the outer hash runs over 64 + 16 = 80 bytes
      // instead of 84.
      outer.insert(outer.end(), innerDigest.begin(), innerDigest.begin() + 16);
      EXPECT_EQ(mac(1, key, pieces, true), oracle::sha1(outer)) << keyLen << " " << msgLen;
    }
  }
}

// Code 15 is SHA-1 until a piece of 64 bytes or more follows a partly
// filled block; then the inner hash is the compatible one.
TEST(Hmac, CompatibleCodeUsesCompatibleUpdate) {
  Bytes key(48, 0x42), a(20, 0x01), seed(77);
  for (size_t n = 0; n < seed.size(); ++n) seed[n] = uint8_t(n * 7);
  // The 77-byte seed directly follows the 64-byte pad and starts on a block boundary, so codes 1
  // and 15 agree.
  EXPECT_EQ(mac(15, key, {seed}, true), mac(1, key, {seed}, true));
  // The 20-byte piece leaves the block partly filled before the 77-byte seed, which brings in the
  // compatible behaviour.
  Bytes compat = mac(15, key, {a, seed}, true);
  EXPECT_NE(compat, mac(1, key, {a, seed}, true));

  Bytes pad(64);
  // The 48-byte key is extended with zeros to the block size: the first 48 pad bytes are 0x42 ^
  // 0x36 = 0x74, the other 16 are 0x36.
  for (int n = 0; n < 64; ++n) pad[n] = uint8_t((n < 48 ? 0x42 : 0) ^ 0x36);
  HashState s;
  unsigned char inner[20];
  SHA1_COMPATsw.init(&s);
  // The pieces must be split exactly as the HMAC feeds them, since joining them would change the
  // compatible digest.
  SHA1_COMPATsw.update(&s, pad.data(), 64);
  SHA1_COMPATsw.update(&s, a.data(), 20);
  SHA1_COMPATsw.update(&s, seed.data(), 77);
  SHA1_COMPATsw.final(inner, &s);
  Bytes outer(64);
  for (int n = 0; n < 64; ++n) outer[n] = uint8_t((n < 48 ? 0x42 : 0) ^ 0x5C);
  outer.insert(outer.end(), inner, inner + 16);
  // Plain SHA-1 serves for the outer hash, as the 16 bytes after the pad are too short a piece to
  // make the compatible update differ.
  EXPECT_EQ(compat, oracle::sha1(outer));
}

TEST(Hmac, RestartAndCopiedContexts) {
  for (int code : {1, 5, 15}) {
    HMACContext c;
    HMAC_Init(&c, "key", 3, code);
    HMAC_Update(&c, "first", 5);
    // A plain struct copy must carry the whole running state; it is finished later, after the
    // original has moved on, and must still give the MAC of "first".
    HMACContext snapshot = c;
    HMAC_Update(&c, " and more", 9);
    unsigned char a[20], b[20], again[20], prefix[20];
    int len = 0;
    HMAC_Final_Bad(&c, a, &len);
    // Restart needs no key: the context still holds what init derived from it, even after a final.
    HMAC_Restart(&c);
    HMAC_Update(&c, "first and more", 14);
    // The length pointer may be null; len keeps the value from the first final for the
    // comparisons.
    HMAC_Final_Bad(&c, again, nullptr);
    EXPECT_EQ(hex(a, size_t(len)), hex(again, size_t(len))) << code;
    HMAC_Final_Bad(&snapshot, b, nullptr);
    HMAC_Restart(&c);
    HMAC_Update(&c, "first", 5);
    HMAC_Final_Bad(&c, prefix, nullptr);
    EXPECT_EQ(hex(b, size_t(len)), hex(prefix, size_t(len))) << code;

    HMAC_cleanup(&c);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
    // Cleanup has to clear the whole struct, including any padding, as each byte is checked.
    for (size_t k = 0; k < sizeof c; ++k) ASSERT_EQ(p[k], 0);
  }
}

}  // namespace
