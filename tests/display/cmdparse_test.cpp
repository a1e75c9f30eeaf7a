// The display command parser: the incomplete-command contract for every
// opcode, refusals, the control commands and their hand-offs, the replies,
// the command cache and the damage of the drawing commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "client/client.h"
#include "display/cmdparse.h"
#include "display/commands.h"
#include "display/replay_core.h"

namespace zel {
namespace {

using test::Bytes;
using test::Harness;

// A command with the label that failure messages show. The stream test also picks out
// N_SET_DISPLAY by this label, so a renamed entry changes what that test feeds.
struct Named {
  const char* name;
  Bytes cmd;
};

// One complete command of every opcode.
std::vector<Named> every_opcode() {
  using namespace test;
  // One bit per pixel with rows padded to whole bytes: 12 pixels take 2 bytes, and 3 rows make 6.
  // The glyph and the bilevel command share it.
  Bytes bitmap = {0xF0, 0x0F, 0xAA, 0x55, 0x81, 0x18};
  Bytes list = {0x0F, 0x00, 2, 3, 4, 2, 0x62, 0x84, 2, 3, 0x00};
  return {
      {"N_SET32", set32(1, 3, 2, 3, 2, {0x00112233, 0x00445566, 0x00778899, 0x00AABBCC, 0x00DDEEFF, 0x00010203})},
      {"N_FILL", fill(2, 1, 1, 5, 4, 0x7F102030)},
      {"N_GLYPH", glyph(3, 2, 1, 12, 3, 0x01ABCDEF, bitmap)},
      {"N_COPY", copy(4, 0, 0, 4, 3, 2, 2)},
      {"N_BILEVEL", bilevel(5, 1, 2, 12, 3, 0x02010203, 0x03040506, bitmap)},
      {"N_SET24", set24(6, 1, 1, 3, 2, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0})},
      {"N_YUV", yuv(7, 4, 2, 0x49)},
      {"N_SET_DISPLAY", set_display(8, 24, 20)},
      {"N_SET_CURSOR", set_cursor(9, 1, 1, 10, 3, 0x00010203, 0x00040506, Bytes(12, 0x5A))},
      {"N_SET_POINTER", set_pointer(10, 5, 6)},
      {"N_SET_POINTER long", set_pointer(11, 5, 6, true)},
      {"N_SET_LOCKS", set_locks(12, 3)},
      {"N_DAMAGE_REPAIR", damage_repair(13, 7, 9)},
      {"N_LC", lc(14)},
      {"N_SPANS", spans(15, 0, 0, 10, 10, 0x00FF0000, list)},
      {"N_FLUSH", flush(16, 77)},
      {"N_LINESEGS", linesegs(17, 1, 1, 0x00123456, {{1, 1, 9, 4}, {8, 8, 2, 8}})},
      {"N_PLAY_AUDIO", play_audio(18, 9, 2, false)},
      {"N_REQ_AUDIO", req_audio(19)},
      {"N_KBD_ACK", kbd_ack(20, 5, 6)},
      {"N_DOROP", dorop(21)},
      {"N_ROPFILL", fill(22, 2, 2, 6, 5, 0x06FFFFFF, true)},
      {"N_ROPSPAN", spans(23, 0, 0, 10, 10, 0x0A000000, list, true)},
      {"N_ROPLINE", linesegs(24, 0, 0, 0x0A000000, {{0, 9, 9, 0}}, true)},
      {"N_DWT", dwt(25)},
      {"N_ACTIVE_REG", active_reg(26)},
      {"N_REQ_PERF", req_perf(27, 6)},
      {"N_ENC_STREAM", enc_stream(28, 5)},
      {"N_REPLAY", replay(29, 2, 2)},
      {"N_REPLAY at", replay(30, 0, 3, true)},
      {"N_DEVICE_CTRL", device_ctrl(31, 2)},
  };
}

// A xorshift generator with a fixed start value, so two harnesses with the same frame size begin
// with identical pixels and their frames can be compared after parsing. Uneven pixels also make a
// copy from the wrong place or a wrong raster operation show, which a plain background would hide.
std::vector<uint32_t> background(int w, int rows) {
  std::vector<uint32_t> px(size_t(w) * size_t(rows));
  uint32_t s = 0x9E3779B9;
  for (auto& p : px) {
    s ^= s << 13; s ^= s >> 17; s ^= s << 5;
    p = s;
  }
  return px;
}

// Gives a harness a 21 x 13 frame with off-screen rows. The background has 26 rows, 13 visible and
// 13 off-screen. Flag 4 turns on the command cache; the flags are set before the frame is made.
void prepare(Harness& h, int flags = 6) {
  h.outside.flags = flags;
  h.make_frame(21, 13, true, background(21, 26));
}

TEST(CmdParse, EveryOpcodeCutAtEveryWordAsksForMoreAndLeavesTheBytes) {
  for (const Named& c : every_opcode()) {
    SCOPED_TRACE(c.name);
    const int len = int(c.cmd.size());
    {
      // First the whole command must parse and return its own length, so that a failure at a cut
      // below is not due to a malformed command.
      Harness h;
      prepare(h);
      Bytes whole = c.cmd;
      EXPECT_EQ(h.parse(whole), len);
    }
    // Cuts go byte by byte through the first word, then word by word: 0, 1, 2, 3, 4, 8, 12 and so
    // on.
    for (int cut = 0; cut < len; cut = cut < 4 ? cut + 1 : cut + 4) {
      Harness h;
      prepare(h);
      const auto frame = h.frame();
      // The vector holds just the cut bytes, not a prefix of a longer buffer, so a read past the
      // cut leaves the allocation and a memory checker can catch it.
      Bytes part(c.cmd.begin(), c.cmd.begin() + cut);  // exactly the bytes at hand
      const Bytes before = part;
      // With nothing at hand the parser gets a null pointer and must ask for more without reading
      // through it.
      const int r = cut == 0 ? cmd_parse(h.env, nullptr, 0, 1) : h.parse(part);
      // The result is the length the parser wants next: more than it has, no more than the full
      // command, and in whole words. It may rise in steps, since the full length of some commands
      // is known only once their later header words are there.
      EXPECT_GT(r, cut) << "cut " << cut;
      EXPECT_LE(r, len) << "cut " << cut;
      EXPECT_EQ(r % 4, 0) << "cut " << cut;
      EXPECT_EQ(part, before) << "cut " << cut;
      EXPECT_EQ(h.frame(), frame) << "cut " << cut;
      // The streamed text is evaluated only when the check fails, and then calls is not empty, so
      // front() is valid.
      EXPECT_TRUE(h.outside.calls.empty()) << "cut " << cut << ": " << h.outside.calls.front();
      EXPECT_TRUE(h.outside.replies.empty()) << "cut " << cut;
    }
  }
}

TEST(CmdParse, StreamCutIntoDatagramsParsesLikeTheWholeStream) {
  Bytes stream;
  for (const Named& c : every_opcode())
    if (std::string(c.name) != "N_SET_DISPLAY") stream.insert(stream.end(), c.cmd.begin(), c.cmd.end());
  Harness whole;
  prepare(whole);
  const auto results = whole.feed(stream);
  // N_SET_DISPLAY was left out because its 24 x 20 size would replace the 21 x 13 frame in
  // mid-stream, hence one result fewer than there are opcodes.
  ASSERT_EQ(results.size(), every_opcode().size() - 1);
  // Refusals are negative, so this also shows that no command in the stream was refused; the
  // comparisons below would hold even if both sides refused alike.
  for (int r : results) EXPECT_GT(r, 0);
  // Also with each datagram's short drawings under one hold, as the render
  // thread parses them.
  for (size_t chunk = 4; chunk <= 64; chunk += 4)
    for (const bool held : {false, true}) {
      Harness h;
      prepare(h);
      // Wherever the stream is cut, the sequence of results must be the same as for the uncut
      // stream.
      EXPECT_EQ(h.feed(stream, chunk, held), results) << "chunk " << chunk << " held " << held;
      EXPECT_EQ(h.frame(), whole.frame()) << "chunk " << chunk << " held " << held;
      EXPECT_EQ(h.outside.calls, whole.outside.calls) << "chunk " << chunk << " held " << held;
      EXPECT_EQ(h.outside.replies, whole.outside.replies) << "chunk " << chunk << " held " << held;
      EXPECT_EQ(h.outside.cached, whole.outside.cached) << "chunk " << chunk << " held " << held;
    }
}

// The render thread parses each datagram's short drawings under one hold of
// the update lock, their damage widened once: the pixels, the damage of each
// datagram and the commands cached are those of one hold per command, with
// every other kind of command (which takes the lock itself) in between.
TEST(CmdParse, ShortDrawingsUnderOneHoldDrawAndDamageAsOneHoldEach) {
  using namespace test;
  // Random datagrams of 1..6 whole commands on a 400 x 300 frame with
  // off-screen rows: short drawings inside, over the edges, wholly outside
  // and in the off-screen rows, now and then a copy, a large fill or a span
  // list between them. After each datagram its damage is taken as an event.
  std::mt19937 rng(11);
  // Draws from lo to hi with both ends included, so in(0, 9) has ten outcomes and the default
  // branch of the switch below stands for 9 alone.
  auto in = [&](int lo, int hi) { return int(rng() % unsigned(hi - lo + 1)) + lo; };
  std::vector<Bytes> datagrams;
  uint32_t seq = 1;
  for (int d = 0; d < 150; ++d) {
    Bytes g;
    for (int k = in(1, 6); k > 0; --k) {
      // in(-1, 9) has eleven outcomes, so about one command in eleven gets an x near or past the
      // right edge at 400, and independently one in eleven a y from 290 to 610. That range covers
      // the bottom edge at 300, the off-screen rows 300 to 599 and the space beyond them.
      const int x = in(-1, 9) == 0 ? in(390, 420) : in(0, 380), y = in(-1, 9) == 0 ? in(290, 610) : in(0, 280);
      const int w = in(1, 24), h = in(1, 20);
      // Rows are padded to whole bytes: w = 13 takes 2 bytes, so h = 5 makes 10. The largest case,
      // 24 x 20, is 60 bytes.
      Bytes bits(size_t((w + 7) / 8 * h));
      for (auto& b : bits) b = uint8_t(rng());
      Bytes c;
      switch (in(0, 9)) {
        case 0: c = fill(seq, x, y, w, h, uint32_t(rng()) & 0x00FFFFFF); break;
        case 1: c = fill(seq, x, y, w, h, uint32_t(rng()), true); break;
        case 2: c = set32(seq, x, y, 4, 3, std::vector<uint32_t>(12, uint32_t(rng()))); break;
        case 3: c = set24(seq, x, y, 4, 2, Bytes(24, uint8_t(rng()))); break;
        case 4: c = glyph(seq, x, y, w, h, uint32_t(rng()), bits); break;
        case 5: c = bilevel(seq, x, y, w, h, uint32_t(rng()), uint32_t(rng()), bits); break;
        case 6: c = copy(seq, in(0, 300), in(0, 200), w, h, in(0, 300), in(0, 200)); break;
        // Both rectangles stay inside the visible frame: x ends at 324 at most and y at 220.
        case 7: c = fill(seq, in(0, 200), in(0, 100), 130, 130, 0x00778899); break;  // large
        // 130 x 130 is 16,900 pixels, a little more than the 16,384 of the 128 x 128 fills that
        // the next test treats as short.
        case 8: c = spans(seq, x, y, 10, 10, 0x00FF0000, {0x0F, 0x00, 2, 3, 4, 2, 0x62, 0x84, 2, 3, 0x00}); break;
        default: c = fill(seq, x, y, 2, 2, 0x00ABCDEF); break;
      }
      ++seq;
      g.insert(g.end(), c.begin(), c.end());
    }
    datagrams.push_back(g);
  }
  auto setup = [&](Harness& h) {
    h.outside.flags = 4;  // the command cache stores under the hold too
    h.make_frame(400, 300, true, background(400, 600));
  };
  Harness each, held;
  setup(each);
  setup(held);
  for (size_t d = 0; d < datagrams.size(); ++d) {
    EXPECT_EQ(held.feed(datagrams[d], 0, true), each.feed(datagrams[d])) << "datagram " << d;
    // Events are taken after each datagram, so damage from one cannot merge into the next and hide
    // a difference.
    const auto a = each.take_events(), b = held.take_events();
    // Has to stop the test, since the loop indexes both lists by the length of the first.
    ASSERT_EQ(a.size(), b.size()) << "datagram " << d;
    for (size_t i = 0; i < a.size(); ++i)
      EXPECT_EQ((std::vector<int>{b[i].type, b[i].x, b[i].y, b[i].width, b[i].height}),
                (std::vector<int>{a[i].type, a[i].x, a[i].y, a[i].width, a[i].height}))
          << "datagram " << d;
  }
  EXPECT_EQ(held.frame(), each.frame());
  EXPECT_EQ(held.outside.cached, each.outside.cached);
  // (Every opcode under a hold, cut into datagrams: see
  // StreamCutIntoDatagramsParsesLikeTheWholeStream.)
}

// A hold keeps the update lock over short drawings, and gives it back once
// their work passes its bound, so the front end's copy never waits long.
TEST(CmdParse, AHoldGivesTheLockBackOnceItsWorkPassesTheBound) {
  using namespace test;
  Harness h;
  h.make_frame(400, 300, false);
  FrameHold hold(h.display);
  // The parser reaches the hold through this pointer, so it has to be cleared before the hold goes
  // out of scope.
  h.env.hold = &hold;
  Bytes small = fill(1, 0, 0, 24, 16, 0x00102030);
  // 24 x 16 is 384 pixels, far below the bound, so the lock should stay taken after this command.
  ASSERT_EQ(h.parse(small), 16);
  std::atomic<bool> got{false};
  std::thread front([&] {
    kivDisplayUpdateLock(h.display);
    got = true;
    kivDisplayUpdateUnlock(h.display);
  });
  // Time for the thread to reach the lock. If it starts late, got is still false, so a slow
  // machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got) << "the hold let go after one small fill";
  // Four short fills of 128 x 128 pixels: with the first, past the bound of
  // 65,536 pixels, so the lock goes back after the fourth.
  for (uint32_t i = 0; i < 4; ++i) {
    // After three of these the work is 384 + 3 * 16,384 = 49,536 pixels; the fourth brings it to
    // 65,920, past 65,536. All four lie wholly within the 400 x 300 frame, so no area is lost to
    // clipping.
    Bytes f = fill(2 + i, int(i) * 20, 10, 128, 128, 0x00405060);
    EXPECT_EQ(h.parse(f), 16);
  }
  // Polls for at least five seconds and leaves as soon as the thread has the lock, so a hold that
  // never lets go shows as a failed check and not as a hang.
  for (int i = 0; i < 5000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(got) << "the hold kept the lock past its bound";
  hold.release();  // (lets the thread in if it did not get there)
  // Must come after the release: if the hold still had the lock, the thread would wait for it and
  // the join would never return.
  front.join();
  h.env.hold = nullptr;
}

TEST(CmdParse, RefusedCommandsGiveMinusEightWithTheBytesAsTheyCame) {
  using namespace test;
  // Several entries lie just past a size limit, and the labels give the size of the data. For
  // N_SET24, 5 pixels of 3 bytes are 15, padded to 16 per row, and 97 rows make 1552. The
  // N_SET_CURSOR entry has two planes of 65 one-byte rows, 130 bytes.
  const Named refused[] = {
      {"unknown 0xB4", head(0xB4, 1, 1, 2, 3, 4).buf()},
      {"N_SET32 513 pixels", set32(1, 0, 0, 513, 1, std::vector<uint32_t>(513))},
      {"N_SET32 empty", set32(1, 0, 0, 0, 5, {})},
      {"N_SET24 1552 bytes", set24(1, 0, 0, 5, 97, Bytes(1552))},
      {"N_GLYPH 520 bytes", glyph(1, 0, 0, 8, 520, 0, Bytes(520))},
      {"N_BILEVEL 516 bytes", bilevel(1, 0, 0, 8, 516, 0, 0, Bytes(516))},
      {"N_SET_CURSOR height 65", set_cursor(1, 0, 0, 8, 65, 0, 0, Bytes(130))},
      {"N_PLAY_AUDIO 2064 bytes", play_audio(1, 1026, 2, false)},
      {"N_REPLAY zero word", replay(1, 0, 0)},
      {"N_ENC_STREAM below its header", [] {
         // The builder makes a well-formed command; bytes 24 and 25 are then overwritten with the
         // big-endian 16-bit value 20, a length smaller than the header.
         Bytes b = enc_stream(1, 0);
         b[24] = 0; b[25] = 20;
         return b;
       }()},
  };
  for (const Named& c : refused) {
    Harness h;
    prepare(h);
    Bytes cmd = c.cmd;
    // The result is negative, so a caller cannot take it for a consumed length. The parse runs on
    // a copy because accepted commands are converted in place; a refused one must come back
    // unconverted.
    EXPECT_EQ(h.parse(cmd), -8) << c.name;
    EXPECT_EQ(cmd, c.cmd) << c.name;
    EXPECT_TRUE(h.outside.calls.empty()) << c.name;
  }
}

TEST(CmdParse, CapabilityAndOffScreenReplies) {
  Harness h;
  h.make_frame(40, 30, true);
  h.outside.stamp = 0xABCDEF;
  Bytes cmd = test::req_perf(1, 4);
  ASSERT_EQ(h.parse(cmd), 12);
  ASSERT_EQ(h.outside.replies.size(), 1u);
  const Bytes& caps = h.outside.replies[0];
  // The reply is a row of 8-byte pairs, and 152 bytes are 19 of them. The first word of each
  // carries 0xC5 above the 24-bit stamp, the second a capability value.
  ASSERT_EQ(caps.size(), 152u);
  for (size_t i = 0; i < 19; ++i) EXPECT_EQ(load_be32(caps.data() + 8 * i), 0xC5ABCDEFu);
  EXPECT_EQ(load_be32(caps.data() + 4), 0xA625E0F8u);
  EXPECT_EQ(load_be32(caps.data() + 8 * 17 + 4), 0xD2101FFFu);
  EXPECT_EQ(load_be32(caps.data() + 8 * 18 + 4), 0xD3080000u);
  EXPECT_EQ(h.outside.calls, std::vector<std::string>{"request_flags 4"});

  h.outside.replies.clear();
  cmd = test::req_perf(2, 0);
  ASSERT_EQ(h.parse(cmd), 12);
  ASSERT_EQ(h.outside.replies.size(), 1u);
  // Without flag 4 the reply is one pair shorter: 18 * 8 = 144 bytes.
  EXPECT_EQ(h.outside.replies[0].size(), 144u);

  h.outside.replies.clear();
  cmd = test::req_perf(3, 2);
  ASSERT_EQ(h.parse(cmd), 12);
  ASSERT_EQ(h.outside.replies.size(), 2u);
  // The first word is 0xCD over the stamp. 0x1E is 30, the frame height, and 0028 001e are its
  // width 40 and height 30.
  EXPECT_EQ(test::hex(h.outside.replies[1]), "cdabcdef0000001e0028001e");

  // Without an off-screen area nothing is sent.
  Harness flat;
  flat.make_frame(40, 30, false);
  cmd = test::req_perf(4, 2);
  ASSERT_EQ(flat.parse(cmd), 12);
  EXPECT_EQ(flat.outside.replies.size(), 1u);

  uint32_t words[18] = {};
  // A buffer of 17 words is too short for the list: the result is 0 and nothing is written. With
  // 18 the call returns the count and fills the last word as well.
  EXPECT_EQ(kivRenderGetDevPerf(17, words), 0);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(kivRenderGetDevPerf(18, words), 18);
  EXPECT_EQ(words[17], 0xD2101FFFu);
}

TEST(CmdParse, SetDisplay) {
  Harness h;
  h.outside.flags = 2;
  Bytes cmd = test::set_display(1, 5121, 768);
  // A width of 5121 is not accepted, yet the command counts as consumed with its full 20 bytes, so
  // the stream goes on behind it; no frame buffer is made.
  EXPECT_EQ(h.parse(cmd), 20);
  EXPECT_EQ(h.width(), 0);
  EXPECT_TRUE(h.outside.calls.empty());

  cmd = test::set_display(2, 33, 17);
  EXPECT_EQ(h.parse(cmd), 20);
  EXPECT_EQ(h.width(), 33);
  // Flag 2 brings an off-screen area as tall as the screen, so there are 2 * 17 rows.
  EXPECT_EQ(h.rows(), 34);
  ASSERT_EQ(h.outside.replies.size(), 1u);
  // After 0xCD and the harness's stamp come 0x11 = 17, then 0x0021 = 33 and 0x0011 = 17, the new
  // width and height.
  EXPECT_EQ(test::hex(h.outside.replies[0]), "cd12345600000011002100" "11");
  EXPECT_EQ(h.outside.calls, (std::vector<std::string>{"input_state 1", "icon 6 2"}));
  auto ev = h.take_events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].type, KIV_DISPLAY_EVENT_FB_CREATED);

