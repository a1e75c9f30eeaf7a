// The session's sound against a real PulseAudio daemon (tests/tools/
// with-pulse.sh): the test server (tests/peer/audio_peer.py) streams a tone
// into the render circuit, and what the daemon played is recorded from the
// sink's monitor with parec and checked; the microphone captures a tone fed
// to the source with pacat; volume, mute and the device lists act on the
// daemon.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "audio/device.h"
#include "audio/sound_check.h"
#include "base/log.h"
#include "session/render_fixture.h"

using namespace zeltest;

namespace {

std::string peer_script() { return audio_peer_script(); }

class AudioPeer : public NetThreads {
 protected:
  void SetUp() override {
    NetThreads::SetUp();
    if (!getenv("ZEL_PULSE_DIR")) GTEST_SKIP() << "run under tests/tools/with-pulse.sh";
    dir = getenv("ZEL_PULSE_DIR");
    if (const char* log = getenv("ZEL_AUDIO_LOG")) {
      kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, log);
      kivLoggingSetDomains(KIV_LOG_AUDIO | KIV_LOG_NETWORK);
    }
    audio = kivClientGetAudio(ctx);
    device = kivClientGetDevice(ctx);
    kivAudioEnable(audio, 1);
    kivAudioEnableRecord(audio, 1);
    kivAudioSetMtu(audio, 1500);
    kivDeviceSetReadOnly(device, 0);
    // The peer sends from one port that the session names, as a "callme"
    // does: its datagrams make one connection entitled to everything a
    // server may do, whichever of its runs sends them.
    // The port stays held for the whole test: the peer's runs bind it one
    // after another (SO_REUSEADDR), and between two of them no other
    // program may be handed it. The holder is connected elsewhere (the
    // discard port), so that it takes none of the client's datagrams.
    peerHold = bound_socket(&peerAddr);
    ASSERT_GE(peerHold, 0);
    const int one = 1;
    ASSERT_EQ(setsockopt(peerHold, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    sockaddr_in discard{};
    discard.sin_family = AF_INET;
    discard.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    discard.sin_port = htons(9);
    ASSERT_EQ(connect(peerHold, reinterpret_cast<sockaddr*>(&discard), sizeof discard), 0);
    ASSERT_EQ(kivNetNamePeer(net, reinterpret_cast<sockaddr*>(&peerAddr)), 0);
    std::remove((dir + "/peer.state").c_str());
    start();
    port = ntohs(reinterpret_cast<sockaddr_in*>(&clientAddr)->sin_port);
  }
  void TearDown() override {
    stop();
    kivAudioStopThread(audio);
    if (peerHold >= 0) close(peerHold);
    NetThreads::TearDown();
  }
  // Where the peer sends to, and as which connection.
  std::string client() const {
    return "127.0.0.1:" + std::to_string(port) + " --bind 127.0.0.1:" +
           std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(&peerAddr)->sin_port)) + " --state " + dir +
           "/peer.state";
  }
  // The peer's connection: there is one, and the session named it.
  void expect_one_named_connection() {
    zel::KivLock lock(net->listLock);
    EXPECT_EQ(net->connCount, 1);
    for (KivNetConn* c = net->conns; c; c = c->next) {
      EXPECT_EQ(kivNetCompareIPAddresses(&c->peer, &peerAddr), 1);
      EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(&c->peer)->sin_port,
                reinterpret_cast<const sockaddr_in*>(&peerAddr)->sin_port);
      EXPECT_EQ(c->entitled, 1);
    }
  }

  // Plays with the peer while parec records the sink's monitor; returns the
  // analysis output and status.
  // With judge, the tone (at kToneHz) must also reach the daemon whole
  // (record_and_judge; inRate is the rate the peer sends at).
  int play_and_check(const std::string& playArgs, const std::string& checkArgs, std::string* report,
                     const std::string& monitor = "zel_sink_a.monitor", bool judge = false, int inRate = 0) {
    auto play = [&] {
      std::string out;
      const int st = run("/usr/bin/python3 " + peer_script() + " play --client " + client() + " " + playArgs, &out);
      EXPECT_EQ(st, 0) << out;
      return st == 0;
    };
    return judge ? record_and_judge(dir, play, checkArgs, report, monitor, nullptr, inRate)
                 : record_and_check(dir, play, checkArgs, report, monitor);
  }

  sockaddr_storage peerAddr{};
  int peerHold = -1;
  KivAudio* audio = nullptr;
  KivDevice* device = nullptr;
  std::string dir;
  int port = 0;
};

