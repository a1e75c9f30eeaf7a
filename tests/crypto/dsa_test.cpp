// DSA signatures: OpenSSL's signatures verify in the library at 1024/160 and
// an independent signer's at 512/160; the tamper table is refused.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/dsa.h"

#include <gtest/gtest.h>
#include <openssl/dsa.h>

#include <random>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/dsa_oracle.h"
#include "crypto/dsatables.h"

using namespace bntest;

namespace {

struct DsaFree { void operator()(DSA* d) const { DSA_free(d); } };
using DsaPtr = std::unique_ptr<DSA, DsaFree>;

// An OpenSSL key over entry i of the parameter table.
DsaPtr openssl_key(int i) {
  EGParams* e = lookupDSAParamsInTable("params_x1", i, nullptr, nullptr);
  DsaPtr d(DSA_new());
  // DSA_set0_pqg takes ownership, hence release(). The numbers are copies made by to_bn, so e can
  // be freed straight after.
  DSA_set0_pqg(d.get(), to_bn(e->p).release(), to_bn(e->q).release(), to_bn(e->g).release());
  freeEGParams(e);
  DSA_generate_key(d.get());
  return d;
}

// The DSA_get0 calls only lend their numbers; make_public copies them, so the caller owns the
// result and frees it with freeEGPublicKey.
EGPublicKey* public_of(const DSA* d) {
  return make_public(DSA_get0_p(d), DSA_get0_q(d), DSA_get0_g(d), DSA_get0_pub_key(d));
}

// One change to a valid signature: target picks the number and action what is done to it. bit
// counts from the least significant and is read only by action 0.
struct SigCase {
  const char* what;
  int target;  // 0 hash, 1 r, 2 s
  int action;  // 0 flip bit `bit`, 1 set to 0, 2 set to q, 3 add q
  int bit;
};

// Adding q leaves r or s the same modulo q, so those rows are refused only if the verifier checks
// the range and does not merely reduce the value.
const SigCase kTamper[] = {
    {"hash bit 0", 0, 0, 0},   {"hash bit 100", 0, 0, 100}, {"hash bit 159", 0, 0, 159},
    {"r bit 0", 1, 0, 0},      {"r bit 77", 1, 0, 77},      {"s bit 1", 2, 0, 1},
    {"s bit 150", 2, 0, 150},  {"r = 0", 1, 1, 0},          {"s = 0", 2, 1, 0},
    {"r = q", 1, 2, 0},        {"s = q", 2, 2, 0},          {"r + q", 1, 3, 0},
    {"s + q", 2, 3, 0},
};

// Checks that (hash, r, s) verifies under key and that every tampered form
// is refused.
void expect_verifies_and_tamper_refused(EGPublicKey* key, const BIGNUM* h, const BIGNUM* r, const BIGNUM* s) {
  BigPtr bh(make(h));
  DSASig sig = {make(r), make(s)};
  // The untouched signature has to pass first, or the refusals below would prove nothing.
  EXPECT_EQ(DSAVerify(bh, &sig, key), 1);
  Bn q = to_bn(key->q);
  for (const auto& c : kTamper) {
    // Fresh copies for each row, so exactly one of the three numbers differs from the valid
    // signature.
    Bn vals[3] = {Bn(BN_dup(h)), Bn(BN_dup(r)), Bn(BN_dup(s))};
    BIGNUM* v = vals[c.target].get();
    switch (c.action) {
      case 0:
        if (BN_is_bit_set(v, c.bit)) BN_clear_bit(v, c.bit);
        else BN_set_bit(v, c.bit);
        break;
      case 1: BN_zero(v); break;
      case 2: BN_copy(v, q.get()); break;
      case 3: BN_add(v, v, q.get()); break;
    }
    BigPtr th(make(vals[0].get()));
    DSASig ts = {make(vals[1].get()), make(vals[2].get())};
    EXPECT_EQ(DSAVerify(th, &ts, key), 0) << c.what;
    freeBignum(ts.r);
    freeBignum(ts.s);
  }
  freeBignum(sig.r);
  freeBignum(sig.s);
}

TEST(Dsa, OpenSSLSignaturesVerifyAt1024) {
  std::mt19937_64 rng(30);
  // Three different table entries, each with a newly generated key.
  for (int i : {0, 7, 15}) {
    DsaPtr d = openssl_key(i);
    EGPublicKey* key = public_of(d.get());
    for (int m = 0; m < 3; ++m) {
      unsigned char digest[20];
      for (auto& b : digest) b = static_cast<unsigned char>(rng());
      if (m == 1) digest[0] = 0;  // a digest with leading zero bytes
      DSA_SIG* sig = DSA_do_sign(digest, 20, d.get());
      ASSERT_NE(sig, nullptr);
      const BIGNUM *r, *s;
      // r and s still belong to sig, so it is freed only after the checks that use them.
      DSA_SIG_get0(sig, &r, &s);
      Bn h(BN_bin2bn(digest, 20, nullptr));
      expect_verifies_and_tamper_refused(key, h.get(), r, s);
      DSA_SIG_free(sig);
    }
    freeEGPublicKey(key);
  }
}

TEST(Dsa, ServerSignaturesVerifyAt512) {
  // The test server's key, signed by a plain signer outside the library.
  auto server = read_json_objects(source_path("tests/peer/keys/server_key.json"));
  ASSERT_EQ(server.size(), 1u);
  auto& k = server[0];
  Bn p = hex(k["p"].c_str()), q = hex(k["q"].c_str()), g = hex(k["g"].c_str()), y = hex(k["y"].c_str()),
     x = hex(k["x"].c_str());
  EGPublicKey* key = make_public(p.get(), q.get(), g.get(), y.get());
  std::mt19937_64 rng(31);
  for (int m = 0; m < 4; ++m) {
    Bn h = random_bn(rng, 5), kk = random_bn(rng, 5), r = new_bn(), s = new_bn();
    // Five random words can reach or exceed q. The signer inverts k modulo q, so k is reduced and
    // a zero is replaced by 1.
    BN_mod(kk.get(), kk.get(), q.get(), Ctx(BN_CTX_new()).get());
    if (BN_is_zero(kk.get())) BN_one(kk.get());
    bn_dsa_sign(p.get(), q.get(), g.get(), x.get(), h.get(), kk.get(), r.get(), s.get());
    // Checking the plain signer with the plain verifier first means that a later failure points to
    // the library and not to the test's own arithmetic.
    ASSERT_TRUE(bn_dsa_verify(p.get(), q.get(), g.get(), y.get(), h.get(), r.get(), s.get()));
    expect_verifies_and_tamper_refused(key, h.get(), r.get(), s.get());
  }
  freeEGPublicKey(key);
}

TEST(Dsa, HostileSignatureValuesAreRefusedWithoutEndingTheProcess) {
  // Huge, negative and zero values as a server could send them.
  auto server = read_json_objects(source_path("tests/peer/keys/server_key.json"));
  auto& k = server[0];
  // The temporaries from hex live until the end of this statement, long enough for make_public to
  // copy them.
  EGPublicKey* key = make_public(hex(k["p"].c_str()).get(), hex(k["q"].c_str()).get(),
                                 hex(k["g"].c_str()).get(), hex(k["y"].c_str()).get());
  std::mt19937_64 rng(32);
  BigPtr h(make(random_bn(rng, 5).get()));
  // 400 words are 12800 bits, far longer than the 160-bit q.
  BigPtr huge(make(random_bn(rng, 400).get())), small(itobig(5)), neg(itobig(5));
  neg->sign = -1;
  const Bignum* vals[] = {huge.get(), small.get(), zero, neg.get()};
  // All 16 pairs are tried. In the pair (5, 5) both values are within range, so it is refused by
  // the verification equation itself.
  for (const Bignum* r : vals) {
    for (const Bignum* s : vals) {
      // DSASig holds non-const pointers, hence the casts. The same four numbers serve every pair
      // and sig does not own them, so it is not passed to freeDSASig.
      DSASig sig = {const_cast<Bignum*>(r), const_cast<Bignum*>(s)};
      EXPECT_EQ(DSAVerify(h, &sig, key), 0);
    }
  }
  // A missing r must give 0 as well, not a crash, even though s is a usable number.
  DSASig none = {nullptr, small.get()};
  EXPECT_EQ(DSAVerify(h, &none, key), 0);
  freeEGPublicKey(key);
}

}  // namespace
