// The parameters file: the key=value parser, TFTP reads from dnsmasq's TFTP
// server (started by tests/tools/with-discovery.sh in private namespaces),
// hostile TFTP traffic from a server of the test's own, and the server list
// the file gives, found through the DHCP firmware server or through DNS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "base/list.h"
#include "base/queue.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"
#include "session/tftp.h"
#include "session_fixture.h"

namespace {

std::map<std::string, std::string> parse(const std::string& text) {
  KivHashTable* t = kivTftpParseParms(text.data(), text.size());
  std::map<std::string, std::string> out;
  KivList* keys = kivHashTableGetKeys(t);
  for (KivList* n = keys; n; n = kivListNext(n)) {
    const char* k = static_cast<const char*>(kivListGetData(n));
    out[k] = static_cast<const char*>(kivHashTableLookup(t, k));
  }
  kivListDelete(keys, 0);
  kivHashTableDelete(t);
  return out;
}

TEST(ParmsText, KeysValuesAndEscapes) {
  using M = std::map<std::string, std::string>;
  struct Case {
    const char* text;
    M want;
  } cases[] = {
      {"servers=a,b select=random\n", M{{"servers", "a,b"}, {"select", "random"}}},
      {"verbose", M{{"verbose", "true"}}},
      {"k=1 k=2", M{{"k", "2"}}},
      {"k = v", M{{"k", "v"}}},
      {"k =", M{{"k", ""}}},
      {"v=a\\040b", M{{"v", "a b"}}},
      {"v=\\0", M{{"v", " "}}},
      {"v=\\777", M{{"v", "?7"}}},  // 0777 passes 255: two digits, then a 7
      {"v=a\\", M{{"v", "a "}}},
      {"v=x=y", M{{"v", "x=y"}}},
      {"a\\=b=c", M{{"a=b", "c"}}},
      {"=x  \t\r\n", M{}},  // an empty key: the token is dropped
      {"k x", M{{"k", "true"}, {"x", "true"}}},
      {"", M{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.want) << c.text;
}

TEST(ParmsText, RequestPackets) {
  uint8_t p[KIV_TFTP_PACKET];
  ASSERT_EQ(kivTftpBuildRead("HovarnS1.parms", p), 14 + 9);
  EXPECT_EQ(std::memcmp(p, "\0\1HovarnS1.parms\0octet\0", 23), 0);
  EXPECT_EQ(kivTftpBuildRead(std::string(507, 'n').c_str(), p), 516);
  EXPECT_EQ(kivTftpBuildRead(std::string(508, 'n').c_str(), p), -1) << "a name longer than its field is refused";
  EXPECT_EQ(kivTftpCreateAck(0x1234, p), 4);
  EXPECT_EQ(std::memcmp(p, "\0\4\x12\x34", 4), 0);
}

std::string root() {
  const char* r = std::getenv("ZEL_TFTP_ROOT");
  return r ? r : "";
}

// dnsmasq keeps serving what it read of a file while that file's last
// transfer is still open: give it time to see our last acknowledgement.
void put(const std::string& name, const std::string& content) {
  usleep(100 * 1000);
  std::ofstream(root() + "/" + name, std::ios::binary) << content;
}

sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class Tftp : public SessionFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root().empty()) << "run under tests/tools/with-discovery.sh (Debian package dnsmasq-base)";
    SessionFixture::SetUp();
    std::system(("rm -f " + root() + "/*").c_str());
  }
  std::vector<std::string> servers() {
    std::vector<std::string> out;
    for (KivList* n = s->serverList; n; n = kivListNext(n)) out.push_back(static_cast<const char*>(kivListGetData(n)));
    return out;
  }
  std::string read(const std::string& name, int max = KIV_TFTP_MAX_FILE) {
    sockaddr_in a = loopback(69);
    std::vector<uint8_t> buf(size_t(max) + 16);
    int n = kivTftpRead(name.c_str(), reinterpret_cast<sockaddr*>(&a), buf.data(), max);
    return n < 0 ? "<failed>" : std::string(buf.begin(), buf.begin() + n);
  }
};

