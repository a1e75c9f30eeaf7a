// The trust unit's checks: a datagram parsed and checked against what is
// expected of it, the windows its first command number may lie in, and the
// refusal of one that does not check (session/trust.h).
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

// A new sender whose first command number lies beyond the window a new
// sender starts in (one that was sending for long before its datagrams
// could be checked: its first ones were lost, or a renewal of the master
// key came first). Such a number is charged what the window would have
// credited, so that either way a datagram of random bytes reaches a sum
// of bits no more often than the sum says.
NumberExpect new_sender_anywhere() {
  NumberExpect e = new_sender_expect();
  e.span = kCmdSeqMask;
  e.windowBits = -window_bits(uint64_t(kNewSenderSpan) + 1);
  return e;
}

}  // namespace

int ceil_log2(uint32_t v) {
  int n = 0;
  while ((uint64_t(1) << n) < v) ++n;
  return n;
}

// Rule 2: the evidence a run needs.
int run_needs(int threshold, int failures) {
  return threshold + 1 + (failures > 0 ? 2 * ceil_log2(uint32_t(failures) + 1) : 0);
}

uint64_t digest_of(const uint8_t* data, int length) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int k = 0; k < length; ++k) h = (h ^ data[k]) * 0x100000001B3ull;
  return h;
}

Datagram parse(const uint8_t* data, int length) {
  Datagram d;
  kivNetHeaderGet(&d.h, data);
  d.position = zel::load_be32(data + KIV_NET_HEADER_SIZE);
  d.keyId = zel::load_be32(data + KIV_NET_HEADER_SIZE + 4);
  d.raw = data;
  d.rawLength = length;
  d.cipher = data + KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE;
  d.length = length - KIV_NET_HEADER_SIZE - KIV_NET_EXTENSION_SIZE;
  return d;
}

// Rule 7: a refused datagram changes nothing but the counts.
bool Check::refuse(const char* why, uint32_t keyId, uint32_t position, Why kind) const {
  __atomic_add_fetch(&net->cipherDrops, 1, __ATOMIC_RELEASE);
  if (kind == Why::Stream) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Datagram dropped (key id %u, position %u): %s", unsigned(keyId),
           unsigned(position), why);
    return false;
  }
  const uint32_t now = kivNetTicks();
  if (sender) {
    sender->seen = true;
    sender->tick = now;
  }
  if (c && now - c->logTick < kRefusalLogTicks) {
    c->unlogged++;
    return false;
  }
  const uint32_t before = c ? c->unlogged : 0;
  if (c) {
    c->logTick = now;
    c->unlogged = 0;
  }
  kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING,
         "Dropping an enciphered datagram (key id %u, position %u): %s (%u more dropped before it)",
         unsigned(keyId), unsigned(position), why, unsigned(before));
  return false;
}

bool Check::refuse_failed(const Datagram& d, bool startLost) const {
  if (startLost) return refuse("the rest of a command whose start did not come", d.keyId, d.position, Why::Stream);
  return refuse("does not decipher into commands that follow on", d.keyId, d.position);
}

bool plausible(const uint8_t* data, int length) {
  if (length <= KIV_NET_HEADER_SIZE + KIV_NET_EXTENSION_SIZE || length > KIV_NET_DATAGRAM_MAX) return false;
  const uint16_t flags = load_be16(data + 14);
  const uint16_t need = KIV_FLAG_EXTENSION | KIV_FLAG_ENCIPHERED;
  return (flags & KIV_FLAG_VALID_MASK) == KIV_FLAG_VALID && (flags & need) == need &&
         load_be32(data + KIV_NET_HEADER_SIZE + 4) != 0;
}

// Deciphers the payload with a copy of state (at the payload's position),
// expands it and walks its commands. False when it does not frame (out
// says whether it was the rest of a command with nothing held to join).
bool check(KivNetTrustCircuit& c, const KivNetHeader& h, const uint8_t* cipher, int n, const Arc4State& state,
           const uint8_t* held, int heldLength, const NumberExpect& expect, Checked& out) {
  std::memcpy(c.cipher, cipher, size_t(n));
  out.after = state;
  arc4(c.cipher, n, &out.after);
  const uint8_t* literal = nullptr;
  int lzBits = 0;
  if (h.flags & KIV_FLAG_COMPRESSED) {
    const int r = lz_decode_marked(c.cipher, n, c.plain, KIV_NET_DECOMP_MAX, c.literal);
    if (r < 0) return false;
    out.plain = c.plain;
    out.length = r;
    out.compressed = true;
    literal = c.literal;
    if (r > 0) lzBits = kLzFrameBits;
  } else {
    out.plain = c.cipher;
    out.length = n;
  }
  const int cont = out.length == 0 ? kContinuesAll : h.contLength;
  if (cont == kContinuesAll && heldLength <= 0) {
    out.startLost = true;
    return false;
  }
  out.w = walk_evidence(out.plain, out.length, cont, literal, held, heldLength, expect);
  if (!out.w.consistent) return false;
  out.bits = out.w.bits + lzBits;
  return true;
}

