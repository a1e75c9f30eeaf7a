// The trust unit's state and the helpers its files share (session/trust.h
// states the model; this header is internal to session/trust*.cpp).
//
// Files of the unit:
//   trust.cpp             the records' and the circuit's state: made, freed,
//                         counted; what a record may be served
//   trust_check.cpp       a datagram's parse, its check against an
//                         expectation, the windows, and the refusal
//   trust_runs.cpp        runs: growing, following on, releasing
//   trust_keys.cpp        proven keys and new keys: finding, making,
//                         proving, seeking; the walk while quiet
//   trust_candidates.cpp  senders not yet proven
//   trust_records.cpp     proven records' datagrams: taken, held for
//                         reordering, reported while waiting
//
// Who owns what: every structure here belongs to the render thread (or the
// caller standing in for it), which alone reads and changes it; a record's
// KivNetTrust lives as long as its connection (freed with it, once no render
// thread runs), the circuit's KivNetTrustCircuit as long as the network
// record. Who changes which part:
//   KivNetTrust::keys, provenCount, provenOrder, lastProven, ready,
//     readyMaster        trust_keys.cpp (take_key, ready_after_renewal);
//                        the keys' walked stretches also downcipher.cpp
//   KivNetTrust::expect  take_key (what a datagram taken leaves); the held
//                        command's bytes are conn->contBuf, the render
//                        thread's
//   KivNetTrust::runs    trust_runs.cpp (begin_run, follow, release, expire)
//   KivNetTrust::reached check_new_key (note_reached, new_key_seek)
//   KivNetTrust::want, Candidate::want   the seeks of keys not yet proven
//                        (seek_from) and the walks on from them (trust_quiet)
//   KivNetTrust::heldEnds, heldEndNext   trust_hold
//   KivNetTrust::fromFirst               trust_stream and prove
//   KivNetTrust::forged, Candidate::forged   Check::refuse (the sender's mark)
//   KivNetTrustCircuit::candidates       trust_candidates.cpp
//   KivNetTrustCircuit scratch (cipher, plain, literal)  check; spare:
//                        take_placed
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/arc4.h"
#include "crypto/wipe.h"
#include "session/downcipher.h"
#include "session/evidence.h"
#include "session/net.h"
#include "session/packet.h"
#include "session/trust.h"

