// Pixel-cache data: two bytes of rectangle width, then the coded bytes,
// decoded into a buffer of exactly the work buffer's size, and again by the
// plain reference decoder from the same colour map: the same result, pixels
// and map.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/wire.h"
#include "display/pixcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static std::vector<uint32_t> out(zel::kLcWorkPixels), ref(zel::kLcWorkPixels);
  const uint32_t width = zel::load_be16(data);
  uint32_t* map = zel::pix_colour_map();
  std::vector<uint32_t> before(map, map + 256);
  const auto r = zel::pix_decode_into(data + 2, size - 2, out.data(), out.size(), width);
  if (r.pixels > out.size()) __builtin_trap();
  std::vector<uint32_t> after(map, map + 256);
  std::copy(before.begin(), before.end(), map);
  const auto p = zel::pix_decode_plain(data + 2, size - 2, ref.data(), ref.size(), width);
  if (p.ok != r.ok || p.pixels != r.pixels) __builtin_trap();
  if (!std::equal(out.begin(), out.begin() + long(r.pixels), ref.begin())) __builtin_trap();
  if (!std::equal(after.begin(), after.end(), map)) __builtin_trap();
  return 0;
}
