// Pixel-cache data: two bytes of rectangle width, then the coded bytes,
// decoded into a buffer of exactly the work buffer's size.
#include <cstdint>
#include <vector>

#include "base/wire.h"
#include "display/pixcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static std::vector<uint32_t> out(zel::kLcWorkPixels);
  const uint32_t width = zel::load_be16(data);
  const auto r = zel::pix_decode_into(data + 2, size - 2, out.data(), out.size(), width);
  if (r.pixels > out.size()) __builtin_trap();
  return 0;
}
