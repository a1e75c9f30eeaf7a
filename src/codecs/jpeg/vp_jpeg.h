// The player's JPEG adapters: stream type 4, where each frame is one whole
// JPEG picture, and stream type 5 ("delta"), where each frame carries JPEG
// tiles decoded onto a persistent canvas that is then shown whole. Both run
// the baseline decoder of codecs/jpeg on the instance's decode thread.
#pragma once

#include <cstdint>

#include "codecs/jpeg/jpeg.h"
#include "media/vidplay.h"

extern "C" {

#define VP_JPEG_WINDOW 30

struct VpJpegState {
  int32_t delta_mode;  // 0 whole pictures, 1 tiles on a canvas
  VidPlayData* held_block;
  int32_t last_msg;
  const uint8_t* payload;
  uint32_t payload_len;
  uint32_t ts;
  std::atomic<uint32_t> token;
  std::atomic<uint32_t> data_count;
  std::atomic<uint32_t> iter_count;
  uint32_t status_data_base, status_iter_base;
  uint32_t last_data_delta, last_iter_delta;
  int32_t skip_next;
  uint8_t slot_empty[VP_JPEG_WINDOW];
  uint32_t slot_msgs[VP_JPEG_WINDOW];
  uint32_t slot_depth[VP_JPEG_WINDOW];
  uint32_t slot_us[VP_JPEG_WINDOW];
  uint32_t samples;  // window samples since the run (re)started
  uint32_t avg_msgs, avg_depth, avg_ms;
  uint32_t reported_depth;
  JpegDecoder* decoder;
  JpegSource source;
  JpegPicture* canvas;
  int32_t soft_decode;
};

extern const vp_funcs vp_jpeg_funcs;
extern const vp_funcs vp_jpegdelta_funcs;

int vp_jpeg_create(VidPlay* vp);
int vp_jpegdelta_create(VidPlay* vp);
void vp_jpeg_destroy(VidPlay* vp);
int vp_jpeg_run(VidPlay* vp);
int vp_jpeg_resume(VidPlay* vp);
int vp_jpeg_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_jpeg_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
int vp_jpeg_get_capabilities(VidMgr* mgr, VpCaps* caps, int width, int height);
int vp_jpeg_decoder_display_one_picture(VidPlay* vp, JpegPicture* picture, uint32_t ts);

JpegPicture* vp_jpeg_picture_new(VpJpegState* state, int width, int height, int clear);
void vp_jpeg_picture_free(JpegPicture* picture);
void vp_jpeg_picture_release(void* picture, VpPicture* pic);

// Decoding hooks: only the software decoder exists behind them.
int vp_jpeg_decoder_decode_frame(VpJpegState* state);
int vp_jpeg_decoder_decode_deltas(VpJpegState* state, int a, int b, const uint8_t* payload, uint32_t len);
void vp_jpeg_decoder_get_status(VpJpegState* state, VpStatus* status);
int vp_jpeg_decoder_estimate_decode_time(VidPlay* vp);
void vp_jpeg_decoder_uninit(VpJpegState* state);

}  // extern "C"

namespace zel {

// Largest tile canvas: each side, and luma samples in all.
constexpr int kJpegCanvasMaxSide = 8192;
constexpr int64_t kJpegCanvasMaxArea = int64_t(1) << 25;

// One frame of each mode without the player: a whole picture (with chroma
// planes of 128 added to grey pictures), or the tiles of a delta payload
// decoded onto the state's canvas and the canvas copied. Null when there is
// no picture.
JpegPicture* vp_jpeg_decode_whole(VpJpegState* state, const uint8_t* payload, uint32_t len);
JpegPicture* vp_jpeg_decode_tiles(VpJpegState* state, const uint8_t* payload, uint32_t len);

}  // namespace zel
