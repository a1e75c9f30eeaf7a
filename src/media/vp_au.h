// The AU stream adapter (stream type 6): ".snd" sound passed to the audio
// part as it comes, 8-bit mu-law or 16-bit linear, any channel count the
// packet header carries, rates up to 48 kHz.
#pragma once

#include <cstdint>

#include "media/vidplay.h"
#include "media/vpaudio.h"

extern "C" {

struct AuAdapter {
  VpAudioCommon c;  // first: the common slots find it through vp->decoder
};

extern const vp_funcs vp_au_funcs;

int vp_au_create(VidPlay* vp);
void vp_au_destroy(VidPlay* vp);
int vp_au_run(VidPlay* vp);
int vp_au_resume(VidPlay* vp);
int vp_au_check(VidPlay* vp, const uint8_t* data, uint32_t len);
int vp_au_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt* ext);
// Takes the next message, appending data to the input buffer: 1 data,
// 2 stop, 3 flush, 0 nothing; *len is the data block's length, else 0.
int au_fetch(uint32_t* len, VidPlay* vp);

}  // extern "C"
