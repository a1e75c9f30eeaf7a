// SHA-1, MD5 and the hash switch, checked against the published vectors and
// OpenSSL; the compatible update against a model built on OpenSSL's bare
// SHA-1 compression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/sha1.h"
#include "crypto/models.h"
#include "crypto/oracle.h"

namespace {

using oracle::Bytes;
using oracle::hex;

constexpr uint32_t kSha1Iv[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

std::string wordsHex(const uint32_t h[5]) {
  unsigned char out[20];
  for (int k = 0; k < 5; ++k)
    for (int b = 0; b < 4; ++b) out[4 * k + b] = uint8_t(h[k] >> (24 - 8 * b));
  return hex(out, 20);
}

std::string sha1hex(const std::string& m) {
  unsigned char out[20];
  sha1(m.data(), int(m.size()), out);
  return hex(out, 20);
}

std::string md5hex(const std::string& m) {
  unsigned char out[16];
  md5(m.data(), int(m.size()), out);
  return hex(out, 16);
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

TEST(Sha1, PublishedVectors) {
  EXPECT_EQ(sha1hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // One million 'a' fed in pieces of 1000 through the standard update.
  SHA1Context c;
  SHA1_Init(&c);
  std::string a(1000, 'a');
  for (int k = 0; k < 1000; ++k) SHA1_Update(&c, a.data(), 1000);
  unsigned char out[20];
  SHA1_Final(out, &c);
  EXPECT_EQ(hex(out, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex(qsha1("abc", 3), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Md5, PublishedVectors) {
  const std::pair<const char*, const char*> table[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& [m, d] : table) EXPECT_EQ(md5hex(m), d) << m;
}

TEST(Md5, FinalZeroesContext) {
  MD5Context c;
  MD5_Init(&c);
  MD5_Update(&c, "secret", 6);
  unsigned char out[16];
  MD5_Final(out, &c);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&c);
  EXPECT_EQ(sizeof c, 88u);
  for (size_t k = 0; k < sizeof c; ++k) ASSERT_EQ(p[k], 0) << k;
}

// Every length from 0 to 300 (both sides of the 55/56 padding edge, several
// blocks), each split at random points, against OpenSSL.
TEST(Hashes, RandomSplitsMatchOpenSSL) {
  std::mt19937 rng(12345);
  for (size_t len = 0; len <= 300; ++len) {
    Bytes m = randomBytes(rng, len);
    unsigned char got1[20], got5[16];
    std::string want1 = hex(oracle::sha1(m)), want5 = hex(oracle::md5(m));
    for (int trial = 0; trial < 4; ++trial) {
      SHA1Context s;
      MD5Context h;
      SHA1_Init(&s);
      MD5_Init(&h);
      size_t at = 0;
      while (at < len) {
        size_t piece = std::min<size_t>(len - at, rng() % (trial == 0 ? 3 : 140));
        SHA1_Update(&s, m.data() + at, int(piece));
        MD5_Update(&h, m.data() + at, int(piece));
        at += piece;
      }
      SHA1_Final(got1, &s);
      MD5_Final(got5, &h);
      ASSERT_EQ(hex(got1, 20), want1) << "len " << len;
      ASSERT_EQ(hex(got5, 16), want5) << "len " << len;
    }
  }
}

// The CPU's SHA extensions, the vector schedule and the plain rounds give
// the same digests: standard and compatible updates, random splits (runs of
// whole blocks inside a block and on its boundary), lengths around the
// padding edges and a 64 KiB message, against OpenSSL for the standard
// update. What the CPU lacks is skipped.
TEST(Sha1, ExtensionsVectorAndPlainRoundsAgree) {
  std::mt19937 rng(2024);
  std::vector<Bytes> messages;
  for (size_t len : {size_t(0), size_t(1), size_t(55), size_t(56), size_t(63), size_t(64), size_t(65),
                     size_t(127), size_t(128), size_t(200), size_t(1000), size_t(65536)})
    messages.push_back(randomBytes(rng, len));
  struct Result { std::string standard, compat; };
  auto run = [&](const Bytes& m, uint32_t seed) {
    std::mt19937 split(seed);
    SHA1Context s, c;
    SHA1_Init(&s);
    SHA1_Init(&c);
    size_t at = 0;
    while (at < m.size()) {
      // Seed 0 feeds the message whole (long runs of blocks in one call).
      const size_t piece = seed == 0 ? m.size() : std::min<size_t>(m.size() - at, split() % 300);
      SHA1_Update(&s, m.data() + at, int(piece));
      SHA1_Update_Compat(&c, m.data() + at, int(piece));
      at += piece;
    }
    unsigned char a[20], b[20];
    SHA1_Final(a, &s);
    SHA1_Final(b, &c);
    return Result{hex(a, 20), hex(b, 20)};
  };
  using zel::Sha1Rounds;
  for (size_t i = 0; i < messages.size(); ++i)
    for (uint32_t seed = 0; seed <= 3; ++seed) {
      zel::sha1_select(Sha1Rounds::Plain);
      const Result plain = run(messages[i], seed);
      ASSERT_EQ(plain.standard, hex(oracle::sha1(messages[i]))) << "message " << i;
      for (Sha1Rounds how : {Sha1Rounds::Vector, Sha1Rounds::Extensions}) {
        if (zel::sha1_select(how) != how) continue;
        const Result fast = run(messages[i], seed);
        ASSERT_EQ(fast.standard, plain.standard) << "message " << i << " seed " << seed << " rounds " << int(how);
        ASSERT_EQ(fast.compat, plain.compat) << "message " << i << " seed " << seed << " rounds " << int(how);
      }
    }
  zel::sha1_select(zel::sha1_default_rounds());
}

TEST(Sha1, CopiedContextIsIndependent) {
  SHA1Context c;
  SHA1_Init(&c);
  SHA1_Update(&c, "hello ", 6);
  SHA1Context snapshot = c;
  SHA1_Update(&c, "world", 5);
  unsigned char a[20], b[20];
  SHA1_Final(a, &snapshot);
  SHA1_Final(b, &c);
  EXPECT_EQ(hex(a, 20), sha1hex("hello "));
  EXPECT_EQ(hex(b, 20), sha1hex("hello world"));
}

// The compatible update against the model written from its description.
struct CompatModel {
  model::CompatSha1 m;
  void update(const unsigned char* p, size_t n) { m.update(p, n); }
  std::string final() { return hex(m.final()); }
};

std::string compatDigest(const std::vector<Bytes>& pieces) {
  SHA1Context c;
  SHA1_Init(&c);
  for (auto& p : pieces) SHA1_Update_Compat(&c, p.data(), int(p.size()));
  unsigned char out[20];
  SHA1_Final(out, &c);
  return hex(out, 20);
}

std::string standardDigest(const std::vector<Bytes>& pieces) {
  Bytes all;
  for (auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return hex(oracle::sha1(all));
}

// The server's PRF shape: a 64-byte pad block, a 20-byte chaining value and
// a 77-byte seed. The final block is bytes 0-19 of the seed, bytes 64-76,
// then the padding with the length of all 161 bytes.
TEST(Sha1Compat, PadChainSeedExample) {
  std::mt19937 rng(7);
  std::vector<Bytes> pieces = {randomBytes(rng, 64), randomBytes(rng, 20), randomBytes(rng, 77)};
  CompatModel m;
  for (auto& p : pieces) m.update(p.data(), p.size());
  std::string got = compatDigest(pieces);
  EXPECT_EQ(got, m.final());
  EXPECT_NE(got, standardDigest(pieces));

  // The same blocks spelled out: block 1 = pad, block 2 = seed[0..63],
  // block 3 = seed[0..19] + seed[64..76] + 0x80 + zeros + 1288 bits.
  uint32_t h[5] = {kSha1Iv[0], kSha1Iv[1], kSha1Iv[2], kSha1Iv[3], kSha1Iv[4]};
  oracle::sha1Compress(h, pieces[0].data());
  oracle::sha1Compress(h, pieces[2].data());
  unsigned char last[64] = {};
  std::memcpy(last, pieces[2].data(), 20);
  std::memcpy(last + 20, pieces[2].data() + 64, 13);
  last[33] = 0x80;
  last[62] = 1288 >> 8;
  last[63] = 1288 & 0xFF;
  oracle::sha1Compress(h, last);
  EXPECT_EQ(got, wordsHex(h));
}

// Random pieces that keep the position on word boundaries (every piece but
// the last a multiple of 4 bytes) against the model; when no piece of 64
// bytes or more starts inside a block the result is plain SHA-1.
TEST(Sha1Compat, RandomPiecesMatchModel) {
  std::mt19937 rng(99);
  int departed = 0, standard = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::vector<Bytes> pieces;
    size_t npieces = 1 + rng() % 6;
    size_t pos = 0;
    bool departs = false;
    for (size_t k = 0; k < npieces; ++k) {
      size_t len = (rng() % 50) * 4;
      if (k + 1 == npieces) len += rng() % 4;
      if (len >= 64 && pos % 64 != 0) departs = true;
      pos += len;
      pieces.push_back(randomBytes(rng, len));
    }
    CompatModel m;
    for (auto& p : pieces) m.update(p.data(), p.size());
    std::string got = compatDigest(pieces);
    ASSERT_EQ(got, m.final()) << "trial " << trial;
    if (!departs) {
      ASSERT_EQ(got, standardDigest(pieces)) << "trial " << trial;
      ++standard;
    } else {
      ++departed;
    }
  }
  EXPECT_GT(departed, 50);
  EXPECT_GT(standard, 20);
}

TEST(HashSwitch, RecordsSelectTheirHash) {
  struct Row {
    const HashSwitch* sw;
    int len;
    std::string want;
  } rows[] = {
      {&MD5sw, 16, "900150983cd24fb0d6963f7d28e17f72"},
      {&SHA1sw, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {&SHA1_COMPATsw, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (auto& r : rows) {
    HashState s;
    unsigned char out[20];
    r.sw->init(&s);
    r.sw->update(&s, "abc", 3);
    r.sw->final(out, &s);
    EXPECT_EQ(r.sw->digestLength, r.len);
    EXPECT_EQ(hex(out, size_t(r.len)), r.want);
  }
  // A piece of 64 bytes after a partial block tells the two SHA-1 records apart.
  Bytes block(64, 0x5A);
  unsigned char a[20], b[20];
  HashState s;
  SHA1sw.init(&s);
  SHA1sw.update(&s, "abcd", 4);
  SHA1sw.update(&s, block.data(), 64);
  SHA1sw.final(a, &s);
  SHA1_COMPATsw.init(&s);
  SHA1_COMPATsw.update(&s, "abcd", 4);
  SHA1_COMPATsw.update(&s, block.data(), 64);
  SHA1_COMPATsw.final(b, &s);
  EXPECT_NE(hex(a, 20), hex(b, 20));
}

}  // namespace
