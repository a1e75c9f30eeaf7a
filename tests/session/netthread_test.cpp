// The network queue and render threads fed with crafted datagrams through a
// real UDP socket pair on loopback: the drawing commands must reach the frame
// buffer in datagram order, and hostile datagrams must leave both threads
// running.
#include "session/netthread.h"

#include "render_fixture.h"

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

using namespace zeltest;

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
  // 3's age counts from when the render thread took it, which a loaded
  // machine may delay: wait well past the nine ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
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

TEST_F(NetThreads, EncipheredPayloadsAndHostilePositions) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 7 + 1);
  keyset = 1;
  cryptEnable = 3;
  start();
  Encipherer server(5);
  send(datagram(1, server.payload(cat({fill(1, 0, 2, kRed), flush(1)})), 0x0950));
  send(datagram(2, server.payload(cat({fill(2, 1, 2, kGreen), fill(3, 2, 2, kBlue)})), 0x0950));
  ASSERT_TRUE(wait_pixel(2, 2, kBlue));
  EXPECT_EQ(pixel(0, 2), kRed);
  EXPECT_EQ(pixel(1, 2), kGreen);

  // A position near 2^31, an unknown key id with such a position, a clear
  // payload after enciphering began, and 0x40 without an extension: each is
  // dropped and the real keystream goes on. None takes anything, its
  // sequence number included: each, and the server's next, carry 3.
  Encipherer hostile(5);
  send(datagram(3, hostile.payload(fill(4, 3, 2, kWhite), 0x7FFFFFF0), 0x0950));
  send(datagram(3, hostile.payload(fill(5, 3, 2, kWhite), 0x7FFFFFF0, 99), 0x0950));
  send(datagram(3, fill(6, 3, 2, kWhite), 0x0900));
  send(datagram(3, fill(7, 3, 2, kWhite), 0x0940));
  send(datagram(3, server.payload(cat({fill(4, 4, 2, kGreen), flush(4)})), 0x0950));
  ASSERT_TRUE(wait_pixel(4, 2, kGreen));
  EXPECT_NE(pixel(3, 2), kWhite);
  // Enciphered and compressed.
  send(datagram(4, server.payload(lz_literals(fill(5, 5, 2, kBlue))), 0x09D0));
  EXPECT_TRUE(wait_pixel(5, 2, kBlue));
}

TEST_F(NetThreads, HostileDatagramsLeaveTheThreadsRunning) {
  start();
  send(datagram(1, fill(1, 0, 3, kRed)));
  ASSERT_TRUE(wait_pixel(0, 3, kRed));
  // 0 to 23 bytes: empty, shorter than a header, or than header and
  // extension.
  uint16_t seq = 2;
  for (int n = 0; n <= 23; ++n) {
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
