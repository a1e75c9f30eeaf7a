// The whole display road against the test session server (written
// separately, in Python): the client authenticates, the server draws a
// script on the render circuit (LZ-compressed, RC4-enciphered, and in the
// impaired run reordered, duplicated, dropped and split across datagrams,
// with the losses the client reports repaired), and the frame buffer must
// equal the server's own model of the picture byte for byte; the display
// events must announce the new frame buffer, the damage and the cursor.
// Key renewals in mid-session: the display, the keys and the microphone go
// on under the renewed master key, whatever key id the server takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/audio.h"
#include "base/log.h"
#include "base/pixbuf.h"
#include "display/display.h"
#include "display/input.h"
#include "peer_process.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"
#include "session_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rect {
  int x, y, w, h;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The integer after "key": at or after from in a JSON text; -1 when absent.
long long json_int(const std::string& text, const std::string& key, size_t from = 0) {
  size_t at = text.find("\"" + key + "\":", from);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size() + 3);
}

std::string json_str(const std::string& text, const std::string& key, size_t from = 0) {
  size_t at = text.find("\"" + key + "\": \"", from);
  if (at == std::string::npos) return "";
  at += key.size() + 5;
  return text.substr(at, text.find('"', at) - at);
}

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

struct RenderCase {
  const char* name;
  const char* scenario;  // of the session dialogue
  const char* script;
  const char* server;  // the session server's address
  std::vector<std::string> impair;
  bool repairs;                      // impairments that lose commands
  std::vector<std::string> positive;  // figures of the server's summary that must be above 0
};

