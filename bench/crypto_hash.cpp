// SHA-1 and MD5 beside OpenSSL's on the same input (bytes per second; the
// ratio is the two rows' throughputs).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <time.h>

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

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Both digests of the same 64 KiB in each iteration, each timed in this
// thread's CPU time; the counter time_ratio is the library's time over
// OpenSSL's, ratio its inverse (the library's throughput over OpenSSL's).
void ratio(benchmark::State& st, const char* name, void (*ours)(const std::vector<unsigned char>&, unsigned char*)) {
  auto in = input(1 << 16);
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  unsigned int len = 0;
  double mine = 0, theirs = 0;
  for (auto _ : st) {
    const double t0 = thread_seconds();
    ours(in, out);
    const double t1 = thread_seconds();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    const double t2 = thread_seconds();
    benchmark::DoNotOptimize(out);
    mine += t1 - t0;
    theirs += t2 - t1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  st.counters["time_ratio"] = theirs > 0 ? mine / theirs : 0;
  st.counters["ratio"] = mine > 0 ? theirs / mine : 0;
}

// Arg 2: our SHA-1 with the CPU's SHA extensions (when it has them), arg 1:
// the rounds with the vector schedule, arg 0: the plain rounds. OpenSSL uses
// the extensions unless the run disables them: OPENSSL_ia32cap=":~0x20000000"
// bench_crypto_hash --benchmark_filter='sha1_ratio/[01]' compares both sides
// without them.
void BM_sha1_ratio(benchmark::State& st) {
  static const char* const kNames[] = {"ours plain", "ours vector schedule", "ours with SHA extensions"};
  const zel::Sha1Rounds how = zel::sha1_select(zel::Sha1Rounds(st.range(0)));
  ratio(st, "SHA1", [](const std::vector<unsigned char>& in, unsigned char* out) {
    sha1(in.data(), int(in.size()), out);
  });
  st.SetLabel(kNames[int(how)]);
  zel::sha1_select(zel::sha1_default_rounds());
}

void BM_md5_ratio(benchmark::State& st) {
  ratio(st, "MD5", [](const std::vector<unsigned char>& in, unsigned char* out) {
    md5(in.data(), int(in.size()), out);
  });
}

}  // namespace

BENCHMARK(BM_sha1_ratio)->DenseRange(0, 2);
BENCHMARK(BM_md5_ratio);
BENCHMARK(BM_sha1_zel)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_sha1_openssl)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_md5_zel)->Arg(64)->Arg(1 << 16);
BENCHMARK(BM_md5_openssl)->Arg(64)->Arg(1 << 16);
BENCHMARK_MAIN();
