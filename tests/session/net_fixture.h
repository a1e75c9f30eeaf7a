// A network record whose render socket talks to a receiving socket of the
// test on loopback, with one connection for that receiver.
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

#include "session/net.h"

namespace zeltest {

inline sockaddr_storage loopback4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

// A new connection is sent a status packet at once (kivNetConnFind computes
// the shares of the new sender): drain_new_connection reads that datagram
// from fd, the socket the connection sends to.
inline void drain_new_connection(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 500) == 1) {
    uint8_t buf[2048];
    (void)recv(fd, buf, sizeof buf, 0);
  }
}

class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    net = kivNetNew();
    ASSERT_NE(net, nullptr);
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_storage any = loopback4(0);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    socklen_t len = sizeof rx_addr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&rx_addr), &len), 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    kivNetSetFd(net, tx);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&rx_addr)), 0);
    conn = kivNetConnFind(&rx_addr, net);
    ASSERT_NE(conn, nullptr);
    drain_new_connection(rx);
  }
  void TearDown() override {
    kivNetDelete(net);
    if (rx >= 0) close(rx);
  }

  // The next datagram for the receiver, or an empty vector when none comes
  // within ms.
  std::vector<uint8_t> receive(int ms = 500) {
    pollfd p{rx, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return {};
    std::vector<uint8_t> buf(65536);
    ssize_t n = recv(rx, buf.data(), buf.size(), 0);
    if (n < 0) return {};
    buf.resize(size_t(n));
    return buf;
  }
  bool nothing_received(int ms = 50) {
    pollfd p{rx, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  KivNet* net = nullptr;
  KivNetConn* conn = nullptr;
  int rx = -1;
  sockaddr_storage rx_addr{};
};

}  // namespace zeltest
