// A client context whose render circuit talks to a loopback socket, driving
// the player through do_enc_stream as the render thread does, with the
// packets the audio adapters hand to the audio part caught by a test sink.
// Shared by the audio adapters' tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/log.h"
#include "base/thread.h"
#include "client/client.h"
#include "media/video.h"
#include "media/vidmgr.h"
#include "media/vpaudio.h"
#include "session/net.h"

#ifndef ZEL_TEST_TIME_SCALE
#define ZEL_TEST_TIME_SCALE 1
#endif

namespace zeltest {

// A packet handed to the audio part, its 16-bit samples in host order.
struct AudioPacket {
  uint16_t w[4];
  int swap;
  std::vector<int16_t> samples;
  int seqn() const { return w[0] >> 12; }
  int code() const { return (w[0] >> 6) & 0x3F; }
  int slen() const { return w[1] + 1; }
  int mix() const { return w[2] >> 12; }
  int plen() const { return w[2] & 0xFFF; }
  int nchan() const { return (w[3] >> 12) + 1; }
  int encoding() const { return (w[3] >> 6) & 0x3F; }
};

// Catches the 16-bit packets of a test (a sink for AudioStreamFixture).
struct AudioCapture {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<AudioPacket>& packets() {
    static std::vector<AudioPacket> p;
    return p;
  }
  static void sink(VidPlay*, const uint8_t* header, const uint8_t* samples, int swap) {
    AudioPacket p;
    std::memcpy(p.w, header + 4, sizeof p.w);
    p.swap = swap;
    const size_t n = size_t(p.plen()) * size_t(p.nchan());
    p.samples.resize(n);
    for (size_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, samples + 2 * i, 2);
      if (swap) v = uint16_t(v >> 8 | v << 8);
      p.samples[i] = int16_t(v);
    }
    std::lock_guard<std::mutex> g(mutex());
    packets().push_back(std::move(p));
  }
  static void clear() {
    std::lock_guard<std::mutex> g(mutex());
    packets().clear();
  }
  // The packets once `samples` samples have come, or after `quiet_ms`
  // without a new one (at most 20 s; both longer where the test program
  // may run under an emulator).
  static std::vector<AudioPacket> played(size_t samples, int quiet_ms = 1500) {
    quiet_ms *= ZEL_TEST_TIME_SCALE;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * ZEL_TEST_TIME_SCALE);
    size_t last = 0;
    auto last_change = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mutex());
        size_t n = 0;
        for (auto& p : packets()) n += p.samples.size();
        const auto now = std::chrono::steady_clock::now();
        if (n != last) {
          last = n;
          last_change = now;
        }
        if (n >= samples || now > end || now - last_change > std::chrono::milliseconds(quiet_ms)) return packets();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  static std::vector<int16_t> joined(const std::vector<AudioPacket>& ps) {
    std::vector<int16_t> all;
    for (const AudioPacket& p : ps) all.insert(all.end(), p.samples.begin(), p.samples.end());
    return all;
  }
};

// The headers of the 16-bit packets an adapter played: its format code,
// `channels` channels unmixed, at most 1,024 samples a packet, samples byte
// swapped or not, and sequence numbers counting from `first` modulo 16.
inline void expect_packet_headers(const std::vector<AudioPacket>& ps, int code, int channels, int swap = 0,
                                  int first = 0) {
  for (size_t i = 0; i < ps.size(); ++i) {
    SCOPED_TRACE(i);
    const AudioPacket& p = ps[i];
    EXPECT_EQ(p.code(), code);
    EXPECT_EQ(p.nchan(), channels);
    EXPECT_EQ(p.mix(), channels);
    EXPECT_EQ(p.encoding(), 0);
    EXPECT_EQ(p.swap, swap);
    EXPECT_EQ(p.slen(), p.plen());
    EXPECT_LE(p.plen() * p.nchan(), 1024);
    EXPECT_EQ(p.seqn(), int((i + size_t(first)) % 16));
  }
}

