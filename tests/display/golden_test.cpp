// Golden images: every drawing opcode, parsed by the library onto a
// prefilled frame with odd sizes and an off-screen area, must give the same
// bytes (alpha and off-screen rows included) as the reference renderer
// written apart from the library in Python with numpy (reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "display/commands.h"
#include "display/replay_core.h"

namespace zel {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

struct FrameSpec {
  int width, height;
  bool offscreen;
  int rows() const { return offscreen ? 2 * height : height; }
};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int in(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return in(0, 99) < percent; }
  // A colour with four different bytes, so a swapped byte shows.
  uint32_t colour() {
    for (;;) {
      const uint32_t c = uint32_t(rng_());
      const uint8_t b[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
      if (b[0] != b[1] && b[0] != b[2] && b[0] != b[3] && b[1] != b[2] && b[1] != b[3] && b[2] != b[3])
        return c;
    }
  }
  Bytes bytes(size_t n) {
    Bytes b(n);
    for (auto& v : b) v = uint8_t(rng_());
    return b;
  }

 private:
  std::mt19937 rng_;
};

std::vector<uint32_t> background(const FrameSpec& f, uint32_t seed) {
  Gen g(seed);
  std::vector<uint32_t> px(size_t(f.width) * size_t(f.rows()));
  for (auto& p : px) p = g.colour();
  return px;
}

// Runs reference.py on the background and stream; the expected frame.
std::vector<uint32_t> reference(const FrameSpec& f, const std::vector<uint32_t>& bg, const Bytes& stream) {
  const fs::path dir = fs::temp_directory_path() / ("zel-golden-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path bgf = dir / "bg.raw", sf = dir / "stream.bin", out = dir / "out.raw";
  {
    std::ofstream(bgf, std::ios::binary).write(reinterpret_cast<const char*>(bg.data()), std::streamsize(bg.size() * 4));
    std::ofstream(sf, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
  }
  const std::string cmd = "/usr/bin/python3 " ZEL_SOURCE_DIR "/tests/display/reference.py " + std::to_string(f.width) + " " +
                          std::to_string(f.height) + " " + std::to_string(f.rows()) + " " + bgf.string() + " " +
                          sf.string() + " " + out.string();
  const int rc = std::system(cmd.c_str());
  std::vector<uint32_t> px;
  if (rc == 0) {
    std::ifstream in(out, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    px.resize(b.size() / 4);
    std::memcpy(px.data(), b.data(), px.size() * 4);
  }
  fs::remove_all(dir);
  return px;
}

bool reference_available() {
  return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
}

// Parses the stream (in datagrams of `chunk` bytes) and compares with the
// reference, naming the first differing pixel.
void expect_golden(const FrameSpec& f, const Bytes& stream, uint32_t seed, size_t chunk = 0) {
  ASSERT_TRUE(reference_available()) << "the reference renderer needs python3 and python3-numpy";
  const auto bg = background(f, seed);
  test::Harness h;
  h.make_frame(f.width, f.height, f.offscreen, bg);
  const auto results = h.feed(stream, chunk);
  for (int r : results) ASSERT_GT(r, 0);
  const auto got = h.frame();
  const auto want = reference(f, bg, stream);
  ASSERT_EQ(want.size(), got.size()) << "reference run failed";
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "pixel (" << i % size_t(f.width) << ", " << i / size_t(f.width) << "): got " << std::hex
                    << got[i] << " want " << want[i];
      return;
    }
  }
}

// A rectangle mostly inside the frame, sometimes over its edges.
void rect(Gen& g, const FrameSpec& f, int& x, int& y, int& w, int& h, int max_w, int max_h) {
  w = g.in(0, max_w);
  h = g.in(0, max_h);
  x = g.chance(15) ? g.in(std::max(0, f.width - w), f.width + 2) : g.in(0, std::max(0, f.width - w));
  y = g.chance(15) ? g.in(std::max(0, f.height - h), f.rows() + 2) : g.in(0, std::max(0, f.height - h));
}

Bytes span_list(Gen& g) {
  Bytes l;
  const int entries = g.in(0, 12);
  for (int i = 0; i < entries; ++i) {
    switch (g.in(0, 5)) {
      case 0:  // absolute span, flags
        l.insert(l.end(), {0x0F, uint8_t(g.in(0, 7)), uint8_t(g.in(0, 25)), uint8_t(g.in(0, 15)),
                           uint8_t(g.in(0, 8)), uint8_t(g.in(0, 5))});
        break;
      case 1:  // short form
        l.push_back(uint8_t(0x60 | (g.chance(50) ? 0x10 : 0) | g.in(0, 3)));
        break;
      case 2:  // one-byte count with dx, dy
        l.insert(l.end(), {0x8C, uint8_t(g.in(0, 4)), uint8_t(g.in(-3, 3)), uint8_t(g.in(-3, 3))});
        break;
      case 3:  // R = 1, all deltas
        l.insert(l.end(), {0x4F, uint8_t(g.in(-2, 2)), uint8_t(g.in(-2, 2)), uint8_t(g.in(-1, 1)), uint8_t(g.in(-1, 1))});
        break;
      case 4:  // two-byte count, wide deltas (negative count: redraw)
        l.insert(l.end(), {0xEA, uint8_t(g.chance(20) ? 0x80 : 0), uint8_t(g.in(0, 3)), 0, uint8_t(g.in(0, 2)),
                           0, uint8_t(g.in(0, 1))});
        break;
      default: {  // anything
        const Bytes b = g.bytes(size_t(g.in(1, 4)));
        l.insert(l.end(), b.begin(), b.end());
      }
    }
  }
  if (g.chance(50)) l.push_back(0);
  return l;
}

using Maker = std::function<Bytes(Gen&, const FrameSpec&, uint32_t seq)>;

struct OpCase {
  const char* name;
  Maker make;
};

const OpCase kCases[] = {
    {"N_SET32", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       do rect(g, f, x, y, w, h, 29, 17); while (w * h < 1 || w * h > 512);
       std::vector<uint32_t> px(size_t(w * h));
       for (auto& p : px) p = g.colour();
       return test::set32(seq, x, y, w, h, px);
     }},
    {"N_SET24", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       do rect(g, f, x, y, w, h, 31, 15); while (w * h < 1 || (3 * w + 3) / 4 * 4 * h > 1536);
       return test::set24(seq, x, y, w, h, g.bytes(size_t((3 * w + 3) / 4 * 4 * h)));
     }},
    {"N_FILL", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       rect(g, f, x, y, w, h, f.width, f.height);
       return test::fill(seq, x, y, w, h, g.colour());
     }},
    {"N_ROPFILL", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       rect(g, f, x, y, w, h, f.width, f.height);
       uint32_t c = g.colour();
       if (g.chance(30)) c &= 0xFF000000;  // colour 0: the six inexact operations are exact
       c = (c & 0xF0FFFFFF) | uint32_t(g.in(0, 15)) << 24;
       return test::fill(seq, x, y, w, h, c, true);
     }},
    {"N_COPY", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       rect(g, f, x, y, w, h, f.width / 2, f.height / 2);
       int sx = std::clamp(x + g.in(-4, 4), 0, f.width), sy = std::clamp(y + g.in(-4, 4), 0, f.height);
       if (g.chance(10)) sx = f.width - w + 1;
       return test::copy(seq, x, y, w, h, sx, sy);
     }},
    {"N_GLYPH", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       do rect(g, f, x, y, w, h, 40, 20); while ((w + 7) / 8 * h > 516);
       return test::glyph(seq, x, y, w, h, g.colour(), g.bytes(size_t((w + 7) / 8 * h)));
     }},
    {"N_BILEVEL", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       int x, y, w, h;
       do rect(g, f, x, y, w, h, 40, 20); while ((w + 7) / 8 * h > 512);
       return test::bilevel(seq, x, y, w, h, g.colour(), g.colour(), g.bytes(size_t((w + 7) / 8 * h)));
     }},
    {"N_SPANS", [](Gen& g, const FrameSpec&, uint32_t seq) {
       return test::spans(seq, 0, 0, 5, 5, g.colour(), span_list(g));
     }},
    {"N_ROPSPAN", [](Gen& g, const FrameSpec&, uint32_t seq) {
       uint32_t c = g.colour();
       if (g.chance(30)) c &= 0xFF000000;
       c = (c & 0xF0FFFFFF) | uint32_t(g.in(0, 15)) << 24;
       return test::spans(seq, 0, 0, 5, 5, c, span_list(g), true);
     }},
    {"N_LINESEGS", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       std::vector<test::Seg> segs(size_t(g.in(0, 6)));
       for (auto& s : segs) {
         s = {g.in(0, f.width), g.in(0, f.height), g.in(0, f.width), g.in(0, f.height)};
         if (g.chance(5)) s.x2 = f.width + 1;
       }
       return test::linesegs(seq, g.in(0, f.width - 1), g.in(0, f.height - 1), g.colour(), segs);
     }},
    {"N_ROPLINE", [](Gen& g, const FrameSpec& f, uint32_t seq) {
       std::vector<test::Seg> segs(size_t(g.in(0, 6)));
       for (auto& s : segs) s = {g.in(0, f.width), g.in(0, f.height), g.in(0, f.width), g.in(0, f.height)};
       uint32_t c = g.colour();
       if (g.chance(30)) c &= 0xFF000000;
       c = (c & 0xF0FFFFFF) | uint32_t(g.in(0, 15)) << 24;
       return test::linesegs(seq, 0, 0, c, segs, true);
     }},
};

