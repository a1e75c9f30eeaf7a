#include "media/vp_au.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/wire.h"

namespace {

constexpr uint32_t kAuHeader = 24;
constexpr uint8_t kMagic[4] = {'.', 's', 'n', 'd'};
// AU encodings played: G.711 mu-law and 16-bit linear PCM (big-endian).
constexpr uint32_t kAuUlaw = 1;
constexpr uint32_t kAuLinear16 = 3;

bool magic_at(const VpAudioCommon* c) {
  const uint32_t n = std::min<uint32_t>(zel::vp_audio_avail(c), 4);
  return std::memcmp(c->in_buf + c->in_pos, kMagic, n) == 0;
}

// One run: the format from the first data, then every whole frame buffered
// goes out whenever a block arrives. 0 at a stop, 3 when the stream's format
// cannot be played.
int au_play(VidPlay* vp, VpAudioCommon* c) {
  c->blocks_handed = 0;
  c->packets_sent = 0;
  uint32_t len = 0;
  // The first data; a header split over several blocks is waited for.
  for (;;) {
    const int k = au_fetch(&len, vp);
    if (k == VP_MSG_STOP || c->stopped) return 0;
    if (k != VP_MSG_DATA || zel::vp_audio_avail(c) == 0) continue;
    if (zel::vp_audio_avail(c) < kAuHeader && magic_at(c)) continue;
    break;
  }
  zel::VpAudioFormat f;
  f.rate = 8000;
  f.channels = 1;
  f.encoding = zel::VP_AUDIO_ULAW;
  uint64_t skip = 0;
  const uint8_t* p = c->in_buf + c->in_pos;
  if (zel::vp_audio_avail(c) >= kAuHeader && std::memcmp(p, kMagic, 4) == 0) {
    const uint32_t data_off = zel::load_be32(p + 4);
    const uint32_t encoding = zel::load_be32(p + 12);
    f.rate = zel::load_be32(p + 16);
    f.channels = zel::load_be32(p + 20);
    c->in_pos += kAuHeader;
    // The samples start at the header's data offset (an annotation may sit
    // between the header and them).
    skip = data_off > kAuHeader ? data_off - kAuHeader : 0;
    if ((encoding != kAuUlaw && encoding != kAuLinear16) || !zel::vp_audio_format_ok(f.rate, f.channels)) {
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_au_run: stream %d refused: encoding %u, rate %u, %u channels",
             int(vp->sid), encoding, f.rate, f.channels);
      return 3;
    }
    // 16-bit AU samples are big-endian.
    f.encoding = encoding == kAuUlaw ? zel::VP_AUDIO_ULAW : zel::VP_AUDIO_S16;
    f.swap = f.encoding == zel::VP_AUDIO_S16 ? 1 : 0;
  }
  const uint32_t frame_bytes = f.channels * (f.encoding == zel::VP_AUDIO_ULAW ? 1 : 2);
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_INFO, "vp_au_run: stream %d: %u Hz (code %u), %u channels, %s", int(vp->sid),
         f.rate, zel::vp_audio_rate_code(f.rate), f.channels, f.encoding == zel::VP_AUDIO_ULAW ? "mu-law" : "16-bit");
  zel::VpAudioPacer pacer;
  pacer.start();
  for (;;) {
    if (skip) {
      const uint32_t s = uint32_t(std::min<uint64_t>(skip, zel::vp_audio_avail(c)));
      c->in_pos += s;
      skip -= s;
    }
    // Whole frames go out; a partial frame at the end waits for the next block.
    const uint32_t frames = zel::vp_audio_avail(c) / frame_bytes;
    c->in_pos += zel::vp_audio_send(vp, c, pacer, f, c->in_buf + c->in_pos, frames) * frame_bytes;
    const int k = au_fetch(&len, vp);
    if (k == VP_MSG_STOP || c->stopped) return 0;
  }
}

}  // namespace

extern "C" {

const vp_funcs vp_au_funcs = {"Quv audio decoder", vp_au_create, vp_au_destroy, vp_au_run,
                              vp_au_resume,        vp_au_check,  vp_au_status,  nullptr};

int vp_au_create(VidPlay* vp) { return zel::vp_audio_create(vp, sizeof(AuAdapter)); }
void vp_au_destroy(VidPlay* vp) { zel::vp_audio_destroy(vp); }
int vp_au_resume(VidPlay* vp) { return zel::vp_audio_resume(vp); }
int vp_au_check(VidPlay* vp, const uint8_t*, uint32_t) { return zel::vp_audio_check(vp); }
int vp_au_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt*) {
  return zel::vp_audio_status(vp, period_ms, status);
}
int au_fetch(uint32_t* len, VidPlay* vp) { return zel::vp_audio_fetch(vp, zel::vp_audio_record(vp), len); }

int vp_au_run(VidPlay* vp) {
  VpAudioCommon* c = zel::vp_audio_record(vp);
  if (!c) return 1;
  for (;;) {
    const int outcome = au_play(vp, c);
    if (!zel::vp_audio_end_run(vp, c, outcome)) return 1;
  }
}

}  // extern "C"
