// A client context whose render socket sends to receiving sockets of the
// test on loopback, with one connection per receiver.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/thread.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "display/input.h"
#include "session/net.h"
#include "session/packet.h"

namespace zeltest {

struct Receiver {
  int fd = -1;
  sockaddr_storage addr{};
  KivNetConn* conn = nullptr;
  // The server's copy of the connection's upstream keystream, once keyed.
  mutable Arc4State up{};
  bool keyed = false;
};

class InputFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    input = kivClientGetInput(ctx);
    ASSERT_NE(input, nullptr);
    net = kivClientGetNet(ctx);
    net->fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(net->fd, 0);
    add_receiver(a);
    add_receiver(b);
  }
  void TearDown() override {
    kivCtxDelete(ctx);  // closes the render socket
    for (Receiver* r : {&a, &b})
      if (r->fd >= 0) close(r->fd);
  }

  void add_receiver(Receiver& r) {
    r.fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(r.fd, 0);
    int size = 4 << 20;
    setsockopt(r.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(r.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof r.addr;
    ASSERT_EQ(getsockname(r.fd, reinterpret_cast<sockaddr*>(&r.addr), &len), 0);
    // Each receiver stands for a sender the session named ("callme").
    ASSERT_EQ(kivNetNamePeer(net, reinterpret_cast<sockaddr*>(&r.addr)), 0);
    r.conn = kivNetConnFind(&r.addr, net);
    ASSERT_NE(r.conn, nullptr);
    // A new connection is sent the status packet of its shares first: a
    // bare header.
    pollfd p{r.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 500), 1);
    uint8_t status[64];
    ASSERT_EQ(recv(r.fd, status, sizeof status, 0), KIV_NET_HEADER_SIZE);
    r.conn->lastHeard = kivNetTicks();
  }

  // Keys r's connection upstream (key id id) as a key change would, and
  // gives the receiver the same keystream.
  void give_key(Receiver& r, uint32_t id) {
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(id * 31 + i);
    zel::KivLock lock(net->upLock);
    arc4_prepare_key(key, 16, &r.conn->up);
    r.conn->keyId = id;
    arc4_prepare_key(key, 16, &r.up);
    r.keyed = true;
  }

  // The payload of the next datagram for r (header and any extension
  // removed, deciphered when r is keyed), or an empty vector when none
  // comes within ms.
  static std::vector<uint8_t> receive(const Receiver& r, int ms = 500) {
    pollfd p{r.fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(r.fd, buf.data(), buf.size(), 0);
    if (n < KIV_NET_HEADER_SIZE) return {};
    const uint16_t flags = uint16_t(buf[14] << 8 | buf[15]);
    const size_t skip = KIV_NET_HEADER_SIZE + ((flags & KIV_FLAG_EXTENSION) ? KIV_NET_EXTENSION_SIZE : 0);
    if ((flags & KIV_FLAG_ENCIPHERED) && r.keyed && n >= long(skip)) {
      const int32_t position = int32_t(uint32_t(buf[16]) << 24 | uint32_t(buf[17]) << 16 | uint32_t(buf[18]) << 8 | buf[19]);
      if (arc4dec(buf.data() + KIV_NET_HEADER_SIZE, int(n - long(skip)), &r.up, position) != 0) return {};
    }
    return std::vector<uint8_t>(buf.begin() + long(skip), buf.begin() + n);
  }
  static bool nothing(const Receiver& r, int ms = 30) {
    pollfd p{r.fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  // The sequence number bits a key record carries (18 bits).
  static uint32_t record_seq(const uint8_t* rec) {
    return (uint32_t((rec[2] & 0x03) << 8 | rec[3]) << 8) | rec[4];
  }

  KivCtx* ctx = nullptr;
  KivInput* input = nullptr;
  KivNet* net = nullptr;
  Receiver a, b;
};

}  // namespace zeltest
