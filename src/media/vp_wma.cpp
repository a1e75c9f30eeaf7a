#include "media/vp_wma.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace {

// The kit is topped up to this many bytes ahead; it asks for no more at once.
constexpr uint32_t kRefill = 128;

WmaAdapter* record(VidPlay* vp) { return static_cast<WmaAdapter*>(vp ? vp->decoder : nullptr); }

// Moves as much of the held block as fits into the window.
void take_pending(WmaDataWindow* w, const VpAudioCommon* c) {
  if (!c->held_block || w->pending_pos >= w->pending_len) return;
  const uint32_t n = std::min<uint32_t>(w->pending_len - w->pending_pos, uint32_t(sizeof w->window) - w->window_fill);
  std::memcpy(w->window + w->window_fill, c->held_block->payload + w->pending_pos, n);
  w->window_fill += n;
  w->pending_pos += n;
}

int fetch(VidPlay* vp, uint32_t* len, bool wait);

// Fills the window until it holds `upto` bytes, waiting for blocks only
// while it holds fewer than `need` (so that the last bytes of a stream are
// served without waiting for more that may never come), or until the
// stream is stopped.
void fill(WmaDataWindow* w, uint32_t upto, uint32_t need) {
  WmaAdapter* a = record(w->instance);
  if (!a) return;
  uint32_t len = 0;
  while (w->window_fill < upto) {
    if (w->pending_pos < w->pending_len) {
      take_pending(w, &a->c);
      continue;
    }
    if (a->c.stopped) return;
    const int kind = fetch(w->instance, &len, w->window_fill < need);
    if (kind == 0 || kind == zel::VP_AUDIO_FETCH_EMPTY) return;
  }
}

// Drops the first n bytes of the window.
void drop_front(WmaDataWindow* w, uint32_t n) {
  n = std::min(n, w->window_fill);
  std::memmove(w->window, w->window + n, w->window_fill - n);
  w->window_fill -= n;
  w->window_offset += n;
}

// One run: one ASF stream from its header to its end. 0 after the end of
// the stream (the rest discarded up to the stop), 3 when the stream cannot
// be played.
int wma_play(VidPlay* vp, WmaAdapter* a) {
  VpAudioCommon* c = &a->c;
  c->blocks_handed = 0;
  c->packets_sent = 0;
  if (WMAFileDecodeCreate(&a->state) != WMA_OK) return 3;
  WmaDataWindow* w = &a->state->window;
  w->instance = vp;
  uint16_t streams = 0;
  WMAOutputFormat out{};
  WMAContentDesc desc{};
  WMAExtendedContentDesc ext{};
  int r = WMAFileSetTargetMBRAudioStream(a->state, 1);
  if (r == WMA_OK) r = WMAFileMBRAudioStreams(a->state, &streams);
  if (r == WMA_OK) r = WMAFileDecodeInitEx(a->state, 0, 0, 0, 0, 0, &out, 1);
  if (r == WMA_OK) r = WMAFileDecodeInfo(a->state, &a->format);
  if (r == WMA_OK) r = WMAFileContentDesc(a->state, &desc);
  if (r == WMA_OK) r = WMAFileExtendedContentDesc(a->state, &ext);
  if (r != WMA_OK) {
    if (!c->stopped)
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_wma_run: stream %d: not a playable ASF stream (%d)", int(vp->sid),
             r);
    return 3;
  }
  zel::VpAudioFormat f;
  f.rate = a->format.sample_rate;
  f.channels = a->format.num_channels;
  if (!zel::vp_audio_format_ok(f.rate, f.channels)) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_wma_run: stream %d: %u Hz, %u channels cannot be played",
           int(vp->sid), f.rate, f.channels);
    return 3;
  }
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_INFO, "vp_wma_run: stream %d: WMA %u, %u Hz (code %u), %u channels, %u streams",
         int(vp->sid), a->format.version, f.rate, zel::vp_audio_rate_code(f.rate), f.channels, unsigned(streams));
  zel::VpAudioPacer pacer;
  pacer.start();
  for (;;) {
    uint32_t samples = 0;
    r = WMAFileDecodeData(a->state, &samples);
    if (r != WMA_OK) break;
    uint32_t taken = 0;
    while (taken < samples) {
      int64_t ts = 0;
      const uint32_t n = WMAFileGetPCM(a->state, a->pcm, nullptr, WMA_PCM_BYTES, samples - taken, &ts);
      if (n == 0) break;
      zel::vp_audio_send(vp, c, pacer, f, a->pcm, n);
      taken += n;
    }
  }
  if (r != WMA_END_OF_STREAM && r != WMA_NO_MORE_DATA) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_wma_run: stream %d: decoding failed (%d)", int(vp->sid), r);
    return 3;
  }
  // The rest of the stream (an index, padding) is passed over up to the stop.
  uint32_t len = 0;
  while (!c->stopped) {
    w->window_fill = 0;
    w->pending_pos = w->pending_len;
    if (wma_fetch(&len, vp) == 0) break;
  }
  return 0;
}

