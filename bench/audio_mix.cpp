// One second of 44.1 kHz stereo (100 groups of 441 frames) mixed and
// resampled into the 48 kHz ring, beside libsamplerate converting the same
// second to 48 kHz (its fastest converter, linear, and a sinc one). Time per
// second of sound: a tenth of a percent of a core is 1 ms.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "base/thread.h"

namespace {

constexpr int kRate = 44100, kGroup = 441, kGroups = 100;

std::vector<int16_t> second_of_tone() {
  std::vector<int16_t> s(size_t(kRate) * 2);
  for (int i = 0; i < kRate; ++i) s[2 * size_t(i)] = s[2 * size_t(i) + 1] = int16_t(9000 * std::sin(2 * M_PI * 1000 * i / kRate));
  return s;
}

void BM_OurMixer(benchmark::State& state) {
  const auto tone = second_of_tone();
  std::vector<uint8_t> be(tone.size() * 2);
  for (size_t i = 0; i < tone.size(); ++i) {
    be[2 * i] = uint8_t(uint16_t(tone[i]) >> 8);
    be[2 * i + 1] = uint8_t(tone[i]);
  }
  KivAudio* audio = kivAudioNew();
  KivAudioSeq* seq = kivAudioSeqNew();
  uint8_t h[12] = {0xB1};
  for (auto _ : state) {
    for (int g = 0; g < kGroups; ++g) {
      const uint16_t w4 = uint16_t((g & 15) << 12 | 14 << 6), w6 = kGroup - 1, w8 = uint16_t(2 << 12 | kGroup),
                     w10 = uint16_t(1 << 12);
      std::memcpy(h + 4, &w4, 2);
      std::memcpy(h + 6, &w6, 2);
      std::memcpy(h + 8, &w8, 2);
      std::memcpy(h + 10, &w10, 2);
      // Playback keeps pace with the groups (no overrun drops).
      kivTimeNow(&audio->mix->lastPass);
      audio->mix->ptr = (1440 + 960 * g) % KIV_AUDIO_RING_SAMPLES;
      zel::KivLock lock(audio->mutex);
      zel::play_locked(audio, seq, h, be.data() + size_t(g) * kGroup * 4, 1);
    }
    benchmark::DoNotOptimize(audio->mix->ring[5000]);
  }
  kivAudioSeqDelete(seq);
  kivAudioDelete(audio);
}
BENCHMARK(BM_OurMixer)->Unit(benchmark::kMillisecond);

void BM_Libsamplerate(benchmark::State& state) {
  const auto tone = second_of_tone();
  std::vector<float> in(tone.size()), out(size_t(48000 + 1000) * 2);
  src_short_to_float_array(tone.data(), in.data(), int(tone.size()));
  std::vector<int16_t> outShort(out.size());
  for (auto _ : state) {
    int err = 0;
    SRC_STATE* s = src_new(int(state.range(0)), 2, &err);
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = kRate;
    d.data_out = out.data();
    d.output_frames = long(out.size() / 2);
    d.src_ratio = 48000.0 / kRate;
    d.end_of_input = 1;
    src_process(s, &d);
    src_float_to_short_array(out.data(), outShort.data(), int(d.output_frames_gen * 2));
    src_delete(s);
    benchmark::DoNotOptimize(outShort[1000]);
  }
}
BENCHMARK(BM_Libsamplerate)->Arg(SRC_LINEAR)->Arg(SRC_SINC_FASTEST)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