class RenderPeerBase : public SessionFixture {
 protected:
  virtual const char* server() { return "127.0.0.1"; }
  void SetUp() override {
    SessionFixture::SetUp();
    const unsigned char seed[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    kivSessionSetDSAKey(s, seed, 20);
    kivSessionSetDSAIndex(s, 3);
    kivSessionInitClientAuth(s);
    ASSERT_NE(s->keySet, nullptr);
    // The session size differs from the script's, so the script's display
    // size makes a new frame buffer.
    kivSessionSetWidth(s, 640);
    kivSessionSetHeight(s, 480);
    kivSessionSetServer(s, server());
    // The profile's bandwidth limit: 75 Mbit/s.
    kivNetSetBWLimit(kivClientGetNet(ctx), 75);
    display = kivClientGetDisplay(ctx);
    char dir[] = "/tmp/zelrender.XXXXXX";
    dir_ = mkdtemp(dir);
  }
  void TearDown() override {
    kivSessionStopThread(s);
    kivNetStopThread(ctx);
    kivNetStopQueueThread(ctx);
    std::string cmd = "rm -rf " + dir_;
    if (system(cmd.c_str())) {
    }
    SessionFixture::TearDown();
  }

  bool wait_connected(int seconds = 20) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      auto* c = static_cast<KivSessionStateChange*>(kivQueueTimedGet(s->changeQueue, 100));
      if (!c) continue;
      bool hit = c->newState == CONNECTED;
      free(c);
      if (hit) return true;
    }
    return false;
  }

  // The expected picture of a script as the server wrote it.
  void load_expected(const std::string& path, int& w, int& h, std::vector<uint32_t>& want, std::string& meta) {
    meta = slurp(path + ".json");
    w = int(json_int(meta, "width"));
    h = int(json_int(meta, "height"));
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    const std::string raw = slurp(path);
    ASSERT_EQ(raw.size(), size_t(w) * size_t(h) * 4);
    want.resize(size_t(w) * size_t(h));
    for (size_t i = 0; i < want.size(); ++i) {
      const auto* b = reinterpret_cast<const uint8_t*>(raw.data()) + 4 * i;
      want[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
  }

  // Takes the queued display events without waiting, as the front end would.
  void drain_events() {
    while (zel::display_state(display).queued > 0) {
      kivDisplayUpdateLock(display);
      KivDisplayEvent* e = kivDisplayGetEvent(display);
      kivDisplayUpdateUnlock(display);
      events.push_back(*e);
      free(e);
    }
  }

  // Compares the frame buffer with the expected picture until they are
  // equal or the time is up; the number of differing pixels at the end.
  long wait_for_picture(int w, int h, const std::vector<uint32_t>& want, int seconds) {
    long diff = -1;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    do {
      drain_events();
      diff = -1;
      if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
        if (kivPixbufGetWidth(fb) == w && kivPixbufGetHeight(fb) == h && kivPixbufGetId(fb) != not_id) {
          last_id = kivPixbufGetId(fb);
          const uint32_t* px = kivPixbufGetPixels(fb);
          const int stride = kivPixbufGetRowStride(fb) / 4;
          diff = 0;
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              if (px[size_t(y) * size_t(stride) + size_t(x)] != want[size_t(y) * size_t(w) + size_t(x)]) {
                if (diff == 0) first_diff = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
                ++diff;
              }
        }
        kivDisplayPixbufRelease(display, fb);
      }
      if (diff >= 0) seen_diff = diff;
      if (diff == 0) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < end);
    return diff;
  }

  // The newest cursor is the script's (none when it sets none), its planes
  // with bit 0 the leftmost pixel.
  void check_cursor(const std::string& meta, bool cursorEvent) {
    const size_t cur = meta.find("\"cursor\": {");
    EXPECT_EQ(cursorEvent, cur != std::string::npos);
    struct Shape {
      int x = -1, y = -1, w = 0, h = 0;
      uint32_t fg = 0, bg = 0;
      std::string pointer, mask;
    } last;
    int shapes = 0;
    kivDisplayCursorLock(display);
    while (KivDisplayCursor* c = kivDisplayGetCursor(display)) {
      last.x = kivDisplayCursorGetX(c);
      last.y = kivDisplayCursorGetY(c);
      last.w = kivDisplayCursorGetWidth(c);
      last.h = kivDisplayCursorGetHeight(c);
      last.fg = kivDisplayCursorGetFG(c);
      last.bg = kivDisplayCursorGetBG(c);
      const size_t plane = size_t((last.w + 7) / 8) * size_t(last.h);
      last.pointer = hex(kivDisplayCursorGetPointer(c), plane);
      last.mask = hex(kivDisplayCursorGetMask(c), plane);
      kivDisplayCursorDeleteFromList(display, c);
      ++shapes;
    }
    kivDisplayCursorUnlock(display);
    if (cur == std::string::npos) {
      EXPECT_EQ(shapes, 0);
      return;
    }
    ASSERT_GT(shapes, 0);
    EXPECT_EQ(last.x, json_int(meta, "hot_x", cur));
    EXPECT_EQ(last.y, json_int(meta, "hot_y", cur));
    EXPECT_EQ(last.w, json_int(meta, "width", cur));
    EXPECT_EQ(last.h, json_int(meta, "height", cur));
    EXPECT_EQ(last.fg, uint32_t(json_int(meta, "fg", cur)));
    EXPECT_EQ(last.bg, uint32_t(json_int(meta, "bg", cur)));
    EXPECT_EQ(last.pointer, json_str(meta, "pointer", cur));
    EXPECT_EQ(last.mask, json_str(meta, "mask", cur));
  }

  // Runs a script with the case's impairments and checks the picture, the
  // events, the cursor and the server's view of the upstream.
  void run_case(const RenderCase& rc) {
    const std::string expect = dir_ + "/expect.raw";
    std::vector<std::string> args = {"--scenario", rc.scenario, "--render-script", rc.script, "--expect-out", expect,
                                     "--hold", "2.5", "--render-report", dir_ + "/render.json", "--listen", rc.server};
    args.insert(args.end(), rc.impair.begin(), rc.impair.end());
    const bool expectRepairs = rc.repairs;
    PeerProcess peer(args);
    ASSERT_TRUE(peer.ready()) << peer.report();
    int w = 0, h = 0;
    std::vector<uint32_t> want;
    std::string meta;
    load_expected(expect, w, h, want, meta);
    if (HasFatalFailure()) return;

    kivSessionCreateThread(ctx);
    ASSERT_TRUE(wait_connected()) << peer.report();
    const long diff = wait_for_picture(w, h, want, 40);
    EXPECT_EQ(diff, 0) << "first differing pixel " << first_diff << "\n" << peer.report();
    ASSERT_TRUE(peer.wait_for("\"render_settled\"", 40)) << peer.report();
    // The frame buffer of the script's size was announced, then damage
    // covering every pixel the script drew. The invalidation of the last
    // flush comes from the timer thread, so the events are read again until
    // they cover the picture or a deadline passes (a loaded machine may run
    // the timer late).
    size_t created = 0;
    std::vector<Rect> damage;
    bool cursorEvent = false;
    long unannounced = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      drain_events();
      created = events.size();
      for (size_t i = 0; i < events.size(); ++i)
        if (events[i].type == KIV_DISPLAY_EVENT_FB_CREATED && events[i].width == w && events[i].height == h)
          created = i;
      if (created == events.size()) continue;
      damage.clear();
      cursorEvent = false;
      for (size_t i = created + 1; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.type == KIV_DISPLAY_EVENT_DAMAGE) damage.push_back({e.x, e.y, e.width, e.height});
        if (e.type == KIV_DISPLAY_EVENT_CURSOR) cursorEvent = true;
      }
      unannounced = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          if (want[size_t(y) * size_t(w) + size_t(x)] == 0) continue;
          bool in = false;
          for (const Rect& r : damage) in = in || r.contains(x, y);
          if (!in) ++unannounced;
        }
    } while (unannounced != 0 && Clock::now() < deadline);
    ASSERT_LT(created, events.size()) << "no frame buffer of " << w << "x" << h << " announced";
    for (size_t i = created + 1; i < events.size(); ++i) {
      if (events[i].type == KIV_DISPLAY_EVENT_DAMAGE) {
        EXPECT_EQ(events[i].pixbufId, events[created].pixbufId);
      }
    }
    ASSERT_FALSE(damage.empty());
    EXPECT_EQ(unannounced, 0);

    check_cursor(meta, cursorEvent);

    // The server's view of what came back upstream.
    ASSERT_EQ(peer.wait(40), 0) << peer.report();
    const std::string report = peer.report();
    // ZEL_SHOW=1 prints what the server saw.
    if (getenv("ZEL_SHOW")) std::cout << report << slurp(dir_ + "/render.json");
    auto done = [&](const char* key) { return std::stoll(peer.field("render_done", key)); };
    EXPECT_EQ(done("errors"), 0) << slurp(dir_ + "/render.json");
    EXPECT_GT(done("upstream"), 0);
    EXPECT_EQ(done("upstream_seq_duplicates"), 0);
    EXPECT_EQ(done("upstream_seq_first"), 0);
    // The request flags asked for the capability list; the new display size
    // sent the input state.
    EXPECT_GT(done("upstream_caps"), 0) << slurp(dir_ + "/render.json");
    EXPECT_GT(done("upstream_input_state"), 0) << slurp(dir_ + "/render.json");
    // A loss report that did not change is repeated no sooner than 100 ms
    // later (90 for the scheduling of two processes).
    const long long repeat = done("loss_min_repeat_ms");
    if (repeat >= 0) {
      EXPECT_GE(repeat, 90);
    }
    if (expectRepairs) {
      EXPECT_GT(done("loss_reports"), 0);
      EXPECT_GT(done("repairs"), 0);
      for (const std::string& key : rc.positive) EXPECT_GT(done(key.c_str()), 0) << key;
      EXPECT_LE(done("loss_max_ranges"), 20);
    } else {
      EXPECT_EQ(done("loss_reports"), 0) << report;
    }
    // Status packets at least once a second (more when grants or
    // measurements change), with N_STATUS bodies since the request flags
    // asked for them, rising status sequence numbers and usable grants.
    EXPECT_GE(done("status_packets"), 2);
    // About once a second: the bound leaves room for a loaded machine
    // delaying one packet, and still fails a client that stops sending.
    EXPECT_LE(done("status_max_gap_ms"), 2500);
    EXPECT_EQ(peer.field("render_done", "status_grants_ok"), "true");
    EXPECT_EQ(peer.field("render_done", "status_seq_rises"), "true");
    EXPECT_GT(done("status_bodies"), 0);
    EXPECT_EQ(peer.field("render_done", "status_bodies_ok"), "true");
    // The server asks for 20 units of 65,536 bit/s and a queue share of 64.
    // Never more than the 75 Mbit/s limit; without losses the one connection
    // gets at least its ask and the whole receive window.
    EXPECT_GE(done("status_last_bw"), 1);
    EXPECT_LE(done("status_last_bw"), 75000000 / 65536 + 1);
    if (!expectRepairs) {
      EXPECT_GE(done("status_last_bw"), 20);
      EXPECT_EQ(done("status_last_queue"), 255);
    }
  }

  KivDisplay* display = nullptr;
  int last_id = -1;  // of the frame buffer last compared
  long seen_diff = -1;  // pixels that differed when a frame buffer of the size was last compared
  int not_id = -1;   // a frame buffer wait_for_picture does not take
  std::vector<KivDisplayEvent> events;
  std::string first_diff;
  std::string dir_;
};

