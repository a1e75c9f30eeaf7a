// The multimedia player's records and its decoder interface: the operation
// table every decoder fills, the pictures decoders hand to the "video
// display" thread, the frames the render thread hands to decoders through an
// instance's message ring, and the stream manager, stream instance and media
// clock records.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "base/intr.h"

struct KivVideo;

extern "C" {

struct VidPlay;
struct VidMgr;
struct VpPicture;

// ------------------------------------------------------------ status replies

// The status reply (upstream opcode 0xCC). A decoder's status slot fills
// flags, depth, nals, token and, when it can, decode_time; the player fills
// the rest.
struct VpStatus {
  uint32_t ct;
  uint32_t ts;
  uint16_t sid;
  uint16_t flags;
  uint16_t depth;  // the decoder's backlog, usually the ring fill
  uint16_t nals;   // units per picture as the decoder counts them
  uint16_t token;  // token of the data the decoder is working on
};

// The reply's extension. The rates are kept as plain ints and narrowed to
// their wire widths (16 bits for the drop rates, 8 for the others) when the
// reply is written.
struct VpStatusExt {
  uint8_t ext_kind;
  uint8_t ext_len;
  uint32_t decode_time;  // average decoding time per picture, ms
  int32_t fragment_drop_rate;
  int32_t frame_drop_rate;
  int32_t queued_rate;
  uint8_t marker;
  int32_t shown_rate;
  int32_t decode_drop_rate;
};

struct VpCaps {
  uint32_t pixel_rate;
  uint32_t caps_kind;
};

// ------------------------------------------------------------ decoder table

// Instance types; each selects one operation table (see media/vpfuncs.h).
enum {
  VP_TYPE_H264 = 1,
  VP_TYPE_VC1 = 2,
  VP_TYPE_MPEG2 = 3,
  VP_TYPE_JPEG = 4,
  VP_TYPE_JPEGDELTA = 5,
  VP_TYPE_AU = 6,
  VP_TYPE_MPA = 7,
  VP_TYPE_WMA = 8,
  VP_TYPE_AAC = 9,
};

struct vp_funcs {
  const char* name;
  int (*init)(VidPlay* vp);
  void (*destroy)(VidPlay* vp);
  int (*run)(VidPlay* vp);
  int (*resume)(VidPlay* vp);
  int (*check)(VidPlay* vp, const uint8_t* data, uint32_t len);
  int (*status)(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
  int (*get_capabilities)(VidMgr* mgr, VpCaps* caps, int width, int height);
};

// ------------------------------------------------------------------ pictures

enum {
  VP_PIC_I = 1,
  VP_PIC_P = 2,
  VP_PIC_B = 3,
  VP_PIC_OTHER = 5,
};

enum {
  VP_PIC_SHOWN = 1,
  VP_PIC_HELD = 2,
  VP_PIC_NODRAW = 4,
};

#define VP_TS_NOW 0xFFFFFFFFu   // show at once
#define VP_TS_DROP 0xFFFFFFFEu  // dropped on arrival

typedef void (*vp_release_fn)(void* priv, VpPicture* pic);

// Allocated zero-filled with kzalloc by the decoder, freed with kfree by the
// player once its last reference goes.
struct VpPicture {
  int32_t refcnt;  // under the player's reference-count mutex
  VidPlay* vp;
  void* priv;
  vp_release_fn release;
  uint32_t ts;
  uint32_t type;
  uint32_t y_width;   // luma samples shown per row
  uint32_t uv_width;  // chroma samples per row
  uint32_t y_height;
  uint32_t uv_height;
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  uint32_t flags;
  // Row strides of the planes in bytes; 0 (or less than the width) means
  // the plane's width. A decoder that shows part of wider rows (cropping)
  // sets them.
  uint32_t y_stride;
  uint32_t uv_stride;
};

// The row strides the display path reads a picture with.
inline uint32_t vp_y_stride(const VpPicture* p) { return p->y_stride > p->y_width ? p->y_stride : p->y_width; }
inline uint32_t vp_uv_stride(const VpPicture* p) {
  return p->uv_stride > p->uv_width ? p->uv_stride : p->uv_width;
}

// ------------------------------------------------------------ frames, ring

// One complete frame: len + 12 bytes from kmalloc, the payload after the head.
struct VidPlayData {
  uint32_t ts;     // media time, VP_TS_NOW when none, VP_TS_DROP to drop
  uint32_t token;  // the command's 16-bit token
  uint32_t len;    // payload bytes
  uint8_t payload[];
};

enum {
  VP_MSG_DATA = 1,
  VP_MSG_STOP = 2,
  VP_MSG_FLUSH = 3,
};

// One ring slot (the kernel-style ring's slot: data pointer, kind).
struct VidPlayMsg {
  VidPlayData* data;
  intptr_t kind;
};

#define VP_RING_SLOTS 130

// Quality flags, requested in req_flags and applied in applied_flags.
enum {
  VP_SKIP_DEBLOCK = 1,
  VP_SKIP_B = 2,
  VP_WAIT_I = 4,
  VP_SKIP_CHROMA = 8,
  VP_DROP_TOGGLE = 0x10,  // the player's own every-other-picture toggle
};

// Instance flags.
enum {
  VP_STOPPED = 1,
  VP_THREAD = 2,
  VP_CLIPPED = 4,
  VP_CLOSING = 8,
  VP_DRAINING = 0x10,
};

// ------------------------------------------------------------------ clocks

#define VP_CLOCK_OBS 16

// A linear fit y = base_y + (x - base_x) * num / den over the latest
// observations.
struct VidPlayClock {
  uint32_t base_x;
  uint32_t base_y;
  uint16_t num;
  uint16_t den;
  uint8_t index;
  uint8_t count;
  uint8_t fresh;
  uint32_t last_x;
  uint32_t xs[VP_CLOCK_OBS];
  uint32_t ys[VP_CLOCK_OBS];
};

// ----------------------------------------------------------------- records

#define VP_MAX_STREAMS 16
#define VP_MAX_CLIPS 64

struct VidMgr {
  shim_mutex mutex;  // "VidMgr"
  int16_t max_sid;   // highest slot ever filled, -1 while none
  VidPlay* slots[VP_MAX_STREAMS];
};

struct VpClipRect {
  int16_t x, y, w, h;
};

// A stream instance. Words shared between the render, decode and display
// threads without the instance lock are atomics.
struct VidPlay {
  uint32_t type;
  const vp_funcs* funcs;
  uint16_t sid;
  uint8_t* asm_buf;
  uint32_t asm_size;
  uint32_t asm_len;
  uint32_t frame_id;
  uint32_t frame_ts;
  uint8_t first_frame;
  uint8_t flush_queued;
  int frame_drops;
  int fragment_drops;
  uint8_t live;
  VidPlayClock sync_clock;
  VidPlayClock live_clock;
  shim_mutex lock;         // "VidPlay"
  shim_cv shutdown_cv;     // "VidPlay Shutdown"
  std::atomic<uint8_t> flags;
  std::atomic<int> flush_pending;
  uint32_t token;
  cq_ring* msgq;
  int refcnt;  // under the reference-count mutex
  std::atomic<uint32_t> done_token;
  int16_t clip_x, clip_y, clip_w, clip_h;
  int16_t src_x, src_y, src_w, src_h;
  uint16_t nclip;
  VpClipRect clip_rects[VP_MAX_CLIPS];
  // media-time mapping, under lock
  uint32_t base_ts, base_time, scale_num, scale_den, fallback_time;
  // lateness thresholds and quality flags
  std::atomic<int> slack_ms, req_flags, applied_flags, deblock_ms, skip_b_ms, wait_i_ms, late_mark;
  uint8_t data_flag_20, data_flag_40;
  std::atomic<int> inflight_max;
  int inflight;        // under the display mutex
  shim_cv inflight_cv; // "VidPlay"
  uint32_t paused;     // under lock
  shim_cv pause_cv;    // "VidPause"
  VpPicture* current;  // under the display mutex
  uint8_t status_asked;
  tick_time last_status;
  std::atomic<int> pics_queued;  // counted by decode threads
  int period_acc;
  int prev_queued_rate, prev_fragment_rate, prev_shown_rate, prev_decode_drop_rate;
  std::atomic<int> late_drops, decode_drops;
  int snap_frame_drops, snap_fragment_drops, snap_late_drops, snap_decode_drops;
  void* decoder;
  KivVideo* video;
  std::atomic<uint64_t> queued_bytes;  // payload bytes of the frames on the ring
};

// ------------------------------------------------------------------- calls

// Reference counts of instances and pictures, under one process-wide mutex.
void vp_atomic_int_increment(int* count);
int vp_atomic_dec_and_test(int* count);

// The decoder's side of the message ring.
int vidplay_msg_cq_get_next(VidPlay* vp, int* kind, VidPlayData** data);
void vidplay_msg_cq_drain_flush(VidPlay* vp);
void vidplay_msg_cq_wait_stop(VidPlay* vp);

// Releases an instance whose last reference went (vidplay_unref calls it):
// the decoder's destroy, the conditions and lock, the frames still queued and
// the record.
void vidplay_release(VidPlay* vp);

int vidplay_checkpause(VidPlay* vp);
int vidplay_performpause(VidPlay* vp);
void vidplay_inc_decode_drop(VidPlay* vp);
int do_getcodecspace(void);

}  // extern "C"

namespace zel {

// Makes an instance of the given table with its mutex, conditions, ring and
// assembly buffer, one reference (the manager's) and the initial values of
// every field; null when something could not be made. init is not called.
VidPlay* vidplay_alloc(uint32_t type, const vp_funcs* funcs);
// Drops one reference; the last one calls destroy and frees the instance.
void vidplay_unref(VidPlay* vp);

// The render thread's side of the ring: queue a frame (false when the ring is
// full), a flush marker (one for a run of flushes) or the stop message.
bool vidplay_msg_put_data(VidPlay* vp, VidPlayData* data);
void vidplay_msg_put_flush(VidPlay* vp);
void vidplay_msg_put_stop(VidPlay* vp);

// The payload bytes frames may hold on the rings, besides the ring's slot
// count: per instance and for all instances together. A frame that would
// pass either is dropped (a paused or slow decoder cannot pile up 127
// frames of the largest size in each of the sixteen instances). Tests may
// set smaller limits.
uint64_t vidplay_queue_limit();
uint64_t vidplay_total_queue_limit();
void vidplay_set_queue_limits(uint64_t per_instance, uint64_t total);
// Reserves room for a frame of len payload bytes on the instance's ring;
// false when a limit would be passed.
bool vidplay_queue_reserve(VidPlay* vp, uint32_t len);
// Counts a block in (a caller that checks no limit) or out of the ring.
void vidplay_queue_add(VidPlay* vp, uint32_t len);
void vidplay_queue_remove(VidPlay* vp, const VidPlayData* data);
// Payload bytes on all rings.
uint64_t vidplay_queued_total();

// Pause, step and resume as the stream commands apply them.
void vidplay_set_paused(VidPlay* vp, uint32_t paused);
void vidplay_wake_paused(VidPlay* vp);

}  // namespace zel
