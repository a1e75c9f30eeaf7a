/*
 * Creates on first use, counts and frees the state that receiving keeps per circuit and per
 * connection, and picks which held datagram makes room when the places are full. The two getters
 * hang their object on the KivNet or KivNetConn together with the function that frees it. Callers
 * must handle null, which means the allocation failed.
 */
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

KivNetTrustCircuit* circuit_of(KivNet* net) {
  if (!net->trustCircuit) {
    // Not value-initialised: its scratch and the datagrams it holds back are
    // written before they are read.
    auto* c = new (std::nothrow) KivNetTrustCircuit;
    // Nothing has been stored yet, so a later call tries the allocation again.
    if (!c) return nullptr;
    const uint32_t now = kivNetTicks();
    c->seek.init(kStrangerSeekCap, kStrangerSeekRefill, now);
    c->scheduleBudget.init(kStrangerScheduleCap, kStrangerScheduleRefill, now);
    net->trustCircuit = c;
    net->trustCircuitFree = trust_circuit_free;
  }
  return net->trustCircuit;
}

KivNetTrust* record_of(KivNetConn* conn) {
  if (!conn->trust) {
    auto* t = new (std::nothrow) KivNetTrust;
    if (!t) return nullptr;
    const uint32_t now = kivNetTicks();
    t->seek.init(kRecordSeekCap, kRecordSeekRefill, now);
    t->newKeySeek.init(kNewKeySeekCap, kNewKeySeekRefill, now);
    t->beyondSeek.init(kKeyAheadCap, kNewestAheadRefill, now);
    t->schedules.init(kRecordScheduleCap, kRecordScheduleRefill, now);
    // A new record's numbering: the window a new sender starts in.
    t->expect.exact = false;
    t->expect.lo = 0;
    t->expect.span = kNewSenderSpan;
    // A span reaches from lo to lo + span, hence one number more; widening first keeps the sum
    // from wrapping at 32 bits.
    t->expect.windowBits = window_bits(uint64_t(kNewSenderSpan) + 1);
    conn->trust = t;
    conn->trustFree = trust_record_free;
  }
  return conn->trust;
}

}  // namespace zel::trust_impl

namespace zel {

using namespace trust_impl;

// Rule 6.
bool trust_record_may_receive(const KivNetConn* conn) {
  if (!conn) return false;
  return !session_down_enciphered() || net_conn_keyed(conn);
}

void trust_record_free(KivNetConn* conn) {
  if (!conn || !conn->trust) return;
  delete conn->trust;
  // Clearing the pointer makes a second call harmless and lets record_of start a fresh record.
  conn->trust = nullptr;
}

void trust_circuit_free(KivNet* net) {
  if (!net || !net->trustCircuit) return;
  delete net->trustCircuit;
  net->trustCircuit = nullptr;
}

TrustCounts trust_counts(KivNet* net) {
  TrustCounts n;
  if (!net) return n;
  if (KivNetTrustCircuit* c = net->trustCircuit) {
    for (const Candidate& e : c->candidates) {
      if (!e.used) continue;
      n.candidates++;
      n.held += e.placedCount;
      for (const Run& r : e.runs)
        if (r.used) {
          n.runs++;
          n.waiting += int(r.links.size());
        }
    }
  }
  // The lock covers only the walk of the connection list; the candidates above were read without
  // it.
  KivLock lock(net->listLock);
  for (KivNetConn* conn = net->conns; conn; conn = conn->next) {
    if (!conn->trust) continue;
    for (const Run& r : conn->trust->runs)
      if (r.used) {
        n.runs++;
        n.waiting += int(r.links.size());
      }
  }
  return n;
}

// With unchecked places at past 2, 5 and 5, slot 1 gives way, since the strict comparison keeps
// the first of equals. With one unchecked place at past -1, slot stays -1 and an unchecked fresh
// datagram goes in either mode; were all held ones checked, it would go only under Unchecked.
TrustGiveWay trust_give_way(const TrustPlace* places, int count, bool freshChecked, TrustDropFresh when) {
  TrustGiveWay out;
  bool unchecked = false;
  for (int k = 0; k < count; ++k) {
    const TrustPlace& p = places[k];
    if (!p.used || p.checked) continue;
    // Set before past is tested, so an unchecked place that cannot give way still counts below.
    unchecked = true;
    if (p.past > 0 && (out.slot < 0 || p.past > places[out.slot].past)) out.slot = k;
  }
  if (out.slot < 0)
    out.dropFresh = !freshChecked && (when == TrustDropFresh::Unchecked || unchecked);
  return out;
}

}  // namespace zel
