// kivCmdParse: dispatch of every downstream display command, the control
// commands the parser handles itself, and the capability and off-screen
// replies.
#include "display/cmdparse.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <cstring>

#include "base/log.h"
#include "base/pixbuf.h"
#include "base/wire.h"
#include "display/handlers.h"
#include "display/pixcache.h"
#include "display/wavelet.h"
#include "display/yuv.h"

namespace zel {
namespace {

constexpr int kMaxDisplaySide = 5120;
// The largest cursor the front end takes; larger ones would stay queued.
constexpr int kMaxCursorSide = 64;

struct OpInfo {
  uint8_t op;
  const char* name;
  bool cached;
};

constexpr OpInfo kOps[] = {
    {N_SET32, "N_SET32", true},          {N_FILL, "N_FILL", true},
    {N_GLYPH, "N_GLYPH", true},          {N_COPY, "N_COPY", true},
    {N_BILEVEL, "N_BILEVEL", true},      {N_SET24, "N_SET24", true},
    {N_YUV, "N_YUV", false},             {N_SET_DISPLAY, "N_SET_DISPLAY", false},
    {N_SET_CURSOR, "N_SET_CURSOR", false}, {N_SET_POINTER, "N_SET_POINTER", false},
    {N_SET_LOCKS, "N_SET_LOCKS", false}, {N_DAMAGE_REPAIR, "N_DAMAGE_REPAIR", false},
    {N_LC, "N_LC", true},                {N_SPANS, "N_SPANS", false},
    {N_FLUSH, "N_FLUSH", false},         {N_LINESEGS, "N_LINESEGS", true},
    {N_PLAY_AUDIO, "N_PLAY_AUDIO", false}, {N_REQ_AUDIO, "N_REQ_AUDIO", false},
    {N_KBD_ACK, "N_KBD_ACK", false},     {N_DOROP, "N_DOROP", true},
    {N_ROPFILL, "N_ROPFILL", true},      {N_ROPSPAN, "N_ROPSPAN", true},
    {N_ROPLINE, "N_ROPLINE", true},      {N_DWT, "N_DWT", true},
    {N_ACTIVE_REG, "N_ACTIVE_REG", false}, {N_REQ_PERF, "N_REQ_PERF", false},
    {N_ENC_STREAM, "N_ENC_STREAM", false}, {N_REPLAY, "N_REPLAY", false},
    {N_DEVICE_CTRL, "N_DEVICE_CTRL", false},
};

// Opcode -> index in kOps plus one (0: no such command).
constexpr auto kOpIndex = [] {
  std::array<uint8_t, 256> t{};
  for (size_t i = 0; i < std::size(kOps); ++i) t[kOps[i].op] = uint8_t(i + 1);
  return t;
}();

const OpInfo* find_op(uint8_t op) {
  const unsigned i = kOpIndex[op];
  return i ? &kOps[i - 1] : nullptr;
}

int round4(int64_t n) { return int((n + 3) / 4 * 4); }

// ---- control commands ----

int set_display(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 20) return restore_word0(cmd, 20);
  kivRenderBcpToHost(cmd);
  for (int i = 0; i < 4; ++i) swap16_in_place(cmd + 12 + 2 * i);
  const int width = host16(cmd + 16), height = host16(cmd + 18);
  KivDisplay* display = env.display;
  if (!display) return 20;
  if (!env.outside->may_reshape()) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SET_DISPLAY %dx%d from a connection not trusted: ignored", width, height);
    return 20;
  }
  KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "SET_DISPLAY %dx%d", width, height);
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Framebuffer = %s", fb ? "true" : "false");
  if (fb) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Got framebuffer %d", kivPixbufGetId(fb));
  if (width > kMaxDisplaySide || height > kMaxDisplaySide) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
           "Tried to set frmabuffer larger than max size. Tried %dx%d, max size %dx%d", width,
           height, kMaxDisplaySide, kMaxDisplaySide);
    kivDisplayPixbufRelease(display, fb);
    return 20;
  }
  if (!fb || kivPixbufGetWidth(fb) != width || kivPixbufGetHeight(fb) != height) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Setting framebuffer");
    if (width && height) {
      kivDisplaySetFrameBuffer(display, width, height, env.outside->request_flags() & 2);
      send_offscreen(env);
    }
  }
  kivDisplayInvalidate(display);
  env.outside->send_input_state(1);
  env.outside->icon_event(6, 2);
  if (fb) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Releasing framebuffer %d", kivPixbufGetId(fb));
    kivDisplayPixbufRelease(display, fb);
  }
  return 20;
}

