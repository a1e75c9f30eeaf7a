// Round trip through the test peer's own LZ encoder (tests/peer/zelpeer/lz.py).
#include "session/lz.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class PeerLz : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/python3")) GTEST_FAIL() << "needs /usr/bin/python3 (package python3)";
    dir_ = fs::temp_directory_path() / ("zel-lz-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int peer(const std::string& args) {
    std::string cmd = "cd '" ZEL_SOURCE_DIR "/tests/peer' && /usr/bin/python3 -m zelpeer.lz " + args;
    return std::system(cmd.c_str());
  }

  Bytes encode(const std::string& mode, const Bytes& data) {
    fs::path in = dir_ / "in.bin", out = dir_ / "out.lz";
    write_file(in, data);
    EXPECT_EQ(peer("encode " + mode + " '" + in.string() + "' '" + out.string() + "'"), 0);
    return read_file(out);
  }

  fs::path dir_;
};

// Data of the kinds the server compresses.
std::vector<std::pair<std::string, Bytes>> samples() {
  std::mt19937 rng(1234);
  std::vector<std::pair<std::string, Bytes>> s;
  Bytes random(8192);
  for (auto& b : random) b = uint8_t(rng());
  s.emplace_back("random", random);
  // Display-like: 32-bit pixels in runs of one colour, a repeated glyph row
  // pattern and a gradient, as a rectangle command stream would carry.
  Bytes display;
  for (int row = 0; row < 16; ++row) {
    for (int x = 0; x < 128; ++x) {
      uint32_t px = (x / 24) % 2 ? 0x00FFFFFF : 0x00204080u + uint32_t(row);
      if (row % 5 == 0) px = 0x00101010u * uint32_t(x % 16);
      for (int k = 0; k < 4; ++k) display.push_back(uint8_t(px >> (8 * (3 - k))));
    }
  }
  display.resize(8192);
  s.emplace_back("display", display);
  Bytes small{'q'};
  s.emplace_back("one byte", small);
  s.emplace_back("empty", Bytes{});
  Bytes runs(8192, 0);  // a long run exercises overlapping copies
  s.emplace_back("zeros", runs);
  return s;
}

TEST_F(PeerLz, RoundTripsPeerEncoderOutput) {
  for (const auto& [name, data] : samples()) {
    for (const char* mode : {"literal", "greedy"}) {
      SCOPED_TRACE(name + " " + mode);
      Bytes block = encode(mode, data);
      ASSERT_GE(block.size(), 4u);
      Bytes out(8192 + 16, 0xEE);
      int r = lz_decode(block.data(), int(block.size()), out.data(), 8192);
      ASSERT_EQ(r, int(data.size()));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
      EXPECT_EQ(out[8192], 0xEE);
      if (std::string(mode) == "literal") {
        EXPECT_LE(block.size(), 4 + 2 + data.size() * 9 / 8 + 1);  // grows by one eighth at most
      }
    }
  }
}

TEST_F(PeerLz, RejectsPeerBrokenBlocks) {
  ASSERT_EQ(peer("broken '" + dir_.string() + "'"), 0);
  std::ifstream expect(dir_ / "expect.txt");
  std::string name;
  int want = 0, seen = 0;
  while (expect >> name >> want) {
    SCOPED_TRACE(name);
    Bytes block = read_file(dir_ / (name + ".lz"));
    Bytes out(8192 + 16, 0xEE);
    EXPECT_EQ(lz_decode(block.data(), int(block.size()), out.data(), 8192), want);
    EXPECT_EQ(out[8192], 0xEE);
    ++seen;
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
