// Who may use the render circuit: an off-path sender or any process on the
// server's host can send from another port of the server's address. Such a
// port must not take the keyboard (typed keys would follow it, in the
// clear), must not draw on an enciphered circuit, and must not make records
// or command caches without bound.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "crypto/arc4.h"
#include "display/commands.h"
#include "display/input.h"
#include "render_fixture.h"
#include "session/packet.h"

namespace {

using namespace zeltest;
using namespace std::chrono_literals;

class RenderSenders : public NetThreads {
 protected:
  KivNetConn* keyboard() {
    KivInput* input = kivClientGetInput(ctx);
    zel::KivLock lock(input->mutex);
    return input->kbConn;
  }
  bool wait_keyboard(int ms = 10000) {  // a bound on a hang
    for (int waited = 0; waited < ms; waited += 5) {
      if (keyboard()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return keyboard() != nullptr;
  }
  static uint16_t port(const sockaddr_storage& a) {
    sockaddr_in in;
    std::memcpy(&in, &a, sizeof in);
    return ntohs(in.sin_port);
  }
  // Lengths of the datagrams waiting on fd (read within ms).
  static std::vector<ssize_t> datagrams(int fd, int ms) {
    std::vector<ssize_t> out;
    uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      out.push_back(recv(fd, buf, sizeof buf, 0));
      ms = 20;
    }
    return out;
  }
  // Whole datagrams reaching fd within ms.
  static std::vector<Bytes> whole(int fd, int ms) {
    std::vector<Bytes> out;
    uint8_t buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.emplace_back(buf, buf + n);
      ms = 20;
    }
    return out;
  }
  // A datagram whose payload is the user's input (input state, key or
  // mouse record) without the cipher.
  static bool clear_input(const Bytes& d) {
    if (d.size() <= KIV_NET_HEADER_SIZE) return false;
    const uint16_t flags = zel::load_be16(d.data() + 14);
    if (flags & KIV_FLAG_ENCIPHERED) return false;
    const size_t at = KIV_NET_HEADER_SIZE + ((flags & KIV_FLAG_EXTENSION) ? KIV_NET_EXTENSION_SIZE : 0);
    return d.size() > at && (d[at] == 0xC7 || d[at] == 0xCA || d[at] == 0xC2);
  }
  // A port of the server's address speaks (acknowledging keys and drawing)
  // before connRsp named the render port, with the circuit's threads
  // running or with the datagram still waiting in the socket; then the
  // server speaks. The keys go to the server.
  void speak_before_announce(bool running) {
    zel::net_port_pending(net);
    sockaddr_storage otherAddr{};
    const int other = bound_socket(&otherAddr);
    ASSERT_GE(other, 0);
    if (running) {
      start();
    } else {
      // As the network record sets it on the render socket.
      // Where the platform gives no arrival stamps (a user-mode emulator
      // running the 32-bit build) a datagram is dated when it is read, so
      // one left waiting in the socket cannot be told apart.
      int on = 1;
      if (setsockopt(clientFd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 &&
          setsockopt(clientFd, SOL_SOCKET, SO_TIMESTAMPNS_OLD, &on, sizeof on) != 0)
        GTEST_SKIP() << "the socket gives no arrival time stamps here (errno " << errno << ")";
      std::this_thread::sleep_for(20ms);
    }
    send(datagram(1, cat({zel::test::kbd_ack(1, 0, 0), fill(2, 1, 0, kGreen)})), other);
    std::this_thread::sleep_for(running ? 200ms : 20ms);
    zel::net_port_announced(net);
    if (!running) start();
    send(datagram(1, cat({zel::test::kbd_ack(1, 0, 0), fill(2, 0, 0, kRed)})));
    ASSERT_TRUE(wait_pixel(0, 0, kRed));
    ASSERT_TRUE(wait_keyboard());
    EXPECT_EQ(port(keyboard()->peer), port(srvAddr));
    EXPECT_NE(pixel(1, 0), kGreen) << "a datagram that came before connRsp was taken";

    // The port speaks again now: it does not take the keys from the server.
    // Its record is new: its first datagram taken is this one.
    send(datagram(1, cat({zel::test::kbd_ack(3, 1, 0), fill(4, 2, 0, kGreen)})), other);
    send(datagram(2, cat({zel::test::kbd_ack(5, 2, 0), fill(6, 3, 0, kGreen)})), other);
    ASSERT_TRUE(wait_pixel(3, 0, kGreen));
    EXPECT_EQ(port(keyboard()->peer), port(srvAddr));
    kivInputProcessKey(ctx, 4, 0, 0);
    kivInputSendState(ctx, 1);
    int toServer = 0;
    for (const Bytes& d : whole(srv, 500)) toServer += clear_input(d);
    EXPECT_GE(toServer, 2) << "the key and the broadcast input state";
    for (const Bytes& d : whole(other, 200)) EXPECT_EQ(d.size(), size_t(KIV_NET_HEADER_SIZE));
    close(other);
  }
};

TEST_F(RenderSenders, SpeakingBeforeThePortIsAnnouncedTakesNoKeys) { speak_before_announce(true); }
TEST_F(RenderSenders, DatagramQueuedBeforeThePortIsAnnouncedTakesNoKeys) { speak_before_announce(false); }

// On an enciphered circuit another port speaks first with forged crypto
// extensions: a payload "enciphered" with an unkeyed state (key id 0), or
// one naming the server's key id without holding the key. The keyboard
// goes to the server once it speaks, and nothing the user types leaves in
// clear to anyone.
TEST_F(RenderSenders, ForgedExtensionSpeakingFirstGetsNoKeys) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 7 + 3);
  keyset = 1;
  cryptEnable = 3;
  start();
  sockaddr_storage otherAddr{};
  const int other = bound_socket(&otherAddr);
  ASSERT_GE(other, 0);
  const Bytes ack = cat({zel::test::kbd_ack(1, 0, 0), fill(2, 1, 2, kGreen)});
  // Key id 0: the zeroed keystream state of a connection that has no key.
  Arc4State unkeyed{};
  Bytes zeroState(8, 0);
  zeroState.insert(zeroState.end(), ack.begin(), ack.end());
  arc4enc(zeroState.data(), int(ack.size()), &unkeyed);  // enciphers behind the extension
  std::fill(zeroState.begin(), zeroState.begin() + 8, 0);
  send(datagram(1, zeroState, 0x0950), other);
  // The server's key id, the payload not enciphered with its key.
  Bytes namedId(8, 0);
  zel::store_be32(namedId.data() + 4, 9);
  namedId.insert(namedId.end(), ack.begin(), ack.end());
  send(datagram(2, namedId, 0x0950), other);
  std::this_thread::sleep_for(200ms);

