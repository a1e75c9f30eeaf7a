#include "media/vp_aac.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/log.h"

namespace {

using zel::VP_AUDIO_FETCH_EMPTY;

// Bytes passed over before the first frame after which a stream is not played.
constexpr uint32_t kMaxSkip = 1024;
// A ring slot holds the largest frame the kit gives out, whatever the
// first frame of the run was.
constexpr uint32_t kSlotSamples = MP4AD_MAX_SAMPLES;

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

AacAdapter* record(VidPlay* vp) { return static_cast<AacAdapter*>(vp ? vp->decoder : nullptr); }

struct Run {
  mp4ad_FrameData* fd = nullptr;
  mp4ad_TfDecoder* dec = nullptr;
  bool decoded = false;  // a frame of this run has decoded
  uint32_t queued = 0;
  uint32_t ring_frames = 32;
  uint32_t write_slot = 0, read_slot = 0;
  uint32_t rate = 8000;
  uint32_t channels = 0;
  int config = -1;  // the channel configuration the kit is set up for
  uint32_t blocks = 1;
  uint32_t skipped = 0;
  int last = 0;  // the last fetch's result
  zel::AacRunFormat f{1, 0, 0, 1, 0};
  uint32_t slot_values = 0;           // 16-bit values a slot has room for
  std::vector<uint32_t> slot_samples;  // samples per channel in each slot
  std::vector<uint8_t> packet;         // the frames of one packet, in a row
  // pacing
  uint32_t sends = 0;  // packets of frames sent (each may go out in pieces)
  int64_t stamp[2] = {0, 0};
  int64_t played_ms = 0, played_rem_ns = 0;
  int64_t elapsed_ms = 0, elapsed_rem_us = 0;
  int64_t lead_sum = 0;
  uint32_t sleeps = 0;

  ~Run() {
    mp4ad_DecTfFree(dec);
    mp4ad_FrameDataFree(fd);
  }
  bool wait() const { return queued < f.frames_per_packet; }
};

uint32_t avail(const VpAudioCommon* c) { return zel::vp_audio_avail(c); }

// Sleeps in slices so that a shutdown does not wait behind the pacing.
void pause_us(VidPlay* vp, int64_t us) {
  while (us > 0 && !zel::vp_audio_closing(vp)) {
    const int64_t slice = std::min<int64_t>(us, 20000);
    usleep(useconds_t(slice));
    us -= slice;
  }
}

// Stores a decoded frame into the write slot: every decimation-th sample,
// limited to 16 bits, high byte first. Channels the frame lacks are silent.
void store(AacAdapter* a, Run& r, const mp4ad_Output& out) {
  const uint32_t d = r.f.decimation;
  const uint32_t n = std::min(out.samples / d, kSlotSamples / d);
  uint8_t* slot = a->pcm_ring + size_t(r.write_slot) * r.slot_values * 2;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t ch = 0; ch < r.channels; ++ch) {
      int32_t v = ch < out.channels ? out.channel[ch][size_t(i) * d] : 0;
      v = std::clamp<int32_t>(v, -32768, 32767);
      uint8_t* p = slot + (size_t(i) * r.channels + ch) * 2;
      p[0] = uint8_t(uint16_t(v) >> 8);
      p[1] = uint8_t(v);
    }
  }
  r.slot_samples[r.write_slot] = n;
  r.write_slot = (r.write_slot + 1) % r.ring_frames;
  ++r.queued;
}

