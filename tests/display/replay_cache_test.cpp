// Drawing commands run through the real parser into a frame buffer, cached,
// and replayed with N_REPLAY: the replays must draw the same pixels, count in
// the command sequence under their new numbers, and leave the cache intact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/pixbuf.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "display/commands.h"
#include "display/display.h"
#include "display/render.h"
#include "session/cmdcache.h"
#include "session/net.h"
#include "session/packet.h"

namespace {

using zel::test::Bytes;
namespace cmd = zel::test;

class ReplayCache : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, 64, 64, 0);
    KivNet* net = kivClientGetNet(ctx);
    // The server's socket, to which the client's replies go.
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof server;
    getsockname(rx, reinterpret_cast<sockaddr*>(&server), &len);
    kivNetSetFd(net, socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&server)), 0);
    conn = kivNetConnFind(&server, net);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(receive().size(), 16u) << "the new connection's status packet";
  }
  void TearDown() override {
    kivCtxDelete(ctx);
    close(rx);
  }

  // Parses one whole command as the render thread does.
  int parse(Bytes c, int fresh = 1) {
    kivNetLock();
    const int r = kivCmdParse(ctx, conn, c.data(), int(c.size()), fresh);
    kivNetUnlock();
    return r;
  }
  std::vector<uint32_t> pixels() {
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    const uint32_t* p = kivPixbufGetPixels(fb);
    std::vector<uint32_t> out(p, p + 64 * 64);
    kivDisplayPixbufRelease(display, fb);
    return out;
  }
  void clear() {
    KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
    std::memset(kivPixbufGetPixels(fb), 0, 64 * 64 * 4);
    kivDisplayPixbufRelease(display, fb);
  }
  Bytes receive(int ms = 500) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    Bytes b(2048);
    const ssize_t n = recv(rx, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  // The command kept in the cache for seq (host order), or empty.
  Bytes cached(uint32_t seq) {
    uint8_t* e = do_find_cmd(conn, seq);
    if (!e) return {};
    uint32_t len;
    std::memcpy(&len, e + 12, 4);
    Bytes out(len);
    if (len) std::memcpy(out.data(), e + KIV_CACHE_ENTRY_HEADER, len);
    return out;
  }

  // Eight cached kinds of drawing, numbered 10 to 17; the copy reads what the
  // earlier ones drew.
  std::vector<Bytes> drawing() {
    std::vector<uint32_t> px(6 * 5);
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0x00102030u * uint32_t(i + 1);
    return {
        cmd::fill(10, 1, 1, 20, 10, 0x000000FF),
        cmd::glyph(11, 2, 2, 10, 3, 0x0000FF00, {0xF0, 0x40, 0x81, 0x80, 0xAA, 0xC0}),
        cmd::bilevel(12, 30, 2, 9, 2, 0x00FF0000, 0x00FFFFFF, {0x12, 0x80, 0xFF, 0x00}),
        cmd::set32(13, 40, 20, 6, 5, px),
        cmd::linesegs(14, 0, 0, 0x00808080, {{0, 40, 30, 50}, {5, 60, 60, 60}}),
        cmd::fill(15, 8, 30, 10, 10, 0x06000000 | 0x00345678, true),
        cmd::spans(16, 20, 40, 10, 10, 0x0600AAAA, {0x0F, 0x00, 2, 3, 4, 2, 0x62, 0x84, 2, 3}, true),
        cmd::copy(17, 32, 32, 24, 16, 1, 1),
    };
  }

  KivCtx* ctx = nullptr;
  KivDisplay* display = nullptr;
  KivNetConn* conn = nullptr;
  int rx = -1;
  sockaddr_storage server{};
};

