// The audio record's life cycle and the playback packets: header decoding,
// the per-connection group state and the hand-over of finished groups to
// the mixer.
#include "audio/audio.h"

#include <cstdlib>
#include <cstring>

#include "audio/audio_internal.h"
#include "audio/downmix.h"
#include "base/event.h"
#include "base/log.h"
#include "session/net.h"

namespace zel {

int16_t ulaw_expand(uint8_t u) {
  u = uint8_t(~u);
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return int16_t((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

AudioHeader audio_header_decode(const uint8_t* header) {
  uint16_t w4, w6, w8, w10;
  std::memcpy(&w4, header + 4, 2);
  std::memcpy(&w6, header + 6, 2);
  std::memcpy(&w8, header + 8, 2);
  std::memcpy(&w10, header + 10, 2);
  AudioHeader h;
  h.seqn = w4 >> 12;
  h.ratecode = (w4 >> 6) & 0x3F;
  h.ioff = w4 & 0x3F;
  h.slen = int(w6) + 1;
  h.mix = w8 >> 12;
  h.plen = w8 & 0xFFF;
  h.nchan = (w10 >> 12) + 1;
  h.encoding = (w10 >> 6) & 0x3F;
  h.ileave = (w10 & 0x3F) + 1;
  return h;
}

namespace {

void seq_init(KivAudioSeq* seq) {
  std::memset(seq, 0, sizeof *seq);
  seq->group = -1;
  seq->lastMixed = -1;
  seq->which = -1;
  seq->jitter = 50;
  seq->periodMax = 50;
  for (int32_t& m : seq->maxima) m = 50;
  seq->outRate = KIV_AUDIO_RATE;
  seq->taps = 4;
  seq->phases = 12;
}

// Sets up the resampler for a group at rate (step 4d of a new group).
void set_resamp(KivAudioSeq* seq, int rate) {
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioSetResamp");
  if (rate == seq->inRate) return;
  seq->inRate = rate;
  seq->outRate = KIV_AUDIO_RATE;
  seq->hist = 96 / (96000 / rate);
  seq->phase = 0;
  seq->rpos = -1;
  if (seq->buf) std::memset(seq->buf, 0, size_t(seq->hist) * 4);
  seq->carried = 0;
  seq->gframe = seq->hist;
}

// Makes the group buffer hold at least need frames, keeping its contents.
bool grow(KivAudioSeq* seq, int need) {
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioNewBuffer");
  auto* b = static_cast<int16_t*>(std::calloc(size_t(need), 4));
  if (!b) return false;
  if (seq->buf) std::memcpy(b, seq->buf, size_t(seq->capacity) * 4);
  std::free(seq->buf);
  seq->buf = b;
  seq->capacity = need;
  return true;
}

}  // namespace

int play_locked(KivAudio* audio, KivAudioSeq* seq, uint8_t* header, const uint8_t* samples, int swap) {
  KivAudioMix* mix = audio->mix;
  const AudioHeader h = audio_header_decode(header);
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO,
         "play audio seqn:%d slen:%d mix:%d nchan:%d plen:%d ioff:%d ileave:%d ratecode:%d encoding:%d", h.seqn,
         h.slen, h.mix, h.nchan, h.plen, h.ioff, h.ileave, h.ratecode, h.encoding);
  const int rate = kivAudioRate(h.ratecode);
  if (rate == 0 || h.encoding > 1 || h.ioff >= h.ileave || h.plen == 0) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio packet refused: ratecode:%d encoding:%d ioff:%d ileave:%d plen:%d",
           h.ratecode, h.encoding, h.ioff, h.ileave, h.plen);
    return 0;
  }
  const int count = h.plen * h.nchan;
  const bool ulaw = h.encoding == 1;
  if (count > KIV_AUDIO_ULAW_MAX || (!ulaw && count > KIV_AUDIO_ULAW_MAX / 2)) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio packet refused: %d samples", count);
    return 0;
  }

