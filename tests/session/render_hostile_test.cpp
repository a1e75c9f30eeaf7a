// Hostile and broken datagrams fed to the running render circuit through a
// real UDP socket on loopback: each is dropped or handled without harm, the
// real sender's record and its held datagrams survive, and what the real
// sender sends next is drawn.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "render_fixture.h"
#include "session/packet.h"

namespace {

using namespace zeltest;
using namespace std::chrono_literals;

class RenderHostile : public NetThreads {};

bool file_contains(const std::string& path, const std::string& text, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A receive error on the render socket (here a port-unreachable report for
// a datagram sent to a peer that has gone) names no sender: the real
// sender's record, with the datagram it holds back, must survive it.
TEST_F(RenderHostile, SocketErrorKeepsTheSendersRecordAndItsHeldDatagram) {
  char dir[] = "/tmp/zel-render-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/net.log";
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, log.c_str());
  kivLoggingSetDomains(KIV_LOG_NETWORK);
  int on = 1;
  ASSERT_EQ(setsockopt(clientFd, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  start();
  send(datagram(1, fill(1, 0, 4, kRed)));
  ASSERT_TRUE(wait_pixel(0, 4, kRed));
  send(datagram(3, fill(3, 1, 4, kBlue)));  // held: 2 is missing
  std::this_thread::sleep_for(30ms);

  sockaddr_storage gone{};
  const int g = bound_socket(&gone);
  ASSERT_GE(g, 0);
  close(g);
  KivNetConn* dead = kivNetConnFind(&gone, net);  // a peer "callme" named
  ASSERT_NE(dead, nullptr);
  const uint8_t word[4] = {0xC4, 0, 0, 0};
  for (int i = 0; i < 3; ++i) kivNetWrite(net, dead, word, 4);
  EXPECT_TRUE(file_contains(log, "socket err:111", 10000));

  send(datagram(2, fill(2, 2, 4, kGreen)));
  EXPECT_TRUE(wait_pixel(1, 4, kBlue));
  EXPECT_EQ(pixel(2, 4), kGreen);
  EXPECT_EQ(connections(), 2);
  stop();
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  unlink(log.c_str());
  rmdir(dir);
}

// A sender the session never named gets no record and cannot fill the real
// sender's gap, whatever sequence number it uses.
TEST_F(RenderHostile, StrangerCannotFillTheRealSendersGap) {
  start();
  send(datagram(1, fill(1, 0, 5, kRed)));
  ASSERT_TRUE(wait_pixel(0, 5, kRed));
  send(datagram(3, fill(3, 1, 5, kBlue)));  // held for 2
  sockaddr_storage strangerAddr{};
  const int stranger = bound_socket(&strangerAddr, INADDR_LOOPBACK + 1);
  ASSERT_GE(stranger, 0);
  send(datagram(2, fill(2, 2, 5, kWhite)), stranger);
  send(datagram(1, fill(1, 3, 5, kWhite)), stranger);  // a "restarted" sender
  std::this_thread::sleep_for(30ms);
  EXPECT_NE(pixel(1, 5), kBlue) << "3 still waits for the real 2";
  close(stranger);
  send(datagram(2, fill(2, 2, 5, kGreen)));
  ASSERT_TRUE(wait_pixel(1, 5, kBlue));
  EXPECT_EQ(pixel(2, 5), kGreen);
  EXPECT_NE(pixel(3, 5), kWhite);
  EXPECT_EQ(connections(), 1);
}

// Crypto extensions that name far keystream positions or foreign key ids:
// none may stall the render thread with a long seek, a refused one changes
// neither the key nor the keystream, and the real stream goes on.
TEST_F(RenderHostile, FarPositionsAndForeignKeyIds) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 11 + 2);
  keyset = 1;
  cryptEnable = 3;
  start();
  Encipherer server(5);
  send(datagram(1, server.payload(cat({fill(1, 0, 6, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 6, kRed));

  struct Case {
    const char* what;
    uint32_t position;
    uint32_t keyId;
    bool refused;  // the datagram's own pixel must stay undrawn
  };
  const Case cases[] = {
      {"2^31 - 1 ahead", 0x7FFFFFFFu, 5, true},
      {"-2^31", 0x80000000u, 5, true},
      {"just past the seek limit", uint32_t(ARC4_MAX_SEEK) + 4096u, 5, true},
      {"foreign key id near 2^31, far position", 0x7FFFFFF0u, 0x80000000u, true},
      {"foreign key id 2^32 - 1, far position", 0x80000001u, 0xFFFFFFFFu, true},
      {"position -1 (behind the keystream)", 0xFFFFFFFFu, 5, true},
      {"foreign key id at position 0", 0, 0x7FFFFFFFu, false},
  };
  uint16_t seq = 2;
  uint32_t cmd = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Encipherer hostile(c.keyId);
    const int x = int(seq % 30);
    // A refused datagram takes nothing, its sequence number and command
    // numbers included: the server's next datagram carries the same ones.
    send(datagram(seq, hostile.payload(cat({fill(cmd, x, 7, kWhite), flush(cmd)}), c.position, c.keyId), 0x0950));
    if (!c.refused) {
      ++seq;
      ++cmd;
    }
    const uint32_t colour = 0x00030000u | seq;
    send(datagram(seq++, server.payload(cat({fill(cmd, x, 6, colour), flush(cmd)})), 0x0950));
    ++cmd;
    ASSERT_TRUE(wait_pixel(x, 6, colour));
    if (c.refused) {
      EXPECT_NE(pixel(x, 7), kWhite);
    }
  }
}

// Continuation lengths that do not fit what is held or what came: the held
// command is dropped, never joined with stale or foreign bytes, and the
// datagrams after it draw.
TEST_F(RenderHostile, ContinuationLengthsThatDoNotFit) {
  start();
  struct Case {
    const char* what;
    uint16_t cont;
    size_t tailBytes;  // bytes of the held command's rest sent
  };
  const Case cases[] = {
      {"longer than the payload", 0x1000, 12},
      {"not a multiple of four", 6, 12},
      {"continues all of an empty payload", 0xFFFF, 0},
  };
  uint16_t seq = 1;
  uint32_t cmd = 1;
  int x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes f = fill(cmd++, x, 8, kWhite);
    send(datagram(seq++, Bytes(f.begin(), f.begin() + 4)));  // held: 4 of 16 bytes
    send(datagram(seq++, Bytes(f.begin() + 4, f.begin() + 4 + long(c.tailBytes)), 0x0900, c.cont));
    send(datagram(seq++, fill(cmd++, x + 1, 8, kGreen)));
    ASSERT_TRUE(wait_pixel(x + 1, 8, kGreen));
    EXPECT_NE(pixel(x, 8), kWhite);
    x += 2;
  }
  EXPECT_EQ(connections(), 1);
}

}  // namespace
