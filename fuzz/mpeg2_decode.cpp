// The MPEG-2 decoder over arbitrary elementary streams: the input is cut
// into blocks at each "BLOCK" separator (as the player hands data blocks)
// and decoded through decoding runs until it is used up.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "codecs/mpeg2/mpeg2.h"

namespace {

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
    volatile unsigned sum = 0;
    for (int y = 0; y < d->vertical_size; y++) sum += fr->y[size_t(y) * d->coded_width + d->horizontal_size - 1];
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