// The expectation after a datagram walked as w against e.
NumberExpect expect_after(const NumberExpect& e, const EvidenceWalk& w) {
  NumberExpect n = e;
  n.last = w.last;
  n.epoch = w.epoch;
  n.exact = w.exact;
  n.heldUnnumbered = w.heldUnnumbered;
  n.heldReplay = w.heldReplay;
  return n;
}

// The held command after a datagram: what it continued, or what it began.
void hold_after(std::vector<uint8_t>& held, const Checked& ck) {
  if (ck.w.heldAll) {
    held.insert(held.end(), ck.plain, ck.plain + ck.length);
    return;
  }
  if (!held.empty()) secure_zero(held.data(), held.size());
  held.clear();
  if (ck.w.heldFrom >= 0) held.assign(ck.plain + ck.w.heldFrom, ck.plain + ck.length);
}

TrustTake take_of(const KivNetHeader& h, const Checked& ck, TakeBytes bytes) {
  TrustTake t;
  t.h = h;
  t.length = ck.length;
  t.compressed = ck.compressed;
  if (bytes == TakeBytes::Own) {
    t.own.assign(ck.plain, ck.plain + ck.length);
    t.payload = t.own.data();
  } else {
    t.payload = ck.plain;
  }
  return t;
}

NumberExpect gap_window(NumberExpect e, int ahead) {
  const uint64_t lost = ahead > 1 ? uint64_t(ahead - 1) : 1;
  uint64_t span = lost * kCommandsPerLost;
  if (span > kGapSpanMax) span = kGapSpanMax;
  e.exact = false;
  e.lo = e.last;
  e.span = uint32_t(span);
  e.windowBits = window_bits(span + 1);
  return e;
}

// Any first number, credited nothing: a datagram held back is checked
// against the numbering taken so far, though the datagrams held before it
// may carry the numbering on by more than any window (it is credited what
// its own further commands prove).
NumberExpect any_number(NumberExpect e) {
  e.exact = false;
  e.lo = e.last;
  e.span = kCmdSeqMask;
  e.windowBits = 0;
  return e;
}

// ahead: the datagrams since the last taken (what was lost before the new
// key's datagram may have carried the numbering further on).
NumberExpect new_key_window(NumberExpect e, int ahead) {
  uint64_t forward = ahead > 1 ? uint64_t(ahead - 1) * kCommandsPerLost : 0;
  if (forward > kGapSpanMax) forward = kGapSpanMax;
  if (forward < kNewKeyAhead) forward = kNewKeyAhead;
  e.exact = false;
  e.lo = (e.last - kNewKeyBehind) & kCmdSeqMask;
  e.span = uint32_t(kNewKeyBehind + forward);
  e.windowBits = window_bits(uint64_t(e.span) + 1);
  return e;
}

NumberExpect new_sender_expect() {
  NumberExpect e;
  e.last = 0;
  e.epoch = 1;
  e.exact = false;
  e.lo = 0;
  e.span = kNewSenderSpan;
  e.windowBits = window_bits(uint64_t(kNewSenderSpan) + 1);
  return e;
}

// A new sender's datagram (at, its keystream there) checked: its first
// number in the window a new sender starts in, or else anywhere. e: the
// expectation it was checked against.
bool check_new_sender(KivNetTrustCircuit& c, const Datagram& d, const Arc4State& at, NumberExpect& e,
                      Checked& ck) {
  e = new_sender_expect();
  if (check(c, d.h, d.cipher, d.length, at, nullptr, 0, e, ck)) return true;
  if (ck.startLost || !ck.w.windowMissed) return false;
  e = new_sender_anywhere();
  return check(c, d.h, d.cipher, d.length, at, nullptr, 0, e, ck);
}

}  // namespace zel::trust_impl

namespace zel {

using namespace trust_impl;

bool trust_plausible(const uint8_t* data, int length) { return data && plausible(data, length); }


}  // namespace zel
