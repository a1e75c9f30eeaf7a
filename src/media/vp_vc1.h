// The player's VC-1 adapter (stream type 2): runs the VC-1 decoder kit on the
// instance's decode thread. The stream reader pulls the instance's data
// blocks through kiv_vc1d_get_data; the run loop hands each coded unit to the
// kit by its kind, circulates a pool of two to four output pictures between
// the kit and the display thread, applies the quality flags, and after a
// flush starts again from a copy of the stream's first block.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/vc1kit.h"
#include "media/vidplay.h"

extern "C" {

struct Vc1PoolNode {
  Vc1PoolNode* next;
  vc1DEC_Picture* picture;
};

struct Vc1Adapter {
  vc1DEC_Workspace* workspace;
  int32_t input_ended;  // under the instance lock
  std::atomic<uint32_t> blocks_handed;
  std::atomic<uint32_t> token;
  std::atomic<uint32_t> pictures_shown;
  uint32_t report_pictures;
  uint32_t last_pictures_delta;
  uint32_t report_blocks;
  uint32_t last_nals;
  uint32_t reported_depth;
  uint8_t* header_copy;
  uint32_t header_len;
  int32_t capturing;
  int32_t pool_closed;         // under the instance lock
  Vc1PoolNode* free_pictures;  // under the instance lock, oldest first
  shim_cv pool_cond;           // "display buffers"
  VidPlayData* pending_block;
  VidPlayData* held_block;
  int32_t last_msg;
  uint32_t prev_ts, cur_ts;
  int32_t open_word;
};

extern const vp_funcs vp_vc1_funcs;

int vp_vc1_create(VidPlay* vp);
void vp_vc1_destroy(VidPlay* vp);
int vp_vc1_run(VidPlay* vp);
int vp_vc1_resume(VidPlay* vp);
int vp_vc1_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
int vp_vc1_get_capabilities(VidMgr* mgr, VpCaps* caps, int width, int height);

const uint8_t* kiv_vc1d_get_data(int* len_out, VidPlay* vp);
vc1DEC_Picture* vc1_display_frame(VidPlay* vp, vc1DEC_Workspace* ws, vc1DEC_Picture* pic, int width, int height,
                                  int last);
void vc1_release_picture(void* picture, VpPicture* vpic);
vc1DEC_Picture* vc1_get_buffer(VidPlay* vp, Vc1Adapter* adapter);
void display_420_picture(VidPlay* vp, uint32_t ts, uint32_t type, int width, int height, uint8_t* y, uint8_t* u,
                         uint8_t* v, int held, vc1DEC_Picture* picture);
int vc1_decoder_loop(VidPlay* vp, int debug_zones);

// The pool size for pictures of w x h: 4 while four luma planes stay within
// 819,200 bytes, else as many as fit, at least 2.
int vc1_pool_size(uint32_t width, uint32_t height);

}  // extern "C"

namespace zel {
// Sees every picture the adapter hands to the display thread, just before it
// goes (tests); null removes it.
void vc1_set_picture_observer(void (*observer)(VpPicture* pic));
}  // namespace zel
