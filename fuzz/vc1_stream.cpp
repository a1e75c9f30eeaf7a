// The VC-1 stream reader, kit and run loop over arbitrary blocks (see
// block_feed.h), with a flush before every piece that starts with "FLUSH".
//
// Inputs announcing pictures the decoder would take but larger than
// kMaxArea samples are passed over (sizes it refuses still reach it): the
// kit's libavcodec context, the picture pool and every decoded picture grow
// with the area, which made such inputs hundreds of times slower than the
// rest without reaching other paths.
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

// The sizes of an RCV file header at the start of the first piece, and of
// every advanced-profile sequence header in the pieces joined.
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
  for (size_t i = 0; i + 10 <= s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1 || s[i + 3] != 0x0F || s[i + 4] >> 6 != 3) continue;
    // profile 2, level 3, colour difference 2, frame rate 3, bit rate 5, post-processing 1, then 12 + 12 bits
    const uint64_t v = uint64_t(s[i + 4]) << 32 | uint64_t(s[i + 5]) << 24 | uint64_t(s[i + 6]) << 16 |
                       uint64_t(s[i + 7]) << 8 | s[i + 8];
    const uint32_t mw = uint32_t(v >> 12) & 0xFFF, mh = uint32_t(v) & 0xFFF;
    if (too_large(2 * (mw + 1), 2 * (mh + 1))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 18) || announces_large_picture(data, size)) return 0;
  return zelfuzz::feed_blocks(VP_TYPE_VC1, &vp_vc1_funcs, data, size,
                              {.maxInput = 1u << 18, .flushes = true, .tsStep = 40});
}
