// Runs: datagrams that take up one after another, kept deciphered until
// their evidence is enough (session/trust.h, rule 2).
#include "session/trust.h"

#include <netinet/in.h>

#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "base/wire.h"
#include "crypto/arc4.h"
#include "crypto/wipe.h"
#include "session/downcipher.h"
#include "session/evidence.h"
#include "session/keyexchange.h"
#include "session/loss.h"
#include "session/lz.h"
#include "session/packet.h"
#include "session/trust_state.h"

namespace zel::trust_impl {

namespace {

// Adds a checked datagram to the end of run r. False when the run would
// grow past its bounds.
bool extend(Run& r, const Datagram& d, const Checked& ck) {
  if (r.links.size() >= kRunLinks || r.bytes + size_t(ck.length) > kRunBytes) return false;
  r.links.push_back(take_of(d.h, ck, TakeBytes::Own));
  r.claims.push_back(Claim{d.h.sequence, d.position, d.keyId, d.rawLength, d.fingerprint()});
  r.bytes += size_t(ck.length);
  r.lastSeq = d.h.sequence;
  r.endPos = d.position + uint32_t(d.length);
  r.state = ck.after;
  r.expect = expect_after(r.expect, ck.w);
  hold_after(r.held, ck);
  r.bits += ck.bits;
  if (ck.bits > 0) r.gained = kivNetTicks();
  return true;
}

// A free run, or the one with the fewest bits when it has fewer than bits,
// or else the one that gained evidence longest ago when that is
// kRunRoomTicks or more (null: no room). Rule 2.
Run* room(Run* runs, int count, int bits, uint32_t now) {
  Run* weakest = nullptr;
  Run* stalest = nullptr;
  for (int k = 0; k < count; ++k) {
    if (!runs[k].used) return &runs[k];
    if (!weakest || runs[k].bits < weakest->bits) weakest = &runs[k];
    if (!stalest || now - runs[k].gained > now - stalest->gained) stalest = &runs[k];
  }
  if (weakest && weakest->bits < bits) {
    weakest->clear();
    return weakest;
  }
  if (stalest && now - stalest->gained >= kRunRoomTicks) {
    stalest->clear();
    return stalest;
  }
  return nullptr;
}

bool ends_run(const Run& r, const Datagram& d) {
  return r.used && r.keyId == d.keyId && d.h.sequence == uint16_t(r.lastSeq + 1) && d.position == r.endPos;
}

}  // namespace

void expire(Run* runs, int count, uint32_t now) {
  for (int k = 0; k < count; ++k)
    if (runs[k].used && now - runs[k].gained > kRunLifeTicks) runs[k].clear();
}

// Whether d is a copy of a datagram that a run holds.
bool held_copy(const Run* runs, int count, const Datagram& d) {
  for (int k = 0; k < count; ++k)
    if (runs[k].used && runs[k].claimed(d)) return true;
  return false;
}

bool Check::refused_copy(const Run* runs, int count, const Datagram& d) const {
  if (!held_copy(runs, count, d)) return false;
  refuse("a copy of a datagram already held", d.keyId, d.position, Why::Stream);
  return true;
}

bool any_run_ended_by(const Run* runs, int count, const Datagram& d) {
  for (int k = 0; k < count; ++k)
    if (ends_run(runs[k], d)) return true;
  return false;
}

// d takes up where one or more runs ended: each such run is tried. A run it
// does not follow on from counts a failure (and so needs more evidence); a
// run it follows on from grows by it. Two different runs that d follows on
// from are two accounts of one stretch of the stream (a datagram that is
// not the server's took a place of its own in one of them, where nothing
// can tell the two apart): neither is believed. ready: the run that now has
// the evidence it needs.
// Rule 2.
Follow follow(KivNetTrustCircuit& c, Run* runs, int count, const Datagram& d, Run** ready) {
  int matched = 0;
  Run* grown = nullptr;
  int passed = 0;
  for (int k = 0; k < count; ++k) {
    Run& r = runs[k];
    if (!ends_run(r, d)) continue;
    ++matched;
    Checked ck;
    if (!check(c, d.h, d.cipher, d.length, r.state, r.held.data(), int(r.held.size()), r.expect, ck)) {
      r.failures++;
      continue;
    }
    if (!extend(r, d, ck)) {
      r.clear();
      continue;
    }
    ++passed;
    grown = &r;
  }
  if (matched == 0) return Follow::None;
  if (passed == 0) return Follow::Refused;
  if (passed > 1) {
    for (int k = 0; k < count; ++k)
      if (runs[k].used && runs[k].lastSeq == d.h.sequence && runs[k].endPos == d.position + uint32_t(d.length) &&
          runs[k].keyId == d.keyId)
        runs[k].clear();
    return Follow::Ambiguous;
  }
  if (grown->bits >= grown->needs()) {
    *ready = grown;
    return Follow::Ready;
  }
  return Follow::Waiting;
}

Run* begin_run(Run* runs, int count, const Datagram& d, const Checked& ck, const RunStart& s, uint32_t now) {
  Run* r = room(runs, count, ck.bits, now);
  if (!r) return nullptr;
  r->used = true;
  r->kind = s.kind;
  r->start = s.start;
  r->keyId = d.keyId;
  r->master = s.master;
  r->born = now;
  r->gained = now;
  r->expect = s.expect;
  if (s.up) std::memcpy(r->up, s.up, 16);
  if (s.heldLength > 0) r->held.assign(s.held, s.held + s.heldLength);
  if (!extend(*r, d, ck)) {
    r->clear();
    return nullptr;
  }
  return r;
}

// Every run of a record goes once a datagram was taken: they were walked
// against what the record had taken before.
void drop_runs(KivNetTrust* t) {
  for (Run& r : t->runs) r.clear();
}

// Hands a run to the render thread to take, the key it was under becoming
// (or staying) a proven key of the record.
void release(KivNet* net, KivNetConn* conn, KivNetTrust* t, Run& r, TrustRelease& out, uint32_t now) {
  Run run = std::move(r);
  r = Run{};
  take_key(net, conn, t, run.keyId, run.master, run.state, run.up, run.expect, now);
  out.takes = std::move(run.links);
  run.links.clear();
  run.clear();
}

// The command numbers a waiting run holds (the held command's and its
// own), reported lost: it continued the stream exactly, so they are the
// server's next numbers.
void report_waiting(KivNet* net, KivNetConn* conn, Run& r) {
  r.reported = true;
  KivLost& loss = conn->loss;
  const uint32_t last = r.expect.last;
  if (r.expect.epoch != loss.epoch || last <= loss.lastSeq || last > kCmdSeqMask) return;
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Datagram waits for the rest of its batch: commands %u-%u reported lost",
         unsigned(loss.lastSeq + 1), unsigned(last));
  kivLossAddRange(&loss, loss.epoch, loss.lastSeq + 1, last + 1, conn);
  kivLossCheckLost(net, &loss, 1, conn);
}

}  // namespace zel::trust_impl

namespace zel {

using namespace trust_impl;

uint16_t trust_reorder_base(const KivNetConn* conn) {
  const uint16_t last = conn->hdrIn.sequence;
  const KivNetTrust* t = conn->trust;
  if (!t) return last;
  // A run past its life is no longer waited for (it is cleared with the
  // next datagram it would have taken).
  const uint32_t now = kivNetTicks();
  const Run* best = nullptr;
  for (const Run& r : t->runs)
    if (r.used && r.in_order() && now - r.gained <= kRunLifeTicks && (!best || r.bits > best->bits)) best = &r;
  return best ? best->lastSeq : last;
}


}  // namespace zel
