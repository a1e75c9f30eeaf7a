// Wavelet pictures: width and height as two 16-bit fields, then the picture,
// decoded into a buffer of exactly width x height pixels.
#include <cstdint>
#include <vector>

#include "base/wire.h"
#include "display/wavelet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t w = zel::load_be16(data), h = zel::load_be16(data + 2);
  if (uint64_t(w) * h > 65536 || w == 0 || h == 0) return 0;
  std::vector<uint32_t> out(size_t(w) * h);
  const size_t n = zel::dwt_decode_into(data + 4, size - 4, w, h, out.data(), out.size());
  if (n != 0 && n != out.size()) __builtin_trap();
  return 0;
}
