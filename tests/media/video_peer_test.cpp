// Coded pictures through the whole client against the test media server:
// JPEG pictures and JPEG tiles (made with cjpeg), an MPEG-2 stream (made
// with ffmpeg's mpeg2video encoder) and an H.264 stream (made with x264),
// sent as N_ENC_STREAM frames into a clip rectangle,
// decoded by the library's own decoders on their decode threads and drawn
// by the video display thread. What the frame buffer shows in the rectangle
// must be the reference decode (libjpeg-turbo, libavcodec) through the
// display path's colour conversion; nothing is drawn outside it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/pixbuf.h"
#include "codecs/jpeg_ref.h"
#include "codecs/media_gen.h"
#include "codecs/mpeg2_ref.h"
#include "display/display.h"
#include "media/path_colour.h"
#include "media/video.h"
#include "media/vpdisplay.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/peer_process.h"
#include "session/session_fixture.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"

namespace {

using Clock = std::chrono::steady_clock;
using zel::test::media_dir;
using zel::test::run_cmd;

constexpr int kW = 320, kH = 240;              // the display
constexpr int kX = 40, kY = 30;                // the clip rectangle's corner
constexpr int kPicW = 96, kPicH = 64;          // the pictures (and the rectangle)

// A picture as 4:2:0 planes.
struct Yuv {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;  // u, v: (w + 1) / 2 x (h + 1) / 2
};

using zeltest::path_colour;

struct Diff {
  double mean = 1e9;  // mean absolute difference per channel
  double within = 0;  // share of pixels with every channel within 12
};

class VideoPeer : public PeerSessionFixture {
 protected:
  void SetUp() override {
    PeerSessionFixture::SetUp();
    static bool once = [] {
      intr_init();
      vp_init_display();
      return true;
    }();
    (void)once;
    const unsigned char seed[20] = {1, 4, 1, 4, 2, 1, 3, 5, 6, 2, 3, 7, 3, 0, 9, 5, 0, 4, 8, 8};
    client_identity(seed, 640, 480);
  }
  // The frame buffer when it has the display's size (empty otherwise), read
  // under the net lock (the display thread draws under it).
  std::vector<uint32_t> frame_buffer() {
    std::vector<uint32_t> out;
    KivDisplay* d = kivClientGetDisplay(ctx);
    kivNetLock();
    if (KivPixbuf* fb = kivDisplayGetFrameBuffer(d)) {
      if (kivPixbufGetWidth(fb) == kW && kivPixbufGetHeight(fb) == kH) {
        const int stride = kivPixbufGetRowStride(fb) / 4;
        const uint32_t* px = kivPixbufGetPixels(fb);
        for (int y = 0; y < kH; ++y) out.insert(out.end(), px + size_t(y) * stride, px + size_t(y) * stride + kW);
      }
      kivDisplayPixbufRelease(d, fb);
    }
    kivNetUnlock();
    return out;
  }
  static Diff compare(const std::vector<uint32_t>& fb, const Yuv& p) {
    Diff d;
    if (fb.empty()) return d;
    double sum = 0;
    int ok = 0;
    const int cw = (p.w + 1) / 2;
    for (int y = 0; y < p.h; ++y) {
      for (int x = 0; x < p.w; ++x) {
        const uint32_t want = path_colour(p.y[size_t(y) * p.w + x], p.u[size_t(y / 2) * cw + x / 2],
                                          p.v[size_t(y / 2) * cw + x / 2], true);
        const uint32_t got = fb[size_t(kY + y) * kW + kX + x];
        int worst = 0;
        for (int sh = 0; sh < 24; sh += 8) {
          const int e = std::abs(int(want >> sh & 255) - int(got >> sh & 255));
          sum += e;
          worst = std::max(worst, e);
        }
        ok += worst <= 12;
      }
    }
    d.mean = sum / (3.0 * p.w * p.h);
    d.within = double(ok) / (p.w * p.h);
    return d;
  }
  // Nothing but the background outside the rectangle: the pixels around it
  // equal the corner pixel far from it.
  static bool untouched_around(const std::vector<uint32_t>& fb) {
    const uint32_t bg = fb[size_t(kH - 1) * kW + kW - 1];
    for (int x = kX - 2; x < kX + kPicW + 2; ++x)
      if (fb[size_t(kY - 2) * kW + x] != bg || fb[size_t(kY + kPicH + 1) * kW + x] != bg) return false;
    for (int y = kY; y < kY + kPicH; ++y)
      if (fb[size_t(y) * kW + kX - 2] != bg || fb[size_t(y) * kW + kX + kPicW + 1] != bg) return false;
    return true;
  }
  // Runs the frames script with these files as stream kind `kind`; then
  // waits (up to 10 s) until the rectangle shows a picture that matches
  // refs[enough] or a later one; returns the index of the best match (-1
  // when nothing came) and its difference.
  int play(int kind, const std::vector<std::string>& files, const std::vector<Yuv>& refs, size_t enough, Diff* best,
           std::vector<uint32_t>* shown) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ",") + f;
    PeerProcess peer({"--media-script", "frames", "--media-kind", std::to_string(kind), "--media-files", list,
                      "--clip", std::to_string(kX) + "," + std::to_string(kY) + "," + std::to_string(kPicW) + "," +
                                    std::to_string(kPicH),
                      "--display", std::to_string(kW) + "x" + std::to_string(kH)},
                     "media_server.py");
    if (!peer.ready()) {
      ADD_FAILURE() << "the test server did not start";
      return -1;
    }
    kivSessionCreateThread(ctx);
    if (!wait_connected()) {
      ADD_FAILURE() << peer.report();
      return -1;
    }
    if (!peer.wait_for("\"media_done\"", 40)) {
      ADD_FAILURE() << peer.report();
      return -1;
    }
    EXPECT_EQ(peer.report().find("\"error\""), std::string::npos) << peer.report();
    int index = -1;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      *shown = frame_buffer();
      index = -1;
      for (size_t i = 0; i < refs.size(); ++i) {
        const Diff d = compare(*shown, refs[i]);
        if (index < 0 || d.mean < best->mean) {
          *best = d;
          index = int(i);
        }
      }
      if (index >= int(enough) && best->mean < 2.0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return index;
  }
};

