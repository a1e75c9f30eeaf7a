// Forged enciphered datagrams against the running render circuit over
// loopback: a sender that does not know the session's master key can name
// any key id and keystream position in the clear extension. Nothing it
// sends may run as commands, make a record, take the stream's key or
// sequence away from the server, or cost the render thread more than a
// bounded amount of keystream work.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render_fixture.h"
#include "session/trust.h"
#include "session/packet.h"

namespace {

using namespace zeltest;

class RenderForged : public NetThreads {
 protected:
  void SetUp() override {
    NetThreads::SetUp();
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 9 + 4);
    keyset = 1;
    cryptEnable = 3;
  }
  // The payload behind a forged extension {position, key id}: the commands
  // as they stand (the forger has no keystream to encipher them with).
  static Bytes forged(const Bytes& commands, uint32_t position, uint32_t keyId) {
    Bytes p(8);
    zel::store_be32(p.data(), position);
    zel::store_be32(p.data() + 4, keyId);
    p.insert(p.end(), commands.begin(), commands.end());
    return p;
  }
  int other_port() {
    sockaddr_storage a{};
    const int fd = bound_socket(&a);
    others.push_back(fd);
    return fd;
  }
  void TearDown() override {
    NetThreads::TearDown();
    for (int fd : others) close(fd);
  }
  std::vector<int> others;
};