  if (h.seqn != (seq->group & 15)) {
    if (!(seq->group & 16)) kivAudioDoMix(mix, seq);
    seq->group = h.seqn;
    seq->slen = h.slen;
    kivTimeNow(&seq->groupStart);
    const int64_t need = int64_t(h.ileave) + h.slen + 96 + seq->carried;
    if (seq->capacity < need) {
      if (h.slen < 2 * h.ileave || !grow(seq, int(need))) {
        kivAudioShutdown(mix, seq);
        return 0;
      }
    }
    set_resamp(seq, rate);
    if (seq->gframe + int64_t(h.slen) > seq->capacity) {
      kivAudioShutdown(mix, seq);
      return 0;
    }
    int16_t* g = seq->buf + 2 * seq->gframe;
    for (int i = 0; i < h.slen; ++i) g[2 * i] = int16_t(KIV_AUDIO_MISSING);
  }
  if (seq->group & 16) return 0;
  // A packet of a group that was already mixed (a repeat, or one after the
  // last packet) has no place left: the buffer now holds the next group.
  if (seq->group == seq->lastMixed) return 0;
  if (h.slen != seq->slen || rate != seq->inRate || seq->gframe + int64_t(h.slen) > seq->capacity) {
    kivAudioShutdown(mix, seq);
    return 0;
  }
  const int index = downmix_index(h.mix, h.nchan);
  seq->ileave = h.ileave;

  // The samples in host order, in the connection's own aligned buffer.
  int16_t* src = seq->ulaw;
  if (ulaw) {
    for (int i = 0; i < count; ++i) src[i] = ulaw_expand(samples[i]);
  } else {
    std::memcpy(src, samples, size_t(count) * 2);
    if (swap) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "swap data lLen:%d", count);
      for (int i = 0; i < count; ++i) src[i] = int16_t(__builtin_bswap16(uint16_t(src[i])));
    }
  }
  // Frames that would land beyond the group are not written.
  int frames = h.plen;
  const int room = (h.slen - h.ioff + h.ileave - 1) / h.ileave;
  if (frames > room) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio packet cut: plen:%d room:%d", frames, room);
    frames = room;
  }
  int16_t* dst = seq->buf + 2 * (seq->gframe + h.ioff);
  downmix_handler(index)(dst, src, frames, h.nchan, h.ileave);
  if (frames > 0 && dst[0] == KIV_AUDIO_MISSING) dst[0] = -32767;
  if (h.ioff == h.ileave - 1) kivAudioDoMix(mix, seq);
  return 1;
}

}  // namespace zel

