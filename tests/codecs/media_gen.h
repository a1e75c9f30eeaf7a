// Test streams made at test time by the encoders of the codec tests (ffmpeg,
// cjpeg, mpeg2enc) in a private temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zel::test {

// A temporary folder removed at the end of the test program.
inline const std::string& media_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/zel-media-XXXXXX";
    const char* d = mkdtemp(tmpl);
    std::string s = d ? d : "/tmp";
    static std::string keep;
    keep = s;
    std::atexit([] { std::system(("rm -rf '" + keep + "'").c_str()); });
    return s;
  }();
  return dir;
}

// Whether a tool is installed; tests that need it fail naming its package.
inline bool have_tool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command quietly; true when it succeeded.
inline bool run_cmd(const std::string& cmd) {
  const int rc = std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str());
  return rc == 0;
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Sound encoded by ffmpeg with ffmpeg's own decode of it as the reference
// (16-bit samples, interleaved).
struct EncodedSound {
  std::vector<uint8_t> data;
  std::vector<int16_t> reference;
};

// `seconds` of pink noise (amplitude `noise`) beside a sine of `freq` Hz at
// `rate` Hz, merged (then through `filter`, e.g. ",volume=2", may be empty)
// to `channels` channels and encoded with `codec` (ffmpeg's output options)
// into media_dir()/name.
inline EncodedSound ffmpeg_noise_and_tone(const std::string& name, int rate, int channels, double seconds,
                                          int freq, double noise, const std::string& filter,
                                          const std::string& codec) {
  const std::string out = media_dir() + "/" + name;
  const std::string raw = out + ".raw";
  const std::string d = std::to_string(seconds), r = std::to_string(rate);
  EXPECT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i anoisesrc=d=" + d + ":c=pink:a=" + std::to_string(noise) +
                      ":seed=42:r=" + r + " -f lavfi -i sine=frequency=" + std::to_string(freq) +
                      ":duration=" + d + ":sample_rate=" + r + " -filter_complex amerge=inputs=2" + filter +
                      " -ac " + std::to_string(channels) + " " + codec + " " + out));
  EXPECT_TRUE(run_cmd("ffmpeg -v error -y -i " + out + " -f s16le -c:a pcm_s16le " + raw));
  EncodedSound e;
  e.data = read_file(out);
  const auto bytes = read_file(raw);
  e.reference.resize(bytes.size() / 2);
  for (size_t i = 0; i < e.reference.size(); ++i)
    e.reference[i] = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
  return e;
}

// One second of pink noise with sharp bursts (short blocks of the audio
// encoders) beside a sine, stereo at 44.1 kHz; and resampled to `rate`. The
// noise has a fixed seed (the generator's default draws one from the clock),
// so that every run encodes the same streams. With seed 17, the free-format
// Layer III stream that lame makes of it holds the four bytes of a frame
// header inside its first frame.
inline const std::string& source_wav() {
  static std::string path = [] {
    const std::string p = media_dir() + "/src.wav";
    run_cmd("ffmpeg -v error -y -f lavfi -i anoisesrc=d=1:c=pink:a=0.3:r=44100:seed=17 "
            "-f lavfi -i sine=frequency=300:duration=1:sample_rate=44100 -filter_complex "
            "\"[0]volume='if(lt(mod(t\\,0.25)\\,0.02)\\,3\\,0.2)':eval=frame,"
            "aformat=sample_fmts=fltp:channel_layouts=mono[n];"
            "[1]aformat=sample_fmts=fltp:channel_layouts=mono[s];[n][s]amerge=inputs=2\" "
            "-c:a pcm_s16le " + p);
    return p;
  }();
  return path;
}

inline std::string resampled(int rate) {
  const std::string p = media_dir() + "/src" + std::to_string(rate) + ".wav";
  run_cmd("test -f " + p + " || ffmpeg -v error -y -i " + source_wav() + " -ar " + std::to_string(rate) + " " + p);
  return p;
}

}  // namespace zel::test

#define ZEL_REQUIRE_TOOL(tool, package) \
  ASSERT_TRUE(zel::test::have_tool(tool)) << tool << " is missing: install the Debian package " package