TEST_F(AudioPeer, TonePlaysThroughTheDaemon) {
  struct Case {
    const char* name;
    const char* play;
    int rate;
  };
  // One second is sent: what is heard, with what the library logged as
  // dropped for want of room, must come to nearly all of it (the fades at
  // both ends are not judged).
  const char* check = "--min-rms 3500 --max-gap-ms 12 --min-ms 850";
  const Case cases[] = {
      {"mu-law 22,050 Hz mono", "--rate 22050 --channels 1 --encoding ulaw --slen 220 --ileave 1", 22050},
      {"16-bit 44,100 Hz stereo, interleave 2", "--rate 44100 --channels 2 --encoding s16 --slen 441 --ileave 2",
       44100},
      {"16-bit 22,050 Hz, interleave 4, one packet in four lost",
       "--rate 22050 --channels 1 --encoding s16 --slen 440 --ileave 4 --lose 2", 22050},
      {"16-bit 11,025 Hz mono", "--rate 11025 --channels 1 --encoding s16 --slen 110 --ileave 1", 11025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string report;
    EXPECT_EQ(play_and_check(std::string(c.play) + " --seconds 1.0 --amp 16000 --freq " + std::to_string(kToneHz),
                             check, &report, "zel_sink_a.monitor", true, c.rate),
              0)
        << report;
    std::fprintf(stderr, "%s: %s", c.name, report.c_str());
  }
  expect_one_named_connection();
}

TEST_F(AudioPeer, VolumeAndMuteChangeWhatIsHeard) {
  // Full volume (31) against a low one (7), through the front end's call;
  // the level follows the stream volume linearly (31 -> 93/93, 7 -> 21/93).
  std::string loud, low, muted, server;
  kivDeviceAudioSetVolume(device, net, audio, 31);
  EXPECT_EQ(kivDeviceGetVolume(device), 31);
  EXPECT_EQ(play_and_check("--seconds 0.8 --amp 8000", "--freq 1000 --min-rms 5000", &loud), 0) << loud;
  kivDeviceAudioSetVolume(device, net, audio, 7);
  EXPECT_EQ(play_and_check("--seconds 0.8 --amp 8000", "--freq 1000 --min-rms 800 --max-rms 1800 --threshold 150",
                           &low),
            0)
      << low;
  // Muted through the control path: nothing is heard.
  kivDeviceAudioMute(ctx, 1);
  EXPECT_EQ(kivDeviceAudioGetMute(device), 1);
  EXPECT_NE(play_and_check("--seconds 0.6 --amp 8000", "--freq 1000 --min-rms 100", &muted), 0) << muted;
  EXPECT_NE(muted.find("only 0 frames"), std::string::npos) << muted;
  // The server unmutes and sets the volume with N_DEVICE_CTRL.
  EXPECT_EQ(play_and_check("--seconds 0.8 --amp 8000 --devctl 31,0", "--freq 1000 --min-rms 5000", &server), 0)
      << server;
  EXPECT_EQ(kivDeviceAudioGetMute(device), 0);
  EXPECT_EQ(kivDeviceGetVolume(device), 31);
}

TEST_F(AudioPeer, DeviceListsNameTheNullSinksAndPlaybackFollowsTheChoice) {
  char* names[16] = {};
  int count = 0;
  ASSERT_EQ(kivAudioGetPlaybackDevices(audio, &count, names), 0);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "Test sink A, left,zel_sink_a");
  EXPECT_STREQ(names[1], "Test sink B,zel_sink_b");
  for (char*& n : names) std::free(n);
  char* sources[16] = {};
  ASSERT_EQ(kivAudioGetRecordDevices(audio, &count, sources), 0);
  EXPECT_EQ(count, 2);  // the two monitors
  for (char*& n : sources) std::free(n);
  // The description holds a comma: the name is what follows the last one.
  ASSERT_EQ(kivAudioSetPlaybackDevice(audio, "Test sink B,zel_sink_b"), 0);
  std::string report;
  EXPECT_EQ(play_and_check("--seconds 0.8", "--freq 1000 --min-rms 2000", &report, "zel_sink_b.monitor"), 0) << report;
  ASSERT_EQ(kivAudioSetPlaybackDevice(audio, "Default device"), 0);
  EXPECT_EQ(play_and_check("--seconds 0.8", "--freq 1000 --min-rms 2000", &report), 0) << report;
}

TEST_F(AudioPeer, MicrophoneSendsTheSourceToneUpstream) {
  // The default source is sink B's monitor: pacat plays a 700 Hz tone there
  // for as long as the test runs (one second, 700 whole turns, over and
  // over), however long a busy host makes the cases take.
  const std::string toneFile = dir + "/tone.raw";
  ASSERT_EQ(run("/usr/bin/python3 " + peer_script() + " tone --seconds 1 --freq 700 > " + toneFile), 0);
  Child pacat("sh -c 'while cat " + toneFile +
              "; do :; done | pacat --device=zel_sink_b --format=s16le --rate=48000 --channels=2 --raw'");
  ASSERT_TRUE(monitor_sounds(dir + "/source.raw", "zel_sink_b.monitor", 30000)) << "pacat plays nothing into sink B";
  struct Case {
    const char* args;
  };
  const Case cases[] = {
      {"--rate-code 10 --channels 1"},           // 8,000 Hz mono
      {"--rate-code 13 --channels 2"},           // 22,050 Hz stereo
      {"--rate-code 0 --channels 2 --mono 1"},   // 48,000 Hz, mono from the left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string report;
    EXPECT_EQ(run("/usr/bin/python3 " + peer_script() + " mic --client " + client() + " --seconds 3 --freq 700 " +
                      c.args,
                  &report),
              0)
        << report;
  }
  expect_one_named_connection();
}

TEST_F(AudioPeer, SoundServerGoneCostsSilenceNotTheSession) {
  // Playback opens on its own thread: a stream that cannot open leaves the
  // render thread running, and packets are taken once the server is back.
  ASSERT_EQ(kivAudioSetPlaybackDevice(audio, "nowhere,no_such_sink"), 0);
  kivAudioStopThread(audio);
  std::string out;
  EXPECT_EQ(run("/usr/bin/python3 " + peer_script() + " play --client " + client() + " --seconds 0.5", &out), 0)
      << out;
  ASSERT_EQ(kivAudioSetPlaybackDevice(audio, "Default"), 0);
  kivAudioStopThread(audio);
  std::string report;
  EXPECT_EQ(play_and_check("--seconds 1.5", "--freq 1000 --min-rms 2000 --min-ms 300", &report), 0) << report;
}

}  // namespace