// Sends `count` frames from the read slot (in pieces the audio part
// takes), pacing first. false: not sent, decode ahead instead (never when
// `drain`).
bool send(VidPlay* vp, AacAdapter* a, Run& r, uint32_t count, bool drain = false) {
  VpAudioCommon* c = &a->c;
  const int64_t now = now_us();
  r.stamp[r.sends % 2] = now;
  if (r.sends > 0) {
    const int64_t us = now - r.stamp[(r.sends + 1) % 2];
    const int64_t ahead = r.played_ms - r.elapsed_ms;
    if (ahead > us / 1000) {
      const int64_t sleep_ms = ahead - us / 1000;
      if (r.sleeps > 0) {
        const int64_t x = int64_t(r.blocks) * int64_t(r.f.frame_ns) / 1000000;
        const int64_t y = r.lead_sum * r.blocks / (int64_t(r.f.frames_per_packet) * r.sends);
        const int64_t threshold = (x - y) * 4 / 3 + 3;
        if (!drain && sleep_ms > threshold && r.queued + r.blocks <= r.ring_frames &&
            r.last != VP_AUDIO_FETCH_EMPTY)
          return false;
      }
      const int64_t sleep_us = (r.played_rem_ns / 1000 + sleep_ms * 1000 - r.elapsed_rem_us) / 1000 * 1000;
      pause_us(vp, sleep_us);
      ++r.sleeps;
      const int64_t e = us + r.elapsed_rem_us;
      r.elapsed_ms += e / 1000;
      r.elapsed_rem_us = e % 1000;
      r.lead_sum += r.played_ms - r.elapsed_ms;
    } else {
      r.elapsed_ms = r.played_ms;
    }
  }
  ++r.sends;
  // The frames in a row, then pieces of at most what one packet may carry.
  const uint32_t fpp = count;
  r.packet.clear();
  for (uint32_t i = 0; i < fpp; ++i) {
    const uint32_t slot = (r.read_slot + i) % r.ring_frames;
    const uint8_t* p = a->pcm_ring + size_t(slot) * r.slot_values * 2;
    r.packet.insert(r.packet.end(), p, p + size_t(r.slot_samples[slot]) * r.channels * 2);
  }
  const uint32_t frames = uint32_t(r.packet.size() / (size_t(r.channels) * 2));
  const uint32_t most = zel::vp_audio_max_frames(r.channels, zel::VP_AUDIO_S16);
  uint8_t header[12];
  for (uint32_t done = 0; done < frames && !c->stopped && !zel::vp_audio_closing(vp);) {
    const uint32_t n = std::min(frames - done, most);
    ++c->packets_sent;
    zel::vp_audio_header(header, c->packets_sent, r.f.rate_code, n, r.channels, zel::VP_AUDIO_S16);
    zel::vp_audio_play(vp, c, header, r.packet.data() + size_t(done) * r.channels * 2, 1);
    done += n;
  }
  r.queued -= fpp;
  r.last = VP_MSG_DATA;
  const int64_t ns = int64_t(fpp) * int64_t(r.f.frame_ns) + r.played_rem_ns;
  r.played_ms += ns / 1000000;
  r.played_rem_ns = ns % 1000000;
  r.read_slot = (r.read_slot + fpp) % r.ring_frames;
  return true;
}

// Fixes the run's format from its first decoded frame; false when it
// cannot be played.
bool first_frame(VidPlay* vp, AacAdapter* a, Run& r, const mp4ad_Output& out) {
  int channels = 0;
  mp4ad_get_layer_numChannels(r.fd, &channels, 0);
  if (channels < 1) channels = int(out.channels);
  r.f = zel::aac_run_format(r.rate, out.samples);
  r.channels = uint32_t(channels);
  if (!zel::vp_audio_format_ok(r.rate / r.f.decimation, r.channels) || r.f.samples_per_frame == 0) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_aac_run: stream %d: %u Hz, %u channels cannot be played",
           int(vp->sid), r.rate, r.channels);
    return false;
  }
  r.ring_frames = 32 * r.blocks;
  r.slot_values = kSlotSamples / r.f.decimation * r.channels;
  r.slot_samples.assign(r.ring_frames, 0);
  a->pcm_ring = static_cast<uint8_t*>(kmalloc(size_t(r.ring_frames) * r.slot_values * 2, 0));
  if (!a->pcm_ring) return false;
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_INFO,
         "vp_aac_run: stream %d: %u Hz / %u (code %u), %u channels, %u samples a frame, %u frames a packet",
         int(vp->sid), r.rate, r.f.decimation, r.f.rate_code, r.channels, r.f.samples_per_frame,
         r.f.frames_per_packet);
  return true;
}

int end_at_error(VidPlay* vp, AacAdapter* a, Run& r);

// One log line for what a kit error drops or ends, with the stream and the
// kit's text for the error.
void kit_error(VidPlay* vp, const char* what, int e) {
  kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_aac_run: stream %d: %s: AAC decoder: %s (%d)", int(vp->sid), what,
         mp4ad_err_text(e), e);
}

