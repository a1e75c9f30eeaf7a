// MPEG audio decoder: streams made at test time by lame, twolame and ffmpeg
// (and, for Layer I, by a writer of random frames) decoded by our decoder and
// by libmpg123 in float, held to the ISO/IEC 11172-4 limited-accuracy test;
// the header search; hostile frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "codecs/media_gen.h"
#include "codecs/mpa/mpa_internal.h"
#include "codecs/mpa_ref.h"
#include "codecs/mpa_writer.h"

namespace {

using zel::test::l3_stream;
using zel::test::L3Plan;
using zel::test::layer1_stream;
using zel::test::resampled;
using zel::test::source_wav;
using zel::test::media_dir;
using zel::test::run_cmd;

struct EncodedCase {
  const char* name;
  const char* tool;
  const char* package;
  int rate;          // source rate given to the encoder
  const char* args;  // {in} and {out} are replaced
};

std::string fill(std::string s, const std::string& in, const std::string& out) {
  for (auto [key, val] : {std::pair{"{in}", in}, std::pair{"{out}", out}}) {
    for (size_t p; (p = s.find(key)) != std::string::npos;) s.replace(p, std::strlen(key), val);
  }
  return s;
}

// ref_path: the stream libmpg123 decodes as the reference, when not the same.
void expect_accurate(const std::string& name, const std::string& path, int min_frames = 20,
                     const std::string& ref_path = "") {
  const auto data = zel::test::read_file(path);
  ASSERT_GT(data.size(), 100u) << name << ": no stream";
  const auto ref = zel::test::mpg123_decode_file(ref_path.empty() ? path : ref_path);
  const auto ours = zel::test::mpa_decode_all(data);
  EXPECT_EQ(ours.failures, 0) << name;
  EXPECT_EQ(ours.skipped, 0) << name;
  EXPECT_GE(ours.frames, min_frames) << name;
  EXPECT_EQ(ours.rate, ref.rate) << name;
  EXPECT_EQ(ours.channels, ref.channels) << name;
  ASSERT_EQ(ours.samples.size(), ref.samples.size()) << name;
  const auto acc = zel::test::compare(ours.samples, ref.samples);
  double level = 0;
  for (float v : ref.samples) level += double{v} * v;
  level = std::sqrt(level / std::max<size_t>(ref.samples.size(), 1));
  std::printf("%-18s RMS %.3g (limited %.3g, full %.3g) max %.3g (limited %.3g), signal RMS %.3g\n", name.c_str(),
              acc.rms, zel::test::kLimitedRms, zel::test::kFullRms, acc.max, zel::test::kLimitedMax, level);
  EXPECT_GT(level, 1e-3) << name << ": silent";
  ::testing::Test::RecordProperty(name + "_rms", std::to_string(acc.rms));
  EXPECT_LT(acc.rms, zel::test::kLimitedRms) << name;
  EXPECT_LT(acc.max, zel::test::kLimitedMax) << name;
}

const EncodedCase kEncoded[] = {
    // Layer III: joint stereo (middle/side), VBR, CRC, the three MPEG-1
    // rates, LSF and MPEG 2.5 rates, mono, free format.
    {"l3_joint_128", "lame", "lame", 44100, "lame --quiet -t -b 128 {in} {out}"},
    {"l3_vbr", "lame", "lame", 44100, "lame --quiet -t -V 2 {in} {out}"},
    {"l3_crc", "lame", "lame", 44100, "lame --quiet -t -p -b 160 {in} {out}"},
    {"l3_stereo_48k", "lame", "lame", 48000, "lame --quiet -t -m s -b 320 {in} {out}"},
    {"l3_mono_32k", "lame", "lame", 32000, "lame --quiet -t -m m -b 64 {in} {out}"},
    {"l3_lsf_22k", "lame", "lame", 22050, "lame --quiet -t -b 64 {in} {out}"},
    {"l3_lsf_16k", "lame", "lame", 16000, "lame --quiet -t -b 32 {in} {out}"},
    {"l3_lsf_24k_crc", "lame", "lame", 24000, "lame --quiet -t -p -b 48 {in} {out}"},
    {"l3_mpeg25_8k", "lame", "lame", 8000, "lame --quiet -t -b 16 {in} {out}"},
    {"l3_mpeg25_11k", "lame", "lame", 11025, "lame --quiet -t -m m -b 24 {in} {out}"},
    {"l3_mpeg25_12k", "lame", "lame", 12000, "lame --quiet -t -b 24 {in} {out}"},
    {"l3_free_format", "lame", "lame", 44100, "lame --quiet -t --freeformat -b 400 {in} {out}"},
    // Layer II: joint stereo, CRC, mono, dual channel, every allocation table.
    {"l2_joint_128", "twolame", "twolame", 44100, "twolame --quiet -b 128 -m j {in} {out}"},
    {"l2_crc_192", "twolame", "twolame", 44100, "twolame --quiet -b 192 -p {in} {out}"},
    {"l2_mono_64", "twolame", "twolame", 44100, "twolame --quiet -b 64 -m m {in} {out}"},
    {"l2_dual_256", "twolame", "twolame", 44100, "twolame --quiet -b 256 -m d {in} {out}"},
    {"l2_lsf_24k_crc", "twolame", "twolame", 24000, "twolame --quiet -b 96 -p -m j {in} {out}"},
    {"l2_ff_lsf_16k", "ffmpeg", "ffmpeg", 16000, "ffmpeg -v error -y -i {in} -ac 1 -c:a mp2 -b:a 32k -f mp2 {out}"},
    {"l2_ff_32k_low", "ffmpeg", "ffmpeg", 32000, "ffmpeg -v error -y -i {in} -c:a mp2 -b:a 64k -f mp2 {out}"},
    {"l2_ff_48k_384", "ffmpeg", "ffmpeg", 48000, "ffmpeg -v error -y -i {in} -c:a mp2 -b:a 384k -f mp2 {out}"},
};

class MpaEncoded : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(MpaEncoded, MatchesReferenceWithinLimitedAccuracy) {
  const EncodedCase& c = GetParam();
  ZEL_REQUIRE_TOOL(c.tool, "(see scripts/packages.d/mpa.txt)");
  const std::string in = c.rate == 44100 ? source_wav() : resampled(c.rate);
  const std::string out = media_dir() + "/" + c.name + (std::strncmp(c.name, "l3", 2) == 0 ? ".mp3" : ".mp2");
  ASSERT_TRUE(run_cmd(fill(c.args, in, out))) << c.name;
  expect_accurate(c.name, out, 10);
}

INSTANTIATE_TEST_SUITE_P(Streams, MpaEncoded, ::testing::ValuesIn(kEncoded),
                         [](const auto& info) { return std::string(info.param.name); });

// Layer II in free format: a 48 kHz stream at 192 kbit/s (576-byte frames,
// no padding) with every bitrate index rewritten to 0.
TEST(MpaLayer2, FreeFormatFoundByDistanceAndDecoded) {
  ZEL_REQUIRE_TOOL("twolame", "twolame");
  const std::string cbr = media_dir() + "/l2_48k_192.mp2";
  ASSERT_TRUE(run_cmd("twolame --quiet -b 192 " + resampled(48000) + " " + cbr));
  auto data = zel::test::read_file(cbr);
  ASSERT_EQ(data.size() % 576, 0u);
  for (size_t p = 0; p < data.size(); p += 576) {
    ASSERT_EQ(data[p], 0xFF);
    data[p + 2] &= 0x0F;
  }
  const std::string free = media_dir() + "/l2_free.mp2";
  FILE* f = std::fopen(free.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  MpaFrameInfo fi{};
  ASSERT_EQ(mpa_get_next_frame_info(&fi, data.data(), static_cast<int>(data.size())), 0);
  EXPECT_EQ(fi.frame_bytes, 576);
  EXPECT_EQ(fi.bitrate, 0);
  expect_accurate("l2_free_format", free);
}

void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Layer II in free format written by twolame, whose allocation table is
// that of the highest rates whatever the frame length: B at 44.1 and 32 kHz
// (the 27-subband table A reads none of their frames), A at 48 kHz, at 384
// and at 64 kbit/s alike. libmpg123 reads a free-format frame with table A
// at every sampling rate, so at 44.1 and 32 kHz its reference is the same
// frames under the header of 384 kbit/s (table B), each followed by zeros up
// to that rate's length (ancillary data, which decoders skip).
TEST(MpaLayer2, FreeFormatTwolame) {
  ZEL_REQUIRE_TOOL("twolame", "twolame");
  const struct {
    int rate;
    int kbps;
    bool indexed;  // reference written under bitrate index 14
  } cases[] = {{44100, 384, true}, {44100, 64, true}, {32000, 64, true}, {48000, 384, false}, {48000, 64, false}};
  for (const auto& c : cases) {
    const std::string name = "l2_free_" + std::to_string(c.rate / 1000) + "k_" + std::to_string(c.kbps);
    const std::string in = c.rate == 44100 ? source_wav() : resampled(c.rate);
    const std::string free = media_dir() + "/" + name + ".mp2";
    ASSERT_TRUE(run_cmd("twolame --quiet --freeformat -b " + std::to_string(c.kbps) + " " + in + " " + free));
    const auto data = zel::test::read_file(free);
    std::vector<uint8_t> ref;
    int frames = 0;
    for (size_t p = 0; p < data.size(); ++frames) {
      MpaFrameInfo fi{};
      const int r = mpa_get_next_frame_info(&fi, data.data() + p, static_cast<int>(data.size() - p));
      ASSERT_GE(r, 0) << name << " at " << p;
      ASSERT_EQ(fi.header_offset, 0) << name << " at " << p;
      ASSERT_EQ(fi.bitrate, 0) << name << ": not free format";
      const size_t n = static_cast<size_t>(fi.frame_bytes);
      ASSERT_LE(n, data.size() - p) << name;
      const size_t at = ref.size();
      ref.insert(ref.end(), data.begin() + static_cast<ptrdiff_t>(p), data.begin() + static_cast<ptrdiff_t>(p + n));
      if (c.indexed) {
        const size_t padded = (data[p + 2] >> 1) & 1;
        const size_t length = 144 * 384000 / static_cast<size_t>(c.rate) + padded;
        ASSERT_LE(n, length) << name;
        ref.resize(at + length, 0);
        ref[at + 2] = static_cast<uint8_t>((ref[at + 2] & 0x0F) | 14 << 4);
      }
      p += n;
    }
    ASSERT_GE(frames, 20) << name;
    const std::string ref_path = media_dir() + "/" + name + "_ref.mp2";
    write_file(ref_path, ref);
    expect_accurate(name, free, 20, ref_path);
  }
}

// Layer III in free format whose main data holds the four bytes of a header,
// as an encoder's output does in about one stream of a hundred: written
// frames (44.1 kHz stereo, 1,044 bytes and 1,045 when padded, each with its
// main data) with every bitrate index rewritten to 0, and headers planted in
// the unused ends of the first frame (nearer than half a frame and beyond),
// of frames in the middle (one too near the next header for a 2 KB window to
// show the header after it) and of the last frame. The planted bytes change
// nothing: the decode equals the decode without them, given the rest of the
// stream each time or, as the player gives it, about 2 KB.
TEST(MpaLayer3, FreeFormatHeaderInFrameData) {
  constexpr int kFrames = 12;
  std::mt19937 rng(91);
  std::vector<uint8_t> clean;
  std::vector<size_t> starts;
  for (int f = 0; f < kFrames; ++f) {
    zel::test::L3Frame fr;
    fr.h.mode = 0;
    for (auto& gr : fr.gr) {
      for (auto& g : gr) {
        g.global_gain = 150 + static_cast<int>(rng() % 16);
        zel::test::fill_lines(g, rng, 0, 100, 0.5);
      }
    }
    auto bytes = zel::test::write_layer3_frame(fr);
    ASSERT_EQ(bytes.size(), 1044u);
    bytes[2] &= 0x0F;
    if (f % 3 == 2) {
      bytes[2] |= 2;
      bytes.push_back(0);
    }
    starts.push_back(clean.size());
    clean.insert(clean.end(), bytes.begin(), bytes.end());
  }
  const std::string path = media_dir() + "/l3_free_written.mp3";
  write_file(path, clean);
  const auto ref = zel::test::mpg123_decode_file(path);
  const auto expected = zel::test::mpa_decode_all(clean);
  ASSERT_EQ(expected.frames, kFrames);
  ASSERT_EQ(expected.samples.size(), ref.samples.size());
  const auto acc = zel::test::compare(expected.samples, ref.samples);
  EXPECT_LT(acc.rms, zel::test::kLimitedRms);
  EXPECT_LT(acc.max, zel::test::kLimitedMax);

  const std::pair<int, int> plants[] = {{0, 400}, {0, 900}, {4, 600}, {5, 1000}, {6, 1030}, {kFrames - 1, 700}};
  auto planted = clean;
  for (const auto& [f, off] : plants) {
    const auto at = planted.begin() + static_cast<ptrdiff_t>(starts[f] + off);
    ASSERT_TRUE(std::all_of(at - 16, at + 4, [](uint8_t b) { return b == 0; })) << "frame " << f << " uses byte " << off;
    const uint8_t fake[4] = {0xFF, static_cast<uint8_t>(f % 2 ? 0xFA : 0xFB), 0x02, 0x00};
    std::copy(fake, fake + 4, at);
  }
  for (const int window : {0, 2024}) {
    const auto ours = zel::test::mpa_decode_all(planted, 0, window);
    EXPECT_EQ(ours.failures, 0) << window;
    EXPECT_EQ(ours.skipped, 0) << window;
    EXPECT_EQ(ours.frames, kFrames) << window;
    EXPECT_TRUE(ours.samples == expected.samples) << window;
  }
}

TEST(MpaLayer1, RandomFramesMatchReference) {
  const struct {
    const char* name;
    int mode;
    bool crc;
  } cases[] = {{"l1_stereo", 0, false}, {"l1_joint_crc", 1, true}, {"l1_mono", 3, false}, {"l1_dual", 2, true}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const std::string path = media_dir() + "/" + c.name + ".mp1";
    write_file(path, layer1_stream(40, c.mode, c.crc, seed++));
    expect_accurate(c.name, path);
  }
}

TEST(MpaLayer1, CrcMismatchRefusedUntilChecksOff) {
  auto data = layer1_stream(2, 1, true, 7);
  data[6 + 3] ^= 0x10;  // an allocation bit of the first frame
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);
  int16_t pcm[2304];
  const int n = static_cast<int>(data.size());
  EXPECT_EQ(mpa_decode_frame(pcm, d, data.data(), n, 0), MPA_ERR_CRC);
  mpa_set_crc(d, 0);
  EXPECT_EQ(mpa_decode_frame(pcm, d, data.data(), n, 0), 384);
  mpa_free(d);
}

TEST(MpaLayer3, WrittenStreamsMatchReference) {
  const L3Plan plans[] = {
      // Intensity stereo, with and without middle/side, in every block kind,
      // with illegal positions for MPEG-1 (the reference takes 7 as the only
      // illegal position, so the lower sampling frequencies' streams use
      // legal ones; see the next test).
      {"is_long", true, 1, {1, 3}, "L", 15, false},
      {"is_short", true, 1, {1, 3}, "LASSTLASST", 15, false},
      {"is_mixed", true, 1, {1, 3}, "AMMTAMST", 15, false},
      {"is_lsf_long", false, 1, {1, 3}, "L", 0, false},
      {"is_lsf_short", false, 1, {1, 3}, "LASST", 0, false},
      // Mixed blocks without intensity: stereo and middle/side.
      {"mixed_stereo", true, 0, {0}, "AMMMTLAMST", 0, false},
      {"mixed_ms", true, 1, {2}, "AMMMTLAMST", 0, false},
      {"mixed_lsf", false, 0, {0}, "AMMMTLAMST", 0, false},
  };
  uint32_t seed = 11;
  for (const auto& p : plans) {
    const std::string path = media_dir() + "/" + p.name + ".mp3";
    write_file(path, l3_stream(p, p.mpeg1 ? 30 : 40, seed++));
    expect_accurate(p.name, path);
  }
}

// Intensity stereo as the standard decodes it, where the reference decoder
// reads otherwise: the illegal positions of the lower sampling frequencies
// (2^slen - 1 for any slen), the band above the last transmitted one when the
// band below carries sound in the right channel (it is not intensity-coded
// either), and the intensity bands of mixed blocks at the lower sampling
// frequencies (six long bands). Our decode of each stream must match the
// reference's decode of its twin, which says the same without intensity.
TEST(MpaLayer3, IntensityAsTheStandardDecodesIt) {
  const L3Plan plans[] = {
      {"is_std_long", true, 1, {1}, "L", 30, true},
      {"is_std_short", true, 1, {1}, "LASSTLASST", 30, true},
      {"is_std_mixed", true, 1, {1}, "AMMTAMST", 30, true},
      {"is_std_lsf_long", false, 1, {1}, "L", 30, true},
      {"is_std_lsf_short", false, 1, {1}, "LASST", 30, true},
      {"is_std_lsf_mixed", false, 1, {1}, "AMMT", 30, true},
  };
  uint32_t seed = 31;
  for (const auto& p : plans) {
    std::vector<uint8_t> twin;
    const auto stream = l3_stream(p, p.mpeg1 ? 30 : 40, seed++, &twin);
    const std::string path = media_dir() + "/" + p.name + "_twin.mp3";
    write_file(path, twin);
    const auto ref = zel::test::mpg123_decode_file(path);
    const auto ours = zel::test::mpa_decode_all(stream);
    EXPECT_EQ(ours.failures, 0) << p.name;
    ASSERT_EQ(ours.samples.size(), ref.samples.size()) << p.name;
    const auto acc = zel::test::compare(ours.samples, ref.samples);
    std::printf("%-18s RMS %.3g max %.3g against the twin\n", p.name, acc.rms, acc.max);
    EXPECT_LT(acc.rms, zel::test::kLimitedRms) << p.name;
    EXPECT_LT(acc.max, zel::test::kLimitedMax) << p.name;
  }
}

// Mixed granules with preflag set and, in each, a line at the largest escape
// value (8206): decoded as libmpg123 and ffmpeg decode them. The
// pre-emphasis reaches none of their entries, and a gain off by one quarter
// step in any short entry is tens of 16-bit steps. The largest escape and
// the value below it differ by 4/3 / 8206 of the line, three steps at its
// level here, so the bound is one step (the written streams decode within
// 0.6 of a step of the reference).
TEST(MpaLayer3, MixedPreflagAndLargestEscapeMatchReferences) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const auto stream = zel::test::l3_mixed_preflag_stream(10, 77);
  const std::string path = media_dir() + "/mixed_preflag_escape.mp3";
  write_file(path, stream);
  const auto ours = zel::test::mpa_decode_all(stream);
  EXPECT_EQ(ours.failures, 0);
  EXPECT_EQ(ours.frames, 10);
  const std::string raw = path + ".f32";
  ASSERT_TRUE(run_cmd("ffmpeg -v error -y -i " + path + " -f f32le -c:a pcm_f32le " + raw));
  const auto bytes = zel::test::read_file(raw);
  std::vector<float> ff(bytes.size() / sizeof(float));
  std::memcpy(ff.data(), bytes.data(), ff.size() * sizeof(float));
  const std::pair<const char*, std::vector<float>> refs[] = {
      {"libmpg123", zel::test::mpg123_decode_file(path).samples}, {"ffmpeg", ff}};
  for (const auto& [name, ref] : refs) {
    ASSERT_EQ(ours.samples.size(), ref.size()) << name;
    float peak = 0;
    for (float v : ref) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.4f) << name << ": the escape lines are too quiet to show one step";
    EXPECT_LT(peak, 1.0f) << name << ": clipped";
    const auto acc = zel::test::compare(ours.samples, ref);
    std::printf("%-10s RMS %.3g max %.3g (peak %.3f)\n", name, acc.rms, acc.max, peak);
    EXPECT_LT(acc.max, 1.0 / 32768) << name;
    EXPECT_LT(acc.rms, zel::test::kLimitedRms) << name;
  }
}

