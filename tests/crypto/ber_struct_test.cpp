// BER structures beyond the keys the session sends (booleans, bit strings,
// byte strings, big numbers as words, ElGamal records, tables), written and
// read against pyasn1, an encoder written apart from the library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/ber.h"
#include "crypto/ber_util.h"
#include "crypto/codec.h"

namespace {

using Bytes = std::vector<unsigned char>;
using zel::test::big;
using zel::test::unhex;
using zel::test::written;

// The oracle's encodings by case name.
const std::map<std::string, Bytes>& oracle() {
  static const std::map<std::string, Bytes> cases = [] {
    std::map<std::string, Bytes> out;
    const std::string cmd = std::string("/usr/bin/python3 ") + ZEL_SOURCE_DIR + "/tests/crypto/ber_oracle.py";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char name[64], hex[1024];
    while (std::fscanf(f, "%63s %1023s", name, hex) == 2) out[name] = unhex(hex);
    pclose(f);
    return out;
  }();
  return cases;
}

Bytes expect(const std::string& name) {
  auto it = oracle().find(name);
  if (it == oracle().end()) {
    ADD_FAILURE() << "no oracle case " << name << " (is python3-pyasn1 installed?)";
    return {};
  }
  return it->second;
}

AsnBuf reader(Bytes& b) { return AsnBuf{b.data(), int32_t(b.size()), 0}; }

struct BigDel {
  void operator()(Bignum* n) const { freeBignum(n); }
};
using BigP = std::unique_ptr<Bignum, BigDel>;

bool same(const Bignum* a, const Bignum* b) { return bigCompare(a, b) == 0 && a->sign == b->sign; }

const char* kP = "E3A0B5C1D2F30411223344556677889900AABBCCDDEEFF01";
const char* kQ = "F1E2D3C4B5A69788";
const char* kG = "1234567";
const char* kY = "FFFFFFFF00000000FFFFFFFF";
const char* kX = "77";

TEST(BerStructures, SmallItemsMatchTheOracle) {
  ASSERT_FALSE(oracle().empty()) << "the oracle did not run: install python3-pyasn1";
  EXPECT_EQ(written([](AsnBuf* b) { bufPutBoolean(7, b); }), expect("bool-true"));
  EXPECT_EQ(written([](AsnBuf* b) { bufPutBoolean(0, b); }), expect("bool-false"));

  struct BitCase {
    const char* name;
    std::vector<unsigned char> bits;
  } bitCases[] = {
      {"bits-10", {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
      {"bits-8", {1, 0, 0, 0, 0, 0, 0, 1}},
      {"bits-0", {}},
  };
  for (auto& c : bitCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](AsnBuf* b) { bufPutBitString(c.bits.data(), int32_t(c.bits.size()), b); }),
              expect(c.name));
    Bytes in = expect(c.name);
    AsnBuf r = reader(in);
    unsigned char got[16];
    int32_t n = -1;
    ASSERT_EQ(bufGetBitString(&r, got, 16, &n), 0);
    EXPECT_EQ(std::vector<unsigned char>(got, got + n), c.bits);
    EXPECT_EQ(r.available, 0);
  }

  const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutString(0x04, hello, 7, b); }), expect("octets"));
  EXPECT_EQ(written([](AsnBuf* b) { bufPutString(0x0C, reinterpret_cast<const unsigned char*>("zel"), 3, b); }),
            expect("utf8"));
  Bytes in = expect("utf8");
  AsnBuf r = reader(in);
  unsigned char* text = nullptr;
  int32_t len = 0;
  ASSERT_EQ(bufGetString(&r, 0x0C, &text, &len), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "zel");
  EXPECT_EQ(len, 3);
  clib_free(text);

  for (const char* name : {"bool-true", "bool-false"}) {
    Bytes b = expect(name);
    AsnBuf rb = reader(b);
    int v = -1;
    ASSERT_EQ(bufGetBoolean(&rb, &v), 0);
    EXPECT_EQ(v, name[5] == 't' ? 1 : 0);
  }
}

