// The stream manager with its sixteen slots, and what the stream commands do
// to an instance: frame assembly, flush, pause, step, resume, refresh, clip
// rectangles, status figures and shutdown. All of it runs on the render
// thread under the global net lock unless stated.
#pragma once

#include <cstdint>

#include "media/vidplay.h"

extern "C" {

// Data flags of a data sub-command.
enum {
  ENC_MORE = 0x01,
  ENC_STATUS = 0x02,
  ENC_DROP_UNTIMED = 0x04,
  ENC_LIVE = 0x10,
  ENC_FLAG_20 = 0x20,
  ENC_FLAG_40 = 0x40,
};

// The data rectangle of a frame (the command head's four fields).
struct VpRect {
  int16_t x, y, w, h;
};

VidMgr* vidmgr_new(void);
// A new instance of type in slot sid (any instance there is shut down
// first), or null: sid above 15, a type without a table, a failed init.
VidPlay* vidmgr_setup(VidMgr* mgr, int sid, uint32_t type);
// The instance in slot sid; a nonzero type that differs from the instance's
// shuts that instance down and finds none.
VidPlay* vidmgr_get(VidMgr* mgr, int sid, uint32_t type);
void vidmgr_destroy_instance(VidMgr* mgr, int sid);
void vidmgr_clear(VidMgr* mgr);
void vidmgr_destroy(VidMgr* mgr);
int vidplay_get_num_decoder(VidMgr* mgr, uint32_t type);
int vidplay_get_capabilities(VidMgr* mgr, uint32_t type, VpCaps* caps, int width, int height);

// One fragment of a frame: 0 taken, 1 something was dropped.
int vidplay_put_data(VidPlay* vp, const uint8_t* data, uint32_t frame_id, uint32_t len, uint32_t off,
                     uint32_t flags, uint32_t ts, uint32_t token, const VpRect* rect);
int vidplay_flush(VidPlay* vp);
int vidplay_pause(VidPlay* vp);
int vidplay_step(VidPlay* vp);
int vidplay_resume(VidPlay* vp);
int vidplay_refresh(VidPlay* vp);
// count16 values (x, y, w, h per rectangle) in host order: the first
// rectangle is the destination, the others (or the first alone) are visible.
int vidplay_change_clip(VidPlay* vp, int count16, const int16_t* values);
// Fills the status reply's instance part and figures; the status slot's
// result (0 without a slot or once the instance is closing). Render or timer
// thread.
int vidplay_get_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);

void vidplay_ref(VidPlay* vp);
void vidplay_unref(VidPlay* vp);
// Stops an instance that has left its slot: its decode thread is stopped
// and waited for, its ring and assembly buffer freed, the manager's
// reference dropped. Net lock held (given up while waiting for the thread).
void vidplay_shutdown(VidPlay* vp);
void* vidplay_decode_main(void* arg);

}  // extern "C"

namespace zel {

// The instance in slot sid with a reference taken under the manager's mutex
// (the caller drops it with vidplay_unref), or null.
VidPlay* vidmgr_get_ref(VidMgr* mgr, int sid);

// The largest frame the assembly buffer grows to (16 MiB); tests may set a
// smaller one.
uint32_t vidplay_max_frame();
void vidplay_set_max_frame(uint32_t bytes);

}  // namespace zel
