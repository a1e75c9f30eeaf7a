// Opening playback without a sound server: kivAudioInit answers 0 at once
// and the render thread, which calls it for the first datagram of a
// circuit, makes the device controls read-only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "audio/audio.h"
#include "audio/device.h"
#include "session/render_fixture.h"

using namespace zeltest;

namespace {

class NoSoundServer : public NetThreads {
 protected:
  void SetUp() override {
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    NetThreads::SetUp();
    audio = kivClientGetAudio(ctx);
    device = kivClientGetDevice(ctx);
    kivAudioEnable(audio, 1);
    kivDeviceSetReadOnly(device, 0);  // as the settings leave them
  }
  KivAudio* audio = nullptr;
  KivDevice* device = nullptr;
};

TEST_F(NoSoundServer, OpenFailsAndInitSaysSo) {
  EXPECT_EQ(kivAudioOpen(audio, 0), -1);
  EXPECT_EQ(kivAudioInit(audio, nullptr), 0);
  EXPECT_EQ(kivAudioInited(audio), 1);
  EXPECT_EQ(audio->playThread, nullptr);
  EXPECT_EQ(audio->playStream, nullptr);
  // A packet finds no stream: dropped, and no thread is started for it.
  KivAudioSeq* seq = kivAudioSeqNew();
  uint8_t header[12] = {0xB1};
  const uint16_t w[4] = {0x0000, 239, uint16_t(1 << 12 | 240), 0};
  std::memcpy(header + 4, w, 8);
  std::vector<uint8_t> samples(480, 0);
  EXPECT_EQ(kivAudioPlaySeq(audio, seq, header, samples.data(), 1), 0);
  EXPECT_EQ(audio->playThread, nullptr);
  kivAudioSeqDelete(seq);
  // Closing with nothing open only clears the ring.
  audio->mix->ring[100] = 5;
  EXPECT_EQ(kivAudioClose(audio), 0);
  EXPECT_EQ(audio->mix->ring[100], 0);
}

// A packet tries to open playback when the last try lies a second or more
// back, however far: never (a fresh client), or more than the 24.8 days
// after which a millisecond difference turns negative.
TEST_F(NoSoundServer, APacketTriesToOpenPlaybackWhenTheLastTryIsASecondOrMoreBack) {
  KivTime now;
  kivTimeNow(&now);
  auto ago = [&](int64_t ms) {
    const int64_t t = int64_t(now.seconds) * 1000 + now.milliseconds - ms;
    return KivTime{uint32_t(t / 1000), uint32_t(t % 1000)};
  };
  struct Case {
    const char* name;
    KivTime lastTry;
    int tried;
  };
  const Case cases[] = {{"never", KivTime{0, 0}, 1},
                        {"30 days ago", ago(30LL * 86400 * 1000), 1},
                        {"2 s ago", ago(2000), 1},
                        {"200 ms ago", ago(200), 0}};
  uint8_t header[12] = {0xB1};
  const uint16_t w[4] = {0x0000, 239, uint16_t(1 << 12 | 240), 0};
  std::memcpy(header + 4, w, 8);
  std::vector<uint8_t> samples(480, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KivAudio* a = kivAudioNew();
    ASSERT_NE(a, nullptr);
    kivAudioEnable(a, 1);
    a->mix->lastPass = c.lastTry;
    KivAudioSeq* seq = kivAudioSeqNew();
    EXPECT_EQ(kivAudioPlaySeq(a, seq, header, samples.data(), 1), 0);
    EXPECT_EQ(kivAudioInited(a), c.tried);
    kivAudioSeqDelete(seq);
    kivAudioDelete(a);
  }
}

TEST_F(NoSoundServer, FirstDatagramMakesTheAudioControlsReadOnly) {
  ASSERT_EQ(kivDeviceIsReadOnly(device, KIV_DEVICE_VOLUME), 0);
  ASSERT_EQ(kivDeviceIsReadOnly(device, KIV_DEVICE_MUTE), 0);
  start();
  send(Bytes(32, 0));
  // The render thread tries playback for the datagram; once it has, the
  // controls are read-only.
  bool readOnly = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    if (kivAudioInited(audio) && kivDeviceIsReadOnly(device, KIV_DEVICE_MUTE)) {
      readOnly = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(readOnly);
  for (int c : {KIV_DEVICE_VOLUME, KIV_DEVICE_BALANCE, KIV_DEVICE_MUTE})
    EXPECT_EQ(kivDeviceIsReadOnly(device, c), 1) << c;
  // The front end can no longer mute a client that plays nothing.
  kivDeviceAudioMute(ctx, 1);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 0);
}

}  // namespace
