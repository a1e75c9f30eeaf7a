// kivAudioClose against playback threads however they were started, with a
// real PulseAudio daemon (tests/tools/with-pulse.sh) so that the threads
// write a real stream: the thread kivAudioInit started, a thread a caller
// started through the kivAudioThread entry (no handle in the record), a
// thread that starts while a close runs, two threads on one record, and a
// stop that no thread takes. A test hook holds a thread or the close at a
// chosen point, so that each order of events is the one the test names;
// these tests also run under AddressSanitizer and ThreadSanitizer, which
// see a stream freed under a thread that still writes it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Where the playback threads and the close have got to, and the points at
// which they are held until the test lets them on.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  std::map<int, int> held;        // held point: how many callers may pass
  std::vector<int> reached;       // every point reached, in order
  std::function<void(int)> at;    // runs at each point, before any hold (set_at)

  void set_at(std::function<void(int)> f) {
    std::lock_guard<std::mutex> l(m);
    at = std::move(f);
  }
  void hit(int point) {
    std::function<void(int)> f;
    {
      std::lock_guard<std::mutex> l(m);
      f = at;
    }
    if (f) f(point);
    std::unique_lock<std::mutex> l(m);
    reached.push_back(point);
    cv.notify_all();
    if (!held.count(point)) return;
    cv.wait(l, [&] { return !held.count(point) || held[point] > 0; });
    if (held.count(point)) --held[point];
  }
  void hold(int point) {
    std::lock_guard<std::mutex> l(m);
    held[point] = 0;
  }
  void let(int point, int n = 1) {
    std::lock_guard<std::mutex> l(m);
    if (held.count(point)) held[point] += n;
    cv.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> l(m);
    held.clear();
    cv.notify_all();
  }
  int count(int point) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (int p : reached) n += p == point;
    return n;
  }
  // Waits until point has been reached n times in all; false when that did
  // not happen within 20 s (a fault may keep it from ever happening).
  bool wait_for(int point, int n = 1) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] {
      int c = 0;
      for (int p : reached) c += p == point;
      return c >= n;
    });
  }
  // Waits until n registration outcomes have been reached in all (false
  // after 20 s).
  bool wait_outcomes(size_t n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return outcomes_locked().size() >= n; });
  }
  // The registration outcomes reached so far, in order.
  std::vector<int> outcomes() {
    std::lock_guard<std::mutex> l(m);
    return outcomes_locked();
  }
  std::vector<int> outcomes_locked() const {
    std::vector<int> out;
    for (int p : reached)
      if (p == zel::kHookThreadPlays || p == zel::kHookThreadNoStream || p == zel::kHookThreadRefused) out.push_back(p);
    return out;
  }
};

Gate* g_gate = nullptr;
void gate_hook(KivAudio*, int point) {
  if (g_gate) g_gate->hit(point);
}

class PlaybackClose : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("ZEL_PULSE_DIR"), nullptr)
        << "needs a sound server: run under tests/tools/with-pulse.sh (Debian packages pulseaudio, pulseaudio-utils)";
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    g_gate = &gate;
    zel::audio_hook().store(gate_hook);
    audio = kivAudioNew();
    ASSERT_NE(audio, nullptr);
    kivAudioEnable(audio, 1);
  }
  void TearDown() override {
    gate.set_at(nullptr);  // it may refer to the test's own variables
    gate.release_all();
    if (audio) {
      kivAudioClose(audio);
      // A thread a fault left running is stopped, so that the join ends.
      for (size_t i = 0; i < threads.size(); ++i) kivAudioPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
      for (KivThread* t : threads) {
        kivThreadWait(t);
        kivThreadDelete(t);
      }
      kivAudioDelete(audio);
    }
    zel::audio_hook().store(nullptr);
    g_gate = nullptr;
  }

  // A playback thread started through the exported entry, as a caller
  // starts it: the test holds its handle and joins it.
  KivThread* start_entry() {
    KivThread* t = kivThreadCreate(kivAudioThread, audio);
    if (t) threads.push_back(t);
    return t;
  }
  void join(KivThread* t) {
    for (auto it = threads.begin(); it != threads.end(); ++it) {
      if (*it != t) continue;
      threads.erase(it);
      kivThreadWait(t);
      kivThreadDelete(t);
      return;
    }
  }
  int running() {
    zel::KivLock lock(audio->mutex);
    return audio->playRunning;
  }
  // Until a playback thread has written a pass to the server (true) or has
  // left without one (false; also when none wrote within 20 s).
  bool plays() {
    bool seen = false;
    for (auto end = Clock::now() + std::chrono::seconds(20); Clock::now() < end;) {
      {
        zel::KivLock lock(audio->mutex);
        if (audio->lastWrite.seconds != 0 || audio->lastWrite.milliseconds != 0) return audio->playRunning == 1;
        if (seen && audio->playRunning == 0) return false;
        seen = seen || audio->playRunning > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // What kivAudioClose left: no thread counted, no handle, no stream, no
  // order queued.
  void expect_closed(const char* when) {
    zel::KivLock lock(audio->mutex);
    EXPECT_EQ(audio->playRunning, 0) << when;
    EXPECT_EQ(audio->playThread, nullptr) << when;
    EXPECT_EQ(audio->playStream, nullptr) << when;
    EXPECT_EQ(audio->playOpen, 0) << when;
    EXPECT_EQ(kivQueueSize(audio->playEvents), 0) << when;
  }

  Gate gate;
  KivAudio* audio = nullptr;
  std::vector<KivThread*> threads;
};

// The thread kivAudioInit started is stopped and joined, and the stream
// freed after it; the next kivAudioInit plays again.
TEST_F(PlaybackClose, CloseJoinsTheThreadInitStarted) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(kivAudioInit(audio, nullptr), 1) << round;
    ASSERT_TRUE(plays()) << round;
    EXPECT_EQ(kivAudioClose(audio), 0);
    expect_closed(round ? "second close" : "first close");
    zel::KivLock lock(audio->mutex);
    audio->lastWrite = KivTime{};
  }
}

