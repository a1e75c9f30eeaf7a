// Device redirection against the device-manager peer (tests/peer/dm_peer.py)
// on the fixed ports 7011 and 7777, inside a private network namespace: the
// connection and its announcements, callme and the listener, clipboard data
// both ways, the serial bus over a pseudo-terminal, hostile lines, a device
// manager that is down or restarts, and prompt stops.
#include "rdd/rdd_fixture.h"

using namespace zeltest;

namespace {

struct Redirection : ::testing::Test {
  DmPeer peer;
  std::unique_ptr<RddCtx> client;

  void SetUp() override {
    ASSERT_TRUE(peer.ok()) << "tests/peer/dm_peer.py did not start (python3 missing?)";
    zel::rdd_hooks().retryMs = 300;
    zel::rdd_error_count() = 0;
  }
  void TearDown() override {
    client.reset();
    zel::rdd_hooks().retryMs = 60000;
  }
  // Starts redirection with channel 1 made, as the front end does.
  void start_client(bool channel = true) {
    client = std::make_unique<RddCtx>();
    if (channel) {
      ASSERT_EQ(kivRDDKIRUCreateChannel(client->rdd, 1), 0);
    }
    kivRDDInit(client->ctx);
  }
  // The device manager answers the client's "connect": devices are
  // announced.
  void make_ready() {
    ASSERT_TRUE(peer.ok_cmd("connected timeout=15"));
    ASSERT_EQ(peer.lines("connect").size(), 1u);
    ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat t=100\n")));
    ASSERT_TRUE(eventually([&] { return kivRDDisReady(client->rdd) == 1; }, 10000));
  }
  std::string service_listen() { return peer.cmd("svc_listen")["port"]; }
};

TEST_F(Redirection, ClipboardDataFlowsBothWays) {
  ASSERT_TRUE(peer.ok_cmd("start"));
  start_client();
  make_ready();
  auto dev = peer.lines("device", 1, 10, 0, "bus=clipboard");
  ASSERT_EQ(dev.size(), 1u);
  auto k = keys_of(dev[0]);
  EXPECT_EQ(k["term"].rfind("MD5.", 0), 0u);
  EXPECT_EQ(k["addr"], "1");
  EXPECT_EQ(k["nunits"], "1");
  EXPECT_EQ(k["termip"], "127.0.0.1:7777");
  EXPECT_EQ(k["callme"], "zmt");
  EXPECT_EQ(k.count("owner"), 1u);
  EXPECT_EQ(k["owner"], "");
  EXPECT_EQ(k["fda"], "no");
  EXPECT_EQ(k["rddver"], "2");
  // The client's clock follows the device manager's: t near 0x100.
  EXPECT_LE(std::stoul(k["t"], nullptr, 16) - 0x100u, 2u);
  ASSERT_EQ(peer.lines("unit", 1, 10, 0, "bus=clipboard").size(), 1u);

  // A version-2 allocation: the client connects to the owner.
  const std::string port = service_listen();
  const int before = std::atoi(peer.cmd("nlines")["n"].c_str());
  ASSERT_TRUE(peer.ok_cmd("send hex=" +
                          hex("allocate bus=clipboard addr=1 owner=127.0.0.1:" + port + " lease=none rddver=2\n")));
  auto acc = peer.cmd("svc_accept port=" + port);
  ASSERT_EQ(acc["status"], "ok");
  const std::string id = acc["id"];
  auto owned = peer.lines("device", 1, 10, before, "bus=clipboard");
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(keys_of(owned[0])["owner"], "127.0.0.1:" + port);
  EXPECT_EQ(keys_of(owned[0])["lease"], "0");

  // Server to client.
  ASSERT_TRUE(peer.ok_cmd("pkt_send id=" + id + " cmd=0x4003 addr=1 payload=" + hex("copied text")));
  kivRDDKIRUUpdateLock(client->rdd);
  KivRDDKIRUEvent* e = kivRDDKIRUGetEventTimed(client->rdd, 5000);
  kivRDDKIRUUpdateUnlock(client->rdd);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(static_cast<char*>(kivRDDKIRUEventGetData(e)), size_t(kivRDDKIRUEventGetSize(e))),
            "copied text");
  kivRDDKIRUEventDelete(e);

