// The smart-card record: the monitor thread that follows the PC/SC reader
// list and card states, and the hot-desk operations of the session.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/log.h"
#include "client/client.h"
#include "client/settings.h"
#include "crypto/codec.h"
#include "rdd/scard.h"
#include "session/session.h"

#define SLOG(...) kivLog(KIV_LOG_SMARTCARD, KIV_LOG_INFO, __VA_ARGS__)
#define SERR(...) kivLog(KIV_LOG_SMARTCARD, KIV_LOG_ERROR, __VA_ARGS__)

namespace {

KivSmartCard* card_of(KivCtx* ctx) { return kivRDDGetSmartCard(kivClientGetRDD(ctx)); }

bool smartcard_setting(KivCtx* ctx) {
  KivSettings* s = kivClientGetSettings(ctx);
  return s && kivSettingsGetSmartcard(s);
}

// The names of a PC/SC multi-string.
std::vector<std::string> split_names(const char* buf, DWORD len) {
  std::vector<std::string> out;
  DWORD i = 0;
  while (buf && i < len && buf[i]) {
    const size_t n = strnlen(buf + i, len - i);
    out.emplace_back(buf + i, n);
    i += DWORD(n) + 1;
  }
  return out;
}

void log_state_bits(DWORD s, std::string& out) {
  static const struct {
    DWORD bit;
    const char* text;
  } bits[] = {{0x01, "Ignore "}, {0x02, "Changed "},   {0x04, "Unknown "}, {0x08, "Unavailable "}, {0x10, "Empty "},
              {0x20, "Present "}, {0x80, "Exclusive "}, {0x100, "InUse "},  {0x200, "Mute "}};
  for (auto& b : bits)
    if (s & b.bit) out += b.text;
}

// The thread's reader-state list: names kept in one multi-string buffer the
// records point into.
struct StateList {
  char* names = nullptr;
  int count = 0;
  SCARD_READERSTATE* states = nullptr;
};

int list_readers(SCARDCONTEXT c, std::vector<std::string>& out, LONG* result) {
  char buf[2048];
  DWORD len = sizeof buf;
  *result = SCardListReaders(c, nullptr, buf, &len);
  if (*result != SCARD_S_SUCCESS) return 0;
  out = split_names(buf, len);
  return 1;
}

// Builds the hot-desk texts and reports the card (the table lock held).
void hotdesk_insert(KivCtx* ctx, KivSmartCardReader* e) {
  std::string atr;
  char b[8];
  for (int i = 0; i < e->atrLen; i++) {
    std::snprintf(b, sizeof b, "%02X", e->atr[i]);
    atr += b;
  }
  char count[8], offset[8];
  std::snprintf(count, sizeof count, "%02X", unsigned(e->hsLen) & 0xFF);
  std::snprintf(offset, sizeof offset, "%02X", unsigned(e->hs) & 0xFF);
  SLOG("Hotdesk reader card inserted");
  kivSessionSmartCardInsert(ctx, atr.c_str(), count, offset);
}

}  // namespace

namespace zel {
int& sc_monitor_wait_ms() {
  static int v = 500;
  return v;
}
ScStatusChangeFn& sc_status_change_fn() {
  static ScStatusChangeFn f = SCardGetStatusChange;
  return f;
}
bool sc_redirection_on(KivSmartCard* card) { return card && __atomic_load_n(&card->enabled, __ATOMIC_RELAXED) != 0; }
}  // namespace zel

