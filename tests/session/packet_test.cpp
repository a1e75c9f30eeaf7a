#include "session/packet.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "net_fixture.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/upkeys.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 13);
  return b;
}

void key_up(KivNetConn* conn, uint32_t keyId) {
  uint8_t master[48];
  for (int i = 0; i < 48; ++i) master[i] = uint8_t(i * 5 + 1);
  uint8_t sub[36];
  gensubkey(sub, master, 36, "session keys", keyId);
  arc4_prepare_key(sub + 4, 16, &conn->up);
  conn->keyId = keyId;
}

class PacketTest : public zeltest::NetFixture {};

TEST_F(PacketTest, FirstDatagramCarriesTheTemplate) {
  conn->cryptFlags = KIV_FLAG_COMPRESSION;
  const Bytes p = pattern(8);
  ASSERT_EQ(kivNetWrite(net, conn, p.data(), 8), 8);
  Bytes d = receive();
  ASSERT_EQ(d.size(), 24u);
  KivNetHeader h;
  kivNetHeaderGet(&h, d.data());
  // The status packet of the new connection's shares went first (sequence 0,
  // status sequence 2); the grants are those of a lone sender asking 1 and 1.
  EXPECT_EQ(h.sequence, 1);
  EXPECT_EQ(h.contLength, 0);
  EXPECT_EQ(h.status, 2);
  EXPECT_EQ(h.holdTime, 2000);
  EXPECT_EQ(h.bandwidth, 1);
  EXPECT_EQ(d[10], 0);
  EXPECT_EQ(h.queue, 1);
  EXPECT_EQ(h.lastSeq, 0);
  EXPECT_EQ(h.flags, 0x2908);
  EXPECT_EQ(Bytes(d.begin() + 16, d.end()), p);
}

TEST_F(PacketTest, SizeLimitsAndExtension) {
  struct Case {
    const char* name;
    uint32_t crypt;
    uint32_t keyId;
    int len;
    int wire;  // datagram size, or -1 when refused
    uint16_t flags;
  };
  const Case cases[] = {
      {"largest clear payload", 0, 0, 1432, 1448, 0x0908},
      {"one byte too many", 0, 0, 1433, -1, 0},
      {"bare header", 0, 0, 0, 16, 0x0908},
      {"enciphering on, no extension seen yet", 3, 0, 1432, 1448, 0x090B},
      {"extension seen, no key yet", 7, 0, 100, 124, 0x091F},
      {"largest payload with extension", 7, 0, 1424, 1448, 0x091F},
      {"too large with extension", 7, 0, 1425, -1, 0},
      {"keyed", 7, 9, 1424, 1448, 0x095F},
      {"bare header never carries an extension", 7, 9, 0, 16, 0x090F},
  };
  uint16_t expected_seq = uint16_t(conn->sendSequence);  // after the new connection's status packet
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn->cryptFlags = c.crypt;
    if (c.keyId) key_up(conn, c.keyId); else conn->keyId = 0;
    const Bytes p = pattern(size_t(c.len));
    const int r = kivNetWrite(net, conn, p.data(), c.len);
    if (c.wire < 0) {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(nothing_received());
      continue;
    }
    EXPECT_EQ(r, c.len);
    Bytes d = receive();
    ASSERT_EQ(int(d.size()), c.wire);
    KivNetHeader h;
    kivNetHeaderGet(&h, d.data());
    EXPECT_EQ(h.sequence, expected_seq++);  // refused writes use no number
    EXPECT_EQ(h.flags, c.flags);
    if (c.flags & KIV_FLAG_EXTENSION) {
      EXPECT_EQ(zel::load_be32(d.data() + 16), 0u);  // first keystream position
      EXPECT_EQ(zel::load_be32(d.data() + 20), c.keyId);
      const bool clear = !(c.flags & KIV_FLAG_ENCIPHERED);
      EXPECT_EQ(Bytes(d.begin() + 24, d.end()) == p, clear);
    } else {
      EXPECT_EQ(Bytes(d.begin() + 16, d.end()), p);
    }
  }
}

