/*
 * Stands in for the parts around the command parser and drives it from a byte stream. The harness
 * owns a display and a render record and ties them to the recorder through one parse environment.
 * Bytes go in through feed or parse, and what the parser hands on is logged as text in call order.
 * Replayed commands go back into the same parser, so they draw on the same display. Frames and
 * events are read out as copies.
 */
#include "display/replay_core.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/pixbuf.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"

namespace zel::test {

void RecordingOutside::set_request_flags(int f) {
  flags = f;
  calls.push_back("request_flags " + std::to_string(f));
}

// A count of 0 replays one command. The position is not applied here, so that command draws at its
// cached place, and without an environment the request is only logged.
void RecordingOutside::replay(uint32_t own_seq, uint32_t first_seq, int count, uint8_t* position) {
  calls.push_back("replay " + std::to_string(own_seq) + " " + std::to_string(first_seq) + " " +
                  std::to_string(count));
  (void)position;
  if (!env) return;
  const int n = count ? count : 1;
  for (int k = 0; k < n; ++k) {
    // Sequence numbers wrap at 24 bits: first 0xFFFFFE with count 3 looks up 0xFFFFFE, 0xFFFFFF
    // and 0.
    const uint32_t seq = (first_seq + uint32_t(k)) & 0xFFFFFF;
    for (const auto& c : cached) {
      if ((host32(c.data()) & 0xFFFFFF) != seq) continue;
      // The parser works on a copy, so the cached bytes stay fit for another replay. Leaving the
      // loop straight after the parse also matters: if the parse caches a command, the list grows
      // and the loop's reference may dangle. With duplicate numbers the oldest entry wins, and an
      // unknown number is skipped.
      std::vector<uint8_t> copy = c;
      kivRenderBcpToNet(copy.data());
      swap32_in_place(copy.data());
      cmd_parse(*env, copy.data(), int(copy.size()), 0);
      break;
    }
  }
}

void RecordingOutside::send_input_state(int all) { calls.push_back("input_state " + std::to_string(all)); }
void RecordingOutside::set_locks(int bits) { calls.push_back("locks " + std::to_string(bits)); }
void RecordingOutside::key_ack(uint32_t last_seq, uint32_t new_seq) {
  calls.push_back("key_ack " + std::to_string(last_seq) + " " + std::to_string(new_seq));
}
void RecordingOutside::audio_play(uint8_t* cmd) {
  calls.push_back("audio_play " + std::to_string(bcp_width(cmd)) + " " + std::to_string(bcp_height(cmd)));
}
void RecordingOutside::audio_req(uint8_t*) { calls.push_back("audio_req"); }
int RecordingOutside::device_ctrl(uint8_t* cmd, int bytes_left) {
  // The device controls' own length rule: 12 + 8n, n in bytes 6-7.
  if (bytes_left < 12) { swap32_in_place(cmd); return 12; }
  const int len = 12 + 8 * load_be16(cmd + 6);
  // A length above bytes_left tells the caller to wait for more: with n = 2 and 20 bytes left it
  // returns 28. Word 0 is swapped first because the same bytes are parsed again later.
  if (bytes_left < len) { swap32_in_place(cmd); return len; }
  calls.push_back("device_ctrl " + std::to_string(len));
  return len;
}
void RecordingOutside::enc_stream(uint8_t* header, int x, int y, int width, int height) {
  calls.push_back("enc_stream " + std::to_string(host16(header + 12)) + " " + std::to_string(x) + " " +
                  std::to_string(y) + " " + std::to_string(width) + " " + std::to_string(height));
}
void RecordingOutside::icon_event(int icon, int value) {
  calls.push_back("icon " + std::to_string(icon) + " " + std::to_string(value));
}

void start_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    kivThreadInit();
    kivTimeoutInit();
  });
}

Harness::Harness() : display(nullptr), render(nullptr) {
  start_runtime();
  display = kivDisplayNew();
  render = kivRenderNew();
  env.display = display;
  env.render = render;
  env.outside = &outside;
  // The environment and the recorder point at each other inside this object, so a copied harness
  // would point into the old one.
  outside.env = &env;
}

