// What random forged payloads show of a key they do not hold: a payload
// enciphered without the key deciphers into uniformly random bytes, so the
// walk of random bytes (session/evidence.h) gives exactly the odds that a
// blind forger's payload passes each check. By payload length (4 to 64
// bytes; compressed payloads are random LZ streams expanded with their
// literal flags) and by what the datagram is checked against:
//
//   frame        nothing but the framing (any command number passes);
//   new_sender   a sender's first datagram (its first command numbered in
//                the window a new sender starts in);
//   next         the next datagram of a proven stream (its first command
//                numbered exactly the next);
//   gap/k        a datagram k datagrams after the last taken (the window
//                the loss of k - 1 datagrams allows);
//   new_key      a new key id's first datagram on a proven record.
//
// Counters per row: framed (the commands frame as the render thread takes
// them, and their numbers pass what the row checks), numbered (at least one
// command's number checked and credited),
// bits_24 (evidence of at least 24 bits), prove (at least kProveBits) and
// accept (at least kAcceptBits), each a fraction of the trials, and
// max_bits. Trials per row: ZEL_EVIDENCE_TRIALS (default 2,000,000).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "session/evidence.h"
#include "session/lz.h"
#include "session/net.h"
#include "session/trust.h"

namespace {

enum class Check { Frame, NewSender, Next, Gap, NewKey };

zel::NumberExpect expectation(Check check, int gap) {
  zel::NumberExpect e;
  e.last = 5000;
  e.epoch = 1;
  switch (check) {
    case Check::Frame:  // any number: the framing alone
      e.exact = false;
      e.lo = 0;
      e.span = zel::kCmdSeqMask;
      break;
    case Check::NewSender:
      e.last = 0;
      e.exact = false;
      e.lo = 0;
      e.span = 1u << 16;
      break;
    case Check::Next:
      return e;
    case Check::Gap:
      e.exact = false;
      e.lo = e.last;
      e.span = uint32_t(gap - 1) * 2048;
      break;
    case Check::NewKey:
      e.exact = false;
      e.lo = e.last - 4095;
      e.span = 4095 + (1u << 16);
      break;
  }
  e.windowBits = zel::window_bits(uint64_t(e.span) + 1);
  return e;
}

uint64_t trials() {
  const char* v = std::getenv("ZEL_EVIDENCE_TRIALS");
  return v ? std::strtoull(v, nullptr, 10) : 2000000;
}

void BM_RandomPayload(benchmark::State& state, Check check, bool compressed) {
  const int length = int(state.range(0));
  const int gap = int(state.range(1));
  const zel::NumberExpect e = expectation(check, gap);
  std::mt19937_64 rng(uint64_t(length) * 7919 + uint64_t(check) * 31 + (compressed ? 1 : 0));
  std::vector<uint8_t> payload(static_cast<size_t>(length));
  std::vector<uint8_t> out(KIV_NET_CONT_MAX), literal(KIV_NET_CONT_MAX);
  const uint64_t n = trials();
  uint64_t framed = 0, numbered = 0, bits24 = 0, prove = 0, accept = 0;
  int maxBits = 0;
  for (auto _ : state) {
    for (uint64_t t = 0; t < n; ++t) {
      for (size_t k = 0; k < payload.size(); k += 8) {
        const uint64_t r = rng();
        for (size_t b = 0; b < 8 && k + b < payload.size(); ++b) payload[k + b] = uint8_t(r >> (8 * b));
      }
      const uint8_t* p = payload.data();
      int plen = length, lzBits = 0;
      const uint8_t* lit = nullptr;
      if (compressed) {
        const int r = zel::lz_decode_marked(payload.data(), length, out.data(), int(out.size()), literal.data());
        if (r < 0) continue;
        p = out.data();
        plen = r;
        lit = literal.data();
        if (r > 0) lzBits = zel::kLzFrameBits;
      }
      // The continuation length is the forger's choice: 0, as a payload
      // that starts with its own commands.
      const zel::EvidenceWalk w = zel::walk_evidence(p, plen, plen == 0 ? 0xFFFF : 0, lit, nullptr, 0, e);
      if (!w.consistent) continue;
      ++framed;
      const int bits = w.bits + lzBits;
      if (w.numbered > 0 && bits > lzBits) ++numbered;
      if (bits >= 24) ++bits24;
      if (bits >= zel::kProveBits) ++prove;
      if (bits >= zel::kAcceptBits) ++accept;
      if (bits > maxBits) maxBits = bits;
    }
  }
  const double all = double(n) * double(state.iterations());
  state.counters["framed"] = double(framed) / all;
  state.counters["numbered"] = double(numbered) / all;
  state.counters["bits_24"] = double(bits24) / all;
  state.counters["prove"] = double(prove) / all;
  state.counters["accept"] = double(accept) / all;
  state.counters["max_bits"] = maxBits;
  state.SetItemsProcessed(int64_t(all));
}

void lengths(benchmark::internal::Benchmark* b) {
  for (int n = 4; n <= 64; n += 4) b->Args({n, 1});
}
void gaps(benchmark::internal::Benchmark* b) {
  for (int k : {2, 16, 4096}) b->Args({12, k})->Args({24, k})->Args({64, k});
}

}  // namespace

BENCHMARK_CAPTURE(BM_RandomPayload, frame, Check::Frame, false)->Apply(lengths)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, frame_lz, Check::Frame, true)->Apply(lengths)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, new_sender, Check::NewSender, false)->Apply(lengths)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, new_sender_lz, Check::NewSender, true)->Apply(lengths)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, next, Check::Next, false)->Apply(lengths)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, next_lz, Check::Next, true)->Apply(lengths)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, gap, Check::Gap, false)->Apply(gaps)->Iterations(1);
BENCHMARK_CAPTURE(BM_RandomPayload, new_key, Check::NewKey, false)->Apply(lengths)->Iterations(1);
BENCHMARK_MAIN();
