// The built-in DSA tables: valid groups, the lookups and their bounds, the
// test server's copy of the values, and the signature trailer.
#include "crypto/dsatables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/dsa_oracle.h"
#include "crypto/sha1.h"

#include <openssl/evp.h>

using namespace bntest;

namespace {

// The tests turn the built-in groups and keys into OpenSSL numbers, check their arithmetic, and
// compare them with JSON files that hold the same values in the same order, so one index serves
// both sides. The lookups are probed with near-miss names and out-of-range indices. For
// signatures, signed_buffer signs with a private value from JSON and dodsa must accept or refuse
// the result from the name in the trailer. Fingerprints are recomputed as MD5 over DER integers
// built here. Numbers read by field_bn are big-endian, and the caller's byte count decides how
// much of a field is read.
Bn field_bn(const unsigned char* f, int bytes) { return Bn(BN_bin2bn(f, bytes, nullptr)); }

// p and q prime, q divides p - 1, g of order q, and the sizes with top bits set.
void expect_group(const BIGNUM* p, const BIGNUM* q, const BIGNUM* g, int pbits, const std::string& what) {
  Ctx ctx(BN_CTX_new());
  // An exact bit count also proves that the top bit is set, since BN_num_bits ignores leading
  // zeros.
  EXPECT_EQ(BN_num_bits(p), pbits) << what;
  EXPECT_EQ(BN_num_bits(q), 160) << what;
  EXPECT_EQ(BN_check_prime(p, ctx.get(), nullptr), 1) << what;
  EXPECT_EQ(BN_check_prime(q, ctx.get(), nullptr), 1) << what;
  Bn pm1 = new_bn(), rem = new_bn(), t = new_bn();
  BN_sub(pm1.get(), p, BN_value_one());
  BN_mod(rem.get(), pm1.get(), q, ctx.get());
  EXPECT_TRUE(BN_is_zero(rem.get())) << what;
  // 1 to the power q is also 1, so g = 1 has to be ruled out separately. With q prime, g != 1 and
  // g^q = 1 mod p together mean that the order of g is exactly q.
  EXPECT_FALSE(BN_is_one(g)) << what;
  BN_mod_exp(t.get(), g, q, p, ctx.get());
  EXPECT_TRUE(BN_is_one(t.get())) << what;
}

TEST(DsaTables, ParameterSetsAreValidAndMatchTheServersCopy) {
  auto server = read_json_objects(source_path("tests/peer/keys/params_x1.json"));
  // These stop the test on a mismatch, because the loop indexes both the JSON list and the table
  // up to 15.
  ASSERT_EQ(server.size(), 16u);
  ASSERT_EQ(dsa_params_x1_count, 16);
  for (int i = 0; i < 16; ++i) {
    int pbits = 0, qbits = 0;
    // This lookup hands back an object that the caller releases with freeEGParams, while
    // findDSAparams below returns a pointer to the table's own entry.
    EGParams* e = lookupDSAParamsInTable("params_x1", i, &pbits, &qbits);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(pbits, 1024);
    EXPECT_EQ(qbits, 160);
    Bn p = to_bn(e->p), q = to_bn(e->q), g = to_bn(e->g);
    expect_group(p.get(), q.get(), g.get(), 1024, "entry " + std::to_string(i));
    EXPECT_EQ(BN_cmp(p.get(), hex(server[i]["p"].c_str()).get()), 0) << i;
    EXPECT_EQ(BN_cmp(q.get(), hex(server[i]["q"].c_str()).get()), 0) << i;
    EXPECT_EQ(BN_cmp(g.get(), hex(server[i]["g"].c_str()).get()), 0) << i;
    EXPECT_EQ(findDSAparams("params_x1", i), &dsa_params_x1[i]);
    freeEGParams(e);
  }
}

TEST(DsaTables, LookupsTakeOnlyTheExactNameAndIndicesInRange) {
  EXPECT_EQ(countDSAparams("params_x1"), 16);
  // -7 is no possible size, so the checks after the loops notice a store made by any of the
  // failing lookups.
  int pbits = -7, qbits = -7;
  for (const char* name : {"params_x", "params_x10", "xparams_x1", "PARAMS_X1", "", "params_x1 "}) {
    EXPECT_EQ(countDSAparams(name), 0) << name;
    EXPECT_EQ(lookupDSAParamsInTable(name, 0, &pbits, &qbits), nullptr) << name;
    EXPECT_EQ(findDSAparams(name, 0), nullptr) << name;
  }
  EXPECT_EQ(countDSAparams(nullptr), 0);
  // 16 is the first index past the end; 15, the last valid one, is tried below.
  for (int index : {-1, 16, 1 << 30}) {
    EXPECT_EQ(lookupDSAParamsInTable("params_x1", index, &pbits, &qbits), nullptr) << index;
    EXPECT_EQ(findDSAparams("params_x1", index), nullptr) << index;
  }
  EXPECT_EQ(pbits, -7);  // nothing stored on failure
  EXPECT_EQ(qbits, -7);
  // Both size pointers may be null when the caller does not want the sizes.
  EGParams* e = lookupDSAParamsInTable("params_x1", 15, nullptr, nullptr);
  ASSERT_NE(e, nullptr);
  freeEGParams(e);
}

TEST(DsaTables, ServerKeyIsAValidKeyOfTheTestServer) {
  EXPECT_STREQ(authKey.name, "authkey");
  EXPECT_EQ(authKey.pbits, 512);
  EXPECT_EQ(authKey.qbits, 160);
  Bn p = field_bn(authKey.p, 64), q = field_bn(authKey.q, 20), g = field_bn(authKey.g, 64),
     y = field_bn(authKey.y, 64);
  expect_group(p.get(), q.get(), g.get(), 512, "authkey");
  // Only the first 64 bytes of each 128-byte field are used.
  for (int i = 64; i < 128; ++i) EXPECT_EQ(authKey.p[i] | authKey.g[i] | authKey.y[i], 0);
  auto server = read_json_objects(source_path("tests/peer/keys/server_key.json"));
  ASSERT_EQ(server.size(), 1u);
  Bn x = hex(server[0]["x"].c_str()), t = new_bn();
  Ctx ctx(BN_CTX_new());
  // y must equal g^x mod p, which ties the private x in the JSON file to the public key compiled
  // into the table.
  BN_mod_exp(t.get(), g.get(), x.get(), p.get(), ctx.get());
  EXPECT_EQ(BN_cmp(t.get(), y.get()), 0);
  EXPECT_EQ(BN_cmp(p.get(), hex(server[0]["p"].c_str()).get()), 0);
}

TEST(DsaTables, NamedKeys) {
  ASSERT_EQ(nkeys, 15);
  auto priv = read_json_objects(source_path("tests/crypto/data/dsakeys_private.json"));
  ASSERT_EQ(priv.size(), 15u);
  int big = 0;
  for (int i = 0; i < nkeys; ++i) {
    const DSAKeyEntry& k = dsakeys[i];
    EXPECT_EQ(priv[i]["name"], k.name);
    // A stored size of 0 stands for 512 bits, so 64 bytes of p, g and y are read; the 1024-bit
    // entry reads 128.
    int pbits = k.pbits ? k.pbits : 512;
    if (k.pbits == 1024) ++big;
    else EXPECT_EQ(k.pbits | k.qbits, 0) << i;  // default sizes stored as 0
    Bn p = field_bn(k.p, pbits / 8), q = field_bn(k.q, 20), g = field_bn(k.g, pbits / 8),
       y = field_bn(k.y, pbits / 8);
    expect_group(p.get(), q.get(), g.get(), pbits, k.name);
    EXPECT_EQ(BN_cmp(y.get(), hex(priv[i]["y"].c_str()).get()), 0) << i;
  }
  EXPECT_EQ(big, 1);

  // Prefix lookup finds the first entry; the empty text finds entry 0; a
  // name given twice resolves to its first entry.
  EXPECT_EQ(findDSAkey(""), &dsakeys[0]);
  EXPECT_EQ(findDSAkey("bir"), &dsakeys[1]);
  EXPECT_EQ(findDSAkey("birch"), &dsakeys[1]);
  // Entry 12 carries the same name as entry 1, so the lookup of "birch" above really had two
  // candidates and took the first.
  EXPECT_STREQ(dsakeys[12].name, "birch");
  EXPECT_EQ(findDSAkey("birches"), nullptr);
  EXPECT_EQ(findDSAkey("zzz"), nullptr);
  EXPECT_EQ(isDSAKey("birch"), 1);
  // Unlike findDSAkey, isDSAKey wants the whole name: "bir" finds an entry there but is no key
  // here.
  EXPECT_EQ(isDSAKey("bir"), 0);
  EXPECT_EQ(isDSAKey(""), 0);
  EXPECT_EQ(isDSAKey("a name far longer than any field"), 0);
}

// A buffer with a signature trailer made by an independent signer.
std::vector<unsigned char> signed_buffer(const JsonObject& key, const std::string& body, int uncovered_extra,
                                         const char* name) {
  // The 64-byte trailer follows the body: r at offset 0, s at 20, the key name at 40, the
  // uncovered count at 56 and the magic at 60.
  std::vector<unsigned char> buf(body.begin(), body.end());
  buf.resize(buf.size() + 64, 0);
  unsigned char* t = buf.data() + body.size();
  // strncpy fills a short name with zeros up to 16 bytes; a name of 16 characters would get no
  // terminator.
  std::strncpy(reinterpret_cast<char*>(t + 40), name, 16);
  // The count covers the trailer itself plus any unsigned bytes before it. A 34-byte body with no
  // extra gives a 98-byte buffer and a count of 64, so the digest runs over 34 bytes.
  int32_t uncovered = 64 + uncovered_extra;
  std::memcpy(t + 56, &uncovered, 4);
  std::memcpy(t + 60, "DSA1", 4);
  unsigned char digest[20];
  sha1(buf.data(), int(buf.size()) - uncovered, digest);
  // A fixed k makes the signature the same on every run.
  Bn h(BN_bin2bn(digest, 20, nullptr)), r = new_bn(), s = new_bn(), k = hex("1234567890ABCDEF1234567");
  bn_dsa_sign(hex(key.at("p").c_str()).get(), hex(key.at("q").c_str()).get(), hex(key.at("g").c_str()).get(),
              hex(key.at("x").c_str()).get(), h.get(), k.get(), r.get(), s.get());
  // Padding to 20 bytes keeps r and s at fixed offsets even when a value has leading zero bytes.
  BN_bn2binpad(r.get(), t, 20);
  BN_bn2binpad(s.get(), t + 20, 20);
  return buf;
}

TEST(DsaTables, SignatureTrailer) {
  auto priv = read_json_objects(source_path("tests/crypto/data/dsakeys_private.json"));
  // The trailer keeps its size for the 1024-bit key, because r and s are below q, which has 160
  // bits for both key sizes.
  for (int i : {0, 5, 13}) {  // 13 is the 1024-bit key
    auto buf = signed_buffer(priv[i], "a file body that the trailer signs", 0, priv[i]["name"].c_str());
    EXPECT_EQ(dodsa(buf.data(), int(buf.size())), 1) << i;
    // Any change to the covered bytes, to r or s, or to the magic is refused.
    for (size_t pos : {size_t(0), size_t(10), buf.size() - 64, buf.size() - 64 + 25, buf.size() - 1}) {
      auto bad = buf;
      // The last two positions hit byte 5 of s and the final magic character, where '1' becomes
      // '0'.
      bad[pos] ^= 0x01;
      EXPECT_EQ(dodsa(bad.data(), int(bad.size())), 0) << i << " at " << pos;
    }
  }
  // Bytes outside the signed part (uncovered count larger than the trailer).
  auto buf = signed_buffer(priv[2], "signed part|unsigned tail", 12, priv[2]["name"].c_str());
  // The body has 25 bytes and the count is 76, so the signature covers 89 - 76 = 13 bytes. The
  // byte changed here is at index 22, in the unsigned tail.
  buf[buf.size() - 64 - 3] ^= 0xFF;
  EXPECT_EQ(dodsa(buf.data(), int(buf.size())), 1);

  // A key name that is not in the table; the second "birch" is never used.
  auto other = signed_buffer(priv[12], "body", 0, "birch");
  // The buffer is signed with entry 12's private key, but the name "birch" resolves to entry 1,
  // whose public key does not match.
  EXPECT_EQ(dodsa(other.data(), int(other.size())), 0);
  auto unknown = signed_buffer(priv[0], "body", 0, "nosuchkey");
  EXPECT_EQ(dodsa(unknown.data(), int(unknown.size())), 0);

  // Short buffers and uncovered counts outside the buffer are refused.
  EXPECT_EQ(dodsa(buf.data(), 63), 0);
  EXPECT_EQ(dodsa(nullptr, 100), 0);
  auto good = signed_buffer(priv[0], "body", 0, priv[0]["name"].c_str());
  // For this 68-byte buffer, a count of 69 would make the signed length -1.
  for (int32_t n : {-1, int32_t(good.size()) + 1, 0x7FFFFFFF}) {
    auto bad = good;
    std::memcpy(bad.data() + bad.size() - 8, &n, 4);
    EXPECT_EQ(dodsa(bad.data(), int(bad.size())), 0) << n;
  }
}

// DER INTEGER of a non-negative number, built here from OpenSSL's bytes.
std::vector<unsigned char> der_integer(const BIGNUM* n) {
  std::vector<unsigned char> mag(size_t(BN_num_bytes(n)));
  BN_bn2bin(n, mag.data());
  // DER integers are signed, so a leading 0 keeps a magnitude such as 80 from reading as negative.
  // It also gives zero, which has no magnitude bytes, its one content byte.
  if (mag.empty() || mag[0] & 0x80) mag.insert(mag.begin(), 0);
  std::vector<unsigned char> out = {0x02};
  size_t len = mag.size();
  if (len < 128) {
    out.push_back(uint8_t(len));
  } else {
    // Long form: a 1024-bit p has 128 bytes plus the leading 0, so its length 129 is written as 81
    // 81, the first byte saying that one length byte follows.
    std::vector<unsigned char> l;
    for (size_t v = len; v; v >>= 8) l.insert(l.begin(), uint8_t(v));
    out.push_back(uint8_t(0x80 | l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.insert(out.end(), mag.begin(), mag.end());
  return out;
}

TEST(DsaTables, FingerprintIsTheMd5OfTheKeysIntegers) {
  auto priv = read_json_objects(source_path("tests/crypto/data/dsakeys_private.json"));
  // Entry 0 has 512-bit numbers and short-form lengths; entry 13 needs the long form.
  for (int i : {0, 13}) {
    Bn p = hex(priv[i]["p"].c_str()), q = hex(priv[i]["q"].c_str()), g = hex(priv[i]["g"].c_str()),
       y = hex(priv[i]["y"].c_str());
    EGPublicKey* key = make_public(p.get(), q.get(), g.get(), y.get());
    std::vector<unsigned char> blob;
    // The order y, p, q, g is part of the fingerprint; another order would give another digest.
    for (const BIGNUM* n : {y.get(), p.get(), q.get(), g.get()}) {
      auto d = der_integer(n);
      blob.insert(blob.end(), d.begin(), d.end());
    }
    unsigned char want[16], got[16];
    unsigned int wl = 0;
    EVP_Digest(blob.data(), blob.size(), want, &wl, EVP_md5(), nullptr);
    ASSERT_EQ(md5DSAFingerprint(key, got), 1);
    EXPECT_EQ(0, std::memcmp(want, got, 16)) << i;
    // Another y, another fingerprint.
    key->y->words[0] ^= 1;
    unsigned char other[16];
    ASSERT_EQ(md5DSAFingerprint(key, other), 1);
    EXPECT_NE(0, std::memcmp(other, got, 16));
    freeEGPublicKey(key);
  }
  EGPublicKey empty = {nullptr, nullptr, nullptr, nullptr};
  unsigned char out[16];
  // A key whose numbers are missing is reported with 0.
  EXPECT_EQ(md5DSAFingerprint(&empty, out), 0);
}

}  // namespace
