// The "video display" thread drawing pictures of a scripted decoder into a
// context's frame buffer: inside the visible clip rectangles only, in the
// BT.601 colour of each sample, at their due times and in order; late
// pictures dropped, a picture without a plane blanking its instance, refresh,
// the in-flight limit, and source regions kept inside the planes (the planes
// are exact-size heap blocks, so an over-read shows under AddressSanitizer).
#include "media/vpdisplay.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "client/client.h"
#include "display/display.h"
#include "media/vpclock.h"
#include "media/path_colour.h"

namespace {

constexpr int W = 160, H = 120;

// ------------------------------------------------------------------ colours

// Full-range BT.601.
uint32_t bt601(int Y, int U, int V) {
  auto clamp = [](double c) { return uint32_t(std::lround(std::fmin(255, std::fmax(0, c)))); };
  double r = Y + 1.402 * (V - 128);
  double g = Y - 0.344136 * (U - 128) - 0.714136 * (V - 128);
  double b = Y + 1.772 * (U - 128);
  return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}
using zeltest::path_colour;

bool near(uint32_t a, uint32_t b, int tolerance = 0) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > tolerance) return false;
  return true;
}

// ----------------------------------------------------------------- pictures

// Each picture's planes, exactly as large as its sizes say.
struct Planes {
  int id;
  std::vector<uint8_t> y, u, v;
};

// What the release callbacks saw: picture ids in release order, with the
// unit time of each release.
struct Releases {
  std::mutex m;
  std::vector<int> ids;
  std::vector<uint32_t> at;
  bool has(int id) {
    std::lock_guard<std::mutex> g(m);
    for (int i : ids)
      if (i == id) return true;
    return false;
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> g(m);
    return ids;
  }
};
Releases* releases;

void release_planes(void* priv, VpPicture*) {
  auto* pl = static_cast<Planes*>(priv);
  {
    std::lock_guard<std::mutex> g(releases->m);
    releases->ids.push_back(pl->id);
    releases->at.push_back(vidplay_get_current_zmt_time());
  }
  delete pl;
}

struct Shape {
  int yw, yh, uvw, uvh;
};
constexpr Shape k420 = {64, 32, 32, 16};

// A picture whose samples come from the given functions of the position.
template <class FY, class FU, class FV>
VpPicture* picture(VidPlay* vp, int id, uint32_t ts, Shape s, FY fy, FU fu, FV fv) {
  auto* p = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  auto* pl = new Planes{id, std::vector<uint8_t>(size_t(s.yw) * s.yh), std::vector<uint8_t>(size_t(s.uvw) * s.uvh),
                        std::vector<uint8_t>(size_t(s.uvw) * s.uvh)};
  for (int r = 0; r < s.yh; ++r)
    for (int c = 0; c < s.yw; ++c) pl->y[size_t(r) * s.yw + c] = uint8_t(fy(c, r));
  for (int r = 0; r < s.uvh; ++r)
    for (int c = 0; c < s.uvw; ++c) {
      pl->u[size_t(r) * s.uvw + c] = uint8_t(fu(c, r));
      pl->v[size_t(r) * s.uvw + c] = uint8_t(fv(c, r));
    }
  p->vp = vp;
  p->priv = pl;
  p->release = release_planes;
  p->ts = ts;
  p->type = VP_PIC_I;
  p->y_width = s.yw;
  p->uv_width = s.uvw;
  p->y_height = s.yh;
  p->uv_height = s.uvh;
  p->y = pl->y.empty() ? nullptr : pl->y.data();
  p->u = pl->u.empty() ? nullptr : pl->u.data();
  p->v = pl->v.empty() ? nullptr : pl->v.data();
  return p;
}

struct Colour {
  uint8_t y, u, v;
  uint32_t rgb(bool half_width = true) const { return path_colour(y, u, v, half_width); }
};
VpPicture* solid(VidPlay* vp, int id, uint32_t ts, Colour c, Shape s = k420) {
  return picture(
      vp, id, ts, s, [&](int, int) { return c.y; }, [&](int, int) { return c.u; }, [&](int, int) { return c.v; });
}
// Distinct colours by picture id.
Colour colour_of(int id) { return {uint8_t(40 + 23 * id), uint8_t(200 - 17 * id), uint8_t(60 + 29 * id)}; }

