// The JPEG adapters without the stream commands: tiles on the delta canvas,
// whole pictures (grey ones get neutral chroma), and the run loop with its
// wait-for-I drop, flush and status counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "base/wire.h"
#include "codecs/jpeg/vp_jpeg.h"
#include "codecs/jpeg_ref.h"
#include "codecs/media_gen.h"

namespace {

using zel::test::media_dir;
using zel::test::read_file;
using zel::test::run_cmd;

std::vector<uint8_t> cjpeg(int w, int h, const std::string& opts, int shade) {
  static int n = 0;
  const std::string base = media_dir() + "/vj" + std::to_string(n++);
  std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      ppm.push_back(char((x * 5 + shade) & 255));
      ppm.push_back(char((y * 7 + shade) & 255));
      ppm.push_back(char(((x ^ y) * 3) & 255));
    }
  { std::ofstream(base + ".ppm", std::ios::binary) << ppm; }
  EXPECT_TRUE(run_cmd("cjpeg " + opts + " -outfile '" + base + ".jpg' '" + base + ".ppm'"));
  return read_file(base + ".jpg");
}

struct Tile {
  int x, y;
  std::vector<uint8_t> jpg;
  int claimed = -1;  // length field when it lies
};

std::vector<uint8_t> delta_payload(int w, int h, const std::vector<Tile>& tiles, int count = -1) {
  std::vector<uint8_t> p(6);
  zel::store_be16(p.data(), uint16_t(w));
  zel::store_be16(p.data() + 2, uint16_t(h));
  zel::store_be16(p.data() + 4, uint16_t(count < 0 ? tiles.size() : size_t(count)));
  for (const Tile& t : tiles) {
    uint8_t head[8];
    zel::store_be16(head, uint16_t(t.x));
    zel::store_be16(head + 2, uint16_t(t.y));
    zel::store_be32(head + 4, uint32_t(t.claimed >= 0 ? size_t(t.claimed) : t.jpg.size()));
    p.insert(p.end(), head, head + 8);
    p.insert(p.end(), t.jpg.begin(), t.jpg.end());
  }
  return p;
}

struct State {
  VpJpegState* st = new VpJpegState{};
  ~State() {
    jpeg_decode_free(st->decoder);
    vp_jpeg_picture_free(st->canvas);
    delete st;
  }
};

// The tile's samples on the picture equal the reference decode (within the
// inverse DCT's tolerance of 1).
void expect_tile(const JpegPicture* p, const Tile& t) {
  const zel::test::RefPicture ref = zel::test::ref_decode(t.jpg.data(), t.jpg.size());
  ASSERT_TRUE(ref.ok);
  for (int k = 0; k < 3; k++) {
    const auto& rp = ref.comp[size_t(k)];
    const uint8_t* plane = k == 0 ? p->plane_y : k == 1 ? p->plane_u : p->plane_v;
    const int stride = k ? p->chroma_stride : p->luma_stride;
    const int ox = k ? t.x / 2 : t.x, oy = k ? t.y / 2 : t.y;
    for (int y = 0; y < rp.h; y++)
      for (int x = 0; x < rp.w; x++)
        ASSERT_LE(std::abs(plane[size_t(y + oy) * stride + x + ox] - rp.at(x, y)), 1) << k << ":" << x << "," << y;
  }
}

int count_luma(const JpegPicture* p, uint8_t v) {
  int n = 0;
  for (int i = 0; i < p->luma_stride * p->luma_rows; i++) n += p->plane_y[i] == v;
  return n;
}

