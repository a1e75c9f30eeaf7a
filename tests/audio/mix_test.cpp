// Playback packets, group state, concealment, resampling and downmix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "audio/audio_fixture.h"
#include "audio/downmix.h"

using namespace zeltest;

TEST(AudioHeader, DecodesFields) {
  uint8_t h[12] = {0xB1};
  const uint16_t w[4] = {0x2340, 0x00EF, 0x20F0, 0x1001};
  std::memcpy(h + 4, w, 8);
  const zel::AudioHeader d = zel::audio_header_decode(h);
  EXPECT_EQ(d.seqn, 2);
  EXPECT_EQ(d.ratecode, 13);
  EXPECT_EQ(kivAudioRate(d.ratecode), 22050);
  EXPECT_EQ(d.ioff, 0);
  EXPECT_EQ(d.slen, 240);
  EXPECT_EQ(d.mix, 2);
  EXPECT_EQ(d.plen, 240);
  EXPECT_EQ(d.nchan, 2);
  EXPECT_EQ(d.encoding, 0);
  EXPECT_EQ(d.ileave, 2);
}

TEST(AudioHeader, RatesAndRefusals) {
  const int rates[][2] = {{0, 48000}, {1, 44000}, {10, 8000}, {11, 4000}, {12, 11025},
                          {13, 22050}, {14, 44100}, {15, 0},   {40, 0},    {63, 0}};
  for (auto& r : rates) EXPECT_EQ(kivAudioRate(r[0]), r[1]) << r[0];
  AudioPacket p;
  EXPECT_EQ(kivAudioPacketBytes(audio_header(p).data()), 960);
  p.encoding = 1;
  EXPECT_EQ(kivAudioPacketBytes(audio_header(p).data()), 480);
  p.encoding = 2;
  EXPECT_EQ(kivAudioPacketBytes(audio_header(p).data()), -1);
  p.encoding = 0;
  p.ratecode = 15;
  EXPECT_EQ(kivAudioPacketBytes(audio_header(p).data()), -1);
}

TEST(AudioDownmix, IndexRule) {
  const int cases[][3] = {{0, 1, 0},  {1, 1, 1},   {5, 1, 1},  {0, 2, 2},   {1, 6, 2},  {5, 6, 5},
                          {15, 16, 16}, {14, 16, 14}, {0, 16, 2}, {9, 8, 8},   {3, 2, 2},  {7, 9, 7}};
  for (auto& c : cases) EXPECT_EQ(zel::downmix_index(c[0], c[1]), c[2]) << "mix " << c[0] << " nchan " << c[1];
}

TEST(AudioDownmix, HandlersFoldAndClamp) {
  struct Case {
    int index, nchan;
    std::vector<int16_t> in;
    int16_t left, right;
  };
  const Case cases[] = {
      {0, 1, {1000}, 1000, 0},
      {1, 1, {1000}, 1000, 1000},
      {2, 4, {1, 2, 3, 4}, 1, 2},
      {5, 6, {1, 2, 4, 8, 16, 32}, 1 + 4 + 16, 2 + 8 + 16},
      {3, 3, {30000, -30000, 30000}, 32767, 0},
      {4, 4, {-30000, -30000, -30000, -30000}, -32767, -32767},
      {9, 9, {0, 0, 0, 0, 0, 0, 0, 0, 100}, 100, 100},
      {16, 16, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 30000},
       int16_t(1 + 4 + 16 + 32 + 64 + 256 + 1024 + 4096 + 8192 + 16384), 32767},
  };
  for (const Case& c : cases) {
    int16_t out[4] = {-1, -1, -1, -1};
    zel::downmix_handler(c.index)(out, c.in.data(), 1, c.nchan, 1);
    EXPECT_EQ(out[0], c.left) << "index " << c.index;
    EXPECT_EQ(out[1], c.right) << "index " << c.index;
    EXPECT_EQ(out[2], -1) << "wrote past one frame";
  }
  // The stride spreads frames over the interleave.
  int16_t out[8] = {};
  const int16_t in[2] = {7, 9};
  zel::downmix_handler(1)(out, in, 2, 1, 2);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[4], 9);
  EXPECT_EQ(out[2], 0);
}