// ------------------------------------------------------------------ decoder

std::atomic<int> destroyed{0};
void count_destroy(VidPlay*) { ++destroyed; }

// The scripted decoder: each frame's payload names a picture id; it hands
// out a solid 4:2:0 picture of that id's colour with the frame's time stamp.
int scripted_run(VidPlay* vp) {
  int kind = 0;
  VidPlayData* data = nullptr;
  vidplay_msg_cq_get_next(vp, &kind, &data);
  if (kind == VP_MSG_DATA) {
    int id = data->payload[0];
    uint32_t ts = data->ts;
    kfree(data);
    vp_display_picture(solid(vp, id, ts, colour_of(id)));
    vidplay_performpause(vp);
  } else if (kind == VP_MSG_FLUSH) {
    vidplay_msg_cq_drain_flush(vp);
  }
  return kind == VP_MSG_STOP;
}

const vp_funcs scripted_funcs = {"scripted decoder", nullptr, count_destroy, scripted_run,
                                 nullptr,            nullptr, nullptr,       nullptr};

VidPlayData* frame(int id, uint32_t ts) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + 4, 0));
  d->ts = ts;
  d->token = uint32_t(id);
  d->len = 4;
  d->payload[0] = uint8_t(id);
  return d;
}

std::atomic<uint32_t> fake_now{0};
uint32_t read_fake_now() { return fake_now.load(); }

// ------------------------------------------------------------------ fixture

struct Display : ::testing::Test {
  Releases rel;
  KivCtx* ctx = nullptr;
  KivDisplay* display = nullptr;
  VidPlay* vp = nullptr;

  void SetUp() override {
    intr_init();
    kivThreadInit();
    releases = &rel;
    destroyed = 0;
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, W, H, 0);
    zel::vp_set_display_ctx(ctx);
    ASSERT_EQ(vp_init_display(), 0);
    vp = zel::vidplay_alloc(1, &scripted_funcs);
    ASSERT_NE(vp, nullptr);
    vp_reset_thresholds(vp);
  }

  void TearDown() override {
    zel::vidplay_set_time_source(nullptr);
    if (vp) {
      // Whatever is still in the mailbox is filed before the purge: a marker
      // due now has been taken once it is shown or released.
      vp->inflight_max = 1 << 20;
      vp->flags.fetch_and(uint8_t(~VP_CLOSING));
      VpPicture* marker = solid(vp, 99, VP_TS_NOW, colour_of(99));
      vp_display_picture(marker);
      EXPECT_TRUE(wait_for([&] { return current() == marker || rel.has(99); }));
      vp_purge_display(vp, 1);
      zel::vidplay_unref(vp);
      // The picture the marker replaced is released by the display thread.
      EXPECT_TRUE(wait_for([] { return destroyed == 1; })) << "a picture kept its instance";
    }
    net_lock();
    zel::vp_set_display_ctx(nullptr);
    net_unlock();
    kivCtxDelete(ctx);
  }

  template <class F>
  static bool wait_for(F done) {
    for (int i = 0; i < 2500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The instance's current picture; the display thread sets it while it
  // holds the net lock.
  VpPicture* current() {
    net_lock();
    VpPicture* p = vp->current;
    net_unlock();
    return p;
  }

  void set_clip(VpClipRect dest, std::vector<VpClipRect> visible) {
    net_lock();
    vp->clip_x = dest.x;
    vp->clip_y = dest.y;
    vp->clip_w = dest.w;
    vp->clip_h = dest.h;
    vp->nclip = uint16_t(visible.size());
    for (size_t i = 0; i < visible.size(); ++i) vp->clip_rects[i] = visible[i];
    net_unlock();
  }

  // The frame buffer's colours (alpha aside), row by row.
  std::vector<uint32_t> frame_buffer() {
    std::vector<uint32_t> out(size_t(W) * H);
    net_lock();
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    const uint32_t* px = kivPixbufGetPixels(fb);
    size_t stride = size_t(kivPixbufGetRowStride(fb)) / 4;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) out[size_t(y) * W + x] = px[size_t(y) * stride + x] & 0xFFFFFF;
    kivDisplayPixbufRelease(display, fb);
    net_unlock();
    return out;
  }
  uint32_t pixel(int x, int y) { return frame_buffer()[size_t(y) * W + x]; }
  void paint(uint32_t value) {
    net_lock();
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    uint32_t* px = kivPixbufGetPixels(fb);
    size_t stride = size_t(kivPixbufGetRowStride(fb)) / 4;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) px[size_t(y) * stride + x] = value;
    kivDisplayPixbufRelease(display, fb);
    net_unlock();
  }

  // Hands a picture over and waits until it is the instance's current one
  // and the one it replaced has been released.
  void show(VpPicture* p) {
    VpPicture* before = current();
    int before_id = before ? static_cast<Planes*>(before->priv)->id : -1;
    vp_display_picture(p);
    ASSERT_TRUE(wait_for([&] { return current() == p; }));
    if (before_id >= 0) {
      ASSERT_TRUE(wait_for([&] { return rel.has(before_id); }));
    }
  }

  void refresh() {
    net_lock();  // as the render thread calls it
    vp_refresh_display(vp, 0);
    net_unlock();
  }
};

