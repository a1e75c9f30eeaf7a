// The library's playback judged whole against a real PulseAudio daemon
// (tests/tools/with-pulse.sh), driven in the process: a tone sent as the
// server sends it (10 ms groups of 22,050 Hz mu-law) must be heard as one
// unbroken tone wherever nothing was logged (sound_check.h:
// record_and_judge), and the judgement must catch a playback that skips
// or repeats sound without a word. The faults are made in the stream's
// writes to the daemon: this program puts its own pa_stream_write in front
// of PulseAudio's.
#include <dlfcn.h>
#include <pulse/stream.h>
#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/sound_check.h"
#include "base/thread.h"

namespace {

// A fault in the writes to the daemon, made once after 400 ms of sound:
// the next 20 ms are not written, or the next 5 ms slot is written twice.
enum Fault { kNone, kSkip20ms, kRepeatSlot };
std::atomic<int> g_fault{kNone};
std::atomic<long> g_soundBytes{0};
std::atomic<double> g_faultAt{0};  // CLOCK_MONOTONIC seconds, once made
long g_skipLeft = 0;               // bytes still to leave out (the playback thread's)

constexpr long kSlotBytes = 960, kFaultAfter = 400 * 192;

}  // namespace

extern "C" int pa_stream_write(pa_stream* s, const void* data, size_t n, pa_free_cb_t freeCb, int64_t offset,
                               pa_seek_mode_t seek) {
  using Write = int (*)(pa_stream*, const void*, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "pa_stream_write"));
  const auto* b = static_cast<const uint8_t*>(data);
  if (g_skipLeft > 0) {
    const size_t left = size_t(g_skipLeft);
    g_skipLeft -= long(std::min(left, n));
    return n > left ? real(s, b + left, n - left, freeCb, offset, seek) : 0;
  }
  const int fault = g_fault.load();
  if (fault == kNone || !data) return real(s, data, n, freeCb, offset, seek);
  bool sound = false;
  for (size_t i = 0; i < n && !sound; ++i) sound = b[i] != 0;
  if (!sound || (g_soundBytes += long(n)) < kFaultAfter || n < size_t(kSlotBytes))
    return real(s, data, n, freeCb, offset, seek);
  g_fault = kNone;
  g_faultAt = zeltest::mono_now();
  if (fault == kRepeatSlot) {
    const int r = real(s, b, size_t(kSlotBytes), nullptr, offset, seek);
    return r < 0 ? r : real(s, data, n, freeCb, 0, PA_SEEK_RELATIVE);
  }
  g_skipLeft = 4 * kSlotBytes;
  return pa_stream_write(s, data, n, freeCb, offset, seek);
}

namespace {

using namespace zeltest;

uint8_t ulaw_of(int v) {
  const int sign = v < 0 ? 0x80 : 0;
  const int m = std::min(std::abs(v), 32635) + 0x84;
  int e = 7;
  for (int mask = 0x4000; e > 0 && !(m & mask); mask >>= 1) --e;
  return uint8_t(~(sign | e << 4 | ((m >> (e + 3)) & 0x0F)));
}

class JudgedPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("ZEL_PULSE_DIR")) GTEST_SKIP() << "run under tests/tools/with-pulse.sh";
    dir = getenv("ZEL_PULSE_DIR");
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    audio = kivAudioNew();
    ASSERT_NE(audio, nullptr);
    seq = kivAudioSeqNew();
    kivAudioEnable(audio, 1);
  }
  void TearDown() override {
    g_fault = kNone;
    if (!audio) return;
    kivAudioStopThread(audio);
    kivAudioSeqDelete(seq);
    kivAudioDelete(audio);
  }

  // Group g of the tone: 10 ms of 22,050 Hz mono mu-law, amplitude 16,000.
  void group(int g) {
    constexpr int kSlen = 220;
    uint8_t h[12] = {0xB1};
    const uint16_t w[4] = {uint16_t((g & 15) << 12 | 13 << 6), uint16_t(kSlen - 1), uint16_t(1 << 12 | kSlen),
                           uint16_t(1 << 6)};
    std::memcpy(h + 4, w, sizeof w);
    uint8_t s[kSlen];
    for (int i = 0; i < kSlen; ++i)
      s[i] = ulaw_of(int(std::lround(16000 * std::sin(2 * M_PI * kToneHz * (g * kSlen + i) / 22050.0))));
    kivAudioPlaySeq(audio, seq, h, s, 0);
  }
  // Sends `seconds` of the tone in real time, one group every 9.98 ms.
  void stream(double seconds) {
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    for (int g = 0; g < int(seconds * 100); ++g) {
      group(g);
      const int64_t ns = due.tv_nsec + int64_t(220) * 1000000000 / 22050;
      due.tv_sec += time_t(ns / 1000000000);
      due.tv_nsec = long(ns % 1000000000);
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    }
  }

  std::string dir;
  KivAudio* audio = nullptr;
  KivAudioSeq* seq = nullptr;
};

