// The MPEG audio decoder over arbitrary data: the first byte picks the
// quality and CRC checking; the rest is decoded frame by frame as the player
// does (with the bytes before each frame as history for the reservoir), and
// every frame is also decoded as a last frame.
//
// Every input starts from a decoder exactly as mpa_init leaves it: one
// working decoder is made once and, before each input, overwritten with a
// copy of a fresh one (a new 60 KB zeroed allocation per input cost more
// than decoding most inputs).
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "codecs/mpa/mpa.h"
#include "codecs/mpa/mpa_internal.h"

namespace {

// Frames decoded per input: the seeds and the grown corpus reach every path
// with 16 (the reservoir reaches back fewer than 4 frames).
constexpr int kMaxFrames = 16;

static_assert(std::is_trivially_copyable_v<MpaDecoder>);

// A fresh decoder (its pointers are all null until a frame is decoded).
const MpaDecoder& pristine() {
  static const MpaDecoder* const p = [] {
    MpaDecoder* d = nullptr;
    if (mpa_init(&d) != 0) __builtin_trap();
    return d;  // kept for the process
  }();
  return *p;
}

MpaDecoder* fresh_decoder() {
  static MpaDecoder* const d = [] {
    MpaDecoder* w = nullptr;
    if (mpa_init(&w) != 0) __builtin_trap();
    return w;  // kept for the process
  }();
  std::memcpy(static_cast<void*>(d), &pristine(), sizeof *d);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int flags = data[0];
  std::vector<uint8_t> buf(data + 1, data + size);
  const int n = static_cast<int>(buf.size());
  MpaFrameInfo fi{};
  mpa_get_next_frame_info(&fi, buf.data(), n);
  MpaDecoder* d = fresh_decoder();
  mpa_set_quality(d, flags & 3);
  if (flags & 4) mpa_set_crc(d, 0);
  int16_t pcm[2304];
  int pos = 0;
  for (int frames = 0; n - pos > 12 && frames < kMaxFrames; ++frames) {
    int r = mpa_decode_frame(pcm, d, buf.data() + pos, n - pos, pos);
    if (r == MPA_ERR_SHORT || r == MPA_ERR_TRUNCATED || (flags & 8))
      r = mpa_decode_last_frame(pcm, d, buf.data() + pos, n - pos, pos);
    if (mpa_get_curr_frame_info(&fi, d) != 0 || r == MPA_ERR_NOSYNC) break;
    if (fi.samples < 0 || fi.samples > 1152 || fi.channels < 1 || fi.channels > 2) __builtin_trap();
    pos += fi.header_offset + (fi.frame_bytes > 0 ? fi.frame_bytes : 1);
  }
  return 0;
}