TEST_F(Tftp, FilesOfEverySize) {
  for (size_t size : {0, 1, 511, 512, 513, 1024, 2048}) {
    SCOPED_TRACE(size);
    std::string content(size, 'x');
    for (size_t k = 0; k < size; ++k) content[k] = char('a' + k % 26);
    // A name per file: dnsmasq keeps a file it served open for a while.
    const std::string name = "f" + std::to_string(size);
    put(name, content);
    EXPECT_EQ(read(name), content);
  }
  put("over", std::string(2049, 'y'));
  EXPECT_EQ(read("over"), "<failed>") << "2,049 bytes are one too many";
  put("big", std::string(3072, 'z'));
  EXPECT_EQ(read("big"), "<failed>");
  EXPECT_EQ(read("missing"), "<failed>") << "an error packet fails the read";
}

TEST_F(Tftp, ClientFileElseSiteFile) {
  char* id = kivSessionGetMD5Id(s, 0);
  const std::string mine = std::string("HovarnS1.") + id + ".parms";
  free(id);
  sockaddr_in a = loopback(69);
  auto* sa = reinterpret_cast<sockaddr*>(&a);

  EXPECT_EQ(kivTftpGetParms(s, sa), nullptr) << "neither file";
  put("HovarnS1.parms", "servers=site-a,site-b");
  EXPECT_EQ(kivSessionTftpParms(s, sa), 1);
  EXPECT_EQ(servers(), (std::vector<std::string>{"site-a", "site-b"}));
  zel::session_clear_servers(s);

  put(mine, "servers=mine,\\040b,,c, select=inorder");  // an escaped space is dropped
  EXPECT_EQ(kivSessionTftpParms(s, sa), 1);
  EXPECT_EQ(servers(), (std::vector<std::string>{"mine", "b", "", "c"}));
  EXPECT_EQ(s->currentServer, s->serverList);
  zel::session_clear_servers(s);

  put(mine, std::string(3000, '#'));  // over the limit: the site's file is read
  EXPECT_EQ(kivSessionTftpParms(s, sa), 1);
  EXPECT_EQ(servers().front(), "site-a");
  zel::session_clear_servers(s);

  put("HovarnS1.parms", "select=random");
  std::remove((root() + "/" + mine).c_str());
  EXPECT_EQ(kivSessionTftpParms(s, sa), 0) << "no servers key";
  EXPECT_TRUE(servers().empty());
}

TEST_F(Tftp, RandomSelectionCanPutAnyServerFirst) {
  put("HovarnS1.parms", "servers=a,b,c select=random");
  sockaddr_in a = loopback(69);
  std::map<std::string, int> first;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(kivSessionTftpParms(s, reinterpret_cast<sockaddr*>(&a)), 1);
    std::vector<std::string> got = servers();
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"a", "b", "c"}));
    first[got.front()]++;
    EXPECT_EQ(s->currentServer, s->serverList);
    zel::session_clear_servers(s);
  }
  EXPECT_EQ(first.size(), 3u) << "every server must be able to come first";
}