// The reference planes of a JPEG file (4:2:0).
Yuv jpeg_reference(const std::vector<uint8_t>& data) {
  Yuv p;
  const zel::test::RefPicture r = zel::test::ref_decode(data.data(), data.size());
  if (!r.ok || r.comp.size() != 3) return p;
  p.w = r.width;
  p.h = r.height;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) p.y.push_back(r.comp[0].at(x, y));
  for (int y = 0; y < (p.h + 1) / 2; ++y)
    for (int x = 0; x < (p.w + 1) / 2; ++x) {
      p.u.push_back(r.comp[1].at(x, y));
      p.v.push_back(r.comp[2].at(x, y));
    }
  return p;
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), out), data.size());
  std::fclose(out);
}

TEST_F(VideoPeer, JpegPicturesAppearInTheClipRectangle) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  const std::string dir = media_dir() + "/vpeer-jpeg";
  ASSERT_TRUE(run_cmd("mkdir -p " + dir));
  ASSERT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kPicW) + "x" +
                      std::to_string(kPicH) + ":rate=5 -frames:v 2 " + dir + "/p%d.ppm"));
  std::vector<std::string> files;
  std::vector<Yuv> refs;
  for (int i = 1; i <= 2; ++i) {
    const std::string jpg = dir + "/p" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(run_cmd("cjpeg -quality 90 -sample 2x2 -outfile " + jpg + " " + dir + "/p" + std::to_string(i) +
                        ".ppm"));
    Yuv p = jpeg_reference(zel::test::read_file(jpg));
    ASSERT_EQ(p.w, kPicW);
    files.push_back(jpg);
    refs.push_back(std::move(p));
  }
  Diff best;
  std::vector<uint32_t> shown;
  const int index = play(ENC_KIND_JPEG, files, refs, 1, &best, &shown);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(index, 1) << "the last picture is not the one shown";
  EXPECT_LT(best.mean, 2.0);
  EXPECT_GT(best.within, 0.99);
  EXPECT_TRUE(untouched_around(shown));
}

