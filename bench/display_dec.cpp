// Display-data decoders against libswscale on the same pictures: wavelet
// tiles per second, a 1920x1080 4:2:0 YUV conversion and the area scaler;
// and pixel-cache decoding beside memcpy of its output.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "../tests/display/dwt_encoder.h"
#include "../tests/display/lc_encoder.h"
#include "display/pixcache.h"
#include "display/scaler.h"
#include "display/wavelet.h"
#include "display/yuv.h"

namespace {

// Sets the display decoders, colour converter and scalers against libswscale or a plain memory
// copy. Synthetic pictures come from fixed random seeds, so runs see equal input, and wavelet and
// pixel-cache data is first coded by the test encoders. Coding, allocation and scaler setup happen
// before the loops, which then overwrite the same output buffers. Ratio rows alternate both sides
// within an iteration and add up thread CPU time for each.
std::vector<uint8_t> tile(dwtenc::Coding coding) {
  const int w = 256, h = 256;
  std::vector<uint32_t> px(size_t(w) * h);
  std::mt19937 rng(1);
  // Red follows a sine across x and green a cosine down y, both within 68 to 188. Blue is a
  // diagonal ramp of 100 to 119 plus 0 to 3 of noise, so the tile holds smooth areas as well as
  // fine detail.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      px[size_t(y) * w + x] = uint32_t(128 + 60 * std::sin(x / 11.0)) << 16 | uint32_t(128 + 60 * std::cos(y / 9.0)) << 8 |
                              uint32_t(100 + (x + y) % 20 + (rng() & 3));
  dwtenc::Options o;
  o.S = 4;
  o.coding = coding;
  o.perLevel = true;
  const uint8_t ll[4] = {2, 1, 0, 0}, cl[4] = {3, 2, 1, 0};
  std::copy(ll, ll + 4, o.lumaLevels);
  std::copy(cl, cl + 4, o.chromaLevels);
  return dwtenc::encode(px, w, h, o)->bytes;
}

void BM_WaveletTile(benchmark::State& st) {
  // The argument is cast straight to dwtenc::Coding, so the label chosen below has to follow the
  // same numbering.
  const auto pic = tile(dwtenc::Coding(st.range(0)));
  // 65536 words hold the 256 x 256 tile; 256 more follow, and the full length is passed to the
  // decoder.
  std::vector<uint32_t> out(65536 + 256);
  for (auto _ : st) {
    benchmark::DoNotOptimize(zel::dwt_decode_into(pic.data(), pic.size(), 256, 256, out.data(), out.size()));
  }
  st.SetItemsProcessed(st.iterations());  // tiles of 256 x 256
  st.SetLabel(st.range(0) == 0 ? "bit-packed" : st.range(0) == 1 ? "byte-wise" : "prefix");
}
BENCHMARK(BM_WaveletTile)->Arg(0)->Arg(1)->Arg(2);

// Reads the calling thread's CPU clock, which does not advance while the thread is waiting or
// descheduled. Only the difference between two readings is used.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Random planes with one chroma sample for each 2 x 2 block of luma: 1920 x 1080 gives 2073600
// luma bytes and 518400 in each chroma plane. w and h must stay declared before the planes, whose
// sizes are computed from them. Halving rounds down, so sizes should be even.
struct Yuv420 {
  int w, h;
  std::vector<uint8_t> y, u, v;
  explicit Yuv420(int w_ = 1920, int h_ = 1080) : w(w_), h(h_), y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size()) {
    std::mt19937 rng(2);
    for (auto& b : y) b = uint8_t(rng());
    for (auto& b : u) b = uint8_t(rng());
    for (auto& b : v) b = uint8_t(rng());
  }
};

