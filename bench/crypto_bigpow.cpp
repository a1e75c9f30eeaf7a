// Modular exponentiation (768- and 1024-bit odd moduli, full-size
// exponents) and DSA verification beside OpenSSL on the same numbers.
//
// What the rows compare: modexp is bigPow (sliding window of up to 5 bits,
// Montgomery products with mulx/adcx/adox where the CPU has them, else the
// portable ones: the label says which) against BN_mod_exp (OpenSSL's
// Montgomery exponentiation, not constant-time, its mulx/adx assembly);
// neither side keeps anything between calls but OpenSSL's BN_CTX. DSA
// verify is DSAVerify against DSA_do_verify on the same key, digest and
// signature: both compute w = s^-1 mod q, u1, u2 and g^u1 y^u2 mod p with
// sliding windows of 4 bits; OpenSSL keeps p's Montgomery context on the key,
// ours keeps R mod p and R^2 mod p for the last modulus of the thread; no
// fixed-base tables on either side. The ratio rows run both in one loop,
// each timed with this thread's CPU time: ratio = OpenSSL's time / ours
// (higher is better; 1 is parity).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>

#include <time.h>

#include <random>
#include <vector>

#include "crypto/bigarith.h"
#include "crypto/dsa.h"
#include "crypto/dsatables.h"

