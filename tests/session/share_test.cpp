// Bandwidth and queue shares, and the status packets that announce them,
// captured through a real UDP socket pair on loopback.
#include "session/share.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "base/wire.h"
#include "session/net_fixture.h"
#include "session/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A network record without a socket, with active connections made as the
// render thread makes them (their status packets go nowhere).
struct Circuit {
  // The allowed peer has port 1 while the connections use ports from 40000 up, so being allowed
  // does not hang on the port.
  Circuit() {
    net = kivNetNew();
    sockaddr_storage a = zeltest::loopback4(1);
    kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&a));
  }
  ~Circuit() { kivNetDelete(net); }
  // Each connection gets a port of its own, so kivNetConnFind makes a new record instead of
  // finding an earlier one. The asks are written straight into the record, and the largest asks
  // raised by hand, because no header passes through kivNetShareBandwidth here. The records stay
  // owned by the network record.
  KivNetConn* add(uint16_t bwAsk, uint8_t queueAsk) {
    sockaddr_storage a = zeltest::loopback4(uint16_t(40000 + conns.size()));
    KivNetConn* c = kivNetConnFind(&a, net);
    c->hdrIn.bandwidth = bwAsk;
    c->hdrIn.queue = queueAsk;
    if (bwAsk > c->maxBwAsked) c->maxBwAsked = bwAsk;
    if (queueAsk > c->maxQueueAsked) c->maxQueueAsked = queueAsk;
    conns.insert(conns.begin(), c);
    return c;
  }
  KivNet* net;
  std::vector<KivNetConn*> conns;  // in list order: newest first
};

