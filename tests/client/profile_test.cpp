// The profile file: parsing, saving and loading back in a fresh process,
// file rights, and a save that fails halfway.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"

namespace {

const char* const kAllKeys[] = {
    "DSAKey", "DSAIndex", "Fullscreen", "AutoSize", "Scale", "Audio", "AudioRecord", "MTU", "BW",
    "Compression", "Lossless", "LogInfo", "LogWarning", "LogCritical", "NetworkProtocol", "Logging",
    "Screen", "HostKey", "SessionSize", "Smartcard", "SmartCardHotDeskReader", "SmartCardDisableList",
    "SaveSecure", "Clipboard", "Serial", "USB", "USBEnableList", "USBDisableList",
    "KeyboardCountryCode", "Server", "Id", "WindowMaximized", "WindowX", "WindowY", "WindowWidth",
    "WindowHeight", "KeyboardCaptured", "MTUAutoDetect", "AudioPlaybackDevice", "AudioRecordDevice"};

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
  for (auto& [k, v] : dump(kivClientGetSettings(ctx))) std::printf("%s\t%s\n", k.c_str(), v.c_str());
  std::fflush(stdout);
  kivCtxDelete(ctx);
  _exit(0);
}();

std::map<std::string, std::string> fresh_process_dump(const std::string& name) {
  std::map<std::string, std::string> m;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return m;
  self[n] = 0;
  setenv("ZEL_PROFILE_CHILD", name.c_str(), 1);
  FILE* p = popen((std::string("'") + self + "'").c_str(), "r");
  unsetenv("ZEL_PROFILE_CHILD");
  if (!p) return m;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    size_t tab = l.find('\t');
    if (tab != std::string::npos) m[l.substr(0, tab)] = l.substr(tab + 1);
  }
  pclose(p);
  return m;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  fchmod(fd, mode);
  close(fd);
}

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temporary HOME for each test, removed afterwards.
class Profile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    had_home_ = old != nullptr;
    if (old) old_home_ = old;
    char dir[] = "/tmp/zel-profile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    setenv("HOME", dir, 1);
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
  KivSettings* s_ = nullptr;
};

TEST(ProfileText, LoadFromString) {
  struct Case {
    const char* text;
    int result;
    const char* fullscreen;
    const char* mtu;
    const char* audio;
  } cases[] = {
      {"Fullscreen=true\n", 0, "false", "1500", "true"},
      {"[WEFT]\nFullscreen=true\n", 1, "true", "1500", "true"},
      {"junk line\n[WEFT]\nFullscreen=true", 1, "true", "1500", "true"},
      {"[OTHER]\n[WEFT]\nFullscreen=true\n", 0, "false", "1500", "true"},
      {"[WEFT]", 0, "false", "1500", "true"},
      {"", 0, "false", "1500", "true"},
      // A line without "=" takes the next line down with it.
      {"[WEFT]\nAudio\nMTU=600\nFullscreen=true\n", 1, "true", "1500", "true"},
      // CRLF: the carriage return is not part of a value.
      {"[WEFT]\r\nFullscreen=true\r\nMTU=600\r\nAudio=false\r\n", 1, "true", "600", "false"},
      {"[WEFT]\nMTU=600\ntrailing", 1, "false", "600", "true"},
      {"[WEFT]\nMTU=abc\nBW=-1\n", 1, "false", "1500", "true"},
  };
  for (const Case& c : cases) {
    KivSettings* s = kivSettingsNew();
    EXPECT_EQ(kivSettingsLoadFromString(s, c.text), c.result) << c.text;
    EXPECT_EQ(attrib(s, "Fullscreen"), c.fullscreen) << c.text;
    EXPECT_EQ(attrib(s, "MTU"), c.mtu) << c.text;
    EXPECT_EQ(attrib(s, "Audio"), c.audio) << c.text;
    kivSettingsDelete(s);
  }
  KivSettings* s = kivSettingsNew();
  EXPECT_EQ(kivSettingsLoadFromString(s, "[WEFT]\r\nServer=host\r\nKeyboardCountryCode=\r\n"), 1);
  EXPECT_EQ(attrib(s, "Server"), "host;");
  EXPECT_EQ(attrib(s, "KeyboardCountryCode"), "");
  EXPECT_EQ(kivSettingsLoadFromString(s, nullptr), 0);
  kivSettingsDelete(s);
}

