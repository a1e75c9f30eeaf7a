// Where the mixer puts a group in the ring: underrun, the jitter-sized
// queue and overrun, stale groups, the fades, and a playback thread that
// stalls while a stream keeps sending. The playback thread is played by
// the test: it sends slots from the ring and clears them, as the real one
// does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audio/audio_fixture.h"

using namespace zeltest;

namespace {

KivTime ms_ago(int ms) {
  KivTime t;
  kivTimeNow(&t);
  const uint64_t total = uint64_t(t.seconds) * 1000 + t.milliseconds - uint64_t(ms);
  t.seconds = uint32_t(total / 1000);
  t.milliseconds = uint32_t(total % 1000);
  return t;
}

// Distance in samples from a to b going forward round the ring.
int forward(int a, int b) { return ((b - a) % KIV_AUDIO_RING_SAMPLES + KIV_AUDIO_RING_SAMPLES) % KIV_AUDIO_RING_SAMPLES; }

class MixRules : public AudioFixture {
 protected:
  // Playback stands at the play pointer: the last pass is so long ago that
  // the mixer adds nothing to its estimate.
  void hold(int ptr) {
    audio->mix->ptr = ptr;
    audio->mix->lastPass = ms_ago(5000);
  }
  // The playback thread sends n slots (clearing them) and passes now.
  std::vector<int16_t> send(int n) {
    std::vector<int16_t> out;
    KivAudioMix* m = audio->mix;
    for (int i = 0; i < n; ++i) {
      int16_t* s = m->ring + forward(KIV_AUDIO_PTR_START, m->ptr);
      out.insert(out.end(), s, s + KIV_AUDIO_SLOT_SAMPLES);
      std::memset(s, 0, KIV_AUDIO_SLOT_SAMPLES * 2);
      m->ptr = (m->ptr + KIV_AUDIO_SLOT_SAMPLES) % KIV_AUDIO_RING_SAMPLES;
    }
    kivTimeNow(&m->lastPass);
    return out;
  }
  // A 48 kHz mono group of slen frames, all of value v, as one packet.
  int dc(int seqn, int slen, int16_t v) {
    AudioPacket p;
    p.seqn = seqn & 15;
    p.slen = p.plen = slen;
    p.nchan = 1;
    p.mix = 1;
    return play(p, be_samples(std::vector<int16_t>(size_t(slen), v)));
  }
  // Queued ms of this connection beyond 5 ms ahead of the held playback point.
  int queued_ms() const { return (forward(audio->mix->ptr, seq->which) - 480) / 96; }
};

TEST_F(MixRules, UnderrunRestartsFiveMillisecondsAheadWithoutTheCarriedFrames) {
  hold(1440);
  // Group 0 (interleave 2) loses its odd packet: its last frame is missing
  // and carried to the head of group 1.
  AudioPacket p;
  p.ileave = 2;
  p.plen = 120;
  p.nchan = 1;
  std::vector<int16_t> even(120, 5000);
  ASSERT_EQ(play(p, be_samples(even)), 1);
  p.seqn = 1;
  std::vector<int16_t> a(120), b(120);
  for (int i = 0; i < 120; ++i) {
    a[size_t(i)] = int16_t(100 + 2 * i);
    b[size_t(i)] = int16_t(101 + 2 * i);
  }
  ASSERT_EQ(play(p, be_samples(a)), 1);  // mixes group 0
  ASSERT_EQ(seq->carried, 1);
  // Playback runs 100 ms past everything this connection wrote.
  send(20);
  const int e = audio->mix->ptr;
  hold(e);
  p.ioff = 1;
  ASSERT_EQ(play(p, be_samples(b)), 1);  // mixes group 1: an underrun
  EXPECT_GT(seq->underruns, 0);
  // Group 1 starts 5 ms ahead of the playback point with its own frame 0:
  // the carried frame, which belonged before the gap, is not played.
  auto r = ring(e + 480, 240);
  for (int i = 0; i < 240; ++i) ASSERT_EQ(r[size_t(2 * i)], 100 + i) << i;
  EXPECT_EQ(seq->which, e + 480 + 480);
  EXPECT_EQ(ring(e, 240), std::vector<int16_t>(480, 0)) << "nothing written behind the new position";
}

// A 22,050 Hz stream of 10 ms groups while playback keeps pace, sending
// two slots (10 ms) a group: a group resamples to 478 or 479 frames, a
// frame short of its 10 ms now and then. Once a late group (playback ran
// 50 ms past the stream) has restarted it 5 ms ahead of the playback point,
// the groups that follow are added where they belong, in one unbroken
// stream: none is taken for late while the thread has yet to send its
// place (which would skip a frame and restart the resampler from silence,
// a dip in the sound, on every other group).
TEST_F(MixRules, AResampledStreamKeepingPaceAfterAnUnderrunIsNotBrokenUp) {
  hold(1440);
  AudioPacket p;
  p.ratecode = 13;  // 22,050 Hz
  p.slen = p.plen = 220;
  p.nchan = 1;
  auto group = [&](int g) {
    p.seqn = g & 15;
    if (g > 0) seq->lastMix = ms_ago(10);
    ASSERT_EQ(play(p, be_samples(std::vector<int16_t>(220, 10000))), 1);
  };
  group(0);
  send(10);  // 50 ms: playback passes everything the stream wrote
  group(1);  // an underrun
  ASSERT_GT(seq->underruns, 0);
  const int restart = seq->underruns;
  std::vector<int16_t> played;
  for (int g = 2; g < 102; ++g) {
    auto s = send(2);
    played.insert(played.end(), s.begin(), s.end());
    group(g);
  }
  EXPECT_EQ(seq->underruns, restart);
  // From the first full-level sample on, the stream plays steadily.
  size_t first = 0;
  while (first < played.size() && played[first] < 9990) ++first;
  ASSERT_LT(first + 1000, played.size());
  for (size_t i = first; i < played.size(); ++i) ASSERT_NEAR(played[i], 10000, 10) << "sample " << i;
}

TEST_F(MixRules, QueueGrowsToTheJitterSizeAndNoFurther) {
  struct Case {
    int lateMs;  // how late one group arrives
    int minJitter;
  };
  const Case cases[] = {{0, 50}, {100, 95}, {300, 295}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lateMs);
    kivAudioShutdown(audio->mix, seq);
    std::memset(audio->mix->ring, 0, sizeof audio->mix->ring);
    hold(1440);
    // 5 ms groups at 48 kHz, arriving faster than playback (which stands).
    for (int g = 0; g < 150; ++g) {
      if (g > 0) seq->lastMix = ms_ago(g == 1 ? 5 + c.lateMs : 5);
      ASSERT_EQ(dc(g, 240, 1000), 1);
      // Never more queued than the jitter asks for plus one group.
      const int jittersize = std::min((5 + seq->jitter) * 2, 450);
      ASSERT_LE(queued_ms(), jittersize + 5) << "group " << g;
    }
    EXPECT_GE(seq->jitter, c.minJitter);
    const int jittersize = std::min((5 + seq->jitter) * 2, 450);
    EXPECT_GE(queued_ms(), jittersize - 5);
    EXPECT_GT(seq->overruns, 0);
    // The queue ends where it stopped growing: whole groups were dropped,
    // nothing was written beyond the write position.
    EXPECT_EQ(ring(seq->which, 240), std::vector<int16_t>(480, 0));
  }
}