class RenderPeer : public RenderPeerBase, public ::testing::WithParamInterface<RenderCase> {
 protected:
  const char* server() override { return GetParam().server; }
};

TEST_P(RenderPeer, PictureEqualsTheServersModel) { run_case(GetParam()); }

using RenderReconnect = RenderPeerBase;

// The server ends the first session; the client connects again and the new
// render circuit (new master key, new connection record, new frame buffer)
// draws the picture again.
TEST_F(RenderReconnect, SecondSessionDrawsAgain) {
  const std::string expect = dir_ + "/expect.raw";
  PeerProcess peer({"--render-script", "basic", "--expect-out", expect, "--hold", "0.3", "--connections", "2"});
  ASSERT_TRUE(peer.ready()) << peer.report();
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  std::string meta;
  load_expected(expect, w, h, want, meta);
  if (HasFatalFailure()) return;
  kivSessionCreateThread(ctx);
  ASSERT_EQ(wait_for_picture(w, h, want, 40), 0) << first_diff << "\n" << peer.report();
  const int first = last_id;
  not_id = first;
  EXPECT_EQ(wait_for_picture(w, h, want, 40), 0) << first_diff << "\n" << peer.report();
  EXPECT_NE(last_id, first);
  EXPECT_EQ(peer.wait(40), 0) << peer.report();
  std::string report = peer.report();
  EXPECT_NE(report.find("\"tokenSeq\": 2"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RenderPeer,
    ::testing::Values(
        // LZ and RC4, in order.
        RenderCase{"Clean", "normal", "desktop", "127.0.0.1", {}, false, {}},
        // Reordered, duplicated, dropped (and repaired) and split, LZ and RC4
        // with a new key id every 40 datagrams.
        RenderCase{"Impaired",
                   "normal",
                   "desktop",
                   "127.0.0.1",
                   {"--drop", "4,9,15,23", "--duplicate", "0.15", "--reorder", "0.2", "--split", "--payload", "300",
                    "--seed", "3", "--repair-delay", "0.35", "--rekey", "40"},
                   true,
                   // Unanswered for 350 ms, a report is repeated.
                   {"dropped", "duplicated", "reordered", "split", "rekeys", "loss_repeats"}},
        // A third of the datagrams lost and the repair late: many ranges,
        // reported again and again until one repaint answers them all.
        RenderCase{"HeavyLoss",
                   "normal",
                   "text",
                   "127.0.0.1",
                   {"--drop-rate", "0.3", "--payload", "200", "--split", "--seed", "5", "--repair-delay", "0.8"},
                   true,
                   {"dropped", "loss_repeats"}},
        // A session without keys: clear, uncompressed datagrams.
        RenderCase{"PlainUncompressed", "plain", "basic", "127.0.0.1", {"--no-compress"}, false, {}},
        // Long commands in pieces across datagrams, uncompressed, with the
        // next key id taken in the middle of one (at datagram 4): the piece
        // before the change, too short to be taken alone, cannot be joined
        // to its rest under a key not yet proven; its commands are reported
        // lost and the server's repair draws them.
        RenderCase{"CommandAcrossKeyChange",
                   "normal",
                   "photos",
                   "127.0.0.1",
                   {"--no-compress", "--rekey", "4", "--rekey-count", "1"},
                   true,
                   {}},
        // The render circuit over IPv6.
        RenderCase{"Ipv6", "normal", "basic", "::1", {"--split", "--payload", "64"}, false, {"split"}}),
    [](const ::testing::TestParamInfo<RenderCase>& info) { return std::string(info.param.name); });

// Key renewals while the circuit runs: the server sends a fresh keyInf (new
// server random and Diffie-Hellman value, signed), checks the client's
// signed keyRsp, and only then goes on under the new master key, with the
// key id its policy picks and the keystream from 0, the datagram and
// command numbering going on; it draws no further batch of its script
// until then. Whatever the key id, the rest of the script is drawn, the
// user's keys are acknowledged, the microphone follows a request made
// under the new key, and the client's upstream never enciphers one
// keystream position of one (master key, key id) twice.
struct RenewalCase {
  const char* name;
  std::vector<std::string> renew;  // the server's renewal options
  int renewals;
};

void PrintTo(const RenewalCase& c, std::ostream* os) { *os << c.name; }

class KeyRenewal : public RenderPeerBase, public ::testing::WithParamInterface<RenewalCase> {
 protected:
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
};

TEST_P(KeyRenewal, DisplayKeysAndMicrophoneGoOn) {
  const RenewalCase& rc = GetParam();
  const std::string expect = dir_ + "/expect.raw";
  std::vector<std::string> args = {"--render-script", "text", "--expect-out", expect, "--hold", "0.3",
                                   "--render-report", dir_ + "/render.json", "--key-flow", "--mic"};
  args.insert(args.end(), rc.renew.begin(), rc.renew.end());
  PeerProcess peer(args);
  ASSERT_TRUE(peer.ready()) << peer.report();
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  std::string meta;
  load_expected(expect, w, h, want, meta);
  if (HasFatalFailure()) return;
  kivAudioEnableRecord(kivClientGetAudio(ctx), 1);

  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_connected()) << peer.report();
  // The whole script, its later batches sent under the renewed keys.
  const long diff = wait_for_picture(w, h, want, 20);
  ASSERT_EQ(diff, 0) << "first differing pixel " << first_diff << "\n" << peer.report();
  ASSERT_TRUE(peer.wait_for("\"render_settled\"", 20)) << peer.report();
  const std::vector<PeerEvent> switches = peer_events(peer, "renew_switched");
  ASSERT_EQ(int(switches.size()), rc.renewals) << peer.report();
  EXPECT_EQ(int(peer_events(peer, "renewed").size()), rc.renewals);

  // Keys, typed after the renewals: the server's first acknowledgement
  // (which may have come before them, answering the input state the new
  // display size sent) names the keyboard connection, and every key is
  // then acknowledged.
  KivInput* input = kivClientGetInput(ctx);
  ASSERT_TRUE(repeat_until([&] { kivInputSendState(ctx, 1); },
                           [&] { return peer.report().find("\"kbd_ack\"") != std::string::npos; }, 20))
      << peer.report();
  ASSERT_TRUE(repeat_until([] {}, [&] { return kivInputProcessMouse(ctx, 0, 1, 1) == 0; }, 20));
  std::string typed;
  for (int i = 0; i < 5; ++i) {
    kivInputProcessKey(ctx, 4 + i, 0, 0);
    typed += (typed.empty() ? "A:" : ",A:") + std::to_string(2 + i) + ":" + std::to_string(4 + i);
  }
  EXPECT_TRUE(repeat_until([&] { kivInputProcessMouse(ctx, 0, 1, 2); }, [&] { return kivInputKeysQueued(input) == 0; },
                           20))
      << kivInputKeysQueued(input) << " keys never acknowledged";
  // The end marker closes the server's key flow and then the session.
  ASSERT_TRUE(repeat_until([&] { kivInputProcessMouse(ctx, 0, 1, 9999); },
                           [&] { return peer.report().find("\"key_summary\"") != std::string::npos; }, 20))
      << peer.report();
  const PeerEvent keys = peer_events(peer, "key_summary").at(0);
  EXPECT_EQ(keys.at("accepted"), typed);
  EXPECT_EQ(keys.at("errors"), "");

  ASSERT_EQ(peer.wait(30), 0) << peer.report();
  const std::string summary = slurp(dir_ + "/render.json");
  // ZEL_SHOW=1 prints what the server saw.
  if (getenv("ZEL_SHOW")) std::cout << peer.report() << summary;
  auto done = [&](const char* key) { return std::stoll(peer.field("render_done", key)); };
  EXPECT_EQ(done("errors"), 0) << summary;
  EXPECT_EQ(done("renewals"), rc.renewals);
  // Every renewal came before the end of the script, and every datagram
  // under a renewed key was taken as sent: nothing was reported lost (a
  // client that refuses them and gets the picture back from repairs once
  // the server moves to a key it takes fails here).
  for (const PeerEvent& e : switches) EXPECT_LT(std::stoll(e.at("batches")), done("batches")) << summary;
  EXPECT_EQ(done("loss_reports"), 0) << summary;
  // The client's upstream went over to the newest master key, and no
  // keystream position was enciphered twice (an error above as well).
  EXPECT_GT(done("up_newest_master"), 0) << summary;
  EXPECT_EQ(done("up_reused"), 0) << summary;
  // The microphone was granted again under the newest key, and its sound
  // came at the rate asked for after the last renewal.
  EXPECT_GT(done("mic_replies_newest"), 0) << summary;
  EXPECT_GT(done("mic_after_renewal"), 0) << summary;
}

INSTANTIATE_TEST_SUITE_P(
    Policies, KeyRenewal,
    ::testing::Values(
        // The id in use + 1: the one whose key schedule the client keeps
        // ready, made from the old master key.
        RenewalCase{"Next", {"--renew", "next", "--renew-after", "10"}, 1},
        // The id in use, its keystream from 0 again under the new key.
        RenewalCase{"Same", {"--renew", "same", "--renew-after", "10"}, 1},
        // An id the stream left before the renewal (one step to the next
        // id at datagram 4).
        RenewalCase{"Earlier", {"--renew", "earlier", "--renew-after", "10", "--rekey", "4", "--rekey-count", "1"}, 1},
        // An id never used.
        RenewalCase{"Fresh", {"--renew", "fresh", "--renew-after", "10"}, 1},
        // Four renewals in a row, one of each policy.
        RenewalCase{
            "FourInARow", {"--renew", "same,next,earlier,fresh", "--renew-after", "5", "--renew-count", "4"}, 4}),
    [](const ::testing::TestParamInfo<RenewalCase>& info) { return std::string(info.param.name); });

// A renewal on a link that loses the start of the new key: the server renews
// its keys and goes on under the key id of each policy, and a relay on the
// way drops the new key's first datagrams (a few, about 100 KB, about
// 400 KB of its keystream: a burst on a wireless link). The client reports
// the loss, the server repaints it, and the picture ends as the server's;
// a client that refuses the rest of that key keeps the loss on screen. The
// script's noise does not compress, so the stream goes uncompressed (the
// server's compressor is slow) and the keystream lost is the datagrams'
// payloads.
struct KeyStartLoss {
  const char* name;
  std::vector<std::string> relay;  // the server's relay options
  long long bytes;                 // keystream the relay must drop at least at each renewal
};

using KeyStartLossCase = std::tuple<const char*, KeyStartLoss>;

void PrintTo(const KeyStartLoss& c, std::ostream* os) { *os << c.name; }

// What the library's log says about the datagrams it refused: the count
// of each reason and the first lines.
std::string refusals(const std::string& path) {
  std::istringstream in(slurp(path));
  std::map<std::string, int> reasons;
  std::string line, first;
  int lines = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("Dropping an enciphered datagram");
    const size_t info = line.find("Datagram dropped");
    if (at == std::string::npos && info == std::string::npos) continue;
    const size_t why = line.find("): ", at == std::string::npos ? info : at);
    std::string reason = why == std::string::npos ? line : line.substr(why + 3);
    reason = reason.substr(0, reason.find(" ("));
    ++reasons[reason];
    if (++lines <= 5) first += "  " + line + "\n";
  }
  std::string out = "library log, datagrams refused:\n";
  for (const auto& [reason, n] : reasons) out += "  " + std::to_string(n) + " x " + reason + "\n";
  return out + first;
}

