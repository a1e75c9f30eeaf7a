// lz_decode beside zlib's inflate on the same content, 8,192-byte blocks as
// datagrams carry them: display-like rows of pixels, English-like text and
// random bytes. zlib gets raw deflate at level 6; the random block is coded
// as fixed-Huffman literals rather than stored, so both sides decode coded
// literals there. Throughput is bytes of output per
// second; the *Ratio rows run both decoders in one loop and report ours over
// zlib's throughput (higher is better), in this thread's CPU time. The plain
// decoder (one bit at a time) is timed too, as the reference it replaced.
#include "session/lz.h"

#include "lz_encoder.h"

#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 8192;

Bytes display_like() {
  Bytes d;
  for (int row = 0; d.size() < kBlock; ++row)
    for (int x = 0; x < 64; ++x) {
      uint32_t px = (x / 12) % 2 ? 0x00FFFFFFu : 0x00204080u + uint32_t(row % 3);
      for (int k = 3; k >= 0; --k) d.push_back(uint8_t(px >> (8 * k)));
    }
  d.resize(kBlock);
  return d;
}

Bytes text() {
  static const char* const kWords[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
      "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
      "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
      "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "window",
      "server", "session", "display", "keyboard", "network", "desktop", "document", "report",
      "meeting", "Tuesday", "quarterly", "numbers", "invoice", "customer", "project", "deadline"};
  std::mt19937 rng(7);
  std::string s;
  int col = 0;
  while (s.size() < kBlock) {
    std::string w = kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    if (rng() % 9 == 0) w[0] = char(std::toupper(w[0]));
    s += w;
    col += int(w.size());
    const unsigned p = rng() % 16;
    s += p == 0 ? ". " : p == 1 ? ", " : " ";
    if (col > 70) {
      s += "\n";
      col = 0;
    }
  }
  s.resize(kBlock);
  return Bytes(s.begin(), s.end());
}

Bytes random_bytes() {
  std::mt19937 rng(99);
  Bytes d(kBlock);
  for (auto& b : d) b = uint8_t(rng());
  return d;
}

Bytes deflate_raw(const Bytes& raw, int strategy) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, strategy);
  Bytes out(deflateBound(&z, uLong(raw.size())));
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// One final block of fixed Huffman codes holding every byte as a literal
// (deflate itself would store random bytes, leaving inflate nothing to
// decode): codes 0-143 are 8 bits from 0x30, 144-255 9 bits from 0x190,
// end of block 7 zero bits; codes go out most significant bit first into
// deflate's least-significant-first bit order.
Bytes deflate_fixed_literals(const Bytes& raw) {
  Bytes out;
  uint32_t acc = 0;
  int n = 0;
  auto put_bits = [&](uint32_t v, int count) {  // LSB first
    acc |= v << n;
    n += count;
    while (n >= 8) {
      out.push_back(uint8_t(acc));
      acc >>= 8;
      n -= 8;
    }
  };
  auto put_code = [&](uint32_t code, int len) {
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
    put_bits(r, len);
  };
  put_bits(1, 1);  // final block
  put_bits(1, 2);  // fixed Huffman codes
  for (uint8_t b : raw) {
    if (b < 144) put_code(0x30 + b, 8);
    else put_code(0x190 + (b - 144), 9);
  }
  put_code(0, 7);
  if (n) out.push_back(uint8_t(acc));
  return out;
}

struct Corpus {
  Bytes raw, lz, zl;
  Corpus(Bytes r, bool literals) : raw(std::move(r)) {
    lz = zel::bench::lz_encode(raw, 65537);
    zl = literals ? deflate_fixed_literals(raw) : deflate_raw(raw, Z_DEFAULT_STRATEGY);
  }
};

const Corpus& corpus(int which) {
  static const Corpus display(display_like(), false);
  static const Corpus txt(text(), false);
  static const Corpus rnd(random_bytes(), true);
  return which == 0 ? display : which == 1 ? txt : rnd;
}

const char* name(int which) { return which == 0 ? "display" : which == 1 ? "text" : "random"; }

class Inflater {
 public:
  Inflater() { inflateInit2(&z_, -15); }
  ~Inflater() { inflateEnd(&z_); }
  int run(const Bytes& in, uint8_t* out, size_t cap) {
    inflateReset(&z_);
    z_.next_in = const_cast<Bytef*>(in.data());
    z_.avail_in = uInt(in.size());
    z_.next_out = out;
    z_.avail_out = uInt(cap);
    const int r = inflate(&z_, Z_FINISH);
    return r == Z_STREAM_END ? int(z_.total_out) : -1;
  }

 private:
  z_stream z_{};
};

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_Lz(benchmark::State& state) {
  const Corpus& c = corpus(int(state.range(0)));
  Bytes out(kBlock);
  for (auto _ : state) {
    int r = lz_decode(c.lz.data(), int(c.lz.size()), out.data(), int(out.size()));
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (out != c.raw) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
  state.SetLabel(name(int(state.range(0))));
  state.counters["compressed"] = double(c.lz.size()) / double(kBlock);
}

void BM_LzPlain(benchmark::State& state) {
  const Corpus& c = corpus(int(state.range(0)));
  Bytes out(kBlock);
  for (auto _ : state) {
    int r = zel::lz_decode_plain(c.lz.data(), int(c.lz.size()), out.data(), int(out.size()));
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (out != c.raw) state.SkipWithError("round trip failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
  state.SetLabel(name(int(state.range(0))));
}

void BM_ZlibInflate(benchmark::State& state) {
  const Corpus& c = corpus(int(state.range(0)));
  Bytes out(kBlock);
  Inflater z;
  for (auto _ : state) {
    int r = z.run(c.zl, out.data(), out.size());
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  if (out != c.raw) state.SkipWithError("inflate round trip failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
  state.SetLabel(name(int(state.range(0))));
  state.counters["compressed"] = double(c.zl.size()) / double(kBlock);
}

void BM_LzRatio(benchmark::State& state) {
  const Corpus& c = corpus(int(state.range(0)));
  Bytes a(kBlock), b(kBlock);
  Inflater z;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    for (int i = 0; i < 16; ++i) {
      int r = lz_decode(c.lz.data(), int(c.lz.size()), a.data(), int(a.size()));
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
    }
    const double t1 = thread_seconds();
    for (int i = 0; i < 16; ++i) {
      int r = z.run(c.zl, b.data(), b.size());
      benchmark::DoNotOptimize(r);
      benchmark::ClobberMemory();
    }
    const double t2 = thread_seconds();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  if (a != c.raw || b != c.raw) state.SkipWithError("round trip failed");
  state.SetLabel(name(int(state.range(0))));
  state.counters["ratio"] = ours > 0 ? theirs / ours : 0;
}

}  // namespace

BENCHMARK(BM_LzRatio)->DenseRange(0, 2);
BENCHMARK(BM_Lz)->DenseRange(0, 2);
BENCHMARK(BM_ZlibInflate)->DenseRange(0, 2);
BENCHMARK(BM_LzPlain)->DenseRange(0, 2);
BENCHMARK_MAIN();