// The vectorised synthesis kernels compute exactly what the plain ones do,
// over ordinary, full-scale, clamped and reduced-rate inputs and silent
// subbands, for every number of time slots at once.
TEST(MpaSynthesis, VectorKernelsMatchPlain) {
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);  // builds the tables
  mpa_free(d);
  zel::mpa::SynthKernels plain{};
  ASSERT_TRUE(zel::mpa::synth_kernels(&plain, 0));
  int tested = 0;
  for (int level = 1; level <= 2; ++level) {
    zel::mpa::SynthKernels simd{};
    if (!zel::mpa::synth_kernels(&simd, level)) continue;
    ++tested;
    std::mt19937 rng(5);
    std::vector<int32_t> va(2048), vb(2048);
    for (int it = 0; it < 1000; ++it) {
      int32_t x[8][40];
      for (auto& row : x) {
        for (int32_t& s : row) {
          switch (it % 4) {
            case 0: s = static_cast<int32_t>(rng() % 20001) - 10000; break;
            case 1: s = static_cast<int32_t>(rng() % (1u << 30)) - (1 << 29); break;
            case 2: s = rng() % 2 ? zel::mpa::kSampleLimit : -zel::mpa::kSampleLimit; break;
            default: s = static_cast<int32_t>(rng()); break;  // beyond the clamp
          }
        }
      }
      // All subbands, the lower half or quarter (reduced rates), or some.
      const uint32_t live = it % 5 == 0 ? (1u << (32 >> (1 + it % 2))) - 1 : it % 5 == 1 ? rng() : ~0u;
      const int n = 1 + it % 8, stride = it % 3 ? 40 : 32;
      std::fill(va.begin(), va.end(), 0);
      std::fill(vb.begin(), vb.end(), 0);
      plain.matrix(&x[0][0], stride, n, live, va.data());
      simd.matrix(&x[0][0], stride, n, live, vb.data());
      ASSERT_EQ(va, vb) << level << " " << it;
    }
    for (int it = 0; it < 500; ++it) {
      for (int32_t& v : va) v = static_cast<int32_t>(rng()) >> (it % 2 ? 1 : 8);
      int32_t oa[32], ob[32];
      plain.window(va.data(), oa);
      simd.window(va.data(), ob);
      ASSERT_TRUE(std::equal(oa, oa + 32, ob)) << level << " " << it;
    }
  }
  if (!tested) GTEST_SKIP() << "no vector kernels on this processor";
}

