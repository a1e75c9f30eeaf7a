// Connection records that other parts keep: the media player's reply
// connection (used by the status heartbeat on the timer thread) and the
// microphone's holder. A port of the server's address that falls quiet has
// its record reaped when new ports arrive; a record a part still uses must
// not be freed under it, and the microphone is only for the session's own
// connections. Run against the real render threads over loopback (and
// under AddressSanitizer, which catches a record used after it was freed).
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "crypto/arc4.h"
#include "base/intr.h"
#include "display/commands.h"
#include "media/test_decoder.h"
#include "media/video.h"
#include "media/vpfuncs.h"
#include "render_fixture.h"
#include "session/packet.h"

namespace {

using namespace zeltest;
using namespace std::chrono_literals;

// N_ENC_STREAM with a bare stream header (no payload) for instance sid.
Bytes enc_stream(uint32_t seq, uint32_t kind, uint16_t sid, uint16_t sub) {
  return zel::test::head(0xD2, seq, 0, 0, 4, 4)
      .be32(kind << 24)
      .be32(0)
      .be32(0)
      .be16(24)
      .be16(sid)
      .be16(sub)
      .be16(0)
      .be16(0)
      .be16(0)
      .buf();
}

// N_REQ_AUDIO: 8,000 Hz mono to port at the asking connection's address.
Bytes req_audio(uint32_t seq, int port) {
  return zel::test::head(0xB2, seq, 10 << 6, 0, 1 << 12, 0).be32(0).be16(uint16_t(port)).be16(0).buf();
}

// Upstream payloads (after the 16-byte header of a clear circuit) that
// reach fd within ms, stopping early after 50 ms without one; with raw,
// whole datagrams.
std::vector<Bytes> upstream(int fd, int ms, bool raw = false) {
  std::vector<Bytes> out;
  uint8_t buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (int wait = ms;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, std::min<int>(wait, int(left.count()))) != 1) return out;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return out;
    if (raw) out.emplace_back(buf, buf + n);
    else if (n > KIV_NET_HEADER_SIZE) out.emplace_back(buf + KIV_NET_HEADER_SIZE, buf + n);
    wait = 50;
  }
}

// A bound on waiting for what the client owes: only a hang takes this long.
constexpr int kPatienceMs = 10000;

// The first n whole datagrams that reach fd, as soon as they have come
// (fewer only when they did not come within kPatienceMs): the silence timer
// runs at its own pace, which a busy machine may stretch.
std::vector<Bytes> first_datagrams(int fd, size_t n) {
  std::vector<Bytes> out;
  uint8_t buf[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) != 1) break;
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0) break;
    out.emplace_back(buf, buf + got);
  }
  return out;
}

int count_op(const std::vector<Bytes>& payloads, uint8_t op) {
  int n = 0;
  for (const Bytes& b : payloads) n += !b.empty() && b[0] == op;
  return n;
}

// Ports named by the microphone replies (0xC9) among upstream payloads.
std::vector<int> mic_replies(const std::vector<Bytes>& payloads) {
  std::vector<int> ports;
  for (const Bytes& b : payloads)
    if (b.size() >= 8 && b[0] == 0xC9) ports.push_back(zel::load_be16(b.data() + 4));
  return ports;
}

// The microphone replies that reach fd once the first has come (within
// kPatienceMs), among whatever else the client sends there meanwhile,
// until 50 ms pass without a datagram.
std::vector<int> next_mic_replies(int fd) {
  std::vector<int> ports;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (ports.empty() && std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    ports = mic_replies(upstream(fd, std::max<int>(1, int(left.count()))));
  }
  return ports;
}

class RenderHolders : public NetThreads {
 protected:
  void SetUp() override {
    static bool once = [] {
      intr_init();
      kivThreadInit();
      vp_init_display();
      // The tests run the heartbeat's passes themselves.
      zel::video_set_heartbeat(false);
      return true;
    }();
    (void)once;
    // No sound server: a granted microphone sends silence.
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    old_ = zel::vidplay_set_type_funcs(VP_TYPE_JPEG, &zeltest::test_decoder_funcs);
    NetThreads::SetUp();
    audio = kivClientGetAudio(ctx);
    kivAudioEnableRecord(audio, 1);
    kivAudioSetMtu(audio, 1500);
    micFd = bound_socket(&micAddr);
    ASSERT_GE(micFd, 0);
    other = bound_socket(&otherAddr);
    ASSERT_GE(other, 0);
  }
  void TearDown() override {
    NetThreads::TearDown();
    zel::vidplay_set_type_funcs(VP_TYPE_JPEG, old_ == &zeltest::test_decoder_funcs ? nullptr : old_);
    if (micFd >= 0) close(micFd);
    if (other >= 0) close(other);
  }

