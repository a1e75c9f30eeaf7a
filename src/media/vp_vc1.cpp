// The VC-1 adapter: data supply, the run loop by coded-unit kind, the
// picture pool shared with the display thread, the display step, flush
// restart and the status reply.
#include "media/vp_vc1.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codecs/vp_status.h"
#include "media/vc1_stream.h"
#include "media/vc1d_decoder.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"

namespace {

// Called from display_420_picture with the filled-in VpPicture just before it goes to
// vp_display_picture. It is atomic so that it can be set or cleared while a run is showing
// pictures; null means no call.
std::atomic<void (*)(VpPicture*)> picture_observer{nullptr};

shim_mutex vc1_tables_lock = SHIM_MUTEX_STATIC_INIT;
// Adapters alive that share the codec tables, guarded by vc1_tables_lock. The first create builds
// the tables and the last destroy frees them.
int vc1_tables_users = 0;

Vc1Adapter* adapter_of(VidPlay* vp) { return vp ? static_cast<Vc1Adapter*>(vp->decoder) : nullptr; }

// Drops only the list nodes. The pictures themselves belong to the run loop's pool vector, or to
// the display once orphaned, so nothing is leaked or freed twice here.
void free_nodes(Vc1Adapter* a) {
  while (Vc1PoolNode* n = a->free_pictures) {
    a->free_pictures = n->next;
    delete n;
  }
}

// Appends a picture to the free list (under the instance lock).
void give_back(Vc1Adapter* a, vc1DEC_Picture* pic) {
  // A picture listed twice would be handed out twice, and the decoder would then write into a
  // buffer that is still on display.
  for (Vc1PoolNode* n = a->free_pictures; n; n = n->next)
    if (n->picture == pic) return;
  auto* node = new (std::nothrow) Vc1PoolNode{nullptr, pic};
  if (!node) return;
  // With the pool closed the picture is not listed; its owner frees it. This is why make_pool
  // opens the pool before it gives its new pictures back.
  if (a->pool_closed) {
    delete node;
    return;
  }
  const bool was_empty = !a->free_pictures;
  // New nodes go to the tail and take_free takes from the head, so the picture that has been free
  // longest is reused first.
  Vc1PoolNode** at = &a->free_pictures;
  while (*at) at = &(*at)->next;
  *at = node;
  // take_free waits only while the list is empty, so a wake-up is needed only when the first node
  // arrives.
  if (was_empty) cv_broadcast(&a->pool_cond);
}

// Takes the oldest free picture, waiting while there is none; null once the
// pool is closed or the input has ended.
vc1DEC_Picture* take_free(VidPlay* vp, Vc1Adapter* a) {
  mutex_enter(&vp->lock);
  vc1DEC_Picture* pic = nullptr;
  for (;;) {
    // Tested before the free list: once the input has ended the result is null even if pictures
    // are free. That null is how the run loop learns, after showing a picture, that it should
    // stop.
    if (a->pool_closed || a->input_ended) break;
    if (Vc1PoolNode* n = a->free_pictures) {
      a->free_pictures = n->next;
      pic = n->picture;
      delete n;
      // back to the full-size layout (a smaller picture was packed in it)
      pic->y_width = pic->width;
      pic->u_width = pic->v_width = pic->width / 2;
      // Undoes the packing done by vc1_display_frame. For a 640x480 picture u returns to offset
      // 307200 and v to 307200 + 76800 = 384000.
      if (pic->buffer) {
        pic->u = pic->buffer + size_t(pic->width) * pic->height;
        pic->v = pic->u + size_t(pic->width) * pic->height / 4;
      }
      break;
    }
    cv_wait(&a->pool_cond, &vp->lock);
  }
  mutex_exit(&vp->lock);
  return pic;
}

void free_picture(vc1DEC_Picture* pic) {
  UTIL_FreePicture(pic);
  delete pic;
}

// Gives up a pool (under the instance lock): pictures the display thread
// still holds are freed when they come back, the others at once.
void retire_pool(Vc1Adapter* a, std::vector<vc1DEC_Picture*>& pics) {
  // Closing the pool and marking the orphans must happen under one hold of the lock; a picture
  // coming back in between would otherwise be listed in a pool that is going away.
  free_nodes(a);
  a->pool_closed = 1;
  for (vc1DEC_Picture* p : pics) {
    // in_display decides who frees: a set flag leaves it to vc1_release_picture, which sees
    // orphaned. Clearing the vector afterwards keeps a second call from freeing anything again.
    if (p->in_display) p->orphaned = 1;
    else free_picture(p);
  }
  pics.clear();
}

// Makes a pool for the workspace's coded size and opens it; the number of
// pictures made, 0 when not even one could be.
int make_pool(VidPlay* vp, Vc1Adapter* a, vc1DEC_Workspace* ws, std::vector<vc1DEC_Picture*>& pics) {
  // The pictures are allocated without the lock, and a failure part way keeps those already made,
  // so the pool may be smaller than vc1_pool_size asks for. Callers must treat only 0 as failure.
  const int n = vc1_pool_size(ws->coded_width, ws->coded_height);
  std::vector<vc1DEC_Picture*> made;
  for (int i = 0; i < n; ++i) {
    auto* p = new (std::nothrow) vc1DEC_Picture{};
    if (!p) break;
    if (UTIL_InitPicture(ws, p) != 0 || !p->buffer) {
      free_picture(p);
      break;
    }
    // With no type set, vc1_display_frame hands the picture straight back instead of showing a
    // buffer nothing was decoded into.
    p->type = vc1_PicNone;
    made.push_back(p);
  }
  mutex_enter(&vp->lock);
  a->pool_closed = 0;
  free_nodes(a);
  for (vc1DEC_Picture* p : made) give_back(a, p);
  mutex_exit(&vp->lock);
  pics = std::move(made);
  return int(pics.size());
}

void count_kind(VidPlay* vp, int k, int& pictures, int& ipics) {
  if (k == vc1_PicI) {
    ++pictures;
    ++ipics;
    vp_threshold_reevaluate(vp, pictures, ipics);
  } else if (k >= vc1_PicP && k <= vc1_PicBI) {
    ++pictures;
  }
}

uint32_t status_depth(VidPlay* vp) { return zel::codecs::ring_depth(vp); }

}  // namespace

