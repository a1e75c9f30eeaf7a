#include "media/vidmgr.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "base/intr.h"
#include "base/log.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"
#include "media/vpfuncs.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kGrowStep = 1u << 20;
constexpr int kUnitsPerSecond = 1000;
std::atomic<uint32_t> max_frame{16u << 20};

// Managers alive: the first one resets the audio clock.
shim_mutex count_mutex = SHIM_MUTEX_STATIC_INIT;
int manager_count = 0;

uint8_t flags_of(VidPlay* vp) { return vp->flags.load(std::memory_order_acquire); }

uint32_t ring_used(const cq_ring* q) {
  uint32_t r = q->read.load(std::memory_order_acquire);
  uint32_t w = q->write.load(std::memory_order_acquire);
  return (w + q->size - r) % q->size;
}

uint32_t ring_free(const cq_ring* q) { return q->size - 1 - ring_used(q); }

// Puts one message on the ring once there is room (render thread only).
void ring_put(VidPlay* vp, VidPlayData* data, int kind) {
  cq_wait_producer(vp->msgq, 1);
  cq_slot* slot = cq_write_slot(vp->msgq);
  slot->msg = data;
  slot->type = kind;
  cq_produced(vp->msgq, 1);
}

// Ends the frame being assembled.
void forget_frame(VidPlay* vp) {
  vp->frame_id = 0;
  vp->asm_len = 0;
  vp->frame_ts = kNone;
}

int drop_fragment(VidPlay* vp, const char* why) {
  ++vp->fragment_drops;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidplay_put_data: sid %d fragment dropped (%s)", vp->sid, why);
  forget_frame(vp);
  return 1;
}

int drop_frame(VidPlay* vp, const char* why) {
  ++vp->frame_drops;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidplay_put_data: sid %d frame dropped (%s)", vp->sid, why);
  forget_frame(vp);
  return 1;
}

// (8 * num / den + 4) / 8, 0 when negative.
int rate(int64_t num, int64_t den) {
  if (den <= 0) return 0;
  int64_t r = (8 * num / den + 4) / 8;
  return r < 0 ? 0 : static_cast<int>(std::min<int64_t>(r, INT_MAX));
}

// Takes the instance out of its slot (manager mutex held).
VidPlay* take_out(VidMgr* mgr, int sid) {
  VidPlay* vp = mgr->slots[sid];
  mgr->slots[sid] = nullptr;
  return vp;
}

}  // namespace

namespace zel {

uint32_t vidplay_max_frame() { return max_frame.load(std::memory_order_relaxed); }
void vidplay_set_max_frame(uint32_t bytes) { max_frame.store(bytes, std::memory_order_relaxed); }

VidPlay* vidmgr_get_ref(VidMgr* mgr, int sid) {
  if (!mgr || sid < 0 || sid >= VP_MAX_STREAMS) return nullptr;
  mutex_enter(&mgr->mutex);
  VidPlay* vp = mgr->slots[sid];
  if (vp) vp_atomic_int_increment(&vp->refcnt);
  mutex_exit(&mgr->mutex);
  return vp;
}

}  // namespace zel

