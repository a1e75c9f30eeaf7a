// Helpers shared by the profile tests: every attribute as text, and a load
// of the profile in a fresh process (the test program started again with
// ZEL_PROFILE_CHILD naming the profile).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"

namespace {

// Turns settings into comparable text and lets the test program restart itself as a reader.
// fresh_process_dump sets ZEL_PROFILE_CHILD and runs the same executable, where the initializer of
// kChildRan prints the dump and exits before any test runs. The child inherits the temporary HOME
// set by Profile, so both processes look for the same profile. An attribute absent from this list
// is neither printed nor compared.
const char* const kAllKeys[] = {
    "DSAKey", "DSAIndex", "Fullscreen", "AutoSize", "Scale", "Audio", "AudioRecord", "MTU", "BW",
    "Compression", "Lossless", "LogInfo", "LogWarning", "LogCritical", "NetworkProtocol", "Logging",
    "Screen", "HostKey", "SessionSize", "Smartcard", "SmartCardHotDeskReader", "SmartCardDisableList",
    "SaveSecure", "Clipboard", "Serial", "USB", "USBEnableList", "USBDisableList",
    "KeyboardCountryCode", "Server", "Id", "WindowMaximized", "WindowX", "WindowY", "WindowWidth",
    "WindowHeight", "KeyboardCaptured", "MTUAutoDetect", "AudioPlaybackDevice", "AudioRecordDevice"};

// Frees the string the getter hands out, and maps null to "(none)" so that unset differs from
// empty.
std::string attrib(KivSettings* s, const char* key) {
  char* v = kivSettingsGetAttrib(s, key);
  std::string out = v ? v : "(none)";
  std::free(v);
  return out;
}

std::map<std::string, std::string> dump(KivSettings* s) {
  std::map<std::string, std::string> m;
  for (const char* k : kAllKeys) m[k] = attrib(s, k);
  return m;
}

// In a child started by FreshProcessDump: load the profile named by
// ZEL_PROFILE_CHILD and print every attribute, one "key\tvalue" a line.
const bool kChildRan = [] {
  const char* name = std::getenv("ZEL_PROFILE_CHILD");
  if (!name) return false;
  KivCtx* ctx = kivCtxNew();
  kivSettingsSetName(kivClientGetSettings(ctx), name);
  int loaded = kivSettingsLoad(ctx);
  std::printf("loaded\t%d\n", loaded);
  // With ZEL_PROFILE_RECOMPUTE the id is made again from the loaded key.
  if (std::getenv("ZEL_PROFILE_RECOMPUTE")) {
    kivSettingsSetId(kivClientGetSettings(ctx), "");
    settings_apply_identity(ctx);
  }
  for (auto& [k, v] : dump(kivClientGetSettings(ctx))) std::printf("%s\t%s\n", k.c_str(), v.c_str());
  // _exit does not flush stdio, so without this the buffered output to the pipe would be lost.
  std::fflush(stdout);
  kivCtxDelete(ctx);
  _exit(0);
}();

// Returns an empty map if the program cannot be located or started, so callers check "loaded"
// first.
std::map<std::string, std::string> fresh_process_dump(const std::string& name, bool recompute = false) {
  std::map<std::string, std::string> m;
  char self[4096];
  // readlink adds no terminator; one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return m;
  self[n] = 0;
  setenv("ZEL_PROFILE_CHILD", name.c_str(), 1);
  if (recompute) setenv("ZEL_PROFILE_RECOMPUTE", "1", 1);
  FILE* p = popen((std::string("'") + self + "'").c_str(), "r");
  // The child already has its copy of the environment. Left set, the variable would turn later
  // runs of this program into children too.
  unsetenv("ZEL_PROFILE_CHILD");
  unsetenv("ZEL_PROFILE_RECOMPUTE");
  if (!p) return m;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // Only the first tab separates, so "MTU\t900" gives "900" under "MTU"; lines without a tab are
    // skipped.
    size_t tab = l.find('\t');
    if (tab != std::string::npos) m[l.substr(0, tab)] = l.substr(tab + 1);
  }
  pclose(p);
  return m;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A temporary HOME for each test, removed afterwards.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // Remembers an unset HOME apart from an empty one, so TearDown can restore either.
    had_home_ = old != nullptr;
    if (old) old_home_ = old;
    char dir[] = "/tmp/zel-profile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    setenv("HOME", dir, 1);
    // Only the path is built here; the directory does not exist until a save or the test makes it.
    user_dir_ = home_ + "/.KIRU";
    path_ = user_dir_ + "/default";
    ctx_ = kivCtxNew();
    s_ = kivClientGetSettings(ctx_);
  }
  void TearDown() override {
    kivCtxDelete(ctx_);
    if (had_home_) setenv("HOME", old_home_.c_str(), 1); else unsetenv("HOME");
    std::string cmd = "rm -rf '" + home_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  bool had_home_ = false;
  std::string old_home_, home_, user_dir_, path_;
  KivCtx* ctx_ = nullptr;
  // Belongs to ctx_ and goes away with it, so it is not deleted separately.
  KivSettings* s_ = nullptr;
};

}  // namespace
