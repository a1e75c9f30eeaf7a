// The AAC adapter and its kit: ADTS header checks, the run format fixed by
// the first frame (decimation, frame duration, frames per packet), whole
// streams made by ffmpeg's AAC encoder played through do_enc_stream and
// compared with ffmpeg's own decode, and hostile streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/media_gen.h"
#include "media/audio_stream_fixture.h"
#include "media/vp_aac.h"

namespace {

using zeltest::AudioCapture;
using zeltest::AudioPacket;

TEST(AacKit, AdtsHeaders) {
  // 44.1 kHz LC stereo, 300 bytes, one block, without and with a check word.
  auto header = [](int index, int length, bool crc, int blocks = 1) {
    std::vector<uint8_t> h(16, 0);
    h[0] = 0xFF;
    h[1] = uint8_t(0xF0 | (crc ? 0 : 1));
    h[2] = uint8_t(1 << 6 | index << 2 | 0);
    h[3] = uint8_t(2 << 6 | (length >> 11));
    h[4] = uint8_t(length >> 3);
    h[5] = uint8_t((length & 7) << 5 | 0x1F);
    h[6] = uint8_t(0xFC | (blocks - 1));
    return h;
  };
  const struct {
    std::vector<uint8_t> data;
    size_t len;
    int err, rate, bits, blocks;
  } cases[] = {
      {header(4, 300, false), 16, MP4AD_OK, 44100, 56, 1},
      {header(3, 300, true), 16, MP4AD_OK, 48000, 72, 1},
      {header(0, 300, true, 3), 16, MP4AD_OK, 96000, 56 + 32 + 16, 3},
      {header(13, 300, false), 16, MP4AD_ERR_RATE_INDEX, 0, 0, 0},
      {header(15, 300, false), 16, MP4AD_ERR_RATE_INDEX, 0, 0, 0},
      {header(4, 6, false), 16, MP4AD_ERR_FRAME_LENGTH, 0, 0, 0},
      {header(4, 8, true), 16, MP4AD_ERR_FRAME_LENGTH, 0, 0, 0},
      {header(4, 300, false), 6, MP4AD_ERR_SHORT, 0, 0, 0},
      {std::vector<uint8_t>(16, 0xFE), 16, MP4AD_ERR_SYNC, 0, 0, 0},
  };
  for (const auto& c : cases) {
    int object = 0, index = 0, config = 0, length = 0, blocks = 0, bits = 0;
    const int e = mp4ad_get_adts_header(&object, &index, &config, &length, &blocks, &bits, c.data.data(), c.len);
    EXPECT_EQ(e, c.err) << mp4ad_err_text(e);
    if (e) continue;
    EXPECT_EQ(object, MP4AD_OBJECT_LC);
    EXPECT_EQ(mp4a_samplFreqIndex[index], c.rate);
    EXPECT_EQ(config, 2);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(bits, c.bits);
    EXPECT_EQ(blocks, c.blocks);
  }
  // Only LC is set up.
  mp4ad_FrameData* fd = nullptr;
  ASSERT_EQ(mp4ad_FrameDataCreate(&fd), MP4AD_OK);
  const int main_profile = 1, index = 4;
  EXPECT_EQ(mp4ad_FrameDataInitCommon(fd, 1, 0, nullptr, &main_profile, &index, nullptr, nullptr),
            MP4AD_ERR_OBJECT_TYPE);
  mp4ad_FrameDataFree(fd);
}

TEST(AacKit, RunFormatByRate) {
  const struct {
    uint32_t rate, decimation, spf;
    uint64_t frame_ns;
    uint32_t fpp, code;
  } cases[] = {
      {44100, 1, 1024, 23219953, 2, 14}, {96000, 2, 512, 10666664, 4, 0}, {88200, 2, 512, 11609976, 4, 14},
      {64000, 2, 512, 16000000, 4, 4},   {8000, 1, 1024, 128000000, 1, 10}, {48000, 1, 1024, 21333332, 2, 0},
  };
  for (const auto& c : cases) {
    const zel::AacRunFormat f = zel::aac_run_format(c.rate, 1024);
    EXPECT_EQ(f.decimation, c.decimation) << c.rate;
    EXPECT_EQ(f.samples_per_frame, c.spf) << c.rate;
    EXPECT_EQ(f.frame_ns, c.frame_ns) << c.rate;
    EXPECT_EQ(f.frames_per_packet, c.fpp) << c.rate;
    EXPECT_EQ(f.rate_code, c.code) << c.rate;
  }
}

// ------------------------------------------------------------ whole streams

using Encoded = zel::test::EncodedSound;

// `seconds` of noise beside a sine (`gain` times louder) at `rate` Hz with
// `channels` channels, AAC-LC in ADTS.
Encoded encode(const std::string& name, int rate, int channels, double seconds, double gain = 1.0) {
  return zel::test::ffmpeg_noise_and_tone(name + ".aac", rate, channels, seconds, 900, 0.3,
                                          ",volume=" + std::to_string(gain), "-c:a aac -b:a 96k -f adts");
}

class AacStream : public zeltest::AudioStreamFixture {
 protected:
  AacStream() : AudioStreamFixture(ENC_KIND_AAC, AudioCapture::sink) {}
  void SetUp() override {
    AudioStreamFixture::SetUp();
    AudioCapture::clear();
  }
};

// Every `step`-th sample frame of interleaved samples.
std::vector<int16_t> decimate(const std::vector<int16_t>& s, int channels, int step) {
  std::vector<int16_t> out;
  for (size_t i = 0; i + size_t(channels) <= s.size(); i += size_t(channels) * size_t(step))
    out.insert(out.end(), s.begin() + long(i), s.begin() + long(i) + channels);
  return out;
}

TEST_F(AacStream, PlaysWhatTheReferenceDecodes) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const struct {
    const char* name;
    int rate, channels, decimation, code;
    double gain;  // loud enough to need limiting in one case
  } cases[] = {
      {"stereo_44k", 44100, 2, 1, 14, 1.0},
      {"mono_22k", 22050, 1, 1, 13, 1.0},
      {"stereo_96k", 96000, 2, 2, 0, 1.0},
      {"mono_8k_loud", 8000, 1, 1, 10, 8.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioCapture::clear();
    const Encoded e = encode(c.name, c.rate, c.channels, 0.7, c.gain);
    ASSERT_GT(e.data.size(), 1000u);
    const auto ref = decimate(e.reference, c.channels, c.decimation);
    ASSERT_GT(ref.size(), 2048u);
    stream(e.data, 900);
    const auto ps = AudioCapture::played(ref.size());
    finish();
    ASSERT_FALSE(ps.empty());
    // Big-endian samples; the first packet carries sequence number 1.
    zeltest::expect_packet_headers(ps, c.code, c.channels, 1, 1);
    // The frames of the last, incomplete packet wait for more data; the
    // rest plays sample for sample as ffmpeg decodes it.
    const auto got = AudioCapture::joined(ps);
    ASSERT_LE(got.size(), ref.size());
    EXPECT_GE(got.size() + 2 * 2048 * size_t(c.channels), ref.size());
    EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), got.size(), ref.data()));
    if (c.gain > 1) {
      EXPECT_NE(std::find(got.begin(), got.end(), int16_t(32767)), got.end());
    }
  }
}

