// The single-instance lock on the profile file, held and tested across
// processes with util-linux's flock.
#include "base/common.h"

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "client/client.h"
#include "client/settings.h"

extern char** environ;

namespace {

class ProfileLock : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("command -v flock >/dev/null"), 0) << "flock missing (package util-linux)";
    char tmpl[] = "/tmp/zel-lock.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/profile";
    ctx_.settings = kivSettingsNew();
    kivSettingsSetName(ctx_.settings, path_.c_str());  // a name with '/' is the path itself
  }
  void TearDown() override {
    if (holder_ > 0) release();
    kivSettingsDelete(ctx_.settings);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }

  // Another process takes the lock and holds it until release(): a shell
  // opens the profile, has flock lock that descriptor and becomes a sleep
  // that keeps it, so one process holds the lock and ends with it.
  void hold_elsewhere() {
    std::string script = "exec 9<>'" + path_ + "' && flock -x 9 && exec sleep 60 >/dev/null 2>&1";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    ASSERT_EQ(posix_spawnp(&holder_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(wait_until_held(true)) << "flock never took the profile";
  }
  void release() {
    kill(holder_, SIGKILL);
    int status;
    waitpid(holder_, &status, 0);
    holder_ = -1;
    // (flock itself may live a moment longer than the lock's last holder.)
    ASSERT_TRUE(wait_until_held(false)) << "the profile stayed locked";
  }
  // Probes the lock from a descriptor of its own until it is (or is not) held
  // by someone else.
  bool wait_until_held(bool held) {
    for (int i = 0; i < 5000; ++i) {
      int fd = open(path_.c_str(), O_RDONLY);
      if (fd >= 0) {
        bool now = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        if (now == held) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Exit status of `flock -n <profile> true` in another process.
  int try_elsewhere() {
    std::string cmd = "flock -n '" + path_ + "' true";
    return WEXITSTATUS(system(cmd.c_str()));
  }
  std::string contents() {
    std::ifstream f(path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_, path_;
  KivCtx ctx_{};
  pid_t holder_ = -1;
};

}  // namespace

TEST_F(ProfileLock, AnotherProcessHoldingTheProfileMeansAnotherInstance) {
  hold_elsewhere();
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(&ctx_), -1);
  release();
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(&ctx_), 0);
  // Now this process holds it, for good: others are refused, and so is a
  // second check here, which opens a second descriptor.
  EXPECT_EQ(try_elsewhere(), 1);
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(&ctx_), -1);
  EXPECT_EQ(try_elsewhere(), 1);
}

TEST_F(ProfileLock, AMissingProfileIsCreatedAndAnExistingOneKeptWhole) {
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(&ctx_), 0);
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  std::string other = dir_ + "/kept";
  {
    std::ofstream f(other);
    f << "[WEFT]\nDSAKey=c2VlZA\nMTU=600\n";
  }
  kivSettingsSetName(ctx_.settings, other.c_str());
  path_ = other;
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(&ctx_), 0);
  EXPECT_EQ(contents(), "[WEFT]\nDSAKey=c2VlZA\nMTU=600\n");
}

TEST_F(ProfileLock, AProfileThatCannotBeOpenedIsNotAnotherInstance) {
  std::string missing_dir = dir_ + "/no/such/dir/profile";
  kivSettingsSetName(ctx_.settings, missing_dir.c_str());
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(&ctx_), 0);
  EXPECT_EQ(kivCommonExitIfAlreadyRunning(nullptr), 0);
}
