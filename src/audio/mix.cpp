// The mixer: places each finished group in the ring at its connection's own
// write position, keeps the queued sound in line with how late groups
// arrive, fills the frames of lost packets by interpolation and resamples
// the group to 48 kHz while adding it into the ring.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "audio/downmix.h"
#include "base/log.h"

namespace zel {

const int32_t kSrcTable[109] = {
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
    -21,    -57,    -111,   -180,   -259,   -339,   -406,   -445,   -439,   -371,   -228,   0,      312,
    700,    1142,   1606,   2046,   2409,   2637,   2670,   2454,   1947,   1129,   0,      -1406,  -3022,
    -4750,  -6460,  -7993,  -9178,  -9832,  -9781,  -8870,  -6977,  -4027,  0,      5060,   11044,  17775,
    25020,  32498,  39895,  46881,  53132,  58348,  62273,  64710,  65536,
    // 61-108 mirror 59 down to 12
    64710,  62273,  58348,  53132,  46881,  39895,  32498,  25020,  17775,  11044,  5060,   0,      -4027,
    -6977,  -8870,  -9781,  -9832,  -9178,  -7993,  -6460,  -4750,  -3022,  -1406,  0,      1129,   1947,
    2454,   2670,   2637,   2409,   2046,   1606,   1142,   700,    312,    0,      -228,   -371,   -439,
    -445,   -406,   -339,   -259,   -180,   -111,   -57,    -21,    0,
};

namespace {

constexpr int kRing = KIV_AUDIO_RING_SAMPLES;

inline int wrap(int64_t v) {
  int64_t r = v % kRing;
  return int(r < 0 ? r + kRing : r);
}

inline bool missing(const int16_t* f) { return f[0] == KIV_AUDIO_MISSING; }

// Fills frames first .. last-1 on a line from frame first-1 to frame last
// (n = last - first + 1 steps).
void fill_line(int16_t* buf, int first, int last) {
  const int n = last - first + 1;
  for (int c = 0; c < 2; ++c) {
    const int start = buf[2 * (first - 1) + c];
    const int target = buf[2 * last + c];
    const int step = (target + n / 2 - start) / n;
    int v = start;
    for (int i = first; i < last; ++i) {
      v += step;
      int s = std::clamp(v, -32767, 32767);
      buf[2 * i + c] = int16_t(s);
    }
  }
}

// Step R: the statistics reset.
void stats_reset(KivAudioSeq* seq) {
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioReset");
  seq->totalDelay = seq->underruns = seq->overruns = 0;
  seq->jitter = seq->periodMax = 50;
  for (int32_t& m : seq->maxima) m = 50;
  seq->periodGroups = seq->periodIndex = 0;
  seq->which = -1;
  if (seq->buf && seq->gframe > 0) std::memset(seq->buf, 0, size_t(std::min(seq->gframe, seq->capacity)) * 4);
}

// Whether the ring's sound was dropped since the connection last wrote
// into it: playback stopped (kivAudioStopThread, kivAudioClose), or a
// playback thread started or ended. Each drop moves the sent count on by a
// whole ring, more than a connection ever has queued; the play pointer may
// have started over as well. The write position, and the distance kept
// with it, then say nothing about where playback is.
bool ring_dropped(const KivAudioMix* mix, const KivAudioSeq* seq) {
  return seq->which != -1 && mix->sent - seq->sentAt >= kRing;
}

void flush_out(KivAudioMix* mix, KivAudioSeq* seq) {
  if (seq->outCount == 0) return;
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioJustMix");
  ring_add(mix, &seq->which, seq->out, seq->outCount);
  seq->outCount = 0;
}

void emit(KivAudioMix* mix, KivAudioSeq* seq, int64_t l, int64_t r) {
  seq->out[2 * seq->outCount] = clamp_sample(l);
  seq->out[2 * seq->outCount + 1] = clamp_sample(r);
  if (++seq->outCount == KIV_AUDIO_RESAMP_FRAMES) flush_out(mix, seq);
}

// Resamples the region buf[base .. base+count) (preceded by the history)
// into the ring.
void resample(KivAudioMix* mix, KivAudioSeq* seq, int base, int count) {
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioDoResamp");
  const int16_t* b = seq->buf;
  const int rate = seq->inRate;
  if (rate >= KIV_AUDIO_RATE) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioJustMix");
    ring_add(mix, &seq->which, b + 2 * base, count);
    seq->rpos = -1;
    seq->phase = 0;
    return;
  }
  const int inc = rate / 5;  // phase units of 1/9,600 per output frame
  // pos is the current input frame, relative to the region (-1: the frame
  // before it, the last frame of the history).
  int64_t pos = seq->rpos;
  int phase = seq->phase;
  auto frame = [&](int64_t i, int c) -> int64_t {
    const int64_t at = base + i;
    return at >= 0 ? b[2 * at + c] : 0;
  };
  if (rate >= 16000) {
    while (pos + 1 < count) {
      for (int c = 0; c < 2; ++c) {
        const int64_t v = (frame(pos, c) * (9600 - phase) + frame(pos + 1, c) * phase) / 9600;
        seq->out[2 * seq->outCount + c] = clamp_sample(v);
      }
      if (++seq->outCount == KIV_AUDIO_RESAMP_FRAMES) flush_out(mix, seq);
      phase += inc;
      pos += phase / 9600;
      phase %= 9600;
    }
  } else {
    while (pos < count) {
      const int p = phase * 12 / 9600;
      int64_t sl = 0, sr = 0, sc = 0;
      for (int m = 0; 12 - p + 12 * m < 109; ++m) {
        const int32_t coef = kSrcTable[12 - p + 12 * m];
        const int64_t at = pos - 8 + m;
        sl += coef * frame(at, 0);
        sr += coef * frame(at, 1);
        sc += coef;
      }
      const int64_t den = sc >> 8;
      if (den > 0)
        emit(mix, seq, (sl >> 8) / den, (sr >> 8) / den);
      else
        emit(mix, seq, 0, 0);
      phase += inc;
      pos += phase / 9600;
      phase %= 9600;
    }
  }
  flush_out(mix, seq);
  seq->phase = phase;
  seq->rpos = int32_t(std::max<int64_t>(pos - count, -1));
}

}  // namespace

