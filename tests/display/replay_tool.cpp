// zel_display_replay: feeds a file of downstream display commands through
// the command parser as the render thread does and dumps the frame buffer,
// the display events, the upstream replies and the hand-offs to other parts.
//
// usage: zel_display_replay [--size WxH] [--offscreen] [--background FILE]
//                           [--flags N] [--chunk BYTES] STREAM OUT_PREFIX
//
// Writes OUT_PREFIX.frame (allocated rows of little-endian 0xAARRGGBB
// pixels) and OUT_PREFIX.txt (results, events, replies and calls). Without
// --size the stream must make its own frame buffer (N_SET_DISPLAY).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "display/replay_core.h"

namespace {

std::vector<uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage() {
  std::fprintf(stderr,
               "usage: zel_display_replay [--size WxH] [--offscreen] [--background FILE] "
               "[--flags N] [--chunk BYTES] STREAM OUT_PREFIX\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int width = 0, height = 0, flags = 0;
  bool offscreen = false;
  size_t chunk = 0;
  const char* background = nullptr;
  std::vector<const char*> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return usage();
    } else if (a == "--offscreen") {
      offscreen = true;
    } else if (a == "--background" && i + 1 < argc) {
      background = argv[++i];
    } else if (a == "--flags" && i + 1 < argc) {
      flags = std::atoi(argv[++i]);
    } else if (a == "--chunk" && i + 1 < argc) {
      chunk = size_t(std::atol(argv[++i]));
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (rest.size() != 2) return usage();

  zel::test::Harness h;
  h.outside.flags = flags;
  if (width > 0 && height > 0) {
    std::vector<uint32_t> pixels;
    if (background) {
      const auto bytes = read_file(background);
      pixels.resize(bytes.size() / 4);
      std::memcpy(pixels.data(), bytes.data(), pixels.size() * 4);
    }
    h.make_frame(width, height, offscreen, pixels);
  }
  const auto stream = read_file(rest[0]);
  const auto results = h.feed(stream, chunk);
  const auto events = h.take_events();

  const std::string prefix = rest[1];
  const auto frame = h.frame();
  {
    std::ofstream out(prefix + ".frame", std::ios::binary);
    out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size() * 4));
  }
  std::ofstream txt(prefix + ".txt");
  txt << "frame " << h.width() << " " << h.height() << " " << h.rows() << "\n";
  for (int r : results) txt << "result " << r << "\n";
  for (const auto& e : events)
    txt << "event " << e.type << " x=" << e.x << " y=" << e.y << " w=" << e.width << " h=" << e.height
        << " id=" << e.pixbufId << " dest=" << e.destX << "," << e.destY << "," << e.destWidth << ","
        << e.destHeight << "\n";
  for (const auto& r : h.outside.replies) txt << "reply " << zel::test::hex(r) << "\n";
  for (const auto& c : h.outside.calls) txt << "call " << c << "\n";
  return 0;
}
