// N_SET32, N_SET24, N_FILL/N_ROPFILL, N_COPY, N_GLYPH, N_BILEVEL and the
// fill routine.
#include <cstdint>

#include "base/log.h"
#include "base/pixbuf.h"
#include "base/wire.h"
#include "display/handlers.h"

namespace zel {

namespace {

// Gives an empty Surface, with null pixels, when the buffer is absent or its sizes are unusable,
// so callers have one condition to test. The row stride is divided by 4 to count pixels.
Surface surface_of(KivPixbuf* pix) {
  Surface s;
  if (!pix) return s;
  s.pixels = reinterpret_cast<uint32_t*>(kivPixbufGetPixels(pix));
  s.width = kivPixbufGetWidth(pix);
  s.height = kivPixbufGetHeight(pix);
  s.rows = kivPixbufGetOffScreenHeight(pix);
  s.stride = size_t(kivPixbufGetRowStride(pix)) / 4;
  if (!s.pixels || s.width <= 0 || s.height <= 0 || s.rows < s.height) s = Surface{};
  return s;
}

// Fills up to this many pixels are drawn under the update lock.
constexpr int64_t kLockedFillPixels = 16384;

}  // namespace

// Takes the frame buffer for the object's lifetime or until release(). The surface is computed
// from pix_, so pix_ has to be initialised first.
FrameRef::FrameRef(KivDisplay* display)
    : display_(display), pix_(display ? kivDisplayGetFrameBuffer(display) : nullptr), s_(surface_of(pix_)) {}

FrameRef::~FrameRef() { release(); }

// Works in two ways: with a hold for the same display it borrows the hold's lock and surface,
// otherwise it takes the update lock for its own lifetime. A hold belonging to another display is
// ignored. `work` is the pixel count charged to the hold at destruction.
LockedFrame::LockedFrame(KivDisplay* display, FrameHold* hold, int64_t work)
    : display_(display), hold_(display && hold && hold->display() == display ? hold : nullptr), work_(work) {
  if (!display_) return;
  if (hold_) {
    pix_ = hold_->acquire(&s_);
    return;
  }
  kivDisplayUpdateLock(display_);
  pix_ = kivDisplayGetFrameBufferNoLock(display_);
  s_ = surface_of(pix_);
}

// A borrowed lock is left to the hold, which may drop it in drawn(). Otherwise the buffer is given
// back while the lock is still held, and the unlock comes last.
LockedFrame::~LockedFrame() {
  if (!display_) return;
  if (hold_) {
    hold_->drawn(work_);
    return;
  }
  kivDisplayPixbufReleaseNoLock(display_, pix_);
  kivDisplayUpdateUnlock(display_);
}

void LockedFrame::damage(int x, int y, int w, int h) const {
  if (hold_)
    hold_->damage(x, y, w, h);
  else if (display_)
    display_damage_locked(display_, x, y, w, h);
}

// The work one hold may do before the front end gets a turn: about 64K
// pixels (a quarter of a megabyte of stores).
constexpr int64_t kHoldWork = 65536;

// Only the first call after a release locks and looks up the frame; later calls return the cached
// surface. That is valid only while the lock is held, which is why release() clears it.
KivPixbuf* FrameHold::acquire(Surface* s) {
  if (!held_) {
    kivDisplayUpdateLock(display_);
    held_ = true;
    work_ = 0;
    // The lock keeps the frame buffer in place: no reference is needed.
    pix_ = display_frame_locked(display_);
    s_ = surface_of(pix_);
    frameWidth_ = pix_ ? kivPixbufGetWidth(pix_) : 0;
    frameHeight_ = pix_ ? kivPixbufGetHeight(pix_) : 0;
  }
  *s = s_;
  return pix_;
}

void FrameHold::damage(int x, int y, int w, int h) {
  // Clipped as the dirty rectangle's widening clips.
  if (held_ && pix_) damage_.add_clipped(x, y, w, h, frameWidth_, frameHeight_);
}

// Runs from ~LockedFrame, after the command has recorded its damage. Four fills of 16384 pixels
// reach exactly 65536 and keep the lock; a fifth exceeds it and releases.
void FrameHold::drawn(int64_t pixels) {
  work_ += pixels > 0 ? pixels : 0;
  if (work_ > kHoldWork) release();
}

// Does nothing when not held, so it can be called at any time. The gathered damage is reported as
// one rectangle before the unlock, because display_damage_locked needs the lock, and the box is
// then emptied for the next hold.
void FrameHold::release() {
  if (!held_) return;
  if (!damage_.empty)
    display_damage_locked(display_, int(damage_.x0), int(damage_.y0), int(damage_.x1 - damage_.x0),
                          int(damage_.y1 - damage_.y0));
  damage_ = DamageBox{};
  held_ = false;
  pix_ = nullptr;
  s_ = Surface{};
  kivDisplayUpdateUnlock(display_);
}

// Reads the rectangle from the command, so its header must already be in host order.
void LockedFrame::damage_command(const uint8_t* cmd) const {
  damage(bcp_x(cmd), bcp_y(cmd), bcp_width(cmd), bcp_height(cmd));
}

// Clearing pix_ makes a second call harmless, so a handler may release early and leave the
// destructor nothing to do.
void FrameRef::release() {
  if (pix_) kivDisplayPixbufRelease(display_, pix_);
  pix_ = nullptr;
  s_ = Surface{};
}

namespace {

// The visible-frame test of the fills and copies: the whole rectangle inside.
bool inside_visible(const Surface& s, int x, int y, int w, int h) {
  // The sums are 64-bit so they cannot overflow. The separate origin tests refuse an empty
  // rectangle starting exactly at the right or bottom edge, which the sums alone would accept.
  return x < s.width && y < s.height && int64_t(x) + w <= s.width && int64_t(y) + h <= s.height;
}

void log_out_of_bounds_rect(int x, int y, int w, int h) {
  kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
         "Command range out of bounds for rectangle x=%d, y=%d, width=%d, height=%d", x, y, w, h);
}

}  // namespace

