// The smart-card reader table: 20 entries, slot 0 the hot-desk reader, and
// the PC/SC operations on one entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "client/client.h"
#include "client/settings.h"
#include "rdd/scard.h"

// Keeps a fixed table of smart-card readers and carries out the PC/SC work for each: opening,
// state reads, resets, attribute reads and APDU exchange. A reader enters through an add call,
// which picks a slot and opens the card; opening ends in a state read that fills the ATR, protocol
// and card-present flag, and transmitting relies on that flag and protocol. Two locks layer here:
// the table lock guards which reader sits in which slot, and each entry's card lock guards its
// handles and flags. Where both are needed, the table lock is taken first. The lookup functions
// take no lock themselves.
#define SLOG(...) kivLog(KIV_LOG_SMARTCARD, KIV_LOG_INFO, __VA_ARGS__)

// Both protocol headers are filled in by kivSmartCardReadersNew, so a table must have been created
// before anything is transmitted.
SCARD_IO_REQUEST kivSmartCardrgSCardT0Pci;
SCARD_IO_REQUEST kivSmartCardrgSCardT1Pci;

namespace {

const char* name_of(const KivSmartCardReader* e) { return e && e->name ? e->name : "null"; }

// Gives each queue node its own zeroed message; kivSmartCardReadersFree releases these before it
// destroys the queue.
void msg_init(mq_node* node) { node->msg = std::calloc(1, sizeof(sc_msg)); }

// A status word lies at the end of an answer of at least two bytes.
bool status_word(const uint8_t* answer, int len, uint8_t* sw1, uint8_t* sw2) {
  // With a shorter answer the outputs stay untouched, which is why callers start both bytes at
  // zero.
  if (len < 2) return false;
  *sw1 = answer[len - 2];
  *sw2 = answer[len - 1];
  return true;
}

// The bound of GET RESPONSE and re-send rounds of one exchange.
constexpr int kMaxRounds = 64;

// Runs one T=0 exchange, including the follow-up commands T=0 needs to collect a full answer. On
// entry *answerLen is the capacity of the answer buffer, on return the number of bytes in it. With
// retry zero the loop is skipped and the caller gets the card's first answer as it came, even a 61
// xx or 6C xx.
LONG transmit_t0(KivSmartCardReader* e, const uint8_t* apdu, int n, uint8_t* answer, int* answerLen, int retry) {
  const int capacity = *answerLen;
  // The transaction keeps other clients of the card out between the command and its GET RESPONSE
  // rounds; a foreign command in between could discard the waiting data.
  LONG r = SCardBeginTransaction(e->card);
  if (r != SCARD_S_SUCCESS) {
    SLOG("kivSmartCardReadersTransmitT0: SCardBeginTransaction failed with error 0x%lX", (unsigned long)r);
    *answerLen = 0;
    return r;
  }
  SLOG("kivSmartCardReadersTransmitT0: apduIn(%d)", n);
  DWORD got = DWORD(capacity);
  LONG first = SCardTransmit(e->card, &kivSmartCardrgSCardT0Pci, apdu, DWORD(n), nullptr, answer, &got);
  int have = first == SCARD_S_SUCCESS ? int(got) : 0;
  // Data gathered so far (before the status word of a 61 xx answer).
  int kept = 0;
  // Holds a short APDU: 5 header bytes, up to 256 data bytes and one Le, 262 in all. The length
  // test in the 6C branch admits at most 261 bytes, so an appended Le still fits.
  uint8_t command[5 + 256 + 1];
  for (int round = 0; first == SCARD_S_SUCCESS && retry && round < kMaxRounds; round++) {
    uint8_t sw1 = 0, sw2 = 0;
    // Only the newest part, which starts at kept, is searched for a status word; a part of fewer
    // than two bytes ends the loop.
    if (!status_word(answer + kept, have - kept, &sw1, &sw2)) break;
    int len = 0;
    if (sw1 == 0x61) {
      // More data waits: fetch it with GET RESPONSE, keeping what came.
      SLOG("kivSmartCardReadersTransmitT0: GetResponse - reissuing");
      // Drops the 61 xx so that the next part overwrites it. Example: 10 data bytes plus 61 05
      // give have = 12 and kept = 10; GET RESPONSE then brings 5 bytes plus a status word, so have
      // becomes 17, which is 15 data bytes and one final status.
      kept = have - 2;
      // GET RESPONSE goes out with the class byte of the original command, or 0 when that command
      // was empty.
      command[0] = n > 0 ? apdu[0] : 0;
      command[1] = 0xC0;
      command[2] = 0x00;
      command[3] = 0x00;
      command[4] = sw2;
      len = 5;
    } else if (sw1 == 0x6C && n >= 4 && n <= int(sizeof command) - 1) {
      // Wrong length: the same command again with Le = SW2.
      SLOG("kivSmartCardReadersTransmitT0: wrong length - resending with Le=0x%02X", sw2);
      // The 6C xx is dropped too, so the answer to the re-sent command takes its place.
      kept = have - 2;
      std::memcpy(command, apdu, size_t(n));
      len = n;
      // Tells whether the command already ends in an Le byte: 5 header bytes, Lc data bytes and
      // one Le make 6 + Lc. With Lc = 3, a command of 9 bytes has an Le to overwrite, while one of
      // 8 bytes has none and gets it appended. A 4-byte header also gets one appended, and in a
      // 5-byte command the last byte is the Le itself. Testing n > 5 first keeps apdu[4] from
      // being read in a 4-byte command.
      const bool case4 = n > 5 && n == 6 + apdu[4];
      if (n == 4 || (n > 5 && !case4))
        command[len++] = sw2;
      else
        command[len - 1] = sw2;
    } else {
      break;
    }
    // SW2 counts data bytes, with 0 standing for 256, and two more are needed for the status word:
    // 0x10 gives 18 and 0x00 gives 258.
    const int want = sw2 == 0 ? 258 : sw2 + 2;
    // Checked before sending, because the receive length passed below is want and not the room
    // left in the answer buffer.
    if (kept + want > capacity) {
      SLOG("kivSmartCardReadersTransmitT0: answer does not fit (%d + %d > %d)", kept, want, capacity);
      first = SCARD_E_INSUFFICIENT_BUFFER;
      have = 0;
      break;
    }
    got = DWORD(want);
    const LONG rr = SCardTransmit(e->card, &kivSmartCardrgSCardT0Pci, command, DWORD(len), nullptr,
                                  answer + kept, &got);
    // A failed follow-up discards the parts gathered so far: the caller gets the error and a
    // length of 0, not a partial answer.
    if (rr != SCARD_S_SUCCESS) {
      first = rr;
      have = 0;
      break;
    }
    have = kept + int(got);
  }
  // Each way out of the loop leads here, so a transaction that was begun is also ended; the card
  // is left powered and unreset.
  const LONG end = SCardEndTransaction(e->card, SCARD_LEAVE_CARD);
  *answerLen = have;
  // An error of the exchange takes precedence over the result of ending the transaction.
  if (first != SCARD_S_SUCCESS) return first;
  SLOG("kivSmartCardReadersTransmitT0: Successfully Transmited APDU - apduOut(%d)", have);
  // Even after a good exchange, a failure to end the transaction is what the caller sees.
  return end;
}

// With T=1 the whole answer arrives in a single call, so there are no GET RESPONSE rounds, no
// transaction and no retry argument here.
LONG transmit_t1(KivSmartCardReader* e, const uint8_t* apdu, int n, uint8_t* answer, int* answerLen) {
  SLOG("kivSmartCardReadersTransmitT1: apduIn(%d)", n);
  DWORD got = DWORD(*answerLen);
  const LONG r = SCardTransmit(e->card, &kivSmartCardrgSCardT1Pci, apdu, DWORD(n), nullptr, answer, &got);
  *answerLen = r == SCARD_S_SUCCESS ? int(got) : 0;
  if (r == SCARD_S_SUCCESS) SLOG("kivSmartCardReadersTransmitT1: Successfully Transmited APDU - apduOut(%d)", *answerLen);
  return r;
}

// Refusals of an operation on a missing, unused or disabled entry.
bool usable(const KivSmartCardReader* e, const char* who, const char* what) {
  // The tests run from null to unused to disabled, so the entry is touched only once it is known
  // to exist. Callers turn a false result into KIV_SC_INTERNAL_ERROR.
  if (!e) {
    SLOG("%s: Failed to %s - Reader is null", who, what);
    return false;
  }
  if (!e->inUse) {
    SLOG("%s: Failed to %s - Reader is not in use", who, what);
    return false;
  }
  if (!e->enabled) {
    SLOG("%s: Failed to %s - Reader \"%s\" is not enabled", who, what, name_of(e));
    return false;
  }
  return true;
}

// Compares names exactly, including case. A null table or name counts as not disabled.
bool listed_disabled(const KivSmartCardReaders* t, const char* name) {
  for (int i = 0; t && name && i < t->ndisabled; i++)
    if (std::strcmp(t->disabled[i], name) == 0) return true;
  return false;
}

// Exchanges two whole slots, including locks, queue, owner and connection, so a pointer to a slot
// refers to the other reader afterwards.
void swap_entries(KivSmartCardReader* a, KivSmartCardReader* b) {
  if (a == b) return;
  // Nobody may be at either card while the entries change places.
  KivMutex* la = a->cardLock;
  // The locks are remembered in locals because the swap moves the pointers as well: afterwards
  // a->cardLock is lb, and unlocking through the entries would reverse the pair.
  KivMutex* lb = b->cardLock;
  if (la) kivMutexLock(la);
  if (lb) kivMutexLock(lb);
  std::swap(*a, *b);
  if (lb) kivMutexUnlock(lb);
  if (la) kivMutexUnlock(la);
}

}  // namespace

