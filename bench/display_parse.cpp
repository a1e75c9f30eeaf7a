// The display command parser on the render thread's hot path: commands per
// second on a mixed stream weighted like a desktop session, small N_FILLs
// beside a plain store loop over the same rectangles, a full-frame N_FILL beside memset of the
// same bytes, and a full-frame N_COPY (one row down, overlapping) beside
// memmove of the same bytes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "../tests/display/commands.h"
#include "base/pixbuf.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "display/cmdparse.h"
#include "display/display.h"
#include "display/render.h"

namespace {

using zel::test::Bytes;

class QuietOutside final : public zel::ParseOutside {
 public:
  int request_flags() override { return 0; }
  void set_request_flags(int) override {}
  uint32_t time_stamp() override { return 0; }
  void write(const uint8_t*, int) override {}
  int cache_size() override { return 0; }
  void cache_command(const uint8_t*, int) override {}
  void replay(uint32_t, uint32_t, int, uint8_t*) override {}
  void send_input_state(int) override {}
  void set_locks(int) override {}
  void key_ack(uint32_t, uint32_t) override {}
  void audio_play(uint8_t*) override {}
  void audio_req(uint8_t*) override {}
  int device_ctrl(uint8_t*, int) override { return -8; }
  void enc_stream(uint8_t*, int, int, int, int) override {}
  void icon_event(int, int) override {}
};

constexpr int kW = 1920, kH = 1080;

// This thread's CPU time: the ratios stay fair when the core is shared.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Fixture {
  KivDisplay* display;
  KivRender* render;
  QuietOutside outside;
  zel::ParseEnv env;
  Fixture() {
    static bool once = [] {
      kivThreadInit();
      kivTimeoutInit();
      return true;
    }();
    (void)once;
    display = kivDisplayNew();
    render = kivRenderNew();
    kivDisplaySetFrameBuffer(display, kW, kH, 0);
    env.display = display;
    env.render = render;
    env.outside = &outside;
  }
  ~Fixture() {
    kivRenderDelete(render);
    kivDisplayDelete(display);
  }
  // Parses a whole stream as the render thread parses datagrams: the
  // commands of each 8,192 bytes (the most one datagram expands to) with
  // their short drawings under one hold of the update lock. Returns the
  // commands parsed.
  int64_t parse(Bytes& scratch, const Bytes& stream) {
    std::memcpy(scratch.data(), stream.data(), stream.size());
    int64_t n = 0;
    size_t pos = 0, datagram = 0;
    zel::FrameHold hold(display);
    env.hold = &hold;
    while (pos < stream.size()) {
      if (pos - datagram >= 8192) {
        hold.release();
        datagram = pos;
      }
      const int r = zel::cmd_parse(env, scratch.data() + pos, int(stream.size() - pos), 1);
      if (r <= 0) break;
      pos += size_t(r);
      ++n;
    }
    hold.release();
    env.hold = nullptr;
    return n;
  }
};

// A stream weighted like a desktop session: mostly text (glyph runs), small
// fills of backgrounds and highlights, a few icons and small images, span
// lists and line segments, and three scrolls of a window's text area (not of
// the whole frame) in 4,000 commands, so that no single memmove dominates.
Bytes mixed_stream() {
  using namespace zel::test;
  std::mt19937 rng(3);
  auto in = [&](int lo, int hi) { return int(rng() % unsigned(hi - lo + 1)) + lo; };
  Bytes s;
  auto add = [&](const Bytes& c) { s.insert(s.end(), c.begin(), c.end()); };
  for (uint32_t seq = 1; seq <= 4000; ++seq) {
    const int kind = in(0, 999);
    const int x = in(0, kW - 200), y = in(0, kH - 100);
    if (seq % 1333 == 0) {
      add(copy(seq, 200, 216, 800, 480, 200, 200));  // scroll a text area up by a line
    } else if (kind < 600) {
      const int gw = in(6, 16);
      Bytes bits(size_t((gw + 7) / 8 * 16));
      for (auto& b : bits) b = uint8_t(rng());
      add(glyph(seq, x, y, gw, 16, 0x00202020, bits));
    } else if (kind < 820) {
      const bool big = in(0, 19) == 0;  // now and then a panel, else a line's background
      add(fill(seq, x, y, big ? in(100, 200) : in(4, 120), big ? in(40, 100) : in(1, 24), 0x00F0E0D0));
    } else if (kind < 870) {
      Bytes bits(size_t(4 * 12));
      for (auto& b : bits) b = uint8_t(rng());
      add(bilevel(seq, x, y, 32, 12, 0x00FFFFFF, 0x00000000, bits));
    } else if (kind < 910) {
      add(set32(seq, x, y, 16, 16, std::vector<uint32_t>(256, 0x00336699)));
    } else if (kind < 930) {
      add(set24(seq, x, y, 32, 16, Bytes(size_t(96 * 16), 0x7F)));
    } else if (kind < 970) {
      add(spans(seq, x, y, 64, 64, 0x00445566,
                Bytes{0x0F, 0x00, uint8_t(x % 100), uint8_t(y % 100), 20, 2, 0x84, 20, 3, 0x62, 0x62, 0}));
    } else {
      add(linesegs(seq, x, y, 0x000000FF,
                   {{x, y, x + 100, y}, {x, y, x, y + 80}, {x, y, x + 90, y + 40}, {x + 90, y + 40, x, y + 80}}));
    }
  }
  return s;
}