TEST(JpegDelta, TilesLandOnAPersistentCanvas) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  State s;
  const Tile a{16, 16, cjpeg(32, 16, "-quality 90 -sample 2x2", 10)};
  const Tile b{48, 32, cjpeg(40, 24, "-quality 90 -sample 2x2", 90)};

  // The first canvas starts black; the picture is the canvas rounded up to
  // 16: 112 x 64 luma and 56 x 32 chroma.
  auto p0 = delta_payload(100, 60, {a});
  JpegPicture* pic = zel::vp_jpeg_decode_tiles(s.st, p0.data(), uint32_t(p0.size()));
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(112, pic->luma_stride);
  EXPECT_EQ(64, pic->luma_rows);
  EXPECT_EQ(56, pic->chroma_stride);
  EXPECT_EQ(32, pic->chroma_rows);
  expect_tile(pic, a);
  EXPECT_EQ(112 * 64 - 32 * 16, count_luma(pic, 0));
  vp_jpeg_picture_free(pic);

  // A second frame with another tile: the first stays where it was.
  auto p1 = delta_payload(100, 60, {b});
  pic = zel::vp_jpeg_decode_tiles(s.st, p1.data(), uint32_t(p1.size()));
  ASSERT_NE(nullptr, pic);
  expect_tile(pic, a);
  expect_tile(pic, b);
  const std::vector<uint8_t> both(pic->plane_y, pic->plane_y + 112 * 64);
  vp_jpeg_picture_free(pic);

  // No tiles (count 0, or too short a payload) shows the canvas unchanged;
  // so does a size that rounds up to the same canvas.
  for (const auto& p : {delta_payload(100, 60, {}), delta_payload(97, 50, {}), delta_payload(100, 60, {a}, 0)}) {
    pic = zel::vp_jpeg_decode_tiles(s.st, p.data(), uint32_t(p.size()));
    ASSERT_NE(nullptr, pic);
    EXPECT_EQ(0, std::memcmp(both.data(), pic->plane_y, both.size()));
    vp_jpeg_picture_free(pic);
  }

  // A tile that claims more bytes than remain ends the list; the tiles
  // before it are shown.
  const Tile c{0, 0, cjpeg(16, 16, "-quality 90 -sample 2x2", 200)};
  Tile liar = b;
  liar.x = 64;
  liar.claimed = int(liar.jpg.size()) + 10;
  auto p2 = delta_payload(100, 60, {c, liar});
  pic = zel::vp_jpeg_decode_tiles(s.st, p2.data(), uint32_t(p2.size()));
  ASSERT_NE(nullptr, pic);
  expect_tile(pic, c);
  expect_tile(pic, b);  // still there, not overwritten at 64
  vp_jpeg_picture_free(pic);

  // A tile outside the canvas, or a 4:4:4 tile whose chroma would land at
  // the wrong scale on the 4:2:0 canvas, is refused and writes nothing;
  // tiles before it stay.
  const Tile out{96, 48, cjpeg(32, 16, "-quality 90 -sample 2x2", 30)};
  const Tile full{0, 0, cjpeg(16, 16, "-quality 90 -sample 1x1", 60)};
  for (const Tile& bad : {out, full}) {
    auto p3 = delta_payload(100, 60, {bad});
    pic = zel::vp_jpeg_decode_tiles(s.st, p3.data(), uint32_t(p3.size()));
    ASSERT_NE(nullptr, pic);
    expect_tile(pic, c);
    expect_tile(pic, b);
    vp_jpeg_picture_free(pic);
  }

  // A new size makes a new, black canvas.
  auto p4 = delta_payload(200, 60, {});
  pic = zel::vp_jpeg_decode_tiles(s.st, p4.data(), uint32_t(p4.size()));
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(208, pic->luma_stride);
  EXPECT_EQ(208 * 64, count_luma(pic, 0));
  vp_jpeg_picture_free(pic);
}

TEST(JpegDelta, CanvasSizesOutsideTheCapAreRefused) {
  State s;
  // At most 8,192 on a side and 2^25 samples in all: squares within the side
  // cap from 5,793 up are refused for their area.
  for (auto [w, h] : {std::pair{0, 60}, {60, 0}, {9000, 16}, {8193, 16}, {8000, 8000}, {8192, 8192}, {6000, 6000},
                      {5793, 5793}, {8192, 4097}}) {
    auto p = delta_payload(w, h, {});
    EXPECT_EQ(nullptr, zel::vp_jpeg_decode_tiles(s.st, p.data(), uint32_t(p.size()))) << w << "x" << h;
  }
  auto edge = delta_payload(8192, 4096, {});  // both caps reached, not passed
  JpegPicture* pic = zel::vp_jpeg_decode_tiles(s.st, edge.data(), uint32_t(edge.size()));
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(8192, pic->luma_stride);
  EXPECT_EQ(4096, pic->luma_rows);
  vp_jpeg_picture_free(pic);
  const uint8_t tiny[5] = {0, 16, 0, 16, 0};
  EXPECT_EQ(nullptr, zel::vp_jpeg_decode_tiles(s.st, tiny, 5));
}