extern "C" {

const vp_funcs vp_vc1_funcs = {"VC-1 decoder", vp_vc1_create, vp_vc1_destroy, vp_vc1_run,
                               vp_vc1_resume,  nullptr,       vp_vc1_status,  vp_vc1_get_capabilities};

// Pictures in the pool, fewer as they grow: 4 up to an area of 204800, otherwise 819200 / area but
// at least 2. 640x360 gives 819200 / 230400 = 3, and 1280x720 gives 0, raised to 2. The area is
// 64-bit so the product cannot overflow, and an area of 0 returns before the division.
int vc1_pool_size(uint32_t width, uint32_t height) {
  const uint64_t area = uint64_t(width) * height;
  if (area == 0 || 4 * area <= 819200) return 4;
  const uint64_t n = 819200 / area;
  return n < 2 ? 2 : int(n);
}

// Returns 1 with vp->decoder untouched when there is no memory. Both time stamps start as
// VP_TS_NOW, meaning no block has supplied one yet.
int vp_vc1_create(VidPlay* vp) {
  auto* a = new (std::nothrow) Vc1Adapter{};
  if (!a) return 1;
  mutex_enter(&vc1_tables_lock);
  if (vc1_tables_users == 0) InitTables();
  ++vc1_tables_users;
  mutex_exit(&vc1_tables_lock);
  vp->decoder = a;
  a->input_ended = 0;
  a->pool_closed = 0;
  cv_init(&a->pool_cond, "display buffers");
  a->prev_ts = a->cur_ts = VP_TS_NOW;
  vp_purge_timestamps(vp);
  return 0;
}

// Frees the list nodes and the adapter's blocks but no pictures: those are freed by the run loop's
// tear-down, so the run must have returned before this is called. A picture released after
// vp->decoder is null is freed by vc1_release_picture itself.
void vp_vc1_destroy(VidPlay* vp) {
  Vc1Adapter* a = adapter_of(vp);
  if (!a) return;
  mutex_enter(&vp->lock);
  free_nodes(a);
  a->pool_closed = 1;
  mutex_exit(&vp->lock);
  kfree(a->header_copy);
  a->header_copy = nullptr;
  a->header_len = 0;
  kfree(a->pending_block);
  kfree(a->held_block);
  cv_free(&a->pool_cond);
  delete a;
  vp->decoder = nullptr;
  mutex_enter(&vc1_tables_lock);
  if (vc1_tables_users == 1) FreeTables();
  if (vc1_tables_users > 0) --vc1_tables_users;
  mutex_exit(&vc1_tables_lock);
}

int vp_vc1_resume(VidPlay* vp) {
  vp_purge_timestamps(vp);
  return 0;
}

int vp_vc1_get_capabilities(VidMgr*, VpCaps* caps, int, int) {
  const uint32_t rate = 27648000;
  if (caps) {
    caps->pixel_rate = rate;
    caps->caps_kind = 1;
  }
  return int(rate);
}

// Fills in the status whatever it returns; 1 means that the depth is worth reporting now, and the
// reported depth is then remembered as the base for later growth.
int vp_vc1_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt*) {
  Vc1Adapter* a = adapter_of(vp);
  if (!a) return 0;
  const uint32_t blocks = a->blocks_handed.load(), shown = a->pictures_shown.load();
  const uint32_t db = blocks - a->report_blocks, dp = shown - a->report_pictures;
  uint32_t nals = a->last_nals;
  // Blocks per picture, rounded up: 30 blocks for 8 pictures give (30 + 7) / 8 = 4. With 4 or
  // fewer of either the previous figure stands. The base counts move only when period_ms is above
  // 9, so shorter polls measure over a growing window.
  if (db > 4 && dp > 4) {
    a->last_pictures_delta = dp;
    nals = ((db + dp - 1) / dp) & 0xFFFF;
    a->last_nals = nals;
    if (period_ms > 9) {
      a->report_pictures = shown;
      a->report_blocks = blocks;
    }
  }
  const uint32_t depth = status_depth(vp);
  if (status) {
    status->nals = uint16_t(nals);
    status->token = uint16_t(a->token.load());
    status->depth = uint16_t(depth);
    status->flags = 0;
  }
  vp_vc1_decoder_get_status(a, status);
  const int64_t grew = int64_t(depth) - int64_t(a->reported_depth);
  // A growth of more than 9 or a period above 3 reports at any depth. Otherwise the depth must
  // exceed 41, and with period 0 it must also exceed 62 and have grown by more than 2: from 60 to
  // 63 reports, from 60 to 62 does not.
  if ((depth > 41 && (period_ms > 0 || (grew > 2 && depth > 62))) || grew > 9 || period_ms > 3) {
    a->reported_depth = depth;
    return 1;
  }
  return 0;
}

