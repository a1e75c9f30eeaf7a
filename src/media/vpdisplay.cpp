/*
 * Carries decoded pictures from the decoders to the screen at their due times. vp_display_picture
 * counts a picture as in flight and mails it; the display thread asks vidplay_ts_decision about
 * it, files it in due_list and draws it when due. The drawn picture stays as vp->current, so
 * vp_refresh_display can repeat it, until the next one or a purge replaces it. display_mutex
 * guards the list, current and the in-flight counts; where the net lock is also needed, it is
 * taken first. vp_init_display must have made the mailbox before pictures can pass.
 */
#include "media/vpdisplay.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "base/intr.h"
#include "base/log.h"
#include "base/mqueue.h"
#include "client/client.h"
#include "client/mm.h"
#include "display/yuv.h"
#include "media/vpclock.h"

namespace {

// A node carries the picture reference taken by vp_display_picture, until the picture is drawn or
// purged.
struct DueNode {
  DueNode* next;
  VpPicture* pic;
  uint32_t due;
};

shim_mutex display_mutex = SHIM_MUTEX_STATIC_INIT;
// The mailbox, made once by the first vp_init_display; read by decoders.
std::atomic<mq_box*> display_box{nullptr};
// Guards the one start of the thread.
shim_mutex init_mutex = SHIM_MUTEX_STATIC_INIT;
// Set only after a successful spawn, so a failed start can be tried again.
bool display_started = false;  // under init_mutex
DueNode* due_list = nullptr;  // under display_mutex
std::atomic<KivCtx*> display_ctx{nullptr};

bool has_planes(const VpPicture* p) { return p->y && p->u && p->v; }

// One picture less in flight (display mutex held).
void inflight_done(VidPlay* vp, int n) {
  if (!vp || n <= 0) return;
  vp->inflight = vp->inflight > n ? vp->inflight - n : 0;
  cv_broadcast(&vp->inflight_cv);
}

// Sizes that are neither equal nor exactly four to one count as 2, which covers odd widths such as
// 175 over 88.
int factor(uint32_t luma, uint32_t chroma) {
  if (luma == chroma) return 1;
  if (chroma && luma == chroma * 4) return 4;
  return 2;
}

// Returns 1 when the picture may become the current one, even if nothing was drawn, and 0 when the
// instance is closing or the picture has no area.
int draw_picture(VidPlay* vp, VpPicture* p) {
  int hx = factor(p->y_width, p->uv_width);
  int vy = factor(p->y_height, p->uv_height);
  int ok = (vp->flags.load(std::memory_order_acquire) & VP_CLOSING) ? 0 : 1;
  int64_t a = p->y_width, b = p->y_height;
  int64_t ox = 0, oy = 0;
  // A source origin equal to a nonzero destination origin is not taken as an offset into the
  // picture; the full picture size is then used.
  if ((vp->src_x == 0 && vp->src_y == 0) || vp->src_x != vp->clip_x || vp->src_y != vp->clip_y) {
    if (vp->src_w > 0 && vp->src_h > 0) {
      ox = vp->src_x > 0 ? vp->src_x : 0;
      oy = vp->src_y > 0 ? vp->src_y : 0;
      if (vp->src_w - ox > 0 && vp->src_w - ox < a) a = vp->src_w - ox;
      if (vp->src_h - oy > 0 && vp->src_h - oy < b) b = vp->src_h - oy;
      if (a <= 0 || b <= 0) ok = 0;
    }
  }
  // Source pixels per destination pixel, with 8 fraction bits. A 352 wide picture in a 704 wide
  // destination gives 128, so with no source offset a clip 100 to the right and 200 wide reads
  // from column 50 for 100 columns.
  int64_t fx = vp->clip_w > 0 ? a * 256 / vp->clip_w : 1;
  int64_t fy = vp->clip_h > 0 ? b * 256 / vp->clip_h : 1;
  if (!vp->clip_x && !vp->clip_y && !vp->clip_w && !vp->clip_h) return ok;
  if (!ok) return 0;
  // With no visible rectangle the picture is still kept as current, so a refresh can draw it once
  // there is one.
  if (!vp->nclip || (p->flags & VP_PIC_NODRAW)) return ok;
  int n = vp->nclip < VP_MAX_CLIPS ? vp->nclip : VP_MAX_CLIPS;
  for (int i = 0; i < n; ++i) {
    const VpClipRect& r = vp->clip_rects[i];
    if (!r.x && !r.y && !r.w && !r.h) continue;
    int64_t qx = r.x > vp->clip_x ? (fx * (r.x - vp->clip_x)) >> 8 : 0;
    int64_t qy = r.y > vp->clip_y ? (fy * (r.y - vp->clip_y)) >> 8 : 0;
    qx -= ox;
    qy -= oy;
    if (qx < 0) qx = 0;
    if (qy < 0) qy = 0;
    int64_t qw = vp->clip_w > 0 ? (int64_t(r.w) * fx) >> 8 : vp->clip_w;
    int64_t qh = vp->clip_h > 0 ? (int64_t(r.h) * fy) >> 8 : vp->clip_h;
    // A chroma row covers vy luma rows, so the start moves up to a multiple of vy and the height
    // shrinks by as much: row 5 of height 10 becomes row 6 of height 9 for vy 2. Otherwise luma
    // and chroma would start at different places.
    if (vy > 1 && qy % vy) {
      int64_t add = vy - qy % vy;
      qy += add;
      qh -= add;
    }
    if (hx > 1 && qx % hx) {
      int64_t add = hx - qx % hx;
      qx += add;
      qw -= add;
    }
    if (qw < 1) qw = 1;
    if (qh < 1) qh = 1;
    // The source region stays inside the picture and inside what its chroma
    // planes cover: a visible rectangle larger than or outside the
    // destination, or chroma smaller than its factor implies, never reads
    // past the planes.
    const int64_t lim_w = std::min<int64_t>(p->y_width, int64_t(p->uv_width) * hx);
    const int64_t lim_h = std::min<int64_t>(p->y_height, int64_t(p->uv_height) * vy);
    if (qx >= lim_w || qy >= lim_h) continue;
    qw = std::min(qw, lim_w - qx);
    qh = std::min(qh, lim_h - qy);
    const int64_t ys = vp_y_stride(p), uvs = vp_uv_stride(p);
    codec_do_yuv(vp, 0, r.x, r.y, r.w, r.h, int(qw), int(qh), hx, vy, p->y + qy * ys + qx,
                 p->u + (qy / vy) * uvs + qx / hx, p->v + (qy / vy) * uvs + qx / hx, int(ys), int(uvs));
  }
  return ok;
}

// Files a picture behind every picture due at the same time or earlier.
void insert_due(DueNode* node) {
  DueNode** at = &due_list;
  while (*at && static_cast<int32_t>((*at)->due - node->due) <= 0) at = &(*at)->next;
  node->next = *at;
  *at = node;
}

}  // namespace

