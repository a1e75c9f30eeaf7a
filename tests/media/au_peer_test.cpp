// Sound through the whole client against the test servers, heard on a real
// PulseAudio daemon (tests/tools/with-pulse.sh): AU streams sent by the
// media server (tests/peer/media_server.py) as N_ENC_STREAM data go through
// the player's AU adapter and the audio part; the session server
// (tests/peer/session_server.py) streams N_PLAY_AUDIO on its enciphered,
// compressed render circuit. parec records the sink's monitor and
// tests/peer/audio_peer.py checks pitch, level, length and that the tone the
// library handed to the daemon is whole (sound_check.h: record_and_judge).
// MP3 and MP2 files go the same way through the MPEG audio adapter.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/sound_check.h"
#include "base/intr.h"
#include "codecs/media_gen.h"
#include "media/vpdisplay.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/peer_process.h"
#include "session/session_fixture.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"

namespace {

using zeltest::kToneHz;
using zeltest::record_and_judge;

class SoundPeer : public PeerSessionFixture {
 protected:
  void SetUp() override {
    PeerSessionFixture::SetUp();
    if (!getenv("ZEL_PULSE_DIR")) GTEST_SKIP() << "run under tests/tools/with-pulse.sh";
    dir = getenv("ZEL_PULSE_DIR");
    static bool once = [] {
      intr_init();
      vp_init_display();
      return true;
    }();
    (void)once;
    identity();
    audio = kivClientGetAudio(ctx);
    kivAudioEnable(audio, 1);
  }
  void TearDown() override {
    stop_session();
    if (audio) kivAudioStopThread(audio);
    PeerSessionFixture::TearDown();
  }
  void identity() {
    const unsigned char seed[20] = {2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2, 3, 5, 3};
    client_identity(seed, 320, 240);
  }
  // One session with a server program that sends sound and reports `done`
  // once it has sent it all; false (with a failure) when it did not.
  bool session(const std::vector<std::string>& args, const std::string& script, const std::string& done,
               std::string* report) {
    PeerProcess peer(args, script);
    if (!peer.ready()) {
      ADD_FAILURE() << "the test server did not start";
      return false;
    }
    // The end of a session thread forgets the server and the identity it
    // was given: as the front end does, they are given again for every
    // session.
    identity();
    kivSessionCreateThread(ctx);
    bool ok = wait_connected();
    EXPECT_TRUE(ok) << peer.report();
    if (ok) {
      ok = peer.wait_for("\"" + done + "\"", 40);
      EXPECT_TRUE(ok) << peer.report();
    }
    if (report) *report = peer.report();
    stop_session();
    return ok;
  }