class KeyStartLossPeer : public RenderPeerBase, public ::testing::WithParamInterface<KeyStartLossCase> {
 protected:
  void TearDown() override {
    kivLoggingInit(0, nullptr);
    kivLoggingSetDomains(0);
    RenderPeerBase::TearDown();
  }
  // Draws the photos script with a renewal after every renewAfter
  // datagrams, under each of policies in turn, the relay losing each new
  // key's start as loss says (extra: more server options).
  void run_loss(const std::vector<std::string>& policies, int renewAfter, const std::vector<std::string>& extra,
                const KeyStartLoss& loss) {
    const std::string expect = dir_ + "/expect.raw";
    const std::string log = dir_ + "/zel.log";
    kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, log.c_str());
    kivLoggingSetDomains(KIV_LOG_NETWORK);
    std::string list;
    for (const std::string& p : policies) list += (list.empty() ? "" : ",") + p;
    std::vector<std::string> args = {"--render-script", "photos", "--no-compress", "--expect-out", expect,
                                     "--hold", "1", "--render-report", dir_ + "/render.json",
                                     "--renew", list, "--renew-after", std::to_string(renewAfter),
                                     "--renew-count", std::to_string(policies.size())};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), loss.relay.begin(), loss.relay.end());
    PeerProcess peer(args);
    ASSERT_TRUE(peer.ready()) << peer.report();
    int w = 0, h = 0;
    std::vector<uint32_t> want;
    std::string meta;
    load_expected(expect, w, h, want, meta);
    if (HasFatalFailure()) return;

    kivSessionCreateThread(ctx);
    ASSERT_TRUE(wait_connected()) << peer.report();
    // The picture, by a second after the server has drawn, repaired, held
    // the session a second more and stopped its circuit (nothing changes it
    // after that); at most 40 s.
    long diff = -1;
    for (int i = 0; i < 40 && diff != 0; ++i) {
      const bool over = peer.report().find("\"render_done\"") != std::string::npos;
      diff = wait_for_picture(w, h, want, 1);
      if (over) break;
    }
    EXPECT_EQ(diff, 0) << seen_diff << " of " << w * h << " pixels differed when last compared, the first at "
                       << first_diff << "\n"
                       << refusals(log) << peer.report();
    ASSERT_TRUE(peer.wait_for("\"render_settled\"", 40)) << peer.report();
    ASSERT_EQ(peer.wait(40), 0) << peer.report();
    const std::string summary = slurp(dir_ + "/render.json");
    // ZEL_SHOW=1 prints what the server saw.
    if (getenv("ZEL_SHOW")) std::cout << peer.report() << summary << refusals(log);
    auto done = [&](const char* key) { return std::stoll(peer.field("render_done", key)); };
    EXPECT_EQ(done("errors"), 0) << summary;
    // Each renewal took its policy's key id, and the relay dropped the
    // start of each renewed key (of no other), as much as the case says.
    const std::vector<PeerEvent> switches = peer_events(peer, "renew_switched");
    ASSERT_EQ(switches.size(), policies.size()) << peer.report();
    for (size_t i = 0; i < policies.size(); ++i) EXPECT_EQ(switches[i].at("policy"), policies[i]);
    const long long starts = done("relay_key_starts");
    EXPECT_EQ(starts, (long long)(policies.size()) + done("rekeys")) << summary;
    EXPECT_GE(done("relay_dropped_bytes"), loss.bytes * (long long)(policies.size())) << summary;
    // The client reported the loss and the server repaired it. (It may also
    // report the piece that ended the old key's stream, which waited for
    // the lost datagrams that followed on from it: loss_beyond_relay.)
    EXPECT_GT(done("loss_reports"), 0) << summary;
    EXPECT_GT(done("repairs"), 0) << summary;
  }
};