extern "C" {

void vidplay_ref(VidPlay* vp) {
  if (vp) vp_atomic_int_increment(&vp->refcnt);
}

void vidplay_unref(VidPlay* vp) { zel::vidplay_unref(vp); }

// ------------------------------------------------------------------ manager

VidMgr* vidmgr_new(void) {
  auto* mgr = new (std::nothrow) VidMgr{};
  if (!mgr) return nullptr;
  mutex_init(&mgr->mutex, "VidMgr");
  mgr->max_sid = -1;
  mutex_enter(&count_mutex);
  if (manager_count++ == 0) zel::vidplay_audio_clock_reset();
  mutex_exit(&count_mutex);
  return mgr;
}

VidPlay* vidmgr_setup(VidMgr* mgr, int sid, uint32_t type) {
  if (!mgr) return nullptr;
  sid &= 0xFFFF;
  if (sid >= VP_MAX_STREAMS) return nullptr;
  mutex_enter(&mgr->mutex);
  // A shutdown gives the net lock up while it waits: another set-up may
  // fill the slot meanwhile, and its instance is shut down too rather than
  // overwritten (and lost with its decoder).
  while (VidPlay* old = take_out(mgr, sid)) {
    mutex_exit(&mgr->mutex);
    vidplay_shutdown(old);
    mutex_enter(&mgr->mutex);
  }
  VidPlay* vp = nullptr;
  const vp_funcs* funcs = vidplay_funcs_for_type(type);
  if (type < 1 || type > VP_TYPE_AAC) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidmgr_setup: sid %d bad type %u", sid, type);
  } else if (!funcs) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidmgr_setup: sid %d no decoder for type %u", sid, type);
  } else if (!(vp = zel::vidplay_alloc(type, funcs))) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidmgr_setup: sid %d no memory", sid);
  } else {
    vp->sid = static_cast<uint16_t>(sid);
    if (funcs->init && funcs->init(vp) != 0) {
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidmgr_setup: sid %d %s init failed", sid, funcs->name);
      // A failed init leaves nothing for destroy to free.
      vp->funcs = nullptr;
      zel::vidplay_unref(vp);
      vp = nullptr;
    } else {
      mgr->slots[sid] = vp;
      if (mgr->max_sid < sid) mgr->max_sid = static_cast<int16_t>(sid);
    }
  }
  mutex_exit(&mgr->mutex);
  return vp;
}

VidPlay* vidmgr_get(VidMgr* mgr, int sid, uint32_t type) {
  if (!mgr || sid < 0 || sid >= VP_MAX_STREAMS) return nullptr;
  mutex_enter(&mgr->mutex);
  VidPlay* vp = mgr->slots[sid];
  if (vp && type != 0 && vp->type != type) {
    take_out(mgr, sid);
    mutex_exit(&mgr->mutex);
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidmgr_get: sid %d type %u replaces type %u", sid, type,
           vp->type);
    vidplay_shutdown(vp);
    return nullptr;
  }
  mutex_exit(&mgr->mutex);
  return vp;
}

void vidmgr_destroy_instance(VidMgr* mgr, int sid) {
  if (!mgr || sid < 0 || sid >= VP_MAX_STREAMS) return;
  mutex_enter(&mgr->mutex);
  VidPlay* vp = mgr->max_sid != -1 && sid <= mgr->max_sid ? take_out(mgr, sid) : nullptr;
  mutex_exit(&mgr->mutex);
  if (vp) vidplay_shutdown(vp);
}

void vidmgr_clear(VidMgr* mgr) {
  if (!mgr) return;
  // Until every slot is found empty: a set-up made while a shutdown waited
  // (with the net lock given up) may have filled a slot already passed.
  for (bool again = true; again;) {
    for (int sid = 0; sid < VP_MAX_STREAMS; ++sid) vidmgr_destroy_instance(mgr, sid);
    again = false;
    mutex_enter(&mgr->mutex);
    for (VidPlay* vp : mgr->slots) again = again || vp != nullptr;
    mutex_exit(&mgr->mutex);
  }
}

void vidmgr_destroy(VidMgr* mgr) {
  if (!mgr) return;
  vidmgr_clear(mgr);
  mutex_free(&mgr->mutex);
  delete mgr;
  mutex_enter(&count_mutex);
  --manager_count;
  mutex_exit(&count_mutex);
}

int vidplay_get_num_decoder(VidMgr* mgr, uint32_t type) {
  if (!mgr) return 0;
  if (type == VP_TYPE_JPEGDELTA) type = VP_TYPE_JPEG;
  int n = 0;
  mutex_enter(&mgr->mutex);
  for (VidPlay* vp : mgr->slots) {
    if (!vp) continue;
    uint32_t t = vp->type == VP_TYPE_JPEGDELTA ? uint32_t{VP_TYPE_JPEG} : vp->type;
    if (t == type) ++n;
  }
  mutex_exit(&mgr->mutex);
  return n;
}