TEST_F(AacStream, BytesBeforeTheFirstFrame) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Encoded e = encode("lead", 44100, 2, 0.5);
  std::mt19937 rng(5);
  for (size_t lead : {size_t(700), size_t(1500)}) {
    SCOPED_TRACE(lead);
    AudioCapture::clear();
    std::vector<uint8_t> s(lead);
    for (auto& b : s) b = uint8_t(rng() & 0xEF);  // no 0xFF: no false sync
    s.insert(s.end(), e.data.begin(), e.data.end());
    stream(s, 2000);  // the lead in the first block
    const auto got = AudioCapture::joined(AudioCapture::played(e.reference.size()));
    finish();
    if (lead > 1024) {
      // More than 1,024 bytes without a frame: the stream is not played.
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_GT(got.size(), e.reference.size() / 2);
      EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), got.size(), e.reference.data()));
    }
  }
}

// Finds the ADTS frames of a stream (offset, length).
std::vector<std::pair<size_t, size_t>> frames_of(const std::vector<uint8_t>& s) {
  std::vector<std::pair<size_t, size_t>> f;
  for (size_t p = 0; p + 7 <= s.size();) {
    const size_t len = size_t(s[p + 3] & 3) << 11 | size_t(s[p + 4]) << 3 | s[p + 5] >> 5;
    if (s[p] != 0xFF || len < 7) break;
    f.emplace_back(p, len);
    p += len;
  }
  return f;
}

