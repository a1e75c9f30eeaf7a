// The media clock: linear fits of observed time pairs, the mapping of each
// stream's media time to unit time, and the display decision with its
// lateness thresholds.
#pragma once

#include <cstdint>

#include "media/vidplay.h"

extern "C" {

void vidplay_clock_init(VidPlayClock* clock);
// 0 when the fit changed, nonzero otherwise.
int vidplay_clock_add_observation(VidPlayClock* clock, uint32_t x, uint32_t y);
uint32_t vidplay_clock_scale_ts(uint32_t t, uint32_t num, uint32_t den);

void vidmgr_add_clock_observation(VidMgr* mgr, uint32_t ts, uint32_t t);
void vidplay_add_sync_observation(VidPlay* vp, uint32_t y, uint32_t x);

uint32_t vidplay_get_current_zmt_time(void);
uint32_t vidplay_get_zmt_time(VidPlay* vp, uint32_t ts);
uint32_t vidplay_get_media_time(VidPlay* vp, uint32_t t);
int vidplay_get_ts_offset(VidPlay* vp, uint32_t ts);

void vp_reset_thresholds(VidPlay* vp);
void vp_threshold_reevaluate(VidPlay* vp, int pictures, int i_pictures);
void vp_purge_timestamps(VidPlay* vp);

}  // extern "C"

namespace zel {

// The published audio fit.
struct VpAudioFit {
  uint32_t base_ts, base_time, num, den;
};
VpAudioFit vidplay_audio_fit();
// Resets the audio clock and its published fit (the first stream manager).
void vidplay_audio_clock_reset();
// The display decision of vidplay_get_ts_offset; due_at (when not null)
// receives the unit time at which to show the picture: its due time when it
// is to wait, else now. Pictures filed by that time keep their arrival order
// when they share a time stamp.
int vidplay_ts_decision(VidPlay* vp, uint32_t ts, uint32_t* due_at);
// Replaces the unit-time source (tests); null restores the tick clock.
void vidplay_set_time_source(uint32_t (*now)(void));

}  // namespace zel