int set_cursor(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 12) return restore_word0(cmd, 20);
  kivRenderBcpToHost(cmd);
  int hx = bcp_x(cmd), hy = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  if (h > kMaxCursorSide) return restore_header(cmd, -6);
  const int plane = (w + 7) / 8 * h;
  const int len = round4(20 + 2 * int64_t(plane));
  if (bytes_left < len) return restore_header(cmd, len);
  uint8_t* bits = cmd + 20;
  for (int i = 0; i < 2 * plane; ++i) bits[i] = bit_reverse(bits[i]);
  int bg[3] = {cmd[15], cmd[14], cmd[13]};
  int fg[3] = {cmd[19], cmd[18], cmd[17]};
  static const uint8_t kEmpty[16] = {};
  const uint8_t* pointer = bits;
  const uint8_t* mask = bits + plane;
  if (w == 0 || h == 0) {
    // An 8 x 8 cursor whose colours and planes are all zero.
    w = h = 8;
    pointer = kEmpty;
    mask = kEmpty + 8;
    bg[0] = bg[1] = bg[2] = fg[0] = fg[1] = fg[2] = 0;
  }
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO,
         "FG r:%d g:%d b:%d BG r:%d g:%d b:%d width:%d height:%d bytes:%d lRet:%d hotspot x:%d y:%d",
         fg[0], fg[1], fg[2], bg[0], bg[1], bg[2], w, h, plane, len, hx, hy);
  if (hx >= w || hy >= h) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
           "SET_CURSOR width=%d, height=%d, x=%d, y=%d\nHotspot is outside cursor area\n", w, h,
           hx, hy);
    return len;
  }
  if (w > kMaxCursorSide) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SET_CURSOR width=%d is more than %d, not set", w,
           kMaxCursorSide);
    return len;
  }
  if (!env.display) return len;
  kivDisplaySetCursor(env.display, pointer, mask, fg, bg, w, h, hx, hy);
  kivDisplayInvalidate(env.display);
  return len;
}

int set_pointer(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  if (bytes_left < 16) return restore_word0(cmd, 16);
  const int len = (cmd[13] & 0xC0) == 0xC0 ? 24 : 16;
  if (bytes_left < len) return restore_word0(cmd, len);
  kivRenderBcpToHost(cmd);
  if (env.display) kivDisplayMovePointer(env.display, bcp_x(cmd), bcp_y(cmd));
  return len;
}

int set_locks(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 16) return restore_word0(cmd, 16);
  const int bits = cmd[13];
  swap32_in_place(cmd + 12);
  env.outside->set_locks(bits);
  return 16;
}

int damage_repair(uint8_t* cmd, int bytes_left) {
  if (bytes_left < 20) return restore_word0(cmd, 20);
  swap32_in_place(cmd + 12);
  swap32_in_place(cmd + 16);
  return 20;
}

int flush(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 24) return restore_word0(cmd, 24);
  swap32_in_place(cmd + 4);
  if (env.display) kivDisplayInvalidate(env.display);
  return 24;
}

int fixed_ignored(uint8_t* cmd, int bytes_left, int len, bool header_first) {
  if (header_first && bytes_left < 12) return restore_word0(cmd, 12);
  if (bytes_left < len) return restore_word0(cmd, len);
  return len;
}

int req_perf(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  if (!env.outside->may_reshape()) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "N_REQ_PERF from a connection not trusted: ignored");
    return 12;
  }
  env.outside->set_request_flags(bcp_x(cmd));
  send_capabilities(env);
  send_offscreen(env);
  return 12;
}

int kbd_ack(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  const uint32_t last = load_be32(cmd + 4), next = load_be32(cmd + 8);
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "lastSeq = %d, newSeq = %d", int(last), int(next));
  env.outside->key_ack(last, next);
  return 12;
}

int replay(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 8) return restore_word0(cmd, 8);
  const uint32_t w = swap32_in_place(cmd + 4);
  if (w == 0) {
    swap32_in_place(cmd + 4);
    return restore_word0(cmd, -8);
  }
  const int count = int(w >> 24);
  const int len = count ? 8 : 12;
  if (bytes_left < len) {
    swap32_in_place(cmd + 4);
    return restore_word0(cmd, len);
  }
  env.outside->replay(host32(cmd) & 0xFFFFFF, w & 0xFFFFFF, count, cmd + 8);
  return len;
}