// What the user typed or pointed at (key records, input state, mouse)
// never leaves in clear on a connection that enciphers upstream: without an
// extension seen or without a key it is refused; other payloads (status)
// go as before, and a clear connection takes everything.
TEST_F(PacketTest, UserInputNeverLeavesInClearOnAnEncipheringConnection) {
  struct Case {
    const char* name;
    uint32_t crypt;
    uint32_t keyId;
    uint8_t op;
    bool sent;
  };
  const Case cases[] = {
      {"key record, no extension seen yet", 3, 0, 0xCA, false},
      {"input state, extension but key id 0", 7, 0, 0xC7, false},
      {"mouse record, extension but key id 0", 7, 0, 0xC2, false},
      {"input state, keyed", 7, 9, 0xC7, true},
      {"status, extension but key id 0", 7, 0, 0xCB, true},
      {"microphone reply, no extension seen yet", 3, 0, 0xC9, true},
      {"input state on a clear circuit", 0, 0, 0xC7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn->cryptFlags = c.crypt;
    if (c.keyId) key_up(conn, c.keyId); else conn->keyId = 0;
    Bytes p = pattern(40);
    p[0] = c.op;
    const uint32_t seq = conn->sendSequence;
    const int r = kivNetWrite(net, conn, p.data(), int(p.size()));
    if (!c.sent) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(conn->sendSequence, seq);
      EXPECT_TRUE(nothing_received());
      continue;
    }
    EXPECT_EQ(r, 40);
    const Bytes d = receive();
    ASSERT_GE(d.size(), 56u);
    const bool enciphered = (zel::load_be16(d.data() + 14) & KIV_FLAG_ENCIPHERED) != 0;
    EXPECT_EQ(enciphered, c.keyId != 0);
  }
}

TEST_F(PacketTest, KeystreamPositionAdvancesAcrossDatagrams) {
  conn->cryptFlags = 7;
  key_up(conn, 0x01020304);
  const Bytes a = pattern(40, 3), b = pattern(12, 9);
  ASSERT_EQ(kivNetWrite(net, conn, a.data(), 40), 40);
  ASSERT_EQ(kivNetWrite(net, conn, b.data(), 12), 12);
  Bytes da = receive(), db = receive();
  ASSERT_EQ(db.size(), 16u + 8 + 12);
  EXPECT_EQ(zel::load_be32(da.data() + 16), 0u);
  EXPECT_EQ(zel::load_be32(db.data() + 16), 40u);
  // Deciphered by a second state keyed alike, seeking to each position
  // (the later datagram first).
  Arc4State down;
  uint8_t master[48], sub[36];
  for (int i = 0; i < 48; ++i) master[i] = uint8_t(i * 5 + 1);
  gensubkey(sub, master, 36, "session keys", 0x01020304);
  arc4_prepare_key(sub + 4, 16, &down);
  arc4dec(db.data() + 16, 12, &down, 40);
  arc4dec(da.data() + 16, 40, &down, 0);
  EXPECT_EQ(Bytes(db.begin() + 24, db.end()), b);
  EXPECT_EQ(Bytes(da.begin() + 24, da.end()), a);
}

TEST_F(PacketTest, FailedSendStillUsesTheSequenceNumber) {
  const int fd = net->fd;
  net->fd = -1;
  EXPECT_EQ(kivNetWrite(net, conn, "abcd", 4), 4);
  net->fd = fd;
  EXPECT_EQ(kivNetWrite(net, conn, "efgh", 4), 4);
  Bytes d = receive();
  ASSERT_EQ(d.size(), 20u);
  EXPECT_EQ(zel::load_be16(d.data()), 2);  // 0: the new connection's status packet, 1: the failed send
}

TEST(TimeEvent, MillisecondsTimesThousandModulo2To24) {
  struct Case {
    uint64_t ago_ms;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 0}, {16777, 16777000}, {16778, 784}, {5000000, uint32_t((5000000ull * 1000) % (1u << 24))}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ago_ms);
    // Retry until the clock did not move between the two readings.
    for (int attempt = 0; attempt < 50; ++attempt) {
      KivTime before, after;
      kivTimeMonoNow(&before);
      const uint64_t now = uint64_t(before.seconds) * 1000 + before.milliseconds;
      const uint64_t zero = now - c.ago_ms;  // may lie "before" the clock's start: modulo is kept
      KivTime z{uint32_t(zero / 1000), uint32_t(zero % 1000)};
      const uint32_t got = kivTimeEvent(&z);
      kivTimeMonoNow(&after);
      if (after.seconds != before.seconds || after.milliseconds != before.milliseconds) continue;
      EXPECT_EQ(got, c.want);
      break;
    }
  }
}