TEST_F(Tftp, FoundThroughTheFirmwareServerOrDns) {
  put("HovarnS1.parms", "servers=127.0.0.1");
  // The DHCP reply named a firmware server.
  s->dhcpFlags = KIV_DHCP_FW_SERVER;
  s->family = AF_INET;
  const uint8_t lo[4] = {127, 0, 0, 1};
  std::memcpy(s->dhcpOptions.fwServer, lo, 4);
  EXPECT_EQ(kivSessionConnectParms(ctx), 1);
  EXPECT_EQ(servers(), (std::vector<std::string>{"127.0.0.1"}));
  zel::session_clear_servers(s);
  std::memset(s->dhcpOptions.fwServer, 0, 4);
  EXPECT_EQ(kivSessionConnectParms(ctx), 0) << "a firmware server of 0.0.0.0";
  // No DHCP: "hovarn-config-servers" through the resolver.
  s->dhcpFlags = 0;
  EXPECT_EQ(kivSessionConnectParms(ctx), 1);
  EXPECT_EQ(servers(), (std::vector<std::string>{"127.0.0.1"}));
  zel::session_clear_servers(s);
  // A TFTP server named by the reply's server-name field is resolved.
  s->dhcpFlags = KIV_DHCP_SNAME;
  std::strcpy(s->dhcpOptions.tftpServerName, "tftp-by-name");
  EXPECT_EQ(kivSessionConnectParms(ctx), 1);
}

// A TFTP server of the test's own, for traffic dnsmasq would never send:
// it answers the first request from a transfer socket and then runs script
// (given the transfer socket and the client's address). It counts the read
// requests that reached its port, the first and those sent while script ran.
class FakeServer {
 public:
  using Script = std::function<void(int transfer, const sockaddr_in& client)>;
  explicit FakeServer(Script script) {
    listen_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) return;
      uint8_t req[600];
      sockaddr_in client{};
      socklen_t len = sizeof client;
      if (recvfrom(listen_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&client), &len) <= 0) return;
      requests_ = 1;
      int transfer = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in t = loopback(0);
      bind(transfer, reinterpret_cast<sockaddr*>(&t), sizeof t);
      script(transfer, client);
      close(transfer);
      for (pollfd q{listen_, POLLIN, 0}; poll(&q, 1, 0) == 1;)
        if (recv(listen_, req, sizeof req, 0) >= 2 && req[0] == 0 && req[1] == 1) ++requests_;
    });
  }
  ~FakeServer() { finish(); }
  // Waits for the script; the read requests heard.
  int finish() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    return requests_;
  }
  uint16_t port() const { return port_; }

  static void data(int fd, const sockaddr_in& to, uint16_t block, const std::string& payload) {
    std::string p = std::string("\0\3", 2) + char(block >> 8) + char(block & 0xFF) + payload;
    sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Waits for the client's acknowledgement of block (false after 2 s).
  static bool ack(int fd, uint16_t block) {
    for (int i = 0; i < 20; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      uint8_t a[8];
      if (recv(fd, a, sizeof a, 0) == 4 && a[1] == 4 && (a[2] << 8 | a[3]) == block) return true;
    }
    return false;
  }

 private:
  int listen_ = -1;
  uint16_t port_ = 0;
  int requests_ = 0;
  std::thread thread_;
};