int play_audio(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  const int w = bcp_width(cmd), h = bcp_height(cmd);
  const int channels = (h >> 12) + 1;
  const int samples = w & 0xFFF;
  const int bytes_per_sample = ((h >> 6) & 0x3F) == 0 ? 2 : 1;
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "PLAY_AUDIO lLen:%d NSAMP:%d NCHAN:%d", samples * channels,
         samples, channels);
  const int len = round4(12 + int64_t(samples) * channels * bytes_per_sample);
  if (len > 2060) return restore_header(cmd, -7);
  if (bytes_left < len) return restore_header(cmd, len);
  env.outside->audio_play(cmd);
  return len;
}

}  // namespace

int req_audio(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  if (bytes_left < 20) return restore_word0(cmd, 20);
  kivRenderBcpToHost(cmd);
  env.outside->audio_req(cmd);
  return 20;
}

static void enc_stream_fields(uint8_t* cmd) {
  for (int i = 0; i < 3; ++i) swap32_in_place(cmd + 12 + 4 * i);
  for (int i = 0; i < 6; ++i) swap16_in_place(cmd + 24 + 2 * i);
}

int enc_stream(ParseEnv& env, uint8_t* cmd, int bytes_left) {
  if (bytes_left < 36) return restore_word0(cmd, 36);
  kivRenderBcpToHost(cmd);
  enc_stream_fields(cmd);
  const int stream_len = host16(cmd + 24);
  if (stream_len < 24) {
    // Shorter than its own stream header: refused.
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "N_ENC_STREAM length %d below its header", stream_len);
    enc_stream_fields(cmd);
    return restore_header(cmd, -8);
  }
  const int len = round4(12 + int64_t(stream_len));
  if (bytes_left < len) {
    enc_stream_fields(cmd);
    return restore_header(cmd, len);
  }
  env.outside->enc_stream(cmd + 12, bcp_x(cmd), bcp_y(cmd), bcp_width(cmd), bcp_height(cmd));
  return len;
}

const char* opcode_name(uint8_t op) {
  const OpInfo* i = find_op(op);
  return i ? i->name : nullptr;
}

void send_capabilities(ParseEnv& env) {
  static constexpr int kEntries = 18;
  uint32_t words[kEntries];
  kivRenderGetDevPerf(kEntries, words);
  uint8_t buf[(kEntries + 1) * 8];
  int n = 0;
  for (int i = 0; i < kEntries; ++i, ++n) {
    store_be32(buf + 8 * n, 0xC5000000u | (env.outside->time_stamp() & 0xFFFFFF));
    store_be32(buf + 8 * n + 4, words[i]);
  }
  if (env.outside->request_flags() & 4) {
    const int size = env.outside->cache_size();
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Requested CMDCACHE using size:%d", size);
    if (size > 0) {
      store_be32(buf + 8 * n, 0xC5000000u | (env.outside->time_stamp() & 0xFFFFFF));
      store_be32(buf + 8 * n + 4, 0xD3000000u | (uint32_t(size) & 0xFFFFFF));
      ++n;
    }
  }
  env.outside->write(buf, 8 * n);
}

void send_offscreen(ParseEnv& env) {
  if (!(env.outside->request_flags() & 2)) return;
  int y = 0, w = 0, h = 0;
  if (KivPixbuf* fb = env.display ? kivDisplayGetFrameBuffer(env.display) : nullptr) {
    y = kivPixbufGetHeight(fb);
    w = kivPixbufGetWidth(fb);
    h = kivPixbufGetOffScreenHeight(fb) - y;
    kivDisplayPixbufRelease(env.display, fb);
  }
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "Requested offscreen x:%d y:%d width:%d height:%d", 0, y, w,
         h);
  if (h == 0) return;
  uint8_t buf[12];
  store_be32(buf, 0xCD000000u | (env.outside->time_stamp() & 0xFFFFFF));
  store_be16(buf + 4, 0);
  store_be16(buf + 6, uint16_t(y));
  store_be16(buf + 8, uint16_t(w));
  store_be16(buf + 10, uint16_t(h));
  env.outside->write(buf, 12);
}

