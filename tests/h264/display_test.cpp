// H.264 pictures through the player: a stream whose cropping window cuts
// columns and rows off every side, decoded on the instance's decode thread
// and drawn by the "video display" thread into a frame buffer, shows exactly
// what libavcodec's picture shows when it is drawn through the same path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/pixbuf.h"
#include "base/thread.h"
#include "client/client.h"
#include "display/display.h"
#include "h264/adapter.h"
#include "media/vpdisplay.h"
#include "h264/stream_util.h"

namespace {

constexpr int W = 160, H = 120;

struct RefPlanes {
  std::vector<uint8_t> y, u, v;
};
void release_ref(void* priv, VpPicture*) { delete static_cast<RefPlanes*>(priv); }

VidPlayData* block(const std::vector<uint8_t>& unit, uint32_t token) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + unit.size(), 0));
  d->ts = VP_TS_NOW;
  d->token = token;
  d->len = uint32_t(unit.size());
  std::memcpy(d->payload, unit.data(), unit.size());
  return d;
}

template <class F>
bool wait_for(F done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

struct H264Display : ::testing::Test {
  KivCtx* ctx = nullptr;
  KivDisplay* display = nullptr;
  VidPlay* vp = nullptr;
  std::thread decode;

  void SetUp() override {
    intr_init();
    kivThreadInit();
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, W, H, 0);
    zel::vp_set_display_ctx(ctx);
    ASSERT_EQ(vp_init_display(), 0);
    vp = zel::vidplay_alloc(1, &vp_h264_funcs);
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vp->funcs->init(vp), 0);
  }
  void TearDown() override {
    if (vp) {
      if (decode.joinable()) {
        zel::vidplay_msg_put_stop(vp);
        decode.join();
      }
      vp_purge_display(vp, 1);
      zel::vidplay_unref(vp);
    }
    net_lock();
    zel::vp_set_display_ctx(nullptr);
    net_unlock();
    kivCtxDelete(ctx);
  }
  VpPicture* current() {
    net_lock();
    VpPicture* p = vp->current;
    net_unlock();
    return p;
  }
  int inflight() { return zel::vp_inflight(vp); }
  std::vector<uint32_t> frame_buffer() {
    std::vector<uint32_t> out(size_t(W) * H);
    net_lock();
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    const uint32_t* px = kivPixbufGetPixels(fb);
    const size_t stride = size_t(kivPixbufGetRowStride(fb)) / 4;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) out[size_t(y) * W + x] = px[size_t(y) * stride + x] & 0xFFFFFF;
    kivDisplayPixbufRelease(display, fb);
    net_unlock();
    return out;
  }
  void clear_frame_buffer() {
    net_lock();
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    uint32_t* px = kivPixbufGetPixels(fb);
    const size_t stride = size_t(kivPixbufGetRowStride(fb)) / 4;
    for (int y = 0; y < H; ++y) std::memset(px + size_t(y) * stride, 0, size_t(W) * 4);
    kivDisplayPixbufRelease(display, fb);
    net_unlock();
  }
};

TEST_F(H264Display, CroppedPicturesMatchLibavcodecOnScreen) {
  // 92x66 shown from 112x80 coded samples: 6 columns off the left, 14 off
  // the right, 4 rows off the top and 10 off the bottom.
  const int w = 92, h = 66, frames = 3;
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/h264-streams";
  std::system(("mkdir -p " + dir).c_str());
  const std::string es = dir + "/display-crop.264", ref = dir + "/display-crop.yuv";
  const std::string enc = "ffmpeg -v error -y -f lavfi -i testsrc2=size=92x66:rate=25 -vf pad=100:72:6:4 -frames:v " +
                          std::to_string(frames) +
                          " -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --profile baseline --qp 26 "
                          "--crop-rect 6,4,2,2 --demuxer y4m -o " + es + " - 2>/dev/null";
  ASSERT_EQ(std::system(enc.c_str()), 0) << "ffmpeg and x264 are needed (packages ffmpeg, x264): " << enc;
  ASSERT_EQ(std::system(("ffmpeg -v error -y -threads 1 -flags unaligned -i " + es +
                         " -f rawvideo -pix_fmt yuv420p " + ref).c_str()),
            0);
  const std::vector<uint8_t> want = h264test::read_file(ref);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t fsize = size_t(w) * h + 2 * size_t(cw) * ch;
  ASSERT_EQ(want.size(), fsize * frames);

  const VpClipRect dest{10, 20, int16_t(w), int16_t(h)};
  net_lock();
  vp->clip_x = dest.x;
  vp->clip_y = dest.y;
  vp->clip_w = dest.w;
  vp->clip_h = dest.h;
  vp->nclip = 1;
  vp->clip_rects[0] = dest;
  net_unlock();

  uint32_t token = 0;
  for (const auto& nal : h264test::split_annexb(h264test::read_file(es)))
    ASSERT_TRUE(zel::vidplay_msg_put_data(vp, block(nal.bytes, ++token)));
  decode = std::thread([this] {
    while (!vp_h264_run(vp)) {
    }
  });
  ASSERT_TRUE(wait_for([&] { return vp->pics_queued.load() == frames && inflight() == 0 && current(); }))
      << vp->pics_queued.load();
  const std::vector<uint32_t> ours = frame_buffer();

  // libavcodec's last picture, in planes exactly its size, through the same
  // instance and display path.
  clear_frame_buffer();
  auto* planes = new RefPlanes;
  const uint8_t* last = want.data() + fsize * (frames - 1);
  planes->y.assign(last, last + size_t(w) * h);
  planes->u.assign(last + size_t(w) * h, last + size_t(w) * h + size_t(cw) * ch);
  planes->v.assign(last + size_t(w) * h + size_t(cw) * ch, last + fsize);
  auto* p = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  p->vp = vp;
  p->priv = planes;
  p->release = release_ref;
  p->ts = VP_TS_NOW;
  p->type = VP_PIC_I;
  p->y_width = uint32_t(w);
  p->uv_width = uint32_t(cw);
  p->y_height = uint32_t(h);
  p->uv_height = uint32_t(ch);
  p->y = planes->y.data();
  p->u = planes->u.data();
  p->v = planes->v.data();
  vp_display_picture(p);
  ASSERT_TRUE(wait_for([&] { return current() == p; }));
  const std::vector<uint32_t> theirs = frame_buffer();

  int differ = 0, drawn = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const size_t i = size_t(y) * W + x;
      const bool in = x >= dest.x && x < dest.x + w && y >= dest.y && y < dest.y + h;
      drawn += in && ours[i] != 0;
      if (!in) {
        EXPECT_EQ(ours[i], 0u) << "drawn outside the destination at " << x << "," << y;
        if (ours[i]) return;
      }
      if (ours[i] != theirs[i] && differ++ < 3)
        ADD_FAILURE() << "at " << x << "," << y << std::hex << ": " << ours[i] << " want " << theirs[i];
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(drawn, w * h / 2);
}

}  // namespace
