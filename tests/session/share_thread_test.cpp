// Status packets of the running render thread, read by a server socket on
// loopback: the shares answer the asks of the server's headers, a status
// packet with its body goes out once a second, the status echo measures the
// round trip, and a connection made by the session thread hears its shares.
// Also replays of cached commands arriving in datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/thread.h"
#include "base/wire.h"
#include "base/pixbuf.h"
#include "client/client.h"
#include "display/commands.h"
#include "display/display.h"
#include "session/net.h"
#include "session/packet.h"
#include "session/sessionhooks.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int bound_socket(sockaddr_storage* address) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof *address;
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
  return fd;
}

// A server datagram asking 20 units and a queue share of 16.
Bytes datagram(uint16_t seq, const Bytes& payload, uint16_t echo = 0, uint16_t hold = 0) {
  Bytes d(16 + payload.size());
  zel::store_be16(d.data(), seq);
  zel::store_be16(d.data() + 4, echo);
  zel::store_be16(d.data() + 6, hold);
  zel::store_be16(d.data() + 8, 20);
  d[11] = 16;
  zel::store_be16(d.data() + 14, 0x0900);
  for (size_t i = 0; i < payload.size(); ++i) d[16 + i] = payload[i];
  return d;
}

// N_REQ_PERF asking for status bodies (request flags 1).
Bytes req_perf(uint32_t cmdSeq) {
  Bytes c(12);
  zel::store_be32(c.data(), 0xD1u << 24 | cmdSeq);
  zel::store_be16(c.data() + 4, 1);
  return c;
}

class RenderStatus : public ::testing::Test {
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
    kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), 16, 16, 0);
    kivNetSetBWLimit(net, 75);
    srv = bound_socket(&srvAddr);
    ASSERT_GE(srv, 0);
    clientFd = bound_socket(&clientAddr);
    ASSERT_GE(clientFd, 0);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&srvAddr)), 0);
    zel::session_start_render_circuit(ctx, clientFd);
  }
  void TearDown() override {
    zel::session_stop_render(ctx);
    zel::session_stop_queue_thread(ctx);
    kivCtxDelete(ctx);
    close(srv);
  }
  void send(const Bytes& d) {
    sendto(srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof(sockaddr_in));
  }
  // The next datagram on fd for which want holds, within ms.
  template <typename Want>
  Bytes wait_for(int fd, int ms, Want want) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left > 0 ? left : 0) != 1) break;
      uint8_t buf[2048];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 16) continue;
      Bytes d(buf, buf + n);
      if (want(d)) return d;
    }
    return {};
  }
  static bool status_body(const Bytes& d) { return d.size() == 40 && d[16] == 0xCB; }

  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  int srv = -1, clientFd = -1;
  sockaddr_storage srvAddr{}, clientAddr{};
};

TEST_F(RenderStatus, GrantsAnswerTheAsksAndABodyGoesOutEverySecond) {
  send(datagram(1, req_perf(1)));
  // The new connection's shares first: a bare header granting 1 and 1.
  Bytes first = wait_for(srv, 2000, [](const Bytes&) { return true; });
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(zel::load_be16(first.data() + 8), 1);
  EXPECT_EQ(first[11], 1);

  // 75 Mbit/s, start estimate, no round trip yet: 81 units; the only queue
  // taker gets the whole window.
  Bytes status = wait_for(srv, 2500, status_body);
  ASSERT_FALSE(status.empty()) << "no status packet with a body within 2.5 s";
  EXPECT_EQ(zel::load_be16(status.data() + 8), 81);
  EXPECT_EQ(status[11], 255);
  const uint8_t* b = status.data() + 16;
  EXPECT_EQ(zel::load_be16(b + 4), 24);
  EXPECT_EQ(zel::load_be16(b + 10), 5242880 >> 13);
  EXPECT_EQ(zel::load_be16(b + 16), 75000000 >> 13);
  EXPECT_EQ(zel::load_be16(b + 18), 5000) << "no round trip measured yet";

  // Echo the latest status sequence with no hold time: the round trip is
  // measured and reported in a later body.
  send(datagram(2, {}, zel::load_be16(status.data() + 4), 0));
  Bytes later = wait_for(srv, 3000, [](const Bytes& d) {
    return status_body(d) && zel::load_be16(d.data() + 16 + 18) < 5000;
  });
  ASSERT_FALSE(later.empty()) << "the echoed status did not lower the round-trip time";
  EXPECT_EQ(zel::load_be16(later.data() + 16 + 20), zel::load_be16(later.data() + 16 + 18));
}

TEST_F(RenderStatus, ConnectionMadeBySessionHearsItsShares) {
  send(datagram(1, {}));
  ASSERT_FALSE(wait_for(srv, 2000, [](const Bytes&) { return true; }).empty());
  // As the session's "callme" does, on this thread while the render thread runs.
  sockaddr_storage otherAddr{};
  const int other = bound_socket(&otherAddr);
  ASSERT_GE(other, 0);
  ASSERT_NE(kivNetConnFind(&otherAddr, net), nullptr);
  const Bytes d = wait_for(other, 2500, [](const Bytes&) { return true; });
  ASSERT_EQ(d.size(), 16u) << "the new connection's status packet";
  EXPECT_EQ(zel::load_be16(d.data() + 8), 1);
  EXPECT_EQ(d[11], 1 + (255 - 17)) << "its ask and the extra of the one queue taker";
  close(other);
}

class RenderReplay : public RenderStatus {
 protected:
  uint32_t pixel(int x, int y) {
    KivDisplay* display = kivClientGetDisplay(ctx);
    kivNetLock();
    uint32_t v = 0xDEADBEEF;
    if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
      v = kivPixbufGetPixels(fb)[y * kivPixbufGetWidth(fb) + x] & 0xFFFFFF;
      kivDisplayPixbufRelease(display, fb);
    }
    kivNetUnlock();
    return v;
  }
  bool wait_pixel(int x, int y, int ms = 2000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (pixel(x, y) != 0) return true;
      usleep(5000);
    }
    return false;
  }
};

TEST_F(RenderReplay, ReplaysInDatagramsDrawAndCountOnceUnderTheirNewNumbers) {
  namespace cmd = zel::test;
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  send(datagram(1, join({cmd::req_perf(1, 4), cmd::fill(2, 1, 1, 1, 1, 0x000000FF)})));
  ASSERT_TRUE(wait_pixel(1, 1));
  // Command 2 again as 3 at (3, 4), a fresh 4, command 2 again as 5 where
  // it was cached, and a fresh 6: the numbers run on without a gap.
  send(datagram(2, join({cmd::replay(3, 0, 2, true), cmd::fill(4, 9, 9, 1, 1, 0)})));
  send(datagram(3, join({cmd::replay(5, 1, 2), cmd::fill(6, 10, 10, 1, 1, 0x0000FF00)})));
  ASSERT_TRUE(wait_pixel(10, 10));
  EXPECT_NE(pixel(3, 4), 0u);
  // No loss report: every number from 1 to 6 was seen once.
  const Bytes loss = wait_for(srv, 400, [](const Bytes& d) { return d.size() > 16 && d[16] == 0xC4; });
  EXPECT_TRUE(loss.empty());
}

}  // namespace