  // Client to server, big enough to span several writes.
  std::string data(5000, 'q');
  ASSERT_EQ(kivRDDWriteKIRUChannel(client->rdd, 1, int(data.size()), data.data()), 5000);
  auto p = peer.cmd("pkt_recv id=" + id);
  EXPECT_EQ(p["cmd"], std::to_string(0x4004));
  EXPECT_EQ(p["addr"], "1");
  EXPECT_EQ(unhex(p["payload"]), data);
}

TEST_F(Redirection, CallmeAndTheListenerOpenServiceStreams) {
  ASSERT_TRUE(peer.ok_cmd("start"));
  start_client(false);
  make_ready();
  const std::string port = service_listen();
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("callme bus=sc svcport=" + port + " svcip=127.0.0.1 t=101\n")));
  auto acc = peer.cmd("svc_accept port=" + port);
  ASSERT_EQ(acc["status"], "ok");
  // A service connecting to the listener from the server's address stays;
  // the packets it sends are read.
  auto in = peer.cmd("svc_connect host=127.0.0.1 port=7777");
  ASSERT_EQ(in["status"], "ok");
  ASSERT_TRUE(peer.ok_cmd("pkt_send id=" + in["id"] + " cmd=0x4002 addr=9"));
  auto ans = peer.cmd("pkt_recv id=" + in["id"]);
  EXPECT_EQ(ans["cmd"], std::to_string(0x4002));
  EXPECT_EQ(ans["st"], std::to_string(-0xF0010));  // no such channel
  // A stranger is refused.
  auto stranger = peer.cmd("svc_connect host=127.0.0.1 port=7777 src=127.0.0.2");
  ASSERT_EQ(stranger["status"], "ok");
  EXPECT_EQ(peer.cmd("wait_closed id=" + stranger["id"])["closed"], "1");
  EXPECT_EQ(peer.cmd("wait_closed id=" + in["id"] + " timeout=0.5")["closed"], "0");
}

TEST_F(Redirection, SerialBusMovesBytesThroughThePseudoTerminal) {
  PtyLayer layer;
  ASSERT_TRUE(peer.ok_cmd("start"));
  start_client(false);
  make_ready();
  auto dev = peer.lines("device", 1, 10, 0, "bus=ser");
  ASSERT_EQ(dev.size(), 1u);
  EXPECT_EQ(keys_of(dev[0])["addr"], "0");
  const std::string port = service_listen();
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("callme bus=ser svcport=" + port + "\n")));
  auto acc = peer.cmd("svc_accept port=" + port);
  ASSERT_EQ(acc["status"], "ok");
  const std::string id = acc["id"];
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("allocate bus=ser addr=0 owner=127.0.0.1:" + port + " lease=none\n")));
  ASSERT_TRUE(eventually([&] { return layer.port.running.load() == 1; }));

  ASSERT_TRUE(peer.ok_cmd("pkt_send id=" + id + " cmd=0x1003 addr=0 payload=" + hex("AT\r")));
  char wire[8] = {};
  ASSERT_TRUE(read_exact(layer.port.master, wire, 3, 5000));
  EXPECT_EQ(std::string(wire, 3), "AT\r");
  auto out = peer.cmd("pkt_recv id=" + id);
  EXPECT_EQ(out["cmd"], std::to_string(0x1003));

  ASSERT_TRUE(peer.ok_cmd("pkt_send id=" + id + " cmd=0x1004 val=32 addr=0"));
  ASSERT_EQ(write(layer.port.master, "OK\r\n", 4), 4);
  auto in = peer.cmd("pkt_recv id=" + id);
  EXPECT_EQ(in["cmd"], std::to_string(0x1004));
  EXPECT_EQ(unhex(in["payload"]), "OK\r\n");
  EXPECT_EQ(in["val"], "4");
  client.reset();  // stops the threads while the layer still exists
}