namespace zel {

// Walks the interface bytes of an ATR to find where its historical bytes start and how many there
// are. Example: 3B 82 80 01 H1 H2 TCK has K = 2; two TD bytes are read, the second names T=1, so a
// TCK is expected. The offset is 4 and the count is 7 - 4 - 1 = 2. Below two bytes it returns
// false and leaves the outputs alone.
bool sc_atr_history(const uint8_t* atr, int len, int* offset, int* count) {
  if (!atr || len < 2) return false;
  const int k = atr[1] & 0x0F;
  int y = atr[1] >> 4;
  int i = 2;
  bool tck = false;
  // Interface bytes: TA, TB, TC as their bits say, then TD names the next
  // group; a protocol other than T=0 in any TD means a TCK ends the ATR.
  while (i <= len) {
    // Each of the three low bits that is set stands for one byte to step over; the values of TA,
    // TB and TC are not needed.
    for (int bit = 0; bit < 3; bit++)
      if (y & (1 << bit)) i++;
    if (!(y & 8)) break;
    // The ATR announces a TD byte but ends before it, so the walk stops at the end and the count
    // comes out as 0.
    if (i >= len) {
      i = len;
      break;
    }
    const uint8_t td = atr[i++];
    if ((td & 0x0F) != 0) tck = true;
    y = td >> 4;
  }
  // Skipped TA, TB or TC bytes may lie beyond the end of a truncated ATR, so the offset is pulled
  // back to len.
  if (i > len) i = len;
  // The TCK is not a historical byte and is left out. The smaller of this and K is reported, so
  // the range never reaches past the ATR.
  int avail = len - i - (tck ? 1 : 0);
  if (avail < 0) avail = 0;
  *offset = i;
  *count = k < avail ? k : avail;
  return true;
}

// Does nothing for a null entry or one without a lock yet. The lock is created as recursive
// because locked functions call each other: a reset holds it while releasing the context, which
// takes it again.
void sc_lock_card(KivSmartCardReader* e) {
  if (e && e->cardLock) kivMutexLock(e->cardLock);
}
void sc_unlock_card(KivSmartCardReader* e) {
  if (e && e->cardLock) kivMutexUnlock(e->cardLock);
}

}  // namespace zel