// The long-block transform against the same transform in double precision
// (windowed 36-point inverse MDCT, overlap-add, frequency inversion) for
// each block type, and the vectorised kernel against the plain one bit for
// bit, also over full-scale and out-of-range lines; the same for the alias
// reduction.
TEST(MpaHybrid, LongTransformKernels) {
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);  // builds the tables
  mpa_free(d);
  zel::mpa::HybridKernels plain{}, simd{};
  ASSERT_TRUE(zel::mpa::hybrid_kernels(&plain, false));
  const bool have_simd = zel::mpa::hybrid_kernels(&simd, true);
  auto window = [](int bt, int i) {
    const double normal = std::sin(M_PI / 36 * (i + 0.5));
    if (bt == 1) return i < 18 ? normal : i < 24 ? 1.0 : i < 30 ? std::sin(M_PI / 12 * (i - 18 + 0.5)) : 0.0;
    if (bt == 3) return i < 6 ? 0.0 : i < 12 ? std::sin(M_PI / 12 * (i - 6 + 0.5)) : i < 18 ? 1.0 : normal;
    return normal;
  };
  const double unit = 1 << zel::mpa::kFrac;
  std::mt19937 rng(7);
  double worst = 0;
  for (int it = 0; it < 600; ++it) {
    const int bt = (it % 3) == 0 ? 0 : (it % 3) == 1 ? 1 : 3;
    std::vector<int32_t> spec(144), ova(18 * 32), ovb, outa(18 * 32), outb(18 * 32);
    const int kind = it % 4;
    for (int32_t& v : spec) {
      if (kind == 0) v = static_cast<int32_t>(rng() % 2000001) - 1000000;               // quiet
      else if (kind == 1) v = static_cast<int32_t>(rng() % (1u << 26)) - (1 << 25);     // +-0.25
      else if (kind == 2) v = rng() % 2 ? zel::mpa::kSampleLimit : -zel::mpa::kSampleLimit;
      else v = static_cast<int32_t>(rng() % (1u << 30)) - (1 << 29);                     // +-4.0
    }
    for (int32_t& v : ova) v = static_cast<int32_t>(rng() % (1u << 27)) - (1 << 26);
    ovb = ova;
    const std::vector<int32_t> ov0 = ova;
    plain.imdct_long8(spec.data(), ova.data(), outa.data(), bt);
    if (have_simd) {
      simd.imdct_long8(spec.data(), ovb.data(), outb.data(), bt);
      ASSERT_EQ(ova, ovb) << it;
      ASSERT_EQ(outa, outb) << it;
    }
    if (kind > 1) continue;  // the exact values leave +-4.0
    for (int sb = 0; sb < 8; ++sb) {
      for (int i = 0; i < 36; ++i) {
        double z = 0;
        for (int k = 0; k < 18; ++k) z += spec[18 * sb + k] * std::cos(M_PI / 72 * (2 * i + 19) * (2 * k + 1));
        z *= window(bt, i);
        if (i < 18) {
          double want = ov0[32 * i + sb] + z;
          if (sb & i & 1) want = -want;
          worst = std::max(worst, std::abs(outa[32 * i + sb] - want) / unit);
        } else {
          worst = std::max(worst, std::abs(ova[32 * (i - 18) + sb] - z) / unit);
        }
      }
    }
  }
  std::printf("long transform: largest error %.3g (2^%.1f)\n", worst, std::log2(worst));
  EXPECT_LT(worst, std::ldexp(1.0, -19));
  if (!have_simd) GTEST_SKIP() << "no vector kernels on this processor";
  // Alias reduction, vectorised against plain, up to the full-scale limits.
  for (int it = 0; it < 200; ++it) {
    std::vector<int32_t> a(576);
    for (int32_t& v : a)
      v = it % 2 ? static_cast<int32_t>(rng() % (2u * zel::mpa::kSampleLimit + 1)) - zel::mpa::kSampleLimit
                 : (rng() % 2 ? zel::mpa::kSampleLimit : -zel::mpa::kSampleLimit);
    std::vector<int32_t> b = a;
    const int boundaries = it % 32;
    plain.alias(a.data(), boundaries);
    simd.alias(b.data(), boundaries);
    ASSERT_EQ(a, b) << it;
  }
}