// Sets the kit's frame data and decoder up for a stream of this object
// type, rate index and channel configuration; false (the error logged)
// when the kit refuses.
bool reconfigure(VidPlay* vp, Run& r, int object, int index, int config) {
  int e = mp4ad_FrameDataInitCommon(r.fd, 1, 0, nullptr, &object, &index, &config, nullptr);
  mp4ad_DecTfFree(r.dec);
  r.dec = nullptr;
  if (!e) e = mp4ad_DecTfInit(&r.dec, r.fd);
  if (e) {
    kit_error(vp, "set-up failed, the run ends", e);
    return false;
  }
  r.config = config;
  return true;
}

// One run. 0 (a new run follows unless the stream stopped or was flushed),
// or 3 when the stream is not to be played.
int aac_play(VidPlay* vp, AacAdapter* a, Run& r) {
  VpAudioCommon* c = &a->c;
  c->blocks_handed = 0;
  c->packets_sent = 0;
  uint32_t len = 0;
  for (;;) {
    // Input.
    while (r.last != VP_AUDIO_FETCH_EMPTY && avail(c) <= 9 && !c->stopped)
      r.last = aac_fetch(&len, vp, r.wait());
    if (c->stopped) return 0;
    bool to_send = r.last == VP_AUDIO_FETCH_EMPTY || r.queued + r.blocks > r.ring_frames;
    if (!to_send) {
      // Sync word.
      const uint8_t* b = c->in_buf;
      while (c->in_pos + 9 < c->in_fill && !(b[c->in_pos] == 0xFF && (b[c->in_pos + 1] & 0xF0) == 0xF0)) {
        ++c->in_pos;
        ++r.skipped;
      }
      if (!r.decoded) {
        if (r.skipped > kMaxSkip) {
          kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "vp_aac_run: stream %d: no ADTS frame in %u bytes",
                 int(vp->sid), r.skipped);
          return 3;
        }
        mp4ad_FrameDataFree(r.fd);
        r.fd = nullptr;
        if (const int e = mp4ad_FrameDataCreate(&r.fd)) {
          kit_error(vp, "set-up failed, the run ends", e);
          return 0;
        }
      }
      int object = 0, index = 0, config = 0, frame_length = 0, blocks = 0, header_bits = 0;
      int e = mp4ad_get_adts_header(&object, &index, &config, &frame_length, &blocks, &header_bits,
                                    b + c->in_pos, avail(c));
      if (e) {
        kit_error(vp, "ADTS header refused, the run ends", e);
        return end_at_error(vp, a, r);
      }
      r.blocks = uint32_t(blocks);
      if (r.decoded && config != r.config) {
        // Joined streams: the frames that follow carry another channel
        // layout. A kit left set up for the old one goes on giving out
        // channels these frames lack (the last block it decoded for them),
        // so it is set up afresh; the run keeps its channel count and the
        // channels a frame lacks play silent.
        kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING,
               "vp_aac_run: stream %d: channel configuration %d becomes %d; the run keeps %u channels", int(vp->sid),
               r.config, config, r.channels);
        if (!reconfigure(vp, r, object, index, config)) return end_at_error(vp, a, r);
      }
      if (!r.decoded) {
        r.rate = uint32_t(mp4a_samplFreqIndex[index]);
        if (!reconfigure(vp, r, object, index, config)) return 0;
      }
      // The whole frame.
      while (avail(c) < uint32_t(frame_length) && !c->stopped) {
        r.last = aac_fetch(&len, vp, r.wait());
        if (r.last == VP_AUDIO_FETCH_EMPTY) break;
      }
      if (c->stopped) return 0;
      if (r.last == VP_AUDIO_FETCH_EMPTY) {
        to_send = true;
      } else {
        const uint32_t frame_start = c->in_pos;
        const uint32_t frame_end = frame_start + uint32_t(frame_length);
        c->in_pos += uint32_t(header_bits) / 8;
        // With an error check the header places each block; without one the
        // blocks follow one another, each starting where the last one ended.
        uint32_t starts[MP4AD_MAX_BLOCKS], ends[MP4AD_MAX_BLOCKS];
        const bool placed =
            mp4ad_get_adts_blocks(c->in_buf + frame_start, uint32_t(frame_length), starts, ends) == int(r.blocks);
        for (uint32_t i = 0; i < r.blocks; ++i) {
          uint32_t limit = frame_end;
          if (placed) {
            if (ends[i] == starts[i]) {
              kit_error(vp, "raw data block dropped", MP4AD_ERR_BLOCKS);
              continue;
            }
            c->in_pos = frame_start + starts[i];
            limit = frame_start + ends[i];
          }
          mp4ad_Output out{};
          const uint8_t* p = c->in_buf + c->in_pos;
          e = mp4ad_DecTfFrame(&out, &p, limit - std::min(c->in_pos, limit), r.fd, r.dec);
          c->in_pos = std::min<uint32_t>(uint32_t(p - c->in_buf), limit);
          if (e) {
            kit_error(vp, "raw data block dropped", e);
            continue;
          }
          if (!r.decoded) {
            if (!first_frame(vp, a, r, out)) return 3;
            r.decoded = true;
          }
          store(a, r, out);
        }
        // Whatever the blocks took, the next frame starts after this one.
        c->in_pos = frame_end;
        if (c->stopped) return 0;
      }
    }
    // Send.
    if (r.decoded && r.queued >= r.f.frames_per_packet) send(vp, a, r, r.f.frames_per_packet);
  }
}

