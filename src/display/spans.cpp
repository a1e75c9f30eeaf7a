/*
 * Draws span lists and line segments into the frame buffer and reports the changed area. The two
 * render functions first check that the whole command has arrived, converting header fields in
 * place and undoing that when bytes are missing, and only then draw. Positions come from the
 * walkers in shapes.h; the callbacks here check bounds and write pixels. The exported line
 * functions use the same walker and pen but do no bounds checks.
 */
#include "display/spans.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/wire.h"
#include "display/handlers.h"
#include "display/shapes.h"

namespace zel {
namespace {

// How one segment's pixels are written.
struct LinePen {
  // Selects which of the next two members counts: reduced when true, pixel when false.
  bool rop = false;
  Rop reduced;
  uint32_t pixel = 0;  // plain: the colour word as a pixel
  // Plain vertical and horizontal lines store the whole word; plain sloped
  // lines keep alpha; raster operations keep alpha.
  uint32_t apply(uint32_t p, bool sloped) const {
    if (rop) return apply_rop(p, reduced, false);
    return sloped ? (p & 0xFF000000u) | (pixel & 0x00FFFFFFu) : pixel;
  }
};

// The raster operation is the low four bits of the colour word's first byte. A plain pen takes
// that word as a pixel instead.
LinePen make_pen(const uint8_t* colour, bool with_rop) {
  LinePen pen;
  pen.rop = with_rop;
  if (with_rop) pen.reduced = reduce_rop(colour[0] & 15, colour_rgb24(colour));
  else pen.pixel = colour_pixel(colour);
  return pen;
}

// Draws one segment into the surface's visible frame; pixels outside it are
// skipped. Grows the box of drawn pixels.
void draw_segment(const Surface& s, int x1, int y1, int x2, int y2, const LinePen& pen,
                  int64_t box[4], bool& drew) {
  // Decided once per segment, since it settles whether a plain pen overwrites alpha. A segment
  // whose two ends coincide has no pixels at all.
  const bool sloped = x1 != x2 && y1 != y2;
  walk_segment(x1, y1, x2, y2, [&](int x, int y) {
    if (x < 0 || y < 0 || x >= s.width || y >= s.height) return;
    uint32_t* p = s.row(y) + x;
    *p = pen.apply(*p, sloped);
    // The first visible pixel seeds the box, because the caller's zeros are not a drawn position
    // and would stretch it to the corner. Both corners are inclusive.
    if (!drew) {
      box[0] = box[2] = x;
      box[1] = box[3] = y;
      drew = true;
    } else {
      box[0] = std::min<int64_t>(box[0], x);
      box[1] = std::min<int64_t>(box[1], y);
      box[2] = std::max<int64_t>(box[2], x);
      box[3] = std::max<int64_t>(box[3], y);
    }
  });
}

// Unchecked segment routine behind the exported line functions.
void draw_unchecked(uint32_t* pixel, int x1, int y1, int x2, int y2, const uint8_t* colour,
                    int row_stride, int with_rop, bool sloped) {
  const LinePen pen = make_pen(colour, with_rop != 0);
  const ptrdiff_t stride = row_stride / 4;
  walk_segment(x1, y1, x2, y2, [&](int x, int y) {
    // The pointer given is already the pixel of (x1, y1), so only the distance from there is
    // added. With a row stride of 5,120 bytes, 1,280 pixels, the point one row down and two
    // columns right lies 1,282 pixels on.
    uint32_t* p = pixel + (ptrdiff_t(y) - y1) * stride + (ptrdiff_t(x) - x1);
    *p = pen.apply(*p, sloped);
  });
}

}  // namespace

int render_spans(KivDisplay* display, uint8_t* cmd, int bytes_left, bool with_rop, bool fresh) {
  if (bytes_left < 12) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SPAN not even a basic cmd");
    return restore_word0(cmd, 12);
  }
  // The list length lies in bytes 16-17, so 18 bytes show it; commands are
  // whole words, so 20 is what the caller must gather.
  if (bytes_left < 18) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SPAN not enough for spans");
    return restore_word0(cmd, 20);
  }
  if (!with_rop && bytes_left < 20) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SPAN not enough for spans");
    return restore_word0(cmd, 20);
  }
  // From here on the header is in host order, so a later early exit must go through restore_header
  // instead of restore_word0.
  kivRenderBcpToHost(cmd);
  // A replayed command's list length is read as it stands; swapping it again would turn 5 into
  // 1,280.
  if (fresh) swap16_in_place(cmd + 16);
  const int list_len = host16(cmd + 16);
  // Rounds up to whole words. A list of 5 bytes gives 24 with a raster operation (18 + 5 = 23) and
  // 28 without (20 + 5 = 25).
  const int len = ((with_rop ? 18 : 20) + list_len + 3) / 4 * 4;
  if (bytes_left < len) {
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SPAN not enough for span command lRet:%d", len);
    // Undone so that the next attempt, with more bytes at hand, can swap the length again.
    if (fresh) swap16_in_place(cmd + 16);
    return restore_header(cmd, len);
  }
  kivRenderDoSpans(display, cmd + 12, with_rop);
  // The announced area is the header's rectangle, whatever the spans covered and even if the walk
  // ended early.
  kivRenderUpdateRectangleCommand(display, cmd);
  return len;
}

