// Device-manager lines: cutting, messages and their effect on the
// connection, the clock, owners and announcements. The connection is a
// socket pair standing for the device manager, so closing and sent lines
// can be seen.
#include <sys/socket.h>

#include "rdd/rdd_fixture.h"

using namespace zeltest;

namespace {

// Feeds device-manager lines straight into the client's parser and owner code, then checks the
// answer, the connection state and the lines written back. One end of a socket pair is installed
// as rdd->dmSock with state 2, and the test keeps the other end in dm. Input skips the socket:
// handle() passes a line to processMessage directly. Output does cross it, and sent() drains what
// the client wrote. The table test builds a new LineRdd for each row, because a closed connection
// would otherwise carry over to the next row.
struct LineRdd : RddCtx {
  int dm = -1;  // the device manager's end
  LineRdd() { connect_dm(); }
  // This is a void function because ASSERT_EQ returns from the function it stands in, which gtest
  // does not support inside a constructor. On failure only this function is left, and dm keeps its
  // old value.
  void connect_dm() {
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    rdd->dmSock = sp[0];
    rdd->state = 2;
    if (dm >= 0) close(dm);
    dm = sp[1];
  }
  // Only the test's end is closed here; the client's end was handed to rdd as dmSock.
  ~LineRdd() {
    if (dm >= 0) close(dm);
  }
  // This reads the client's own state rather than probing the socket, so it is true as soon as the
  // client has set state to 0.
  bool closed() { return rdd->state == 0; }
  // processMessage takes a writable C string, so the line is copied and given its terminating
  // zero. No newline is passed, as the line counts as already cut.
  int handle(const std::string& line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    return processMessage(rdd, buf.data());
  }
  // Every complete line the client sent so far.
  std::vector<std::string> sent() {
    std::string all;
    char b[4096];
    // Reading ends after 50 ms of silence, or on end of stream or an error. The bytes are
    // consumed, so a later call returns only lines sent since this one. An empty result means
    // nothing arrived within those 50 ms.
    for (;;) {
      pollfd p{dm, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) break;
      ssize_t n = recv(dm, b, sizeof b, 0);
      if (n <= 0) break;
      all.append(b, size_t(n));
    }
    std::vector<std::string> out;
    std::istringstream is(all);
    std::string l;
    while (std::getline(is, l)) out.push_back(l);
    return out;
  }
};

TEST(RddLines, ParseKVCutsTokensValuesAndOptions) {
  struct Case {
    const char* text;
    int max;
    std::vector<std::vector<std::string>> tokens;  // key, value, opt1, opt2
    bool rest;
  };
  // In "k=?a:b;v" the question mark opens the options, the colon parts them and the semicolon ends
  // them, giving opt1 "a", opt2 "b" and value "v". Without a semicolon, as in "k=?o1", the value
  // stays empty. Blanks, control characters and a stray "=" before a word are skipped. With max 2,
  // "a b c" yields two tokens and a non-null rest.
  const std::vector<Case> cases = {
      {"allocate bus=sc addr=0 owner=10.0.0.5:4000 lease=none", 10,
       {{"allocate", ""}, {"bus", "sc"}, {"addr", "0"}, {"owner", "10.0.0.5:4000"}, {"lease", "none"}}, false},
      {"k=?a:b;v x", 10, {{"k", "v", "a", "b"}, {"x", ""}}, false},
      {"k=?o1 n=2", 10, {{"k", "", "o1", ""}, {"n", "2"}}, false},
      {" \t=word\x08key=\n", 10, {{"word", ""}, {"key", ""}}, false},
      {"a b c", 2, {{"a", ""}, {"b", ""}}, true},
      {"", 10, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> buf(c.text, c.text + std::strlen(c.text) + 1);
    rdd_kv tok[10];
    char* rest = nullptr;
    const int n = parseKV(buf.data(), tok, c.max, &rest);
    ASSERT_EQ(n, int(c.tokens.size()));
    EXPECT_EQ(rest != nullptr, c.rest);
    for (int i = 0; i < n; i++) {
      EXPECT_STREQ(tok[i].key, c.tokens[size_t(i)][0].c_str());
      EXPECT_STREQ(tok[i].val, c.tokens[size_t(i)][1].c_str());
      // Rows listing just key and value leave the options unchecked.
      if (c.tokens[size_t(i)].size() > 2) {
        EXPECT_STREQ(tok[i].opt1, c.tokens[size_t(i)][2].c_str());
        EXPECT_STREQ(tok[i].opt2, c.tokens[size_t(i)][3].c_str());
      }
    }
  }
}

TEST(RddLines, BeatFollowsTheDeviceManagersClock) {
  LineRdd r;
  const int32_t before = rdd_now();
  EXPECT_EQ(r.handle("beat t=1f"), 1);
  EXPECT_FALSE(r.closed());
  const int32_t off = r.rdd->clockOffset;
  // The offset is the received time minus the local time. The local second may tick between
  // reading before and handling the line, which makes the offset one smaller.
  EXPECT_TRUE(off == 0x1f - before || off == 0x1f - before - 1) << off;
  // The next stamped line carries the device manager's clock.
  KivString* s = rdd_append_time(r.rdd, kivStringNew("beat"));
  const std::string text = kivStringGetStr(s);
  kivStringDelete(s);
  const uint32_t t = uint32_t(std::stoul(text.substr(text.find("t=") + 2), nullptr, 16));
  // The unsigned sum accepts 0x1e to 0x20: 0x1e gives 0 and 0x20 gives 2, while 0x1d wraps to a
  // huge number and fails.
  EXPECT_LE(t - 0x1fu + 1u, 2u) << text;
}

TEST(RddLines, MessagesThatCloseTheConnectionAndThoseThatDoNot) {
  struct Case {
    const char* line;
    int answer;
    bool closes;
  };
  // The answer and the closing are separate results. Too many tokens or an unknown word answer 0
  // and close; a faulty allocate closes too but still answers 1. An unknown bus, or a callme whose
  // port is absent or out of range, leaves the connection open.
  const std::vector<Case> cases = {
      {"beat a b c d e f g h i", 1, false},       // 10 tokens
      {"beat a b c d e f g h i j", 0, true},      // 11 tokens
      {"hello t=5", 0, true},                     // unknown word
      {"allocate bus=usb owner=10.0.0.5:4000 lease=none addr=3", 1, false},
      {"allocate bus=usb owner=10.0.0.5:4000 lease=30 addr=3", 1, true},  // a lease without a session
      {"allocate bus=usb owner=10.0.0.5:4000 lease=30 sessid=7 addr=3", 1, false},
      {"allocate bus=usb owner=10.0.0.5:4000 lease=-3 sessid=7 addr=3", 1, true},
      {"allocate bus=usb owner=10.0.0.256:4000 lease=none addr=3", 1, true},
      {"allocate bus=usb owner=10.0.0.5 lease=none addr=3", 1, true},
      {"allocate bus=usb owner=10.0.0.5:0 lease=none addr=3", 1, true},
      {"allocate bus=usb owner=10.0.0.5:65536 lease=none addr=3", 1, true},
      {"allocate bus=usb owner=10.0.0.5:40x lease=none addr=3", 1, true},
      {"allocate bus=usb lease=none addr=3", 1, true},                   // no owner
      {"allocate owner=10.0.0.5:4000 lease=none addr=3", 1, true},       // no bus
      {"allocate bus=usb owner=10.0.0.5:4000 addr=3", 1, true},          // no lease
      {"allocate bus=usb owner=10.0.0.5:4000 lease=none", 1, true},      // no addr
      {"allocate bus=floppy owner=10.0.0.5:4000 lease=none addr=3", 1, false},
      {"callme svcport=5000", 1, true},                                  // no bus
      {"callme bus=sc", 1, false},                                       // no port
      {"callme bus=sc svcport=70000", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LineRdd r;
    EXPECT_EQ(r.handle(c.line), c.answer);
    EXPECT_EQ(r.closed(), c.closes);
  }
}

TEST(RddLines, CallmeTriesEachNamedAddressInTurnAndRefusesBadOnes) {
  LineRdd r;
  // A service listening on 127.0.0.1: the bad and the unreachable address
  // before it are tried first, the good one connects.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  sockaddr_in a = loopback(0);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(l, 4);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.handle("callme bus=sc svcport=" + std::to_string(port) + " svcip=300.1.1.1,127.0.0.1"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(r.closed());
  // The bad address was not taken as any address; the stream came up.
  const rdd_addr lo = addr4("127.0.0.1");
  EXPECT_TRUE(eventually([&] { return kivRDDGetService(r.rdd, &lo, port) != nullptr; }));
  int c = accept(l, nullptr, nullptr);
  EXPECT_GE(c, 0);
  EXPECT_TRUE(zel::rdd_peer_allowed(r.rdd, lo));
  EXPECT_FALSE(zel::rdd_peer_allowed(r.rdd, addr4("10.9.9.9")));
  kivRDDStop(r.rdd);
  close(c);
  close(l);
}

TEST(RddLines, OwnersAreTakenReleasedAndRefused) {
  LineRdd r;
  rdd_owner o{};
  KivMutex* lock = kivMutexNew();
  const rdd_addr a = addr4("10.0.0.5"), b = addr4("10.0.0.6");
  // Version 1 needs a stream to the owner; version 2 does not.
  allocate_device(r.rdd, lock, &o, &a, 4000, 7, -1, 1, 0);
  EXPECT_TRUE(rdd_owner_empty(&o));
  allocate_device(r.rdd, lock, &o, &a, 4000, 7, 30, 2, 0);
  EXPECT_FALSE(rdd_owner_empty(&o));
  EXPECT_EQ(o.port, 4000);
  // The current time is passed in, so no waiting is needed: 100 plus the lease of 30 gives expiry
  // 130.
  start_lease_timer(r.rdd, &o, 100);
  EXPECT_EQ(o.expiry, 130);
  EXPECT_EQ(r.rdd->pendingExpirations, 1);
  // Another service is refused; the same owner asking again resets the timer.
  allocate_device(r.rdd, lock, &o, &b, 4000, 8, 30, 2, 0);
  // The uid is still 7, so the request from b with uid 8 did not replace the owner.
  EXPECT_EQ(o.uid, 7);
  allocate_device(r.rdd, lock, &o, &a, 4000, 7, 30, 2, 0);
  // Bit 0 of flags and the pending count drop together when the owner renews, so no expiry is
  // pending until start_lease_timer runs again.
  EXPECT_EQ(o.flags & 1, 0);
  EXPECT_EQ(r.rdd->pendingExpirations, 0);
  // Announced with its address, uid and lease; an empty owner alone.
  KivString* s = kivRDDAppendOwner(kivStringNew(""), o);
  EXPECT_STREQ(kivStringGetStr(s), " owner=10.0.0.5:4000 uid=7 lease=30");
  kivStringDelete(s);
  clear_owner(r.rdd, &o);
  s = kivRDDAppendOwner(kivStringNew(""), o);
  EXPECT_STREQ(kivStringGetStr(s), " owner");
  kivStringDelete(s);
  kivMutexDelete(lock);
}

TEST(RddLines, DeviceUnitAndDetachLines) {
  LineRdd r;
  r.rdd->termId = strdup("MD5.abc");
  rdd_owner o{};
  // With uid and lease at -1 and no address, the owner is announced as a bare word, hence the
  // check by count below.
  o.uid = -1;
  o.lease = -1;
  KivString* s = kivRDDGetBasicDeviceCmd(r.rdd, "ser", "3", 1, "zmt", &o);
  const auto k = keys_of(kivStringGetStr(s));
  kivStringDelete(s);
  EXPECT_EQ(k.at("__word__"), "device");
  EXPECT_EQ(k.at("term"), "MD5.abc");
  EXPECT_EQ(k.at("bus"), "ser");
  EXPECT_EQ(k.at("addr"), "3");
  EXPECT_EQ(k.at("nunits"), "1");
  EXPECT_EQ(k.at("termip"), "127.0.0.1:7777");
  EXPECT_EQ(k.at("callme"), "zmt");
  EXPECT_EQ(k.count("owner"), 1u);
  EXPECT_EQ(k.at("fda"), "no");
  EXPECT_FALSE(k.at("t").empty());
  s = kivRDDGetBasicUnitCmd(r.rdd, "ser", "3", 0, &o);
  EXPECT_EQ(keys_of(kivStringGetStr(s)).at("unitid"), "0");
  kivStringDelete(s);
  s = kivRDDGetBasicDetachCmd(r.rdd, "clipboard", "1");
  // The detach line has no time stamp, so it can be compared whole.
  EXPECT_STREQ(kivStringGetStr(s), "detach term=MD5.abc bus=clipboard addr=1");
  kivStringDelete(s);
}

TEST(RddLines, Base64WithSignsAndNoPadding) {
  char out[64];
  const uint8_t bytes[] = {0xFF, 0x00, 0x10};
  EXPECT_EQ(cv8toB64(out, sizeof out, bytes, 1), 4);
  // A plus opens the run and a minus closes it. 0xFF splits into 111111 and 11 padded to 110000,
  // that is 63 and 48, or "/" and "w". The four characters do not fit in 3, which gives -1, and
  // empty input writes no signs at all.
  EXPECT_EQ(std::string(out, 4), "+/w-");
  EXPECT_EQ(cv8toB64(out, sizeof out, bytes, 3), 6);
  EXPECT_EQ(std::string(out, 6), "+/wAQ-");
  EXPECT_EQ(cv8toB64(out, 3, bytes, 1), -1);
  EXPECT_EQ(cv8toB64(out, sizeof out, bytes, 0), 0);
  const uint16_t units[] = {0x00FF};
  EXPECT_EQ(cv16toB64(out, sizeof out, units, 1, 1), 5);
  // The unit 0x00FF is encoded low byte first, as FF 00, which gives "/wA".
  EXPECT_EQ(std::string(out, 5), "+/wA-");
}

TEST(RddLines, ClipboardChannelsAndTheirAnnouncements) {
  LineRdd r;
  r.rdd->termId = strdup("MD5.x");
  EXPECT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 0);
  EXPECT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 1);
  EXPECT_EQ(kivRDDKIRUCreateChannel(r.rdd, 32), 1);
  auto lines = r.sent();
  // Only the first create succeeds, and it sends a device line and a unit line. The duplicate and
  // the out-of-range channel 32 return 1 and send nothing.
  ASSERT_EQ(lines.size(), 2u);
  auto dev = keys_of(lines[0]);
  EXPECT_EQ(dev.at("bus"), "clipboard");
  EXPECT_EQ(dev.at("rddver"), "2");
  EXPECT_EQ(keys_of(lines[1]).at("__word__"), "unit");
  // No stream: the front end's data is refused, as is data too long for
  // the 16-bit length.
  std::string big(70000, 'x');
  EXPECT_EQ(kivRDDWriteKIRUChannel(r.rdd, 1, 3, "abc"), -1);
  EXPECT_EQ(kivRDDWriteKIRUChannel(r.rdd, 1, int(big.size()), big.data()), -1);
  EXPECT_EQ(kivRDDWriteKIRUChannel(r.rdd, 40, 3, "abc"), -1);
  // A version-1 allocation to an owner without a stream leaves the channel
  // free and announces it again.
  EXPECT_EQ(r.handle("allocate bus=clipboard addr=1 owner=10.0.0.5:4000 lease=none"), 1);
  lines = r.sent();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(keys_of(lines[0]).count("owner"), 1u);
  EXPECT_EQ(keys_of(lines[0]).at("owner"), "");
  // Removing sends a detach line.
  EXPECT_EQ(kivRDDRemoveKIRUChannel(r.rdd, 1), 0);
  EXPECT_EQ(kivRDDRemoveKIRUChannel(r.rdd, 1), 1);
  lines = r.sent();
  // The second removal finds no channel, returns 1 and sends nothing, so exactly one line is left.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keys_of(lines[0]).at("__word__"), "detach");
}

TEST(RddLines, SerialWithoutPortsAnnouncesNothing) {
  LineRdd r;
  kivRDDSerInitDevices(r.rdd);
  kivRDDSerSend(r.rdd);
  EXPECT_TRUE(r.sent().empty());
  // An allocation for a serial device that does not exist is still a well-formed line, so it
  // answers 1 and keeps the connection.
  EXPECT_EQ(r.handle("allocate bus=ser addr=0 owner=127.0.0.1:4000 lease=none"), 1);
  EXPECT_FALSE(r.closed());
}

}  // namespace