// Hands the bitstream reader its next block. The payload stays valid only until the next data
// block is fetched, because the adapter holds one block and frees it then. Null with length 0
// means that no data came; last_msg keeps the message kind, which lets the run loop tell a flush
// from other endings.
const uint8_t* kiv_vc1d_get_data(int* len_out, VidPlay* vp) {
  if (len_out) *len_out = 0;
  Vc1Adapter* a = adapter_of(vp);
  if (!a) return nullptr;
  VidPlayData* block = nullptr;
  // A block left by vp_vc1_run after a flush, the saved stream header, comes before anything in
  // the queue.
  if (a->pending_block) {
    block = a->pending_block;
    a->pending_block = nullptr;
    a->last_msg = VP_MSG_DATA;
  } else {
    if (status_depth(vp) == 0) {
      mutex_enter(&vp->lock);
      if (vp->token) a->token = vp->token;
      mutex_exit(&vp->lock);
    }
    int kind = 0;
    vidplay_msg_cq_get_next(vp, &kind, &block);
    a->last_msg = kind;
    if (kind != VP_MSG_DATA) {
      // Any message other than data ends the input for this run. take_free then returns null until
      // vp_vc1_run clears the flag for a restart.
      mutex_enter(&vp->lock);
      a->input_ended = 1;
      mutex_exit(&vp->lock);
      kfree(block);
      return nullptr;
    }
    if (!block) return nullptr;
  }
  // Pictures are shown with prev_ts, one stamped block behind the newest. After blocks stamped 100
  // and 133, prev_ts is 100 and cur_ts is 133. Blocks without a stamp shift nothing.
  if (block->ts != VP_TS_NOW) {
    a->prev_ts = a->cur_ts;
    a->cur_ts = block->ts;
  }
  if (block->token) a->token = block->token;
  a->blocks_handed++;
  kfree(a->held_block);
  a->held_block = block;
  if (len_out) *len_out = int(block->len);
  // Only the first non-empty block read while the reader is being opened is copied, and only once
  // in the adapter's life, so later restarts reuse the same header.
  if (a->capturing && !a->header_copy && block->len) {
    a->header_copy = static_cast<uint8_t*>(kmalloc(block->len, 0));
    if (a->header_copy) {
      std::memcpy(a->header_copy, block->payload, block->len);
      a->header_len = block->len;
    }
  }
  return block->payload;
}

