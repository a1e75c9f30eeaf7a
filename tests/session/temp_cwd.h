// A working directory of the test's own (the DHCP helper is looked for in
// the working directory), removed with everything in it at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

class TempCwd {
 public:
  TempCwd() {
    char tmpl[] = "/tmp/zel-cwd-XXXXXX";
    if (!mkdtemp(tmpl)) {
      ADD_FAILURE() << "mkdtemp";
      return;
    }
    dir_ = tmpl;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(dir_.c_str()) != 0) ADD_FAILURE() << "chdir";
    old_ = cwd;
  }
  ~TempCwd() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    if (!dir_.empty() && std::system(("rm -rf " + dir_).c_str()) != 0) ADD_FAILURE() << "rm " << dir_;
  }
  const std::string& dir() const { return dir_; }
  // Copies the test's DHCP helper script into the folder.
  void add_helper() const {
    ASSERT_EQ(std::system(("cp " + std::string(ZEL_SOURCE_DIR) + "/tests/session/dhcp-app " + dir_).c_str()), 0);
  }

 private:
  std::string dir_, old_;
};
