// lz_decode throughput (MB/s of output) beside a plain memcpy of the same
// output, on an 8,192-byte payload as the render thread expands it.
#include "session/lz.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class BitOut {
 public:
  BitOut() { out_ = {'L', 'Z'}; }
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = acc_ << 1 | ((v >> i) & 1);
      if (++bits_ == 8) { out_.push_back(uint8_t(acc_)); acc_ = 0; bits_ = 0; }
    }
  }
  Bytes finish() {
    put(0xF, 4);  // end marker: copy, far distance, value 4,095
    put(0xFFF, 12);
    if (bits_) out_.push_back(uint8_t(acc_ << (8 - bits_)));
    out_.push_back('J');
    out_.push_back('H');
    return out_;
  }

 private:
  Bytes out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// A small greedy encoder (one candidate per 3-byte hash) for the inputs.
Bytes encode(const Bytes& in) {
  BitOut w;
  std::vector<int> last(1 << 16, -1);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t len = 0, dist = 0;
    if (pos + 3 <= in.size()) {
      unsigned h = (in[pos] * 251u + in[pos + 1] * 31u + in[pos + 2]) & 0xFFFF;
      int cand = last[h];
      last[h] = int(pos);
      if (cand >= 0 && pos - size_t(cand) <= 4670) {
        while (pos + len < in.size() && len < 65537 && in[size_t(cand) + len] == in[pos + len]) ++len;
        dist = pos - size_t(cand);
      }
    }
    if (len >= 3) {
      w.put(3, 2);
      if (dist < 64) { w.put(0, 1); w.put(uint32_t(dist), 6); }
      else if (dist < 576) { w.put(2, 2); w.put(uint32_t(dist - 64), 9); }
      else { w.put(3, 2); w.put(uint32_t(dist - 576), 12); }
      uint32_t m = uint32_t(len - 2);
      int k = 31 - __builtin_clz(m);
      w.put(0, k);
      w.put(1, 1);
      w.put(m - (1u << k), k);
      pos += len;
    } else {
      uint8_t b = in[pos++];
      if (b < 128) { w.put(0, 1); w.put(b, 7); } else { w.put(2, 2); w.put(b - 128u, 7); }
    }
  }
  return w.finish();
}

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
  const Bytes block = encode(raw);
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