namespace zel {

void vp_set_display_ctx(KivCtx* ctx) { display_ctx.store(ctx, std::memory_order_release); }

// The compare and exchange leaves a newer context in place if another thread has just set one.
void vp_forget_display_ctx(KivCtx* ctx) {
  KivCtx* expected = ctx;
  display_ctx.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

int vp_inflight(VidPlay* vp) {
  mutex_enter(&display_mutex);
  const int n = vp ? vp->inflight : 0;
  mutex_exit(&display_mutex);
  return n;
}

// Callers here leave display_mutex first, so the release callback and vidplay_unref run without
// it. The callback comes before vidplay_unref, while the instance is still referenced.
void vp_picture_release(VpPicture* pic) {
  if (!pic || !vp_atomic_dec_and_test(&pic->refcnt)) return;
  if (pic->release) pic->release(pic->priv, pic);
  vidplay_unref(pic->vp);
  kfree(pic);
}

}  // namespace zel

extern "C" {

void codec_fill_black(int x, int y, int w, int h) {
  KivCtx* ctx = display_ctx.load(std::memory_order_acquire);
  if (!ctx) return;
  kivYUVCodecFillBlack(x, y, w, h, kivMMGetDisplay(kivClientGetMultimedia(ctx)));
}

void codec_do_yuv(VidPlay* vp, int mode, int x, int y, int dst_w, int dst_h, int src_w, int src_h, int x_sub,
                  int y_sub, const uint8_t* y_plane, const uint8_t* u_plane, const uint8_t* v_plane,
                  int y_stride, int uv_stride) {
  KivCtx* ctx = display_ctx.load(std::memory_order_acquire);
  if (!ctx) return;
  kivYUVCodecDoYUV(kivClientGetRender(ctx), kivClientGetMultimedia(ctx), vp, mode, x, y, dst_w, dst_h, src_w,
                   src_h, x_sub, y_sub, y_plane, u_plane, v_plane, y_stride, uv_stride);
}

int vp_init_display(void) {
  mutex_enter(&init_mutex);
  int result = 0;
  if (!display_started) {
    // A mailbox left by a call whose spawn failed is used again. It is published before the spawn,
    // because the thread loads it without a null check.
    mq_box* box = display_box.load(std::memory_order_acquire);
    if (!box) {
      box = mq_create(5, nullptr);
      if (!box) {
        mutex_exit(&init_mutex);
        kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_init_display: no mailbox");
        return -1;
      }
      mutex_enter(&display_mutex);
      due_list = nullptr;
      mutex_exit(&display_mutex);
      display_box.store(box, std::memory_order_release);
    }
    result = proc_spawn("video display", vp_display_main, nullptr, 0, 0, 0);
    display_started = result == 0;
  }
  // A later call finds the thread running and starts nothing.
  mutex_exit(&init_mutex);
  return result;
}

void* vp_display_main(void*) {
  for (;;) {
    mutex_enter(&display_mutex);
    uint32_t now = vidplay_get_current_zmt_time();
    DueNode* head = due_list;
    // The head has the earliest due time, so it alone needs checking. Once unlinked, no purge can
    // find it, and this thread alone owns the node and its picture reference.
    if (head && static_cast<int32_t>(head->due - now) <= 0) {
      due_list = head->next;
      mutex_exit(&display_mutex);
      VpPicture* pic = head->pic;
      VidPlay* vp = pic->vp;
      delete head;
      net_lock();
      int ok = vp ? draw_picture(vp, pic) : 0;
      // The net lock is already held here; taking the two in the opposite order elsewhere could
      // deadlock.
      mutex_enter(&display_mutex);
      VpPicture* old = nullptr;
      VpPicture* drop = nullptr;
      if (vp) {
        old = vp->current;
        if (ok) {
          vp->current = pic;
        } else {
          // A picture that could not be shown also clears the previous one, and both are released
          // below, outside the locks.
          vp->current = nullptr;
          drop = pic;
        }
      } else {
        drop = pic;
      }
      net_unlock();
      if (vp && vp->inflight > 0) inflight_done(vp, 1);
      mutex_exit(&display_mutex);
      zel::vp_picture_release(old);
      zel::vp_picture_release(drop);
      continue;
    }
    // Sleeps until the head is due, or 1000 units when the list is empty. A new picture ends the
    // wait early, so one due sooner than the head is not held up.
    uint32_t wait = head ? head->due - now : 1000;
    mutex_exit(&display_mutex);
    tick_time when;
    time_cv2lbolt(wait, &when);
    mq_box* box = display_box.load(std::memory_order_acquire);
    mq_node* node = mq_receive_time(box, &when);
    if (!node) continue;
    auto* pic = static_cast<VpPicture*>(node->msg);
    // The node goes back at once because only the picture pointer is needed, which frees its slot
    // for a waiting decoder.
    mq_put(box, node);
    VidPlay* vp = pic->vp;
    uint32_t due = 0;
    int off = zel::vidplay_ts_decision(vp, pic->ts, &due);
    // Both 0 and -1 mean drop. For a picture to be shown, due is now or its later due time, as the
    // decision set it.
    auto* n = off > 0 ? new (std::nothrow) DueNode{nullptr, pic, due} : nullptr;
    if (!n) {
      // Late (or no memory for its node): dropped.
      mutex_enter(&display_mutex);
      if (vp && vp->inflight > 0) inflight_done(vp, 1);
      mutex_exit(&display_mutex);
      if (vp) vp->late_drops.fetch_add(1, std::memory_order_relaxed);
      zel::vp_picture_release(pic);
      continue;
    }
    mutex_enter(&display_mutex);
    insert_due(n);
    mutex_exit(&display_mutex);
  }
  return nullptr;
}

void vp_display_picture(VpPicture* pic) {
  if (!pic) return;
  // The caller keeps its own reference; this one travels with the picture. The instance reference
  // below goes when the picture's last reference does, so the instance outlives a queued picture.
  vp_atomic_int_increment(&pic->refcnt);
  VidPlay* vp = pic->vp;
  if (vp) {
    vp->pics_queued.fetch_add(1, std::memory_order_relaxed);
    vp_atomic_int_increment(&vp->refcnt);
  }
  mq_box* box = display_box.load(std::memory_order_acquire);
  if (!has_planes(pic) || !box) {
    // A picture that cannot be shown clears what the instance already has on display. It was not
    // yet counted in flight, so only its reference is given back.
    if (vp) vp_purge_display(vp, 1);
    zel::vp_picture_release(pic);
    return;
  }
  if (vp) {
    mutex_enter(&display_mutex);
    // Counted before the wait: with inflight_max 2, the third picture blocks its decoder until a
    // draw, drop or purge signals. cv_wait gives up display_mutex meanwhile, which the display
    // thread needs to get there.
    vp->inflight++;
    if (vp->inflight > vp->inflight_max.load(std::memory_order_relaxed))
      cv_wait(&vp->inflight_cv, &display_mutex);
    mutex_exit(&display_mutex);
  }
  mq_node* node = mq_get(box);
  node->msg = pic;
  mq_send(box, node, 0);
}

// Removes the filed pictures of one instance. Those still in the mailbox stay counted and pass
// through the display thread later: with three in flight and two filed, one remains.
void vp_purge_display(VidPlay* vp, int drop_current) {
  if (!vp) return;
  VpPicture* cur = nullptr;
  DueNode* removed = nullptr;
  mutex_enter(&display_mutex);
  if (drop_current) {
    cur = vp->current;
    vp->current = nullptr;
  }
  int n = 0;
  if (vp->inflight > 0) {
    DueNode** at = &due_list;
    while (*at) {
      if ((*at)->pic->vp == vp) {
        DueNode* d = *at;
        *at = d->next;
        // Unlinked nodes are chained through their own next field, so the releases can run after
        // the mutex is dropped.
        d->next = removed;
        removed = d;
        ++n;
      } else {
        at = &(*at)->next;
      }
    }
  }
  mutex_exit(&display_mutex);
  zel::vp_picture_release(cur);
  while (removed) {
    DueNode* d = removed;
    removed = d->next;
    zel::vp_picture_release(d->pic);
    delete d;
  }
  mutex_enter(&display_mutex);
  // Wakes blocked decoders even when no picture was removed.
  cv_broadcast(&vp->inflight_cv);
  if (n) inflight_done(vp, n);
  mutex_exit(&display_mutex);
}

void vp_refresh_display(VidPlay* vp, int flag) {
  (void)flag;
  if (!vp) return;
  mutex_enter(&display_mutex);
  // With pictures in flight nothing is redrawn, since the next one drawn will cover the clips.
  if (vp->inflight == 0) {
    VpPicture* cur = vp->current;
    if (cur && (cur->flags & VP_PIC_NODRAW)) {
      mutex_exit(&display_mutex);
    } else if (cur) {
      // The extra reference keeps the picture alive while it is drawn without the mutex, as the
      // display thread may replace current meanwhile.
      vp_atomic_int_increment(&cur->refcnt);
      mutex_exit(&display_mutex);
      draw_picture(vp, cur);
      zel::vp_picture_release(cur);
    } else {
      mutex_exit(&display_mutex);
      // With no current picture, the visible rectangles are painted black instead, unless the
      // instance is closing.
      if (!(vp->flags.load(std::memory_order_acquire) & VP_CLOSING)) {
        int n = vp->nclip < VP_MAX_CLIPS ? vp->nclip : VP_MAX_CLIPS;
        for (int i = 0; i < n; ++i) {
          const VpClipRect& r = vp->clip_rects[i];
          if (r.x || r.y || r.w || r.h) codec_fill_black(r.x, r.y, r.w, r.h);
        }
      }
    }
  } else {
    mutex_exit(&display_mutex);
  }
  if (vp->flags.load(std::memory_order_acquire) & VP_CLOSING) vp_purge_display(vp, 1);
}

}  // extern "C"
