// Stream commands and the player manager, driven through do_enc_stream as
// the render thread calls it, with a scripted decoder (test_decoder.h) and a
// loopback socket that receives the status and capability replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_fixture.h"
#include "audio/audio_internal.h"
#include "base/intr.h"
#include "base/ktime.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "media/test_decoder.h"
#include "media/video.h"
#include "media/vidmgr.h"
#include "media/vpfuncs.h"
#include "session/net.h"

namespace {

using zeltest::test_decoder_log;
using zeltest::test_picture;

struct Cmd {
  uint32_t kind = ENC_KIND_JPEG;
  uint32_t frame_id = 0;
  uint32_t off = 0;
  uint32_t ts = 0xFFFFFFFFu;
  uint16_t sid = 0;
  uint16_t sub = ENC_SUB_DATA;
  uint16_t flags = 0;
  uint16_t token = 0;
  std::vector<uint8_t> payload;
  int x = 0, y = 0, w = 0, h = 0;
};

struct Reply {
  uint8_t op = 0;
  std::vector<uint8_t> body;  // from the opcode word on
  uint32_t u32(int at) const { return zel::load_be32(body.data() + at); }
  uint16_t u16(int at) const { return zel::load_be16(body.data() + at); }
};

class Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      intr_init();
      kivThreadInit();
      vp_init_display();
      // The tests run the heartbeat's passes themselves.
      zel::video_set_heartbeat(false);
      return true;
    }();
    (void)once;
    test_decoder_log().clear();
    old_ = zel::vidplay_set_type_funcs(VP_TYPE_JPEG, &zeltest::test_decoder_funcs);
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    net = kivClientGetNet(ctx);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof rx_addr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&rx_addr), &len), 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    kivNetSetFd(net, tx);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&rx_addr)), 0);
    conn = kivNetConnFind(&rx_addr, net);
    ASSERT_NE(conn, nullptr);
    replies(300);  // the new connection's own status packet
  }
  void TearDown() override {
    kivVideoReset(ctx);
    kivCtxDelete(ctx);  // shuts every instance down
    if (rx >= 0) close(rx);
    zel::vidplay_set_type_funcs(VP_TYPE_JPEG, old_ == &zeltest::test_decoder_funcs ? nullptr : old_);
    // A picture still on its way through the display thread keeps its
    // instance a little longer.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (test_decoder_log().live.load() != 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(test_decoder_log().live.load(), 0);
  }

  void send(const Cmd& c) {
    uint8_t head[24 + 65536] = {};
    const uint32_t words[3] = {c.kind << 24 | (c.frame_id & 0xFFFFFF), c.off, c.ts};
    const uint16_t half[6] = {uint16_t(24 + c.payload.size()), c.sid, c.sub, c.flags, c.token, 0};
    std::memcpy(head, words, sizeof words);
    std::memcpy(head + 12, half, sizeof half);
    if (!c.payload.empty()) std::memcpy(head + 24, c.payload.data(), c.payload.size());
    net_lock();
    do_enc_stream(ctx, conn, head, c.x, c.y, c.w, c.h);
    net_unlock();
  }
  void sub(uint16_t sid, uint16_t s, uint32_t kind = ENC_KIND_JPEG, uint16_t flags = 0) {
    Cmd c;
    c.kind = kind;
    c.sid = sid;
    c.sub = s;
    c.flags = flags;
    send(c);
  }
  // One whole frame in fragments of at most piece bytes.
  void frame(uint16_t sid, uint32_t id, const std::vector<uint8_t>& data, uint32_t ts, uint16_t token,
             size_t piece = 100000, uint16_t flags = 0) {
    size_t at = 0;
    do {
      Cmd c;
      c.sid = sid;
      c.frame_id = id;
      c.off = uint32_t(at);
      c.ts = ts;
      c.token = token;
      const size_t n = std::min(piece, data.size() - at);
      c.payload.assign(data.begin() + at, data.begin() + at + n);
      at += n;
      c.flags = uint16_t(flags | (at < data.size() ? ENC_MORE : 0));
      send(c);
    } while (at < data.size());
  }
  VidPlay* instance(int sid) { return vidmgr_get(kivClientGetVideo(ctx)->vidmgr, sid, 0); }

  // Replies that reach the receiver within ms (stops at the first quiet ms).
  std::vector<Reply> replies(int ms = 200) {
    std::vector<Reply> out;
    for (;;) {
      pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, ms) != 1) return out;
      uint8_t buf[2048];
      ssize_t n = recv(rx, buf, sizeof buf, 0);
      if (n < 16) continue;
      // 16-byte header, an 8-byte extension when flagged.
      int at = (zel::load_be16(buf + 10) & 0x0010) ? 24 : 16;
      for (int cand : {16, 24}) {
        if (n > cand && (buf[cand] == 0xCC || buf[cand] == 0xCF) && (cand == at || at == 16)) {
          at = cand;
          break;
        }
      }
      if (n <= at) continue;
      Reply r;
      r.op = buf[at];
      r.body.assign(buf + at, buf + n);
      if (r.op == 0xCC || r.op == 0xCF) out.push_back(r);
    }
  }
  // Waits until the decoder has taken n blocks.
  bool taken(size_t n, int seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(test_decoder_log().m);
        if (test_decoder_log().tokens.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<uint32_t> tokens() {
    std::lock_guard<std::mutex> g(test_decoder_log().m);
    return test_decoder_log().tokens;
  }

  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  KivNetConn* conn = nullptr;
  int rx = -1;
  sockaddr_storage rx_addr{};
  const vp_funcs* old_ = nullptr;
};

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7);
  return v;
}

