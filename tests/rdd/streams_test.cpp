// Service streams over loopback TCP: the device-packet reader, the writer,
// clipboard and serial traffic with their answers, heartbeats, silence,
// strangers to ownership, a peer that stops reading, and prompt stops.
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>

#include "rdd/rdd_fixture.h"

using namespace zeltest;

namespace {

// A stream whose far end (the service) the test holds.
struct StreamRdd : RddCtx {
  TcpPair pair;
  commstr* stream = nullptr;
  rdd_addr peer = addr4("127.0.0.1");
  int port = 0;
  StreamRdd() {
    port = ntohs(pair.serverAddr.sin_port);
    stream = connect_service(rdd, pair.client, reinterpret_cast<sockaddr*>(&pair.serverAddr));
  }
  ~StreamRdd() { kivRDDStop(rdd); }
  void handle(const std::string& line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    processMessage(rdd, buf.data());
  }
  std::string owner() { return "127.0.0.1:" + std::to_string(port); }
};

struct ReaderCase {
  const char* name;
  std::string bytes;
  int result;
  int payloadLen;
};

TEST(RddStreams, PacketReaderFramesEveryCommand) {
  const std::vector<ReaderCase> cases = {
      {"bad magic", packet(0x4003, 0, 1, "", 0, 0, -1, 0x1234), 3, 0},
      {"length below the header", packet(0x0034, 0, 0, "", 0, 0, 8), 3, 0},
      {"clipboard data and trailing bytes", packet(0x4003, 5, 1, "hello...", 0, 0, 16 + 8), 0, 5},
      {"clipboard value past the packet", packet(0x4003, 9, 1, "abc"), 14, 0},
      {"smart-card heartbeat class", packet(0x8001, 0, 0), 0, 0},
      {"serial value longer than the data", packet(0x1004, 64, 0, "ab"), 0, 2},
      {"unknown command", packet(0x7777, 0, 0), 11, 0},
      {"heartbeat", packet(0x0034, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sp[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
    // The next packet follows, so misframing shows.
    send_all(sp[1], c.bytes + packet(0x0034, 0, 0));
    rdd_pkt* p = rdd_pkt_new();
    EXPECT_EQ(get_command(sp[0], p), c.result);
    if (c.result == 0) {
      EXPECT_EQ(p->payload_len, c.payloadLen);
      rdd_pkt* next = rdd_pkt_new();
      EXPECT_EQ(get_command(sp[0], next), 0);
      EXPECT_EQ(next->hdr->cmd, 0x34);
      rdd_pkt_free(next);
    }
    rdd_pkt_free(p);
    close(sp[0]);
    close(sp[1]);
  }
}

TEST(RddStreams, ReaderWaitsForHeadersAndPayloadsSentInPieces) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  const std::string bytes = packet(0x4003, 6, 2, "abcdef");
  std::thread writer([&] {
    for (char c : bytes) {
      send(sp[1], &c, 1, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  rdd_pkt* p = rdd_pkt_new();
  EXPECT_EQ(get_command(sp[0], p), 0);
  writer.join();
  EXPECT_EQ(p->hdr->addr, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p->payload), size_t(p->payload_len)), "abcdef");
  rdd_pkt_free(p);
  close(sp[0]);
  close(sp[1]);
}

TEST(RddStreams, WriterSendsLongPayloadsWhole) {
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7);
  const std::string head(16, 'h');
  rdd_iov seg[2] = {{head.data(), 16}, {data.data(), 3000}};
  std::string got;
  std::thread reader([&] {
    char b[4096];
    while (got.size() < 3016) {
      ssize_t n = recv(sp[1], b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, size_t(n));
    }
  });
  EXPECT_GT(mywritev(sp[0], seg, 2, 1400), 0);
  reader.join();
  EXPECT_EQ(got, head + data);
  close(sp[0]);
  close(sp[1]);
}

TEST(RddStreams, ClipboardDataFlowsBothWaysWithTheRightAnswers) {
  StreamRdd r;
  ASSERT_NE(r.stream, nullptr);
  ASSERT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 0);
  r.handle("allocate bus=clipboard addr=1 owner=" + r.owner() + " lease=none");
  ASSERT_FALSE(rdd_owner_empty(&r.rdd->kiru->channels[1].owner));

  // Server to client: an event for the front end, no answer.
  send_all(r.pair.server, packet(0x4003, 10, 1, "0123456789"));
  kivRDDKIRUUpdateLock(r.rdd);
  KivRDDKIRUEvent* e = kivRDDKIRUGetEventTimed(r.rdd, 5000);
  kivRDDKIRUUpdateUnlock(r.rdd);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(kivRDDKIRUEventGetType(e), 1);
  EXPECT_EQ(kivRDDKIRUEventGetSize(e), 10);
  EXPECT_EQ(std::string(static_cast<char*>(kivRDDKIRUEventGetData(e)), 10), "0123456789");
  kivRDDKIRUEventDelete(e);

  // Client to server.
  EXPECT_EQ(kivRDDWriteKIRUChannel(r.rdd, 1, 5, "hello"), 5);
  RawPacket p;
  ASSERT_TRUE(read_packet(r.pair.server, p));
  EXPECT_EQ(p.cmd, 0x4004);
  EXPECT_EQ(p.val, 5);
  EXPECT_EQ(p.addr, 1);
  EXPECT_EQ(p.len, 21);
  EXPECT_EQ(p.payload, "hello");

  // Answers: control done, data towards the client refused, a channel that
  // does not exist.
  struct Case {
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {packet(0x4002, 2, 1, "ab", 3), 0},
      {packet(0x4004, 2, 1, "ab"), -0xF0010},
      {packet(0x4003, 2, 40, "ab"), -0xF0010},
  };
  for (const auto& c : cases) {
    send_all(r.pair.server, c.bytes);
    ASSERT_TRUE(read_packet(r.pair.server, p));
    EXPECT_EQ(p.status, c.status) << std::hex << p.cmd;
  }
  // The server's deallocation frees the channel and announces it.
  send_all(r.pair.server, packet(0x4001, 0, 1));
  EXPECT_TRUE(eventually([&] {
    zel::KivLock lock(r.rdd->devicesLock);
    return rdd_owner_empty(&r.rdd->kiru->channels[1].owner) != 0;
  }));
}

TEST(RddStreams, ClipboardEventsBeyondTheCapDropTheOldest) {
  StreamRdd r;
  ASSERT_NE(r.stream, nullptr);
  ASSERT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 0);
  r.handle("allocate bus=clipboard addr=1 owner=" + r.owner() + " lease=none");
  // A front end that pulls nothing while the service sends more events than
  // the queue keeps.
  const int extra = 10, total = KIV_KIRU_MAX_EVENTS + extra;
  for (int i = 0; i < total; i++) {
    char text[8];
    std::snprintf(text, sizeof text, "%04d", i);
    send_all(r.pair.server, packet(0x4003, 4, 1, text));
  }
  // A control packet's answer comes after every earlier packet was handled.
  send_all(r.pair.server, packet(0x4002, 0, 1, "", 3));
  RawPacket p;
  ASSERT_TRUE(read_packet(r.pair.server, p, 30000));
  EXPECT_EQ(p.cmd, 0x4002);
  std::vector<std::string> got;
  kivRDDKIRUUpdateLock(r.rdd);
  while (KivRDDKIRUEvent* e = kivRDDKIRUGetEventTimed(r.rdd, 0)) {
    got.emplace_back(static_cast<char*>(kivRDDKIRUEventGetData(e)), size_t(kivRDDKIRUEventGetSize(e)));
    kivRDDKIRUEventDelete(e);
  }
  kivRDDKIRUUpdateUnlock(r.rdd);
  ASSERT_EQ(got.size(), size_t(KIV_KIRU_MAX_EVENTS));
  EXPECT_EQ(got.front(), "0010") << "the oldest events went first";
  EXPECT_EQ(got.back(), "0073");
}

TEST(RddStreams, AStreamThatIsNotTheOwnerChangesNothing) {
  StreamRdd r;
  TcpPair other;
  commstr* s2 = connect_service(r.rdd, other.client, reinterpret_cast<sockaddr*>(&other.serverAddr));
  ASSERT_NE(s2, nullptr);
  ASSERT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 0);
  r.handle("allocate bus=clipboard addr=1 owner=" + r.owner() + " lease=none");
  send_all(other.server, packet(0x4003, 3, 1, "xyz"));
  RawPacket p;
  ASSERT_TRUE(read_packet(other.server, p));
  EXPECT_EQ(p.status, -0xF0004);
  kivRDDKIRUUpdateLock(r.rdd);
  EXPECT_EQ(kivRDDKIRUGetEventTimed(r.rdd, 100), nullptr);
  kivRDDKIRUUpdateUnlock(r.rdd);
  // A second stream from the same peer address and port is refused.
  TcpPair again;
  int dupfd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect_service(r.rdd, dupfd, reinterpret_cast<sockaddr*>(&r.pair.serverAddr)), nullptr);
}