void BM_Yuv420_1080p_Ours(benchmark::State& st) {
  Yuv420 p;
  std::vector<uint32_t> frame(size_t(p.w) * p.h);
  zel::YuvPlanes pl;
  // pl only points into p's planes, so p has to outlive it.
  pl.y = p.y.data(); pl.u = p.u.data(); pl.v = p.v.data();
  pl.yStride = size_t(p.w); pl.cStride = size_t(p.w / 2);
  pl.width = p.w; pl.height = p.h; pl.hFactor = 2; pl.vFactor = 2;
  for (auto _ : st) {
    // The destination stride is counted in pixels here, while libswscale below takes bytes, p.w *
    // 4.
    zel::yuv_convert_picture(pl, zel::YuvConverter::General, frame.data(), size_t(p.w), p.w, p.h);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Yuv420_1080p_Ours)->Unit(benchmark::kMillisecond);

void BM_Yuv420_1080p_Swscale(benchmark::State& st) {
  Yuv420 p;
  std::vector<uint32_t> frame(size_t(p.w) * p.h);
  // Source and destination sizes are equal, so this measures colour conversion without resizing.
  // BGR0 in memory is a 0x00RRGGBB word on a little-endian machine.
  SwsContext* ctx = sws_getContext(p.w, p.h, AV_PIX_FMT_YUV420P, p.w, p.h, AV_PIX_FMT_BGR0, SWS_POINT, nullptr, nullptr, nullptr);
  const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
  const int srcStride[3] = {p.w, p.w / 2, p.w / 2};
  uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(frame.data())};
  const int dstStride[1] = {p.w * 4};
  for (auto _ : st) {
    sws_scale(ctx, src, srcStride, 0, p.h, dst, dstStride);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Yuv420_1080p_Swscale)->Unit(benchmark::kMillisecond);

std::vector<uint32_t> rgb_picture(int w, int h) {
  std::vector<uint32_t> px(size_t(w) * h);
  std::mt19937 rng(3);
  for (auto& p : px) p = rng() & 0xFFFFFF;
  return px;
}

// args: source and destination sizes
void BM_Scale_Ours(benchmark::State& st) {
  const int sw = int(st.range(0)), sh = int(st.range(1)), dw = int(st.range(2)), dh = int(st.range(3));
  const auto src = rgb_picture(sw, sh);
  std::vector<uint32_t> dst(size_t(dw) * dh);
  // Row strides are in bytes, four per pixel. The scaler is built once for this pair of sizes and
  // reused by each iteration.
  Scaler* s = LIGetScaler(sw, sh, sw * 4, dw, dh, dw * 4);
  for (auto _ : st) {
    LIScale32(s, src.data(), dst.data(), 0, 0, dw, dh);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
}
// One case enlarges by 1.5 in each direction, the other halves.
BENCHMARK(BM_Scale_Ours)->Args({1280, 720, 1920, 1080})->Args({1920, 1080, 960, 540})->Unit(benchmark::kMillisecond);

void BM_Scale_SwscaleArea(benchmark::State& st) {
  const int sw = int(st.range(0)), sh = int(st.range(1)), dw = int(st.range(2)), dh = int(st.range(3));
  const auto src = rgb_picture(sw, sh);
  std::vector<uint32_t> dst(size_t(dw) * dh);
  SwsContext* ctx = sws_getContext(sw, sh, AV_PIX_FMT_BGR0, dw, dh, AV_PIX_FMT_BGR0, SWS_AREA, nullptr, nullptr, nullptr);
  const uint8_t* s[1] = {reinterpret_cast<const uint8_t*>(src.data())};
  const int ss[1] = {sw * 4};
  uint8_t* d[1] = {reinterpret_cast<uint8_t*>(dst.data())};
  const int ds[1] = {dw * 4};
  for (auto _ : st) {
    sws_scale(ctx, s, ss, 0, sh, d, ds);
    benchmark::ClobberMemory();
  }
  sws_freeContext(ctx);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Scale_SwscaleArea)->Args({1280, 720, 1920, 1080})->Args({1920, 1080, 960, 540})->Unit(benchmark::kMillisecond);

// A 4:2:0 picture converted and scaled to another size: ours converts with
// this system's integer matrix (every luma, chroma every second pixel and
// row) and scales with the area-averaging (box) scaler in one pass; the
// two-pass row is the former path (the whole picture converted into a side
// picture, then scaled). libswscale runs its BT.601 matrix with SWS_AREA,
// its area-averaging mode (for enlarging it interpolates linearly), from
// yuv420p to bgr0. Same pictures, warm buffers on both sides; the ratio row
// times both in one loop in this thread's CPU time (libswscale's time /
// ours: higher is better). args: source and destination sizes.
struct YuvScaledCase {
  Yuv420 p;
  zel::YuvPlanes pl;
  int dw, dh;
  std::vector<uint32_t> frame;
  SwsContext* ctx = nullptr;
  // pl points into p and the destructor frees ctx, so a case must not be copied: the copy would
  // point into the original's planes and the context would be freed twice. The benchmarks build it
  // in place.
  YuvScaledCase(int sw, int sh, int dw_, int dh_) : p(sw, sh), dw(dw_), dh(dh_), frame(size_t(dw_) * dh_) {
    pl.y = p.y.data(); pl.u = p.u.data(); pl.v = p.v.data();
    pl.yStride = size_t(sw); pl.cStride = size_t(sw / 2);
    pl.width = sw; pl.height = sh; pl.hFactor = 2; pl.vFactor = 2;
    ctx = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_BGR0, SWS_AREA, nullptr, nullptr, nullptr);
  }
  ~YuvScaledCase() { sws_freeContext(ctx); }
  // A view of frame without ownership; its last field is the stride in pixels. ours() and
  // swscale() both write to this one buffer.
  zel::PixelSurface surface() { return {frame.data(), dw, dh, size_t(dw)}; }
  void ours() { zel::yuv_scale_picture(pl, zel::YuvConverter::General, surface(), 0, 0, dw, dh); }
  void swscale() {
    const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
    const int srcStride[3] = {p.w, p.w / 2, p.w / 2};
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(frame.data())};
    const int dstStride[1] = {dw * 4};
    sws_scale(ctx, src, srcStride, 0, p.h, dst, dstStride);
  }
};