namespace {

enum class RoundEnd { kStop, kServiceLost };

// Answers of PC/SC that mean the service itself has gone (or was restarted,
// which leaves the thread's context dead).
bool service_gone(LONG r) {
  return r == LONG(SCARD_E_NO_SERVICE) || r == LONG(SCARD_E_SERVICE_STOPPED) || r == LONG(SCARD_F_COMM_ERROR) ||
         r == LONG(SCARD_E_INVALID_HANDLE);
}

// Takes an order from the record's queue, waiting up to ms (0: not at all):
// true for the stop order.
bool stop_ordered(KivSmartCard* card, int ms) {
  auto* ev = static_cast<KivEvent*>(ms > 0 ? kivQueueTimedGet(card->events, ms) : kivQueueTryGet(card->events));
  if (!ev) return false;
  const bool stop = kivEventGetType(ev) == 0;
  if (stop) SLOG("kivSmartCardThread: DISCONNECT - cleaning up thread");
  kivEventDelete(ev);
  return stop;
}

// Waits, on the record's queue, until the PC/SC service answers again:
// true when it does, false when the thread is told to stop meanwhile.
bool wait_for_service(KivSmartCard* card) {
  SLOG("kivSmartCardThread: waiting for the smart-card service");
  for (;;) {
    if (stop_ordered(card, zel::sc_monitor_wait_ms())) return false;
    SCARDCONTEXT c = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c) == SCARD_S_SUCCESS) {
      SCardReleaseContext(c);
      SLOG("kivSmartCardThread: the smart-card service is back");
      return true;
    }
  }
}

// Every reader of the table leaves it: owners lose their readers, the
// device manager is told, and a card reported in the hot-desk reader is
// reported removed.
void readers_gone(KivCtx* ctx, bool reportHotdesk) {
  KivSmartCard* card = card_of(ctx);
  KivRDD* rdd = kivClientGetRDD(ctx);
  KivSmartCardReaders* t = card->readers;
  std::vector<std::string> names;
  bool hotdeskCard = false;
  kivSmartCardReadersLock(t);
  for (int i = 0; i < KIV_SC_READERS; i++) {
    KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, i);
    if (e && e->name) names.emplace_back(e->name);
  }
  if (KivSmartCardReader* h = kivSmartCardReadersGetHotdeskReader(t)) hotdeskCard = h->enabled && h->cardInserted;
  kivSmartCardReadersUnlock(t);
  SLOG("kivSmartCardThread: %d readers leave the table", int(names.size()));
  for (auto& n : names) zel::sc_reader_left(rdd, n.c_str());
  if (reportHotdesk && hotdeskCard && smartcard_setting(ctx) && zel::sc_redirection_on(card))
    kivSessionSmartCardRemove(ctx);
}