TEST_F(Redirection, HostileLinesAreSurvived) {
  ASSERT_TRUE(peer.ok_cmd("start"));
  start_client();
  make_ready();
  // CR LF ends a line; the empty remainder is no line.
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat t=200\r\nbeat t=201\r\n")));
  // An overlong line is dropped whole, its tail too.
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex(std::string(3000, 'A') + " hello\n")));
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat t=300\n")));
  ASSERT_TRUE(eventually([&] { return client->rdd->clockOffset + rdd_now() >= 0x2FF; }, 5000));
  EXPECT_EQ(peer.cmd("connected count=2 timeout=1")["status"], "err");
  // A line cut in two receives is taken once whole.
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat t=4")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("00\n")));
  ASSERT_TRUE(eventually([&] { return client->rdd->clockOffset + rdd_now() >= 0x3FF; }, 5000));
  // An unknown word closes the connection; the client comes back and
  // announces its devices again.
  const int before = std::atoi(peer.cmd("nlines")["n"].c_str());
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("format disk=c\n")));
  ASSERT_TRUE(peer.ok_cmd("connected count=2 timeout=15"));
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat\n")));
  EXPECT_EQ(peer.lines("device", 1, 10, before, "bus=clipboard").size(), 1u);
}

TEST_F(Redirection, ADeviceManagerThatIsDownOrRestartsAndPromptStops) {
  // Down: the client keeps trying; a stop during the wait is prompt even
  // with the full minute between attempts.
  zel::rdd_hooks().retryMs = 60000;
  start_client();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto t0 = std::chrono::steady_clock::now();
  kivRDDStop(client->rdd);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  client.reset();

  // Restarting: the client reaches it once it is up, and again after it
  // went down and came back; failures in between do not end redirection.
  zel::rdd_hooks().retryMs = 300;
  start_client();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(peer.ok_cmd("start"));
  make_ready();
  for (int i = 0; i < 7; i++) {
    ASSERT_TRUE(peer.ok_cmd("drop"));
    ASSERT_TRUE(peer.ok_cmd("connected count=" + std::to_string(i + 2) + " timeout=15"));
    ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat\n")));
  }
  ASSERT_TRUE(peer.ok_cmd("stop"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(peer.ok_cmd("start"));
  ASSERT_TRUE(peer.ok_cmd("connected count=1 timeout=15"));
  t0 = std::chrono::steady_clock::now();
  kivRDDStop(client->rdd);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST_F(Redirection, SixFailuresInARowEndTheDeviceManagerReaderForGood) {
  // Failures left over from earlier connections: an attempt that cannot
  // reach the device manager starts the count again.
  start_client();
  zel::rdd_error_count() = 5;
  ASSERT_TRUE(eventually([] { return zel::rdd_error_count() == 0; }, 15000));
  ASSERT_TRUE(peer.ok_cmd("start"));
  int n = 0;
  auto fail_one = [&] {
    ASSERT_TRUE(peer.ok_cmd("connected count=" + std::to_string(++n) + " timeout=15"));
    ASSERT_TRUE(peer.ok_cmd("drop"));
    ASSERT_TRUE(eventually([&] { return zel::rdd_error_count() == (n > 6 ? n - 5 : n); }, 15000));
  };
  // Five connections closed before any line; then one that works, which
  // clears the count.
  for (int i = 0; i < 5; i++) fail_one();
  ASSERT_TRUE(peer.ok_cmd("connected count=" + std::to_string(++n) + " timeout=15"));
  ASSERT_TRUE(peer.ok_cmd("send hex=" + hex("beat\n")));
  ASSERT_TRUE(eventually([&] { return kivRDDisReady(client->rdd) == 1; }, 10000));
  EXPECT_EQ(zel::rdd_error_count(), 0);
  ASSERT_TRUE(peer.ok_cmd("drop"));
  ASSERT_TRUE(eventually([] { return zel::rdd_error_count() == 1; }, 15000));
  // Five more failures make six in a row: no further attempt, not even
  // after redirection is stopped and started again.
  for (int i = 0; i < 5; i++) fail_one();
  EXPECT_EQ(zel::rdd_error_count(), 6);
  EXPECT_EQ(peer.cmd("connected count=" + std::to_string(n + 1) + " timeout=3")["status"], "err");
  kivRDDStop(client->rdd);
  kivRDDInit(client->ctx);
  EXPECT_EQ(peer.cmd("connected count=" + std::to_string(n + 1) + " timeout=3")["status"], "err");
  EXPECT_EQ(zel::rdd_error_count(), 6);
}

}  // namespace
