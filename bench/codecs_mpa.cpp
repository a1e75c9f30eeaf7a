// MPEG audio decode of a 3-minute 44.1 kHz stereo MP3 (Layer III, 128 kbit/s
// joint stereo, lame) and MP2 (Layer II, 192 kbit/s, twolame), made when the
// program starts, beside libmpg123 with its generic decoder and with its best
// SIMD decoder, all to 16-bit PCM. The "x_realtime" counter is seconds of
// audio decoded per second. The ratio rows decode the same stream with ours,
// generic libmpg123 and its best SIMD decoder in turn in one loop, each timed
// with this thread's CPU time, so that a change of machine state between
// rows does not move the comparison: "vs_generic" and "vs_simd" are our
// throughput over theirs (1 is parity, higher is better).
#include <benchmark/benchmark.h>
#include <mpg123.h>

#include <time.h>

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

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void decode_ours(const std::vector<uint8_t>& data) {
  const int n = static_cast<int>(data.size());
  int16_t pcm[2304];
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

// decoder: nullptr for libmpg123's best, or a decoder's name.
void decode_mpg123(const std::vector<uint8_t>& data, const char* decoder) {
  static std::vector<unsigned char> out(1 << 16);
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

void BM_MpaDecode(benchmark::State& st) {
  const auto& data = stream(st.range(0) == 3);
  for (auto _ : st) decode_ours(data);
  st.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  st.SetLabel(st.range(0) == 3 ? "ours, MP3" : "ours, MP2");
}

void BM_Mpg123Decode(benchmark::State& st) {
  const auto& data = stream(st.range(0) == 3);
  const char* decoder = st.range(1) ? nullptr : "generic";
  for (auto _ : st) decode_mpg123(data, decoder);
  st.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  std::string label = std::string("libmpg123 ") + (st.range(1) ? "best SIMD" : "generic");
  label += st.range(0) == 3 ? ", MP3" : ", MP2";
  st.SetLabel(label);
}

// Ours, generic and best SIMD libmpg123 on the same stream in each iteration.
void BM_MpaRatio(benchmark::State& st) {
  const auto& data = stream(st.range(0) == 3);
  double ours = 0, generic = 0, simd = 0;
  for (auto _ : st) {
    const double t0 = thread_seconds();
    decode_ours(data);
    const double t1 = thread_seconds();
    decode_mpg123(data, "generic");
    const double t2 = thread_seconds();
    decode_mpg123(data, nullptr);
    const double t3 = thread_seconds();
    ours += t1 - t0;
    generic += t2 - t1;
    simd += t3 - t2;
  }
  const double n = static_cast<double>(st.iterations());
  if (ours > 0) {
    st.counters["vs_generic"] = generic / ours;
    st.counters["vs_simd"] = simd / ours;
    st.counters["ours_x"] = kSeconds * n / ours;
  }
  if (generic > 0) st.counters["generic_x"] = kSeconds * n / generic;
  if (simd > 0) st.counters["simd_x"] = kSeconds * n / simd;
  st.SetLabel(st.range(0) == 3 ? "MP3" : "MP2");
}

BENCHMARK(BM_MpaRatio)->Arg(3)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_MpaDecode)->Arg(3)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123Decode)->Args({3, 0})->Args({3, 1})->Args({2, 0})->Args({2, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
