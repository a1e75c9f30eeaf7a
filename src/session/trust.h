// Whom the render circuit believes, and what it lets each sender do.
//
// The render circuit's datagrams carry no integrity check: anyone who can
// send to the client's render port can send anything, from another port of
// the server's host or with the server's own address and port, and a
// process on the server's host reads what the client sends to its ports.
// What tells the server apart on an enciphered circuit is only that its
// payloads decipher, under keys made from the session's master key, into
// commands whose numbers follow on: a sender without the key sends
// ciphertext that deciphers into random bytes, which pass each check with a
// known, small probability (session/evidence.h counts the bits). The model
// is the numbered rules below; the function that implements each rule
// cites its number (session/trust_state.h lists the unit's files). After
// them: what the rules assume a server sends, and what a sender without the
// key can achieve and cost.
//
// RULE 1, PROVEN. A sender is proven once a run of its datagrams, each taking up
// where the one before ended (the next datagram sequence number, the
// keystream position where the last payload ended) and each deciphering
// into commands that frame as the render thread takes them, carries enough
// evidence: kProveBits for a datagram alone, and for a run the evidence
// rule 2 asks: the first command's number in the window a new sender
// starts in (1 up), every further number following on, N_FLUSH's epoch, LZ
// framing. A sender of the server's address or a "callme" peer that is not
// yet proven has no record (a "callme" peer's record exists but stays
// unproven): its datagrams are kept in a bounded table of candidates (8
// senders, each with two runs and its own budgets for keystream walking and
// key schedules beneath a budget shared by all candidates) until a run
// proves it; then its record is made, its key becomes the record's key, and
// the run's datagrams are taken in order. A candidate's datagrams are put in
// order as a record's are: one that neither starts its stream (datagram 1,
// or keystream position 0) nor takes up where one of its runs ended is held
// back (8 places) until the datagrams before it have come or 90 ms have
// passed, so the first datagrams of a sender may come in any order; the
// ones still held when it is proven go to its record's reorder slots.
// Whatever is held back (a candidate's or a record's) must check on its own
// first, as far as it can be checked (rule 8). A key id new to a
// proven record is proven the same way (its first command's number within
// a window around the record's numbering) before the record deciphers,
// sends or runs anything under it; until then the record goes on with the
// keys it proved. Whatever id the server takes after a renewal (the next,
// the same, an earlier or a fresh one), its key may be proven from as far
// into it as a seek reaches (its first datagrams may have been lost): the
// walk toward a datagram's position is paid from a budget of the record's
// own for new keys (as large as the newest key's walk ahead, so that a new
// key's catch-up is not kept waiting by the proven keys' seeks), at most
// 1 Mi steps a datagram, and where it stopped is kept: the walk goes on
// toward the farthest position a seek did not reach with every pass of the
// render thread (trust_quiet; pass after pass while no datagram waits),
// and the next datagram goes on from it. A run dies 3 s after it last
// gained evidence.
//
// RULE 2, RUNS. A run needs one bit more evidence than a datagram taken alone, and
// two bits more for every doubling of the datagrams that claimed its end
// (its next sequence number and keystream position) but did not follow on:
// a forger who tries the next link of a run again and again has, over all
// its tries, less chance than one try would give it, and a datagram that
// does not follow on leaves the run as it was for the one that does. Two
// different runs that one datagram follows on from are two accounts of one
// stretch of the stream, one of them with a datagram that is not the
// server's in it (the pieces in the middle of a command carry nothing that
// tells them apart): neither is taken, and the stretch counts as lost. A
// copy of a datagram that a run holds is dropped. With no room for a new
// run, one with fewer bits than the datagram that begins it gives way, or
// else the one that gained no evidence for the longest, once that is a
// second: datagrams of others that say they continue a command the sender
// began carry none, and would otherwise keep its own out for a run's life.
//
// RULE 3, ACCEPTED. A datagram of a proven record under one of its proven keys is
// taken only when it is new and checks: its datagram sequence number ahead
// of the last taken (1 to 32,767 on; under the newest key, any number
// whose keystream lies ahead, see below), its keystream range ahead of all
// that key has deciphered (ranges are never deciphered twice), its commands
// framing and numbered in the window that the loss since the last taken
// datagram allows (exactly the next number when nothing was lost), and its
// evidence at least kAcceptBits. A datagram that checks but carries less
// evidence (a lone short command, a piece of a command that spans
// datagrams) waits, deciphered, in a run (up to 6 runs of 64 datagrams and
// 64 KiB: the longest command in pieces of the smallest datagrams) until
// the datagrams that follow on bring it what a run needs (a server closes
// every batch with an N_FLUSH, whose number and epoch alone carry 55 bits).
// A run that continues the stream exactly and still waits after 100 ms has
// its command numbers (the held command's and its own) reported lost, as a
// lost datagram's are, so that the server repairs them; it is still taken
// should the rest of its batch come within its life. A record keeps up to 4
// proven keys, each with its own state at the end of what it deciphered,
// so a late datagram of an earlier key still deciphers (within 64 KiB of
// where that key's stream ended: the sender went on to a newer key); a
// proven key is replaced only by a newer proven key. A datagram of the
// newest key that lies beyond the reach of a seek from its frontier (a
// second loss came while nothing was taken after the first) is checked as
// the start of a key new to the record would be, from the farthest state
// walked ahead of the frontier (its window, kProveBits, the record's
// budget for new keys), and once proven the key's frontier moves there.
// The key schedules of the ids a
// server is likely to take next (the one after the last proven, and after a
// renewal of the master key the last proven one again) are made ready at
// once, so a server that takes one of them is not kept waiting by others
// spending the record's budget for schedules.
// The 16-bit sequence number tells ahead from late only within half its
// numbering; the keystream position tells it under the newest key whatever
// was lost (datagrams_ahead): at or ahead of the key's frontier is new, so
// a datagram whose sequence number lies more than 32,767 on (or behind) is
// new when its keystream lies ahead by at least a byte for every datagram
// the numbering then counts as lost (else it is late), and a loss counts
// as the fewest datagrams the numbering can count (modulo 65,536) that can
// carry the keystream lost (4,072 bytes each at most). A key not proven whose datagram's
// sequence number lies more than 32,767 on is checked as its start is, its
// first number ahead of the record's numbering (a late datagram of a key
// the sender left lies behind it). Odds: the window a datagram is checked
// against (gap_window, new_key_window) is one any sender gets by naming a
// sequence number 4,097 or more on, which it may; what the position judges
// is only whether the datagram is new, never credited evidence. So a
// forger is taken no more cheaply than before, and a datagram that is not
// taken changes nothing a sequence number in range could not have changed
// (a seek within the reach, paid from the same budgets).
//
// RULE 4, MASTER KEYS. Everything made from a master key belongs to it: key
// schedules, proven keys and their states, and the up keystreams are kept
// under the master key (its digest) they were made from; a candidate's
// runs under an earlier master key are dropped at a renewal (a sender not
// proven by then is proven under the new key alone: they would only keep
// the room its new runs need). When the session renews the master key (keyInf) while the circuit
// runs, a key id names another key: a datagram under an id the record
// proved under the earlier master key is tried under that key first (a late
// datagram of the stream before the renewal, taken as any late datagram of
// an earlier key is) and, when it does not check there, as a key new to the
// record under the new master key, proven as any new key is, whatever id
// the server takes (the next, the same, an earlier one, a fresh one).
//
// RULE 5, TRUSTED. On an enciphered circuit the server's record is the first sender
// of the server's address that is proven after connRsp named the render
// port; "callme" peers are trusted as named once proven. Trust is given at
// that moment and never again: no datagram moves it or adds to it later. On
// a clear circuit (the README's limit) the server's record is the first port
// of its address heard after connRsp, and "callme" peers as named.
//
// RULE 6, WHAT EACH MAY DO. A trusted record may be the keyboard connection, be
// granted the microphone, receive broadcasts (input state, device
// descriptions), get a command cache, and send the commands that reshape
// the session: N_SET_DISPLAY, N_REQ_AUDIO, N_KBD_ACK, N_REQ_PERF. A proven
// record that is not trusted (another port of the server's address) may
// draw, play its sound and stream media, is sent its status and loss
// reports, takes part in the bandwidth shares, and counts towards the bound
// of unnamed records (it can be evicted). An unproven sender, or a proven
// record's unproven key id, is sent nothing (no status, loss report,
// capability list, microphone reply or broadcast), takes no part in the
// shares, holds no checkpoints, and none of its commands run.
//
// RULE 7, REFUSED. A datagram that does not check is dropped (logged, counted in
// KivNet::cipherDrops) and changes nothing: no keystream state, no held
// command, no loss record, no sequence number, no header, no share, no
// key, no run but the failures it counts for the run whose end it claimed.
// What it may have cost is paid from its sender's budgets (the server's
// catch-up never pays for what other senders spend), and what it may leave
// is work the real stream can use: the stretch walked ahead of a proven key
// (session/downcipher.h: kept whole, so every walk towards a position moves
// the catch-up after a loss on) and a key schedule made for its key id. What
// a server's own stream brings now and then (a copy of a datagram, one that
// came late, the rest of a command whose start was lost) is logged as such,
// not as a datagram that does not decipher.
//
// RULE 8, HOLDING. A datagram ahead of its turn is held back for reordering only
// when it deciphers on its own into commands that follow on, within the
// window the loss before it allows (a record's), a new key's window, or
// the window a new sender starts in (a candidate's), or when it cannot be
// checked alone (the rest of a command whose start is not at hand, a key
// proven under an earlier master key, a check the budgets cannot pay now,
// or a walk toward its position that has not yet got there); one
// that does not decipher into the stream is dropped, and so is one beyond
// the reach of every state walked in a key not proven (a candidate's and a
// record's alike; one under an id the record proved under an earlier
// master key is held, as a late one of that key may lie anywhere in it).
// A seek the budgets cannot pay is the sender's own stream outrunning the
// walk, not a forgery: a datagram taken then is dropped without marking
// its sender (rule 7), a candidate's and a record's alike. The datagrams a
// candidate holds go to its record's places as they were judged: one that
// could not be checked gives way there as here. So datagrams that are
// not the sender's (copies of its headers with other payloads among them)
// do not fill the places and push the sender's own out of turn. While such
// datagrams keep coming from the sender's address and port (within the
// last second) and the places are full, one held that could not be
// checked and is farther from its turn than the one that came gives way
// to it (or the one that came goes, when it could not be checked either),
// instead of a datagram being pushed out of its turn as the reordering
// otherwise does (which ends the wait for a datagram that was lost). The
// rule is written once (trust_give_way) and applied in two places: for a
// candidate (hold in trust_candidates.cpp) while none of its held
// datagrams is due, for a record (the render thread's RenderThread::choose)
// while none has waited past kReorderTicks. The unchecked one farthest past
// the one that came gives way; with none, the one that came goes if it
// could not be checked, for a record only when an unchecked one is held.
// Of two held for one place, a record's earlier arrival goes first; a
// candidate's held datagrams go in sequence from the oldest. The
// states a key's seeks reached, and where its checked datagrams end (where
// the sender's next ones start), are kept, for proven keys and for keys
// not yet proven: a copy, another claim on the same place, and the next
// datagram of the sender's own stream cost no walk.
//
// RULE 9, UP DIRECTION. Whatever a record sends is enciphered under the
// newest key it proved, at the position of that key's one up keystream
// (session/upkeys.h), which never goes back.
//
// RULE 10, A LATE FIRST DATAGRAM. A datagram numbered 1 is its sender
// starting over under a new key, except while the record was proven from a
// later datagram and fewer datagrams were taken from it since than the
// reorder places past 1 (9; datagrams that arrived, not sequence numbers: a
// loss between them does not count): then it is the sender's first
// datagram arriving late, and is dropped as a late one (its commands were
// reported lost when the later one was taken, and the server repairs them).
// A sender that does start over then loses its first datagrams under the
// new key, up to the sequence number it had reached.
//
// WHAT A SERVER MUST SEND. The rules assume of the server's datagrams only
// what the protocol defines: every batch of commands ends with an N_FLUSH
// that carries the batch's last command number and its epoch; command
// numbers follow on (1 up, a new epoch after 0xFFFFFF); a new sender's first
// command number is at most 65,536 (a sender whose numbering stands farther
// on, one that was sending before its datagrams could be checked, is proven
// from a datagram or two more); a key's keystream starts at position 0, and
// the first command under a key new to the sender lies at most 4,095
// numbers behind and 65,536 ahead of its numbering so far. A datagram whose
// sequence number or keystream lies behind what was taken is dropped, and so
// is one whose command numbers do not follow on (also with the header flag
// that turns the loss check off). After a renewal of the keys, datagrams
// under a key id not yet proven when the renewal came, arriving after it,
// are dropped and their commands reported lost (the server repairs them).
// No keystream position of a master key and key id is used twice upstream,
// across senders and renewals.
//
// ODDS AND COSTS. A blind forger (one without the key) sending 100,000
// datagrams a second needs about 2^56 datagrams (over 10,000 years) to be
// taken for a new sender or key (kProveBits), and about 2^40 (over 100
// days) to have one random command of its own run on the server's stream
// (kAcceptBits). What it can do is cost work within bounded budgets:
// flooding the server's own address and port slows the catch-up after a
// loss and the start of a new key while it lasts (whatever it made the
// client walk of the keystream is kept, so the display shows again as soon
// as the flood stops, save in the case below; a flood aimed far beyond
// where the server is spends the budget for walking ahead, and a datagram
// of the server's that comes after a loss of megabytes in the seconds after
// it may still be dropped and reported lost, the server repairing it), and
// flooding from other ports slows the proof of a new sender. While
// datagrams that do not decipher come from the server's own address and
// port (and for a second after), a datagram of the server's that cannot be
// checked as it arrives (too short to prove itself alone, a piece of a long
// command, or one whose keystream lies further ahead than can be walked at
// once) and arrives behind a loss, when the places kept for reordering are
// full and some of them hold datagrams that could not be checked either, is
// dropped and its commands are reported lost (the server repairs them). The
// pieces in the middle of a command too long for one datagram carry
// nothing that tells the server's from another: a forger that knows where
// such a piece goes (its sequence number, keystream position and length)
// and sends one there can have the command counted as lost (the server
// repairs it) or, when the network lost the server's own piece, drawn with
// random bytes in its place. The microphone's sound travels in clear even
// on an enciphered session (its datagrams carry no cipher), and so does the
// header of every datagram. On a clear circuit (no encryption) nothing
// protects the session from other processes on the server's host: a process
// there that sends to the render port before the server after connRsp
// receives the keys and the microphone (rule 5), and any port of the
// server's address can draw at any time, have its sound mixed into what is
// played and send media streams.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "session/net.h"