// The release callback of a displayed picture. One from a retired pool, or one that outlived the
// adapter, is freed here; the others go back to the free list and may wake the decoder.
void vc1_release_picture(void* picture, VpPicture* vpic) {
  auto* pic = static_cast<vc1DEC_Picture*>(picture);
  VidPlay* vp = vpic ? vpic->vp : nullptr;
  if (!pic || !vp) return;
  Vc1Adapter* a = adapter_of(vp);
  mutex_enter(&vp->lock);
  pic->in_display = 0;
  if (pic->orphaned || !a) free_picture(pic);
  else give_back(a, pic);
  mutex_exit(&vp->lock);
}

vc1DEC_Picture* vc1_get_buffer(VidPlay* vp, Vc1Adapter* a) {
  if (!vp || !a) return nullptr;
  return take_free(vp, a);
}

void display_420_picture(VidPlay* vp, uint32_t ts, uint32_t type, int width, int height, uint8_t* y, uint8_t* u,
                         uint8_t* v, int held, vc1DEC_Picture* picture) {
  auto* p = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  if (!p) return;
  p->vp = vp;
  p->ts = ts;
  p->type = type;
  p->y_width = uint32_t(width);
  p->uv_width = uint32_t(width / 2);
  p->y_height = uint32_t(height);
  p->uv_height = uint32_t(height / 2);
  p->y = y;
  p->u = u;
  p->v = v;
  p->flags = held >= 1 ? 3u : 1u;
  if (y) {
    p->release = vc1_release_picture;
    p->priv = picture;
    // Must be set before vp_display_picture: the display may release the picture at once, and
    // setting the flag after that would mark a free picture as still on display.
    if (picture && vp) {
      mutex_enter(&vp->lock);
      picture->in_display = 1;
      mutex_exit(&vp->lock);
    }
  }
  if (auto* see = picture_observer.load()) see(p);
  vp_display_picture(p);
}

