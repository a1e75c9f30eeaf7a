// What a datagram the render circuit refuses may change (nothing), who is
// sent what before being proven (nothing), and to whom trust goes (to the
// first proven sender of the server's address, once): against the running
// render threads over loopback on an enciphered circuit.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "display/commands.h"
#include "display/input.h"
#include "render_fixture.h"
#include "session/packet.h"
#include "session/trust.h"

namespace {

using namespace zeltest;
using namespace std::chrono_literals;

// A payload behind an extension {position, key id}, as it stands.
Bytes forged(const Bytes& body, uint32_t position, uint32_t keyId) {
  Bytes p(8);
  zel::store_be32(p.data(), position);
  zel::store_be32(p.data() + 4, keyId);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

class RenderRefused : public NetThreads {
 protected:
  void SetUp() override {
    NetThreads::SetUp();
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 13 + 9);
    keyset = 1;
    cryptEnable = 3;
  }
  uint64_t steps() {
    zel::KivLock lock(net->listLock);
    return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE);
  }
  KivNetConn* record_of(const sockaddr_storage& a) {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (port_of(c->peer) == port_of(a)) return c;
    return nullptr;
  }
  KivNetConn* keyboard() {
    KivInput* input = kivClientGetInput(ctx);
    zel::KivLock lock(input->mutex);
    return input->kbConn;
  }
};

// The server's stream holds a command split across datagrams when an
// attacking datagram arrives; then the server sends the command's rest.
// Whatever the attacker sent was refused: the held command, the keystream
// state, the sequence number and the loss record are as the server left
// them, so the command completes and nothing counts as lost.
struct Attack {
  const char* name;
  // The attacking datagram, given the server's cipher (at the position its
  // next payload takes) and the rest of the held command.
  Bytes (*make)(Encipherer& server, const Bytes& rest);
};

class RefusedChangesNothing : public RenderRefused, public ::testing::WithParamInterface<Attack> {};