TEST_F(ReplayCache, CapabilityReplyAdvertisesTheCache) {
  ASSERT_EQ(parse(cmd::req_perf(1, 0)), 12);
  Bytes d = receive();
  ASSERT_EQ(d.size(), 16u + 144u) << "18 capabilities without the cache";
  EXPECT_EQ(conn->cacheMem, nullptr);

  ASSERT_EQ(parse(cmd::req_perf(2, 4)), 12);
  d = receive();
  ASSERT_EQ(d.size(), 16u + 152u);
  EXPECT_EQ(d[16 + 144], 0xC5);
  EXPECT_EQ(zel::load_be32(d.data() + 16 + 148), 0xD3080000u);
  EXPECT_NE(conn->cacheMem, nullptr);
}

TEST_F(ReplayCache, ReplaysDrawTheSamePixelsAsTheOriginals) {
  ASSERT_EQ(parse(cmd::req_perf(1, 4)), 12);
  for (const Bytes& c : drawing()) ASSERT_EQ(parse(c), int(c.size())) << std::hex << int(c[0]);
  const std::vector<uint32_t> original = pixels();
  for (const Bytes& c : drawing()) ASSERT_FALSE(cached(zel::load_be32(c.data()) & 0xFFFFFF).empty());

  // Twice, to show that a replay leaves the cached copies fit for the next.
  for (uint32_t newSeq : {500u, 600u}) {
    SCOPED_TRACE(newSeq);
    clear();
    ASSERT_EQ(parse(cmd::replay(newSeq, 8, 10)), 8);
    EXPECT_EQ(pixels(), original);
    EXPECT_EQ(conn->loss.lastSeq, newSeq + 7) << "the replayed commands count as their new numbers";
  }
  // The copies keep their old number for lookups, and what the replays
  // executed is cached under the new numbers.
  EXPECT_FALSE(cached(10).empty());
  EXPECT_FALSE(cached(600).empty());
  EXPECT_FALSE(cached(607).empty());
}

// A replay of a replay: the commands a replay executed are in the cache
// under their new numbers, so they can be replayed in turn.
TEST_F(ReplayCache, ReplaysOfReplaysDrawAgain) {
  ASSERT_EQ(parse(cmd::req_perf(1, 4)), 12);
  ASSERT_EQ(parse(cmd::fill(10, 0, 0, 4, 4, 0x06FFFFFF, true)), 16);  // xor white
  const uint32_t once = pixels()[0];
  ASSERT_NE(once, 0u);
  ASSERT_EQ(parse(cmd::replay(100, 1, 10)), 8);
  EXPECT_EQ(pixels()[0], 0u) << "second xor";
  ASSERT_EQ(parse(cmd::replay(200, 1, 100)), 8);
  EXPECT_EQ(pixels()[0], once) << "third xor, from the replay's own entry";
  EXPECT_EQ(conn->loss.lastSeq, 200u);
  // A chain of count-0 replays at new positions, each from the last.
  ASSERT_EQ(parse(cmd::replay(300, 0, 200, true)), 12);
  ASSERT_EQ(parse(cmd::replay(400, 0, 300, true)), 12);
  EXPECT_EQ(pixels()[4 * 64 + 3], 0u) << "xor at 3, 4 twice";
  ASSERT_EQ(parse(cmd::replay(500, 0, 400, true)), 12);
  EXPECT_NE(pixels()[4 * 64 + 3], 0u);
}

// Replays that fill the ring evict the very entries they run from; what is
// drawn and what stays cached must not suffer.
TEST_F(ReplayCache, ReplaysThatFillTheRingStaySound) {
  ASSERT_EQ(parse(cmd::req_perf(1, 4)), 12);
  std::vector<uint32_t> px(512, 0x00FFFFFF);
  for (uint32_t s = 1000; s < 1250; ++s) ASSERT_EQ(parse(cmd::set32(s, 0, 0, 32, 16, px)), 2060);
  // Each replay of 250 commands stores 250 more: the ring wraps and the
  // oldest entries (those being replayed) are evicted along the way.
  uint32_t from = 1000;
  for (uint32_t to : {5000u, 6000u, 7000u}) {
    SCOPED_TRACE(to);
    clear();
    ASSERT_EQ(parse(cmd::replay(to, 250, from)), 8);
    EXPECT_NE(pixels()[0], 0u);
    EXPECT_EQ(cached(to + 249).size(), 2060u);
    EXPECT_EQ(conn->loss.lastSeq, to + 249);
    from = to;
  }
  EXPECT_TRUE(cached(1000).empty());
  EXPECT_TRUE(cached(5000).empty());
  clear();
  ASSERT_EQ(parse(cmd::replay(9000, 1, 7249)), 8);
  EXPECT_NE(pixels()[0], 0u);
}

