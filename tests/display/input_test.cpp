// Key queue, acknowledgements, mouse and input-state packets, read back from
// the datagrams the render socket sends.
#include <gtest/gtest.h>

#include <cstring>

#include "base/wire.h"
#include "client/client.h"
#include "display/display.h"
#include "display/input_fixture.h"

namespace {

using zeltest::InputFixture;
using zel::load_be16;

class InputTest : public InputFixture {
 protected:
  // Names a as the keyboard connection and drains nothing (the first
  // acknowledgement sends nothing).
  void name_keyboard(KivNetConn* conn) { kivInputKeyAck(ctx, conn, 0, 0); }
  // Queues n keys with usages 4, 5, ... and drains their datagrams from r.
  void type(int n, const zeltest::Receiver& r, int first_usage = 4) {
    for (int i = 0; i < n; ++i) {
      kivInputProcessKey(ctx, first_usage + i, 0, 0);
      ASSERT_FALSE(receive(r).empty());
    }
  }
};

TEST_F(InputTest, KeysBeforeAnyAcknowledgementAreDropped) {
  kivInputProcessKey(ctx, 4, 0, 0);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  EXPECT_EQ(kivInputProcessMouse(ctx, 1, 10, 10), 1);
  uint8_t zero[KIV_MOUSE_RECORD_SIZE] = {};
  EXPECT_EQ(std::memcmp(input->mouse, zero, sizeof zero), 0);
  EXPECT_TRUE(nothing(a));
  // The first acknowledgement only names the connection, whatever its numbers.
  kivInputKeyAck(ctx, a.conn, 50, 0);
  EXPECT_EQ(kivInputGetKeySeq(input), 2);
  EXPECT_TRUE(nothing(a));
}

TEST_F(InputTest, EveryPacketCarriesTheQueueWithConsecutiveSequences) {
  name_keyboard(a.conn);
  kivInputSetCountryCode(input, 9);
  for (int k = 1; k <= 3; ++k) {
    kivInputProcessKey(ctx, 3 + k, 0x02, 1);
    std::vector<uint8_t> p = receive(a);
    ASSERT_EQ(p.size(), size_t(40 + 16 * k));
    EXPECT_EQ(p[0], 0xC7);
    for (int i = 0; i < k; ++i) {
      const uint8_t* rec = p.data() + 40 + 16 * i;
      EXPECT_EQ(rec[0], 0xCA);
      EXPECT_EQ(record_seq(rec), uint32_t(2 + i));
      EXPECT_EQ(rec[5], 9);
      EXPECT_EQ(rec[6], 1);
      EXPECT_EQ(rec[7], 0x02);
      EXPECT_EQ(rec[8], 4 + i);
    }
  }
  EXPECT_EQ(std::memcmp(input->lastKey + 5, "\x09\x01\x02\x06", 4), 0);
}

TEST_F(InputTest, AcknowledgementsRemoveTheAcknowledgedPrefix) {
  struct Case {
    uint32_t last;
    int left;
    int seq;
  } cases[] = {{3, 1, 4}, {1, 3, 2}, {10, 0, 5}, {2, 2, 3}, {0xFFFFFFFFu, 3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    kivInputReset(ctx, 1);
    kivInputResetKeySeq(input);
    name_keyboard(a.conn);
    type(3, a);
    kivInputKeyAck(ctx, a.conn, c.last, 0);
    EXPECT_EQ(kivInputKeysQueued(input), c.left);
    EXPECT_EQ(kivInputGetKeySeq(input), c.seq);
    EXPECT_TRUE(nothing(a, 5));
  }
}

TEST_F(InputTest, NewBaseResendsOnceThenNumbersFromIt) {
  name_keyboard(a.conn);
  type(3, a);
  kivInputKeyAck(ctx, a.conn, 0, 0x12345);
  std::vector<uint8_t> resent = receive(a);
  ASSERT_EQ(resent.size(), 40u + 3 * 16);
  EXPECT_EQ(resent[40 + 8], 4);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  kivInputProcessKey(ctx, 7, 0, 0);
  std::vector<uint8_t> p = receive(a);
  ASSERT_EQ(p.size(), 56u);
  EXPECT_EQ(p[40 + 3] | (p[40 + 2] & 3) << 8, 0x123);
  EXPECT_EQ(p[40 + 4], 0x45);
}

TEST_F(InputTest, KeyboardConnectionFollowsTheLatestAcknowledgement) {
  name_keyboard(a.conn);
  type(2, a);
  // Moved to b before its numbers apply: b's acknowledgement of sequence 2
  // removes the first key.
  kivInputKeyAck(ctx, b.conn, 2, 0);
  EXPECT_EQ(kivInputKeysQueued(input), 1);
  kivInputProcessKey(ctx, 9, 0, 0);
  std::vector<uint8_t> p = receive(b);
  ASSERT_EQ(p.size(), 40u + 2 * 16);
  EXPECT_EQ(record_seq(p.data() + 40), 3u);
  EXPECT_TRUE(nothing(a));
}

TEST_F(InputTest, TwoHundredQueuedKeysStillFlow) {
  // Plain connection: 87 records fit; with the crypto extension 86.
  for (bool extension : {false, true}) {
    SCOPED_TRACE(extension);
    kivInputReset(ctx, 1);
    a.conn->cryptFlags = extension ? (KIV_FLAG_UP_CRYPT | KIV_FLAG_EXT_SEEN) : 0;
    // Keys go out enciphered only: the connection has its key.
    if (extension) give_key(a, 7);
    const int fit = extension ? 86 : 87;
    name_keyboard(a.conn);
    const int seq0 = kivInputGetKeySeq(input);
    for (int i = 0; i < 200; ++i) {
      kivInputProcessKey(ctx, 4 + i % 200, 0, 0);
      std::vector<uint8_t> p = receive(a);
      ASSERT_EQ(p.size(), size_t(40 + 16 * std::min(i + 1, fit))) << "key " << i;
      EXPECT_EQ(record_seq(p.data() + 40), uint32_t(seq0));
    }
    // Acknowledging what went out lets the later keys out, oldest first.
    kivInputKeyAck(ctx, a.conn, uint32_t(seq0 + fit - 1), 0);
    EXPECT_EQ(kivInputKeysQueued(input), 200 - fit);
    kivInputMouseMove(ctx, 1, 1);
    std::vector<uint8_t> p = receive(a);
    ASSERT_EQ(p.size(), size_t(40 + 16 * fit));
    EXPECT_EQ(record_seq(p.data() + 40), uint32_t(seq0 + fit));
    // A new base drops only what that packet carried; the rest is renumbered.
    kivInputKeyAck(ctx, a.conn, 0, 1000);
    ASSERT_EQ(receive(a).size(), size_t(40 + 16 * fit));
    EXPECT_EQ(kivInputKeysQueued(input), 200 - 2 * fit);
    kivInputMouseMove(ctx, 1, 1);
    p = receive(a);
    ASSERT_EQ(p.size(), size_t(40 + 16 * (200 - 2 * fit)));
    for (int i = 0; i < 200 - 2 * fit; ++i) EXPECT_EQ(record_seq(p.data() + 40 + 16 * i), 1000u + i);
  }
}

TEST_F(InputTest, ResetDropsKeysAndAdvancesTheSequence) {
  name_keyboard(a.conn);
  type(2, a);
  kivInputSetMods(input, 0x22);
  kivInputReset(ctx, 0);
  EXPECT_EQ(input->modifiers, 0);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  EXPECT_EQ(kivInputGetKeySeq(input), 4);
  EXPECT_EQ(input->mouse[0], 0xC2);
  EXPECT_EQ(input->mouse[5], 0x40);
  EXPECT_EQ(input->lastKey[0], 0xCA);
  kivInputProcessKey(ctx, 4, 0, 0);  // the keyboard connection is kept
  std::vector<uint8_t> p = receive(a);
  ASSERT_EQ(p.size(), 56u);
  EXPECT_EQ(record_seq(p.data() + 40), 4u);
  kivInputReset(ctx, 1);
  kivInputProcessKey(ctx, 4, 0, 0);
  EXPECT_TRUE(nothing(a));
  EXPECT_EQ(kivInputKeysQueued(input), 0);
}

TEST_F(InputTest, RemovingTheKeyboardConnectionResetsTheInputSide) {
  name_keyboard(a.conn);
  type(2, a);
  // Another record leaving changes nothing.
  kivNetConnRemove(net, b.conn);
  EXPECT_EQ(kivInputKeysQueued(input), 2);
  kivInputProcessKey(ctx, 9, 0, 0);
  ASSERT_EQ(receive(a).size(), 40u + 3 * 16);
  // The keyboard connection leaving drops the queue and the connection.
  kivNetConnRemove(net, a.conn);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  EXPECT_EQ(kivInputGetKeySeq(input), 5);
  kivInputProcessKey(ctx, 10, 0, 0);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
  EXPECT_EQ(kivInputProcessMouse(ctx, 0, 1, 1), 1);
  EXPECT_TRUE(nothing(a));
  kivNetConnFree(a.conn);
  kivNetConnFree(b.conn);
  a.conn = b.conn = nullptr;
}

TEST_F(InputTest, MouseReportsKeepNegativeCoordinatesAndCarryTheRecord) {
  name_keyboard(a.conn);
  EXPECT_EQ(kivInputProcessMouse(ctx, 0, 300, 7), 0);
  ASSERT_FALSE(receive(a).empty());
  EXPECT_EQ(kivInputProcessMouse(ctx, 0x81, -1, 20), 0);
  std::vector<uint8_t> p = receive(a);
  ASSERT_EQ(p.size(), 40u);
  const uint8_t* m = p.data() + 28;
  EXPECT_EQ(m[0], 0xC2);
  EXPECT_EQ(m[5], 0x41);
  EXPECT_EQ(load_be16(m + 6), 300);
  EXPECT_EQ(load_be16(m + 8), 20);
  EXPECT_EQ(std::memcmp(p.data() + 1, m + 1, 3), 0);
  for (int i = 4; i < 28; ++i) EXPECT_EQ(p[i], 0) << "no frame buffer: empty rectangles";
  // A wheel step is a press and a release of its bit.
  EXPECT_EQ(kivInputMouseWheel(ctx, 0x08, 5, 6), 0);
  EXPECT_EQ(receive(a)[28 + 5], 0x48);
  EXPECT_EQ(receive(a)[28 + 5], 0x40);
  kivInputMouseButtonPress(ctx, 2, 0);
  EXPECT_EQ(receive(a)[28 + 5], 0x40);
}

TEST_F(InputTest, BroadcastCarriesLastKeyAndFrameSize) {
  kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), 640, 480, 0);
  // Without a keyboard connection the broadcast still goes out to both.
  kivInputSendState(ctx, 1);
  for (zeltest::Receiver* r : {&a, &b}) {
    std::vector<uint8_t> p = receive(*r);
    ASSERT_EQ(p.size(), 56u);
    EXPECT_EQ(p[0], 0xC7);
    for (int rect = 0; rect < 3; ++rect) {
      EXPECT_EQ(load_be16(p.data() + 4 + 8 * rect + 4), 640);
      EXPECT_EQ(load_be16(p.data() + 4 + 8 * rect + 6), 480);
    }
    for (int i = 28; i < 56; ++i) EXPECT_EQ(p[i], 0) << "nothing reported yet";
  }
  kivInputSendState(ctx, 0);
  EXPECT_TRUE(nothing(a));
  name_keyboard(a.conn);
  type(100, a);
  kivInputSendState(ctx, 1);
  std::vector<uint8_t> p = receive(a);
  ASSERT_EQ(p.size(), 56u);
  EXPECT_EQ(p[28], 0xCA);
  EXPECT_EQ(p[28 + 8], 4 + 99);
  EXPECT_EQ(p[44], 0) << "a key report does not touch the mouse record";
}

}  // namespace
