// The H.264 decoder's adapter to the multimedia player: the operation table
// for stream type 1 and the per-instance adapter record.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "h264/h264d.h"
#include "media/vidplay.h"

// A saved parameter set: the whole NAL unit as it came (kind 7 or 8, and the
// set's own identifier).
struct H264dSavedSet {
  H264dSavedSet* next;
  std::vector<uint8_t> bytes;
  int kind;
  int id;
};
struct H264dReplay;

struct H264dAdapter {
  H264dContext* ctx;
  H264dOutput out;
  const uint8_t* in_data;
  int32_t in_len;
  VidPlayData* held_block;
  uint32_t last_msg;
  std::atomic<uint8_t> sps_seen, pps_seen;
  std::atomic<uint32_t> token;
  std::atomic<uint32_t> blocks_handed;
  std::atomic<uint32_t> good_pictures;
  uint32_t reported_depth;
  uint32_t report_blocks, report_pictures;
  uint32_t last_blocks_delta, last_pictures_delta;
  H264dSavedSet* saved_sets;
  uint32_t saved_count;
  H264dReplay* replay_ring;
  void* hook_priv;
  uint32_t unused_words[2];
};

extern "C" {

extern const vp_funcs vp_h264_funcs;
extern unsigned char h264_fatal_status[256];

int vp_h264_create(VidPlay* vp);
void vp_h264_destroy(VidPlay* vp);
int vp_h264_run(VidPlay* vp);
int vp_h264_resume(VidPlay* vp);
int vp_h264_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_h264_status(VidPlay* vp, int period, VpStatus* status, VpStatusExt* ext);
int vp_h264_get_capabilities(VidMgr* mgr, VpCaps* caps, int width, int height);

// Hooks of the adapter.
void vp_h264_decoder_init(H264dAdapter* ad);
void vp_h264d_decoder_store_data(H264dAdapter* ad, VidPlayData* block);
void vp_h264d_decoder_display_one_picture(void* hook_priv, VidPlay* vp, H264dOutput* out);
void h264d_decoder_open(H264dAdapter* ad);
void h264d_decoder_reset(H264dAdapter* ad);
// Hooks of the adapter without work (kept for outside callers).
void vp_h264_decoder_free(H264dAdapter* ad);
void vp_h264_decoder_clean_picture(H264dAdapter* ad);
void vp_h264_decoder_uninit(H264dAdapter* ad);
int vp_h264_decoder_get_status(H264dAdapter* ad);

}  // extern "C"
