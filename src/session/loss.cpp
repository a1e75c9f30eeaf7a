/*
 * Turns the sequence number of each parsed command into a list of missing ranges and writes that
 * list out as loss reports. kivCheckSeq compares each number with lastSeq and epoch, and passes
 * gaps to kivLossAddRange or, across a numbering change, to kivLossEpochChange. Repair commands
 * trim the list from its old end, so ranges must stay oldest first. kivLossCheckLost sends what
 * remains, using the changed flag and the connection's lastLoss time to decide when. The list and
 * its counters live in the caller's KivLost, without a lock here, and kivLostInit must run first.
 */
#include "session/loss.h"

#include <cstring>

#include "base/ktime.h"
#include "base/log.h"
#include "base/wire.h"
#include "session/net.h"
#include "session/packet.h"

namespace {

constexpr uint32_t kEpochEnd = 0x1000000;  // one past the last number of an epoch

// Only the low 24 bits of the time fit under the opcode, so the stamp wraps; a null conn gives
// time 0.
uint32_t stamp_for(KivNetConn* conn) {
  uint32_t t = conn ? kivTimeEvent(&conn->zeroTime) : 0;
  return uint32_t(KIV_OP_N_LOSS) << 24 | (t & 0xFFFFFF);
}

// Replaces the entire list, earlier epochs included, with one range from 0 through last.
void rebuild_lost_all(KivLost* loss, uint32_t epoch, uint32_t last, KivNetConn* conn) {
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "lostall - seq_l=%d seq_h=%d", 0, int(last));
  loss->ranges[0] = KivLostRange{stamp_for(conn), epoch, 0, last};
  loss->count = 1;
  loss->changed = 1;
}

// A repair counts for everything up to seq, not just seq itself: with 5-9 and 12-14 listed, seq 12
// drops the first range and leaves 13-14.
void damage_repair(KivLost* loss, const uint32_t* command) {
  const uint32_t epoch = command[3];
  const uint32_t seq = command[4] & 0xFFFFFF;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "damage repairloss epoch:%d seq:%d", int(epoch), int(seq));
  if (loss->count == 0 || epoch < loss->ranges[0].epoch) return;

  int i = 0;
  while (i < loss->count) {
    KivLostRange& r = loss->ranges[i];
    if (r.epoch < epoch) {
      ++i;  // an older epoch: repaired
      if (i < loss->count && epoch < loss->ranges[i].epoch) break;
      continue;
    }
    if (r.epoch != epoch || r.first > seq) break;
    if (r.last > seq) {
      r.first = seq + 1;
      break;
    }
    ++i;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "repairloss i:%d", i);
  // The first i ranges are fully repaired; the rest slide down, keeping the order.
  if (i > 0) {
    std::memmove(loss->ranges, loss->ranges + i, sizeof(KivLostRange) * size_t(loss->count - i));
    loss->count -= i;
  }
  if (epoch > loss->epoch) loss->epoch = epoch;
}

}  // namespace

extern "C" {

// With lastSeq 0, the first command is expected to carry 1.
void kivLostInit(KivLost* loss) {
  std::memset(loss, 0, sizeof *loss);
  loss->epoch = 1;
  loss->lastSeq = 0;
}

void kivLossAddRange(KivLost* loss, uint32_t epoch, uint32_t start, uint32_t end, KivNetConn* conn) {
  if (end <= start) {
    // An N_FLUSH behind the last number seen would make an inverted range;
    // it must not cut what is already recorded.
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "lostseq ignored start=%d end=%d", int(start), int(end));
    return;
  }
  loss->changed = 1;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "lostseq start=%d end=%d", int(start), int(end));

  if (loss->count > 0) {
    KivLostRange& tail = loss->ranges[loss->count - 1];
    // Touching ranges join as well as overlapping ones: 5-9 plus start 10, end 13 becomes 5-12.
    // The 64-bit sum keeps last + 1 from wrapping.
    if (tail.epoch == epoch && uint64_t(tail.last) + 1 >= start) {
      // A range that begins before the last one (a waiting datagram's own
      // numbers were reported before the gap in front of it) widens it:
      // the numbers before it were lost too.
      if (start < tail.first) tail.first = start;
      if (end - 1 > tail.last) tail.last = end - 1;
      tail.stamp = stamp_for(conn);
      return;
    }
  }

  // A full list makes room by joining the oldest neighbouring pair of one epoch. 3-4 and 8-9
  // become 3-9, so numbers received in between are reported too.
  if (loss->count >= KIV_LOSS_MAX_RANGES) {
    int pair = 0;
    for (int i = 1; i < KIV_LOSS_MAX_RANGES; ++i) {
      if (loss->ranges[i - 1].epoch == loss->ranges[i].epoch) {
        pair = i;
        break;
      }
    }
    if (pair == 0) {
      const KivLostRange tail = loss->ranges[loss->count - 1];
      rebuild_lost_all(loss, tail.epoch, tail.last, conn);
      return;
    }
    loss->ranges[pair].first = loss->ranges[pair - 1].first;
    std::memmove(loss->ranges + pair - 1, loss->ranges + pair,
                 sizeof(KivLostRange) * size_t(KIV_LOSS_MAX_RANGES - pair));
    loss->count = KIV_LOSS_MAX_RANGES - 1;
  }

  loss->ranges[loss->count++] = KivLostRange{stamp_for(conn), epoch, start, end - 1};
}