// One life of the PC/SC service: the initial listing, the readers taken into
// the table, then following reader and card changes until the stop order
// (kStop) or until the service goes away (kServiceLost). A round after the
// first announces what it finds to the device manager and reports a card in
// the hot-desk reader, as the first line of a connection and an insertion
// would.
RoundEnd monitor_round(KivCtx* ctx, bool again) {
  KivSmartCard* card = card_of(ctx);
  KivRDD* rdd = kivClientGetRDD(ctx);
  KivSmartCardReaders* t = card->readers;
  StateList list;
  auto free_list = [&list] {
    std::free(list.names);
    std::free(list.states);
    list = StateList{};
  };

  // Initial listing.
  {
    SCARDCONTEXT c = 0;
    LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
    std::vector<std::string> names;
    if (r != SCARD_S_SUCCESS) {
      SLOG("kivSmartCardThread - Failed to establish context error 0x%lX", (unsigned long)r);
    } else {
      DWORD len = 2048;
      char* buf = static_cast<char*>(std::calloc(1, 2049));
      r = SCardListReaders(c, nullptr, buf, &len);
      if (r == SCARD_S_SUCCESS) {
        names = split_names(buf, len);
        if (names.empty()) SLOG("No smart card readers, for now do nothing");
        for (auto& n : names) SLOG("SCardListReaders reader %s", n.c_str());
        SLOG("Found %d smart card readers", int(names.size()));
        list.names = buf;
        list.count = int(names.size());
        list.states = static_cast<SCARD_READERSTATE*>(std::calloc(names.empty() ? 1 : names.size(),
                                                                   sizeof(SCARD_READERSTATE)));
        const char* p = buf;
        for (int i = 0; i < list.count; i++) {
          list.states[i].szReader = p;
          p += names[size_t(i)].size() + 1;
        }
      } else {
        if (r != LONG(SCARD_E_NO_READERS_AVAILABLE)) SLOG("SCardListReaders failed - 0x%lX", (unsigned long)r);
        std::free(buf);
      }
      SCardReleaseContext(c);
    }
  }

  SCARDCONTEXT context = 0;
  LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context);
  if (r != SCARD_S_SUCCESS && r != LONG(SCARD_E_READER_UNAVAILABLE)) {
    SLOG("kivSmartCardThread: Failed to get initial smartcard context, error=0x%lX.", (unsigned long)r);
    free_list();
    return RoundEnd::kServiceLost;
  }
  kivSmartCardPopulateDevices(ctx, context);
  // Readers present at the start are announced with the first good line of
  // the device-manager connection; a connection that is already up learns
  // of them now.
  if (again) {
    kivRDDScSend(rdd);
    kivSmartCardCheckHotdesk(ctx);
  }
  if (list.count > 0) {
    for (int i = 0; i < list.count; i++) list.states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    r = SCardGetStatusChange(context, 0, list.states, DWORD(list.count));
    if (r != SCARD_S_SUCCESS && r != LONG(SCARD_E_TIMEOUT) && r != LONG(SCARD_E_READER_UNAVAILABLE)) {
      SLOG("kivSmartCardThread: Could not get initial state of smartcard readers, error=0x%lX", (unsigned long)r);
      SCardReleaseContext(context);
      free_list();
      return RoundEnd::kServiceLost;
    }
    for (int i = 0; i < list.count; i++) {
      std::string text = "Reader ";
      text += list.states[i].szReader;
      char b[64];
      std::snprintf(b, sizeof b, ":\n\tState: 0x%lx ", (unsigned long)list.states[i].dwEventState);
      text += b;
      log_state_bits(list.states[i].dwEventState, text);
      if (list.states[i].dwEventState & SCARD_STATE_PRESENT) {
        text += "\n\tATR: ";
        for (DWORD k = 0; k < list.states[i].cbAtr && k < sizeof list.states[i].rgbAtr; k++) {
          std::snprintf(b, sizeof b, "%02X ", list.states[i].rgbAtr[k]);
          text += b;
        }
      }
      SLOG("%s\n", text.c_str());
    }
  }

  // Failed waits in a row: the daemon can answer a stale reader list at once,
  // again and again, until its own list settles; from the second such answer
  // on the thread rests for one wait before asking again instead of spinning.
  int failedWaits = 0;
  RoundEnd end = RoundEnd::kStop;
  for (;;) {
    const int wait = zel::sc_monitor_wait_ms();
    // Without readers (or after repeated failures) the wait is spent on the
    // event queue, so a stop ends it at once.
    const bool rest = list.count == 0 || failedWaits >= 2;
    if (stop_ordered(card, rest ? wait : 0)) break;
    for (int i = 0; i < list.count; i++) list.states[i].dwCurrentState = list.states[i].dwEventState;
    if (list.count > 0) {
      r = zel::sc_status_change_fn()(context, DWORD(wait), list.states, DWORD(list.count));
    } else {
      r = LONG(SCARD_E_TIMEOUT);
    }
    const bool failed = r == LONG(SCARD_E_NO_READERS_AVAILABLE) || r == LONG(SCARD_E_UNKNOWN_READER) ||
                        r == LONG(SCARD_E_READER_UNAVAILABLE);
    failedWaits = failed ? failedWaits + 1 : 0;
    if (r == LONG(SCARD_E_NO_READERS_AVAILABLE)) {
      SLOG("kivSmartCardThread: No readers available");
    } else if (r == LONG(SCARD_E_UNKNOWN_READER)) {
      SLOG("kivSmartCardThread: Unknown Reader");
    } else if (r == LONG(SCARD_E_READER_UNAVAILABLE)) {
      // A reader of the list went away; the re-listing below sees it.
    } else if (r != SCARD_S_SUCCESS && r != LONG(SCARD_E_TIMEOUT)) {
      // The service went away (or its answers make no sense any more): the
      // readers are given up and taken up again once it answers.
      SLOG("kivSmartCardThread: Got a error %lX, waiting for the smart-card service", (unsigned long)r);
      end = RoundEnd::kServiceLost;
      break;
    } else if (r == SCARD_S_SUCCESS) {
      const bool flag = smartcard_setting(ctx) && zel::sc_redirection_on(card);
      std::vector<KivString*> lines;
      bool removed_hotdesk = false;
      kivSmartCardReadersLock(t);
      SLOG("kivSmartCardThread: Got a state change to ");
      for (int i = 0; i < list.count; i++) {
        SCARD_READERSTATE& s = list.states[i];
        auto tf = [](DWORD v) { return v ? "TRUE" : "FALSE"; };
        SLOG("reader[%d] \"%s\"", i, s.szReader);
        SLOG("dwCurrentState & SCARD_STATE_PRESENT = %s\ndwCurrentState & SCARD_STATE_CHANGED = %s",
             tf(s.dwCurrentState & SCARD_STATE_PRESENT), tf(s.dwCurrentState & SCARD_STATE_CHANGED));
        SLOG("dwEventState & SCARD_STATE_PRESENT = %s\ndwEventState & SCARD_STATE_CHANGED = %s",
             tf(s.dwEventState & SCARD_STATE_PRESENT), tf(s.dwEventState & SCARD_STATE_CHANGED));
        KivSmartCardReader* e = kivSmartCardReadersGetReader(t, s.szReader);
        if (!e) continue;
        const bool was = s.dwCurrentState & SCARD_STATE_PRESENT;
        const bool is = s.dwEventState & SCARD_STATE_PRESENT;
        if (was && !is) {
          SLOG("kivSmartCardThread: CARD REMOVED FROM READER %s", s.szReader);
          zel::sc_lock_card(e);
          kivSmartCardReadersUpdateState(e);
          const LONG rr = kivSmartCardReadersReleaseContext(e, SCARD_LEAVE_CARD);
          zel::sc_unlock_card(e);
          if (rr == SCARD_S_SUCCESS && flag) {
            if (kivSmartCardReadersIsHotdeskReader(t, s.szReader)) removed_hotdesk = true;
            if (KivString* l = zel::sc_announcement(rdd, t, e)) lines.push_back(l);
          }
        } else if (!was && is) {
          SLOG("kivSmartCardThread: CARD INSERTED INTO READER %s", s.szReader);
          zel::sc_lock_card(e);
          kivSmartCardReadersUpdateState(e);
          const LONG rr = kivSmartCardReadersEstablishContext(e, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1);
          zel::sc_unlock_card(e);
          if (rr == SCARD_S_SUCCESS && flag) {
            if (kivSmartCardReadersIsHotdeskReader(t, s.szReader)) hotdesk_insert(ctx, e);
            if (KivString* l = zel::sc_announcement(rdd, t, e)) lines.push_back(l);
          }
        }
      }
      kivSmartCardReadersUnlock(t);
      if (removed_hotdesk) kivSessionSmartCardRemove(ctx);
      zel::sc_send_announcements(rdd, lines.data(), int(lines.size()));
    }
    // The re-listing answers a PC/SC code as an int: its 32 bits are the code.
    const int listed = kivSmartCardCheckStatus(ctx, &list.names, &list.count, &list.states);
    if (service_gone(LONG(uint32_t(listed)))) {
      SLOG("kivSmartCardThread: the re-listing failed with 0x%lX, waiting for the smart-card service",
           (unsigned long)(DWORD)listed);
      end = RoundEnd::kServiceLost;
      break;
    }
  }
  SCardReleaseContext(context);
  free_list();
  return end;
}

}  // namespace

