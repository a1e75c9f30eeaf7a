// What the sound tests share: running the audio peer's commands, child
// processes (parec, pacat), recording a PulseAudio monitor while something
// plays and checking the recording with tests/peer/audio_peer.py analyse
// (pitch, level, length, and whether the tone the library handed over is
// whole), never on how promptly a busy host let the daemon play it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

// Records the monitor while play() runs, and on to the sound's end
// (await_sound_end), into dir/rec.raw and returns whether play() could
// play. Playing starts only once parec delivers sound in real time.
inline bool record(const std::string& dir, const std::function<bool()>& play, const std::string& monitor) {
  const std::string rec = dir + "/rec.raw";
  std::remove(rec.c_str());
  Child parec("parec --device=" + monitor + " --format=s16le --rate=48000 --channels=2 --raw --latency-msec=50 > " +
              rec);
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

// What the client and the daemon said while a judged recording was made.
struct SoundEvents {
  int serverUnderruns = 0;  // the daemon found the client's playback stream empty
  int underruns = 0;        // a group came after its place had been played
  int overruns = 0;         // sound dropped from a group's end (too much queued)
  int stale = 0;            // a group that came too late to play at all
  int shutdowns = 0;        // a stream stopped and started again
  double droppedMs = 0;     // how much sound the overruns dropped (dropped_ms)
  int silencesAllowed() const { return serverUnderruns + underruns + stale + shutdowns; }
  // At the end of its own underrun the daemon rewinds the sink to play the
  // late sound at once; around that silence the tone may not join up.
  int breaksAllowed() const { return serverUnderruns + underruns + overruns + stale + shutdowns; }
};

// Judges what the library handed to the sound server rather than how the
// host let the daemon play it. While play() runs, the library's audio log
// (info level) goes to dir/library.log and the daemon's log (debug level,
// tests/tools/with-pulse.sh) is watched. The recording, with its exact
// silences taken out, must be one unbroken tone at kToneHz: no block lost,
// played twice or mixed over another, except where the library logged that
// it dropped or skipped sound (or the daemon an underrun, which it ends
// by rewinding). Each silence inside the sound must be one
// the daemon logged as an underrun of the playback stream (the client did
// not write in time: a starved host) or one the library logged as an
// underrun (the sound came late). `checkArgs` adds pitch, level and length;
// the length counts the sound the library logged as dropped (for a stream
// sent at inRate Hz), since the library did not hand that over.
inline int record_and_judge(const std::string& dir, const std::function<bool()>& play, const std::string& checkArgs,
                            std::string* report, const std::string& monitor = "zel_sink_a.monitor",
                            SoundEvents* seen = nullptr, int inRate = 0) {
  const std::string libLog = dir + "/library.log", daemonLog = dir + "/log";
  const long daemonFrom = file_size(daemonLog);
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, libLog.c_str());
  kivLoggingSetDomains(KIV_LOG_AUDIO);
  record(dir, play, monitor);
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  if (const char* keep = getenv("ZEL_AUDIO_LOG")) {
    // A test's own log goes on (from here on) where it was asked for.
    kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, keep);
    kivLoggingSetDomains(KIV_LOG_AUDIO | KIV_LOG_NETWORK);
  }
  SoundEvents ev;
  ev.serverUnderruns = count_lines(daemonLog, daemonFrom, {"nderrun", "'playback'"});
  ev.underruns = count_lines(libLog, 0, {"underrun seq->which"});
  ev.overruns = count_lines(libLog, 0, {"overrun "});
  ev.stale = count_lines(libLog, 0, {"stale group"});
  ev.shutdowns = count_lines(libLog, 0, {"kivAudioShutdown"});
  ev.droppedMs = dropped_ms(libLog, 0, inRate);
  if (seen) *seen = ev;
  const int st = analyse(dir,
                         "--freq " + std::to_string(kToneHz) + " --max-silences " +
                             std::to_string(ev.silencesAllowed()) + " --max-breaks " +
                             std::to_string(ev.breaksAllowed()) + " --dropped-ms " +
                             std::to_string(int(ev.droppedMs)) + " " + checkArgs,
                         report);
  char said[256];
  std::snprintf(said, sizeof said,
                "logged: daemon underruns %d; library underruns %d, overruns %d (%.0f ms dropped), stale groups %d, "
                "restarts %d\n",
                ev.serverUnderruns, ev.underruns, ev.overruns, ev.droppedMs, ev.stale, ev.shutdowns);
  *report += said;
  return st;
}

}  // namespace zeltest