TEST_F(AudioFixture, GroupAt48kHzLandsInRingUnchanged) {
  AudioPacket p;  // 240 stereo frames, 48 kHz, ileave 1
  auto s = tone(48000, 1000, 240, 2, 8000);
  s[0] = -32768;  // a received frame never keeps the missing marker
  ASSERT_EQ(play(p, be_samples(s)), 1);
  // First group after a reset: one group length plus 5 ms ahead of the
  // playback point (1,440 here, no pass yet).
  const int at = 1440 + 480 + 480;
  auto r = ring(at, 240);
  EXPECT_EQ(r[0], -32767);
  for (int i = 2; i < 480; ++i) ASSERT_EQ(r[size_t(i)], s[size_t(i)]) << i;
  EXPECT_EQ(seq->which, at + 480);
  // The next group goes right after it.
  p.seqn = 1;
  ASSERT_EQ(play(p, be_samples(tone(48000, 1000, 240, 2, 8000, 240))), 1);
  EXPECT_EQ(seq->which, at + 960);
}

TEST_F(AudioFixture, LostPacketOfInterleavedGroupIsInterpolated) {
  AudioPacket p;
  p.ileave = 2;
  p.plen = 120;
  p.nchan = 1;
  // Even frames 0, 200, 400 ... (ioff 0) arrive; odd frames (ioff 1) are lost.
  std::vector<int16_t> even(120);
  for (int i = 0; i < 120; ++i) even[size_t(i)] = int16_t(i * 200);
  ASSERT_EQ(play(p, be_samples(even)), 1);
  p.seqn = 1;
  ASSERT_EQ(play(p, be_samples(even)), 1);  // the next group mixes the first
  const int at = 1440 + 480 + 480;
  auto r = ring(at, 239);
  for (int i = 0; i < 238; ++i) EXPECT_EQ(r[size_t(2 * i)], i * 100) << i;
  // The last frame was missing: carried to the head of the next group.
  EXPECT_EQ(seq->carried, 1);
}

TEST_F(AudioFixture, InconsistentPacketsResetTheGroup) {
  AudioPacket p;
  p.ileave = 2;
  p.plen = 120;
  ASSERT_EQ(play(p, be_samples(tone(48000, 1000, 120, 2, 1000))), 1);
  AudioPacket q = p;
  q.ioff = 1;
  q.slen = 200;  // differs from the open group's
  EXPECT_EQ(play(q, be_samples(tone(48000, 1000, 100, 2, 1000))), 0);
  EXPECT_EQ(seq->group, -1);
  EXPECT_EQ(seq->buf, nullptr);
  // slen 3 with ileave 2 cannot grow a buffer.
  AudioPacket r;
  r.slen = 3;
  r.ileave = 2;
  r.plen = 2;
  EXPECT_EQ(play(r, be_samples(tone(48000, 1000, 2, 2, 1000))), 0);
  EXPECT_EQ(seq->buf, nullptr);
}

TEST_F(AudioFixture, HostilePacketsAreRefusedOrKeptInsideTheBuffer) {
  struct Case {
    AudioPacket p;
    int expect;
  };
  std::vector<Case> cases;
  {
    AudioPacket p;
    p.ratecode = 15;
    cases.push_back({p, 0});
    p.ratecode = 63;
    cases.push_back({p, 0});
  }
  {
    AudioPacket p;
    p.encoding = 5;
    cases.push_back({p, 0});
  }
  {
    AudioPacket p;
    p.ioff = 3;
    p.ileave = 2;
    cases.push_back({p, 0});
  }
  {
    // 2,048 µ-law samples into a group of 8 frames: only the group is written.
    AudioPacket p;
    p.encoding = 1;
    p.nchan = 1;
    p.plen = 2048;
    p.slen = 8;
    p.seqn = 3;
    cases.push_back({p, 1});
  }
  {
    // Interleave 64 with a short group and a late offset.
    AudioPacket p;
    p.ileave = 64;
    p.ioff = 63;
    p.slen = 4095;
    p.plen = 1024;
    p.nchan = 1;
    p.seqn = 4;
    cases.push_back({p, 1});
  }
  for (const Case& c : cases) {
    std::vector<uint8_t> payload(4096, 0x55);
    EXPECT_EQ(play(c.p, payload), c.expect) << "ratecode " << c.p.ratecode << " encoding " << c.p.encoding;
  }
}

TEST_F(AudioFixture, PacketsAfterTheGroupWasMixedAreIgnored) {
  // A group opened with interleave 1 and mixed by a last packet of
  // interleave 64 leaves a long carried tail; a further packet of that
  // group must not write past the buffer (found by the fuzz target).
  AudioPacket p;
  p.slen = 200;
  p.plen = 200;
  p.nchan = 1;
  std::vector<uint8_t> payload(4096, 0x11);
  ASSERT_EQ(play(p, payload), 1);
  AudioPacket q = p;
  q.ileave = 64;
  q.ioff = 63;
  q.plen = 3;
  play(q, payload);
  q.ileave = 1;
  q.ioff = 0;
  q.plen = 200;
  EXPECT_EQ(play(q, payload), 0);
}

