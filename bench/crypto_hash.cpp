// SHA-1 and MD5 beside OpenSSL's on the same input (bytes per second; the
// ratio is the two rows' throughputs).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "crypto/md5.h"
#include "crypto/sha1.h"

namespace {

std::vector<unsigned char> input(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t k = 0; k < n; ++k) b[k] = uint8_t(k * 131 + 7);
  return b;
}

void BM_sha1_zel(benchmark::State& st) {
  auto in = input(size_t(st.range(0)));
  unsigned char out[20];
  for (auto _ : st) {
    SHA1Context c;
    SHA1_Init(&c);
    SHA1_Update(&c, in.data(), int(in.size()));
    SHA1_Final(out, &c);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_md5_zel(benchmark::State& st) {
  auto in = input(size_t(st.range(0)));
  unsigned char out[16];
  for (auto _ : st) {
    md5(in.data(), int(in.size()), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void openssl(benchmark::State& st, const char* name) {
  auto in = input(size_t(st.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  unsigned int len = 0;
  for (auto _ : st) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_sha1_openssl(benchmark::State& st) { openssl(st, "SHA1"); }
void BM_md5_openssl(benchmark::State& st) { openssl(st, "MD5"); }

}  // namespace

BENCHMARK(BM_sha1_zel)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_sha1_openssl)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_md5_zel)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_md5_openssl)->Arg(64)->Arg(1 << 16);
BENCHMARK_MAIN();