TEST_F(MixRules, StaleGroupIsNotMixedAndTheNextStartsAfresh) {
  hold(1440);
  AudioPacket p;
  p.ileave = 2;
  p.plen = 120;
  p.nchan = 1;
  ASSERT_EQ(play(p, be_samples(std::vector<int16_t>(120, 7000))), 1);
  // The group's other packet never comes; it has been open for 600 ms when
  // the next group begins.
  seq->groupStart = ms_ago(600);
  p.seqn = 1;
  ASSERT_EQ(play(p, be_samples(std::vector<int16_t>(120, 3000))), 1);
  EXPECT_EQ(seq->which, -1);
  for (int i = 0; i < KIV_AUDIO_RING_SAMPLES; ++i) ASSERT_EQ(audio->mix->ring[i], 0) << i;
  // The next group is placed as a first one: one group length plus 5 ms
  // ahead of playback.
  p.ioff = 1;
  ASSERT_EQ(play(p, be_samples(std::vector<int16_t>(120, 3000))), 1);
  auto r = ring(1440 + 480 + 480, 240);
  for (int16_t v : r) ASSERT_EQ(v, 3000);
}

TEST_F(MixRules, FadeInBeforeTheFirstGroupAndFadeOutAtShutdown) {
  struct Case {
    int16_t v;
  };
  for (const Case& c : {Case{12000}, Case{-9000}, Case{100}}) {
    SCOPED_TRACE(c.v);
    kivAudioShutdown(audio->mix, seq);
    std::memset(audio->mix->ring, 0, sizeof audio->mix->ring);
    hold(1440);
    ASSERT_EQ(dc(0, 240, c.v), 1);
    const int start = 1440 + 480 + 480;
    // Fade-in: within the 240 frames before the group the ring rises
    // steadily from 0 towards v, and nothing lies before it.
    auto in = ring(start - 2 * 240, 240);
    const int step = c.v / 240 + (c.v > 0 ? 1 : -1);
    EXPECT_EQ(in[0], 0);
    for (int i = 1; i < 240; ++i) {
      ASSERT_LE(std::abs(in[size_t(2 * i)]) - std::abs(in[size_t(2 * i - 2)]), std::abs(step)) << i;
      ASSERT_GE(std::abs(in[size_t(2 * i)]), std::abs(in[size_t(2 * i - 2)])) << i;
      ASSERT_EQ(in[size_t(2 * i)], in[size_t(2 * i + 1)]) << i;
    }
    EXPECT_GE(std::abs(int(in[2 * 239])), std::abs(int(c.v)) - 2 * std::abs(step));
    EXPECT_EQ(ring(start - 2 * 300, 60), std::vector<int16_t>(120, 0));
    // Fade-out: the stream ends; from the write position the ring falls
    // steadily from about v to 0 within 5 ms.
    const int end = seq->which;
    ASSERT_EQ(end, start + 480);
    kivAudioShutdown(audio->mix, seq);
    auto out = ring(end, 260);
    EXPECT_LE(std::abs(c.v - out[0]), std::abs(step));
    for (int i = 1; i < 260; ++i) {
      ASSERT_LE(std::abs(out[size_t(2 * i)]), std::abs(out[size_t(2 * i - 2)])) << i;
      if (i >= 240) {
        ASSERT_EQ(out[size_t(2 * i)], 0) << i;
      }
    }
    EXPECT_EQ(seq->which, -1);
  }
}