namespace zel {

constexpr int kProveBits = 56;
constexpr int kAcceptBits = 40;
constexpr int kHoldBits = 24;

// The longest a datagram held back for reordering waits for the ones
// before it (90 ms), a record's (the render thread's reorder slots) and a
// candidate's alike: longer than datagrams sent together arrive apart, and
// short enough that a loss is reported soon.
constexpr uint32_t kReorderTicks = 9;
// The longest a record's held datagram waits for the walk along its key's
// keystream to reach it after a loss of megabytes (1 s): taken before, it
// could not be checked (trust_walking, trust_awaits_walk).
constexpr uint32_t kWalkWaitTicks = 100;
// How long datagrams from a sender's address and port that did not decipher
// into its stream count as coming (1 s): while they do, held datagrams that
// could not be checked give way (trust_forgeries_seen, HOLDING).
constexpr uint32_t kForgeriesRecentTicks = 100;

// Budgets (per 10 ms tick). Keystream steps: a proven record 16 Mi at most
// and 8 Mi a second for seeks within what was walked ahead; for walking
// ahead (session/downcipher.h), each of its (at most 4) keys 32 Mi at most
// (the reach of a seek), the newest 16 Mi a second (a catch-up from the
// largest loss within a second of the last), the earlier ones 2 Mi; a
// record's walk on beyond the reach of the key in use, and its walks
// toward keys it has not yet proven, each as much as its newest key's (32
// Mi at most, 16 Mi a second); a candidate 32 Mi at most and 16 Mi a
// second, all candidates together 32 Mi at most and 32 Mi a second. So a
// key's or a sender's first 32 MiB lost while the server goes on at 100
// Mbit/s (12.5 MB a second) are caught up within a second: 32 Mi at once
// and 16 Mi in the second after, against 32 MiB and 12 MiB. A seek walks
// at most 1 Mi steps a datagram; a walk that goes on toward where a seek
// did not reach, at most 1 Mi a pass of the render thread (trust_quiet),
// and pass after pass while no datagram waits (at most 64 in a row).
// What a flood can make the render thread walk: a sender without the key
// reaches only the server's record (its address and port) and the
// candidates, so at most 62 Mi steps a second for the record (8 + 16 + 3 x
// 2 + 16 + 16) and 32 Mi a second for all candidates, 94 Mi a second in
// all, after what the full budgets hold at once (144 Mi: an earlier key
// walks no more than 64 KiB ahead of its frontier). One core walks some
// 300 Mi steps a second natively (arc4_forward, -O2, on this project's
// 8-core x86 build machine): a sustained flood costs at most about a
// third of one core (a full set of budgets spent at once, about 0.5 s of
// it), whatever its rate. Key schedules (kScheduleCost units
// each, session/downcipher.h; one costs about 6 us): a record or a
// candidate 64 at most and 1,000 a second, all candidates together 2,000 a
// second.
constexpr uint32_t kRecordSeekCap = 16u << 20, kRecordSeekRefill = (8u << 20) / 100;
constexpr uint32_t kKeyAheadCap = 32u << 20, kNewestAheadRefill = (16u << 20) / 100,
                   kEarlierAheadRefill = (2u << 20) / 100;
constexpr uint32_t kNewKeySeekCap = kKeyAheadCap, kNewKeySeekRefill = kNewestAheadRefill;
// The most keystream steps a proven record's budgets pay over ticks, with
// keys keys proven during them (each starts with a full budget), the walk
// on beyond the reach of the key in use (a budget the size of a key's) and
// the walks toward keys not yet proven.
constexpr uint64_t record_seek_bound(uint64_t ticks, uint64_t keys) {
  return uint64_t(kRecordSeekCap) + ticks * kRecordSeekRefill +
         (keys + 1) * (kKeyAheadCap + ticks * kNewestAheadRefill) + kNewKeySeekCap + ticks * kNewKeySeekRefill;
}
constexpr uint32_t kCandidateSeekCap = 32u << 20, kCandidateSeekRefill = (16u << 20) / 100;
constexpr uint32_t kStrangerSeekCap = 32u << 20, kStrangerSeekRefill = (32u << 20) / 100;
constexpr uint32_t kRecordScheduleCap = 64 * 100, kRecordScheduleRefill = 1000;
constexpr uint32_t kCandidateScheduleCap = 64 * 100, kCandidateScheduleRefill = 1000;
constexpr uint32_t kStrangerScheduleCap = 256 * 100, kStrangerScheduleRefill = 2000;

// A datagram to take, in order: its header, and its commands deciphered and
// expanded (the bytes may be changed in place by the parser).
struct TrustTake {
  KivNetHeader h{};
  uint8_t* payload = nullptr;
  int length = 0;
  bool compressed = false;
  std::vector<uint8_t> own;  // the bytes, when the datagram waited in a run
};

// What a checked datagram lets the render thread take: nothing, or a run of
// datagrams (the one just checked last).
struct TrustRelease {
  std::vector<TrustTake> takes;
};

// A datagram from a sender with no proven record, on an enciphered circuit,
// that reached the socket at tick arrival (held datagrams' ages are counted
// in arrivals). Returns the sender's record once proven (made now, or the
// "callme" record that waited), with the datagrams to take in out (and its
// datagrams still held back in its reorder slots); null otherwise (the
// datagram was kept in a run or held back, or dropped). keep: a record the
// render thread holds, which no eviction may take.
KivNetConn* trust_candidate(KivNet* net, const sockaddr_storage* from, uint8_t* data, int length, uint32_t arrival,
                            TrustRelease& out, const KivNetConn* keep);
// An enciphered datagram of a proven record (or of any record on a circuit
// that does not encipher downstream). True when out holds datagrams to
// take; false when it was kept in a run or dropped.
bool trust_stream(KivNet* net, KivNetConn* conn, uint8_t* data, int length, TrustRelease& out);
// What waits that is due without a datagram arriving: held datagrams of
// senders not yet proven whose reorder time is up (take is called with each
// record they prove and the datagrams to take), and runs that continue a
// record's stream exactly and have waited long enough to have their command
// numbers reported lost (reported here). The render thread calls it at the
// end of every pass.
void trust_due(KivNet* net, const KivNetConn* keep, const std::function<void(KivNetConn*, TrustRelease&)>& take);
// Every pass of the render thread: the walk along each proven key's
// keystream, a key not yet proven of each record and each candidate's,
// toward the farthest position a seek did not reach goes on, as far as its
// budget pays in one go (at most 1 Mi steps, kWalkOnMax): the catch-up after a loss of
// megabytes goes on while the sender is quiet, and with more than a seek's
// 1 Mi steps while its datagrams come. The render thread calls it before
// the end of each pass (in a pass after a while in which no datagram came,
// before the datagrams held are taken, and then again while no datagram
// waits and the walk moves on, so a catch-up goes on as far as its budget
// pays while the sender is silent).
void trust_quiet(KivNet* net);
// Whether a walk trust_quiet goes on with is under way for conn's record.
bool trust_walking(const KivNetConn* conn);
// Whether a datagram of conn held for reordering lies where that walk has
// still to reach under a key the record proved: taken before, it could not
// be checked.
bool trust_awaits_walk(const KivNetConn* conn, const uint8_t* data, int length);
// Whether a datagram of conn ahead of its turn may be held back for
// reordering (rule 8): Checked when it deciphers on its own into
// commands that follow on with kHoldBits of evidence; Unchecked when it
// checks with less, or cannot be checked alone; Refused (dropped, counted)
// when it does not decipher into the stream at all. Nothing the record
// takes by changes (its numbering, keys' frontiers, runs, the held
// command); what changes is what makes the sender's next datagrams cheaper
// to check: what a seek walked ahead and the states a key's seeks reached
// (DownKey's walked stretch and recent states), the states of keys not yet
// proven (KivNetTrust::reached), where checked held datagrams ended
// (KivNetTrust::heldEnds), and the mark of a refusal (trust_forgeries_seen).
enum class TrustHold { Refused, Unchecked, Checked };
TrustHold trust_hold(KivNet* net, KivNetConn* conn, const uint8_t* data, int length);
// Whether datagrams from conn's address and port that do not decipher into
// its stream came within the last second: while they do, held datagrams
// that could not be checked give way to those that did rather than push
// them out of turn.
bool trust_forgeries_seen(const KivNetConn* conn);
// Rule 8's give-way, written once for a candidate's places (hold in
// trust_candidates.cpp) and a record's (RenderThread::choose): every place
// is taken, forgeries came within the last second, and none of the held
// datagrams is due. Of the held ones that could not be checked, the one
// farthest past the fresh datagram in sequence makes room for it (the
// first found of equals); when none lies past it, the fresh one goes if it
// could not be checked either, for a record only when some held one could
// not be checked (else the stream alone fills the places, and the fresh
// one pushes the nearest out of turn as any datagram would).
struct TrustPlace {
  bool used = false;
  bool checked = false;
  int past = 0;  // sequence places past the fresh datagram (0 or less: not past it)
};
struct TrustGiveWay {
  int slot = -1;           // the held datagram that gives way, or -1
  bool dropFresh = false;  // with none, whether the fresh one goes
};
enum class TrustDropFresh { Unchecked, UncheckedAmongUnchecked };
TrustGiveWay trust_give_way(const TrustPlace* places, int count, bool freshChecked, TrustDropFresh when);
// Whether a datagram can be an enciphered one at all (flags, extension, a
// key id, a payload): what a datagram must be on an enciphered circuit.
bool trust_plausible(const uint8_t* data, int length);
// The datagram sequence number the render thread's reordering counts from:
// the last one taken, or the end of the run that continues it.
uint16_t trust_reorder_base(const KivNetConn* conn);

// Whether anything may be sent to the record at all.
bool trust_record_may_receive(const KivNetConn* conn);

// Frees what a record holds of the model (its keys and runs); the record's
// trustFree, called as the record is freed (session/net.h).
void trust_record_free(KivNetConn* conn);
// Forgets the candidates and key schedules of a circuit; the network
// record's trustCircuitFree.
void trust_circuit_free(KivNet* net);

// Counters for tests, read while no render thread runs: datagrams kept
// waiting in runs (candidates' and records'), the candidate senders, and
// their datagrams held back.
struct TrustCounts {
  int candidates = 0;
  int runs = 0;
  int waiting = 0;
  int held = 0;  // candidates' datagrams held back for reordering
};
TrustCounts trust_counts(KivNet* net);

}  // namespace zel