TEST_F(ReplayCache, CountZeroDrawsOneCommandElsewhereAndKeepsTheCopy) {
  ASSERT_EQ(parse(cmd::req_perf(1, 4)), 12);
  ASSERT_EQ(parse(cmd::fill(100, 1, 1, 2, 2, 0x000000FF)), 16);
  const Bytes before = cached(100);
  ASSERT_FALSE(before.empty());
  clear();
  // Position 3, 4 (the N_REPLAY builder's x and y).
  ASSERT_EQ(parse(cmd::replay(700, 0, 100, true)), 12);
  const std::vector<uint32_t> px = pixels();
  EXPECT_NE(px[4 * 64 + 3], 0u);
  EXPECT_NE(px[5 * 64 + 4], 0u);
  EXPECT_EQ(px[1 * 64 + 1], 0u) << "not at the cached position";
  EXPECT_EQ(cached(100), before) << "position and number restored";
  EXPECT_EQ(conn->loss.lastSeq, 700u);
}

TEST_F(ReplayCache, NewNumbersWrapAt24Bits) {
  ASSERT_EQ(parse(cmd::req_perf(1, 4)), 12);
  for (uint32_t s = 20; s < 23; ++s) ASSERT_EQ(parse(cmd::fill(s, int(s), 0, 1, 1, 0x000000FF)), 16);
  clear();
  ASSERT_EQ(parse(cmd::replay(0xFFFFFE, 3, 20)), 8);
  const std::vector<uint32_t> px = pixels();
  for (int x = 20; x < 23; ++x) EXPECT_NE(px[size_t(x)], 0u) << "drawn with its opcode kept: " << x;
  EXPECT_EQ(conn->loss.lastSeq, 0u);
  EXPECT_EQ(conn->loss.epoch, 2u) << "0xFFFFFE, 0xFFFFFF, then 0 of the next epoch";
  // The cached copy keeps the new number in its first word.
  const Bytes c = cached(22);
  ASSERT_FALSE(c.empty());
  uint32_t w0;
  std::memcpy(&w0, c.data(), 4);
  EXPECT_EQ(w0, 0xA2000000u);
}

TEST_F(ReplayCache, EvictedAndUnknownNumbersDrawNothing) {
  ASSERT_EQ(parse(cmd::req_perf(1, 4)), 12);
  // 300 N_SET32 of 512 pixels (2,060 bytes each) pass the 512 KiB ring.
  std::vector<uint32_t> px(512, 0x00FFFFFF);
  for (uint32_t s = 1000; s < 1300; ++s) ASSERT_EQ(parse(cmd::set32(s, 0, 0, 32, 16, px)), 2060);
  EXPECT_TRUE(cached(1000).empty());
  EXPECT_FALSE(cached(1299).empty());
  const uint32_t lastSeq = conn->loss.lastSeq;
  clear();
  for (Bytes r : {cmd::replay(2000, 1, 1000), cmd::replay(2001, 255, 0xFFFF80), cmd::replay(2002, 0, 5000, true)})
    ASSERT_EQ(parse(r), int(r.size()));
  EXPECT_EQ(pixels(), std::vector<uint32_t>(64 * 64, 0u));
  EXPECT_EQ(conn->loss.lastSeq, lastSeq) << "nothing replayed, nothing counted";
  ASSERT_EQ(parse(cmd::replay(2003, 1, 1299)), 8);
  EXPECT_NE(pixels()[0], 0u);
}

}  // namespace
