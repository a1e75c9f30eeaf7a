// Playback packets built as a server sends them, and an audio record whose
// ring the tests read (no playback thread: the mixer is driven directly).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "base/thread.h"

namespace zeltest {

struct AudioPacket {
  int seqn = 0, ratecode = 0, ioff = 0, slen = 240, mix = 1, plen = 240, nchan = 2, encoding = 0, ileave = 1;
};

// The 12-byte header with bytes 4-11 in host order, as the parser hands it.
inline std::vector<uint8_t> audio_header(const AudioPacket& p) {
  std::vector<uint8_t> h(12, 0);
  h[0] = 0xB1;
  const uint16_t w4 = uint16_t(p.seqn << 12 | (p.ratecode & 0x3F) << 6 | (p.ioff & 0x3F));
  const uint16_t w6 = uint16_t(p.slen - 1);
  const uint16_t w8 = uint16_t(p.mix << 12 | (p.plen & 0xFFF));
  const uint16_t w10 = uint16_t((p.nchan - 1) << 12 | (p.encoding & 0x3F) << 6 | ((p.ileave - 1) & 0x3F));
  std::memcpy(&h[4], &w4, 2);
  std::memcpy(&h[6], &w6, 2);
  std::memcpy(&h[8], &w8, 2);
  std::memcpy(&h[10], &w10, 2);
  return h;
}

// Big-endian 16-bit samples as they travel.
inline std::vector<uint8_t> be_samples(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = uint8_t(uint16_t(s[i]) >> 8);
    b[2 * i + 1] = uint8_t(s[i]);
  }
  return b;
}

class AudioFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    audio = kivAudioNew();
    ASSERT_NE(audio, nullptr);
    seq = kivAudioSeqNew();
    ASSERT_NE(seq, nullptr);
  }
  void TearDown() override {
    kivAudioSeqDelete(seq);
    kivAudioDelete(audio);
  }
  // One packet through the group state and mixer (the audio mutex held, as
  // kivAudioPlay holds it), playback pointer and pass time as left.
  int play(const AudioPacket& p, std::vector<uint8_t> samples, KivAudioSeq* s = nullptr) {
    auto h = audio_header(p);
    zel::KivLock lock(audio->mutex);
    return zel::play_locked(audio, s ? s : seq, h.data(), samples.data(), 1);
  }
  // Stereo frames of the ring from sample position at, wrapping.
  std::vector<int16_t> ring(int at, int frames) const {
    std::vector<int16_t> out(size_t(frames) * 2);
    for (int i = 0; i < frames * 2; ++i) out[size_t(i)] = audio->mix->ring[(at + i) % KIV_AUDIO_RING_SAMPLES];
    return out;
  }
  KivAudio* audio = nullptr;
  KivAudioSeq* seq = nullptr;
};

// Frequency of a channel (every second sample from offset) by rising zero
// crossings, at rate.
inline double tone_frequency(const std::vector<int16_t>& s, int offset, int rate) {
  int first = -1, last = -1, count = 0;
  for (size_t i = size_t(offset) + 2; i < s.size(); i += 2) {
    if (s[i - 2] < 0 && s[i] >= 0) {
      const int frame = int(i / 2);
      if (first < 0) first = frame;
      else ++count;
      last = frame;
    }
  }
  if (count == 0) return 0;
  return double(count) * rate / (last - first);
}

inline std::vector<int16_t> tone(int rate, double freq, int frames, int channels, double amp, int start = 0) {
  std::vector<int16_t> s;
  for (int i = 0; i < frames; ++i) {
    const double v = amp * std::sin(2 * M_PI * freq * (start + i) / rate);
    for (int c = 0; c < channels; ++c) s.push_back(int16_t(std::lround(v)));
  }
  return s;
}

}  // namespace zeltest
