// Feeds a stream of downstream commands through the display command parser
// as the render thread does (datagram by datagram, keeping an incomplete
// tail for the next one) and collects the frame buffer, the display events,
// the upstream replies and the hand-offs to other parts. Shared by the
// replay tool, the golden-image tests and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/cmdparse.h"
#include "display/display.h"
#include "display/render.h"

namespace zel::test {

// Records what the parser hands on; keeps the commands it caches and replays
// them (word 0 and header put back into network order, fresh 0) as the
// command cache does.
class RecordingOutside : public ParseOutside {
 public:
  int flags = 0;
  uint32_t stamp = 0x123456;
  int cache_bytes = 524288;
  std::vector<std::vector<uint8_t>> replies;
  std::vector<std::string> calls;
  std::vector<std::vector<uint8_t>> cached;
  ParseEnv* env = nullptr;  // for replays

  int request_flags() override { return flags; }
  void set_request_flags(int f) override;
  uint32_t time_stamp() override { return stamp; }
  void write(const uint8_t* data, int len) override { replies.emplace_back(data, data + len); }
  int cache_size() override { return cache_bytes; }
  void cache_command(const uint8_t* cmd, int len) override { cached.emplace_back(cmd, cmd + len); }
  void replay(uint32_t own_seq, uint32_t first_seq, int count, uint8_t* position) override;
  void send_input_state(int all) override;
  void set_locks(int bits) override;
  void key_ack(uint32_t last_seq, uint32_t new_seq) override;
  void audio_play(uint8_t* cmd) override;
  void audio_req(uint8_t* cmd) override;
  int device_ctrl(uint8_t* cmd, int bytes_left) override;
  void enc_stream(uint8_t* header, int x, int y, int width, int height) override;
  void icon_event(int icon, int value) override;
};

// Starts the thread layer and the timer thread once per process.
void start_runtime();

// A display, a render record and a recording outside wired into an env.
struct Harness {
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Makes a frame buffer and fills every allocated row from `pixels` (when
  // it holds rows x width words) and drops the creation event.
  void make_frame(int width, int height, bool offscreen, const std::vector<uint32_t>& pixels = {});
  // The frame buffer's allocated rows as they stand (empty without one).
  std::vector<uint32_t> frame() const;
  int width() const, height() const, rows() const;
  // Runs any deferred invalidation now and takes every queued event.
  std::vector<KivDisplayEvent> take_events();
  // Feeds the stream in datagrams of `chunk` bytes (0: all at once) the way
  // the render thread does (with `held`, each datagram's short drawings under
  // one FrameHold); returns every parse result in order.
  std::vector<int> feed(const std::vector<uint8_t>& stream, size_t chunk = 0, bool held = false);
  int parse(std::vector<uint8_t>& cmd, int fresh = 1);

  KivDisplay* display;
  KivRender* render;
  RecordingOutside outside;
  ParseEnv env;
};

std::string hex(const std::vector<uint8_t>& bytes);

}  // namespace zel::test