// The tone sent through the library is heard whole, except where the
// library or the daemon logged why not. A playback that drops 20 ms, or
// sends one 5 ms slot twice, without logging it fails the judgement,
// whatever else was logged elsewhere in the run. (Where something was
// logged at the very moment of the fault, a busy host's underrun, the
// fault is explained and the run may pass.)
TEST_F(JudgedPlayback, SoundTheLibraryLostOrRepeatedUnloggedFailsTheJudgement) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {{"no fault", kNone}, {"20 ms left out", kSkip20ms}, {"a 5 ms slot sent twice", kRepeatSlot}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_faultAt = 0;
    g_soundBytes = 0;
    g_fault = c.fault;
    std::string report;
    SoundEvents ev;
    const int st = record_and_judge(dir, [&] { stream(1.5); return true; }, "--min-rms 3000 --min-ms 1300", &report,
                                    "zel_sink_a.monitor", &ev, 22050);
    g_fault = kNone;
    std::fprintf(stderr, "%s: %s", c.name, report.c_str());
    if (c.fault == kNone) {
      EXPECT_EQ(st, 0) << report;
      continue;
    }
    const double at = g_faultAt;
    ASSERT_GT(at, 0) << "the fault was never made";
    if (st != 0) {
      EXPECT_NE(report.find("nothing logged explains"), std::string::npos) << report;
      continue;
    }
    // Passed: only if something was logged where the fault reached the
    // daemon's output (within the stream latency of its write).
    bool logged = false;
    for (const SoundEvent& e : ev.events) logged = logged || (e.from <= at + kStreamLatencyS && e.to >= at);
    EXPECT_TRUE(logged) << "the fault went unnoticed\n" << report;
    std::fprintf(stderr, "%s: explained by what was logged as the fault was made\n", c.name);
  }
}

// A group mixed while the playback thread starts (the first packet of a
// stream, mixed right after the thread was created) is played once, where
// it was placed: the thread's start-up does not pass over it and leave it
// in the ring to sound again a second later, over whatever plays then.
TEST_F(JudgedPlayback, AGroupMixedBeforeThePlaybackThreadStartsIsPlayedOnce) {
  ASSERT_EQ(kivAudioOpen(audio, 0), 0);
  KivThread* t = nullptr;
  auto go = [&] {
    {
      zel::KivLock lock(audio->mutex);
      kivTimeNow(&audio->mix->lastPass);
    }
    group(0);
    t = kivThreadCreate(kivAudioThread, audio);
    // The ring comes round once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    return t != nullptr;
  };
  record(dir, go, "zel_sink_a.monitor");
  ASSERT_NE(t, nullptr);
  kivAudioPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
  kivThreadWait(t);
  kivThreadDelete(t);
  std::ifstream in(dir + "/rec.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long first = -1, last = -1;
  for (size_t f = 0; 4 * f + 3 < bytes.size(); ++f) {
    const int v = int16_t(uint16_t(uint8_t(bytes[4 * f]) | uint8_t(bytes[4 * f + 1]) << 8));
    if (std::abs(v) < 1000) continue;
    if (first < 0) first = long(f);
    last = long(f);
  }
  ASSERT_GE(first, 0) << "nothing heard";
  // 10 ms of tone (fading in before it): heard within 20 ms, not again.
  EXPECT_LE(last - first, 20 * 48) << "sound from " << first / 48 << " ms to " << last / 48 << " ms";
  EXPECT_GE(last - first, 8 * 48) << "sound from " << first / 48 << " ms to " << last / 48 << " ms";
}

}  // namespace
