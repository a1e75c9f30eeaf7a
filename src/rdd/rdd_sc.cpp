// The smart-card side of the device-manager protocol: announcing readers as
// devices of the bus "sc", allocating a reader to an owner (with its bus
// worker and service connection) and taking it back.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "rdd/rdd_sc.h"

#define SLOG(...) kivLog(KIV_LOG_SMARTCARD, KIV_LOG_INFO, __VA_ARGS__)

namespace {

using zel::KivLock;

void append_prop(KivString* s, const char* name, const char* value) {
  kivStringAppend(s, "_");
  kivStringAppend(s, name);
  kivStringAppend(s, ":");
  kivStringAppend(s, value);
}

}  // namespace

namespace zel {

KivString* sc_announcement(KivRDD* rdd, KivSmartCardReaders* t, KivSmartCardReader* e) {
  if (!rdd || !t || !e || !e->inUse || !e->enabled) return nullptr;
  // With smart-card redirection off no reader is offered to the server.
  if (!sc_redirection_on(rdd->sc)) return nullptr;
  const int slot = kivSmartCardReadersGetReaderIndex(t, e);
  char addr[16];
  std::snprintf(addr, sizeof addr, "%d", slot);
  KivString* s = kivRDDGetBasicDeviceCmd(rdd, "sc", addr, 0, "zmt", &e->owner);
  kivStringAppend(s, " rddver=2");
  kivStringAppend(s, " sc.props=sc.ver:2");
  kivStringAppend(s, "_sc.status:");
  kivRDDScStringAppend(s, e->cardInserted ? "in" : "out");
  char b[80];
  if (e->cardInserted) {
    std::string atr;
    for (int i = 0; i < e->atrLen; i++) {
      std::snprintf(b, sizeof b, "%02X", e->atr[i]);
      atr += b;
    }
    append_prop(s, "sc.atr", atr.c_str());
    std::snprintf(b, sizeof b, "%02X", unsigned(e->hs) & 0xFF);
    append_prop(s, "sc.atr.hs", b);
  }
  std::snprintf(b, sizeof b, "%02X", unsigned(e->sn));
  append_prop(s, "sc.sn", b);
  std::snprintf(b, sizeof b, "%02X", unsigned(e->readerSn));
  append_prop(s, "sc.reader.sn", b);
  std::snprintf(b, sizeof b, "%d", e->maxPayloadSize);
  append_prop(s, "sc.max.payload.size", b);
  std::snprintf(b, sizeof b, "%d", e->maxApduSize);
  append_prop(s, "sc.max.apdu.size", b);
  kivStringAppend(s, "_sc.reader.model:");
  kivRDDScStringAppend(s, e->model ? e->model : e->name);
  std::snprintf(b, sizeof b, "%04x", unsigned(e->vid));
  append_prop(s, "sc.reader.vid", b);
  std::snprintf(b, sizeof b, "%04x", unsigned(e->pid));
  append_prop(s, "sc.reader.pid", b);
  kivStringAppend(s, "_sc.reader.hotdeskable:");
  kivRDDScStringAppend(s, e->hotdeskable ? "true" : "false");
  kivStringAppend(s, "_sc.reader.external:");
  kivRDDScStringAppend(s, e->ext ? "true" : "false");
  kivStringAppend(s, "\n");
  return s;
}

void sc_send_announcements(KivRDD* rdd, KivString** lines, int n) {
  for (int i = 0; i < n; i++) {
    if (!lines[i]) continue;
    kivRDDSend(rdd, lines[i]);
    // The line names the reader and its card's ATR; no APDU data.
    SLOG("kivRDDScCmdDevice: Sent rddv2 command - %s", kivStringGetStr(lines[i]));
    kivStringDelete(lines[i]);
  }
}

void sc_stop_workers(KivRDD* rdd) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(rdd ? rdd->sc : nullptr);
  if (!t) return;
  {
    KivLock lock(rdd->devicesLock);
    for (int slot = 0; slot < KIV_SC_READERS; slot++) {
      kivSmartCardReadersLock(t);
      // Also an owner left on a slot whose reader has gone: its worker
      // still waits for the exit message.
      const bool owned = !rdd_owner_empty(&t->r[slot].owner);
      kivSmartCardReadersUnlock(t);
      if (owned) handle_sc_deallocate(rdd, slot);
    }
  }
  // Every worker has its exit message now.
  for (auto& e : t->r) {
    KivThread* w = nullptr;
    {
      KivLock lock(rdd->devicesLock);
      w = e.worker;
      e.worker = nullptr;
    }
    if (w) {
      kivThreadWait(w);
      kivThreadDelete(w);
    }
  }
}

}  // namespace zel