TEST_F(VideoPeer, JpegDeltaTilesBuildTheCanvasInTheClipRectangle) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  const std::string dir = media_dir() + "/vpeer-delta";
  ASSERT_TRUE(run_cmd("mkdir -p " + dir));
  ASSERT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kPicW) + "x" +
                      std::to_string(kPicH) + ":rate=5 -frames:v 1 " + dir + "/whole.ppm"));
  // The left and right halves as tiles, one frame each: the second frame's
  // canvas holds both.
  const int half = kPicW / 2;
  Yuv want;
  want.w = kPicW;
  want.h = kPicH;
  want.y.assign(size_t(kPicW) * kPicH, 0);
  want.u.assign(size_t(half) * kPicH / 2, 128);
  want.v = want.u;
  std::vector<std::string> files;
  for (int k = 0; k < 2; ++k) {
    const std::string tile = dir + "/t" + std::to_string(k);
    ASSERT_TRUE(run_cmd("ffmpeg -v error -y -i " + dir + "/whole.ppm -vf crop=" + std::to_string(half) + ":" +
                        std::to_string(kPicH) + ":" + std::to_string(k * half) + ":0 " + tile + ".ppm"));
    ASSERT_TRUE(run_cmd("cjpeg -quality 90 -sample 2x2 -outfile " + tile + ".jpg " + tile + ".ppm"));
    const std::vector<uint8_t> jpg = zel::test::read_file(tile + ".jpg");
    const Yuv r = jpeg_reference(jpg);
    ASSERT_EQ(r.w, half);
    for (int y = 0; y < kPicH; ++y)
      for (int x = 0; x < half; ++x) want.y[size_t(y) * kPicW + k * half + x] = r.y[size_t(y) * half + x];
    for (int y = 0; y < kPicH / 2; ++y)
      for (int x = 0; x < half / 2; ++x) {
        want.u[size_t(y) * half + k * half / 2 + x] = r.u[size_t(y) * (half / 2) + x];
        want.v[size_t(y) * half + k * half / 2 + x] = r.v[size_t(y) * (half / 2) + x];
      }
    // Canvas size, one tile: x, y, length, the JPEG picture.
    std::vector<uint8_t> payload = {uint8_t(kPicW >> 8), uint8_t(kPicW), uint8_t(kPicH >> 8), uint8_t(kPicH), 0, 1,
                                    uint8_t((k * half) >> 8), uint8_t(k * half), 0, 0};
    for (int sh = 24; sh >= 0; sh -= 8) payload.push_back(uint8_t(jpg.size() >> sh));
    payload.insert(payload.end(), jpg.begin(), jpg.end());
    write_file(tile + ".delta", payload);
    files.push_back(tile + ".delta");
  }
  // The left half alone first: a reference with the right half still black.
  Yuv left = want;
  for (int y = 0; y < kPicH; ++y)
    for (int x = half; x < kPicW; ++x) left.y[size_t(y) * kPicW + x] = 0;
  for (int y = 0; y < kPicH / 2; ++y)
    for (int x = half / 2; x < half; ++x) left.u[size_t(y) * half + x] = left.v[size_t(y) * half + x] = 128;
  Diff best;
  std::vector<uint32_t> shown;
  const int index = play(ENC_KIND_JPEGDELTA, files, {left, want}, 1, &best, &shown);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(index, 1) << "the canvas does not hold both tiles";
  EXPECT_LT(best.mean, 2.0);
  EXPECT_GT(best.within, 0.99);
  EXPECT_TRUE(untouched_around(shown));
}

