/*
 * Brings a stream's data blocks from the instance's message ring to a decoder and its PCM out to
 * the audio part. An adapter's run takes or fetches blocks for input and passes decoded frames to
 * the send loop, which builds a header, lets the pacer sleep, hands the packet over and then
 * counts it. The record in vp->decoder ties these together: a taken stop sets the stopped flag
 * that ends both fetching and sending, the packet count supplies the sequence number, and the last
 * message kind decides at the end of a run whether another one follows.
 */
#include "media/vpaudio.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "audio/audio.h"
#include "base/intr.h"
#include "base/log.h"
#include "media/video.h"
#include "media/vpclock.h"

namespace {

// The input buffer never holds more than this many bytes.
constexpr uint64_t kMaxInput = 64u << 20;

std::atomic<zel::VpAudioSink> audio_sink{nullptr};

// Monotonic, so a change of the wall clock does not disturb the pacing.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adding the size before subtracting keeps the sum right once the write index has wrapped: size 8,
// read 6, write 1 gives 3. Equal indexes mean an empty ring.
uint32_t ring_used(const cq_ring* q) {
  if (!q) return 0;
  const uint32_t r = q->read.load(std::memory_order_acquire);
  const uint32_t w = q->write.load(std::memory_order_acquire);
  return (w + q->size - r) % q->size;
}

void set_token(VidPlay* vp, VpAudioCommon* c, uint32_t token) {
  mutex_enter(&vp->lock);
  c->token = token;
  mutex_exit(&vp->lock);
}

// Appends a block's payload to the input buffer, moving the unread bytes to
// the front or growing the buffer when the room after them is short; false
// when it cannot grow.
bool append(VpAudioCommon* c, const uint8_t* data, uint32_t len) {
  // The strict tests against len + 15 leave at least 16 bytes of capacity past in_fill after each
  // append.
  const uint64_t need = uint64_t(len) + 15;
  if (!c->in_buf) {
    c->in_fill = c->in_pos = 0;
    const uint64_t cap = uint64_t(len) + 1024;
    if (cap > kMaxInput) return false;
    c->in_buf = static_cast<uint8_t*>(kmalloc(size_t(cap), 0));
    if (!c->in_buf) return false;
    c->in_cap = uint32_t(cap);
  } else if (need >= uint64_t(c->in_cap) - (c->in_fill - c->in_pos)) {
    // Even with the read bytes dropped the block would not fit. The unread bytes are copied before
    // the old buffer goes, and a failure returns with the buffer as it was.
    const uint64_t cap = uint64_t(len) + c->in_cap + 1024;
    if (cap > kMaxInput) return false;
    auto* grown = static_cast<uint8_t*>(kmalloc(size_t(cap), 0));
    if (!grown) return false;
    std::memcpy(grown, c->in_buf + c->in_pos, c->in_fill - c->in_pos);
    kfree(c->in_buf);
    c->in_buf = grown;
    c->in_cap = uint32_t(cap);
    c->in_fill -= c->in_pos;
    c->in_pos = 0;
  } else if (need >= uint64_t(c->in_cap) - c->in_fill) {
    // Enough room in total, but not behind in_fill. With capacity 2024, in_fill 2000 and in_pos
    // 1500, a block of 1000 finds 24 bytes at the end; moving the 500 unread bytes down makes that
    // 1524.
    std::memmove(c->in_buf, c->in_buf + c->in_pos, c->in_fill - c->in_pos);
    c->in_fill -= c->in_pos;
    c->in_pos = 0;
  }
  if (len) std::memcpy(c->in_buf + c->in_fill, data, len);
  c->in_fill += len;
  return true;
}

}  // namespace

