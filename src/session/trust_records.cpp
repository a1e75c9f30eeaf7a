// Proven records' datagrams: taken, kept in runs, held back for reordering
// (session/trust.h, rules 3 and 8).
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

// One checked attempt at d under a proven key of the record (slot k).
enum class Attempt { Taken, Waiting, Dropped, Unusable, Failed };

// A datagram of the record tried under one of its proven keys: what it is
// checked against.
struct ProvenTry {
  KivNetConn* conn;
  KivNetTrust* t;
  int k;  // the key's slot in t->keys
  const Datagram& d;
  int ahead;        // how far past the last datagram taken, in sequence
  NumberExpect e0;  // the numbering after the last datagram taken
  const uint8_t* held = nullptr;  // the command held before it (in order only)
  int heldLength = 0;
  uint32_t now = 0;
};

// What a datagram taken goes to (out), and, when it does not check,
// whether it was the rest of a command whose start did not come (startLost
// is set then, never cleared).
// Rule 3.
Attempt attempt_proven(const Check& chk, const ProvenTry& a, TrustRelease& out, bool& startLost) {
  KivNetTrust* const t = a.t;
  const Datagram& d = a.d;
  const int ahead = a.ahead;
  const uint8_t* const held = a.held;
  const int heldLength = a.heldLength;
  const uint32_t now = a.now;
  DownKey& key = t->keys[a.k];
  // Keystream already deciphered is never deciphered again.
  if (down_ahead_of(key, d.position) > key_reach(t, a.k)) return Attempt::Unusable;
  const bool inOrder = ahead == 1;
  const bool exact = inOrder && d.position == down_position(key.state);
  const NumberExpect e = exact ? a.e0 : gap_window(a.e0, ahead);
  Wiped<Arc4State> at;
  if (!down_seek(chk.net, key, d.position, t->seek, now, at)) {
    chk.refuse("seek beyond the budget", d.keyId, d.position, Why::Stream);
    return Attempt::Dropped;
  }
  Checked ck;
  const bool ok = check(*chk.c, d.h, d.cipher, d.length, at, held, heldLength, e, ck);
  if (!ok) {
    startLost = startLost || ck.startLost;
    return Attempt::Failed;
  }
  remember(key, ck.after);
  if (ck.bits >= kAcceptBits) {
    take_key(chk.net, a.conn, t, key.id, key.master, ck.after, key.upKey, expect_after(e, ck.w), now);
    out.takes.push_back(take_of(d.h, ck, TakeBytes::Scratch));
    return Attempt::Taken;
  }
  // Too little evidence on its own: it waits for the datagrams that follow.
  RunStart start;
  start.expect = e;
  start.start = exact && e.exact ? Run::Start::Exact : inOrder ? Run::Start::InOrder : Run::Start::Gap;
  start.master = key.master;
  start.held = held;
  start.heldLength = heldLength;
  if (!begin_run(t->runs, kRecordRuns, d, ck, start, now))
    chk.refuse("no room for another run", d.keyId, d.position);
  return Attempt::Waiting;
}

}  // namespace



}  // namespace zel::trust_impl

