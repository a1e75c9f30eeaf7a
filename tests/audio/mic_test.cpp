// Microphone requests, replies and upstream datagrams, without a sound
// server: the record stream cannot open, so the granted microphone sends
// silence every 5 ms from port 5498 until the grant ends.
//
// The silence timer runs on the timer thread, at its own pace: a test never
// counts on it having sent, or not yet sent, within some time. It waits for
// what it needs (bounded only against a hang) and, where the order of a
// timer tick and a request decides the outcome, holds the timer thread so
// that only the order it names can happen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/packet.h"

namespace {

int udp_loopback(sockaddr_storage* addr) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof *addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len);
  return fd;
}

int port_of(const sockaddr_storage& s) { return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port); }

// Datagrams on fd for ms, or until 50 ms pass without one (payload after
// the 16-byte header when strip).
std::vector<std::vector<uint8_t>> receive(int fd, int ms, bool strip, int* srcPort = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int wait = ms;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, std::min<int>(wait, int(left.count()))) != 1) return out;
    uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return out;
    if (srcPort) *srcPort = port_of(from);
    if (strip && n >= 16) out.emplace_back(buf + 16, buf + n);
    if (!strip) out.emplace_back(buf, buf + n);
    wait = std::min(wait, 50);
  }
}

// A bound on waiting for something the library owes: only a hang (or a
// fault that never sends) takes this long.
constexpr int kPatienceMs = 10000;

// The first n datagrams on fd, whole, as soon as they have come (fewer
// only when they did not come within kPatienceMs).
std::vector<std::vector<uint8_t>> first_datagrams(int fd, size_t n, int* srcPort = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) break;
    uint8_t buf[2048];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got <= 0) break;
    if (srcPort) *srcPort = port_of(from);
    out.emplace_back(buf, buf + got);
  }
  return out;
}

// Holds the timer thread, which runs the silence timer, in a callback of
// its own from construction until release (or destruction): meanwhile no
// silent block is sent, so only the test's own calls can notice that a
// grant's time has run out.
class TimerHold {
 public:
  TimerHold() : state_(std::make_shared<State>()) {
    kivTimeoutAdd(0, park, new std::shared_ptr<State>(state_));
    std::unique_lock<std::mutex> l(state_->m);
    held_ = state_->cv.wait_for(l, std::chrono::milliseconds(kPatienceMs), [&] { return state_->parked; });
  }
  ~TimerHold() { release(); }
  TimerHold(const TimerHold&) = delete;
  TimerHold& operator=(const TimerHold&) = delete;
  bool held() const { return held_; }
  void release() {
    std::lock_guard<std::mutex> l(state_->m);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool parked = false, released = false;
  };
  static int park(void* data) {
    std::unique_ptr<std::shared_ptr<State>> ref(static_cast<std::shared_ptr<State>*>(data));
    State& s = **ref;
    std::unique_lock<std::mutex> l(s.m);
    s.parked = true;
    s.cv.notify_all();
    s.cv.wait(l, [&] { return s.released; });
    return 0;
  }
  std::shared_ptr<State> state_;
  bool held_ = false;
};

// Ports of the 0xC9 replies among upstream payloads.
std::vector<int> replies(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<int> ports;
  for (auto& p : payloads)
    if (p.size() >= 8 && p[0] == 0xC9) ports.push_back(zel::load_be16(p.data() + 4));
  return ports;
}