void ring_clear(KivAudioMix* mix) {
  std::memset(mix->ring, 0, sizeof mix->ring);
  mix->sent += kRing;
}

void ring_add(KivAudioMix* mix, int32_t* which, const int16_t* frames, int count) {
  int w = wrap(*which);
  w &= ~1;
  for (int i = 0; i < count; ++i) {
    mix->ring[w] = clamp_sample(int32_t(mix->ring[w]) + frames[2 * i]);
    mix->ring[w + 1] = clamp_sample(int32_t(mix->ring[w + 1]) + frames[2 * i + 1]);
    w += 2;
    if (w >= kRing) w = 0;
  }
  *which = w;
}

}  // namespace zel

extern "C" {

void kivAudioShutdown(KivAudioMix* mix, KivAudioSeq* seq) {
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioShutdown");
  if (!seq) return;
  // A short fade from the last frame added, so the stream does not end in a
  // click.
  // (None where the ring's sound was dropped since: that place may lie
  // ahead of playback now.)
  const int last = seq->gframe - seq->carried - 1;
  if (mix && seq->buf && seq->which != -1 && !zel::ring_dropped(mix, seq) && last >= 0 && last < seq->capacity) {
    const int16_t* f = seq->buf + 2 * last;
    if (f[0] != KIV_AUDIO_MISSING && (f[0] != 0 || f[1] != 0)) {
      int v[2] = {f[0], f[1]};
      int step[2];
      for (int c = 0; c < 2; ++c) step[c] = v[c] / 240 + (v[c] >= 0 ? 1 : -1);
      int w = zel::wrap(seq->which) & ~1;
      for (int i = 0; i < 240 && (v[0] != 0 || v[1] != 0); ++i) {
        for (int c = 0; c < 2; ++c) {
          if ((step[c] > 0 && v[c] - step[c] < 0) || (step[c] < 0 && v[c] - step[c] > 0))
            v[c] = 0;
          else
            v[c] -= step[c];
          mix->ring[w + c] = zel::clamp_sample(int32_t(mix->ring[w + c]) + v[c]);
        }
        w += 2;
        if (w >= KIV_AUDIO_RING_SAMPLES) w = 0;
      }
    }
  }
  zel::audio_seq_reset(seq);
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioReset");
}

void kivAudioDoMix(KivAudioMix* mix, KivAudioSeq* seq) {
  using namespace zel;
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioDoMix");
  const int k = seq->inRate / 1000;
  if (k <= 3 || seq->group == seq->lastMixed || !seq->buf) return;
  const int S = seq->slen, I = std::max(1, seq->ileave);
  int C = seq->carried;
  const int G = seq->gframe;
  int16_t* buf = seq->buf;
  int16_t* g = buf + 2 * G;

  // Where playback is now: R is the next ring sample the playback thread
  // sends (it runs 1,440 samples behind the play pointer), e the estimated
  // playback point, eOff its exact distance ahead of R.
  const int64_t since = kivTimeLapse(&mix->lastPass);
  int64_t add = since < 0 ? 0 : since / 10 * 960;
  if (add >= kRing) add = 0;
  const int R = wrap(int64_t(mix->ptr) - KIV_AUDIO_PTR_START);
  const int64_t eOff = KIV_AUDIO_PTR_START + add;
  const int e = wrap(R + eOff);

  if (kivTimeLapse(&seq->groupStart) > 500) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "stale group seq->which:%d", seq->which);
    seq->lastMixed = seq->group;
    seq->carried = 0;
    seq->gframe = seq->hist;
    stats_reset(seq);
    return;
  }

  int d = kivTimeLapse(&seq->lastMix);
  int jit = d - S / k;
  kivTimeNow(&seq->lastMix);
  if (ring_dropped(mix, seq)) {
    // Playback stopped and started again (or its thread changed) while the
    // connection kept sending: nothing it queued is left. It starts again
    // as after a reset, as a new connection would: this group is placed as
    // a first one, without the frames carried over from the sound that was
    // dropped, and the resampler starts from silence.
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "ring dropped seq->which:%d a->ptr:%d", seq->which, mix->ptr);
    stats_reset(seq);
    seq->phase = 0;
    seq->rpos = -1;
    C = 0;
    jit = d = 0;
  } else if (jit > 500 || d < 0) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "n diff bogus");
    stats_reset(seq);
    jit = d = 0;
  }

  // Tails: the carried frames and a missing head.
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioTails");
  int first = -1;
  for (int i = 0; i < std::min(I, S); ++i)
    if (!missing(g + 2 * i)) {
      first = i;
      break;
    }
  if (first < 0) {
    kivAudioShutdown(mix, seq);
    return;
  }
  if ((first > 0 || C > 0) && G - C - 1 >= 0) fill_line(buf, G - C, G + first);

  // Cleanup and conceal: every run of missing frames between two present
  // ones is filled on a line between them.
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioCleanup");
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioConceal");
  int i = first;
  while (i < S) {
    if (!missing(g + 2 * i)) {
      ++i;
      continue;
    }
    int j = i;
    while (j < S && missing(g + 2 * j)) ++j;
    if (j == S) break;
    fill_line(buf, G + i, G + j);
    i = j;
  }
  int newC = 0;
  while (newC < S && missing(g + 2 * (S - 1 - newC))) ++newC;

  // Write position, and its exact distance ahead of R. A first group goes
  // one group length (in whole 5 ms) plus 5 ms ahead of the playback point,
  // with a fade-in up to its first frame. Otherwise the distance kept at the
  // last mix shrinks by how far playback moved since: it goes negative when
  // playback passed the write position, and stays large (never folded into
  // a negative one) when the position lies far ahead after a stall.
  int64_t ahead;
  if (seq->which == -1) {
    // (A lead beyond the 450 ms the jitter may ask for would only ever be
    // dropped again: groups that long start 450 ms ahead.)
    ahead = eOff + std::min<int64_t>(int64_t(S / (5 * k)) * 480, 450 * 96) + 480;
    seq->which = wrap(R + ahead);
    const int16_t* f = buf + 2 * (G - C);
    for (int c = 0; c < 2; ++c) {
      const int v = f[c];
      if (v == 0) continue;
      const int step = v / 240 + (v > 0 ? 1 : -1);
      const int n = v / step;
      int w = wrap(int64_t(seq->which) - 2 * n) & ~1;
      for (int m = 0; m < n; ++m) {
        mix->ring[w + c] = clamp_sample(int32_t(mix->ring[w + c]) + m * step);
        w += 2;
        if (w >= kRing) w = 0;
      }
    }
  } else {
    ahead = int64_t(seq->ahead) - wrap(int64_t(R) - seq->readAt);
  }

  // Distance beyond 5 ms ahead of the playback point, in samples and ms.
  const int64_t ndiff = ahead - eOff - 480;
  const int lat = int(ndiff / 96);

  // Statistics.
  seq->totalDelay += d;
  if (jit > seq->periodMax) {
    seq->periodMax = jit;
    if (jit > seq->jitter) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "large delay jit:%d jitmax:%d jitter:%d", jit, seq->periodMax, seq->jitter);
      seq->jitter = jit;
    }
  }
  if (++seq->periodGroups >= std::max(1, k * 1000 / std::max(1, S))) {
    seq->maxima[seq->periodIndex] = seq->periodMax;
    seq->periodIndex = (seq->periodIndex + 1) % 10;
    seq->jitter = *std::max_element(seq->maxima, seq->maxima + 10);
    seq->periodMax = 0;
    seq->periodGroups = 0;
  }
  const int jittersize = std::min((S / k + seq->jitter) * 2, 450);

  // Underrun: playback has passed the write position (the thread has sent
  // silence where this group belonged). The group starts 5 ms ahead of the
  // playback point; what lay between is skipped, never written twice. The
  // carried frames belong before the gap and are dropped, and the
  // resampler starts again from silence. A group that comes later than
  // 5 ms ahead of the estimated playback point, but before the thread took
  // its place, is added where it belongs: the thread takes slots under the
  // audio mutex and sends it whole, where a skip would break the sound for
  // nothing (groups resampled from 22,050 Hz fall a frame short of their
  // 10 ms now and then, and the estimate moves in 10 ms steps).
  int base = G - C;  // start of the carried region
  int J = C + S - newC;
  if (ahead < 0) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "underrun seq->which:%d a->ptr:%d ndiff:%d", seq->which, mix->ptr,
           int(ndiff));
    seq->underruns -= lat;
    ahead = eOff + 480;
    seq->which = wrap(int64_t(e) + 480);
    base = G;
    J = S - newC;
    std::memset(buf, 0, size_t(G) * 4);
  }

  // Overrun: more sound queued than the jitter needs; up to the group's own
  // length is dropped from its end.
  if (lat > jittersize) {
    const int K = std::min(lat - jittersize, J / k);
    J -= K * k;
    seq->overruns += K;
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "overrun lat:%d > jittersize:%d n:%d seq->which:%d a->ptr:%d ndiff:%d", lat,
           jittersize, K, seq->which, mix->ptr, int(ndiff));
  }

  // Room: the ring holds one second, and this connection's sound not yet
  // sent lies from R up to the write position. What would reach past R one
  // ring later would land on that sound (a late group mixed over audio
  // already written), so it is dropped from the end.
  const int64_t room = (kRing - 2 * KIV_AUDIO_SLOT_SAMPLES - ahead) / 2;  // output frames
  const int64_t fit = room <= 2 ? 0 : (room - 2) * seq->inRate / KIV_AUDIO_RATE;
  if (J > fit) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "overrun no room ahead:%d n:%d", int(ahead), int(J - fit));
    seq->overruns += int((J - fit) / k);
    J = int(std::max<int64_t>(fit, 0));
  }

  const int h = seq->hist;
  if (J > 0) {
    const int before = seq->which;
    resample(mix, seq, base, J);
    ahead += wrap(int64_t(seq->which) - before);
    // Keep the last h frames before the next region as its history.
    const int from = base + J - h;
    if (from >= 0 && from != 0) std::memmove(buf, buf + 2 * from, size_t(h) * 4);
  }
  seq->ahead = int32_t(ahead);
  seq->readAt = R;
  seq->sentAt = mix->sent;
  seq->lastMixed = seq->group;
  // The next group's frame 0 lies after its history and this group's
  // missing tail.
  seq->carried = newC;
  seq->gframe = h + newC;
}

}  // extern "C"