void kivLossEpochChange(KivLost* loss, uint32_t newEpoch, uint32_t end, KivNetConn* conn) {
  if (newEpoch == loss->epoch + 1) {
    // lastSeq is kEpochEnd when 0xFFFFFF was the last number received, so the old epoch lost
    // nothing at its end.
    if (loss->lastSeq != kEpochEnd) kivLossAddRange(loss, loss->epoch, loss->lastSeq, kEpochEnd, conn);
    if (end > 1) kivLossAddRange(loss, newEpoch, 1, end, conn);
    return;
  }
  // Any other jump in epoch leaves the gap unknown, so the list is rebuilt.
  rebuild_lost_all(loss, newEpoch, end - 1, conn);
}

int kivCheckSeq(KivLost* loss, const uint32_t* command, KivNetConn* conn) {
  const uint32_t word = command[0];
  const uint32_t op = word >> 24;
  const uint32_t seq = word & 0xFFFFFF;

  if (op == KIV_OP_N_FLUSH) {
    const uint32_t epoch = command[1];
    if (epoch == loss->epoch) {
      // From the last number received (not the one after it) to seq.
      if (seq != loss->lastSeq) kivLossAddRange(loss, loss->epoch, loss->lastSeq, seq + 1, conn);
    } else {
      kivLossEpochChange(loss, epoch, seq + 1, conn);
    }
    // Updated only now, since the calls above take the gap's start from the old values.
    loss->lastSeq = seq;
    loss->epoch = epoch;
  } else {
    // After 0xFFFFFF this gives 0x1000000, which no 24-bit seq equals, so the wrap always takes
    // the branch below.
    const uint32_t expected = ++loss->lastSeq;
    if (seq != expected) {
      // A number below the expected one is read as the next epoch: expected 101, seen 50 records
      // 101-0xFFFFFF and then 1-49.
      if (expected == kEpochEnd || seq < expected) {
        kivLossEpochChange(loss, loss->epoch + 1, seq, conn);
        loss->epoch++;
      } else {
        kivLossAddRange(loss, loss->epoch, expected, seq, conn);
      }
    }
    loss->lastSeq = seq;
    if (op == KIV_OP_N_DAMAGE_REPAIR) damage_repair(loss, command);
  }
  return loss->count > 0 ? 1 : 0;
}

void kivLossCheckLost(KivNet* net, KivLost* loss, int parsed, KivNetConn* conn) {
  if (loss->count > 0) kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "have lost %d", loss->count);

  const bool at_once = parsed && loss->changed && loss->count <= 3;
  const bool resend = loss->count > 0 && kivTimeFutureIsAfter(100, &conn->lastLoss);
  if (!at_once && !resend) return;

  kivTimeNow(&conn->lastLoss);
  uint8_t wire[KIV_LOSS_MAX_RANGES * 16];
  for (int i = 0; i < loss->count; ++i) {
    const KivLostRange& r = loss->ranges[i];
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "<write_loss>: epoch=%lu seq_l=%lu seq_h=%lu",
           static_cast<unsigned long>(r.epoch), static_cast<unsigned long>(r.first), static_cast<unsigned long>(r.last));
    uint8_t* p = wire + 16 * i;
    zel::store_be32(p, r.stamp);
    zel::store_be32(p + 4, r.epoch);
    zel::store_be32(p + 8, r.first);
    zel::store_be32(p + 12, r.last);
  }
  if (conn->hdrIn.sequence > 1) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Send damage packet %d loss to write size:%d", loss->count,
           loss->count * 16);
    kivNetWrite(net, conn, wire, loss->count * 16);
  }
  // Cleared even if the write was held back; remaining ranges then wait for the 100 ms resend.
  loss->changed = 0;
}

}  // extern "C"
