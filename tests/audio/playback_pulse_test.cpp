// Playback and recording against a real PulseAudio daemon
// (tests/tools/with-pulse.sh), driven in the process: the audio status
// reply's depth while a connection's sound is queued and after it stopped,
// the mute and volume a restarted playback thread plays at, the playback
// thread started through the name libzel.so exports, kivAudioClose under a
// running thread, and the record thread's entry run for a client whose
// microphone is granted. What was played is recorded from the sink's
// monitor with parec and checked by tests/peer/audio_peer.py.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_fixture.h"
#include "audio/device.h"
#include "audio/sound_check.h"
#include "base/intr.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "media/video.h"
#include "media/vpdisplay.h"
#include "session/net.h"

namespace {

using namespace zeltest;
using Clock = std::chrono::steady_clock;

// A 12-byte playback header (bytes 4-11 in host order) for one packet that
// is a whole mono group of `frames` 16-bit frames at rate code `code`.
std::vector<uint8_t> header(int seqn, int code, int frames) {
  std::vector<uint8_t> h(12, 0);
  h[0] = 0xB1;
  const uint16_t w[4] = {uint16_t((seqn & 15) << 12 | code << 6), uint16_t(frames - 1),
                         uint16_t(1 << 12 | frames), 0};
  std::memcpy(h.data() + 4, w, 8);
  return h;
}

// One group of a 1 kHz tone (big-endian samples, as the server sends them).
std::vector<uint8_t> tone_group(int rate, int frames, int start, double amp) {
  std::vector<uint8_t> b(size_t(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    const auto v = uint16_t(int16_t(std::lround(amp * std::sin(2 * M_PI * 1000.0 * (start + i) / rate))));
    b[size_t(2 * i)] = uint8_t(v >> 8);
    b[size_t(2 * i + 1)] = uint8_t(v);
  }
  return b;
}

// Sends `seconds` of 20 ms 48 kHz groups in real time through play (three
// groups ahead, as a server keeps a little queued).
void stream_tone(const std::function<void(std::vector<uint8_t>&, std::vector<uint8_t>&)>& play, double seconds,
                 double amp) {
  const int groups = int(seconds * 50);
  const auto start = Clock::now();
  for (int g = 0; g < groups; ++g) {
    if (g >= 3) std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (g - 3)));
    auto h = header(g, 0, 960);
    auto s = tone_group(48000, 960, 960 * g, amp);
    play(h, s);
  }
}

class PulsePlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("ZEL_PULSE_DIR")) GTEST_SKIP() << "run under tests/tools/with-pulse.sh";
    dir = getenv("ZEL_PULSE_DIR");
    static bool once = [] {
      intr_init();
      kivThreadInit();
      vp_init_display();
      zel::video_set_heartbeat(false);
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    net = kivClientGetNet(ctx);
    audio = kivClientGetAudio(ctx);
    device = kivClientGetDevice(ctx);
    kivAudioEnable(audio, 1);
    kivDeviceSetReadOnly(device, 0);
    // The connection's replies come to rx.
    rx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof rxAddr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&rxAddr), &len), 0);
    const int tx = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(tx, 0);
    kivNetSetFd(net, tx);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&rxAddr)), 0);
    conn = kivNetConnFind(&rxAddr, net);
    ASSERT_NE(conn, nullptr);
  }
  void TearDown() override {
    if (!ctx) return;
    kivAudioStopThread(audio);
    kivVideoReset(ctx);
    kivCtxDelete(ctx);
    if (rx >= 0) close(rx);
  }

  // One packet on the connection, as the render thread plays it.
  void play(std::vector<uint8_t>& h, std::vector<uint8_t>& s) {
    kivNetLock();
    kivAudioPlay(audio, conn, h.data(), s.data(), 1);
    kivNetUnlock();
  }

  // Asks for the audio status as the server does; the depth of the reply,
  // or -1 when none came.
  int audio_status_depth() {
    uint8_t head[ENC_STREAM_HEADER] = {};
    const uint32_t words[3] = {uint32_t(ENC_KIND_CONTROL) << 24, 0, 0x5A5A0000u + uint32_t(++asked)};
    const uint16_t half[6] = {ENC_STREAM_HEADER, 0, ENC_CTL_AUDIO_STATUS, 0, 0, 0};
    std::memcpy(head, words, sizeof words);
    std::memcpy(head + 12, half, sizeof half);
    kivNetLock();
    do_enc_stream(ctx, conn, head, 0, 0, 0, 0);
    kivNetUnlock();
    for (;;) {
      pollfd p{rx, POLLIN, 0};
      if (poll(&p, 1, 2000) != 1) return -1;
      uint8_t buf[2048];
      const ssize_t n = recv(rx, buf, sizeof buf, 0);
      // The reply follows the 16-byte header (24 with its extension).
      for (int at : {16, 24}) {
        if (n >= at + 20 && buf[at] == 0xCC && zel::load_be32(buf + at + 4) == words[2])
          return zel::load_be16(buf + at + 12);
      }
    }
  }

  // Whether the daemon has taken sound from the playback thread.
  bool written() {
    zel::KivLock lock(audio->mutex);
    return audio->lastWrite.seconds != 0;
  }
  bool wait_written() {
    for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
      if (written()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Records the monitor while a tone of amp plays on the connection.
  int hear(double amp, const std::string& check, std::string* report) {
    auto go = [&] {
      stream_tone([&](std::vector<uint8_t>& h, std::vector<uint8_t>& s) { play(h, s); }, 0.8, amp);
      return true;
    };
    return record_and_check(dir, go, check, report);
  }

  std::string dir;
  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  KivAudio* audio = nullptr;
  KivDevice* device = nullptr;
  KivNetConn* conn = nullptr;
  int rx = -1;
  sockaddr_storage rxAddr{};
  int asked = 0;
};

// The depth of the audio status is the time until sound mixed now is heard:
// the output latency since the last write, plus what the connection has
// queued in the ring. While 100 ms groups keep a few hundred ms queued, the
// depth rises above the output latency alone (120 ms); it never exceeds that
// latency plus half the ring; once playback stops it falls to 0.
TEST_F(PulsePlayback, AudioStatusDepthCountsTheQueuedSound) {
  ASSERT_EQ(kivAudioInit(audio, conn), 1);
  ASSERT_TRUE(wait_written()) << "the playback thread wrote nothing";
  int deepest = -1, replies = 0;
  const auto start = Clock::now();
  for (int g = 0; Clock::now() < start + std::chrono::seconds(20); ++g) {
    // 100 ms groups at 8 kHz, two for every 100 ms that pass: the queue
    // grows until the mixer's jitter limit holds it.
    auto h = header(g, 10, 800);
    auto s = tone_group(8000, 800, 800 * g, 8000);
    play(h, s);
    const int depth = audio_status_depth();
    ASSERT_GE(depth, 0) << "no audio status reply";
    ++replies;
    EXPECT_LE(depth, 120 + 500);
    deepest = std::max(deepest, depth);
    if (deepest > 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(deepest, 200) << "after " << replies << " replies";
  kivAudioStopThread(audio);
  int depth = -1;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end;) {
    depth = audio_status_depth();
    if (depth == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(depth, 0);
}

// After the server's sound stops, what the connection had queued plays out
// and the depth falls to the output latency alone, and stays there: the
// write position left where the sound stopped is passed by playback every
// second, and counted as queued sound it would come back as a one-second
// sawtooth of up to half a ring.
TEST_F(PulsePlayback, AudioStatusDepthSettlesAfterThePause) {
  ASSERT_EQ(kivAudioInit(audio, conn), 1);
  ASSERT_TRUE(wait_written()) << "the playback thread wrote nothing";
  stream_tone([&](std::vector<uint8_t>& h, std::vector<uint8_t>& s) { play(h, s); }, 6.0, 8000);
  int latency;
  {
    zel::KivLock lock(audio->mutex);
    latency = audio->latency;
  }
  // The mixer queues at most 450 ms. Once that has played out (half a
  // second on, and a depth at the output latency or below), watch several
  // of the sawtooth's one-second periods.
  const auto stopped = Clock::now();
  std::vector<int> late;
  int replies = 0;
  bool drained = false;
  for (int i = 0; replies < 45 && Clock::now() < stopped + std::chrono::seconds(20); ++i) {
    std::this_thread::sleep_until(stopped + std::chrono::milliseconds(100 * i));
    const int depth = audio_status_depth();
    ASSERT_GE(depth, 0) << "no audio status reply";
    drained = drained || (depth <= latency && Clock::now() >= stopped + std::chrono::milliseconds(500));
    if (!drained) continue;
    ++replies;
    if (depth > latency + 10) late.push_back(depth);
  }
  ASSERT_TRUE(drained) << "the queued sound never played out";
  EXPECT_TRUE(late.empty()) << late.size() << " of " << replies << " depths above " << latency
                            << " ms, the first " << (late.empty() ? 0 : late.front());
}

// Muted, the client stays muted when its playback thread starts again in
// the same session (the sound server came back); after a disconnect and a
// new connection the controls are back at volume 15 without mute, and the
// sound is heard at that level.
TEST_F(PulsePlayback, MuteHoldsWithinASessionAndEndsWithIt) {
  ASSERT_EQ(kivAudioInit(audio, conn), 1);
  kivDeviceAudioMute(ctx, 1);
  ASSERT_EQ(kivDeviceAudioGetMute(device), 1);
  // Playback starts again within the session.
  kivAudioStopThread(audio);
  ASSERT_EQ(kivAudioInit(audio, conn), 1);
  std::string muted;
  EXPECT_NE(hear(8000, "--freq 1000 --min-rms 100", &muted), 0) << muted;
  EXPECT_NE(muted.find("only 0 frames"), std::string::npos) << muted;
  EXPECT_EQ(kivDeviceAudioGetMute(device), 1);
  // Disconnect (audio stops), then a new connection: the settings reload
  // the controls and the first datagram starts playback.
  kivAudioStopThread(audio);
  kivDeviceSetReadOnly(device, 0);
  ASSERT_EQ(kivAudioInit(audio, conn), 1);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 0);
  EXPECT_EQ(kivDeviceGetVolume(device), 15);
  // Level 15 of 31 plays at 45/93 of the amplitude: about 2,740 rms here.
  std::string heard;
  EXPECT_EQ(hear(8000, "--freq 1000 --min-rms 2000 --max-rms 3500", &heard), 0) << heard;
}

// libzel.so exports the playback thread's entry: a client that opens the
// stream and starts the thread itself through that name is heard, and a
// stop event ends the thread with the stream closed.
TEST_F(PulsePlayback, ExportedPlaybackThreadPlays) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto sym = [&](const char* name) {
    void* f = dlsym(lib, name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  };
  auto audioNew = reinterpret_cast<KivAudio* (*)()>(sym("kivAudioNew"));
  auto audioDelete = reinterpret_cast<void (*)(KivAudio*)>(sym("kivAudioDelete"));
  auto audioOpen = reinterpret_cast<int (*)(KivAudio*, int)>(sym("kivAudioOpen"));
  auto putEvent = reinterpret_cast<void (*)(KivAudio*, int, void*)>(sym("kivAudioPutEvent"));
  auto seqNew = reinterpret_cast<KivAudioSeq* (*)()>(sym("kivAudioSeqNew"));
  auto seqDelete = reinterpret_cast<void (*)(KivAudioSeq*)>(sym("kivAudioSeqDelete"));
  auto playSeq = reinterpret_cast<int (*)(KivAudio*, KivAudioSeq*, uint8_t*, uint8_t*, int)>(sym("kivAudioPlaySeq"));
  auto entry = reinterpret_cast<KivThreadFunc>(sym("kivAudioThread"));
  auto threadInit = reinterpret_cast<void (*)()>(sym("kivThreadInit"));
  ASSERT_FALSE(::testing::Test::HasFailure());
  threadInit();
  KivAudio* a = audioNew();
  ASSERT_NE(a, nullptr);
  KivAudioSeq* seq = seqNew();
  ASSERT_EQ(audioOpen(a, 0), 0);
  KivThread* t = kivThreadCreate(entry, a);
  ASSERT_NE(t, nullptr);
  std::string report;
  auto go = [&] {
    stream_tone([&](std::vector<uint8_t>& h, std::vector<uint8_t>& s) { playSeq(a, seq, h.data(), s.data(), 1); },
                0.8, 8000);
    return true;
  };
  // Level 15 on both sides: the thread's start without device controls.
  EXPECT_EQ(record_and_check(dir, go, "--freq 1000 --min-rms 2000 --max-rms 3500", &report), 0) << report;
  putEvent(a, KIV_AUDIO_EVENT_STOP, nullptr);
  kivThreadWait(t);
  kivThreadDelete(t);
  EXPECT_EQ(a->playStream, nullptr);
  EXPECT_EQ(a->playOpen, 0);
  seqDelete(seq);
  audioDelete(a);
  dlclose(lib);
}

// libzel.so's functions by name, for the tests that drive the library as
// its callers do through the exported entries.
struct Exported {
  Exported() {
    lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    get(threadInit, "kivThreadInit");
    get(audioNew, "kivAudioNew");
    get(audioDelete, "kivAudioDelete");
    get(enable, "kivAudioEnable");
    get(init, "kivAudioInit");
    get(close, "kivAudioClose");
    get(seqNew, "kivAudioSeqNew");
    get(seqDelete, "kivAudioSeqDelete");
    get(playSeq, "kivAudioPlaySeq");
  }
  ~Exported() {
    if (lib) dlclose(lib);
  }
  template <typename F>
  void get(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    if (!f) missing += std::string(" ") + name;
  }
  void* lib = nullptr;
  std::string missing;
  void (*threadInit)() = nullptr;
  KivAudio* (*audioNew)() = nullptr;
  void (*audioDelete)(KivAudio*) = nullptr;
  void (*enable)(KivAudio*, int) = nullptr;
  int (*init)(KivAudio*, KivNetConn*) = nullptr;
  int (*close)(KivAudio*) = nullptr;
  KivAudioSeq* (*seqNew)() = nullptr;
  void (*seqDelete)(KivAudioSeq*) = nullptr;
  int (*playSeq)(KivAudio*, KivAudioSeq*, uint8_t*, uint8_t*, int) = nullptr;
};

// kivAudioClose under a running playback thread ends that thread with its
// stream: when it returns the thread has been joined and its stream freed,
// and sound sent afterwards is not played (playback disabled meanwhile, so
// nothing opens it again). The next kivAudioInit starts playback afresh.
TEST_F(PulsePlayback, ExportedCloseEndsTheRunningPlaybackThread) {
  Exported x;
  ASSERT_NE(x.lib, nullptr) << dlerror();
  ASSERT_TRUE(x.missing.empty()) << "not exported:" << x.missing;
  x.threadInit();
  KivAudio* a = x.audioNew();
  ASSERT_NE(a, nullptr);
  KivAudioSeq* seq = x.seqNew();
  auto feed = [&](double seconds) {
    stream_tone([&](std::vector<uint8_t>& h, std::vector<uint8_t>& s) { x.playSeq(a, seq, h.data(), s.data(), 1); },
                seconds, 8000);
    return true;
  };
  x.enable(a, 1);
  ASSERT_EQ(x.init(a, nullptr), 1);
  feed(0.3);  // sound queued and playing when the close comes
  EXPECT_EQ(x.close(a), 0);
  {
    zel::KivLock lock(a->mutex);
    EXPECT_EQ(a->playRunning, 0);
    EXPECT_EQ(a->playThread, nullptr);
    EXPECT_EQ(a->playStream, nullptr);
    EXPECT_EQ(a->playOpen, 0);
  }
  x.enable(a, 0);
  std::string after;
  EXPECT_NE(record_and_check(dir, [&] { return feed(0.8); }, "--freq 1000 --min-rms 100", &after), 0) << after;
  EXPECT_NE(after.find("only 0 frames"), std::string::npos) << after;

  x.enable(a, 1);
  ASSERT_EQ(x.init(a, nullptr), 1);
  std::string again;
  EXPECT_EQ(record_and_check(dir, [&] { return feed(0.8); }, "--freq 1000 --min-rms 2000 --max-rms 3500", &again), 0)
      << again;
  x.seqDelete(seq);
  x.audioDelete(a);
}

// A playback thread waiting for a stalled server to take sound (the sink
// suspended: its buffer stays full) is woken by the close's stop, joined,
// and its stream closed.
TEST_F(PulsePlayback, ExportedCloseEndsAThreadWaitingOnAStalledServer) {
  Exported x;
  ASSERT_NE(x.lib, nullptr) << dlerror();
  ASSERT_TRUE(x.missing.empty()) << "not exported:" << x.missing;
  x.threadInit();
  KivAudio* a = x.audioNew();
  ASSERT_NE(a, nullptr);
  x.enable(a, 1);
  ASSERT_EQ(x.init(a, nullptr), 1);
  auto last_write = [&] {
    zel::KivLock lock(a->mutex);
    return a->lastWrite;
  };
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end && last_write().seconds == 0;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(last_write().seconds, 0) << "the playback thread wrote nothing";
  std::string out;
  ASSERT_EQ(run("pactl suspend-sink zel_sink_a 1", &out), 0) << out;
  struct Resume {
    ~Resume() { run("pactl suspend-sink zel_sink_a 0"); }
  } resume;
  // The thread stops writing once the server's buffer is full.
  KivTime before = last_write();
  bool stalled = false;
  for (auto end = Clock::now() + std::chrono::seconds(10); Clock::now() < end && !stalled;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const KivTime now = last_write();
    stalled = now.seconds == before.seconds && now.milliseconds == before.milliseconds;
    before = now;
  }
  EXPECT_TRUE(stalled) << "the suspended sink kept taking sound";
  EXPECT_EQ(x.close(a), 0);
  {
    zel::KivLock lock(a->mutex);
    EXPECT_EQ(a->playRunning, 0);
    EXPECT_EQ(a->playThread, nullptr);
    EXPECT_EQ(a->playStream, nullptr);
  }
  x.audioDelete(a);
}

// The record thread's entry, run with a client whose microphone a server
// was granted, records the default source (sink B's monitor, where pacat
// plays a 700 Hz tone) and sends it upstream as microphone datagrams to the
// port the server named, until a stop event ends it.
TEST_F(PulsePlayback, RecordThreadEntryRecordsTheSourceForTheGrantedServer) {
  const std::string toneFile = dir + "/tone.raw";
  ASSERT_EQ(run("/usr/bin/python3 " + audio_peer_script() + " tone --seconds 30 --freq 700 --amp 9000 > " + toneFile),
            0);
  Child pacat("pacat --device=zel_sink_b --format=s16le --rate=48000 --channels=2 --raw " + toneFile);
  const int mic = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(mic, 0);
  sockaddr_in m{};
  m.sin_family = AF_INET;
  m.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof m;
  ASSERT_EQ(bind(mic, reinterpret_cast<sockaddr*>(&m), sizeof m), 0);
  ASSERT_EQ(getsockname(mic, reinterpret_cast<sockaddr*>(&m), &len), 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{mic};
  // Datagrams on the microphone socket until quiet for ms or up to max.
  auto receive = [&](int ms, size_t max) {
    std::vector<std::vector<uint8_t>> got;
    uint8_t buf[2048];
    for (pollfd p{mic, POLLIN, 0}; got.size() < max && poll(&p, 1, ms) == 1;) {
      const ssize_t n = recv(mic, buf, sizeof buf, 0);
      if (n > 0) got.emplace_back(buf, buf + n);
    }
    return got;
  };

  // N_REQ_AUDIO (bytes 4-11 in host order): 48 kHz stereo to the mic port.
  kivAudioEnableRecord(audio, 1);
  kivAudioSetMtu(audio, 1500);
  uint8_t req[20] = {};
  const uint32_t w0 = 0xB2u << 24 | 9;
  const uint16_t w10 = uint16_t(1 << 12);
  std::memcpy(req, &w0, 4);
  std::memcpy(req + 10, &w10, 2);
  zel::store_be16(req + 16, ntohs(m.sin_port));
  kivAudioReq(ctx, conn, req, req + 12);
  // The grant started a record thread of its own: it is stopped and joined,
  // the grant stays, and the entry runs on a thread of the test's.
  KivThread* granted;
  {
    zel::KivLock lock(audio->recMutex);
    granted = audio->recThread;
    audio->recThread = nullptr;
    ASSERT_NE(audio->mix->mic.conn, nullptr) << "the microphone was not granted";
  }
  ASSERT_NE(granted, nullptr);
  kivAudioInPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
  kivThreadWait(granted);
  kivThreadDelete(granted);
  receive(200, 100000);
  EXPECT_TRUE(receive(200, 1).empty()) << "datagrams with no record thread";

  KivThread* t = kivThreadCreate(kivAudioInThread, ctx);
  ASSERT_NE(t, nullptr);
  // Three seconds of 5 ms blocks at most; about one second of tone is plenty.
  const auto got = receive(2000, 600);
  int recording;
  {
    zel::KivLock lock(audio->recMutex);
    recording = audio->recording;
  }
  kivAudioInPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
  kivThreadWait(t);
  kivThreadDelete(t);
  EXPECT_EQ(recording, 1);
  {
    zel::KivLock lock(audio->recMutex);
    EXPECT_EQ(audio->recording, 0);
    EXPECT_EQ(audio->recStream, nullptr);
  }

  // Each datagram: the upstream head, then an N_PLAY_AUDIO of 48 kHz stereo
  // big-endian samples.
  std::vector<int16_t> samples;
  for (const auto& d : got) {
    ASSERT_GE(d.size(), 48u);
    ASSERT_EQ(d[16], 0xAC);
    ASSERT_EQ(d[36], 0xB1);
    const int frames = zel::load_be16(d.data() + 44) & 0xFFF;
    const int channels = (zel::load_be16(d.data() + 46) >> 12) + 1;
    EXPECT_EQ((zel::load_be16(d.data() + 40) >> 6) & 0x3F, 0);  // rate code: 48 kHz
    ASSERT_EQ(channels, 2);
    ASSERT_GE(d.size(), size_t(48 + frames * 4));
    for (int i = 0; i < frames * 2; ++i) samples.push_back(int16_t(zel::load_be16(d.data() + 48 + 2 * i)));
  }
  // From the first sound on (the monitor may start with silence).
  const auto first = std::find_if(samples.begin(), samples.end(), [](int16_t v) { return std::abs(v) > 300; });
  const std::vector<int16_t> sound(first - (first - samples.begin()) % 2, samples.end());
  ASSERT_GE(sound.size(), size_t(2 * 24000)) << "only " << sound.size() / 2 << " frames of sound in " << got.size()
                                             << " datagrams";
  double sum = 0;
  for (int16_t v : sound) sum += double(v) * v;
  const double rms = std::sqrt(sum / double(sound.size()));
  for (int c = 0; c < 2; ++c) EXPECT_NEAR(tone_frequency(sound, c, 48000), 700.0, 5.0) << "channel " << c;
  EXPECT_GT(rms, 4000.0);  // 9,000 peak: about 6,360 rms
}

}  // namespace