TEST(JpegWhole, GreyPicturesGetNeutralChromaAndBadOnesNothing) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  State s;
  const auto grey = cjpeg(100, 60, "-quality 80 -grayscale", 5);
  JpegPicture* pic = zel::vp_jpeg_decode_whole(s.st, grey.data(), uint32_t(grey.size()));
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(104, pic->luma_stride);
  ASSERT_NE(nullptr, pic->plane_u);
  ASSERT_NE(nullptr, pic->plane_v);
  EXPECT_EQ(52, pic->chroma_stride);
  EXPECT_EQ(32, pic->chroma_rows);
  for (int i = 0; i < pic->chroma_stride * pic->chroma_rows; i++) {
    ASSERT_EQ(128, pic->plane_u[i]);
    ASSERT_EQ(128, pic->plane_v[i]);
  }
  vp_jpeg_picture_free(pic);
  const std::vector<uint8_t> junk(100, 0xAB);
  EXPECT_EQ(nullptr, zel::vp_jpeg_decode_whole(s.st, junk.data(), uint32_t(junk.size())));
  // The decoder recovers for the next picture.
  const auto colour = cjpeg(33, 17, "-quality 80 -sample 2x1", 5);
  pic = zel::vp_jpeg_decode_whole(s.st, colour.data(), uint32_t(colour.size()));
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(pic->luma_rows, pic->chroma_rows);  // 4:2:2 keeps its chroma rows
  vp_jpeg_picture_free(pic);
}

// ------------------------------------------------------------- run loop

VidPlayData* frame(const std::vector<uint8_t>& bytes, uint32_t token) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + bytes.size(), 0));
  d->ts = VP_TS_NOW;
  d->token = token;
  d->len = uint32_t(bytes.size());
  std::memcpy(d->payload, bytes.data(), bytes.size());
  return d;
}

TEST(JpegRun, WaitForIDropsExactlyOneFrameAndStopEndsTheRun) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  intr_init();
  kivThreadInit();
  const auto jpg = cjpeg(32, 32, "-quality 80", 1);
  for (const vp_funcs* f : {&vp_jpeg_funcs, &vp_jpegdelta_funcs}) {
    VidPlay* vp = zel::vidplay_alloc(f == &vp_jpeg_funcs ? 4 : 5, f);
    ASSERT_NE(nullptr, vp);
    ASSERT_EQ(0, f->init(vp));
    auto* st = static_cast<VpJpegState*>(vp->decoder);
    EXPECT_EQ(f == &vp_jpegdelta_funcs, st->delta_mode == 1);
    EXPECT_EQ(0, f->check(vp, nullptr, 0));
    const auto payload = f == &vp_jpeg_funcs ? jpg : delta_payload(64, 64, {{16, 16, jpg}});
    // The run starts on its own thread (its start resets the quality
    // flags); once it has taken the first frame, the player asks for a
    // wait-for-I.
    ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(payload, 1)));
    std::thread run([&] { EXPECT_EQ(1, f->run(vp)); });
    for (int i = 0; i < 2000 && st->iter_count.load() < 1; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(1u, st->iter_count.load());
    vp->req_flags = VP_WAIT_I | VP_SKIP_B;
    for (uint32_t t = 2; t <= 4; t++) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(payload, t)));
    zel::vidplay_msg_put_stop(vp);
    run.join();
    EXPECT_EQ(1, vp->decode_drops.load());
    EXPECT_EQ(VP_SKIP_B, vp->req_flags.load());
    EXPECT_EQ(VP_SKIP_B, vp->applied_flags.load());
    EXPECT_EQ(4u, st->data_count.load());
    EXPECT_EQ(4u, st->iter_count.load());
    EXPECT_EQ(nullptr, st->decoder);
    EXPECT_EQ(nullptr, st->canvas);
    EXPECT_EQ(1, st->soft_decode);
    EXPECT_EQ(4u, st->token.load());

    // Status: 4 data messages over 4 iterations, one per iteration; a
    // period above 3 ms asks for the reply to be sent.
    VpStatus status{};
    VpStatusExt ext{};
    EXPECT_EQ(1, f->status(vp, 100, &status, &ext));
    EXPECT_EQ(1, status.nals);
    EXPECT_EQ(4, status.token);
    EXPECT_EQ(0, f->status(vp, 0, &status, &ext));
    zel::vidplay_unref(vp);
  }
  VpCaps caps{};
  EXPECT_EQ(23592960, vp_jpeg_get_capabilities(nullptr, &caps, 0, 0));
  EXPECT_EQ(1u, caps.caps_kind);
}

}  // namespace
