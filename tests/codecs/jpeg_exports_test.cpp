// The JPEG decoder's names as outside callers find them in libzel.so, and
// the parse steps that the adapter does not call (marker parser, DHT reader,
// MCU loop) doing their work when reached through the dynamic table, on
// pictures made at test time by cjpeg.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/intr.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/media_gen.h"

namespace {

using zel::test::media_dir;
using zel::test::read_file;
using zel::test::run_cmd;

// A PPM of gradients and edges, through cjpeg with `opts`.
std::vector<uint8_t> make_jpeg(int w, int h, const std::string& opts) {
  static int n = 0;
  const std::string base = media_dir() + "/x" + std::to_string(n++);
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      ppm.push_back(char((x * 37 + y * 11) & 255));
      ppm.push_back(char(((x / 5 + y / 3) & 1) ? 200 : 30));
      ppm.push_back(char((x * y) & 255));
    }
  {
    FILE* f = std::fopen((base + ".ppm").c_str(), "wb");
    if (!f) return {};
    std::fwrite(ppm.data(), 1, ppm.size(), f);
    std::fclose(f);
  }
  EXPECT_TRUE(run_cmd("cjpeg " + opts + " -outfile '" + base + ".jpg' '" + base + ".ppm'"))
      << "cjpeg (package libjpeg-turbo-progs) " << opts;
  return read_file(base + ".jpg");
}

class JpegExports : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    init_ = fn<int (*)(JpegDecoder**, JpegSource*)>("jpeg_decode_init");
    yuv_ = fn<JpegPicture* (*)(JpegPicture*, JpegDecoder*)>("jpeg_decode_yuv");
    free_ = fn<void (*)(JpegDecoder*)>("jpeg_decode_free");
    pic_free_ = fn<void (*)(JpegPicture*)>("jpeg_picture_free");
    ASSERT_TRUE(init_ && yuv_ && free_ && pic_free_);
  }
  void TearDown() override {
    if (lib_) dlclose(lib_);
  }
  template <typename F>
  F fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  // The whole picture decoded the adapter's way, on a decoder of its own.
  std::vector<uint8_t> reference_luma(const std::vector<uint8_t>& jpg, int* stride) {
    JpegSource src{jpg.data(), uint32_t(jpg.size()), 0};
    JpegDecoder* d = nullptr;
    EXPECT_EQ(init_(&d, &src), 0);
    JpegPicture* p = yuv_(nullptr, d);
    EXPECT_NE(p, nullptr);
    std::vector<uint8_t> out;
    if (p) {
      *stride = p->luma_stride;
      out.assign(p->plane_y, p->plane_y + size_t(p->luma_stride) * p->luma_rows);
    }
    pic_free_(p);
    free_(d);
    return out;
  }
  void* lib_ = nullptr;
  int (*init_)(JpegDecoder**, JpegSource*) = nullptr;
  JpegPicture* (*yuv_)(JpegPicture*, JpegDecoder*) = nullptr;
  void (*free_)(JpegDecoder*) = nullptr;
  void (*pic_free_)(JpegPicture*) = nullptr;
};

TEST_F(JpegExports, EveryOperationHasItsCName) {
  for (const char* name :
       {"jpeg_decode_init", "jpeg_decode_reset", "jpeg_decode_header", "jpeg_decode_yuv", "jpeg_decode_free",
        "jpeg_read_image", "jpeg_read_markers", "jpeg_read_dht", "jpeg_decode_mcus", "jpeg_decode_depth",
        "jpeg_decode_type", "jpeg_decode_rate", "jpeg_find_marker", "jpeg_read_sos", "jpeg_read_app0",
        "jpeg_is_start", "jpeg_natural_order_u8", "jpeg_DecoderHuffmanCreate", "jpeg_DecoderHuffmanSetBuffer",
        "jpeg_DecoderHuffmanDelete", "jpeg_DecoderHuffmanCreateTable", "jpeg_DecoderHuffmanDeleteTable",
        "jpeg_DecoderHuffmanGetTable", "jpeg_DecoderHuffmanDrawData", "jpeg_DecoderIDCT8x8_U8_S16_DC",
        "__kolm_VideoIDCT8x8_U8_S16", "__kolm_VideoIDCT8x8_U8_S16_NA", "__kolm_VideoIDCT8x8_S16_S16_B12",
        "__kolm_VideoIDCT8x8_S16_S16_B12_NA"})
    EXPECT_NE(dlsym(lib_, name), nullptr) << name;
}

