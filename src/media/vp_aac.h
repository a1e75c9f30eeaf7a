// The AAC stream adapter (stream type 9): AAC in ADTS framing carried as a
// byte stream, decoded frame by frame by the AAC kit into a ring of
// big-endian 16-bit frames (rates above 48 kHz decimated), and sent several
// frames per packet under a pacing of its own that decodes ahead instead
// of sleeping when it can.
#pragma once

#include <cstdint>

#include "media/aackit.h"
#include "media/vidplay.h"
#include "media/vpaudio.h"

extern "C" {

struct AacAdapter {
  VpAudioCommon c;   // first: the common slots find it through vp->decoder
  uint8_t* pcm_ring;  // the ring of decoded frames of the current run
};

extern const vp_funcs vp_aac_funcs;

int vp_aac_create(VidPlay* vp);
void vp_aac_destroy(VidPlay* vp);
int vp_aac_run(VidPlay* vp);
int vp_aac_resume(VidPlay* vp);
int vp_aac_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_aac_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
// The common fetch; with wait 0 an empty ring answers 11111 at once.
int aac_fetch(uint32_t* len, VidPlay* vp, int wait);

}  // extern "C"

namespace zel {

// What the first decoded frame of a run fixes.
struct AacRunFormat {
  uint32_t decimation;         // 1, 2, 4 ...: rate / decimation <= 48,000
  uint32_t samples_per_frame;  // per channel, after decimation
  uint64_t frame_ns;
  uint32_t frames_per_packet;
  uint32_t rate_code;
};
AacRunFormat aac_run_format(uint32_t rate, uint32_t kit_samples);

}  // namespace zel
