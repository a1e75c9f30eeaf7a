#include "media/vp_mpa.h"

#include <algorithm>

#include "base/log.h"

namespace {

// Decoding starts once more than this many bytes are buffered (a whole frame
// and the header after it), and the buffer is topped up to it after every
// frame.
constexpr uint32_t kFillBytes = 2023;

void fill(VidPlay* vp, MpaAdapter* a) {
  uint32_t len = 0;
  while (zel::vp_audio_avail(&a->c) <= kFillBytes && !a->c.stopped && !zel::vp_audio_closing(vp))
    mpa_fetch(&len, vp);
}

// Moves past the frame just decoded (or skipped); always forwards.
void advance(MpaAdapter* a) {
  VpAudioCommon* c = &a->c;
  const int64_t step = int64_t{a->frame_info.header_offset} + std::max(a->frame_info.frame_bytes, 1);
  c->in_pos = static_cast<uint32_t>(std::min<int64_t>(c->in_pos + step, c->in_fill));
}

// One run: the first header confirmed by the next, then frame after frame
// until the data runs dry at a stop or a frame fails. 0, or 3 when no stream
// can be started.
int mpa_play(VidPlay* vp, MpaAdapter* a) {
  VpAudioCommon* c = &a->c;
  c->blocks_handed = 0;
  c->packets_sent = 0;
  a->decoder = nullptr;
  uint32_t len = 0;
  for (;;) {
    if (mpa_fetch(&len, vp) != VP_MSG_DATA) return 3;
    if (zel::vp_audio_avail(c) > 0 &&
        mpa_get_next_frame_info(&a->frame_info, c->in_buf + c->in_pos, static_cast<int>(zel::vp_audio_avail(c))) == 0)
      break;
  }
  zel::VpAudioFormat f;
  f.rate = static_cast<uint32_t>(a->frame_info.sampling_rate);
  f.channels = static_cast<uint32_t>(a->frame_info.channels);
  if (!zel::vp_audio_format_ok(f.rate, f.channels)) return 3;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_INFO, "vp_mpa_run: stream %d: layer %d, %u Hz (code %u), %u channels",
         int(vp->sid), a->frame_info.layer, f.rate, zel::vp_audio_rate_code(f.rate), f.channels);
  if (mpa_init(&a->decoder) != 0) return 3;
  fill(vp, a);
  zel::VpAudioPacer pacer;
  c->packets_sent = 0;
  pacer.start();
  while (zel::vp_audio_avail(c) > 12 && !zel::vp_audio_closing(vp)) {
    const uint8_t* data = c->in_buf + c->in_pos;
    const int n = static_cast<int>(zel::vp_audio_avail(c));
    const int history = static_cast<int>(c->in_pos);
    int r = mpa_decode_frame(a->pcm, a->decoder, data, n, history);
    mpa_get_curr_frame_info(&a->frame_info, a->decoder);
    if (r == MPA_ERR_SHORT || r == MPA_ERR_TRUNCATED) {
      // The data ends before the following header: the last frame.
      r = mpa_decode_last_frame(a->pcm, a->decoder, data, n, history);
      mpa_get_curr_frame_info(&a->frame_info, a->decoder);
    }
    if (r == MPA_ERR_RESERVOIR || r == MPA_ERR_CRC) {
      // Skipped without a packet; after a CRC mismatch the checks stay off.
      if (r == MPA_ERR_CRC) mpa_set_crc(a->decoder, 0);
      advance(a);
      fill(vp, a);
      continue;
    }
    if (r <= 0) {
      // A failed frame (also a failed last frame) plays nothing: its PCM
      // would be the previous frame's again.
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_mpa_run: stream %d: frame refused (%d)", int(vp->sid), r);
      break;
    }
    if (a->frame_info.sampling_rate != static_cast<int>(f.rate) ||
        a->frame_info.channels != static_cast<int>(f.channels)) {
      // The format changed: a new run starts with the new format.
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_mpa_run: stream %d: format changed", int(vp->sid));
      break;
    }
    zel::vp_audio_send(vp, c, pacer, f, reinterpret_cast<const uint8_t*>(a->pcm),
                       static_cast<uint32_t>(a->frame_info.samples));
    advance(a);
    fill(vp, a);
  }
  mpa_free(a->decoder);
  a->decoder = nullptr;
  return 0;
}

}  // namespace

extern "C" {

const vp_funcs vp_mpa_funcs = {"MPEG audio decoder", vp_mpa_create, vp_mpa_destroy, vp_mpa_run,
                               vp_mpa_resume,        vp_mpa_check,  vp_mpa_status,  nullptr};

int vp_mpa_create(VidPlay* vp) { return zel::vp_audio_create(vp, sizeof(MpaAdapter)); }

void vp_mpa_destroy(VidPlay* vp) {
  if (auto* a = static_cast<MpaAdapter*>(vp ? vp->decoder : nullptr)) {
    mpa_free(a->decoder);
    a->decoder = nullptr;
  }
  zel::vp_audio_destroy(vp);
}

int vp_mpa_resume(VidPlay* vp) { return zel::vp_audio_resume(vp); }
int vp_mpa_check(VidPlay* vp, const uint8_t*, uint32_t) { return zel::vp_audio_check(vp); }
int vp_mpa_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt*) {
  return zel::vp_audio_status(vp, period_ms, status);
}
int mpa_fetch(uint32_t* len, VidPlay* vp) { return zel::vp_audio_fetch(vp, zel::vp_audio_record(vp), len); }

int vp_mpa_run(VidPlay* vp) {
  auto* a = static_cast<MpaAdapter*>(vp ? vp->decoder : nullptr);
  if (!a) return 1;
  for (;;) {
    const int outcome = mpa_play(vp, a);
    mpa_free(a->decoder);
    a->decoder = nullptr;
    if (!zel::vp_audio_end_run(vp, &a->c, outcome)) return 1;
  }
}

}  // extern "C"