class Mic : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    kivThreadInit();
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    audio = kivClientGetAudio(ctx);
    net = kivClientGetNet(ctx);
    kivAudioEnableRecord(audio, 1);
    kivAudioSetMtu(audio, 1500);
    sockaddr_storage tx{};
    kivNetSetFd(net, udp_loopback(&tx));
    srv[0] = udp_loopback(&srvAddr[0]);
    srv[1] = udp_loopback(&srvAddr[1]);
    micFd = udp_loopback(&micAddr);
    for (auto& a : srvAddr) ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&a)), 0);
    // The second is a peer the session named ("callme"): both are entitled.
    ASSERT_EQ(kivNetNamePeer(net, reinterpret_cast<sockaddr*>(&srvAddr[1])), 0);
    conn[0] = kivNetConnFind(&srvAddr[0], net);
    conn[1] = kivNetConnFind(&srvAddr[1], net);
    ASSERT_TRUE(conn[0] && conn[1]);
    receive(srv[0], 100, true);
    receive(srv[1], 100, true);
  }
  void TearDown() override {
    kivAudioStopThread(audio);
    kivCtxDelete(ctx);
    keyset = 0;
    cryptEnable = 0;
    for (int fd : srv) close(fd);
    close(micFd);
  }
  // N_REQ_AUDIO with bytes 4-11 in host order; the address names a third
  // host that must not be followed.
  void request(int which, int rateCode, int channels, int port, bool stop = false, int byte19 = 0, int mono = 0) {
    request_from(conn[which], rateCode, channels, port, stop, byte19, mono);
  }
  void request_from(KivNetConn* from, int rateCode, int channels, int port, bool stop = false, int byte19 = 0, int mono = 0) {
    uint8_t h[20] = {};
    const uint32_t w0 = 0xB2u << 24 | 9;
    std::memcpy(h, &w0, 4);
    const uint16_t w4 = uint16_t(rateCode << 6), w6 = stop ? 0xFFFF : 0, w8 = uint16_t(mono << 12),
                   w10 = uint16_t((channels - 1) << 12);
    std::memcpy(h + 4, &w4, 2);
    std::memcpy(h + 6, &w6, 2);
    std::memcpy(h + 8, &w8, 2);
    std::memcpy(h + 10, &w10, 2);
    const uint8_t third[4] = {192, 0, 2, 7};
    std::memcpy(h + 12, third, 4);
    zel::store_be16(h + 16, uint16_t(port));
    h[19] = uint8_t(byte19);
    kivAudioReq(ctx, from, h, h + 12);
  }
  KivNetConn* holder() {
    zel::KivLock lock(audio->recMutex);
    return audio->mix->mic.conn;
  }
  // The holder's renewal deadline becomes now + seconds (passed when
  // seconds is negative).
  void move_deadline(int seconds) {
    zel::KivLock lock(audio->recMutex);
    kivTimeFuture(0, &audio->mix->mic.deadline);
    audio->mix->mic.deadline.seconds += uint32_t(seconds);
  }
  KivCtx* ctx = nullptr;
  KivAudio* audio = nullptr;
  KivNet* net = nullptr;
  int srv[2] = {-1, -1};
  sockaddr_storage srvAddr[2]{};
  KivNetConn* conn[2] = {};
  int micFd = -1;
  sockaddr_storage micAddr{};
};

TEST_F(Mic, RefusedRequestsAnswerPortZeroAndStartNothing) {
  const int port = port_of(micAddr);
  struct Case {
    const char* what;
    int rateCode, port, byte19;
    bool stop;
  };
  const Case cases[] = {
      {"port 0", 10, 0, 0, false},     {"byte 19 set", 10, port, 1, false}, {"stop", 10, port, 0, true},
      {"rate code 20", 20, port, 0, false}, {"rate code 63", 63, port, 0, false},
  };
  for (const Case& c : cases) {
    request(0, c.rateCode, 1, c.port, c.stop, c.byte19);
    EXPECT_EQ(replies(receive(srv[0], 300, true)), std::vector<int>{0}) << c.what;
    EXPECT_EQ(audio->recThread, nullptr) << c.what;
    EXPECT_TRUE(receive(micFd, 50, false).empty()) << c.what;
  }
  kivAudioEnableRecord(audio, 0);
  request(0, 10, 1, port);
  EXPECT_EQ(replies(receive(srv[0], 300, true)), std::vector<int>{0});
}

