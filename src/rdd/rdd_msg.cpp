// Device-manager messages: the key=value cutting of a line, callme, allocate
// and beat, the device manager's clock, device owners and the device, unit
// and detach announcements.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/inet.h"
#include "base/log.h"
#include "base/wire.h"
#include "crypto/random.h"
#include "rdd/rdd.h"
#include "rdd/rdd_kiru.h"
#include "rdd/rdd_sc.h"
#include "rdd/rdd_ser.h"

using zel::KivLock;

namespace {

#define DLOG(...) kivLog(KIV_LOG_DEVICE, KIV_LOG_INFO, __VA_ARGS__)

char g_empty[1] = "";

// A carriage return is not a separator, so one left at the end of a line stays part of the last
// value.
bool is_sep(char c) { return c == 0x08 || c == 0x09 || c == 0x0A || c == 0x20; }

// The search starts behind tok[0], the command word, and the + 1 on the index undoes that shift.
// Null means the key is absent; a key without a value gives an empty string instead. The result
// points into the message line and lives as long as it does.
const char* value_of(rdd_kv* tok, int n, const char* key) {
  const int i = findKv(key, tok + 1, n - 1);
  return i < 0 ? nullptr : tok[i + 1].val;
}

// A decimal number of the whole text that fits 32 bits; false for anything
// else (the same on every build, whatever the width of long).
bool decimal(const char* text, long& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno but does not clear it on success, so a stale value
  // would fail a good number.
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  // *end refuses trailing text: "12x" stops at the x. 2147483648 fits a long long but fails the
  // range test.
  if (errno || *end || v < INT32_MIN || v > INT32_MAX) return false;
  out = v;
  return true;
}

// "a.b.c.d:port" with parts 0 to 255 and a port 1 to 65535.
bool parse_ipv4_owner(const char* text, uint8_t addr[4], int& port) {
  const char* p = text;
  for (int i = 0; i < 4; i++) {
    if (*p < '0' || *p > '9') return false;
    int v = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      // Counting digits refuses "0001" and also stops v long before it could overflow.
      if (++digits > 3) return false;
    }
    if (v > 255) return false;
    addr[i] = uint8_t(v);
    if (i < 3 && *p++ != '.') return false;
  }
  if (*p++ != ':') return false;
  long v;
  if (!decimal(p, v) || v < 1 || v > 65535) return false;
  port = int(v);
  return true;
}

// Works on a copy, so the caller's token is still whole for the log line. addr and port are
// written after the last check, so a refusal leaves both as they were.
bool parse_ipv6_owner(const char* text, uint8_t addr[16], int& port) {
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  const int pt = kw_getip_and_port(copy.data());
  if (pt < 1 || pt > 65535) return false;
  uint8_t a[16];
  if (kw_inet_pton(AF_INET6, copy.data(), a) != 1) return false;
  static const uint8_t zero[16] = {};
  // An all-zero address is how rdd_owner_empty recognises a free device, so it cannot stand for an
  // owner.
  if (std::memcmp(a, zero, 16) == 0) return false;
  std::memcpy(addr, a, 16);
  port = pt;
  char buf[64];
  DLOG("str2ip6a: ip6addr [%s]:%d %s\n", kw_inet_ntop(AF_INET6, addr, buf, sizeof buf), port, text);
  return true;
}

bool all_zero(const rdd_addr& a) {
  const int n = a.family == AF_INET ? 4 : 16;
  for (int i = 0; i < n; i++)
    if (a.addr[i]) return false;
  return true;
}

