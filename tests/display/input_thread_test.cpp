// Keys, mouse reports and acknowledgements from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "display/input_fixture.h"
#include "display/keyhook.h"

namespace {

using zeltest::InputFixture;

// Keys carry an index in their usage and modifier bytes; acknowledgements
// with new bases run meanwhile. Every key must be seen in some datagram
// before it leaves the queue.
TEST_F(InputFixture, KeysQueuedDuringAcknowledgementsAreAllSent) {
  kivInputKeyAck(ctx, a.conn, 0, 0);
  constexpr int kKeys = 400;
  std::atomic<bool> typing{true}, reading{true};
  std::set<int> seen;
  std::thread reader([&] {
    for (;;) {
      std::vector<uint8_t> p = receive(a, reading ? 500 : 100);
      if (p.empty()) {
        if (!reading) break;
        continue;
      }
      for (size_t off = 40; off + 16 <= p.size(); off += 16) seen.insert(p[off + 7] << 8 | p[off + 8]);
    }
  });
  std::thread acker([&] {
    uint32_t base = 2;
    while (typing) {
      kivInputKeyAck(ctx, a.conn, 0, base += 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread mouse([&] {
    for (int i = 0; typing; ++i) {
      kivInputProcessMouse(ctx, i & 1, i & 0x3FF, 3);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int i = 0; i < kKeys; ++i) {
    kivInputProcessKey(ctx, i & 0xFF, i >> 8, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  typing = false;
  acker.join();
  mouse.join();
  // Whatever is still queued goes out with the last new bases.
  for (uint32_t base = 1u << 30; kivInputKeysQueued(input) > 0; base += 1000) kivInputKeyAck(ctx, a.conn, 0, base);
  reading = false;
  reader.join();
  for (int i = 0; i < kKeys; ++i) EXPECT_TRUE(seen.count(i)) << "key " << i << " never sent";
}

// The front end's threads set the country and the capture (starting and
// stopping the keyboard hook) while keys go out: one hook thread at a time,
// each joined. Without a display the hook thread ends at once.
TEST_F(InputFixture, CaptureAndCountryFromOtherThreadsWhileTyping) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  kivInputKeyAck(ctx, a.conn, 0, 0);
  std::atomic<bool> typing{true};
  std::thread reader([&] {
    while (typing || !receive(a, 50).empty()) {
    }
  });
  std::vector<std::thread> capture;
  for (int t = 0; t < 3; ++t)
    capture.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        kivInputKeyboardHook(ctx);
        kivInputSetKeyboardCaptureState(input, 1);
        if ((i + t) % 2) kivInputKeyboardUnhook(ctx);
        kivInputSetKeyboardCaptureState(input, 0);
      }
    });
  std::thread settings([&] {
    for (int i = 0; i < 300; ++i) kivInputSetCountryCode(input, i % 34);
  });
  for (int i = 0; i < 300; ++i) {
    kivInputProcessKey(ctx, 4, 0, 0);
    (void)kivInputGetKeyboardCaptureState(ctx);
    if (i % 50 == 0) kivInputKeyAck(ctx, a.conn, 0, 100000 + i);
  }
  for (auto& t : capture) t.join();
  settings.join();
  kivInputKeyboardUnhook(ctx);
  EXPECT_EQ(input->hookThread, nullptr);
  typing = false;
  reader.join();
  if (display) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