TEST(Shares, WorkedExamples) {
  struct Case {
    const char* name;
    int limit;         // bit/s
    int window;        // receive window
    std::vector<std::pair<uint16_t, uint8_t>> asks;  // bandwidth, queue; in list order
    std::vector<std::pair<uint16_t, uint8_t>> grants;
    int total;         // granted total, bit/s
  };
  // Bandwidth is in units of 65,536 bit/s, the total rounded up: 5,295,104 gives 81. What is left
  // over goes to the takers: 20 + 61 = 81. For the queue the whole rest goes to each connection:
  // 255 - 51 = 204, so asks of 1 and 50 get 205 and 254. In a shortage small asks are met first:
  // from 48, the ask of 5 is met and the other 43 split into 21 and 22.
  const Case cases[] = {
      {"one connection asking 20 units, 75 Mbit/s limit, start values", 75000000, 255,
       {{20, 16}}, {{81, 255}}, 5295104},
      {"a new connection beside a queue taker", 75000000, 255,
       {{1, 1}, {1, 50}}, {{1, 205}, {1, 254}}, 5295104},
      {"shortage: 60 and 10 units from 50", 50 * 65536, 255,
       {{60, 1}, {10, 1}}, {{40, 1}, {10, 1}}, 50 * 65536},
      {"queue shortage: 100, 5 and 100 from a window of 48", 75000000, 48,
       {{1, 100}, {1, 5}, {1, 100}}, {{1, 21}, {1, 5}, {1, 22}}, 5295104},
      {"a limit of 0: one unit each, none past an ask of 0", 0, 255,
       {{5, 1}, {7, 1}, {0, 1}}, {{1, 1}, {1, 1}, {0, 1}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Circuit k;
    // Set before any connection is added, since making a connection already shares, and a share
    // under a lower limit holds the estimate down to it.
    k.net->bwLimit = c.limit;
    k.net->recvWindow = c.window;
    // The table is in list order, newest first, so the asks are added from the back; that way
    // conns[i] matches grants[i].
    for (auto it = c.asks.rbegin(); it != c.asks.rend(); ++it) k.add(it->first, it->second);
    kivNetShareBandwidth(k.net, nullptr, nullptr);
    for (size_t i = 0; i < c.grants.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(k.conns[i]->hdrOut.bandwidth, c.grants[i].first);
      EXPECT_EQ(k.conns[i]->hdrOut.queue, c.grants[i].second);
    }
    EXPECT_EQ(k.net->grantedTotal, c.total);
  }
}

TEST(Shares, TotalFromEstimateLossAndRoundTrips) {
  struct Case {
    const char* name;
    int64_t limit, estimate;
    int loss;
    uint32_t m, r;
    int64_t total;
  };
  // The total is K × (r + m + x) / 2r × 1,024, with K the estimate / 1,024, cut by the share of
  // datagrams lost and held to the limit. Start values: 5,120 × 10,100 / 10,000 = 5,171, and ×
  // 1,024 = 5,295,104. With 15 of 32 lost, 17/32 of 5,171 is 2,747, giving 2,812,928.
  const Case cases[] = {
      {"start values", 75000000, 5242880, 0, 5000, 5000, 5295104},
      {"15 of 32 datagrams lost", 75000000, 5242880, 15, 5000, 5000, 2812928},
      // K × (r + m + x) passes 32 bits: 1,953,125 × 10,100.
      {"a large estimate", 2100000000, 2000000000, 0, 5000, 5000, 2019999744},
      {"more than the limit gives the limit", 3276800, 5242880, 0, 5000, 5000, 3276800},
      {"short round trips: x is 40", 75000000, 5242880, 0, 10, 10, 5120 * 60 / 20 * 1024},
      {"a round trip far beyond 32 bits when doubled", 75000000, 5242880, 0, 0x90000000u, 5000,
       75000000},
      {"a zero round trip divides by nothing", 75000000, 5242880, 0, 5000, 0, 75000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zel::net_share_total(c.limit, c.estimate, c.loss, c.m, c.r), c.total);
  }
}

TEST(Shares, LargestLimitGivesWholeUnits) {
  Circuit k;
  kivNetSetBWLimit(k.net, 5000);  // held at the largest value
  // With the starting estimate the total would stay far below the limit; raised this high, the
  // limit decides. Rounding up to whole units then passes INT_MAX, so the sum needs more than a
  // signed 32-bit int.
  k.net->estimate = INT_MAX;
  k.net->peakRate = INT_MAX;
  KivNetConn* c = k.add(2, 2);
  kivNetShareBandwidth(k.net, nullptr, nullptr);
  EXPECT_EQ(k.net->grantedTotal, INT_MAX);
  EXPECT_EQ(c->hdrOut.bandwidth, 32768);  // (2^31 - 1 + 65,535) >> 16
}

TEST(Shares, InactiveConnectionsKeepTheirGrantsAndTakeNothing) {
  Circuit k;
  k.net->bwLimit = 50 * 65536;
  KivNetConn* quiet = k.add(40, 1);
  KivNetConn* busy = k.add(40, 1);
  const uint16_t before = quiet->hdrOut.bandwidth;
  // 1,500 ticks of silence make the connection inactive. The busy one then has all 50 units to
  // itself: its ask of 40 and the 10 left over. Were both counted, they would get 25 each.
  quiet->lastHeard = kivNetTicks() - 1500;
  kivNetShareBandwidth(k.net, nullptr, nullptr);
  EXPECT_EQ(busy->hdrOut.bandwidth, 50);
  EXPECT_EQ(quiet->hdrOut.bandwidth, before);
}

TEST(Shares, HeaderAsksRaiseTheLargestAsks) {
  Circuit k;
  k.net->bwLimit = 75000000;
  KivNetConn* c = k.add(1, 1);
  KivNetHeader h{};
  // Not zero, so that a copy of the whole header into hdrIn would show.
  h.sequence = 77;
  h.bandwidth = 20;
  h.queue = 30;
  kivNetShareBandwidth(k.net, &h, c);
  EXPECT_EQ(c->hdrIn.bandwidth, 20);
  EXPECT_EQ(c->hdrIn.sequence, 0) << "the sequence number is not part of the asks";
  EXPECT_EQ(c->maxBwAsked, 20u);
  EXPECT_EQ(c->maxQueueAsked, 30u);
  // Lower asks replace the current ones but leave the largest asks standing. The grant is still
  // the whole total: 3 asked and 78 left over make 81.
  h.bandwidth = 3;
  h.queue = 1;
  kivNetShareBandwidth(k.net, &h, c);
  EXPECT_EQ(c->maxBwAsked, 20u);
  EXPECT_EQ(c->hdrOut.bandwidth, 81) << "still a taker: granted its ask and the rest";
}

class StatusPackets : public zeltest::NetFixture {
 protected:
  // A datagram shorter than a header, or none at all, gives a zeroed header instead of a read past
  // its end.
  KivNetHeader header_of(const Bytes& d) {
    KivNetHeader h{};
    if (d.size() >= 16) kivNetHeaderGet(&h, d.data());
    return h;
  }
};

TEST_F(StatusPackets, NewConnectionHearsItsSharesAtOnce) {
  // A second receiver, made the way the render thread makes a sender's record.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Port 0 lets the system pick a free port; getsockname then puts the real one into the address,
  // which the connection needs to send its status there.
  sockaddr_storage a = zeltest::loopback4(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  KivNetConn* c = kivNetConnFind(&a, net);
  ASSERT_NE(c, nullptr);
  // The wait is bounded, so a missing packet fails the test here instead of blocking in recv.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 500), 1);
  uint8_t d[64];
  ASSERT_EQ(recv(fd, d, sizeof d, 0), 16) << "a bare header";
  const KivNetHeader h = header_of(Bytes(d, d + 16));
  EXPECT_EQ(h.sequence, 0);
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(h.bandwidth, 1);
  EXPECT_EQ(h.queue, 1);
  EXPECT_EQ(h.flags, 0x0908);
  EXPECT_EQ(c->awaitedStatus, 2);
  close(fd);
  // The fixture's connection kept its grants: nothing for it.
  EXPECT_TRUE(nothing_received());
}

TEST_F(StatusPackets, BodyReportsRatesLossesAndRoundTrips) {
  net->peakRate = 1048576;
  net->recvRate = 65536;
  net->estimate = 5242880;
  net->bwLimit = 75000000;
  net->lowestRtt = 12;
  // The round trips serve twice: they are reported in the body and also set the total worked out
  // below.
  conn->rtt = 34;
  conn->lostFirst = 7;
  conn->lostLast = 9;
  conn->hdrIn.bandwidth = 20;
  conn->maxBwAsked = 20;
  // Asks for status bodies: 24 bytes then follow the 16-byte header. The raised bandwidth ask
  // changes the grant, which is what sends this packet.
  kivNetConnSetRequestFlags(conn, 1);
  kivNetShareBandwidth(net, nullptr, nullptr);

  const Bytes d = receive();
  ASSERT_EQ(d.size(), 16u + 24u);
  const KivNetHeader h = header_of(d);
  EXPECT_EQ(h.status, 3);  // 2 went with the connection's first shares
  EXPECT_EQ(h.holdTime, 2000);
  // m = 12 (x = 40), r = 34: d = 5,120 × 86 / 68 = 6,475.
  EXPECT_EQ(net->grantedTotal, 6475 * 1024);
  EXPECT_EQ(h.bandwidth, (6475 * 1024 + 65535) >> 16);
  const uint8_t* b = d.data() + 16;
  EXPECT_EQ(b[0], 0xCB);
  // Byte offsets in the body and the big-endian 16-bit values there. Rates are sent shifted right
  // by 13 bits: 1,048,576 becomes 128 and 75,000,000 becomes 9,155.
  const struct {
    int at;
    uint16_t want;
  } fields[] = {{4, 24},   {6, 1048576 >> 13}, {8, 65536 >> 13}, {10, 5242880 >> 13},
                {12, 7},   {14, 9},            {16, 75000000 >> 13},
                {18, 12},  {20, 34},           {22, 0}};
  for (const auto& f : fields) {
    SCOPED_TRACE(f.at);
    EXPECT_EQ(zel::load_be16(b + f.at), f.want);
  }

  // Past 16 bits a rate is sent as the largest value, not its low bits.
  net->estimate = INT_MAX;
  net->bwLimit = INT_MAX;
  uint8_t body[KIV_NET_STATUS_BODY];
  zel::net_status_body(net, conn, body);
  EXPECT_EQ(zel::load_be16(body + 10), 0xFFFF);
  EXPECT_EQ(zel::load_be16(body + 16), 0xFFFF);
}

TEST_F(StatusPackets, OnlyChangesOrMeasurementsSendStatus) {
  // The higher limit raises the total, but asks of 1 are still granted 1, so there is no change to
  // announce.
  net->bwLimit = 75000000;
  net->estimate = 5242880;  // the fixture's first shares held it to a limit of 0
  kivNetShareBandwidth(net, nullptr, nullptr);
  EXPECT_TRUE(nothing_received()) << "grants unchanged, no status bodies asked for";

  net->measureChanges = 3;
  kivNetShareBandwidth(net, nullptr, nullptr);
  EXPECT_TRUE(nothing_received()) << "measurements alone go only to connections asking for bodies";
  EXPECT_EQ(net->measureChanges, 0);

  // The share above cleared the counter although it sent nothing, so turning bodies on now does
  // not bring the old measurements back; it takes a new one.
  kivNetConnSetRequestFlags(conn, 1);
  kivNetShareBandwidth(net, nullptr, nullptr);
  EXPECT_TRUE(nothing_received()) << "the counter was cleared";
  net->measureChanges = 1;
  kivNetShareBandwidth(net, nullptr, nullptr);
  Bytes d = receive();
  EXPECT_EQ(d.size(), 40u);
  EXPECT_EQ(header_of(d).status, 3);

  // A changed ask changes the grant: a status packet at once, and the status
  // awaited for the round trip stays the first one until its echo.
  KivNetHeader h{};
  // The asks of the first worked example, hence its grants of 81 and 255. Status 3 and 4 have gone
  // out by now, yet 2 is still awaited, and prevBwGrant holds the grant from before this change.
  h.bandwidth = 20;
  h.queue = 16;
  kivNetShareBandwidth(net, &h, conn);
  d = receive();
  ASSERT_EQ(d.size(), 40u);
  EXPECT_EQ(header_of(d).status, 4);
  EXPECT_EQ(header_of(d).bandwidth, 81);
  EXPECT_EQ(header_of(d).queue, 255);
  EXPECT_EQ(conn->awaitedStatus, 2);
  EXPECT_EQ(conn->prevBwGrant, 1u);
}

TEST_F(StatusPackets, SendStatusWithoutConnectionDoesNothing) {
  kivNetSendStatus(net, nullptr);
  kivNetSendStatus(nullptr, conn);
  EXPECT_TRUE(nothing_received());
  // Sends the current status again as a bare header, since this connection has not asked for
  // bodies.
  kivNetSendStatus(net, conn);
  const Bytes d = receive();
  EXPECT_EQ(d.size(), 16u);
  EXPECT_EQ(header_of(d).status, 2) << "the status sequence is raised only with new shares";
}

}  // namespace
