// Starts the test session server (tests/peer/session_server.py) as a child
// process and reads the events it reports.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

class PeerProcess {
 public:
  // script: a server program in tests/peer; netns: a network namespace file
  // (/proc/PID/ns/net) the server runs in, none: the test's own.
  explicit PeerProcess(std::vector<std::string> args, const std::string& script = "session_server.py",
                       const std::string& netns = "") {
    char dir[] = "/tmp/zelpeer.XXXXXX";
    dir_ = mkdtemp(dir);
    report_ = dir_ + "/report.jsonl";
    std::string ready = dir_ + "/ready";
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZEL_SOURCE_DIR) + "/tests/peer/" + script,
                                     "--report", report_, "--ready", ready};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      if (!netns.empty()) {
        const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) _exit(126);
      }
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    // Up to 30 s: a loaded machine can take seconds to start the interpreter.
    for (int i = 0; i < 600; i++) {
      struct stat st;
      if (stat(ready.c_str(), &st) == 0) {
        ok_ = true;
        break;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str())) {
    }
  }
  bool ready() const { return ok_; }
  // Waits for the peer to exit by itself; its exit status.
  int wait(int seconds) {
    for (int i = 0; i < seconds * 20 && pid_ > 0; i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -2;
  }
  std::string report() const {
    std::ifstream f(report_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits until the report holds text.
  bool wait_for(const std::string& text, int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
      if (report().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The value of a string field of the first event of a kind.
  std::string field(const std::string& event, const std::string& key) const {
    std::istringstream in(report());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("\"event\": \"" + event + "\"") == std::string::npos) continue;
      size_t at = line.find("\"" + key + "\": ");
      if (at == std::string::npos) return "";
      at += key.size() + 4;
      if (line[at] == '"') {
        size_t end = line.find('"', at + 1);
        return line.substr(at + 1, end - at - 1);
      }
      size_t end = line.find_first_of(",}", at);
      return line.substr(at, end - at);
    }
    return "";
  }

 private:
  std::string dir_, report_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// One event of a peer's report: its top-level fields as text.
using PeerEvent = std::map<std::string, std::string>;

// The top-level fields of one JSON line of a peer's report (the peers write
// flat objects of numbers, booleans and strings without escapes).
inline PeerEvent parse_peer_event(const std::string& line) {
  PeerEvent e;
  size_t at = 0;
  while ((at = line.find('"', at)) != std::string::npos) {
    const size_t key_end = line.find('"', at + 1);
    if (key_end == std::string::npos || line.compare(key_end + 1, 2, ": ") != 0) break;
    const std::string key = line.substr(at + 1, key_end - at - 1);
    size_t v = key_end + 3;
    std::string value;
    if (line[v] == '"') {
      const size_t end = line.find('"', v + 1);
      value = line.substr(v + 1, end - v - 1);
      at = end + 1;
    } else {
      const size_t end = line.find_first_of(",}", v);
      value = line.substr(v, end - v);
      at = end;
    }
    e[key] = value;
  }
  return e;
}

// The events of one kind in a peer's report, in order.
inline std::vector<PeerEvent> peer_events(const PeerProcess& peer, const std::string& kind) {
  std::vector<PeerEvent> out;
  std::istringstream in(peer.report());
  std::string line;
  while (std::getline(in, line)) {
    PeerEvent e = parse_peer_event(line);
    if (e["event"] == kind) out.push_back(e);
  }
  return out;
}
