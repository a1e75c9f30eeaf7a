// The baseline JPEG decoder over arbitrary bytes: as a whole picture into a
// picture of its own, then again through a reset into a small 4:2:0 canvas
// at an origin taken from the input, and once more through the marker
// parser in decode mode, which reads on to the end of the data. Nothing may
// be read or written outside the data and the planes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codecs/jpeg/jpeg.h"

// Where the sum of the samples goes, so that reading them is not optimised away.
volatile unsigned jpeg_fuzz_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> copy(data, data + size);  // exact bounds for the sanitizer
  JpegSource src{copy.data(), uint32_t(copy.size()), 0};
  JpegDecoder* dec = nullptr;
  if (jpeg_decode_init(&dec, &src)) return 0;
  if (JpegPicture* pic = jpeg_decode_yuv(nullptr, dec)) {
    // Every sample of the planes is defined.
    unsigned sum = 0;
    for (int i = 0; i < pic->luma_stride * pic->luma_rows; i++) sum += pic->plane_y[i];
    jpeg_fuzz_sink = sum;
    jpeg_picture_free(pic);
  }
  const int w = 64, h = 48;
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w / 2) * (h / 2)), v(u.size());
  JpegPicture canvas = {size > 0 ? data[size - 1] % 40 : 0, size > 1 ? data[size - 2] % 30 : 0, 0, 0, w, w / 2, h,
                        h / 2, y.data(), u.data(), v.data()};
  src.pos = 0;
  jpeg_decode_reset(dec, &src);
  jpeg_decode_yuv(&canvas, dec);
  src.pos = 0;
  jpeg_decode_reset(dec, &src);
  dec->picture = nullptr;
  jpeg_read_markers(dec, JPEG_MARKERS_DECODE);
  if (dec->own_picture && dec->picture) jpeg_picture_free(dec->picture);
  jpeg_decode_free(dec);
  return 0;
}
