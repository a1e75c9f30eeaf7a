#include "session/share.h"

#include <cstdint>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "base/wire.h"
#include "session/packet.h"
#include "session/keyexchange.h"

namespace {

constexpr int kMaxWorstLoss = 15;
constexpr int kMinQueueGrant = 10;

// A 16-bit field of the status body: values past its range are sent as the
// largest it holds rather than as their low bits.
uint16_t field16(int64_t v) {
  if (v < 0) return 0;
  return v > 0xFFFF ? uint16_t(0xFFFF) : uint16_t(v);
}

struct Share {
  KivNetConn* conn;
  uint32_t bwAsk;
  uint32_t queueAsk;
  bool bwTaker;
  bool queueTaker;
  uint32_t bwGrant;
  uint32_t queueGrant;
};

// Shell sort with gaps n/2, n/4, ..., 1; an element moves only past strictly
// larger keys.
template <typename Key>
void shell_sort(std::vector<Share>& list, Key key) {
  const size_t n = list.size();
  for (size_t gap = n / 2; gap > 0; gap /= 2) {
    for (size_t i = gap; i < n; ++i) {
      Share tmp = list[i];
      size_t j = i;
      while (j >= gap && key(list[j - gap]) > key(tmp)) {
        list[j] = list[j - gap];
        j -= gap;
      }
      list[j] = tmp;
    }
  }
}

// Hands out total in ascending order of the asks: place j gets
// remaining / (n - j), at least floor and at most its ask.
template <typename Key, typename Out>
void share_short(std::vector<Share>& list, int64_t total, int64_t floor, Key key, Out out) {
  shell_sort(list, key);
  const int64_t n = int64_t(list.size());
  int64_t remaining = total;
  for (int64_t j = 0; j < n; ++j) {
    Share& s = list[size_t(j)];
    int64_t g = remaining / (n - j);
    if (g < floor) g = floor;
    if (g > int64_t(key(s))) g = int64_t(key(s));
    out(s) = uint32_t(g);
    remaining -= g;
  }
}

}  // namespace

namespace zel {

int64_t net_share_total(int64_t limit, int64_t estimate, int worstLoss, uint32_t m, uint32_t r) {
  const uint64_t k = estimate > 0 ? uint64_t(estimate) >> 10 : 0;
  const uint64_t w = worstLoss > 0 ? uint64_t(worstLoss) : 0;
  const uint32_t base = m > 20 ? m : 20;
  // The doubling is of a 32-bit value; one that overflows counts as 20.
  uint64_t x = base > 0x7FFFFFFFu ? 20 : uint64_t(base) * 2;
  if (x > 100) x = 100;
  const uint64_t rr = r ? r : 1;  // no round trip is ever 0 ms; never divide by it
  const uint64_t kept = k - (k * w / 32 > k ? k : k * w / 32);
  const uint64_t d = kept * (rr + m + x) / (2 * rr);
  const uint64_t lim = limit > 0 ? uint64_t(limit) : 0;
  if (d <= (lim >> 10) && d * 1024 > 0 && d * 1024 < lim) return int64_t(d * 1024);
  return int64_t(lim);
}

void net_status_body(const KivNet* net, const KivNetConn* conn, uint8_t out[KIV_NET_STATUS_BODY]) {
  store_be32(out, uint32_t(KIV_OP_N_STATUS) << 24 | kivTimeEvent(&conn->zeroTime));
  store_be16(out + 4, KIV_NET_STATUS_BODY);
  store_be16(out + 6, field16(int64_t(net->peakRate) >> 13));
  store_be16(out + 8, field16(int64_t(net->recvRate) >> 13));
  store_be16(out + 10, field16(int64_t(net->estimate) >> 13));
  store_be16(out + 12, conn->lostFirst);
  store_be16(out + 14, conn->lostLast);
  store_be16(out + 16, field16(int64_t(net->bwLimit) >> 13));
  store_be16(out + 18, field16(net->lowestRtt));
  store_be16(out + 20, field16(net->lowestCurRtt));
  store_be16(out + 22, 0);
}

}  // namespace zel