TEST_F(Mic, GrantSendsSilenceToTheAskingConnectionUntilItEnds) {
  const int port = port_of(micAddr);
  {
    // The grant's time is put far ahead before a silent block can look at
    // it: a test slowed down for 10 s does not see the grant end.
    TimerHold hold;
    ASSERT_TRUE(hold.held());
    request(0, 10, 1, port);  // 8,000 Hz mono
    move_deadline(60);
  }
  EXPECT_EQ(replies(receive(srv[0], 500, true)), std::vector<int>{5498});
  int src = 0;
  auto got = first_datagrams(micFd, 5, &src);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(src, 5498);
  for (auto& d : got) {
    ASSERT_EQ(d.size(), 128u);  // 48 bytes of heads, 40 mono frames
    EXPECT_EQ(d[16], 0xAC);
    EXPECT_EQ(d[36], 0xB1);
    EXPECT_EQ(zel::load_be16(d.data() + 40) >> 6 & 0x3F, 10);
    EXPECT_EQ(zel::load_be16(d.data() + 44) & 0xFFF, 40);
    EXPECT_EQ(zel::load_be16(d.data() + 46) >> 12, 0);  // one channel
    EXPECT_EQ(zel::load_be16(d.data() + 8), (1 * 8000 * 16 + 65535) >> 12);
  }
  const uint32_t s0 = zel::load_be32(got[0].data() + 16) & 0xFFFFFF;
  const uint32_t s1 = zel::load_be32(got[1].data() + 16) & 0xFFFFFF;
  EXPECT_EQ(s1, s0 + 2);
  EXPECT_EQ(zel::load_be32(got[0].data() + 36) & 0xFFFFFF, s0 + 1);

  // The second connection is refused while the first holds the grant.
  request(1, 10, 1, port);
  EXPECT_EQ(replies(receive(srv[1], 300, true)), std::vector<int>{0});
  EXPECT_EQ(holder(), conn[0]);
  // Once the holder's time has run out, the next request of the second
  // connection stops the holder first and is still refused. The timer
  // thread is held meanwhile, so that no silent block notices the end
  // before the request does (that order is SilenceGrantExpiresAfterItsTime's).
  {
    TimerHold hold;
    ASSERT_TRUE(hold.held());
    move_deadline(-1);
    request(1, 10, 1, port);
    EXPECT_EQ(replies(receive(srv[1], 300, true)), std::vector<int>{0});
    EXPECT_EQ(replies(receive(srv[0], 300, true)), std::vector<int>{0}) << "the holder was not told of the stop";
    EXPECT_EQ(holder(), nullptr);
    receive(micFd, 100, false);  // what was sent before the stop
  }
  EXPECT_TRUE(receive(micFd, 200, false).empty()) << "silence still sent after the stop";
  // ... and the one after is granted.
  request(1, 13, 2, port);
  EXPECT_EQ(replies(receive(srv[1], 500, true)), std::vector<int>{5498});
  got = first_datagrams(micFd, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(zel::load_be16(got[0].data() + 46) >> 12, 1);  // two channels
}

// The silent blocks notice the end of the holder's time by themselves: the
// holder gets a port-0 reply and no more datagrams follow; the microphone is
// then free, so the second connection's next request is granted.
TEST_F(Mic, SilenceGrantExpiresAfterItsTime) {
  const int port = port_of(micAddr);
  request(0, 10, 1, port);
  EXPECT_EQ(replies(receive(srv[0], 500, true)), std::vector<int>{5498});
  ASSERT_EQ(first_datagrams(micFd, 1).size(), 1u);
  move_deadline(-1);
  EXPECT_EQ(replies(receive(srv[0], kPatienceMs, true)), std::vector<int>{0});
  // The stop is made before the reply leaves: what came before it is all
  // there is.
  receive(micFd, 100, false);
  EXPECT_TRUE(receive(micFd, 200, false).empty());
  EXPECT_EQ(holder(), nullptr);

  request(1, 10, 1, port);
  EXPECT_EQ(replies(receive(srv[1], 500, true)), std::vector<int>{5498});
  EXPECT_EQ(holder(), conn[1]);
  EXPECT_EQ(first_datagrams(micFd, 1).size(), 1u);
  EXPECT_TRUE(replies(receive(srv[0], 100, true)).empty());
}

TEST_F(Mic, CommandSequenceWrapsToOneWithTheNextEpoch) {
  request(0, 0, 2, port_of(micAddr));
  kivAudioStopThread(audio);  // the grant is gone; send by hand
  receive(micFd, 100, false);
  KivAudioIn s = audio->in;
  s.active = 1;
  s.channels = 2;
  s.outRate = 48000;
  s.rateCode = 0;
  s.dest = srvAddr[0];
  s.port = port_of(micAddr);
  s.cmdSeq = 0xFFFFFF;
  s.epoch = 4;
  s.pend = nullptr;
  std::vector<int16_t> frames(480, -32768);
  zel::KivLock lock(audio->recMutex);
  EXPECT_EQ(kivAudioSendPak(audio, &s, frames.data(), 240), 48 + 960);
  EXPECT_EQ(s.cmdSeq, 1u);
  EXPECT_EQ(s.epoch, 5u);
  auto got = receive(micFd, 300, false);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(zel::load_be32(got[0].data() + 16), 0xACFFFFFFu);
  EXPECT_EQ(zel::load_be32(got[0].data() + 36), 0xB1000000u);
  EXPECT_EQ(zel::load_be32(got[0].data() + 28), 4u);
  EXPECT_EQ(int16_t(zel::load_be16(got[0].data() + 48)), -32767);
}

// Another port of the server's address (a record the session did not set
// up or name): its request gets no grant, no reply, and leaves the holder's
// grant alone. Once the circuit is enciphered, the session's own connection
// must have enciphered before it is answered.
TEST_F(Mic, OnlyEntitledConnectionsAreAnswered) {
  const int port = port_of(micAddr);
  sockaddr_storage otherAddr{};
  const int other = udp_loopback(&otherAddr);
  KivNetConn* stranger = kivNetConnFind(&otherAddr, net);
  ASSERT_NE(stranger, nullptr);
  ASSERT_FALSE(stranger->entitled);
  receive(other, 100, true);
  request_from(stranger, 10, 1, port);
  EXPECT_TRUE(receive(other, 300, true).empty());
  EXPECT_EQ(audio->recThread, nullptr);
  EXPECT_TRUE(receive(micFd, 100, false).empty());

  {
    TimerHold hold;  // the grant's time far ahead before a block is sent
    ASSERT_TRUE(hold.held());
    request(0, 10, 1, port);
    move_deadline(60);
  }
  EXPECT_EQ(replies(receive(srv[0], 500, true)), std::vector<int>{5498});
  request_from(stranger, 10, 1, port, true);  // "stop", from the stranger
  EXPECT_TRUE(receive(other, 200, true).empty());
  EXPECT_TRUE(replies(receive(srv[0], 200, true)).empty());
  EXPECT_EQ(holder(), conn[0]);
  EXPECT_EQ(first_datagrams(micFd, 1).size(), 1u);
  request(0, 10, 1, port, true);
  const auto ended = replies(receive(srv[0], 300, true));
  EXPECT_NE(std::find(ended.begin(), ended.end(), 0), ended.end());

  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i);
  keyset = 1;
  cryptEnable = 3;
  ASSERT_FALSE(conn[1]->cipherSeen);
  request(1, 10, 1, port);
  EXPECT_TRUE(receive(srv[1], 300, true).empty());
  {
    zel::KivLock lock(audio->recMutex);
    EXPECT_EQ(audio->mix->mic.conn, nullptr);
  }
  close(other);
}

