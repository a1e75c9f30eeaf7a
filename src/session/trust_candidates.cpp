// Senders not yet proven: their runs, their datagrams held back for
// reordering, and their proof (session/trust.h, rules 1 and 8).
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

// A datagram ahead of its turn that cannot be checked within the budgets
// now is held as one that could not be checked (it gives way to those that
// could while datagrams that are not the sender's keep coming).
TrustHold unpaid(KivNet*, const Datagram&) { return TrustHold::Unchecked; }

namespace {

Candidate* candidate_for(KivNetTrustCircuit* c, const sockaddr_storage* from, uint32_t now) {
  Candidate* pick = nullptr;
  for (Candidate& e : c->candidates) {
    if (e.used && net_same_sender(e.peer, *from)) {
      e.lastTick = now;
      return &e;
    }
    if (!e.used) {
      if (!pick || pick->used) pick = &e;
      continue;
    }
    // The one with the least evidence goes first, then the longest quiet.
    if (!pick || (pick->used && (e.best() < pick->best() ||
                                 (e.best() == pick->best() && now - e.lastTick > now - pick->lastTick))))
      pick = &e;
  }
  pick->clear();
  pick->used = true;
  pick->peer = *from;
  pick->lastTick = now;
  pick->seek.init(kCandidateSeekCap, kCandidateSeekRefill, now);
  pick->schedules.init(kCandidateScheduleCap, kCandidateScheduleRefill, now);
  return pick;
}

// A datagram of a sender not yet proven checked as the start of a run:
// within the reach of the states it walked in the key, the key's schedule
// and the seek paid from its budgets, then its commands in the window a
// new sender starts in (e: the expectation it was checked against). The
// one judgement for a datagram held back and one taken in its turn, as
// check_new_key is a record's. A held one's end is kept among the states
// walked (note; a run keeps where a taken one ended).
NewKey candidate_check(const Check& chk, Candidate* cand, const Datagram& d, uint32_t now, bool note, Checked& ck,
                       NumberExpect& e, const KeySchedule*& ks) {
  const uint64_t master = session_master_tag();
  if (!reached_within(cand->seen, KeyOf{d.keyId, master}, d.position)) return NewKey::TooFar;
  ks = key_schedule(chk.c->schedules, d.keyId, master, cand->schedules, &chk.c->scheduleBudget, now);
  if (!ks) return NewKey::NoSchedule;
  Wiped<Arc4State> at;
  if (!candidate_seek(chk.net, chk.c, cand, *ks, d.position, now, at)) return NewKey::Unpaid;
  if (!check_new_sender(*chk.c, d, at, e, ck)) return NewKey::Failed;
  if (note) candidate_note(cand, *ks, ck.after);
  return NewKey::Checked;
}

// Whether a datagram of a sender not yet proven may be held back (rule 8
// in session/trust.h): checked as the start of a run.
// Rule 8.
TrustHold candidate_hold(const Check& chk, Candidate* cand, const Datagram& d, uint32_t now) {
  if (chk.refused_copy(cand->runs, kCandidateRuns, d)) return TrustHold::Refused;
  Checked ck;
  NumberExpect e;
  const KeySchedule* ks = nullptr;
  switch (candidate_check(chk, cand, d, now, true, ck, e, ks)) {
    case NewKey::TooFar:
      chk.refuse("too far into a key not proven", d.keyId, d.position);
      return TrustHold::Refused;
    case NewKey::NoSchedule:
    case NewKey::Unpaid:
      return unpaid(chk.net, d);
    case NewKey::Checked:
      return ck.bits >= kHoldBits ? TrustHold::Checked : TrustHold::Unchecked;
    case NewKey::Failed:
      break;
  }
  if (ck.startLost) return TrustHold::Unchecked;
  chk.refuse_failed(d, false);
  return TrustHold::Refused;
}

// One datagram of a sender not yet proven, in its turn: it grows one of the
// sender's runs or begins one. The run that proves the sender, or null.
// Rules 1 and 2.
Run* candidate_take(const Check& chk, Candidate* cand, const Datagram& d, uint32_t now) {
  if (chk.refused_copy(cand->runs, kCandidateRuns, d)) return nullptr;
  // A datagram that follows on from none of the runs whose end it claims
  // may still begin a run of its own (a datagram that took its place in
  // them was not the sender's).
  Run* ready = nullptr;
  switch (follow(*chk.c, cand->runs, kCandidateRuns, d, &ready)) {
    case Follow::Ready:
      return ready;
    case Follow::Waiting:
      return nullptr;
    case Follow::Ambiguous:
      chk.refuse("two different datagrams claim one place in the stream: neither is taken", d.keyId, d.position);
      return nullptr;
    case Follow::Refused:
    case Follow::None:
      break;
  }
  // The start of a run: as far into the key as a seek reaches (the first
  // datagrams of the sender's key may have been lost).
  Checked ck;
  NumberExpect e;
  const KeySchedule* ks = nullptr;
  switch (candidate_check(chk, cand, d, now, false, ck, e, ks)) {
    case NewKey::TooFar:
      chk.refuse("too far into a key not proven", d.keyId, d.position);
      return nullptr;
    case NewKey::NoSchedule:
      chk.refuse("no key schedule (no master key, or over the budget)", d.keyId, d.position);
      return nullptr;
    case NewKey::Unpaid:
      chk.refuse("seek beyond the budget", d.keyId, d.position, Why::Stream);
      return nullptr;
    case NewKey::Failed:
      chk.refuse_failed(d, ck.startLost);
      return nullptr;
    case NewKey::Checked:
      break;
  }
  RunStart start;
  start.expect = e;
  start.kind = Run::Kind::Proves;
  start.master = ks->master;
  start.up = ks->up;
  Run* r = begin_run(cand->runs, kCandidateRuns, d, ck, start, now);
  if (!r) {
    chk.refuse("no room for another run", d.keyId, d.position);
    return nullptr;
  }
  return r->bits >= kProveBits ? r : nullptr;  // a datagram that proves the sender alone
}

// A candidate's runs past their life, and those under an earlier master
// key (a sender not proven by a renewal is proven under the new key alone:
// they could only keep the room its new runs need).
// Rules 2 and 4.
void expire_candidate(Candidate* cand, uint32_t now) {
  expire(cand->runs, kCandidateRuns, now);
  const uint64_t master = session_master_tag();
  for (Run& r : cand->runs)
    if (r.used && r.master != master) r.clear();
}

// Whether a datagram of a sender not yet proven is taken at once rather
// than held back: the first of its stream or of its key, or the one that
// follows a run of the sender's.
bool due_now(const Candidate* cand, const Datagram& d) {
  return d.h.sequence == 1 || d.position == 0 || any_run_ended_by(cand->runs, kCandidateRuns, d);
}

// The held datagram to take next: one that follows a run, else (when time
// is up for the oldest at clock, or, ForRoom, room is needed) the earliest
// in sequence.
enum class Pick { WhenDue, ForRoom };
int next_placed(const Candidate* cand, uint32_t clock, Pick why) {
  int oldest = -1;
  for (int k = 0; k < kCandidateSlots; ++k) {
    const Placed& h = cand->placed[k];
    if (!h.used) continue;
    if (any_run_ended_by(cand->runs, kCandidateRuns, parse(h.data.data(), int(h.data.size())))) return k;
    if (oldest < 0 || clock - h.arrival > clock - cand->placed[oldest].arrival) oldest = k;
  }
  if (oldest < 0) return -1;
  if (why == Pick::WhenDue && int32_t(clock - cand->placed[oldest].arrival) <= int32_t(kReorderTicks)) return -1;
  // The earliest in sequence, counted from the oldest.
  int pick = oldest;
  for (int k = 0; k < kCandidateSlots; ++k) {
    const Placed& h = cand->placed[k];
    if (h.used && int16_t(uint16_t(h.seq - cand->placed[pick].seq)) < 0) pick = k;
  }
  return pick;
}

// Takes the held datagram at slot k (copied out first: taking it may hold
// another in its place).
Run* take_placed(const Check& chk, Candidate* cand, int k, uint32_t now) {
  Placed& h = cand->placed[k];
  const int length = int(h.data.size());
  std::memcpy(chk.c->spare, h.data.data(), size_t(length));
  h.used = false;
  cand->placedCount--;
  return candidate_take(chk, cand, parse(chk.c->spare, length), now);
}

// Takes the sender's held datagrams that are due at clock, until one proves
// it.
Run* take_due(const Check& chk, Candidate* cand, uint32_t now, uint32_t clock) {
  for (;;) {
    const int k = next_placed(cand, clock, Pick::WhenDue);
    if (k < 0) return nullptr;
    if (Run* proven = take_placed(chk, cand, k, now)) return proven;
  }
}

// Keeps d (arrived at tick arrival) back for reordering, when it may be
// held (rule 8 in session/trust.h). With all places taken, the earliest
// held is taken first; while datagrams that are not the sender's keep
// coming, one that could not be checked and is farther from its turn than
// d gives way to it instead (or d goes, when it could not be checked
// either). The run that proves the sender meanwhile, or null.
// Rule 8.
Run* hold(const Check& chk, Candidate* cand, const Datagram& d, uint32_t now, uint32_t arrival) {
  const TrustHold verdict = candidate_hold(chk, cand, d, now);
  if (verdict == TrustHold::Refused) return nullptr;
  const bool checked = verdict == TrustHold::Checked;
  Run* proven = nullptr;
  if (cand->placedCount >= kCandidateSlots) {
    bool room = false;
    if (cand->forged.recent(now) && next_placed(cand, arrival, Pick::WhenDue) < 0) {
      TrustPlace places[kCandidateSlots];
      for (int k = 0; k < kCandidateSlots; ++k) {
        const Placed& h = cand->placed[k];
        places[k] = TrustPlace{h.used, h.checked, int16_t(uint16_t(h.seq - d.h.sequence))};
      }
      const TrustGiveWay g = trust_give_way(places, kCandidateSlots, checked, TrustDropFresh::Unchecked);
      if (g.slot >= 0) {
        cand->placed[g.slot].used = false;
        cand->placedCount--;
        room = true;
      } else if (g.dropFresh) {
        return nullptr;
      }
    }
    if (!room) {
      const int k = next_placed(cand, arrival, Pick::ForRoom);
      if (k >= 0) proven = take_placed(chk, cand, k, now);
    }
  }
  for (Placed& h : cand->placed) {
    if (h.used) continue;
    h.used = true;
    h.checked = checked;
    h.seq = d.h.sequence;
    h.arrival = arrival;
    h.data.assign(d.raw, d.raw + d.rawLength);
    cand->placedCount++;
    break;
  }
  return proven;
}

// A candidate's run is proven: its record is made (or found: a "callme"
// record), the run's key becomes its key and the run is handed over; the
// datagrams still held go to the record's reorder slots, to be taken in
// turn as its own.
// Rule 1.
KivNetConn* prove(const Check& chk, Candidate* cand, Run& run, TrustRelease& out, const KivNetConn* keep, uint32_t now) {
  const sockaddr_storage from = cand->peer;
  KivNetConn* conn = net_conn_find(&from, chk.net, true, keep, true);
  KivNetTrust* t = conn ? record_of(conn) : nullptr;
  if (!t) {
    run.clear();
    chk.refuse("proven, but no room for its record", run.keyId, run.endPos);
    return nullptr;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Sender proven under key id %u", unsigned(run.keyId));
  release(chk.net, conn, t, run, out, now);
  t->fromFirst = !out.takes.empty() && out.takes.front().h.sequence == 1;
  t->takenSinceProof = uint32_t(out.takes.size());
  for (Placed& h : cand->placed) {
    if (!h.used || conn->slotCount >= KIV_NET_REORDER_SLOTS) continue;
    for (KivNetSlot& s : conn->slots) {
      if (s.length != 0) continue;
      std::memcpy(s.data, h.data.data(), h.data.size());
      s.length = int(h.data.size());
      s.sequence = h.seq;
      s.arrival = h.arrival;
      s.checked = h.checked ? 1 : 0;
      conn->slotCount++;
      break;
    }
  }
  cand->clear();
  net_conn_entitle_proven(chk.net, conn);
  return conn;
}

}  // namespace


void candidates_due(KivNet* net, const KivNetConn* keep, const std::function<void(KivNetConn*, TrustRelease&)>& take,
                    uint32_t now) {
  if (KivNetTrustCircuit* c = net->trustCircuit) {
    for (Candidate& cand : c->candidates) {
      if (!cand.used || cand.placedCount == 0) continue;
      expire_candidate(&cand, now);
      const Check chk{net, c, &cand.forged};
      Run* proven = take_due(chk, &cand, now, now);
      if (!proven) continue;
      TrustRelease out;
      if (KivNetConn* conn = prove(chk, &cand, *proven, out, keep, now)) take(conn, out);
    }
  }
}

}  // namespace zel::trust_impl

namespace zel {

using namespace trust_impl;

KivNetConn* trust_candidate(KivNet* net, const sockaddr_storage* from, uint8_t* data, int length, uint32_t arrival,
                            TrustRelease& out, const KivNetConn* keep) {
  out.takes.clear();
  if (!net || !from || !data) return nullptr;
  // A sender the session did not name is turned away before any work.
  if (!kivNetIsPeerAllowed(net, from)) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Dropping datagram from a sender the session did not name");
    return nullptr;
  }
  KivNetTrustCircuit* c = circuit_of(net);
  if (!c) return nullptr;
  if (!plausible(data, length)) return Check{net, c}.refuse("not an enciphered payload", 0, 0), nullptr;
  const Datagram d = parse(data, length);
  const uint32_t now = kivNetTicks();
  Candidate* cand = candidate_for(c, from, now);
  expire_candidate(cand, now);
  const Check chk{net, c, &cand->forged};

  Run* proven = due_now(cand, d) ? candidate_take(chk, cand, d, now) : hold(chk, cand, d, now, arrival);
  if (!proven) proven = take_due(chk, cand, now, arrival);
  if (!proven) return nullptr;
  return prove(chk, cand, *proven, out, keep, now);
}


}  // namespace zel