class ConnTest : public zeltest::NetFixture {};

TEST_F(ConnTest, OnlyNamedPeersGetARecord) {
  // Unknown sender: dropped, no record.
  sockaddr_in stranger{};
  stranger.sin_family = AF_INET;
  stranger.sin_port = htons(4000);
  inet_pton(AF_INET, "192.0.2.7", &stranger.sin_addr);
  sockaddr_storage s{};
  std::memcpy(&s, &stranger, sizeof stranger);
  EXPECT_EQ(kivNetConnFind(&s, net), nullptr);
  EXPECT_EQ(net->connCount, 1);
  sockaddr_storage garbage{};  // an empty queue item's address
  EXPECT_EQ(kivNetConnFind(&garbage, net), nullptr);

  // A named peer: any port; each port is its own connection.
  ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&stranger)), 0);
  KivNetConn* a = kivNetConnFind(&s, net);
  ASSERT_NE(a, nullptr);
  stranger.sin_port = htons(4001);
  std::memcpy(&s, &stranger, sizeof stranger);
  KivNetConn* b = kivNetConnFind(&s, net);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(kivNetConnFind(&s, net), b);
  EXPECT_EQ(net->connCount, 3);
  EXPECT_EQ(net->conns, b);  // newest first

  // The same peer seen through an IPv4-mapped IPv6 address.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(4002);
  inet_pton(AF_INET6, "::ffff:192.0.2.7", &mapped.sin6_addr);
  std::memcpy(&s, &mapped, sizeof mapped);
  EXPECT_NE(kivNetConnFind(&s, net), nullptr);

  kivNetClearAllowedPeers(net);
  stranger.sin_port = htons(4003);
  std::memcpy(&s, &stranger, sizeof stranger);
  EXPECT_EQ(kivNetConnFind(&s, net), nullptr);

  // A record a part holds (the microphone's holder, the player's reply
  // connection) is not unlinked under it; once let go, it is.
  zel::net_conn_hold(net, b);
  kivNetConnRemove(net, b);
  EXPECT_EQ(net->connCount, 4);
  zel::net_conn_release(net, b);
  kivNetConnRemove(net, b);
  EXPECT_EQ(net->connCount, 3);
  kivNetConnFree(b);
}

TEST_F(ConnTest, NewConnectionStartValues) {
  keyset = 1;
  cryptEnable = 3;
  kivNetSetCompression(net, 1);
  kivNetSetLossless(net, 1);
  sockaddr_storage other = zeltest::loopback4(9);
  KivNetConn* c = kivNetConnFind(&other, net);
  keyset = 0;
  cryptEnable = 0;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cryptFlags, 0x6003u);
  EXPECT_EQ(c->loss.epoch, 1u);
  EXPECT_EQ(c->lostFirst, 0xFFFF);
  EXPECT_EQ(c->rtt, 5000u);
  // On an enciphered circuit a sender not yet proven is sent nothing, not
  // even the status packet of its shares.
  EXPECT_EQ(c->sendSequence, 0u);
  EXPECT_EQ(conn->cryptFlags, 0u);  // made before compression was asked for

  kivNetSetBWLimit(net, 75);
  EXPECT_EQ(net->bwLimit, 75000000);
  kivNetSetBWLimit(net, 5000);  // a profile value beyond 32 bits stays in range
  EXPECT_GT(net->bwLimit, 0);
}

TEST_F(ConnTest, ActiveForFifteenSeconds) {
  // The last active tick, judged only when no tick passed during the check
  // (a starved or emulated test can lose a 10 ms tick between the readings).
  bool judged = false;
  for (int attempt = 0; attempt < 100 && !judged; ++attempt) {
    const uint32_t now = kivNetTicks();
    conn->lastHeard = now - 1499;
    const int active = kivNetIsConnActive(conn);
    if (kivNetTicks() != now) continue;
    EXPECT_EQ(active, 1);
    judged = true;
  }
  EXPECT_TRUE(judged);
  conn->lastHeard = kivNetTicks() - 1500;  // a tick passing only makes it older
  EXPECT_EQ(kivNetIsConnActive(conn), 0);
}