// Connects to a service and hands the socket to connect_service. It runs inside processMessage and
// blocks it through all attempts and waits. A missing bus goes to DMHandler; a missing or bad port
// just drops the message.
void handle_callme(KivRDD* rdd, rdd_kv* tok, int n) {
  const rdd_addr server = zel::rdd_server_addr(rdd);
  if (!server.family) return;
  const char* bus = value_of(tok, n, "bus");
  if (!bus) {
    DLOG("handle_callme: no bus key");
    DMHandler(rdd, 0);
    return;
  }
  // An unknown bus is logged but does not end the call; the connection is still tried.
  if (std::strcmp(bus, "usb") && std::strcmp(bus, "sc") && std::strcmp(bus, "ser"))
    DLOG("handle_callme: bus (%s) not supported\n", bus);
  const char* portText = value_of(tok, n, "svcport");
  if (!portText) {
    DLOG("handle_callme: no port key");
    return;
  }
  long port = 0;
  if (!decimal(portText, port) || port < 1 || port > 65535) {
    DLOG("handle_callme: invalid port key %d", int(port));
    return;
  }
  std::vector<rdd_addr> list;
  int attempts;
  const char* ip = value_of(tok, n, "svcip");
  if (!ip) {
    DLOG("handle_callme: no ip key");
    attempts = 5;
  } else {
    std::vector<char> copy(ip, ip + std::strlen(ip) + 1);
    char* p = copy.data();
    // Cuts the comma-separated list in the copy. An empty element or an all-zero address ends the
    // list and keeps what came before, so "a,,b" yields a alone.
    while (*p) {
      char* comma = std::strchr(p, ',');
      if (comma) *comma = 0;
      if (!*p) break;
      rdd_addr a{};
      a.family = server.family;
      if (kw_inet_pton(server.family, p, a.addr) != 1) {
        // An address that does not parse is refused, never taken as some
        // other address.
        DLOG("handle_callme: bad address (%s)\n", p);
      } else {
        if (all_zero(a)) break;
        list.push_back(a);
        zel::rdd_allow_peer(rdd, a);
      }
      if (!comma) break;
      p = comma + 1;
    }
    // Two usable addresses give 10 attempts, five for each. A list that yielded none falls back to
    // the server address with 32 attempts, against 5 when svcip was absent.
    attempts = list.empty() ? 32 : 5 * int(list.size());
  }
  if (list.empty()) list.push_back(server);
  bool logged = false;
  for (int i = 0; i < attempts; i++) {
    // The index wraps, so the addresses take turns: with two of them, attempts 0, 2, 4 use the
    // first and 1, 3, 5 the second.
    const rdd_addr& a = list[size_t(i) % list.size()];
    sockaddr_storage sa = zel::rdd_sockaddr(a, int(port));
    const int fd = zel::rdd_tcp_connect(reinterpret_cast<sockaddr*>(&sa), 3000);
    if (fd < 0) {
      // Saved at once, because the calls that follow may overwrite errno before it is logged.
      const int e = errno;
      zel::rdd_error_count() = 0;
      if (!logged) {
        char text[96];
        DLOG("handle_callme: Failed to connect on %s errno:%d\n",
             dump_sockaddr(reinterpret_cast<sockaddr*>(&sa), text, sizeof text), e);
        logged = true;
      }
      // A stop order ends the attempts.
      if (zel::rdd_wait_stop(rdd->dmStop, 2000)) return;
      continue;
    }
    zel::rdd_service_socket_options(fd, "handle_callme");
    char text[96];
    DLOG("handle_callme: connection on %s\n", dump_sockaddr(reinterpret_cast<sockaddr*>(&sa), text, sizeof text));
    connect_service(rdd, fd, reinterpret_cast<sockaddr*>(&sa));
    return;
  }
}