TEST(TftpHostile, StrangersAndWrongBlocks) {
  const std::string full(512, 'A');
  struct Case {
    const char* what;
    FakeServer::Script script;
    std::string want;
  } cases[] = {
      {"a rogue on another port after the transfer started is not heard",
       [&](int fd, const sockaddr_in& c) {
         FakeServer::data(fd, c, 1, full);
         FakeServer::ack(fd, 1);
         int rogue = socket(AF_INET, SOCK_DGRAM, 0);
         FakeServer::data(rogue, c, 2, "forged");
         close(rogue);
         usleep(50 * 1000);
         FakeServer::data(fd, c, 2, "tail");
         FakeServer::ack(fd, 2);
       },
       full + "tail"},
      {"a stranger's host answering first is not heard",
       [&](int fd, const sockaddr_in& c) {
         int rogue = socket(AF_INET, SOCK_DGRAM, 0);
         sockaddr_in other = loopback(0, "127.0.0.2");
         bind(rogue, reinterpret_cast<sockaddr*>(&other), sizeof other);
         FakeServer::data(rogue, c, 1, "forged");
         close(rogue);
         usleep(50 * 1000);
         FakeServer::data(fd, c, 1, "real");
         FakeServer::ack(fd, 1);
       },
       "real"},
      {"a repeated block is acknowledged again and added once",
       [&](int fd, const sockaddr_in& c) {
         FakeServer::data(fd, c, 1, full);
         FakeServer::ack(fd, 1);
         FakeServer::data(fd, c, 1, full);
         FakeServer::ack(fd, 1);
         FakeServer::data(fd, c, 2, "end");
         FakeServer::ack(fd, 2);
       },
       full + "end"},
      {"a block out of order ends the read",
       [&](int fd, const sockaddr_in& c) {
         FakeServer::data(fd, c, 1, full);
         FakeServer::ack(fd, 1);
         FakeServer::data(fd, c, 3, "skip");
       },
       "<failed>"},
      {"a first block other than 1 ends the read",
       [&](int fd, const sockaddr_in& c) { FakeServer::data(fd, c, 2, "x"); }, "<failed>"},
      {"an error packet ends the read",
       [&](int fd, const sockaddr_in& c) {
         const char err[] = "\0\5\0\1not found";
         sendto(fd, err, sizeof err, 0, reinterpret_cast<const sockaddr*>(&c), sizeof c);
       },
       "<failed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got;
    // The client gives a silent server about a second; a starved host can
    // run the server's thread later than that, so a read that got nothing
    // where data was due is tried once more (a forged or wrong result is
    // never retried).
    for (int attempt = 0; attempt < 2; ++attempt) {
      FakeServer server(c.script);
      sockaddr_in a = loopback(server.port());
      uint8_t buf[KIV_TFTP_MAX_FILE];
      int n = kivTftpFetch("f", reinterpret_cast<sockaddr*>(&a), buf);
      got = n < 0 ? std::string("<failed>") : std::string(reinterpret_cast<char*>(buf), size_t(n));
      if (got != "<failed>" || c.want == "<failed>") break;
    }
    EXPECT_EQ(got, c.want);
  }
}

// A host that is not the server sending the client a datagram every 50 ms,
// up to kStrangerPackets of them (ten times what the read may take).
constexpr int kStrangerPackets = 400;

struct Stranger {
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  std::thread thread;
  void start(const sockaddr_in& client) {
    thread = std::thread([this, client] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from = loopback(0, "127.0.0.2");
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      while (!done && sent < kStrangerPackets) {
        sendto(fd, "\0\3\0\1x", 5, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
        sent++;
        usleep(50 * 1000);
      }
      close(fd);
    });
  }
  ~Stranger() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

#ifndef ZEL_TEST_TIME_SCALE
#define ZEL_TEST_TIME_SCALE 1
#endif

TEST(TftpHostile, AStrangerSendingOftenCannotHoldTheRead) {
  Stranger stranger;
  std::atomic<bool> read_over{false};
  // The server hears the request and says nothing; the stranger starts then
  // and sends until the read is over.
  FakeServer server([&](int, const sockaddr_in& c) {
    stranger.start(c);
    for (int i = 0; i < 3000 && !read_over; ++i) usleep(10 * 1000);
  });
  sockaddr_in a = loopback(server.port());
  uint8_t buf[KIV_TFTP_MAX_FILE];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kivTftpFetch("f", reinterpret_cast<sockaddr*>(&a), buf), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  read_over = true;
  const int sent = stranger.sent;
  EXPECT_LT(sent, kStrangerPackets) << "the read ended only when the stranger stopped";
  // Five requests, each followed by a wait that ends 200 ms after it began
  // whatever the stranger sends: about a second in all. A loaded machine
  // may run late, so the bound has a margin, but one far below what a
  // stranger holding each wait (or the whole read) open would cost.
  EXPECT_EQ(server.finish(), 5) << "one request per try, no more, no fewer";
  EXPECT_LT(took, std::chrono::milliseconds(5 * 200) + std::chrono::seconds(3 * ZEL_TEST_TIME_SCALE))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

class TftpStop : public SessionFixture {};

TEST_F(TftpStop, ADisconnectEndsTheParametersFetchWhileAStrangerSends) {
  Stranger stranger;
  FakeServer server([&](int, const sockaddr_in& c) { stranger.start(c); });
  sockaddr_in a = loopback(server.port());
  std::atomic<int> result{-1};
  std::thread session([&] { result = kivSessionTftpParms(s, reinterpret_cast<sockaddr*>(&a)); });
  for (int i = 0; i < 500 && stranger.sent < 3; ++i) usleep(10 * 1000);
  // What a disconnect does: a stop order on the session's queue, then the
  // wait for the session thread.
  kivQueuePut(s->eventQueue, kivEventNew(0, nullptr));
  session.join();
  const int sent = stranger.sent;
  EXPECT_EQ(result, 0);
  EXPECT_LT(sent, kStrangerPackets);
  kivEventDelete(static_cast<KivEvent*>(kivQueueTryGet(s->eventQueue)));
}

// A disconnect while a card event waits ahead of it in the queue: the fetch
// ends on the stop order there, sends the server nothing more (no further
// acknowledgement, no request for the site-wide file), and leaves both
// events queued in their order for the session thread.
TEST_F(TftpStop, AStopQueuedBehindACardEventEndsTheFetch) {
  const std::string full(512, 'p');
  for (const bool repeats : {false, true}) {
    SCOPED_TRACE(repeats ? "the server repeats its block" : "the server is slow with the next block");
    std::atomic<bool> fetch_over{false};
    std::atomic<int> ordered{0};  // 1 once both events are queued
    int heard_after = -1;          // packets from the client after the stop order
    FakeServer server([&](int fd, const sockaddr_in& c) {
      FakeServer::data(fd, c, 1, full);  // a full block: more is due
      if (!FakeServer::ack(fd, 1)) return;
      if (repeats) {  // the first repeats are acknowledged as they come
        FakeServer::data(fd, c, 1, full);
        if (!FakeServer::ack(fd, 1)) return;
      }
      // What the client sent before the order is not counted.
      uint8_t pkt[600];
      for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 0) == 1;) recv(fd, pkt, sizeof pkt, 0);
      kivSessionSmartCardInsert(ctx, "3B 02 14 50", "2", "2");
      kivQueuePut(s->eventQueue, kivEventNew(0, nullptr));
      ordered = 1;
      heard_after = 0;
      // Up to 15 s: longer than the fetch would run on without the stop.
      for (int i = 0; i < 150 && !fetch_over; ++i) {
        if (repeats) FakeServer::data(fd, c, 1, full);
        for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 100) == 1;)
          if (recv(fd, pkt, sizeof pkt, 0) > 0) ++heard_after;
      }
    });
    sockaddr_in a = loopback(server.port());
    const int got = kivSessionTftpParms(s, reinterpret_cast<sockaddr*>(&a));
    fetch_over = true;
    const int requests = server.finish();
    ASSERT_EQ(ordered.load(), 1) << "the client did not acknowledge the first block";
    EXPECT_EQ(got, 0);
    // An acknowledgement already on its way when the order was queued may
    // still arrive; anything beyond it was sent after the stop.
    EXPECT_LE(heard_after, 1);
    EXPECT_EQ(requests, 1) << "the site-wide file was asked for after the stop";
    auto* first = static_cast<KivEvent*>(kivQueueTryGet(s->eventQueue));
    auto* second = static_cast<KivEvent*>(kivQueueTryGet(s->eventQueue));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(kivEventGetType(first), 1) << "the card event stays first";
    EXPECT_EQ(kivEventGetType(second), 0);
    EXPECT_EQ(kivQueueSize(s->eventQueue), 0);
    kivEventDelete(first);
    kivEventDelete(second);
  }
}

}  // namespace
