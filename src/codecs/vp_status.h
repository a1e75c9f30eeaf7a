// What the player's adapters of the codecs share: the depth of an
// instance's message ring and the status reply of their status slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/vidplay.h"

namespace zel::codecs {

// Messages waiting on the instance's ring.
inline uint32_t ring_depth(VidPlay* vp) {
  cq_ring* r = vp->msgq;
  if (!r || !r->size) return 0;
  const uint32_t w = r->write.load(std::memory_order_acquire), rd = r->read.load(std::memory_order_acquire);
  return (w + r->size - rd) % r->size;
}

// The counters a status reply is computed from: data units handed in and
// pictures (or iterations) done, their values at the last rebase, the last
// differences and the depth of the last reply that was sent.
struct StatusCounters {
  uint32_t units, pictures;
  uint32_t* units_base;
  uint32_t* pictures_base;
  uint32_t* last_units_delta;
  uint32_t* last_pictures_delta;
  uint32_t* reported_depth;
};

// Fills nals, token, depth and flags; 1 when the reply is to be sent now:
// a deep ring with a positive period (or a deep ring that grew by more than
// 2), a ring that grew by more than 9, or a period above 3 ms.
inline int status_reply(VidPlay* vp, int period_ms, VpStatus* status, uint32_t token, const StatusCounters& c) {
  const uint32_t previous = *c.reported_depth;
  const uint32_t du = c.units - *c.units_base, dp = c.pictures - *c.pictures_base;
  uint32_t nals;
  if (du > 3 && dp > 3) {
    nals = (du + dp - 1) / dp;
    *c.last_units_delta = du;
    *c.last_pictures_delta = dp;
    if (period_ms > 9) {
      *c.units_base = c.units;
      *c.pictures_base = c.pictures;
    }
  } else {
    nals = *c.last_units_delta;
  }
  const uint32_t depth = ring_depth(vp);
  if (status) {
    status->nals = uint16_t(nals);
    status->token = uint16_t(token);
    status->depth = uint16_t(depth);
    status->flags = 0;
  }
  *c.reported_depth = depth;
  const int64_t grew = int64_t(depth) - int64_t(previous);
  if ((depth > 41 && (period_ms > 0 || (grew > 2 && depth > 62))) || grew > 9 || period_ms > 3) return 1;
  *c.reported_depth = previous;
  return 0;
}

}  // namespace zel::codecs
