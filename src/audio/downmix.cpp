/*
 * Turns interleaved 16-bit frames of up to 16 channels into stereo. downmix_index picks a number
 * from the mix field and the channel count, and downmix_handler maps it to a function that the
 * caller runs over its frames. Handlers 0 to 2 copy channels, while the rest add up the channels
 * named in a pair of bit masks and clamp the sums. The handlers keep no state between calls.
 */
#include "audio/downmix.h"

#include <array>

namespace zel {
namespace {

// Which input channels each side sums, for handlers 3-16 (handlers 0-2 copy).
struct Fold {
  uint32_t left;   // bit n: channel n
  uint32_t right;
};

constexpr uint32_t bits(std::initializer_list<int> ch) {
  uint32_t v = 0;
  // Channels 0 and 2 give binary 101, which is 5.
  for (int c : ch) v |= 1u << c;
  return v;
}

constexpr uint32_t kBase8L = bits({0, 2, 4, 5, 6});
constexpr uint32_t kBase8R = bits({1, 3, 4, 5, 7});
constexpr uint32_t kBase10L = kBase8L | bits({8});
constexpr uint32_t kBase10R = kBase8R | bits({9});
constexpr uint32_t kBase12L = kBase10L | bits({10});
constexpr uint32_t kBase12R = kBase10R | bits({11});
constexpr uint32_t kBase14L = kBase12L | bits({12, 13});
constexpr uint32_t kBase14R = kBase12R | bits({12, 13});

// Indexed by handler number. A channel in both masks, such as 4 in entry 5, is heard on both
// sides.
constexpr std::array<Fold, 17> kFolds = {{
    {0, 0},
    {0, 0},
    {0, 0},
    {bits({0, 2}), bits({1, 2})},
    {bits({0, 2}), bits({1, 3})},
    {bits({0, 2, 4}), bits({1, 3, 4})},
    {bits({0, 2, 4, 5}), bits({1, 3, 4, 5})},
    {bits({0, 2, 4, 5, 6}), bits({1, 3, 4, 5, 6})},
    {kBase8L, kBase8R},
    {kBase8L | bits({8}), kBase8R | bits({8})},
    {kBase10L, kBase10R},
    {kBase10L | bits({10}), kBase10R | bits({10})},
    {kBase12L, kBase12R},
    {kBase12L | bits({12}), kBase12R | bits({12})},
    {kBase14L, kBase14R},
    {kBase14L | bits({14}), kBase14R | bits({14})},
    {kBase14L | bits({14}), kBase14R | bits({15})},
}};

// Channels outside the frame read as silence, so a handler that folds more
// channels than a frame carries never reads past it.
inline int32_t sample(const int16_t* frame, int channels, int c) { return c < channels ? frame[c] : 0; }

void copy_left(int16_t* dst, const int16_t* src, int frames, int channels, int stride) {
  for (int i = 0; i < frames; ++i, dst += 2 * stride, src += channels) {
    dst[0] = src[0];
    dst[1] = 0;
  }
}

void copy_both(int16_t* dst, const int16_t* src, int frames, int channels, int stride) {
  for (int i = 0; i < frames; ++i, dst += 2 * stride, src += channels) dst[0] = dst[1] = src[0];
}

void copy_two(int16_t* dst, const int16_t* src, int frames, int channels, int stride) {
  for (int i = 0; i < frames; ++i, dst += 2 * stride, src += channels) {
    dst[0] = src[0];
    // A mono frame leaves the right side silent.
    dst[1] = sample(src, channels, 1);
  }
}

template <int N>
void fold(int16_t* dst, const int16_t* src, int frames, int channels, int stride) {
  constexpr Fold f = kFolds[N];
  for (int i = 0; i < frames; ++i, dst += 2 * stride, src += channels) {
    // Sums are not scaled down, so loud channels can reach the limit: 20000 + 20000 is clamped to
    // 32767.
    int64_t l = 0, r = 0;
    for (int c = 0; c < 16; ++c) {
      if (f.left >> c & 1) l += sample(src, channels, c);
      if (f.right >> c & 1) r += sample(src, channels, c);
    }
    dst[0] = clamp_sample(l);
    dst[1] = clamp_sample(r);
  }
}

// The position is the handler number, so the order must match what downmix_index returns.
constexpr DownmixFn kHandlers[17] = {
    copy_left, copy_both, copy_two, fold<3>,  fold<4>,  fold<5>,  fold<6>,  fold<7>, fold<8>,
    fold<9>,   fold<10>,  fold<11>, fold<12>, fold<13>, fold<14>, fold<15>, fold<16>,
};

}  // namespace

int downmix_index(int mix, int nchan) {
  mix &= 15;
  if (nchan < 1) nchan = 1;
  if (nchan > 16) nchan = 16;
  // A mix that asks for more channels than there are falls back to the channel count: mix 6 with 4
  // channels gives handler 4.
  if (nchan < mix) return nchan;
  if (nchan == 16) {
    if (mix == 15) return 16;
    if (mix <= 1) return 2;
    return mix;
  }
  // With two or more channels, mix 0 and 1 mean a plain stereo copy; handlers 0 and 1 remain for
  // mono.
  if (nchan >= 2 && mix <= 1) return 2;
  return mix;
}

DownmixFn downmix_handler(int index) { return index >= 0 && index <= 16 ? kHandlers[index] : copy_two; }

}  // namespace zel