namespace zel {

int vp_audio_create(VidPlay* vp, size_t size) {
  if (!vp || size < sizeof(VpAudioCommon)) return 1;
  auto* c = static_cast<VpAudioCommon*>(kzalloc(size, 0));
  if (!c) return 1;
  c->seq = kivAudioSeqNew();
  if (!c->seq) {
    kfree(c);
    return 1;
  }
  vp->decoder = c;
  vp_purge_timestamps(vp);
  return 0;
}

int vp_audio_destroy(VidPlay* vp) {
  VpAudioCommon* c = vp_audio_record(vp);
  if (!c) return 1;
  kfree(c->held_block);
  kfree(c->in_buf);
  kivAudioSeqDelete(c->seq);
  kfree(c);
  vp->decoder = nullptr;
  return 0;
}

int vp_audio_resume(VidPlay* vp) {
  if (vp_audio_record(vp)) vp_purge_timestamps(vp);
  return 0;
}

int vp_audio_check(VidPlay* vp) { return vp_audio_record(vp) ? 0 : 1; }

int vp_audio_status(VidPlay* vp, int period_ms, VpStatus* status) {
  VpAudioCommon* c = vp_audio_record(vp);
  if (!c || period_ms < 4) return 0;
  status->token = static_cast<uint16_t>(c->token);
  c->reported_depth = ring_used(vp->msgq);
  status->depth = static_cast<uint16_t>(c->reported_depth);
  return 1;
}

int vp_audio_take(VidPlay* vp, VpAudioCommon* c, uint32_t* len, bool wait) {
  if (!c || c->stopped) {
    *len = 0;
    return 0;
  }
  // A pending flush skips this branch even when the ring is empty, so that a caller that does not
  // wait still gets to see the flush.
  if (ring_used(vp->msgq) == 0 && vp->flush_pending.load(std::memory_order_acquire) == 0) {
    mutex_enter(&vp->lock);
    // The queued blocks have all been taken, so the instance's own token becomes the one reported;
    // 0 leaves the previous token in place.
    if (vp->token) c->token = vp->token;
    mutex_exit(&vp->lock);
    if (!wait) return VP_AUDIO_FETCH_EMPTY;
  }
  *len = 0;
  int kind = 0;
  VidPlayData* d = nullptr;
  vidplay_msg_cq_get_next(vp, &kind, &d);
  c->last_msg = static_cast<uint32_t>(kind);
  if (kind == VP_MSG_FLUSH) {
    vidplay_msg_cq_drain_flush(vp);
    return VP_MSG_FLUSH;
  }
  if (kind != VP_MSG_DATA || !d) {
    kfree(d);
    // Any other kind, or data without a block, counts as a stop. The flag stays set, so later
    // takes return 0 without touching the ring.
    c->last_msg = VP_MSG_STOP;
    c->stopped = 1;
    return VP_MSG_STOP;
  }
  if (d->token) set_token(vp, c, d->token);
  c->blocks_handed++;
  // The record owns the block until the next data block replaces it or the run ends; pointers into
  // its payload die here.
  kfree(c->held_block);
  c->held_block = d;
  *len = d->len;
  return VP_MSG_DATA;
}

int vp_audio_fetch(VidPlay* vp, VpAudioCommon* c, uint32_t* len, bool wait) {
  const int kind = vp_audio_take(vp, c, len, wait);
  if (kind != VP_MSG_DATA) return kind;
  if (!append(c, c->held_block->payload, c->held_block->len)) {
    kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "audio stream %d: block of %u bytes dropped (no room)", int(vp->sid),
           c->held_block->len);
    *len = 0;
    return 0;
  }
  return VP_MSG_DATA;
}

uint32_t vp_audio_rate_code(uint32_t rate) {
  // These three rates do not fit the 4,000 Hz steps: by the formula 44,100 would give 0, the code
  // of 48,000. Rates from 1 to 48,000 yield at most 11 there, so 12 to 14 stay distinct.
  switch (rate) {
    case 22050: return 13;
    case 44100: return 14;
    case 11025: return 12;
    default: return rate <= 48000 ? ((48000 - rate) / 4000) & 0x3F : 0;
  }
}

bool vp_audio_format_ok(uint32_t rate, uint32_t channels) {
  return rate >= 1 && rate <= 48000 && channels >= 1 && channels <= 15;
}

void vp_audio_header(uint8_t out[12], uint32_t packets_sent, uint32_t rate_code, uint32_t frames,
                     uint32_t channels, uint32_t encoding) {
  // Frames must be 1 to 4095, since 0 would wrap in the second word and 4096 would be masked to 0
  // in the third. Packet 17 with 512 stereo 16-bit frames at 44,100 Hz gives 0x1380, 0x01FF,
  // 0x2200, 0x1000.
  const uint16_t w[4] = {
      static_cast<uint16_t>((packets_sent & 0xF) << 12 | (rate_code & 0x3F) << 6),
      static_cast<uint16_t>(frames - 1),
      static_cast<uint16_t>((channels & 0xF) << 12 | (frames & 0xFFF)),
      static_cast<uint16_t>(((channels - 1) & 0xF) << 12 | (encoding & 0x3F) << 6),
  };
  std::memset(out, 0, 4);
  std::memcpy(out + 4, w, sizeof w);
}

uint32_t vp_audio_max_frames(uint32_t channels, uint32_t encoding) {
  if (!channels) return 1;
  const uint32_t per_packet = encoding == VP_AUDIO_ULAW ? 2048 : 1024;
  return std::max<uint32_t>(1, std::min<uint32_t>(4095, per_packet / channels));
}

