// Random sources: the system source, the pooled generator, and the random
// and seed-derived big numbers (the seeded path against a Python model).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/codec.h"
#include "crypto/models.h"
#include "crypto/oracle.h"
#include "crypto/random.h"

namespace {

using oracle::Bytes;

Bignum* fromHex(const std::string& h) {
  Bignum* n = itobig(0);
  hexToBig(n, h.c_str(), int(h.size()));
  trim(n);
  return n;
}

std::string toHex(const Bignum* n) {
  char out[1024];
  bigToHex(n, out, sizeof out);
  std::string s = out;
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

TEST(Truerand, FillsBuffers) {
  unsigned char a[64] = {}, b[64] = {};
  EXPECT_EQ(truerand(a, 64), 0);
  EXPECT_EQ(truerand(b, 64), 0);
  EXPECT_NE(Bytes(a, a + 64), Bytes(b, b + 64));
  EXPECT_EQ(truerand(a, 0), 0);
}

// The pool over known material: two draws of 50 take bytes 0-49 of the
// first pool, then 50-79 and bytes 0-19 of the second; each pool is the
// chained P_MD5 XOR the chained P_SHA1 (truncated HMAC final, standard
// update) of the fixed seed.
TEST(PrfBytes, PoolOffsetsAndRefills) {
  Bytes secret(64), seed(64), cm(20), cs(20);
  for (size_t k = 0; k < 64; ++k) {
    secret[k] = uint8_t(k * 3 + 1);
    seed[k] = uint8_t(200 - k);
  }
  for (size_t k = 0; k < 20; ++k) {
    cm[k] = uint8_t(k + 50);
    cs[k] = uint8_t(k * 11);
  }
  zel::prf_pool_set_for_test(secret.data(), seed.data(), cm.data(), cs.data());

  Bytes km(secret.begin(), secret.begin() + 32), ks(secret.begin() + 32, secret.end());
  auto refill = [&](Bytes& chainM, Bytes& chainS) {
    Bytes pool, sha;
    Bytes A(chainM.begin(), chainM.begin() + 16);
    for (;;) {
      Bytes block = oracle::hmac("MD5", km, model::cat({A, seed}));
      pool.insert(pool.end(), block.begin(), block.end());
      if (pool.size() >= 80) break;
      A = oracle::hmac("MD5", km, A);
    }
    std::copy(A.begin(), A.end(), chainM.begin());
    Bytes S = chainS;
    for (;;) {
      Bytes block = model::hmacSha1Bad(ks, {S, seed}, false);
      sha.insert(sha.end(), block.begin(), block.end());
      if (sha.size() >= 80) break;
      S = model::hmacSha1Bad(ks, {S}, false);
    }
    chainS = S;
    for (size_t k = 0; k < 80; ++k) pool[k] ^= sha[k];
    pool.resize(80);
    return pool;
  };
  Bytes pool1 = refill(cm, cs), pool2 = refill(cm, cs), pool3 = refill(cm, cs);

  Bytes got(50);
  PRFbytes(got.data(), 50);
  EXPECT_EQ(got, Bytes(pool1.begin(), pool1.begin() + 50));
  PRFbytes(got.data(), 50);
  EXPECT_EQ(got, model::cat({Bytes(pool1.begin() + 50, pool1.end()), Bytes(pool2.begin(), pool2.begin() + 20)}));
  PRFbytes(got.data(), 0);

  // bigRand reads the next bytes little-endian and keeps the sign.
  zel::BigPtr n;
  n->sign = -1;
  bigRand(9, n, 0);
  EXPECT_EQ(n->sign, -1);
  zel::BigPtr want;
  bufToBig(pool2.data() + 20, 9, want);
  EXPECT_EQ(bigCompare(n, want), 0);
  EXPECT_LE(n->length, 3);

  Bytes rest(80 - 29 + 80);
  EXPECT_EQ(randomBytes(rest.data(), int(rest.size()), 0), 1);  // kind 0 draws nothing
  EXPECT_EQ(randomBytes(rest.data(), int(rest.size()), 1), 1);
  EXPECT_EQ(rest, model::cat({Bytes(pool2.begin() + 29, pool2.end()), pool3}));
}

TEST(PrfBytes, ConcurrentDrawsAreSafe) {
  std::vector<std::thread> threads;
  std::vector<Bytes> out(4, Bytes(37 * 200));
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&out, t] {
      for (int k = 0; k < 200; ++k) PRFbytes(out[size_t(t)].data() + 37 * k, 37);
    });
  for (auto& th : threads) th.join();
  EXPECT_NE(out[0], out[1]);
}

// randomize: 20-byte chunks of the little-endian image become their SHA-1;
// a shorter last chunk changes only its first byte.
TEST(Randomize, ChunksOfTheLittleEndianImage) {
  for (int words : {1, 4, 5, 6, 10}) {
    zel::BigPtr n;
    zel::big_reserve(n, words);
    for (int k = 0; k < words; ++k) n->words[k] = 0x01020304u * uint32_t(k + 1) + 0x80000000u;
    n->length = words;
    n->sign = -1;
    Bytes img(size_t(4 * words));
    bigToBuf(n, int(img.size()), img.data());
    size_t at = 0;
    for (; img.size() - at >= 20; at += 20) {
      Bytes d = oracle::sha1(Bytes(img.begin() + long(at), img.begin() + long(at) + 20));
      std::copy(d.begin(), d.end(), img.begin() + long(at));
    }
    if (at < img.size()) img[at] = oracle::sha1({img[at]})[0];
    zel::BigPtr want;
    bufToBig(img.data(), int(img.size()), want);
    randomize(n);
    EXPECT_EQ(bigCompare(n, want), 0) << words;
    EXPECT_EQ(n->sign, -1);
  }
}

