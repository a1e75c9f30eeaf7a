// The "video display" thread drawing a scripted decoder's solid pictures into
// a context's frame buffer: inside the visible clip rectangles only, in the
// BT.601 colour of the picture, with oversized rectangles kept in the planes.
#include "media/vpdisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "client/client.h"
#include "display/display.h"
#include "media/vpclock.h"

namespace {

struct Planes {
  std::vector<uint8_t> y, u, v;
};

const vp_funcs quiet_funcs = {"scripted decoder", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

void free_planes(void* priv, VpPicture*) { delete static_cast<Planes*>(priv); }

VpPicture* solid(VidPlay* vp, int w, int h, uint8_t Y, uint8_t U, uint8_t V) {
  auto* p = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  auto* pl = new Planes{std::vector<uint8_t>(size_t(w) * h, Y), std::vector<uint8_t>(size_t(w / 2) * (h / 2), U),
                        std::vector<uint8_t>(size_t(w / 2) * (h / 2), V)};
  p->vp = vp;
  p->priv = pl;
  p->release = free_planes;
  p->ts = VP_TS_NOW;
  p->y_width = w;
  p->uv_width = w / 2;
  p->y_height = h;
  p->uv_height = h / 2;
  p->y = pl->y.data();
  p->u = pl->u.data();
  p->v = pl->v.data();
  return p;
}

// Full-range BT.601.
uint32_t bt601(int Y, int U, int V) {
  auto clamp = [](double c) { return uint32_t(std::lround(std::fmin(255, std::fmax(0, c)))); };
  double r = Y + 1.402 * (V - 128);
  double g = Y - 0.344136 * (U - 128) - 0.714136 * (V - 128);
  double b = Y + 1.772 * (U - 128);
  return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}
// The display path's integer form of it (chroma weights 1.5 and 3/8, 3/4).
uint32_t path_colour(int Y, int U, int V) {
  auto clamp = [](int c) { return uint32_t(c < 0 ? 0 : c > 255 ? 255 : c); };
  int b = (2 * Y + 3 * U - 384 + 1) >> 1;
  int r = (2 * Y + 3 * V - 384 + 1) >> 1;
  int g = (8 * Y - (3 * U - 384) - 2 * (3 * V - 384)) >> 3;
  return clamp(r) << 16 | clamp(g) << 8 | clamp(b);
}

bool near(uint32_t a, uint32_t b, int tolerance = 0) {
  for (int s = 0; s < 24; s += 8)
    if (std::abs(int((a >> s) & 255) - int((b >> s) & 255)) > tolerance) return false;
  return true;
}

TEST(VpDisplay, SolidPicturesLandInsideTheVisibleRectanglesOnly) {
  intr_init();
  kivThreadInit();
  KivCtx* ctx = kivCtxNew();
  ASSERT_NE(ctx, nullptr);
  KivDisplay* display = kivClientGetDisplay(ctx);
  const int W = 160, H = 120;
  kivDisplaySetFrameBuffer(display, W, H, 0);
  zel::vp_set_display_ctx(ctx);
  ASSERT_EQ(vp_init_display(), 0);

  VidPlay* vp = zel::vidplay_alloc(1, &quiet_funcs);
  ASSERT_NE(vp, nullptr);
  vp_reset_thresholds(vp);
  vp->clip_x = 10;
  vp->clip_y = 10;
  vp->clip_w = 64;
  vp->clip_h = 32;
  // Two visible parts of the destination, and one that reaches far past the
  // picture (clamped to the planes, never read past them).
  const VpClipRect rects[] = {{10, 10, 32, 16}, {51, 27, 23, 15}, {100, 60, 50, 50}};
  vp->nclip = 3;
  for (int i = 0; i < 3; ++i) vp->clip_rects[i] = rects[i];

  const uint8_t Y = 120, U = 90, V = 200;
  vp_display_picture(solid(vp, 64, 32, Y, U, V));
  uint32_t want = path_colour(Y, U, V);
  EXPECT_TRUE(near(want, bt601(Y, U, V), 12));

  auto pixel_at = [&](int x, int y) {
    net_lock();
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    uint32_t px = kivPixbufGetPixels(fb)[size_t(y) * (kivPixbufGetRowStride(fb) / 4) + x];
    kivDisplayPixbufRelease(display, fb);
    net_unlock();
    return px & 0xFFFFFF;
  };
  for (int i = 0; i < 200 && !near(pixel_at(12, 12), want); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  net_lock();
  KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
  const uint32_t* px = kivPixbufGetPixels(fb);
  size_t stride = kivPixbufGetRowStride(fb) / 4;
  int inside = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      bool in = false;
      for (int i = 0; i < 2; ++i)
        in |= x >= rects[i].x && x < rects[i].x + rects[i].w && y >= rects[i].y && y < rects[i].y + rects[i].h;
      uint32_t c = px[size_t(y) * stride + x] & 0xFFFFFF;
      if (in) {
        ++inside;
        EXPECT_TRUE(near(c, want)) << x << "," << y << " " << std::hex << c << " want " << want;
      } else if (!(x >= 100 && y >= 60)) {
        EXPECT_EQ(c, 0u) << x << "," << y;
      }
    }
  kivDisplayPixbufRelease(display, fb);
  net_unlock();
  EXPECT_EQ(inside, 32 * 16 + 23 * 15);

  vp_purge_display(vp, 1);
  zel::vidplay_unref(vp);
  zel::vp_set_display_ctx(nullptr);
  kivCtxDelete(ctx);
}

}  // namespace
