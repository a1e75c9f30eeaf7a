// The MPEG-2 adapter: decoding runs on the decode thread, the feeder of
// data blocks, the output of frames (straight from the frame pool, or
// packed into a copy when the picture is narrower than its coded width),
// the quality requests and the status reply.
#include "codecs/mpeg2/vp_mpeg2.h"

#include <cstring>
#include <new>

#include "codecs/vp_status.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"

namespace {

VpMpeg2State* state_of(VidPlay* vp) { return vp ? static_cast<VpMpeg2State*>(vp->decoder) : nullptr; }

using zel::codecs::ring_depth;

// Matches the decoder's input callback to kiv_mpeg2_get_data, whose arguments are the other way
// round; opaque is the instance that vp_mpeg2_run stored.
const uint8_t* feed(void* opaque, int* len) { return kiv_mpeg2_get_data(len, static_cast<VidPlay*>(opaque)); }

void write_frame(void* opaque, Mpeg2Decoder* dec, const mpvd_frame* frame, int type) {
  (void)opaque;
  // mpvd_write_frame reads the picture type from the decoder, not from an argument, so it must be
  // stored before the call.
  dec->output_type = type;
  mpvd_write_frame(dec, frame, int(dec->frames_written));
}

// Rebuilds the frame from the picture's planes so that the pool can find its node. The active test
// and the unlock share the instance lock with the teardown in vp_mpeg2_run, so a picture released
// late finds active null and does not touch a destroyed pool.
void release_in(VpPicture* pic, bool direct) {
  VidPlay* vp = pic->vp;
  VpMpeg2State* st = state_of(vp);
  if (!vp || !st) return;
  mutex_enter(&vp->lock);
  if (st->active) {
    const mpvd_frame f = {pic->y, pic->u, pic->v};
    mpvd_pool_display_unlock(direct ? st->decoder.frame_pool : st->decoder.copy_pool, &f);
  }
  mutex_exit(&vp->lock);
}

}  // namespace