bool inside(int x, int y, const VpClipRect& r) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// -------------------------------------------------------------------- tests

TEST_F(Display, SolidPicturesLandInsideTheVisibleRectanglesOnly) {
  // Two visible parts of the destination, one that lies outside the picture,
  // and an empty slot that is skipped.
  const VpClipRect rects[] = {{10, 10, 32, 16}, {51, 27, 23, 15}, {100, 60, 50, 50}, {0, 0, 0, 0}};
  set_clip({10, 10, 64, 32}, {std::begin(rects), std::end(rects)});
  const Colour c{120, 90, 201};
  show(solid(vp, 1, VP_TS_NOW, c));
  const uint32_t want = c.rgb();
  // The integer weights approximate BT.601's within a few steps at moderate
  // chroma.
  EXPECT_TRUE(near(want, bt601(c.y, c.u, c.v), 12)) << std::hex << want << " " << bt601(c.y, c.u, c.v);

  std::vector<uint32_t> fb = frame_buffer();
  int drawn = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint32_t px = fb[size_t(y) * W + x];
      if (inside(x, y, rects[0]) || inside(x, y, rects[1])) {
        ++drawn;
        EXPECT_EQ(px, want) << x << "," << y;
      } else {
        EXPECT_EQ(px, 0u) << x << "," << y;
      }
    }
  EXPECT_EQ(drawn, 32 * 16 + 23 * 15);
}

