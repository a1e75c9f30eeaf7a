// The H.264 decoder plugged into the multimedia player: data blocks in (one
// NAL unit each), pictures out to the display thread, quality flags applied,
// errors judged, parameter sets kept for replay after a flush.
#include "h264/adapter.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "base/intr.h"
#include "base/log.h"
#include "h264/stages.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"

// Copies of the saved sets, handed to the decoder before the ring's data
// after a flush (the decode thread alone uses it).
struct H264dReplay {
  std::deque<VidPlayData*> blocks;
};

namespace {

void free_replay(H264dAdapter* ad) {
  if (!ad->replay_ring) return;
  for (VidPlayData* d : ad->replay_ring->blocks) kfree(d);
  delete ad->replay_ring;
  ad->replay_ring = nullptr;
}

void release_picture(void* priv, VpPicture*) { h264d_picture_release(static_cast<H264dPicture*>(priv)); }

}  // namespace

extern "C" {

unsigned char h264_fatal_status[256];

const vp_funcs vp_h264_funcs = {
    "H.264 decoder", vp_h264_create, vp_h264_destroy, vp_h264_run, vp_h264_resume,
    vp_h264_check,   vp_h264_status, vp_h264_get_capabilities,
};

void vp_h264_decoder_init(H264dAdapter* ad) {
  ad->hook_priv = std::calloc(2, sizeof(uint32_t));
  ad->unused_words[0] = ad->unused_words[1] = 0;
}

void h264d_decoder_open(H264dAdapter* ad) { ad->unused_words[0] = 0; }
void h264d_decoder_reset(H264dAdapter*) {}

void vp_h264d_decoder_store_data(H264dAdapter* ad, VidPlayData* block) {
  if (ad->held_block) kfree(ad->held_block);
  ad->held_block = block;
}

uint8_t* kiv_h264d_get_data(uint32_t* len_out, VidPlay* vp) {
  *len_out = 0;
  auto* ad = static_cast<H264dAdapter*>(vp->decoder);
  if (!ad) return nullptr;
  VidPlayData* block = nullptr;
  if (ad->replay_ring) {
    if (!ad->replay_ring->blocks.empty()) {
      block = ad->replay_ring->blocks.front();
      ad->replay_ring->blocks.pop_front();
      ad->last_msg = VP_MSG_DATA;
    } else {
      free_replay(ad);
    }
  }
  if (!block) {
    if (vp->msgq && vp->msgq->read.load(std::memory_order_acquire) == vp->msgq->write.load(std::memory_order_acquire)) {
      mutex_enter(&vp->lock);
      if (vp->token) ad->token.store(vp->token, std::memory_order_relaxed);
      mutex_exit(&vp->lock);
    }
    int kind = 0;
    vidplay_msg_cq_get_next(vp, &kind, &block);
    ad->last_msg = uint32_t(kind);
    if (kind != VP_MSG_DATA || !block) {
      if (block) kfree(block);
      return nullptr;
    }
  }
  if (ad->ctx) h264d_set_next_ts(ad->ctx, block->ts, block->token);
  if (block->token) ad->token.store(block->token, std::memory_order_relaxed);
  ad->blocks_handed.fetch_add(1, std::memory_order_relaxed);
  vp_h264d_decoder_store_data(ad, block);
  *len_out = block->len;
  return block->payload;
}

void sps_pps_save(VidPlay* vp, const uint8_t* bytes, int len, int kind, int id) {
  auto* ad = static_cast<H264dAdapter*>(vp->decoder);
  if (!ad || len <= 0) return;
  H264dSavedSet** at = &ad->saved_sets;
  while (*at) {
    H264dSavedSet* s = *at;
    if (s->kind == kind && s->id == id) {
      if (s->bytes.size() == size_t(len) && std::memcmp(s->bytes.data(), bytes, size_t(len)) == 0) return;
      *at = s->next;
      delete s;
      --ad->saved_count;
      continue;
    }
    at = &s->next;
  }
  auto* n = new (std::nothrow) H264dSavedSet{nullptr, {}, kind, id};
  if (!n) return;
  n->bytes.assign(bytes, bytes + len);
  *at = n;
  ++ad->saved_count;
}

int vp_h264_check(VidPlay* vp, const uint8_t* data, uint32_t len) {
  auto* ad = static_cast<H264dAdapter*>(vp->decoder);
  if (!ad || !data || len == 0) return 1;
  const int type = data[0] & 0x1f;
  if (type == 7) {
    ad->sps_seen.store(1);
    return 0;
  }
  if (type == 8) {
    if (!ad->sps_seen.load()) return 1;
    ad->pps_seen.store(1);
    return 0;
  }
  return (ad->sps_seen.load() && ad->pps_seen.load()) ? 0 : 1;
}

int vp_h264_create(VidPlay* vp) {
  auto* ad = new (std::nothrow) H264dAdapter();
  if (!ad) return 1;
  vp->decoder = ad;
  static const int fatal[] = {100, 104, 105, 111, 112, 113, 200, 201, 202, 203, 204, 205, 206, 207};
  for (int f : fatal) h264_fatal_status[f] = 1;
  vp_h264_decoder_init(ad);
  ad->last_msg = 0;
  ad->sps_seen.store(0);
  ad->pps_seen.store(0);
  vp_purge_timestamps(vp);
  return 0;
}

void vp_h264_destroy(VidPlay* vp) {
  auto* ad = static_cast<H264dAdapter*>(vp->decoder);
  if (!ad) return;
  free_replay(ad);
  while (ad->saved_sets) {
    H264dSavedSet* s = ad->saved_sets;
    ad->saved_sets = s->next;
    delete s;
  }
  if (ad->ctx) h264d_free_decoder(ad->ctx);
  if (ad->held_block) kfree(ad->held_block);
  std::free(ad->hook_priv);
  delete ad;
  vp->decoder = nullptr;
}

int vp_h264_resume(VidPlay* vp) {
  if (vp->decoder) vp_purge_timestamps(vp);
  return 0;
}

int vp_h264_get_capabilities(VidMgr*, VpCaps* caps, int, int) {
  if (caps) {
    caps->pixel_rate = 27648000u;
    caps->caps_kind = 1;
  }
  return 27648000;
}

void vp_h264d_decoder_display_one_picture(void*, VidPlay* vp, H264dOutput* out) {
  H264dPicture* src = out->picture;
  if (!src) return;
  auto* pic = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  if (!pic) return;
  pic->vp = vp;
  pic->ts = out->ts;
  switch (out->slice_type) {
    case 0: pic->type = VP_PIC_P; break;
    case 2: pic->type = VP_PIC_I; break;
    case 1: pic->type = VP_PIC_B; break;
    default: pic->type = VP_PIC_OTHER; break;
  }
  // The sequence's cropping (even offsets in 4:2:0): the shown window
  // through the plane pointers, sizes and the planes' full strides.
  const int left = out->crop_x > 0 ? out->crop_x : 0;
  const int top = out->crop_y > 0 ? out->crop_y : 0;
  const int w = out->crop_w > 0 ? out->crop_w : out->size_x;
  const int h = out->crop_h > 0 ? out->crop_h : out->size_y;
  pic->y_width = uint32_t(w);
  pic->uv_width = uint32_t((w + 1) / 2);
  pic->y_height = uint32_t(h);
  pic->uv_height = uint32_t((h + 1) / 2);
  pic->y_stride = uint32_t(out->size_x);
  pic->uv_stride = uint32_t(out->size_x_cr);
  pic->y = out->y + size_t(top) * size_t(out->size_x) + size_t(left);
  pic->u = out->u + size_t(top / 2) * size_t(out->size_x_cr) + size_t(left / 2);
  pic->v = out->v + size_t(top / 2) * size_t(out->size_x_cr) + size_t(left / 2);
  pic->flags = (out->last || vidplay_checkpause(vp)) ? 3 : 1;
  // The planes stay the decoder's: the picture record is held until the
  // player releases this picture.
  h264d_picture_hold(src);
  pic->priv = src;
  pic->release = release_picture;
  vp_display_picture(pic);
}

int vp_h264_run(VidPlay* vp) {
  auto* ad = static_cast<H264dAdapter*>(vp->decoder);
  if (!ad) return 1;
  h264d_decoder_open(ad);
  enum Reason { kFlush, kStop, kNext, kFatal } reason = kStop;
  for (;;) {
    // Decoder start.
    ad->ctx = nullptr;
    ad->in_data = nullptr;
    ad->in_len = 0;
    std::memset(&ad->out, 0, sizeof(ad->out));
    if (h264d_init_decoder(ad->hook_priv, &ad->ctx, 0, vp) || !ad->ctx) {
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "H.264: no decoder context");
      h264d_decoder_reset(ad);
      return 1;
    }
    h264d_set_wait_for_i_frame(ad->ctx);
    vp_reset_thresholds(vp);
    ad->blocks_handed.store(0);
    ad->good_pictures.store(0);
    ad->report_blocks = ad->report_pictures = 0;
    int errors = 0;
    uint32_t backlog_mark = 0;
    for (;;) {
      const int st = h264d_decoder_decode_picture_in_display_order(ad->ctx, nullptr, &ad->out);
      if (st == H264D_END_OF_SEQUENCE) {
        reason = ad->last_msg == VP_MSG_FLUSH ? kFlush : ad->last_msg == VP_MSG_STOP ? kStop : kNext;
        break;
      }
      if (st >= 100) ++errors;
      if (ad->last_msg == VP_MSG_FLUSH) {
        reason = kFlush;
        break;
      }
      if (ad->last_msg == VP_MSG_STOP) {
        reason = kStop;
        break;
      }
      if (st == H264D_DROPPED) {
        vidplay_inc_decode_drop(vp);
        continue;
      }
      if (st >= 100) {
        // The table's text and code as they stand, and what really happened.
        kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "H.264: %s (%d), cause: %s", h264d_status_msg(st), st,
               zel::h264::status_cause(ad->ctx, st));
        if ((st <= 254 && h264_fatal_status[st]) || errors > 3) {
          reason = kFatal;
          break;
        }
        h264d_set_wait_for_i_frame(ad->ctx);
        continue;
      }
      if (st != H264D_PICTURE_READY) continue;
      const uint32_t good = ad->good_pictures.fetch_add(1) + 1;
      const int req = vp->req_flags.load();
      if (req != vp->applied_flags.load()) {
        vp->applied_flags.store(req);
        if (req & VP_SKIP_DEBLOCK) h264d_set_skip_deblock(ad->ctx); else h264d_clear_skip_deblock(ad->ctx);
        if (req & VP_SKIP_CHROMA) h264d_set_skip_chroma(ad->ctx); else h264d_clear_skip_chroma(ad->ctx);
        if (req & VP_SKIP_B) h264d_set_skip_b_frame(ad->ctx); else h264d_clear_skip_b_frame(ad->ctx);
      }
      if ((req & VP_WAIT_I) && ad->out.slice_type != 2) {
        h264d_set_wait_for_i_frame(ad->ctx);
        vp->req_flags.fetch_and(~VP_WAIT_I);
        vp->applied_flags.fetch_and(~VP_WAIT_I);
        errors = 0;
        continue;
      }
      vp_h264d_decoder_display_one_picture(ad->hook_priv, vp, &ad->out);
      if (vidplay_performpause(vp) == 1) vp_purge_timestamps(vp);
      if (vp->msgq) {
        const uint32_t size = vp->msgq->size;
        const uint32_t depth = (vp->msgq->write.load() + size - vp->msgq->read.load()) % size;
        if (depth > 125 && backlog_mark) h264d_set_wait_for_i_frame(ad->ctx);
      }
      if (ad->out.slice_type == 2) {
        if (good > 5) backlog_mark = good;
        vp_threshold_reevaluate(vp, int(good), h264d_get_Icount(ad->ctx));
      }
      errors = 0;
    }
    // Tear down this decoder context.
    vp_purge_timestamps(vp);
    vp_purge_display(vp, 1);
    h264d_free_decoder(ad->ctx);
    ad->ctx = nullptr;
    if (ad->held_block) {
      kfree(ad->held_block);
      ad->held_block = nullptr;
    }
    ad->sps_seen.store(0);
    ad->pps_seen.store(0);
    if (reason == kFlush) {
      vidplay_msg_cq_drain_flush(vp);
      const uint32_t done = vp->done_token.load();
      if (done) ad->token.store(done);
      free_replay(ad);
      ad->replay_ring = new (std::nothrow) H264dReplay();
      if (!ad->replay_ring) {
        h264d_decoder_reset(ad);
        return 1;
      }
      mutex_enter(&vp->lock);
      for (H264dSavedSet* s = ad->saved_sets; s; s = s->next) {
        auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + s->bytes.size(), 0));
        if (!d) break;
        d->ts = 0xFFFFFFFFu;
        d->token = 0;
        d->len = uint32_t(s->bytes.size());
        std::memcpy(d->payload, s->bytes.data(), s->bytes.size());
        if (s->kind == 7) ad->sps_seen.store(1);
        if (s->kind == 8) ad->pps_seen.store(1);
        ad->replay_ring->blocks.push_back(d);
      }
      mutex_exit(&vp->lock);
      h264d_decoder_reset(ad);
      continue;
    }
    if (reason == kNext) {
      h264d_decoder_reset(ad);
      continue;
    }
    h264d_decoder_reset(ad);
    return 1;
  }
}