TEST_P(KeyStartLossPeer, PictureEqualsTheServersModel) {
  const std::string policy = std::get<0>(GetParam());
  const KeyStartLoss& loss = std::get<1>(GetParam());
  std::vector<std::string> extra;
  if (policy == "earlier") {
    // The stream moves to the next key id at datagram 3 (between two
    // commands), so that there is an earlier one to go back to; the relay
    // leaves that change alone.
    extra = {"--rekey", "3", "--rekey-count", "1", "--relay-skip", "1"};
  }
  run_loss({policy}, 20, extra, loss);
}

// Four renewals one after the other, one of each policy, each losing a
// little more than 64 KiB of the new key's start.
TEST_F(KeyStartLossPeer, FourInARow) {
  run_loss({"same", "next", "earlier", "fresh"}, 70, {},
           KeyStartLoss{"About70KB", {"--relay-drop-bytes", "70000"}, 70000});
}

INSTANTIATE_TEST_SUITE_P(
    Renewals, KeyStartLossPeer,
    ::testing::Combine(::testing::Values("next", "same", "earlier", "fresh"),
                       ::testing::Values(KeyStartLoss{"ThreeDatagrams", {"--relay-drop", "3"}, 1},
                                         KeyStartLoss{"About100KB", {"--relay-drop-bytes", "100000"}, 100000},
                                         KeyStartLoss{"About400KB", {"--relay-drop-bytes", "400000"}, 400000})),
    [](const ::testing::TestParamInfo<KeyStartLossCase>& info) {
      std::string policy = std::get<0>(info.param);
      policy[0] = char(policy[0] - 'a' + 'A');
      return policy + std::get<1>(info.param).name;
    });