TEST_F(Profile, SaveThenLoadInAFreshProcess) {
  const std::pair<const char*, const char*> values[] = {
      {"Fullscreen", "true"}, {"AutoSize", "false"}, {"Audio", "false"}, {"MTU", "900"}, {"BW", "20"},
      {"Compression", "true"}, {"LogWarning", "true"}, {"NetworkProtocol", "2"}, {"Logging", "17"},
      {"Screen", "1"}, {"HostKey", "-1"}, {"SessionSize", "1280x1024;Auto size;"},
      {"Smartcard", "false"}, {"SmartCardHotDeskReader", "Reader A 00 00"},
      {"SmartCardDisableList", "r1;r2;"}, {"Clipboard", "false"}, {"KeyboardCountryCode", "9"},
      {"Server", "s1.example;s2.example;"}, {"WindowMaximized", "true"}, {"WindowX", "-5"},
      {"WindowY", "7"}, {"WindowWidth", "1024"}, {"WindowHeight", "768"}, {"KeyboardCaptured", "true"},
      {"AudioPlaybackDevice", "Default"}, {"AudioRecordDevice", "mic 1"}, {"Id", "client-7"},
      // Not written: these come back as their defaults.
      {"Scale", "true"}, {"USB", "false"}, {"USBEnableList", "u1;"}, {"USBDisableList", "u2;"}};
  for (auto& [k, v] : values) ASSERT_EQ(kivSettingsSetAttribValue(s_, k, v), 1) << k;
  ASSERT_EQ(kivSettingsSave(ctx_), 1);

  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(user_dir_), 0700u);
  std::string text = read_file(path_);
  EXPECT_EQ(text.rfind("[WEFT]\nDSAKey=", 0), 0u) << text;
  EXPECT_NE(text.find("\nAudioRecordDevice=mic 1\n"), std::string::npos);

  auto saved = dump(s_);
  ASSERT_EQ(saved["DSAKey"].size(), 27u);  // made on first use
  auto loaded = fresh_process_dump("default");
  ASSERT_EQ(loaded["loaded"], "1");
  for (const char* k : kAllKeys) {
    std::string key = k;
    if (key == "Scale" || key == "USB" || key == "USBEnableList" || key == "USBDisableList") continue;
    EXPECT_EQ(loaded[key], saved[key]) << key;
  }
  EXPECT_EQ(loaded["Scale"], "false");
  EXPECT_EQ(loaded["USB"], "true");
  EXPECT_EQ(loaded["USBEnableList"], "(none)");
  EXPECT_EQ(loaded["USBDisableList"], "(none)");
}

TEST_F(Profile, OlderFilesAndDirectoryGetOwnerOnlyRights) {
  ASSERT_EQ(mkdir(user_dir_.c_str(), 0755), 0);
  chmod(user_dir_.c_str(), 0755);
  write_file(path_, "[WEFT]\nMTU=600\n", 0644);
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(user_dir_), 0700u);
}

TEST_F(Profile, ValuesCannotPlantLines) {
  kivSettingsSetAttribValue(s_, "AudioPlaybackDevice", "dev\nMTU=600\nFullscreen=true");
  kivSettingsSetAttribValue(s_, "Server", "a\r\nMTU=700;b;");
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  KivSettings* back = kivSettingsNew();
  EXPECT_EQ(kivSettingsLoadFromString(back, read_file(path_).c_str()), 1);
  EXPECT_EQ(attrib(back, "MTU"), "1500");
  EXPECT_EQ(attrib(back, "Fullscreen"), "false");
  EXPECT_EQ(attrib(back, "AudioPlaybackDevice"), "dev");
  EXPECT_EQ(attrib(back, "Server"), "a;b;");
  kivSettingsDelete(back);
}

TEST_F(Profile, ExistsAndLoadOfMissingOrEmptyFiles) {
  EXPECT_EQ(kivSettingsCheckProfileExists(ctx_), 0);
  EXPECT_EQ(kivSettingsLoad(ctx_), 0);
  // The identity is made even when nothing could be read.
  ASSERT_NE(kivSettingsGetDSAKey(s_), nullptr);
  EXPECT_EQ(s_->DSAIndexSet, 1);
  mkdir(user_dir_.c_str(), 0700);
  write_file(path_, "", 0600);
  EXPECT_EQ(kivSettingsCheckProfileExists(ctx_), 0);
  EXPECT_EQ(kivSettingsLoad(ctx_), 0);
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  EXPECT_EQ(kivSettingsCheckProfileExists(ctx_), 1);

  // A name with a slash is the path itself.
  std::string other = home_ + "/elsewhere";
  kivSettingsSetName(s_, other.c_str());
  EXPECT_EQ(kivSettingsCheckProfileExists(ctx_), 0);
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  EXPECT_EQ(kivSettingsCheckProfileExists(ctx_), 1);
  EXPECT_EQ(read_file(other).rfind("[WEFT]\n", 0), 0u);
}

TEST_F(Profile, AFailedSaveKeepsTheOldFile) {
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  const std::string before = read_file(path_);
  // A much longer profile, in a child whose files may not grow past the old
  // size: the save fails and the old text stays whole.
  kivSettingsSetAttribValue(s_, "SmartCardDisableList", std::string(4000, 'r').append(";").c_str());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {rlim_t(before.size() + 16), rlim_t(before.size() + 16)};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(kivSettingsSave(ctx_) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have reported failure";
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(Profile, SaveKeepsTheSingleInstanceLock) {
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  int holder = open(path_.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  kivSettingsSetAttribValue(s_, "MTU", "800");
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  // Another instance opening the profile now still finds it locked.
  int other = open(path_.c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  close(other);
  close(holder);
  EXPECT_NE(read_file(path_).find("\nMTU=800\n"), std::string::npos);
}

TEST_F(Profile, ARefusingKeyringLeavesTheKeyInTheFileWithAWarning) {
  // No keyring can be reached: the bus address leads nowhere.
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string savedBus = oldBus ? oldBus : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zel-bus", 1);
  std::string log = home_ + "/client.log";
  kivLoggingInit(0, log.c_str());
  kivLoggingSetLevel(KIV_LOG_WARNING);
  kivLoggingSetDomains(KIV_LOG_ALL);

  kivSettingsSetAttribValue(s_, "SaveSecure", "true");
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  std::string key = kivSettingsGetDSAKey(s_);
  std::string text = read_file(path_);
  EXPECT_NE(text.find("\nDSAKey=" + key + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nDSAIndex=-1\n"), std::string::npos) << text;
  EXPECT_NE(read_file(log).find("keyring refused the DSA key"), std::string::npos);

  kivLoggingSetLevel(0);
  kivLoggingSetDomains(0);
  kivLoggingInit(0, (home_ + "/closed.log").c_str());
  if (oldBus) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