// The upstream destination follows the holder's address and port; a new
// port restarts the counters, a new address alone does not.
TEST_F(Mic, DestinationFollowsTheHoldersAddress) {
  auto v4 = [](uint32_t host, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(host);
    a.sin_port = htons(uint16_t(port));
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
  };
  struct Case {
    const char* what;
    uint32_t destHost;
    int destPort;
    bool restarts;
  };
  const Case cases[] = {
      {"another address", 0x7F000002, 4000, false},
      {"same address", 0x7F000001, 4000, false},
      {"same address, another port", 0x7F000001, 4001, true},
  };
  for (const Case& c : cases) {
    zel::KivLock lock(audio->recMutex);
    KivAudioMic& mic = audio->mix->mic;
    mic.family = AF_INET;
    mic.addr = v4(0x7F000001, 0);
    mic.port = 4000;
    mic.frames = 240;
    KivAudioIn s{};
    s.dest = v4(c.destHost, 0);
    s.family = AF_INET;
    s.port = c.destPort;
    s.packetCounter = 7;
    kivAudioInSetup(audio, nullptr, net, &s);
    EXPECT_EQ(kivNetCompareIPAddresses(&s.dest, &mic.addr), 1) << c.what;
    EXPECT_EQ(s.port, 4000) << c.what;
    EXPECT_EQ(s.packetCounter, c.restarts ? 0 : 7) << c.what;
    std::memset(&mic, 0, sizeof mic);
  }
}

}  // namespace
