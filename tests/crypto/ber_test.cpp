// BER writers and readers for DSA keys and signatures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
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

std::string hex(const Bytes& b) {
  char out[4096];
  bytesToHex(out, b.data(), int(b.size()));
  return out;
}

struct Key {
  EGPublicKey k;
  Key(const std::string& y, const std::string& p, const std::string& q, const std::string& g)
      : k{big(p), big(q), big(g), big(y)} {}
  ~Key() {
    freeBignum(k.p);
    freeBignum(k.q);
    freeBignum(k.g);
    freeBignum(k.y);
  }
};

std::string randomHex(std::mt19937& rng, int bits) {
  std::string s;
  for (int k = 0; k < bits / 4; ++k) s += "0123456789abcdef"[rng() % 16];
  s[0] = "89abcdef"[rng() % 8];
  return s;
}

TEST(BerWrite, LengthsAndIntegers) {
  struct {
    int32_t length;
    const char* bytes;
  } lengths[] = {{0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {65536, "83010000"},
                 {16777216, "8401000000"}, {-1, "80"}};
  for (auto& r : lengths) EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutLength(r.length, b); })), r.bytes);

  struct {
    int32_t value;
    const char* bytes;
  } smalls[] = {{0, "020100"},        {1, "020101"},           {127, "02017f"},         {128, "02020080"},
                {-1, "0201ff"},       {-128, "020180"},        {-129, "0202ff7f"},      {65536, "0203010000"},
                {8388608, "020400800000"}, {INT32_MIN, "020480000000"}};
  for (auto& r : smalls) EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutSmallInteger(r.value, b, 0x20); })), r.bytes);
  EXPECT_EQ(hex(written([](AsnBuf* b) { bufPutSmallInteger(3, b, 0); })), "0103");

  struct {
    const char* number;
    int sign;
    const char* bytes;
  } larges[] = {{"0", 1, "020100"},       {"80", 1, "02020080"},   {"7f", 1, "02017f"},
                {"123", 1, "02020123"},   {"80", -1, "0202ff80"},  {"1", -1, "0201ff"},
                {"ffffffff", 1, "020500ffffffff"}, {"100000000", 1, "02050100000000"}};
  for (auto& r : larges) {
    zel::BigPtr n(big(r.number, r.sign));
    EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutLargeInteger(n, b, 0x20); })), r.bytes) << r.number;
  }
  // An untrimmed number writes the same minimal bytes.
  zel::BigPtr padded(big("0000000000000000000000ff"));
  padded->length = 3;
  EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutLargeInteger(padded, b, 0x20); })), "020200ff");
}

TEST(BerWrite, Tags) {
  struct {
    int bits;
    uint32_t number;
    const char* bytes;
  } tags[] = {{0x60, 0, "60"},         {0x40, 30, "5e"},       {0x60, 31, "7f1f"},
              {0x60, 200, "7f8148"},   {0x80, 16383, "9fff7f"}, {0xC0, 268435455, "df ffffff7f"}};
  for (auto& r : tags) {
    std::string want = r.bytes;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutTag(r.bits, r.number, b); })), want);
  }
  Bytes buf(8);
  AsnBuf b{buf.data(), 8, 0};
  EXPECT_EQ(bufPutTag(0x40, 268435456u, &b), -1);
  EXPECT_STREQ(asnErrorText(&b), "Value for item tag out of implemented range");
  AsnBuf s{buf.data(), 8, 0};
  EXPECT_EQ(bufPutSimpleTag(0x7F, &s), -1);
  EXPECT_STREQ(asnErrorText(&s), "Value for item tag (simple) out of implemented range");
}

TEST(BerWrite, TaggedKeysAndTheirErrors) {
  Key key("0102", "80", "05", "03");
  EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutTaggedDSAPublicKey(&key.k, b, 0x40, 0); })),
            "600e" "02020102" "02020080" "020105" "020103");
  EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutTaggedDSAPublicKey(&key.k, b, 0, 48); })).substr(0, 4), "300e");
  EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutTaggedDSAPublicKeyIndexed(&key.k, 3, b, 0x40, 1); })),
            "6107" "02020102" "020103");
  EXPECT_EQ(hex(written([&](AsnBuf* b) { bufPutDSAPublicKeyI(&key.k, b); })), "02020102" "02020080" "020105" "020103");

  Bytes buf(64, 0xEE);
  AsnBuf wrong{buf.data(), 64, 0};
  EXPECT_EQ(bufPutTaggedDSAPublicKey(&key.k, &wrong, 0, 4), -1);
  EXPECT_STREQ(asnErrorText(&wrong), "Unexpected data type tag");
  EXPECT_EQ(wrong.count, 0);
  EXPECT_EQ(buf[0], 0xEE);

  // Too small: whole items only, then the error; count still gives the size.
  AsnBuf small{buf.data(), 9, 0};
  EXPECT_EQ(bufPutTaggedDSAPublicKey(&key.k, &small, 0x40, 0), -1);
  EXPECT_EQ(small.available, -1);
  EXPECT_STREQ(asnErrorText(&small), "Insufficient buffer");
  EXPECT_EQ(small.count, 16);
  EXPECT_EQ(hex(Bytes(buf.begin(), buf.begin() + 6)), "600e02020102");
  EXPECT_EQ(buf[6], 0xEE);  // the next INTEGER did not fit whole and was not started
  // The first error stays.
  setAsnError(&small, "other");
  EXPECT_STREQ(asnErrorText(&small), "Insufficient buffer");

  AsnBuf counter{nullptr, 0, 0};
  EXPECT_EQ(bufPutTaggedDSAPublicKey(&key.k, &counter, 0x40, 0), 0);
  EXPECT_EQ(counter.count, 16);
}