namespace zel::trust_impl {

constexpr int kContinuesAll = 0xFFFF;
constexpr int kProvenKeys = 4;
constexpr int kRecordRuns = 6;
constexpr int kCandidates = 8;
constexpr int kCandidateRuns = 2;
// States of keys not yet proven a record keeps (where its checked datagrams
// under such keys ended, and where walks toward them stopped): the start of
// each datagram held back for reordering (checked when held, and again
// from the same state when taken), and four more for the walk, a late
// datagram of the key before and another sender's claims.
constexpr int kReachedStates = KIV_NET_REORDER_SLOTS + 4;
// At most one log line for datagrams that do not decipher this often (1 s).
constexpr uint32_t kRefusalLogTicks = 100;
// A run holds the pieces of the longest command at the smallest datagrams
// the client accepts (8,192 bytes in pieces of under 500) and the commands
// around it.
constexpr size_t kRunLinks = 64;
constexpr size_t kRunBytes = 64 * 1024;
// Datagrams of a sender not yet proven held back until the ones before
// them have come, as the render thread's reordering holds a record's.
constexpr int kCandidateSlots = KIV_NET_REORDER_SLOTS;
// States a candidate keeps of the keys it walked (as a record keeps of the
// keys it has not yet proven: the start of each datagram it holds back, and
// four more).
constexpr int kCandidateStates = kCandidateSlots + 4;
// A run is given up when nothing that followed on from it for this long
// carried evidence.
constexpr uint32_t kRunLifeTicks = 300;  // 3 s
// A run that gained no evidence for this long gives its room to a new one
// when there is no other (datagrams of others that say they continue the
// sender's command carry none, and so would keep the room for a run's life).
constexpr uint32_t kRunRoomTicks = 100;  // 1 s
// A run that continues the stream exactly and still waits after this long
// has its command numbers reported lost, as the loss of a datagram would be.
constexpr uint32_t kReportTicks = 10;  // 100 ms
constexpr int kMaxDatagramAhead = 32767;
// The most keystream a datagram carries (what the client reads of one):
// a stretch of keystream lost ahead of a key's frontier was carried by at
// least its length over this many datagrams.
constexpr uint32_t kMaxDatagramKeystream =
    uint32_t(KIV_NET_DATAGRAM_MAX) - uint32_t(KIV_NET_HEADER_SIZE) - uint32_t(KIV_NET_EXTENSION_SIZE);
// What a datagram whose sequence number lies more than kMaxDatagramAhead
// from the last taken, but whose keystream lies ahead, counts as: the
// sequence numbering came round (at least half of it was lost).
constexpr int kWrappedAhead = kMaxDatagramAhead + 1;
// The most datagrams ahead a loss is counted as (the windows stop growing
// long before).
constexpr int kAheadMax = 1 << 30;
// A datagram numbered 1 that comes while a record's numbering, which began
// after it, is no more than the reorder places past 1, is the sender's
// first datagram arriving late, not the sender starting over.
constexpr int kLateFirstPlaces = KIV_NET_REORDER_SLOTS + 1;
// The numbering a new sender starts in, and the window around a record's
// numbering that a new key's first command may carry.
constexpr uint32_t kNewSenderSpan = 1u << 16;
constexpr uint32_t kNewKeyBehind = 4095;
constexpr uint32_t kNewKeyAhead = 1u << 16;
// Commands a lost datagram may have carried, for the window of a datagram
// that follows a gap.
constexpr uint32_t kCommandsPerLost = 2048;
constexpr uint32_t kGapSpanMax = 1u << 23;
static_assert(kScheduleCost == 100, "the schedule budgets count in hundredths of a schedule");

int ceil_log2(uint32_t v);
// The evidence a run needs before it is taken: one bit more than a datagram
// taken alone, and two bits more for every doubling of the datagrams that
// claimed its end but did not follow on. A forger who tries the next link
// of a run again and again so has, over all its tries, less chance than one
// try at a run that dies at the first failing link would give it.
int run_needs(int threshold, int failures);
// FNV-1a over a datagram: tells a copy of a datagram from another datagram
// that claims the same place.
uint64_t digest_of(const uint8_t* data, int length);

struct Datagram {
  KivNetHeader h{};
  uint32_t position = 0;
  uint32_t keyId = 0;
  const uint8_t* raw = nullptr;
  int rawLength = 0;
  const uint8_t* cipher = nullptr;
  int length = 0;
  mutable uint64_t digest = 0;
  mutable bool digested = false;
  uint64_t fingerprint() const {
    if (!digested) {
      digest = digest_of(raw, rawLength);
      digested = true;
    }
    return digest;
  }
};
Datagram parse(const uint8_t* data, int length);

// When a datagram from a sender's address and port was last refused as not
// deciphering into its stream.
struct ForgedMark {
  bool seen = false;
  uint32_t tick = 0;
  bool recent(uint32_t now) const { return seen && now - tick < kForgeriesRecentTicks; }
};

// The place a datagram of a run took, and which datagram took it.
struct Claim {
  uint16_t seq = 0;
  uint32_t position = 0;
  uint32_t keyId = 0;
  int length = 0;
  uint64_t digest = 0;
};

// What a state of a key not yet proven is told apart by in a StateCache:
// the key's id and the master key it came from.
struct KeyOf {
  uint32_t keyId = 0;
  uint64_t master = 0;
  bool operator==(const KeyOf&) const = default;
};
inline KeyOf key_of(const KeySchedule& ks) { return KeyOf{ks.keyId, ks.master}; }

// The farthest position of a key not yet proven that a seek did not reach
// at once: the walk goes on toward it with every pass of the render thread
// (trust_quiet).
struct SeekWant {
  bool set = false;
  KeyOf key{};
  uint32_t position = 0;
};

// A run of datagrams that take up one after another, kept deciphered until
// their evidence is enough.
struct Run {
  bool used = false;
  // What it proves: a key (or a sender) new to the record, or more of a key
  // the record proved.
  enum class Kind { Extends, Proves };
  // Where its first datagram came: after a gap; right after the last taken
  // (InOrder: the render thread's reordering counts from its end); and, of
  // those, at its proven key's frontier with its numbers known exactly
  // (Exact: its command numbers are the server's next, so they may be
  // reported lost while it waits). Exact implies InOrder; a run that proves
  // a key is never Exact.
  enum class Start { Gap, InOrder, Exact };
  Kind kind = Kind::Extends;
  Start start = Start::Gap;
  bool proves() const { return kind == Kind::Proves; }
  bool in_order() const { return start != Start::Gap; }
  bool reported = false;    // its command numbers were reported lost
  uint32_t keyId = 0;
  uint64_t master = 0;      // the master key its key came from
  uint16_t lastSeq = 0;
  uint32_t endPos = 0;
  Arc4State state{};        // the key's state at endPos
  unsigned char up[16] = {};  // Proves: the key's up key
  NumberExpect expect;      // what the next datagram must continue
  std::vector<uint8_t> held;  // the command held after the last datagram
  int bits = 0;
  int failures = 0;         // datagrams that claimed its end and did not follow on
  uint32_t born = 0;
  uint32_t gained = 0;      // when it last gained evidence: it lives kRunLifeTicks on from then
  size_t bytes = 0;
  std::vector<zel::TrustTake> links;
  std::vector<Claim> claims;

