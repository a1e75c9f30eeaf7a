// The render circuit across threads: upstream senders racing the render
// thread's key changes and the session's connection changes, the two circuit
// threads started and stopped again and again while datagrams arrive, and a
// new circuit that must not see the datagrams of the one before it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <poll.h>
#include <thread>
#include <vector>

#include "render_fixture.h"
#include "session/packet.h"

namespace {

using namespace zeltest;
using namespace std::chrono_literals;

class RenderThreads : public NetThreads {};

// Sets done and joins the threads when the test leaves, even on a failure.
struct Joiner {
  std::atomic<bool>& done;
  std::vector<std::thread>& threads;
  ~Joiner() {
    done = true;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// The payload every upstream sender of the race test writes: a marker word
// and a byte pattern that only the right keystream gives back.
constexpr int kUpLength = 64;
Bytes up_payload(uint32_t marker) {
  Bytes p(kUpLength);
  zel::store_be32(p.data(), marker);
  for (int k = 4; k < kUpLength; ++k) p[size_t(k)] = uint8_t(k * 3 + 1);
  return p;
}

TEST_F(RenderThreads, SendersRaceKeyChangesAndConnectionChanges) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 5 + 3);
  keyset = 1;
  cryptEnable = 3;
  int big = 8 << 20;
  setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  start();
  Encipherer first(1);
  send(datagram(1, first.payload(cat({fill(1, 0, 0, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  KivNetConn* conn = kivNetConnFind(&srvAddr, net);  // the existing record
  ASSERT_NE(conn, nullptr);

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  Joiner joiner{done, threads};
  // Front-end and audio-like senders: single writes and broadcasts.
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; !done; ++i) {
        const Bytes p = up_payload(uint32_t(t) << 24 | i);
        if (i % 4 == 3)
          kivNetBroadcast(ctx, p.data(), kUpLength);
        else
          kivNetWrite(net, conn, p.data(), kUpLength);
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // The session: peers named by "callme" come and go (same address, other
  // ports, so nothing is received from them).
  threads.emplace_back([&] {
    sockaddr_in a;
    std::memcpy(&a, &srvAddr, sizeof a);
    for (uint16_t k = 1; !done; ++k) {
      sockaddr_in other = a;
      other.sin_port = htons(uint16_t(40000 + k % 2000));
      sockaddr_storage s{};
      std::memcpy(&s, &other, sizeof other);
      KivNetConn* c = kivNetConnFind(&s, net);
      if (c && c != conn) {
        kivNetConnRemove(net, c);
        kivNetConnFree(c);
      }
      std::this_thread::sleep_for(200us);
    }
  });
  // What the server reads: every datagram must be whole and decipher with
  // the key its extension names.
  std::atomic<int> received{0}, bad{0};
  std::string firstBad;  // the reader's, read after it ended
  threads.emplace_back([&] {
    std::map<uint32_t, Arc4State> upKeys;
    Bytes d(2048);
    pollfd p{srv, POLLIN, 0};
    for (;;) {
      if (poll(&p, 1, 50) != 1) {
        if (done) break;
        continue;
      }
      const ssize_t n = recv(srv, d.data(), d.size(), 0);
      if (n <= 0) continue;
      const uint16_t flags = zel::load_be16(d.data() + 14);
      bool ok = (flags & 0x0F08) == 0x0908 && (flags & 0x0003) == 0x0003;
      const bool ext = flags & 0x0010;
      const int bodyLength = int(n) - 16 - (ext ? 8 : 0);
      if (ok && ext && (flags & 0x0040)) {
        const uint32_t id = zel::load_be32(d.data() + 20);
        auto it = upKeys.find(id);
        if (it == upKeys.end()) {
          unsigned char sub[36];
          gensubkey(sub, masterKey, 36, "session keys", id);
          it = upKeys.emplace(id, Arc4State{}).first;
          arc4_prepare_key(sub + 4, 16, &it->second);
        }
        ok = arc4dec(d.data() + 16, kUpLength, &it->second, int32_t(zel::load_be32(d.data() + 16))) == 0;
      }
      const uint8_t* body = d.data() + 16 + (ext ? 8 : 0);
      // The render thread's own upstream datagrams (bare status headers,
      // loss reports) are not the writers': their commands start with an
      // opcode of 0xC0 or more, the writers' with 0 to 2.
      if (ok && (bodyLength == 0 || body[0] >= 0xC0)) continue;
      ok = ok && bodyLength == kUpLength;
      for (int k = 4; ok && k < kUpLength; ++k) ok = body[k] == uint8_t(k * 3 + 1);
      ++received;
      if (!ok && bad++ == 0) {
        char text[96];
        std::snprintf(text, sizeof text, "%d bytes, flags %04x, first body bytes %02x %02x %02x %02x", int(n), flags,
                      body[0], body[1], body[2], body[3]);
        firstBad = text;
      }
    }
  });

  // The server: enciphered datagrams, with a new key id every 16.
  Encipherer server(1);
  for (uint16_t s = 2; s <= 400; ++s) {
    if (s % 16 == 0) server = Encipherer(s);
    send(datagram(s, server.payload(cat({fill(s, 1, 0, 0x00010000u | s), flush(s)})), 0x0950));
    std::this_thread::sleep_for(200us);
  }
  EXPECT_TRUE(wait_pixel(1, 0, 0x00010000u | 400, 10000));
  done = true;
  for (auto& th : threads) th.join();
  stop();
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(bad.load(), 0) << "first: " << firstBad;
}

TEST_F(RenderThreads, RepeatedStartAndStopWhileDatagramsArrive) {
  std::atomic<int> port{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  Joiner joiner{done, threads};
  threads.emplace_back([&] {
    for (uint16_t s = 1; !done; ++s) {
      sockaddr_in to;
      std::memcpy(&to, &clientAddr, sizeof to);
      to.sin_port = htons(uint16_t(port.load()));
      Bytes d = s % 7 == 0 ? Bytes{1, 2, 3} : datagram(s, fill(s, 0, 0, 0x00020000u | s));
      if (to.sin_port) sendto(srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(300us);
    }
  });
  close(clientFd);
  clientFd = -1;
  for (int cycle = 0; cycle < 12; ++cycle) {
    sockaddr_storage a{};
    const int fd = bound_socket(&a);
    ASSERT_GE(fd, 0);
    kivDisplaySetFrameBuffer(display, 32, 16, 0);
    zel::session_start_render_circuit(ctx, fd);
    sockaddr_in in;
    std::memcpy(&in, &a, sizeof in);
    port = ntohs(in.sin_port);
    // Datagrams flow: the cleared pixel gets drawn (10 s bound a hang).
    bool drawn = false;
    for (int waited = 0; waited < 10000 && !drawn; waited += 2) {
      drawn = (pixel(0, 0) & 0x00FF0000u) == 0x00020000u;
      if (!drawn) std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(drawn) << "cycle " << cycle;
    if (cycle % 3 == 1) std::this_thread::sleep_for(20ms);  // stop in the middle of a stream
    zel::session_stop_render(ctx);
    zel::session_stop_queue_thread(ctx);
    EXPECT_EQ(connections(), 0);
  }
  stopped = true;
}

// Datagrams queued for a render thread that was stopped belong to that
// circuit: the next circuit's render thread must not draw them.
TEST_F(RenderThreads, NewCircuitDropsTheDatagramsQueuedForTheOldOne) {
  start();
  send(datagram(1, fill(1, 0, 0, kRed)));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  zel::session_stop_render(ctx);  // the queue thread still receives
  send(datagram(2, fill(2, 1, 0, kWhite)));
  for (int waited = 0; waited < 10000 && kivQueueSize(net->packets) == 0; waited += 2)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(kivQueueSize(net->packets), 1);
  zel::session_stop_queue_thread(ctx);

  const int fd = bound_socket(&clientAddr);
  ASSERT_GE(fd, 0);
  kivDisplaySetFrameBuffer(display, 32, 16, 0);
  zel::session_start_render_circuit(ctx, fd);
  send(datagram(1, fill(1, 2, 0, kGreen)));
  ASSERT_TRUE(wait_pixel(2, 0, kGreen));
  EXPECT_NE(pixel(1, 0), kWhite);
}

}  // namespace