Harness::~Harness() {
  // The timer thread must not run an armed invalidation on a deleted display:
  // wait for it to fire, then take the update lock once so that its callback
  // has let go of the display.
  for (int i = 0; i < 10000 && display_state(display).pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kivDisplayUpdateLock(display);
  kivDisplayUpdateUnlock(display);
  kivDisplayDelete(display);
  kivRenderDelete(render);
}

void Harness::make_frame(int width, int height, bool offscreen, const std::vector<uint32_t>& pixels) {
  kivDisplaySetFrameBuffer(display, width, height, offscreen ? 1 : 0);
  KivPixbuf* p = kivDisplayGetFrameBuffer(display);
  // Counts the off-screen rows too, so a background holding just the visible rows of a taller
  // buffer does not match and is ignored.
  const size_t n = size_t(kivPixbufGetWidth(p)) * size_t(kivPixbufGetOffScreenHeight(p));
  if (pixels.size() == n)
    std::memcpy(kivPixbufGetPixels(p), pixels.data(), n * 4);
  kivDisplayPixbufRelease(display, p);
  take_events();
}

std::vector<uint32_t> Harness::frame() const {
  KivPixbuf* p = kivDisplayGetFrameBuffer(display);
  if (!p) return {};
  const size_t n = size_t(kivPixbufGetWidth(p)) * size_t(kivPixbufGetOffScreenHeight(p));
  const auto* px = reinterpret_cast<const uint32_t*>(kivPixbufGetPixels(p));
  std::vector<uint32_t> out(px, px + n);
  kivDisplayPixbufRelease(display, p);
  return out;
}

int Harness::width() const {
  KivPixbuf* p = kivDisplayGetFrameBuffer(display);
  const int v = p ? kivPixbufGetWidth(p) : 0;
  kivDisplayPixbufRelease(display, p);
  return v;
}
int Harness::height() const {
  KivPixbuf* p = kivDisplayGetFrameBuffer(display);
  const int v = p ? kivPixbufGetHeight(p) : 0;
  kivDisplayPixbufRelease(display, p);
  return v;
}
int Harness::rows() const {
  KivPixbuf* p = kivDisplayGetFrameBuffer(display);
  const int v = p ? kivPixbufGetOffScreenHeight(p) : 0;
  kivDisplayPixbufRelease(display, p);
  return v;
}

// Drains the queue, so a second call returns just what was queued since. Each event is copied out
// before its heap block is freed, leaving the caller nothing to release.
std::vector<KivDisplayEvent> Harness::take_events() {
  // Let an armed timer fire first (it may be late on a loaded machine),
  // then announce what is left.
  for (int i = 0; i < 10000 && display_state(display).pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  kivDisplayUpdateLock(display);
  kivDisplayInvalidateNoLock(display);
  kivDisplayUpdateUnlock(display);
  std::vector<KivDisplayEvent> out;
  while (display_state(display).queued > 0) {
    kivDisplayUpdateLock(display);
    KivDisplayEvent* e = kivDisplayGetEvent(display);
    kivDisplayUpdateUnlock(display);
    out.push_back(*e);
    std::free(e);
  }
  return out;
}

std::vector<int> Harness::feed(const std::vector<uint8_t>& stream, size_t chunk, bool held) {
  std::vector<int> results;
  std::vector<uint8_t> buf;
  size_t at = 0;
  // A chunk of 0 would never advance through the stream, so it becomes the whole length.
  if (chunk == 0) chunk = stream.size() ? stream.size() : 1;
  while (at < stream.size()) {
    const size_t take = std::min(chunk, stream.size() - at);
    buf.insert(buf.end(), stream.begin() + long(at), stream.begin() + long(at + take));
    at += take;
    FrameHold hold(display);
    env.hold = held ? &hold : nullptr;
    size_t pos = 0;
    while (pos < buf.size()) {
      const int left = int(buf.size() - pos);
      const int r = cmd_parse(env, buf.data() + pos, left, 1);
      if (r < 0) {
        results.push_back(r);
        pos = buf.size();  // the rest of the datagram is dropped
        break;
      }
      // For example, a 16-byte command in chunks of 10 first returns 16 with 10 left and stays in
      // buf; the next chunk completes it, and one result is recorded. A tail still incomplete when
      // the stream ends leaves no result.
      if (r > left) break;  // incomplete: kept for the next datagram
      results.push_back(r);
      pos += size_t(r);
    }
    // The hold lives for one datagram, so the environment must drop its pointer before the hold is
    // destroyed.
    env.hold = nullptr;
    buf.erase(buf.begin(), buf.begin() + long(pos));
  }
  return results;
}

// The bytes are parsed in place and may be changed, so a caller that needs the original must keep
// a copy.
int Harness::parse(std::vector<uint8_t>& cmd, int fresh) {
  return cmd_parse(env, cmd.data(), int(cmd.size()), fresh);
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char t[4];
  for (uint8_t b : bytes) {
    std::snprintf(t, sizeof t, "%02x", b);
    s += t;
  }
  return s;
}

}  // namespace zel::test
