// MTU discovery on a client context whose render socket sends to a socket of
// the test on loopback: probe sizes, the acknowledgements that count (through
// the command parser's N_KBD_ACK), the probe table's bound and the interface
// MTU look-up.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/arc4.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "display/cmdparse.h"
#include "display/input.h"
#include "session/mtu.h"
#include "session/net.h"
#include "session/packet.h"
#include "session/net_fixture.h"
#include "session/session.h"

namespace {

using zeltest::loopback4;

class Mtu : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    m = kivClientGetMTU(ctx);
    ASSERT_NE(m, nullptr);
    net = kivClientGetNet(ctx);
    input = kivClientGetInput(ctx);
    s = kivClientGetSession(ctx);
    kivSessionSetMtu(s, 1500);
    rx = open_receiver(&rx_addr);
    other_rx = open_receiver(&other_addr);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    kivNetSetFd(net, tx);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&rx_addr)), 0);
    conn = kivNetConnFind(&rx_addr, net);
    ASSERT_NE(conn, nullptr);
    zeltest::drain_new_connection(rx);
    // The first acknowledgement names the keyboard connection.
    ack(conn, 0);
    ASSERT_EQ(zel::input_keyboard_conn(ctx), conn);
  }
  void TearDown() override {
    kivCtxDelete(ctx);
    close(rx);
    close(other_rx);
  }

  static int open_receiver(sockaddr_storage* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage any = loopback4(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    socklen_t len = sizeof *address;
    getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
    return fd;
  }

  // An N_KBD_ACK through the command parser, as the render thread passes it.
  void ack(KivNetConn* from, uint32_t last, uint32_t next = 0) {
    uint8_t cmd[12];
    zel::store_be32(cmd, 0xB9000001u);
    zel::store_be32(cmd + 4, last);
    zel::store_be32(cmd + 8, next);
    ASSERT_EQ(kivCmdParse(ctx, from, cmd, sizeof cmd, 1), 12);
  }

  // The next datagram the keyboard connection was sent (status packets and
  // others skipped), empty when none comes.
  std::vector<uint8_t> next_input_state() {
    for (;;) {
      pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) return {};
      std::vector<uint8_t> d(4096);
      const ssize_t n = recv(rx, d.data(), d.size(), 0);
      if (n <= 0) return {};
      d.resize(size_t(n));
      const uint16_t flags = zel::load_be16(d.data() + 14);
      const size_t at = (flags & KIV_FLAG_EXTENSION) ? 24 : 16;
      if ((flags & KIV_FLAG_ENCIPHERED) && d.size() >= at &&
          arc4dec(d.data() + 16, int(d.size() - at), &upMirror, int32_t(zel::load_be32(d.data() + 16))) != 0)
        return {};
      if (d.size() > at && d[at] == 0xC7) return d;
    }
  }

  // The server's copy of the connection's upstream keystream.
  Arc4State upMirror{};

  // Reads away whatever the keyboard connection was sent.
  void drain() {
    while (!next_input_state().empty()) {
    }
  }

  // The session event the discovery queued, -1 for none.
  int queued_mtu_event() {
    auto* ev = static_cast<KivEvent*>(kivQueueTryGet(s->eventQueue));
    if (!ev) return -1;
    const int type = kivEventGetType(ev);
    const auto* data = static_cast<const int32_t*>(kivEventGetData(ev));
    const int value = data ? *data : -3;
    kivEventDelete(ev);
    return type == KIV_SESSION_EVENT_MTU ? value : -2;
  }

  KivCtx* ctx = nullptr;
  KivMTU* m = nullptr;
  KivNet* net = nullptr;
  KivInput* input = nullptr;
  KivSession* s = nullptr;
  KivNetConn* conn = nullptr;
  int rx = -1, other_rx = -1;
  sockaddr_storage rx_addr{}, other_addr{};
};