extern "C" {

void kivNetSendStatus(KivNet* net, KivNetConn* conn) {
  if (!net || !conn) return;
  if (conn->requestFlags & 1) {
    uint8_t body[KIV_NET_STATUS_BODY];
    zel::net_status_body(net, conn, body);
    kivNetWrite(net, conn, body, KIV_NET_STATUS_BODY);
  } else {
    kivNetWrite(net, conn, nullptr, 0);
  }
}

void kivNetShareBandwidth(KivNet* net, const KivNetHeader* header, KivNetConn* conn) {
  if (!net) return;
  zel::KivLock list(net->listLock);

  if (header && conn) {
    // Bytes 4-15 of the header: everything but the sequence number.
    const uint16_t sequence = conn->hdrIn.sequence;
    conn->hdrIn = *header;
    conn->hdrIn.sequence = sequence;
    conn->hdrIn.pad = 0;
    if (header->bandwidth > conn->maxBwAsked) conn->maxBwAsked = header->bandwidth;
    if (header->queue > conn->maxQueueAsked) conn->maxQueueAsked = header->queue;
  }

  net->lowestCurRtt = 5000;
  std::vector<Share> work;
  int64_t askSum = 0, queueSum = 0;
  int bwTakers = 0, queueTakers = 0;
  // On an enciphered circuit a sender not yet proven takes no part
  // (session/trust.h).
  const bool provenOnly = zel::session_down_enciphered();
  {
    zel::KivLock up(net->upLock);  // the grants live in the send templates
    for (KivNetConn* c = net->conns; c; c = c->next) {
      if ((provenOnly && !zel::net_conn_keyed(c)) || !kivNetIsConnActive(c)) continue;
      Share s{};
      s.conn = c;
      s.bwAsk = c->hdrIn.bandwidth;
      s.queueAsk = c->hdrIn.queue;
      s.bwTaker = c->maxBwAsked >= 2;
      s.queueTaker = c->maxQueueAsked >= 2;
      askSum += s.bwAsk;
      queueSum += s.queueAsk;
      if (s.bwTaker) ++bwTakers;
      if (s.queueTaker) ++queueTakers;
      c->prevBwGrant = c->hdrOut.bandwidth;
      c->prevQueueGrant = c->hdrOut.queue;
      if (c->rtt < net->lowestCurRtt) net->lowestCurRtt = c->rtt;
      if (c->lostCount > net->worstLoss && c->lostCount <= kMaxWorstLoss) net->worstLoss = c->lostCount;
      work.push_back(s);
    }
  }
  if (work.empty()) return;

  // The peak rate and the estimate never exceed the configured limit.
  if (net->bwLimit < net->peakRate) net->peakRate = net->bwLimit;
  if (net->bwLimit < net->estimate) net->estimate = net->bwLimit;

  const int64_t total =
      zel::net_share_total(net->bwLimit, net->estimate, net->worstLoss, net->lowestRtt, net->lowestCurRtt);
  net->grantedTotal = int(total);
  const int64_t units = (total + 65535) >> 16;

  if (units >= askSum) {
    const int64_t extra = bwTakers ? (units - askSum) / bwTakers : 0;
    for (Share& s : work) s.bwGrant = uint32_t(s.bwAsk + (s.bwTaker ? extra : 0));
  } else {
    share_short(work, units, 1, [](const Share& s) { return s.bwAsk; },
                [](Share& s) -> uint32_t& { return s.bwGrant; });
  }

  const int64_t window = net->recvWindow;
  if (queueSum <= window) {
    const int64_t extra = queueTakers ? (window - queueSum) / queueTakers : 0;
    for (Share& s : work) s.queueGrant = uint32_t(s.queueAsk + extra) & 0xFF;
  } else {
    share_short(work, window, kMinQueueGrant, [](const Share& s) { return s.queueAsk; },
                [](Share& s) -> uint32_t& { return s.queueGrant; });
  }

  for (Share& s : work) {
    KivNetConn* c = s.conn;
    bool send;
    {
      zel::KivLock up(net->upLock);
      c->hdrOut.bandwidth = uint16_t(s.bwGrant);
      c->hdrOut.queue = uint8_t(s.queueGrant);
      send = c->hdrOut.bandwidth != c->prevBwGrant || c->hdrOut.queue != c->prevQueueGrant ||
             (net->measureChanges != 0 && (c->requestFlags & 1));
      if (send) {
        c->hdrOut.status++;
        if (c->awaitedStatus == 0) {
          c->awaitedStatus = c->hdrOut.status;
          c->statusStamp = kivTimeEvent(&c->zeroTime);
        }
      }
    }
    if (send) kivNetSendStatus(net, c);
  }
  net->measureChanges = 0;
}

}  // extern "C"