extern "C" {

int kivAudioRate(int code) {
  switch (code) {
    case 12: return 11025;
    case 13: return 22050;
    case 14: return 44100;
    default: return code >= 0 && code <= 11 ? 48000 - 4000 * code : 0;
  }
}

int kivAudioPacketBytes(const uint8_t* header) {
  const zel::AudioHeader h = zel::audio_header_decode(header);
  if (kivAudioRate(h.ratecode) == 0 || h.encoding > 1) return -1;
  return h.plen * h.nchan * (h.encoding == 0 ? 2 : 1);
}

KivAudio* kivAudioNew(void) {
  auto* a = static_cast<KivAudio*>(std::calloc(1, sizeof(KivAudio)));
  if (!a) return nullptr;
  a->mix = static_cast<KivAudioMix*>(std::calloc(1, sizeof(KivAudioMix)));
  a->playEvents = kivQueueNew();
  a->recEvents = kivQueueNew();
  a->mutex = kivMutexNew();
  a->recMutex = kivMutexNew();
  a->playLeft = kivCondNew();
  if (!a->mix || !a->playEvents || !a->recEvents || !a->mutex || !a->recMutex || !a->playLeft) {
    kivAudioDelete(a);
    return nullptr;
  }
  a->mix->ptr = KIV_AUDIO_PTR_START;
  a->micFd = -1;
  a->latency = 120;
  a->volLeft = a->volRight = 45;
  kivAudioNewOS(a);
  return a;
}

void kivAudioDelete(KivAudio* audio) {
  if (!audio) return;
  if (audio->mutex && audio->recMutex && audio->playEvents && audio->recEvents && audio->playLeft) {
    kivAudioStopThread(audio);
    zel::mic_release(audio);
  }
  if (audio->playEvents) kivQueueDelete(audio->playEvents, 1);
  if (audio->recEvents) kivQueueDelete(audio->recEvents, 1);
  if (audio->mutex) kivMutexDelete(audio->mutex);
  if (audio->recMutex) kivMutexDelete(audio->recMutex);
  if (audio->playLeft) kivCondDelete(audio->playLeft);
  if (audio->mix) {
    std::free(audio->mix->up);
    std::free(audio->mix->capture);
    std::free(audio->mix);
  }
  std::free(audio->in.pend);
  std::free(audio->sink);
  std::free(audio->source);
  kivAudioDeleteOS(audio);
  std::free(audio);
}

void kivAudioEnable(KivAudio* audio, int on) {
  if (!audio) return;
  zel::KivLock lock(audio->mutex);
  audio->enabled = on;
}

void kivAudioEnableRecord(KivAudio* audio, int on) {
  if (!audio) return;
  zel::KivLock lock(audio->recMutex);
  audio->recordEnabled = on;
}

int kivAudioInited(KivAudio* audio) {
  if (!audio) return 0;
  zel::KivLock lock(audio->mutex);
  return audio->inited;
}

int kivAudioInit(KivAudio* audio, KivNetConn*) {
  if (!audio) return 0;
  {
    zel::KivLock lock(audio->mutex);
    if (audio->stopping) return 0;
    audio->inited = 1;
    if (!audio->enabled) return 0;
    // A playback thread runs, this one's or one a caller started.
    if (audio->playRunning > 0) return 1;
    if (audio->playThread) {
      // A thread that ended on its own (server gone) is joined before the
      // next one starts; it takes no lock after leaving the running count.
      kivThreadWait(audio->playThread);
      kivThreadDelete(audio->playThread);
      audio->playThread = nullptr;
    }
  }
  // The stream opens here, on the caller's thread (bounded in time), so
  // that a sound server that cannot play is known at once: the render
  // thread then makes the device controls read-only.
  if (kivAudioOpen(audio, 0) != 0) {
    // Tried again by the next packet a second from now, not by every one.
    zel::KivLock lock(audio->mutex);
    kivTimeNow(&audio->mix->lastPass);
    return 0;
  }
  zel::KivLock lock(audio->mutex);
  if (audio->stopping) return 0;  // the stop closes the stream
  if (audio->playThread || audio->playRunning > 0) return 1;
  kivQueueReset(audio->playEvents, 1);
  zel::ring_clear(audio->mix);
  audio->mix->ptr = KIV_AUDIO_PTR_START;
  kivTimeNow(&audio->mix->lastPass);
  // Counted here, so that a close coming before the thread is scheduled
  // waits for it.
  ++audio->playRunning;
  audio->playThread = kivThreadCreate(zel::audio_thread_counted, audio);
  if (!audio->playThread) {
    --audio->playRunning;
    kivCondBroadcast(audio->playLeft);
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioInit: the playback thread did not start");
    return 0;  // the stream stays open for the next try; kivAudioClose frees it
  }
  return 1;
}

KivAudioSeq* kivAudioSeqNew(void) {
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioSeqNew");
  auto* seq = static_cast<KivAudioSeq*>(std::malloc(sizeof(KivAudioSeq)));
  if (seq) zel::seq_init(seq);
  return seq;
}

void kivAudioSeqDelete(KivAudioSeq* seq) {
  if (!seq) return;
  std::free(seq->buf);
  std::free(seq);
}

int kivAudioPlaySeq(KivAudio* audio, KivAudioSeq* seq, uint8_t* header, uint8_t* samples, int swap) {
  if (!audio || !seq || !header || !samples) return 0;
  bool open;
  {
    zel::KivLock lock(audio->mutex);
    // A failed open is tried again a second later. The last pass may be
    // long ago, or never (zero): the times are compared as they stand, not
    // as a millisecond difference, which wraps every 49.7 days.
    open = audio->playOpen || !kivTimeFutureIsAfter(1000, &audio->mix->lastPass);
  }
  if (!open && !kivAudioInit(audio, nullptr)) return 0;
  zel::KivLock lock(audio->mutex);
  // Without a stream nothing moves the play pointer: sound mixed now would
  // sit in the ring and play late, so it is dropped.
  if (!audio->playOpen) return 0;
  return zel::play_locked(audio, seq, header, samples, swap);
}

int kivAudioPlay(KivAudio* audio, KivNetConn* conn, uint8_t* header, uint8_t* samples, int swap) {
  if (!audio || !conn) return 0;
  return kivAudioPlaySeq(audio, kivNetConnGetAudSeq(conn), header, samples, swap);
}

}  // extern "C"

namespace zel {
void audio_seq_reset(KivAudioSeq* seq) {
  std::free(seq->buf);
  seq_init(seq);
}
}  // namespace zel