extern "C" {

KivSmartCard* kivSmartCardNew(void) {
  auto* c = static_cast<KivSmartCard*>(std::calloc(1, sizeof(KivSmartCard)));
  if (!c) return nullptr;
  c->events = kivQueueNew();
  c->readers = kivSmartCardReadersNew();
  c->enabled = 1;
  return c;
}

void kivSmartCardDelete(KivSmartCard* card) {
  if (!card) return;
  // A monitor still running would use the record after it is gone.
  kivSmartCardStopThread(card);
  while (void* item = kivQueueTryGet(card->events)) kivEventDelete(static_cast<KivEvent*>(item));
  kivQueueDelete(card->events, 0);
  kivSmartCardReadersFree(card->readers);
  std::free(card);
}

KivSmartCardReaders* kivSmartCardGetReaders(KivSmartCard* card) { return card ? card->readers : nullptr; }

void kivSmartCardEnable(KivSmartCard* card, int flag) {
  if (card) __atomic_store_n(&card->enabled, flag, __ATOMIC_RELAXED);
}

void* kivSmartCardCreateThread(KivCtx* ctx) {
  KivSmartCard* card = card_of(ctx);
  if (!card) return nullptr;
  if (!__atomic_load_n(&card->enabled, __ATOMIC_RELAXED)) return card;
  if (card->thread) return card->thread;
  SLOG("Creating smartcard thread");
  card->thread = kivThreadCreate(kivSmartCardThread, ctx);
  return card->thread;
}

void kivSmartCardStopThread(KivSmartCard* card) {
  kivLog(KIV_LOG_NETWORK, KIV_LOG_INFO, "Stopping smartcard thread");
  if (!card || !card->thread) return;
  kivQueuePut(card->events, kivEventNew(0, nullptr));
  kivThreadWait(card->thread);
  kivThreadDelete(card->thread);
  card->thread = nullptr;
}

void kivSmartCardPutEvent(KivSmartCard* card, int type, void* data) {
  if (card) kivQueuePut(card->events, kivEventNew(type, data));
}

void kivSmartCardPopulateDevices(KivCtx* ctx, SCARDCONTEXT context) {
  std::vector<std::string> names;
  LONG r;
  if (!list_readers(context, names, &r)) {
    if (r != LONG(SCARD_E_NO_READERS_AVAILABLE)) SLOG("SCardListReaders failed - 0x%lX", (unsigned long)r);
    return;
  }
  if (names.empty()) {
    SLOG("No smart card readers, for now do nothing");
    return;
  }
  for (auto& n : names) {
    SLOG("SCardListReaders reader %s", n.c_str());
    kivSmartCardReadersAdd(ctx, n.c_str());
  }
}

int kivSmartCardCheckStatus(KivCtx* ctx, char** names, int* count, SCARD_READERSTATE** states) {
  KivRDD* rdd = kivClientGetRDD(ctx);
  KivSmartCardReaders* t = kivSmartCardGetReaders(card_of(ctx));
  SCARDCONTEXT c = 0;
  const LONG opened = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (opened != SCARD_S_SUCCESS) {
    // Without the service nothing can be listed: the table stays as it is
    // and the caller learns why.
    SERR("kivSmartCardCheckStatus: Failed to establish context, error = 0x%lx", (unsigned long)opened);
    return int(opened);
  }
  SLOG("kivSmartCardCheckStatus: Check for updates");
  DWORD len = 0;
  LONG r = SCardListReaders(c, nullptr, nullptr, &len);
  std::vector<std::string> fresh;
  char* buf = nullptr;
  if (r == LONG(SCARD_E_NO_READERS_AVAILABLE)) {
    len = 0;
  } else if (r != SCARD_S_SUCCESS) {
    SERR("kivSmartCardCheckStatus: Failed to get length of reader list, error = 0x%lx", (unsigned long)r);
    SCardReleaseContext(c);
    return int(r);
  } else {
    buf = static_cast<char*>(std::calloc(1, len + 1));
    r = buf ? SCardListReaders(c, nullptr, buf, &len) : LONG(SCARD_E_NO_MEMORY);
    if (r == LONG(SCARD_E_NO_READERS_AVAILABLE)) {
      len = 0;
    } else if (r != SCARD_S_SUCCESS) {
      SERR("kivSmartCardCheckStatus: Failed to get reader list, error = 0x%lx", (unsigned long)r);
      std::free(buf);
      SCardReleaseContext(c);
      return int(r);
    }
    fresh = split_names(buf, len);
  }
  for (auto& n : fresh) SLOG("kivSmartCardCheckStatus: New list has \"%s\" reader", n.c_str());
  SLOG("kivSmartCardCheckStatus: New list was %d entries", int(fresh.size()));

  std::vector<std::string> old;
  for (int i = 0; i < *count; i++) old.emplace_back((*states)[i].szReader ? (*states)[i].szReader : "");
  auto* fresh_states =
      static_cast<SCARD_READERSTATE*>(std::calloc(fresh.empty() ? 1 : fresh.size(), sizeof(SCARD_READERSTATE)));
  // The records point into the new buffer; a name already known keeps its
  // current and event states.
  {
    const char* p = buf;
    for (size_t i = 0; i < fresh.size(); i++) {
      for (int j = 0; j < *count; j++)
        if (old[size_t(j)] == fresh[i]) fresh_states[i] = (*states)[j];
      fresh_states[i].szReader = p;
      p += fresh[i].size() + 1;
    }
  }
  auto known = [](const std::vector<std::string>& v, const std::string& n) {
    for (auto& x : v)
      if (x == n) return true;
    return false;
  };
  // Every reader that came is added and every one that went is removed, also
  // when several change in one interval or the last one leaves.
  std::vector<KivString*> lines;
  for (auto& n : fresh) {
    if (known(old, n)) continue;
    SLOG("kivSmartCardCheckStatus: Plugged in a card reader");
    if (kivSmartCardReadersAdd(ctx, n.c_str()) > 0) {
      SLOG("kivSmartCardAddNewReader: New reader added %s", n.c_str());
      kivSmartCardReadersLock(t);
      const bool hot = kivSmartCardReadersIsHotdeskReader(t, n.c_str()) != 0;
      if (KivString* l = zel::sc_announcement(rdd, t, kivSmartCardReadersGetReader(t, n.c_str())))
        lines.push_back(l);
      kivSmartCardReadersUnlock(t);
      if (hot) kivSmartCardCheckHotdesk(ctx);
    }
  }
  for (auto& n : old) {
    if (known(fresh, n)) continue;
    SLOG("kivSmartCardCheckStatus: Unplugged a card reader");
    SLOG("kivSmartCardRemoveReader: Old reader removed %s", n.c_str());
    // Its owner loses it and the device manager hears that it left.
    zel::sc_reader_left(rdd, n.c_str());
  }
  zel::sc_send_announcements(rdd, lines.data(), int(lines.size()));
  std::free(*states);
  std::free(*names);
  *states = fresh_states;
  *names = buf;
  *count = int(fresh.size());
  SCardReleaseContext(c);
  return r == LONG(SCARD_E_NO_READERS_AVAILABLE) ? int(r) : 0;
}

void* kivSmartCardThread(void* arg) {
  auto* ctx = static_cast<KivCtx*>(arg);
  KivSmartCard* card = card_of(ctx);
  KivSmartCardReaders* t = card->readers;
  // One round per life of the PC/SC service: when it goes away (stopped,
  // restarted by its service manager, upgraded) every reader leaves, the
  // thread waits for the service and then takes up its readers again.
  for (int round = 0;; round++) {
    if (round > 0 && !wait_for_service(card)) break;
    if (monitor_round(ctx, round > 0) == RoundEnd::kStop) break;
    readers_gone(ctx, true);
  }
  // The readers end with the thread: their owners lose them too (a bus
  // worker left without an owner would never be told to end).
  readers_gone(ctx, false);
  kivSmartCardReadersLock(t);
  kivSmartCardReadersResetAll(t);
  kivSmartCardReadersUnlock(t);
  return nullptr;
}

int kivSmartCardInit(void) {
  SCARDCONTEXT c = 0;
  LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (r != SCARD_S_SUCCESS) {
    SLOG("kivSmartCardInit: Failed to establish smart card context - 0x%lX", (unsigned long)r);
    return 0;
  }
  std::vector<std::string> names;
  if (!list_readers(c, names, &r)) {
    SLOG("SCardListReaders failed - 0x%X", 0);
  } else if (names.empty()) {
    SLOG("No smartcard readers available");
  } else {
    for (auto& n : names) SLOG("SmartCard Reader: %s", n.c_str());
  }
  SCardReleaseContext(c);
  return 0;
}

int kivSmartCardGetHistory(const uint8_t* atr, int length, int* offset, int* count) {
  return zel::sc_atr_history(atr, length, offset, count) ? 1 : 0;
}

LONG kivSmartCardGetStatus(void*, const char* reader, uint8_t** atr, DWORD* atrLen) {
  SLOG("Get Status");
  if (!reader) {
    SLOG("Null card specified");
    return LONG(SCARD_E_INVALID_PARAMETER);
  }
  SCARDCONTEXT c = 0;
  LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (r != SCARD_S_SUCCESS) {
    SLOG("Failed to establish context");
    return r;
  }
  SCARDHANDLE h = 0;
  DWORD proto = 0;
  r = SCardConnect(c, reader, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &h, &proto);
  if (r != SCARD_S_SUCCESS) {
    SLOG("Failed to connect to card");
  } else {
    *atr = static_cast<uint8_t*>(std::calloc(1, KIV_SC_ATR_MAX));
    *atrLen = KIV_SC_ATR_MAX;
    DWORD state = 0;
    r = SCardStatus(h, nullptr, nullptr, &state, &proto, *atr, atrLen);
    if (r != SCARD_S_SUCCESS) SLOG("Failed to get status");
    SCardDisconnect(h, SCARD_LEAVE_CARD);
    SLOG("Get status result=0x%lX", (unsigned long)r);
  }
  SCardReleaseContext(c);
  return r;
}

LONG kivSmartCardProcessCardProto(void*, const char* reader, DWORD protocol) {
  SLOG("Card proto");
  if (!reader) {
    SLOG("Null card specified");
    return LONG(SCARD_E_INVALID_PARAMETER);
  }
  SCARDCONTEXT c = 0;
  LONG r = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c);
  if (r != SCARD_S_SUCCESS) return r;
  SCARDHANDLE h = 0;
  DWORD active = 0;
  r = SCardConnect(c, reader, SCARD_SHARE_DIRECT, protocol, &h, &active);
  if (r != SCARD_S_SUCCESS)
    SLOG("Unsuccessful protocol change to 0x%lX. Active protocol 0x%lX. Connect result 0x%lX.",
         (unsigned long)protocol, (unsigned long)active, (unsigned long)r);
  else if (active == protocol)
    SLOG("Successfully changed protocol to %s", protocol == 1 ? "T=0" : "T=1");
  else
    SLOG("Unsuccessful protocol change to 0x%lX. Active protocol 0x%lX", (unsigned long)protocol,
         (unsigned long)active);
  if (r == SCARD_S_SUCCESS) SCardDisconnect(h, SCARD_LEAVE_CARD);
  SCardReleaseContext(c);
  return r;
}

