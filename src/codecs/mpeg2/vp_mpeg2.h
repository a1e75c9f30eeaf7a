// The player's MPEG-2 adapter (stream type 3): runs the decoder of
// codecs/mpeg2 on the instance's decode thread, feeds it the instance's data
// blocks and hands every decoded frame to the display thread.
#pragma once

#include <cstdint>

#include "codecs/mpeg2/mpeg2.h"
#include "media/vidplay.h"

extern "C" {

struct VpMpeg2State {
  Mpeg2Decoder* active;  // the decoder while a run is live; under the instance lock
  uint8_t* in_buf;
  uint32_t in_size;
  int stop_seen;
  VidPlayData* held_block;
  int last_msg;
  std::atomic<uint32_t> blocks_handed;
  uint8_t many_pictures;
  std::atomic<uint32_t> token;
  std::atomic<uint32_t> pictures_out;
  uint32_t report_blocks, report_pictures;
  uint32_t last_blocks_delta, last_pictures_delta;
  uint32_t reported_depth;
  int depth_skip;
  int no_draw;
  Mpeg2Decoder decoder;
  int backend_open;
};

extern const vp_funcs vp_mpeg2_funcs;

int vp_mpeg2_create(VidPlay* vp);
void vp_mpeg2_destroy(VidPlay* vp);
int vp_mpeg2_run(VidPlay* vp);
int vp_mpeg2_resume(VidPlay* vp);
int vp_mpeg2_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_mpeg2_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
int vp_mpeg2_get_capabilities(VidMgr* mgr, VpCaps* caps, int width, int height);

const uint8_t* kiv_mpeg2_get_data(int* len_out, VidPlay* vp);
void mpvd_write_frame(Mpeg2Decoder* dec, const mpvd_frame* frame, int framenum);
void mpvd_set_next_ts(Mpeg2Decoder* dec, uint32_t ts, uint32_t token);
void mpvd_set_skip_b_frame(Mpeg2Decoder* dec);
void mpvd_clear_skip_b_frame(Mpeg2Decoder* dec);
void mpvd_set_wait_for_i_frame(Mpeg2Decoder* dec);
uint32_t mpvd_get_Icount(Mpeg2Decoder* dec);
void mpvd_quality_update(VidPlay* vp, VpMpeg2State* st, Mpeg2Decoder* dec, int type);

// The release callbacks of the pictures handed to the display: a copy from
// the display-copy pool, or a frame of the frame pool shown directly. After
// the run's teardown they do nothing.
void mpvd_write_frame_release(void* priv, VpPicture* pic);
void mpvd_write_frame_release_direct(void* priv, VpPicture* pic);

// Hooks of the adapter (empty but for mpvd_decoder_open, which clears the
// state's backend_open): instance set-up and destruction, the status slot,
// the end of the decode thread, the start, teardown and restart of a
// decoding run, and the skip-deblock and skip-chroma quality requests.
void vp_mpeg2_decoder_init(VidPlay* vp);
void vp_mpeg2_decoder_free(VidPlay* vp);
void vp_mpeg2_decoder_get_status(VidPlay* vp, VpStatus* status);
void vp_mpvd_decoder_cleanup(VidPlay* vp);
void mpvd_decoder_open(Mpeg2Decoder* dec);
void mpvd_decoder_reset(Mpeg2Decoder* dec);
void mpvd_decoder_flush(Mpeg2Decoder* dec);
void mpvd_set_skip_deblock(Mpeg2Decoder* dec);
void mpvd_clear_skip_deblock(Mpeg2Decoder* dec);
void mpvd_set_skip_chroma(Mpeg2Decoder* dec);
void mpvd_clear_skip_chroma(Mpeg2Decoder* dec);

}  // extern "C"
