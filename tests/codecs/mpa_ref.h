// The MPEG audio tests' and benchmark's helpers: libmpg123 in float as the
// reference decoder, our decoder driven frame by frame as a player drives it,
// and the accuracy figures.
#pragma once

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codecs/mpa/mpa.h"

namespace zel::test {

struct RefAudio {
  int rate = 0, channels = 0;
  std::vector<float> samples;  // interleaved
};

// Decodes a whole file with libmpg123 (float output, no gapless trimming).
// decoder: null for the library's best, or a name such as "generic".
inline RefAudio mpg123_decode_file(const std::string& path, const char* decoder = nullptr) {
  RefAudio out;
  int err = 0;
  mpg123_handle* mh = mpg123_new(decoder, &err);
  if (!mh) return out;
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_QUIET, 0);
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t n = 0;
  mpg123_rates(&rates, &n);
  for (size_t i = 0; i < n; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  if (mpg123_open(mh, path.c_str()) != MPG123_OK) {
    mpg123_delete(mh);
    return out;
  }
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    size_t done = 0;
    const int r = mpg123_read(mh, buf.data(), buf.size(), &done);
    const float* f = reinterpret_cast<const float*>(buf.data());
    out.samples.insert(out.samples.end(), f, f + done / sizeof(float));
    if (r == MPG123_NEW_FORMAT) {
      long rate = 0;
      int ch = 0, enc = 0;
      mpg123_getformat(mh, &rate, &ch, &enc);
      out.rate = static_cast<int>(rate);
      out.channels = ch;
      continue;
    }
    if (r != MPG123_OK) break;
  }
  mpg123_close(mh);
  mpg123_delete(mh);
  return out;
}

struct OurAudio {
  int rate = 0, channels = 0, frames = 0, skipped = 0, failures = 0;
  std::vector<int16_t> samples;
};

// Decodes a whole stream frame by frame, as the player does: a frame whose
// data ends early is decoded as the last frame; frames without their
// reservoir or with a CRC mismatch are skipped. With `window`, the decoder is
// given at most that many bytes from the frame on (the player holds about
// 2 KB ahead), else the rest of the stream.
inline OurAudio mpa_decode_all(const std::vector<uint8_t>& data, int quality = 0, int window = 0) {
  OurAudio out;
  MpaDecoder* d = nullptr;
  if (mpa_init(&d) != 0) return out;
  if (quality) mpa_set_quality(d, quality);
  int16_t pcm[2304];
  int pos = 0;
  const int n = static_cast<int>(data.size());
  while (n - pos > 12) {
    const int len = window > 0 ? std::min(n - pos, window) : n - pos;
    int r = mpa_decode_frame(pcm, d, data.data() + pos, len, pos);
    if (r == MPA_ERR_SHORT || r == MPA_ERR_TRUNCATED) r = mpa_decode_last_frame(pcm, d, data.data() + pos, len, pos);
    MpaFrameInfo fi{};
    if (mpa_get_curr_frame_info(&fi, d) != 0 || r == MPA_ERR_NOSYNC) break;
    if (r > 0) {
      out.rate = fi.sampling_rate;
      out.channels = fi.channels;
      out.samples.insert(out.samples.end(), pcm, pcm + fi.samples * fi.channels);
      ++out.frames;
    } else if (r == MPA_ERR_RESERVOIR || r == MPA_ERR_CRC) {
      ++out.skipped;
    } else {
      ++out.failures;
      if (fi.frame_bytes <= 0) break;
    }
    pos += fi.header_offset + std::max(fi.frame_bytes, 1);
  }
  mpa_free(d);
  return out;
}

// The ISO/IEC 11172-4 accuracy figures of a decode against a float
// reference: RMS and largest error relative to full scale.
struct Accuracy {
  double rms = 1, max = 1;
  size_t compared = 0;
};

inline Accuracy compare(const std::vector<int16_t>& ours, const std::vector<float>& ref) {
  Accuracy a;
  const size_t n = std::min(ours.size(), ref.size());
  if (n == 0) return a;
  double se = 0, mx = 0;
  for (size_t i = 0; i < n; ++i) {
    const double r = std::clamp(static_cast<double>(ref[i]), -1.0, 32767.0 / 32768.0);
    const double e = ours[i] / 32768.0 - r;
    se += e * e;
    mx = std::max(mx, std::fabs(e));
  }
  a.rms = std::sqrt(se / n);
  a.max = mx;
  a.compared = n;
  return a;
}

inline const double kLimitedRms = std::pow(2.0, -11) / std::sqrt(12.0);
inline const double kFullRms = std::pow(2.0, -15) / std::sqrt(12.0);
inline const double kLimitedMax = std::pow(2.0, -14);

}  // namespace zel::test
