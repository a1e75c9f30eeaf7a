// MPEG audio decode of a 3-minute 44.1 kHz stereo MP3 (Layer III, 128 kbit/s
// joint stereo, lame) and MP2 (Layer II, 192 kbit/s, twolame), made when the
// program starts, beside libmpg123 with its generic decoder and with its best
// SIMD decoder, all to 16-bit PCM. The "x_realtime" counter is seconds of
// audio decoded per second.
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../tests/codecs/media_gen.h"
#include "codecs/mpa/mpa.h"

namespace {

constexpr double kSeconds = 180;

std::vector<uint8_t> make_stream(bool mp3) {
  const std::string dir = zel::test::media_dir();
  const std::string wav = dir + "/bench.wav";
  const std::string out = dir + (mp3 ? "/bench.mp3" : "/bench.mp2");
  bool ok = zel::test::run_cmd("test -f " + wav + " || ffmpeg -v error -y -f lavfi -i "
                               "\"aevalsrc=0.3*sin(2*PI*440*t)+0.2*sin(2*PI*1250*t*(1+0.1*sin(t))):s=44100:d=180\" "
                               "-f lavfi -i anoisesrc=d=180:c=pink:a=0.15:r=44100 -filter_complex amerge=inputs=2 "
                               "-c:a pcm_s16le " + wav);
  ok = ok && zel::test::run_cmd(mp3 ? "lame --quiet -t -b 128 " + wav + " " + out
                                    : "twolame --quiet -b 192 " + wav + " " + out);
  if (!ok) {
    std::fprintf(stderr, "ffmpeg, lame and twolame are needed (packages ffmpeg, lame, twolame)\n");
    std::exit(1);
  }
  return zel::test::read_file(out);
}

const std::vector<uint8_t>& stream(bool mp3) {
  static std::vector<uint8_t> s3 = make_stream(true), s2 = make_stream(false);
  return mp3 ? s3 : s2;
}

void BM_MpaDecode(benchmark::State& st) {
  const auto& data = stream(st.range(0) == 3);
  const int n = static_cast<int>(data.size());
  int16_t pcm[2304];
  for (auto _ : st) {
    MpaDecoder* d = nullptr;
    mpa_init(&d);
    int pos = 0;
    while (n - pos > 12) {
      int r = mpa_decode_frame(pcm, d, data.data() + pos, n - pos, pos);
      if (r == MPA_ERR_SHORT || r == MPA_ERR_TRUNCATED) r = mpa_decode_last_frame(pcm, d, data.data() + pos, n - pos, pos);
      MpaFrameInfo fi;
      if (mpa_get_curr_frame_info(&fi, d) != 0 || r == MPA_ERR_NOSYNC || fi.frame_bytes <= 0) break;
      pos += fi.header_offset + fi.frame_bytes;
    }
    benchmark::DoNotOptimize(pcm[0]);
    mpa_free(d);
  }
  st.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  st.SetLabel(st.range(0) == 3 ? "ours, MP3" : "ours, MP2");
}

void BM_Mpg123Decode(benchmark::State& st) {
  const auto& data = stream(st.range(0) == 3);
  const char* decoder = st.range(1) ? nullptr : "generic";
  std::vector<unsigned char> out(1 << 16);
  for (auto _ : st) {
    int err = 0;
    mpg123_handle* mh = mpg123_new(decoder, &err);
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    mpg123_format_none(mh);
    mpg123_format(mh, 44100, MPG123_STEREO, MPG123_ENC_SIGNED_16);
    mpg123_open_feed(mh);
    size_t done = 0;
    int r = mpg123_decode(mh, data.data(), data.size(), out.data(), out.size(), &done);
    while (r == MPG123_OK || r == MPG123_NEW_FORMAT) r = mpg123_decode(mh, nullptr, 0, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(out[0]);
    mpg123_delete(mh);
  }
  st.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  std::string label = std::string("libmpg123 ") + (st.range(1) ? "best SIMD" : "generic");
  label += st.range(0) == 3 ? ", MP3" : ", MP2";
  st.SetLabel(label);
}

BENCHMARK(BM_MpaDecode)->Arg(3)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123Decode)->Args({3, 0})->Args({3, 1})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
