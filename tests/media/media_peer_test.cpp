// Media streams through the whole client against the test server (written
// separately, in Python: tests/peer/media_server.py with
// tests/peer/zelpeer/mediapeer.py): the session dialogue, N_ENC_STREAM
// commands in fragments on the render circuit, the capability and status
// replies the server reads back, and the scripted test decoder's pictures
// in their clip rectangles at their clock times.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/pixbuf.h"
#include "display/display.h"
#include "media/test_decoder.h"
#include "media/vpdisplay.h"
#include "media/vpfuncs.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/peer_process.h"
#include "session/session_fixture.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Event = PeerEvent;

std::vector<Event> events(const PeerProcess& peer, const std::string& kind) { return peer_events(peer, kind); }

long num(const Event& e, const std::string& key) {
  auto it = e.find(key);
  return it == e.end() ? -1 : std::atol(it->second.c_str());
}

class MediaPeer : public PeerSessionFixture {
 protected:
  void SetUp() override {
    PeerSessionFixture::SetUp();
    static bool once = [] {
      intr_init();
      vp_init_display();
      return true;
    }();
    (void)once;
    const unsigned char seed[20] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};
    client_identity(seed, 640, 480);
    zeltest::test_decoder_log().clear();
    old_ = zel::vidplay_set_type_funcs(VP_TYPE_JPEG, &zeltest::test_decoder_funcs);
  }
  void TearDown() override {
    PeerSessionFixture::TearDown();
    zel::vidplay_set_type_funcs(VP_TYPE_JPEG, old_ == &zeltest::test_decoder_funcs ? nullptr : old_);
  }
  // The pixel at (x, y) of the frame buffer when it is w x h, else 0.
  uint32_t pixel(int w, int h, int x, int y) {
    KivDisplay* d = kivClientGetDisplay(ctx);
    uint32_t v = 0;
    if (KivPixbuf* fb = kivDisplayGetFrameBuffer(d)) {
      if (kivPixbufGetWidth(fb) == w && kivPixbufGetHeight(fb) == h)
        v = kivPixbufGetPixels(fb)[size_t(y) * size_t(kivPixbufGetRowStride(fb) / 4) + size_t(x)];
      kivDisplayPixbufRelease(d, fb);
    }
    return v;
  }
  const vp_funcs* old_ = nullptr;
};

// The strongest of red, green and blue in a pixel: 0, 1, 2, or -1 when no
// channel leads clearly.
int dominant(uint32_t px) {
  const int c[3] = {int(px >> 16 & 0xFF), int(px >> 8 & 0xFF), int(px & 0xFF)};
  for (int i = 0; i < 3; ++i)
    if (c[i] > 150 && c[(i + 1) % 3] < 90 && c[(i + 2) % 3] < 90) return i;
  return -1;
}

TEST_F(MediaPeer, CapabilityRepliesReachTheServer) {
  PeerProcess peer({"--media-script", "caps"}, "media_server.py");
  ASSERT_TRUE(peer.ready()) << "the test server did not start";
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_connected()) << peer.report();
  ASSERT_TRUE(peer.wait_for("\"media_done\"", 30)) << peer.report();
  std::map<long, Event> by_kind;
  for (const Event& e : events(peer, "media_caps")) by_kind[num(e, "kind")] = e;
  ASSERT_EQ(by_kind.size(), 13u) << peer.report();
  EXPECT_EQ(num(by_kind[0xFF000000L], "pixel_rate"), 0);
  EXPECT_EQ(num(by_kind[0xFF000000L], "caps_kind"), 0);
  EXPECT_EQ(num(by_kind[7L << 24], "pixel_rate"), long(zeltest::kTestPixelRate));
  EXPECT_EQ(num(by_kind[7L << 24], "caps_kind"), 1);
  for (long audio : {6L, 9L, 10L, 11L}) {
    EXPECT_EQ(num(by_kind[audio << 24], "pixel_rate"), 0) << audio;
    EXPECT_EQ(num(by_kind[audio << 24], "caps_kind"), 8) << audio;
  }
  EXPECT_EQ(num(by_kind[(7L << 24) | 1], "pixel_rate"), 0);
  for (const auto& [kind, e] : by_kind) EXPECT_EQ(num(e, "len"), 20) << kind;
}