// A 1024/160 key and a signature as SEQUENCEs parse with openssl asn1parse,
// which lists the INTEGERs in order.
TEST(BerWrite, OutputParsesWithOpenssl) {
  std::mt19937 rng(21);
  std::string y = randomHex(rng, 1024), p = randomHex(rng, 1024), q = randomHex(rng, 160), g = randomHex(rng, 1024);
  Key key(y, p, q, g);
  DSASig sig{big(randomHex(rng, 160)), big("7" + randomHex(rng, 156))};
  for (int which = 0; which < 3; ++which) {
    Bytes der = written([&](AsnBuf* b) {
      if (which == 0) bufPutTaggedDSAPublicKey(&key.k, b, 0, 16);
      if (which == 1) bufPutTaggedDSAPublicKey(&key.k, b, 0x40, 0);
      if (which == 2) bufPutTaggedDSASignature(&sig, b, 0, 16);
    });
    std::string path = testing::TempDir() + "ber_" + std::to_string(getpid()) + ".der";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), long(der.size()));
    FILE* f = popen(("openssl asn1parse -inform DER -in " + path + " 2>&1").c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char line[4096];
    while (fgets(line, sizeof line, f)) out += line;
    ASSERT_EQ(pclose(f), 0) << "openssl asn1parse failed (package openssl):\n" << out;
    std::remove(path.c_str());
    std::vector<std::string> want = {y, p, q, g};
    if (which == 2) {
      char r[64], s[64];
      bigToHex(sig.r, r, sizeof r);
      bigToHex(sig.s, s, sizeof s);
      want = {r, s};
    }
    size_t at = 0;
    for (auto& w : want) {
      std::string up = w;
      for (auto& c : up) c = char(toupper(c));
      while (up.size() > 1 && up[0] == '0') up.erase(0, 1);
      size_t found = out.find("INTEGER           :" + up, at);
      if (found == std::string::npos) found = out.find("INTEGER           :00" + up, at);
      ASSERT_NE(found, std::string::npos) << which << " " << up << "\n" << out;
      at = found + 1;
    }
    EXPECT_NE(out.find(which == 1 ? "appl [ 0 ]" : "SEQUENCE"), std::string::npos) << out;
  }
  freeBignum(sig.r);
  freeBignum(sig.s);
}

EGParams* lookupSmall(int32_t index) {
  if (index != 3) return nullptr;
  auto* params = static_cast<EGParams*>(clib_malloc(int(sizeof(EGParams))));
  params->p = itobig(23);
  params->q = itobig(11);
  params->g = itobig(4);
  return params;
}

TEST(BerRead, RoundTrips) {
  std::mt19937 rng(22);
  Key key(randomHex(rng, 1024), randomHex(rng, 1024), randomHex(rng, 160), randomHex(rng, 1024));
  Bytes der = written([&](AsnBuf* b) { bufPutTaggedDSAPublicKey(&key.k, b, 0x40, 0); });
  AsnBuf in{der.data(), int32_t(der.size()), 0};
  EGPublicKey* got = bufGetTaggedDSAPublicKey(&in, 0x40, 0);
  ASSERT_NE(got, nullptr) << asnErrorText(&in);
  EXPECT_EQ(in.available, 0);
  EXPECT_EQ(bigCompare(got->y, key.k.y), 0);
  EXPECT_EQ(bigCompare(got->p, key.k.p), 0);
  EXPECT_EQ(bigCompare(got->q, key.k.q), 0);
  EXPECT_EQ(bigCompare(got->g, key.k.g), 0);
  freeEGPublicKey(got);

  Bytes idx = written([&](AsnBuf* b) { bufPutTaggedDSAPublicKeyIndexed(&key.k, 3, b, 0x40, 1); });
  AsnBuf in2{idx.data(), int32_t(idx.size()), 0};
  got = bufGetTaggedDSAPublicKeyIndexed(&in2, 0x40, 1, lookupSmall);
  ASSERT_NE(got, nullptr) << asnErrorText(&in2);
  EXPECT_EQ(bigCompare(got->y, key.k.y), 0);
  EXPECT_EQ(got->p->words[0], 23u);
  freeEGPublicKey(got);

  DSASig sig{big("80" + randomHex(rng, 152)), big("1", -1)};
  Bytes sd = written([&](AsnBuf* b) { bufPutTaggedDSASignature(&sig, b, 0, 16); });
  AsnBuf in3{sd.data(), int32_t(sd.size()), 0};
  DSASig* s = bufGetTaggedDSASignature(&in3, 0, 48);
  ASSERT_NE(s, nullptr) << asnErrorText(&in3);
  EXPECT_EQ(bigCompare(s->r, sig.r), 0);
  EXPECT_EQ(s->s->sign, -1);
  EXPECT_EQ(s->s->words[0], 1u);
  freeDSASig(s);
  freeBignum(sig.r);
  freeBignum(sig.s);

  // The indefinite form with its end-of-content.
  Bytes indef = unhex("3080" "020105" "020107" "0000");
  AsnBuf in4{indef.data(), int32_t(indef.size()), 0};
  s = bufGetTaggedDSASignature(&in4, 0, 16);
  ASSERT_NE(s, nullptr) << asnErrorText(&in4);
  EXPECT_EQ(s->s->words[0], 7u);
  freeDSASig(s);
}

