// The JPEG adapters of the player: operation tables, the decode-thread run
// loop, tiles on the delta canvas, pictures for the display thread and the
// statistics window of the status replies.
#include "codecs/jpeg/vp_jpeg.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"
#include "base/wire.h"
#include "codecs/vp_status.h"

namespace {

VpJpegState* state_of(VidPlay* vp) { return vp ? static_cast<VpJpegState*>(vp->decoder) : nullptr; }

using zel::codecs::ring_depth;

int create(VidPlay* vp, int delta) {
  // The empty braces zero the whole state, so the decoder, canvas and held-block pointers start
  // null; vp_jpeg_run and vp_jpeg_destroy both test or free them without any further setup.
  auto* st = new (std::nothrow) VpJpegState{};
  if (!st) return 1;
  vp->decoder = st;
  vp_purge_timestamps(vp);
  st->delta_mode = delta;
  return 0;
}

// Window averages over the filled slots (all 30 when none is filled).
void recompute_averages(VpJpegState* st) {
  uint64_t msgs = 0, depth = 0, us = 0;
  uint32_t n = 0, max_depth = 0, max_us = 0;
  for (int i = 0; i < VP_JPEG_WINDOW; i++) {
    // The maxima are taken before the empty test; that changes nothing, because restart_statistics
    // zeroes the slots it marks empty.
    max_depth = std::max(max_depth, st->slot_depth[i]);
    max_us = std::max(max_us, st->slot_us[i]);
    if (st->slot_empty[i]) continue;
    n++;
    msgs += st->slot_msgs[i];
    depth += st->slot_depth[i];
    us += st->slot_us[i];
  }
  // Avoids dividing by zero. The sums are then 0, so avg_msgs ends at 1 and the other two averages
  // at 0.
  if (!n) n = VP_JPEG_WINDOW;
  st->avg_msgs = uint32_t(msgs / n);
  st->avg_depth = uint32_t(depth / n);
  // Microseconds become whole milliseconds in one division: slots of 20000, 25000 and 30000 us
  // give 75000 / 3000 = 25.
  st->avg_ms = uint32_t(us / (uint64_t(n) * 1000));
  if (st->avg_msgs < 1) st->avg_msgs = 1;
  if (st->avg_depth == 0) st->avg_depth = max_depth;
  // A mean below 1 ms truncates to 0, so the slowest slot stands in for it. Slots of 300 and 1500
  // us give 1800 / 2000 = 0, then 1500 / 1000 = 1.
  if (st->avg_ms == 0) st->avg_ms = max_us / 1000;
}

// Runs at the start of vp_jpeg_run and again after each flush. The avg_ fields are not cleared
// here: they keep their old values until recompute_averages next runs.
void restart_statistics(VidPlay* vp, VpJpegState* st) {
  vp_reset_thresholds(vp);
  mutex_enter(&vp->lock);
  std::memset(st->slot_empty, 1, sizeof st->slot_empty);
  std::memset(st->slot_msgs, 0, sizeof st->slot_msgs);
  std::memset(st->slot_depth, 0, sizeof st->slot_depth);
  std::memset(st->slot_us, 0, sizeof st->slot_us);
  st->samples = 0;
  st->data_count = 0;
  st->iter_count = 0;
  // These baselines are handed to status_reply together with the two counters, so they return to
  // zero with them under the same lock.
  st->status_data_base = st->status_iter_base = 0;
  mutex_exit(&vp->lock);
  st->skip_next = 0;
  // A picture more than a third of the slack late asks for a wait-for-I.
  vp->wait_i_ms.store(vp->slack_ms.load() / 3);
}

// Planes of 128 for a picture without chroma (grey, or two components), so
// that it shows as grey rather than not at all.
bool add_missing_chroma(JpegPicture* p) {
  if (p->plane_u && p->plane_v) return true;
  // Sizes are derived only when U is absent, rounding odd dimensions up. When just V is absent, it
  // takes the size U already has.
  if (!p->plane_u) {
    p->chroma_stride = (p->luma_stride + 1) / 2;
    p->chroma_rows = (p->luma_rows + 1) / 2;
  }
  const size_t n = size_t(p->chroma_stride) * size_t(p->chroma_rows);
  for (uint8_t** plane : {&p->plane_u, &p->plane_v}) {
    if (*plane) continue;
    *plane = static_cast<uint8_t*>(kmalloc(n ? n : 1, 0));
    // A plane allocated earlier in the loop stays attached to the picture; the caller frees the
    // picture as a whole.
    if (!*plane) return false;
    std::memset(*plane, 128, n);
  }
  return true;
}

// The decoder is created on first use and then reset for each further picture or tile. It is given
// the address of st->source, which is why the source lives in the state and not on the stack. The
// payload bytes are only pointed to, so they must outlast the decode.
bool decoder_for(VpJpegState* st, const uint8_t* data, uint32_t len) {
  st->source = {data, len, 0};
  if (st->decoder) {
    jpeg_decode_reset(st->decoder, &st->source);
    return true;
  }
  return jpeg_decode_init(&st->decoder, &st->source) == 0;
}

}  // namespace