  Encipherer server(9);
  send(datagram(1, server.payload(cat({zel::test::kbd_ack(1, 0, 0), fill(2, 0, 2, kRed), flush(2)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 2, kRed));
  ASSERT_TRUE(wait_keyboard());
  EXPECT_EQ(port(keyboard()->peer), port(srvAddr));
  // The forged port acknowledges again after the server spoke.
  send(datagram(3, zeroState, 0x0950), other);
  send(datagram(2, server.payload(cat({fill(3, 1, 3, kBlue), flush(3)})), 0x0950));
  ASSERT_TRUE(wait_pixel(1, 3, kBlue));
  EXPECT_EQ(port(keyboard()->peer), port(srvAddr));

  kivInputProcessKey(ctx, 4, 0, 0);
  kivInputSendState(ctx, 1);
  int enciphered = 0;
  for (const Bytes& d : whole(srv, 500)) {
    EXPECT_FALSE(clear_input(d));
    enciphered += d.size() > KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE &&
                  (zel::load_be16(d.data() + 14) & KIV_FLAG_ENCIPHERED);
  }
  EXPECT_GE(enciphered, 1) << "the key reached the server enciphered";
  for (const Bytes& d : whole(other, 300)) EXPECT_FALSE(clear_input(d)) << "input in clear to a forged port";
  close(other);
}

// The server's own sender is acknowledged as the keyboard connection; then
// another port of its address sends acknowledgements: the keys stay with
// the server, and the other port receives nothing but header-only status.
TEST_F(RenderSenders, AnotherPortCannotTakeTheKeyboard) {
  start();
  send(datagram(1, cat({zel::test::kbd_ack(1, 0, 0), fill(2, 0, 0, kRed)})));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  ASSERT_TRUE(wait_keyboard());
  KivNetConn* server = keyboard();
  EXPECT_EQ(port(server->peer), port(srvAddr));

  sockaddr_storage otherAddr{};
  const int other = bound_socket(&otherAddr);
  ASSERT_GE(other, 0);
  send(datagram(1, cat({zel::test::kbd_ack(1, 0, 0), fill(2, 1, 0, kGreen)})), other);
  send(datagram(2, cat({zel::test::kbd_ack(3, 1, 0), fill(4, 2, 0, kGreen)})), other);
  ASSERT_TRUE(wait_pixel(2, 0, kGreen)) << "a clear circuit draws what the other port sends";
  EXPECT_EQ(keyboard(), server);

  kivInputProcessKey(ctx, 4, 0, 0);
  kivInputSendState(ctx, 1);  // the broadcast carries the last key record
  bool keyReached = false;
  for (ssize_t n : datagrams(srv, 500)) keyReached |= n > KIV_NET_HEADER_SIZE;
  EXPECT_TRUE(keyReached);
  for (ssize_t n : datagrams(other, 200)) EXPECT_EQ(n, KIV_NET_HEADER_SIZE);
  close(other);
}

// Once the down direction is enciphered, a clear datagram is not drawn
// whoever sends it, and a clear acknowledgement moves no keys.
TEST_F(RenderSenders, EncipheredCircuitTakesNoClearDatagramFromAnyPort) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 3 + 7);
  keyset = 1;
  cryptEnable = 3;
  start();
  Encipherer server(9);
  send(datagram(1, server.payload(cat({zel::test::kbd_ack(1, 0, 0), fill(2, 0, 1, kRed), flush(2)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 1, kRed));
  ASSERT_TRUE(wait_keyboard());
  KivNetConn* serverConn = keyboard();

  sockaddr_storage otherAddr{};
  const int other = bound_socket(&otherAddr);
  ASSERT_GE(other, 0);
  send(datagram(1, cat({zel::test::kbd_ack(1, 0, 0), fill(2, 1, 1, kWhite)})), other);
  send(datagram(2, fill(3, 2, 1, kWhite)), other);
  // The server's own clear datagram is refused as well (it takes nothing,
  // not even its sequence number).
  send(datagram(2, fill(3, 3, 1, kWhite)));
  send(datagram(2, server.payload(cat({fill(3, 4, 1, kBlue), flush(3)})), 0x0950));
  ASSERT_TRUE(wait_pixel(4, 1, kBlue));
  for (int x = 1; x <= 3; ++x) EXPECT_NE(pixel(x, 1), kWhite) << x;
  EXPECT_EQ(keyboard(), serverConn);
  close(other);
}

// Many ports of the server's address: the records stay bounded, none of
// them gets a command cache, and inactive ones make room for new ports.
TEST_F(RenderSenders, UnnamedPortsAreBoundedWithoutCaches) {
  start();
  send(datagram(1, fill(1, 0, 2, kRed)));
  ASSERT_TRUE(wait_pixel(0, 2, kRed));
  auto flood = [&](int ports, uint32_t colour) {
    for (int i = 0; i < ports; ++i) {
      sockaddr_storage a{};
      const int fd = bound_socket(&a);
      ASSERT_GE(fd, 0);
      // Each asks for the command cache (request flags 4) and draws.
      send(datagram(1, cat({zel::test::req_perf(1, 4), fill(2, 1 + i % 30, 3, colour)})), fd);
      close(fd);
    }
  };
  flood(40, kGreen);
  send(datagram(2, fill(2, 0, 2, kBlue)));
  ASSERT_TRUE(wait_pixel(0, 2, kBlue));
  auto census = [&](int& unnamed, bool& cached) {
    zel::KivLock lock(net->listLock);
    unnamed = 0;
    cached = false;
    for (KivNetConn* c = net->conns; c; c = c->next) {
      if (!c->entitled) ++unnamed;
      if (!c->entitled && c->cacheMem) cached = true;
    }
  };
  int unnamed = 0;
  bool cached = false;
  census(unnamed, cached);
  EXPECT_EQ(unnamed, KIV_NET_MAX_UNNAMED);
  EXPECT_FALSE(cached);
  EXPECT_EQ(connections(), KIV_NET_MAX_UNNAMED + 1);

  // The unnamed ones fall silent for longer than the activity window: the
  // next new ports take their places, and the server's record stays.
  {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (!c->entitled) zel::net_conn_set_heard(c, kivNetTicks() - KIV_NET_ACTIVE_TICKS - 10);
  }
  flood(2, kWhite);
  send(datagram(3, fill(3, 0, 2, kGreen)));
  ASSERT_TRUE(wait_pixel(0, 2, kGreen));
  EXPECT_LE(connections(), KIV_NET_MAX_UNNAMED + 1);
  EXPECT_EQ(pixel(1, 3), kWhite) << "a new port drew after the reaping";
  census(unnamed, cached);
  EXPECT_FALSE(cached);
}

}  // namespace