// ---------------------------------------------------------------- assembly

TEST_F(Stream, FragmentsAssembleIntoFramesAndBadOnesAreDroppedAndCounted) {
  sub(2, ENC_SUB_SETUP);
  VidPlay* vp = instance(2);
  ASSERT_NE(vp, nullptr);
  // Whole frames in one and in many fragments, one that grows the
  // assembly buffer past its first 16 KiB.
  frame(2, 1, bytes(40, 1), 100, 11);
  frame(2, 2, bytes(5000, 2), 200, 12, 1000);
  frame(2, 3, bytes(50000, 3), 300, 13, 3000);
  ASSERT_TRUE(taken(3));
  EXPECT_GE(vp->asm_size, 50000u);

  struct Case {
    const char* name;
    std::vector<Cmd> cmds;
    int fragment_drops, frame_drops;
  };
  auto frag = [](uint32_t id, uint32_t off, size_t n, bool more, uint16_t token = 20) {
    Cmd c;
    c.sid = 2;
    c.frame_id = id;
    c.off = off;
    c.token = token;
    c.payload = bytes(n, uint8_t(id));
    c.flags = more ? ENC_MORE : 0;
    return c;
  };
  const std::vector<Case> cases = {
      {"new frame at a nonzero offset", {frag(5, 10, 10, false)}, 1, 0},
      {"offset that skips bytes", {frag(6, 0, 10, true), frag(6, 20, 10, false)}, 1, 0},
      {"offset that repeats bytes", {frag(7, 0, 10, true), frag(7, 5, 10, false)}, 1, 0},
      {"frame id that jumps mid-frame", {frag(8, 0, 10, true), frag(9, 0, 10, false, 21)}, 0, 1},
      {"offset past the largest frame", {frag(10, 0, 10, true), frag(10, 0xFFFFFFF0u, 100, false)}, 1, 0},
  };
  for (const Case& c : cases) {
    const int f0 = vp->fragment_drops, d0 = vp->frame_drops;
    for (const Cmd& cmd : c.cmds) send(cmd);
    EXPECT_EQ(vp->fragment_drops - f0, c.fragment_drops) << c.name;
    EXPECT_EQ(vp->frame_drops - d0, c.frame_drops) << c.name;
    EXPECT_EQ(vp->asm_len, 0u) << c.name;
  }
  // Only the whole frames reached the decoder: 11, 12, 13 and the frame 9
  // that followed the jump.
  ASSERT_TRUE(taken(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tokens(), (std::vector<uint32_t>{11, 12, 13, 21}));
  std::lock_guard<std::mutex> g(test_decoder_log().m);
  EXPECT_EQ(test_decoder_log().lengths[1], 5000u);
  EXPECT_EQ(test_decoder_log().lengths[2], 50000u);
}

TEST_F(Stream, FramesGrowTheBufferToACapAndNoFurther) {
  // A smaller cap than the real 16 MiB keeps the test quick.
  const uint32_t cap = 2u << 20;
  zel::vidplay_set_max_frame(cap);
  sub(0, ENC_SUB_SETUP);
  VidPlay* vp = instance(0);
  ASSERT_NE(vp, nullptr);
  const std::vector<uint8_t> piece = bytes(60000, 9);
  uint32_t off = 0;
  int sent = 0;
  while (off <= cap) {
    Cmd c;
    c.sid = 0;
    c.frame_id = 77;
    c.off = off;
    c.flags = ENC_MORE;
    c.payload = piece;
    send(c);
    ++sent;
    if (vp->fragment_drops) break;
    off += uint32_t(piece.size());
  }
  EXPECT_EQ(vp->fragment_drops, 1);
  EXPECT_LE(vp->asm_size, cap);
  EXPECT_GE(vp->asm_size, cap - piece.size());
  EXPECT_GT(sent, 30);
  zel::vidplay_set_max_frame(16u << 20);
}

TEST_F(Stream, TimeStampsRectanglesAndEmptyFrames) {
  sub(1, ENC_SUB_SETUP);
  VidPlay* vp = instance(1);
  ASSERT_NE(vp, nullptr);
  // ts 0 counts only for the first frame; -1 becomes -2 with the untimed
  // drop flag.
  frame(1, 1, bytes(10, 1), 0, 1);
  frame(1, 2, bytes(10, 1), 0, 2);
  frame(1, 3, bytes(10, 1), 0xFFFFFFFFu, 3, 100000, ENC_DROP_UNTIMED);
  frame(1, 4, bytes(10, 1), 0xFFFFFFFFu, 4);
  frame(1, 5, bytes(10, 1), 500, 5);
  ASSERT_TRUE(taken(5));
  {
    std::lock_guard<std::mutex> g(test_decoder_log().m);
    EXPECT_EQ(test_decoder_log().stamps,
              (std::vector<uint32_t>{0, 0xFFFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu, 500}));
  }
  // The data rectangle is kept when its w and h exceed x and y.
  Cmd c;
  c.sid = 1;
  c.frame_id = 6;
  c.payload = bytes(4, 0);
  c.x = 2, c.y = 3, c.w = 40, c.h = 30;
  send(c);
  EXPECT_EQ(vp->src_w, 40);
  EXPECT_EQ(vp->src_y, 3);
  c.frame_id = 7;
  c.x = 50;  // w not above x
  send(c);
  EXPECT_EQ(vp->src_w, 0);
  EXPECT_EQ(vp->src_x, 0);
  // An empty frame is no data block; a frame id of 0 is taken as it comes.
  ASSERT_TRUE(taken(7));
  const size_t before = tokens().size();
  frame(1, 8, {}, 0, 8);
  frame(1, 0, bytes(3, 0), 0, 9);
  ASSERT_TRUE(taken(before + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tokens().back(), 9u);
  EXPECT_EQ(tokens().size(), before + 1);
}

// Frames wait on the ring while the decoder is paused: besides the ring's
// slots, the bytes they hold are bounded for each instance and for all of
// them together; a frame past either bound is dropped and counted, and
// room comes back as the decoder takes frames.
TEST_F(Stream, QueuedFramesAreBoundedByBytes) {
  const uint64_t per = zel::vidplay_queue_limit(), total = zel::vidplay_total_queue_limit();
  zel::vidplay_set_queue_limits(10000, 13000);
  for (uint16_t sid : {1, 2}) {
    sub(sid, ENC_SUB_SETUP);
    sub(sid, ENC_SUB_PAUSE);
    // A picture: the decoder shows it and then waits while paused.
    frame(sid, 1, test_picture(16, 16, 50, 60, 70), 0, 1);
  }
  ASSERT_TRUE(taken(2));
  VidPlay* one = instance(1);
  VidPlay* two = instance(2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  const int drops1 = one->frame_drops, drops2 = two->frame_drops;
  for (uint32_t id = 2; id <= 5; ++id) frame(1, id, bytes(3000, uint8_t(id)), 0, uint16_t(id));
  // Three frames fit the instance's 10,000 bytes, the fourth does not.
  EXPECT_EQ(one->frame_drops - drops1, 1);
  EXPECT_EQ(one->queued_bytes.load(), 9000u);
  // The other instance finds 4,000 of the 13,000 bytes of all: one frame.
  for (uint32_t id = 2; id <= 3; ++id) frame(2, id, bytes(3000, uint8_t(id)), 0, uint16_t(id));
  EXPECT_EQ(two->frame_drops - drops2, 1);
  EXPECT_EQ(zel::vidplay_queued_total(), 12000u);
  // Resumed, the decoders take what waited; the room is back.
  sub(1, ENC_SUB_RESUME);
  sub(2, ENC_SUB_RESUME);
  ASSERT_TRUE(taken(2 + 4));
  EXPECT_EQ(zel::vidplay_queued_total(), 0u);
  frame(1, 6, bytes(9000, 6), 0, 6);
  EXPECT_EQ(one->frame_drops - drops1, 1);
  ASSERT_TRUE(taken(2 + 5));
  zel::vidplay_set_queue_limits(per, total);
}

// An instance is released by its shutdown: when a destroy returns, the
// decoder of an instance without pictures in flight has been destroyed,
// whichever of the render and the decode thread ran last. Then set-ups
// keep coming while another thread tears the manager down again and again
// (each shutdown gives the net lock up while it waits): no instance is
// lost from its slot or left behind (the sanitizer builds watch for leaks
// and races).
TEST_F(Stream, TeardownReleasesInstancesAndLosesNone) {
  auto& log = test_decoder_log();
  for (int i = 0; i < 200; ++i) {
    sub(3, ENC_SUB_SETUP);
    frame(3, 1, bytes(20, 1), 0, 1);  // starts the decode thread
    sub(3, ENC_SUB_DESTROY);
    ASSERT_EQ(log.live.load(), 0) << "iteration " << i;
  }
  VidMgr* mgr = kivClientGetVideo(ctx)->vidmgr;
  ASSERT_NE(mgr, nullptr);
  std::atomic<bool> stop{false};
  std::thread tear([&] {
    while (!stop.load()) {
      net_lock();
      vidmgr_clear(mgr);
      net_unlock();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 400; ++i) {
    const uint16_t sid = uint16_t(i % 4);
    sub(sid, ENC_SUB_SETUP);
    frame(sid, uint32_t(i + 1), bytes(20, uint8_t(i)), 0, uint16_t(i));
  }
  stop = true;
  tear.join();
  net_lock();
  vidmgr_clear(mgr);
  net_unlock();
  EXPECT_EQ(log.live.load(), 0);
}

// ------------------------------------------------------- control sub-commands

TEST_F(Stream, FlushPauseStepResumeAndShutdownOrdering) {
  sub(4, ENC_SUB_SETUP);
  VidPlay* vp = instance(4);
  ASSERT_NE(vp, nullptr);
  frame(4, 1, bytes(8, 0), 0, 1);
  ASSERT_TRUE(taken(1));
  sub(4, ENC_SUB_PAUSE);
  EXPECT_EQ(vidplay_checkpause(vp), 1);
  sub(4, ENC_SUB_FLUSH);
  sub(4, ENC_SUB_FLUSH);  // one marker for a run of flushes (the decoder sees one flush below)
  EXPECT_EQ(vidplay_checkpause(vp), 1);  // a flush does not lift the pause
  sub(4, ENC_SUB_STEP);
  EXPECT_EQ(vidplay_checkpause(vp), 1);
  sub(4, ENC_SUB_RESUME);
  EXPECT_EQ(vidplay_checkpause(vp), 0);
  EXPECT_EQ(vp->base_ts, 0xFFFFFFFFu);
  frame(4, 2, bytes(8, 0), 0, 2);
  ASSERT_TRUE(taken(2));
  {
    std::lock_guard<std::mutex> g(test_decoder_log().m);
    EXPECT_EQ(test_decoder_log().flushes, 1);
  }
  // Destroy stops the decode thread; the last reference destroys the
  // decoder. A second destroy, and one for an empty slot, do nothing.
  sub(4, ENC_SUB_DESTROY);
  EXPECT_EQ(instance(4), nullptr);
  sub(4, ENC_SUB_DESTROY);
  sub(9, ENC_SUB_DESTROY);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (test_decoder_log().destroyed.load() < 1 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(test_decoder_log().destroyed.load(), 1);
}

TEST_F(Stream, SetupReplacesAndOtherKindsDestroy) {
  sub(3, ENC_SUB_SETUP);
  VidPlay* first = instance(3);
  ASSERT_NE(first, nullptr);
  sub(3, ENC_SUB_SETUP);
  VidPlay* second = instance(3);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(test_decoder_log().destroyed.load(), 1);
  // A command of another stream kind for the slot destroys the instance.
  sub(3, ENC_SUB_REFRESH, ENC_KIND_H264);
  EXPECT_EQ(instance(3), nullptr);
  EXPECT_EQ(test_decoder_log().destroyed.load(), 2);
  // A kind that names no stream type makes nothing (every type has its
  // decoder table); slot numbers above 15 neither.
  sub(16, ENC_SUB_SETUP);
  sub(5, ENC_SUB_SETUP, 12);
  EXPECT_EQ(instance(5), nullptr);
  // A capability query goes on as a sub-command of any type: sub 1 empties
  // the slot.
  sub(6, ENC_SUB_SETUP);
  ASSERT_NE(instance(6), nullptr);
  Cmd q;
  q.kind = ENC_KIND_CAPS;
  q.off = 0xFF000000u;
  q.sid = 6;
  q.sub = ENC_SUB_SETUP;
  send(q);
  EXPECT_EQ(instance(6), nullptr);
}

TEST_F(Stream, ClipRectangles) {
  sub(7, ENC_SUB_SETUP);
  VidPlay* vp = instance(7);
  ASSERT_NE(vp, nullptr);
  struct Case {
    std::vector<int16_t> values;
    int result;
    std::vector<VpClipRect> visible;
    VpClipRect dest;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, 1, {}, {0, 0, 0, 0}},
      {{10, 20, 100, 50}, 0, {{10, 20, 100, 50}}, {10, 20, 100, 50}},
      {{0, 0, 64, 48, 0, 0, 32, 48, 40, 0, 24, 48}, 0, {{0, 0, 32, 48}, {40, 0, 24, 48}}, {0, 0, 64, 48}},
      {{-5, -5, -3, 40, -10, -20, 30, 40, 5, 5, -2, -1}, 0, {{0, 0, 20, 20}, {5, 5, 0, 0}}, {-5, -5, 0, 40}},
  };
  for (const Case& c : cases) {
    int r = vidplay_change_clip(vp, int(c.values.size()), c.values.data());
    EXPECT_EQ(r, c.result);
    if (r) continue;
    EXPECT_EQ(vp->clip_x, c.dest.x);
    EXPECT_EQ(vp->clip_y, c.dest.y);
    EXPECT_EQ(vp->clip_w, c.dest.w);
    EXPECT_EQ(vp->clip_h, c.dest.h);
    ASSERT_EQ(vp->nclip, c.visible.size());
    for (size_t i = 0; i < c.visible.size(); ++i) {
      EXPECT_EQ(vp->clip_rects[i].x, c.visible[i].x);
      EXPECT_EQ(vp->clip_rects[i].y, c.visible[i].y);
      EXPECT_EQ(vp->clip_rects[i].w, c.visible[i].w);
      EXPECT_EQ(vp->clip_rects[i].h, c.visible[i].h);
    }
  }
  // Through the command: big-endian rectangles in the payload.
  Cmd c;
  c.sid = 7;
  c.sub = ENC_SUB_CLIP;
  for (int v : {8, 9, 160, 120}) {
    c.payload.push_back(uint8_t(v >> 8));
    c.payload.push_back(uint8_t(v));
  }
  send(c);
  EXPECT_EQ(vp->clip_w, 160);
  EXPECT_EQ(vp->nclip, 1);
  EXPECT_EQ(vp->clip_rects[0].y, 9);
}

// ------------------------------------------------------------------ replies

TEST_F(Stream, CapabilityReplies) {
  struct Case {
    uint32_t word;
    uint32_t rate;
    uint8_t caps_kind;
  };
  const std::vector<Case> cases = {
      {0xFF000000u, 0, 0},                                   // all kinds
      {uint32_t(ENC_KIND_JPEG) << 24, zeltest::kTestPixelRate, 1},  // asks the decoder
      {uint32_t(ENC_KIND_VC1) << 24, 27648000, 1},            // the VC-1 decoder's own answer
      {uint32_t(ENC_KIND_MPEG2) << 24, 27648000, 1},          // the MPEG-2 decoder's
      {uint32_t(ENC_KIND_AU) << 24, 0, 8},                   // audio
      {uint32_t(ENC_KIND_JPEG) << 24 | 1, 0, 8},             // not a bare kind
      {uint32_t(ENC_KIND_CONTROL) << 24, 0, 8},
  };
  for (const Case& c : cases) {
    Cmd q;
    q.kind = ENC_KIND_CAPS;
    q.off = c.word;
    q.sub = 5;
    q.w = 640;
    q.h = 480;
    send(q);
    auto r = replies();
    ASSERT_EQ(r.size(), 1u) << std::hex << c.word;
    ASSERT_EQ(r[0].op, 0xCF);
    ASSERT_EQ(r[0].body.size(), 20u);
    EXPECT_EQ(r[0].u32(4), c.word);
    EXPECT_EQ(r[0].u32(8), c.rate) << std::hex << c.word;
    EXPECT_EQ(r[0].u32(12), 0u);
    EXPECT_EQ(r[0].body[17], c.caps_kind) << std::hex << c.word;
  }
}

TEST_F(Stream, StatusRepliesCarryTheDecoderTokenAndFigures) {
  sub(5, ENC_SUB_SETUP);
  replies(50);
  frame(5, 1, bytes(8, 0), 0, 0x1234);
  ASSERT_TRUE(taken(1));
  // ENC_STATUS asks for a reply at once.
  Cmd c;
  c.sid = 5;
  c.sub = 6;
  c.flags = ENC_STATUS;
  send(c);
  auto r = replies();
  ASSERT_GE(r.size(), 1u);
  const Reply& s = r[0];
  ASSERT_EQ(s.op, 0xCC);
  ASSERT_EQ(s.body.size(), 32u);
  EXPECT_EQ(s.u16(8), 5);
  EXPECT_EQ(s.u16(10), 0x11);
  EXPECT_EQ(s.u16(14), 1);
  EXPECT_EQ(s.u16(16), 0x1234);
  EXPECT_EQ(s.body[18], 2);
  EXPECT_EQ(s.body[19], 12);
  EXPECT_EQ(s.u32(20), 3u);
  EXPECT_EQ(s.body[29], 0x7E);
  // Once asked, a command without the flag replies only after 2 s; the
  // heartbeat replies for instances quiet for 100 ms.
  sub(5, 6);
  EXPECT_TRUE(replies(50).empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  zel::video_heartbeat_pass(ctx);
  r = replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].u16(8), 5);
  // With no connection the heartbeat sends nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  kivVideoReset(ctx);
  zel::video_heartbeat_pass(ctx);
  EXPECT_TRUE(replies(50).empty());
}

TEST_F(Stream, AudioStatusAndInstancesWithoutAStatusSlot) {
  Cmd a;
  a.kind = ENC_KIND_CONTROL;
  a.sub = ENC_CTL_AUDIO_STATUS;
  a.ts = 0xABCDEF01u;
  send(a);
  auto r = replies();
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].body.size(), 20u);
  EXPECT_EQ(r[0].u32(4), 0xABCDEF01u);
  EXPECT_EQ(r[0].u16(8), 0);
  EXPECT_EQ(r[0].u16(10), 2);
  EXPECT_EQ(r[0].u16(14), 2);
  EXPECT_EQ(r[0].u16(16), 2);
  EXPECT_EQ(r[0].body[18], 0);
  // A decoder without a status slot never answers.
  vp_funcs quiet = zeltest::test_decoder_funcs;
  quiet.status = nullptr;
  zel::vidplay_set_type_funcs(VP_TYPE_JPEG, &quiet);
  sub(8, ENC_SUB_SETUP, ENC_KIND_JPEG, ENC_STATUS);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  zel::video_heartbeat_pass(ctx);
  EXPECT_TRUE(replies(50).empty());
  sub(8, ENC_SUB_DESTROY);
  zel::vidplay_set_type_funcs(VP_TYPE_JPEG, &zeltest::test_decoder_funcs);
}

// The depth of the audio status is the output latency L as of the last
// write to the sound server, less the E ms since, plus the D ms of sound the
// connection has queued: its write position less the play pointer (which
// runs 1,440 samples ahead of the next sample sent), folded into half a ring
// and divided by 96. Here the queue is one group mixed ahead of a given play
// pointer (one at the ring's end, where the write position wraps); the
// depth follows as playback takes slots, and after playback restarts
// (stopped, the ring cleared, the play pointer back at its start) the sound
// queued before counts no more.
TEST_F(Stream, AudioStatusDepthIsTheLatencyPlusTheQueuedSound) {
  KivAudio* audio = kivClientGetAudio(ctx);
  KivAudioSeq* seq = kivNetConnGetAudSeq(conn);
  ASSERT_NE(seq, nullptr);
  constexpr int kLatency = 120;
  // The depth of one status reply, with E bracketed by the ms since the
  // last write before and after the reply was made.
  uint32_t asked = 0;
  auto depth = [&](int* eBefore, int* eAfter) {
    KivTime written;
    {
      zel::KivLock lock(audio->mutex);
      written = audio->lastWrite;
    }
    Cmd c;
    c.kind = ENC_KIND_CONTROL;
    c.sub = ENC_CTL_AUDIO_STATUS;
    c.ts = 0x0D000000u + ++asked;
    *eBefore = kivTimeLapse(&written);
    send(c);  // the reply is made and sent before this returns
    *eAfter = kivTimeLapse(&written);
    for (const Reply& r : replies(50))
      if (r.op == 0xCC && r.u32(4) == c.ts) return int(r.u16(12));
    return -1;
  };
  // As the playback thread's write does: the latency, written now.
  auto written_now = [&] {
    zel::KivLock lock(audio->mutex);
    audio->latency = kLatency;
    kivTimeNow(&audio->lastWrite);
  };
  // The queue the Part's way: write position less play pointer, folded.
  auto queued_ms = [&] {
    zel::KivLock lock(audio->mutex);
    int d = seq->which - audio->mix->ptr;
    if (d >= KIV_AUDIO_RING_SAMPLES / 2) d -= KIV_AUDIO_RING_SAMPLES;
    if (d < -KIV_AUDIO_RING_SAMPLES / 2) d += KIV_AUDIO_RING_SAMPLES;
    return d / 96;
  };
  auto expect_depth = [&](int queued, const char* when) {
    int e0 = 0, e1 = 0;
    const int got = depth(&e0, &e1);
    EXPECT_GE(got, kLatency - e1 + queued) << when << ", queued " << queued << " ms";
    EXPECT_LE(got, kLatency - e0 + queued) << when << ", queued " << queued << " ms";
  };

  struct Case {
    int ptr;       // play pointer when the group is mixed
    int ratecode;  // 0: 48 kHz, 10: 8 kHz
    int frames;    // mono frames of the group
    int ileave;    // packets it comes in
    int queue;     // ms then queued ahead of the play pointer: the group's
                   // lead (its length in whole 5 ms, plus 5 ms) and the group
  };
  const Case cases[] = {
      {KIV_AUDIO_PTR_START, 0, 960, 1, 25 + 20},
      {KIV_AUDIO_RING_SAMPLES - KIV_AUDIO_SLOT_SAMPLES, 0, 3840, 4, 85 + 80},
      {50400, 10, 800, 1, 105 + 100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("play pointer " + std::to_string(k.ptr) + ", " + std::to_string(k.frames) + " frames");
    {
      zel::KivLock lock(audio->mutex);
      zel::audio_seq_reset(seq);
      audio->mix->ptr = k.ptr;
      kivTimeNow(&audio->mix->lastPass);
    }
    written_now();
    zeltest::AudioPacket p;
    p.ratecode = k.ratecode;
    p.slen = k.frames;
    p.plen = k.frames / k.ileave;
    p.nchan = 1;
    p.ileave = k.ileave;
    for (p.ioff = 0; p.ioff < k.ileave; ++p.ioff) {
      auto h = zeltest::audio_header(p);
      auto samples = zeltest::be_samples(std::vector<int16_t>(size_t(p.plen), 3000));
      zel::KivLock lock(audio->mutex);
      ASSERT_EQ(zel::play_locked(audio, seq, h.data(), samples.data(), 1), 1);
    }
    const int queued = queued_ms();
    // (More when this thread was held up between setting the pass time and
    // mixing: the mixer then puts the group further ahead.)
    ASSERT_GE(queued, k.queue) << "the group was not mixed ahead of the play pointer";
    expect_depth(queued, "just mixed");

    // Playback takes two slots (10 ms) from the ring, as the playback thread
    // does: the queue shrinks by as much.
    {
      zel::KivLock lock(audio->mutex);
      KivAudioMix* mix = audio->mix;
      for (int i = 0; i < 2; ++i) {
        const int at = (mix->ptr - KIV_AUDIO_PTR_START + KIV_AUDIO_RING_SAMPLES) % KIV_AUDIO_RING_SAMPLES;
        std::fill_n(mix->ring + at, KIV_AUDIO_SLOT_SAMPLES, int16_t(0));
        mix->ptr += KIV_AUDIO_SLOT_SAMPLES;
        mix->sent += KIV_AUDIO_SLOT_SAMPLES;
        if (mix->ptr > KIV_AUDIO_RING_SAMPLES - 1) mix->ptr = 0;
      }
    }
    written_now();
    EXPECT_EQ(queued_ms(), queued - 10);
    expect_depth(queued - 10, "two slots later");

    // Playback restarts: what was queued was dropped with the ring.
    kivAudioStopThread(audio);
    written_now();
    expect_depth(0, "after the restart");
  }
}

TEST_F(Stream, StatusRatesBlendPartPeriodsWithThePreviousOne) {
  sub(10, ENC_SUB_SETUP);
  VidPlay* vp = instance(10);
  ASSERT_NE(vp, nullptr);
  VpStatus st{};
  VpStatusExt ext{};
  // A full period: 30 pictures queued, 3 dropped late, 2 fragments dropped
  // in 1,000 ms.
  vp->pics_queued = 30;
  vp->late_drops = 3;
  vp->fragment_drops = 2;
  ASSERT_EQ(vidplay_get_status(vp, 1000, &st, &ext), 1);
  EXPECT_EQ(ext.queued_rate, 30);
  EXPECT_EQ(ext.shown_rate, 27);
  EXPECT_EQ(ext.fragment_drop_rate, 2);
  // 400 ms later with 10 pictures: 10 + 60 % of 30.
  vp->pics_queued += 10;
  ext = {};
  vidplay_get_status(vp, 400, &st, &ext);
  EXPECT_EQ(ext.queued_rate, 28);
  EXPECT_EQ(ext.shown_rate, 26);  // 10 + 16.2, rounded to nearest
  EXPECT_EQ(ext.frame_drop_rate, 0);
  // A zero period reports no figures.
  ext = {};
  vidplay_get_status(vp, 0, &st, &ext);
  EXPECT_EQ(ext.queued_rate, 255);
  EXPECT_EQ(ext.fragment_drop_rate, 0xFFFF);
}

TEST_F(Stream, ShortStreamHeaderIsRefused) {
  uint8_t head[24] = {};
  const uint32_t words[3] = {uint32_t(ENC_KIND_JPEG) << 24, 0, 0};
  const uint16_t half[6] = {20, 1, ENC_SUB_SETUP, 0, 0, 0};
  std::memcpy(head, words, sizeof words);
  std::memcpy(head + 12, half, sizeof half);
  net_lock();
  do_enc_stream(ctx, conn, head, 0, 0, 0, 0);
  net_unlock();
  EXPECT_EQ(instance(1), nullptr);
}

}  // namespace