// Shows a finished picture and returns the one to decode into next. That is the same picture when
// nothing was shown, another from the pool when it was, and null once the input has ended or the
// pool is closed. Callers must replace their pointer with the result, since the shown picture now
// belongs to the display.
vc1DEC_Picture* vc1_display_frame(VidPlay* vp, vc1DEC_Workspace* ws, vc1DEC_Picture* pic, int w, int h, int last) {
  if (!pic || !ws || !vp) return pic;
  Vc1Adapter* a = adapter_of(vp);
  if (!a) return pic;
  if (pic->type == vc1_PicSkipped) {
    vidplay_inc_decode_drop(vp);
    pic->type = vc1_PicNone;
    return pic;
  }
  if (pic->type < vc1_PicI || pic->type > vc1_PicBI) return pic;
  // Indexed by the kit's picture type in the order I, P, B, BI; BI pictures are reported as B.
  static constexpr uint32_t kTypes[4] = {VP_PIC_I, VP_PIC_P, VP_PIC_B, VP_PIC_B};
  const uint32_t type = kTypes[pic->type];
  // Cleared so that the picture cannot be shown twice: sequence and entry-point units also end in
  // this call, with no new picture decoded.
  pic->type = vc1_PicNone;
  const int req = vp->req_flags.load();
  if (req != vp->applied_flags.load()) {
    vp->applied_flags.store(req);
    if (req & VP_SKIP_DEBLOCK) ws->skip_loop_filter = 1;
    if (req & VP_SKIP_B) ws->skip_b = 1;
    // A one-shot request, unlike the two skips, which stay on in the workspace. Its bit is removed
    // from both flag words so that raising it again shows up as a change.
    if (req & VP_WAIT_I) {
      ws->wait_for_i = 1;
      vp->req_flags.fetch_and(~VP_WAIT_I);
      vp->applied_flags.fetch_and(~VP_WAIT_I);
    }
  }
  // The kit's own decoded picture goes into the output picture, packed at
  // its own size when that is smaller than the pool's.
  uint32_t sw = pic->y_width, sh = std::min<uint32_t>(uint32_t(h), pic->height);
  if (ws->own.y && pic->buffer) {
    const vc1DEC_OwnPicture& o = ws->own;
    // Sizes are rounded down to even so that the chroma planes are exactly half. An own picture of
    // 321x241 in a 640x480 pool picture is packed as 320x240, with u at 76800 and v at 76800 +
    // 19200 = 96000.
    sw = std::min({uint32_t(w), pic->width, o.width}) & ~1u;
    sh = std::min(sh, o.height) & ~1u;
    uint8_t* u = pic->buffer + size_t(sw) * sh;
    uint8_t* v = u + size_t(sw / 2) * (sh / 2);
    // Rows without padding are copied a plane at a time; any other stride needs a copy row by row.
    if (o.y_stride == int32_t(sw) && o.u_stride == int32_t(sw / 2) && o.v_stride == int32_t(sw / 2)) {
      std::memcpy(pic->buffer, o.y, size_t(sw) * sh);
      std::memcpy(u, o.u, size_t(sw) * sh / 4);
      std::memcpy(v, o.v, size_t(sw) * sh / 4);
    } else {
      for (uint32_t r = 0; r < sh; ++r)
        std::memcpy(pic->buffer + size_t(r) * sw, o.y + size_t(r) * size_t(o.y_stride), sw);
      for (uint32_t r = 0; r < sh / 2; ++r) {
        std::memcpy(u + size_t(r) * (sw / 2), o.u + size_t(r) * size_t(o.u_stride), sw / 2);
        std::memcpy(v + size_t(r) * (sw / 2), o.v + size_t(r) * size_t(o.v_stride), sw / 2);
      }
    }
    pic->u_width = pic->v_width = sw / 2;
    pic->y_width = sw;
    pic->u = u;
    pic->v = v;
  }
  if (vidplay_checkpause(vp) == 1) last = 1;
  display_420_picture(vp, a->prev_ts, type, int(sw), int(sh), pic->buffer, pic->u, pic->v, last, pic);
  a->pictures_shown++;
  // The stamp is used up by this picture. Another one finished before the next stamped block goes
  // out with VP_TS_NOW instead of repeating the time.
  a->prev_ts = VP_TS_NOW;
  if (vidplay_performpause(vp) == 1) vp_purge_timestamps(vp);
  return take_free(vp, a);
}

