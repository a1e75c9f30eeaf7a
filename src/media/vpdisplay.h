// The "video display" thread: takes decoded pictures from a mailbox of five,
// files them by due time and, at that time, converts each into every visible
// clip rectangle of its instance under the net lock.
#pragma once

#include <cstdint>

#include "media/vidplay.h"

struct KivCtx;

extern "C" {

void codec_fill_black(int x, int y, int w, int h);
void codec_do_yuv(VidPlay* vp, int mode, int x, int y, int dst_w, int dst_h, int src_w, int src_h, int x_sub,
                  int y_sub, const uint8_t* y_plane, const uint8_t* u_plane, const uint8_t* v_plane,
                  int y_stride, int uv_stride);

// Starts the process-wide "video display" thread with its mailbox of five
// pictures (kivControlInit calls it once, before any client context exists).
// 0 when the thread started, -1 when it or its mailbox could not be made.
// The thread runs until the process ends: a later call, once it runs, starts
// nothing and returns 0; a call after a failed one tries again.
int vp_init_display(void);
void* vp_display_main(void* arg);
void vp_display_picture(VpPicture* pic);
void vp_purge_display(VidPlay* vp, int drop_current);
void vp_refresh_display(VidPlay* vp, int flag);

}  // extern "C"

namespace zel {
// The client context whose display the pictures go to (the latest stream
// command's).
void vp_set_display_ctx(KivCtx* ctx);
// Forgets the display context when it is ctx (the context is going away).
void vp_forget_display_ctx(KivCtx* ctx);
// Drops one reference of a picture; the last calls its release callback,
// drops its instance reference and frees it.
void vp_picture_release(VpPicture* pic);
// Pictures of vp queued for display or on screen (read under the display mutex).
int vp_inflight(VidPlay* vp);
}  // namespace zel