// Key id 0 names no key, and a record never keyed has no keystream: the
// clear commands behind such an extension (or behind any key id, or while
// no master key is set) run nowhere, and no record is made for a new port.
TEST_F(RenderForged, ClearCommandsBehindAnExtensionRunNowhere) {
  start();
  Encipherer server(3);
  send(datagram(1, server.payload(cat({fill(1, 0, 0, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));

  const int port = other_port();
  struct Case {
    const char* what;
    int from;  // -1: the server's own port
    uint32_t keyId;
    uint16_t seq;
  };
  const Case cases[] = {
      {"new port, key id 0", port, 0, 1},
      {"new port, key id 0, a second datagram", port, 0, 2},
      {"new port, an unknown key id", port, 0x1234, 1},
      {"server's port, key id 0", -1, 0, 2},
      {"server's port, an unknown key id", -1, 0x1234, 2},
  };
  int expected = drops();
  int x = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t position = c.seq == 2 ? 40 : 0;
    send(datagram(c.seq, forged(cat({fill(2, x, 1, kWhite), fill(3, x + 1, 1, kWhite), flush(3)}), position, c.keyId),
                  0x0950),
         c.from);
    ASSERT_TRUE(wait_drops(++expected));
    x += 2;
  }
  send(datagram(2, server.payload(cat({fill(2, 0, 2, kGreen), flush(2)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 2, kGreen));
  for (int i = 1; i < x; ++i) EXPECT_NE(pixel(i, 1), kWhite) << i;
  EXPECT_EQ(connections(), 1);

  // Without a master key no key can be made: an enciphered datagram is
  // dropped, not deciphered with whatever state the record holds.
  keyset = 0;
  send(datagram(3, forged(cat({fill(3, 1, 2, kWhite), flush(3)}), 0, 0x99), 0x0950));
  send(datagram(3, forged(cat({fill(3, 2, 2, kWhite), flush(3)}), 0, 0), 0x0950));
  ASSERT_TRUE(wait_drops(expected + 2));
  // The key the record already holds was made from the master key.
  send(datagram(3, server.payload(cat({fill(3, 3, 2, kBlue), flush(3)})), 0x0950));
  ASSERT_TRUE(wait_pixel(3, 2, kBlue));
  EXPECT_NE(pixel(1, 2), kWhite);
  EXPECT_NE(pixel(2, 2), kWhite);
}

// The server's stream runs past 16 MiB of keystream (in 1 MiB steps, each
// lost stretch one seek); then a header-only datagram of its own address
// and port, sequence 1 and a new key id, an extension-only one and a forged
// payload under a new key id try to take the key. The server's next
// datagrams still draw: a key it proved is replaced only by one proven.
TEST_F(RenderForged, SpoofedKeyChangeCannotEndTheStream) {
  start();
  Encipherer server(7);
  uint16_t seq = 1;
  uint32_t cmd = 1;
  send(datagram(seq++, server.payload(cat({fill(cmd, 0, 3, kRed), flush(cmd)})), 0x0950));
  ++cmd;
  ASSERT_TRUE(wait_pixel(0, 3, kRed));
  for (int mib = 1; mib <= 18; ++mib) {
    zel::arc4_forward(&server.down, (1u << 20) - 40);
    const uint32_t colour = 0x00010000u | uint32_t(mib);
    const Bytes d = datagram(seq++, server.payload(cat({fill(cmd, 1, 3, colour), flush(cmd)})), 0x0950);
    ++cmd;
    // Each seek is paid from the server's own budget, which refills with
    // time: a datagram it cannot pay yet is sent again until it is taken.
    bool drawn = false;
    for (int tries = 0; tries < 50 && !drawn; ++tries) {
      send(d);
      drawn = wait_pixel(1, 3, colour, 200);
    }
    ASSERT_TRUE(drawn) << mib;
  }
  ASSERT_GT(uint32_t(server.down.position), uint32_t(ARC4_MAX_SEEK));

  struct Case {
    const char* what;
    uint16_t flags;
    Bytes body;
  };
  const Case cases[] = {
      {"header and extension only", 0x0950, forged({}, 0, 0x5EED)},
      {"extension only, not enciphered", 0x0910, forged({}, 0, 0x5EEE)},
      {"a forged payload", 0x0950, forged(cat({fill(1, 2, 3, kWhite), flush(1)}), 0, 0x5EEF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send(datagram(1, c.body, c.flags));
    const uint32_t colour = 0x00020000u | seq;
    send(datagram(seq++, server.payload(cat({fill(cmd, 3, 3, colour), flush(cmd)})), 0x0950));
    ++cmd;
    ASSERT_TRUE(wait_pixel(3, 3, colour));
  }
  EXPECT_NE(pixel(2, 3), kWhite);
}

// A datagram behind what the stream has taken (its sequence number late, or
// its keystream already deciphered) is refused without walking back, even
// when it deciphers: keystream is never deciphered twice.
TEST_F(RenderForged, BehindTheStreamIsRefusedWithoutSeekingBack) {
  start();
  Encipherer server(11);
  send(datagram(1, server.payload(cat({fill(1, 0, 4, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 4, kRed));
  const Arc4State early = server.down;
  zel::arc4_forward(&server.down, 1u << 20);
  send(datagram(2, server.payload(cat({fill(2, 1, 4, kGreen), flush(2)})), 0x0950));
  ASSERT_TRUE(wait_pixel(1, 4, kGreen));
  const uint64_t stepsBefore = [&] {
    zel::KivLock lock(net->listLock);
    return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE);
  }();
  const int drops0 = drops();
  Encipherer late(11);
  late.down = early;
  // A late sequence number; then a new one whose keystream was deciphered.
  send(datagram(1, late.payload(cat({fill(3, 2, 4, kWhite), flush(3)})), 0x0950));
  late.down = early;
  send(datagram(3, late.payload(cat({fill(3, 2, 4, kWhite), flush(3)})), 0x0950));
  ASSERT_TRUE(wait_drops(drops0 + 2));
  send(datagram(3, server.payload(cat({fill(3, 3, 4, kBlue), flush(3)})), 0x0950));
  ASSERT_TRUE(wait_pixel(3, 4, kBlue));
  EXPECT_NE(pixel(2, 4), kWhite);
  zel::KivLock lock(net->listLock);
  EXPECT_EQ(__atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE), stepsBefore);
}

// Forged datagrams alternating keystream positions 0 and 2^24 - 1, from
// the server's own port under its key id and from other ports: each would
// cost 16 Mi generator steps to seek. The steps actually run stay within
// what the budgets hold and refill meanwhile (the server's own, and the
// candidates'), and the server's next datagram draws.
TEST_F(RenderForged, ForgedPositionsCostABoundedAmountOfWork) {
  start();
  Encipherer server(13);
  send(datagram(1, server.payload(cat({fill(1, 0, 5, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 5, kRed));
  const int port = other_port();
  const uint32_t ticks0 = kivNetTicks();
  const uint64_t steps0 = [&] {
    zel::KivLock lock(net->listLock);
    return __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE);
  }();
  const int drops0 = drops();
  constexpr int kForged = 40;
  for (int i = 0; i < kForged; ++i) {
    const uint32_t position = i % 2 ? (1u << 24) - 1 : 0;
    send(datagram(2, forged(Bytes(16, uint8_t(i)), position, 13), 0x0950), i % 4 < 2 ? -1 : port);
  }
  // The far ones from the other port may be held as ones whose walk has
  // not got there yet (a sender's first datagrams may have been lost); all
  // the others are dropped.
  ASSERT_TRUE(wait_drops(drops0 + kForged - kForged / 4));
  const uint32_t ticks = kivNetTicks() - ticks0 + 1;
  send(datagram(2, server.payload(cat({fill(2, 1, 5, kGreen), flush(2)})), 0x0950));
  ASSERT_TRUE(wait_pixel(1, 5, kGreen));
  zel::KivLock lock(net->listLock);
  const uint64_t steps = __atomic_load_n(&net->seekSteps, __ATOMIC_ACQUIRE) - steps0;
  const uint64_t bound = zel::record_seek_bound(ticks, 1) + uint64_t(zel::kStrangerSeekCap) +
                         uint64_t(ticks) * zel::kStrangerSeekRefill;
  EXPECT_LE(steps, bound) << "unbounded, these datagrams cost " << uint64_t(kForged / 2) * ((1u << 24) - 1);
}

}  // namespace