LONG kivSmartCardProcessHotdesk(KivSmartCard* card, DWORD protocol) {
  return kivSmartCardReadersCardProtoByIndex(kivSmartCardGetReaders(card), 0, protocol);
}

int xtoi(const char* text) {
  int v = 0;
  for (const char* p = text; p && *p; p++) {
    v <<= 4;
    const char ch = *p;
    if (ch >= '0' && ch <= '9')
      v += ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      v += ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      v += ch - 'A' + 10;
    else
      break;
  }
  return v;
}

unsigned long kivSmartCardProcessHotdeskApduInf(KivSmartCard* card, const char* apdu, char** answer) {
  if (answer) *answer = nullptr;
  // The command is not logged: it may carry a PIN or a key.
  const size_t textLen = apdu ? std::strlen(apdu) : 0;
  SLOG("kivSmartCardProcessHotdeskApduInf: apduIn of %zu hexadecimal digits", textLen);
  if (!card || !answer) return KIV_SC_INTERNAL_ERROR;
  // Hexadecimal text only, two digits per byte, at most 512 bytes.
  bool hex = textLen > 0 && textLen % 2 == 0 && textLen <= 1024;
  for (size_t i = 0; hex && i < textLen; i++) hex = std::isxdigit(static_cast<unsigned char>(apdu[i])) != 0;
  if (!hex) {
    SLOG("kivSmartCardProcessHotdeskApduInf: refused an APDU text that is not hexadecimal bytes");
    return KIV_SC_INTERNAL_ERROR;
  }
  if (!zel::sc_redirection_on(card)) {
    SLOG("kivSmartCardProcessHotdeskApduInf: smart-card redirection is off");
    return KIV_SC_INTERNAL_ERROR;
  }
  uint8_t bytes[512];
  const int n = hexToBytes(bytes, apdu, int(sizeof bytes));
  if (n < 0) return KIV_SC_INTERNAL_ERROR;
  KivSmartCardReaders* t = card->readers;
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetHotdeskReader(t);
  if (!e) {
    SLOG("kivSmartCardProcessHotdeskApduInf: Failed to get hotdesk reader");
    kivSmartCardReadersUnlock(t);
    return KIV_SC_INTERNAL_ERROR;
  }
  // The card lock keeps the reader while the table is free for others.
  zel::sc_lock_card(e);
  kivSmartCardReadersUnlock(t);
  uint8_t out[512];
  int outLen = sizeof out;
  const LONG r = kivSmartCardReadersTransmit(e, bytes, n, out, &outLen, 1);
  zel::sc_unlock_card(e);
  if (r != SCARD_S_SUCCESS) {
    SLOG("kivSmartCardProcessHotdeskApduInf: Failed to transmit apdu res=0x%lX", (unsigned long)r);
  } else {
    SLOG("kivSmartCardProcessHotdeskApduInf: Successfully transmited apdu");
    *answer = static_cast<char*>(std::malloc(size_t(outLen) * 2 + 1));
    if (*answer) bytesToHex(*answer, out, outLen);
  }
  return (unsigned long)(DWORD)r;
}

