// Gaps and latency of what a PulseAudio daemon played, beside a plain
// client at the same load. The same 1,022 Hz tone is played through the
// library (10 ms groups of 22,050 Hz mu-law, handed to kivAudioPlaySeq by
// this program as the render thread hands the server's packets) and by
// pacat (10 ms blocks of 48 kHz stereo written to its standard input), both
// fed in real time on the same steady schedule, pacat's stream asking for
// what the library's asks for (100 ms of latency, 20 ms requests), while N
// busy loops run. Each is recorded from the sink's monitor with parec. The
// two take turns, one run of each per iteration.
//
// GapsBesidePacat: a continuous tone; the time it was missing inside each
// recording is summed, with the underruns the library logged and those the
// daemon logged for each stream.
//
// LatencyBesidePacat: with both streams open (the library's playback
// started as for a circuit's first datagram, pacat's stream connected),
// after a second of silence, tone bursts (60 ms every 250 ms); each
// burst's latency runs from the moment its first block was
// handed over to the moment its first sound reached the monitor (a run's
// least is the latency it started with: stalls only add to it). The
// recording's sample n reached the monitor at T0 + n / 48,000 s, where T0
// is the least of (t - samples delivered by t / 48,000 s) over the
// recording's growth, sampled every 5 ms (a sample cannot be delivered
// before the monitor had it; the least is reached right after a delivery).
// The library's latency is split where it hands the burst's first sound to
// its stream (this program puts its own pa_stream_write in front of
// PulseAudio's to see when): the time in the library (the mix ring) and
// the time in the daemon.
//
// Needs a daemon: run it under tests/tools/with-pulse.sh, or by
// tests/tools/sound-gaps.sh, which also pins it, the daemon and the loops
// to a few CPUs as on a small CI machine. Flags (besides Google
// Benchmark's): --loops=N busy loops (default 0), --runs=R iterations
// (default 5), --seconds=S of tone per gap run (default 3).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pulse/stream.h>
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
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/sound_check.h"
#include "base/log.h"
#include "base/thread.h"

namespace {

// The library's writes of sound that follows silence: when (CLOCK_MONOTONIC
// s) each began.
std::mutex g_writesMutex;
std::vector<double> g_soundWrites;
bool g_lastLoud = false;

}  // namespace

extern "C" int pa_stream_write(pa_stream* s, const void* data, size_t n, pa_free_cb_t freeCb, int64_t offset,
                               pa_seek_mode_t seek) {
  using Write = int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pa_stream_write"));
  if (data) {
    const double now = zeltest::mono_now();
    // Sound, as the bursts are told from their silences in the recording:
    // 10 ms at a time, a block is loud or quiet on the whole.
    const auto* v = static_cast<const int16_t*>(data);
    for (size_t i = 0; i < n / 2; i += 960) {
      bool loud = false;
      for (size_t j = i; j < std::min(n / 2, i + 960) && !loud; ++j) loud = v[j] > 2000 || v[j] < -2000;
      std::lock_guard<std::mutex> lock(g_writesMutex);
      if (loud && !g_lastLoud) g_soundWrites.push_back(now);
      g_lastLoud = loud;
    }
  }
  return real(s, data, n, freeCb, offset, seek);
}