// Shares its return rule with the other handlers: the full length once consumed, or the length
// needed when data is short, with the converted bytes put back so the command can be parsed again
// later.
int render_set32(KivDisplay* display, uint8_t* cmd, int bytes_left, FrameHold* hold) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "lRowStride:%d lWordWidth:%d pCmdSeq->width:%d pCmdSeq->height:%d",
         w * 4, w, w, h);
  const int64_t area = int64_t(w) * h;
  // Tested before the data length, so an oversized header is refused at once instead of waiting
  // for more bytes. The limit also keeps len within 12 + 2048.
  if (area < 1 || area > 512) return restore_header(cmd, -8);
  const int len = int(12 + 4 * area);
  if (bytes_left < len) return restore_header(cmd, len);
  LockedFrame f(display, hold, area);
  // With no frame to draw on, the command still counts as consumed, so the stream moves on.
  if (!f) return len;
  draw_set32(f.surface(), x, y, w, h, cmd + 12);
  f.damage_command(cmd);
  return len;
}

int render_set24(KivDisplay* display, uint8_t* cmd, int bytes_left, FrameHold* hold) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  // Words in one padded row: 5 pixels are 15 bytes, hence 4 words.
  const int64_t words = (int64_t(w) * 3 + 3) / 4;
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "lRowStride:%d lWordWidth:%d cmd->width:%d cmd->height:%d",
         int(words * 4), int(words), w, h);
  // Counts bytes including row padding, so 384 rows of one pixel already reach the limit of 1536.
  const int64_t area = 4 * words * h;
  if (area < 1 || area > 1536) return restore_header(cmd, -8);
  const int len = int(12 + area);
  if (bytes_left < len) return restore_header(cmd, len);
  LockedFrame f(display, hold, int64_t(w) * h);
  if (!f) return len;
  draw_set24(f.surface(), x, y, w, h, cmd + 12);
  f.damage_command(cmd);
  return len;
}

int render_fill(KivDisplay* display, uint8_t* cmd, int bytes_left, bool with_rop, FrameHold* hold) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  // From here the whole header has been converted, so restore_header replaces restore_word0 as the
  // undo.
  if (bytes_left < 16) return restore_header(cmd, 16);
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  const uint32_t colour = load_be32(cmd + 12);
  int rop = 0;
  if (with_rop) {
    rop = cmd[12] & 15;
    // fill_on reads 0 as a plain fill, so operation 0 (clear) travels as 16 and is turned back
    // there.
    if (rop == 0) rop = 16;
  }
  if (int64_t(w) * h <= kLockedFillPixels) {
    // Remembers the verdict so that the warning is logged after the LockedFrame's scope has ended.
    // A rectangle partly outside is refused whole, not clipped.
    bool inside = false;
    {
      LockedFrame f(display, hold, int64_t(w) * h);
      if (!f) return 16;
      inside = inside_visible(f.surface(), x, y, w, h);
      if (inside) {
        fill_on(f.surface(), x, y, w, h, colour, rop);
        f.damage(x, y, w, h);
      }
    }
    if (!inside) log_out_of_bounds_rect(x, y, w, h);
    return 16;
  }
  if (hold) hold->release();  // the large fill takes the lock for itself
  FrameRef f(display);
  if (!f) return 16;
  if (!inside_visible(f.surface(), x, y, w, h)) {
    log_out_of_bounds_rect(x, y, w, h);
    return 16;
  }
  // The frame buffer already held: drawn here rather than through
  // kivRenderDoFill, which would take it a second time.
  fill_on(f.surface(), x, y, w, h, colour, rop);
  // Gives the buffer back before the display is told of the change; the destructor then has
  // nothing left to release.
  f.release();
  kivDisplayUpdateRectangle(display, x, y, w, h);
  return 16;
}