// One run from stream header to tear-down: 0 at a normal end, 1 on failure, 2 when a flush ended
// it and vp_vc1_run must prepare a restart. Each set-up step undoes the earlier ones before it
// returns.
int vc1_decoder_loop(VidPlay* vp, int debug_zones) {
  Vc1Adapter* a = adapter_of(vp);
  if (!a) return 1;
  mutex_enter(&vp->lock);
  free_nodes(a);
  a->pool_closed = 1;
  mutex_exit(&vp->lock);
  vp_reset_thresholds(vp);
  vc1DEBUG_Zones = uint32_t(debug_zones);

  util_data ud{};
  ud.vidplay = vp;
  ud.sDecoderSetup.eLevel = vc1_LevelUnknown;
  vc1DEC_Bitstream br{};
  br.owner = &ud;
  // A set-up that fails because a flush came restarts after the flush.
  auto setup_failed = [&]() { return a->last_msg == VP_MSG_FLUSH ? 2 : 1; };

  a->capturing = 1;
  int r = DECFILE_InitialiseBitstreamFileReader(&br);
  a->capturing = 0;
  if (r) {
    vc1DEBUG_Fatal("Failed to initialise the file reader\n");
    DECFILE_FinaliseBitstreamFileReader(&br);
    return setup_failed();
  }
  uint32_t size = 0;
  r = vc1DEC_DecoderRequirements(&size, &ud.sDecoderSetup, &br);
  if (r) {
    vc1DEBUG_Fatal("Failed to get decoder workspace size (error %d)\n", r);
    DECFILE_FinaliseBitstreamFileReader(&br);
    return setup_failed();
  }
  // The kit's figure is raised to at least the workspace structure itself, as the fields read
  // below must exist whatever size it reports.
  auto* ws = static_cast<vc1DEC_Workspace*>(kzalloc(std::max<uint32_t>(size, sizeof(vc1DEC_Workspace)), 0));
  if (!ws) {
    vc1DEBUG_Fatal("No room for decoder state %d\n", int(size));
    DECFILE_FinaliseBitstreamFileReader(&br);
    return setup_failed();
  }
  auto drop_workspace = [&]() {
    vc1DEC_DecoderRelease(ws);
    vp_vc1d_decoder_free_decoder_state(ws);
    kfree(ws);
    a->workspace = nullptr;
  };
  r = vc1DEC_DecoderInitialise(ws, &ud.sDecoderSetup);
  if (r) {
    vc1DEBUG_Fatal("Cannot initialise decoder (error %d)\n", r);
    DECFILE_FinaliseBitstreamFileReader(&br);
    drop_workspace();
    return setup_failed();
  }
  vp_vc1d_decoder_alloc_decoder_state(ws);
  vc1d_decoder_init(ws, vp, a, &ud);
  ws->wait_for_i = 1;
  a->workspace = ws;
  ws->user = vp;
  vc1d_decoder_set_res_rtm_flag(ws, 1);
  if (DECFILE_AdjustBitstreamBuffering(&br)) {
    vc1DEBUG_Fatal("Failed to allocate file reader buffering\n");
    vp_vc1d_decoder_uninit(vp, ws->decoder_state);
    DECFILE_FinaliseBitstreamFileReader(&br);
    drop_workspace();
    return setup_failed();
  }
  r = vc1DEC_DecodeSequence(ws, &br);
  if (r) {
    vc1DEBUG_Fatal("Failed to decode header (error %d)\n", r);
    DECFILE_FinaliseBitstreamFileReader(&br);
    vp_vc1d_decoder_uninit(vp, ws->decoder_state);
    drop_workspace();
    return setup_failed();
  }
  if ((ws->profile == vc1_ProfileAdvanced) != (ud.elementary != 0))
    vc1DEBUG_Warn("Format mismatch: %sadvanced profile selected with %selementary file format\n",
                  ws->profile == vc1_ProfileAdvanced ? "" : "non-", ud.elementary ? "" : "non-");

  int w = ws->coded_width, h = ws->coded_height;
  std::vector<vc1DEC_Picture*> pics;
  if (make_pool(vp, a, ws, pics) == 0) {
    vc1DEBUG_Fatal("Failed to allocate Picture buffer\n");
    DECFILE_FinaliseBitstreamFileReader(&br);
    vp_vc1d_decoder_uninit(vp, ws->decoder_state);
    drop_workspace();
    return setup_failed();
  }
  vc1DEC_Picture* current = take_free(vp, a);
  vp->inflight_max.store(int(pics.size()));
  vc1d_decoder_set_default_pic(ws, current);

  // result carries the outcome of the previous unit into the next one; for the advanced profile it
  // tells whether slices or a second field are still owed.
  int result = 0, frame_kind = vc1_PicNone, pictures = 0, ipics = 0;
  bool flush_at_end = true;
  auto fail_trace = [&](int code) {
    vc1DEBUG_Fatal("Failed to decode bitstream frame %d (error %d)\n", int(ws->frame_counter) - 1, code);
  };
  for (;;) {
    int kind = 0;
    r = DECFILE_ReadBitstreamFile(&br, 0, ws->frame_counter, &kind);
    if (r) {
      vc1DEBUG_Fatal("Failed to read bits for decode of frame %d (error %d)\n", int(ws->frame_counter), r);
      result = r;
      // After a read error the decoder is not flushed, so the error itself decides the return
      // value.
      flush_at_end = false;
      break;
    }
    // An empty read is the normal end of the data; the picture still held back is shown by the
    // flush after the loop.
    if (vc1DECBIT_BitCountGet(&br) == 0) {
      result = 0;
      break;
    }
    int k = vc1_PicNone;
    bool hrd = false;
    bool error7 = false;
    // In these profiles each read is one whole frame, so the unit kind is not looked at.
    if (ws->profile != vc1_ProfileAdvanced) {
      DECOPTS_UpdateOptions();
      vc1d_decoder_simple_main_pic_layer_start(ws);
      r = vc1DEC_DecodeFrame(ws, &br, current);
      vc1d_decoder_simple_main_pic_layer_end(ws);
      frame_kind = ws->pic_type;
      k = frame_kind;
      if (r == vc1_ResultNothing) {
        count_kind(vp, k, pictures, ipics);
        continue;
      }
      if (r != vc1_ResultOK && r != vc1_ResultDone) {
        fail_trace(r);
        if (ws->frame_counter > 1) {
          vc1DEC_Picture* p = vc1_display_frame(vp, ws, current, w, h, 0);
          current = p;
          if (!p) break;
        }
        count_kind(vp, k, pictures, ipics);
        if (r == vc1_ResultSlices || r == vc1_ResultField) continue;
        result = r;
        break;
      }
    } else {
      // The advanced profile sends typed units: 0x0B slice, 0x0C field, 0x0D frame, 0x0E entry
      // point, 0x0F sequence header. A picture may span several of them, and is shown when one
      // returns OK or done.
      switch (kind) {
        case 0x0A:
          r = vc1_ResultDone;
          break;
        case 0x0B:
          if (ws->wait_for_i && frame_kind != vc1_PicI) {
            r = vc1_ResultNothing;
          } else {
            // An unexpected slice is only warned about and still decoded, whereas an unexpected
            // field or frame unit ends the loop through error7.
            if (result != vc1_ResultSlices) vc1DEBUG_Warn("Slice IDU unexpected\n");
            r = vc1DEC_DecodeSlice(ws, &br, current);
          }
          hrd = true;
          break;
        case 0x0C:
          if (ws->wait_for_i && frame_kind != vc1_PicI) {
            r = vc1_ResultNothing;
          } else if (result != vc1_ResultField) {
            vc1DEBUG_Warn("Field IDU unexpected\n");
            error7 = true;
          } else {
            vc1d_decoder_adv_field_layer_start(ws);
            r = vc1DEC_DecodeField(ws, &br, current);
            vc1d_decoder_adv_field_layer_end(ws);
          }
          hrd = true;
          break;
        case 0x0D:
          if (result == vc1_ResultSlices) {
            vc1DEBUG_Warn("Slice IDU expected\n");
            error7 = true;
          } else if (result == vc1_ResultField) {
            vc1DEBUG_Warn("Field IDU expected\n");
            error7 = true;
          } else {
            DECOPTS_UpdateOptions();
            vc1d_decoder_adv_frame_layer_start(ws);
            r = vc1DEC_DecodeFrame(ws, &br, current);
            vc1d_decoder_adv_frame_layer_end(ws);
            frame_kind = ws->pic_type;
            k = frame_kind;
          }
          hrd = true;
          break;
        case 0x0E:
          r = vc1DEC_DecodeEntryPoint(ws, &br);
          if (r == 0) r = vc1_ResultDone;
          break;
        case 0x0F:
          r = vc1DEC_DecodeSequence(ws, &br);
          if (r == 0) r = vc1_ResultDone;
          if (r == vc1_ResultDone && (ws->coded_width != w || ws->coded_height != h)) {
            // A new picture size: a new pool of that size; pictures of the
            // old one still on display are freed when they come back.
            mutex_enter(&vp->lock);
            if (current) give_back(a, current);
            retire_pool(a, pics);
            mutex_exit(&vp->lock);
            // The old current picture was just freed with its pool, as it was not on display, so
            // the pointer must not survive into the failure path below.
            current = nullptr;
            w = ws->coded_width;
            h = ws->coded_height;
            if (make_pool(vp, a, ws, pics) == 0) {
              vc1DEBUG_Fatal("Failed to allocate Picture buffer\n");
              r = vc1_ResultNoMemory;
            } else {
              current = take_free(vp, a);
              vp->inflight_max.store(int(pics.size()));
              if (!current) r = vc1_ResultNoMemory;
            }
          }
          break;
        default:
          if (kind < 0x1B || kind > 0x1F) vc1DEBUG_Warn("Reserved IDU: 0x%02x\n", unsigned(kind));
          // The rest of an unhandled unit is read away. The earlier result is then kept, so such a
          // unit between two slices does not lose the fact that more slices are expected.
          while (vc1DECBIT_GetBits(&br, 8) != -1) {
          }
          r = result ? result : vc1_ResultDone;
          break;
      }
      if (error7) {
        result = 7;
        fail_trace(7);
        if (ws->frame_counter > 1) current = vc1_display_frame(vp, ws, current, w, h, 0);
        break;
      }
      if (r == vc1_ResultNothing || r == vc1_ResultSlices || r == vc1_ResultField) {
        result = r;
        count_kind(vp, k, pictures, ipics);
        continue;
      }
      if (r != vc1_ResultOK && r != vc1_ResultDone) {
        fail_trace(r);
        if (ws->frame_counter > 1) current = vc1_display_frame(vp, ws, current, w, h, 0);
        result = r;
        break;
      }
    }
    vc1DEC_Picture* p = vc1_display_frame(vp, ws, current, w, h, 0);
    if (!p) {
      current = nullptr;
      result = r;
      break;
    }
    current = p;
    result = 1;
    if (hrd) {
      // The buffer model takes bits, the reader counts bytes. Units that leave through continue do
      // not reset the count, so the bytes of a picture in several slices add up until it is
      // complete.
      vc1DEC_UpdateBuffers(ws, DECFILE_GetHRDBytesRead(&br) * 8);
      DECFILE_SetHRDBytesRead(&br, 0);
    }
    count_kind(vp, k, pictures, ipics);
  }

  if (flush_at_end) {
    r = vc1DEC_DecodeFlush(ws, current);
    result = r;
    if (r) vc1DEBUG_Fatal("Failed to flush decoder (error %d)\n", r);
    // Passing last as 1 marks the final picture as held, giving it flags 3 instead of 1.
    current = vc1_display_frame(vp, ws, current, w, h, 1);
  }

  // Tear-down.
  if (current) {
    mutex_enter(&vp->lock);
    give_back(a, current);
    mutex_exit(&vp->lock);
  }
  vp_vc1d_decoder_uninit(vp, ws->decoder_state);
  vc1d_decoder_flush(ws);
  // The display is refreshed and purged before the pool is retired; whatever is still on display
  // after that is orphaned and freed on its release.
  vp_refresh_display(vp, 0);
  vp_purge_display(vp, 1);
  mutex_enter(&vp->lock);
  retire_pool(a, pics);
  mutex_exit(&vp->lock);
  DECFILE_FinaliseBitstreamFileReader(&br);
  vp->inflight_max.store(1);
  drop_workspace();
  // A flush outranks the result, since a stream cut off by one may well end in an error.
  if (a->last_msg == VP_MSG_FLUSH) return 2;
  return result ? 1 : 0;
}