// Chroma factors come from the ratio of luma to chroma size per axis; every
// pixel of a 1:1 destination takes its own luma and its chroma sample.
TEST_F(Display, ChromaFactorsFollowThePlaneSizes) {
  struct Case {
    const char* what;
    Shape shape;
    int hx, vy;
  } cases[] = {
      {"4:2:0", {64, 32, 32, 16}, 2, 2},       {"chroma a quarter wide", {64, 32, 16, 32}, 4, 1},
      {"4:4:4", {64, 32, 64, 32}, 1, 1},       {"a quarter each way", {64, 32, 16, 8}, 4, 4},
      {"4:2:2 vertically", {64, 32, 64, 16}, 1, 2},
  };
  const VpClipRect dest{20, 30, 64, 32};
  set_clip(dest, {dest});
  auto fy = [](int c, int r) { return 30 + 3 * c + r; };
  auto fu = [](int c, int r) { return (70 + 9 * c + 5 * r) & 0xFF; };
  auto fv = [](int c, int r) { return (220 - 7 * c + 3 * r) & 0xFF; };
  int id = 1;
  for (const Case& k : cases) {
    paint(0);
    show(picture(vp, id++, VP_TS_NOW, k.shape, fy, fu, fv));
    std::vector<uint32_t> fb = frame_buffer();
    int wrong = 0;
    for (int y = 0; y < dest.h; ++y)
      for (int x = 0; x < dest.w; ++x) {
        uint32_t want = path_colour(fy(x, y), fu(x / k.hx, y / k.vy), fv(x / k.hx, y / k.vy), k.hx == 2);
        uint32_t got = fb[size_t(dest.y + y) * W + dest.x + x];
        if (got != want && wrong++ < 3) ADD_FAILURE() << k.what << " at " << x << "," << y << std::hex << " " << got << " want " << want;
      }
    EXPECT_EQ(wrong, 0) << k.what;
  }

  // A visible rectangle whose source offset is odd starts one luma column
  // and row further, on a chroma sample of its own.
  const VpClipRect odd{int16_t(dest.x + 3), int16_t(dest.y + 1), 21, 11};
  set_clip(dest, {odd});
  paint(0);
  show(picture(vp, id++, VP_TS_NOW, k420, fy, fu, fv));
  EXPECT_EQ(pixel(odd.x, odd.y), path_colour(fy(4, 2), fu(2, 1), fv(2, 1), true));
  EXPECT_EQ(pixel(odd.x - 1, odd.y), 0u);
}

// A picture that shows a window of wider rows (a decoder's cropping): the
// row strides step through the planes, and only the window's samples are
// drawn, 1:1 into the destination.
TEST_F(Display, StridesShowAWindowOfWiderRows) {
  auto fy = [](int c, int r) { return (20 + 3 * c + 7 * r) & 0xFF; };
  auto fu = [](int c, int r) { return (60 + 11 * c + 5 * r) & 0xFF; };
  auto fv = [](int c, int r) { return (200 - 9 * c + 3 * r) & 0xFF; };
  const Shape full{78, 38, 39, 19};  // stored rows
  const int left = 6, top = 4, w = 64, h = 32;
  const VpClipRect dest{20, 30, int16_t(w), int16_t(h)};
  set_clip(dest, {dest});
  paint(0);
  VpPicture* p = picture(vp, 1, VP_TS_NOW, full, fy, fu, fv);
  p->y_width = w;
  p->uv_width = w / 2;
  p->y_height = h;
  p->uv_height = h / 2;
  p->y_stride = uint32_t(full.yw);
  p->uv_stride = uint32_t(full.uvw);
  p->y += top * full.yw + left;
  p->u += top / 2 * full.uvw + left / 2;
  p->v += top / 2 * full.uvw + left / 2;
  show(p);
  std::vector<uint32_t> fb = frame_buffer();
  int wrong = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = x + left, r = y + top;
      uint32_t want = path_colour(fy(c, r), fu(c / 2, r / 2), fv(c / 2, r / 2), true);
      uint32_t got = fb[size_t(dest.y + y) * W + dest.x + x];
      if (got != want && wrong++ < 3) ADD_FAILURE() << x << "," << y << std::hex << " " << got << " want " << want;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(pixel(dest.x + w, dest.y), 0u);
  EXPECT_EQ(pixel(dest.x, dest.y + h), 0u);
}

