// Diffie-Hellman (the 768-bit Oakley group: the client's half from the
// fixed-base table, and the shared value) and DSA signing at 1024/160, each
// beside OpenSSL on the same numbers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>

#include <vector>

#include "crypto/bigarith.h"
#include "crypto/dh.h"
#include "crypto/dsa.h"
#include "crypto/dsatables.h"
#include "crypto/random.h"

namespace {

// Times key agreement and signing in this library and in OpenSSL, one operation per iteration.
// to_bn carries group numbers across as bytes: it allows four per word, and newRSA_bigToBuf
// returns the length used. Groups, keys and exponents are prepared before the loops. The BIGNUM
// that to_bn returns belongs to the caller until it is freed or handed to a DSA object.
BIGNUM* to_bn(const Bignum* n) {
  std::vector<unsigned char> buf(size_t(4 * n->length));
  int len = newRSA_bigToBuf(n, int(buf.size()), buf.data());
  return BN_bin2bn(buf.data(), len, nullptr);
}

void BM_dh_client_half_zel(benchmark::State& st) {
  DiffieHellmanSet* set = InitDiffieHellmanSet(bigBits(&g1q), &g1p, &g1q, &g1a);
  Bignum *x = itobig(0), *out = itobig(0);
  // The exponent is drawn once, outside the loop, so its generation is not timed.
  bigRand(95, x, 1);
  for (auto _ : st) {
    DiffieHellmanInit(set, x, out, nullptr);
    benchmark::DoNotOptimize(out->words[0]);
  }
  freeBignum(x);
  freeBignum(out);
  freeDiffieHellmanSet(set);
}

void BM_dh_shared_zel(benchmark::State& st) {
  DiffieHellmanSet* set = InitDiffieHellmanSet(bigBits(&g1q), &g1p, &g1q, &g1a);
  Bignum *x = itobig(0), *y = itobig(0), *gy = itobig(0), *out = itobig(0);
  DiffieHellmanInit(set, x, out, nullptr);
  // gy plays the peer's public value, which the loop combines with x. The public half of x left in
  // out by the call above is not needed and gets overwritten.
  DiffieHellmanInit(set, y, gy, nullptr);
  for (auto _ : st) {
    DiffieHellmanGenKey(set, gy, x, out);
    benchmark::DoNotOptimize(out->words[0]);
  }
  for (Bignum* n : {x, y, gy, out}) freeBignum(n);
  freeDiffieHellmanSet(set);
}

// OpenSSL 3 refuses DH keys over a 768-bit group, so its side is the
// modular exponentiation its DH code performs: 2^x mod p and Y^x mod p.
struct OsslDh {
  // Members are initialised in declaration order before the constructor body runs, so p, g and ctx
  // are ready when gy is computed there.
  BIGNUM* p = to_bn(&g1p);
  BIGNUM* g = to_bn(&g1a);
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  BIGNUM* gy = BN_new();
  BIGNUM* out = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  OsslDh() {
    // 760 bits are 95 bytes, the same count that the library's client-half row passes to bigRand.
    BN_rand(x, 760, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_rand(y, 760, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_mod_exp(gy, g, y, p, ctx);
  }
  ~OsslDh() {
    for (BIGNUM* b : {p, g, x, y, gy, out}) BN_free(b);
    BN_CTX_free(ctx);
  }
};

void BM_dh_client_half_openssl(benchmark::State& st) {
  OsslDh d;
  for (auto _ : st) benchmark::DoNotOptimize(BN_mod_exp(d.out, d.g, d.x, d.p, d.ctx));
}

void BM_dh_shared_openssl(benchmark::State& st) {
  OsslDh d;
  // This differs from the client-half row only in the base: gy, a full-size number, in place of
  // the small generator g.
  for (auto _ : st) benchmark::DoNotOptimize(BN_mod_exp(d.out, d.gy, d.x, d.p, d.ctx));
}

BENCHMARK(BM_dh_client_half_zel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dh_client_half_openssl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dh_shared_zel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dh_shared_openssl)->Unit(benchmark::kMicrosecond);

void BM_dsa_sign_zel(benchmark::State& st) {
  EGParams* params = lookupDSAParamsInTable("params_x1", 0, nullptr, nullptr);
  EGKeySet* k = genEGKeySet(params, 1024, 160, nullptr);
  Bignum *hash = itobig(0), *kseed = itobig(0);
  bigRand(20, hash, 1);
  for (auto _ : st) {
    // Each signature gets a new seed, drawn with the clock stopped. Creating and freeing the
    // signature stay inside the timed part, as in the OpenSSL row.
    st.PauseTiming();
    bigRand(20, kseed, 1);
    st.ResumeTiming();
    DSASig* sig = DSASign(hash, k->privateKey, kseed);
    benchmark::DoNotOptimize(sig->r->words[0]);
    freeDSASig(sig);
  }
  freeBignum(hash);
  freeBignum(kseed);
  freeEGKeys(k);
  freeEGParams(params);
}

void BM_dsa_sign_openssl(benchmark::State& st) {
  EGParams* params = lookupDSAParamsInTable("params_x1", 0, nullptr, nullptr);
  DSA* d = DSA_new();
  // DSA_set0_pqg takes ownership of the three converted numbers and DSA_free releases them. params
  // keeps its own and is freed separately.
  DSA_set0_pqg(d, to_bn(params->p), to_bn(params->q), to_bn(params->g));
  DSA_generate_key(d);
  unsigned char digest[20] = {1, 2, 3};
  for (auto _ : st) {
    // OpenSSL picks its per-signature random value inside this call, so that cost is timed here.
    DSA_SIG* sig = DSA_do_sign(digest, 20, d);
    benchmark::DoNotOptimize(sig);
    DSA_SIG_free(sig);
  }
  DSA_free(d);
  freeEGParams(params);
}

BENCHMARK(BM_dsa_sign_zel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_dsa_sign_openssl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