int render_copy(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  if (bytes_left < 16) return restore_header(cmd, 16);
  // The source position is swapped in place only for a fresh command, and only after both length
  // checks, so an incomplete command is not put back with these bytes altered.
  if (fresh) {
    swap16_in_place(cmd + 12);
    swap16_in_place(cmd + 14);
  }
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  const int sx = host16(cmd + 12), sy = host16(cmd + 14);
  kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "N_COPY to x:%d y:%d width:%d height:%d from x:%d y:%d", x, y,
         w, h, sx, sy);
  FrameRef f(display);
  if (!f) return 16;
  const Surface& s = f.surface();
  if (!inside_visible(s, x, y, w, h)) {
    log_out_of_bounds_rect(x, y, w, h);
    return 16;
  }
  if (!inside_visible(s, sx, sy, w, h)) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
           "Command range out of bounds for x=%d, y=%d, width=%d, height=%d", sx, sy, w, h);
    return 16;
  }
  // Both rectangles are now known to lie inside the visible frame, as copy_rect requires; they may
  // overlap.
  copy_rect(s, sx, sy, x, y, w, h);
  kivRenderUpdateRectangleCommand(display, cmd);
  return 16;
}

namespace {

// Glyph and bilevel differ in the header, which holds one or two colour words after the first 12
// bytes, and in whether clear bits are painted.
int render_bitmap(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh, bool bilevel, FrameHold* hold) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  const int x = bcp_x(cmd), y = bcp_y(cmd), w = bcp_width(cmd), h = bcp_height(cmd);
  // The data is padded as a whole, not per row: 10 by 3 pixels take 2 * 3 = 6 bytes, padded to 8,
  // so a glyph is 24 bytes long and a bilevel 28.
  const int64_t bitmap = (int64_t(w) + 7) / 8 * h;
  const int64_t padded = (bitmap + 3) / 4 * 4;
  const int head = bilevel ? 20 : 16;
  if (bilevel)
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "N_BILEVEL: bl size=%d x=%d y=%d w=%d h=%d max=%d",
           int(padded + 8), x, y, w, h, 544);
  else
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "lSize:%d, width:%d, height:%d pHas:%d", int(padded + 4), w,
           h, bytes_left);
  // With its colour words added, either kind may carry at most 520 bytes after the 12-byte header.
  if (padded > (bilevel ? 512 : 516)) return restore_header(cmd, -8);
  const int len = int(head + padded);
  if (bytes_left < len) return restore_header(cmd, len);
  uint8_t* bits = cmd + head;
  // draw_bitmap takes bit 0 as the leftmost pixel, so 0x80 becomes 0x01. The change is made in the
  // command buffer, hence only when fresh and once all the data is there; a second pass would undo
  // it.
  if (fresh)
    for (int64_t i = 0; i < bitmap; ++i) bits[i] = bit_reverse(bits[i]);
  LockedFrame f(display, hold, int64_t(w) * h);
  if (!f) return len;
  if (bilevel) {
    // The background word comes first, the foreground after it.
    const uint32_t bg = colour_pixel(cmd + 12);
    draw_bitmap(f.surface(), x, y, w, h, bits, colour_pixel(cmd + 16), &bg);
  } else {
    draw_bitmap(f.surface(), x, y, w, h, bits, colour_pixel(cmd + 12), nullptr);
  }
  f.damage_command(cmd);
  return len;
}

}  // namespace

int render_glyph(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh, FrameHold* hold) {
  return render_bitmap(display, cmd, bytes_left, fresh, false, hold);
}

int render_bilevel(KivDisplay* display, uint8_t* cmd, int bytes_left, bool fresh, FrameHold* hold) {
  return render_bitmap(display, cmd, bytes_left, fresh, true, hold);
}

}  // namespace zel

namespace zel {

// Clips to the allocated rows, so off-screen rows can be filled too. A rop of 0 stores the colour
// with its pad byte as alpha, 1 to 15 name an operation, and other values, such as 16 from
// render_fill, mean operation 0.
void fill_on(const Surface& s, int x, int y, int width, int height, uint32_t colour, int rop) {
  int64_t cx = x, cy = y, cw = width, ch = height;
  if (!s.pixels || !clip_rect(cx, cy, cw, ch, s.width, s.rows)) return;
  if (rop == 0) {
    // Colour 0x00112233 (blue 0x11, green 0x22, red 0x33) becomes pixel 0x00332211.
    const uint32_t pixel = (colour & 0xFF000000u) | mask_to_pixel(colour & 0xFFFFFFu);
    fill_solid(s, int(cx), int(cy), int(cw), int(ch), pixel);
  } else {
    const int op = rop > 15 || rop < 0 ? 0 : rop;
    const Rop r = reduce_rop(op, colour & 0xFFFFFFu);
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "lROP:%d", r.kind);
    fill_rop(s, int(cx), int(cy), int(cw), int(ch), r, true);
  }
}

}  // namespace zel

// The inner scope returns the frame buffer before the update is reported. The reported rectangle
// is the one passed in, not the clipped one, and without a frame nothing is reported.
extern "C" void kivRenderDoFill(KivDisplay* display, int x, int y, int width, int height,
                                uint32_t colour, int rop) {
  if (!display) return;
  {
    zel::FrameRef f(display);
    if (!f) return;
    zel::fill_on(f.surface(), x, y, width, height, colour, rop);
  }
  kivDisplayUpdateRectangle(display, x, y, width, height);
}