// Reads and checks every key first and takes the devices lock last, so a malformed message changes
// no device. The bus handlers at the end run with that lock held.
void handle_allocate(KivRDD* rdd, rdd_kv* tok, int n) {
  const char* bus = value_of(tok, n, "bus");
  if (!bus) {
    DLOG("handle_allocate: no bus key");
    DMHandler(rdd, 0);
    return;
  }
  const bool known = !std::strcmp(bus, "usb") || !std::strcmp(bus, "sc") || !std::strcmp(bus, "ser") ||
                     !std::strcmp(bus, "clipboard");
  if (!known) {
    DLOG("handle_allocate: bus (%s) not supported\n", bus);
    return;
  }
  rdd_addr owner{};
  // The server's family picks the owner parser; the message itself does not state one. Without a
  // server address IPv4 is assumed.
  owner.family = zel::rdd_server_addr(rdd).family;
  if (!owner.family) owner.family = AF_INET;
  const char* ownerText = value_of(tok, n, "owner");
  if (!ownerText) {
    DLOG("handle_allocate: no owner key");
    DMHandler(rdd, 0);
    return;
  }
  int port = 0;
  const bool good = owner.family == AF_INET ? parse_ipv4_owner(ownerText, owner.addr, port)
                                            : parse_ipv6_owner(ownerText, owner.addr, port);
  if (!good) {
    DLOG("handle_allocate: bad owner (%s)\n", ownerText);
    DMHandler(rdd, 0);
    return;
  }
  // Stays -1 without a sessid key. The current token maps to sessionKey, a number stands for
  // itself and other text becomes 0. The result serves just to decide whether a lease is
  // acceptable.
  int sessid = -1;
  if (const char* v = value_of(tok, n, "sessid")) {
    long s = 0;
    if (!std::strcmp(v, rdd->sessionToken))
      sessid = rdd->sessionKey;
    else if (decimal(v, s))
      sessid = int(s);
    else
      sessid = 0;
  }
  const char* leaseText = value_of(tok, n, "lease");
  if (!leaseText) {
    DLOG("handle_allocate: no lease key");
    DMHandler(rdd, 0);
    return;
  }
  // -1 means no lease, which start_lease_timer skips and kivRDDAppendOwner prints as "none".
  int lease = -1;
  if (std::strcmp(leaseText, "none") != 0) {
    long l = 0;
    if (!decimal(leaseText, l) || l < 0 || l > INT32_MAX) {
      DLOG("handle_allocate: negative lease key");
      DMHandler(rdd, 0);
      return;
    }
    // A timed lease needs a session. The test also catches a token that maps to sessionKey while
    // that is -1, its value after rdd_session_change switched the session off.
    if (sessid == -1) {
      DLOG("handle_allocate: no session key with lease");
      DMHandler(rdd, 0);
      return;
    }
    lease = int(l);
  }
  long v = 0;
  const char* uidText = value_of(tok, n, "uid");
  const int uid = uidText && decimal(uidText, v) ? int(v) : -1;
  const int fda = findKv("fda", tok + 1, n - 1) >= 0 ? 1 : 0;
  const char* addr = value_of(tok, n, "addr");
  if (!addr) {
    DLOG("handle_allocate: no addr key");
    DMHandler(rdd, 0);
    return;
  }
  DLOG("handle_allocate: request addr=%s\n", addr);
  const char* verText = value_of(tok, n, "rddver");
  // Version 1 is the default, and allocate_device refuses such an owner unless its service
  // connection already exists.
  const int rddver = verText && decimal(verText, v) ? int(v) : 1;
  // The owner named here may connect to the listener.
  zel::rdd_allow_peer(rdd, owner);

  KivLock lock(rdd->devicesLock);
  if (!std::strcmp(bus, "sc")) {
    DLOG("handle_allocate: sc_allocate");
    // Readers get the fixed version 2 here, not the rddver of the message.
    handle_sc_allocate(rdd, addr, &owner, port, 2, uid, lease);
  } else if (!std::strcmp(bus, "ser")) {
    handle_ser_allocate(rdd, addr, &owner, port, uid, lease);
  } else if (!std::strcmp(bus, "clipboard")) {
    handle_kiru_allocate(rdd, addr, &owner, port, uid, lease, rddver, fda, tok + 1, n - 1);
  }
}

