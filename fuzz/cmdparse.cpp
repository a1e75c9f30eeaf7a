// Drives the display command parser with arbitrary command streams on a
// small frame buffer, the way the render thread does (datagram by datagram,
// keeping incomplete tails), then replays every command the parser cached.
//
// Input: byte 0 frame width - 1 (mod 64), byte 1 frame height - 1 (mod 48),
// byte 2 bit 0 off-screen area, byte 3 bits 0-2 request flags, bit 3
// "through kivCmdParse" (no connection: flags read 0) and bit 4 "each
// datagram's short drawings under one hold of the update lock" (as the render
// thread parses), byte 4 datagram size (0: the whole stream), then the
// stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/thread.h"
#include "base/timeout.h"
#include "client/client.h"
#include "display/cmdparse.h"
#include "display/display.h"
#include "display/render.h"

namespace {

class FuzzOutside final : public zel::ParseOutside {
 public:
  int flags = 0;
  zel::ParseEnv* env = nullptr;
  std::vector<std::vector<uint8_t>> cached;

  int request_flags() override { return flags; }
  void set_request_flags(int f) override { flags = f & 7; }
  uint32_t time_stamp() override { return 0x10203; }
  void write(const uint8_t* data, int len) override {
    volatile uint8_t sink = 0;
    for (int i = 0; i < len; ++i) sink = sink ^ data[i];
  }
  int cache_size() override { return 524288; }
  void cache_command(const uint8_t* cmd, int len) override {
    if (cached.size() < 32) cached.emplace_back(cmd, cmd + len);
  }
  void replay(uint32_t, uint32_t first_seq, int count, uint8_t*) override {
    const int n = count ? count : 1;
    // Replaying parses again, which may cache more commands: walk a copy.
    const std::vector<std::vector<uint8_t>> snapshot = cached;
    for (int k = 0; k < n && k < 8; ++k)
      for (const auto& c : snapshot)
        if ((zel::host32(c.data()) & 0xFFFFFF) == ((first_seq + uint32_t(k)) & 0xFFFFFF)) replay_one(c);
  }
  void replay_one(const std::vector<uint8_t>& c) {
    std::vector<uint8_t> copy = c;
    kivRenderBcpToNet(copy.data());
    zel::swap32_in_place(copy.data());
    zel::cmd_parse(*env, copy.data(), int(copy.size()), 0);
  }
  void send_input_state(int) override {}
  void set_locks(int) override {}
  void key_ack(uint32_t, uint32_t) override {}
  void audio_play(uint8_t*) override {}
  void audio_req(uint8_t*) override {}
  int device_ctrl(uint8_t* cmd, int bytes_left) override {
    if (bytes_left < 12) { zel::swap32_in_place(cmd); return 12; }
    const int len = 12 + 8 * (cmd[6] << 8 | cmd[7]);
    if (bytes_left < len) { zel::swap32_in_place(cmd); return len; }
    return len;
  }
  void enc_stream(uint8_t*, int, int, int, int) override {}
  void icon_event(int, int) override {}
};

struct World {
  KivDisplay* display;
  KivRender* render;
  World() {
    kivThreadInit();
    kivTimeoutInit();
    display = kivDisplayNew();
    render = kivRenderNew();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 5) return 0;
  const int width = 1 + data[0] % 64, height = 1 + data[1] % 48;
  kivDisplaySetFrameBuffer(world.display, width, height, data[2] & 1);
  FuzzOutside outside;
  outside.flags = data[3] & 7;
  const bool through_export = data[3] & 8;
  const bool held = data[3] & 16;
  const size_t chunk = data[4] ? data[4] : size;
  zel::ParseEnv env;
  env.display = world.display;
  env.render = world.render;
  env.outside = &outside;
  outside.env = &env;
  KivCtx ctx{};
  ctx.display = world.display;
  ctx.render = world.render;

  std::vector<uint8_t> buf;
  size_t at = 5;
  while (at < size) {
    const size_t take = std::min(chunk, size - at);
    buf.insert(buf.end(), data + at, data + at + take);
    at += take;
    zel::FrameHold hold(world.display);
    env.hold = held ? &hold : nullptr;
    size_t pos = 0;
    while (pos < buf.size()) {
      // The bytes at hand, copied so that a read past them is caught.
      const int left = int(buf.size() - pos);
      std::vector<uint8_t> cmd(buf.begin() + long(pos), buf.end());
      // The dry walk's framing agrees with the parser: the same length for
      // a command handled or incomplete, and a refusal only where the parser
      // refuses too (or, for a picture too large for its decoder, would once
      // the command is complete).
      const int framed = zel::cmd_frame_length(cmd.data(), left);
      const int r = !through_export ? zel::cmd_parse(env, cmd.data(), left, 1)
                    : held          ? zel::cmd_parse_held(&ctx, nullptr, cmd.data(), left, 1, env.hold)
                                    : kivCmdParse(&ctx, nullptr, cmd.data(), left, 1);
      if (r > 0 && framed != r && !(framed < 0 && r > left)) __builtin_trap();
      if (framed < 0 && r > 0 && r <= left) __builtin_trap();
      if (r < 0) { pos = buf.size(); break; }
      if (r > left) {
        if (std::memcmp(cmd.data(), buf.data() + pos, size_t(left)) != 0) __builtin_trap();
        break;
      }
      pos += size_t(r);
    }
    env.hold = nullptr;
    buf.erase(buf.begin(), buf.begin() + long(pos));
  }
  const std::vector<std::vector<uint8_t>> replayed = outside.cached;
  for (const auto& c : replayed) outside.replay_one(c);
  return 0;
}