extern "C" {

KivString* kivRDDScStringAppend(KivString* s, const char* text) {
  if (!text) return s;
  for (const char* p = text; *p; p++) {
    if (*p == ' ')
      kivStringAppend(s, "\\x20");
    else if (*p == '\\')
      kivStringAppend(s, "\\x5C");
    else
      kivStringAppendLen(s, p, 1);
  }
  return s;
}

void kivRDDScCmdDevice(KivRDD* rdd, KivSmartCardReader* entry) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(rdd ? rdd->sc : nullptr);
  KivString* l = zel::sc_announcement(rdd, t, entry);
  zel::sc_send_announcements(rdd, &l, 1);
}

void kivRDDScCmdDeviceByIndex(KivRDD* rdd, int slot) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(rdd ? rdd->sc : nullptr);
  if (!t) return;
  kivSmartCardReadersLock(t);
  KivString* l = zel::sc_announcement(rdd, t, kivSmartCardReadersGetReaderByIndex(t, slot));
  kivSmartCardReadersUnlock(t);
  zel::sc_send_announcements(rdd, &l, 1);
}

void kivRDDScSend(KivRDD* rdd) {
  for (int slot = 0; slot < KIV_SC_READERS; slot++) kivRDDScCmdDeviceByIndex(rdd, slot);
}

int kivRDDScDevInit(void* record) {
  if (record) std::memset(record, 0, 13 * sizeof(int32_t));
  return 0;
}

void handle_sc_allocate(KivRDD* rdd, const char* addr, const rdd_addr* owner, int port, int rddver, int uid,
                        int lease) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(rdd ? rdd->sc : nullptr);
  if (!t || !addr || !owner) return;
  SLOG("handle_sc_allocate: addr is %s", addr);
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(addr, &end, 10);
  if (!*addr || *end || errno) {
    SLOG("handle_sc_allocate: Failed to parse \"%s\" as an integer", addr);
    return;
  }
  const int slot = n < 0 || n > 1000 ? -1 : int(n);
  if (!zel::sc_redirection_on(rdd->sc)) {
    SLOG("handle_sc_allocate: smart-card redirection is off; slot %d not allocated", slot);
    return;
  }
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, slot);
  const bool owned = e && !rdd_owner_empty(&e->owner);
  const bool available = e && e->available;
  const bool enabled = e && e->enabled;
  if (e) SLOG("handle_sc_allocate: Got reader \"%s\"", e->name);
  kivSmartCardReadersUnlock(t);
  if (!e) {
    SLOG("handle_sc_allocate: Failed to get reader for index %d", int(n));
    return;
  }
  if (!enabled) {
    // The user switched the reader off: it is not offered, so not given.
    SLOG("handle_sc_allocate: Failed to allocate, reader %d is disabled", slot);
    return;
  }
  if (owned) {
    SLOG("handle_sc_allocate: Failed to allocate, reader already has an owner");
    return;
  }
  if (available && sc_allocate(rdd, slot)) {
    allocate_device(rdd, kivSmartCardReadersGetMutex(t), &e->owner, owner, port, uid, lease, rddver, 0);
    kivSmartCardReadersLock(t);
    const bool taken = !rdd_owner_empty(&e->owner);
    kivSmartCardReadersUnlock(t);
    // A worker without an owner would never be told to end.
    if (!taken) sc_exchange_exit(e);
    commstr* s = kivRDDGetService(rdd, owner, port);
    {
      KivLock lock(e->lock);
      e->stream = s;
    }
    SLOG("handle_sc_allocate: allocated device");
  }
  const int oport = port;
  kivSmartCardReadersLock(t);
  const int ofam = owner->family == AF_INET6 ? 16 : 4;
  const bool ours = e->owner.family == owner->family && std::memcmp(e->owner.addr, owner->addr, size_t(ofam)) == 0 &&
                    e->owner.port == oport && e->owner.uid == uid && !rdd_owner_empty(&e->owner);
  kivSmartCardReadersUnlock(t);
  if (rddver == 2 && ours && !kivRDDGetService(rdd, owner, port)) {
    sockaddr_storage sa = zel::rdd_sockaddr(*owner, port);
    const int fd = zel::rdd_tcp_connect(reinterpret_cast<sockaddr*>(&sa), 3000);
    if (fd < 0) {
      SLOG("handle_sc_allocate: Failed to connect to service, errno=%d", errno);
      return;
    }
    zel::rdd_service_socket_options(fd, "handle_sc_allocate");
    commstr* s = connect_service(rdd, fd, reinterpret_cast<sockaddr*>(&sa));
    if (!s) {
      SLOG("handle_sc_allocate: NULL commstr, deallocating");
      handle_sc_deallocate(rdd, slot);
      return;
    }
    {
      KivLock lock(e->lock);
      e->stream = s;
    }
    SLOG("handle_sc_allocate: successfully connected to service");
  }
  kivRDDScCmdDeviceByIndex(rdd, slot);
}