TEST(BerStructures, BigNumbersAndRecordsRoundTrip) {
  ASSERT_FALSE(oracle().empty()) << "the oracle did not run: install python3-pyasn1";
  struct BigCase {
    const char* name;
    const char* hex;
    int sign;
  } bigs[] = {{"big-3words", "0123456789ABCDEF0011", 1}, {"big-minus5", "5", -1}, {"big-zero", "0", 1}};
  for (auto& c : bigs) {
    SCOPED_TRACE(c.name);
    BigP n(big(c.hex, c.sign));
    EXPECT_EQ(written([&](AsnBuf* b) { bufPutBigInt(n.get(), b); }), expect(c.name));
    Bytes in = expect(c.name);
    AsnBuf r = reader(in);
    BigP got(itobig(0));
    ASSERT_EQ(bufGetBigInt(&r, got.get()), 0) << asnErrorText(&r);
    EXPECT_TRUE(same(got.get(), n.get()));
  }

  BigP p(big(kP)), q(big(kQ)), g(big(kG)), y(big(kY)), x(big(kX));
  EGParams params{p.get(), q.get(), g.get()};
  EGPublicKey pub{p.get(), q.get(), g.get(), y.get()};
  EGPrivateKey priv{p.get(), q.get(), g.get(), y.get(), x.get()};
  EGSignature egsig{y.get(), x.get()};
  DSASig dsig{y.get(), x.get()};
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutEGParams(&params, b); }), expect("params"));
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutEGPublicKey(&pub, b); }), expect("public"));
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutEGPrivateKey(&priv, b); }), expect("private"));
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutEGSignature(&egsig, b); }), expect("signature"));
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutDSASignatureBI(&dsig, b); }), expect("signature"));

  Bytes in = expect("params");
  AsnBuf r = reader(in);
  EGParams* gp = bufGetEGParams(&r);
  ASSERT_NE(gp, nullptr) << asnErrorText(&r);
  EXPECT_TRUE(same(gp->p, p.get()) && same(gp->q, q.get()) && same(gp->g, g.get()));
  freeEGParams(gp);

  // The public key both with definite lengths and in the indefinite form.
  for (const char* name : {"public", "public-ber"}) {
    SCOPED_TRACE(name);
    in = expect(name);
    r = reader(in);
    EGPublicKey* gk = bufGetEGPublicKey(&r);
    ASSERT_NE(gk, nullptr) << asnErrorText(&r);
    EXPECT_TRUE(same(gk->p, p.get()) && same(gk->q, q.get()) && same(gk->g, g.get()) && same(gk->y, y.get()));
    EXPECT_EQ(r.available, 0);
    freeEGPublicKey(gk);
  }

  in = expect("private");
  r = reader(in);
  EGPrivateKey* gx = bufGetEGPrivateKey(&r);
  ASSERT_NE(gx, nullptr) << asnErrorText(&r);
  EXPECT_TRUE(same(gx->x, x.get()) && same(gx->y, y.get()));
  freeEGPrivateKey(gx);

  in = expect("signature");
  r = reader(in);
  EGSignature* es = bufGetEGSignature(&r);
  ASSERT_NE(es, nullptr);
  EXPECT_TRUE(same(es->r, y.get()) && same(es->s, x.get()));
  freeEGSig(es);
  r = reader(in);
  DSASig* ds = bufGetDSASignatureBI(&r);
  ASSERT_NE(ds, nullptr);
  EXPECT_TRUE(same(ds->r, y.get()) && same(ds->s, x.get()));
  freeDSASig(ds);
}

TEST(BerStructures, TablesHoldAtMostSixteenNumbers) {
  ASSERT_FALSE(oracle().empty()) << "the oracle did not run: install python3-pyasn1";
  const std::vector<int32_t> table = {0, 1, -1, 127, 128, -129, 65536, -8388609, 2147483647, -2147483647};
  EXPECT_EQ(written([&](AsnBuf* b) { bufPutTable(table.data(), int32_t(table.size()), b); }), expect("table"));
  std::vector<int32_t> sixteen(16);
  for (int k = 0; k < 16; ++k) sixteen[size_t(k)] = k;
  struct Case {
    const char* name;
    std::vector<int32_t> want;
  } cases[] = {{"table", table}, {"table-ber", table}, {"table-16", sixteen}, {"table-empty", {}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = expect(c.name);
    AsnBuf r = reader(in);
    int32_t values[16];
    int32_t n = -1;
    ASSERT_EQ(bufGetTable(&r, values, &n), 0) << asnErrorText(&r);
    EXPECT_EQ(std::vector<int32_t>(values, values + n), c.want);
    EXPECT_EQ(r.available, 0);
  }
  Bytes in = expect("table-17");
  AsnBuf r = reader(in);
  int32_t values[16];
  int32_t n = -1;
  EXPECT_EQ(bufGetTable(&r, values, &n), -1);
  EXPECT_STREQ(asnErrorText(&r), "Unexpected data format");
  AsnBuf w{nullptr, 0, 0};
  std::vector<int32_t> seventeen(17);
  EXPECT_EQ(bufPutTable(seventeen.data(), 17, &w), -1);
}

// Broken input: every reader fails with its error and leaves nothing behind
// (the sanitizer build checks the leaks).
TEST(BerStructures, BrokenInputIsRefused) {
  struct Case {
    const char* what;
    const char* hex;
    int reader;  // 0 boolean, 1 bit string, 2 big number, 3 public key, 4 table
    const char* error;
  } cases[] = {
      {"boolean of two bytes", "01020000", 0, "Unexpected data format"},
      {"integer for a boolean", "020101", 0, "Unexpected data type"},
      {"bit string pad of 8", "03020800", 1, "Unexpected data format"},
      {"bit string pad without bits", "030103", 1, "Unexpected data format"},
      {"more bits than room", "0303000000", 1, "Insufficient buffer"},
      {"word count 0", "300c020101020100040400000000", 2, "Unexpected data format"},
      {"sign 2", "300c020102020101040400000000", 2, "Unexpected data format"},
      {"words and octets differ", "300c020101020102040400000000", 2, "Unexpected data format"},
      {"word count past the limit", "300d02010102020800040400000000", 2, "Unexpected data format"},
      {"octets past the end", "300c0201010201010408000000", 2, "Unexpected end of data"},
      {"three numbers for a key",
       "302a300c020101020101040401000000300c020101020101040402000000300c020101020101040403000000", 3,
       "Unexpected end of data"},
      {"table item past its sequence", "3003020201", 4, "Unexpected end of data"},
      {"table of a string", "30030401ff", 4, "Unexpected data type"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = unhex(c.hex);
    AsnBuf r = reader(in);
    int result = 0;
    switch (c.reader) {
      case 0: {
        int v;
        result = bufGetBoolean(&r, &v);
        break;
      }
      case 1: {
        unsigned char bits[8];
        int32_t n;
        result = bufGetBitString(&r, bits, 8, &n);
        break;
      }
      case 2: {
        BigP n(itobig(0));
        result = bufGetBigInt(&r, n.get());
        break;
      }
      case 3: {
        EGPublicKey* k = bufGetEGPublicKey(&r);
        result = k ? 0 : -1;
        freeEGPublicKey(k);
        break;
      }
      case 4: {
        int32_t v[16], n;
        result = bufGetTable(&r, v, &n);
        break;
      }
    }
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(asnErrorText(&r), c.error);
  }
}

}  // namespace
