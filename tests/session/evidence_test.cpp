// The evidence a deciphered payload carries: framing as the render thread
// takes it, command numbers that follow on, N_FLUSH's epoch, LZ framing,
// and nothing credited for bytes an LZ copy repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "display/commands.h"
#include "session/evidence.h"
#include "session/lz.h"
#include "session/net.h"

namespace {

using zel::test::Bytes;
namespace cmd = zel::test;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes fill(uint32_t seq) { return cmd::fill(seq, 1, 2, 3, 4, 0x00112233); }

zel::NumberExpect exact(uint32_t last, uint32_t epoch = 1) {
  zel::NumberExpect e;
  e.last = last;
  e.epoch = epoch;
  return e;
}

zel::NumberExpect window(uint32_t lo, uint32_t span) {
  zel::NumberExpect e;
  e.exact = false;
  e.lo = lo;
  e.span = span;
  e.windowBits = zel::window_bits(uint64_t(span) + 1);
  return e;
}

TEST(Evidence, NumbersThatFollowOnAndWhatTheyAreWorth) {
  const Bytes set32 = cmd::set32(7, 0, 0, 2, 2, {1, 2, 3, 4});
  const Bytes set32Head(set32.begin(), set32.begin() + 12);
  struct Case {
    const char* what;
    Bytes payload;
    zel::NumberExpect expect;
    bool consistent;
    int bits;
    uint32_t last, epoch;
    int heldFrom;
  };
  const Case cases[] = {
      {"the next number", fill(6), exact(5), true, 24, 6, 1, -1},
      {"a number skipped", fill(7), exact(5), false, 0, 0, 0, -1},
      {"a number repeated", fill(5), exact(5), false, 0, 0, 0, -1},
      {"a batch closed by its flush", cat({fill(6), cmd::flush(6, 1)}), exact(5), true, 24 + 24 + 31, 6, 1, -1},
      {"a flush of the next epoch", cmd::flush(5, 2), exact(5), true, 24 + 31, 5, 2, -1},
      {"a flush of another epoch credits its number only", cmd::flush(5, 9), exact(5), true, 24, 5, 9, -1},
      {"a flush numbered ahead", cmd::flush(6, 1), exact(5), false, 0, 0, 0, -1},
      {"a replay takes the numbers of what it replays", cat({cmd::replay(6, 3, 100), fill(9)}), exact(5), true, 48, 9, 1,
       -1},
      {"the numbering wraps into the next epoch", fill(1), exact(0xFFFFFF), true, 24, 1, 2, -1},
      {"a window", cat({fill(600), fill(601)}), window(100, 1000), true, 14 + 24, 601, 1, -1},
      {"below the window", fill(99), window(100, 1000), false, 0, 0, 0, -1},
      {"a command held for the next datagram", cat({fill(6), set32Head}), exact(5), true, 48, 7, 1, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zel::EvidenceWalk w =
        zel::walk_evidence(c.payload.data(), int(c.payload.size()), 0, nullptr, nullptr, 0, c.expect);
    EXPECT_EQ(w.consistent, c.consistent);
    if (!c.consistent) continue;
    EXPECT_EQ(w.bits, c.bits);
    EXPECT_EQ(w.last, c.last);
    EXPECT_EQ(w.epoch, c.epoch);
    EXPECT_EQ(w.heldFrom, c.heldFrom);
    EXPECT_TRUE(w.exact);
  }
}

// A walk that fails tells whether it failed on its first number lying
// outside the window (the caller may check again against a wider one), and
// a window's credit, a charge when negative, counts as any other.
TEST(Evidence, AFirstNumberOutsideTheWindowIsToldApart) {
  struct Case {
    const char* what;
    Bytes payload;
    zel::NumberExpect expect;
    bool windowMissed;
  };
  const Case cases[] = {
      {"below the window", fill(99), window(100, 1000), true},
      {"beyond the window", cat({fill(1101), fill(1102)}), window(100, 1000), true},
      {"in the window, the next number wrong", cat({fill(600), fill(602)}), window(100, 1000), false},
      {"an exact number wrong", fill(7), exact(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const zel::EvidenceWalk w =
        zel::walk_evidence(c.payload.data(), int(c.payload.size()), 0, nullptr, nullptr, 0, c.expect);
    EXPECT_FALSE(w.consistent);
    EXPECT_EQ(w.windowMissed, c.windowMissed);
  }
  zel::NumberExpect anywhere = window(0, 0xFFFFFF);
  anywhere.windowBits = -7;
  const Bytes two = cat({fill(100000), fill(100001)});
  const zel::EvidenceWalk w = zel::walk_evidence(two.data(), int(two.size()), 0, nullptr, nullptr, 0, anywhere);
  EXPECT_TRUE(w.consistent);
  EXPECT_EQ(w.bits, -7 + 24);
}

// Continuations: the held command's rest, all of a payload continuing it,
// and lengths that cannot be right.
TEST(Evidence, ContinuationsJoinAsTheRenderThreadJoinsThem) {
  const Bytes whole = cmd::set32(7, 0, 0, 2, 2, {1, 2, 3, 4});  // 28 bytes
  const Bytes head(whole.begin(), whole.begin() + 12), rest(whole.begin() + 12, whole.end());
  // The rest, then the next command.
  Bytes p = cat({rest, fill(8)});
  zel::EvidenceWalk w = zel::walk_evidence(p.data(), int(p.size()), int(rest.size()), nullptr, head.data(),
                                           int(head.size()), exact(7));
  EXPECT_TRUE(w.consistent);
  EXPECT_EQ(w.complete, 2);
  EXPECT_EQ(w.bits, 24);
  EXPECT_EQ(w.last, 8u);
  // All of the payload continues it (0xFFFF): still incomplete.
  const Bytes part(rest.begin(), rest.begin() + 8);
  w = zel::walk_evidence(part.data(), int(part.size()), 0xFFFF, nullptr, head.data(), int(head.size()), exact(7));
  EXPECT_TRUE(w.consistent);
  EXPECT_TRUE(w.heldAll);
  EXPECT_EQ(w.bits, 0);
  // Nothing held to continue; a continuation one word past the payload; one
  // that is not a whole number of words; one that ends the command early.
  EXPECT_FALSE(zel::walk_evidence(part.data(), int(part.size()), 0xFFFF, nullptr, nullptr, 0, exact(7)).consistent);
  EXPECT_FALSE(zel::walk_evidence(p.data(), int(p.size()), int(p.size()) + 4, nullptr, head.data(), int(head.size()),
                                  exact(7))
                   .consistent);
  EXPECT_FALSE(zel::walk_evidence(p.data(), int(p.size()), 6, nullptr, head.data(), int(head.size()), exact(7)).consistent);
  EXPECT_FALSE(zel::walk_evidence(p.data(), int(p.size()), 8, nullptr, head.data(), int(head.size()), exact(7)).consistent);
  // A continuation one word past the payload that would end the held
  // command exactly (the word beyond the payload is the command's own): the
  // render thread drops such a datagram, so it does not check either.
  EXPECT_FALSE(zel::walk_evidence(rest.data(), int(rest.size()) - 4, int(rest.size()), nullptr, head.data(),
                                  int(head.size()), exact(7))
                   .consistent);
  // A held N_REPLAY whose count came in the next payload.
  const Bytes replay = cmd::replay(8, 5, 100);
  const Bytes rhead(replay.begin(), replay.begin() + 4), rrest(replay.begin() + 4, replay.end());
  w = zel::walk_evidence(rhead.data(), int(rhead.size()), 0, nullptr, nullptr, 0, exact(7));
  ASSERT_TRUE(w.consistent);
  EXPECT_TRUE(w.heldReplay);
  zel::NumberExpect e = exact(w.last);
  e.heldReplay = true;
  p = cat({rrest, fill(13)});
  w = zel::walk_evidence(p.data(), int(p.size()), int(rrest.size()), nullptr, rhead.data(), int(rhead.size()), e);
  EXPECT_TRUE(w.consistent);
  EXPECT_EQ(w.last, 13u);
}

// An LZ block writer of literals and copies, for blocks whose output repeats.
class LzWriter {
 public:
  void literal(uint8_t b) { b < 128 ? put(b, 8) : put(0x100u | (b - 128u), 9); }
  void copy(uint32_t distance, uint32_t length) {
    put(3, 2);
    if (distance < 64) {
      put(distance, 7);  // 0 + 6 bits
    } else if (distance < 576) {
      put(2, 2);
      put(distance - 64, 9);
    } else {
      put(3, 2);
      put(distance - 576, 12);
    }
    uint32_t k = 0;
    while ((2u << k) + 2 <= length) ++k;  // length = 2^k + f + 2
    put(0, int(k));
    put(1, 1);
    put(length - (1u << k) - 2, int(k));
  }
  Bytes finish() {
    put(0xF, 4);
    put(0xFFF, 12);
    if (bits_) put(0, 8 - bits_);
    Bytes out(bytes_.size() + 4);
    out[0] = 'L';
    out[1] = 'Z';
    std::copy(bytes_.begin(), bytes_.end(), out.begin() + 2);
    out[out.size() - 2] = 'J';
    out[out.size() - 1] = 'H';
    return out;
  }

 private:
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = uint8_t(acc_ << 1 | ((v >> i) & 1));
      if (++bits_ == 8) {
        bytes_.push_back(acc_);
        bits_ = 0;
      }
    }
  }
  Bytes bytes_;
  uint8_t acc_ = 0;
  int bits_ = 0;
};

// A copy that repeats a flush makes a second flush whose number and epoch
// check but credit nothing: the forger did not draw those bytes afresh.
TEST(Evidence, BytesAnLzCopyRepeatedCreditNothing) {
  const Bytes f = cmd::flush(5, 1);
  LzWriter lz;
  for (uint8_t b : f) lz.literal(b);
  lz.copy(24, 24);
  const Bytes block = lz.finish();
  uint8_t out[KIV_NET_CONT_MAX], literal[KIV_NET_CONT_MAX];
  const int n = zel::lz_decode_marked(block.data(), int(block.size()), out, int(sizeof out), literal);
  ASSERT_EQ(n, 48);
  uint8_t plain[KIV_NET_CONT_MAX];
  ASSERT_EQ(lz_decode(block.data(), int(block.size()), plain, int(sizeof plain)), 48);
  EXPECT_EQ(Bytes(out, out + n), Bytes(plain, plain + n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(literal[i] != 0, i < 24) << i;

  const zel::EvidenceWalk marked = zel::walk_evidence(out, n, 0, literal, nullptr, 0, exact(5));
  ASSERT_TRUE(marked.consistent);
  EXPECT_EQ(marked.bits, 24 + 31);
  const zel::EvidenceWalk unmarked = zel::walk_evidence(out, n, 0, nullptr, nullptr, 0, exact(5));
  EXPECT_EQ(unmarked.bits, 2 * (24 + 31));
}

// The marked expansion gives what lz_decode gives, byte for byte and
// result for result, on random and on literal-only blocks.
TEST(Evidence, MarkedExpansionIsTheExpansion) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes block;
    if (round % 2) {
      Bytes raw(size_t(rng() % 200));
      for (auto& b : raw) b = uint8_t(rng());
      LzWriter lz;
      for (uint8_t b : raw) lz.literal(b);
      if (!raw.empty() && rng() % 2) {
        lz.copy(1 + rng() % uint32_t(raw.size()), 3 + rng() % 40);
      }
      block = lz.finish();
    } else {
      block.assign(2 + size_t(rng() % 300), 0);
      for (auto& byte : block) byte = uint8_t(rng());
      block[0] = 'L';
      block[1] = 'Z';
    }
    uint8_t a[KIV_NET_CONT_MAX], b[KIV_NET_CONT_MAX], literal[KIV_NET_CONT_MAX];
    const int ra = lz_decode(block.data(), int(block.size()), a, int(sizeof a));
    const int rb = zel::lz_decode_marked(block.data(), int(block.size()), b, int(sizeof b), literal);
    ASSERT_EQ(ra, rb) << round;
    if (ra > 0) {
      ASSERT_EQ(Bytes(a, a + ra), Bytes(b, b + rb)) << round;
    }
  }
}

}  // namespace
