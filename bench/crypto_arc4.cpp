// RC4 throughput beside OpenSSL's (legacy provider), and the cost of a
// keystream seek.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <vector>

#include "crypto/arc4.h"

namespace {

// Times bulk RC4 through arc4enc and through OpenSSL's EVP calls under one key, then times moves
// of the keystream position alone. Keys are set up before the timed loops, so the rows show
// running throughput without key setup. Cipher state and buffer carry over between iterations:
// each pass enciphers the previous pass's output in place with the next stretch of keystream.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_rc4_zel(benchmark::State& st) {
  std::vector<unsigned char> buf(size_t(st.range(0)) + 8);
  Arc4State s;
  arc4_prepare_key(kKey, 16, &s);
  for (auto _ : st) {
    arc4enc(buf.data(), int(st.range(0)), &s);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

void BM_rc4_openssl(benchmark::State& st) {
  // The providers are loaded once per process and stay loaded. Loading one explicitly turns off
  // OpenSSL's automatic fallback to the default provider, so that one is loaded by name as well.
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (!legacy || !deflt || !rc4) {
    st.SkipWithError("OpenSSL's legacy provider (RC4) is missing");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, rc4, kKey, nullptr, nullptr);
  std::vector<unsigned char> buf(size_t(st.range(0)));
  int len = 0;
  for (auto _ : st) {
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), int(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  st.SetBytesProcessed(int64_t(st.iterations()) * st.range(0));
}

// Both ciphers over the same 64 KiB in each iteration; the counter
// time_ratio is the library's time over OpenSSL's.
void BM_rc4_ratio(benchmark::State& st) {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  if (!legacy || !deflt || !rc4) {
    st.SkipWithError("OpenSSL's legacy provider (RC4) is missing");
    return;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(ctx, rc4, kKey, nullptr, nullptr);
  Arc4State s;
  arc4_prepare_key(kKey, 16, &s);
  // The eight spare bytes make room for the second cipher's offset: arc4enc covers bytes 0 to
  // 65535 and OpenSSL covers 8 to 65543.
  std::vector<unsigned char> buf((1 << 16) + 8);
  int len = 0;
  std::chrono::duration<double> mine{}, theirs{};
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    arc4enc(buf.data(), 1 << 16, &s);
    auto t1 = std::chrono::steady_clock::now();
    EVP_EncryptUpdate(ctx, buf.data() + 8, &len, buf.data() + 8, 1 << 16);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(buf.data());
    mine += t1 - t0;
    theirs += t2 - t1;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  // A value below 1 means arc4enc took less time than OpenSSL.
  st.counters["time_ratio"] = theirs.count() > 0 ? mine.count() / theirs.count() : 0;
  // Each iteration enciphers 64 KiB twice, once per cipher, hence 131072 bytes.
  st.SetBytesProcessed(int64_t(st.iterations()) * 2 * (1 << 16));
}

// A late datagram: seek back by the distance, decipher nothing, seek forward.
void BM_rc4_seek_zel(benchmark::State& st) {
  unsigned char pkt[8];
  Arc4State s;
  arc4_prepare_key(kKey, 16, &s);
  const int32_t d = int32_t(st.range(0));
  for (auto _ : st) {
    arc4dec(pkt, 0, &s, d);
    // Distance 0 undoes the step back, so the next iteration starts from the same position. With d
    // = 65536 the two moves count as 131072 bytes.
    arc4dec(pkt, 0, &s, 0);
    benchmark::DoNotOptimize(s.j);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 2 * st.range(0));
}

}  // namespace

BENCHMARK(BM_rc4_ratio);
BENCHMARK(BM_rc4_zel)->Arg(1400)->Arg(1 << 16);
BENCHMARK(BM_rc4_openssl)->Arg(1400)->Arg(1 << 16);
BENCHMARK(BM_rc4_seek_zel)->Arg(1 << 16);
BENCHMARK_MAIN();