int fetch(VidPlay* vp, uint32_t* len, bool wait) {
  WmaAdapter* a = record(vp);
  const int kind = zel::vp_audio_take(vp, a ? &a->c : nullptr, len, wait);
  if (kind == VP_MSG_DATA && a->state) {
    WmaDataWindow* w = &a->state->window;
    w->pending_pos = 0;
    w->pending_len = a->c.held_block->len;
    take_pending(w, &a->c);
  }
  return kind;
}

}  // namespace

extern "C" {

const vp_funcs vp_wma_funcs = {"WMA audio decoder", vp_wma_create, vp_wma_destroy, vp_wma_run,
                               vp_wma_resume,       vp_wma_check,  vp_wma_status,  nullptr};

int vp_wma_create(VidPlay* vp) { return zel::vp_audio_create(vp, sizeof(WmaAdapter)); }

void vp_wma_destroy(VidPlay* vp) {
  if (WmaAdapter* a = record(vp)) {
    WMAFileDecodeClose(a->state);
    a->state = nullptr;
  }
  zel::vp_audio_destroy(vp);
}

int vp_wma_resume(VidPlay* vp) { return zel::vp_audio_resume(vp); }
int vp_wma_check(VidPlay* vp, const uint8_t*, uint32_t) { return zel::vp_audio_check(vp); }
int vp_wma_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt*) {
  return zel::vp_audio_status(vp, period_ms, status);
}

int wma_fetch(uint32_t* len, VidPlay* vp) { return fetch(vp, len, true); }

uint32_t WMAFileCBGetData(WMAFileState* state, uint64_t offset, uint32_t length, uint8_t** data) {
  if (data) *data = nullptr;
  if (!state || !data) return 0;
  WmaDataWindow* w = &state->window;
  // A request the window cannot hold, or for bytes already passed, gets nothing.
  if (length == 0 || length > sizeof w->window || offset < w->window_offset) return 0;
  uint64_t rel = offset - w->window_offset;
  if (rel < w->window_fill && length < w->window_fill - rel) {
    *data = w->window + rel;
    return length;
  }
  if (rel >= w->window_fill) {
    // The target lies beyond the window: the stream is skipped up to it.
    rel -= w->window_fill;
    w->window_offset += w->window_fill;
    w->window_fill = 0;
    while (rel > 0) {
      const uint32_t chunk = uint32_t(std::min<uint64_t>(rel, kRefill));
      fill(w, chunk, chunk);
      if (w->window_fill < chunk) {
        drop_front(w, w->window_fill);
        return 0;
      }
      const uint32_t d = uint32_t(std::min<uint64_t>(rel, w->window_fill));
      drop_front(w, d);
      rel -= d;
    }
  } else {
    drop_front(w, uint32_t(rel));
  }
  fill(w, kRefill, length);
  if (w->window_fill == 0) return 0;
  *data = w->window;
  return std::min(length, w->window_fill);
}

int vp_wma_run(VidPlay* vp) {
  WmaAdapter* a = record(vp);
  if (!a) return 1;
  for (;;) {
    const int outcome = wma_play(vp, a);
    WMAFileDecodeClose(a->state);
    a->state = nullptr;
    // A WMA instance plays one stream: after a flush that ended the run the
    // slot returns as after a stop.
    const bool flushed = a->c.last_msg == VP_MSG_FLUSH;
    if (!zel::vp_audio_end_run(vp, &a->c, outcome) || flushed) return 1;
  }
}

}  // extern "C"