namespace zel {

using namespace trust_impl;

namespace {

bool stream(KivNet* net, KivNetConn* conn, uint8_t* data, int length, TrustRelease& out);

}  // namespace

// Rules 3, 4 and 10.
bool trust_stream(KivNet* net, KivNetConn* conn, uint8_t* data, int length, TrustRelease& out) {
  const bool taken = stream(net, conn, data, length, out);
  if (taken && conn && conn->trust) conn->trust->takenSinceProof += uint32_t(out.takes.size());
  return taken;
}

namespace {

bool stream(KivNet* net, KivNetConn* conn, uint8_t* data, int length, TrustRelease& out) {
  out.takes.clear();
  if (!net || !conn || !data) return false;
  KivNetTrustCircuit* c = circuit_of(net);
  KivNetTrust* t = record_of(conn);
  if (!c || !t) return false;
  const Check chk{net, c, &t->forged};
  if (!plausible(data, length)) return chk.refuse("not an enciphered payload", 0, 0);
  const Datagram d = parse(data, length);
  const uint32_t now = kivNetTicks();
  expire(t->runs, kRecordRuns, now);
  const uint64_t master = session_master_tag();
  ready_after_renewal(t, master);

  if (chk.refused_copy(t->runs, kRecordRuns, d)) return false;
  // A datagram that takes up where runs ended. One that follows on from
  // none of them is checked against what the record has taken, as any
  // other (a datagram that took its place in them was not the server's).
  Run* ready = nullptr;
  switch (follow(*c, t->runs, kRecordRuns, d, &ready)) {
    case Follow::Ready:
      release(net, conn, t, *ready, out, now);
      return true;
    case Follow::Waiting:
      return false;
    case Follow::Ambiguous:
      return chk.refuse("two different datagrams claim one place in the stream: neither is taken", d.keyId,
                    d.position);
    case Follow::Refused:
    case Follow::None:
      break;
  }

  // Against what the record has taken: a new datagram, ahead in sequence,
  // or (beyond half the sequence numbering) in its key's keystream.
  const uint16_t last = conn->hdrIn.sequence;
  const int current = find_key(t, d.keyId, master);
  const int bySequence = int(uint16_t(d.h.sequence - last));
  const bool seqInRange = bySequence >= 1 && bySequence <= kMaxDatagramAhead;
  const int ahead = datagrams_ahead(t, current, d, last);
  // A sender that starts over (datagram 1) does so under a new key; but
  // just after a proof that began past datagram 1, a datagram numbered 1 is
  // the sender's first one, late (taken as a new start, its key would
  // count as the newest and the key the sender goes on with as an earlier
  // one). Rule 10.
  const bool lateFirst = !t->fromFirst && last != 1 && t->takenSinceProof < uint32_t(kLateFirstPlaces);
  const bool restart = current < 0 && d.h.sequence == 1 && !lateFirst;
  const bool inSequence = ahead >= 1;
  if ((!inSequence && !restart) || (current < 0 && d.h.sequence == 1 && lateFirst))
    return chk.refuse("late or a copy of one taken", d.keyId, d.position, Why::Stream);
  // A key not proven whose datagram's sequence number lies more than half
  // the numbering from the last taken: its first number must lie ahead of
  // the record's numbering (a late datagram of a key the sender left lies
  // behind it).
  const bool wrappedStart = current < 0 && !seqInRange && !restart;
  const bool inOrder = ahead == 1;
  NumberExpect e0 = t->expect;
  if (!inOrder) {
    e0.heldUnnumbered = false;
    e0.heldReplay = false;
  }
  const uint8_t* held = inOrder ? conn->contBuf : nullptr;
  const int heldLength = inOrder ? conn->contLength : 0;
  bool startLost = false;

  // A key the record proved: under the master key as it stands, or (a late
  // datagram of the stream before a renewal) an earlier one.
  const int proven = current >= 0 ? current : find_earlier_key(t, d.keyId, master);
  if (proven >= 0 && (current >= 0 || seqInRange)) {
    const ProvenTry attempt{.conn = conn,
                            .t = t,
                            .k = proven,
                            .d = d,
                            .ahead = ahead,
                            .e0 = e0,
                            .held = held,
                            .heldLength = heldLength,
                            .now = now};
    switch (attempt_proven(chk, attempt, out, startLost)) {
      case Attempt::Taken:
        return true;
      case Attempt::Waiting:
      case Attempt::Dropped:
        return false;
      case Attempt::Unusable:
        if (current >= 0 && !beyond_reach(t, current, d.position))
          return chk.refuse("keystream already deciphered, or too far ahead", d.keyId, d.position, Why::Stream);
        break;
      case Attempt::Failed:
        if (current >= 0) {
          return chk.refuse_failed(d, startLost);
        }
        break;
    }
  }

  // A key new to the record (under the master key as it stands): proven as
  // a new sender is, its first command's number in a window around the
  // record's numbering.
  // Beyond the reach of the frontier of the key in use (rule 3): from the
  // farthest state walked ahead of it.
  const NumberExpect e = restart ? new_sender_expect() : wrappedStart ? gap_window(e0, ahead) : new_key_window(e0, ahead);
  Wiped<KeySchedule> beyond;
  const bool far = current >= 0 && beyond_reach(t, current, d.position);
  if (far) beyond_schedule(t, current, beyond);
  Checked ck;
  const KeySchedule* ks = nullptr;
  switch (check_new_key(net, c, t,
                        NewKeyArgs{d, master, e, restart ? nullptr : held, restart ? 0 : heldLength,
                                   far ? &beyond.value : nullptr},
                        now, ck, ks)) {
    case NewKey::TooFar:
      return chk.refuse("too far into a key not proven", d.keyId, d.position);
    case NewKey::NoSchedule:
      return chk.refuse("no key schedule (no master key, or over the budget)", d.keyId, d.position);
    case NewKey::Unpaid:
      return chk.refuse("seek beyond the budget", d.keyId, d.position, Why::Stream);
    case NewKey::Failed:
      return chk.refuse_failed(d, startLost || ck.startLost);
    case NewKey::Checked:
      break;
  }
  if (restart) t->fromFirst = true;
  if (ck.bits >= kProveBits) {
    // A copy: ks may be one of the record's ready schedules, which taking
    // the key makes anew.
    Wiped<unsigned char[16]> up;
    std::memcpy(up.value, ks->up, 16);
    take_key(net, conn, t, d.keyId, ks->master, ck.after, up.value, expect_after(e, ck.w), now);
    out.takes.push_back(take_of(d.h, ck, TakeBytes::Scratch));
    return true;
  }
  // Too little evidence on its own: it waits for the datagrams that follow.
  RunStart start;
  start.expect = e;
  start.kind = Run::Kind::Proves;
  start.start = inOrder ? Run::Start::InOrder : Run::Start::Gap;
  start.master = ks->master;
  start.up = ks->up;
  if (!restart) {
    start.held = held;
    start.heldLength = heldLength;
  }
  if (!begin_run(t->runs, kRecordRuns, d, ck, start, now))
    return chk.refuse("no room for another run", d.keyId, d.position);
  return false;
}

}  // namespace

void trust_due(KivNet* net, const KivNetConn* keep, const std::function<void(KivNetConn*, TrustRelease&)>& take) {
  if (!net || !zel::session_down_enciphered()) return;
  const uint32_t now = kivNetTicks();
  candidates_due(net, keep, take, now);
  // Runs that continue a record's stream exactly and wait longer than a
  // lost datagram would take to be reported.
  KivNetConn* waiting[kNetRecordsMax];
  int n = 0;
  {
    KivLock lock(net->listLock);
    for (KivNetConn* conn = net->conns; conn && n < kNetRecordsMax; conn = conn->next)
      if (conn->trust) waiting[n++] = conn;
  }
  for (int k = 0; k < n; ++k) {
    KivNetConn* conn = waiting[k];
    KivNetTrust* t = conn->trust;
    expire(t->runs, kRecordRuns, now);
    for (Run& r : t->runs)
      if (r.used && r.start == Run::Start::Exact && !r.reported && now - r.born >= kReportTicks) report_waiting(net, conn, r);
  }
}

// Rule 8.
TrustHold trust_hold(KivNet* net, KivNetConn* conn, const uint8_t* data, int length) {
  if (!net || !conn || !data) return TrustHold::Refused;
  KivNetTrustCircuit* c = circuit_of(net);
  KivNetTrust* t = record_of(conn);
  if (!c || !t) return TrustHold::Unchecked;
  const Check chk{net, c, &t->forged};
  if (!plausible(data, length)) {
    chk.refuse("not an enciphered payload", 0, 0);
    return TrustHold::Refused;
  }
  const Datagram d = parse(data, length);
  if (chk.refused_copy(t->runs, kRecordRuns, d)) return TrustHold::Refused;
  const int ahead = int(uint16_t(d.h.sequence - conn->hdrIn.sequence));
  if (ahead < 2 || ahead > kMaxDatagramAhead) return TrustHold::Unchecked;
  const uint64_t master = session_master_tag();
  const int k = find_key(t, d.keyId, master);
  const uint32_t now = kivNetTicks();
  NumberExpect e = t->expect;
  e.heldUnnumbered = false;
  e.heldReplay = false;
  Checked ck;
  // Beyond the reach of the frontier of the key in use (rule 3): checked as
  // the start of a key new to the record, from the farthest state walked
  // ahead.
  Wiped<KeySchedule> beyond;
  const bool far = k >= 0 && beyond_reach(t, k, d.position);
  if (far) beyond_schedule(t, k, beyond);
  if (k < 0 || far) {
    // A key new to the record (or one it proved under an earlier master
    // key): checked as its first datagram would be, when that is at hand.
    // One that does not check may still be a late datagram under the id's
    // earlier key: it cannot be told from another's.
    const bool earlier = !far && find_earlier_key(t, d.keyId, master) >= 0;
    // Any first number: the datagrams held before it may carry the
    // numbering further than a new key's window (it is credited what its own
    // commands prove).
    const KeySchedule* ks = nullptr;
    switch (check_new_key(net, c, t, NewKeyArgs{d, master, any_number(e), nullptr, 0, far ? &beyond.value : nullptr},
                          now, ck, ks)) {
      case NewKey::TooFar:
        // Beyond the reach of every state walked in the key: not the
        // sender's stream (a late datagram of the id's earlier key may
        // lie anywhere in that key, and is kept).
        if (earlier) return TrustHold::Unchecked;
        chk.refuse("too far into a key not proven", d.keyId, d.position);
        return TrustHold::Refused;
      case NewKey::NoSchedule:
      case NewKey::Unpaid:
        return unpaid(net, d);
      case NewKey::Checked:
        return ck.bits >= kHoldBits ? TrustHold::Checked : TrustHold::Unchecked;
      case NewKey::Failed:
        break;
    }
    if (ck.startLost || earlier) return TrustHold::Unchecked;
    chk.refuse_failed(d, false);
    return TrustHold::Refused;
  }
  DownKey& key = t->keys[k];
  if (down_ahead_of(key, d.position) > key_reach(t, k)) {
    chk.refuse("keystream already deciphered, or too far ahead", d.keyId, d.position, Why::Stream);
    return TrustHold::Refused;
  }
  Wiped<Arc4State> at;
  if (!down_seek(net, key, d.position, t->seek, now, at)) return unpaid(net, d);
  // After a held datagram that ended where this one begins, its first
  // number is known exactly; otherwise (or when it does not follow on from
  // that one, which may not have been the sender's) any first number.
  bool ok = false;
  for (int tries = 0, j = 0; j < int(std::size(t->heldEnds)) && tries < 2 && !ok; ++j) {
    const KivNetTrust::HeldEnd& h = t->heldEnds[(t->heldEndNext + int(std::size(t->heldEnds)) - 1 - j) %
                                                int(std::size(t->heldEnds))];
    if (!h.set || uint16_t(h.seq + 1) != d.h.sequence || h.keyId != d.keyId || h.master != key.master ||
        h.endPos != d.position)
      continue;
    ++tries;
    NumberExpect exact = e;
    exact.exact = true;
    exact.last = h.last;
    exact.epoch = h.epoch;
    ok = check(*c, d.h, d.cipher, d.length, at, nullptr, 0, exact, ck);
  }
  if (!ok) ok = check(*c, d.h, d.cipher, d.length, at, nullptr, 0, any_number(e), ck);
  // Where it ends is where the sender's next datagram starts: checking
  // that one costs no walk.
  if (ok) remember(key, ck.after);
  if (ok && ck.w.exact && !ck.w.heldAll && ck.w.heldFrom < 0) {
    KivNetTrust::HeldEnd& h = t->heldEnds[t->heldEndNext];
    t->heldEndNext = (t->heldEndNext + 1) % int(std::size(t->heldEnds));
    h.set = true;
    h.seq = d.h.sequence;
    h.keyId = d.keyId;
    h.master = key.master;
    h.endPos = d.position + uint32_t(d.length);
    h.last = ck.w.last;
    h.epoch = ck.w.epoch;
  }
  if (ok) return ck.bits >= kHoldBits ? TrustHold::Checked : TrustHold::Unchecked;
  if (ck.startLost) return TrustHold::Unchecked;
  chk.refuse_failed(d, false);
  return TrustHold::Refused;
}

bool trust_forgeries_seen(const KivNetConn* conn) {
  const KivNetTrust* t = conn ? conn->trust : nullptr;
  return t && t->forged.recent(kivNetTicks());
}


}  // namespace zel
