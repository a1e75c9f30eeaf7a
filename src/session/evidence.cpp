#include "session/evidence.h"

#include <cstring>

#include "base/wire.h"
#include "display/cmdparse.h"
#include "session/net.h"

namespace zel {
namespace {

constexpr int kContinuesAll = 0xFFFF;

uint32_t number_of(const uint8_t* cmd) { return uint32_t(cmd[1]) << 16 | uint32_t(cmd[2]) << 8 | cmd[3]; }

bool literal_run(const uint8_t* literal, int from, int count) {
  if (!literal) return true;
  for (int k = from; k < from + count; ++k)
    if (!literal[k]) return false;
  return true;
}

// The numbering as the walk goes: what the next command must carry.
class Numbering {
 public:
  explicit Numbering(const NumberExpect& e)
      : last_(e.last),
        epoch_(e.epoch),
        exact_(e.exact),
        lo_(e.lo),
        span_(e.span),
        windowBits_(e.windowBits),
        replayPending_(e.heldReplay) {}

  // Checks the command at cmd (avail bytes of it at hand; at least 4) and
  // moves the numbering past it. literal: the flags of cmd's bytes, or
  // null. credit: whether its bytes may be credited at all. False when the
  // number does not follow on.
  bool take(const uint8_t* cmd, int avail, const uint8_t* literal, bool credit, int& bits) {
    const uint8_t op = cmd[0];
    const uint32_t s = number_of(cmd);
    const bool numberLiteral = credit && literal_run(literal, 1, 3);
    if (!exact_) {
      if (((s - lo_) & kCmdSeqMask) > span_) {
        windowMissed_ = true;
        return false;
      }
      if (numberLiteral) bits += windowBits_;
      if (op != N_FLUSH && s < last_ && last_ - s > (kCmdSeqMask >> 1)) epoch_++;  // a window across the wrap
    } else {
      const uint32_t want = op == N_FLUSH ? last_ : next_number(last_);
      if (s != want) return false;
      if (numberLiteral) bits += kSeqBits;
      if (op != N_FLUSH && last_ >= kCmdSeqMask) epoch_++;
    }
    exact_ = true;
    last_ = s;
    if (op == N_FLUSH && avail >= 8) {
      const uint32_t e = load_be32(cmd + 4);
      if ((e == epoch_ || e == epoch_ + 1) && credit && literal_run(literal, 4, 4)) bits += kEpochBits;
      epoch_ = e;
    }
    if (op == N_REPLAY) {
      if (avail < 8) {
        replayPending_ = true;
      } else {
        replay_count(cmd[4]);
      }
    }
    return true;
  }
  // A held N_REPLAY whose count was not at hand when its number was taken.
  void joined(const uint8_t* cmd, int length) {
    if (!replayPending_ || length < 8) return;
    if (cmd[0] == N_REPLAY) replay_count(cmd[4]);
    replayPending_ = false;
  }
  void fill(EvidenceWalk& w) const {
    w.last = last_;
    w.epoch = epoch_;
    w.exact = exact_;
  }
  bool replayPending() const { return replayPending_; }
  bool windowMissed() const { return windowMissed_; }

 private:
  void replay_count(uint8_t count) {
    // The replayed commands take the numbers from the replay's own on.
    const uint32_t n = count ? count : 1;
    const uint32_t end = (last_ + n - 1) & kCmdSeqMask;
    if (end < last_) epoch_++;
    last_ = end == 0 ? kCmdSeqMask : end;
  }
  uint32_t last_, epoch_;
  bool exact_;
  uint32_t lo_, span_;
  int windowBits_;
  bool windowMissed_ = false;
  bool replayPending_;
};

}  // namespace

int window_bits(uint64_t width) {
  if (width <= 1) return kSeqBits;
  int log = 0;
  while ((uint64_t(1) << log) < width) ++log;
  return log >= kSeqBits ? 0 : kSeqBits - log;
}

namespace {
// The walk of a payload whose numbers do not follow on.
EvidenceWalk missed(const Numbering& num) {
  EvidenceWalk w;
  w.windowMissed = num.windowMissed();
  return w;
}
}  // namespace

EvidenceWalk walk_evidence(const uint8_t* payload, int n, int c, const uint8_t* literal, const uint8_t* held,
                           int heldLength, const NumberExpect& expect) {
  EvidenceWalk w;
  Numbering num(expect);
  if (n < 0 || (n > 0 && !payload)) return w;
  bool whole = false;
  if (c == kContinuesAll) {
    if (heldLength <= 0) return w;  // nothing to continue: dropped
    c = n;
    whole = true;
  }
  if (c > n || c % 4 != 0) return w;
  bool unnumbered = expect.heldUnnumbered;
  if (heldLength > 0) {
    const int joined = heldLength + c;
    if (joined > KIV_NET_CONT_MAX || !held) return w;
    uint8_t buf[KIV_NET_CONT_MAX];
    std::memcpy(buf, held, size_t(heldLength));
    if (c > 0) std::memcpy(buf + heldLength, payload, size_t(c));
    // A held head shorter than a word: its number is checked once joined
    // (it credits nothing: part of it came with an earlier payload).
    if (unnumbered && joined >= 4) {
      int none = 0;
      if (!num.take(buf, joined, nullptr, false, none)) return missed(num);
      unnumbered = false;
    }
    if (num.replayPending()) num.joined(buf, joined);
    const int r = cmd_frame_length(buf, joined);
    if (whole) {
      // Still incomplete, and completable within the continuation buffer.
      if (r <= joined || r > KIV_NET_CONT_MAX) return EvidenceWalk{};
      w.consistent = true;
      w.heldAll = true;
      w.heldUnnumbered = unnumbered;
      w.heldReplay = num.replayPending();
      num.fill(w);
      return w;
    }
    if (r != joined) return EvidenceWalk{};
    w.complete++;
  } else if (whole) {
    return w;
  }
  int at = c;
  while (at < n) {
    const int remaining = n - at;
    const int r = cmd_frame_length(payload + at, remaining);
    if (r < 1) return EvidenceWalk{};
    if (remaining >= 4) {
      if (!num.take(payload + at, remaining, literal ? literal + at : nullptr, true, w.bits)) return missed(num);
      w.numbered++;
    }
    if (r > remaining) {
      if (r > KIV_NET_CONT_MAX) return EvidenceWalk{};
      w.heldFrom = at;
      w.heldUnnumbered = remaining < 4;
      w.heldReplay = num.replayPending();
      break;
    }
    w.complete++;
    at += r;
  }
  w.consistent = true;
  num.fill(w);
  return w;
}

}  // namespace zel
