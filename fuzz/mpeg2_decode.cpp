// The MPEG-2 decoder over arbitrary elementary streams: the input is cut
// into blocks at each "BLOCK" separator (as the player hands data blocks)
// and decoded through decoding runs until it is used up.
//
// Inputs whose sequence headers announce pictures above kMaxArea samples are
// passed over: the decoder's paths do not depend on the size beyond that,
// while zeroing and filling pictures of up to 4096 x 4096 samples made such
// inputs thousands of times slower than the rest.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "codecs/mpeg2/mpeg2.h"

namespace {

constexpr uint64_t kMaxArea = 1u << 19;  // 1024 x 512

volatile unsigned sink;

// The largest picture area the stream's sequence headers (with the size
// bits of any sequence extension) could announce, over the pieces joined.
uint64_t largest_area(const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<uint8_t> s;
  for (const auto& b : blocks) s.insert(s.end(), b.begin(), b.end());
  uint32_t w = 0, h = 0, wx = 0, hx = 0;
  for (size_t i = 0; i + 7 <= s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    if (s[i + 3] == 0xB3) {
      w = std::max<uint32_t>(w, uint32_t(s[i + 4]) << 4 | s[i + 5] >> 4);
      h = std::max<uint32_t>(h, uint32_t(s[i + 5] & 0x0F) << 8 | s[i + 6]);
    } else if (s[i + 3] == 0xB5 && s[i + 4] >> 4 == 1) {
      // sequence extension: horizontal and vertical size extensions (2 bits each)
      wx |= uint32_t(s[i + 5] & 0x01) << 1 | s[i + 6] >> 7;
      hx |= uint32_t(s[i + 6] >> 5) & 0x03;
    }
  }
  return uint64_t(w | wx << 12) * uint64_t(h | hx << 12);
}

struct Feed {
  std::vector<std::vector<uint8_t>> blocks;
  size_t next = 0;
  std::vector<uint8_t> buf;
  static const uint8_t* input(void* o, int* len) {
    auto* f = static_cast<Feed*>(o);
    if (f->next >= f->blocks.size()) {
      *len = 0;
      return nullptr;
    }
    const auto& b = f->blocks[f->next++];
    f->buf.assign(b.size() + 16, 0);
    if (!b.empty()) std::memcpy(f->buf.data(), b.data(), b.size());
    *len = int(b.size());
    return f->buf.data();
  }
  static void output(void*, Mpeg2Decoder* d, const mpvd_frame* fr, int) {
    // Every sample of the shown area is readable.
    unsigned sum = 0;
    for (int y = 0; y < d->vertical_size; y++) sum += fr->y[size_t(y) * d->coded_width + d->horizontal_size - 1];
    sink = sum;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Feed feed;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find("BLOCK", at);
    if (end == std::string_view::npos) end = all.size();
    feed.blocks.emplace_back(data + at, data + end);
    at = end + 5;
  }
  if (largest_area(feed.blocks) > kMaxArea) return 0;
  Mpeg2Decoder* d = new Mpeg2Decoder{};
  d->opaque = &feed;
  d->input = Feed::input;
  d->output = Feed::output;
  int frames = 0;
  for (int runs = 0; feed.next < feed.blocks.size() && runs < 64; runs++) mpvd_decode_bitstream(d, &frames);
  mpvd_pool_destroy(d->frame_pool);
  mpvd_pool_destroy(d->copy_pool);
  delete d;
  return 0;
}
