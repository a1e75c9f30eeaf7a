// The network queue and render threads fed with crafted datagrams through a
// real UDP socket pair on loopback: the drawing commands must reach the frame
// buffer in datagram order, and hostile datagrams must leave both threads
// running.
#include "session/netthread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "display/display.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/sessionhooks.h"

namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_storage loopback_any(uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

int bound_socket(sockaddr_storage* address, uint32_t host = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_storage a = loopback_any(host);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof *address;
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
  return fd;
}

// N_FILL of one pixel.
Bytes fill(uint32_t cmdSeq, int x, int y, uint32_t colour) {
  Bytes c(16);
  zel::store_be32(c.data(), 0xA2u << 24 | (cmdSeq & 0xFFFFFF));
  zel::store_be16(c.data() + 4, uint16_t(x));
  zel::store_be16(c.data() + 6, uint16_t(y));
  zel::store_be16(c.data() + 8, 1);
  zel::store_be16(c.data() + 10, 1);
  zel::store_be32(c.data() + 12, colour);
  return c;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes datagram(uint16_t seq, const Bytes& payload, uint16_t flags = 0x0900, uint16_t cont = 0) {
  Bytes d(16);
  zel::store_be16(d.data(), seq);
  zel::store_be16(d.data() + 2, cont);
  zel::store_be16(d.data() + 8, 20);  // bandwidth asked
  d[11] = 16;                         // queue share asked
  zel::store_be16(d.data() + 14, flags);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// An LZ block of literals only: "LZ", 8 or 9 bits per byte, the end marker,
// "JH".
Bytes lz_literals(const Bytes& in) {
  Bytes out = {'L', 'Z'};
  uint64_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t v, int n) {
    acc = acc << n | v;
    bits += n;
    while (bits >= 8) {
      out.push_back(uint8_t(acc >> (bits - 8)));
      bits -= 8;
    }
  };
  for (uint8_t b : in) {
    if (b < 128)
      put(b, 8);
    else
      put(0x100u | (b - 128u), 9);
  }
  put(0xF, 4);
  put(0xFFF, 12);
  if (bits) put(0, 8 - bits);
  out.push_back('J');
  out.push_back('H');
  return out;
}

class NetThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    net = kivClientGetNet(ctx);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, 32, 16, 0);
    srv = bound_socket(&srvAddr);
    ASSERT_GE(srv, 0);
    clientFd = bound_socket(&clientAddr);
    ASSERT_GE(clientFd, 0);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&srvAddr)), 0);
  }
  // The session's hook gives the network record the socket (it owns it from
  // then on) and starts both threads.
  void start() { zel::session_start_render_circuit(ctx, clientFd); }
  void TearDown() override {
    stop();
    keyset = 0;
    cryptEnable = 0;
    kivCtxDelete(ctx);
    close(srv);
  }
  void stop() {
    if (stopped) return;
    stopped = true;
    zel::session_stop_render(ctx);
    zel::session_stop_queue_thread(ctx);
  }

  void send(const Bytes& d, int from = -1) {
    sendto(from >= 0 ? from : srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr),
           sizeof(sockaddr_in));
  }

  // The pixel at (x, y) as the colour word of the stream (red in the low
  // byte), read under the net lock (drawing happens under it).
  uint32_t pixel(int x, int y) {
    kivNetLock();
    uint32_t v = 0xDEADBEEF;
    if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
      const uint32_t p = kivPixbufGetPixels(fb)[y * kivPixbufGetWidth(fb) + x];
      v = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
      kivDisplayPixbufRelease(display, fb);
    }
    kivNetUnlock();
    return v;
  }
  bool wait_pixel(int x, int y, uint32_t v, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (pixel(x, y) == v) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pixel(x, y) == v;
  }
  int connections() {
    zel::KivLock lock(net->listLock);
    return net->connCount;
  }

  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  KivDisplay* display = nullptr;
  int srv = -1;
  sockaddr_storage srvAddr{}, clientAddr{};
  int clientFd = -1;
  bool stopped = false;
};

constexpr uint32_t kRed = 0x000000FF, kGreen = 0x0000FF00, kBlue = 0x00FF0000, kWhite = 0x00FFFFFF;

TEST_F(NetThreads, InOrderCommandsReachTheFrameBuffer) {
  start();
  send(datagram(1, fill(1, 0, 0, kRed)));
  send(datagram(2, cat({fill(2, 1, 0, kGreen), fill(3, 2, 0, kBlue)})));
  EXPECT_TRUE(wait_pixel(2, 0, kBlue));
  EXPECT_EQ(pixel(0, 0), kRed);
  EXPECT_EQ(pixel(1, 0), kGreen);
  EXPECT_EQ(connections(), 1);
}

