// The VC-1 stream reader, kit and run loop over arbitrary blocks (see
// block_feed.h), with a flush before every piece that starts with "FLUSH".
//
// Inputs announcing pictures the decoder would take but larger than
// kMaxArea samples are passed over (sizes the kit refuses still reach it): the
// kit's libavcodec context, the picture pool and every decoded picture grow
// with the area, which made such inputs hundreds of times slower than the
// rest. The picture pool's size steps for areas above 204,800 samples are
// left to the unit tests: inputs that large took up to seconds each.
#include <algorithm>
#include <string_view>
#include <vector>

#include "block_feed.h"
#include "media/vp_vc1.h"

namespace {

constexpr uint64_t kMaxArea = 1u << 16;  // 256 x 256
constexpr uint32_t kMaxSide = 4096;      // the kit refuses larger sides

bool too_large(uint32_t w, uint32_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && uint64_t(w) * h > kMaxArea;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// MSB-first reader; reads past the end give zeros and set `over`.
struct Bits {
  const uint8_t* p;
  size_t n, pos = 0;
  bool over = false;
  uint32_t get(int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; ++i, ++pos) {
      if (pos >= 8 * n) over = true;
      v = v << 1 | (over ? 0 : (p[pos >> 3] >> (7 - (pos & 7))) & 1);
    }
    return v;
  }
};

// The sizes of an RCV file header at the start of the first piece; of every
// advanced-profile sequence header in the pieces joined; and of every entry
// point that carries a coded size, read with the hypothetical reference
// decoder parameters of the sequence header before it. The kit refuses an
// entry point above its sequence's largest size; this check keeps the area
// cap where the kit has not seen that sequence header (its units reordered).
bool announces_large_picture(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t first = std::min(all.find("BLOCK"), size);
  if (first >= 8 && (data[3] & 0xBF) == 0x85) {
    const uint64_t at = 8 + uint64_t(le32(data + 4));
    if (at + 8 <= first && too_large(le32(data + at + 4), le32(data + at))) return true;
  }
  std::vector<uint8_t> s;
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find("BLOCK", at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(at, end - at);
    if (piece.substr(0, 5) == "FLUSH") piece.remove_prefix(5);
    s.insert(s.end(), piece.begin(), piece.end());
    at = end + 5;
  }
  bool hrd = false;
  uint32_t buckets = 0;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    Bits b{s.data() + i + 4, s.size() - i - 4};
    if (s[i + 3] == 0x0F) {
      if (b.get(2) != 3) continue;
      b.get(3 + 2 + 3 + 5 + 1);  // level, colour difference, frame rate, bit rate, post-processing
      const uint32_t mw = b.get(12), mh = b.get(12);
      if (too_large(2 * (mw + 1), 2 * (mh + 1))) return true;
      b.get(6);  // pulldown, interlace, frame counter, interpolation, reserved, progressive segmented
      if (b.get(1)) {  // display extension
        b.get(14 + 14);
        if (b.get(1) && b.get(4) == 15) b.get(16);  // aspect ratio
        if (b.get(1)) b.get(b.get(1) ? 16 : 12);     // frame rate
        if (b.get(1)) b.get(24);                     // colour format
      }
      hrd = b.get(1);
      buckets = hrd ? b.get(5) : 0;
    } else if (s[i + 3] == 0x0E) {
      b.get(13);  // broken link ... quantizer
      if (hrd) b.get(8 * int(buckets));
      if (b.get(1)) {  // coded size
        const uint32_t w = b.get(12), h = b.get(12);
        if (!b.over && uint64_t(2 * (w + 1)) * (2 * (h + 1)) > kMaxArea) return true;
      }
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18) || announces_large_picture(data, size)) return 0;
  return zelfuzz::feed_blocks(VP_TYPE_VC1, &vp_vc1_funcs, data, size,
                              {.maxInput = 1u << 18, .flushes = true, .tsStep = 40});
}