// A thread started through the entry has no handle in the record: the
// close still stops it and returns only once it has left, whether it was
// playing or still at its start (held, counted and holding the stream,
// until the close waits for it: a close that does not wait returns while
// the thread is held, and frees the stream the thread then writes).
TEST_F(PlaybackClose, CloseWaitsForAThreadStartedThroughTheEntry) {
  for (bool heldAtStart : {true, false}) {
    SCOPED_TRACE(heldAtStart ? "held at its start" : "playing");
    gate.release_all();
    gate.set_at(nullptr);
    ASSERT_EQ(kivAudioOpen(audio, 0), 0);
    if (heldAtStart) {
      gate.hold(zel::kHookThreadPlays);
      gate.set_at([this](int point) {
        if (point == zel::kHookCloseWaits) gate.let(zel::kHookThreadPlays);
      });
    }
    const int before = gate.count(zel::kHookThreadPlays);
    KivThread* t = start_entry();
    ASSERT_NE(t, nullptr);
    if (heldAtStart)
      ASSERT_TRUE(gate.wait_for(zel::kHookThreadPlays, before + 1));
    else
      ASSERT_TRUE(plays());
    EXPECT_EQ(kivAudioClose(audio), 0);
    expect_closed("when the close returned");
    gate.release_all();  // a close that did not wait left the thread held
    if (running() > 0) kivAudioPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
    join(t);
    gate.set_at(nullptr);
  }
}

// A thread that starts while a close runs, after the close counted the
// running threads, leaves without touching the stream the close frees.
TEST_F(PlaybackClose, AThreadStartingDuringTheCloseLeavesTheStreamAlone) {
  ASSERT_EQ(kivAudioOpen(audio, 0), 0);
  gate.hold(zel::kHookThreadStarted);
  KivThread* t = start_entry();
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(gate.wait_for(zel::kHookThreadStarted));
  bool decided = false;
  gate.set_at([&](int point) {
    if (point != zel::kHookCloseCounted) return;
    // The thread takes its first look at the record now.
    gate.let(zel::kHookThreadStarted);
    decided = gate.wait_outcomes(1);
    // A thread that took the stream would play on: stopped, so that the
    // test goes on to say so.
    if (gate.count(zel::kHookThreadPlays)) kivAudioPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
  });
  EXPECT_EQ(kivAudioClose(audio), 0);
  gate.set_at(nullptr);
  EXPECT_TRUE(decided);
  EXPECT_EQ(gate.count(zel::kHookThreadPlays), 0) << "the thread took the stream the close was freeing";
  expect_closed("after the close");
  join(t);
}

// One thread plays a record at a time: a second thread, started through
// the entry while the first plays (started by kivAudioInit or through the
// entry), leaves at once without touching the stream; the first plays on
// until the close ends it.
TEST_F(PlaybackClose, ASecondThreadLeavesTheFirstPlaying) {
  for (bool firstByInit : {true, false}) {
    SCOPED_TRACE(firstByInit ? "first started by kivAudioInit" : "first started through the entry");
    {
      zel::KivLock lock(audio->mutex);
      audio->lastWrite = KivTime{};
    }
    const size_t before = gate.outcomes().size();
    if (firstByInit) {
      ASSERT_EQ(kivAudioInit(audio, nullptr), 1);
    } else {
      ASSERT_EQ(kivAudioOpen(audio, 0), 0);
      ASSERT_NE(start_entry(), nullptr);
    }
    ASSERT_TRUE(plays());
    ASSERT_NE(start_entry(), nullptr);
    ASSERT_TRUE(gate.wait_outcomes(before + 2));
    std::vector<int> outcomes = gate.outcomes();
    outcomes.erase(outcomes.begin(), outcomes.begin() + long(before));
    EXPECT_EQ(outcomes, (std::vector<int>{zel::kHookThreadPlays, zel::kHookThreadRefused}));
    {
      zel::KivLock lock(audio->mutex);
      EXPECT_EQ(audio->playRunning, 1);
      EXPECT_NE(audio->playStream, nullptr);
      audio->lastWrite = KivTime{};
    }
    EXPECT_TRUE(plays()) << "the first thread stopped playing";
    EXPECT_EQ(kivAudioClose(audio), 0);
    expect_closed("after the close");
  }
}

// A stop the close posted for a thread that then left without taking it
// (it had no stream and never looked at its orders) is dropped: the next
// thread plays.
TEST_F(PlaybackClose, AStopNoThreadTookIsDropped) {
  gate.hold(zel::kHookThreadNoStream);
  KivThread* t = start_entry();  // no stream open: it finds none
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(gate.wait_for(zel::kHookThreadNoStream));
  EXPECT_EQ(running(), 1);
  int queued = -1;
  gate.set_at([&](int point) {
    if (point != zel::kHookCloseWaits) return;
    queued = kivQueueSize(audio->playEvents);
    gate.let(zel::kHookThreadNoStream);  // it leaves with the stop still queued
  });
  EXPECT_EQ(kivAudioClose(audio), 0);
  EXPECT_EQ(queued, 1) << "the close posted no stop for the running thread";
  join(t);
  expect_closed("after the close");
  gate.set_at(nullptr);

  ASSERT_EQ(kivAudioOpen(audio, 0), 0);
  ASSERT_NE(start_entry(), nullptr);
  EXPECT_TRUE(plays()) << "the next thread found a stop waiting";
}

}  // namespace