TEST_F(NetThreads, ReorderHoldsSevenUntilSixCame) {
  start();
  for (uint16_t s = 1; s <= 5; ++s) send(datagram(s, fill(s, 0, 0, kRed)));
  send(datagram(7, cat({fill(7, 0, 0, kBlue), fill(8, 5, 5, kWhite)})));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_NE(pixel(5, 5), kWhite) << "7 must wait in a slot for 6";
  send(datagram(6, fill(6, 0, 0, kGreen)));
  ASSERT_TRUE(wait_pixel(5, 5, kWhite));
  EXPECT_EQ(pixel(0, 0), kBlue) << "6 is drawn before 7";
  stop();
  EXPECT_EQ(net->lossCount, 0);
}

TEST_F(NetThreads, DuplicatesAreDroppedAndNeverHoldBackADueDatagram) {
  start();
  send(datagram(1, fill(1, 4, 0, kGreen)));
  send(datagram(2, fill(2, 0, 0, kRed)));
  send(datagram(4, cat({fill(4, 1, 0, kBlue)})));   // held: 3 is missing
  send(datagram(2, fill(2, 0, 0, kWhite)));         // a late copy of 2
  send(datagram(3, fill(3, 2, 0, kGreen)));
  // 4 is due once 3 came; the late copy must not stand before it.
  EXPECT_TRUE(wait_pixel(1, 0, kBlue, 1000));
  EXPECT_EQ(pixel(0, 0), kRed);
  send(datagram(4, fill(5, 0, 0, kWhite)));         // a duplicate of 4
  send(datagram(5, fill(6, 3, 0, kGreen)));
  ASSERT_TRUE(wait_pixel(3, 0, kGreen));
  EXPECT_EQ(pixel(0, 0), kRed);
}

TEST_F(NetThreads, HeldDatagramGoesOnceItWaitedMoreThanNineTicks) {
  start();
  send(datagram(1, fill(1, 0, 0, kRed)));
  send(datagram(3, fill(3, 1, 0, kBlue)));  // 2 never comes
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_NE(pixel(1, 0), kBlue) << "held datagrams are looked at only when one arrives";
  send(datagram(5, fill(5, 2, 0, kGreen)));  // now 3 goes, 5 waits for 4
  ASSERT_TRUE(wait_pixel(1, 0, kBlue));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(pixel(2, 0), kGreen);
  stop();
  EXPECT_EQ(net->lossCount, 1);
}

TEST_F(NetThreads, CommandsJoinedAcrossDatagrams) {
  start();
  const Bytes f = fill(1, 4, 4, kBlue);
  send(datagram(1, Bytes(f.begin(), f.begin() + 4)));
  send(datagram(2, Bytes(f.begin() + 4, f.begin() + 8), 0x0900, 0xFFFF));  // continues, does not end
  send(datagram(3, cat({Bytes(f.begin() + 8, f.end()), fill(2, 5, 4, kGreen)}), 0x0900, 8));
  ASSERT_TRUE(wait_pixel(5, 4, kGreen));
  EXPECT_EQ(pixel(4, 4), kBlue);

  // A continuation longer than the payload, and one with nothing held: the
  // datagram is dropped, later ones draw.
  send(datagram(4, fill(3, 6, 4, kRed), 0x0900, 400));
  send(datagram(5, fill(4, 6, 4, kRed), 0x0900, 0xFFFF));
  send(datagram(6, fill(5, 7, 4, kWhite)));
  ASSERT_TRUE(wait_pixel(7, 4, kWhite));
  EXPECT_NE(pixel(6, 4), kRed);
}

TEST_F(NetThreads, LzPayloads) {
  start();
  const Bytes cmds = cat({fill(1, 0, 1, 0x00ABCDEF), fill(2, 1, 1, 0x00808080)});
  send(datagram(1, lz_literals(cmds), 0x0980));
  ASSERT_TRUE(wait_pixel(1, 1, 0x00808080));
  EXPECT_EQ(pixel(0, 1), 0x00ABCDEFu);
  Bytes bad = lz_literals(fill(3, 2, 1, kRed));
  bad.pop_back();  // no trailer
  send(datagram(2, bad, 0x0980));
  send(datagram(3, lz_literals(fill(4, 3, 1, kGreen)), 0x0980));
  ASSERT_TRUE(wait_pixel(3, 1, kGreen));
  EXPECT_NE(pixel(2, 1), kRed);
}