// The seeded path against a model of it in Python: randomize while below
// 2^bits(range) mod range, then min + e mod range; None when the loop would
// never end.
std::vector<std::string> pythonGetRandBetween(const std::vector<std::array<std::string, 3>>& cases) {
  std::string path = testing::TempDir() + "grb_cases_" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream f(path);
    for (auto& c : cases) f << c[0] << " " << c[1] << " " << c[2] << "\n";
  }
  std::string cmd = R"(python3 -c '
import hashlib, sys
def randomize(e):
    words = max(1, (e.bit_length() + 31) // 32)
    b = bytearray(e.to_bytes(4 * words, "little"))
    at = 0
    while len(b) - at >= 20:
        b[at:at+20] = hashlib.sha1(bytes(b[at:at+20])).digest()
        at += 20
    if at < len(b):
        b[at] = hashlib.sha1(bytes(b[at:at+1])).digest()[0]
    return int.from_bytes(b, "little")
for line in open(sys.argv[1]):
    a, b, s = (int(x, 16) for x in line.split())
    lo, hi = (a, b) if a < b else (b, a)
    r = hi - lo
    bound = (1 << r.bit_length()) % r
    e, steps = s, 0
    while e < bound and steps < 600:
        e, steps = randomize(e), steps + 1
    print("none" if e < bound else format(lo + e % r, "x"))
' )" + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<std::string> out;
  if (!p) return out;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  if (pclose(p) != 0) out.clear();
  std::remove(path.c_str());
  return out;
}

TEST(GetRandBetween, SeededPathMatchesModel) {
  // q - 1 = 2^160 - 2^146 gives the bound 2^146.
  const std::string q = "fffc" + std::string(35, '0') + "1";
  const std::string dsaLikeQ = "c7d3a5f28b1e9d04563a7b2c19e8f0d4a6b3c2e1";
  std::vector<std::array<std::string, 3>> cases = {
      {q, "1", "ffffffffffffffffffffffffffffffffffffffff"},  // far above the bound: used as it is
      {q, "1", "3" + std::string(36, 'f')},                    // just below 2^146: rehashed
      {q, "1", "123456789abcdef0123456789abcdef012345"},     // five words below the bound
      {q, "1", "123456789abcdef0123456789abcdef0"},           // four words: can never reach 2^146
      {dsaLikeQ, "1", "a1b2c3d4e5f60718293a4b5c6d7e8f9001122334"},
      {dsaLikeQ, "0", "00000000000000000000000000000000000000ff"},
      {"3e8", "1", "3"},                                        // range 999, bound 25: low byte rehashed
      {"100001", "1", "5"},                                     // bound 2^20 - 1 above every byte value
      // range 0xEFFF10, bound 0x1000F0: the seed ends when its rehashed low
      // byte reaches 0xF0, which happens for some start bytes and never for
      // others.
      {"efff11", "1", "100016"},                                // ends after 10 steps
      {"efff11", "1", "100061"},                                // ends after 11 steps
      {"efff11", "1", "100000"},                                // cycles below 0xF0
  };
  auto want = pythonGetRandBetween(cases);
  ASSERT_EQ(want.size(), cases.size()) << "python3 is needed (package python3)";
  int none = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    zel::BigPtr a(fromHex(cases[k][0])), b(fromHex(cases[k][1])), s(fromHex(cases[k][2])), out(itobig(12345));
    int r = getRandBetween(a, b, out, 0, s);
    if (want[k] == "none") {
      ++none;
      EXPECT_EQ(r, -1) << k;
      EXPECT_EQ(toHex(out), "3039") << k;
    } else {
      EXPECT_EQ(r, 0) << k;
      EXPECT_EQ(toHex(out), want[k]) << k;
    }
  }
  EXPECT_EQ(none, 3);
  EXPECT_EQ(want[0], "4" + std::string(36, '0'));  // 1 + (2^160 - 1) mod (q - 1), no rehash
}

TEST(GetRandBetween, RandomPathStaysInRange) {
  zel::BigPtr three(itobig(3)), zeroN(itobig(0)), oneN(itobig(1)), out;
  bool seen[3] = {};
  for (int k = 0; k < 200; ++k) {
    ASSERT_EQ(getRandBetween(three, zeroN, out, 1, nullptr), 0);
    ASSERT_EQ(out->length, 1);
    ASSERT_LT(out->words[0], 3u);
    seen[out->words[0]] = true;
    getRandBetween(three, oneN, out, 0, nullptr);
    ASSERT_TRUE(out->words[0] == 1 || out->words[0] == 2);
  }
  EXPECT_TRUE(seen[0] && seen[1] && seen[2]);

  zel::BigPtr q(fromHex("c7d3a5f28b1e9d04563a7b2c19e8f0d4a6b3c2e1"));
  for (int k = 0; k < 50; ++k) {
    getRandBetween(q, oneN, out, 0, nullptr);
    ASSERT_LT(bigCompare(out, q), 0);
    ASSERT_GT(bigCompare(out, zeroN), 0);
  }
}

TEST(GetRandBetweenDeathTest, RangeBelowTwoEndsTheProcess) {
  zel::BigPtr five(itobig(5)), six(itobig(6)), out;
  EXPECT_EXIT(getRandBetween(five, six, out, 0, nullptr), testing::ExitedWithCode(1),
              "CRITICAL EXCEPTION: getRandBetween Error: numbers must differ by at least 2");
}

}  // namespace
