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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/common.h"
#include "base/log.h"
#include "crypto/codec.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"
#include "client/profile_util.h"

namespace {

// Checks the profile from two sides: text handed straight to the parser, and files saved under a
// temporary HOME, then examined as raw text or loaded again. Fixture tests work through s_, the
// settings inside ctx_, so a value set there is what the next kivSettingsSave(ctx_) writes to
// path_. Children made with fork leave through _exit, which keeps them out of the fixture's
// teardown and so away from the parent's directory. Logging and environment changes reach past a
// single test, so the tests making them also undo them.
void write_file(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  // The umask can strip bits from the mode given to open, and a file that already exists keeps its
  // old mode. Setting it on the descriptor gives the exact rights the caller asked for.
  fchmod(fd, mode);
  close(fd);
}

// The id a session of its own makes from this seed and index.
std::string session_md5_id(const uint8_t* seed, int index) {
  KivSession* session = kivSessionNew();
  kivSessionSetDSAKey(session, seed, 20);
  kivSessionSetDSAIndex(session, index);
  kivSessionInitClientAuth(session);
  // The returned string belongs to the caller and is freed below; a null id becomes an empty
  // string.
  char* id = kivSessionGetMD5Id(session, 0);
  std::string out = id ? id : "";
  std::free(id);
  kivSessionDelete(session);
  return out;
}

// Returns 0 when the path cannot be examined, so a missing file fails a comparison with 0600 or
// 0700.
mode_t mode_of(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return st.st_mode & 07777;
}

// Each row holds the text, the expected return value and three attributes afterwards. The rows
// show that junk before [WEFT] is skipped while another section before it gives 0, and that a bare
// header also gives 0. An unusable number such as MTU=abc leaves 1500 in place, yet the load still
// returns 1.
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
    // New settings for each row, so 1500, "false" and "true" in the expected columns can be the
    // defaults and not leftovers from an earlier row.
    KivSettings* s = kivSettingsNew();
    EXPECT_EQ(kivSettingsLoadFromString(s, c.text), c.result) << c.text;
    EXPECT_EQ(attrib(s, "Fullscreen"), c.fullscreen) << c.text;
    EXPECT_EQ(attrib(s, "MTU"), c.mtu) << c.text;
    EXPECT_EQ(attrib(s, "Audio"), c.audio) << c.text;
    kivSettingsDelete(s);
  }
  KivSettings* s = kivSettingsNew();
  EXPECT_EQ(kivSettingsLoadFromString(s, "[WEFT]\r\nServer=host\r\nKeyboardCountryCode=\r\n"), 1);
  // A server list gains its closing semicolon even when the text had none, and an empty value
  // reads back as "" instead of the "(none)" that attrib gives for null.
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
  // Searching backwards from position 0 can match only at the start, so this demands that the file
  // begin with the section and the key line.
  EXPECT_EQ(text.rfind("[WEFT]\nDSAKey=", 0), 0u) << text;
  EXPECT_NE(text.find("\nAudioRecordDevice=mic 1\n"), std::string::npos);

  auto saved = dump(s_);
  // 20 seed bytes are 160 bits; at 6 bits a character that takes 27 base64 characters without
  // padding.
  ASSERT_EQ(saved["DSAKey"].size(), 27u);  // made on first use
  auto loaded = fresh_process_dump("default");
  // If the child never started, the map has no such entry and this compares "" with "1", stopping
  // the test before the attributes are compared.
  ASSERT_EQ(loaded["loaded"], "1");
  for (const char* k : kAllKeys) {
    std::string key = k;
    if (key == "Scale" || key == "USB" || key == "USBEnableList" || key == "USBDisableList") continue;
    EXPECT_EQ(loaded[key], saved[key]) << key;
  }
  EXPECT_EQ(loaded["Scale"], "false");
  EXPECT_EQ(loaded["USB"], "true");
  // "(none)" means the getter returned null: the list is unset, not merely empty.
  EXPECT_EQ(loaded["USBEnableList"], "(none)");
  EXPECT_EQ(loaded["USBDisableList"], "(none)");
}