TEST(MtuSizes, KeysPerProbeFromTheInterfaceMtu) {
  struct Case {
    int interfaceMtu, keys, keptMtu;
  } cases[] = {{1500, 87, 1500}, {1200, 68, 1200}, {576, 29, 576}, {500, 25, 500},
               {499, 31, 500},   {68, 31, 500},    {9000, 87, 1500}, {65536, 87, 1500}};
  for (const Case& c : cases) {
    KivMTU* m = kivMTUNew();
    m->interfaceMtu = c.interfaceMtu;
    kivMtuCalculateKeypresses(m);
    EXPECT_EQ(m->keysPerProbe, c.keys) << c.interfaceMtu;
    EXPECT_EQ(m->interfaceMtu, c.keptMtu) << c.interfaceMtu;
    std::free(m);
  }
  struct Found {
    int keys, mtu;
  } found[] = {{87, 1490}, {68, 1186}, {25, 498 < 500 ? 500 : 498}, {20, 500}, {100, 1500}};
  for (const Found& f : found) EXPECT_EQ(zel::mtu_of_keys(f.keys), f.mtu) << f.keys;
}

TEST_F(Mtu, FirstProbeFitsOneDatagramWithAndWithoutTheCryptoExtension) {
  for (bool extension : {false, true}) {
    SCOPED_TRACE(extension ? "with the extension" : "plain");
    conn->cryptFlags = extension ? (KIV_FLAG_UP_CRYPT | KIV_FLAG_EXT_SEEN) : 0;
    // Keys go out only enciphered: the connection has a key.
    if (extension) {
      const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      arc4_prepare_key(key, 16, &conn->up);
      arc4_prepare_key(key, 16, &upMirror);
      conn->keyId = 5;
    }
    kivMtuReset(ctx);
    kivMtuPostKeyPressPacket(m, ctx);
    const int keys = extension ? 86 : 87;
    ASSERT_EQ(m->probeCount, 1);
    EXPECT_EQ(m->probeKeys[0], keys);
    EXPECT_EQ(m->probeFirst[0], 1);
    EXPECT_EQ(m->probeLast[0], 1 + keys);
    EXPECT_EQ(m->keysPerProbe, keys - 1);
    const std::vector<uint8_t> d = next_input_state();
    const int header = extension ? 24 : 16;
    EXPECT_EQ(int(d.size()), header + 40 + 16 * keys) << "every key of the probe went out";
    EXPECT_GT(int(d.size()) + 16, 1448) << "no larger probe fits a datagram";
    EXPECT_EQ(kivInputKeysQueued(input), keys);
    EXPECT_EQ(kivInputGetKeySeq(input), 2);
    // The next probe waits for the interval.
    kivMtuPostKeyPressPacket(m, ctx);
    EXPECT_EQ(m->probeCount, 1);
    EXPECT_TRUE(next_input_state().empty());
  }
}