extern "C" {

void mpvd_write_frame_release(void*, VpPicture* pic) {
  if (pic) release_in(pic, false);
}
void mpvd_write_frame_release_direct(void*, VpPicture* pic) {
  if (pic) release_in(pic, true);
}

const vp_funcs vp_mpeg2_funcs = {"MPEG-2 decoder", vp_mpeg2_create, vp_mpeg2_destroy, vp_mpeg2_run,
                                 vp_mpeg2_resume,  vp_mpeg2_check,  vp_mpeg2_status,  vp_mpeg2_get_capabilities};

// The state is value-initialised, so pools, buffers and counters start at zero or null. On failure
// it returns 1 and leaves vp->decoder as it was.
int vp_mpeg2_create(VidPlay* vp) {
  auto* st = new (std::nothrow) VpMpeg2State{};
  if (!st) return 1;
  vp->decoder = st;
  st->decoder.vp = vp;
  vp_mpeg2_decoder_init(vp);
  vp_purge_timestamps(vp);
  return 0;
}

void vp_mpeg2_destroy(VidPlay* vp) {
  VpMpeg2State* st = state_of(vp);
  if (!st) return;
  vp_mpeg2_decoder_free(vp);
  // A finished run has already destroyed its pools and set both pointers to null, and
  // mpvd_pool_destroy returns at once on null.
  mpvd_pool_destroy(st->decoder.frame_pool);
  mpvd_pool_destroy(st->decoder.copy_pool);
  kfree(st->held_block);
  kfree(st->in_buf);
  delete st;
  vp->decoder = nullptr;
}

// Looks at no data: the answer is 0 whenever the instance has a state, otherwise 1.
int vp_mpeg2_check(VidPlay* vp, const uint8_t*, uint32_t) { return state_of(vp) ? 0 : 1; }

int vp_mpeg2_resume(VidPlay* vp) {
  if (state_of(vp)) vp_purge_timestamps(vp);
  return 0;
}

int vp_mpeg2_get_capabilities(VidMgr*, VpCaps* caps, int, int) {
  // 27,648,000 pixels a second, which fits an int; the size asked about plays no part.
  const uint32_t rate = 1280 * 720 * 30;
  if (caps) {
    caps->pixel_rate = rate;
    caps->caps_kind = 1;
  }
  return int(rate);
}

// Takes one message from the ring and returns its data, copied into in_buf; the result stays valid
// until the next call. Null with length 0 means no data, and last_msg then tells vp_mpeg2_run
// whether a flush or a stop ended the run. Once a stop was seen, the ring is not read again.
const uint8_t* kiv_mpeg2_get_data(int* len_out, VidPlay* vp) {
  *len_out = 0;
  VpMpeg2State* st = state_of(vp);
  if (!st || st->stop_seen) return nullptr;
  if (ring_depth(vp) == 0) {
    mutex_enter(&vp->lock);
    if (vp->token) st->token = vp->token;
    mutex_exit(&vp->lock);
  }
  int kind = 0;
  VidPlayData* block = nullptr;
  vidplay_msg_cq_get_next(vp, &kind, &block);
  st->last_msg = kind;
  if (kind != VP_MSG_DATA || !block) {
    if (kind == VP_MSG_STOP) st->stop_seen = 1;
    return nullptr;
  }
  uint32_t ts = block->ts;
  if (ts == 0xFFFFFFFDu) {  // decode without showing
    st->no_draw = 1;
    st->depth_skip = 1;
    ts = VP_TS_NOW;
  }
  // Both marks are sticky: one flagged block sets them for the rest of the run, and only the
  // teardown clears them.
  if (vp->data_flag_40) st->depth_skip = 1;
  if (vp->data_flag_20) st->no_draw = 1;
  mpvd_set_next_ts(&st->decoder, ts, block->token);
  if (block->token) st->token = block->token;
  st->blocks_handed++;
  // The previous block is freed only when the next one arrives; the last one is freed by the run's
  // teardown.
  kfree(st->held_block);
  st->held_block = block;
  uint32_t len = block->len;
  // Keeps at least 16 bytes free behind the data. A first block of 1000 bytes allocates 2024; a
  // later one of 2008 still fits, while 2009 gives 2024 >= 2024 and allocates anew.
  if (!st->in_buf || len + 15 >= st->in_size) {
    auto* nb = static_cast<uint8_t*>(kmalloc(size_t(len) + 1024, 0));
    if (nb) {
      kfree(st->in_buf);
      st->in_buf = nb;
      st->in_size = len + 1024;
    } else if (st->in_buf) {
      // With no memory for a larger buffer the old one is kept and the block is cut to fit, for
      // example to 2008 bytes in a buffer of 2024.
      len = st->in_size - 16;
    } else {
      return nullptr;
    }
  }
  std::memcpy(st->in_buf, block->payload, len);
  *len_out = int(len);
  return st->in_buf;
}

void mpvd_set_next_ts(Mpeg2Decoder* dec, uint32_t ts, uint32_t token) {
  dec->next_ts = ts;
  dec->next_token = token;
}
void mpvd_set_skip_b_frame(Mpeg2Decoder* dec) {
  // Counts the requests to skip, not the pictures skipped; clearing the skip leaves the count
  // alone.
  dec->skip_b_count++;
  dec->skip_b = 1;
}
void mpvd_clear_skip_b_frame(Mpeg2Decoder* dec) { dec->skip_b = 0; }
void mpvd_set_wait_for_i_frame(Mpeg2Decoder* dec) { dec->wait_i = 1; }
uint32_t mpvd_get_Icount(Mpeg2Decoder* dec) { return dec->i_count; }

// Called once for each picture about to be shown. It joins the requested flags with those the
// ring's depth calls for and passes them to the decoder only when they differ from the last ones
// applied.
void mpvd_quality_update(VidPlay* vp, VpMpeg2State* st, Mpeg2Decoder* dec, int type) {
  const uint32_t d = ring_depth(vp);
  const uint32_t pics = ++st->pictures_out;
  int flags = vp->req_flags.load();
  if (st->depth_skip) {
    if (d > 2) flags |= VP_SKIP_B;
    if (d > 4) flags |= VP_SKIP_B | VP_WAIT_I;
  }
  if (flags != vp->applied_flags.load()) {
    vp->applied_flags.store(flags);
    if (flags & VP_SKIP_DEBLOCK) mpvd_set_skip_deblock(dec);
    else mpvd_clear_skip_deblock(dec);
    if (flags & VP_SKIP_CHROMA) mpvd_set_skip_chroma(dec);
    else mpvd_clear_skip_chroma(dec);
    if (flags & VP_SKIP_B) mpvd_set_skip_b_frame(dec);
    else mpvd_clear_skip_b_frame(dec);
    if ((flags & VP_WAIT_I) && (type != VP_PIC_I || st->depth_skip)) {
      mpvd_set_wait_for_i_frame(dec);
      // The wait is a single request, so it is removed from both the applied and the requested
      // flags. If the ring is still deep at the next picture, the flags differ again and the wait
      // is renewed.
      vp->applied_flags.store(flags & ~VP_WAIT_I);
      vp->req_flags.fetch_and(~VP_WAIT_I);
      return;
    }
  }
  if (vidplay_performpause(vp)) vp_purge_timestamps(vp);
  if (ring_depth(vp) > 125 && st->many_pictures) mpvd_set_wait_for_i_frame(dec);
  if (type == VP_PIC_I) {
    // Pictures are counted from the start of the run, but many_pictures is kept when a new run
    // begins.
    if (pics > 5) st->many_pictures = 1;
    vp_threshold_reevaluate(vp, int(pics), int(mpvd_get_Icount(dec)));
  }
}

void mpvd_write_frame(Mpeg2Decoder* dec, const mpvd_frame* frame, int) {
  VidPlay* vp = dec->vp;
  VpMpeg2State* st = state_of(vp);
  if (!st || st->last_msg == VP_MSG_STOP || st->stop_seen) return;
  const uint32_t yw = uint32_t(dec->horizontal_size), yh = uint32_t(dec->vertical_size);
  // Odd sizes keep their last chroma column and row.
  const uint32_t uvw = dec->chroma_format == 3 ? yw : (yw + 1) / 2;
  // Only format 1 halves the chroma height.
  const uint32_t uvh = dec->chroma_format == 1 ? (yh + 1) / 2 : yh;
  const int t = dec->output_type;
  const uint32_t type = t == 1 ? VP_PIC_I : t == 2 ? VP_PIC_P : t == 3 ? VP_PIC_B : VP_PIC_OTHER;
  mpvd_frame shown;
  vp_release_fn release;
  uint32_t ystride, uvstride;
  // A picture as wide as its coded frame is shown from the decoder's own buffer. A 1366-wide
  // picture in a 1376-wide frame is packed row by row instead, so its stride becomes 1366.
  if (int(yw) == dec->coded_width) {
    // The display mark keeps the buffer off the free list after the decoder has let go of it,
    // until the picture's release callback clears the mark.
    mpvd_pool_display_lock(dec->frame_pool, frame);
    shown = *frame;
    release = mpvd_write_frame_release_direct;
    ystride = uint32_t(dec->coded_width);
    uvstride = uint32_t(dec->chroma_width);
  } else {
    mpvd_pool_node* n = mpvd_pool_getbuffer(dec->copy_pool, yw * yh, uvw * uvh);
    if (!n) return;  // nothing to show this frame in
    shown = {n->y, n->u, n->v};
    // A copy never gets the decoding mark, so the display's unlock alone returns it to the copy
    // pool.
    mpvd_pool_display_lock(dec->copy_pool, &shown);
    for (uint32_t r = 0; r < yh; r++) std::memcpy(shown.y + r * yw, frame->y + size_t(r) * dec->coded_width, yw);
    for (uint32_t r = 0; r < uvh; r++) {
      std::memcpy(shown.u + r * uvw, frame->u + size_t(r) * dec->chroma_width, uvw);
      std::memcpy(shown.v + r * uvw, frame->v + size_t(r) * dec->chroma_width, uvw);
    }
    release = mpvd_write_frame_release;
    ystride = yw;
    uvstride = uvw;
  }
  // Comes before the picture record is allocated, so the count and the quality requests advance
  // even if that allocation fails.
  mpvd_quality_update(vp, st, dec, int(type));
  auto* p = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  if (!p) {
    // No picture will carry the release callback, so the display mark must be cleared here or the
    // buffer would never return to its pool.
    mpvd_pool_display_unlock(release == mpvd_write_frame_release_direct ? dec->frame_pool : dec->copy_pool, &shown);
    return;
  }
  p->vp = vp;
  p->release = release;
  p->ts = VP_TS_NOW;
  p->type = type;
  p->y_width = ystride;
  p->uv_width = uvstride;
  p->y_stride = ystride;
  p->uv_stride = uvstride;
  p->y_height = yh;
  p->uv_height = uvh;
  p->y = shown.y;
  p->u = shown.u;
  p->v = shown.v;
  // A no_draw picture still goes to the display, marked, so its buffer comes back by the same
  // release path.
  p->flags = (vidplay_checkpause(vp) ? 3u : uint32_t(VP_PIC_SHOWN)) | (st->no_draw ? uint32_t(VP_PIC_NODRAW) : 0u);
  vp_display_picture(p);
}

// Each turn of the loop is one decoding run with a fresh decoder. A flush, or an end without a
// stop, starts another run; only a stop leaves the loop.
int vp_mpeg2_run(VidPlay* vp) {
  VpMpeg2State* st = state_of(vp);
  if (!st) return 1;
  mutex_enter(&vp->lock);
  st->active = nullptr;
  mutex_exit(&vp->lock);
  st->decoder.vp = vp;
  mpvd_decoder_open(&st->decoder);
  for (;;) {
    Mpeg2Decoder& d = st->decoder;
    const uint32_t i_count = d.i_count;
    const int wait_i = d.wait_i, skip_b = d.skip_b;
    // The decoder is replaced and active is set under one lock, so release_in cannot see a
    // half-reset decoder.
    mutex_enter(&vp->lock);
    d = Mpeg2Decoder{};
    d.i_count = i_count;
    d.wait_i = wait_i;
    d.skip_b = skip_b;
    d.vp = vp;
    d.opaque = vp;
    d.input = feed;
    d.output = write_frame;
    st->active = &d;
    mutex_exit(&vp->lock);
    st->blocks_handed = 0;
    st->pictures_out = 0;
    // The bases go back to zero with the counters. status_reply subtracts them unsigned, so a base
    // of 10 against a counter of 0 would give a difference of over four billion.
    st->report_blocks = st->report_pictures = 0;
    kfree(st->in_buf);
    st->in_buf = nullptr;
    st->in_size = 0;
    vp_reset_thresholds(vp);
    int frames = 0;
    mpvd_decode_bitstream(&d, &frames);
    // Read now, while last_msg still describes the message that ended this run.
    const int result = st->last_msg == VP_MSG_FLUSH ? 2 : (st->last_msg == VP_MSG_STOP || st->stop_seen) ? 1 : 0;
    mpvd_decoder_flush(&d);
    vp_purge_timestamps(vp);
    // The display is purged while active is still set and the pools exist, so pictures released by
    // the purge can still hand back their buffers. It runs outside the instance lock, which
    // release_in takes itself.
    vp_purge_display(vp, 1);
    mutex_enter(&vp->lock);
    st->active = nullptr;
    kfree(st->held_block);
    st->held_block = nullptr;
    kfree(st->in_buf);
    st->in_buf = nullptr;
    st->in_size = 0;
    st->depth_skip = st->no_draw = 0;
    // Destroyed in the same locked section that clears active, so no release can come between the
    // two.
    mpvd_pool_destroy(d.frame_pool);
    mpvd_pool_destroy(d.copy_pool);
    d.frame_pool = d.copy_pool = nullptr;
    mutex_exit(&vp->lock);
    if (result == 2) {
      vidplay_msg_cq_drain_flush(vp);
      mutex_enter(&vp->lock);
      // Read after the drain; a zero leaves the earlier token in place.
      if (const uint32_t t = vp->done_token.load()) st->token = t;
      mutex_exit(&vp->lock);
    }
    mpvd_decoder_reset(&d);
    if (result == 1) {
      vp_mpvd_decoder_cleanup(vp);
      return 1;
    }
  }
}

int vp_mpeg2_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt*) {
  VpMpeg2State* st = state_of(vp);
  if (!st) return 0;
  // The two counters are copied once, while the bases and last differences go as pointers for
  // status_reply to update. With 10 blocks and 4 pictures since the base, it reports (10 + 4 - 1)
  // / 4 = 3 blocks per picture.
  const zel::codecs::StatusCounters c = {st->blocks_handed,     st->pictures_out,           &st->report_blocks,
                                         &st->report_pictures,  &st->last_blocks_delta, &st->last_pictures_delta,
                                         &st->reported_depth};
  const int send = zel::codecs::status_reply(vp, period_ms, status, st->token, c);
  vp_mpeg2_decoder_get_status(vp, status);
  return send;
}

}  // extern "C"
