// The AAC adapter and its kit: ADTS header checks, the run format fixed by
// the first frame (decimation, frame duration, frames per packet), whole
// streams made by ffmpeg's AAC encoder played through do_enc_stream and
// compared with ffmpeg's own decode, band replication (libavcodec's output
// at twice the header's rate, low-passed and halved), and hostile streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "codecs/media_gen.h"
#include "media/aackit.h"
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

// A kit set up for LC at `index` with `config`, freed with the test.
struct Kit {
  mp4ad_FrameData* fd = nullptr;
  mp4ad_TfDecoder* dec = nullptr;
  Kit(int index, int config) {
    const int object = MP4AD_OBJECT_LC;
    EXPECT_EQ(mp4ad_FrameDataCreate(&fd), MP4AD_OK);
    EXPECT_EQ(mp4ad_FrameDataInitCommon(fd, 1, 0, nullptr, &object, &index, &config, nullptr), MP4AD_OK);
    EXPECT_EQ(mp4ad_DecTfInit(&dec, fd), MP4AD_OK);
  }
  ~Kit() {
    mp4ad_DecTfFree(dec);
    mp4ad_FrameDataFree(fd);
  }
};

double db(double ratio) { return 20 * std::log10(ratio); }

// With band replication libavcodec gives twice the header's rate; the kit
// gives the header's rate. Blocks of a tone at that doubled rate go
// through the kit's giving step: a tone above the core's Nyquist frequency
// must not come back folded into the band (at least 60 dB down), one below
// it comes out as it went in, delayed by the low-pass, continuous across
// block edges whatever their sizes. Both channels carry the tone (the
// second at half the level and a quarter turn on).
TEST(AacKit, DoubledRateOutputIsLowPassedBeforeHalving) {
  const int core = 22050, index = 7;
  const double rate = 2.0 * core;
  const struct {
    double tone;  // in units of the core rate
    bool passes;
    AVSampleFormat format;
    std::vector<int> sizes;  // block sizes in turn, at the doubled rate
  } cases[] = {
      {0.02, true, AV_SAMPLE_FMT_FLTP, {2048}},
      {0.25, true, AV_SAMPLE_FMT_FLTP, {2048}},
      {0.44, true, AV_SAMPLE_FMT_FLTP, {2048}},
      {0.30, true, AV_SAMPLE_FMT_FLTP, {2048, 1023, 1, 1025, 2047}},
      {0.30, true, AV_SAMPLE_FMT_S16P, {2048}},
      {0.505, false, AV_SAMPLE_FMT_FLTP, {2048}},
      {0.56, false, AV_SAMPLE_FMT_FLTP, {2048}},
      {0.75, false, AV_SAMPLE_FMT_FLTP, {2048}},
      {0.98, false, AV_SAMPLE_FMT_FLTP, {2048, 1023, 1025}},
      {0.75, false, AV_SAMPLE_FMT_S16P, {2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tone << " of the core rate, "
                                    << (c.format == AV_SAMPLE_FMT_FLTP ? "float" : "16-bit") << ", "
                                    << c.sizes.size() << " block sizes");
    Kit kit(index, 2);
    const double w = 2 * M_PI * c.tone * core / rate;  // per input sample
    const double amp[2] = {0.5, 0.25}, turn[2] = {0.3, 0.3 + M_PI / 2};
    std::vector<int32_t> got[2];
    size_t at = 0;  // input samples so far
    for (size_t b = 0; at < 40000; ++b) {
      const int n = c.sizes[b % c.sizes.size()];
      AVFrame* f = av_frame_alloc();
      ASSERT_NE(f, nullptr);
      f->format = c.format;
      f->sample_rate = int(rate);
      f->nb_samples = n;
      av_channel_layout_default(&f->ch_layout, 2);
      ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
      for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < n; ++i) {
          const double v = amp[ch] * std::sin(w * double(at + size_t(i)) + turn[ch]);
          if (c.format == AV_SAMPLE_FMT_FLTP)
            reinterpret_cast<float*>(f->extended_data[ch])[i] = float(v);
          else
            reinterpret_cast<int16_t*>(f->extended_data[ch])[i] = int16_t(std::lrint(v * 32768));
        }
      mp4ad_Output out{};
      const int e = zel::aac_kit_give(&out, kit.fd, kit.dec, f);
      av_frame_free(&f);
      ASSERT_EQ(e, MP4AD_OK) << mp4ad_err_text(e);
      ASSERT_EQ(out.channels, 2u);
      for (int ch = 0; ch < 2; ++ch) got[ch].insert(got[ch].end(), out.channel[ch], out.channel[ch] + out.samples);
      at += size_t(n);
    }
    // One sample out for every second one in.
    EXPECT_EQ(got[0].size(), (at + 1) / 2);
    // After a first stretch in which the low-pass fills up: the level, and
    // for a tone that passes, how far the output is from the tone delayed
    // by whole output samples (the delay that fits best, up to 64).
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(ch);
      const double in_rms = amp[ch] * 32768 / std::sqrt(2.0);
      const size_t from = 1024, count = got[ch].size() - from;
      double sq = 0;
      for (size_t m = from; m < got[ch].size(); ++m) sq += double(got[ch][m]) * got[ch][m];
      auto err = [&](int d, size_t to) {
        double e = 0;
        for (size_t m = from; m < to; ++m) {
          const double want = amp[ch] * 32768 * std::sin(w * 2.0 * (double(m) - d) + turn[ch]);
          e += (got[ch][m] - want) * (got[ch][m] - want);
        }
        return e;
      };
      int delay = 0;
      for (int d = 1; d <= 64 && c.passes; ++d)
        if (err(d, from + 2048) < err(delay, from + 2048)) delay = d;
      const double level = db(std::sqrt(sq / double(count)) / in_rms);
      if (c.passes) {
        EXPECT_NEAR(level, 0.0, 0.05);
        // The same waveform, only later: no clicks at block edges.
        EXPECT_LT(db(std::sqrt(err(delay, got[ch].size()) / double(count)) / in_rms), -55.0);
      } else {
        EXPECT_LT(level, -60.0);
      }
    }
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

// ------------------------------------------------- spectral band replication

// No encoder at hand writes band replication, so it is added to an LC
// stream: each raw data block gets a fill element with band-replication
// data for its single channel element (before its end element). The data
// ask for a band from QMF subband 16 to 48 (of 64, at twice the core rate:
// 5.5 to 16.5 kHz over a 22.05 kHz core) in 1-subband steps, two envelopes
// of one flat `level` (3 dB steps) and a negligible noise floor. The
// decoder fills the band with copies of the core's spectrum, shifted up;
// a core tone comes back as lines both below and above the core's Nyquist
// frequency.
struct Bits {
  std::vector<bool> b;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back((v >> i) & 1);
  }
};

