/*
 * Turns keys into numbered records, keeps them queued until they are acknowledged, and has them
 * sent in input-state packets. A key press, release or processed key is stamped and appended by
 * kivInputQueueKey, then kivInputSendState is called; kivInputKeyAck later removes what has
 * arrived. keySeq is the number of the head record, so code that frees from the head must also set
 * keySeq. Acknowledgements supply the keyboard connection, and a key typed before the first one is
 * dropped.
 */
#include "display/input.h"

#include <cstdlib>
#include <cstring>

#include "base/event.h"
#include "base/log.h"
#include "base/wire.h"
#include "client/client.h"
#include "display/keyhook.h"
#include "session/net.h"
#include "session/packet.h"

namespace {

KivInput* input_of(KivCtx* client) { return client ? kivClientGetInput(client) : nullptr; }

// Writes the sequence bits of word 0 and byte 4, keeping the opcode and the
// time-stamp bits.
void put_sequence(uint8_t* rec, uint32_t seq) {
  uint32_t word = zel::load_be32(rec);
  // The number is 18 bits wide: its upper ten go here and its low eight in byte 4. For seq 0x12345
  // the word gets 0x123 and byte 4 gets 0x45.
  word = (word & 0xFFFFFC00u) | ((seq & 0x3FFFFu) >> 8);
  zel::store_be32(rec, word);
  rec[4] = uint8_t(seq & 0xFF);
}

// Frees the first n records of the queue; returns how many there were.
int drop_head(KivInput* input, int n) {
  int dropped = 0;
  // The caller holds the input mutex and adjusts keySeq itself. A count larger than the queue
  // simply empties it, and the return value tells how far to advance.
  while (input->keys && dropped < n) {
    KivList* node = input->keys;
    input->keys = node->next;
    std::free(node->data);
    std::free(node);
    ++dropped;
  }
  return dropped;
}

void reset_mouse_locked(KivInput* input) {
  std::memset(input->mouse, 0, sizeof input->mouse);
  // The stamp counts from the record's own zeroTime, not a connection's, so the mouse record can
  // be rebuilt while no keyboard connection is known.
  zel::store_be32(input->mouse, 0xC2000000u | kivTimeEvent(&input->zeroTime));
  input->mouse[5] = 0x40;
}

// Drops the queue (the key sequence advancing past it), resets the mouse and
// last key records and the modifier word and, when full, forgets the keyboard
// connection.
void reset_locked(KivInput* input, bool full) {
  if (full) input->kbConn = nullptr;
  input->modifiers = 0;
  reset_mouse_locked(input);
  std::memset(input->lastKey, 0, sizeof input->lastKey);
  input->lastKey[0] = 0xCA;
  // 1 << 30 stands for the whole queue. With keySeq 7 and three records queued it becomes 10, so
  // the dropped numbers are not given out again.
  input->keySeq += drop_head(input, 1 << 30);
}

void queue_and_send(KivCtx* client, uint8_t country, int locks, int modifiers, int usage) {
  KivInput* input = input_of(client);
  if (!input) return;
  KivKeyRecord rec{};
  rec.bytes[5] = country;
  rec.bytes[6] = uint8_t(locks);
  rec.bytes[7] = uint8_t(modifiers);
  rec.bytes[8] = uint8_t(usage);
  // Queued before the send so that the packet can carry it. The send is requested even when the
  // queue refused the record for want of a connection.
  kivInputQueueKey(input, &rec);
  kivInputSendState(client, 0);
}

}  // namespace