  // Every record of an unnamed port falls quiet for longer than the
  // activity window (as if 15 s had passed).
  void age_unnamed() {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (!c->entitled) zel::net_conn_set_heard(c, kivNetTicks() - KIV_NET_ACTIVE_TICKS - 10);
  }
  // Header-only datagrams from ports new to the circuit, then a drawing of
  // the server's own that shows the render thread has taken them.
  void new_ports(int n, uint16_t serverSeq, uint32_t colour, bool enciphered = false, Encipherer* cipher = nullptr) {
    for (int i = 0; i < n; ++i) {
      sockaddr_storage a{};
      const int fd = bound_socket(&a);
      ASSERT_GE(fd, 0);
      send(datagram(1, {}), fd);
      close(fd);
    }
    const Bytes draw = fill(serverSeq, 5, 5, colour);
    send(enciphered ? datagram(serverSeq, cipher->payload(cat({draw, flush(serverSeq)})), 0x0950)
                    : datagram(serverSeq, draw));
    ASSERT_TRUE(wait_pixel(5, 5, colour));
  }
  bool has_record_of(int port) {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (port_of(c->peer) == port) return true;
    return false;
  }
  int stream_port() {
    KivVideo* video = kivClientGetVideo(ctx);
    zel::KivLock lock(video->mutex);
    return video->connection ? port_of(video->connection->peer) : -1;
  }
  KivNetConn* mic_holder() {
    zel::KivLock lock(audio->recMutex);
    return audio->mix->mic.conn;
  }
  void expire_mic_grant() {
    zel::KivLock lock(audio->recMutex);
    kivTimeFuture(0, &audio->mix->mic.deadline);
    audio->mix->mic.deadline.seconds -= 1;
  }

  // New ports send forged extensions naming forgedId; then the server
  // speaks (its datagram serverSeq) and a second port of the server (other) with
  // the server's key: it gets its record and draws, and no forged port is
  // entitled.
  void forged_ports_then_second_port(Encipherer& server, uint32_t forgedId, uint16_t serverSeq) {
    std::vector<int> forgers;
    for (int i = 0; i < KIV_NET_MAX_UNNAMED + 2; ++i) {
      sockaddr_storage a{};
      forgers.push_back(bound_socket(&a));
      ASSERT_GE(forgers.back(), 0);
      Bytes forged(8, 0);
      zel::store_be32(forged.data() + 4, forgedId);
      const Bytes draw = fill(1, 3, 0, kGreen);
      forged.insert(forged.end(), draw.begin(), draw.end());
      send(datagram(1, forged, 0x0950), forgers.back());
    }
    send(datagram(serverSeq, server.payload(cat({fill(serverSeq, 6, 6, kWhite), flush(serverSeq)})), 0x0950));
    ASSERT_TRUE(wait_pixel(6, 6, kWhite));
    Encipherer secondPort(server.keyId);
    send(datagram(1, secondPort.payload(cat({fill(1, 7, 7, kRed), flush(1)})), 0x0950), other);
    EXPECT_TRUE(wait_pixel(7, 7, kRed)) << "the server's second port was kept out";
    EXPECT_LE(connections(), KIV_NET_MAX_UNNAMED + 2);
    {
      zel::KivLock lock(net->listLock);
      for (KivNetConn* c = net->conns; c; c = c->next) {
        if (port_of(c->peer) == port_of(srvAddr) || port_of(c->peer) == port_of(otherAddr)) continue;
        EXPECT_EQ(c->entitled, 0) << "a forged port took the server's place";
        EXPECT_FALSE(zel::net_conn_trusted(c));
      }
    }
    for (int fd : forgers) close(fd);
  }

  const vp_funcs* old_ = nullptr;
  KivAudio* audio = nullptr;
  int micFd = -1, other = -1;
  sockaddr_storage micAddr{}, otherAddr{};
};