void BM_YuvScaled(benchmark::State& st) {
  YuvScaledCase c(int(st.range(0)), int(st.range(1)), int(st.range(2)), int(st.range(3)));
  const int how = int(st.range(4));
  std::vector<uint32_t> side;
  // The side picture has the source's size, because the two-pass path converts at full source
  // resolution before scaling. The other paths leave it empty.
  if (how == 2) side.resize(size_t(c.p.w) * c.p.h);
  for (auto _ : st) {
    if (how == 0) c.ours();
    else if (how == 1) c.swscale();
    else {
      const zel::PixelSurface ss{side.data(), c.p.w, c.p.h, size_t(c.p.w)};
      zel::yuv_convert_picture(c.pl, zel::YuvConverter::General, side.data(), ss.stride, c.p.w, c.p.h);
      zel::yuv_scale_side(ss, c.surface(), 0, 0, c.p.w, c.p.h, c.dw, c.dh);
    }
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations());
  st.SetLabel(how == 0 ? "ours, one pass" : how == 1 ? "libswscale SWS_AREA" : "ours, two passes (former)");
}
// Each product yields three rows, one per path, first for shrinking and then for enlarging.
BENCHMARK(BM_YuvScaled)
    ->ArgsProduct({{1920}, {1080}, {1280}, {720}, {0, 1, 2}})
    ->ArgsProduct({{1280}, {720}, {1920}, {1080}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_YuvScaledRatio(benchmark::State& st) {
  YuvScaledCase c(int(st.range(0)), int(st.range(1)), int(st.range(2)), int(st.range(3)));
  double ours = 0, theirs = 0;
  for (auto _ : st) {
    const double t0 = thread_seconds();
    c.ours();
    // The barrier makes the compiler finish the pixel stores before the clock is read, so they are
    // charged to the right side.
    benchmark::ClobberMemory();
    const double t1 = thread_seconds();
    c.swscale();
    benchmark::ClobberMemory();
    const double t2 = thread_seconds();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  st.counters["ratio"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_YuvScaledRatio)->Args({1920, 1080, 1280, 720})->Args({1280, 720, 1920, 1080})->Unit(benchmark::kMillisecond);

// Pixel-cache decoding of a 256x256 rectangle beside a memcpy of the decoded
// pixels (the output it must at least write): desktop-like (flat panels,
// text-like runs, rows repeated) and noisy (one pixel in three random).
// Rows: the decoder, the plain reference decoder, memcpy, and in one loop
// the ratio of memcpy's time to the decoder's (higher is better), in this
// thread's CPU time.
std::vector<uint32_t> lc_picture(bool noisy) {
  const uint32_t w = 256, h = 256;
  std::vector<uint32_t> px(size_t(w) * h);
  std::mt19937 rng(noisy ? 8 : 9);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Panels of 64 x 32 alternate like a chessboard. At x = 70, y = 10 the sum is 1 + 0, odd, so
      // light grey; at x = 70, y = 40 it is 1 + 1, even, so blue.
      uint32_t v = (x / 64 + y / 32) % 2 ? 0xF0F0F0u : 0x2050A0u;
      // Strokes fall on rows 4 to 11 of each 16-row band and cover three of every eleven
      // neighbouring pixels. At x = 0, y = 4 the remainder is 12 % 11 = 1, which is a stroke.
      if (y % 16 > 3 && y % 16 < 12 && (x * 7 + y * 3) % 11 < 3) v = 0x101010u;  // glyph strokes
      if (noisy ? rng() % 3 == 0 : rng() % 97 == 0) v = rng() & 0xFFFFFF;
      // Rows 13 to 15 of a band copy the row above, so they all equal row 12. This comes last and
      // so also replaces any random pixel chosen for those rows.
      if (!noisy && y % 16 > 12 && y > 0) v = px[size_t(y - 1) * w + x];
      px[size_t(y) * w + x] = v;
    }
  return px;
}

struct LcCase {
  std::vector<uint32_t> px;
  std::vector<uint8_t> coded;
  std::vector<uint32_t> map;  // the decoder's colour map before the command
  explicit LcCase(bool noisy) : px(lc_picture(noisy)) {
    lcenc::Encoder e;
    // Encoder and decoder must start from the same 256 colours. The copy in map is taken before
    // encode() runs, so it holds the state the coded bytes expect.
    std::copy(zel::pix_colour_map(), zel::pix_colour_map() + 256, e.map.begin());
    map.assign(e.map.begin(), e.map.end());
    coded = e.encode(px, 256);
  }
  void decode(uint32_t* out, bool plain) const {
    // The decoder's colour map is shared state outside this object, so it is put back before each
    // decode and repeated runs start alike. Copying its 256 entries, 1024 bytes, is part of the
    // measured time.
    std::copy(map.begin(), map.end(), zel::pix_colour_map());
    if (plain) zel::pix_decode_plain(coded.data(), coded.size(), out, zel::kLcWorkPixels, 256);
    else zel::pix_decode_into(coded.data(), coded.size(), out, zel::kLcWorkPixels, 256);
  }
};

void BM_PixCache(benchmark::State& st) {
  const LcCase c(st.range(0) != 0);
  std::vector<uint32_t> out(zel::kLcWorkPixels);
  for (auto _ : st) {
    c.decode(out.data(), st.range(1) != 0);
    benchmark::ClobberMemory();
  }
  // Checks the output of the last iteration, outside the timing. Whole 32-bit words are compared,
  // so the top byte must be zero as in the source picture.
  if (!std::equal(c.px.begin(), c.px.end(), out.begin())) st.SkipWithError("round trip failed");
  // Throughput counts decoded bytes, 65536 * 4 = 262144 per iteration, not coded ones, which makes
  // it comparable with the memcpy row.
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(c.px.size() * 4));
  st.SetLabel(std::string(st.range(0) ? "noisy" : "desktop") + (st.range(1) ? " plain" : ""));
}
BENCHMARK(BM_PixCache)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

void BM_PixCacheMemcpy(benchmark::State& st) {
  const LcCase c(st.range(0) != 0);
  std::vector<uint32_t> out(zel::kLcWorkPixels);
  for (auto _ : st) {
    std::memcpy(out.data(), c.px.data(), c.px.size() * 4);
    // Nothing reads the copy, so without this barrier the compiler could drop the memcpy.
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(c.px.size() * 4));
}
BENCHMARK(BM_PixCacheMemcpy)->Arg(0)->Arg(1);

void BM_PixCacheRatio(benchmark::State& st) {
  const LcCase c(st.range(0) != 0);
  // Separate destinations keep the copy from writing into memory the decoder has just brought into
  // the cache.
  std::vector<uint32_t> a(zel::kLcWorkPixels), b(zel::kLcWorkPixels);
  double ours = 0, copy = 0;
  for (auto _ : st) {
    const double t0 = thread_seconds();
    c.decode(a.data(), false);
    benchmark::ClobberMemory();
    const double t1 = thread_seconds();
    std::memcpy(b.data(), c.px.data(), c.px.size() * 4);
    benchmark::ClobberMemory();
    const double t2 = thread_seconds();
    ours += t1 - t0;
    copy += t2 - t1;
  }
  st.counters["ratio"] = ours > 0 ? copy / ours : 0;
  // Coded size as a fraction of the raw pixels: 65536 coded bytes for this picture would give
  // 0.25.
  st.counters["coded"] = double(c.coded.size()) / double(c.px.size() * 4);
  st.SetLabel(st.range(0) ? "noisy" : "desktop");
}
BENCHMARK(BM_PixCacheRatio)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
