// The drawing-command handlers of the parser and what they share.
//
// Each handler gets the command with word 0 already in host order. It
// returns the command's length; when the command is incomplete the length it
// needs, with every byte it converted put back and word 0 restored last; or
// a negative error (the command put back first).
#pragma once

#include <cstdint>

#include "display/cmdparse.h"
#include "display/display.h"
#include "display/pixels.h"
#include "display/render.h"

namespace zel {

// A counted reference to the display's frame buffer for one command, given
// back on every path.
class FrameRef {
 public:
  explicit FrameRef(KivDisplay* display);
  ~FrameRef();
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
  explicit operator bool() const { return pix_ != nullptr; }
  const Surface& surface() const { return s_; }
  KivPixbuf* pixbuf() const { return pix_; }
  // Gives the reference back early; the surface is empty afterwards.
  void release();

 private:
  KivDisplay* display_;
  KivPixbuf* pix_;
  Surface s_;
};

// The frame buffer of a short drawing: the display's update lock is held
// from construction to destruction, so drawing and damage need one hold
// instead of three (reference, release, damage). For bounded work only (the
// front end's copy waits meanwhile); nothing under it may take another lock
// but the log's. With a FrameHold (the display's) the drawing goes under
// that hold instead, its damage gathered there, and `work` pixels counted
// against its bound.
class LockedFrame {
 public:
  explicit LockedFrame(KivDisplay* display, FrameHold* hold = nullptr, int64_t work = 0);
  ~LockedFrame();
  LockedFrame(const LockedFrame&) = delete;
  LockedFrame& operator=(const LockedFrame&) = delete;
  explicit operator bool() const { return pix_ != nullptr; }
  const Surface& surface() const { return s_; }
  // Widens the dirty rectangle as kivDisplayUpdateRectangle does.
  void damage(int x, int y, int w, int h) const;
  // The same for the header rectangle of a command (word 0 in host order).
  void damage_command(const uint8_t* cmd) const;

 private:
  KivDisplay* display_;
  FrameHold* hold_;
  int64_t work_;
  KivPixbuf* pix_ = nullptr;
  Surface s_;
};

// Puts word 0 back into network order and returns result.
inline int restore_word0(uint8_t* cmd, int result) {
  swap32_in_place(cmd);
  return result;
}
// Puts the header fields and word 0 back and returns result.
inline int restore_header(uint8_t* cmd, int result) {
  kivRenderBcpToNet(cmd);
  return restore_word0(cmd, result);
}

// The fill routine on a frame buffer already held: (x, y, width, height)
// clipped to the surface's width and allocated rows; rop 0 a plain colour
// word, 1..15 a raster operation, above 15 the clear operation.
void fill_on(const Surface& s, int x, int y, int width, int height, uint32_t colour, int rop);

// Rectangles, copies and bitmaps.
// The short drawings take `hold` (null: one hold of their own) for display.
int render_set32(KivDisplay* display, uint8_t* cmd, int bytes_left, FrameHold* hold = nullptr);
int render_set24(KivDisplay* display, uint8_t* cmd, int bytes_left, FrameHold* hold = nullptr);
int render_fill(KivDisplay* display, uint8_t* cmd, int bytes_left, bool with_rop, FrameHold* hold = nullptr);
int render_copy(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh);
int render_glyph(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh, FrameHold* hold = nullptr);
int render_bilevel(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh, FrameHold* hold = nullptr);

// Span lists and line segments.
int render_spans(KivDisplay* display, uint8_t* cmd, int bytes_left, bool with_rop, bool fresh);
int render_linesegs(KivDisplay* display, uint8_t* cmd, int bytes_left, bool with_rop);

}  // namespace zel