TEST_F(AudioFixture, SeqnFifteenIsIgnoredUntilTheNumberChanges) {
  AudioPacket p;
  p.seqn = 15;
  EXPECT_EQ(play(p, be_samples(tone(48000, 1000, 240, 2, 1000))), 0);
  p.seqn = 0;
  EXPECT_EQ(play(p, be_samples(tone(48000, 1000, 240, 2, 1000))), 1);
}

TEST_F(AudioFixture, UlawIsExpandedAndNotSwapped) {
  EXPECT_EQ(zel::ulaw_expand(0xFF), 0);
  EXPECT_EQ(zel::ulaw_expand(0x80), 32124);
  EXPECT_EQ(zel::ulaw_expand(0x00), -32124);
  AudioPacket p;
  p.encoding = 1;
  p.nchan = 1;
  std::vector<uint8_t> u(240, 0x80);
  ASSERT_EQ(play(p, u), 1);
  auto r = ring(2400, 240);
  EXPECT_EQ(r[2], 32124);
  EXPECT_EQ(r[3], 32124);
}

// Tones at the stream rates come out of the ring at 48 kHz with their pitch
// and level kept, without gaps between groups.
TEST_F(AudioFixture, ResamplesToneToFortyEightKilohertz) {
  const int codes[] = {13, 12, 14, 10, 4};  // 22,050 / 11,025 / 44,100 / 8,000 / 32,000 Hz
  for (int code : codes) {
    SCOPED_TRACE(code);
    kivAudioShutdown(audio->mix, seq);
    std::memset(audio->mix->ring, 0, sizeof audio->mix->ring);
    const int rate = kivAudioRate(code);
    const int slen = rate / 200;  // 5 ms groups
    AudioPacket p;
    p.ratecode = code;
    p.slen = p.plen = slen;
    p.nchan = 1;
    p.mix = 1;
    for (int g = 0; g < 40; ++g) {
      p.seqn = g & 15;
      // Playback keeps pace: a pass "to come" keeps the estimated playback
      // point at the play pointer however slowly this loop runs.
      kivTimeFuture(1000, &audio->mix->lastPass);
      audio->mix->ptr = (1440 + 480 * g) % KIV_AUDIO_RING_SAMPLES;
      play(p, be_samples(tone(rate, 1000, slen, 1, 10000, g * slen)));
    }
    // Skip the fade-in and the resampler's start; 80 ms in the middle.
    const int start = 1440 + 480 + 480 + 960 * 10;
    auto r = ring(start, 48000 * 80 / 1000);
    EXPECT_NEAR(tone_frequency(r, 0, 48000), 1000.0, 5.0);
    EXPECT_NEAR(tone_frequency(r, 1, 48000), 1000.0, 5.0);
    int peak = 0;
    for (int16_t v : r) peak = std::max(peak, std::abs(int(v)));
    EXPECT_GT(peak, 9000);
    EXPECT_LT(peak, 11000);
    // No gap: no run of 2 ms without a sample above a tenth of the level.
    int quiet = 0, longest = 0;
    for (size_t i = 0; i < r.size(); i += 2) {
      quiet = std::abs(r[i]) < 1000 ? quiet + 1 : 0;
      longest = std::max(longest, quiet);
    }
    EXPECT_LT(longest, 96);
  }
}

TEST_F(AudioFixture, TwoConnectionsAddAndClamp) {
  KivAudioSeq* other = kivAudioSeqNew();
  AudioPacket p;
  std::vector<int16_t> loud(480, 30000), quiet(480, -30000);
  ASSERT_EQ(play(p, be_samples(loud)), 1);
  ASSERT_EQ(play(p, be_samples(loud), other), 1);
  auto r = ring(2400 + 2, 100);
  for (int16_t v : r) ASSERT_EQ(v, 32767);
  kivAudioShutdown(audio->mix, seq);
  kivAudioShutdown(audio->mix, other);
  std::memset(audio->mix->ring, 0, sizeof audio->mix->ring);
  ASSERT_EQ(play(p, be_samples(quiet)), 1);
  ASSERT_EQ(play(p, be_samples(quiet), other), 1);
  r = ring(2400 + 2, 100);
  for (int16_t v : r) ASSERT_EQ(v, -32767);
  kivAudioSeqDelete(other);
}
