// Tiled JPEG frames on the delta canvas: the input is split into frames at
// each "FRAME" separator and each is decoded in turn onto the one canvas, so
// that canvas reuse and size changes are exercised too.
//
// Inputs with a frame whose canvas the decoder would take but that is larger
// than kMaxArea samples are passed over (canvases it refuses still reach it):
// every frame allocates and copies a whole canvas, so canvases of up to
// 2^25 samples made such inputs thousands of times slower than the rest
// without reaching other paths.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "codecs/jpeg/vp_jpeg.h"

namespace {

constexpr int64_t kMaxArea = int64_t(1) << 16;  // 256 x 256

volatile unsigned sink;

bool canvas_too_large(std::string_view frame) {
  if (frame.size() < 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
  const int w = p[0] << 8 | p[1], h = p[2] << 8 | p[3];
  const int64_t area = int64_t(w) * h;
  const bool taken = w > 0 && h > 0 && w <= zel::kJpegCanvasMaxSide && h <= zel::kJpegCanvasMaxSide &&
                     area <= zel::kJpegCanvasMaxArea;
  return taken && area > kMaxArea;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find("FRAME", at);
    if (end == std::string_view::npos) end = all.size();
    if (canvas_too_large(all.substr(at, end - at))) return 0;
    at = end + 5;
  }
  VpJpegState* st = new VpJpegState{};
  size_t at = 0;
  while (at <= all.size()) {
    size_t end = all.find("FRAME", at);
    if (end == std::string_view::npos) end = all.size();
    std::vector<uint8_t> frame(data + at, data + end);  // exact bounds for the sanitizer
    if (JpegPicture* pic = zel::vp_jpeg_decode_tiles(st, frame.data(), uint32_t(frame.size()))) {
      // Both ends of every row are readable.
      unsigned sum = 0;
      for (int r = 0; r < pic->luma_rows; r++) {
        const uint8_t* row = pic->plane_y + size_t(r) * pic->luma_stride;
        sum += row[0] + row[pic->luma_stride - 1];
      }
      sink = sum;
      vp_jpeg_picture_free(pic);
    }
    at = end + 5;
  }
  jpeg_decode_free(st->decoder);
  vp_jpeg_picture_free(st->canvas);
  delete st;
  return 0;
}
