// What the sound tests share: running the audio peer's commands, child
// processes (parec, pacat), recording a PulseAudio monitor while something
// plays and checking the recording with tests/peer/audio_peer.py analyse
// (pitch, level, gaps), with the allowances a loaded host needs.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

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

// A child process (parec, pacat) stopped with SIGTERM.
class Child {
 public:
  explicit Child(const std::string& cmd) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// On a machine whose load is far above the cores this process may use
// (shared build hosts) the daemon, parec and the threads are starved for
// tens of milliseconds: there the gap and length limits are relaxed; pitch
// and level still hold.
inline bool overloaded() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cores <= 0) cores = int(sysconf(_SC_NPROCESSORS_ONLN));
  return load > 2.0 * double(cores);
}

inline std::string relax(std::string check) {
  if (!overloaded()) return check;
  std::fprintf(stderr, "machine overloaded: gap and length limits relaxed\n");
  return check + " --max-gap-ms 250 --min-ms 50";
}

// Whether an analysis report shows what a starved host does to a recording:
// a gap (a hole also lowers the level, so the level may fail with it, also
// when the relaxed limits let the gap itself pass), or a recording with some
// sound but too little of it (parec or the daemon ran late). A report without
// any sound ("only 0 frames") does not count: that is a result, not a hiccup.
inline bool heard_hiccup(const std::string& report) {
  const std::string key = "\"errors\": [";
  const size_t at = report.find(key);
  if (at == std::string::npos) return false;
  const size_t end = report.find(']', at);
  if (end == std::string::npos) return false;
  const std::string errors = report.substr(at, end - at);
  if (errors.size() <= key.size()) return false;  // no errors
  if (errors.find(" gap ") != std::string::npos) return true;
  const std::string gapKey = "\"gap_ms\": ";
  for (size_t g = report.find(gapKey); g != std::string::npos; g = report.find(gapKey, g + 1))
    if (std::atof(report.c_str() + g + gapKey.size()) > 50.0) return true;
  const size_t only = errors.find("only ");
  return only != std::string::npos && errors.compare(only, 13, "only 0 frames") != 0;
}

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

// Records the monitor while play() runs (and 800 ms after), then checks the
// recording with `audio_peer.py analyse <checkArgs>`; the analysis output in
// *report, its status as the result. play returns false when it could not
// play (the run is not repeated then). Playing starts only once parec
// delivers sound in real time.
//
// A starved sound daemon or peer (a loaded host) leaves holes at random
// moments or starts parec late: such a run is played again, up to three
// times in all, so that holes the library makes (they come back every time)
// still fail; a run without such a fault is judged at once.
inline int record_and_check(const std::string& dir, const std::function<bool()>& play, const std::string& checkArgs,
                            std::string* report, const std::string& monitor = "zel_sink_a.monitor") {
  int st = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string rec = dir + "/rec.raw";
    std::remove(rec.c_str());
    bool played;
    {
      Child parec("parec --device=" + monitor + " --format=s16le --rate=48000 --channels=2 --raw --latency-msec=50 > " +
                  rec);
      if (!recording_runs(rec, 5000)) std::fprintf(stderr, "parec delivered no sound from %s in 5 s\n", monitor.c_str());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      played = play();
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    st = run("/usr/bin/python3 " + audio_peer_script() + " analyse " + rec + " " + relax(checkArgs), report);
    if (st == 0 || !played || !heard_hiccup(*report)) break;
    std::fprintf(stderr, "attempt %d: recording faulted, played again: %s", attempt, report->c_str());
  }
  return st;
}

}  // namespace zeltest
