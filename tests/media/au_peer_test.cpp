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
// them: 1.5 s of the tone at the level the stream plays it, after 100 ms of
// silence, with the faults a library could make at 725 ms into the
// recording (30,000 frames into the tone). A silence or a break of the
// tone is no fault where something logged at about that time explains it,
// and a fault wherever nothing does, whatever was logged elsewhere: a
// block of the tone lost, played twice or mixed over another, or a
// silence nobody logged.
namespace judgement {

constexpr int kRate = 48000, kFrames = 72000, kLead = 4800;

std::vector<int16_t> tone(int from, int to) {
  std::vector<int16_t> s;
  for (int i = from; i < to; ++i) {
    const auto v = int16_t(std::lround(7700 * std::sin(2 * M_PI * kToneHz * i / double(kRate))));
    s.insert(s.end(), {v, v});
  }
  return s;
}

std::vector<int16_t> join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> s(2 * kLead, 0);
  for (const auto& p : parts) s.insert(s.end(), p.begin(), p.end());
  s.insert(s.end(), 2 * kLead, 0);
  return s;
}

std::vector<int16_t> silence(int frames) { return std::vector<int16_t>(size_t(2 * frames), 0); }

std::vector<int16_t> mixed(int at, int frames, int from) {
  std::vector<int16_t> a = tone(at, at + frames), b = tone(from, from + frames);
  for (size_t i = 0; i < a.size(); ++i) a[i] = int16_t(std::clamp(a[i] + b[i], -32767, 32767));
  return a;
}

