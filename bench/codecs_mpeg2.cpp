// MPEG-2 decode of a 1280x720 and a 1920x1080 stream (12 frames, I, P and B
// pictures, made by ffmpeg when the program starts), beside libavcodec on
// one thread with its SIMD routines off (cpuflags 0) and on.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/codecs/media_gen.h"
#include "../tests/codecs/mpeg2_feed.h"

namespace {

// Compares two MPEG-2 decoders by the frames they return per second from identical input. stream()
// has ffmpeg encode the clips once and hands out one of them by height. The first benchmark splits
// its clip into pictures before timing and replays them through one reused feed. The second gives
// libavcodec the whole stream in each iteration.
std::vector<uint8_t> make_stream(const std::string& size) {
  const std::string out = zel::test::media_dir() + "/bench_" + size + ".m2v";
  if (!zel::test::run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                          ":r=25 -vf noise=alls=6:allf=t -frames:v 12 -c:v mpeg2video -g 12 -bf 2 -b:v 8M "
                          "-f mpeg2video '" + out + "'")) {
    std::fprintf(stderr, "ffmpeg is needed (package ffmpeg)\n");
    std::exit(1);
  }
  return zel::test::read_file(out);
}

const std::vector<uint8_t>& stream(int h) {
  // Both clips are made on the first call, whichever height was asked for, and then kept until
  // exit. A height other than 720 selects the 1080 clip.
  static std::vector<uint8_t> s720 = make_stream("1280x720"), s1080 = make_stream("1920x1080");
  return h == 720 ? s720 : s1080;
}

void BM_Mpeg2Decode(benchmark::State& st) {
  const auto& es = stream(int(st.range(0)));
  zel::test::Mpeg2Feed feed;
  const auto blocks = zel::test::split_pictures(es);
  size_t frames = 0;
  for (auto _ : st) {
    // The feed outlives the iteration, so its input, position and output are reset before each
    // run.
    feed.blocks = blocks;
    feed.next = 0;
    feed.frames.clear();
    feed.keep = false;
    feed.run();
    frames += feed.frames.size();
  }
  st.SetItemsProcessed(int64_t(frames));
  st.SetLabel("ours, frames per second");
}

void BM_AvcodecDecode(benchmark::State& st) {
  const auto& es = stream(int(st.range(0)));
  const bool simd = st.range(1) != 0;
  size_t frames = 0;
  for (auto _ : st) frames += zel::test::av_decode_mpeg2(es, simd, false).size();
  // The flags are process-wide in libavutil; -1 returns to automatic detection, so a cpuflags 0
  // row does not affect later rows.
  av_force_cpu_flags(-1);
  st.SetItemsProcessed(int64_t(frames));
  st.SetLabel(simd ? "libavcodec SIMD, one thread" : "libavcodec cpuflags 0, one thread");
}

BENCHMARK(BM_Mpeg2Decode)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvcodecDecode)->Args({720, 0})->Args({720, 1})->Args({1080, 0})->Args({1080, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
