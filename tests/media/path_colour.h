// The display path's colour for one sample triple: the integer form of
// full-range BT.601 that the YUV converter uses (chroma weights 3/2, 3/8 and
// 3/4); the converter for a horizontal chroma factor of 2 rounds blue and
// red down.
#pragma once

#include <cstdint>

namespace zeltest {

inline uint32_t path_colour(int Y, int U, int V, bool half_width = false) {
  auto clamp = [](int c) { return uint32_t(c < 0 ? 0 : c > 255 ? 255 : c); };
  int up = half_width ? 0 : 1;
  int b = (2 * Y + 3 * U - 384 + up) >> 1;
  int r = (2 * Y + 3 * V - 384 + up) >> 1;
  int g = (8 * Y - (3 * U - 384) - 2 * (3 * V - 384)) >> 3;
  return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

}  // namespace zeltest