// 24x16 N_FILLs spread over the frame, and the same rectangles as a plain
// loop of 32-bit stores (the work itself, with no parsing, locking or damage
// tracking): fills per second of each, and in one loop the ratio of the two
// (ours over the plain loop, higher is better).
struct SmallFills {
  static constexpr int kCount = 1024, kW24 = 24, kH16 = 16;
  std::vector<std::array<int, 2>> at;
  Bytes stream;
  SmallFills() {
    std::mt19937 rng(5);
    for (int i = 0; i < kCount; ++i) {
      const int x = int(rng() % unsigned(kW - kW24)), y = int(rng() % unsigned(kH - kH16));
      at.push_back({x, y});
      const Bytes c = zel::test::fill(uint32_t(i + 1), x, y, kW24, kH16, 0x00F0E0D0u + uint32_t(i & 7));
      stream.insert(stream.end(), c.begin(), c.end());
    }
  }
  void store_loop(uint32_t* px, uint32_t colour) const {
    for (const auto& p : at)
      for (int j = 0; j < kH16; ++j) {
        uint32_t* row = px + size_t(p[1] + j) * kW + size_t(p[0]);
        for (int i = 0; i < kW24; ++i) row[i] = colour;
      }
  }
};

void BM_SmallFills(benchmark::State& state) {
  Fixture f;
  const SmallFills sf;
  Bytes scratch(sf.stream.size());
  for (auto _ : state) f.parse(scratch, sf.stream);
  state.SetItemsProcessed(int64_t(state.iterations()) * SmallFills::kCount);
}
BENCHMARK(BM_SmallFills)->Unit(benchmark::kMicrosecond);

void BM_SmallFillsStoreLoop(benchmark::State& state) {
  const SmallFills sf;
  std::vector<uint32_t> px(size_t(kW) * kH);
  uint32_t colour = 0x00F0E0D0;
  for (auto _ : state) {
    sf.store_loop(px.data(), colour++);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * SmallFills::kCount);
}
BENCHMARK(BM_SmallFillsStoreLoop)->Unit(benchmark::kMicrosecond);

void BM_SmallFillsRatio(benchmark::State& state) {
  Fixture f;
  const SmallFills sf;
  Bytes scratch(sf.stream.size());
  std::vector<uint32_t> px(size_t(kW) * kH);
  uint32_t colour = 0x00F0E0D0;
  double ours = 0, plain = 0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    f.parse(scratch, sf.stream);
    const double t1 = thread_seconds();
    sf.store_loop(px.data(), colour++);
    benchmark::ClobberMemory();
    const double t2 = thread_seconds();
    ours += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] = ours > 0 ? plain / ours : 0;
}
BENCHMARK(BM_SmallFillsRatio)->Unit(benchmark::kMicrosecond);

void BM_MixedStream(benchmark::State& state) {
  Fixture f;
  const Bytes stream = mixed_stream();
  Bytes scratch(stream.size());
  int64_t commands = 0;
  for (auto _ : state) commands += f.parse(scratch, stream);
  if (commands != int64_t(state.iterations()) * 4000) state.SkipWithError("the stream did not parse");
  state.SetItemsProcessed(commands);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_MixedStream)->Unit(benchmark::kMillisecond);

void BM_FullFrameFill(benchmark::State& state) {
  Fixture f;
  const Bytes cmd = zel::test::fill(1, 0, 0, kW, kH, 0x00000000);
  Bytes scratch(cmd.size());
  for (auto _ : state) f.parse(scratch, cmd);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_FullFrameFill)->Unit(benchmark::kMicrosecond);

void BM_FullFrameFillColour(benchmark::State& state) {
  Fixture f;
  const Bytes cmd = zel::test::fill(1, 0, 0, kW, kH, 0x00F0E0D0);
  Bytes scratch(cmd.size());
  for (auto _ : state) f.parse(scratch, cmd);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_FullFrameFillColour)->Unit(benchmark::kMicrosecond);

void BM_FullFrameMemset(benchmark::State& state) {
  std::vector<uint32_t> px(size_t(kW) * kH);
  for (auto _ : state) {
    std::memset(px.data(), 0, px.size() * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_FullFrameMemset)->Unit(benchmark::kMicrosecond);

void BM_FullFrameCopy(benchmark::State& state) {
  Fixture f;
  const Bytes cmd = zel::test::copy(1, 0, 1, kW, kH - 1, 0, 0);  // one row down
  Bytes scratch(cmd.size());
  for (auto _ : state) f.parse(scratch, cmd);
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * (kH - 1) * 4);
}
BENCHMARK(BM_FullFrameCopy)->Unit(benchmark::kMicrosecond);

void BM_FullFrameMemmove(benchmark::State& state) {
  std::vector<uint32_t> px(size_t(kW) * kH);
  for (auto _ : state) {
    std::memmove(px.data() + kW, px.data(), size_t(kW) * (kH - 1) * 4);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * (kH - 1) * 4);
}
BENCHMARK(BM_FullFrameMemmove)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