// The latest stream command came from a second port of the server, which
// then falls quiet while new ports arrive: its record is kept for the
// heartbeat, which goes on replying to it; once the stream moves to the
// server's own port, the quiet record may go.
TEST_F(RenderHolders, StreamConnectionOutlivesTheReaperWhileThePlayerUsesIt) {
  start();
  send(datagram(1, fill(1, 0, 0, kRed)));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  send(datagram(1, cat({enc_stream(1, ENC_KIND_JPEG, 3, ENC_SUB_SETUP), fill(2, 1, 0, kGreen)})), other);
  ASSERT_TRUE(wait_pixel(1, 0, kGreen));
  ASSERT_EQ(stream_port(), port_of(otherAddr));
  upstream(other, 300);

  age_unnamed();
  new_ports(KIV_NET_MAX_UNNAMED, 2, kBlue);
  EXPECT_TRUE(has_record_of(port_of(otherAddr)));
  EXPECT_LE(connections(), KIV_NET_MAX_UNNAMED + 1);
  // The heartbeat on the timer thread's behalf reads the record (a quiet
  // one gets nothing) ...
  std::this_thread::sleep_for(150ms);
  zel::video_heartbeat_pass(ctx);
  // ... and once the port is heard again, it replies through it.
  send(datagram(2, {}), other);
  send(datagram(3, fill(3, 6, 6, kGreen)));
  ASSERT_TRUE(wait_pixel(6, 6, kGreen));
  std::this_thread::sleep_for(150ms);
  zel::video_heartbeat_pass(ctx);
  EXPECT_GE(count_op(upstream(other, 500), 0xCC), 1) << "the heartbeat's status went elsewhere";

  // The stream moves to the server's own port: the quiet record is let go
  // and reaped with the next new ports; the heartbeat follows the stream.
  send(datagram(4, cat({enc_stream(3, ENC_KIND_JPEG, 4, ENC_SUB_SETUP), fill(4, 2, 0, kWhite)})));
  ASSERT_TRUE(wait_pixel(2, 0, kWhite));
  ASSERT_EQ(stream_port(), port_of(srvAddr));
  age_unnamed();
  new_ports(KIV_NET_MAX_UNNAMED, 5, kRed);
  EXPECT_FALSE(has_record_of(port_of(otherAddr)));
  upstream(srv, 300);
  std::this_thread::sleep_for(150ms);
  zel::video_heartbeat_pass(ctx);
  EXPECT_GE(count_op(upstream(srv, 500), 0xCC), 1);
}

// Any process on the server's host may send from another port of its
// address: its microphone request gets no grant, no reply and no sound,
// and its record is reaped like any quiet one; the session's own
// connection still gets the microphone, and its grant ends cleanly.
TEST_F(RenderHolders, MicrophoneOnlyForTheSessionsConnection) {
  const int port = port_of(micAddr);
  start();
  send(datagram(1, fill(1, 0, 0, kRed)));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  send(datagram(1, cat({req_audio(1, port), fill(2, 1, 0, kGreen)})), other);
  ASSERT_TRUE(wait_pixel(1, 0, kGreen));
  EXPECT_EQ(mic_holder(), nullptr);
  EXPECT_TRUE(mic_replies(upstream(other, 300)).empty());
  EXPECT_TRUE(upstream(micFd, 300, true).empty()) << "sound went to a port the session did not name";

  age_unnamed();
  new_ports(KIV_NET_MAX_UNNAMED, 2, kBlue);
  EXPECT_FALSE(has_record_of(port_of(otherAddr)));
  EXPECT_TRUE(upstream(micFd, 200, true).empty());

  upstream(srv, 200);
  send(datagram(3, cat({req_audio(3, port), fill(4, 2, 0, kWhite)})));
  ASSERT_TRUE(wait_pixel(2, 0, kWhite));
  EXPECT_EQ(mic_replies(upstream(srv, 500)), std::vector<int>{KIV_AUDIO_MIC_PORT});
  EXPECT_EQ(first_datagrams(micFd, 3).size(), 3u);
  // The record thread or the silence timer notices the grant's end and
  // tells the holder through its record.
  expire_mic_grant();
  EXPECT_EQ(next_mic_replies(srv), std::vector<int>{0});
  EXPECT_EQ(mic_holder(), nullptr);
}

// Another port of the server's address asks for the microphone, for its
// own sound port, before the server has spoken: before connRsp named the
// render port (clear circuit), or first after it with forged crypto
// extensions (enciphered circuit: an unkeyed state with key id 0, or the
// server's key id without its key). The server's own request is granted
// and the sound goes where the server asked; the other port gets no grant,
// no reply and no sound.
struct SpeakFirst {
  const char* name;
  bool enciphered;
  bool beforeAnnounce;
  uint32_t forgedKeyId;  // enciphered: the id in the forged extension
};

class MicrophoneSpeakFirst : public RenderHolders, public ::testing::WithParamInterface<SpeakFirst> {};