std::vector<uint8_t> with_band_replication(const std::vector<uint8_t>& lc, int level) {
  Bits sbr;
  sbr.put(1, 1);                                         // a header follows
  sbr.put(1, 1);                                         // 3 dB steps
  sbr.put(7, 4), sbr.put(15, 4), sbr.put(0, 3);          // start, stop (3 x start), crossover
  sbr.put(0, 2), sbr.put(1, 1), sbr.put(0, 1);           // reserved; extra header 1, not 2
  sbr.put(0, 2), sbr.put(0, 1), sbr.put(0, 2);           // linear bands of 1 subband, 1 noise band
  sbr.put(0, 1);                                         // no extra data
  sbr.put(0, 2), sbr.put(1, 2), sbr.put(0, 1);           // fixed grid, 2 envelopes, low frequency resolution
  sbr.put(0, 4);                                         // coded along frequency
  sbr.put(0, 2);                                         // inverse filtering off
  for (int e = 0; e < 2; ++e) sbr.put(uint32_t(level), 6), sbr.put(0, 15);  // 16 bands, all alike
  for (int e = 0; e < 2; ++e) sbr.put(30, 5);                              // noise floors
  sbr.put(0, 2);                                         // no sines, no extended data
  const size_t bytes = (4 + sbr.b.size() + 7) / 8;
  std::vector<uint8_t> out;
  for (const auto& [at, len] : frames_of(lc)) {
    Bits blk;
    for (size_t i = at + 7; i < at + len; ++i) blk.put(lc[i], 8);
    // The end element is the last one: its three 1 bits end at the last set bit.
    size_t end = blk.b.size();
    while (end > 0 && !blk.b[end - 1]) --end;
    EXPECT_GE(end, 3u);
    blk.b.resize(end - 3);
    blk.put(6, 3);  // fill element
    if (bytes < 15) {
      blk.put(uint32_t(bytes), 4);
    } else {
      blk.put(15, 4);
      blk.put(uint32_t(bytes - 14), 8);
    }
    blk.put(13, 4);  // band-replication data
    blk.b.insert(blk.b.end(), sbr.b.begin(), sbr.b.end());
    blk.put(0, int(bytes * 8 - 4 - sbr.b.size()));
    blk.put(7, 3);  // end element
    while (blk.b.size() % 8) blk.b.push_back(false);
    const size_t length = 7 + blk.b.size() / 8;
    std::vector<uint8_t> f(lc.begin() + long(at), lc.begin() + long(at) + 7);
    f[3] = uint8_t((f[3] & 0xFC) | length >> 11);
    f[4] = uint8_t(length >> 3);
    f[5] = uint8_t((f[5] & 0x1F) | (length & 7) << 5);
    for (size_t i = 0; i < blk.b.size(); i += 8) {
      uint8_t v = 0;
      for (size_t j = 0; j < 8; ++j) v = uint8_t(v << 1 | blk.b[i + j]);
      f.push_back(v);
    }
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The level in dB of each frequency bin of n samples of x from `from` on
// (Hann window; a full-scale sine on a bin shows 0 dB). n is a power of 2.
std::vector<double> spectrum_db(const std::vector<double>& x, size_t from, size_t n) {
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) a[i] = x[from + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> t = 1;
      for (size_t k = 0; k < len / 2; ++k, t *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * t;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::vector<double> db(n / 2);
  for (size_t k = 0; k < n / 2; ++k) db[k] = 20 * std::log10(std::abs(a[k]) / (double(n) / 4) + 1e-12);
  return db;
}

// A stream with band replication plays at the rate of its header: what
// libavcodec decodes at twice that rate, low-passed. Below 0.45 of the core
// rate the played spectrum is the decoded one (a line of the high band
// folded down would show where the decoded spectrum has nothing); the core
// tone keeps its level. The mono core plays in two channels: libavcodec
// takes it for parametric stereo, which the data do not carry (both alike).
TEST_F(AacStream, BandReplicationPlaysAtTheCoreRateWithoutItsHighBandFolded) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const int core = 22050;
  const std::string dir = zel::test::media_dir();
  ASSERT_TRUE(zel::test::run_cmd("ffmpeg -v error -y -f lavfi -i sine=frequency=2000:sample_rate=22050:duration=2 "
                                 "-af volume=0.5 -c:a aac -b:a 64k -f adts " + dir + "/core.aac"));
  const auto s = with_band_replication(zel::test::read_file(dir + "/core.aac"), 22);
  ASSERT_GT(s.size(), 10000u);
  {
    std::ofstream f(dir + "/sbr.aac", std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.data()), long(s.size()));
  }
  // ffmpeg's decode (at twice the core rate, as the lengths show): the
  // first channel.
  ASSERT_TRUE(zel::test::run_cmd("ffmpeg -v error -y -i " + dir + "/sbr.aac -ac 2 -f f32le -c:a pcm_f32le " + dir +
                                 "/sbr.raw"));
  const auto raw = zel::test::read_file(dir + "/sbr.raw");
  std::vector<double> full;
  for (size_t i = 0; i + 8 <= raw.size(); i += 8) {
    float v;
    std::memcpy(&v, &raw[i], 4);
    full.push_back(v);
  }
  ASSERT_GT(full.size(), 80000u);
  stream(s, 700);
  const auto ps = AudioCapture::played(full.size() - 2 * 2048);
  finish();
  ASSERT_FALSE(ps.empty());
  zeltest::expect_packet_headers(ps, 13, 2, 1, 1);  // 22,050 Hz
  const auto got = AudioCapture::joined(ps);
  std::vector<double> played;
  size_t unlike = 0;
  for (size_t i = 0; i + 1 < got.size(); i += 2) {
    played.push_back(got[i] / 32768.0);
    unlike += got[i] != got[i + 1];
  }
  EXPECT_EQ(unlike, 0u);
  // One sample for every second one decoded, less a last short packet.
  ASSERT_LE(played.size(), full.size() / 2);
  ASSERT_GE(played.size() + 2048, full.size() / 2);

  // The same second of both, from the middle on: the bins are alike.
  const size_t n = 16384, from = 16384;
  const auto dec = spectrum_db(full, 2 * from, 2 * n);
  const auto out = spectrum_db(played, from, n);
  auto peak = [](const std::vector<double>& p, size_t lo, size_t hi) {
    return *std::max_element(p.begin() + long(lo), p.begin() + long(hi));
  };
  const size_t tone = size_t(2000.0 / core * double(n) + 0.5), nyquist = n / 2, pass = size_t(0.45 * double(n));
  const double high_band = peak(dec, nyquist, n);
  // The stream carries a high band, not far below the tone.
  EXPECT_GT(high_band, peak(dec, tone - 4, tone + 4) - 20);
  EXPECT_NEAR(peak(out, tone - 4, tone + 4), peak(dec, tone - 4, tone + 4), 0.1);
  double worst = -1e9;
  size_t worst_at = 0;
  for (size_t k = 4; k < pass; ++k) {
    const double over = out[k] - std::max(dec[k] + 3.0, high_band - 60);
    if (over > worst) {
      worst = over;
      worst_at = k;
    }
  }
  EXPECT_LE(worst, 0.0) << "at " << double(worst_at) * core / double(n) << " Hz: played " << out[worst_at]
                        << " dB, decoded " << dec[worst_at] << " dB, high band " << high_band << " dB";
}

// ------------------------------------------------------ several raw blocks

// CRC-16 of ADTS check words (x^16 + x^15 + x^2 + 1, from all ones).
uint16_t crc16(const uint8_t* p, size_t n, uint16_t crc = 0xFFFF) {
  for (size_t i = 0; i < n; ++i) {
    crc = uint16_t(crc ^ p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t(crc & 0x8000 ? crc << 1 ^ 0x8005 : crc << 1);
  }
  return crc;
}

// One ADTS frame holding `blocks` (raw data blocks taken from single-block
// frames), under `head` (a 7-byte header of those frames). With `crc` the
// header gives the positions of blocks 1 on (from the start of block 0)
// and a check word, and with several blocks every block is followed by its
// own (the kit does not verify check words; these are made over the header
// with the positions and over each whole block). `positions`, when not
// empty, replaces the positions written.
std::vector<uint8_t> adts_frame(const uint8_t* head, const std::vector<std::vector<uint8_t>>& blocks, bool crc,
                                std::vector<uint16_t> positions = {}) {
  const size_t n = blocks.size();
  const bool block_checks = crc && n > 1;
  if (crc && positions.empty()) {
    size_t at = 0;
    for (size_t i = 0; i + 1 < n; ++i) positions.push_back(uint16_t(at += blocks[i].size() + 2));
  }
  size_t length = 7 + (crc ? 2 * (n - 1) + 2 : 0);
  for (const auto& b : blocks) length += b.size() + (block_checks ? 2 : 0);
  std::vector<uint8_t> f(head, head + 7);
  f[1] = uint8_t((f[1] & 0xFE) | (crc ? 0 : 1));
  f[3] = uint8_t((f[3] & 0xFC) | length >> 11);
  f[4] = uint8_t(length >> 3);
  f[5] = uint8_t((f[5] & 0x1F) | (length & 7) << 5);
  f[6] = uint8_t((f[6] & 0xFC) | (n - 1));
  if (crc) {
    for (uint16_t p : positions) f.insert(f.end(), {uint8_t(p >> 8), uint8_t(p)});
    const uint16_t c = crc16(f.data(), f.size());
    f.insert(f.end(), {uint8_t(c >> 8), uint8_t(c)});
  }
  for (const auto& b : blocks) {
    f.insert(f.end(), b.begin(), b.end());
    if (block_checks) {
      const uint16_t c = crc16(b.data(), b.size());
      f.insert(f.end(), {uint8_t(c >> 8), uint8_t(c)});
    }
  }
  EXPECT_EQ(f.size(), length);
  return f;
}

// The raw data blocks of a stream of single-block frames without check words.
std::vector<std::vector<uint8_t>> blocks_of(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> b;
  for (const auto& [at, len] : frames_of(s)) b.emplace_back(s.begin() + long(at) + 7, s.begin() + long(at + len));
  return b;
}

// The stream's blocks joined under one header per frame, `pattern` giving
// the blocks of each frame in turn (the last frame takes what is left).
std::vector<uint8_t> join_blocks(const std::vector<uint8_t>& s, const std::vector<int>& pattern, bool crc) {
  const auto blocks = blocks_of(s);
  std::vector<uint8_t> out;
  for (size_t i = 0, k = 0; i < blocks.size(); ++k) {
    const size_t n = std::min(size_t(pattern[k % pattern.size()]), blocks.size() - i);
    const std::vector<std::vector<uint8_t>> group(blocks.begin() + long(i), blocks.begin() + long(i + n));
    const auto f = adts_frame(s.data(), group, crc);
    out.insert(out.end(), f.begin(), f.end());
    i += n;
  }
  return out;
}

TEST(AacKit, BlockPlaces) {
  const std::vector<uint8_t> head = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC};
  const std::vector<std::vector<uint8_t>> three = {std::vector<uint8_t>(20, 1), std::vector<uint8_t>(30, 2),
                                                   std::vector<uint8_t>(10, 3)};
  const struct {
    const char* name;
    std::vector<uint8_t> frame;
    int placed;
    std::vector<uint32_t> start, end;
  } cases[] = {
      {"one block", adts_frame(head.data(), {three[0]}, false), 1, {7}, {27}},
      {"one block, checked", adts_frame(head.data(), {three[0]}, true), 1, {9}, {29}},
      {"several blocks follow one another", adts_frame(head.data(), three, false), 0, {}, {}},
      // Header 7 + 4 positions + 2 check: block 0 at 13; each block and its check word.
      {"three blocks, checked", adts_frame(head.data(), three, true), 3, {13, 35, 67}, {33, 65, 77}},
      // Block 1 placed past the frame's end, block 2 back inside block 0:
      // both are left empty, block 0 ends where block 1 was said to start.
      {"positions outside", adts_frame(head.data(), three, true, {60, 500}), 3, {13, 0, 0}, {71, 0, 0}},
      {"positions backwards", adts_frame(head.data(), three, true, {22, 10}), 3, {13, 0, 0}, {33, 0, 0}},
      {"a block of no bytes", adts_frame(head.data(), three, true, {22, 24}), 3, {13, 0, 37}, {33, 0, 77}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t start[MP4AD_MAX_BLOCKS], end[MP4AD_MAX_BLOCKS];
    ASSERT_EQ(mp4ad_get_adts_blocks(c.frame.data(), uint32_t(c.frame.size()), start, end), c.placed);
    for (int i = 0; i < c.placed; ++i) {
      EXPECT_EQ(start[i], c.start[size_t(i)]) << i;
      EXPECT_EQ(end[i], c.end[size_t(i)]) << i;
    }
  }
}

// Without block positions the kit finds where each block ends by decoding
// it: every call leaves the pointer at the next block's first byte, and the
// blocks decode as they do one frame each.
TEST(AacKit, BlocksThatFollowOneAnother) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Encoded e = encode("kit_blocks", 44100, 2, 0.3);
  const auto blocks = blocks_of(e.data);
  ASSERT_GE(blocks.size(), 8u);
  struct Kit {
    mp4ad_FrameData* fd = nullptr;
    mp4ad_TfDecoder* dec = nullptr;
    Kit() {
      const int object = MP4AD_OBJECT_LC, index = 4, config = 2;
      EXPECT_EQ(mp4ad_FrameDataCreate(&fd), MP4AD_OK);
      EXPECT_EQ(mp4ad_FrameDataInitCommon(fd, 1, 0, nullptr, &object, &index, &config, nullptr), MP4AD_OK);
      EXPECT_EQ(mp4ad_DecTfInit(&dec, fd), MP4AD_OK);
    }
    ~Kit() {
      mp4ad_DecTfFree(dec);
      mp4ad_FrameDataFree(fd);
    }
    // Decodes one block at *p of len bytes; the first channel's samples.
    std::vector<int32_t> block(const uint8_t** p, uint32_t len, int* err, uint32_t* bits) {
      mp4ad_Output out{};
      *err = mp4ad_DecTfFrame(&out, p, len, fd, dec);
      *bits = out.bits;
      return *err ? std::vector<int32_t>{} : std::vector<int32_t>(out.channel[0], out.channel[0] + out.samples);
    }
  } single, joined;
  int err = 0;
  uint32_t bits = 0;
  // Frames of 3, 1 and 4 blocks; a block that is not there after the last.
  size_t next = 0;
  for (size_t n : {3, 1, 4}) {
    std::vector<uint8_t> rest;
    for (size_t i = next; i < next + n; ++i) rest.insert(rest.end(), blocks[i].begin(), blocks[i].end());
    const uint8_t* p = rest.data();
    for (size_t i = next; i < next + n; ++i) {
      SCOPED_TRACE(i);
      const uint8_t* q = blocks[i].data();
      const auto want = single.block(&q, uint32_t(blocks[i].size()), &err, &bits);
      ASSERT_EQ(err, MP4AD_OK);
      const uint8_t* at = p;
      const auto got = joined.block(&p, uint32_t(rest.data() + rest.size() - p), &err, &bits);
      ASSERT_EQ(err, MP4AD_OK);
      EXPECT_EQ(bits, 8 * blocks[i].size());
      EXPECT_EQ(p, at + blocks[i].size());
      EXPECT_EQ(got, want);
    }
    joined.block(&p, 0, &err, &bits);
    EXPECT_EQ(err, MP4AD_ERR_SHORT);
    next += n;
  }
}

TEST_F(AacStream, FramesOfSeveralBlocksPlayAsSingleBlockFrames) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Encoded e = encode("blocks", 44100, 2, 0.8);
  const struct {
    const char* name;
    std::vector<int> pattern;
    bool crc;
  } cases[] = {
      {"2 and 4 blocks", {2, 4}, false},
      {"4, 1, 2 and 3 blocks with check words", {4, 1, 2, 3}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioCapture::clear();
    const auto s = join_blocks(e.data, c.pattern, c.crc);
    ASSERT_LT(frames_of(s).size(), frames_of(e.data).size() / 2);
    stream(s, 1100);
    const auto ps = AudioCapture::played(e.reference.size());
    finish();
    ASSERT_FALSE(ps.empty());
    zeltest::expect_packet_headers(ps, 14, 2, 1, 1);
    const auto got = AudioCapture::joined(ps);
    ASSERT_LE(got.size(), e.reference.size());
    EXPECT_GE(got.size() + 2 * 2048, e.reference.size());
    EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), got.size(), e.reference.data()));
  }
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
