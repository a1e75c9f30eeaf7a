// The display command parser's view of the rest of the client.
//
// kivCmdParse takes everything from the client context; the parser itself
// works on a ParseEnv, so that the replay tool and the tests can run it on a
// display of their own and watch what it hands on.
#pragma once

#include <cstdint>

#include "display/display.h"
#include "display/pixels.h"
#include "display/render.h"

namespace zel {

// One hold of the display's update lock for the short drawings of a run of
// commands (one datagram's, parsed under the net lock): the first short
// drawing (N_SET32, N_SET24, a small N_FILL/N_ROPFILL, N_GLYPH, N_BILEVEL)
// takes the lock, later ones draw under the same hold, and their damage is
// gathered (each rectangle clipped to the frame as the dirty rectangle's own
// widening clips it) and widened into the dirty rectangle once, when the hold
// is let go: before any other command, once the drawn work passes a bound
// (so the front end's copy never waits long), and at the end. Nobody can see
// the dirty rectangle or the frame meanwhile, so the result is that of one
// hold per command. For one thread; nothing under the hold takes another
// lock but the log's.
class FrameHold {
 public:
  explicit FrameHold(KivDisplay* display) : display_(display) {}
  ~FrameHold() { release(); }
  FrameHold(const FrameHold&) = delete;
  FrameHold& operator=(const FrameHold&) = delete;
  KivDisplay* display() const { return display_; }
  // Takes the lock unless held; the frame buffer (null without one) and its
  // surface (empty when unusable).
  KivPixbuf* acquire(Surface* s);
  // Damage drawn under the hold.
  void damage(int x, int y, int w, int h);
  // After a drawing of about `pixels` pixels: lets go once the work since
  // the lock was taken passes the bound.
  void drawn(int64_t pixels);
  // Widens the dirty rectangle with the damage gathered and lets go.
  void release();

 private:
  KivDisplay* display_;
  KivPixbuf* pix_ = nullptr;
  Surface s_;
  int frameWidth_ = 0, frameHeight_ = 0;  // as the dirty rectangle's widening clips
  bool held_ = false;
  DamageBox damage_;
  int64_t work_ = 0;
};

// Opcodes of the downstream display commands.
enum : uint8_t {
  N_SET32 = 0xA1, N_FILL = 0xA2, N_GLYPH = 0xA3, N_COPY = 0xA4, N_BILEVEL = 0xA5, N_SET24 = 0xA6,
  N_YUV = 0xA7, N_SET_DISPLAY = 0xA8, N_SET_CURSOR = 0xA9, N_SET_POINTER = 0xAA,
  N_SET_LOCKS = 0xAB, N_DAMAGE_REPAIR = 0xAC, N_LC = 0xAD, N_SPANS = 0xAE, N_FLUSH = 0xAF,
  N_LINESEGS = 0xB0, N_PLAY_AUDIO = 0xB1, N_REQ_AUDIO = 0xB2, N_KBD_ACK = 0xB9, N_DOROP = 0xBA,
  N_ROPFILL = 0xBB, N_ROPSPAN = 0xBC, N_ROPLINE = 0xBD, N_DWT = 0xBF, N_ACTIVE_REG = 0xC7,
  N_REQ_PERF = 0xD1, N_ENC_STREAM = 0xD2, N_REPLAY = 0xD3, N_DEVICE_CTRL = 0xD8,
};

// The opcode's name, or null for an unknown opcode.
const char* opcode_name(uint8_t op);

// Everything the parser hands to other parts of the client. The default
// implementation (the one kivCmdParse uses) reaches them through the client
// context; tests and tools record the calls instead.
class ParseOutside {
 public:
  virtual ~ParseOutside() = default;
  // The connection's request flags (bit 0 status body, bit 1 off-screen
  // area, bit 2 command cache).
  virtual int request_flags() = 0;
  virtual void set_request_flags(int flags) = 0;
  // The 24-bit time stamp of an upstream command.
  virtual uint32_t time_stamp() = 0;
  // Sends one upstream datagram payload.
  virtual void write(const uint8_t* data, int len) = 0;
  // The command cache: its size (made on first use), storing a command, and
  // replaying n cached commands from first_seq.
  virtual int cache_size() = 0;
  virtual void cache_command(const uint8_t* cmd, int len) = 0;
  virtual void replay(uint32_t own_seq, uint32_t first_seq, int count, uint8_t* position) = 0;
  // Input side.
  virtual void send_input_state(int all) = 0;
  virtual void set_locks(int bits) = 0;
  virtual void key_ack(uint32_t last_seq, uint32_t new_seq) = 0;
  // Audio and devices; cmd has word 0 and the header in host order.
  virtual void audio_play(uint8_t* cmd) = 0;
  virtual void audio_req(uint8_t* cmd) = 0;
  // Returns the command's length under the parser's incomplete-command rule.
  virtual int device_ctrl(uint8_t* cmd, int bytes_left) = 0;
  // A complete media stream command; header points at byte 12, in host order.
  virtual void enc_stream(uint8_t* header, int x, int y, int width, int height) = 0;
  virtual void icon_event(int icon, int value) = 0;
  // Whether the connection may reshape the session (display size,
  // request flags): only the session's own connections may.
  virtual bool may_reshape() { return true; }
};

struct ParseEnv {
  KivCtx* client = nullptr;
  KivNetConn* conn = nullptr;
  KivDisplay* display = nullptr;
  KivRender* render = nullptr;
  void* multimedia = nullptr;  // the multimedia registry (N_YUV)
  ParseOutside* outside = nullptr;
  // The hold the short drawings share, or null for one hold per command.
  FrameHold* hold = nullptr;
};

// The length of the command at cmd under the parser's framing, read from its
// wire bytes without changing them: a length above bytes_left is what the
// parser asks for an incomplete command; a negative result is a command the
// parser refuses by its opcode, its framing or the limits on its header
// (a picture too large for its decoder). A positive result does not promise
// that the command's data decodes.
int cmd_frame_length(const uint8_t* cmd, int bytes_left);

// The parser proper (kivCmdParse without the context look-ups).
int cmd_parse(ParseEnv& env, uint8_t* cmd, int bytes_left, int fresh);
// kivCmdParse with the short drawings under `hold` (may be null).
int cmd_parse_held(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytes_left, int fresh,
                   FrameHold* hold);

// The handlers of N_REQ_AUDIO and N_ENC_STREAM (word 0 in host order).
int req_audio(ParseEnv& env, uint8_t* cmd, int bytes_left);
int enc_stream(ParseEnv& env, uint8_t* cmd, int bytes_left);

// The two upstream replies.
void send_capabilities(ParseEnv& env);
void send_offscreen(ParseEnv& env);

}  // namespace zel