// Through the whole road: frames on the instance's ring, the scripted
// decoder on its decode thread, and the display thread showing each picture
// when the unit clock (held by the test) reaches its due time: earliest
// first, one due time in arrival order, none early.
void play_in_order(Display& t, uint32_t start) {
  VidPlay* vp = t.vp;
  Releases& rel = t.rel;
  const VpClipRect dest{10, 10, 64, 32};
  t.set_clip(dest, {dest});
  vp->inflight_max = 16;
  fake_now = start;
  zel::vidplay_set_time_source(read_fake_now);
  KivThread* decode = kivThreadCreate(
      [](void* arg) -> void* {
        auto* v = static_cast<VidPlay*>(arg);
        while (!v->funcs->run(v)) {
        }
        vidplay_msg_cq_wait_stop(v);
        return nullptr;
      },
      vp);
  ASSERT_NE(decode, nullptr);
  // No audio fit: the first picture sets the free-running base and is due
  // now; the others follow one media millisecond per unit millisecond.
  struct {
    int id;
    uint32_t ts;
  } frames[] = {{1, 10000}, {2, 10500}, {3, 10100}, {4, 10100}};
  for (auto& f : frames) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(f.id, f.ts)));
  auto shown = [&] { return t.pixel(dest.x, dest.y); };
  EXPECT_TRUE(Display::wait_for([&] { return shown() == colour_of(1).rgb(); }));

  // Nothing else is due yet. (A picture that is due within 20 ms when the
  // thread takes it is shown at once; one taken by now is filed at its due
  // time, however late the thread got to it.)
  fake_now = start + 79;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(shown(), colour_of(1).rgb());
  EXPECT_TRUE(rel.order().empty());

  fake_now = start + 100;  // pictures 3 and 4, in that order
  EXPECT_TRUE(Display::wait_for([&] { return shown() == colour_of(4).rgb() && rel.has(3); }));
  EXPECT_EQ(rel.order(), (std::vector<int>{1, 3}));

  fake_now = start + 479;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(shown(), colour_of(4).rgb());

  fake_now = start + 500;  // picture 2, which arrived first of the three
  EXPECT_TRUE(Display::wait_for([&] { return shown() == colour_of(2).rgb() && rel.has(4); }));
  EXPECT_EQ(rel.order(), (std::vector<int>{1, 3, 4}));

  zel::vidplay_msg_put_stop(vp);
  kivThreadWait(decode);
  kivThreadDelete(decode);
  EXPECT_EQ(vp->done_token, 4u);
}

TEST_F(Display, PicturesAreShownAtTheirDueTimesInOrder) { play_in_order(*this, 50000); }

// The same with the 32-bit unit clock wrapping between the pictures.
TEST_F(Display, DueTimesHoldAcrossTheWrapOfTheUnitClock) { play_in_order(*this, 0xFFFFFF00u); }

TEST_F(Display, LatePicturesAreDroppedAndCounted) {
  const VpClipRect dest{10, 10, 64, 32};
  set_clip(dest, {dest});
  vp->inflight_max = 16;
  fake_now = 50000;  // the unit clock stands still
  zel::vidplay_set_time_source(read_fake_now);
  show(solid(vp, 1, 10000, colour_of(1)));  // sets the base: media 10000 is due now
  vp_display_picture(solid(vp, 2, 8000, colour_of(2)));        // 2,000 late: wait for an I picture
  vp_display_picture(solid(vp, 3, VP_TS_DROP, colour_of(3)));  // marked for dropping
  vp_display_picture(solid(vp, 4, 9800, colour_of(4)));        // 200 late: every other one dropped
  VpPicture* shown = solid(vp, 5, 9800, colour_of(5));
  show(shown);
  EXPECT_EQ(vp->late_drops, 3);
  EXPECT_EQ(rel.order(), (std::vector<int>{2, 3, 4, 1}));
  EXPECT_EQ(pixel(dest.x, dest.y), colour_of(5).rgb());
  EXPECT_EQ(vp->req_flags & (VP_WAIT_I | VP_SKIP_B | VP_SKIP_DEBLOCK), VP_SKIP_B);
  show(solid(vp, 6, 9900, colour_of(6)));  // 100 late: within the slack
  EXPECT_EQ(vp->late_drops, 3);
}