int vidplay_get_capabilities(VidMgr* mgr, uint32_t type, VpCaps* caps, int width, int height) {
  if (!caps) return 0;
  caps->pixel_rate = 352 * 288 * 30;
  if (type < 1 || type > VP_TYPE_JPEGDELTA) {
    caps->pixel_rate = 0;
  } else if (const vp_funcs* f = vidplay_funcs_for_type(type); f && f->get_capabilities) {
    caps->pixel_rate = static_cast<uint32_t>(f->get_capabilities(mgr, caps, width, height));
  }
  return 0;
}

// ----------------------------------------------------------------- instance

int vidplay_put_data(VidPlay* vp, const uint8_t* data, uint32_t frame_id, uint32_t len, uint32_t off,
                     uint32_t flags, uint32_t ts, uint32_t token, const VpRect* rect) {
  if (!vp || (len && !data)) return 1;
  const bool last = !(flags & ENC_MORE);
  if (frame_id != vp->frame_id) {
    if (off != 0) return drop_fragment(vp, "new frame not at offset 0");
    if (vp->asm_len > 0) {
      // The frame being assembled never completed.
      ++vp->frame_drops;
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidplay_put_data: sid %d frame %x incomplete at %u bytes",
             vp->sid, vp->frame_id, vp->asm_len);
    }
    vp->frame_id = frame_id;
    vp->asm_len = 0;
    vp->frame_ts = kNone;
    if (len > 0) {
      vp->live = (flags & ENC_LIVE) ? 1 : 0;
      vp->data_flag_20 = (flags & ENC_FLAG_20) ? 1 : 0;
      vp->data_flag_40 = (flags & ENC_FLAG_40) ? 1 : 0;
    }
    if (vp->live && !(len == 0 && last)) {
      if (vidplay_clock_add_observation(&vp->live_clock, ts, vidplay_get_current_zmt_time()) == 0) {
        mutex_enter(&vp->lock);
        vp->base_ts = vp->live_clock.base_x;
        vp->base_time = vp->live_clock.base_y;
        vp->scale_num = vp->live_clock.num;
        vp->scale_den = vp->live_clock.den;
        mutex_exit(&vp->lock);
      }
    }
  }
  if (off != vp->asm_len) return drop_fragment(vp, "out of place");

  const uint8_t* frame = data;
  uint32_t frame_len = len;
  if (!(last && off == 0)) {
    const uint64_t end = uint64_t(off) + len;
    const uint32_t most = zel::vidplay_max_frame();
    if (end > most) return drop_fragment(vp, "frame too large");
    if (end > vp->asm_size) {
      // Half its size again, at most 1 MiB more, unless this fragment
      // needs more.
      uint32_t step = vp->asm_size + std::min<uint32_t>(vp->asm_size / 2, kGrowStep);
      uint32_t size = std::min(std::max<uint32_t>(static_cast<uint32_t>(end), step), most);
      auto* grown = static_cast<uint8_t*>(kmalloc(size, 0));
      if (!grown) return drop_fragment(vp, "no memory");
      if (vp->asm_len) std::memcpy(grown, vp->asm_buf, vp->asm_len);
      kfree(vp->asm_buf);
      vp->asm_buf = grown;
      vp->asm_size = size;
    }
    if (len) std::memcpy(vp->asm_buf + off, data, len);
    vp->asm_len += len;
    frame = vp->asm_buf;
    frame_len = vp->asm_len;
  }

  if (ts != 0) {
    vp->frame_ts = (ts == kNone && (flags & ENC_DROP_UNTIMED)) ? VP_TS_DROP : ts;
  } else if (vp->first_frame) {
    vp->frame_ts = 0;
  }
  if (!last) return 0;

  mutex_enter(&vp->lock);
  if (rect && rect->w > 0 && rect->h > 0 && rect->w > rect->x && rect->h > rect->y) {
    vp->src_x = rect->x;
    vp->src_y = rect->y;
    vp->src_w = rect->w;
    vp->src_h = rect->h;
  } else {
    vp->src_x = vp->src_y = vp->src_w = vp->src_h = 0;
  }
  vp->token = token;
  const vp_funcs* funcs = vp->funcs;
  if (frame_len > 0 && funcs->check && funcs->check(vp, frame, frame_len) != 0) {
    mutex_exit(&vp->lock);
    return drop_frame(vp, "refused by the decoder");
  }
  if (!(flags_of(vp) & VP_THREAD)) {
    // The thread holds a reference of its own until it ends.
    vidplay_ref(vp);
    if (proc_spawn(funcs->name, vidplay_decode_main, vp, 0, 0, 0) != 0) {
      mutex_exit(&vp->lock);
      zel::vidplay_unref(vp);
      return drop_frame(vp, "no decode thread");
    }
    vp->flags.fetch_or(VP_THREAD, std::memory_order_acq_rel);
  }
  mutex_exit(&vp->lock);

  if (ring_free(vp->msgq) <= 2) return drop_frame(vp, "ring full");
  if (frame_len > 0) {
    if (!zel::vidplay_queue_reserve(vp, frame_len)) return drop_frame(vp, "queued frames hold too many bytes");
    auto* block = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + frame_len, 0));
    if (!block) {
      VidPlayData none{0, 0, frame_len};
      zel::vidplay_queue_remove(vp, &none);
      return drop_frame(vp, "no memory");
    }
    block->ts = vp->frame_ts;
    block->token = token;
    block->len = frame_len;
    std::memcpy(block->payload, frame, frame_len);
    ring_put(vp, block, VP_MSG_DATA);
    vp->flush_queued = 0;
  } else {
    vp_refresh_display(vp, 1);
  }
  forget_frame(vp);
  vp->first_frame = 0;
  return 0;
}