TEST(RddStreams, HeartbeatsWhenIdleAndCloseWhenSilent) {
  StreamRdd r;
  ASSERT_NE(r.stream, nullptr);
  rdd_timer_services(r.rdd, rdd_now() + 20);
  uint8_t beat[16];
  ASSERT_TRUE(read_exact(r.pair.server, beat, 16, 5000));
  const uint8_t want[16] = {0x4B, 0x57, 0x00, 0x10, 0x00, 0x34};
  EXPECT_EQ(std::memcmp(beat, want, 16), 0);
  // Silent for more than 80 s: closed, and gone from the lookups.
  rdd_timer_services(r.rdd, rdd_now() + 81);
  char b;
  pollfd pf{r.pair.server, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  EXPECT_EQ(recv(r.pair.server, &b, 1, 0), 0);
  EXPECT_EQ(kivRDDGetService(r.rdd, &r.peer, r.port), nullptr);
  EXPECT_TRUE(eventually([&] {
    zel::KivLock lock(r.rdd->servicesLock);
    return r.rdd->liveStreams == 0;
  }));
}

TEST(RddStreams, APeerThatStopsReadingStallsOnlyItselfAndStopIsPrompt) {
  StreamRdd r;
  int small = 4096;
  setsockopt(r.pair.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(r.pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 0);
  ASSERT_EQ(kivRDDKIRUCreateChannel(r.rdd, 2), 0);
  r.handle("allocate bus=clipboard addr=1 owner=" + r.owner() + " lease=none");
  // A second service that keeps reading.
  TcpPair other;
  ASSERT_NE(connect_service(r.rdd, other.client, reinterpret_cast<sockaddr*>(&other.serverAddr)), nullptr);
  r.handle("allocate bus=clipboard addr=2 owner=127.0.0.1:" + std::to_string(ntohs(other.serverAddr.sin_port)) +
           " lease=none");
  // The first service reads nothing: its writes give up in bounded time.
  std::string chunk(60000, 'z');
  int refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 400 && !refused; i++)
    if (kivRDDWriteKIRUChannel(r.rdd, 1, int(chunk.size()), chunk.data()) < 0) refused++;
  EXPECT_EQ(refused, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The other service is still served at once.
  send_all(other.server, packet(0x4002, 0, 2));
  RawPacket p;
  ASSERT_TRUE(read_packet(other.server, p, 3000));
  EXPECT_EQ(p.status, 0);
  const auto stopStart = std::chrono::steady_clock::now();
  kivRDDStop(r.rdd);
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, std::chrono::seconds(3));
}

TEST(RddStreams, SerialPortThroughAPseudoTerminal) {
  PtyLayer layer;
  StreamRdd r;
  kivRDDSerInitDevices(r.rdd);
  ASSERT_TRUE(r.rdd->ser->serDevices[0].available);
  r.handle("allocate bus=ser addr=0 owner=" + r.owner() + " lease=none");
  ASSERT_FALSE(rdd_owner_empty(&r.rdd->ser->serDevices[0].owner));
  EXPECT_EQ(layer.port.running.load(), 1);

  // OUT: the bytes reach the wire; the answer carries what was written.
  send_all(r.pair.server, packet(0x1003, 5, 0, "hello"));
  char wire[16] = {};
  ASSERT_TRUE(read_exact(layer.port.master, wire, 5, 5000));
  EXPECT_EQ(std::string(wire, 5), "hello");
  RawPacket p;
  ASSERT_TRUE(read_packet(r.pair.server, p));
  EXPECT_EQ(p.cmd, 0x1003);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.payload, "hello");

  // IN: bytes from the wire come back in the packet's buffer, never more
  // than it asked for.
  send_all(r.pair.server, packet(0x1004, 4, 0));
  ASSERT_EQ(write(layer.port.master, "world", 5), 5);
  ASSERT_TRUE(read_packet(r.pair.server, p));
  EXPECT_EQ(p.cmd, 0x1004);
  EXPECT_EQ(p.val, 4);
  EXPECT_EQ(p.payload, "worl");
  send_all(r.pair.server, packet(0x1004, 8, 0));
  ASSERT_TRUE(read_packet(r.pair.server, p));
  EXPECT_EQ(p.payload, "d");  // the rest of "world" was waiting
  // A second IN while one is pending is refused at once.
  send_all(r.pair.server, packet(0x1004, 8, 0) + packet(0x1004, 8, 0));
  ASSERT_TRUE(read_packet(r.pair.server, p, 2000));
  EXPECT_EQ(p.status, -0xF0010);
  ASSERT_EQ(write(layer.port.master, "!", 1), 1);
  ASSERT_TRUE(read_packet(r.pair.server, p));
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.payload, "!");

  // Control: speed codes checked against the table, modem lines into the
  // packet's own buffer.
  struct Case {
    uint16_t sub;
    int32_t value;
    uint16_t val;
    int status;
  };
  const std::vector<Case> cases = {
      {1, 13, 0, 0}, {1, 0, 0, 0}, {1, 23, 0, -0xF0010}, {1, -1, 0, -0xF0010}, {16, 0, 0, -0xF0005},
      {0, 0, 0, -0xF0005}, {10, 1, 0, 0}, {14, 0, 0, -0xF0010}, {14, 0, 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    send_all(r.pair.server, packet(0x1002, c.val, 0, std::string(c.val, '\0'), c.sub, c.value));
    ASSERT_TRUE(read_packet(r.pair.server, p));
    EXPECT_EQ(p.status, c.status);
    if (c.sub == 14 && c.status == 0) {
      EXPECT_EQ(p.payload, std::string("\0\0\x12\x34", 4));
    }
  }
  EXPECT_EQ(layer.port.speed.load(), 9600);
  EXPECT_EQ(layer.port.flushes.load(), 1);

  // Other ports and strangers.
  send_all(r.pair.server, packet(0x1003, 1, 5, "x"));
  ASSERT_TRUE(read_packet(r.pair.server, p));
  EXPECT_EQ(p.status, -0xF0010);

  // The owner's stream closing gives the port back and stops the device.
  close(r.pair.server);
  r.pair.server = -1;
  EXPECT_TRUE(eventually([&] { return layer.port.running.load() == 0; }));
  EXPECT_TRUE(eventually([&] {
    zel::KivLock lock(r.rdd->devicesLock);
    return rdd_owner_empty(&r.rdd->ser->serDevices[0].owner) != 0;
  }));
}