// A run ended by a broken frame header: the frames already decoded are
// played before the next run starts afresh (the last packet may be short).
int end_at_error(VidPlay* vp, AacAdapter* a, Run& r) {
  while (r.decoded && r.queued > 0 && !a->c.stopped && !zel::vp_audio_closing(vp))
    send(vp, a, r, std::min(r.queued, r.f.frames_per_packet), true);
  return 0;
}

}  // namespace

namespace zel {

AacRunFormat aac_run_format(uint32_t rate, uint32_t kit_samples) {
  AacRunFormat f{1, 0, 0, 1, 0};
  if (rate == 0) return f;
  while (rate / f.decimation > 48000) f.decimation *= 2;
  f.samples_per_frame = kit_samples / f.decimation;
  f.frame_ns = f.decimation * (uint64_t(f.samples_per_frame) * (1000000000000ull / rate) / 1000);
  uint64_t fpp = f.frame_ns ? 100000000ull / f.frame_ns : 1;
  if (f.samples_per_frame) fpp = std::min<uint64_t>(fpp, 2048 / f.samples_per_frame);
  f.frames_per_packet = uint32_t(std::clamp<uint64_t>(fpp, 1, 16));
  f.rate_code = vp_audio_rate_code(rate / f.decimation);
  return f;
}

}  // namespace zel

extern "C" {

const vp_funcs vp_aac_funcs = {"AAC audio decoder", vp_aac_create, vp_aac_destroy, vp_aac_run,
                               vp_aac_resume,       vp_aac_check,  vp_aac_status,  nullptr};

int vp_aac_create(VidPlay* vp) { return zel::vp_audio_create(vp, sizeof(AacAdapter)); }

void vp_aac_destroy(VidPlay* vp) {
  if (AacAdapter* a = record(vp)) {
    kfree(a->pcm_ring);
    a->pcm_ring = nullptr;
  }
  zel::vp_audio_destroy(vp);
}

int vp_aac_resume(VidPlay* vp) { return zel::vp_audio_resume(vp); }
int vp_aac_check(VidPlay* vp, const uint8_t*, uint32_t) { return zel::vp_audio_check(vp); }
int vp_aac_status(VidPlay* vp, int period_ms, VpStatus* status, VpStatusExt*) {
  return zel::vp_audio_status(vp, period_ms, status);
}

int aac_fetch(uint32_t* len, VidPlay* vp, int wait) {
  return zel::vp_audio_fetch(vp, zel::vp_audio_record(vp), len, wait != 0);
}

int vp_aac_run(VidPlay* vp) {
  AacAdapter* a = record(vp);
  if (!a) return 1;
  for (;;) {
    int outcome;
    {
      Run r;
      outcome = aac_play(vp, a, r);
    }  // the kit's objects go with the run
    kfree(a->pcm_ring);
    a->pcm_ring = nullptr;
    if (!zel::vp_audio_end_run(vp, &a->c, outcome)) return 1;
  }
}

}  // extern "C"