// Stops at the first character that is not a hex digit; "1F" gives 31 and text without digits 0.
// Beyond eight digits the upper ones shift out and the low 32 bits remain.
uint32_t hex_value(const char* t) {
  uint32_t v = 0;
  for (; *t; t++) {
    int d;
    if (*t >= '0' && *t <= '9')
      d = *t - '0';
    else if (*t >= 'a' && *t <= 'f')
      d = *t - 'a' + 10;
    else if (*t >= 'A' && *t <= 'F')
      d = *t - 'A' + 10;
    else
      break;
    v = v << 4 | uint32_t(d);
  }
  return v;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes "+", the digits of nbits bits taken from get(bit index), "-".
template <class Get>
int b64_bits(char* out, int nbits, Get get) {
  int k = 0;
  out[k++] = '+';
  for (int bit = 0; bit < nbits; bit += 6) {
    int v = 0;
    // Bits go in highest first and missing ones count as 0. The single byte FF gives the groups
    // 111111 and 110000, so the output is "+/w-". There is no "=" padding and no terminating zero;
    // the caller relies on the returned length.
    for (int j = 0; j < 6; j++) v = v << 1 | (bit + j < nbits ? get(bit + j) : 0);
    out[k++] = kB64[v];
  }
  out[k++] = '-';
  return k;
}

}  // namespace

namespace zel {
std::atomic<int>& rdd_error_count() {
  static std::atomic<int> count{0};
  return count;
}
}  // namespace zel