namespace {

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Operands {
  std::vector<unsigned char> b, e, m;
};

Operands operands(int bits) {
  std::mt19937_64 rng{uint64_t(bits)};
  Operands o;
  for (auto* v : {&o.b, &o.e, &o.m}) {
    v->resize(size_t(bits / 8));
    for (auto& c : *v) c = static_cast<unsigned char>(rng());
  }
  o.m[0] |= 0x80;
  o.m.back() |= 1;
  o.b[0] &= 0x7F;
  return o;
}

void BM_modexp_zel(benchmark::State& st) {
  Operands o = operands(int(st.range(0)));
  Bignum *b = itobig(0), *e = itobig(0), *m = itobig(0), *r = itobig(0);
  newRSA_bufToBig(o.b.data(), int(o.b.size()), b);
  newRSA_bufToBig(o.e.data(), int(o.e.size()), e);
  newRSA_bufToBig(o.m.data(), int(o.m.size()), m);
  const bool adx = zel::bigpow_use_adx(st.range(1) != 0);
  for (auto _ : st) {
    bigPow(b, e, m, r);
    benchmark::DoNotOptimize(r->words[0]);
  }
  zel::bigpow_use_adx(true);
  st.SetLabel(adx ? "mulx/adcx/adox" : "portable");
  for (Bignum* n : {b, e, m, r}) freeBignum(n);
}

void BM_modexp_openssl(benchmark::State& st) {
  Operands o = operands(int(st.range(0)));
  BIGNUM* b = BN_bin2bn(o.b.data(), int(o.b.size()), nullptr);
  BIGNUM* e = BN_bin2bn(o.e.data(), int(o.e.size()), nullptr);
  BIGNUM* m = BN_bin2bn(o.m.data(), int(o.m.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  for (auto _ : st) {
    BN_mod_exp(r, b, e, m, ctx);
    benchmark::DoNotOptimize(r);
  }
  BN_free(b); BN_free(e); BN_free(m); BN_free(r); BN_CTX_free(ctx);
}

// Both exponentiations of the same numbers in each iteration.
void BM_modexp_ratio(benchmark::State& st) {
  Operands o = operands(int(st.range(0)));
  Bignum *b = itobig(0), *e = itobig(0), *m = itobig(0), *r = itobig(0);
  newRSA_bufToBig(o.b.data(), int(o.b.size()), b);
  newRSA_bufToBig(o.e.data(), int(o.e.size()), e);
  newRSA_bufToBig(o.m.data(), int(o.m.size()), m);
  BIGNUM* ob = BN_bin2bn(o.b.data(), int(o.b.size()), nullptr);
  BIGNUM* oe = BN_bin2bn(o.e.data(), int(o.e.size()), nullptr);
  BIGNUM* om = BN_bin2bn(o.m.data(), int(o.m.size()), nullptr);
  BIGNUM* orr = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  double mine = 0, theirs = 0;
  for (auto _ : st) {
    const double t0 = thread_seconds();
    bigPow(b, e, m, r);
    const double t1 = thread_seconds();
    BN_mod_exp(orr, ob, oe, om, ctx);
    const double t2 = thread_seconds();
    mine += t1 - t0;
    theirs += t2 - t1;
    benchmark::DoNotOptimize(r->words[0]);
  }
  st.counters["ratio"] = mine > 0 ? theirs / mine : 0;
  for (Bignum* n : {b, e, m, r}) freeBignum(n);
  for (BIGNUM* n : {ob, oe, om, orr}) BN_free(n);
  BN_CTX_free(ctx);
}

BENCHMARK(BM_modexp_ratio)->Arg(768)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_modexp_zel)->ArgsProduct({{768, 1024}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_modexp_openssl)->Arg(768)->Arg(1024)->Unit(benchmark::kMicrosecond);

// A key over the first parameter set, signed by OpenSSL, verified by both.
struct VerifyFixture {
  DSA* dsa = DSA_new();
  unsigned char digest[20];
  DSA_SIG* sig = nullptr;
  EGPublicKey* key = nullptr;
  Bignum* hash = itobig(0);
  DSASig zsig{itobig(0), itobig(0)};

  VerifyFixture() {
    EGParams* e = lookupDSAParamsInTable("params_x1", 0, nullptr, nullptr);
    auto bn = [](const Bignum* n) {
      std::vector<unsigned char> buf(size_t(4 * n->length));
      int len = newRSA_bigToBuf(n, int(buf.size()), buf.data());
      return BN_bin2bn(buf.data(), len, nullptr);
    };
    DSA_set0_pqg(dsa, bn(e->p), bn(e->q), bn(e->g));
    DSA_generate_key(dsa);
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<unsigned char>(i * 37 + 1);
    sig = DSA_do_sign(digest, 20, dsa);
    key = static_cast<EGPublicKey*>(clib_malloc(sizeof(EGPublicKey)));
    key->p = e->p; key->q = e->q; key->g = e->g;
    clib_free(e);
    key->y = itobig(0);
    auto to_big = [](const BIGNUM* b, Bignum* n) {
      std::vector<unsigned char> buf(size_t(BN_num_bytes(b)) + 1);
      int len = BN_bn2bin(b, buf.data());
      newRSA_bufToBig(buf.data(), len, n);
    };
    to_big(DSA_get0_pub_key(dsa), key->y);
    const BIGNUM *r, *s;
    DSA_SIG_get0(sig, &r, &s);
    to_big(r, zsig.r);
    to_big(s, zsig.s);
    RSA_bufToBig(digest, 20, hash);
  }
  ~VerifyFixture() {
    DSA_SIG_free(sig);
    DSA_free(dsa);
    freeEGPublicKey(key);
    freeBignum(hash);
    freeBignum(zsig.r);
    freeBignum(zsig.s);
  }
};

void BM_dsa_verify_zel(benchmark::State& st) {
  VerifyFixture f;
  for (auto _ : st) benchmark::DoNotOptimize(DSAVerify(f.hash, &f.zsig, f.key));
}

void BM_dsa_verify_openssl(benchmark::State& st) {
  VerifyFixture f;
  for (auto _ : st) benchmark::DoNotOptimize(DSA_do_verify(f.digest, 20, f.sig, f.dsa));
}

void BM_dsa_verify_ratio(benchmark::State& st) {
  VerifyFixture f;
  double mine = 0, theirs = 0;
  for (auto _ : st) {
    const double t0 = thread_seconds();
    const int a = DSAVerify(f.hash, &f.zsig, f.key);
    const double t1 = thread_seconds();
    const int b = DSA_do_verify(f.digest, 20, f.sig, f.dsa);
    const double t2 = thread_seconds();
    if (a != 1 || b != 1) {
      st.SkipWithError("a signature did not verify");
      break;
    }
    mine += t1 - t0;
    theirs += t2 - t1;
  }
  st.counters["ratio"] = mine > 0 ? theirs / mine : 0;
}

BENCHMARK(BM_dsa_verify_ratio)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dsa_verify_zel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dsa_verify_openssl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