TEST_F(AacStream, BrokenHeadersEndTheRunAndPlaybackResumes) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Encoded e = encode("broken", 44100, 2, 1.0);
  const auto frames = frames_of(e.data);
  ASSERT_GT(frames.size(), 30u);
  // A reserved sampling index in frame 10, a frame length shorter than its
  // header in frame 20.
  std::vector<uint8_t> s = e.data;
  s[frames[10].first + 2] = uint8_t((s[frames[10].first + 2] & 0xC3) | 14 << 2);
  const size_t f20 = frames[20].first;
  s[f20 + 3] &= 0xFC;
  s[f20 + 4] = 0;
  s[f20 + 5] = uint8_t((s[f20 + 5] & 0x1F) | 5 << 5);
  std::vector<std::string> refused;
  std::vector<AudioPacket> ps;
  {
    const zeltest::MediaLog log(zel::test::media_dir() + "/aac_broken.log");
    stream(s, 1200);
    ps = AudioCapture::played(e.reference.size());
    finish();
    refused = log.lines({"vp_aac_run: stream 1: ADTS header refused"});
  }
  const auto got = AudioCapture::joined(ps);
  // Each broken header is named once in the library's log.
  EXPECT_EQ(refused.size(), 2u);
  // The ten frames before the first broken one play exactly (those decoded
  // ahead too); after each broken header a new run finds the frames that
  // follow.
  ASSERT_GE(got.size(), 10u * 2048);
  EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), 10 * 2048, e.reference.data()));
  EXPECT_GT(got.size(), e.reference.size() / 2);
}

TEST_F(AacStream, FewerChannelsLaterAndGarbage) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  // A stereo stream, then a mono one at the same rate (two files joined):
  // the run keeps two channels; the mono frames play in the first as the
  // mono stream decodes alone, and the second, which those frames lack, is
  // silent (not a block left over from the stereo part).
  const Encoded st = encode("st", 44100, 2, 0.4);
  const Encoded mo = encode("mo", 44100, 1, 0.4);
  std::vector<uint8_t> s = st.data;
  s.insert(s.end(), mo.data.begin(), mo.data.end());
  stream(s, 1000);
  const auto ps = AudioCapture::played(st.reference.size() + 2 * mo.reference.size());
  finish();
  ASSERT_FALSE(ps.empty());
  for (const AudioPacket& p : ps) EXPECT_EQ(p.nchan(), 2);
  const auto got = AudioCapture::joined(ps);
  const size_t stereo = st.reference.size();
  ASSERT_GE(got.size(), stereo + 2 * 4 * 1024);
  EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), stereo, st.reference.data()));
  std::vector<int16_t> left, right;
  for (size_t i = stereo; i + 1 < got.size(); i += 2) {
    left.push_back(got[i]);
    right.push_back(got[i + 1]);
  }
  EXPECT_TRUE(zeltest::SameAsDecoded(left.data(), std::min(left.size(), mo.reference.size()), mo.reference.data()));
  const size_t loud = size_t(std::count_if(right.begin(), right.end(), [](int16_t v) { return v != 0; }));
  EXPECT_EQ(loud, 0u) << "of " << right.size() << " right-channel samples after the change";

  // Random bytes with many false sync words: runs end and restart until
  // the stop, which still ends the stream at once (ASan watches the reads).
  AudioCapture::clear();
  std::mt19937 rng(11);
  std::vector<uint8_t> junk(30000);
  for (auto& b : junk) b = uint8_t(rng());
  for (size_t i = 0; i + 1 < junk.size(); i += 61) {
    junk[i] = 0xFF;
    junk[i + 1] = 0xF1;
  }
  stream(junk, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  finish();
}

}  // namespace