TEST_F(ConnTest, ClearDatagramsAreDroppedOnceEnciphered) {
  struct Step {
    uint16_t flags;
    int payload;
    int accepted;
  };
  const Step steps[] = {
      {0x0900, 40, 1},           // clear before any cipher
      {0x0000, 40, 1},           // no valid flags, still clear
      {0x0950, 40, 1},           // first enciphered datagram
      {0x0910, 40, 0},           // extension, clear payload
      {0x0900, 40, 0},           // plain clear
      {0x0040, 40, 0},           // "enciphered" without the valid mark
      {0x0900, 0, 1},            // nothing to read: harmless
      {0x09D0, 40, 1},           // enciphered and compressed
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.flags);
    EXPECT_EQ(kivNetConnCheckCipher(conn, s.flags, s.payload), s.accepted);
  }
}

TEST(NetAddresses, CompareIgnoresPorts) {
  sockaddr_storage a = zeltest::loopback4(1), b = zeltest::loopback4(2), c{};
  EXPECT_EQ(kivNetCompareIPAddresses(&a, &b), 1);
  sockaddr_in6 x{};
  x.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1", &x.sin6_addr);
  std::memcpy(&c, &x, sizeof x);
  EXPECT_EQ(kivNetCompareIPAddresses(&a, &c), 0);
  EXPECT_EQ(kivNetCompareIPAddresses(&c, &c), 1);
}

}  // namespace

namespace {

// Receivers for several connections of one network record.
struct Receiver {
  int fd = -1;
  sockaddr_storage addr{};
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage any = zeltest::loopback4(0);
    bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in));
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Receiver() { close(fd); }
  bool got_one(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t buf[2048];
    return recv(fd, buf, sizeof buf, 0) > 0;
  }
};

class BroadcastTest : public zeltest::NetFixture {};

TEST_F(BroadcastTest, ReachesActiveConnectionsThatMaySend) {
  KivCtx ctx{};
  ctx.net = net;
  // conn (the fixture's): clear upstream, active.
  Receiver waiting_key, keyed, silent, devctl;
  auto make = [&](Receiver& r) {
    EXPECT_EQ(kivNetNamePeer(net, reinterpret_cast<sockaddr*>(&r.addr)), 0);
    KivNetConn* c = kivNetConnFind(&r.addr, net);
    EXPECT_NE(c, nullptr);
    zeltest::drain_new_connection(r.fd);
    return c;
  };
  make(waiting_key)->cryptFlags = 1;  // enciphers upstream, no key yet: skipped
  KivNetConn* k = make(keyed);
  k->cryptFlags = 1;
  k->keyId = 5;
  make(silent)->lastHeard = kivNetTicks() - 2000;  // not heard for 20 s: skipped
  make(devctl)->devCtl = 1;
  // Another port of the server's address that the session never named: it
  // gets a record but neither the broadcast (which carries the last key)
  // nor device descriptions.
  Receiver stranger;
  KivNetConn* st = kivNetConnFind(&stranger.addr, net);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->entitled, 0);
  st->devCtl = 1;
  zeltest::drain_new_connection(stranger.fd);

  EXPECT_EQ(kivNetBroadcast(&ctx, "ping", 4), 0);
  EXPECT_EQ(receive().size(), 20u);
  EXPECT_TRUE(keyed.got_one(500));
  EXPECT_TRUE(devctl.got_one(500));
  EXPECT_FALSE(waiting_key.got_one(50));
  EXPECT_FALSE(silent.got_one(50));
  EXPECT_FALSE(stranger.got_one(50));

  // Device descriptions go only to connections marked for device control,
  // word 0 stamped with 0xC6 and the body length taken from bytes 4-5.
  const uint8_t info[12] = {0, 0, 0, 0, 0, 6, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(zel::net_broadcast_device_info(net, info, sizeof info), 1);
  pollfd p{devctl.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 500), 1);
  uint8_t d[64];
  ASSERT_EQ(recv(devctl.fd, d, sizeof d, 0), 16 + 10);
  EXPECT_EQ(d[16], 0xC6);
  EXPECT_EQ(std::memcmp(d + 20, info + 4, 6), 0);
  EXPECT_TRUE(nothing_received());
  // A length beyond the buffer is refused.
  const uint8_t bad[8] = {0, 0, 0, 0, 0x10, 0, 1, 2};
  EXPECT_EQ(zel::net_broadcast_device_info(net, bad, sizeof bad), 0);

  EXPECT_EQ(kivNetGetRemoteAddr(&ctx), &net->conns->peer);
  kivNetSetNetworkIPv6(net, 1);
  EXPECT_EQ(kivNetGetNetwork(&ctx), 6);
  kivNetSetNetworkIPv4(net, 1);
  EXPECT_EQ(kivNetGetNetwork(&ctx), 4);
  kivNetFreeConnections(net);
  EXPECT_EQ(kivNetGetRemoteAddr(&ctx), nullptr);
}

}  // namespace