TEST_P(RefusedChangesNothing, TheHeldCommandAndTheStreamGoOn) {
  start();
  Encipherer server(21);
  send(datagram(1, server.payload(cat({fill(1, 0, 0, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  // N_SET32 of 2 x 1 pixels, number 3: its head in datagram 2, its rest in 3.
  const Bytes set32 = zel::test::set32(3, 2, 0, 2, 1, {kBlue, kGreen});
  const Bytes head(set32.begin(), set32.begin() + 16), rest(set32.begin() + 16, set32.end());
  send(datagram(2, server.payload(cat({fill(2, 1, 0, kGreen), head})), 0x0950));
  ASSERT_TRUE(wait_pixel(1, 0, kGreen));

  const int drops0 = drops();
  Encipherer copy = server;  // the attacker's datagram takes nothing of the server's
  const Bytes late = datagram(2, copy.payload(flush(2)), 0x0950);
  send(GetParam().make(copy, rest));
  // A datagram ahead of the next is held for reordering until it is older
  // than 90 ms, as the render thread counts from taking it, and another
  // datagram arrives: a late one, refused. Late ones go on arriving 200 ms
  // apart until the attacking datagram was refused as well (the first does
  // when the render thread keeps pace).
  int lates = 0;
  do {
    send(late);
    ++lates;
  } while (!wait_drops(drops0 + 1 + lates, 200) && lates < 50);
  ASSERT_TRUE(wait_drops(drops0 + 1 + lates));

  send(datagram(3, server.payload(cat({rest, flush(3)})), 0x0950, uint16_t(rest.size())));
  // N_SET32 draws opaque pixels.
  ASSERT_TRUE(wait_pixel(3, 0, 0xFF000000u | kGreen)) << "the held command was lost";
  EXPECT_EQ(pixel(2, 0), 0xFF000000u | kBlue);
  KivNetConn* c = record_of(srvAddr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->loss.count, 0) << "commands were counted lost";
  // One more datagram of the server draws (its sequence and keystream go on).
  send(datagram(4, server.payload(cat({fill(4, 4, 0, kWhite), flush(4)})), 0x0950));
  EXPECT_TRUE(wait_pixel(4, 0, kWhite));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RefusedChangesNothing,
    ::testing::Values(
        // The server's own next datagram, but its continuation length one
        // word past its payload.
        Attack{"ContinuationPastThePayload",
               [](Encipherer& s, const Bytes& rest) {
                 const Bytes body = cat({rest, flush(3)});
                 return datagram(3, s.payload(body), 0x0950, uint16_t(body.size() + 4));
               }},
        // Random bytes at the server's next position and sequence number.
        Attack{"RandomPayloadInTheServersSlot",
               [](Encipherer& s, const Bytes&) {
                 std::mt19937 rng(5);
                 Bytes body(40);
                 for (auto& b : body) b = uint8_t(rng());
                 const uint32_t at = uint32_t(s.down.position);
                 return datagram(3, forged(body, at, 21), 0x0950, 16);
               }},
        // A late datagram (the sequence number of one already taken),
        // properly enciphered further on.
        Attack{"LateSequenceNumber",
               [](Encipherer& s, const Bytes&) {
                 zel::arc4_forward(&s.down, 64);
                 return datagram(2, s.payload(cat({fill(3, 5, 0, kWhite), flush(3)})), 0x0950);
               }},
        // A datagram after a gap whose commands do not follow on.
        Attack{"GapWithNumbersThatDoNotFollowOn",
               [](Encipherer& s, const Bytes&) {
                 zel::arc4_forward(&s.down, 64);
                 return datagram(6, s.payload(cat({fill(2, 5, 0, kWhite), flush(2)})), 0x0950);
               }}),
    [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

// Seeks are paid from the sender's budget however short they are: forged
// datagrams each just under a checkpoint's span ahead of the server's
// stream together run no more steps than the budget holds and refills,
// and the server's in-order datagrams (which seek nothing) go on.
TEST_F(RenderRefused, EverySeekIsPaidFromTheSendersBudget) {
  start();
  Encipherer server(23);
  send(datagram(1, server.payload(cat({fill(1, 0, 1, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 1, kRed));
  const uint32_t front = uint32_t(server.down.position);
  const uint64_t steps0 = steps();
  const uint32_t ticks0 = kivNetTicks();
  constexpr int kForged = 4000;
  for (int i = 0; i < kForged; ++i) {
    const uint32_t at = front + 16000 + uint32_t(i % 300);
    send(datagram(2, forged(Bytes(24, uint8_t(i)), at, 23), 0x0950));
    if (i % 10 == 9) std::this_thread::sleep_for(1ms);
  }
  // The server's datagram comes after them: once it is drawn, every forged
  // one the socket kept was taken and refused. (A busy machine's socket
  // may drop it as well: it is sent again until it is taken.)
  const Bytes next = datagram(2, server.payload(cat({fill(2, 1, 1, kGreen), flush(2)})), 0x0950);
  bool drawn = false;
  for (int tries = 0; tries < 100 && !drawn; ++tries) {
    send(next);
    drawn = wait_pixel(1, 1, kGreen, 200);
  }
  ASSERT_TRUE(drawn);
  const uint64_t ticks = kivNetTicks() - ticks0 + 1;
  // Two budgets: seeks within what was walked, and the key's for walking
  // ahead.
  const uint64_t bound = zel::record_seek_bound(ticks, 1);
  EXPECT_LE(steps() - steps0, bound) << "seeks run beyond what the budget pays";
}

// Another port of the server's address that holds the key and proves
// itself gets a record and draws, but never the keyboard, the display's
// size or the request flags: trust went to the server's record once.
TEST_F(RenderRefused, ASecondProvenPortIsNeverTrusted) {
  start();
  Encipherer server(25);
  send(datagram(1, server.payload(cat({zel::test::kbd_ack(1, 0, 0), fill(2, 0, 2, kRed), flush(2)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 2, kRed));
  for (int waited = 0; waited < 10000 && !keyboard(); waited += 5) std::this_thread::sleep_for(5ms);
  KivNetConn* serverRecord = keyboard();
  ASSERT_NE(serverRecord, nullptr);
  EXPECT_EQ(port_of(serverRecord->peer), port_of(srvAddr));

  sockaddr_storage secondAddr{};
  const int second = bound_socket(&secondAddr);
  ASSERT_GE(second, 0);
  Encipherer other(25);
  const Bytes reshape = cat({zel::test::kbd_ack(1, 0, 0), zel::test::set_display(2, 64, 48), zel::test::req_perf(3, 7),
                             fill(4, 1, 2, kGreen), flush(4)});
  send(datagram(1, other.payload(reshape), 0x0950), second);
  ASSERT_TRUE(wait_pixel(1, 2, kGreen)) << "the proven port's drawing";
  KivNetConn* secondRecord = record_of(secondAddr);
  ASSERT_NE(secondRecord, nullptr);
  EXPECT_TRUE(zel::net_conn_keyed(secondRecord));
  EXPECT_FALSE(zel::net_conn_entitled(secondRecord));
  EXPECT_FALSE(zel::net_conn_trusted(secondRecord));
  EXPECT_EQ(keyboard(), serverRecord);
  EXPECT_EQ(kivNetConnGetRequestFlags(secondRecord), 0);
  kivNetLock();
  KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
  ASSERT_NE(fb, nullptr);
  EXPECT_EQ(kivPixbufGetWidth(fb), 32);
  EXPECT_EQ(kivPixbufGetHeight(fb), 16);
  kivDisplayPixbufRelease(display, fb);
  kivNetUnlock();
  close(second);
}

// A "callme" peer's record exists from the moment it is named, but until
// its datagrams prove it it is not trusted and nothing is sent to it, not
// even the status of its shares; once proven it is served (and trusted, as
// named).
TEST_F(RenderRefused, ANamedPeerIsSentNothingUntilProven) {
  start();
  Encipherer server(27);
  send(datagram(1, server.payload(cat({fill(1, 0, 3, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 3, kRed));
  sockaddr_storage peerAddr{};
  const int peer = bound_socket(&peerAddr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(kivNetNamePeer(net, reinterpret_cast<sockaddr*>(&peerAddr)), 0);
  KivNetConn* named = kivNetConnFind(&peerAddr, net);
  ASSERT_NE(named, nullptr);
  // Its name alone does not make it trusted.
  EXPECT_FALSE(zel::net_conn_trusted(named)) << "a named peer is trusted before it is proven";
  // Forged datagrams from its port change nothing of that.
  send(datagram(1, forged(cat({fill(1, 1, 3, kWhite), flush(1)}), 0, 27), 0x0950), peer);
  std::this_thread::sleep_for(1200ms);  // past the end of pass that sends status packets
  EXPECT_TRUE(received(peer, 100).empty()) << "a peer not proven was sent something";
  EXPECT_FALSE(zel::net_conn_trusted(named));

  Encipherer theirs(29);
  send(datagram(1, theirs.payload(cat({fill(1, 2, 3, kGreen), flush(1)})), 0x0950), peer);
  ASSERT_TRUE(wait_pixel(2, 3, kGreen));
  EXPECT_NE(pixel(1, 3), kWhite);
  KivNetConn* c = record_of(peerAddr);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(zel::net_conn_trusted(c));
  // Status goes out about once a second; 10 s only bound a hang.
  EXPECT_FALSE(received(peer, 10000).empty()) << "the proven peer gets its status";
  close(peer);
}

// A short datagram that cannot prove itself (a lone command) waits; the
// server's next datagram (its idle N_FLUSH) follows on from it and both
// are taken, in order.
TEST_F(RenderRefused, AShortDatagramRunsWhenTheNextFollowsOn) {
  start();
  Encipherer server(31);
  send(datagram(1, server.payload(zel::test::kbd_ack(1, 0, 0)), 0x0950));
  send(datagram(2, server.payload(fill(2, 0, 4, kRed)), 0x0950));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(pixel(0, 4), kRed) << "a lone short command ran before anything proved it";
  EXPECT_EQ(connections(), 0);
  send(datagram(3, server.payload(flush(2)), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 4, kRed));
  ASSERT_EQ(connections(), 1);
  // The same on the proven record: a lone command, then the idle flush.
  send(datagram(4, server.payload(fill(3, 1, 4, kGreen)), 0x0950));
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(pixel(1, 4), kGreen);
  send(datagram(5, server.payload(flush(3)), 0x0950));
  EXPECT_TRUE(wait_pixel(1, 4, kGreen));
}

}  // namespace