extern "C" {

// Cuts the text in place: tokens point into it, so it must be writable and outlive them. "bus=sc"
// gives key "bus" and value "sc"; "k=?a:b;v" gives opt1 "a", opt2 "b" and value "v".
int parseKV(char* text, rdd_kv* tokens, int max, char** rest) {
  int n = 0;
  char* p = text;
  for (;;) {
    while (is_sep(*p)) *p++ = 0;
    if (!*p) {
      if (rest) *rest = nullptr;
      return n;
    }
    // Tested after the separators are skipped, so trailing blanks behind the last permitted token
    // do not count as too many. rest then points at the first token left uncut.
    if (n >= max) {
      if (rest) *rest = p;
      return n;
    }
    // Drops a stray leading "=", so "=x" becomes the key "x".
    if (*p == '=') *p++ = 0;
    rdd_kv* t = &tokens[n];
    t->key = p;
    t->opt1 = g_empty;
    t->opt2 = g_empty;
    while (*p && *p != '=' && !is_sep(*p)) p++;
    if (*p == '=') {
      *p++ = 0;
      if (*p == '?') {
        *p++ = 0;
        t->opt1 = p;
        while (*p && *p != ':' && *p != ';' && !is_sep(*p)) p++;
        if (*p == ':') {
          *p++ = 0;
          t->opt2 = p;
          while (*p && *p != ';' && !is_sep(*p)) p++;
        }
        if (*p == ';') *p++ = 0;
      }
      // The value gets its terminating zero from the separator loop of the next pass, so that loop
      // must run even after the last token that fits.
      t->val = p;
      while (*p && !is_sep(*p)) p++;
    } else {
      // Missing parts share one empty string instead of null, so callers can compare them
      // directly. Writing through such a pointer would change it for every token.
      t->val = g_empty;
    }
    t->i1 = 0;
    t->i2 = 0;
    n++;
  }
}

// The first of duplicate keys wins. The index counts from the array passed in, which may start in
// the middle of a larger one.
int findKv(const char* key, rdd_kv* tokens, int n) {
  for (int i = 0; i < n; i++)
    if (!std::strcmp(tokens[i].key, key)) return i;
  return -1;
}

int processMessage(KivRDD* rdd, char* line) {
  DLOG("processMessage: Received message \"%s\"", line);
  // The command word takes one of the ten places, leaving nine for pairs. A longer line is refused
  // whole, not handled in part.
  rdd_kv tok[10];
  char* rest = nullptr;
  const int n = parseKV(line, tok, 10, &rest);
  if (rest) {
    DLOG("processMessage: too many kv pairs.");
    DMHandler(rdd, 0);
    return 0;
  }
  if (n == 0) return 0;  // a line of blanks carries nothing
  const char* word = tok[0].key;
  if (!std::strcmp(word, "callme")) {
    handle_callme(rdd, tok, n);
  } else if (!std::strcmp(word, "allocate")) {
    handle_allocate(rdd, tok, n);
  } else if (std::strcmp(word, "beat") != 0) {
    DLOG("processMessage: UNKNOWN command: %s narg: %1d\n", word, n - 1);
    DMHandler(rdd, 0);
    return 0;
  }
  // Reached for each known command, even when its handler rejected the message. The time is read
  // after the handler, so a long callme does not make the line look old.
  const int32_t now = rdd_now();
  rdd->lastDmLine = now;
  // The unsigned subtraction lets the clocks wrap: t=A0 is 160, and with now at 100 the offset is
  // 60. The atomic store lets other threads read the offset without a lock.
  if (const char* t = value_of(tok, n, "t"))
    std::atomic_ref<int32_t>(rdd->clockOffset).store(int32_t(hex_value(t) - uint32_t(now)), std::memory_order_relaxed);
  return 1;
}

int cv8toB64(char* out, int outLen, const uint8_t* bytes, int n) {
  // The bound is exact: 8 bytes are 64 bits, so 11 digits plus the two signs make 13, and 4 * 10 /
  // 3 is 13. A terminating zero is not included.
  if (n < 0 || outLen < 4 * (n + 2) / 3) return -1;
  if (n == 0) return 0;
  return b64_bits(out, n * 8, [&](int bit) { return (bytes[bit / 8] >> (7 - bit % 8)) & 1; });
}

int cv16toB64(char* out, int outLen, const uint16_t* units, int n, int swap) {
  if (n < 0 || outLen < 8 * (n + 1) / 3) return -1;
  if (n == 0) return 0;
  return b64_bits(out, n * 16, [&](int bit) {
    uint16_t u = units[bit / 16];
    // Swaps the two bytes of a unit, 0x1234 to 0x3412, before its bits are taken from the highest
    // down.
    if (swap) u = uint16_t(u << 8 | u >> 8);
    return (u >> (15 - bit % 16)) & 1;
  });
}

const char* kivIPAnyToStr(const rdd_addr* a) {
  // One buffer per thread: the next call on the same thread overwrites the text, so two addresses
  // in one log line need a copy of the first.
  static thread_local char buf[64];
  if (!a) return "Bad address";
  return kw_inet_ntop(a->family == AF_INET ? AF_INET : AF_INET6, a->addr, buf, sizeof buf);
}

KivString* kivRDDIpHostPort(KivString* s, const rdd_addr* a, int port) {
  if (!s) s = kivStringNew(nullptr);
  kivStringAppend(s, a ? kivIPAnyToStr(a) : "Bad address");
  char buf[16];
  // The port is cut to 16 bits, so -1 would print as 65535.
  std::snprintf(buf, sizeof buf, ":%d", int(uint16_t(port)));
  return kivStringAppend(s, buf);
}

// The address decides, not the port or uid. A nonzero family other than the two known ones counts
// as owned.
int rdd_owner_empty(const rdd_owner* o) {
  if (o->family == 0) return 1;
  if (o->family != AF_INET && o->family != AF_INET6) return 0;
  const int n = o->family == AF_INET ? 4 : 16;
  for (int i = 0; i < n; i++)
    if (o->addr[i]) return 0;
  return 1;
}

KivString* kivRDDAppendOwner(KivString* s, rdd_owner owner) {
  if (rdd_owner_empty(&owner)) return kivStringAppend(s, " owner");
  kivStringAppend(s, " owner=");
  rdd_addr a{};
  a.family = owner.family;
  std::memcpy(a.addr, owner.addr, 16);
  kivRDDIpHostPort(s, &a, owner.port);
  char buf[32];
  if (owner.uid != -1) {
    std::snprintf(buf, sizeof buf, " uid=%d", owner.uid);
    kivStringAppend(s, buf);
  }
  if (owner.lease == -1) {
    kivStringAppend(s, " lease=none");
  } else {
    std::snprintf(buf, sizeof buf, " lease=%d", owner.lease);
    kivStringAppend(s, buf);
  }
  return s;
}

// Returns a new string that the caller deletes. Callers add their bus's own properties and the
// newline before sending.
KivString* kivRDDGetBasicDeviceCmd(KivRDD* rdd, const char* bus, const char* addr, int nunits, const char* callme,
                                   rdd_owner* owner) {
  KivString* s = kivStringNew("device term=");
  kivStringAppend(s, rdd->termId ? rdd->termId : "");
  kivStringAppend(s, " bus=");
  kivStringAppend(s, bus);
  kivStringAppend(s, " addr=");
  kivStringAppend(s, addr);
  char buf[32];
  std::snprintf(buf, sizeof buf, " nunits=%d", nunits);
  kivStringAppend(s, buf);
  kivStringAppend(s, " termip=");
  kivRDDIpHostPort(s, &rdd->own, zel::rdd_hooks().listenPort.load());
  kivStringAppend(s, " callme=");
  kivStringAppend(s, callme);
  kivRDDAppendOwner(s, *owner);
  kivStringAppend(s, owner->fda ? " fda=yes" : " fda=no");
  return rdd_append_time(rdd, s);
}

KivString* kivRDDGetBasicUnitCmd(KivRDD* rdd, const char* bus, const char* addr, int unitid, rdd_owner* owner) {
  KivString* s = kivStringNew("unit term=");
  kivStringAppend(s, rdd->termId ? rdd->termId : "");
  kivStringAppend(s, " bus=");
  kivStringAppend(s, bus);
  kivStringAppend(s, " addr=");
  kivStringAppend(s, addr);
  char buf[32];
  std::snprintf(buf, sizeof buf, " unitid=%d", unitid);
  kivStringAppend(s, buf);
  kivRDDAppendOwner(s, *owner);
  kivStringAppend(s, owner->fda ? " fda=yes" : " fda=no");
  return rdd_append_time(rdd, s);
}

KivString* kivRDDGetBasicDetachCmd(KivRDD* rdd, const char* bus, const char* addr) {
  KivString* s = kivStringNew("detach term=");
  kivStringAppend(s, rdd->termId ? rdd->termId : "");
  kivStringAppend(s, " bus=");
  kivStringAppend(s, bus);
  kivStringAppend(s, " addr=");
  return kivStringAppend(s, addr);
}

// The zeroed address is what makes the device free. flags and lease stay untouched, so a caller
// must first clear a running timer's flag and lower the pending count, as sc_deallocate does.
void clear_owner(KivRDD* rdd, rdd_owner* o) {
  const uint16_t family = zel::rdd_server_addr(rdd).family;
  if (family) o->family = family;
  std::memset(o->addr, 0, sizeof o->addr);
  o->port = 0;
  o->uid = -1;
  o->fda = 0;
  o->rddver = 0;
  o->expiry = 0;
}

int is_owner(const rdd_owner* o, const commstr* s) {
  if (o->family == AF_INET) {
    if (std::memcmp(o->addr, s->peer.addr, 4) != 0) return 0;
  } else if (o->family == AF_INET6) {
    if (std::memcmp(o->addr, s->peer.addr, 16) != 0) return 0;
  } else {
    return 0;
  }
  return o->port == s->port ? 1 : 0;
}

rdd_owner* start_lease_timer(KivRDD* rdd, rdd_owner* o, int now) {
  // Bit 0 of flags marks a running timer already counted in pendingExpirations, so a second call
  // neither counts it twice nor extends it. With now 1000 and lease 30 the expiry is 1030.
  if (!rdd_owner_empty(o) && o->lease != -1 && !(o->flags & 1)) {
    o->expiry = now + o->lease;
    rdd->pendingExpirations++;
    o->flags |= 1;
    DLOG("starting expiration: lease=%d now=%d expireTime=%d\n", o->lease, now, o->expiry);
  }
  return o;
}

// Returns no result: a caller learns the outcome by looking at the owner afterwards, as
// handle_sc_allocate does. deviceLock may be null and must not be held by the caller, since it is
// locked here.
void allocate_device(KivRDD* rdd, KivMutex* deviceLock, rdd_owner* owner, const rdd_addr* request, int port,
                     int uid, int lease, int rddver, int fda) {
  DLOG("allocate_device: ipa=%X\n", unsigned(zel::load_be32(request->addr)));
  const bool stream = kivRDDGetService(rdd, request, port) != nullptr;
  if (deviceLock) kivMutexLock(deviceLock);
  if (!stream && rddver == 1) {
    DLOG("allocate_device: no commstr for %s:%d\n", kivIPAnyToStr(request), port);
    if (deviceLock) kivMutexUnlock(deviceLock);
    return;
  }
  // A taken device goes on just for the same address and port, which lets an owner renew its uid
  // and lease. Anyone else leaves the record unchanged.
  if (!rdd_owner_empty(owner)) {
    const int n = request->family == AF_INET ? 4 : 16;
    const bool differs = owner->family != request->family ||
                         (owner->family != AF_INET && owner->family != AF_INET6) ||
                         std::memcmp(owner->addr, request->addr, size_t(n)) != 0 || owner->port != port;
    if (differs) {
      char req[64];
      // Copied out because kivIPAnyToStr is called again for the current owner in the same log
      // call.
      std::snprintf(req, sizeof req, "%s", kivIPAnyToStr(request));
      rdd_addr cur{};
      cur.family = owner->family;
      std::memcpy(cur.addr, owner->addr, 16);
      DLOG("allocate_device: requested owner (%s:%d) != (%s:%d)\n", req, port, kivIPAnyToStr(&cur), owner->port);
      if (deviceLock) kivMutexUnlock(deviceLock);
      return;
    }
  }
  // The owner came back before its lease ran out, so the timer is cancelled and its share of the
  // pending count returned.
  if (owner->flags & 1) {
    owner->flags &= ~1;
    rdd->pendingExpirations--;
    DLOG("allocate_device: reset lease timer.\n");
  } else {
    DLOG("allocate_device: successful\n");
  }
  owner->family = request->family;
  std::memcpy(owner->addr, request->addr, 16);
  owner->port = port;
  owner->expiry = 0;
  owner->fda = fda;
  owner->rddver = rddver;
  owner->uid = uid;
  owner->lease = lease;
  if (deviceLock) kivMutexUnlock(deviceLock);
}

void rdd_session_change(KivRDD* rdd, int on) {
  if (on) {
    uint8_t bytes[8];
    PRFbytes(bytes, 8);
    rdd->sessionToken[0] = 'W';
    // The 2 leaves room for the leading W and the terminating zero, which cv8toB64 does not write.
    // If the encoding fails, the token is just "W".
    const int k = cv8toB64(rdd->sessionToken + 1, int(sizeof rdd->sessionToken) - 2, bytes, 8);
    rdd->sessionToken[1 + (k > 0 ? k : 0)] = 0;
    return;
  }
  rdd->sessionKey = -1;
  rdd->sessionToken[0] = 0;
  // Ending the session starts the release timers of the serial devices, which needs the devices
  // lock.
  KivLock lock(rdd->devicesLock);
  kivRDDSerStartReleaseTimers(rdd, rdd_now());
}

void rdd_if_disconnect(int a, int b, int c, int d) {
  DLOG("rdd_if_disconnect: disconnect interface: %d:%d.%d.%d\n", a, b, c, d);
}

}  // extern "C"
