// H.264 pictures through the player: a stream whose cropping window cuts
// columns and rows off every side, decoded on the instance's decode thread
// and drawn by the "video display" thread into a frame buffer, shows exactly
// what libavcodec's picture shows when it is drawn through the same path;
// and when decoding is made slower than the stream's frame rate, the skip
// modes drop pictures so that playback keeps to the stream's clock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/pixbuf.h"
#include "base/thread.h"
#include "client/client.h"
#include "display/display.h"
#include "h264/adapter.h"
#include "h264/stages.h"
#include "media/vpclock.h"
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

int64_t cpu_ns(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Makes one thread `factor` times slower than the machine runs it: for every
// stretch of processor time the thread uses, it is then made to sleep
// (factor - 1) times as long, from a signal handler run on that thread. Work
// the thread leaves undone therefore saves time, as on a slower processor.
class Throttle {
 public:
  Throttle(pthread_t target, double factor) : target_(target), extra_(factor - 1) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(kSignal, &sa, &old_);
    pthread_getcpuclockid(target_, &clock_);
    runner_ = std::thread([this] { run(); });
  }
  ~Throttle() {
    stop_ = true;
    runner_.join();
    // The handler sleeps at most what it was last handed.
    while (sleeping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sigaction(kSignal, &old_, nullptr);
  }

 private:
  static inline const int kSignal = SIGRTMIN + 2;
  static inline std::atomic<int64_t> sleep_ns_{0};
  static inline std::atomic<bool> sleeping_{false};

  static void on_signal(int) {
    const int saved = errno;
    const int64_t ns = sleep_ns_.load();
    timespec left{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    sleeping_.store(false);
    errno = saved;
  }
  void run() {
    int64_t last = cpu_ns(clock_);
    double owed = 0;
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const int64_t now = cpu_ns(clock_);
      owed += extra_ * double(now - last);
      last = now;
      if (owed >= 1e6 && !sleeping_.load()) {
        sleep_ns_.store(int64_t(owed));
        owed = 0;
        sleeping_.store(true);
        pthread_kill(target_, kSignal);
      }
    }
  }

  pthread_t target_;
  double extra_;
  clockid_t clock_{};
  struct sigaction old_ {};
  std::atomic<bool> stop_{false};
  std::thread runner_;
};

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

// A stream with B pictures played by a decoder made twice as slow as the
// frame rate needs. Decoding every picture would end the stream one whole
// stream length late; the lateness the display thread measures makes the
// decoder skip B pictures (and deblocking, and up to the next I picture when
// far behind), so playback stays near the stream's clock, which is never
// reset on the way.
TEST_F(H264Display, SkipModesKeepSlowDecodingInTime) {
  // Groups of an IDR picture, 3 P and 20 B pictures (not used for
  // reference), all at one quantiser so that B pictures cost about as much
  // as the others.
  const int frames = 96, group = 24;
  const std::string es = h264test::make_stream(
      "display-slow", "1280x720", frames,
      "-preset veryfast -profile:v main -coder 0 -bf 5 -x264-params b-pyramid=none:b-adapt=0:keyint=" +
          std::to_string(group) + ":min-keyint=" + std::to_string(group) +
          ":scenecut=0:ref=2:ipratio=1:pbratio=1 -qp 28");
  ASSERT_FALSE(es.empty());
  const std::vector<h264test::Nal> nals = h264test::split_annexb(h264test::read_file(es));

  // This machine's processor time per picture, decoding the first group on
  // this thread without a player.
  double per_picture_ns = 0;
  {
    h264test::Feeder feed;
    feed.nals = nals;
    H264dContext* dec = nullptr;
    ASSERT_EQ(h264d_init_decoder(nullptr, &dec, 0, nullptr), 0);
    feed.attach(dec);
    clockid_t self;
    pthread_getcpuclockid(pthread_self(), &self);
    const int64_t start = cpu_ns(self);
    int n = 0;
    while (n < group) {
      H264dOutput out{};
      const int st = h264d_decoder_decode_picture_in_display_order(dec, nullptr, &out);
      ASSERT_EQ(st, 2) << h264d_status_msg(st);
      ++n;
    }
    per_picture_ns = double(cpu_ns(self) - start) / group;
    h264d_free_decoder(dec);
  }
  // Pictures every T ms; the slowed decoder needs 2T per picture on average.
  const double slowed_ns = std::max(80e6, 2 * per_picture_ns);
  const uint32_t T = uint32_t(slowed_ns / 2e6);
  const double factor = slowed_ns / per_picture_ns;

  // Every NAL unit carries the time stamp of its picture (decoding order).
  std::vector<VidPlayData*> blocks;
  uint32_t ts = 1000, last_ts = 0;
  int picture = -1;
  for (const auto& nal : nals) {
    const int type = nal.bytes[0] & 0x1f;
    if ((type == 1 || type == 5) && nal.bytes.size() > 1 && (nal.bytes[1] & 0x80)) ++picture;  // first_mb 0
    VidPlayData* d = block(nal.bytes, uint32_t(blocks.size() + 1));
    d->ts = last_ts = ts + uint32_t(picture < 0 ? 0 : picture) * T;
    blocks.push_back(d);
  }
  ASSERT_EQ(picture, frames - 1);
  ASSERT_LT(blocks.size(), size_t(120));  // the ring holds them all

  net_lock();
  vp->clip_x = vp->clip_y = 0;
  vp->clip_w = W;
  vp->clip_h = H;
  vp->nclip = 1;
  vp->clip_rects[0] = VpClipRect{0, 0, W, H};
  net_unlock();

  decode = std::thread([this] {
    while (!vp_h264_run(vp)) {
    }
  });
  uint32_t base_ts = 0, fallback = 0, end_time = 0;
  bool seeded = false, clock_kept = true;
  std::vector<uint32_t> shown;  // time stamps of the pictures seen on screen, in turn
  auto look = [&] {
    net_lock();
    if (VpPicture* p = vp->current; p && (shown.empty() || shown.back() != p->ts)) shown.push_back(p->ts);
    net_unlock();
    mutex_enter(&vp->lock);
    if (!seeded && vp->base_ts != 0xFFFFFFFFu) {
      seeded = true;
      base_ts = vp->base_ts;
      fallback = vp->fallback_time;
    }
    if (seeded && (vp->base_ts != base_ts || vp->fallback_time != fallback)) clock_kept = false;
    mutex_exit(&vp->lock);
  };
  {
    Throttle slow(decode.native_handle(), factor);
    for (VidPlayData* d : blocks) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, d));
    // Until the decoder has taken the last unit; a bounded wait far longer
    // than the slowed decoder needs for the whole stream.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60) +
                         std::chrono::milliseconds(int64_t(4 * slowed_ns / 1e6 * frames));
    for (;;) {
      look();
      const uint32_t depth = (vp->msgq->write.load() + vp->msgq->size - vp->msgq->read.load()) % vp->msgq->size;
      if (depth == 0) {
        end_time = vidplay_get_current_zmt_time();
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << depth << " units still queued";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The pictures still on their way, until the display is idle.
    size_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    const auto limit = quiet_since + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      look();
      if (shown.size() != seen || inflight() != 0) {
        seen = shown.size();
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(500)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(seeded);
  EXPECT_TRUE(clock_kept) << "the stream's clock was set again after its first picture";
  // Lateness of the decoder when it took the last unit, by the stream's
  // clock; decoding every picture would have made it about one stream
  // length.
  const int32_t late = int32_t(end_time - (fallback + (last_ts - base_ts)));
  const int32_t stream_ms = int32_t(T) * frames;
  EXPECT_LT(late, stream_ms / 2) << "pictures every " << T << " ms, decoding slowed " << factor << " times; "
                                  << vp->decode_drops.load() << " skipped by the decoder, "
                                  << vp->late_drops.load() << " of " << vp->pics_queued.load()
                                  << " dropped as late by the display";
  EXPECT_GT(vp->decode_drops.load(), 0) << "no picture was skipped by the decoder";
  // What reached the screen came in order. (How much of the stream does
  // depends on how loaded the machine is on top of the slowing: when even
  // the I pictures come late, the display drops them too.)
  ASSERT_FALSE(shown.empty());
  for (size_t i = 1; i < shown.size(); ++i) EXPECT_LT(shown[i - 1], shown[i]) << i;
}

}  // namespace