// Header mode stops behind the first scan header with the frame read; decode
// mode decodes that scan into a new picture, reads on to the end of the data
// and gives the same samples as jpeg_decode_yuv.
TEST_F(JpegExports, MarkerParserHeaderAndDecodeModes) {
  auto markers = fn<void (*)(JpegDecoder*, int)>("jpeg_read_markers");
  ASSERT_NE(markers, nullptr);
  for (const char* opts : {"-grayscale -quality 80", "-quality 70 -sample 2x2", "-quality 90 -restart 1B"}) {
    SCOPED_TRACE(opts);
    const std::vector<uint8_t> jpg = make_jpeg(45, 27, opts);
    ASSERT_FALSE(jpg.empty());
    int ref_stride = 0;
    const std::vector<uint8_t> ref = reference_luma(jpg, &ref_stride);

    JpegSource src{jpg.data(), uint32_t(jpg.size()), 0};
    JpegDecoder* d = nullptr;
    ASSERT_EQ(init_(&d, &src), 0);
    const uint32_t after_sos = src.pos;
    const int nf = d->nf, ns = d->ns;

    // The header again, from the start, on the same record.
    src.pos = 0;
    d->frame_x = d->frame_y = d->nf = d->ns = 0;
    d->sof_seen = 0;
    markers(d, JPEG_MARKERS_HEADER);
    EXPECT_EQ(d->flags & (JPEG_ERROR | JPEG_UNSUPPORTED), 0);
    EXPECT_EQ(d->marker, 0xDA);
    EXPECT_EQ(src.pos, after_sos);
    EXPECT_EQ(d->frame_x, 45);
    EXPECT_EQ(d->frame_y, 27);
    EXPECT_EQ(d->nf, nf);
    EXPECT_EQ(d->ns, ns);

    d->picture = nullptr;
    markers(d, JPEG_MARKERS_DECODE);
    EXPECT_EQ(d->flags & (JPEG_ERROR | JPEG_UNSUPPORTED), 0);
    EXPECT_EQ(d->marker, 0xD9);
    ASSERT_NE(d->picture, nullptr);
    EXPECT_EQ(d->picture->width, 45);
    EXPECT_EQ(d->picture->luma_stride, ref_stride);
    ASSERT_EQ(ref.size(), size_t(d->picture->luma_stride) * d->picture->luma_rows);
    // Inside the frame the samples are the same.
    for (int y = 0; y < 27; y++)
      ASSERT_EQ(std::memcmp(ref.data() + size_t(y) * ref_stride, d->picture->plane_y + size_t(y) * ref_stride, 45),
                0)
          << "row " << y;
    pic_free_(d->picture);
    free_(d);
  }
}