// A 4-byte header: version code bits, layer bits, bitrate and sampling
// indices, padding, mode.
std::vector<uint8_t> header(int id, int layer, int br, int sf, int pad, int mode = 0, bool crc = false) {
  return {0xFF, static_cast<uint8_t>(0xE0 | (id << 3) | (layer << 1) | (crc ? 0 : 1)),
          static_cast<uint8_t>((br << 4) | (sf << 2) | (pad << 1)), static_cast<uint8_t>(mode << 6)};
}

std::vector<uint8_t> frame_of(const std::vector<uint8_t>& h, int bytes) {
  std::vector<uint8_t> f = h;
  f.resize(static_cast<size_t>(bytes), 0);
  return f;
}

TEST(MpaHeader, SearchResults) {
  MpaHeader h{};
  const uint8_t three[3] = {0xFF, 0xFB, 0x90};
  EXPECT_EQ(mpa_get_header(&h, three, 3), MPA_ERR_NOSYNC);
  const uint8_t none[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(mpa_get_header(&h, none, 8), MPA_ERR_NOSYNC);
  EXPECT_EQ(mpa_get_header(nullptr, none, 8), MPA_ERR_NULL);
  // Invalid fields are passed over: bitrate 15, sampling 3, reserved layer
  // and version, emphasis 2.
  for (auto bad : {header(3, 1, 15, 0, 0), header(3, 1, 9, 3, 0), header(3, 0, 9, 0, 0), header(1, 1, 9, 0, 0)}) {
    auto data = frame_of(bad, 600);
    EXPECT_EQ(mpa_get_header(&h, data.data(), 600), MPA_ERR_NOSYNC);
  }
  auto emph = header(3, 1, 9, 0, 0);
  emph[3] |= 2;
  EXPECT_EQ(mpa_get_header(&h, frame_of(emph, 600).data(), 600), MPA_ERR_NOSYNC);

  // MPEG-1 Layer III 128 kbit/s 44.1 kHz: 417 bytes; confirmed by the next
  // header even when its protection bit differs.
  auto two = frame_of(header(3, 1, 9, 0, 0), 417);
  auto second = header(3, 1, 9, 0, 0, 0, true);
  two.insert(two.end(), second.begin(), second.end());
  two.resize(900, 0);
  EXPECT_EQ(mpa_get_header(&h, two.data(), 900), 0);
  EXPECT_EQ(h.frame_bits, 417 * 8);
  // Behind junk, a header whose successor lies beyond the data is found,
  // unconfirmed.
  std::vector<uint8_t> junk = {0, 1, 2};
  auto lone = frame_of(header(3, 1, 9, 0, 0), 100);
  junk.insert(junk.end(), lone.begin(), lone.end());
  MpaFrameInfo fi{};
  EXPECT_EQ(mpa_get_next_frame_info(&fi, junk.data(), static_cast<int>(junk.size())), 1);
  EXPECT_EQ(fi.header_offset, 3);
  EXPECT_EQ(fi.layer, 3);
  EXPECT_EQ(fi.version, 1);
  EXPECT_EQ(fi.sampling_rate, 44100);
  EXPECT_EQ(fi.samples, 1152);
  // MPEG-1 Layer I, 32 kHz, 448 kbit/s, padding: 169 slots of 4 bytes.
  auto l1 = frame_of(header(3, 3, 14, 2, 1), 677);
  EXPECT_EQ(mpa_get_header(&h, l1.data(), 677), 1);
  EXPECT_EQ(h.frame_bits, 5408);
}

TEST(MpaHeader, FreeFormatDistanceLimit) {
  MpaHeader h{};
  for (int len : {1000, 1728, 1729}) {
    auto data = frame_of(header(3, 2, 0, 1, 0), len);
    auto next = frame_of(header(3, 2, 0, 1, 0), 600);
    data.insert(data.end(), next.begin(), next.end());
    const int r = mpa_get_header(&h, data.data(), static_cast<int>(data.size()));
    if (len <= 1728) {
      EXPECT_EQ(r, 0) << len;
      EXPECT_EQ(h.frame_bits, len * 8) << len;
    } else {
      EXPECT_NE(r, 0) << len;  // too long to be found by distance
    }
  }
}

// A free-format stream whose frame length changes (another stream joined on):
// the nearest header is taken although none follows it at the same length
// again, and the frame after the change is found by distance although the
// previous frame's length says otherwise.
TEST(MpaHeader, FreeFormatLengthChange) {
  std::vector<uint8_t> data;
  for (int len : {500, 800, 800, 800}) {
    const auto f = frame_of(header(3, 1, 0, 0, 0), len);
    data.insert(data.end(), f.begin(), f.end());
  }
  const int n = static_cast<int>(data.size());
  MpaHeader h{};
  ASSERT_EQ(mpa_get_header(&h, data.data(), n), 0);
  EXPECT_EQ(h.frame_bits, 500 * 8);
  ASSERT_EQ(mpa_get_header(&h, data.data() + 500, n - 500), 0);
  EXPECT_EQ(h.frame_bits, 800 * 8);
}

TEST(MpaDecoder, NullAndShortInputs) {
  int16_t pcm[2304];
  const uint8_t data[16] = {};
  EXPECT_EQ(mpa_init(nullptr), MPA_ERR_NULL);
  EXPECT_EQ(mpa_decode_frame(pcm, nullptr, data, 16, 0), MPA_ERR_NULL);
  MpaFrameInfo fi{};
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);
  EXPECT_EQ(mpa_get_curr_frame_info(&fi, d), -1);
  auto h = header(3, 1, 9, 0, 0);
  h.resize(12, 0);
  EXPECT_EQ(mpa_decode_frame(pcm, d, h.data(), 12, 0), MPA_ERR_SHORT);
  EXPECT_EQ(mpa_set_quality(d, 3), 3);
  EXPECT_EQ(mpa_set_quality(d, 7), 3);
  mpa_free(d);
}