namespace {

TEST(NetSetFd, TakesTheSocketBlockingWithATimeoutAndClosesThePrevious) {
  KivNet* net = kivNetNew();
  ASSERT_NE(net, nullptr);
  int first = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int second = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  kivNetSetFd(net, first);
  kivNetSetFd(net, second);
  EXPECT_EQ(fcntl(first, F_GETFD), -1);  // closed when replaced
  EXPECT_EQ(fcntl(second, F_GETFL) & O_NONBLOCK, 0);
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(getsockopt(second, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_EQ(tv.tv_usec, 100000);
  kivNetDelete(net);
  EXPECT_EQ(fcntl(second, F_GETFD), -1);
}

}  // namespace

namespace {

// The extension position of a datagram received (-1: no enciphered payload).
int64_t extension_position(const Bytes& d) {
  if (d.size() <= 24 || !(zel::load_be16(d.data() + 14) & KIV_FLAG_ENCIPHERED)) return -1;
  return zel::load_be32(d.data() + 16);
}

// Every connection that sends under a key id shares that key id's one up
// keystream, and a key id that comes back goes on from the highest position
// it reached: no position of a key is ever enciphered twice, whatever keyed
// the connection's state afresh.
TEST_F(PacketTest, OneUpKeystreamPerKeyIdThatNeverGoesBack) {
  zel::up_streams_reset_for_tests();
  conn->cryptFlags = 7;
  // A second receiver, with its own record.
  int rx2 = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(rx2, 0);
  sockaddr_storage any = zeltest::loopback4(0), rx2Addr{};
  ASSERT_EQ(bind(rx2, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
  socklen_t len = sizeof rx2Addr;
  getsockname(rx2, reinterpret_cast<sockaddr*>(&rx2Addr), &len);
  ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&rx2Addr)), 0);
  KivNetConn* other = kivNetConnFind(&rx2Addr, net);
  ASSERT_NE(other, nullptr);
  zeltest::drain_new_connection(rx2);
  zeltest::drain_new_connection(rx);
  other->cryptFlags = 7;
  auto receive2 = [&] {
    pollfd p{rx2, POLLIN, 0};
    Bytes buf(2048);
    if (poll(&p, 1, 500) != 1) return Bytes{};
    const ssize_t n = recv(rx2, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  };
  const Bytes p10 = pattern(10), p5 = pattern(5), p7 = pattern(7);

  key_up(conn, 41);
  ASSERT_EQ(kivNetWrite(net, conn, p10.data(), 10), 10);
  EXPECT_EQ(extension_position(receive()), 0);
  // Another record keyed afresh with the same key id goes on at 10.
  key_up(other, 41);
  ASSERT_EQ(kivNetWrite(net, other, p5.data(), 5), 5);
  EXPECT_EQ(extension_position(receive2()), 10);
  // A second key id has its own stream; the first, keyed afresh once more
  // (as a key id that comes back, or a clear extension naming it again,
  // does), goes on at 15.
  key_up(conn, 42);
  ASSERT_EQ(kivNetWrite(net, conn, p7.data(), 7), 7);
  EXPECT_EQ(extension_position(receive()), 0);
  key_up(conn, 41);
  ASSERT_EQ(kivNetWrite(net, conn, p7.data(), 7), 7);
  const Bytes d = receive();
  EXPECT_EQ(extension_position(d), 15);
  // And it deciphers at that position with the key's own keystream.
  uint8_t master[48];
  for (int i = 0; i < 48; ++i) master[i] = uint8_t(i * 5 + 1);
  uint8_t sub[36];
  gensubkey(sub, master, 36, "session keys", 41);
  Arc4State st;
  arc4_prepare_key(sub + 4, 16, &st);
  Bytes body(d.begin() + 16, d.end());
  ASSERT_EQ(arc4dec(body.data(), 7, &st, 15), 0);
  EXPECT_EQ(Bytes(body.begin() + 8, body.end()), p7);
  close(rx2);
}

}  // namespace