void write_recording(const std::string& dir, const std::vector<int16_t>& sound) {
  std::vector<uint8_t> bytes(sound.size() * 2);
  for (size_t i = 0; i < sound.size(); ++i) {
    bytes[2 * i] = uint8_t(uint16_t(sound[i]));
    bytes[2 * i + 1] = uint8_t(uint16_t(sound[i]) >> 8);
  }
  FILE* f = std::fopen((dir + "/rec.raw").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// What a doctored case's logs say, as stretches of the recording (ms): an
// underrun or the like ("any") 100 ms around the fault, the same 500 ms
// before and after it, and a drop ("break") there or elsewhere.
const char* const kHere = "0.625 0.825 any here\n";
const char* const kElsewhere =
    "0.100 0.225 any before\n0.100 0.225 break before\n1.225 1.500 any after\n1.225 1.500 break after\n";
const char* const kDropHere = "0.625 0.825 break here\n";

}  // namespace judgement

TEST(SoundJudgement, ExplainsABreakOnlyByWhatWasLoggedAtItsTime) {
  using namespace judgement;
  std::string made = ::testing::TempDir() + "/sound_judgement.XXXXXX";
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string dir = made;
  const int at = 30000;  // the fault, in frames of the tone
  struct Case {
    const char* name;
    std::vector<int16_t> sound;
    std::string logged;  // events: "<from s> <to s> <kind> <text>" lines
    const char* more;    // further checks
    bool fault;
  };
  const std::string both = std::string(kHere) + kElsewhere;
  const Case cases[] = {
      {"whole", join({tone(0, kFrames)}), "", "", false},
      {"whole, with much logged", join({tone(0, kFrames)}), both, "", false},
      {"a silence logged at its time", join({tone(0, at), silence(2400), tone(at, kFrames)}), kHere, "", false},
      {"a silence logged only elsewhere", join({tone(0, at), silence(2400), tone(at, kFrames)}), kElsewhere, "",
       true},
      {"a silence where only a drop was logged", join({tone(0, at), silence(2400), tone(at, kFrames)}), kDropHere,
       "", true},
      {"20 ms skipped, nothing logged", join({tone(0, at), tone(at + 960, kFrames)}), "", "", true},
      {"20 ms skipped, logged only elsewhere", join({tone(0, at), tone(at + 960, kFrames)}), kElsewhere, "", true},
      {"20 ms skipped where an underrun was logged", join({tone(0, at), tone(at + 960, kFrames)}), kHere, "",
       false},
      {"20 ms skipped where a drop was logged", join({tone(0, at), tone(at + 960, kFrames)}), kDropHere, "", false},
      {"a 5 ms slot played twice, logged only elsewhere", join({tone(0, at + 240), tone(at, kFrames)}), kElsewhere,
       "", true},
      {"a 5 ms slot played twice where an underrun was logged", join({tone(0, at + 240), tone(at, kFrames)}), kHere,
       "", false},
      {"a group mixed over the next, logged only elsewhere",
       join({tone(0, at), mixed(at, 960, at - 960), tone(at + 960, kFrames)}), kElsewhere, "", true},
      // A logged silence explains breaks at its edges, not one 300 ms on.
      {"a slot lost 300 ms after a logged silence",
       join({tone(0, at), silence(2400), tone(at, at + 14400), tone(at + 14640, kFrames)}), kHere, "", true},
      // Length: 1.5 s sent, 0.5 s heard; the rest must be what the library
      // logged as dropped, by amount (the drop at 350 ms).
      {"short by what the library logged as dropped", join({tone(0, 12000), tone(60000, kFrames)}),
       "0.300 0.400 break drop\n", "--min-ms 1400 --dropped-ms 1000", false},
      {"short by more than the library logged", join({tone(0, 12000), tone(60000, kFrames)}),
       "0.300 0.400 break drop\n", "--min-ms 1400 --dropped-ms 700", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_recording(dir, c.sound);
    write_text(dir + "/events.txt", c.logged);
    std::string report;
    const int st = zeltest::analyse(dir,
                                    "--freq " + std::to_string(kToneHz) + " --min-rms 3500 --min-ms 900 --events " +
                                        dir + "/events.txt " + c.more,
                                    &report);
    EXPECT_EQ(st, c.fault ? 1 : 0) << report;
  }
  std::remove((dir + "/events.txt").c_str());
  std::remove((dir + "/rec.raw").c_str());
  rmdir(dir.c_str());
}

// The whole judgement, from the logs as the library and the daemon write
// them: the times of their lines (the library's since its log was set up,
// the daemon's since its first line, read at a monotonic time) are placed
// on the recording's time line (the recording file's size as it grew, its
// first frame at monotonic 5000 s and delivered 30 ms late). A 20 ms skip
// at 725 ms is explained by an underrun either of them logged at about
// 700 ms, and by nothing logged 600 ms later or before the run began.
TEST(SoundJudgement, PlacesTheLogsOnTheRecordingsTimeLine) {
  using namespace judgement;
  using zeltest::SoundEvents;
  std::string made = ::testing::TempDir() + "/sound_judgement.XXXXXX";
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string dir = made;
  const double begin = 5000.0;
  const int at = 30000;
  write_recording(dir, join({tone(0, at), tone(at + 960, kFrames)}));
  std::string timeline;
  for (long bytes = 9600; bytes <= 4L * (kFrames + 2 * kLead); bytes += 9600) {
    char line[64];
    std::snprintf(line, sizeof line, "%.6f %ld\n", begin + bytes / 192000.0 + 0.03, bytes);
    timeline += line;
  }
  write_text(dir + "/timeline.txt", timeline);
  // The library's log began 200 ms before the recording; the daemon's
  // first line was at 4990 s, each line read between 1 and 40 ms later.
  const double logStart = begin - 0.2, daemonStart = begin - 10.0;
  auto library = [](double s) {
    char line[400];
    std::snprintf(line, sizeof line,
                  "AUDIO\t(7f00/0.010): play audio seqn:0 slen:220 mix:1 nchan:1 plen:220 ioff:0 ileave:1 ratecode:13 "
                  "encoding:1\nAUDIO\t(7f00/%d.%03d): underrun seq->which:0 a->ptr:0 ndiff:-96\n",
                  int(s), int(std::lround(s * 1000)) % 1000);
    return std::string(line);
  };
  auto daemon = [&](double own) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      char line[400];
      const double t = own - 2.0 + i * 0.1;
      std::snprintf(line, sizeof line, "%.6f (%8.3f|   0.000) D: [pulseaudio] core.c: something\n",
                    daemonStart + t + 0.001 + (i % 4) * 0.013, t);
      text += line;
    }
    char line[400];
    std::snprintf(line, sizeof line,
                  "%.6f (%8.3f|   0.000) D: [null-sink] protocol-native.c: Actual underrun of 'playback'\n"
                  "%.6f (%8.3f|   0.000) D: [null-sink] protocol-native.c: Requesting rewind due to end of underrun.\n",
                  daemonStart + own + 0.04, own, daemonStart + own + 0.06, own + 0.02);
    return text + line;
  };
  const double there = 0.9, later = 1.5;  // log times of the fault's moment, and 600 ms on
  struct Case {
    const char* name;
    std::string libraryLog, daemonLog;
    long daemonFrom;  // where this run's part of the daemon's log begins
    bool fault;
  };
  const std::string before = daemon(10.0 + 0.7);
  const Case cases[] = {
      {"the library logged an underrun there", library(there), "", 0, false},
      {"the library logged an underrun 600 ms later", library(later), "", 0, true},
      {"the daemon logged an underrun there", "", daemon(10.0 + 0.7), 0, false},
      {"the daemon logged an underrun 600 ms later", "", daemon(10.0 + 1.3), 0, true},
      {"the daemon logged it there, before this run", "", before + daemon(10.0 + 1.3), long(before.size()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir + "/library.log", c.libraryLog);
    write_text(dir + "/log", c.daemonLog);
    SoundEvents ev;
    zeltest::library_events(dir + "/library.log", logStart, 22050, &ev);
    zeltest::daemon_events(dir + "/log", c.daemonFrom, &ev);
    EXPECT_EQ(ev.underruns + ev.serverUnderruns, 1);
    std::string report;
    EXPECT_EQ(zeltest::judge(dir, ev, "--min-rms 3500 --min-ms 900", &report), c.fault ? 1 : 0) << report;
  }
  for (const char* f : {"rec.raw", "timeline.txt", "events.txt", "library.log", "log"})
    std::remove((dir + "/" + f).c_str());
  rmdir(dir.c_str());
}

// The amounts of sound the library logged as dropped come from its own log
// lines: K ms from a group's end, or N frames of the stream's rate for want
// of room.
TEST(SoundJudgement, CountsWhatTheLibraryLoggedAsDropped) {
  std::string made = ::testing::TempDir() + "/sound_judgement.XXXXXX";
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::string dir = made;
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