// The longest legal frame, MPEG 2.5 Layer II at 8 kHz and 160 kbit/s with
// padding (2,881 bytes), is copied whole; garbage in it is refused cleanly.
TEST(MpaHostile, LongestFramesAndGarbageBodies) {
  std::mt19937 rng(3);
  const struct {
    std::vector<uint8_t> h;
    int bytes;
  } frames[] = {{header(0, 2, 14, 2, 1), 2881},        // MPEG 2.5 Layer II 8 kHz
                {header(0, 1, 14, 2, 1), 1441},        // MPEG 2.5 Layer III 8 kHz
                {header(3, 2, 14, 2, 1, 0, true), 1729},  // MPEG-1 Layer II 32 kHz 384
                {header(2, 3, 14, 2, 1, 3), 772}};     // MPEG-2 Layer I 16 kHz 256
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);
  int16_t pcm[2304];
  for (const auto& f : frames) {
    for (int round = 0; round < 20; ++round) {
      std::vector<uint8_t> data = f.h;
      for (int i = 4; i < f.bytes; ++i) data.push_back(static_cast<uint8_t>(rng()));
      data.insert(data.end(), f.h.begin(), f.h.end());
      const int n = static_cast<int>(data.size());
      const int r = round % 2 ? mpa_decode_last_frame(pcm, d, data.data(), n, 0)
                              : mpa_decode_frame(pcm, d, data.data(), n, 0);
      EXPECT_TRUE(r == f.bytes || (r < 0 && r >= MPA_ERR_RESERVOIR)) << r;
      // Cut short anywhere: never a read past the data.
      const int cut = 13 + static_cast<int>(rng() % (f.bytes - 13));
      std::vector<uint8_t> part(data.begin(), data.begin() + cut);
      mpa_decode_frame(pcm, d, part.data(), cut, 0);
      mpa_decode_last_frame(pcm, d, part.data(), cut, 0);
    }
  }
  mpa_free(d);
}

