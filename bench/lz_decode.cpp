// lz_decode throughput (MB/s of output) beside a plain memcpy of the same
// output, on an 8,192-byte payload as the render thread expands it.
#include "session/lz.h"

#include "lz_encoder.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes display_like() {
  Bytes d;
  for (int row = 0; d.size() < 8192; ++row)
    for (int x = 0; x < 64; ++x) {
      uint32_t px = (x / 12) % 2 ? 0x00FFFFFFu : 0x00204080u + uint32_t(row % 3);
      for (int k = 3; k >= 0; --k) d.push_back(uint8_t(px >> (8 * k)));
    }
  d.resize(8192);
  return d;
}

Bytes random_bytes() {
  std::mt19937 rng(99);
  Bytes d(8192);
  for (auto& b : d) b = uint8_t(rng());
  return d;
}

void run_decode(benchmark::State& state, const Bytes& raw) {
  const Bytes block = zel::bench::lz_encode(raw, 65537);
  Bytes out(8192);
  for (auto _ : state) {
    int r = lz_decode(block.data(), int(block.size()), out.data(), int(out.size()));
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (out != raw) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
  state.counters["ratio"] = double(block.size()) / double(raw.size());
}

void run_memcpy(benchmark::State& state, const Bytes& raw) {
  Bytes out(raw.size());
  for (auto _ : state) {
    std::memcpy(out.data(), raw.data(), raw.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}

void BM_LzDecodeDisplay(benchmark::State& s) { run_decode(s, display_like()); }
void BM_MemcpyDisplay(benchmark::State& s) { run_memcpy(s, display_like()); }
void BM_LzDecodeRandom(benchmark::State& s) { run_decode(s, random_bytes()); }
void BM_MemcpyRandom(benchmark::State& s) { run_memcpy(s, random_bytes()); }

}  // namespace

BENCHMARK(BM_LzDecodeDisplay);
BENCHMARK(BM_MemcpyDisplay);
BENCHMARK(BM_LzDecodeRandom);
BENCHMARK(BM_MemcpyRandom);
BENCHMARK_MAIN();