void handle_sc_deallocate(KivRDD* rdd, int slot) { zel::sc_deallocate(rdd, slot, false); }

}  // extern "C"

namespace zel {

void sc_reader_left(KivRDD* rdd, const char* name) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(rdd ? rdd->sc : nullptr);
  if (!t || !name) return;
  KivString* detach = nullptr;
  {
    // Ownership changes under the devices lock, like every deallocation.
    KivLock devices(rdd->devicesLock);
    kivSmartCardReadersLock(t);
    const int slot = kivSmartCardReadersGetReaderIndexByName(t, name);
    if (slot < 0) {
      kivSmartCardReadersUnlock(t);
      return;
    }
    KivSmartCardReader* e = &t->r[slot];
    SLOG("sc_reader_left: reader \"%s\" in slot %d has gone", name, slot);
    if (!rdd_owner_empty(&e->owner)) {
      SLOG("handle_sc_deallocate: shutting down scBusLoop");
      if (e->owner.expiry != 0 && (e->owner.flags & 1)) {
        e->owner.flags &= ~1;
        kivRDDDecrementExpirations(rdd);
      }
      clear_owner(rdd, &e->owner);
      // The worker ends after the request it may be serving; that request
      // is answered on the connection, which stays bound to the slot.
      sc_exchange_exit(e);
    }
    if (e->enabled && sc_redirection_on(rdd->sc)) {
      char addr[16];
      std::snprintf(addr, sizeof addr, "%d", slot);
      detach = kivRDDGetBasicDetachCmd(rdd, "sc", addr);
      kivStringAppend(detach, "\n");
    }
    kivSmartCardReadersReset(e);
    kivSmartCardReadersUnlock(t);
  }
  if (detach) {
    kivRDDSend(rdd, detach);
    SLOG("sc_reader_left: Sent - %s", kivStringGetStr(detach));
    kivStringDelete(detach);
  }
}

void sc_deallocate(KivRDD* rdd, int slot, bool keepStream) {
  KivSmartCardReaders* t = kivSmartCardGetReaders(rdd ? rdd->sc : nullptr);
  kivSmartCardReadersLock(t);
  KivSmartCardReader* e = kivSmartCardReadersGetReaderByIndex(t, slot);
  kivSmartCardReadersUnlock(t);
  SLOG("handle_sc_deallocate(x, %d)", slot);
  if (!e) {
    SLOG("handle_sc_deallocate: Failed to find reader");
    if (!t || slot < 0 || slot >= KIV_SC_READERS) return;
    // A reader that left keeps its owner's connection bound (its requests
    // are refused) until the connection closes; an owner still recorded
    // there is taken back like any other.
    e = &t->r[slot];
    kivSmartCardReadersLock(t);
    const bool owned = !rdd_owner_empty(&e->owner);
    kivSmartCardReadersUnlock(t);
    if (!owned) {
      if (!keepStream) {
        KivLock lock(e->lock);
        e->stream = nullptr;
      }
      return;
    }
  }
  if (e->owner.expiry != 0 && (e->owner.flags & 1)) {
    e->owner.flags &= ~1;
    kivRDDDecrementExpirations(rdd);
  }
  if (!rdd_owner_empty(&e->owner)) {
    SLOG("handle_sc_deallocate: shutting down scBusLoop");
    KivMutex* m = kivSmartCardReadersGetMutex(t);
    kivMutexLock(m);
    clear_owner(rdd, &e->owner);
    kivMutexUnlock(m);
    // The worker ends after the request it may be serving.
    sc_exchange_exit(e);
  }
  // The connection may be freed once its devices are released: no answer
  // may reach it any more. An owner that gives the reader back on its own
  // connection keeps it bound for the answer (its later requests are
  // dropped: it owns nothing), until the connection closes.
  if (!keepStream) {
    KivLock lock(e->lock);
    e->stream = nullptr;
  }
  kivRDDScCmdDeviceByIndex(rdd, slot);
}

}  // namespace zel