int vp_h264_status(VidPlay* vp, int period, VpStatus* status, VpStatusExt*) {
  auto* ad = static_cast<H264dAdapter*>(vp->decoder);
  if (!ad) return 0;
  const uint32_t blocks = ad->blocks_handed.load(std::memory_order_relaxed);
  const uint32_t pics = ad->good_pictures.load(std::memory_order_relaxed);
  const uint32_t db = blocks - ad->report_blocks, dp = pics - ad->report_pictures;
  if (db > 3 && dp > 3) {
    status->nals = uint16_t((db + dp - 1) / dp);
    ad->last_blocks_delta = db;
    ad->last_pictures_delta = dp;
    if (period > 9) {
      ad->report_blocks = blocks;
      ad->report_pictures = pics;
    }
  } else {
    status->nals = uint16_t(ad->last_blocks_delta);
  }
  status->token = uint16_t(ad->token.load(std::memory_order_relaxed));
  uint32_t depth = 0;
  if (vp->msgq) {
    const uint32_t size = vp->msgq->size;
    depth = (vp->msgq->write.load() + size - vp->msgq->read.load()) % size;
  }
  status->depth = uint16_t(depth);
  status->flags = 0;
  const bool send = (depth > 41 && (period > 0 || (depth > ad->reported_depth + 2 && depth > 62))) ||
                    depth > ad->reported_depth + 9 || period > 3;
  if (send) ad->reported_depth = depth;
  return send ? 1 : 0;
}

}  // extern "C"
