// What the sound tests share: running the audio peer's commands, child
// processes (parec, pacat), recording a PulseAudio monitor while something
// plays and checking the recording with tests/peer/audio_peer.py analyse
// (pitch, level, length, and whether the tone the library handed over is
// whole), never on how promptly a busy host let the daemon play it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/log.h"

namespace zeltest {

inline std::string audio_peer_script() { return std::string(ZEL_SOURCE_DIR) + "/tests/peer/audio_peer.py"; }

// Runs a shell command (bounded by timeout(1)); its status and output.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* f = popen(("timeout 60 " + cmd + " 2>&1").c_str(), "r");
  if (!f) return -1;
  std::string text;
  std::array<char, 512> buf;
  while (fgets(buf.data(), int(buf.size()), f)) text += buf.data();
  const int st = pclose(f);
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A child process (parec, pacat, or a shell pipeline feeding one) in a
// process group of its own, stopped with SIGTERM to the whole group.
class Child {
 public:
  explicit Child(const std::string& cmd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Either side may get here first: the group exists before any stop.
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  // Waits for the child to end by itself; its exit status.
  int wait() {
    int st = 0;
    if (pid_ > 0 && waitpid(pid_, &st, 0) == pid_) pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

inline long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// Waits (at most timeoutMs) until the recording in path has grown by more
// than one block after its first sound arrived: the monitor is then
// delivering in real time. False when it never did.
inline bool recording_runs(const std::string& path, int timeoutMs) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
  long first = -1;
  while (clock::now() < end) {
    const long size = file_size(path);
    if (size > 0 && first < 0) first = size;
    // 50 ms of 48 kHz stereo s16 is 9,600 bytes.
    if (first > 0 && size > first + 9600) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Bytes of a 48 kHz stereo s16 recording per millisecond of the monitor's
// time.
constexpr long kRecBytesPerMs = 192;

// Whether the last `ms` of the recording in path (of `size` bytes) hold no
// sample louder than level.
inline bool recording_ends_quiet(const std::string& path, long size, int ms, int level = 100) {
  const long n = ms * kRecBytesPerMs;
  if (size < n) return false;
  std::ifstream in(path, std::ios::binary);
  in.seekg((size - n) & ~3L);
  std::vector<char> b(size_t(n), 0);
  if (!in.read(b.data(), n)) return false;
  for (long i = 0; i + 1 < n; i += 2) {
    const int v = int16_t(uint16_t(uint8_t(b[size_t(i)]) | uint8_t(b[size_t(i + 1)]) << 8));
    if (v > level || v < -level) return false;
  }
  return true;
}

// Waits (at most timeoutMs) until the monitor carries sound louder than
// level (a feeder such as pacat has connected and plays); false when it
// never did. Records into path meanwhile.
inline bool monitor_sounds(const std::string& path, const std::string& monitor, int timeoutMs, int level = 1000) {
  std::remove(path.c_str());
  Child parec("parec --device=" + monitor + " --format=s16le --rate=48000 --channels=2 --raw --latency-msec=50 > " +
              path);
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
  while (clock::now() < end) {
    const long size = file_size(path);
    if (size >= 50 * kRecBytesPerMs && !recording_ends_quiet(path, size, 50, level)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Once everything has been handed to the library (the recording was
// `mark` bytes long then): waits until the recording holds afterMs more of
// the monitor's time and its last quietMs are quiet, i.e. the sound has
// been recorded to its end, however long a busy host kept the library, the
// daemon or parec waiting. Measured in recorded time, not the wall clock's;
// boundMs of wall time only bound a recording that never settles.
inline void await_sound_end(const std::string& path, long mark, int afterMs = 800, int quietMs = 500,
                            int boundMs = 30000) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(boundMs);
  while (clock::now() < end) {
    const long size = file_size(path);
    if (size >= std::max(mark, 0L) + afterMs * kRecBytesPerMs && recording_ends_quiet(path, size, quietMs)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "the recording %s did not end quiet in %d ms\n", path.c_str(), boundMs);
}

// The tone the judged sound tests play. A block of samples lost or played
// twice moves its phase by at least a tenth of a turn for every length the
// client handles (5 ms ring slots and their multiples, 100 ms stream blocks,
// packets of 512 and 1,024 frames at 8, 16, 22.05 and 44.1 kHz); at 1 kHz
// most of them would be whole turns and leave no trace.
constexpr int kToneHz = 1022;

// Runs of at least this many frames of exact silence inside a recording are
// silence a stream ran dry into, not the tone's own zero crossings.
constexpr int kSilenceFrames = 4;

// CLOCK_MONOTONIC in seconds: the clock of the daemon's log and of the
// recording's timeline.
inline double mono_now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Samples the size of a growing file every 5 ms, with the time, until it
// is destroyed, and then writes the samples as lines "<seconds> <bytes>"
// to `out`: when each place in a recording was delivered
// (tests/peer/zelpeer/audiopeer.py: Timeline).
class Timeline {
 public:
  Timeline(std::string path, std::string out) : path_(std::move(path)), out_(std::move(out)) {
    thread_ = std::thread([this] {
      long last = -1;
      while (!done_.load()) {
        const long size = file_size(path_);
        const double now = mono_now();
        if (size != last) samples_.emplace_back(now, size);
        last = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;
  ~Timeline() {
    done_ = true;
    thread_.join();
    if (FILE* f = std::fopen(out_.c_str(), "w")) {
      for (const auto& [at, size] : samples_) std::fprintf(f, "%.6f %ld\n", at, size);
      std::fclose(f);
    }
  }

 private:
  std::string path_, out_;
  std::vector<std::pair<double, long>> samples_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Records the monitor while play() runs, and on to the sound's end
// (await_sound_end), into dir/rec.raw, with when its size grew in
// dir/timeline.txt, and returns whether play() could play. Playing starts
// only once parec delivers sound in real time.
inline bool record(const std::string& dir, const std::function<bool()>& play, const std::string& monitor) {
  const std::string rec = dir + "/rec.raw";
  std::remove(rec.c_str());
  Child parec("parec --device=" + monitor + " --format=s16le --rate=48000 --channels=2 --raw --latency-msec=50 > " +
              rec);
  Timeline timeline(rec, dir + "/timeline.txt");
  if (!recording_runs(rec, 30000)) std::fprintf(stderr, "parec delivered no sound from %s in 30 s\n", monitor.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool played = play();
  await_sound_end(rec, file_size(rec));
  return played;
}

inline int analyse(const std::string& dir, const std::string& checkArgs, std::string* report) {
  return run("/usr/bin/python3 " + audio_peer_script() + " analyse " + dir + "/rec.raw --silence-frames " +
                 std::to_string(kSilenceFrames) + " " + checkArgs,
             report);
}

// Records the monitor while play() runs, then checks the recording with
// `audio_peer.py analyse <checkArgs>`; the analysis output in *report, its
// status as the result. Exact silence inside the sound (the daemon's, when
// a stream it plays ran dry on a busy host) is taken out before pitch, level
// and length are judged.
inline int record_and_check(const std::string& dir, const std::function<bool()>& play, const std::string& checkArgs,
                            std::string* report, const std::string& monitor = "zel_sink_a.monitor") {
  record(dir, play, monitor);
  return analyse(dir, checkArgs, report);
}

// Lines from byte offset `from` of a file that hold every one of the texts.
inline int count_lines(const std::string& path, long from, const std::vector<std::string>& texts) {
  std::ifstream in(path);
  if (from > 0) in.seekg(from);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
    n += all;
  }
  return n;
}

// Milliseconds of sound the library's log (from byte offset `from`) says it
// dropped for want of room: "overrun lat:.. n:K" drops K ms from a group's
// end, "overrun no room ahead:.. n:N" drops N frames of a stream at inRate
// Hz (not counted when inRate is 0).
inline double dropped_ms(const std::string& path, long from, int inRate) {
  std::ifstream in(path);
  if (from > 0) in.seekg(from);
  double ms = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t n = line.find(" n:");
    if (n == std::string::npos) continue;
    const long v = std::strtol(line.c_str() + n + 3, nullptr, 10);
    if (v <= 0) continue;
    if (line.find("overrun lat:") != std::string::npos)
      ms += double(v);
    else if (line.find("overrun no room") != std::string::npos && inRate > 0)
      ms += v * 1000.0 / inRate;
  }
  return ms;
}

// Something the client or the daemon logged, as the stretch of time
// (CLOCK_MONOTONIC seconds) in which it may have left its mark on the
// recording: kind "any" may leave silences and breaks of the tone there,
// kind "break" breaks only (sound dropped from a group's end).
struct SoundEvent {
  double from = 0, to = 0;
  std::string kind, text;
};

// How far before a logged moment, or after the place it names, its mark
// may lie in the recording: the slack of the log's and the recording's
// clocks (log lines carry whole ms; the recording's timeline is known to
// the monitor's delivery, some tens of ms).
constexpr double kEventSlackS = 0.1;
// How long after the library logged something the sound it concerns may
// reach the daemon's output: the playback stream's latency in the daemon
// (100 ms) and the lead the mixer keeps between a late group and the next
// slot the playback thread sends (some 20 ms), with room to spare. A
// group's own length is added where the mark lies at its end.
constexpr double kStreamLatencyS = 0.15;

// What the client and the daemon said while a judged recording was made.
struct SoundEvents {
  int serverUnderruns = 0;  // the daemon found the client's playback stream empty
  int underruns = 0;        // a group came after its place had been played
  int overruns = 0;         // sound dropped from a group's end (too much queued)
  int stale = 0;            // a group that came too late to play at all
  int shutdowns = 0;        // a stream stopped and started again
  int resets = 0;           // groups so late the stream started afresh ("n diff bogus"), or the first
                            // after playback stopped and started again ("ring dropped")
  double droppedMs = 0;     // how much sound the overruns dropped (dropped_ms)
  std::vector<SoundEvent> events;
};

// The time of a library log line, "<DOMAIN>\t(<thread>/<s>.<ms>): ...", in
// seconds since logging was set up.
inline bool library_line_time(const std::string& line, double* s) {
  const size_t open = line.find('(');
  const size_t slash = open == std::string::npos ? open : line.find('/', open);
  if (slash == std::string::npos || line.find("): ", slash) == std::string::npos) return false;
  int sec = 0, ms = 0;
  if (std::sscanf(line.c_str() + slash + 1, "%d.%d)", &sec, &ms) != 2) return false;
  *s = sec + ms / 1000.0;
  return true;
}

inline long number_after(const std::string& line, const char* key) {
  const size_t at = line.find(key);
  return at == std::string::npos ? 0 : std::strtol(line.c_str() + at + std::strlen(key), nullptr, 10);
}

// The library's audio log (info level) from a recording whose logging was
// set up at `logStart` (mono_now()): its underruns, overruns, stale
// groups, restarts and resets, each placed in time. An underrun skips to
// 5 ms ahead of the playback point, a stale group or a reset starts the
// stream afresh one group ahead: their marks lie from the moment logged to
// the stream latency and a group later. An overrun drops sound from the
// end of a group placed `lat` ms (or `ahead` samples) ahead: its mark lies
// that much later.
inline void library_events(const std::string& path, double logStart, int inRate, SoundEvents* ev) {
  std::ifstream in(path);
  double groupS = 0;  // the length of the group being played
  for (std::string line; std::getline(in, line);) {
    double t;
    if (!library_line_time(line, &t)) continue;
    t += logStart;
    if (line.find("play audio ") != std::string::npos) {
      const int rate = kivAudioRate(int(number_after(line, "ratecode:")));
      if (rate > 0) groupS = double(number_after(line, "slen:")) / rate;
      continue;
    }
    const double late = kStreamLatencyS + groupS + kEventSlackS;
    auto add = [&](double at, const char* kind) {
      ev->events.push_back({at - kEventSlackS, at + late, kind, line.substr(line.find("): ") + 3)});
    };
    if (line.find("underrun seq->which") != std::string::npos) {
      ++ev->underruns;
      add(t, "any");
    } else if (line.find("overrun lat:") != std::string::npos) {
      ++ev->overruns;
      add(t + number_after(line, "overrun lat:") / 1000.0, "break");
    } else if (line.find("overrun no room ahead:") != std::string::npos) {
      ++ev->overruns;
      add(t + number_after(line, "ahead:") / 96000.0, "break");
    } else if (line.find("stale group") != std::string::npos) {
      ++ev->stale;
      add(t, "any");
    } else if (line.find("kivAudioShutdown") != std::string::npos) {
      ++ev->shutdowns;
      add(t, "any");
    } else if (line.find("n diff bogus") != std::string::npos || line.find("ring dropped") != std::string::npos) {
      ++ev->resets;
      add(t, "any");
    }
  }
  ev->droppedMs = dropped_ms(path, 0, inRate);
}

// The daemon's log (tests/tools/with-pulse.sh), lines "<monotonic s>
// (<s since its first line>|<s since the line before>) ...": from byte
// offset `from` on, the underruns of the client's stream "playback", each
// from its start to the end of the underrun the daemon logged next. The
// daemon's clock is placed on the monotonic one by the smallest difference
// of the two times over the whole log (a line is read only after it was
// written).
inline void daemon_events(const std::string& path, long from, SoundEvents* ev) {
  std::ifstream in(path);
  double offset = 1e18;
  std::vector<std::pair<double, std::string>> lines;
  long at = 0;
  for (std::string line; std::getline(in, line); at += long(line.size()) + 1) {
    double mono, own;
    if (std::sscanf(line.c_str(), "%lf (%lf|", &mono, &own) != 2) continue;
    offset = std::min(offset, mono - own);
    if (at >= from) lines.emplace_back(own, line);
  }
  SoundEvent* open = nullptr;
  for (const auto& [own, line] : lines) {
    const double t = own + offset;
    if (line.find("nderrun") != std::string::npos && line.find("'playback'") != std::string::npos) {
      ++ev->serverUnderruns;
      if (open) open->to = t + kEventSlackS;
      ev->events.push_back({t - kEventSlackS, t + kEventSlackS, "any", line.substr(line.find(") ") + 2)});
      open = &ev->events.back();
    } else if (open && line.find("end of underrun") != std::string::npos) {
      open->to = t + kEventSlackS;
      open = nullptr;
    }
  }
}

// Judges a recording in dir/rec.raw (its timeline in dir/timeline.txt)
// against what was logged meanwhile: the recording, with its exact
// silences taken out, must be one unbroken tone at kToneHz: no block lost,
// played twice or mixed over another, and no silence, except at about the
// time something logged explains it: a library underrun, stale group,
// restart or reset, or the daemon's underrun of the playback stream (a
// silence, and a break around it), or a library overrun (a break where it
// dropped the end of a group). `checkArgs` adds pitch, level and length;
// the length counts the sound the library logged as dropped.
inline int judge(const std::string& dir, const SoundEvents& ev, const std::string& checkArgs, std::string* report) {
  const std::string events = dir + "/events.txt";
  if (FILE* f = std::fopen(events.c_str(), "w")) {
    for (const SoundEvent& e : ev.events) std::fprintf(f, "%.6f %.6f %s %s\n", e.from, e.to, e.kind.c_str(), e.text.c_str());
    std::fclose(f);
  }
  const std::string timeline = dir + "/timeline.txt";
  const int st = analyse(dir,
                         "--freq " + std::to_string(kToneHz) + " --events " + events +
                             (file_size(timeline) >= 0 ? " --timeline " + timeline : std::string()) +
                             " --dropped-ms " + std::to_string(int(ev.droppedMs)) + " " + checkArgs,
                         report);
  char said[320];
  std::snprintf(said, sizeof said,
                "logged: daemon underruns %d; library underruns %d, overruns %d (%.0f ms dropped), stale groups %d, "
                "restarts %d, resets %d\n",
                ev.serverUnderruns, ev.underruns, ev.overruns, ev.droppedMs, ev.stale, ev.shutdowns, ev.resets);
  *report += said;
  return st;
}

// Judges what the library handed to the sound server rather than how the
// host let the daemon play it: while play() runs, the library's audio log
// (info level) goes to dir/library.log and the daemon's log (debug level,
// tests/tools/with-pulse.sh) is watched; the recording is then judged
// (judge) against what both logged, each at its time. inRate is the rate
// a stream is sent at (for the sound logged as dropped).
inline int record_and_judge(const std::string& dir, const std::function<bool()>& play, const std::string& checkArgs,
                            std::string* report, const std::string& monitor = "zel_sink_a.monitor",
                            SoundEvents* seen = nullptr, int inRate = 0) {
  const std::string libLog = dir + "/library.log", daemonLog = dir + "/log";
  const long daemonFrom = file_size(daemonLog);
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, libLog.c_str());
  const double logStart = mono_now();
  kivLoggingSetDomains(KIV_LOG_AUDIO);
  std::remove((dir + "/timeline.txt").c_str());
  record(dir, play, monitor);
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  if (const char* keep = getenv("ZEL_AUDIO_LOG")) {
    // A test's own log goes on (from here on) where it was asked for.
    kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, keep);
    kivLoggingSetDomains(KIV_LOG_AUDIO | KIV_LOG_NETWORK);
  }
  SoundEvents ev;
  library_events(libLog, logStart, inRate, &ev);
  daemon_events(daemonLog, std::max(daemonFrom, 0L), &ev);
  const int st = judge(dir, ev, checkArgs, report);
  if (seen) *seen = ev;
  if (const char* keep = getenv("ZEL_SOUND_KEEP")) {
    // Each judged run's recording, time line and logs, for a closer look.
    static int runs = 0;
    const std::string to = std::string(keep) + "/" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    run("mkdir -p " + to + " && cp " + dir + "/rec.raw " + dir + "/timeline.txt " + dir + "/events.txt " + libLog +
        " " + to + "/ && tail -c +" + std::to_string(std::max(daemonFrom, 0L) + 1) + " " + daemonLog + " > " + to +
        "/daemon.log");
    *report += "kept in " + to + "\n";
  }
  return st;
}

}  // namespace zeltest