// Samples decoded through libavcodec against ffmpeg's decode of the same
// stream. Where both are the same build of libavcodec (the native build)
// they agree sample for sample. The 32-bit build links the i386 libavcodec
// while the reference comes from the native ffmpeg: their floating-point
// code rounds differently, so a sample may differ by one step there; a
// lost, repeated or misplaced block still shows as a large difference.
inline ::testing::AssertionResult SameAsDecoded(const int16_t* got, size_t n, const int16_t* ref) {
#if defined(__i386__)
  constexpr int kSteps = 1;
#else
  constexpr int kSteps = 0;
#endif
  int worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(int(got[i]) - int(ref[i]));
    if (d > worst) {
      worst = d;
      at = i;
    }
  }
  if (worst <= kSteps) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "sample " << at << " of " << n << " is " << got[at] << ", the reference "
                                       << ref[at] << " (allowed difference " << kSteps << ")";
}

// The library's multimedia warnings written to a file while it lives.
class MediaLog {
 public:
  explicit MediaLog(const std::string& path) : path_(path) {
    kivLoggingInit(KIV_LOG_WARNING, path_.c_str());
    kivLoggingSetDomains(KIV_LOG_MULTIMEDIA);
  }
  ~MediaLog() {
    kivLoggingInit(0, nullptr);
    kivLoggingSetDomains(0);
  }
  // The lines holding every one of the texts.
  std::vector<std::string> lines(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const std::string& t : texts) all = all && line.find(t) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

 private:
  std::string path_;
};

class AudioStreamFixture : public ::testing::Test {
 protected:
  // Streams of `kind` (ENC_KIND_*); the adapters' packets go to `sink`.
  AudioStreamFixture(uint32_t kind, zel::VpAudioSink sink) : kind_(kind), sink_(sink) {}

  void SetUp() override {
    static bool once = [] {
      intr_init();
      kivThreadInit();
      zel::video_set_heartbeat(false);
      return true;
    }();
    (void)once;
    zel::vp_audio_set_sink(sink_);
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    net = kivClientGetNet(ctx);
    // Status replies go to a loopback socket nobody reads.
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof rx_addr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&rx_addr), &len), 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    kivNetSetFd(net, tx);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&rx_addr)), 0);
    conn = kivNetConnFind(&rx_addr, net);
    ASSERT_NE(conn, nullptr);
  }
  void TearDown() override {
    kivVideoReset(ctx);
    kivCtxDelete(ctx);
    if (rx >= 0) close(rx);
    zel::vp_audio_set_sink(nullptr);
  }
  // One stream command of stream 1 under the global net lock.
  void cmd(uint16_t sub, uint32_t frame_id = 0, const std::vector<uint8_t>& payload = {}, uint16_t token = 0) {
    std::vector<uint8_t> head(24 + payload.size());
    const uint32_t words[3] = {kind_ << 24 | frame_id, 0, VP_TS_NOW};
    const uint16_t half[6] = {uint16_t(24 + payload.size()), 1, sub, 0, token, 0};
    std::memcpy(head.data(), words, sizeof words);
    std::memcpy(head.data() + 12, half, sizeof half);
    if (!payload.empty()) std::memcpy(head.data() + 24, payload.data(), payload.size());
    net_lock();
    do_enc_stream(ctx, conn, head.data(), 0, 0, 0, 0);
    net_unlock();
  }
  // The next data block (frame ids 1, 2, ...; token = id + 1).
  void data(const std::vector<uint8_t>& b) {
    ++id;
    cmd(ENC_SUB_DATA, id, b, uint16_t(id + 1));
  }
  void finish() { cmd(ENC_SUB_DESTROY); }
  // A new stream whose data arrives in blocks of `block` bytes.
  void stream(const std::vector<uint8_t>& bytes, size_t block) {
    cmd(ENC_SUB_SETUP);
    for (size_t p = 0; p < bytes.size(); p += block)
      data(std::vector<uint8_t>(bytes.begin() + long(p), bytes.begin() + long(std::min(bytes.size(), p + block))));
  }

  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  KivNetConn* conn = nullptr;
  int rx = -1;
  sockaddr_storage rx_addr{};
  uint32_t id = 0;

 private:
  uint32_t kind_;
  zel::VpAudioSink sink_;
};

}  // namespace zeltest
