// N_YUV commands drawn into a small frame buffer through the drawing path:
// direct, unscaled for a front end that scales, and through the side buffer
// and the scaler; the one-pass scaled drawing (each kernel set) must give
// the side buffer and scaler's pixels.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "display/yuv.h"

namespace {

struct Side {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  static zel::PixelSurface get(void* ctx, int w, int h) {
    auto* s = static_cast<Side*>(ctx);
    if (uint64_t(w) * uint64_t(h) > (uint64_t(1) << 22)) return {};
    if (s->w < w || s->h < h) {
      s->px.assign(size_t(w) * h, 0);
      s->w = w;
      s->h = h;
    }
    return {s->px.data(), s->w, s->h, size_t(s->w)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Side side;
  static std::vector<uint32_t> frame(size_t(200) * 120);
  const zel::PixelSurface fs{frame.data(), 190, 120, 200};
  const zel::YuvCommand c = zel::yuv_parse_command(data, size);
  if (c.status != zel::YuvCommand::Ok) return 0;
  static std::vector<uint32_t> other(frame.size());
  const zel::PixelSurface os{other.data(), 190, 120, 200};
  for (bool frontEndScales : {false, true}) {
    zel::PixelSurface used;
    const auto how = zel::yuv_draw(c.planes, c.conv, fs, c.x, c.y, c.width, c.height, frontEndScales, Side::get, &side, &used);
    if (how != zel::YuvDrawn::SideBuffer) continue;
    if (!zel::yuv_scale_side(used, fs, c.x, c.y, c.planes.width, c.planes.height, c.width, c.height)) continue;
    for (auto k : {zel::YuvKernels::Plain, zel::YuvKernels::Sse2, zel::YuvKernels::Avx2}) {
      if (!zel::yuv_kernels_available(k)) continue;
      other = frame;
      for (int r = 0; r < c.height; ++r)  // the destination spoilt: all of it must be drawn again
        for (int x = 0; x < c.width; ++x) other[size_t(c.y + r) * 200 + size_t(c.x + x)] ^= 0x5A5A5A5A;
      if (!zel::yuv_scale_picture(c.planes, c.conv, os, c.x, c.y, c.width, c.height, k) || other != frame) std::abort();
    }
  }
  return 0;
}