// A group longer than the ring (1.1 s at 4 kHz, in five packets) is cut
// where the ring would come round onto its own beginning.
TEST_F(MixRules, GroupLongerThanTheRingIsCutNotWrappedOverItself) {
  hold(1440);
  AudioPacket p;
  p.ratecode = 11;  // 4,000 Hz
  p.slen = 4400;
  p.ileave = 5;
  p.plen = 880;
  p.nchan = 1;
  for (int i = 0; i < 5; ++i) {
    p.ioff = i;
    ASSERT_EQ(play(p, be_samples(std::vector<int16_t>(880, 10000))), 1);
  }
  int peak = 0, loud = 0;
  for (int16_t v : audio->mix->ring) {
    peak = std::max(peak, std::abs(int(v)));
    loud += std::abs(int(v)) > 5000;
  }
  EXPECT_LT(peak, 12000);
  EXPECT_GT(loud, KIV_AUDIO_RING_SAMPLES / 2);  // most of it still plays
  EXPECT_GT(seq->overruns, 0);
}

// The sound server holds the playback thread for 0.6 s while a stream goes
// on sending 20 ms groups in real time, then playback resumes. Everything
// the stream queued during the stall is still in the ring: a group must
// never be added over it. The stream sends a constant 13,107; anything
// louder in what is played is a group mixed over another.
TEST_F(MixRules, StalledPlaybackNeverMixesALateGroupOverWrittenSound) {
  std::vector<int16_t> played;
  auto take = [&](int n) {
    auto s = send(n);
    played.insert(played.end(), s.begin(), s.end());
  };
  send(0);
  int g = 0;
  auto group = [&] {
    if (g > 0) seq->lastMix = ms_ago(20);  // on time
    ASSERT_EQ(dc(g++, 960, 13107), 1);
  };
  for (int i = 0; i < 10; ++i) {
    group();
    take(4);
  }
  // The stall: no slot is sent, the last pass lies further back each time.
  for (int i = 1; i <= 30; ++i) {
    audio->mix->lastPass = ms_ago(20 * i);
    group();
  }
  for (int i = 0; i < 60; ++i) {
    take(4);
    group();
  }
  take(KIV_AUDIO_SLOTS);  // the rest of the ring
  int peak = 0;
  for (int16_t v : played) peak = std::max(peak, std::abs(int(v)));
  EXPECT_EQ(peak, 13107);
}


