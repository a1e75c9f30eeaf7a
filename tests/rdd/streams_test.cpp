// Service streams over loopback TCP: the device-packet reader, the writer,
// clipboard and serial traffic with their answers, heartbeats, silence,
// strangers to ownership, a peer that stops reading, and prompt stops.
#include <sys/socket.h>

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

}  // namespace