// An MPEG-1 Layer II mono frame above 192 kbit/s per channel is refused.
TEST(MpaHostile, Layer2RateAboveTablesRefused) {
  auto data = frame_of(header(3, 2, 11, 0, 0, 3), 731);  // 224 kbit/s mono
  auto next = header(3, 2, 11, 0, 0, 3);
  data.insert(data.end(), next.begin(), next.end());
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);
  int16_t pcm[2304];
  EXPECT_EQ(mpa_decode_frame(pcm, d, data.data(), static_cast<int>(data.size()), 0), MPA_ERR_DATA);
  mpa_free(d);
}

TEST(MpaQuality, ReducedRatesGiveFewerSamples) {
  ZEL_REQUIRE_TOOL("lame", "lame");
  const std::string out = media_dir() + "/q.mp3";
  ASSERT_TRUE(run_cmd("lame --quiet -t -b 128 " + source_wav() + " " + out));
  const auto data = zel::test::read_file(out);
  const auto full = zel::test::mpa_decode_all(data, 0);
  const auto half = zel::test::mpa_decode_all(data, 1);
  const auto quarter = zel::test::mpa_decode_all(data, 2);
  ASSERT_GT(full.frames, 0);
  EXPECT_EQ(half.samples.size() * 2, full.samples.size());
  EXPECT_EQ(quarter.samples.size() * 4, full.samples.size());
}

