#include "media/vidplay.h"

#include <new>

#include "base/intr.h"
#include "base/log.h"
#include "media/vpclock.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kAsmSize = 16384;

// Limits of the payload bytes on the rings, and what all of them hold.
std::atomic<uint64_t> queue_limit{32u << 20};
std::atomic<uint64_t> total_queue_limit{96u << 20};
std::atomic<uint64_t> queued_total{0};

// Guards every reference count of instances and pictures.
shim_mutex refcnt_mutex = SHIM_MUTEX_STATIC_INIT;

uint8_t load_flags(VidPlay* vp) { return vp->flags.load(std::memory_order_acquire); }
void set_flag(VidPlay* vp, uint8_t bit) { vp->flags.fetch_or(bit, std::memory_order_acq_rel); }

// Waits for room for one message and puts it on the ring (render thread).
void put_message(VidPlay* vp, VidPlayData* data, int kind) {
  cq_wait_producer(vp->msgq, 1);
  cq_slot* slot = cq_write_slot(vp->msgq);
  slot->msg = data;
  slot->type = kind;
  cq_produced(vp->msgq, 1);
}

// The oldest message, waiting for one (decode thread).
cq_slot* oldest(VidPlay* vp) {
  cq_wait_consumer(vp->msgq, 1);
  return cq_read_slot(vp->msgq);
}

}  // namespace

