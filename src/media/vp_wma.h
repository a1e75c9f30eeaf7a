// The WMA stream adapter (stream type 8): a WMA stream in its ASF file form,
// carried in order in the instance's data blocks, decoded by the WMA kit
// (which pulls the bytes through a small window refilled from the ring) and
// handed to the audio part as 16-bit PCM.
#pragma once

#include <cstdint>

#include "media/vidplay.h"
#include "media/vpaudio.h"
#include "media/wmakit.h"

extern "C" {

enum { WMA_PCM_BYTES = 393216 };

struct WmaAdapter {
  VpAudioCommon c;        // first: the common slots find it through vp->decoder
  WMAFileState* state;    // the kit's state of the current run; null between runs
  WMAFormat format;       // the stream format of the current run
  uint8_t pcm[WMA_PCM_BYTES];  // the PCM buffer given to WMAFileGetPCM
};

extern const vp_funcs vp_wma_funcs;

int vp_wma_create(VidPlay* vp);
void vp_wma_destroy(VidPlay* vp);
int vp_wma_run(VidPlay* vp);
int vp_wma_resume(VidPlay* vp);
int vp_wma_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_wma_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
// Takes the next message: 1 data (as much of the block as fits goes to the
// end of the window of the run's kit state, the rest waits for the next
// refill), 2 stop, 3 flush, 0 nothing; *len is the block's length, else 0.
int wma_fetch(uint32_t* len, VidPlay* vp);

}  // extern "C"
