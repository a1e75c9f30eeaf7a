// Keys and mouse through the whole client against the test server (written
// separately, in Python: tests/peer/key_server.py): the session dialogue,
// the render thread taking the server's key acknowledgements from UDP
// datagrams, and the input-state packets the server reads back. The server
// acknowledges every third packet that carries keys, so keys must be resent
// until acknowledged; mouse reports with marker y values steer it (see
// tests/peer/zelpeer/inputpeer.py).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/input.h"
#include "session/peer_process.h"
#include "session/sessionauth.h"
#include "session/session_fixture.h"
#include "session/sessionthread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Event = PeerEvent;

constexpr int kSwitch = 9001, kHold = 9002, kResume = 9003, kEnd = 9999;

std::vector<Event> events(const PeerProcess& peer, const std::string& kind) { return peer_events(peer, kind); }

class KeyFlow : public PeerSessionFixture {
 protected:
  void SetUp() override {
    PeerSessionFixture::SetUp();
    const unsigned char seed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    client_identity(seed, 800, 600);
    input = kivClientGetInput(ctx);
  }
  // Repeats step every 20 ms until done() or seconds pass.
  template <class Step, class Done>
  static bool repeat_until(Step step, Done done, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (done()) return true;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  // Mouse reports (which carry the queued keys) until the queue is empty.
  bool drain(int y, int seconds = 30) {
    return repeat_until([&] { kivInputProcessMouse(ctx, 0, 1, y); }, [&] { return kivInputKeysQueued(input) == 0; },
                        seconds);
  }
  // Mouse reports with a marker until the peer reports text.
  bool mark(PeerProcess& peer, int y, const std::string& text) {
    return repeat_until([&] { kivInputProcessMouse(ctx, 0, 1, y); },
                        [&] { return peer.report().find(text) != std::string::npos; }, 10);
  }

  // The whole flow; fit is how many key records one datagram takes.
  void run(std::vector<std::string> options, int fit, int largest_datagram);

  KivInput* input = nullptr;
};

void KeyFlow::run(std::vector<std::string> options, int fit, int largest_datagram) {
  options.insert(options.end(), {"--hold", "120"});
  PeerProcess peer(options, "key_server.py");
  ASSERT_TRUE(peer.ready()) << "the test server did not start";
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_connected()) << peer.report();

  // Before any acknowledgement keys are dropped and mouse reports refused.
  for (int usage : {30, 31, 32}) kivInputProcessKey(ctx, usage, 0, 0);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  EXPECT_EQ(kivInputProcessMouse(ctx, 0, 5, 5), 1);
  // The broadcast input state reaches the server's first circuit, which
  // answers with its first acknowledgement (naming a last sequence of 50).
  ASSERT_TRUE(repeat_until([&] { kivInputSendState(ctx, 1); },
                           [&] { return peer.report().find("\"kbd_ack\"") != std::string::npos; }, 20))
      << peer.report();
  ASSERT_TRUE(repeat_until([] {}, [&] { return kivInputProcessMouse(ctx, 0, 1, 1) == 0; }, 10));
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  EXPECT_EQ(kivInputGetKeySeq(input), 2) << "the first acknowledgement removes nothing";
  std::vector<Event> broadcast = events(peer, "broadcast");
  ASSERT_FALSE(broadcast.empty());
  EXPECT_EQ(broadcast[0]["last_key"], "ca" + std::string(30, '0')) << "no dropped key was recorded";
  EXPECT_EQ(broadcast[0]["keys_seen"], "0");
  EXPECT_EQ(broadcast[0]["width"], "800");
  EXPECT_EQ(broadcast[0]["height"], "600");

  // Five keys; each is resent with the later packets until acknowledged.
  std::string expected;
  auto expect_key = [&](const char* circuit, int seq, int usage) {
    expected += (expected.empty() ? "" : ",") + std::string(circuit) + ":" + std::to_string(seq) + ":" +
                std::to_string(usage);
  };
  for (int i = 0; i < 5; ++i) {
    kivInputProcessKey(ctx, 4 + i, 0, 0);
    expect_key("A", 2 + i, 4 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(drain(2)) << kivInputKeysQueued(input) << " keys never acknowledged";
  EXPECT_EQ(kivInputGetKeySeq(input), 7);

  // The server acknowledges from a second circuit: keys follow it there.
  ASSERT_TRUE(mark(peer, kSwitch, "\"circuit\": \"B\", \"keys\"")) << peer.report();
  for (int i = 0; i < 3; ++i) {
    kivInputProcessKey(ctx, 20 + i, 0, 0);
    expect_key("B", 7 + i, 20 + i);
  }
  ASSERT_TRUE(drain(3));

  // 200 keys while the server holds its acknowledgements back: the packets
  // carry what one datagram takes, and once acknowledgements come again the
  // rest follows in order.
  ASSERT_TRUE(mark(peer, kHold, "\"acks_held\"")) << peer.report();
  for (int i = 0; i < 200; ++i) {
    kivInputProcessKey(ctx, 4 + i, 0, 0);
    expect_key("B", 10 + i, 4 + i);
  }
  EXPECT_EQ(kivInputKeysQueued(input), 200);
  ASSERT_TRUE(mark(peer, kResume, "\"acks_resumed\"")) << peer.report();
  ASSERT_TRUE(drain(4)) << kivInputKeysQueued(input) << " keys stuck in the queue";
  EXPECT_EQ(kivInputGetKeySeq(input), 210);

  ASSERT_TRUE(mark(peer, kEnd, "\"key_summary\"")) << peer.report();
  Event summary = events(peer, "key_summary").at(0);
  EXPECT_EQ(summary["errors"], "");
  EXPECT_EQ(summary["accepted"], expected);
  EXPECT_EQ(std::stoi(summary["max_keys"]), fit);
  EXPECT_EQ(std::stoi(summary["max_datagram"]), largest_datagram);
  // The first key was carried by at least the three packets up to the first
  // acknowledgement.
  const std::string& sightings = summary["sightings"];
  ASSERT_EQ(sightings.rfind("2:", 0), 0u) << sightings;
  EXPECT_GE(std::stoi(sightings.substr(2)), 3) << sightings;
  EXPECT_TRUE(events(peer, "error").empty()) << peer.report();
}

TEST_F(KeyFlow, KeysFlowOnAnEncipheredCircuit) {
  // The crypto extension leaves room for 86 key records (1,440 bytes).
  run({"--scenario", "normal"}, 86, 16 + 8 + 40 + 86 * 16);
}

TEST_F(KeyFlow, KeysFlowOnAPlainCircuit) {
  run({"--scenario", "plain"}, 87, 16 + 40 + 87 * 16);
}

TEST_F(KeyFlow, KeysFlowWhileAcknowledgementsAreLostDuplicatedAndReordered) {
  run({"--scenario", "normal", "--drop-rate", "0.25", "--duplicate", "0.1", "--reorder", "0.1", "--seed", "7"}, 86,
      16 + 8 + 40 + 86 * 16);
}

}  // namespace
