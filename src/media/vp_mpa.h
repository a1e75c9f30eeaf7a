// The MPEG audio stream adapter (stream type 7): Layers I to III of MPEG-1,
// MPEG-2 and MPEG 2.5 carried as a plain byte stream of frames, decoded to
// 16-bit PCM frame by frame and handed to the audio part.
#pragma once

#include <cstdint>

#include "codecs/mpa/mpa.h"
#include "media/vidplay.h"
#include "media/vpaudio.h"

extern "C" {

struct MpaAdapter {
  VpAudioCommon c;  // first: the common slots find it through vp->decoder
  MpaDecoder* decoder;  // the decoder of the current run; null between runs
  int16_t pcm[2304];    // the last decoded frame, interleaved
  MpaFrameInfo frame_info;
};

extern const vp_funcs vp_mpa_funcs;

int vp_mpa_create(VidPlay* vp);
void vp_mpa_destroy(VidPlay* vp);
int vp_mpa_run(VidPlay* vp);
int vp_mpa_resume(VidPlay* vp);
int vp_mpa_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_mpa_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
// Takes the next message, appending data to the input buffer: 1 data,
// 2 stop, 3 flush, 0 nothing; *len is the data block's length, else 0.
int mpa_fetch(uint32_t* len, VidPlay* vp);

}  // extern "C"