TEST_F(Mtu, OnlyAnAcknowledgementOfTheOutstandingProbeCounts) {
  KivNetConn* other = kivNetConnFind(&other_addr, net);  // not entitled to keys
  ASSERT_NE(other, nullptr);
  zeltest::drain_new_connection(other_rx);
  struct Case {
    const char* what;
    uint32_t last;
    bool fromOther;
    bool matches;
  } cases[] = {
      {"the probe's last key", 88, false, true},
      {"one short of the probe", 87, false, false},
      {"a key never queued", 89, false, false},
      {"a sequence of 2", 2, false, false},
      {"the probe's last key from another sender", 88, true, false},
      {"a huge forged sequence", 0x7FFFFFFF, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    drain();
    kivMtuSetToDiscover(ctx);
    kivMtuReset(ctx);
    kivMtuPostKeyPressPacket(m, ctx);
    ASSERT_EQ(m->probeKeys[0], 87);
    ASSERT_FALSE(next_input_state().empty());
    ack(c.fromOther ? other : conn, c.last);
    // A match applies the size and starts a new round.
    EXPECT_EQ(m->applied, c.matches ? 1 : 0);
    EXPECT_EQ(m->probeCount, c.matches ? 0 : 1);
    EXPECT_EQ(queued_mtu_event(), c.matches ? 1490 : -1);
    if (c.matches) {
      // A new round; the acknowledged keys left the queue.
      EXPECT_EQ(m->probeCount, 0);
      EXPECT_EQ(m->discovered, 0);
      EXPECT_EQ(kivInputKeysQueued(input), 0);
      EXPECT_EQ(kivInputGetKeySeq(input), 89);
    }
    ack(conn, 0, 2);  // back to an empty queue numbered from 2
    kivInputReset(ctx, 0);
    kivInputResetKeySeq(input);
  }
}

// The server's acknowledgement of a key typed before the probe may arrive
// after the probe left: it takes the probe's first keys off the queue, and
// the probe's own acknowledgement still finds its size.
TEST_F(Mtu, ALateAcknowledgementOfEarlierKeysLeavesTheProbeItsOwn) {
  kivMtuPostKeyPressPacket(m, ctx);
  ASSERT_EQ(m->probeKeys[0], 87);
  ASSERT_FALSE(next_input_state().empty());
  ack(conn, 50);
  EXPECT_EQ(m->probeCount, 1);
  EXPECT_EQ(queued_mtu_event(), -1);
  EXPECT_EQ(kivInputKeysQueued(input), 87 - 49);
  ack(conn, 88);
  EXPECT_EQ(queued_mtu_event(), 1490);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
}

TEST_F(Mtu, NothingIsAcknowledgedWithoutAProbeOrAfterItsKeysWentAway) {
  ack(conn, 88);  // no probe made
  EXPECT_EQ(queued_mtu_event(), -1);
  kivMtuPostKeyPressPacket(m, ctx);
  ASSERT_FALSE(next_input_state().empty());
  // A reset drops the probe's keys: its acknowledgement comes too late.
  kivInputReset(ctx, 0);
  kivInputResetKeySeq(input);
  ack(conn, 88);
  EXPECT_EQ(m->probeCount, 1);
  EXPECT_EQ(queued_mtu_event(), -1);
  // While the skip flag is up acknowledgements are not looked at, and the
  // N_KBD_ACK handler lowers it.
  kivMtuReset(ctx);
  kivMtuPostKeyPressPacket(m, ctx);
  ASSERT_FALSE(next_input_state().empty());
  kivMtuSetBroadcast(ctx, 1);
  ack(conn, 88);
  EXPECT_EQ(m->probeCount, 1);
  EXPECT_EQ(queued_mtu_event(), -1);
  EXPECT_EQ(m->skipAcks, 0);
}

TEST_F(Mtu, AnMtuEqualToTheSessionsAsksForNothingAndWaitsForTheInterval) {
  kivSessionSetMtu(s, 1490);
  kivMtuPostKeyPressPacket(m, ctx);
  ASSERT_FALSE(next_input_state().empty());
  ack(conn, 88);
  EXPECT_EQ(queued_mtu_event(), -1);
  EXPECT_EQ(m->applied, 0);
  EXPECT_EQ(m->done, 0);
  EXPECT_EQ(m->keysPerProbe, 87);
  // No probe at once: it would drop the keys queued meanwhile.
  kivInputProcessKey(ctx, 4, 0, 0);
  (void)next_input_state();
  kivMtuPostKeyPressPacket(m, ctx);
  EXPECT_EQ(m->probeCount, 0);
  EXPECT_EQ(kivInputKeysQueued(input), 1);
  // Until discovery is asked for again.
  kivMtuSetToDiscover(ctx);
  ack(conn, 89);
  kivMtuPostKeyPressPacket(m, ctx);
  EXPECT_EQ(m->probeCount, 1);
}

TEST_F(Mtu, NeverMoreProbesThanTheTableHolds) {
  m->interval = -1;  // every call is due
  for (int i = 0; i < KIV_MTU_PROBES + 10; ++i) {
    kivMtuPostKeyPressPacket(m, ctx);
    if (i < KIV_MTU_PROBES) {
      ASSERT_FALSE(next_input_state().empty()) << i;
    }
  }
  EXPECT_EQ(m->probeCount, KIV_MTU_PROBES);
  EXPECT_EQ(m->probeKeys[KIV_MTU_PROBES - 1], 87 - (KIV_MTU_PROBES - 1));
  EXPECT_TRUE(next_input_state().empty()) << "no probe past the table";
  // The newest probe can still be acknowledged.
  ack(conn, uint32_t(m->probeLast[KIV_MTU_PROBES - 1]));
  EXPECT_EQ(queued_mtu_event(), zel::mtu_of_keys(87 - (KIV_MTU_PROBES - 1)));
}

TEST_F(Mtu, AnUnansweredProbeGivesItsKeysUpAndTypingGoesOn) {
  // The render thread's step: keys per probe from the interface (unknown for
  // this unconnected socket: 1500), don't-fragment on, the first probe.
  zel::mtu_render_step(ctx, conn);
  ASSERT_EQ(m->probeCount, 1);
  ASSERT_FALSE(next_input_state().empty());
  int mode = -1;
  socklen_t len = sizeof mode;
  ASSERT_EQ(getsockopt(net->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len), 0);
  EXPECT_EQ(mode, IP_PMTUDISC_DO);
  kivInputProcessKey(ctx, 4, 0, 0);  // sequence 89, behind the probe
  EXPECT_EQ(kivInputKeysQueued(input), 88);
  m->probeSentMs -= KIV_MTU_PROBE_WAIT_MS + 1;
  zel::mtu_render_step(ctx, conn);
  EXPECT_EQ(kivInputKeysQueued(input), 1) << "the probe's keys went, the typed key stayed";
  EXPECT_EQ(kivInputGetKeySeq(input), 89);
  ack(conn, 88);
  EXPECT_EQ(m->probeCount, 1) << "a late acknowledgement matches nothing";
  EXPECT_EQ(queued_mtu_event(), -1);
  ack(conn, 89);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  // Applied: fragmentation allowed again, no more probes.
  m->applied = 1;
  zel::mtu_render_step(ctx, conn);
  ASSERT_EQ(getsockopt(net->fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, &len), 0);
  EXPECT_EQ(mode, IP_PMTUDISC_DONT);
  EXPECT_EQ(m->fragmentAllowed, 1);
  EXPECT_EQ(m->probeCount, 1);
}

// Every IPv4 address of an interface that is up: the look-up finds that
// interface's MTU, whichever record of the list it is.
TEST_F(Mtu, InterfaceMtuOfTheSocketsAddress) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  int checked = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    std::ifstream f(std::string("/sys/class/net/") + a->ifa_name + "/mtu");
    int expected = 0;
    if (!(f >> expected)) continue;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GT(fd, 2);
    sockaddr_in b{};
    std::memcpy(&b, a->ifa_addr, sizeof b);
    b.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
      m->interfaceKnown = 0;
      m->interfaceMtu = 1500;
      EXPECT_EQ(kivMTUGetUnixInterfaceMTU(ctx, fd), 0);
      EXPECT_EQ(m->interfaceKnown, 1) << a->ifa_name;
      EXPECT_EQ(m->interfaceMtu, expected) << a->ifa_name;
      ++checked;
    }
    close(fd);
  }
  freeifaddrs(list);
  EXPECT_GT(checked, 0);
  // Descriptors 0-2 are never looked at.
  m->interfaceKnown = 0;
  EXPECT_EQ(kivMTUGetUnixInterfaceMTU(ctx, 2), 0);
  EXPECT_EQ(m->interfaceKnown, 0);
}

TEST_F(Mtu, AFailedQuerySocketIsAnErrorNotAnExit) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GT(fd, 2);
  sockaddr_storage lo = loopback4(0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&lo), sizeof(sockaddr_in)), 0);
  // No descriptor left for the query socket.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = rlim_t(fd) + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int d; (d = dup(fd)) >= 0;) fillers.push_back(d);
  m->interfaceKnown = 0;
  const int r = kivMTUGetUnixInterfaceMTU(ctx, fd);
  for (int d : fillers) close(d);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  close(fd);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(m->interfaceKnown, 0);
}

}  // namespace