int vidplay_flush(VidPlay* vp) {
  if (!vp) return 0;
  if (vp->flush_queued) {
    mutex_enter(&vp->lock);
    cv_broadcast(&vp->pause_cv);
    mutex_exit(&vp->lock);
    return 0;
  }
  cq_wait_producer(vp->msgq, 2);
  mutex_enter(&vp->lock);
  vp->flush_pending.fetch_add(1, std::memory_order_acq_rel);
  ring_put(vp, nullptr, VP_MSG_FLUSH);
  vp->flush_queued = 1;
  cv_broadcast(&vp->pause_cv);
  mutex_exit(&vp->lock);
  vp_purge_display(vp, 0);
  return 0;
}

int vidplay_pause(VidPlay* vp) {
  if (!vp) return 0;
  mutex_enter(&vp->lock);
  vp->paused = 1;
  mutex_exit(&vp->lock);
  return 0;
}

int vidplay_step(VidPlay* vp) {
  if (!vp) return 0;
  mutex_enter(&vp->lock);
  vp->paused = 1;
  cv_broadcast(&vp->pause_cv);
  mutex_exit(&vp->lock);
  return 0;
}

int vidplay_resume(VidPlay* vp) {
  if (!vp) return 0;
  mutex_enter(&vp->lock);
  int r = vp->funcs->resume ? vp->funcs->resume(vp) : 0;
  vidplay_clock_init(&vp->sync_clock);
  vidplay_clock_init(&vp->live_clock);
  vp_purge_timestamps(vp);
  vp->paused = 0;
  cv_broadcast(&vp->pause_cv);
  mutex_exit(&vp->lock);
  return r;
}

int vidplay_refresh(VidPlay* vp) {
  if (vp) vp_refresh_display(vp, 1);
  return 0;
}