TEST_F(VideoPeer, Mpeg2PicturesAppearInTheClipRectangle) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const std::string dir = media_dir() + "/vpeer-mpeg2";
  ASSERT_TRUE(run_cmd("mkdir -p " + dir));
  const std::string es = dir + "/s.m2v";
  // I, B, P, B, P, B, P: pictures reordered for display.
  ASSERT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kPicW) + "x" +
                      std::to_string(kPicH) + ":rate=25 -frames:v 7 -c:v mpeg2video -g 7 -bf 1 -q:v 4 -f mpeg2video " +
                      es));
  const std::vector<uint8_t> stream = zel::test::read_file(es);
  const auto blocks = zel::test::split_pictures(stream);
  ASSERT_EQ(blocks.size(), 7u);
  std::vector<std::string> files;
  for (size_t i = 0; i < blocks.size(); ++i) {
    files.push_back(dir + "/b" + std::to_string(i));
    write_file(files.back(), blocks[i]);
  }
  std::vector<Yuv> refs;
  for (const auto& fr : zel::test::av_decode_mpeg2(stream)) {
    ASSERT_EQ(fr.w, kPicW);
    ASSERT_EQ(fr.cw, kPicW / 2);
    refs.push_back(Yuv{fr.w, fr.h, fr.y, fr.u, fr.v});
  }
  ASSERT_EQ(refs.size(), 7u);
  Diff best;
  std::vector<uint32_t> shown;
  const int index = play(ENC_KIND_MPEG2, files, refs, 5, &best, &shown);
  ASSERT_FALSE(shown.empty());
  // The last picture may wait for a following one; the one before it must
  // have been shown by then.
  EXPECT_GE(index, 5) << "shown picture " << index;
  EXPECT_LT(best.mean, 2.0);
  EXPECT_GT(best.within, 0.99);
  EXPECT_TRUE(untouched_around(shown));
}

// x264 Baseline with a cropping window on every side (96x64 shown out of
// 112x80 coded samples), one NAL unit a frame: our decoder's pictures on
// screen are libavcodec's, sample for sample through the colour path.
TEST_F(VideoPeer, H264PicturesAppearInTheClipRectangle) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  ZEL_REQUIRE_TOOL("x264", "x264");
  const std::string dir = media_dir() + "/vpeer-h264";
  ASSERT_TRUE(run_cmd("mkdir -p " + dir));
  const std::string es = dir + "/s.264", ref = dir + "/s.yuv";
  const int frames = 4;
  ASSERT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kPicW) + "x" +
                      std::to_string(kPicH) + ":rate=25 -vf pad=104:72:6:4 -frames:v " + std::to_string(frames) +
                      " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --profile baseline --qp 24 --ref 2 "
                      "--crop-rect 6,4,2,4 --demuxer y4m -o " + es + " -"));
  // libavcodec applies the left crop only with unaligned planes allowed.
  ASSERT_TRUE(run_cmd("ffmpeg -v error -y -threads 1 -flags unaligned -i " + es + " -f rawvideo -pix_fmt yuv420p " +
                      ref));
  const std::vector<uint8_t> yuv = zel::test::read_file(ref);
  const size_t ysz = size_t(kPicW) * kPicH, csz = ysz / 4;
  ASSERT_EQ(yuv.size(), (ysz + 2 * csz) * frames);
  std::vector<Yuv> refs;
  for (int i = 0; i < frames; ++i) {
    const auto at = yuv.begin() + long((ysz + 2 * csz) * size_t(i));
    refs.push_back(Yuv{kPicW, kPicH, {at, at + long(ysz)}, {at + long(ysz), at + long(ysz + csz)},
                       {at + long(ysz + csz), at + long(ysz + 2 * csz)}});
  }
  // One file per NAL unit (start codes dropped), as the server sends them.
  const std::vector<uint8_t> stream = zel::test::read_file(es);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= stream.size(); ++i)
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) starts.push_back(i + 3);
  std::vector<std::string> files;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0) --end;
    const std::string f = dir + "/n" + std::to_string(k);
    FILE* out = std::fopen(f.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(stream.data() + starts[k], 1, end - starts[k], out), end - starts[k]);
    std::fclose(out);
    files.push_back(f);
  }
  Diff best;
  std::vector<uint32_t> shown;
  const int index = play(ENC_KIND_H264, files, refs, frames - 1, &best, &shown);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(index, frames - 1) << "the last picture is not the one shown";
  EXPECT_EQ(best.mean, 0.0) << "the picture on screen differs from libavcodec's";
  EXPECT_TRUE(untouched_around(shown));
}

}  // namespace