extern "C" {

KivInput* kivInputNew(void) {
  auto* input = static_cast<KivInput*>(std::calloc(1, sizeof(KivInput)));
  if (!input) return nullptr;
  input->mutex = kivMutexNew();
  input->keyEvents = kivQueueNew();
  input->hookStop = kivQueueNew();
  if (!input->mutex || !input->keyEvents || !input->hookStop) {
    kivMutexDelete(input->mutex);
    kivQueueDelete(input->keyEvents, 1);
    kivQueueDelete(input->hookStop, 1);
    std::free(input);
    return nullptr;
  }
  input->keySeq = 2;
  kivTimeMonoNow(&input->zeroTime);
  return input;
}

void kivInputDelete(KivInput* input) {
  if (!input) return;
  // The hook must stop before its queues are deleted below.
  zel::input_hook_stop(input);
  {
    // The inner block releases the mutex before kivMutexDelete destroys it.
    zel::KivLock lock(input->mutex);
    kivListDelete(input->keys, 1);
    input->keys = nullptr;
  }
  kivQueueDelete(input->keyEvents, 1);
  kivQueueDelete(input->hookStop, 1);
  kivMutexDelete(input->mutex);
  std::free(input);
}

// The settings and the front end's threads set these while keys are typed.
void kivInputSetCountryCode(KivInput* input, int code) {
  if (!input) return;
  zel::KivLock lock(input->mutex);
  // Only the low byte is kept, as the key record has one byte for it.
  input->countryCode = uint8_t(code);
}
int kivInputGetSystemLocale(KivInput* input) {
  if (!input) return 0;
  zel::KivLock lock(input->mutex);
  return input->countryCode;
}
void kivInputSetKeyboardCaptureState(KivInput* input, int state) {
  if (!input) return;
  zel::KivLock lock(input->mutex);
  input->captureState = state;
}
int kivInputGetKeyboardCaptureState(KivCtx* client) {
  KivInput* input = input_of(client);
  if (!input) return 0;
  zel::KivLock lock(input->mutex);
  return input->captureState;
}
void kivInputSetMods(KivInput* input, int mods) {
  if (!input) return;
  zel::KivLock lock(input->mutex);
  input->modifiers = mods;
}

int kivInputGetKeySeq(KivInput* input) {
  zel::KivLock lock(input->mutex);
  return input->keySeq;
}
void kivInputResetKeySeq(KivInput* input) {
  zel::KivLock lock(input->mutex);
  input->keySeq = 2;
}
// Returns the live list, still owned by the input record, without locking; a caller that walks it
// must hold the mutex.
KivList* kivInputGetKeyQueue(KivInput* input) { return input->keys; }
int kivInputKeysQueued(KivInput* input) {
  zel::KivLock lock(input->mutex);
  return kivListLength(input->keys);
}

void kivInputQueueKey(KivInput* input, const KivKeyRecord* record) {
  if (!input || !record) return;
  // Allocated before the mutex is taken, to keep the hold short; when memory runs out the key is
  // dropped.
  auto* rec = static_cast<KivKeyRecord*>(std::malloc(sizeof(KivKeyRecord)));
  if (!rec) return;
  std::memcpy(rec, record, sizeof *rec);
  zel::KivLock lock(input->mutex);
  // The time stamp below needs this connection's zero time, so no record can be built without one.
  if (!input->kbConn) {
    std::free(rec);
    return;
  }
  // With keySeq 2 and three records waiting (2, 3, 4), the new one gets 5. Length and append must
  // share one hold of the mutex, or two keys could get the same number.
  const uint32_t seq = uint32_t(input->keySeq) + uint32_t(kivListLength(input->keys));
  const uint32_t stamp = kivTimeEvent(kivNetConnGetZeroTime(input->kbConn));
  zel::store_be32(rec->bytes, 0xCA000000u | (stamp & 0xFFFC00u) | ((seq & 0x3FFFFu) >> 8));
  rec->bytes[4] = uint8_t(seq & 0xFF);
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "low = 0x%X, high = 0x%X", seq & 0xFF, (seq & 0x3FFFFu) >> 8);
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "kivInputQueueKey: seq = %d, high seq = %d", int(seq),
         int((seq & 0x3FFFFu) >> 8));
  std::memcpy(input->lastKey, rec->bytes, sizeof input->lastKey);
  input->keys = kivListAddAtEnd(input->keys, rec);
}

void kivInputProcessKey(KivCtx* client, int usage, int modifiers, int locks) {
  KivInput* input = input_of(client);
  if (!input) return;
  const int country = kivInputGetSystemLocale(input);
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "countryCode = %d\n", country);
  queue_and_send(client, uint8_t(country), locks, modifiers, usage);
}

void kivInputProcessKeyWithCountry(KivCtx* client, int usage, int modifiers, int locks, int country) {
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "countryCode = %d\n", country & 0xFF);
  queue_and_send(client, uint8_t(country), locks, modifiers, usage);
}

void kivInputKeyPress(KivCtx* client, int usage) {
  KivInput* input = input_of(client);
  if (input) queue_and_send(client, uint8_t(kivInputGetSystemLocale(input)), 0, 0, usage);
}

void kivInputKeyRelease(KivCtx* client) {
  KivInput* input = input_of(client);
  // A record lists the keys held down, so a release is a record with usage 0 and no modifiers.
  if (input) queue_and_send(client, uint8_t(kivInputGetSystemLocale(input)), 0, 0, 0);
}

