// Base64 and hexadecimal codecs of bytes and big numbers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/bignum.h"
#include "crypto/codec.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string b64(const Bytes& b) {
  std::string out(b.size() * 4 / 3 + 2, '#');
  int n = bytesToBase64(out.data(), b.data(), int(b.size()));
  EXPECT_EQ(out[size_t(n)], '\0');
  out.resize(size_t(n));
  return out;
}

// Returns the bytes, or {-1} marker via ok=false.
Bytes unb64(const std::string& t, int max, int* result) {
  Bytes out(size_t(max) + 4, 0xEE);
  *result = base64ToBytes(out.data(), t.c_str(), max);
  EXPECT_EQ(out[size_t(max)], 0xEE) << "wrote past max";
  out.resize(*result < 0 ? 0 : size_t(*result));
  return out;
}

struct Big {
  zel::BigPtr n;
  explicit Big(std::initializer_list<uint32_t> words) {  // least significant first
    zel::big_reserve(n, int(words.size()));
    int k = 0;
    for (uint32_t w : words) n->words[k++] = w;
    n->length = int(words.size());
  }
};

TEST(Base64, EdgeTable) {
  EXPECT_EQ(b64({0, 0, 0}), "aaaa");
  EXPECT_EQ(b64({0xFF}), "/W");
  EXPECT_EQ(b64({}), "");
  EXPECT_EQ(b64({0xFB, 0xEF}), "..8");

  int r = 0;
  EXPECT_EQ(unb64("/W", 8, &r), Bytes({0xFF}));
  struct Row {
    const char* text;
    int max;
    int result;
    Bytes bytes;
  } rows[] = {
      {"/W", 8, 1, {0xFF}},
      {"aaaa", 8, 3, {0, 0, 0}},
      {"/W=garbage", 8, 1, {0xFF}},  // stops at '='
      {"/W /W", 8, 1, {0xFF}},       // stops at a space
      {"", 8, 0, {}},
      {"a", 8, 0, {}},               // 6 bits make no byte
      {"aaaa", 3, 3, {0, 0, 0}},
      {"aaaa", 2, -1, {}},           // the third byte would overflow
  };
  for (auto& row : rows) {
    Bytes got = unb64(row.text, row.max, &r);
    EXPECT_EQ(r, row.result) << row.text;
    if (row.result >= 0) {
      EXPECT_EQ(got, row.bytes) << row.text;
    }
  }
}

// The standard base64 with its alphabet translated and the padding dropped is
// ours: Python's base64 module as the oracle.
TEST(Base64, MatchesPythonBase64) {
  std::mt19937 rng(11);
  std::vector<Bytes> inputs;
  for (size_t len = 0; len < 70; ++len) {
    Bytes b(len);
    for (auto& c : b) c = uint8_t(rng());
    inputs.push_back(b);
  }
  std::string path = testing::TempDir() + "b64_inputs_" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream f(path);
    for (auto& b : inputs) {
      for (unsigned char c : b) f << char("0123456789abcdef"[c >> 4]) << char("0123456789abcdef"[c & 15]);
      f << "\n";
    }
  }
  std::string cmd =
      "python3 -c 'import base64,sys\n"
      "t=bytes.maketrans(b\"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/\","
      "b\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./\")\n"
      "for l in open(sys.argv[1]):\n"
      " print(base64.b64encode(bytes.fromhex(l.strip())).rstrip(b\"=\").translate(t).decode())' " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr) << "python3 is needed (package python3)";
  std::string all;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, got);
  ASSERT_EQ(pclose(p), 0) << "python3 failed (package python3)";
  std::istringstream lines(all);
  for (auto& b : inputs) {
    std::string want;
    std::getline(lines, want);
    EXPECT_EQ(b64(b), want) << b.size();
    int r = 0;
    EXPECT_EQ(unb64(want, int(b.size()), &r), b);
    EXPECT_EQ(r, int(b.size()));
  }
  std::remove(path.c_str());
}