// A server that keeps its pace, whatever the client does: the noise script
// (megabytes of 32-bit tiles, uncompressed or literal-only LZ) streamed at 2.5 MB/s (20 Mbit/s:
// a video, a scrolling page), a relay losing megabytes of it at a key's
// start after a renewal, or under the key in use (the datagrams it loses go
// by at 12 MB/s, about what the circuit carries at most: the loss takes
// little of the test's time and leaves the client no more time to catch up
// than a real one). After the loss the server streams on at its pace for
// about 2 s (5 MB), then stops: the client must take the stream again while
// the server is still streaming (the loss reported, the new key proven), not
// once it has stopped and the client's walk through the keystream has come
// level with a stream that no longer moves. The margin, 2 s of stream
// against the second the client has, leaves room for a busy machine; a
// client whose walk is slower than the stream never gets there.
struct PacedLoss {
  const char* name;
  std::vector<std::string> args;  // the server's options
  long long lost;                 // bytes the relay must drop at least
  bool keyStart;                  // lost at a renewed key's start (else under the key in use)
  bool renewed;                   // the server renews after the loss
  bool literal = false;           // LZ-compressed, every byte a literal (else uncompressed)
  bool senderStart = false;       // lost at the session's start (the sender not yet proven)
};

void PrintTo(const PacedLoss& c, std::ostream* os) { *os << c.name; }