void kivInputKeyAck(KivCtx* client, KivNetConn* conn, uint32_t lastSeq, uint32_t newSeq) {
  KivInput* input = input_of(client);
  if (!input || !conn) return;
  // Keys go only where the session sent us: a connection it set up or a
  // "callme" named, enciphering once the circuit is enciphered. An
  // acknowledgement from anyone else moves nothing.
  if (!kivNetConnMayTakeKeys(conn)) {
    kivLog(KIV_LOG_INPUT, KIV_LOG_WARNING, "kivInputKeyAck: acknowledgement from a connection not entitled to keys");
    return;
  }
  {
    zel::KivLock lock(input->mutex);
    // The first acknowledgement only names the connection; its sequence numbers are ignored, since
    // kivInputQueueKey queues nothing before that.
    if (!input->kbConn) {
      kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "kivInputKeyAck - Setting kb connection to 0x%X\n",
             unsigned(reinterpret_cast<uintptr_t>(conn)));
      input->kbConn = conn;
      return;
    }
    input->kbConn = conn;
  }
  if (newSeq != 0) {
    // The queue goes out once more and the numbering restarts at newSeq.
    // Sending and dropping happen in one hold of the mutex, and only the
    // records the datagram carried are dropped: a key queued meanwhile, or
    // one beyond what a datagram takes, stays queued and is renumbered.
    uint8_t rects[24];
    // Called with the input mutex free, because it takes the display's update mutex, which comes
    // first in the lock order.
    zel::input_rectangles(client, rects);
    zel::KivLock lock(input->mutex);
    const int carried = zel::input_send_keys_locked(client, input, rects);
    // With records 5, 6 and 7 queued, two carried and newSeq 100, the third stays and becomes 100.
    // When nothing was sent (-1) all three stay and become 100 to 102.
    if (carried > 0) drop_head(input, carried);
    input->keySeq = int32_t(newSeq);
    uint32_t seq = newSeq;
    for (KivList* n = input->keys; n; n = n->next)
      put_sequence(static_cast<KivKeyRecord*>(n->data)->bytes, seq++);
  }
  zel::KivLock lock(input->mutex);
  if (!input->keys) return;
  // The signed difference keeps the comparison right across 32-bit wraparound. With keySeq 5,
  // lastSeq 7 gives 2 and frees three records (5, 6, 7), while a repeated acknowledgement of 4
  // gives -1 and frees none.
  const int32_t d = int32_t(lastSeq - uint32_t(input->keySeq));
  if (d < 0) return;
  // A 64-bit index cannot overflow even when d is the largest int32_t.
  for (int64_t i = 0; i <= d; ++i) {
    // An acknowledgement beyond the newest record ends here, so keySeq advances only by the
    // records really freed.
    if (!input->keys) {
      kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "kivInputQueueKey: Queue is empty");
      break;
    }
    kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "kivInputQueueKey: removed acked key with seq = %d",
           int(input->keySeq));
    kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "kivInputQueueKey: index = %d", int(i));
    drop_head(input, 1);
    ++input->keySeq;
  }
}

void kivInputReset(KivCtx* client, int full) {
  KivInput* input = input_of(client);
  if (!input) return;
  zel::KivLock lock(input->mutex);
  // Only the value 1 forgets the connection; any other value keeps it.
  reset_locked(input, full == 1);
}

}  // extern "C"

namespace zel {

KivNetConn* input_keyboard_conn(KivCtx* client) {
  KivInput* input = input_of(client);
  if (!input) return nullptr;
  KivLock lock(input->mutex);
  return input->kbConn;
}

int input_withdraw_head(KivCtx* client, int32_t firstSeq, int count) {
  KivInput* input = input_of(client);
  if (!input || count <= 0) return 0;
  KivLock lock(input->mutex);
  // A different head means the queue has moved on since the caller noted firstSeq, so nothing is
  // withdrawn. With keySeq 10, four records and count 2, keySeq becomes 12 and the rest keep 12
  // and 13.
  if (input->keySeq != firstSeq) return 0;
  const int dropped = drop_head(input, count);
  input->keySeq += dropped;
  return dropped;
}

void input_conn_removed(KivCtx* client, KivNetConn* conn) {
  KivInput* input = input_of(client);
  if (!input || !conn) return;
  KivLock lock(input->mutex);
  // Test and reset share one hold, so a connection that has just taken over the keyboard is not
  // forgotten by mistake.
  if (input->kbConn == conn) reset_locked(input, true);
}

}  // namespace zel
