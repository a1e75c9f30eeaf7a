// The library's session log at the info level, captured in a file of its
// own for one test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"

// Captures the session domain's log in a file of its own while the object lives. The constructor
// makes the directory and points the library at the file; the destructor turns the log off before
// it deletes both. has() and wait_for() reread the whole file at every look, so they also find
// lines that another thread has written since.
class SessionLog {
 public:
  SessionLog() {
    char dir[] = "/tmp/zel-pace-XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
    path_ = dir_ + "/session.log";
    kivLoggingInit(KIV_LOG_INFO, path_.c_str());
    kivLoggingSetDomains(KIV_LOG_SESSION);
  }
  ~SessionLog() {
    kivLoggingInit(0, nullptr);
    kivLoggingSetDomains(0);
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string text() const {
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool has(const std::string& what) const { return text().find(what) != std::string::npos; }
  bool wait_for(const std::string& what, int seconds) const {
    for (int i = 0; i < seconds * 50; i++) {
      if (has(what)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::string dir_, path_;
};

// Counts without overlap: "aa" occurs once in "aaa". An empty what would never move the search on.
inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}