TEST_F(Display, PictureWithoutAPlaneBlanksTheInstance) {
  const VpClipRect dest{10, 10, 64, 32};
  set_clip(dest, {dest});
  vp->inflight_max = 16;
  show(solid(vp, 1, 10000, colour_of(1)));
  vp_display_picture(solid(vp, 2, 15000, colour_of(2)));  // due in 5 s: queued
  show(solid(vp, 3, VP_TS_NOW, colour_of(3)));            // picture 2 is filed by now
  VpPicture* blank = solid(vp, 4, VP_TS_NOW, colour_of(4));
  blank->v = nullptr;
  vp_display_picture(blank);
  // The current and the queued picture go, and the blanking one with them;
  // nothing new is drawn.
  EXPECT_EQ(rel.order(), (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(pixel(dest.x, dest.y), colour_of(3).rgb());
  show(solid(vp, 5, VP_TS_NOW, colour_of(5)));  // the instance plays on
}

TEST_F(Display, Refresh) {
  const VpClipRect dest{10, 10, 64, 32};
  const uint32_t white = 0xFFFFFF;
  set_clip(dest, {dest, {0, 0, 0, 0}});
  vp->inflight_max = 16;
  show(solid(vp, 1, 10000, colour_of(1)));

  // Pictures in flight: the next one will draw, the refresh draws nothing.
  paint(white);
  vp_display_picture(solid(vp, 2, 15000, colour_of(2)));
  refresh();
  EXPECT_EQ(pixel(dest.x, dest.y), white);

  // None in flight: the current picture is drawn again.
  show(solid(vp, 3, VP_TS_NOW, colour_of(3)));  // picture 2 is filed by now
  vp_purge_display(vp, 0);
  EXPECT_TRUE(rel.has(2));
  EXPECT_NE(current(), nullptr);
  paint(white);
  refresh();
  EXPECT_EQ(pixel(dest.x, dest.y), colour_of(3).rgb());
  EXPECT_EQ(pixel(dest.x - 1, dest.y), white);

  // No current picture: the visible rectangles go black, nothing else.
  vp_purge_display(vp, 1);
  paint(white);
  refresh();
  EXPECT_EQ(pixel(dest.x, dest.y), 0u);
  EXPECT_EQ(pixel(dest.x + dest.w - 1, dest.y + dest.h - 1), 0u);
  EXPECT_EQ(pixel(dest.x - 1, dest.y), white);
  EXPECT_EQ(pixel(0, 0), white);

  // A current picture that is not to be drawn: neither drawn at its due time
  // nor on a refresh, and nothing is blacked out.
  paint(white);
  VpPicture* nodraw = solid(vp, 4, VP_TS_NOW, colour_of(4));
  nodraw->flags = VP_PIC_SHOWN | VP_PIC_NODRAW;
  show(nodraw);
  refresh();
  EXPECT_EQ(pixel(dest.x, dest.y), white);

  // A closing instance: nothing drawn or blacked out, the current picture
  // goes.
  vp->flags.fetch_or(VP_CLOSING);
  refresh();
  EXPECT_TRUE(rel.has(4));
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(pixel(dest.x, dest.y), white);
}

// Before the first clip command the pictures are timed and kept but not
// drawn; the clip's refresh then draws the current one.
TEST_F(Display, NoClipYetKeepsTheCurrentPictureForTheFirstClip) {
  show(solid(vp, 1, VP_TS_NOW, colour_of(1)));
  show(solid(vp, 2, VP_TS_NOW, colour_of(2)));
  EXPECT_EQ(rel.order(), (std::vector<int>{1}));
  for (uint32_t px : frame_buffer()) ASSERT_EQ(px, 0u);
  zel::vidplay_set_paused(vp, 1);
  set_clip({30, 40, 64, 32}, {{30, 40, 64, 32}});
  refresh();
  EXPECT_EQ(pixel(30, 40), colour_of(2).rgb());
  zel::vidplay_set_paused(vp, 0);
}

// A decoder with more pictures in flight than its limit waits until one of
// them leaves the display queue: drawn, or purged.
TEST_F(Display, InFlightLimitBlocksUntilAPictureLeaves) {
  const VpClipRect dest{10, 10, 64, 32};
  set_clip(dest, {dest});
  ASSERT_EQ(vp->inflight_max, 1);
  uint32_t seen_on_return = 0;
  std::thread decoder([&] {
    vp_display_picture(solid(vp, 1, 10000, colour_of(1)));  // due now
    vp_display_picture(solid(vp, 2, 10300, colour_of(2)));  // due in 300 ms
    vp_display_picture(solid(vp, 3, 10600, colour_of(3)));  // waits for picture 2
    seen_on_return = pixel(dest.x, dest.y);
  });
  decoder.join();
  EXPECT_NE(seen_on_return, colour_of(1).rgb()) << "returned before picture 2 was shown";
  EXPECT_TRUE(seen_on_return == colour_of(2).rgb() || seen_on_return == colour_of(3).rgb());
  ASSERT_TRUE(wait_for([&] { return rel.has(2); }));

  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    vp_display_picture(solid(vp, 4, 30000, colour_of(4)));  // due in 20 s
    vp_display_picture(solid(vp, 5, 30000, colour_of(5)));  // over the limit
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  vp_purge_display(vp, 0);  // picture 4 leaves, which wakes the decoder
  waiting.join();
  EXPECT_TRUE(rel.has(4));
}

// Visible rectangles and data rectangles that do not match the picture: the
// source region stays inside the luma and chroma planes, and nothing is
// drawn outside the visible rectangle.
TEST_F(Display, SourceRegionStaysInsideThePlanes) {
  struct Case {
    const char* what;
    VpClipRect visible;
    Shape shape;
    VpClipRect data;  // the data rectangle
    bool drawn;
  } cases[] = {
      {"visible larger than the destination", {10, 10, 100, 60}, k420, {}, true},
      {"visible left of and above the destination", {0, 0, 30, 20}, k420, {}, true},
      {"visible right of and below the picture", {90, 50, 40, 40}, k420, {}, false},
      {"visible past the frame buffer", {150, 110, 40, 40}, k420, {}, false},
      {"negative visible size", {20, 20, -5, -5}, k420, {}, false},
      {"chroma narrower than its factor", {10, 10, 64, 32}, {64, 32, 20, 10}, {}, true},
      {"odd luma height", {10, 10, 64, 32}, {64, 33, 32, 16}, {}, true},
      {"odd luma width", {10, 10, 64, 32}, {65, 32, 32, 16}, {}, true},
      {"chroma a third wide", {10, 10, 64, 32}, {64, 32, 21, 32}, {}, true},
      {"data rectangle inside the picture", {10, 10, 64, 32}, k420, {0, 0, 48, 24}, true},
      {"data rectangle offset", {20, 20, 50, 20}, k420, {8, 4, 64, 32}, true},
      {"data rectangle larger than the picture", {10, 10, 64, 32}, k420, {0, 0, 300, 300}, true},
      {"tiny picture", {10, 10, 64, 32}, {2, 2, 1, 1}, {}, true},
  };
  const Colour c{150, 100, 170};
  int id = 1;
  for (const Case& k : cases) {
    net_lock();
    vp->src_x = k.data.x;
    vp->src_y = k.data.y;
    vp->src_w = k.data.w;
    vp->src_h = k.data.h;
    net_unlock();
    set_clip({10, 10, 64, 32}, {k.visible});
    paint(0);
    show(solid(vp, id++, VP_TS_NOW, c, k.shape));
    const int hx = k.shape.yw == k.shape.uvw ? 1 : k.shape.yw == 4 * k.shape.uvw ? 4 : 2;
    std::vector<uint32_t> fb = frame_buffer();
    int outside = 0, in = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint32_t px = fb[size_t(y) * W + x];
        if (!inside(x, y, k.visible))
          outside += px != 0;
        else
          in += near(px, c.rgb(hx == 2), 1);
      }
    EXPECT_EQ(outside, 0) << k.what;
    EXPECT_EQ(in > 0, k.drawn) << k.what;
  }
}

TEST_F(Display, SecondStartIsHarmless) {
  auto threads = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
      closedir(d);
    }
    return n;
  };
  int before = threads();
  EXPECT_EQ(vp_init_display(), 0);
  EXPECT_EQ(vp_init_display(), 0);
  EXPECT_EQ(threads(), before);
  const VpClipRect dest{10, 10, 64, 32};
  set_clip(dest, {dest});
  show(solid(vp, 1, VP_TS_NOW, colour_of(1)));
  EXPECT_EQ(pixel(dest.x, dest.y), colour_of(1).rgb());
}

}  // namespace
