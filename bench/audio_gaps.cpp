// Gaps in what a PulseAudio daemon played, beside a plain client at the
// same load: the same 1,022 Hz tone played through the library (10 ms
// groups of 22,050 Hz mu-law, handed to kivAudioPlaySeq in real time by
// this program as the render thread hands the server's packets) and by
// pacat (48 kHz stereo from a file, with the daemon's default buffer),
// while N busy loops run; each is recorded from the sink's monitor with
// parec and the time the tone was missing inside it is summed. The two take
// turns, one run of each per iteration.
//
// Needs a daemon: run it under tests/tools/with-pulse.sh, or by
// tests/tools/sound-gaps.sh, which also pins it, the daemon and the loops
// to a few CPUs as on a small CI machine. Flags (besides Google
// Benchmark's): --loops=N busy loops (default 0), --runs=R iterations
// (default 5), --seconds=S of tone per run (default 3).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/sound_check.h"
#include "base/log.h"

namespace {

using zeltest::Child;
using zeltest::count_lines;
using zeltest::file_size;
using zeltest::recording_ends_quiet;

constexpr double kToneHz = 1022;
constexpr int kInRate = 22050, kSlen = 220;  // 10 ms groups
constexpr int kRateCode = 13;

int g_loops = 0, g_runs = 5;
double g_seconds = 3.0;
std::string g_dir;

// Busy loops, one process each, for as long as the object lives.
class Load {
 public:
  explicit Load(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t p = fork();
      if (p == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (p > 0) pids_.push_back(p);
    }
  }
  ~Load() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// Records the sink's monitor while play() runs and until the recording
// holds 800 ms more and ends in 500 ms of quiet; the recording's samples.
template <class Play>
std::vector<int16_t> record(Play play) {
  const std::string rec = g_dir + "/gaps.raw";
  std::remove(rec.c_str());
  std::vector<int16_t> s;
  {
    Child parec("parec --device=zel_sink_a.monitor --format=s16le --rate=48000 --channels=2 --raw "
                "--latency-msec=50 > " + rec);
    using clock = std::chrono::steady_clock;
    auto end = clock::now() + std::chrono::seconds(30);
    while (clock::now() < end && file_size(rec) < 100 * zeltest::kRecBytesPerMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    play();
    const long mark = file_size(rec);
    end = clock::now() + std::chrono::seconds(30);
    while (clock::now() < end) {
      const long size = file_size(rec);
      if (size >= mark + 800 * zeltest::kRecBytesPerMs && recording_ends_quiet(rec, size, 500)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::ifstream in(rec, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  s.resize(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8));
  return s;
}

struct Gaps {
  double ms = 0;  // total time the tone was missing inside the sound
  int count = 0;
  double longestMs = 0;
  double soundMs = 0;
};

// Runs of at least 8 frames (0.17 ms) in which both channels stay below an
// eighth of the sound's peak lie between its first and last loud frame:
// the tone's own zero crossings are shorter.
Gaps gaps_of(const std::vector<int16_t>& s) {
  Gaps g;
  const size_t frames = s.size() / 2;
  int peak = 0;
  for (int16_t v : s) peak = std::max(peak, std::abs(int(v)));
  if (peak < 1000) return g;
  const int quiet = peak / 8;
  auto loud = [&](size_t f) { return std::abs(int(s[2 * f])) >= quiet || std::abs(int(s[2 * f + 1])) >= quiet; };
  size_t first = 0, last = frames;
  while (first < frames && !loud(first)) ++first;
  while (last > first && !loud(last - 1)) --last;
  g.soundMs = (last - first) / 48.0;
  size_t run = 0;
  for (size_t f = first; f <= last; ++f) {
    if (f < last && !loud(f)) {
      ++run;
      continue;
    }
    if (run >= 8) {
      g.ms += run / 48.0;
      g.longestMs = std::max(g.longestMs, run / 48.0);
      ++g.count;
    }
    run = 0;
  }
  return g;
}

uint8_t ulaw_of(int v) {
  const int sign = v < 0 ? 0x80 : 0;
  int m = std::min(std::abs(v), 32635) + 0x84;
  int e = 7;
  for (int mask = 0x4000; e > 0 && !(m & mask); mask >>= 1) --e;
  return uint8_t(~(sign | e << 4 | ((m >> (e + 3)) & 0x0F)));
}

struct Played {
  Gaps gaps;
  int underruns = 0;        // the library's
  int serverUnderruns = 0;  // the daemon's, of the library's stream
  double lateMs = 0;        // the most a group was handed over after its time
};

// The tone through the library, one group every 10 ms (9.98 ms) on a
// steady schedule, as a server sends it.
Played play_library() {
  const std::string libLog = g_dir + "/gaps_library.log", daemonLog = g_dir + "/log";
  const long daemonFrom = std::max(file_size(daemonLog), 0L);
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, libLog.c_str());
  kivLoggingSetDomains(KIV_LOG_AUDIO);
  KivAudio* audio = kivAudioNew();
  KivAudioSeq* seq = kivAudioSeqNew();
  kivAudioEnable(audio, 1);
  const int groups = int(g_seconds * kInRate / kSlen);
  Played p;
  p.gaps = gaps_of(record([&] {
    uint8_t h[12] = {0xB1};
    std::vector<uint8_t> samples(kSlen);
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int g = 0; g < groups; ++g) {
      const uint16_t w[4] = {uint16_t((g & 15) << 12 | kRateCode << 6), uint16_t(kSlen - 1),
                             uint16_t(1 << 12 | kSlen), uint16_t(1 << 6)};
      std::memcpy(h + 4, w, 8);
      for (int i = 0; i < kSlen; ++i)
        samples[size_t(i)] = ulaw_of(int(std::lround(16000 * std::sin(2 * M_PI * kToneHz * (g * kSlen + i) / kInRate))));
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (g > 0)
        p.lateMs = std::max(p.lateMs, (now.tv_sec - due.tv_sec) * 1e3 + (now.tv_nsec - due.tv_nsec) / 1e6);
      kivAudioPlaySeq(audio, seq, h, samples.data(), 0);
      const long ns = long(due.tv_nsec) + long(1e9 * kSlen / kInRate);
      due.tv_sec += ns / 1000000000L;
      due.tv_nsec = ns % 1000000000L;
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
  }));
  kivAudioStopThread(audio);
  kivAudioSeqDelete(seq);
  kivAudioDelete(audio);
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  p.underruns = count_lines(libLog, 0, {"underrun seq->which"});
  p.serverUnderruns = count_lines(daemonLog, daemonFrom, {"nderrun", "'playback'"});
  return p;
}

// The same tone by pacat from a 48 kHz stereo file.
Played play_pacat() {
  const std::string tone = g_dir + "/gaps_tone.raw";
  if (file_size(tone) <= 0) {
    std::vector<int16_t> s(size_t(g_seconds * 48000) * 2);
    for (size_t i = 0; i < s.size() / 2; ++i)
      s[2 * i] = s[2 * i + 1] = int16_t(std::lround(8000 * std::sin(2 * M_PI * kToneHz * double(i) / 48000)));
    std::ofstream out(tone, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
  }
  Played p;
  p.gaps = gaps_of(record([&] {
    Child pacat("pacat --device=zel_sink_a --format=s16le --rate=48000 --channels=2 --raw < " + tone);
    pacat.wait();
  }));
  return p;
}

void BM_GapsBesidePacat(benchmark::State& state) {
  Load load(g_loops);
  Played lib, cat;
  int run = 0;
  for (auto _ : state) {
    // Each goes first in every other run.
    const bool libFirst = run % 2 == 0;
    Played a = libFirst ? play_library() : play_pacat();
    Played b = libFirst ? play_pacat() : play_library();
    const Played& l = libFirst ? a : b;
    const Played& c = libFirst ? b : a;
    std::fprintf(stderr,
                 "run %d: library %.1f ms in %d gaps (longest %.1f, sound %.0f ms; %d underruns, %d in the daemon; "
                 "groups up to %.1f ms late); pacat %.1f ms in %d gaps (longest %.1f, sound %.0f ms)\n",
                 ++run, l.gaps.ms, l.gaps.count, l.gaps.longestMs, l.gaps.soundMs, l.underruns, l.serverUnderruns,
                 l.lateMs, c.gaps.ms, c.gaps.count, c.gaps.longestMs, c.gaps.soundMs);
    lib.gaps.ms += l.gaps.ms;
    lib.gaps.count += l.gaps.count;
    lib.underruns += l.underruns;
    lib.serverUnderruns += l.serverUnderruns;
    cat.gaps.ms += c.gaps.ms;
    cat.gaps.count += c.gaps.count;
  }
  state.counters["loops"] = g_loops;
  state.counters["library_gap_ms"] = lib.gaps.ms;
  state.counters["pacat_gap_ms"] = cat.gaps.ms;
  state.counters["library_gaps"] = lib.gaps.count;
  state.counters["pacat_gaps"] = cat.gaps.count;
  state.counters["library_underruns"] = lib.underruns;
  state.counters["daemon_underruns"] = lib.serverUnderruns;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--loops=", 0) == 0) g_loops = std::atoi(a.c_str() + 8);
    else if (a.rfind("--runs=", 0) == 0) g_runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.rfind("--seconds=", 0) == 0) g_seconds = std::max(0.5, std::atof(a.c_str() + 10));
    else {
      std::fprintf(stderr, "unknown flag %s\n", argv[i]);
      return 2;
    }
  }
  const char* dir = getenv("ZEL_PULSE_DIR");
  if (!dir || !getenv("PULSE_SERVER")) {
    std::fprintf(stderr, "run under tests/tools/with-pulse.sh (or tests/tools/sound-gaps.sh)\n");
    return 1;
  }
  g_dir = dir;
  benchmark::RegisterBenchmark("GapsBesidePacat", BM_GapsBesidePacat)
      ->Iterations(g_runs)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