int render_linesegs(KivDisplay* display, uint8_t* cmd, int bytes_left, bool with_rop) {
  if (bytes_left < 12) return restore_word0(cmd, 12);
  kivRenderBcpToHost(cmd);
  if (bytes_left < 20) return restore_header(cmd, 20);
  // Ten bits allow at most 1,023 segments, so the command is at most 20 + 8 * 1,023 = 8,204 bytes
  // long.
  const int n = int(load_be32(cmd + 16) & 0x3FF);
  const int len = 20 + 8 * n;
  if (bytes_left < len) return restore_header(cmd, len);
  FrameRef f(display);
  // Without a frame the command still counts as consumed, so its full length is returned.
  if (!f) return len;
  const Surface& s = f.surface();
  const int hx = bcp_x(cmd), hy = bcp_y(cmd);
  int64_t max_x = hx, max_y = hy, min_x = hx, min_y = hy;
  const LinePen pen = make_pen(cmd + 12, with_rop);
  int64_t box[4] = {0, 0, 0, 0};
  bool drew = false;
  bool stopped = false;
  for (int i = 0; i < n; ++i) {
    const uint8_t* seg = cmd + 20 + 8 * i;
    const int x1 = load_be16(seg) & 0x1FFF, y1 = load_be16(seg + 2) & 0x1FFF;
    const int x2 = load_be16(seg + 4) & 0x1FFF, y2 = load_be16(seg + 6) & 0x1FFF;
    // An end may equal the width or height because the end point is not drawn: on a frame 1,920
    // wide, a line from 0 to 1,920 fills columns 0 to 1,919. A leftward line may also start at
    // 1,920; draw_segment skips that first pixel.
    if (std::min(x1, x2) >= s.width || std::min(y1, y2) >= s.height || std::max(x1, x2) > s.width ||
        std::max(y1, y2) > s.height) {
      kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
             "Command range out of bounds for line x1=%d, y1=%d, x2=%d, y2=%d", x1, y1, x2, y2);
      stopped = true;
      break;
    }
    // These branches only choose a log line; draw_segment works out the slope for itself.
    if (x1 == x2) {
      if (y2 < y1) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "vertical line - up");
    } else if (y1 == y2) {
      if (x2 < x1) kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "horizontal line - r to l");
    } else {
      kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "sloped line");
    }
    draw_segment(s, x1, y1, x2, y2, pen, box, drew);
    max_x = std::max<int64_t>(max_x, x2);
    max_y = std::max<int64_t>(max_y, y2);
    if (x1 < min_x) {
      kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "slope error lX1 < minX");
      min_x = x1;
    }
    if (y1 < min_y) {
      kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "slope error lY1 < minY");
      min_y = y1;
    }
  }
  if (stopped) {
    // The segments drawn before the bad one are still announced.
    if (drew)
      kivDisplayUpdateRectangle(display, int(box[0]), int(box[1]), int(box[2] - box[0] + 1),
                                int(box[3] - box[1] + 1));
    return len;
  }
  // The header's size is overwritten so that the shared helper announces the area from its corner
  // to the largest end point. With the corner at x 10 and a largest end of 20 the width becomes
  // 11.
  set_bcp_field(cmd, 2, uint16_t(max_x - hx + 1));
  set_bcp_field(cmd, 3, uint16_t(max_y - hy + 1));
  kivRenderUpdateRectangleCommand(display, cmd);
  // Segments drawn right to left or upwards reach left of or above the
  // header's corner: their pixels are announced too.
  if (drew && (box[0] < hx || box[1] < hy))
    kivDisplayUpdateRectangle(display, int(box[0]), int(box[1]), int(box[2] - box[0] + 1),
                              int(box[3] - box[1] + 1));
  return len;
}

}  // namespace zel

