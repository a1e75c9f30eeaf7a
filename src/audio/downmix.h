// Channel downmix: seventeen handlers that turn frames of 1 to 16 channels
// into stereo frames, chosen from a packet's channel count and mix field.
#pragma once

#include <cstdint>

namespace zel {

// Reads frames input frames of channels samples from src and writes one
// stereo frame per input frame at dst, dst advancing by stride stereo frames.
using DownmixFn = void (*)(int16_t* dst, const int16_t* src, int frames, int channels, int stride);

// The handler index (0-16) of a mix field (0-15) and channel count (1-16).
int downmix_index(int mix, int nchan);
// The handler of an index 0-16.
DownmixFn downmix_handler(int index);

// A sum clamped to -32,767 ... 32,767.
inline int16_t clamp_sample(int64_t v) {
  return int16_t(v > 32767 ? 32767 : v < -32767 ? -32767 : v);
}

}  // namespace zel