namespace zel {

JpegPicture* vp_jpeg_decode_whole(VpJpegState* st, const uint8_t* payload, uint32_t len) {
  if (!st->soft_decode) vp_jpeg_decoder_decode_frame(st);
  if (!decoder_for(st, payload, len)) return nullptr;
  JpegPicture* pic = jpeg_decode_yuv(nullptr, st->decoder);
  if (pic && !add_missing_chroma(pic)) {
    vp_jpeg_picture_free(pic);
    return nullptr;
  }
  return pic;
}

JpegPicture* vp_jpeg_decode_tiles(VpJpegState* st, const uint8_t* payload, uint32_t len) {
  if (!st->soft_decode) vp_jpeg_decoder_decode_deltas(st, 0, 0, payload, len);
  // The header is three 16-bit big-endian values, width, height and tile count: 6 bytes, so 5 or
  // fewer cannot hold it.
  if (len <= 5) return nullptr;
  zel::WireReader in(payload, len);
  const int w = in.be16(), h = in.be16();
  const int count = in.be16();
  if (!in.ok() || w <= 0 || h <= 0 || w > kJpegCanvasMaxSide || h > kJpegCanvasMaxSide ||
      int64_t(w) * h > kJpegCanvasMaxArea) {
    kivLog(16, 2, "JPEG-delta: canvas of %d x %d refused", w, h);
    return nullptr;
  }
  const int sw = (w + 15) & ~15, sh = (h + 15) & ~15;
  // Sizes are compared after rounding up to 16, so a change from 1918 x 1078 to 1920 x 1080 keeps
  // the canvas: both round to 1920 x 1088.
  if (!st->canvas || st->canvas->luma_stride != sw || st->canvas->luma_rows != sh) {
    // The first canvas starts black; so does a resized one, since the
    // stream may not cover it at once.
    JpegPicture* fresh = vp_jpeg_picture_new(st, w, h, 1);
    vp_jpeg_picture_free(st->canvas);
    st->canvas = fresh;
    if (!fresh) return nullptr;
  }
  JpegPicture* canvas = st->canvas;
  // 14 bytes are the 6 of the header plus the 8 that precede each tile's data: x, y and a 32-bit
  // length. With fewer, the canvas is shown as it stands.
  if (count > 0 && len >= 14) {
    int left = count;
    while (left-- > 0 && in.has(8)) {
      const int x = in.be16(), y = in.be16();
      const uint32_t n = in.be32();
      // The length comes from the stream, so it is checked against the bytes left before the
      // pointer is used. Any break in this loop gives up the remaining tiles but keeps those
      // already drawn, and the canvas is still returned as a picture.
      if (!in.has(n)) break;
      const uint8_t* jpg = in.rest().data();
      in.skip(n);
      if (!decoder_for(st, jpg, n)) break;
      // The canvas is 4:2:0: a tile of another layout would put its chroma
      // at the wrong scale.
      if (jpeg_decode_rate(st->decoder) != 3) {
        kivLog(16, 2, "JPEG-delta: tile at %d,%d is not 4:2:0", x, y);
        break;
      }
      // This copies the struct but not the pixels: the tile shares the canvas's plane pointers, so
      // decoding writes straight into the canvas at x, y. For the same reason the tile must not be
      // freed.
      JpegPicture tile = *canvas;
      tile.x = x;
      tile.y = y;
      if (!jpeg_decode_yuv(&tile, st->decoder)) {
        kivLog(16, 2, "JPEG-delta: tile at %d,%d (%u bytes) not decoded", x, y, n);
        break;
      }
    }
  }
  // The caller gets its own copy, since the display side frees its picture later while the canvas
  // goes on changing. It needs no clearing because every plane is overwritten. Both pictures round
  // to the same strides and rows, which lets whole planes be copied at once.
  JpegPicture* pic = vp_jpeg_picture_new(st, w, h, 0);
  if (!pic) return nullptr;
  std::memcpy(pic->plane_y, canvas->plane_y, size_t(canvas->luma_stride) * size_t(canvas->luma_rows));
  const size_t nc = size_t(canvas->chroma_stride) * size_t(canvas->chroma_rows);
  std::memcpy(pic->plane_u, canvas->plane_u, nc);
  std::memcpy(pic->plane_v, canvas->plane_v, nc);
  return pic;
}

}  // namespace zel