bool vp_audio_closing(VidPlay* vp) { return vp->flags.load(std::memory_order_acquire) & VP_CLOSING; }

void vp_audio_play(VidPlay* vp, VpAudioCommon* c, const uint8_t header[12], const uint8_t* samples, int swap) {
  net_lock();
  if (!c->stopped) {
    if (VpAudioSink sink = audio_sink.load()) {
      sink(vp, header, samples, swap);
    } else if (KivAudio* audio = kivVideoGetAudio(vp->video); audio && kivVideoGetConnection(vp->video)) {
      // The audio part reads the header and copies the samples before
      // swapping them; neither is changed.
      kivAudioPlaySeq(audio, c->seq, const_cast<uint8_t*>(header), const_cast<uint8_t*>(samples), swap);
    }
  }
  net_unlock();
}

void VpAudioPacer::start() {
  sent_ms = sent_rem_us = elapsed_ms = elapsed_rem_us = 0;
  last_us = now_us();
}

void VpAudioPacer::before(VidPlay* vp) {
  if (sent_ms <= elapsed_ms) return;
  // The lead is measured against the time as of the last after(). One packet of 512 frames at
  // 44,100 Hz puts sent_ms at 11, so the next waits 11,000 + 5,000 microseconds.
  int64_t wait = int64_t(sent_ms - elapsed_ms) * 1000 + 5000;
  // In slices, so that a shutdown does not wait behind a sleeping adapter.
  while (wait > 0 && !(vp && vp_audio_closing(vp))) {
    const int64_t slice = std::min<int64_t>(wait, 20000);
    usleep(static_cast<useconds_t>(slice));
    wait -= slice;
  }
}

void VpAudioPacer::after(VpAudioCommon* c, uint32_t frames, uint32_t rate) {
  c->packets_sent++;
  const int64_t now = now_us();
  if (last_us < 0) last_us = now;
  const uint64_t e = uint64_t(std::max<int64_t>(0, now - last_us)) + elapsed_rem_us;
  last_us = now;
  elapsed_ms += e / 1000;
  elapsed_rem_us = e % 1000;
  // The microseconds below a full millisecond are carried over, so rounding does not add up: 512
  // frames at 44,100 Hz are 11,609 microseconds, and two such packets count as 23 ms, not 22.
  const uint64_t s = (rate ? uint64_t(frames) * 1000000u / rate : 0) + sent_rem_us;
  sent_ms += s / 1000;
  sent_rem_us = s % 1000;
}

uint32_t vp_audio_send(VidPlay* vp, VpAudioCommon* c, VpAudioPacer& pacer, const VpAudioFormat& f,
                       const uint8_t* samples, uint32_t frames) {
  const uint32_t code = vp_audio_rate_code(f.rate);
  const uint32_t most = vp_audio_max_frames(f.channels, f.encoding);
  const uint32_t frame_bytes = f.channels * (f.encoding == VP_AUDIO_ULAW ? 1 : 2);
  uint32_t done = 0;
  uint8_t header[12];
  while (done < frames && !c->stopped && !vp_audio_closing(vp)) {
    const uint32_t n = std::min(frames - done, most);
    // The header takes its sequence number before after() raises packets_sent, so the first packet
    // of a run that starts from 0 carries 0.
    vp_audio_header(header, c->packets_sent, code, n, f.channels, f.encoding);
    pacer.before(vp);
    // The pacer cuts its sleep short on closing, so the flag is read again before the packet goes
    // out.
    if (vp_audio_closing(vp)) break;
    vp_audio_play(vp, c, header, samples + size_t(done) * frame_bytes, f.swap);
    done += n;
    pacer.after(c, n, f.rate);
  }
  return done;
}

bool vp_audio_end_run(VidPlay* vp, VpAudioCommon* c, int outcome) {
  // The last message overrides the caller's outcome, so a decoder error caused by a flush still
  // leads to a new run.
  if (c->last_msg == VP_MSG_FLUSH)
    outcome = 2;
  else if (c->last_msg == VP_MSG_STOP || c->stopped)
    outcome = 1;
  kfree(c->held_block);
  c->held_block = nullptr;
  kfree(c->in_buf);
  // Cleared so that the next append allocates afresh and vp_audio_destroy does not free the buffer
  // twice.
  c->in_buf = nullptr;
  c->in_cap = c->in_fill = c->in_pos = 0;
  if (outcome == 2) {
    vidplay_msg_cq_drain_flush(vp);
    if (uint32_t done = vp->done_token.load(std::memory_order_acquire)) set_token(vp, c, done);
    return true;
  }
  return outcome == 0;
}

void vp_audio_set_sink(VpAudioSink sink) { audio_sink.store(sink); }

}  // namespace zel
