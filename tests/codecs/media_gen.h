// Test streams made at test time by the encoders of the codec tests (ffmpeg,
// cjpeg, mpeg2enc) in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel::test {

// A temporary folder removed at the end of the test program.
inline const std::string& media_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/zel-media-XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string s = d ? d : "/tmp";
    static std::string keep;
    keep = s;
    std::atexit([] { std::system(("rm -rf '" + keep + "'").c_str()); });
    return s;
  }();
  return dir;
}

// Whether a tool is installed; tests that need it fail naming its package.
inline bool have_tool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command quietly; true when it succeeded.
inline bool run_cmd(const std::string& cmd) {
  const int rc = std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
  return rc == 0;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace zel::test

#define ZEL_REQUIRE_TOOL(tool, package) \
  ASSERT_TRUE(zel::test::have_tool(tool)) << tool << " is missing: install the Debian package " package