unsigned long kivSmartCardProcessHotdeskCardReset(KivSmartCard* card, uint8_t** atr, int* atrLen, int* hsOffset,
                                                  int* hsCount) {
  if (atr) *atr = nullptr;
  if (atrLen) *atrLen = 0;
  if (!card) return KIV_SC_INTERNAL_ERROR;
  if (!zel::sc_redirection_on(card)) {
    SLOG("kivSmartCardProcessHotdeskCardReset: smart-card redirection is off");
    return KIV_SC_INTERNAL_ERROR;
  }
  KivSmartCardReaders* t = card->readers;
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetHotdeskReader(t);
  const LONG r = kivSmartCardReadersCardReset(e);
  if (r == SCARD_S_SUCCESS && e) {
    if (atr) {
      *atr = static_cast<uint8_t*>(std::malloc(size_t(e->atrLen) + 1));
      if (*atr) std::memcpy(*atr, e->atr, size_t(e->atrLen));
    }
    if (atrLen) *atrLen = e->atrLen;
    if (hsOffset) *hsOffset = e->hs;
    if (hsCount) *hsCount = e->hsLen;
  }
  kivSmartCardReadersUnlock(t);
  return (unsigned long)(DWORD)r;
}

int kivSmartCardCheckHotdesk(KivCtx* ctx) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(card_of(ctx));
  if (!t) return 0;
  // With redirection off the server hears nothing of the cards.
  if (!zel::sc_redirection_on(card_of(ctx))) return 0;
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetHotdeskReader(t);
  int done = 0;
  if (e && e->enabled && e->cardInserted) {
    hotdesk_insert(ctx, e);
    done = 1;
  }
  kivSmartCardReadersUnlock(t);
  return done;
}

void kivSmartCardHotdeskInsert(KivCtx* ctx, KivSmartCardReader* entry) {
  if (entry) hotdesk_insert(ctx, entry);
}

}  // extern "C"