  void clear() {
    zel::secure_zero_obj(state);
    zel::secure_zero(up, sizeof up);
    if (!held.empty()) zel::secure_zero(held.data(), held.size());
    for (auto& l : links)
      if (!l.own.empty()) zel::secure_zero(l.own.data(), l.own.size());
    *this = Run{};
  }
  int needs() const { return run_needs(proves() ? zel::kProveBits : zel::kAcceptBits, failures); }
  bool claimed(const Datagram& d) const {
    for (const Claim& k : claims)
      if (k.seq == d.h.sequence && k.position == d.position && k.keyId == d.keyId && k.length == d.rawLength &&
          k.digest == d.fingerprint())
        return true;
    return false;
  }
};

// A datagram of a sender not yet proven, held back for reordering in one of
// its reorder places ("placed", so as not to be confused with the command
// held after a datagram, Run::held, or with where held datagrams ended,
// KivNetTrust::heldEnds).
struct Placed {
  bool used = false;
  bool checked = false;  // it checked on its own before it was held
  uint16_t seq = 0;
  uint32_t arrival = 0;
  std::vector<uint8_t> data;  // the datagram as it came
};

struct Candidate {
  bool used = false;
  sockaddr_storage peer{};
  uint32_t lastTick = 0;
  Bucket seek, schedules;
  Run runs[kCandidateRuns];
  Placed placed[kCandidateSlots];
  int placedCount = 0;
  // The states its last seeks reached under keys not yet proven, where a
  // walk stopped or a datagram that checked ended (a copy of a datagram,
  // another claim on its place, and the sender's next datagram cost no
  // walk; a walk toward a datagram far into a key goes on from where the
  // last one stopped).
  StateCache<kCandidateStates, KeyOf> seen;
  SeekWant want;
  ForgedMark forged;
  void clear() {
    for (Run& r : runs) r.clear();
    for (Placed& h : placed) h.used = false;
    placedCount = 0;
    seen.clear();
    want = SeekWant{};
    forged = ForgedMark{};
    used = false;
  }
  int best() const {
    int b = -1;
    for (const Run& r : runs)
      if (r.used && r.bits > b) b = r.bits;
    return b;
  }
};

// A keystream state (or any secret) that wipes itself when it goes out of
// scope, whichever way the scope is left. It stands for its value where a
// T& is wanted.
template <class T>
struct Wiped {
  T value{};
  Wiped() = default;
  ~Wiped() { secure_zero_obj(value); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  operator T&() { return value; }
  operator const T&() const { return value; }
};

// A datagram deciphered and walked.
struct Checked {
  zel::EvidenceWalk w;
  int bits = 0;
  bool startLost = false;  // the rest of a command whose start is not at hand
  Arc4State after{};
  uint8_t* plain = nullptr;
  int length = 0;
  bool compressed = false;
  ~Checked() { zel::secure_zero_obj(after); }
};

}  // namespace zel::trust_impl

// The model's part of a record.
struct KivNetTrust {
  zel::DownKey keys[zel::trust_impl::kProvenKeys];
  uint32_t provenCount = 0;  // keys proven so far (each key's order below)
  uint32_t provenOrder[zel::trust_impl::kProvenKeys] = {};
  zel::NumberExpect expect;  // after the last datagram taken (the held flags: conn->contBuf's)
  zel::Bucket seek, schedules;
  // Walking a key new to the record toward a datagram's position: as much
  // as the newest key's walk ahead (a new key whose first datagrams were
  // lost is caught up as a proven one is after a loss), kept apart from
  // seek, which pays the proven keys' seeks.
  zel::Bucket newKeySeek;
  zel::Bucket beyondSeek;  // the key in use, beyond the reach of its frontier
  // Where the walk toward a key not yet proven goes on (trust_quiet).
  zel::trust_impl::SeekWant want;
  zel::trust_impl::Run runs[zel::trust_impl::kRecordRuns];
  // Schedules made ready for the key ids a server is likely to take next:
  // the one after the last proven, and after a renewal of the master key
  // the last proven one again (under the new key). A server that takes one
  // of them finds it ready, whatever others spent of the record's budget
  // for schedules.
  uint32_t lastProven = 0;
  uint64_t readyMaster = 0;
  zel::KeySchedule ready[2];
  // States reached from the start of keys not yet proven (a copy of a new
  // key's datagram, or another claim on its place, costs no walk).
  zel::StateCache<zel::trust_impl::kReachedStates, zel::trust_impl::KeyOf> reached;
  // Whether the record's numbering began with datagram 1 (its proof, or
  // the sender starting over), and how many datagrams were taken since its
  // proof (rule 10).
  bool fromFirst = true;
  uint32_t takenSinceProof = 0;
  // Where datagrams held back for reordering ended (the numbering after
  // them, when they ended on a command's end): the one that follows such a
  // datagram is checked against it, its number exactly.
  struct HeldEnd {
    bool set = false;
    uint16_t seq = 0;
    uint32_t keyId = 0;
    uint64_t master = 0;
    uint32_t endPos = 0;
    uint32_t last = 0;
    uint32_t epoch = 0;
  } heldEnds[2 * KIV_NET_REORDER_SLOTS];
  int heldEndNext = 0;
  zel::trust_impl::ForgedMark forged;
  ~KivNetTrust() {
    for (zel::DownKey& k : keys) zel::down_key_clear(k);
    for (zel::trust_impl::Run& r : runs) r.clear();
    for (zel::KeySchedule& s : ready) zel::key_schedule_clear(s);
  }
};

// The model's part of a circuit: senders not yet proven, key schedules, and
// the render thread's scratch.
struct KivNetTrustCircuit {
  zel::trust_impl::Candidate candidates[zel::trust_impl::kCandidates];
  zel::KeySchedules schedules;
  zel::Bucket seek, scheduleBudget;
  uint32_t logTick = 0;
  uint32_t unlogged = 0;
  uint8_t cipher[KIV_NET_DATAGRAM_MAX];
  uint8_t plain[KIV_NET_DECOMP_MAX];
  uint8_t literal[KIV_NET_DECOMP_MAX];
  uint8_t spare[KIV_NET_DATAGRAM_MAX];  // a held datagram while it is processed
  ~KivNetTrustCircuit() {
    for (zel::trust_impl::Candidate& c : candidates) c.clear();
    zel::secure_zero(cipher, sizeof cipher);
    zel::secure_zero(plain, sizeof plain);
  }
};

namespace zel::trust_impl {

// ---- The state (trust.cpp)

// The circuit's and a record's part of the model, made on first use (null
// when there is no memory for it).
KivNetTrustCircuit* circuit_of(KivNet* net);
KivNetTrust* record_of(KivNetConn* conn);

// ---- Checks (trust_check.cpp)

enum class Why { Forged, Stream };
// A datagram being checked, and what its refusal touches: the network's
// counts, the circuit's log of refusals, and the mark of the sender it came
// from (sender: null for a datagram refused before its sender is known).
// Every function that may refuse a datagram is handed one.
struct Check {
  KivNet* net = nullptr;
  KivNetTrustCircuit* c = nullptr;
  ForgedMark* sender = nullptr;