extern "C" {

// The two tables differ only in name and create function. The delta_mode set there is what later
// makes vp_jpeg_run choose between whole pictures and tiles.
const vp_funcs vp_jpeg_funcs = {"JPEG decoder",   vp_jpeg_create, vp_jpeg_destroy,          vp_jpeg_run,
                                vp_jpeg_resume,   vp_jpeg_check,  vp_jpeg_status,           vp_jpeg_get_capabilities};
const vp_funcs vp_jpegdelta_funcs = {"JPEG-delta decoder", vp_jpegdelta_create, vp_jpeg_destroy,
                                     vp_jpeg_run,          vp_jpeg_resume,      vp_jpeg_check,
                                     vp_jpeg_status,       vp_jpeg_get_capabilities};

int vp_jpeg_create(VidPlay* vp) { return create(vp, 0); }
int vp_jpegdelta_create(VidPlay* vp) { return create(vp, 1); }

// Must not run while vp_jpeg_run is still using the state. That function nulls each pointer it
// frees, so nothing is freed twice here. Clearing vp->decoder makes later calls through state_of
// see no instance.
void vp_jpeg_destroy(VidPlay* vp) {
  VpJpegState* st = state_of(vp);
  if (!st) return;
  // The run frees these; an instance whose run never started still holds
  // nothing, and one torn down early must not leak them.
  jpeg_decode_free(st->decoder);
  vp_jpeg_picture_free(st->canvas);
  kfree(st->held_block);
  delete st;
  vp->decoder = nullptr;
}

int vp_jpeg_resume(VidPlay* vp) {
  if (state_of(vp)) vp_purge_timestamps(vp);
  return 0;
}

int vp_jpeg_check(VidPlay* vp, const uint8_t*, uint32_t) { return state_of(vp) ? 0 : 1; }

// The answer is a fixed 23592960 (1024 x 768 x 30) whatever size is asked for, and it is returned
// even when caps is null.
int vp_jpeg_get_capabilities(VidMgr*, VpCaps* caps, int, int) {
  const uint32_t rate = 1024 * 768 * 30;
  if (caps) {
    caps->pixel_rate = rate;
    caps->caps_kind = 1;
  }
  return int(rate);
}

JpegPicture* vp_jpeg_picture_new(VpJpegState*, int width, int height, int clear) {
  if (width <= 0 || height <= 0 || width > zel::kJpegCanvasMaxSide || height > zel::kJpegCanvasMaxSide) return nullptr;
  // Zeroed memory matters for the failure path below: planes not yet allocated are null when the
  // half-built picture is freed.
  auto* p = static_cast<JpegPicture*>(kzalloc(sizeof(JpegPicture), 0));
  if (!p) return nullptr;
  p->width = width;
  p->height = height;
  p->luma_stride = (width + 15) & ~15;
  p->luma_rows = (height + 15) & ~15;
  p->chroma_stride = p->luma_stride / 2;
  p->chroma_rows = p->luma_rows / 2;
  // Stride and rows are multiples of 16, so a quarter of the luma size is exactly one half-by-half
  // chroma plane.
  const size_t ny = size_t(p->luma_stride) * size_t(p->luma_rows), nc = ny / 4;
  p->plane_y = static_cast<uint8_t*>(kmalloc(ny, 0));
  p->plane_u = static_cast<uint8_t*>(kmalloc(nc, 0));
  p->plane_v = static_cast<uint8_t*>(kmalloc(nc, 0));
  if (!p->plane_y || !p->plane_u || !p->plane_v) {
    vp_jpeg_picture_free(p);
    return nullptr;
  }
  // Luma 0 with chroma 128 is black. Without clear the planes hold undefined bytes, and the caller
  // must fill them.
  if (clear) {
    std::memset(p->plane_y, 0, ny);
    std::memset(p->plane_u, 128, nc);
    std::memset(p->plane_v, 128, nc);
  }
  return p;
}

void vp_jpeg_picture_free(JpegPicture* p) { jpeg_picture_free(p); }

// Release callback of the VpPicture built below; it frees the JpegPicture held in priv, not the
// VpPicture itself.
void vp_jpeg_picture_release(void* picture, VpPicture*) { vp_jpeg_picture_free(static_cast<JpegPicture*>(picture)); }

// Takes ownership of the picture on every path: it is freed here if the wrapper cannot be
// allocated, otherwise through the release callback. Callers must not touch it afterwards.
int vp_jpeg_decoder_display_one_picture(VidPlay* vp, JpegPicture* picture, uint32_t ts) {
  auto* p = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  if (!p) {
    vp_jpeg_picture_free(picture);
    return -1;
  }
  p->refcnt = 0;
  p->vp = vp;
  p->priv = picture;
  p->release = vp_jpeg_picture_release;
  p->ts = ts;
  p->type = VP_PIC_I;
  // The padded dimensions are passed on, so a picture from vp_jpeg_picture_new that is 1918 wide
  // is announced as 1920.
  p->y_width = uint32_t(picture->luma_stride);
  p->uv_width = uint32_t(picture->chroma_stride);
  p->y_stride = p->y_width;
  p->uv_stride = p->uv_width;
  p->y_height = uint32_t(picture->luma_rows);
  p->uv_height = uint32_t(picture->chroma_rows);
  p->y = picture->plane_y;
  p->u = picture->plane_u;
  p->v = picture->plane_v;
  p->flags = vidplay_checkpause(vp) ? 3 : VP_PIC_SHOWN;
  vp_display_picture(p);
  return 0;
}

int vp_jpeg_decoder_decode_frame(VpJpegState* st) {
  st->soft_decode = 1;
  return 1;
}

int vp_jpeg_decoder_decode_deltas(VpJpegState* st, int, int, const uint8_t*, uint32_t) {
  st->soft_decode = 1;
  return 1;
}

void vp_jpeg_decoder_get_status(VpJpegState*, VpStatus*) {}
int vp_jpeg_decoder_estimate_decode_time(VidPlay*) { return 0; }
void vp_jpeg_decoder_uninit(VpJpegState*) {}

// Each pass of the outer loop is one stretch between flushes, and the inner loop handles one
// message at a time. A flush drops the canvas and statistics and carries on with the same decoder;
// a stop frees the decoder too and returns.
int vp_jpeg_run(VidPlay* vp) {
  VpJpegState* st = state_of(vp);
  if (!st) return 1;
  for (;;) {
    restart_statistics(vp, st);
    enum { kFlush, kStop } reason;
    for (;;) {
      const uint32_t data_before = st->data_count;
      if (ring_depth(vp) == 0) {
        mutex_enter(&vp->lock);
        // With nothing queued, the token comes from the player; otherwise it comes from the data
        // blocks. Zero means no token, and the previous one stays.
        if (vp->token) st->token = vp->token;
        mutex_exit(&vp->lock);
      }
      int kind = 0;
      VidPlayData* block = nullptr;
      vidplay_msg_cq_get_next(vp, &kind, &block);
      st->last_msg = kind;
      st->payload = nullptr;
      st->payload_len = 0;
      if (kind == VP_MSG_DATA && block) {
        st->ts = block->ts;
        if (block->token) st->token = block->token;
        st->data_count++;
        // The payload points into the block, so a block is held until the next data message
        // replaces it. st->payload was already cleared above, so nothing refers to the old block
        // when it goes.
        kfree(st->held_block);
        st->held_block = block;
        st->payload = block->payload;
        st->payload_len = block->len;
      } else if (kind == VP_MSG_DATA) {
        reason = kStop;  // a data message without data ends the run
        break;
      }
      // A skipped frame counts in data_count and as a decode drop, but adds no sample to the
      // window.
      if (st->payload && st->skip_next) {
        vidplay_inc_decode_drop(vp);
        st->skip_next = 0;
      } else if (st->payload) {
        tick_time t0, t1, t2;
        time_hires(&t0);
        JpegPicture* pic = st->delta_mode ? zel::vp_jpeg_decode_tiles(st, st->payload, st->payload_len)
                                          : zel::vp_jpeg_decode_whole(st, st->payload, st->payload_len);
        time_hires(&t1);
        const int32_t decode_us = time_usec_diff(&t0, &t1);
        int64_t wait_us = 0;
        if (pic && st->ts != VP_TS_DROP) {
          const uint32_t due = vidplay_get_zmt_time(vp, st->ts);
          if (due != 0xFFFFFFFFu) {
            // Subtracting unsigned and then reading the result as signed survives a clock wrap:
            // due 5 with the clock at 0xFFFFFFFB gives 10 ms ahead, not a huge negative.
            const int32_t ahead = int32_t(due - vidplay_get_current_zmt_time());
            wait_us = ahead > 0 ? int64_t(ahead) * 1000 : 0;
          }
        }
        if (pic) vp_jpeg_decoder_display_one_picture(vp, pic, st->ts);
        time_hires(&t2);
        // Only display time beyond the expected wait counts as work. A picture 20 ms early whose
        // display call takes 23000 us has an overrun of 3000; with 9000 us of decoding the slot
        // stores 12000.
        int64_t overrun = int64_t(time_usec_diff(&t1, &t2)) - wait_us;
        if (overrun < 0) overrun = 0;
        mutex_enter(&vp->lock);
        st->samples++;
        // The count is raised first, so the first sample lands in slot 1 and slot 0 stays empty
        // until the 30th. The averages are therefore first refreshed here after 29 samples, then
        // every 30.
        const int slot = int(st->samples % VP_JPEG_WINDOW);
        st->slot_msgs[slot] = st->data_count - data_before;
        st->slot_depth[slot] = ring_depth(vp);
        st->slot_us[slot] = uint32_t(std::max<int64_t>(0, decode_us + overrun));
        st->slot_empty[slot] = 0;
        if (slot == VP_JPEG_WINDOW - 1) recompute_averages(st);
        mutex_exit(&vp->lock);
      }
      if (st->last_msg == VP_MSG_FLUSH) {
        reason = kFlush;
        break;
      }
      if (st->last_msg == VP_MSG_STOP) {
        reason = kStop;
        break;
      }
      st->iter_count++;
      const int req = vp->req_flags.load();
      if (req != vp->applied_flags.load()) {
        // The wait-for-I request becomes a skip of the next data frame. Its bit is removed from
        // both flag words, so a repeated request differs from the applied flags again and is
        // noticed.
        if (req & VP_WAIT_I) st->skip_next = 1;
        vp->req_flags.store(req & ~VP_WAIT_I);
        vp->applied_flags.store(req & ~VP_WAIT_I);
      }
      if (vidplay_performpause(vp)) vp_purge_timestamps(vp);
    }
    vp_purge_timestamps(vp);
    vp_purge_display(vp, 1);
    // Dropping the canvas makes the first delta frame after a flush start from black. Pictures
    // already handed to the display are separate copies and do not depend on it.
    vp_jpeg_picture_free(st->canvas);
    st->canvas = nullptr;
    kfree(st->held_block);
    st->held_block = nullptr;
    st->payload = nullptr;
    st->payload_len = 0;
    if (reason == kStop) {
      jpeg_decode_free(st->decoder);
      st->decoder = nullptr;
      return 1;
    }
    vidplay_msg_cq_drain_flush(vp);
    if (const uint32_t t = vp->done_token.load()) st->token = t;
  }
}

int vp_jpeg_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext) {
  VpJpegState* st = state_of(vp);
  if (!st) return 0;
  // Refreshes the averages from whatever slots are filled, without waiting for the run loop to
  // reach the end of the window.
  if (period_ms >= 50) recompute_averages(st);
  if (ext) ext->decode_time = st->avg_ms;
  const zel::codecs::StatusCounters c = {st->data_count,        st->iter_count,       &st->status_data_base,
                                         &st->status_iter_base, &st->last_data_delta, &st->last_iter_delta,
                                         &st->reported_depth};
  const int send = zel::codecs::status_reply(vp, period_ms, status, st->token, c);
  vp_jpeg_decoder_get_status(st, status);
  return send;
}

}  // extern "C"
