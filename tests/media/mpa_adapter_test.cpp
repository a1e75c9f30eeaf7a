// The MPEG audio adapter driven through do_enc_stream, with the packets it
// hands to the audio part caught by a test sink: packet headers per stream
// format, the decoded sound against the decoder run directly, a stream
// joined in the middle of a frame, garbage between frames, hostile data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "codecs/media_gen.h"
#include "codecs/mpa_ref.h"
#include "media/audio_stream_fixture.h"
#include "media/vp_mpa.h"

namespace {

using zel::test::media_dir;
using zel::test::run_cmd;

using zeltest::AudioCapture;
using Packet = zeltest::AudioPacket;

// 0.6 s of pink noise (of a fixed seed: the same streams every run) beside a
// sine, encoded by `cmd` ({in} and {out} replaced).
std::vector<uint8_t> encode(const std::string& name, std::string cmd) {
  const std::string wav = media_dir() + "/" + name + ".wav";
  const std::string out = media_dir() + "/" + name + ".bin";
  EXPECT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i anoisesrc=d=0.6:c=pink:a=0.2:r=44100:seed=5 "
                      "-f lavfi -i sine=frequency=500:duration=0.6:sample_rate=44100 -filter_complex amerge=inputs=2 "
                      "-c:a pcm_s16le " + wav));
  for (auto [key, val] : {std::pair<std::string, std::string>{"{in}", wav}, {"{out}", out}})
    for (size_t p; (p = cmd.find(key)) != std::string::npos;) cmd.replace(p, key.size(), val);
  EXPECT_TRUE(run_cmd(cmd)) << cmd;
  return zel::test::read_file(out);
}

class MpaAdapterTest : public zeltest::AudioStreamFixture {
 protected:
  MpaAdapterTest() : AudioStreamFixture(ENC_KIND_MPA, AudioCapture::sink) {}
  void SetUp() override {
    AudioStreamFixture::SetUp();
    clear();
  }
  // The packets once `samples` samples have been played, or after a quiet
  // second.
  static std::vector<Packet> played(size_t samples) { return AudioCapture::played(samples, 1000); }
  static std::vector<int16_t> joined(const std::vector<Packet>& ps) { return AudioCapture::joined(ps); }
  static void clear() { AudioCapture::clear(); }
};

TEST_F(MpaAdapterTest, PacketsCarryTheDecodedSoundOfEachFormat) {
  const struct {
    const char* name;
    const char* tool;
    const char* cmd;
    int code, channels;
  } cases[] = {
      {"mp3_44k_stereo", "lame", "lame --quiet -t -b 128 {in} {out}", 14, 2},
      {"mp2_22k_mono", "ffmpeg", "ffmpeg -v error -y -i {in} -ac 1 -ar 22050 -c:a mp2 -b:a 48k -f mp2 {out}", 13, 1},
      {"mp3_8k", "lame", "lame --quiet -t --resample 8 -b 24 {in} {out}", 10, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZEL_REQUIRE_TOOL(c.tool, "(see scripts/packages.d/mpa.txt)");
    clear();
    const std::vector<uint8_t> data = encode(c.name, c.cmd);
    ASSERT_GT(data.size(), 2000u);
    const auto direct = zel::test::mpa_decode_all(data);
    ASSERT_GT(direct.samples.size(), 0u);
    stream(data, 700);
    // The last 2 KB or so wait for more data (at most about 12,000 samples
    // here); everything before is played, exactly as decoded directly.
    const auto ps = played(direct.samples.size());
    finish();
    ASSERT_FALSE(ps.empty());
    zeltest::expect_packet_headers(ps, c.code, c.channels);
    const auto got = joined(ps);
    ASSERT_LE(got.size(), direct.samples.size());
    EXPECT_GE(got.size() + 12000, direct.samples.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), direct.samples.begin()));
  }
}

TEST_F(MpaAdapterTest, JoinsMidFrameAndResumesAfterGarbage) {
  ZEL_REQUIRE_TOOL("twolame", "twolame");
  const auto data = encode("mid", "twolame --quiet -b 128 {in} {out}");
  ASSERT_GT(data.size(), 8000u);
  // Start 100 bytes into the first frame; 300 bytes of garbage replace the
  // middle of the 6th frame.
  std::vector<uint8_t> s(data.begin() + 100, data.end());
  std::mt19937 rng(9);
  const size_t frame = 418;  // 128 kbit/s at 44.1 kHz, without padding: 417 or 418
  for (size_t i = 0; i < 300; ++i) s[5 * frame + 50 + i] = uint8_t(rng());
  stream(s, 1000);
  const auto ps = played(size_t(1) << 30);
  finish();
  ASSERT_FALSE(ps.empty());
  const size_t total = joined(ps).size();
  // The first partial frame is passed over, the broken one lost; the rest
  // plays.
  const size_t frames = data.size() / frame;
  EXPECT_GE(total, (frames - 10) * 1152 * 2);
}

TEST_F(MpaAdapterTest, GarbageOnlyPlaysNothing) {
  std::mt19937 rng(4);
  std::vector<uint8_t> junk(20000);
  for (auto& b : junk) b = uint8_t(rng());
  for (size_t i = 0; i < junk.size(); i += 97) junk[i] = 0xFF;  // plenty of false syncs
  stream(junk, 1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  finish();
  std::lock_guard<std::mutex> g(AudioCapture::mutex());
  EXPECT_TRUE(AudioCapture::packets().empty());
}

}  // namespace