  // The same size again: no new frame buffer, no reply.
  h.outside.calls.clear();
  h.outside.replies.clear();
  cmd = test::set_display(3, 33, 17);
  EXPECT_EQ(h.parse(cmd), 20);
  EXPECT_TRUE(h.outside.replies.empty());
  // The input state and icon calls are repeated even though the size did not change; only the
  // frame buffer and the reply are left out.
  EXPECT_EQ(h.outside.calls, (std::vector<std::string>{"input_state 1", "icon 6 2"}));
  for (const auto& e : h.take_events()) EXPECT_NE(e.type, KIV_DISPLAY_EVENT_FB_CREATED);
}

TEST(CmdParse, SetCursor) {
  Harness h;
  // Width 0: an 8 x 8 cursor, all zero.
  Bytes cmd = test::set_cursor(1, 0, 0, 0, 5, 0x00FFFFFF, 0x00FFFFFF, {});
  // No plane bytes follow the 20-byte header at width 0. The height of 5 and the white colours in
  // the command do not reach the cursor, which is 8 x 8 with a black foreground.
  EXPECT_EQ(h.parse(cmd), 20);
  kivDisplayCursorLock(h.display);
  KivDisplayCursor* c = kivDisplayGetCursor(h.display);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(kivDisplayCursorGetWidth(c), 8);
  EXPECT_EQ(kivDisplayCursorGetHeight(c), 8);
  EXPECT_EQ(kivDisplayCursorGetFG(c), 0xFF000000u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(kivDisplayCursorGetMask(c)[i], 0);
  // Takes the cursor off the list, still under the cursor lock, so that the next
  // kivDisplayGetCursor returns the one queued below and not this one again.
  kivDisplayCursorDeleteFromList(h.display, c);
  kivDisplayCursorUnlock(h.display);

  // 10 x 2: planes of 4 bytes, reversed bit by bit; colours red, green, blue.
  cmd = test::set_cursor(2, 9, 1, 10, 2, 0x00030201, 0x00332211, {0x80, 0x40, 0x01, 0x03, 0xF0, 0, 0, 0x0F});
  // Rows of 10 pixels take 2 bytes, so a plane of 2 rows has 4 and the two planes 8, which with
  // the 20-byte header makes 28.
  EXPECT_EQ(h.parse(cmd), 28);
  kivDisplayCursorLock(h.display);
  c = kivDisplayGetCursor(h.display);
  ASSERT_NE(c, nullptr);
  // The second colour of the command is the foreground: 0x00332211 has its red and blue bytes
  // exchanged and gets a full top byte, giving 0xFF112233. The first becomes the background in the
  // same way.
  EXPECT_EQ(kivDisplayCursorGetFG(c), 0xFF112233u);
  EXPECT_EQ(kivDisplayCursorGetBG(c), 0xFF010203u);
  // Within each byte the bit order is turned round: 0x80 becomes 0x01, 0x40 becomes 0x02 and 0x03
  // becomes 0xC0, while the bytes keep their places.
  EXPECT_EQ(Bytes(kivDisplayCursorGetPointer(c), kivDisplayCursorGetPointer(c) + 4), (Bytes{0x01, 0x02, 0x80, 0xC0}));
  EXPECT_EQ(Bytes(kivDisplayCursorGetMask(c), kivDisplayCursorGetMask(c) + 4), (Bytes{0x0F, 0, 0, 0xF0}));
  kivDisplayCursorDeleteFromList(h.display, c);
  kivDisplayCursorUnlock(h.display);

  // A hot spot outside the cursor, or a cursor wider than the front end
  // takes, is consumed and not queued.
  cmd = test::set_cursor(3, 10, 0, 10, 2, 0, 0, Bytes(8));
  // Hot spot columns of a cursor 10 wide run from 0 to 9, so 10 is outside.
  EXPECT_EQ(h.parse(cmd), 28);
  cmd = test::set_cursor(4, 0, 0, 72, 2, 0, 0, Bytes(36));
  // 72 pixels are 9 bytes a row, so two rows in two planes make 36 bytes, 56 with the header.
  EXPECT_EQ(h.parse(cmd), 56);
  kivDisplayCursorLock(h.display);
  EXPECT_EQ(kivDisplayGetCursor(h.display), nullptr);
  kivDisplayCursorUnlock(h.display);
}

TEST(CmdParse, ControlCommandsHandOnTheirFieldsInHostOrder) {
  Harness h;
  prepare(h, 0);
  Bytes cmd = test::set_locks(1, 2);
  EXPECT_EQ(h.parse(cmd), 16);
  cmd = test::kbd_ack(2, 70000, 70001);
  EXPECT_EQ(h.parse(cmd), 12);
  // The parser rewrites the fields in place, and the test reads them back from cmd: 70000 is
  // 0x11170. The first word is skipped by starting at byte 4.
  EXPECT_EQ(test::hex(Bytes(cmd.begin() + 4, cmd.end())), "00011170" "00011171") << "header not converted";
  cmd = test::play_audio(3, 5, 2, true);
  EXPECT_EQ(h.parse(cmd), 24);
  cmd = test::req_audio(4);
  EXPECT_EQ(h.parse(cmd), 20);
  cmd = test::enc_stream(5, 9);
  EXPECT_EQ(h.parse(cmd), 48);
  EXPECT_EQ(host32(cmd.data() + 12), 0x01000000u);
  EXPECT_EQ(host16(cmd.data() + 26), 7);
  cmd = test::damage_repair(6, 0x01020304, 0x05060708);
  EXPECT_EQ(h.parse(cmd), 20);
  EXPECT_EQ(host32(cmd.data()), 0xAC000006u);
  EXPECT_EQ(host32(cmd.data() + 12), 0x01020304u);
  EXPECT_EQ(host32(cmd.data() + 16), 0x05060708u);
  cmd = test::flush(7, 0x11223344);
  EXPECT_EQ(h.parse(cmd), 24);
  EXPECT_EQ(host32(cmd.data() + 4), 0x11223344u);
  cmd = test::device_ctrl(8, 3);
  EXPECT_EQ(h.parse(cmd), 36);
  // Eight commands were parsed but six calls are expected: N_DAMAGE_REPAIR and N_FLUSH make none
  // here, and are checked by their converted words alone.
  EXPECT_EQ(h.outside.calls,
            (std::vector<std::string>{"locks 2", "key_ack 70000 70001", "audio_play 5 4160", "audio_req",
                                      "enc_stream 33 1 2 3 4", "device_ctrl 36"}));
}

TEST(CmdParse, CachedCommandsReplayToTheSamePixels) {
  using namespace test;
  const Bytes bitmap = {0xF0, 0x0F, 0xAA, 0x55, 0x81, 0x18};
  const Bytes list = {0x0F, 0x00, 2, 3, 4, 2, 0x62, 0x84, 2, 3};
  // The position of the plain span list matters: index 4 is left out of the comparison run below,
  // and it is the one command missing from the cache.
  const std::vector<Bytes> cmds = {
      glyph(1, 2, 1, 12, 3, 0x01ABCDEF, bitmap),
      bilevel(2, 4, 6, 12, 3, 0x02010203, 0x03040506, bitmap),
      copy(3, 0, 0, 7, 5, 3, 4),
      spans(4, 0, 0, 10, 10, 0x06123456, list, true),
      spans(5, 0, 0, 10, 10, 0x00FF0000, list),  // not cached
      linesegs(6, 1, 1, 0x00123456, {{1, 1, 9, 4}}),
      fill(7, 1, 1, 2, 2, 0x0000FF00),
  };
  Harness first;
  prepare(first, 4);
  // Taken by value because parsing converts the bytes in place, while cmds must stay as built for
  // the later runs.
  for (Bytes c : cmds) ASSERT_GT(first.parse(c), 0);
  ASSERT_EQ(first.outside.cached.size(), cmds.size() - 1);

  Harness again;
  prepare(again, 4);
  for (const Bytes& c : first.outside.cached) {
    Bytes r = c;
    // A cached command holds the fields as its first parse left them. It is turned back to wire
    // order and its first word swapped before it is parsed again, and that parse must restore
    // exactly the cached bytes.
    kivRenderBcpToNet(r.data());
    swap32_in_place(r.data());
    ASSERT_EQ(again.parse(r, 0), int(c.size()));
    EXPECT_EQ(r, c) << "a replayed command is left as its first parse left it";
  }
  EXPECT_EQ(again.outside.cached, first.outside.cached) << "a replayed command is cached as it was executed";
  // The plain span list was not cached; draw it fresh to compare frames.
  Bytes plain = cmds[4];
  Harness order;  // the same commands fresh, without the plain spans
  prepare(order, 4);
  for (size_t i = 0; i < cmds.size(); ++i)
    if (i != 4) { Bytes c = cmds[i]; order.parse(c); }
  EXPECT_EQ(again.frame(), order.frame());

  // N_REPLAY runs them through the cache in order.
  Harness via;
  prepare(via, 4);
  // Handing over the cache of the first run means that N_REPLAY alone draws in this harness, so an
  // equal frame shows that the cached commands ran in their original order.
  via.outside.cached = first.outside.cached;
  Bytes rp = test::replay(50, 7, 1);
  EXPECT_EQ(via.parse(rp), 8);
  EXPECT_EQ(via.frame(), order.frame());
}

// An empty rect says that the command must leave no damage event, not that the case is unchecked.
struct DamageCase {
  const char* name;
  Bytes cmd;
  std::vector<int> rect;  // x, y, w, h of the one damage event, or empty
};

TEST(CmdParse, DamageOfTheDrawingCommands) {
  using namespace test;
  // Frame 21 x 13 (off-screen rows below).
  const DamageCase cases[] = {
      {"fill whole frame", fill(1, 0, 0, 21, 13, 0), {0, 0, 21, 13}},
      {"fill one wider", fill(1, 0, 0, 22, 13, 0), {}},
      {"copy source outside", copy(1, 0, 0, 4, 4, 18, 0), {}},
      {"empty span list, header damage", spans(1, 2, 3, 4, 5, 0, {0x00}), {2, 3, 4, 5}},
      {"lines n = 0", linesegs(1, 6, 7, 0, {}), {6, 7, 1, 1}},
      {"line to the right edge", linesegs(1, 0, 0, 0, {{0, 0, 21, 0}}), {0, 0, 21, 1}},
      {"line past the edge: no damage", linesegs(1, 0, 0, 0, {{0, 0, 22, 0}}), {}},
      {"earlier segments keep their damage", linesegs(1, 3, 3, 0, {{3, 3, 6, 3}, {0, 0, 22, 0}}), {3, 3, 3, 1}},
      {"right to left and up", linesegs(1, 10, 10, 0, {{10, 10, 4, 10}, {10, 10, 10, 2}}), {5, 3, 6, 8}},
      {"glyph in the off-screen rows", glyph(1, 0, 14, 8, 2, 0, {0xFF, 0xFF}), {}},
  };
  // Lines leave out their end point. A line from 0 to 21 covers columns 0 to 20 and just fits,
  // while one to 22 does not. Going from (10,10) to (4,10) covers columns 5 to 10, and from
  // (10,10) to (10,2) rows 3 to 10; together that is x 5, y 3, 6 wide and 8 high.
  for (const DamageCase& c : cases) {
    Harness h;
    prepare(h, 0);
    Bytes cmd = c.cmd;
    // The full length is returned even where nothing is damaged, so a drawing that falls outside
    // the frame does not stall the stream.
    EXPECT_EQ(h.parse(cmd), int(c.cmd.size())) << c.name;
    const auto ev = h.take_events();
    if (c.rect.empty()) {
      EXPECT_TRUE(ev.empty()) << c.name;
      continue;
    }
    // A single event is expected even for commands with several segments: their damage is joined
    // into one rectangle.
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ((std::vector<int>{ev[0].x, ev[0].y, ev[0].width, ev[0].height}), c.rect) << c.name;
  }
}

TEST(CmdParse, WithoutAFrameBufferDrawingCommandsAreSkippedByLength) {
  for (const Named& c : every_opcode()) {
    Harness h;  // no frame buffer
    Bytes cmd = c.cmd;
    // Drawing with no target must still return the command's length; asking for more or refusing
    // would put the stream out of step before the first N_SET_DISPLAY arrives.
    EXPECT_EQ(h.parse(cmd), int(c.cmd.size())) << c.name;
  }
}

}  // namespace
}  // namespace zel

