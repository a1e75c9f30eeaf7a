// Tiled JPEG frames on the delta canvas: the input is split into frames at
// each "FRAME" separator and each is decoded in turn onto the one canvas, so
// that canvas reuse and size changes are exercised too.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "codecs/jpeg/vp_jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  VpJpegState* st = new VpJpegState{};
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find("FRAME", at);
    if (end == std::string_view::npos) end = all.size();
    std::vector<uint8_t> frame(data + at, data + end);  // exact bounds for the sanitizer
    if (JpegPicture* pic = zel::vp_jpeg_decode_tiles(st, frame.data(), uint32_t(frame.size()))) {
      volatile unsigned sum = 0;
      for (int i = 0; i < pic->luma_stride * pic->luma_rows; i++) sum += pic->plane_y[i];
      vp_jpeg_picture_free(pic);
    }
    at = end + 5;
  }
  jpeg_decode_free(st->decoder);
  vp_jpeg_picture_free(st->canvas);
  delete st;
  return 0;
}