TEST_P(MicrophoneSpeakFirst, MicrophoneFollowsTheServerNotAPortThatSpokeFirst) {
  const SpeakFirst& c = GetParam();
  sockaddr_storage theirMicAddr{};
  const int theirMic = bound_socket(&theirMicAddr);
  ASSERT_GE(theirMic, 0);
  if (c.enciphered) {
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 11 + 5);
    keyset = 1;
    cryptEnable = 3;
  }
  if (c.beforeAnnounce) zel::net_port_pending(net);
  start();
  const Bytes ask = cat({req_audio(1, port_of(theirMicAddr)), fill(2, 1, 0, kGreen)});
  if (c.enciphered) {
    // The zeroed keystream state of a connection without a key, or none.
    Arc4State unkeyed{};
    Bytes forged(8, 0);
    forged.insert(forged.end(), ask.begin(), ask.end());
    if (c.forgedKeyId == 0) arc4enc(forged.data(), int(ask.size()), &unkeyed);  // behind the extension
    zel::store_be32(forged.data(), 0);
    zel::store_be32(forged.data() + 4, c.forgedKeyId);
    send(datagram(1, forged, 0x0950), other);
  } else {
    send(datagram(1, ask), other);
  }
  std::this_thread::sleep_for(200ms);
  if (c.beforeAnnounce) zel::net_port_announced(net);

  Encipherer server(6);
  const Bytes mine = cat({req_audio(3, port_of(micAddr)), fill(4, 2, 0, kWhite), flush(4)});
  send(c.enciphered ? datagram(1, server.payload(mine), 0x0950) : datagram(1, mine));
  ASSERT_TRUE(wait_pixel(2, 0, kWhite));
  KivNetConn* holder = mic_holder();
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(port_of(holder->peer), port_of(srvAddr));
  // The replies to the server are enciphered on an enciphered circuit.
  if (!c.enciphered) {
    EXPECT_EQ(mic_replies(upstream(srv, 500)), std::vector<int>{KIV_AUDIO_MIC_PORT});
  }
  EXPECT_EQ(first_datagrams(micFd, 3).size(), 3u);
  EXPECT_TRUE(upstream(theirMic, 200, true).empty()) << "sound went to the port that spoke first";
  for (const Bytes& d : upstream(other, 200, true)) {
    const bool clearReply = d.size() >= 24 && !(zel::load_be16(d.data() + 14) & KIV_FLAG_ENCIPHERED) &&
                            (d[16] == 0xC9 || (d.size() >= 32 && d[24] == 0xC9));
    EXPECT_FALSE(clearReply) << "the port that spoke first was answered";
  }
  close(theirMic);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, MicrophoneSpeakFirst,
    ::testing::Values(SpeakFirst{"ClearBeforeConnRsp", false, true, 0},
                      SpeakFirst{"UnkeyedExtension", true, false, 0},
                      SpeakFirst{"ServersKeyIdWithoutTheKey", true, false, 6}),
    [](const ::testing::TestParamInfo<SpeakFirst>& info) { return std::string(info.param.name); });

// On an enciphered circuit a clear datagram from a new port makes no record
// (the cipher check would refuse it), so new ports cannot push the quiet
// records out either.
TEST_F(RenderHolders, EncipheredCircuitMakesNoRecordForClearNewPorts) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 5 + 1);
  keyset = 1;
  cryptEnable = 3;
  start();
  Encipherer server(4);
  send(datagram(1, server.payload(cat({fill(1, 0, 0, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  ASSERT_EQ(connections(), 1);
  send(datagram(1, fill(1, 1, 0, kGreen)), other);
  new_ports(KIV_NET_MAX_UNNAMED + 2, 2, kBlue, true, &server);
  EXPECT_EQ(connections(), 1);
  EXPECT_NE(pixel(1, 0), kGreen);

  // Forged extensions from new ports (an unkeyed state, key id 0) make
  // records, but none of them takes the server's place, and while they
  // are still heard they do not keep a new port of the server out.
  forged_ports_then_second_port(server, 0, 3);
}

// The same with forged extensions that name the server's key id without
// holding its key: they must not count as keyed (the decipher side decides).
TEST_F(RenderHolders, PortsNamingTheKeyIdWithoutTheKeyTakeNoPlace) {
  for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 5 + 1);
  keyset = 1;
  cryptEnable = 3;
  start();
  Encipherer server(4);
  send(datagram(1, server.payload(cat({fill(1, 0, 0, kRed), flush(1)})), 0x0950));
  ASSERT_TRUE(wait_pixel(0, 0, kRed));
  forged_ports_then_second_port(server, 4, 2);
}

}  // namespace