namespace zel {
namespace {

TEST(CmdParse, KivCmdParseDrawsOnTheContextsDisplay) {
  test::start_runtime();
  KivCtx ctx{};
  ctx.display = kivDisplayNew();
  ctx.render = kivRenderNew();
  kivDisplaySetFrameBuffer(ctx.display, 8, 4, 0);
  Bytes three = {0xA2, 0, 0};
  // Three bytes do not fill the first word, so the entry point asks for 4 and leaves the bytes
  // alone.
  EXPECT_EQ(kivCmdParse(&ctx, nullptr, three.data(), 3, 1), 4);
  EXPECT_EQ(three, (Bytes{0xA2, 0, 0}));
  Bytes cmd = test::fill(1, 1, 1, 2, 2, 0x7F010203);
  EXPECT_EQ(kivCmdParse(&ctx, nullptr, cmd.data(), int(cmd.size()), 1), 16);
  KivPixbuf* p = kivDisplayGetFrameBuffer(ctx.display);
  // Row 1, column 1 of a frame 8 wide is index 9. Red and blue are exchanged on the way in and the
  // top byte is kept, so 0x7F010203 is stored as 0x7F030201.
  EXPECT_EQ(kivPixbufGetPixels(p)[1 * 8 + 1], 0x7F030201u);
  // The frame buffer obtained above is given back before the display is deleted.
  kivDisplayPixbufRelease(ctx.display, p);
  // Without a connection the request flags read 0 and nothing is sent.
  cmd = test::req_perf(2, 6);
  EXPECT_EQ(kivCmdParse(&ctx, nullptr, cmd.data(), int(cmd.size()), 1), 12);
  kivRenderDelete(ctx.render);
  kivDisplayDelete(ctx.display);
}

}  // namespace
}  // namespace zel