int threads_now() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// A TCP connection from src to the listener, or -1.
int dial(const char* src, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = loopback(0, src), to = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the library closed its end (a refused connection).
bool closed_by_peer(int fd) {
  char b;
  return recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

int streams_in_list(KivRDD* rdd) {
  zel::KivLock lock(rdd->servicesLock);
  int n = 0;
  for (commstr* s = rdd->services; s; s = s->next) n++;
  return n;
}

TEST(RddStreams, AFloodOfServiceConnectionsStaysBoundedAndANamedPeerIsStillServed) {
  RddCtx r;  // the session's server is 127.0.0.1
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  const uint16_t port = ntohs(a.sin_port);
  const int oldPort = zel::rdd_hooks().listenPort.exchange(port);
  const int before = threads_now();
  r.rdd->listenerThread = kivThreadCreate(listener, r.rdd);
  ASSERT_NE(r.rdd->listenerThread, nullptr);

  // Hundreds of connections from the server's host, and some from a host
  // that is neither the server nor a named peer; all held open.
  std::vector<int> server, stranger;
  ASSERT_TRUE(eventually([&] {
    int fd = dial("127.0.0.1", port);
    if (fd >= 0) server.push_back(fd);
    return fd >= 0;
  }));
  for (int i = 0; i < 300; i++) server.push_back(dial("127.0.0.1", port));
  for (int i = 0; i < 40; i++) stranger.push_back(dial("127.0.0.2", port));
  auto refused = [](const std::vector<int>& v) {
    return int(std::count_if(v.begin(), v.end(), [](int fd) { return fd < 0 || closed_by_peer(fd); }));
  };
  // Every connection is either a stream or refused.
  ASSERT_TRUE(eventually([&] {
    return refused(server) + refused(stranger) + streams_in_list(r.rdd) == int(server.size() + stranger.size());
  }, 60000));
  EXPECT_EQ(refused(stranger), int(stranger.size())) << "a host that is not the server nor a named peer";
  const int streams = streams_in_list(r.rdd);
  EXPECT_GT(streams, 0);
  EXPECT_LE(streams, 8) << "a handful of streams per host";
  EXPECT_LE(threads_now(), before + 1 + 2 * streams);

  // Connections that come and go leave no threads behind.
  for (int i = 0; i < 100; i++) {
    int fd = dial("127.0.0.1", port);
    if (fd >= 0) close(fd);
  }
  for (int& fd : server) {
    if (fd >= 0 && closed_by_peer(fd)) {
      close(fd);
      fd = -1;
    }
  }
  EXPECT_TRUE(eventually([&] { return threads_now() <= before + 1 + 2 * streams_in_list(r.rdd); }, 30000));

  // A host the device manager named still gets its stream and is served.
  zel::rdd_allow_peer(r.rdd, addr4("127.0.0.3"));
  int named = dial("127.0.0.3", port);
  ASSERT_GE(named, 0);
  sockaddr_in self{};
  len = sizeof self;
  getsockname(named, reinterpret_cast<sockaddr*>(&self), &len);
  const rdd_addr peer = addr4("127.0.0.3");
  const int peerPort = ntohs(self.sin_port);
  ASSERT_TRUE(eventually([&] { return kivRDDGetService(r.rdd, &peer, peerPort) != nullptr; }, 30000));
  ASSERT_EQ(kivRDDKIRUCreateChannel(r.rdd, 1), 0);
  std::string line = "allocate bus=clipboard addr=1 owner=127.0.0.3:" + std::to_string(peerPort) + " lease=none";
  processMessage(r.rdd, line.data());
  send_all(named, packet(0x4002, 0, 1, "", 3));
  RawPacket p;
  ASSERT_TRUE(read_packet(named, p, 30000));
  EXPECT_EQ(p.cmd, 0x4002);
  EXPECT_EQ(p.status, 0);
  // A stream the client opens itself (a callme) to the flooding host too.
  TcpPair callme;
  EXPECT_NE(connect_service(r.rdd, callme.client, reinterpret_cast<sockaddr*>(&callme.serverAddr)), nullptr);

  kivRDDStop(r.rdd);
  for (int fd : server)
    if (fd >= 0) close(fd);
  for (int fd : stranger)
    if (fd >= 0) close(fd);
  close(named);
  zel::rdd_hooks().listenPort = oldPort;
  // Every thread of the flood is joined. (Threads left ending by earlier
  // tests may end meanwhile too, so the count can fall below the start.)
  EXPECT_TRUE(eventually([&] { return threads_now() <= before; }, 30000))
      << threads_now() << " threads, " << before << " before";
}

}  // namespace