  KivAudio* audio = nullptr;
  std::string dir;
};

// The judgement itself, on recordings made up as the monitor would deliver
// them: 1.5 s of the tone at the level the stream plays it, with the faults a
// library could make. Exact silence the logs allow is no fault; a block of
// the tone lost, played twice or mixed over another is one, wherever it
// lies, and so is a silence nobody logged.
TEST(SoundJudgement, CatchesLostRepeatedOrMixedBlocks) {
  std::string made = ::testing::TempDir() + "/sound_judgement.XXXXXX";
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string dir = made;
  constexpr int kRate = 48000, kFrames = 72000;
  auto tone = [](int from, int to) {
    std::vector<int16_t> s;
    for (int i = from; i < to; ++i) {
      const auto v = int16_t(std::lround(7700 * std::sin(2 * M_PI * kToneHz * i / double(kRate))));
      s.insert(s.end(), {v, v});
    }
    return s;
  };
  auto join = [](std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> s(2 * 4800, 0);  // 100 ms of silence on both sides
    for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
    s.insert(s.end(), 2 * 4800, 0);
    return s;
  };
  auto silence = [](int frames) { return std::vector<int16_t>(size_t(2 * frames), 0); };
  auto mixed = [&](int at, int frames, int from) {
    std::vector<int16_t> a = tone(at, at + frames), b = tone(from, from + frames);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t(std::clamp(a[i] + b[i], -32767, 32767));
    return a;
  };
  struct Case {
    const char* name;
    std::vector<int16_t> sound;
    const char* allowed;  // --max-silences and --max-breaks the logs would give
    bool fault;
  };
  const Case cases[] = {
      {"whole", join({tone(0, kFrames)}), "--max-silences 0 --max-breaks 0", false},
      {"silence the daemon logged", join({tone(0, 30000), silence(2400), tone(30000, kFrames)}),
       "--max-silences 1 --max-breaks 0", false},
      {"a silence nobody logged", join({tone(0, 30000), silence(2400), tone(30000, kFrames)}),
       "--max-silences 0 --max-breaks 0", true},
      {"a 20 ms group lost", join({tone(0, 30000), tone(30960, kFrames)}), "--max-silences 0 --max-breaks 0", true},
      {"a 5 ms slot played twice", join({tone(0, 30240), tone(30000, kFrames)}), "--max-silences 0 --max-breaks 0",
       true},
      {"a slot lost behind a logged silence", join({tone(0, 30000), silence(960), tone(30240, kFrames)}),
       "--max-silences 1 --max-breaks 0", true},
      {"a group mixed over the next", join({tone(0, 30000), mixed(30000, 960, 29040), tone(30960, kFrames)}),
       "--max-silences 0 --max-breaks 0", true},
      {"a group lost where the library logged a drop", join({tone(0, 30000), tone(30960, kFrames)}),
       "--max-silences 0 --max-breaks 1", false},
      // Length: 1.5 s sent, 0.5 s heard; the rest must be what the library
      // logged as dropped, by amount.
      {"short by what the library logged as dropped", join({tone(0, 12000), tone(60000, kFrames)}),
       "--max-silences 0 --max-breaks 1 --min-ms 1400 --dropped-ms 1000", false},
      {"short by more than the library logged", join({tone(0, 12000), tone(60000, kFrames)}),
       "--max-silences 0 --max-breaks 1 --min-ms 1400 --dropped-ms 700", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes(c.sound.size() * 2);
    for (size_t i = 0; i < c.sound.size(); ++i) {
      bytes[2 * i] = uint8_t(uint16_t(c.sound[i]));
      bytes[2 * i + 1] = uint8_t(uint16_t(c.sound[i]) >> 8);
    }
    FILE* f = std::fopen((dir + "/rec.raw").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    std::string report;
    const int st = zeltest::analyse(
        dir, "--freq " + std::to_string(kToneHz) + " --min-rms 3500 --min-ms 900 " + c.allowed, &report);
    EXPECT_EQ(st, c.fault ? 1 : 0) << report;
  }
  // The amounts come from the library's own log lines: K ms from a
  // group's end, or N frames of the stream's rate for want of room.
  const std::string log = dir + "/library.log";
  FILE* l = std::fopen(log.c_str(), "w");
  ASSERT_NE(l, nullptr);
  std::fputs("overrun lat:90 > jittersize:40 n:30 seq->which:0 a->ptr:0 ndiff:8640\n"
             "underrun seq->which:0 a->ptr:0 ndiff:-96\n"
             "overrun no room ahead:90000 n:2205\n"
             "overrun lat:60 > jittersize:40 n:12 seq->which:0 a->ptr:0 ndiff:5760\n",
             l);
  std::fclose(l);
  EXPECT_DOUBLE_EQ(zeltest::dropped_ms(log, 0, 22050), 142.0);
  EXPECT_DOUBLE_EQ(zeltest::dropped_ms(log, 0, 0), 42.0);  // frames of an unknown rate are not counted
  std::remove(log.c_str());
  std::remove((dir + "/rec.raw").c_str());
  rmdir(dir.c_str());
}

struct AuCase {
  const char* name;
  int rate, channels, encoding;  // encoding: 1 mu-law, 3 16-bit linear
};

class AuStream : public SoundPeer, public ::testing::WithParamInterface<AuCase> {};

TEST_P(AuStream, IsHeardOnTheMonitor) {
  const AuCase& c = GetParam();
  std::string server, analysis;
  auto play = [&] {
    return session({"--media-script", "au", "--au-rate", std::to_string(c.rate), "--au-channels",
                    std::to_string(c.channels), "--au-encoding", std::to_string(c.encoding), "--au-freq",
                    std::to_string(kToneHz), "--au-seconds", "1.5"},
                   "media_server.py", "media_done", &server);
  };
  EXPECT_EQ(record_and_judge(dir, play, "--min-rms 3500 --min-ms 900 --max-gap-ms 12", &analysis), 0)
      << analysis << "\n" << server;
  std::fprintf(stderr, "%s: %s", c.name, analysis.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, AuStream,
                         ::testing::Values(AuCase{"MuLaw8kMono", 8000, 1, 1}, AuCase{"Linear22kStereo", 22050, 2, 3},
                                           AuCase{"Linear44kMono", 44100, 1, 3},
                                           AuCase{"MuLaw16kStereo", 16000, 2, 1}),
                         [](const ::testing::TestParamInfo<AuCase>& i) { return std::string(i.param.name); });

// MPEG audio files made by lame and twolame, streamed by the media server as
// N_ENC_STREAM data at the pace they play: decoded by the MPEG audio adapter
// and heard on the monitor.
struct MpaCase {
  const char* name;
  const char* encoder;  // {in} and {out} are replaced
  int bytes_per_second;
};

class MpaStream : public SoundPeer, public ::testing::WithParamInterface<MpaCase> {};

TEST_P(MpaStream, IsHeardOnTheMonitor) {
  const MpaCase& c = GetParam();
  const std::string wav = dir + "/tone.wav", coded = dir + "/" + c.name + ".bin";
  std::string cmd = std::string("ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(kToneHz) +
                                ":duration=1.5:sample_rate=44100 "
                                "-af volume=6 -ac 2 -c:a pcm_s16le ") + wav + " && " + c.encoder;
  for (auto [key, val] : {std::pair<std::string, std::string>{"{in}", wav}, {"{out}", coded}})
    for (size_t p; (p = cmd.find(key)) != std::string::npos;) cmd.replace(p, key.size(), val);
  ASSERT_EQ(std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()), 0)
      << cmd << ": needs ffmpeg, lame and twolame (packages ffmpeg, lame, twolame)";
  std::string server, analysis;
  auto play = [&] {
    return session({"--media-script", "audio-file", "--media-kind", "10", "--media-files", coded, "--stream-rate",
                    std::to_string(c.bytes_per_second)},
                   "media_server.py", "media_done", &server);
  };
  EXPECT_EQ(record_and_judge(dir, play, "--min-rms 3500 --min-ms 900 --max-gap-ms 12", &analysis), 0)
      << analysis << "\n" << server;
  std::fprintf(stderr, "%s: %s", c.name, analysis.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, MpaStream,
                         ::testing::Values(MpaCase{"Mp3", "lame --quiet -t -b 128 {in} {out}", 16000},
                                           MpaCase{"Mp2", "twolame --quiet -b 192 {in} {out}", 24000}),
                         [](const ::testing::TestParamInfo<MpaCase>& i) { return std::string(i.param.name); });

TEST_F(SoundPeer, SessionServerStreamsAToneOnItsEncipheredCircuit) {
  std::string server, analysis;
  auto play = [&] {
    return session({"--render-script", "basic", "--hold", "8", "--audio-seconds", "1.5", "--audio-rate", "22050",
                    "--audio-channels", "2", "--audio-encoding", "s16", "--audio-slen", "441", "--audio-ileave",
                    "2", "--audio-freq", std::to_string(kToneHz)},
                   "session_server.py", "audio_done", &server);
  };
  EXPECT_EQ(record_and_judge(dir, play, "--min-rms 3500 --min-ms 900 --max-gap-ms 12", &analysis), 0)
      << analysis << "\n" << server;
  EXPECT_NE(server.find("\"encrypted\": true"), std::string::npos) << server;
  std::fprintf(stderr, "session server: %s", analysis.c_str());
}

struct CodedCase {
  const char* name;
  int kind;             // stream kind: 6 WMA, 11 AAC
  const char* encoder;  // ffmpeg's filter and output options
};

class CodedStream : public SoundPeer, public ::testing::WithParamInterface<CodedCase> {};

// A 1 kHz tone coded by ffmpeg, sent by the media server as a WMA or AAC
// stream, decoded by the kits and heard whole. The tone is followed by
// silence: the WMA encoder leaves a dip in the last frames of its input, and
// both codecs smear the tone's end over a frame or two (left out of the
// judgement with the 80 ms at either end).
TEST_P(CodedStream, IsHeardOnTheMonitor) {
  const CodedCase& c = GetParam();
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const std::string file = zel::test::media_dir() + "/" + c.name;
  ASSERT_TRUE(zel::test::run_cmd("ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(kToneHz) +
                                 ":duration=2:sample_rate=44100 " +
                                 std::string(c.encoder) + " " + file));
  std::string server, analysis;
  auto play = [&] {
    return session({"--media-script", "coded_audio", "--media-kind", std::to_string(c.kind), "--media-files", file,
                    "--au-seconds", "2"},
                   "media_server.py", "media_done", &server);
  };
  EXPECT_EQ(record_and_judge(dir, play, "--min-rms 3500 --min-ms 1400 --max-gap-ms 12 --edge-ms 80", &analysis), 0)
      << analysis << "\n" << server;
  std::fprintf(stderr, "%s: %s", c.name, analysis.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Kits, CodedStream,
    ::testing::Values(CodedCase{"Wma44kStereo", 6,
                                "-af 'apad=pad_dur=0.3,volume=4,pan=stereo|c0=c0|c1=c0' -c:a wmav2 -b:a 96k "
                                "-packet_size 1000 -f asf"},
                      CodedCase{"Aac44kMono", 11, "-af apad=pad_dur=0.3,volume=4 -c:a aac -b:a 64k -f adts"}),
    [](const ::testing::TestParamInfo<CodedCase>& i) { return std::string(i.param.name); });


// Root mean square of one channel of 48 kHz stereo s16 frames [from, to).
double channel_rms(const std::vector<int16_t>& s, size_t from, size_t to, int ch) {
  double sum = 0;
  size_t n = 0;
  for (size_t f = from; f < to && 2 * f + 1 < s.size(); ++f, ++n) sum += double(s[2 * f + ch]) * s[2 * f + ch];
  return n ? std::sqrt(sum / double(n)) : 0.0;
}

// Two ADTS files joined, 1.5 s of a stereo 1 kHz tone and then 1.5 s of a
// mono 660 Hz tone, sent by the media server as one AAC stream: after the
// change the mono tone is heard on the left and the right channel, which the
// mono frames lack, is silent (it once went on with a block left over from
// the stereo part, at the old tone's level).
TEST_F(SoundPeer, AacStereoThenMonoLeavesTheRightChannelSilent) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const std::string base = zel::test::media_dir() + "/aac_join", joined = base + ".aac";
  const std::string tone = "ffmpeg -v error -y -f lavfi -i sine=frequency=";
  ASSERT_TRUE(zel::test::run_cmd(tone + "1000:duration=1.5:sample_rate=44100 -af volume=4 -ac 2 -c:a aac -b:a 96k -f adts " +
                                 base + "_st.aac"));
  ASSERT_TRUE(zel::test::run_cmd(tone + "660:duration=1.5:sample_rate=44100 -af volume=4 -ac 1 -c:a aac -b:a 96k -f adts " +
                                 base + "_mo.aac"));
  ASSERT_TRUE(zel::test::run_cmd("cat " + base + "_st.aac " + base + "_mo.aac > " + joined));
  const std::string rec = dir + "/join.raw";
  std::string server;
  {
    zeltest::Child parec("parec --device=zel_sink_a.monitor --format=s16le --rate=48000 --channels=2 --raw "
                         "--latency-msec=50 > " + rec);
    ASSERT_TRUE(zeltest::recording_runs(rec, 30000)) << "parec delivered no sound";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(session({"--media-script", "coded_audio", "--media-kind", "11", "--media-files", joined,
                         "--au-seconds", "3"},
                        "media_server.py", "media_done", &server));
    zeltest::await_sound_end(rec, zeltest::file_size(rec));
  }
  const std::vector<uint8_t> bytes = zel::test::read_file(rec);
  std::vector<int16_t> s(bytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
  // The sound's first and last loud frames on the left.
  const size_t frames = s.size() / 2;
  size_t first = frames, last = 0;
  for (size_t f = 0; f < frames; ++f)
    if (std::abs(int(s[2 * f])) > 2000) {
      first = std::min(first, f);
      last = f;
    }
  ASSERT_LT(first, last) << "nothing heard\n" << server;
  constexpr size_t kMs = 48;
  // The mono part ends the sound: judged over its last second but 150 ms,
  // which lies after the change however the playback was delayed.
  ASSERT_GT(last, first + 2200 * kMs) << "less than 2.2 s heard\n" << server;
  const size_t from = std::max(first + 1600 * kMs, last - 900 * kMs), to = last - 150 * kMs;
  const double stereo_right = channel_rms(s, first + 200 * kMs, first + 1200 * kMs, 1);
  const double mono_left = channel_rms(s, from, to, 0), mono_right = channel_rms(s, from, to, 1);
  std::fprintf(stderr, "stereo part right rms %.0f; mono part left rms %.0f, right rms %.0f\n", stereo_right,
               mono_left, mono_right);
  EXPECT_GT(stereo_right, 2000.0) << "the stereo part is heard on the right";
  EXPECT_GT(mono_left, 2000.0) << "the mono part is heard on the left";
  EXPECT_LT(mono_right, 30.0) << "the right channel after the change is silence";
}

}  // namespace