int vidplay_change_clip(VidPlay* vp, int count16, const int16_t* values) {
  if (!vp || count16 < 4 || !values) return 1;
  const int n = count16 / 4;
  vp->clip_x = values[0];
  vp->clip_y = values[1];
  vp->clip_w = std::max<int16_t>(values[2], 0);
  vp->clip_h = std::max<int16_t>(values[3], 0);
  const int first = n == 1 ? 0 : 1;
  int kept = 0;
  for (int i = first; i < n && kept < VP_MAX_CLIPS; ++i, ++kept) {
    int x = values[4 * i], y = values[4 * i + 1], w = values[4 * i + 2], h = values[4 * i + 3];
    if (x < 0) {
      w += x;
      x = 0;
    }
    if (y < 0) {
      h += y;
      y = 0;
    }
    vp->clip_rects[kept] = VpClipRect{static_cast<int16_t>(x), static_cast<int16_t>(y),
                                      static_cast<int16_t>(std::max(w, 0)), static_cast<int16_t>(std::max(h, 0))};
  }
  if (n - first > VP_MAX_CLIPS)
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vidplay_change_clip: sid %d keeps %d of %d rectangles", vp->sid,
           VP_MAX_CLIPS, n - first);
  vp->nclip = static_cast<uint16_t>(kept);
  vp->flags.fetch_or(VP_CLIPPED, std::memory_order_acq_rel);
  if (vidplay_checkpause(vp)) vp_refresh_display(vp, 1);
  return 0;
}

int vidplay_get_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext) {
  if (!vp || !status || !ext) return 0;
  ext->decode_time = 0xFFFFFFFFu;
  ext->fragment_drop_rate = 0xFFFF;
  ext->queued_rate = 255;
  mutex_enter(&vp->lock);
  if (flags_of(vp) & VP_CLOSING) {
    mutex_exit(&vp->lock);
    return 0;
  }
  status->sid = vp->sid;
  int result = vp->funcs->status ? vp->funcs->status(vp, period_ms, status, ext) : 0;
  uint32_t done = vp->done_token.load(std::memory_order_acquire);
  if ((flags_of(vp) & VP_DRAINING) && done) status->token = static_cast<uint16_t>(done);
  if (period_ms > 0) {
    // The figures and their snapshots change only here, under the lock.
    const int64_t L = kUnitsPerSecond;
    vp->period_acc += period_ms;
    const int64_t A = vp->period_acc;
    const int64_t queued = vp->pics_queued.load(std::memory_order_relaxed);
    const int frames = vp->frame_drops;
    const int fragments = vp->fragment_drops;
    const int late = vp->late_drops.load(std::memory_order_relaxed);
    const int skipped = vp->decode_drops.load(std::memory_order_relaxed);
    if (A >= L) {
      ext->queued_rate = rate(queued * L, A);
      ext->frame_drop_rate = rate(int64_t(frames - vp->snap_frame_drops) * L, A);
      ext->fragment_drop_rate = rate(int64_t(fragments - vp->snap_fragment_drops) * L, A);
      ext->shown_rate = rate((queued - (late - vp->snap_late_drops)) * L, A);
      ext->decode_drop_rate = rate(int64_t(skipped - vp->snap_decode_drops) * L, A);
      vp->pics_queued.fetch_sub(static_cast<int>(queued), std::memory_order_relaxed);
      vp->period_acc = 0;
      vp->snap_frame_drops = frames;
      vp->snap_fragment_drops = fragments;
      vp->snap_late_drops = late;
      vp->snap_decode_drops = skipped;
      vp->prev_queued_rate = ext->queued_rate;
      vp->prev_fragment_rate = ext->fragment_drop_rate;
      vp->prev_shown_rate = ext->shown_rate;
      vp->prev_decode_drop_rate = ext->decode_drop_rate;
    } else {
      const int64_t rest = L - A;
      ext->queued_rate = rate(queued * L + int64_t(vp->prev_queued_rate) * rest, L);
      ext->fragment_drop_rate =
          rate(int64_t(fragments - vp->snap_fragment_drops) * L + int64_t(vp->prev_fragment_rate) * rest, L);
      ext->decode_drop_rate =
          rate(int64_t(skipped - vp->snap_decode_drops) * L + int64_t(vp->prev_decode_drop_rate) * rest, L);
      ext->shown_rate =
          rate((queued - late + vp->snap_late_drops) * L + int64_t(vp->prev_shown_rate) * rest, L);
      ext->frame_drop_rate = 0;
    }
  }
  mutex_exit(&vp->lock);
  status->ts = vidplay_get_media_time(vp, vidplay_get_current_zmt_time());
  return result;
}