class PacedLossPeer : public RenderPeerBase, public ::testing::WithParamInterface<PacedLoss> {
 protected:
  void TearDown() override {
    kivLoggingInit(0, nullptr);
    kivLoggingSetDomains(0);
    RenderPeerBase::TearDown();
  }

  // Wall-clock milliseconds of the first log line holding text written at
  // or after from (ms); -1 when none. A line starts
  // "DOMAIN\t(thread/seconds.millis): " counted from logStart.
  long long log_time(const std::string& path, const std::string& text, long long from) const {
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(text) == std::string::npos) continue;
      const size_t slash = line.find('/');
      if (slash == std::string::npos) continue;
      const long long sec = std::atoll(line.c_str() + slash + 1);
      const size_t dot = line.find('.', slash);
      const long long ms = dot == std::string::npos ? 0 : std::atoll(line.c_str() + dot + 1);
      const long long at = logStart + sec * 1000 + ms;
      if (at >= from) return at;
    }
    return -1;
  }

  long long logStart = 0;  // wall-clock ms when the library's log began
};

TEST_P(PacedLossPeer, CaughtUpWhileTheServerKeepsItsPace) {
  const PacedLoss& pc = GetParam();
  const std::string expect = dir_ + "/expect.raw";
  const std::string log = dir_ + "/zel.log";
  using WallClock = std::chrono::system_clock;
  logStart = std::chrono::duration_cast<std::chrono::milliseconds>(WallClock::now().time_since_epoch()).count();
  kivLoggingInit(KIV_LOG_INFO | KIV_LOG_WARNING, log.c_str());
  kivLoggingSetDomains(KIV_LOG_NETWORK);
  std::vector<std::string> args = {"--render-script", "noise", pc.literal ? "--lz=literal" : "--no-compress",
                                   "--split", "--pace", "2500000",
                                   "--lost-pace", "12000000", "--expect-out", expect, "--hold", "0.5", "--settle", "0.5",
                                   "--render-report", dir_ + "/render.json"};
  args.insert(args.end(), pc.args.begin(), pc.args.end());
  PeerProcess peer(args);
  ASSERT_TRUE(peer.ready()) << peer.report();
  int w = 0, h = 0;
  std::vector<uint32_t> want;
  std::string meta;
  load_expected(expect, w, h, want, meta);
  if (HasFatalFailure()) return;

  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_connected()) << peer.report();
  long diff = -1;
  for (int i = 0; i < 60 && diff != 0; ++i) {
    const bool over = peer.report().find("\"render_done\"") != std::string::npos;
    diff = wait_for_picture(w, h, want, 1);
    if (over) break;
  }
  EXPECT_EQ(diff, 0) << seen_diff << " of " << w * h << " pixels differed when last compared, the first at "
                     << first_diff << "\n"
                     << peer.report();
  ASSERT_TRUE(peer.wait_for("\"render_settled\"", 60)) << peer.report();
  ASSERT_EQ(peer.wait(40), 0) << peer.report();
  const std::string summary = slurp(dir_ + "/render.json");
  if (getenv("ZEL_SHOW")) std::cout << peer.report() << summary;
  auto done = [&](const char* key) { return std::stoll(peer.field("render_done", key)); };
  EXPECT_EQ(done("errors"), 0) << summary;
  EXPECT_GE(done("relay_dropped_bytes"), pc.lost - 4096) << summary;
  EXPECT_LE(done("relay_dropped_bytes"), pc.lost + 4096) << summary;

  // One stretch lost; the stream's end, and the renewal.
  const std::vector<PeerEvent> stretches = peer_events(peer, "relay_stretch");
  ASSERT_EQ(stretches.size(), 1u) << peer.report();
  const PeerEvent& lost = stretches[0];
  const std::vector<PeerEvent> ends = peer_events(peer, "render_stream_end");
  ASSERT_EQ(ends.size(), 1u) << peer.report();
  const long long end = std::stoll(ends[0].at("wall_ms"));
  const long long resumed = std::stoll(lost.at("resume_ms"));
  const long long reported = std::stoll(lost.at("report_ms"));
  const std::vector<PeerEvent> switches = peer_events(peer, "renew_switched");
  ASSERT_EQ(switches.size(), pc.keyStart || pc.renewed ? 1u : 0u) << peer.report();
  // The client takes the stream again from the first datagram after the
  // loss, or (beyond what it can catch up) from the server's next key.
  const long long from = pc.renewed ? std::stoll(switches[0].at("wall_ms")) : resumed;
  ASSERT_GT(resumed, 0) << peer.report();
  std::ostringstream times;
  times << "the stream came back " << resumed << ", the loss was reported " << reported - from << " ms ("
        << lost.at("report_after_datagrams") << " datagrams of the server) after "
        << (pc.renewed ? "the renewal" : "the first datagram after the loss") << "; the server streamed "
        << end - from << " ms after that, at "
        << double(std::stoll(ends[0].at("bytes")) - std::stoll(lost.at("resume_bytes"))) / 1000.0 /
               double(std::max(1LL, end - resumed))
        << " MB/s\n";
  const std::string refused = refusals(log);
  // The proof of the new key (of the sender, at the session's start) in
  // the library's log. (The same id may have been proven under the master
  // key before the renewal; the log's milliseconds and the server's are
  // both the wall clock's.)
  std::string proof;
  long long after = 0;
  if (pc.keyStart || pc.renewed) {
    proof = "Key id " + switches[0].at("key_id") + " proven";
    after = std::stoll(switches[0].at("wall_ms")) - 2;
  } else if (pc.senderStart) {
    proof = "Sender proven under key id";
  }
  if (!proof.empty()) {
    const long long proven = log_time(log, proof, after);
    times << proof << " " << (proven < 0 ? -1 : proven - from) << " ms after\n";
    EXPECT_GT(proven, 0) << times.str() << refused;
    EXPECT_LT(proven, end) << "proven only once the server had stopped streaming\n"
                           << times.str() << refused;
    if (pc.renewed) {
      EXPECT_GE(proven, from) << times.str();
    }
  }
  // The client named the lost commands while the server was still
  // streaming at its pace.
  EXPECT_GT(reported, 0) << "the loss was never reported\n" << times.str() << refused;
  EXPECT_LT(reported, end) << "the loss was reported only once the server had stopped streaming\n"
                           << times.str() << refused;
  if (getenv("ZEL_SHOW")) std::cout << times.str();
}