extern "C" {

KivSmartCardReaders* kivSmartCardReadersNew(void) {
  auto* t = static_cast<KivSmartCardReaders*>(std::calloc(1, sizeof(KivSmartCardReaders)));
  if (!t) return nullptr;
  t->lock = kivMutexNew();
  // The zeroed entries are not in use, so this closes nothing; it creates each entry's locks and
  // queue and sets the defaults.
  for (auto& e : t->r) kivSmartCardReadersReset(&e);
  kivSmartCardrgSCardT0Pci.dwProtocol = SCARD_PROTOCOL_T0;
  kivSmartCardrgSCardT0Pci.cbPciLength = sizeof(SCARD_IO_REQUEST);
  kivSmartCardrgSCardT1Pci.dwProtocol = SCARD_PROTOCOL_T1;
  kivSmartCardrgSCardT1Pci.cbPciLength = sizeof(SCARD_IO_REQUEST);
  return t;
}

void kivSmartCardReadersFree(KivSmartCardReaders* t) {
  if (!t) return;
  // Cards are closed and contexts released first, while the entries' locks still exist. Resetting
  // leaves the queue, worker, locks and pending packet in place, and the loop below disposes of
  // those.
  kivSmartCardReadersResetAll(t);
  for (auto& e : t->r) {
    if (e.box) {
      // The messages were allocated one by one in msg_init and can be reached only through the
      // nodes, so they go before the queue does.
      for (int i = 0; i < e.box->count; i++) std::free(e.box->nodes[i].msg);
      mq_destroy(e.box);
    }
    if (e.worker) {
      kivThreadWait(e.worker);
      kivThreadDelete(e.worker);
    }
    if (e.lock) kivMutexDelete(e.lock);
    if (e.cardLock) kivMutexDelete(e.cardLock);
    if (e.pending) rdd_pkt_free(e.pending);
    std::free(e.name);
    std::free(e.model);
  }
  for (int i = 0; i < t->ndisabled; i++) std::free(t->disabled[i]);
  std::free(t->disabled);
  kivMutexDelete(t->lock);
  std::free(t);
}

// A null table is ignored here and in the unlock, so the wrappers below may lock before they have
// checked the table.
void kivSmartCardReadersLock(KivSmartCardReaders* t) {
  if (t) kivMutexLock(t->lock);
}
void kivSmartCardReadersUnlock(KivSmartCardReaders* t) {
  if (t) kivMutexUnlock(t->lock);
}
KivMutex* kivSmartCardReadersGetMutex(KivSmartCardReaders* t) { return t ? t->lock : nullptr; }

KivSmartCardReader* kivSmartCardReadersGetReaderByIndex(KivSmartCardReaders* t, int index) {
  // The cast turns a negative index into a very large number, so one comparison refuses both ends
  // of the range.
  if (!t || unsigned(index) >= KIV_SC_READERS) return nullptr;
  return t->r[index].inUse ? &t->r[index] : nullptr;
}

// Signals "not found" with KIV_SC_READERS, unlike the lookups below, which return -1.
int kivSmartCardReadersGetReaderIndex(KivSmartCardReaders* t, KivSmartCardReader* e) {
  if (!t || !e) return KIV_SC_READERS;
  for (int i = 0; i < KIV_SC_READERS; i++)
    if (&t->r[i] == e && e->inUse) return i;
  return KIV_SC_READERS;
}

int kivSmartCardReadersGetReaderIndexByCommStr(KivSmartCardReaders* t, commstr* s) {
  // A null connection has to be refused, since it would match the first slot that has no
  // connection bound.
  if (!t || !s) return -1;
  // Also a slot whose reader has gone: it keeps its last owner's connection
  // bound until that connection closes, so the slot must be found then.
  for (int i = 0; i < KIV_SC_READERS; i++)
    if (t->r[i].stream == s) return i;
  return -1;
}

// Skips free slots and returns the first exact match. The index holds only as long as nobody swaps
// or resets entries, so callers that act on it should hold the table lock.
int kivSmartCardReadersGetReaderIndexByName(KivSmartCardReaders* t, const char* name) {
  if (!t || !name) return -1;
  for (int i = 0; i < KIV_SC_READERS; i++)
    if (t->r[i].inUse && t->r[i].name && std::strcmp(t->r[i].name, name) == 0) return i;
  return -1;
}

KivSmartCardReader* kivSmartCardReadersGetReader(KivSmartCardReaders* t, const char* name) {
  const int i = kivSmartCardReadersGetReaderIndexByName(t, name);
  return i >= 0 ? &t->r[i] : nullptr;
}

KivSmartCardReader* kivSmartCardReadersGetHotdeskReader(KivSmartCardReaders* t) {
  if (!t) return nullptr;
  // Slot 0 being occupied is not enough; the reader in it must also carry the hot-desk mark.
  return t->r[0].inUse && t->r[0].hotdeskable ? &t->r[0] : nullptr;
}

int kivSmartCardReadersIsHotdeskReader(KivSmartCardReaders* t, const char* name) {
  const int i = kivSmartCardReadersGetReaderIndexByName(t, name);
  // An unknown name gives index -1 and so 0, the same answer as for an ordinary reader.
  return i == 0 ? t->r[0].hotdeskable : 0;
}

// These accessors take no lock and, apart from the owner getter, need a non-null entry.
int kivSmartCardReadersInUse(KivSmartCardReader* e) { return e->inUse; }
int kivSmartCardReadersGetAvailable(KivSmartCardReader* e) { return e->available; }
void kivSmartCardReadersSetAvailable(KivSmartCardReader* e, int v) { e->available = v; }
const char* kivSmartCardReadersGetName(KivSmartCardReader* e) { return e->name; }
int kivSmartCardReadersGetHotdeskable(KivSmartCardReader* e) { return e->hotdeskable; }
int kivSmartCardReadersGetEnabled(KivSmartCardReader* e) { return e->enabled; }
// Changes only the flag; opening or closing the card to match is done by
// kivSmartCardReadersSetDisabled.
void kivSmartCardReadersSetEnabled(KivSmartCardReader* e, int v) { e->enabled = v; }
int kivSmartCardReadersCardInserted(KivSmartCardReader* e) { return e->cardInserted; }
SCARDCONTEXT kivSmartCardReadersGetContext(KivSmartCardReader* e) { return e->context; }
SCARDHANDLE kivSmartCardReadersGetCardContext(KivSmartCardReader* e) { return e->card; }
DWORD kivSmartCardReadersGetActiveProtocol(KivSmartCardReader* e) { return e->activeProtocol; }
// Points into the entry itself, so the bytes change with the next state read or reset.
uint8_t* kivSmartCardReadersGetAtr(KivSmartCardReader* e) { return e->atr; }
int kivSmartCardReadersGetAtrLen(KivSmartCardReader* e) { return e->atrLen; }
// An offset into the ATR, not a pointer; together with the length below it marks the historical
// bytes.
int kivSmartCardReadersGetHs(KivSmartCardReader* e) { return e->hs; }
int kivSmartCardReadersGetHsLen(KivSmartCardReader* e) { return e->hsLen; }
int kivSmartCardReadersGetSn(KivSmartCardReader* e) { return e->sn; }
int kivSmartCardReadersGetReaderSn(KivSmartCardReader* e) { return e->readerSn; }
int kivSmartCardReadersGetMaxApduSize(KivSmartCardReader* e) { return e->maxApduSize; }
int kivSmartCardReadersGetMaxPayloadSize(KivSmartCardReader* e) { return e->maxPayloadSize; }
int kivSmartCardReadersGetReaderVid(KivSmartCardReader* e) { return e->vid; }
int kivSmartCardReadersGetReaderPid(KivSmartCardReader* e) { return e->pid; }
const char* kivSmartCardReadersGetReaderModel(KivSmartCardReader* e) { return e->model; }
int kivSmartCardReadersGetExt(KivSmartCardReader* e) { return e->ext; }
KivMutex* kivSmartCardReadersGetReaderMutex(KivSmartCardReader* e) { return e->lock; }
// Gives the address inside the slot, so after two entries are swapped it refers to the other
// reader's owner.
rdd_owner* kivSmartCardReadersGetReaderOwner(KivSmartCardReader* e) { return e ? &e->owner : nullptr; }
commstr* kivSmartCardReadersGetCommStr(KivSmartCardReader* e) { return e->stream; }
void kivSmartCardReadersSetCommStr(KivSmartCardReader* e, commstr* s) { e->stream = s; }
rdd_pkt* kivSmartCardReadersGetPending(KivSmartCardReader* e) { return e->pending; }
// Replaces the pointer without freeing the packet held before; a packet still set when the table
// is freed is released there.
void kivSmartCardReadersSetPending(KivSmartCardReader* e, rdd_pkt* p) { e->pending = p; }
mq_box* kivSmartCardReadersGetEventQueue(KivSmartCardReader* e) { return e->box; }

// Serves both to prepare a zeroed entry and to empty a used one. Owner, connection, pending packet
// and worker are deliberately not touched here, so whoever reuses the slot must deal with them;
// kivSmartCardReadersAdd clears the owner for that reason.
void kivSmartCardReadersReset(KivSmartCardReader* e) {
  if (!e) return;
  // Must come before the locking below, which silently does nothing while the entry has no lock.
  if (!e->cardLock) e->cardLock = kivMutexNewRecursive();
  zel::sc_lock_card(e);
  if (e->inUse) {
    // Has to run while inUse is still set, because the release refuses an unused entry and the
    // context would stay open.
    const LONG r = kivSmartCardReadersReleaseContext(e, SCARD_LEAVE_CARD);
    if (r == SCARD_S_SUCCESS)
      SLOG("kivSmartCardReadersReset: Successfully disconnected reader");
    else
      SLOG("kivSmartCardReadersReset: Failed to disconnect reader with error 0x%lX", (unsigned long)r);
    e->card = 0;
  } else {
    SLOG("kivSmartCardReadersReset: Failed to reset reader - Reader not in use");
  }
  e->inUse = 0;
  std::free(e->name);
  e->name = nullptr;
  e->available = 1;
  e->hotdeskable = e->enabled = e->cardInserted = e->contextEstablished = 0;
  e->context = 0;
  e->activeProtocol = 0;
  e->cardState = 0;
  e->lastError = 0;
  std::memset(e->atr, 0, sizeof e->atr);
  e->atrLen = 0;
  e->sn = e->readerSn = 0;
  e->maxApduSize = 32768;
  e->maxPayloadSize = 2048;
  e->vid = e->pid = 0;
  std::free(e->model);
  e->model = nullptr;
  e->ext = 0;
  // Queue and lock are created on the first reset only; later resets keep them, so pointers
  // already handed out stay valid.
  if (!e->box) e->box = mq_create(4, msg_init);
  if (!e->lock) e->lock = kivMutexNew();
  zel::sc_unlock_card(e);
}

void kivSmartCardReadersResetAll(KivSmartCardReaders* t) {
  if (!t) return;
  for (auto& e : t->r) kivSmartCardReadersReset(&e);
}

// Registers a newly found reader and returns 1 or -1, not the slot. A null name, a missing table,
// a name already present and a refusal for lack of a slot all give -1.
int kivSmartCardReadersAdd(KivCtx* ctx, const char* name) {
  if (!name) return -1;
  KivRDD* rdd = kivClientGetRDD(ctx);
  KivSmartCardReaders* t = kivSmartCardGetReaders(kivRDDGetSmartCard(rdd));
  if (!t) return -1;
  // The setting is read before the table lock: applying the settings holds
  // the settings lock while it takes the table lock.
  char* hotdesk = nullptr;
  if (KivSettings* s = kivClientGetSettings(ctx)) {
    const char* h = kivSettingsGetSmartCardHotdeskReader(s);
    // A private copy is taken because the settings string is used after this block.
    if (h) hotdesk = strdup(h);
  }
  kivSmartCardReadersLock(t);
  // The duplicate check and the insertion share one hold of the table lock, so two callers cannot
  // both add the same name.
  const int have = kivSmartCardReadersGetReaderIndexByName(t, name);
  if (have >= 0) {
    kivSmartCardReadersUnlock(t);
    SLOG("kivSmartCardReadersAdd: Failed to add reader \"%s\" as it has already been added as reader with index %d",
         name, have);
    std::free(hotdesk);
    return -1;
  }
  int hot = 0;
  if (hotdesk && std::strcmp(hotdesk, name) == 0) hot = 1;
  // With AUTOREADER the first reader to arrive takes slot 0 as the hot-desk reader; while it stays
  // there, later readers go to the ordinary slots.
  if (hotdesk && std::strcmp(hotdesk, "AUTOREADER") == 0 && !(t->r[0].inUse && t->r[0].hotdeskable)) hot = 1;
  std::free(hotdesk);
  const int slot = kivSmartCardReadersAddInternal(t, name, hot);
  // Resetting a slot does not clear its owner, so the one left by an earlier reader is removed
  // before the table is unlocked.
  if (slot >= 0) clear_owner(rdd, &t->r[slot].owner);
  kivSmartCardReadersUnlock(t);
  // Whether a slot was found or not: the caller learns the reader is now
  // known (1) or was refused (-1).
  return slot >= 0 ? 1 : -1;
}

// Fills a slot and tries to open the card. It does not take the table lock; kivSmartCardReadersAdd
// holds it across the call. The slot is returned even if the card cannot be opened, so a reader
// without a card is still listed.
int kivSmartCardReadersAddInternal(KivSmartCardReaders* t, const char* name, int hotdeskable) {
  SLOG("kivSmartCardReadersAddInternal(x, %s, %d, %d)", name ? name : "null", hotdeskable, 1);
  if (!t || !name) return -1;
  int slot = -1;
  if (hotdeskable) {
    // The hot-desk reader can live only in slot 0, so an occupied slot 0 means refusal, not a
    // search for another place.
    if (t->r[0].inUse) {
      SLOG("kivSmartCardReadersAdd: Failed to set hotdeskable - \"%s\" cannot to set as hotdeskable reader when \"%s\" "
           "is already set as the hotdeskable reader",
           name, name_of(&t->r[0]));
      return -1;
    }
    slot = 0;
  } else {
    // The search starts at 1 to keep slot 0 free for a hot-desk reader that may come later.
    for (int i = 1; i < KIV_SC_READERS; i++)
      if (!t->r[i].inUse) {
        slot = i;
        break;
      }
    if (slot < 0) return -1;
  }
  KivSmartCardReader* e = &t->r[slot];
  zel::sc_lock_card(e);
  e->inUse = 1;
  e->name = strdup(name);
  e->hotdeskable = hotdeskable ? 1 : 0;
  // A reader the user switched off stays closed from the start.
  e->enabled = listed_disabled(t, name) ? 0 : 1;
  zel::sc_unlock_card(e);
  if (!e->enabled) {
    SLOG("kivSmartCardReadersAdd: reader \"%s\" is disabled; not opened", name);
    return slot;
  }
  const LONG r = kivSmartCardReadersEstablishContext(e, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  if (r != SCARD_S_SUCCESS)
    SLOG("kivSmartCardReadersAdd: Failed to add reader - kivSmartCardReadersEstablishContext returned 0x%lX",
         (unsigned long)r);
  return slot;
}

// Returns the index the reader had, which is now free, or -1 for an unknown name.
int kivSmartCardReadersRemove(KivSmartCardReaders* t, const char* name) {
  const int i = kivSmartCardReadersGetReaderIndexByName(t, name);
  if (i < 0) return -1;
  kivSmartCardReadersReset(&t->r[i]);
  return i;
}

// Replaces the list of disabled names and brings the present readers into line with it, in three
// steps: work out the wanted flags, store them, then open or close the cards whose flag changed.
// The strings are copied, so the caller keeps its list.
void kivSmartCardReadersSetDisabled(KivSmartCardReaders* t, KivList* list) {
  if (!t) return;
  // The list is kept for readers that come later.
  for (int i = 0; i < t->ndisabled; i++) std::free(t->disabled[i]);
  std::free(t->disabled);
  t->disabled = nullptr;
  t->ndisabled = 0;
  int n = 0;
  // Nodes without data are not counted, and the copy loop skips them by the same test, so the
  // array is exactly full.
  for (KivList* l = list; l; l = l->next)
    if (l->data) n++;
  if (n > 0) t->disabled = static_cast<char**>(std::calloc(size_t(n), sizeof(char*)));
  for (KivList* l = list; l && t->disabled; l = l->next)
    if (l->data) t->disabled[t->ndisabled++] = strdup(static_cast<const char*>(l->data));
  int was[KIV_SC_READERS];
  int now[KIV_SC_READERS];
  for (int i = 0; i < KIV_SC_READERS; i++) {
    was[i] = t->r[i].enabled;
    // A reader in use counts as enabled unless the list names it; a free slot keeps its flag. So a
    // reader with was = 1 that is listed gets now = 0 and is closed below, and one with was = 0
    // that is no longer listed gets now = 1 and is opened.
    now[i] = t->r[i].inUse ? 1 : was[i];
  }
  for (KivList* l = list; l; l = l->next) {
    const int i = kivSmartCardReadersGetReaderIndexByName(t, static_cast<const char*>(l->data));
    if (i >= 0) now[i] = 0;
  }
  // The flag is read across card I/O under the card lock alone.
  for (int i = 0; i < KIV_SC_READERS; i++) {
    if (now[i] == was[i]) continue;
    zel::sc_lock_card(&t->r[i]);
    t->r[i].enabled = now[i];
    zel::sc_unlock_card(&t->r[i]);
  }
  for (int i = 0; i < KIV_SC_READERS; i++) {
    KivSmartCardReader* e = &t->r[i];
    // Readers whose flag did not change are passed over, so applying the same list twice does not
    // disturb an open card.
    if (!e->inUse || e->enabled == was[i]) continue;
    if (!e->enabled) {
      // Switched off: its card is closed now, also when it was opened
      // before the list was applied, and nothing of it is kept.
      SLOG("kivSmartCardReadersSetDisabled: closing disabled reader \"%s\"", name_of(e));
      zel::sc_lock_card(e);
      // Works although the flag is already off, since releasing, unlike establishing, does not
      // check it.
      if (e->contextEstablished) kivSmartCardReadersReleaseContext(e, SCARD_LEAVE_CARD);
      e->cardInserted = 0;
      e->cardState = 0;
      e->activeProtocol = 0;
      std::memset(e->atr, 0, sizeof e->atr);
      e->atrLen = 0;
      zel::sc_unlock_card(e);
    } else {
      // Switched on again: opened as when it was found.
      SLOG("kivSmartCardReadersSetDisabled: opening enabled reader \"%s\"", name_of(e));
      // Possible only now that the flag is stored, as establishing refuses a disabled reader.
      kivSmartCardReadersEstablishContext(e, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
    }
  }
}

void kivSmartCardReadersSetHotdeskReader(KivSmartCardReaders* t, const char* name) {
  if (!t || !name) return;
  if (std::strcmp(name, "AUTOREADER") == 0) {
    for (int i = 0; i < KIV_SC_READERS; i++) {
      if (!t->r[i].inUse) continue;
      int j = -1;
      for (int k = 0; k < KIV_SC_READERS; k++)
        if (!t->r[k].inUse) {
          j = k;
          break;
        }
      if (j < 0) break;
      swap_entries(&t->r[i], &t->r[j]);
      t->r[0].hotdeskable = 1;
    }
  }
  const int i = kivSmartCardReadersGetReaderIndexByName(t, name);
  // Nothing is moved for an unknown name (-1) or for a reader that is already in slot 0.
  if (i <= 0) return;
  // The former occupant of slot 0 moves to slot i and loses the hot-desk mark, so both readers
  // have new indexes afterwards.
  swap_entries(&t->r[0], &t->r[i]);
  t->r[0].hotdeskable = 1;
  t->r[i].hotdeskable = 0;
}

// Asks PC/SC for the present state of the card and stores it in the entry. It takes no lock: its
// callers here hold the card lock, because it writes the ATR and flags in place.
LONG kivSmartCardReadersUpdateState(KivSmartCardReader* e) {
  SLOG("kivSmartCardReadersUpdateState(%s)", name_of(e));
  if (!e) {
    SLOG("kivSmartCardReadersUpdateState: Failed to update reader state - reader is null");
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  if (!e->inUse) {
    SLOG("kivSmartCardReadersUpdateState: Failed to update reader state - reader is not in use");
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  if (!e->enabled) {
    SLOG("kivSmartCardReadersUpdateState: Failed to update reader state - reader is not enabled");
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  char readerName[2048];
  DWORD nameLen = sizeof readerName;
  // Goes in as the size of the ATR buffer and comes back as the number of bytes written.
  DWORD atrLen = KIV_SC_ATR_MAX;
  DWORD state = 0, proto = 0;
  const LONG r = SCardStatus(e->card, readerName, &nameLen, &state, &proto, e->atr, &atrLen);
  if (r != SCARD_S_SUCCESS) {
    e->cardState = 0;
    e->activeProtocol = 0;
    e->atrLen = 0;
    e->atr[0] = 0;
    // Only these two errors show that the card or reader is gone; after another error the last
    // known card-present flag stays.
    if (r == LONG(SCARD_E_READER_UNAVAILABLE) || r == LONG(SCARD_W_REMOVED_CARD)) e->cardInserted = 0;
    e->lastError = r;
    SLOG("kivSmartCardReadersUpdateState: SCardStatus Failed Error with error 0x%lX", (unsigned long)r);
    return r;
  }
  e->cardState = state;
  e->activeProtocol = proto;
  e->atrLen = atrLen > KIV_SC_ATR_MAX ? KIV_SC_ATR_MAX : int(atrLen);
  SLOG("kivSmartCardReadersUpdateState: card state is 0x%lX", (unsigned long)state);
  // A card counts as inserted when a bit from 2 to 6 is set: state 0x34 gives 1, state 0x02 gives
  // 0.
  e->cardInserted = (state & 0x7C) ? 1 : 0;
  SLOG(e->cardInserted ? "kivSmartCardReadersUpdateState: card is inserted"
                       : "kivSmartCardReadersUpdateState: card is not inserted");
  int offset = 0, count = 0;
  if (zel::sc_atr_history(e->atr, e->atrLen, &offset, &count)) {
    e->hs = offset;
    e->hsLen = count;
  }
  kivSmartCardReadersPrint(e);
  return r;
}

// Opens the reader and reads its state. With a context already established it only refreshes the
// state, so repeated calls open nothing twice.
LONG kivSmartCardReadersEstablishContext(KivSmartCardReader* e, DWORD protocols) {
  if (!usable(e, "kivSmartCardReadersEstablishContext", "establish context")) return LONG(KIV_SC_INTERNAL_ERROR);
  zel::sc_lock_card(e);
  if (e->contextEstablished) {
    SLOG(" kivSmartCardReadersEstablishContext: Failed to establish context - Context already established for reader "
         "%s",
         name_of(e));
  } else {
    SCARDCONTEXT c = 0;
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
    if (r != SCARD_S_SUCCESS) {
      SLOG(" kivSmartCardReadersEstablishContext: SCardEstablishContext failed with error 0x%lX", (unsigned long)r);
    } else {
      SCARDHANDLE h = 0;
      DWORD proto = 0;
      r = SCardConnect(c, e->name, SCARD_SHARE_SHARED, protocols, &h, &proto);
      if (r != SCARD_S_SUCCESS) {
        SLOG(" kivSmartCardReadersEstablishContext: SCardConnect failed with error 0x%lX", (unsigned long)r);
        // Without a connection the new context is of no use and is given back at once; the entry's
        // own fields are still untouched.
        SCardReleaseContext(c);
      } else {
        // The entry is filled only after both calls have succeeded, so contextEstablished means
        // that context and card handle are both valid to release.
        e->context = c;
        e->card = h;
        e->activeProtocol = proto;
        e->contextEstablished = 1;
      }
    }
  }
  // Runs on each path above, and its result is what the caller gets, not that of
  // SCardEstablishContext or SCardConnect.
  const LONG r = kivSmartCardReadersUpdateState(e);
  zel::sc_unlock_card(e);
  SLOG("kivSmartCardReadersEstablishContext: Established a smartcard context with card in reader %s, result is 0x%lX",
       name_of(e), (unsigned long)r);
  return r;
}

LONG kivSmartCardReadersReleaseContext(KivSmartCardReader* e, DWORD disposition) {
  // A disabled reader's context is still released (disabling does not close
  // it, so nothing else would).
  if (!e || !e->inUse) {
    SLOG("kivSmartCardReadersReleaseContext: Failed to release context - Reader is %s", e ? "not in use" : "null");
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  zel::sc_lock_card(e);
  if (!e->contextEstablished) {
    SLOG("kivSmartCardReadersReleaseContext: Trying to release context that hasn't been established for card %s",
         name_of(e));
    zel::sc_unlock_card(e);
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  // The card handle belongs to the context and is closed first. The result is not checked; the
  // context is released either way, and that result is returned.
  SCardDisconnect(e->card, disposition);
  const LONG r = SCardReleaseContext(e->context);
  SLOG("kivSmartCardReadersReleaseContext: SCardReleaseContext result 0x%lX", (unsigned long)r);
  // Cleared even if the release reported an error, so a second call is refused and does not reuse
  // old handles.
  e->contextEstablished = 0;
  e->context = 0;
  e->card = 0;
  zel::sc_unlock_card(e);
  return r;
}

LONG kivSmartCardReadersCardReset(KivSmartCardReader* e) {
  if (!usable(e, "kivSmartCardReadersCardReset", "reset card")) return LONG(KIV_SC_INTERNAL_ERROR);
  if (!e->contextEstablished) {
    SLOG("kivSmartCardReadersCardReset: Failed to reset card -  Trying to reset smartcard reader \"%s\" but no context "
         "established",
         name_of(e));
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  // The reset itself happens here, as the disposition of the disconnect; the reader is then opened
  // afresh, which also reads the new ATR. If the release fails, it is not reopened.
  LONG r = kivSmartCardReadersReleaseContext(e, SCARD_RESET_CARD);
  if (r == SCARD_S_SUCCESS) r = kivSmartCardReadersEstablishContext(e, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  SLOG("kivSmartCardReadersCardReset: Reset result=0x%lX", (unsigned long)r);
  return r;
}

// Sends one APDU over the protocol in use. On entry *answerLen is the buffer size, on return the
// answer's length, or 0 if the reader is unusable, has no card or the exchange fails.
LONG kivSmartCardReadersTransmit(KivSmartCardReader* e, const uint8_t* apdu, int n, uint8_t* answer, int* answerLen,
                                 int retry) {
  // An empty command may come with a null pointer; a null pointer with a length is refused.
  if (!e || !answer || !answerLen || n < 0 || (n > 0 && !apdu)) return LONG(KIV_SC_INTERNAL_ERROR);
  // A disabled reader (or a slot whose reader has gone) is never sent to.
  if (!usable(e, "kivSmartCardReadersTransmit", "transmit")) {
    *answerLen = 0;
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  // Relies on the last state read and does not ask the reader again.
  if (!e->cardInserted) {
    SLOG("kivSmartCardReadersTransmit: Failed to transmit - no card inserted in reader \"%s\"", name_of(e));
    *answerLen = 0;
    return LONG(KIV_SC_NO_SMARTCARD);
  }
  // Both helpers overwrite *answerLen with a result, so the size is kept to restore it before the
  // second attempt.
  const int capacity = *answerLen;
  LONG r = SCARD_S_SUCCESS;
  for (int attempt = 0; attempt < 2; attempt++) {
    *answerLen = capacity;
    if (e->activeProtocol == SCARD_PROTOCOL_T0) {
      r = transmit_t0(e, apdu, n, answer, answerLen, retry);
      SLOG("kivSmartCardReadersTransmit: kivSmartCardReadersTransmitT0 result is 0x%lX", (unsigned long)r);
    } else if (e->activeProtocol == SCARD_PROTOCOL_T1) {
      r = transmit_t1(e, apdu, n, answer, answerLen);
      SLOG("kivSmartCardReadersTransmit: kivSmartCardReadersTransmitT1 result is 0x%lX", (unsigned long)r);
    } else {
      SLOG("kivSmartCardReadersTransmit: Active protocol is unknown value 0x%X", unsigned(e->activeProtocol));
      *answerLen = 0;
      return LONG(KIV_SC_INTERNAL_ERROR);
    }
    // Another client of the reader reset the card: connect to it again
    // (keeping it as it is) and send the command once more.
    if (r != LONG(SCARD_W_RESET_CARD) || attempt > 0) break;
    DWORD proto = 0;
    const LONG rc = SCardReconnect(e->card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                   SCARD_LEAVE_CARD, &proto);
    SLOG("kivSmartCardReadersTransmit: the card was reset; reconnect result 0x%lX", (unsigned long)rc);
    // A second attempt makes sense only over the same protocol, because the entry's activeProtocol
    // chooses the helper. Otherwise r still holds SCARD_W_RESET_CARD and the caller sees that.
    if (rc != SCARD_S_SUCCESS || proto != e->activeProtocol) break;
  }
  uint8_t sw1 = 0, sw2 = 0;
  // The status word is read only for the log; a card's refusal is still SCARD_S_SUCCESS to the
  // caller, who must look at the last two bytes.
  if (r == SCARD_S_SUCCESS && status_word(answer, *answerLen, &sw1, &sw2))
    SLOG("kivSmartCardReadersTransmit: answer of %d bytes, status %02X%02X", *answerLen, sw1, sw2);
  return r;
}

LONG kivSmartCardReadersCardGetAttrib(KivSmartCardReader* e, DWORD id, uint8_t** out, DWORD* length) {
  *out = nullptr;
  if (!usable(e, "kivSmartCardReadersCardGetAttrib", "get attrib")) {
    *length = 0;
    return LONG(KIV_SC_INTERNAL_ERROR);
  }
  DWORD len = 0;
  // The first call, without a buffer, only asks for the size; the second below fetches the data.
  LONG r = SCardGetAttrib(e->card, id, nullptr, &len);
  if (r != SCARD_S_SUCCESS) {
    SLOG("kivSmartCardReadersCardGetAttrib: Failed to get attrib length with error 0x%lX", (unsigned long)r);
    *length = 0;
    return r;
  }
  *out = static_cast<uint8_t*>(std::malloc(len ? len : 1));
  if (!*out) return LONG(SCARD_E_NO_MEMORY);
  // The buffer now belongs to the caller, who must free it, also when this call fails and the
  // length is reported as 0.
  r = SCardGetAttrib(e->card, id, *out, &len);
  if (r != SCARD_S_SUCCESS)
    SLOG("kivSmartCardReadersCardGetAttrib: Failed to get attrib with error 0x%lX", (unsigned long)r);
  else
    SLOG("kivSmartCardReadersCardGetAttrib: Successfully got attrib");
  *length = r == SCARD_S_SUCCESS ? len : 0;
  return r;
}

void kivSmartCardReadersPrint(KivSmartCardReader* e) {
  if (!e) return;
  auto tf = [](int v) { return v ? "true" : "false"; };
  SLOG("***SMARTCARD READER***");
  if (!e->inUse) {
    SLOG("This reader is not in use");
  } else {
    // Two hex digits per byte and one terminator. The whole buffer is printed, so digits beyond
    // the logged ATR length are not part of the ATR.
    char atr[2 * KIV_SC_ATR_MAX + 1];
    for (int i = 0; i < KIV_SC_ATR_MAX; i++) std::snprintf(atr + 2 * i, 3, "%02X", e->atr[i]);
    SLOG("Name: %s", name_of(e));
    SLOG("Hotdeskable: %s", tf(e->hotdeskable));
    SLOG("Enabled: %s", tf(e->enabled));
    SLOG("Card inserted: %s", tf(e->cardInserted));
    SLOG("Context: 0x%lX", (unsigned long)e->context);
    SLOG("hCard: 0x%lX", (unsigned long)e->card);
    SLOG("Active protocol: 0x%lX", (unsigned long)e->activeProtocol);
    SLOG("Last error: 0x%lX", (unsigned long)e->lastError);
    SLOG("Atr: %s", atr);
    SLOG("Atr length: %d", e->atrLen);
    SLOG("Atr history: %d", e->hs);
    SLOG("Atr history length: %d", e->hsLen);
    SLOG("Card serial number: %d", e->sn);
    SLOG("Reader serial number: %d", e->readerSn);
    SLOG("Max APDU size: %d", e->maxApduSize);
    SLOG("Max payload size: %d", e->maxPayloadSize);
    SLOG("Reader VID: 0x%X", unsigned(e->vid));
    SLOG("Reader PID: 0x%X", unsigned(e->pid));
    SLOG("Reader Model: %s", e->model ? e->model : "(null)");
    SLOG("External reader: %s", tf(e->ext));
  }
  SLOG("**********************");
}

// The table lock is held through the card I/O, so the slot cannot be given to another reader
// meanwhile; other users of that lock wait as long. A null table ends as "not found".
LONG kivSmartCardReadersEstablishContextByIndex(KivSmartCardReaders* t, int index) {
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, index);
  LONG r;
  if (!e) {
    SLOG("kivSmartCardReadersEstablishContextByIndex: Failed to find reader for index %d", index);
    r = LONG(KIV_SC_INTERNAL_ERROR);
  } else {
    r = kivSmartCardReadersEstablishContext(e, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  }
  kivSmartCardReadersUnlock(t);
  return r;
}

LONG kivSmartCardReadersEstablishContextByName(KivSmartCardReaders* t, const char* name) {
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReader(t, name);
  LONG r;
  if (!e) {
    SLOG("kivSmartCardReadersEstablishContextByIndex: Failed to find reader");
    r = LONG(KIV_SC_INTERNAL_ERROR);
  } else {
    r = kivSmartCardReadersEstablishContext(e, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
  }
  kivSmartCardReadersUnlock(t);
  return r;
}

LONG kivSmartCardReadersReleaseContextByIndex(KivSmartCardReaders* t, int index) {
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, index);
  LONG r;
  if (!e) {
    SLOG("kivSmartCardReadersReleaseContextByIndex: Failed to release context - Failed to find reader with index %d",
         index);
    r = LONG(KIV_SC_INTERNAL_ERROR);
  } else {
    r = kivSmartCardReadersReleaseContext(e, SCARD_LEAVE_CARD);
  }
  kivSmartCardReadersUnlock(t);
  return r;
}

LONG kivSmartCardReadersReleaseContextByName(KivSmartCardReaders* t, const char* name) {
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReader(t, name);
  LONG r;
  if (!e) {
    SLOG("kivSmartCardReadersReleaseContextByName: Failed to find reader with name \"%s\"", name ? name : "null");
    r = LONG(KIV_SC_INTERNAL_ERROR);
  } else {
    r = kivSmartCardReadersReleaseContext(e, SCARD_LEAVE_CARD);
  }
  kivSmartCardReadersUnlock(t);
  return r;
}

// Switches the protocol by closing the card with a reset and opening it again with only the wanted
// protocol on offer.
LONG kivSmartCardReadersCardProtoByIndex(KivSmartCardReaders* t, int index, DWORD protocol) {
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, index);
  // May log before the null check, since name_of accepts a null entry.
  SLOG("kivSmartCardReadersCardProto(\"%s\", 0x%X)", name_of(e), unsigned(protocol));
  LONG r;
  if (!e) {
    SLOG("kivSmartCardReadersCardProto: Failed to set card proto - Reader is null");
    r = LONG(KIV_SC_INTERNAL_ERROR);
  } else {
    r = kivSmartCardReadersReleaseContext(e, SCARD_RESET_CARD);
    if (r == SCARD_S_SUCCESS) r = kivSmartCardReadersEstablishContext(e, protocol);
    // Judged by the protocol now in the entry, and only for the log; the caller gets the result of
    // the release or of the reopening.
    if (e->activeProtocol == protocol)
      SLOG("kivSmartCardReadersCardProto: Successfully changed protocol to 0x%X", unsigned(protocol));
    else
      SLOG("kivSmartCardReadersCardProto: Unsuccessful protocol change - Tried to change to 0x%lX but active procotol "
           "is 0x%lX",
           (unsigned long)protocol, (unsigned long)e->activeProtocol);
  }
  kivSmartCardReadersUnlock(t);
  return r;
}

// Unlike the wrappers above, this takes the card lock but not the table lock. For an unknown name
// the entry is null: both lock calls do nothing and the state read returns the error.
LONG kivSmartCardReadersUpdateStateByName(KivSmartCardReaders* t, const char* name) {
  KivSmartCardReader* e = kivSmartCardReadersGetReader(t, name);
  zel::sc_lock_card(e);
  const LONG r = kivSmartCardReadersUpdateState(e);
  zel::sc_unlock_card(e);
  return r;
}

}  // extern "C"