  // Drops a datagram that was not taken. At most one log line a second
  // says how many went. What a server's own stream brings now and then (a
  // copy of a datagram, one that came too late, the rest of a command whose
  // start was lost: Why::Stream) is told apart from what does not decipher
  // into the stream at all (Why::Forged, which marks the sender). Returns
  // false.
  bool refuse(const char* why, uint32_t keyId, uint32_t position, Why kind = Why::Forged) const;
  // A datagram that did not check, refused: the rest of a command whose
  // start did not come (startLost: the server's own stream after a loss) or
  // one that does not decipher into commands that follow on. Returns false.
  bool refuse_failed(const Datagram& d, bool startLost) const;
  // d refused when it is a copy of a datagram that a run holds (rule 2: a
  // copy of a datagram a run holds is dropped): true when it was
  // (trust_runs.cpp).
  bool refused_copy(const Run* runs, int count, const Datagram& d) const;
};

bool plausible(const uint8_t* data, int length);
// Deciphers the payload with a copy of state (at the payload's position),
// expands it and walks its commands. False when it does not frame (out
// says whether it was the rest of a command with nothing held to join).
bool check(KivNetTrustCircuit& c, const KivNetHeader& h, const uint8_t* cipher, int n, const Arc4State& state,
           const uint8_t* held, int heldLength, const NumberExpect& expect, Checked& out);
// The expectation after a datagram walked as w against e.
NumberExpect expect_after(const NumberExpect& e, const EvidenceWalk& w);
// The held command after a datagram: what it continued, or what it began.
void hold_after(std::vector<uint8_t>& held, const Checked& ck);
// The datagram ck checked, to take. With Own its bytes are its own (a run
// keeps it); with Scratch, payload points into the circuit's scratch
// (cipher or plain, where check left them), valid only until the next check
// on the circuit: the render thread takes it before it hands another
// datagram to the unit.
enum class TakeBytes { Scratch, Own };
TrustTake take_of(const KivNetHeader& h, const Checked& ck, TakeBytes bytes);
NumberExpect gap_window(NumberExpect e, int ahead);
NumberExpect any_number(NumberExpect e);
NumberExpect new_key_window(NumberExpect e, int ahead);
NumberExpect new_sender_expect();
bool check_new_sender(KivNetTrustCircuit& c, const Datagram& d, const Arc4State& at, NumberExpect& e,
                      Checked& ck);

// ---- Runs (trust_runs.cpp)

void expire(Run* runs, int count, uint32_t now);
// Whether d is a copy of a datagram that a run holds.
bool held_copy(const Run* runs, int count, const Datagram& d);
bool any_run_ended_by(const Run* runs, int count, const Datagram& d);
enum class Follow { None, Refused, Waiting, Ready, Ambiguous };
Follow follow(KivNetTrustCircuit& c, Run* runs, int count, const Datagram& d, Run** ready);
// How a run begins: what its first datagram was checked against (expect,
// with held the command held before it), and what the run is.
struct RunStart {
  NumberExpect expect;
  Run::Kind kind = Run::Kind::Extends;
  Run::Start start = Run::Start::Gap;
  uint64_t master = 0;                // the master key its key came from
  const unsigned char* up = nullptr;  // Proves: the key's up key (16 bytes)
  const uint8_t* held = nullptr;
  int heldLength = 0;
};
// A run begins with the checked datagram d. Null when there is no room
// (nothing kept).
Run* begin_run(Run* runs, int count, const Datagram& d, const Checked& ck, const RunStart& s, uint32_t now);
// Every run of a record goes once a datagram was taken.
void drop_runs(KivNetTrust* t);
// Hands a run to the render thread to take, the key it was under becoming
// (or staying) a proven key of the record.
void release(KivNet* net, KivNetConn* conn, KivNetTrust* t, Run& r, TrustRelease& out, uint32_t now);
void report_waiting(KivNet* net, KivNetConn* conn, Run& r);

// ---- Keys (trust_keys.cpp)

int find_key(const KivNetTrust* t, uint32_t keyId, uint64_t master);
int find_earlier_key(const KivNetTrust* t, uint32_t keyId, uint64_t master);
uint32_t key_reach(const KivNetTrust* t, int k);
// How many datagrams past the last one taken (sequence number last) d
// lies, judged by its sequence number and, under the newest key proven
// (slot current; -1 for a key not proven), by its keystream position: 0
// when it is late or a copy of one taken. Rule 3.
int datagrams_ahead(const KivNetTrust* t, int current, const Datagram& d, uint16_t last);
// Whether position lies ahead of the newest key's frontier (slot k) beyond
// the reach of a seek from it: the stream went on past a second loss while
// nothing was taken after the first. Such a datagram is checked as the
// start of a key new to the record, from the farthest state walked ahead
// (proven afresh, with kProveBits). Rule 3.
bool beyond_reach(const KivNetTrust* t, int k, uint32_t position);
// The key of slot k as a schedule that starts where the farthest walk ahead
// of its frontier stopped (wipe it when done).
void beyond_schedule(const KivNetTrust* t, int k, KeySchedule& out);
void ready_after_renewal(KivNetTrust* t, uint64_t master);
const KeySchedule* ready_schedule(const KivNetTrust* t, uint32_t keyId, uint64_t master);
void note_reached(KivNetTrust* t, const KeySchedule& ks, const Arc4State& state);
// Whether position of key (not yet proven) lies within the reach of a seek:
// from the key's start, or from a state reached in it (the walk toward
// where its stream was taken up may end after the stream went on).
template <int N>
bool reached_within(const zel::StateCache<N, KeyOf>& states, const KeyOf& key, uint32_t position) {
  if (position <= zel::kSeekReach) return true;
  for (const auto& r : states.entries)
    if (r.set && r.key == key && position - zel::down_position(r.state) <= zel::kSeekReach) return true;
  return false;
}
bool new_key_seek(KivNet* net, KivNetTrust* t, const KeySchedule& ks, uint32_t position, uint32_t now,
                  Arc4State& out);
void take_key(KivNet* net, KivNetConn* conn, KivNetTrust* t, uint32_t keyId, uint64_t master, const Arc4State& state,
              const unsigned char up[16], const NumberExpect& expect, uint32_t now);
bool candidate_seek(KivNet* net, KivNetTrustCircuit* c, Candidate* cand, const KeySchedule& ks, uint32_t position,
                    uint32_t now, Arc4State& out);
void candidate_note(Candidate* cand, const KeySchedule& ks, const Arc4State& state);
// A datagram under a key id new to the record (under master), checked as
// the key's first would be: against expect, after the command held before
// it (held, heldLength; none for a sender starting over or a datagram held
// back).
struct NewKeyArgs {
  const Datagram& d;
  uint64_t master;
  NumberExpect expect;
  const uint8_t* held = nullptr;
  int heldLength = 0;
  // The key in use as beyond_schedule makes it, for a datagram beyond the
  // reach of its frontier (null: the id's own schedule, from its start).
  const KeySchedule* beyond = nullptr;
};
// What the check found: too far into the key to be its first datagram, no
// schedule for it (no master key, or over the budget), a seek the budget
// cannot pay now, a datagram that does not check (ck says whether it was
// the rest of a command), or one that checks (ck; ks its key's schedule,
// and the state where it ends is kept among those reached). Used by
// trust_stream (rules 1 and 3) and trust_hold (rule 8).
enum class NewKey { TooFar, NoSchedule, Unpaid, Failed, Checked };
NewKey check_new_key(KivNet* net, KivNetTrustCircuit* c, KivNetTrust* t, const NewKeyArgs& a, uint32_t now,
                     Checked& ck, const KeySchedule*& ks);

// ---- Candidates (trust_candidates.cpp)

// A datagram ahead of its turn that cannot be checked within the budgets
// now is held as one that could not be checked.
TrustHold unpaid(KivNet*, const Datagram&);
// Candidates' held datagrams that are due at now (take is called with each
// record they prove).
void candidates_due(KivNet* net, const KivNetConn* keep, const std::function<void(KivNetConn*, TrustRelease&)>& take,
                    uint32_t now);

}  // namespace zel::trust_impl
