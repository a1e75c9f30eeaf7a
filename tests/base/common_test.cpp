/*
 * Checks the client description texts, the two socket option helpers and the secure settings calls
 * against what the host itself reports. Expected values come from shell tools, fcntl and
 * getsockopt, so a helper is compared with the system and not with a copy of its own logic. Text
 * owns the strings that the library appends to. The table test feeds fixed figures to
 * zel::client_hw_texts, which covers cases a real host would not show.
 */
#include "base/common.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The first line a shell command prints.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  // Without a newline the text is kept whole, and a command that could not be started gives an
  // empty string.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

// Owns one KivString for a test's scope. A copy would delete the same string twice, so declare it
// in place and pass s on.
struct Text {
  KivString* s = kivStringNew(nullptr);
  ~Text() { kivStringDelete(s); }
  std::string str() const { return kivStringGetStr(s); }
};

}  // namespace

TEST(ClientDescription, MatchesWhatTheSystemToolsReport) {
  Text os, version, hw, mem;
  // The bracket must survive in front of the result, which shows that the text is appended and not
  // replaced.
  kivStringAppend(os.s, "[");
  EXPECT_EQ(kivCommonGetClientOS(os.s, version.s), 1);
  EXPECT_EQ(os.str(), "[" + run("uname -s") + " " + run("uname -r"));
  EXPECT_EQ(version.str(), run("uname -v"));

  EXPECT_EQ(kivCommonGetClientHW(hw.s, mem.s), 1);
  // A user-mode emulator (the 32-bit build's tests on a host that cannot run
  // them itself) reports its own machine and its own idea of the memory.
  utsname self{};
  if (uname(&self) == 0 && self.machine != run("uname -m"))
    GTEST_SKIP() << "running under an emulator that reports the machine as " << self.machine;
  EXPECT_EQ(hw.str(), run("uname -m") + " Logical Processors:" + run("getconf _NPROCESSORS_ONLN"));
  unsigned long long pages = std::stoull(run("getconf _PHYS_PAGES"));
  unsigned long long page = std::stoull(run("getconf PAGESIZE"));
  EXPECT_EQ(mem.str(), "Physical Memory:" + std::to_string(pages * page / 1048576) + " MB");
}

TEST(ClientDescription, UnknownFiguresAndLargeMemories) {
  // 8192 MB comes from 2097152 pages * 4096 bytes / 1048576. The second row reaches 2^40 bytes,
  // which 32-bit arithmetic would lose. A null machine or a -1 figure turns into Unknown and makes
  // the result 0, while the known figures are still written.
  struct {
    const char* machine;
    long cpus, pages, page_size;
    const char* hw;
    const char* mem;
    int result;
  } cases[] = {
      {"x86_64", 4, 2097152, 4096, "x86_64 Logical Processors:4", "Physical Memory:8192 MB", 1},
      {"x86_64", 64, 16777216, 65536, "x86_64 Logical Processors:64", "Physical Memory:1048576 MB", 1},
      {"i686", -1, 262144, 4096, "i686 Logical Processors:Unknown", "Physical Memory:1024 MB", 0},
      {nullptr, 2, 262144, 4096, "Unknown Logical Processors:2", "Physical Memory:1024 MB", 0},
      {"i686", 2, -1, 4096, "i686 Logical Processors:2", "Physical Memory:Unknown", 0},
      {"i686", 2, 262144, -1, "i686 Logical Processors:2", "Physical Memory:Unknown", 0},
  };
  for (auto& c : cases) {
    Text hw, mem;
    EXPECT_EQ(zel::client_hw_texts(c.machine, c.cpus, c.pages, c.page_size, hw.s, mem.s), c.result);
    EXPECT_EQ(hw.str(), c.hw);
    EXPECT_EQ(mem.str(), c.mem);
  }
}

TEST(Sockets, NonblockingTogglesOnlyItsOwnFlag) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // O_ASYNC stands for an unrelated flag: a helper that wrote O_NONBLOCK alone, without reading
  // the current flags first, would clear it.
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC), 0);
  int before = fcntl(fd, F_GETFL);
  ASSERT_TRUE(before & O_NONBLOCK);
  EXPECT_EQ(kivCommonSetNonblocking(fd, 0), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL), before & ~O_NONBLOCK);
  EXPECT_EQ(kivCommonSetNonblocking(fd, 1), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL), before);
  close(fd);
  EXPECT_EQ(kivCommonSetNonblocking(fd, 1), -1);
}

TEST(Sockets, ReceiveTimeoutEndsABlockingReceive) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kivCommonSetSockTimeout(fd, 0, 100), 0);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 100000);
  char b;
  // Nothing sends to this socket, so without the timeout the receive would block forever.
  EXPECT_EQ(recv(fd, &b, 1, 0), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  EXPECT_EQ(kivCommonSetSockTimeout(fd, 2, 500), 0);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  close(fd);
  EXPECT_EQ(kivCommonSetSockTimeout(fd, 0, 100), -1);
}

TEST(SecureSettings, WithoutAKeyringBothReportFailure) {
  // No session bus to reach: the keyring cannot answer.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zel-no-bus", 1);
  Text out;
  // The earlier text shows that a failed load leaves the output as it was.
  kivStringAppend(out.s, "kept");
  EXPECT_EQ(kivCommonSaveSecureSetting("default", "DSAKey", "seed"), -1);
  EXPECT_EQ(kivCommonLoadSecureSetting("default", "DSAKey", out.s), -1);
  EXPECT_EQ(out.str(), "kept");
}