INSTANTIATE_TEST_SUITE_P(
    Pace, PacedLossPeer,
    ::testing::Values(
        // The new key's first 8 MB lost after a renewal under each policy
        // (earlier: the stream takes the next key id at datagram 3, which the
        // relay leaves alone, so that there is an earlier one to go back to).
        PacedLoss{"Next8MB",
                  {"--noise-bytes", "13300000", "--renew", "next", "--renew-after", "20", "--relay-drop-bytes",
                   "8000000"},
                  8000000,
                  true,
                  false},
        PacedLoss{"Same8MB",
                  {"--noise-bytes", "13300000", "--renew", "same", "--renew-after", "20", "--relay-drop-bytes",
                   "8000000"},
                  8000000,
                  true,
                  false},
        PacedLoss{"Earlier8MB",
                  {"--noise-bytes", "13300000", "--renew", "earlier", "--renew-after", "20", "--rekey", "3",
                   "--rekey-count", "1", "--relay-skip", "1", "--relay-drop-bytes", "8000000"},
                  8000000,
                  true,
                  false},
        PacedLoss{"Fresh8MBCompressed",
                  {"--noise-bytes", "12500000", "--renew", "fresh", "--renew-after", "20", "--relay-drop-bytes",
                   "8000000"},
                  8000000,
                  true,
                  false,
                  true},
        // The fastest pace the circuit carries (12 MB/s, about 100 Mbit/s)
        // in full datagrams (MTU 1500), the new key's first 16 MB lost.
        PacedLoss{"FastestPace16MB",
                  {"--pace", "12000000", "--payload", "1448", "--noise-bytes", "40000000", "--renew", "next",
                   "--renew-after", "20", "--relay-drop-bytes", "16000000"},
                  16000000,
                  true,
                  false},
        // 20 MB at MTU 500: over 40,000 datagrams, more than half the 16-bit
        // datagram numbering, at a key's start and under the key in use.
        PacedLoss{"Mtu500KeyStart20MB",
                  {"--payload", "500", "--noise-bytes", "25300000", "--renew", "next", "--renew-after", "20",
                   "--relay-drop-bytes", "20000000"},
                  20000000,
                  true,
                  false},
        PacedLoss{"Mtu500KeyInUse20MB",
                  {"--payload", "500", "--noise-bytes", "25300000", "--relay-range", "300000:20000000"},
                  20000000,
                  false,
                  false},
        // More than 65,535 datagrams (28 MB of 400 bytes) lost under the
        // key in use: the 16-bit numbering comes round whole.
        PacedLoss{"Mtu400KeyInUse28MB",
                  {"--payload", "400", "--noise-bytes", "33300000", "--relay-range", "300000:28000000"},
                  28000000,
                  false,
                  false},
        // The session's first 8 MB lost: the sender is proven from a
        // datagram 8 MB into its keystream (its display size, the request
        // flags and the first drawing among what is lost and repaired).
        PacedLoss{"SessionStart8MB",
                  {"--noise-bytes", "13000000", "--relay-range", "0:8000000"},
                  8000000,
                  false,
                  false,
                  false,
                  true},
        // 34 MiB lost under the key in use (over 34,000 datagrams of 1,000
        // bytes): beyond what the client can catch up; the server streams
        // on under that key for a while, then renews, and the display comes
        // back under its next key id.
        PacedLoss{"Beyond32MiBThenRenewal",
                  {"--payload", "1000", "--noise-bytes", "43000000", "--relay-range", "300000:35651584", "--renew",
                   "next", "--renew-after-bytes", "38500000"},
                  35651584,
                  false,
                  true}),
    [](const ::testing::TestParamInfo<PacedLoss>& info) { return std::string(info.param.name); });

}  // namespace