TEST_F(MediaPeer, PicturesShowInTheClipRectanglesAtTheirClockTimes) {
  PeerProcess peer({"--media-script", "pictures", "--display", "320x240"}, "media_server.py");
  ASSERT_TRUE(peer.ready()) << "the test server did not start";
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_connected()) << peer.report();

  // Watch the two visible halves and the gap between them; note when each
  // colour first fills both halves.
  const int W = 320, H = 240;
  Clock::time_point seen[3] = {};
  bool gap_painted = false, outside_painted = false;
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < end) {
    const int left = dominant(pixel(W, H, 60, 100));
    const int right = dominant(pixel(W, H, 180, 100));
    if (left >= 0 && left == right && seen[left] == Clock::time_point{}) seen[left] = Clock::now();
    const int gap = dominant(pixel(W, H, 120, 100));
    if (gap >= 0) gap_painted = true;
    if (dominant(pixel(W, H, 20, 20)) >= 0 || dominant(pixel(W, H, 100, 180)) >= 0) outside_painted = true;
    if (peer.report().find("\"media_done\"") != std::string::npos && seen[2] != Clock::time_point{}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 3; ++i) ASSERT_NE(seen[i], Clock::time_point{}) << "colour " << i << "\n" << peer.report();
  EXPECT_FALSE(gap_painted);
  EXPECT_FALSE(outside_painted);
  // 700 ms of media time apart: never shown early (a little slack for the
  // polling), in order.
  using std::chrono::milliseconds;
  EXPECT_GE(seen[1] - seen[0], milliseconds(600));
  EXPECT_GE(seen[2] - seen[1], milliseconds(600));

  ASSERT_TRUE(peer.wait_for("\"media_done\"", 30)) << peer.report();
  // Status replies: the first frame asked for one; the last request names
  // the token of the last frame taken; the audio status echoes its stamp.
  const auto statuses = events(peer, "media_status");
  bool last_token = false, audio = false;
  for (const Event& e : statuses) {
    if (num(e, "sid") == 3 && num(e, "len") == 32) {
      EXPECT_EQ(num(e, "marker"), 0x7E);
      EXPECT_EQ(num(e, "ext_kind"), 2);
      EXPECT_EQ(num(e, "ext_len"), 12);
      if (num(e, "token") == 0x102) last_token = true;
    }
    if (num(e, "ts") == 0x12345678 && num(e, "len") == 20) {
      audio = true;
      EXPECT_EQ(num(e, "flags"), 2);
      EXPECT_EQ(num(e, "token"), 2);
    }
  }
  EXPECT_TRUE(last_token) << peer.report();
  EXPECT_TRUE(audio) << peer.report();
  std::lock_guard<std::mutex> g(zeltest::test_decoder_log().m);
  EXPECT_EQ(zeltest::test_decoder_log().pictures, 3);
  EXPECT_EQ(zeltest::test_decoder_log().stamps, (std::vector<uint32_t>{1000, 1700, 2400}));
}

// A VC-1 stream of the test writer through the real adapter and kit: each
// picture fills the clip rectangle in turn (grey levels are equal channels).
TEST_F(MediaPeer, Vc1PicturesShowInTheClipRectangle) {
  PeerProcess peer({"--media-script", "vc1", "--display", "320x240"}, "media_server.py");
  ASSERT_TRUE(peer.ready()) << "the test server did not start";
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_connected()) << peer.report();
  const int W = 320, H = 240;
  auto grey = [](uint32_t px) { return int(px >> 8 & 0xFF); };
  bool dark = false, gradient = false, light = false;
  const auto end = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < end && !(dark && gradient && light)) {
    const int left = grey(pixel(W, H, 45, 90)), right = grey(pixel(W, H, 195, 90));
    const uint32_t mid = pixel(W, H, 120, 90);
    if (mid && left < 70 && right < 70 && std::abs(left - right) < 8) dark = true;
    if (mid && right - left > 120) gradient = true;
    if (mid && left > 200 && right > 200) light = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(dark) << peer.report();
  EXPECT_TRUE(gradient) << peer.report();
  EXPECT_TRUE(light) << peer.report();
  ASSERT_TRUE(peer.wait_for("\"media_done\"", 30)) << peer.report();
}

}  // namespace