const FrameSpec kFrames[] = {{37, 23, true}, {13, 9, false}, {64, 5, true}};

TEST(Golden, EveryDrawingOpcodeMatchesTheReference) {
  uint32_t seed = 1;
  for (const OpCase& c : kCases) {
    for (const FrameSpec& f : kFrames) {
      SCOPED_TRACE(::testing::Message() << c.name << " on " << f.width << "x" << f.height
                                        << (f.offscreen ? " with off-screen rows" : ""));
      Gen g(seed);
      Bytes stream;
      for (uint32_t i = 0; i < 40; ++i) {
        const Bytes cmd = c.make(g, f, i + 1);
        stream.insert(stream.end(), cmd.begin(), cmd.end());
      }
      expect_golden(f, stream, seed++);
    }
  }
}

TEST(Golden, MixedStreamInDatagramsMatchesTheReference) {
  const FrameSpec f{41, 19, true};
  Gen g(99);
  Bytes stream;
  for (uint32_t i = 0; i < 300; ++i) {
    const OpCase& c = kCases[size_t(g.in(0, int(std::size(kCases)) - 1))];
    const Bytes cmd = c.make(g, f, i + 1);
    stream.insert(stream.end(), cmd.begin(), cmd.end());
  }
  expect_golden(f, stream, 5, 0);
  expect_golden(f, stream, 5, 100);  // cut into datagrams of 100 bytes
}

}  // namespace
}  // namespace zel