extern "C" {

void vp_atomic_int_increment(int* count) {
  mutex_enter(&refcnt_mutex);
  ++*count;
  mutex_exit(&refcnt_mutex);
}

int vp_atomic_dec_and_test(int* count) {
  mutex_enter(&refcnt_mutex);
  int last = --*count == 0;
  mutex_exit(&refcnt_mutex);
  return last;
}

int vidplay_msg_cq_get_next(VidPlay* vp, int* kind, VidPlayData** data) {
  int k = VP_MSG_STOP;
  VidPlayData* d = nullptr;
  if (vp->flush_pending.load(std::memory_order_acquire) > 0) {
    k = VP_MSG_FLUSH;
  } else if (!(load_flags(vp) & VP_STOPPED)) {
    cq_slot* slot = oldest(vp);
    k = static_cast<int>(slot->type);
    if (k == VP_MSG_DATA) {
      d = static_cast<VidPlayData*>(slot->msg);
      cq_consumed(vp->msgq, 1);
      zel::vidplay_queue_remove(vp, d);
      if (d) vp->done_token.store(d->token, std::memory_order_release);
    } else if (k == VP_MSG_STOP) {
      set_flag(vp, VP_STOPPED);  // stays on the ring for the final drain
    }
    // a flush marker stays until vidplay_msg_cq_drain_flush takes it
  }
  if (kind) *kind = k;
  if (data)
    *data = d;
  else
    kfree(d);
  return k;
}

void vidplay_msg_cq_drain_flush(VidPlay* vp) {
  while (vp->flush_pending.load(std::memory_order_acquire) > 0 && !(load_flags(vp) & VP_STOPPED)) {
    cq_slot* slot = oldest(vp);
    int k = static_cast<int>(slot->type);
    if (k == VP_MSG_STOP) {
      // Left on the ring: the decode thread's final drain ends on it.
      set_flag(vp, VP_STOPPED);
      break;
    }
    auto* d = static_cast<VidPlayData*>(slot->msg);
    cq_consumed(vp->msgq, 1);
    zel::vidplay_queue_remove(vp, d);
    if (k == VP_MSG_DATA && d) vp->done_token.store(d->token, std::memory_order_release);
    kfree(d);
    if (k == VP_MSG_FLUSH) vp->flush_pending.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void vidplay_msg_cq_wait_stop(VidPlay* vp) {
  set_flag(vp, VP_DRAINING);
  for (;;) {
    cq_slot* slot = oldest(vp);
    int k = static_cast<int>(slot->type);
    auto* d = static_cast<VidPlayData*>(slot->msg);
    cq_consumed(vp->msgq, 1);
    zel::vidplay_queue_remove(vp, d);
    if (k == VP_MSG_DATA && d) vp->done_token.store(d->token, std::memory_order_release);
    kfree(d);
    if (k == VP_MSG_STOP) return;
  }
}

int vidplay_checkpause(VidPlay* vp) {
  mutex_enter(&vp->lock);
  int paused = vp->paused != 0;
  mutex_exit(&vp->lock);
  return paused;
}

int vidplay_performpause(VidPlay* vp) {
  mutex_enter(&vp->lock);
  int paused = vp->paused != 0;
  if (paused) cv_wait(&vp->pause_cv, &vp->lock);
  mutex_exit(&vp->lock);
  return paused;
}

void vidplay_inc_decode_drop(VidPlay* vp) { vp->decode_drops.fetch_add(1, std::memory_order_relaxed); }

int do_getcodecspace(void) { return 0; }

}  // extern "C"

namespace zel {

VidPlay* vidplay_alloc(uint32_t type, const vp_funcs* funcs) {
  auto* vp = new (std::nothrow) VidPlay{};
  if (!vp) return nullptr;
  vp->type = type;
  vp->funcs = funcs;
  vp->asm_buf = static_cast<uint8_t*>(kmalloc(kAsmSize, 0));
  vp->msgq = cq_init(VP_RING_SLOTS, 0);
  if (!vp->asm_buf || !vp->msgq) {
    kfree(vp->asm_buf);
    cq_free(vp->msgq);
    delete vp;
    return nullptr;
  }
  vp->asm_size = kAsmSize;
  vp->frame_ts = kNone;
  vp->first_frame = 1;
  vidplay_clock_init(&vp->sync_clock);
  vidplay_clock_init(&vp->live_clock);
  vp->sync_clock.num = vp->sync_clock.den = 1;
  vp->live_clock.num = vp->live_clock.den = 1;
  mutex_init(&vp->lock, "VidPlay");
  cv_init(&vp->shutdown_cv, "VidPlay Shutdown");
  cv_init(&vp->inflight_cv, "VidPlay");
  cv_init(&vp->pause_cv, "VidPause");
  vp->refcnt = 1;
  vp->base_ts = vp->base_time = vp->fallback_time = kNone;
  vp->scale_num = vp->scale_den = 1;
  vp->inflight_max = 1;
  time_hires(&vp->last_status);
  return vp;
}

void vidplay_unref(VidPlay* vp) {
  if (vp && vp_atomic_dec_and_test(&vp->refcnt)) ::vidplay_release(vp);
}

}  // namespace zel

extern "C" void vidplay_release(VidPlay* vp) {
  if (!vp) return;
  if (vp->funcs && vp->funcs->destroy) vp->funcs->destroy(vp);
  cv_free(&vp->pause_cv);
  cv_free(&vp->inflight_cv);
  cv_free(&vp->shutdown_cv);
  mutex_free(&vp->lock);
  // Frames still queued were never taken by the decoder.
  if (vp->msgq) {
    while (cq_read_slot(vp->msgq) != cq_write_slot(vp->msgq)) {
      zel::vidplay_queue_remove(vp, static_cast<VidPlayData*>(cq_read_slot(vp->msgq)->msg));
      kfree(cq_read_slot(vp->msgq)->msg);
      cq_consumed(vp->msgq, 1);
    }
    cq_free(vp->msgq);
  }
  kfree(vp->asm_buf);
  delete vp;
}

namespace zel {

uint64_t vidplay_queue_limit() { return queue_limit.load(std::memory_order_relaxed); }
uint64_t vidplay_total_queue_limit() { return total_queue_limit.load(std::memory_order_relaxed); }
void vidplay_set_queue_limits(uint64_t per_instance, uint64_t total) {
  queue_limit.store(per_instance, std::memory_order_relaxed);
  total_queue_limit.store(total, std::memory_order_relaxed);
}

bool vidplay_queue_reserve(VidPlay* vp, uint32_t len) {
  // One producer per instance (the render thread): its own count cannot
  // grow meanwhile; the total is claimed with a compare-and-swap.
  if (vp->queued_bytes.load(std::memory_order_acquire) + len > vidplay_queue_limit()) return false;
  uint64_t total = queued_total.load(std::memory_order_relaxed);
  do {
    if (total + len > vidplay_total_queue_limit()) return false;
  } while (!queued_total.compare_exchange_weak(total, total + len, std::memory_order_acq_rel));
  vp->queued_bytes.fetch_add(len, std::memory_order_acq_rel);
  return true;
}

void vidplay_queue_add(VidPlay* vp, uint32_t len) {
  queued_total.fetch_add(len, std::memory_order_acq_rel);
  vp->queued_bytes.fetch_add(len, std::memory_order_acq_rel);
}

void vidplay_queue_remove(VidPlay* vp, const VidPlayData* data) {
  if (!data) return;
  queued_total.fetch_sub(data->len, std::memory_order_acq_rel);
  vp->queued_bytes.fetch_sub(data->len, std::memory_order_acq_rel);
}

uint64_t vidplay_queued_total() { return queued_total.load(std::memory_order_acquire); }

bool vidplay_msg_put_data(VidPlay* vp, VidPlayData* data) {
  cq_ring* q = vp->msgq;
  uint32_t r = q->read.load(std::memory_order_acquire);
  uint32_t w = q->write.load(std::memory_order_relaxed);
  if ((w + 1) % q->size == r) return false;
  if (data) vidplay_queue_add(vp, data->len);
  put_message(vp, data, VP_MSG_DATA);
  vp->flush_queued = 0;
  return true;
}

void vidplay_msg_put_flush(VidPlay* vp) {
  if (!vp->flush_queued) {
    vp->flush_pending.fetch_add(1, std::memory_order_acq_rel);
    put_message(vp, nullptr, VP_MSG_FLUSH);
    vp->flush_queued = 1;
  }
  vidplay_wake_paused(vp);
}

void vidplay_msg_put_stop(VidPlay* vp) {
  put_message(vp, nullptr, VP_MSG_STOP);
  vidplay_wake_paused(vp);
}

void vidplay_set_paused(VidPlay* vp, uint32_t paused) {
  mutex_enter(&vp->lock);
  vp->paused = paused;
  cv_broadcast(&vp->pause_cv);
  mutex_exit(&vp->lock);
}

void vidplay_wake_paused(VidPlay* vp) {
  mutex_enter(&vp->lock);
  cv_broadcast(&vp->pause_cv);
  mutex_exit(&vp->lock);
}

}  // namespace zel