int vp_vc1_run(VidPlay* vp) {
  Vc1Adapter* a = adapter_of(vp);
  if (!a) return 1;
  vc1d_decoder_open(a);
  const int r = vc1_decoder_loop(vp, 0);
  vc1d_decoder_close(a);
  if (r != 2) return r;
  kfree(a->pending_block);
  a->pending_block = nullptr;
  // The saved header becomes the first block of the next run, because the data after a flush need
  // not repeat it and set-up cannot succeed without one.
  if (a->header_copy) {
    auto* b = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + a->header_len, 0));
    if (!b) return 1;
    b->ts = VP_TS_NOW;
    b->token = 0;
    b->len = a->header_len;
    std::memcpy(b->payload, a->header_copy, a->header_len);
    a->pending_block = b;
  }
  vidplay_msg_cq_drain_flush(vp);
  mutex_enter(&vp->lock);
  if (const uint32_t t = vp->done_token.load()) a->token = t;
  // Without this take_free would return null at once in the next run, leaving it no picture to
  // decode into.
  a->input_ended = 0;
  mutex_exit(&vp->lock);
  a->prev_ts = a->cur_ts = VP_TS_NOW;
  return 0;
}

}  // extern "C"

namespace zel {
void vc1_set_picture_observer(void (*observer)(VpPicture* pic)) { picture_observer.store(observer); }
}  // namespace zel