// The server's side of an enciphered circuit.
struct Encipherer {
  explicit Encipherer(uint32_t id) : keyId(id) {
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", keyId);
    arc4_prepare_key(sub + 20, 16, &down);
  }
  // The payload behind an extension {position, key id}, enciphered.
  Bytes payload(const Bytes& clear, int32_t forcePosition = -1, uint32_t forceId = 0) {
    Bytes p(8);
    p.insert(p.end(), clear.begin(), clear.end());
    const int32_t position = arc4enc(p.data(), int(clear.size()), &down);
    zel::store_be32(p.data(), uint32_t(forcePosition >= 0 ? forcePosition : position));
    zel::store_be32(p.data() + 4, forceId ? forceId : keyId);
    return p;
  }
  uint32_t keyId;
  Arc4State down;
};

TEST_F(NetThreads, EncipheredPayloadsAndHostilePositions) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 7 + 1);
  keyset = 1;
  cryptEnable = 3;
  start();
  Encipherer server(5);
  send(datagram(1, server.payload(fill(1, 0, 2, kRed)), 0x0950));
  send(datagram(2, server.payload(cat({fill(2, 1, 2, kGreen), fill(3, 2, 2, kBlue)})), 0x0950));
  ASSERT_TRUE(wait_pixel(2, 2, kBlue));
  EXPECT_EQ(pixel(0, 2), kRed);
  EXPECT_EQ(pixel(1, 2), kGreen);

  // A position near 2^31, an unknown key id with such a position, a clear
  // payload after enciphering began, and 0x40 without an extension: each is
  // dropped and the real keystream goes on.
  Encipherer hostile(5);
  send(datagram(3, hostile.payload(fill(4, 3, 2, kWhite), 0x7FFFFFF0), 0x0950));
  send(datagram(4, hostile.payload(fill(5, 3, 2, kWhite), 0x7FFFFFF0, 99), 0x0950));
  send(datagram(5, fill(6, 3, 2, kWhite), 0x0900));
  send(datagram(6, fill(7, 3, 2, kWhite), 0x0940));
  send(datagram(7, server.payload(fill(8, 4, 2, kGreen)), 0x0950));
  ASSERT_TRUE(wait_pixel(4, 2, kGreen));
  EXPECT_NE(pixel(3, 2), kWhite);
  // Enciphered and compressed.
  send(datagram(8, server.payload(lz_literals(fill(9, 5, 2, kBlue))), 0x09D0));
  EXPECT_TRUE(wait_pixel(5, 2, kBlue));
}

TEST_F(NetThreads, HostileDatagramsLeaveTheThreadsRunning) {
  start();
  send(datagram(1, fill(1, 0, 3, kRed)));
  ASSERT_TRUE(wait_pixel(0, 3, kRed));
  // 1 to 23 bytes: shorter than a header, or than header and extension.
  uint16_t seq = 2;
  for (int n = 1; n <= 23; ++n) {
    Bytes d = datagram(seq, Bytes(size_t(n > 16 ? n - 16 : 0), 0xA2), 0x0910);
    d.resize(size_t(n));
    send(d);
    if (n >= 16) ++seq;
  }
  // A sender the session never named (another loopback address).
  sockaddr_storage strangerAddr{};
  int stranger = bound_socket(&strangerAddr, INADDR_LOOPBACK + 1);
  ASSERT_GE(stranger, 0);
  send(datagram(seq, fill(2, 1, 3, kWhite)), stranger);
  close(stranger);
  // A command the parser refuses, then one whose length runs past the end.
  send(datagram(seq++, Bytes{0xEE, 0, 0, 1, 0, 0, 0, 0}));
  Bytes longCmd = fill(3, 2, 3, kWhite);
  longCmd.resize(8);
  send(datagram(seq++, longCmd));
  send(datagram(seq++, fill(4, 3, 3, kGreen)));
  ASSERT_TRUE(wait_pixel(3, 3, kGreen));
  EXPECT_NE(pixel(1, 3), kWhite);
  EXPECT_NE(pixel(2, 3), kWhite);
  EXPECT_EQ(connections(), 1);
}

TEST_F(NetThreads, StopWithHeldDatagramsAndRestart) {
  start();
  send(datagram(1, fill(1, 0, 0, kRed)));
  for (uint16_t s = 3; s <= 10; ++s) send(datagram(s, fill(s, 1, 0, kBlue)));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  stop();
  EXPECT_EQ(connections(), 0);
  // The hooks stop threads that are not running without harm.
  zel::session_stop_render(ctx);
  zel::session_stop_queue_thread(ctx);
}

}  // namespace