TEST_F(Profile, OlderFilesAndDirectoryGetOwnerOnlyRights) {
  ASSERT_EQ(mkdir(user_dir_.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so the wide rights are set again to make sure the save has
  // something to narrow.
  chmod(user_dir_.c_str(), 0755);
  write_file(path_, "[WEFT]\nMTU=600\n", 0644);
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(user_dir_), 0700u);
}

TEST_F(Profile, ValuesCannotPlantLines) {
  // Written out raw, this value would add its own MTU and Fullscreen lines. It has to be cut at
  // the first line break, leaving "dev".
  kivSettingsSetAttribValue(s_, "AudioPlaybackDevice", "dev\nMTU=600\nFullscreen=true");
  kivSettingsSetAttribValue(s_, "Server", "a\r\nMTU=700;b;");
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  // Loading into new settings makes the defaults 1500 and "false" proof that no planted line was
  // read.
  KivSettings* back = kivSettingsNew();
  EXPECT_EQ(kivSettingsLoadFromString(back, read_file(path_).c_str()), 1);
  EXPECT_EQ(attrib(back, "MTU"), "1500");
  EXPECT_EQ(attrib(back, "Fullscreen"), "false");
  EXPECT_EQ(attrib(back, "AudioPlaybackDevice"), "dev");
  // List entries are cut one by one: "a\r\nMTU=700" becomes "a", and the "b" after it survives.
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
  // An empty file counts as no profile: both the existence check and the load give 0, just as for
  // a missing one.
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
    // The default action of SIGXFSZ would kill the child. Ignored, it lets the write past the
    // limit fail with an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Sixteen bytes of slack are far less than the 4000 characters added above, so the new text
    // cannot fit.
    struct rlimit rl = {rlim_t(before.size() + 16), rlim_t(before.size() + 16)};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(kivSettingsSave(ctx_) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status to judge, so that case fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have reported failure";
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(Profile, SaveKeepsTheSingleInstanceLock) {
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  // This process is the running instance: it holds the profile's lock.
  ASSERT_EQ(kivCommonExitIfAlreadyRunning(ctx_), 0);
  kivSettingsSetAttribValue(s_, "MTU", "800");
  // Saving while the lock is held is the point of the test: replacing the profile's contents must
  // not let go of the lock.
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  EXPECT_NE(read_file(path_).find("\nMTU=800\n"), std::string::npos);
  // Another instance started now still finds the profile taken.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child turns the expected -1 into exit status 0; any other answer means it was allowed to
  // run.
  if (pid == 0) _exit(kivCommonExitIfAlreadyRunning(ctx_) == -1 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a second instance was not stopped by the lock";
}

TEST_F(Profile, ARefusingKeyringLeavesTheKeyInTheFileWithAWarning) {
  // No keyring can be reached: the bus address leads nowhere.
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the text getenv returned; afterwards oldBus serves only
  // to tell whether the variable was set.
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
  // -1 is what the file holds once the keyring has taken the index, so here the real index must
  // stand beside the key.
  EXPECT_EQ(text.find("\nDSAIndex=-1\n"), std::string::npos) << text;
  EXPECT_NE(read_file(log).find("keyring refused the DSA key"), std::string::npos);

  kivLoggingSetLevel(0);
  kivLoggingSetDomains(0);
  kivLoggingInit(0, (home_ + "/closed.log").c_str());
  if (oldBus) setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(Profile, IdentityIdIsStableAcrossSaveLoadAndProcesses) {
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  const std::string id = attrib(s_, "Id");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

  // Read back, and made again from the loaded key in another process.
  EXPECT_EQ(fresh_process_dump("default")["Id"], id);
  // The child blanks the loaded id and derives it again, so a match cannot come merely from the Id
  // line in the file.
  auto again = fresh_process_dump("default", true);
  EXPECT_EQ(again["Id"], id);
  EXPECT_EQ(again["DSAKey"], attrib(s_, "DSAKey"));

  // Another index of the same seed is another key.
  const std::string key = attrib(s_, "DSAKey");
  uint8_t seed[20];
  ASSERT_EQ(base64ToBytes(seed, key.c_str(), 20), 20);
  const int index = kivSettingsGetDSAIndex(s_);
  EXPECT_EQ(session_md5_id(seed, index), id);
  // Unsigned addition avoids signed overflow for a large index, and wrapping at 2^32 keeps the
  // remainder modulo 16. Index 5 becomes 21, which is 5 again, while adding 1 gives 6 and another
  // id.
  EXPECT_EQ(session_md5_id(seed, int(unsigned(index) + 16)), id);  // taken modulo 16
  EXPECT_NE(session_md5_id(seed, int(unsigned(index) + 1)), id);
}

TEST_F(Profile, ASeedOfTheWrongSizeIsRefused) {
  std::string log = home_ + "/client.log";
  kivLoggingInit(0, log.c_str());
  kivLoggingSetLevel(KIV_LOG_WARNING);
  kivLoggingSetDomains(KIV_LOG_ALL);
  // Too short (15 bytes), too long (21 bytes), and not base64 at all.
  for (const char* bad : {"abcdefghijklmnopqrst", "abcdefghijklmnopqrstuvwxyzAB", "!!"}) {
    kivSettingsSetDSAKey(s_, bad);
    kivSettingsSetDSAIndex(s_, 1);
    // Cleared first, so a null id afterwards shows that the bad seed produced none.
    kivSettingsSetId(s_, nullptr);
    settings_apply_identity(ctx_);
    EXPECT_EQ(kivSettingsGetId(s_), nullptr) << bad;
  }
  // The log gathers all three attempts, so this proves at least one warning, not one for each
  // seed.
  EXPECT_NE(read_file(log).find("settings_apply_identity: DSA key is not 20 bytes"), std::string::npos);
  kivLoggingSetLevel(0);
  kivLoggingSetDomains(0);
}

}  // namespace