// Broken input: every error of the table, and every truncation of a valid
// key, fails with its text and leaves nothing allocated.
TEST(BerRead, Errors) {
  struct {
    const char* der;
    const char* error;
  } rows[] = {
      {"6103020105020103", "Unexpected data type tag"},          // indexed tag where a full key is expected
      {"600a040105020105020105020105", "Unexpected data type"},  // OCTET STRING for INTEGER
      {"600a820105020105020105020105", "Unexpected data type tag"},  // context tag for INTEGER
      {"6008020002010502010502", "Unexpected data format"},      // zero-length INTEGER
      {"6009020105020105020105", "Unexpected end of data"},      // content shorter than three INTEGERs say
      {"600d02010502010502010502010500", "Unexpected end of data"},  // content longer than its items
      {"6084010000000201", "Value for item length out of implemented range"},
      {"7f8880808000", "Value for item tag out of implemented range"},
      {"3080020105020107", "Unexpected end of data"},            // indefinite without its end
      {"3080020105020107ffff", "Unexpected data format"},        // a malformed end-of-content
  };
  for (auto& r : rows) {
    Bytes der = unhex(r.der);
    AsnBuf in{der.data(), int32_t(der.size()), 0};
    void* got = r.der[0] == '3' ? static_cast<void*>(bufGetTaggedDSASignature(&in, 0, 16))
                                : static_cast<void*>(bufGetTaggedDSAPublicKey(&in, 0x40, 0));
    EXPECT_EQ(got, nullptr) << r.der;
    EXPECT_STREQ(asnErrorText(&in), r.error) << r.der;
  }

  Bytes idx = unhex("6106" "020105" "020109");
  AsnBuf in{idx.data(), int32_t(idx.size()), 0};
  EXPECT_EQ(bufGetTaggedDSAPublicKeyIndexed(&in, 0x40, 1, lookupSmall), nullptr);
  EXPECT_STREQ(asnErrorText(&in), "Parameter index out of range");

  Bytes big5 = unhex("02050102030405");
  AsnBuf sm{big5.data(), int32_t(big5.size()), 0};
  int32_t v;
  EXPECT_EQ(bufGetSmallInteger(&sm, &v, 0x20), -1);
  EXPECT_STREQ(asnErrorText(&sm), "asn1: bufGetSmallInteger: integer too long");

  Key key("0102", "80", "05", "03");
  Bytes der = written([&](AsnBuf* b) { bufPutTaggedDSAPublicKey(&key.k, b, 0x40, 0); });
  for (size_t cut = 0; cut < der.size(); ++cut) {
    AsnBuf t{der.data(), int32_t(cut), 0};
    EXPECT_EQ(bufGetTaggedDSAPublicKey(&t, 0x40, 0), nullptr) << cut;
    EXPECT_STREQ(asnErrorText(&t), "Unexpected end of data") << cut;
  }
}

TEST(BerRead, EatDataUnitAndSmallItems) {
  // A constructed indefinite item holding a definite one and another
  // indefinite one, then a trailing INTEGER.
  Bytes der = unhex("3080" "0403aabbcc" "a080" "020101" "0000" "0000" "020107");
  AsnBuf in{der.data(), int32_t(der.size()), 0};
  EXPECT_EQ(bufEatDataUnit(&in), 0);
  int32_t v = 0;
  EXPECT_EQ(bufGetSmallInteger(&in, &v, 0x20), 0);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(in.available, 0);

  // Deep nesting of indefinite items is refused, not followed.
  Bytes deep;
  for (int k = 0; k < 200; ++k) deep.insert(deep.end(), {0x30, 0x80});
  AsnBuf d{deep.data(), int32_t(deep.size()), 0};
  EXPECT_EQ(bufEatDataUnit(&d), -1);
  EXPECT_STREQ(asnErrorText(&d), "Unexpected data format");

  Bytes neg = unhex("0202ff7f" "1f");
  AsnBuf n{neg.data(), int32_t(neg.size()), 0};
  EXPECT_EQ(bufGetSmallInteger(&n, &v, 0x20), 0);
  EXPECT_EQ(v, -129);
  int id = 0;
  EXPECT_EQ(bufGetSimpleTag(&n, &id), -1);
  EXPECT_STREQ(asnErrorText(&n), "Value for item tag (simple) out of implemented range");
}

}  // namespace