int cmd_parse(ParseEnv& env, uint8_t* cmd, int bytes_left, int fresh) {
  if (bytes_left < 4) return 4;
  const uint32_t w0 = swap32_in_place(cmd);
  const uint8_t op = uint8_t(w0 >> 24);
  const OpInfo* info = find_op(op);
  if (!info) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "BADOPCODE %lx", (unsigned long)op << 24);
    return restore_word0(cmd, -8);
  }
  const bool audio = op == N_PLAY_AUDIO || op == N_REQ_AUDIO;
  const bool warn = op == N_DOROP || op == N_ENC_STREAM;
  kivLog(audio ? KIV_LOG_AUDIO : KIV_LOG_RENDER, warn ? KIV_LOG_WARNING : KIV_LOG_INFO, "%s",
         info->name);
  if (op == N_ROPFILL) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "N_FILL");
  if (op == N_ROPSPAN) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "N_SPANS");
  if (op == N_ROPLINE) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "N_LINESEGS");

  KivDisplay* display = env.display;
  const bool is_fresh = fresh != 0;
  // The shared hold serves the short drawings only: every other command
  // takes locks of its own, so the hold is let go first.
  FrameHold* hold = env.hold && display && env.hold->display() == display ? env.hold : nullptr;
  if (hold && op != N_SET32 && op != N_FILL && op != N_GLYPH && op != N_BILEVEL && op != N_SET24 &&
      op != N_ROPFILL)
    hold->release();
  int r;
  switch (op) {
    case N_SET32: r = render_set32(display, cmd, bytes_left, hold); break;
    case N_FILL: r = render_fill(display, cmd, bytes_left, false, hold); break;
    case N_GLYPH: r = render_glyph(display, cmd, bytes_left, is_fresh, hold); break;
    case N_COPY: r = render_copy(display, cmd, bytes_left, is_fresh); break;
    case N_BILEVEL: r = render_bilevel(display, cmd, bytes_left, is_fresh, hold); break;
    case N_SET24: r = render_set24(display, cmd, bytes_left, hold); break;
    case N_YUV: r = kivYUV(env.render, static_cast<KivMM*>(env.multimedia), cmd, bytes_left, cmd + 12); break;
    case N_SET_DISPLAY: r = set_display(env, cmd, bytes_left); break;
    case N_SET_CURSOR: r = set_cursor(env, cmd, bytes_left); break;
    case N_SET_POINTER: r = set_pointer(env, cmd, bytes_left); break;
    case N_SET_LOCKS: r = set_locks(env, cmd, bytes_left); break;
    case N_DAMAGE_REPAIR: r = damage_repair(cmd, bytes_left); break;
    case N_LC: r = kivRenderLC(env.render, display, cmd, bytes_left); break;
    case N_SPANS: r = render_spans(display, cmd, bytes_left, false, is_fresh); break;
    case N_FLUSH: r = flush(env, cmd, bytes_left); break;
    case N_LINESEGS: r = render_linesegs(display, cmd, bytes_left, false); break;
    case N_PLAY_AUDIO: r = play_audio(env, cmd, bytes_left); break;
    case N_REQ_AUDIO: r = req_audio(env, cmd, bytes_left); break;
    case N_KBD_ACK: r = kbd_ack(env, cmd, bytes_left); break;
    case N_DOROP: r = fixed_ignored(cmd, bytes_left, 20, true); break;
    case N_ROPFILL: r = render_fill(display, cmd, bytes_left, true, hold); break;
    case N_ROPSPAN: r = render_spans(display, cmd, bytes_left, true, is_fresh); break;
    case N_ROPLINE: r = render_linesegs(display, cmd, bytes_left, true); break;
    case N_DWT: r = kivRenderDWT(env.render, display, cmd, bytes_left); break;
    case N_ACTIVE_REG: r = fixed_ignored(cmd, bytes_left, 28, false); break;
    case N_REQ_PERF: r = req_perf(env, cmd, bytes_left); break;
    case N_ENC_STREAM: r = enc_stream(env, cmd, bytes_left); break;
    case N_REPLAY: r = replay(env, cmd, bytes_left); break;
    case N_DEVICE_CTRL: r = env.outside->device_ctrl(cmd, bytes_left); break;
    default: r = restore_word0(cmd, -8); break;
  }
  if (r % 4 != 0) r = -8;
  // Every executed drawing command goes into the cache, replayed ones too
  // (under their new numbers), so that a replay can itself be replayed.
  if (info->cached && r > 0 && r <= bytes_left && (env.outside->request_flags() & 4))
    env.outside->cache_command(cmd, r);
  return r;
}

}  // namespace zel