// A stream cut after a frame's header and side information: the frame is
// reported as reaching past the data, and decodes as the last frame.
TEST(MpaLayer3, ReservoirAndTruncatedFrames) {
  ZEL_REQUIRE_TOOL("lame", "lame");
  const std::string out = media_dir() + "/r.mp3";
  ASSERT_TRUE(run_cmd("lame --quiet -t -b 96 " + source_wav() + " " + out));
  const auto data = zel::test::read_file(out);
  MpaDecoder* d = nullptr;
  ASSERT_EQ(mpa_init(&d), 0);
  int16_t pcm[2304];
  MpaFrameInfo fi{};
  // Start at the 10th frame without history: its reservoir is missing (-9),
  // the next frame finds it.
  int pos = 0, skipped = 0, decoded = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(mpa_get_next_frame_info(&fi, data.data() + pos, static_cast<int>(data.size()) - pos), 0);
    pos += fi.header_offset + fi.frame_bytes;
  }
  for (int i = 0; i < 6; ++i) {
    const int n = static_cast<int>(data.size()) - pos;
    const int r = mpa_decode_frame(pcm, d, data.data() + pos, n, 0);
    ASSERT_EQ(mpa_get_curr_frame_info(&fi, d), 0);
    if (r == MPA_ERR_RESERVOIR) ++skipped;
    else if (r > 0) ++decoded;
    else ADD_FAILURE() << r;
    pos += fi.header_offset + fi.frame_bytes;
  }
  EXPECT_GE(decoded, 4);
  // Cut the next frame in the middle of its main data.
  ASSERT_EQ(mpa_get_next_frame_info(&fi, data.data() + pos, static_cast<int>(data.size()) - pos), 0);
  const int cut = fi.header_offset + fi.frame_bytes / 2;
  EXPECT_EQ(mpa_decode_frame(pcm, d, data.data() + pos, cut, pos), MPA_ERR_TRUNCATED);
  EXPECT_EQ(mpa_decode_last_frame(pcm, d, data.data() + pos, cut, pos), fi.header_offset + fi.frame_bytes);
  mpa_free(d);
  (void)skipped;
}

}  // namespace