void* vidplay_decode_main(void* arg) {
  auto* vp = static_cast<VidPlay*>(arg);
  const vp_funcs* funcs = vp->funcs;
  mutex_enter(&vp->lock);
  while (funcs->run && !(flags_of(vp) & VP_STOPPED)) {
    mutex_exit(&vp->lock);
    int r = funcs->run(vp);
    mutex_enter(&vp->lock);
    if (r != 0) break;
  }
  mutex_exit(&vp->lock);
  vidplay_msg_cq_wait_stop(vp);
  // The thread's reference goes before VP_THREAD is cleared: the shutdown
  // that waits for the flag still holds the manager's reference, so this is
  // never the last one, and the instance is released (its decoder
  // destroyed) by the shutdown or by the last picture, never by a detached
  // thread on its way out after the manager is done with the instance.
  // Dropped after the flag, the last reference could lie with this thread
  // for as long as it took to run again: teardown returned with the
  // instance alive and freed it later behind the caller's back.
  vp_atomic_dec_and_test(&vp->refcnt);
  mutex_enter(&vp->lock);
  vp->flags.fetch_and(static_cast<uint8_t>(~VP_THREAD), std::memory_order_acq_rel);
  cv_broadcast(&vp->shutdown_cv);
  mutex_exit(&vp->lock);
  return nullptr;
}

void vidplay_shutdown(VidPlay* vp) {
  if (!vp) return;
  mutex_enter(&vp->lock);
  if (flags_of(vp) & VP_THREAD) {
    vp->paused = 0;
    mutex_exit(&vp->lock);
    vidplay_flush(vp);
    mutex_enter(&vp->lock);
    vp->flags.fetch_or(VP_CLOSING, std::memory_order_acq_rel);
    mutex_exit(&vp->lock);
    vp_purge_display(vp, 1);
    ring_put(vp, nullptr, VP_MSG_STOP);
    mutex_enter(&vp->lock);
    cv_broadcast(&vp->pause_cv);
    vp->inflight_max.store(INT_MAX, std::memory_order_relaxed);
    while (flags_of(vp) & VP_THREAD) {
      mutex_exit(&vp->lock);
      vp_purge_display(vp, 1);
      net_unlock();
      mutex_enter(&vp->lock);
      if (flags_of(vp) & VP_THREAD) cv_wait(&vp->shutdown_cv, &vp->lock);
      // The net lock is taken back before the instance's lock, the order
      // every other thread keeps.
      mutex_exit(&vp->lock);
      net_lock();
      mutex_enter(&vp->lock);
    }
  } else {
    vp->flags.fetch_or(VP_CLOSING, std::memory_order_acq_rel);
  }
  vp->nclip = 0;
  kfree(vp->asm_buf);
  vp->asm_buf = nullptr;
  vp->asm_size = vp->asm_len = 0;
  if (cq_ring* q = vp->msgq) {
    while (ring_used(q)) {
      zel::vidplay_queue_remove(vp, static_cast<VidPlayData*>(cq_read_slot(q)->msg));
      kfree(cq_read_slot(q)->msg);
      cq_consumed(q, 1);
    }
    cq_free(q);
    vp->msgq = nullptr;
  }
  mutex_exit(&vp->lock);
  zel::vidplay_unref(vp);
}

}  // extern "C"