extern "C" {

int kivRenderDoSpans(KivDisplay* display, const uint8_t* list, int withRop) {
  zel::FrameRef f(display);
  if (!f) return 0;
  const zel::Surface& s = f.surface();
  const bool rop = withRop != 0;
  zel::Rop reduced;
  uint32_t pixel = 0;
  if (rop) {
    reduced = zel::reduce_rop(list[0] & 15, zel::colour_rgb24(list));
    kivLog(KIV_LOG_RENDER, KIV_LOG_INFO, "lROP:%d lRROP:%d", list[0] & 15, reduced.kind);
  } else {
    pixel = zel::colour_pixel(list);
  }
  // The length must already be in host order, as render_spans leaves it.
  const size_t len = zel::host16(list + 4);
  // The work a hostile list can cause is bounded: by the span count of the
  // walker and, here, by the pixels drawn.
  const uint64_t pixel_budget =
      std::max<uint64_t>(uint64_t(1) << 22, uint64_t(s.width) * uint64_t(s.height) * 8);
  // Overlapping spans count again each time. On a 640 x 480 frame the limit is 4,194,304 pixels,
  // as eight frames would be only 2,457,600.
  uint64_t drawn = 0;
  const zel::SpanEnd end = zel::walk_spans(list + 6, len, [&](int64_t x, int64_t y, int64_t w, int64_t h) {
    // Returning true skips an empty or negative span but goes on with the list, since later
    // entries may build on its position and size.
    if (x < 0 || y < 0 || w <= 0 || h <= 0) return true;
    // The walker keeps values within 2^40, so these sums cannot overflow. Past this check the span
    // lies inside the frame, and the casts to int below lose nothing.
    if (x + w > s.width || y + h > s.height) {
      kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING,
             "Command range out of bounds for line x1=%d, y1=%d, x2=%d, y2=%d", int(x), int(y),
             int(w), int(h));
      return false;
    }
    drawn += uint64_t(w) * uint64_t(h);
    // Tested before filling, so the span that would exceed the budget is not drawn.
    if (drawn > pixel_budget) return false;
    if (rop) zel::fill_rop(s, int(x), int(y), int(w), int(h), reduced, false);
    else zel::fill_solid(s, int(x), int(y), int(w), int(h), pixel);
    return true;
  });
  // A walk stopped by an out-of-bounds span has already logged its own message.
  if (end == zel::SpanEnd::kLimit || drawn > pixel_budget)
    kivLog(KIV_LOG_RENDER, KIV_LOG_WARNING, "SPAN list too long, rest skipped");
  return 0;
}

void kivRenderVerticalLine(uint32_t* pixel, int x1, int y1, int x2, int y2, const uint8_t* colour,
                           int rowStride, int withRop) {
  // Passing x1 for both ends keeps the line in one column, whatever x2 says.
  zel::draw_unchecked(pixel, x1, y1, x1, y2, colour, rowStride, withRop, false);
  (void)x2;
}

void kivRenderHorizontalLine(uint32_t* pixel, int x1, int y1, int x2, int y2,
                             const uint8_t* colour, int withRop) {
  // A stride of 0 is enough because y stays at y1 and no row step is taken.
  zel::draw_unchecked(pixel, x1, y1, x2, y1, colour, 0, withRop, false);
  (void)y2;
}

void kivRenderSlopedLine(uint32_t* pixel, int x1, int y1, int x2, int y2, const uint8_t* colour,
                         int rowStride, int withRop) {
  // The sloped flag is fixed here, so a plain pen keeps the destination's alpha even if the points
  // share a row or column.
  zel::draw_unchecked(pixel, x1, y1, x2, y2, colour, rowStride, withRop, true);
}

}  // extern "C"