TEST(Base64, BigNumbers) {
  char out[200];
  Big one({1});
  bigToBase64(one.n, out, sizeof out);
  EXPECT_STREQ(out, "aaaaaq");
  bigToBase64(one.n, out, 6);  // six characters and no room for the terminator
  EXPECT_STREQ(out, "*");
  bigToBase64(one.n, out, 7);
  EXPECT_STREQ(out, "aaaaaq");

  // Round trips keep the word count, leading zero words included; the text
  // is the base64 of the words as big-endian bytes.
  std::mt19937 rng(12);
  for (int w : {1, 2, 5, 7, 24, 33}) {
    zel::BigPtr n, back;
    zel::big_reserve(n, w);
    for (int k = 0; k < w; ++k) n->words[k] = rng();
    n->words[w - 1] = w == 7 ? 0 : n->words[w - 1];
    n->length = w;
    bigToBase64(n, out, sizeof out);
    EXPECT_EQ(std::strlen(out), size_t((32 * w + 5) / 6));
    Bytes be(size_t(4 * w));
    for (int k = 0; k < w; ++k)
      for (int b = 0; b < 4; ++b) be[size_t(4 * (w - 1 - k) + b)] = uint8_t(n->words[k] >> (24 - 8 * b));
    EXPECT_EQ(out, b64(be));
    back->sign = -1;
    base64ToBig(back, out, int(std::strlen(out)));
    ASSERT_EQ(back->length, w);
    EXPECT_EQ(back->sign, -1);
    for (int k = 0; k < w; ++k) EXPECT_EQ(back->words[k], n->words[k]) << w << " " << k;
  }

  // A text shorter than six characters still makes a one-word number; a text
  // that stops early leaves the words it does not reach zero.
  for (const char* t : {"", "q", "aaaaq"}) {
    zel::BigPtr n(itobig(77));
    base64ToBig(n, t, int(std::strlen(t)));
    EXPECT_EQ(n->length, 1) << t;
    EXPECT_EQ(n->words[0], 0u) << t;
  }
  zel::BigPtr n(itobig(77));
  base64ToBig(n, "aaaaaq aaaaaa", 12);  // two words named, one reached
  ASSERT_EQ(n->length, 2);
  EXPECT_EQ(n->words[1], 1u);
  EXPECT_EQ(n->words[0], 0u);
}

TEST(Hex, EdgeTable) {
  char out[64];
  const unsigned char ab[] = {0x0A, 0xFF};
  EXPECT_EQ(bytesToHex(out, ab, 2), 4);
  EXPECT_STREQ(out, "0aff");
  EXPECT_EQ(bytesToHexDelimited(out, ab, 2, ':'), 5);
  EXPECT_STREQ(out, "0A:FF");
  EXPECT_EQ(bytesToHexDelimited(out, ab, 1, ':'), 2);
  EXPECT_STREQ(out, "0A");
  EXPECT_EQ(bytesToHexDelimited(out, ab, 0, ':'), 0);
  EXPECT_STREQ(out, "");

  struct Row {
    const char* text;
    int max;
    int result;
    Bytes bytes;
  } rows[] = {
      {"abc", 8, 2, {0x0A, 0xBC}},
      {"0A0b", 8, 2, {0x0A, 0x0B}},
      {"0a0bz", 8, 2, {0x00, 0xA0}},  // five characters: the first digit is a byte alone
      {"ab cd", 8, 1, {0x0A}},
      {"", 8, 0, {}},
      {"aabbcc", 3, 3, {0xAA, 0xBB, 0xCC}},
      {"aabbcc", 2, -1, {}},
  };
  for (auto& row : rows) {
    Bytes got(16, 0xEE);
    int r = hexToBytes(got.data(), row.text, row.max);
    EXPECT_EQ(r, row.result) << row.text;
    EXPECT_EQ(got[size_t(row.max)], 0xEE) << row.text;
    if (r >= 0) {
      EXPECT_EQ(Bytes(got.begin(), got.begin() + r), row.bytes) << row.text;
    }
  }
}

TEST(Hex, BigNumbers) {
  zel::BigPtr n;
  hexToBig(n, "123456789abcdef01", 17);
  ASSERT_EQ(n->length, 3);
  EXPECT_EQ(n->words[2], 0x1u);
  EXPECT_EQ(n->words[1], 0x23456789u);
  EXPECT_EQ(n->words[0], 0xabcdef01u);
  char out[64];
  bigToHex(n, out, sizeof out);
  EXPECT_STREQ(out, "000000012345678" "9abcdef01");
  bigToHex(n, out, 24);  // 8 x 3 >= 24
  EXPECT_STREQ(out, "*");
  hexToBig(n, "", 0);
  EXPECT_EQ(n->length, 1);
  EXPECT_EQ(n->words[0], 0u);
}

}  // namespace
