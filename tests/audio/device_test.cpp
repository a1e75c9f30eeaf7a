// Device description and N_DEVICE_CTRL, the playback volume levels, the
// device texts and the device lists without a sound server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/wire.h"
#include "client/client.h"

namespace {

std::vector<uint8_t> device_ctrl(std::vector<std::array<uint16_t, 3>> entries) {
  const int n = int(entries.size()) - 1;
  std::vector<uint8_t> c(12 + 8 * size_t(n));
  const uint32_t w0 = 0xD8u << 24 | 5;
  std::memcpy(c.data(), &w0, 4);  // word 0 in host order, as the parser leaves it
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t* e = c.data() + 4 + 8 * i;
    zel::store_be16(e, entries[i][0]);
    zel::store_be16(e + 2, uint16_t(i == 0 ? n : 0));
    zel::store_be16(e + 4, entries[i][1]);
    zel::store_be16(e + 6, entries[i][2]);
  }
  return c;
}

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    device = kivClientGetDevice(ctx);
    audio = kivClientGetAudio(ctx);
  }
  void TearDown() override { kivCtxDelete(ctx); }
  int ctrl(std::vector<std::array<uint16_t, 3>> entries) {
    auto c = device_ctrl(entries);
    return kivDeviceDEVICE_CTRL(ctx, nullptr, c.data(), int(c.size()), c.data() + 4);
  }
  KivCtx* ctx = nullptr;
  KivDevice* device = nullptr;
  KivAudio* audio = nullptr;
};

TEST_F(Device, DescriptionLayoutAndReadOnlyRows) {
  uint8_t info[KIV_DEVICE_INFO_SIZE];
  kivDeviceCopyInfo(device, info);
  EXPECT_EQ(zel::load_be16(info + 4), 72);
  EXPECT_EQ(info[6], 14);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info + 7)), "HovarnS1:3.1.");
  EXPECT_EQ(info[20], 0);
  EXPECT_EQ(info[21], 24);
  EXPECT_EQ(info[22], 0xFF);
  EXPECT_EQ(info[23], 0xFF);
  EXPECT_EQ(info[24], 0xFF);
  EXPECT_EQ(zel::load_be16(info + 26), 58);             // control 0, big-endian in the copy
  EXPECT_EQ(zel::load_be16(info + 26 + 2 * 13), 512);
  EXPECT_EQ(zel::load_be16(info + 26 + 2 * 5), 15);
  EXPECT_EQ(kivDeviceSetReadOnly(device, 0), 24);
  kivDeviceCopyInfo(device, info);
  EXPECT_EQ(info[22], 0xF9);  // volume and balance writable
  EXPECT_EQ(info[23], 0xDF);  // mute writable
  EXPECT_EQ(info[24], 0xFF);
  // Read-only controls refuse the front end.
  kivDeviceSetReadOnly(device, 1);
  kivDeviceAudioSetVolume(device, nullptr, audio, 3);
  EXPECT_EQ(kivDeviceGetVolume(device), 15);
}

TEST_F(Device, ServerControlsCheckThenApply) {
  kivDeviceSetReadOnly(device, 0);
  // A wrong expected value for control 13 stops the whole command.
  EXPECT_EQ(ctrl({{13, 511, 1}, {5, 0, 20}}), 20);
  EXPECT_EQ(kivDeviceGetVolume(device), 15);
  // Control 0 is compared in its low 15 bits only; an unknown control stops.
  EXPECT_EQ(ctrl({{0, 0x8000 | 58, 0}, {30, 0, 0}, {5, 0, 20}}), 28);
  EXPECT_EQ(kivDeviceGetVolume(device), 15);
  // Volume 20 with the balance all to the right: left 0, right 20.
  EXPECT_EQ(ctrl({{0, 0x8000 | 58, 0}, {0xFFFF, 0, 0}, {6, 0, 64}, {5, 0, 20}}), 36);
  EXPECT_EQ(kivDeviceGetVolume(device), 20);
  EXPECT_EQ(kivDeviceGetControl(device, 0), 58);  // read-only: not applied
  EXPECT_EQ(audio->volLeft, 0);
  EXPECT_EQ(audio->volRight, 60);
  // Balance beyond 64 is limited; volume beyond 31 too.
  EXPECT_EQ(ctrl({{6, 0, 200}, {5, 0, 99}}), 20);
  EXPECT_EQ(kivDeviceGetControl(device, 6), 64);
  EXPECT_EQ(kivDeviceGetVolume(device), 31);
  // Mute silences both sides; unmuting restores the volume and balance.
  EXPECT_EQ(ctrl({{6, 0, 32}, {10, 0, 1}}), 20);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 1);
  EXPECT_EQ(audio->volLeft, 0);
  EXPECT_EQ(audio->volRight, 0);
  EXPECT_EQ(ctrl({{10, 0, 0}}), 12);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 0);
  EXPECT_EQ(audio->volLeft, 93);
  EXPECT_EQ(audio->volRight, 93);
  // Other mute values change nothing.
  EXPECT_EQ(ctrl({{10, 0, 7}}), 12);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 0);
}