TEST_F(JpegExports, DhtSegmentBuildsItsTables) {
  auto dht = fn<void (*)(JpegSource*, JpegDecoder*)>("jpeg_read_dht");
  auto get = fn<void (*)(const JpegHuffmanTable*, uint8_t*, uint8_t*)>("jpeg_DecoderHuffmanGetTable");
  ASSERT_TRUE(dht && get);
  const std::vector<uint8_t> jpg = make_jpeg(16, 16, "-grayscale");
  JpegSource src{jpg.data(), uint32_t(jpg.size()), 0};
  JpegDecoder* d = nullptr;
  ASSERT_EQ(init_(&d, &src), 0);

  // One segment with two tables: DC 2 (3 codes) and AC 1 (4 codes).
  const uint8_t dc_counts[17] = {0, 1, 2};
  const uint8_t dc_values[3] = {0, 5, 11};
  const uint8_t ac_counts[17] = {0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t ac_values[4] = {0x01, 0x00, 0x11, 0xF0};
  std::vector<uint8_t> seg = {0, 0, 0x02};
  seg.insert(seg.end(), dc_counts + 1, dc_counts + 17);
  seg.insert(seg.end(), dc_values, dc_values + 3);
  seg.push_back(0x11);
  seg.insert(seg.end(), ac_counts + 1, ac_counts + 17);
  seg.insert(seg.end(), ac_values, ac_values + 4);
  seg[1] = uint8_t(seg.size());
  seg.push_back(0xFF);  // the next marker
  JpegSource s{seg.data(), uint32_t(seg.size()), 0};
  dht(&s, d);
  EXPECT_EQ(d->flags & JPEG_ERROR, 0);
  EXPECT_EQ(s.pos, seg.size() - 1);
  ASSERT_NE(d->dc_tab[2], nullptr);
  ASSERT_NE(d->ac_tab[1], nullptr);
  uint8_t counts[17], values[256];
  get(d->dc_tab[2], counts, values);
  EXPECT_EQ(std::memcmp(counts + 1, dc_counts + 1, 16), 0);
  EXPECT_EQ(std::memcmp(values, dc_values, 3), 0);
  get(d->ac_tab[1], counts, values);
  EXPECT_EQ(std::memcmp(counts + 1, ac_counts + 1, 16), 0);
  EXPECT_EQ(std::memcmp(values, ac_values, 4), 0);

  // A table slot beyond the record's four is refused, nothing written.
  std::vector<uint8_t> bad = {0, 0, 0x04};
  bad.insert(bad.end(), dc_counts + 1, dc_counts + 17);
  bad.insert(bad.end(), dc_values, dc_values + 3);
  bad[1] = uint8_t(bad.size());
  JpegSource b{bad.data(), uint32_t(bad.size()), 0};
  dht(&b, d);
  EXPECT_NE(d->flags & JPEG_ERROR, 0);
  free_(d);
}

// The MCU loop given a layout by its caller: a grey picture of whole MCUs
// written into the caller's plane, as the decoder writes it.
TEST_F(JpegExports, McuLoopFillsTheCallersLayout) {
  auto mcus = fn<void (*)(JpegDecoder*)>("jpeg_decode_mcus");
  auto hcreate = fn<int (*)(JpegHuffmanState**)>("jpeg_DecoderHuffmanCreate");
  auto hbuf = fn<void (*)(JpegHuffmanState*, const uint8_t*, uint32_t)>("jpeg_DecoderHuffmanSetBuffer");
  auto hdel = fn<void (*)(JpegHuffmanState*)>("jpeg_DecoderHuffmanDelete");
  ASSERT_TRUE(mcus && hcreate && hbuf && hdel);
  const int W = 40, H = 24;
  for (const char* opts : {"-grayscale -quality 85", "-grayscale -quality 60 -restart 2B"}) {
    SCOPED_TRACE(opts);
    const std::vector<uint8_t> jpg = make_jpeg(W, H, opts);
    int ref_stride = 0;
    const std::vector<uint8_t> ref = reference_luma(jpg, &ref_stride);
    ASSERT_EQ(ref_stride, W);

    JpegSource src{jpg.data(), uint32_t(jpg.size()), 0};
    JpegDecoder* d = nullptr;
    ASSERT_EQ(init_(&d, &src), 0);
    ASSERT_EQ(d->ns, 1);
    d->scan_dc[0] = d->dc_tab[d->scan_td[0]];
    d->scan_ac[0] = d->ac_tab[d->scan_ta[0]];
    d->scan_q[0] = d->qtab[d->comp_tq[0]];
    std::vector<uint8_t> plane(size_t(W) * H, 0x55);
    JpegMcuLayout L{};
    L.comp[0].base = plane.data();
    L.comp[0].stride = W;
    L.comp[0].h = L.comp[0].v = 1;
    L.comp[0].vis_w = W;
    L.comp[0].vis_h = H;
    L.mcus_x = W / 8;
    L.mcus_y = H / 8;

    mcus(d);  // no layout yet: nothing happens
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](uint8_t v) { return v == 0x55; }));

    ASSERT_EQ(hcreate(&d->huff), 0);
    hbuf(d->huff, src.data + src.pos, src.size - src.pos);
    d->layout = &L;
    mcus(d);
    d->layout = nullptr;
    hdel(d->huff);
    d->huff = nullptr;
    EXPECT_EQ(plane, ref);
    free_(d);
  }
}

}  // namespace
