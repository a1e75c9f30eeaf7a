// The framing of the downstream commands without running them: how long a
// command is, read from its wire bytes (nothing is converted or changed),
// and whether the parser would refuse it by its opcode, its length or the
// limits it checks on its header.
#include <cstdint>

#include "base/wire.h"
#include "display/cmdparse.h"
#include "display/pixcache.h"
#include "display/wavelet.h"
#include "display/yuv.h"

namespace zel {
namespace {

constexpr int kRefused = -8;
constexpr int kMaxCursorSide = 64;

int round4(int64_t n) { return int((n + 3) / 4 * 4); }

int width_of(const uint8_t* cmd) { return load_be16(cmd + 8); }
int height_of(const uint8_t* cmd) { return load_be16(cmd + 10); }

// A picture whose width × height the decoders refuse, whatever its data.
bool too_many_pixels(const uint8_t* cmd, size_t limit) {
  return size_t(width_of(cmd)) * size_t(height_of(cmd)) > limit;
}

}  // namespace

int cmd_frame_length(const uint8_t* cmd, int bytes_left) {
  if (bytes_left < 4) return 4;
  const uint8_t op = cmd[0];
  switch (op) {
    case N_FILL:
    case N_COPY:
    case N_ROPFILL:
      return bytes_left < 12 ? 12 : 16;
    case N_SET32: {
      if (bytes_left < 12) return 12;
      const int64_t area = int64_t(width_of(cmd)) * height_of(cmd);
      if (area < 1 || area > 512) return kRefused;
      return int(12 + 4 * area);
    }
    case N_SET24: {
      if (bytes_left < 12) return 12;
      const int64_t words = (int64_t(width_of(cmd)) * 3 + 3) / 4;
      const int64_t area = 4 * words * height_of(cmd);
      if (area < 1 || area > 1536) return kRefused;
      return int(12 + area);
    }
    case N_GLYPH:
    case N_BILEVEL: {
      if (bytes_left < 12) return 12;
      const int64_t bitmap = (int64_t(width_of(cmd)) + 7) / 8 * height_of(cmd);
      const int64_t padded = (bitmap + 3) / 4 * 4;
      const bool bilevel = op == N_BILEVEL;
      if (padded > (bilevel ? 512 : 516)) return kRefused;
      return int((bilevel ? 20 : 16) + padded);
    }
    case N_YUV: {
      if (bytes_left < 20) return 20;
      const YuvCommand c = yuv_parse_command(cmd, size_t(bytes_left));
      if (c.status == YuvCommand::Refused) return kRefused;
      return int(c.length);
    }
    case N_SET_DISPLAY:
    case N_DAMAGE_REPAIR:
      return 20;
    case N_SET_CURSOR: {
      if (bytes_left < 12) return 20;
      const int h = height_of(cmd);
      if (h > kMaxCursorSide) return kRefused;
      return round4(20 + 2 * int64_t((width_of(cmd) + 7) / 8) * h);
    }
    case N_SET_POINTER:
      if (bytes_left < 12) return 12;
      if (bytes_left < 16) return 16;
      return (cmd[13] & 0xC0) == 0xC0 ? 24 : 16;
    case N_SET_LOCKS:
      return 16;
    case N_FLUSH:
      return 24;
    case N_KBD_ACK:
    case N_REQ_PERF:
      return 12;
    case N_DOROP:
    case N_REQ_AUDIO:
      return bytes_left < 12 ? 12 : 20;
    case N_ACTIVE_REG:
      return 28;
    case N_LC:
    case N_DWT: {
      if (bytes_left < 16) return op == N_LC && bytes_left < 12 ? 12 : 16;
      if (too_many_pixels(cmd, op == N_LC ? kLcMaxPixels : kDwtMaxPixels)) return kRefused;
      return (14 + load_be16(cmd + 12) + 3) & ~3;
    }
    case N_SPANS:
    case N_ROPSPAN: {
      if (bytes_left < 12) return 12;
      const bool rop = op == N_ROPSPAN;
      if (bytes_left < (rop ? 18 : 20)) return 20;
      return ((rop ? 18 : 20) + load_be16(cmd + 16) + 3) / 4 * 4;
    }
    case N_LINESEGS:
    case N_ROPLINE:
      if (bytes_left < 12) return 12;
      if (bytes_left < 20) return 20;
      return 20 + 8 * int(load_be32(cmd + 16) & 0x3FF);
    case N_PLAY_AUDIO: {
      if (bytes_left < 12) return 12;
      const int w = width_of(cmd), h = height_of(cmd);
      const int64_t channels = (h >> 12) + 1, samples = w & 0xFFF;
      const int64_t bytesPerSample = ((h >> 6) & 0x3F) == 0 ? 2 : 1;
      const int len = round4(12 + samples * channels * bytesPerSample);
      return len > 2060 ? kRefused : len;
    }
    case N_ENC_STREAM: {
      if (bytes_left < 36) return 36;
      const int stream = load_be16(cmd + 24);
      if (stream < 24) return kRefused;
      return round4(12 + int64_t(stream));
    }
    case N_REPLAY: {
      if (bytes_left < 8) return 8;
      const uint32_t w = load_be32(cmd + 4);
      if (w == 0) return kRefused;
      return (w >> 24) ? 8 : 12;
    }
    case N_DEVICE_CTRL:
      if (bytes_left < 12) return 12;
      return 12 + 8 * int(load_be16(cmd + 6));
    default:
      return kRefused;
  }
}

}  // namespace zel