TEST_F(Device, IncompleteCommandsAskForTheirLength) {
  auto c = device_ctrl({{5, 0, 1}, {6, 0, 1}, {10, 0, 1}});
  EXPECT_EQ(kivDeviceDEVICE_CTRL(ctx, nullptr, c.data(), 8, nullptr), 12);
  EXPECT_EQ(kivDeviceDEVICE_CTRL(ctx, nullptr, c.data(), 20, nullptr), 28);
}

TEST_F(Device, VolumeLevelsAndFrontEndMute) {
  EXPECT_EQ(kivAudioSetVolume(audio, 31, 15), 0);
  EXPECT_EQ(audio->volLeft, 93);
  EXPECT_EQ(audio->volRight, 45);
  kivDeviceSetReadOnly(device, 0);
  kivDeviceAudioSetVolume(device, nullptr, audio, -4);
  EXPECT_EQ(kivDeviceGetVolume(device), 0);
  kivDeviceAudioSetVolume(device, nullptr, audio, 10);
  kivDeviceAudioMute(ctx, 1);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 1);
  EXPECT_EQ(audio->volLeft + audio->volRight, 0);
  kivDeviceAudioMute(ctx, 0);
  EXPECT_EQ(audio->volLeft, 30);
}

TEST_F(Device, DeviceTextsChooseByTheLastComma) {
  struct Case {
    const char* text;
    int result;
    const char* sink;  // expected sink name afterwards (null = default)
    int events;        // reopen events posted
  };
  const Case cases[] = {
      {"Built-in, analog,alsa_output.pci", 0, "alsa_output.pci", 1},
      {"no comma at all", 0, "alsa_output.pci", 0},
      {"Default (system)", 0, nullptr, 1},
      {"Speakers,sink_b", 0, "sink_b", 1},
      {"trailing,", 0, "sink_b", 0},
      {"", -1, "sink_b", 0},
  };
  for (const Case& c : cases) {
    const int before = kivQueueSize(audio->playEvents);
    EXPECT_EQ(kivAudioSetPlaybackDevice(audio, c.text), c.result) << c.text;
    if (c.sink)
      EXPECT_STREQ(audio->sink, c.sink) << c.text;
    else
      EXPECT_EQ(audio->sink, nullptr) << c.text;
    EXPECT_EQ(kivQueueSize(audio->playEvents) - before, c.events) << c.text;
  }
  EXPECT_EQ(kivAudioSetPlaybackDevice(audio, nullptr), -1);
  EXPECT_EQ(kivAudioSetRecordDevice(nullptr, "a,b"), -1);
  // Not recording: the source changes, no reopen is posted.
  EXPECT_EQ(kivAudioSetRecordDevice(audio, "Mic, front,src1"), 0);
  EXPECT_STREQ(audio->source, "src1");
  EXPECT_EQ(kivQueueSize(audio->recEvents), 0);
}

TEST_F(Device, DeviceListsWithoutServerFail) {
  char* names[16] = {};
  int count = 0;
  EXPECT_EQ(kivAudioGetPlaybackDevices(audio, &count, names), -1);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(kivAudioGetRecordDevices(audio, &count, names), -1);
  for (char* n : names) EXPECT_EQ(n, nullptr);
}

}  // namespace