namespace {

using zeltest::count_lines;
using zeltest::file_size;
using zeltest::mono_now;
using zeltest::recording_ends_quiet;

constexpr double kToneHz = 1022;
constexpr int kInRate = 22050, kSlen = 220;  // the library's 10 ms groups
constexpr int kRateCode = 13;
constexpr int kBlock = 480;                  // pacat's 10 ms blocks at 48 kHz
constexpr double kPeriodS = double(kSlen) / kInRate;
// The stream settings the library's playback stream asks for.
constexpr const char* kPacat =
    "pacat --device=zel_sink_a --format=s16le --rate=48000 --channels=2 --raw --latency-msec=100 "
    "--process-time-msec=20 --stream-name=reference";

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

// What is played: the tone's level at a time (s) from the first block.
using Signal = std::function<double(double)>;

Signal continuous() {
  return [](double) { return 1.0; };
}

constexpr double kLeadS = 1.0, kBurstS = 0.06, kBurstEveryS = 0.25;
constexpr int kBursts = 8;

Signal bursts() {
  return [](double t) {
    if (t < kLeadS) return 0.0;
    const double in = std::fmod(t - kLeadS, kBurstEveryS);
    return t < kLeadS + kBursts * kBurstEveryS && in < kBurstS - 1e-9 ? 1.0 : 0.0;
  };
}

// The blocks a burst starts with.
std::vector<int> burst_blocks() {
  std::vector<int> b;
  for (int i = 0; i < kBursts; ++i) b.push_back(int(std::lround((kLeadS + i * kBurstEveryS) / kPeriodS)));
  return b;
}

// Hands blocks 0 .. n-1 over on a steady schedule, one every kPeriodS from
// the first: hand(g) at each block's time. When each block was handed over
// (CLOCK_MONOTONIC s), and the most any came after its time.
struct Schedule {
  std::vector<double> handed;
  double lateMs = 0;
};

Schedule run_schedule(int n, const std::function<void(int)>& hand) {
  Schedule s;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const double t0 = double(start.tv_sec) + start.tv_nsec / 1e9;
  for (int g = 0; g < n; ++g) {
    const double due = t0 + g * kPeriodS;
    timespec at;
    at.tv_sec = time_t(due);
    at.tv_nsec = long((due - double(at.tv_sec)) * 1e9);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    const double now = mono_now();
    s.lateMs = std::max(s.lateMs, (now - due) * 1e3);
    s.handed.push_back(now);
    hand(g);
  }
  return s;
}

// A recording of the sink's monitor, and the T0 of its samples (see the
// top of the file).
struct Recording {
  std::vector<int16_t> s;
  double t0 = 0;
};

// Records the sink's monitor while play() runs and until the recording
// holds 800 ms more and ends in 500 ms of quiet.
Recording record(const std::function<void()>& play) {
  const std::string rec = g_dir + "/gaps.raw", timeline = g_dir + "/gaps_timeline.txt";
  std::remove(rec.c_str());
  {
    zeltest::Child parec("parec --device=zel_sink_a.monitor --format=s16le --rate=48000 --channels=2 --raw "
                         "--latency-msec=20 > " + rec);
    zeltest::Timeline growth(rec, timeline);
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
  Recording r;
  std::ifstream in(rec, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r.s.resize(bytes.size() / 2);
  for (size_t i = 0; i < r.s.size(); ++i)
    r.s[i] = int16_t(uint16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8));
  r.t0 = 1e18;
  std::ifstream tl(timeline);
  double at;
  long size;
  while (tl >> at >> size)
    if (size > 0) r.t0 = std::min(r.t0, at - double(size / 4) / 48000);
  return r;
}

struct Gaps {
  double ms = 0;  // total time the tone was missing inside the sound
  int count = 0;
  double longestMs = 0;
  double soundMs = 0;
};

// Whether frame f is loud: either channel at an eighth of the peak or more.
struct Loudness {
  explicit Loudness(const std::vector<int16_t>& s) : s_(s) {
    for (int16_t v : s) peak = std::max(peak, std::abs(int(v)));
  }
  bool operator()(size_t f) const {
    return std::abs(int(s_[2 * f])) >= peak / 8 || std::abs(int(s_[2 * f + 1])) >= peak / 8;
  }
  const std::vector<int16_t>& s_;
  int peak = 0;
};

// Runs of at least 8 frames (0.17 ms) in which both channels stay below an
// eighth of the sound's peak lie between its first and last loud frame:
// the tone's own zero crossings are shorter.
Gaps gaps_of(const std::vector<int16_t>& s) {
  Gaps g;
  const size_t frames = s.size() / 2;
  const Loudness loud(s);
  if (loud.peak < 1000) return g;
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

// The frames at which sound starts after at least 100 ms of quiet.
std::vector<size_t> onsets_of(const std::vector<int16_t>& s) {
  std::vector<size_t> on;
  const Loudness loud(s);
  if (loud.peak < 1000) return on;
  size_t quiet = 4800;
  for (size_t f = 0; f < s.size() / 2; ++f) {
    if (!loud(f)) {
      ++quiet;
      continue;
    }
    if (quiet >= 4800) on.push_back(f);
    quiet = 0;
  }
  return on;
}

uint8_t ulaw_of(int v) {
  const int sign = v < 0 ? 0x80 : 0;
  int m = std::min(std::abs(v), 32635) + 0x84;
  int e = 7;
  for (int mask = 0x4000; e > 0 && !(m & mask); mask >>= 1) --e;
  return uint8_t(~(sign | e << 4 | ((m >> (e + 3)) & 0x0F)));
}

struct Played {
  Recording rec;
  Schedule schedule;
  std::vector<double> soundWrites;  // the library's (pa_stream_write above)
  int underruns = 0;        // the library's
  int serverUnderruns = 0;  // the daemon's, of the player's stream
};

int daemon_underruns(long from, const char* stream) {
  return count_lines(g_dir + "/log", from, {"nderrun", std::string("'") + stream + "'"});
}

// Opens playback and waits (bounded) until the playback thread has written
// to its stream, as when the render thread starts audio for the first
// datagram of a circuit, before any sound.
void start_playback(KivAudio* audio) {
  if (!kivAudioInit(audio, nullptr)) return;
  for (int i = 0; i < 500; ++i) {
    {
      zel::KivLock lock(audio->mutex);
      if (audio->lastWrite.seconds != 0 || audio->lastWrite.milliseconds != 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The signal through the library, one group of 10 ms (9.98 ms) at a time;
// with started, playback is started first (start_playback), else by the
// first group.
Played play_library(const Signal& level, int groups, bool started = false) {
  const std::string libLog = g_dir + "/gaps_library.log";
  const long daemonFrom = std::max(file_size(g_dir + "/log"), 0L);
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, libLog.c_str());
  kivLoggingSetDomains(KIV_LOG_AUDIO);
  KivAudio* audio = kivAudioNew();
  KivAudioSeq* seq = kivAudioSeqNew();
  kivAudioEnable(audio, 1);
  if (started) start_playback(audio);
  {
    std::lock_guard<std::mutex> lock(g_writesMutex);
    g_soundWrites.clear();
    g_lastLoud = false;
  }
  Played p;
  p.rec = record([&] {
    uint8_t h[12] = {0xB1};
    std::vector<uint8_t> samples(kSlen);
    p.schedule = run_schedule(groups, [&](int g) {
      const uint16_t w[4] = {uint16_t((g & 15) << 12 | kRateCode << 6), uint16_t(kSlen - 1),
                             uint16_t(1 << 12 | kSlen), uint16_t(1 << 6)};
      std::memcpy(h + 4, w, 8);
      for (int i = 0; i < kSlen; ++i) {
        const double t = double(g * kSlen + i) / kInRate;
        samples[size_t(i)] = ulaw_of(int(std::lround(16000 * level(t) * std::sin(2 * M_PI * kToneHz * t))));
      }
      kivAudioPlaySeq(audio, seq, h, samples.data(), 0);
    });
  });
  kivAudioStopThread(audio);
  {
    std::lock_guard<std::mutex> lock(g_writesMutex);
    p.soundWrites = g_soundWrites;
  }
  kivAudioSeqDelete(seq);
  kivAudioDelete(audio);
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  p.underruns = count_lines(libLog, 0, {"underrun seq->which"});
  p.serverUnderruns = daemon_underruns(daemonFrom, "playback");
  return p;
}

// Waits (bounded) until the daemon plays a stream of that name.
void await_stream(const char* name) {
  const std::string cmd = std::string("pactl list sink-inputs 2>/dev/null | grep -q 'media.name = \"") + name + "\"'";
  for (int i = 0; i < 250; ++i) {
    if (std::system(cmd.c_str()) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the daemon shows no stream %s\n", name);
}

// The same signal through pacat, one 10 ms block at a time on the same
// schedule, once its stream is connected.
Played play_pacat(const Signal& level, int blocks) {
  const long daemonFrom = std::max(file_size(g_dir + "/log"), 0L);
  Played p;
  p.rec = record([&] {
    FILE* pipe = popen(kPacat, "w");
    if (!pipe) {
      std::fprintf(stderr, "pacat did not start\n");
      return;
    }
    await_stream("reference");
    std::vector<int16_t> block(2 * kBlock);
    // The library's groups are 9.98 ms long: block g starts at the same
    // time as group g, and holds the frames up to the next group's start.
    p.schedule = run_schedule(blocks, [&](int g) {
      const long from = std::lround(g * kPeriodS * 48000), to = std::lround((g + 1) * kPeriodS * 48000);
      block.resize(size_t(2 * (to - from)));
      for (long f = from; f < to; ++f) {
        const double t = double(f) / 48000;
        const auto v = int16_t(std::lround(8000 * level(t) * std::sin(2 * M_PI * kToneHz * t)));
        block[size_t(2 * (f - from))] = block[size_t(2 * (f - from) + 1)] = v;
      }
      fwrite(block.data(), 2, block.size(), pipe);
      fflush(pipe);
    });
    pclose(pipe);
  });
  p.serverUnderruns = daemon_underruns(daemonFrom, "reference");
  return p;
}

// Runs fn(libraryFirst) R times, each player going first in every other run.
template <class Fn>
void by_turns(benchmark::State& state, Fn fn) {
  int run = 0;
  for (auto _ : state) {
    ++run;
    fn(run % 2 == 1, run);
  }
}

void BM_GapsBesidePacat(benchmark::State& state) {
  Load load(g_loops);
  const int groups = int(g_seconds / kPeriodS);
  Gaps lib, cat;
  int libUnderruns = 0, libServer = 0, catServer = 0;
  by_turns(state, [&](bool libFirst, int run) {
    Played l, c;
    if (libFirst) {
      l = play_library(continuous(), groups);
      c = play_pacat(continuous(), groups);
    } else {
      c = play_pacat(continuous(), groups);
      l = play_library(continuous(), groups);
    }
    const Gaps lg = gaps_of(l.rec.s), cg = gaps_of(c.rec.s);
    std::fprintf(stderr,
                 "run %d: library %.1f ms in %d gaps (longest %.1f, sound %.0f ms; %d underruns, %d in the daemon; "
                 "groups up to %.1f ms late); pacat %.1f ms in %d gaps (longest %.1f, sound %.0f ms; %d underruns in "
                 "the daemon; blocks up to %.1f ms late)\n",
                 run, lg.ms, lg.count, lg.longestMs, lg.soundMs, l.underruns, l.serverUnderruns, l.schedule.lateMs,
                 cg.ms, cg.count, cg.longestMs, cg.soundMs, c.serverUnderruns, c.schedule.lateMs);
    lib.ms += lg.ms;
    lib.count += lg.count;
    cat.ms += cg.ms;
    cat.count += cg.count;
    libUnderruns += l.underruns;
    libServer += l.serverUnderruns;
    catServer += c.serverUnderruns;
  });
  state.counters["loops"] = g_loops;
  state.counters["library_gap_ms"] = lib.ms;
  state.counters["pacat_gap_ms"] = cat.ms;
  state.counters["library_gaps"] = lib.count;
  state.counters["pacat_gaps"] = cat.count;
  state.counters["library_underruns"] = libUnderruns;
  state.counters["daemon_underruns"] = libServer;
  state.counters["pacat_daemon_underruns"] = catServer;
}

// Each burst's latency (ms), and for the library the part of it until the
// burst's first sound was written to the stream; empty when the recording
// (or the library's writes) do not hold one onset per burst.
struct Latency {
  std::vector<double> total, inLibrary;
};

Latency latencies(const Played& p) {
  const std::vector<size_t> on = onsets_of(p.rec.s);
  Latency ms;
  const std::vector<int> first = burst_blocks();
  if (on.size() != first.size() || p.schedule.handed.size() <= size_t(first.back())) return ms;
  for (size_t i = 0; i < on.size(); ++i) {
    const double handed = p.schedule.handed[size_t(first[i])];
    ms.total.push_back((p.rec.t0 + double(on[i]) / 48000 - handed) * 1e3);
    if (p.soundWrites.size() == on.size()) ms.inLibrary.push_back((p.soundWrites[i] - handed) * 1e3);
  }
  return ms;
}

struct Spread {
  std::vector<double> all;
  void add(const std::vector<double>& v) { all.insert(all.end(), v.begin(), v.end()); }
  double at(double q) const {
    if (all.empty()) return 0;
    std::vector<double> s = all;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, size_t(q * double(s.size())))];
  }
};

std::string describe(const std::vector<double>& v) {
  if (v.empty()) return "no burst found";
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  char b[96];
  std::snprintf(b, sizeof b, "%.1f to %.1f ms", *lo, *hi);
  return b;
}

void BM_LatencyBesidePacat(benchmark::State& state) {
  Load load(g_loops);
  const int blocks = int((kLeadS + kBursts * kBurstEveryS + 0.2) / kPeriodS);
  // A run's smallest latency is the one it started with: a stall of the
  // daemon or of the thread that feeds it only ever adds to it.
  Spread lib, inLib, cat, libLeast, catLeast;
  by_turns(state, [&](bool libFirst, int run) {
    Played l, c;
    if (libFirst) {
      l = play_library(bursts(), blocks, true);
      c = play_pacat(bursts(), blocks);
    } else {
      c = play_pacat(bursts(), blocks);
      l = play_library(bursts(), blocks, true);
    }
    const Latency lm = latencies(l), cm = latencies(c);
    std::fprintf(stderr,
                 "run %d: library %s, of which %s until written (%d underruns, %d in the daemon); pacat %s (%d in "
                 "the daemon)\n",
                 run, describe(lm.total).c_str(), describe(lm.inLibrary).c_str(), l.underruns, l.serverUnderruns,
                 describe(cm.total).c_str(), c.serverUnderruns);
    lib.add(lm.total);
    inLib.add(lm.inLibrary);
    cat.add(cm.total);
    if (!lm.total.empty()) libLeast.add({*std::min_element(lm.total.begin(), lm.total.end())});
    if (!cm.total.empty()) catLeast.add({*std::min_element(cm.total.begin(), cm.total.end())});
  });
  state.counters["loops"] = g_loops;
  state.counters["library_ms_median"] = lib.at(0.5);
  state.counters["library_ms_min"] = lib.at(0);
  state.counters["library_ms_max"] = lib.at(1);
  state.counters["library_until_written_ms_median"] = inLib.at(0.5);
  state.counters["library_run_least_ms_median"] = libLeast.at(0.5);
  state.counters["pacat_run_least_ms_median"] = catLeast.at(0.5);
  state.counters["pacat_ms_median"] = cat.at(0.5);
  state.counters["pacat_ms_min"] = cat.at(0);
  state.counters["pacat_ms_max"] = cat.at(1);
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
  using Bench = void (*)(benchmark::State&);
  const std::pair<const char*, Bench> benches[] = {{"GapsBesidePacat", BM_GapsBesidePacat},
                                                   {"LatencyBesidePacat", BM_LatencyBesidePacat}};
  for (const auto& [name, fn] : benches)
    benchmark::RegisterBenchmark(name, fn)->Iterations(g_runs)->Unit(benchmark::kSecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