// The host stops playback (kivAudioStopThread) while the render circuit
// keeps sending, and playback starts again: the ring's sound is dropped and
// the play pointer starts over. The connection's next group must then be
// placed as a fresh connection's first group, sample for sample, wherever
// the old play point lay: within one queue length of the ring's end, at 0,
// or in the middle; and a resampled stream starts its resampler from
// silence. Where the last group before the stop lost its second packet, it
// is mixed when the next group begins, after the restart, as a fresh
// connection's first group would be.
TEST_F(MixRules, AfterPlaybackStopsAndStartsAGroupLandsAsAFreshConnectionsFirst) {
  struct Case {
    const char* what;
    int ptr;       // play pointer when playback stops
    int ratecode;  // 0: 48 kHz, 13: 22,050 Hz
    bool lost;     // the last group before the stop lost its second packet
  };
  const Case cases[] = {
      {"near the ring's end", 95520, 0, false},
      {"at 0", 0, 0, false},
      {"in the middle", 48000, 0, false},
      {"resampled, a packet lost", 90240, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int rate = kivAudioRate(c.ratecode);
    AudioPacket p;
    p.ratecode = c.ratecode;
    p.slen = rate / 100;  // 10 ms groups in two packets
    p.ileave = 2;
    p.plen = p.slen / 2;
    p.nchan = 1;
    auto packets = [&](int g, bool both, KivAudioSeq* s) {
      p.seqn = g & 15;
      auto t = tone(rate, 1022, p.slen, 1, 12000, g * p.slen);
      for (p.ioff = 0; p.ioff < (both ? 2 : 1); ++p.ioff) {
        std::vector<int16_t> half;
        for (int i = p.ioff; i < p.slen; i += 2) half.push_back(t[size_t(i)]);
        ASSERT_EQ(play(p, be_samples(half), s), 1);
      }
    };

    // A connection streams in real time while playback runs at c.ptr.
    kivAudioShutdown(audio->mix, seq);
    kivAudioStopThread(audio);
    hold((c.ptr + KIV_AUDIO_RING_SAMPLES - 20 * 2 * KIV_AUDIO_SLOT_SAMPLES) % KIV_AUDIO_RING_SAMPLES);
    for (int g = 0; g < 20; ++g) {
      if (g > 0) seq->lastMix = ms_ago(10);
      packets(g, !(c.lost && g == 19), seq);
      send(2);
    }
    ASSERT_NE(seq->which, -1);
    ASSERT_EQ(audio->mix->ptr, c.ptr);
    // Playback stops and starts again within a group's time.
    kivAudioStopThread(audio);
    hold(KIV_AUDIO_PTR_START);
    seq->lastMix = ms_ago(10);
    packets(20, true, seq);
    std::vector<int16_t> restarted(audio->mix->ring, audio->mix->ring + KIV_AUDIO_RING_SAMPLES);
    const int which = seq->which;

    // The same group on a fresh connection of a fresh audio record.
    KivAudio* was = audio;
    audio = kivAudioNew();
    KivAudioSeq* fresh = kivAudioSeqNew();
    hold(KIV_AUDIO_PTR_START);
    if (c.lost) packets(19, false, fresh);
    packets(20, true, fresh);
    std::vector<int16_t> first(audio->mix->ring, audio->mix->ring + KIV_AUDIO_RING_SAMPLES);
    const int freshWhich = fresh->which;
    kivAudioSeqDelete(fresh);
    kivAudioDelete(audio);
    audio = was;

    EXPECT_EQ(which, freshWhich);
    int differ = 0, at = -1;
    for (int i = 0; i < KIV_AUDIO_RING_SAMPLES; ++i)
      if (restarted[size_t(i)] != first[size_t(i)] && differ++ == 0) at = i;
    EXPECT_EQ(differ, 0) << "samples differ from a fresh connection's, the first at " << at;
  }
}

// A stream that ends after playback stopped and started again adds no
// fade-out at its old write position: the sound it would end was dropped,
// and the place now lies ahead of the new play point.
TEST_F(MixRules, AStreamEndingAfterARestartAddsNoFadeOut) {
  hold(40000);
  ASSERT_EQ(dc(0, 240, 12000), 1);
  ASSERT_NE(seq->which, -1);
  kivAudioStopThread(audio);
  hold(KIV_AUDIO_PTR_START);
  kivAudioShutdown(audio->mix, seq);
  int loud = 0;
  for (int16_t v : audio->mix->ring) loud += v != 0;
  EXPECT_EQ(loud, 0);
  EXPECT_EQ(seq->which, -1);
}
}  // namespace
