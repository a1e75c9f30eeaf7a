/*
 * Drives the process-wide logger by setting its level and domain masks, writing messages and
 * reading the resulting files back. The fixture gives each test a fresh directory and turns
 * logging off before deleting it. Lines are split by one shared regular expression, so a change of
 * the prefix format shows up in several tests at once. Two tests put threads on the logger, one to
 * check that lines stay whole and one to swap the file under running writers. The last two need no
 * log file: they check the level table, the path test and the user directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/common.h"
#include "base/kstring.h"
#include "base/log.h"

namespace {

// Newlines are stripped and a missing file gives an empty list, so the size checks below count
// lines but can't tell an absent file from an empty one.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Keeps the newlines that read_lines drops, which the check for blank lines needs.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private directory for log files; logging is switched off afterwards.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zel-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    kivLoggingInit(0, nullptr);  // closes the file
    kivLoggingSetDomains(0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string path(const std::string& name) { return dir_ + "/" + name; }
  std::string dir_;
};

// Groups: 1 domain name, 2 thread id in hex, 3 seconds, 4 milliseconds as three digits, 5 message.
// "SESSION", a tab and "(7f01/0.012): value 42" give SESSION, 7f01, 0, 012 and "value 42".
const std::regex kLine(R"(^([A-Z +]+)\t\(([0-9a-f]+)/([0-9]+)\.([0-9]{3})\): (.*)$)");

TEST_F(Logging, MasksFilterAndPrefixFollowsTheFormat) {
  std::string p = path("a.log");
  kivLoggingInit(0, p.c_str());
  kivLoggingSetDomains(0);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "masks are zero");
  kivLoggingSetLevel(KIV_LOG_INFO | KIV_LOG_WARNING | KIV_LOG_CRITICAL);  // what settings can produce
  // 11 is 8 + 2 + 1. Bit 4 is missing, so the ERROR message below is dropped although its domain
  // is enabled.
  EXPECT_EQ(kivLoggingGetLevel(), 11);
  kivLoggingSetDomains(KIV_LOG_SESSION | KIV_LOG_KIRU_CHANNEL);
  kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "level 4 is never enabled");
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "domain filtered");
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "value %d", 42);
  kivLog(KIV_LOG_KIRU_CHANNEL, KIV_LOG_CRITICAL, "ends with newline\n");
  // A domain value with more than one bit has no single name to print, so this message and the
  // next one get the prefix GENERAL.
  kivLog(KIV_LOG_ALL, KIV_LOG_WARNING, "all domains");
  kivLog(3, KIV_LOG_WARNING, "two bits");
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "%s", "");  // empty message: prefix and newline

  // The log is still open here, so each line must have reached the file by the time kivLog
  // returns.
  std::vector<std::string> lines = read_lines(p);
  // Eight calls were made. The one with zero masks, the ERROR one and the NETWORK one are filtered
  // out, which leaves five.
  ASSERT_EQ(lines.size(), 5u) << read_all(p);
  const char* want[][2] = {{"SESSION", "value 42"},
                           {"KIRU CHANNEL", "ends with newline"},
                           {"GENERAL", "all domains"},
                           {"GENERAL", "two bits"},
                           {"SESSION", ""}};
  std::ostringstream self;
  self << std::hex << static_cast<unsigned long>(pthread_self());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], want[i][0]);
    EXPECT_EQ(m[2], self.str());  // the full 64-bit thread id
    EXPECT_EQ(m[5], want[i][1]);
    // Seconds count from kivLoggingInit. The loose bound tolerates a slow machine but would catch
    // a wall-clock value.
    EXPECT_LT(std::stoi(m[3]), 5);
  }
  // Exactly one newline after each line.
  EXPECT_EQ(read_all(p).find("\n\n"), std::string::npos);
}

TEST_F(Logging, InitAgainTruncatesTheNewFileAndClosesTheOld) {
  std::string a = path("a.log"), b = path("b.log");
  {
    std::ofstream old(b);
    old << "stale content\n";
  }
  kivLoggingInit(KIV_LOG_INFO, a.c_str());
  kivLoggingSetDomains(KIV_LOG_ALL);
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "first");
  kivLoggingInit(KIV_LOG_INFO, b.c_str());
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "second");
  EXPECT_EQ(read_lines(a).size(), 1u);
  std::vector<std::string> lb = read_lines(b);
  ASSERT_EQ(lb.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lb[0], m, kLine));
  EXPECT_EQ(m[1], "AUDIO");
  EXPECT_EQ(m[3], "0");  // seconds restart
  EXPECT_EQ(m[5], "second");
  // A file that cannot be opened: nothing is written, nothing breaks.
  kivLoggingInit(KIV_LOG_INFO, (dir_ + "/missing/dir/c.log").c_str());
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "dropped");
  // The failed open must still have closed b.log, or "dropped" would be its second line.
  EXPECT_EQ(read_lines(b).size(), 1u);
}

TEST_F(Logging, NameWithoutSlashGoesToTheUserDirectory) {
  const char* old = getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old serves only to
  // tell whether HOME was set at all.
  std::string saved = old ? old : "";
  setenv("HOME", dir_.c_str(), 1);
  kivLoggingInit(KIV_LOG_WARNING, "client.log");
  kivLoggingSetDomains(KIV_LOG_DEVICE);
  errno = ENOENT;
  // Only WARNING is enabled, so the line appears only if kivLogError logs at that level. Its text
  // comes from errno, which is why errno is set directly before the call.
  kivLogError(KIV_LOG_DEVICE);
  // HOME is restored before the first ASSERT, since a failing one returns at once and would leave
  // later tests with the temporary directory.
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  std::vector<std::string> lines = read_lines(dir_ + "/.KIRU/client.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEVICE\t("), std::string::npos);
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/.KIRU").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(Logging, EightThreadsWriteWholeLines) {
  std::string p = path("threads.log");
  kivLoggingInit(KIV_LOG_INFO, p.c_str());
  kivLoggingSetDomains(KIV_LOG_ALL);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Thread 0 writes one 'a' and thread 7 writes 92 times 'h' (7 * 13 + 1). A line mixed from
      // two threads then has a wrong letter or length.
      std::string pad(t * 13 + 1, char('a' + t));  // lines of different lengths
      for (int i = 0; i < kLines; ++i) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "t%d i%d %s", t, i, pad.c_str());
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = read_lines(p);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  // The index expected next from each thread. Threads may interleave freely, but within one thread
  // the numbers must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  std::vector<std::set<std::string>> ids(kThreads);
  const std::regex body(R"(t([0-9]+) i([0-9]+) ([a-z]+))");
  for (const std::string& l : lines) {
    std::smatch m, b;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    EXPECT_EQ(m[1], "RENDER");
    // The matches in b point into the searched string, so the message needs a named copy that
    // lives as long as they are used.
    std::string msg = m[5];
    ASSERT_TRUE(std::regex_match(msg, b, body)) << l;
    int t = std::stoi(b[1]), i = std::stoi(b[2]);
    // Must stop the test on failure, because t indexes next and ids below.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(b[3], std::string(t * 13 + 1, char('a' + t)));
    EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
    ids[t].insert(m[2]);
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ids[t].size(), 1u);
}

TEST_F(Logging, ReopeningWhileOtherThreadsLogIsSafe) {
  // Writers race with set-ups that replace and close the file (and with one
  // that leaves no file): no writer may touch a closed stream.
  kivLoggingInit(KIV_LOG_INFO, path("r0.log").c_str());
  kivLoggingSetDomains(KIV_LOG_ALL);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&stop, t] {
      while (!stop.load()) kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "writer %d", t);
    });
  for (int i = 1; i <= 30; ++i) {
    // Rounds 7, 14, 21 and 28 name a directory that doesn't exist, so writers also meet a logger
    // without a file. Round 30 is not among them, which lets r30.log be read at the end.
    std::string name = i % 7 == 0 ? dir_ + "/no/such/dir.log" : path("r" + std::to_string(i) + ".log");
    kivLoggingInit(KIV_LOG_INFO, name.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  // Joining before the file is read ensures that no line is still being written.
  for (auto& th : writers) th.join();
  for (const std::string& l : read_lines(path("r30.log"))) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
}

TEST(LoggingHelpers, TranslateLevelAndIsPath) {
  // Pairs of setting and expected mask. Settings 1 to 3 add the bits 8, 2 and 1 in turn; 0 and the
  // values outside that range give 0.
  const int want[][2] = {{0, 0}, {1, 8}, {2, 10}, {3, 11}, {4, 0}, {-1, 0}};
  for (const auto& w : want) EXPECT_EQ(kivLoggingTranslateLevel(w[0]), w[1]) << w[0];
  EXPECT_EQ(kivCommonIsPath("a/b"), 1);
  EXPECT_EQ(kivCommonIsPath("/abs"), 1);
  EXPECT_EQ(kivCommonIsPath("plain.log"), 0);
}

TEST(UserDir, HomeOrRootFollowedByKiru) {
  const char* old = getenv("HOME");
  std::string saved = old ? old : "";
  // Without HOME the directory is made under "/": remove it again when this
  // test made it.
  struct stat st;
  bool existed = stat("/.KIRU", &st) == 0;
  unsetenv("HOME");
  KivString* s = kivStringNew("x:");
  EXPECT_EQ(kivCommonGetUserDir(s), 1);
  // The call appends to the text it is given. Without HOME the base is "/", and adding "/.KIRU/"
  // to it makes the double slash.
  EXPECT_STREQ(kivStringGetStr(s), "x://.KIRU/");
  kivStringDelete(s);
  // rmdir removes only an empty directory, so contents put there by something else would survive.
  if (!existed) rmdir("/.KIRU");
  char tmpl[] = "/tmp/zel-home-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  setenv("HOME", tmpl, 1);
  s = kivStringNew(nullptr);
  kivCommonGetUserDir(s);
  EXPECT_EQ(std::string(kivStringGetStr(s)), std::string(tmpl) + "/.KIRU/");
  // The directory must exist on return, not merely be named.
  EXPECT_EQ(stat(kivStringGetStr(s), &st), 0);
  kivStringDelete(s);
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  std::string cmd = std::string("rm -rf '") + tmpl + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
