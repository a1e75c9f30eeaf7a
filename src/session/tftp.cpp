// The parameters file: a TFTP read client and the key=value parser, and the
// session's server list built from the file's servers key.
#include "session/tftp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/inet.h"
#include "base/list.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/random.h"
#include "session/dhcp.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "session/sessionhooks.h"
#include "session/sessionthread.h"

namespace {

constexpr int kTries = 5;
constexpr int kWaitMs = 200;
constexpr size_t kMaxName = 256;
constexpr int kNameField = 507;

socklen_t addr_len(const sockaddr* a) { return a->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

// True when from is the same host as to (the server's transfer port may be
// any; RFC 1350 lets the server answer from a new port).
bool same_host(const sockaddr_storage& from, const sockaddr* to) {
  if (from.ss_family != to->sa_family) return false;
  if (to->sa_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(to)->sin_addr.s_addr;
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(to)->sin6_addr, 16) == 0;
}

using Clock = std::chrono::steady_clock;

// When a wait ends: the try's own window and the whole exchange's limit,
// both fixed when they start, so packets from strangers (dropped) cannot
// stretch either.
struct Deadlines {
  Clock::time_point exchange;
  KivQueue* stop;  // the session's orders; a stop ends the exchange (or null)
};

bool is_stop(void* item, void*) { return kivEventGetType(static_cast<KivEvent*>(item)) == 0; }

// True when the session has been told to stop (a disconnect): a stop order
// anywhere in its queue, also behind a card event queued before it. Nothing
// is taken off the queue; the session thread handles every event in order
// once the read has ended.
bool stop_waiting(KivQueue* q) { return q && zel::queue_any(q, is_stop, nullptr); }

// One packet within kWaitMs of the call (and before the exchange's end);
// from the server's host only (others are dropped without counting as an
// answer). 0 when none came.
ssize_t receive(int fd, uint8_t* buf, const sockaddr* server, sockaddr_storage* from, const Deadlines& d) {
  const Clock::time_point end = std::min(Clock::now() + std::chrono::milliseconds(kWaitMs), d.exchange);
  for (;;) {
    if (stop_waiting(d.stop)) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    // Slices of at most 50 ms, so a stop order is seen soon.
    const int r = poll(&p, 1, int(std::min<long long>(left, 50)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;
    if (r == 0) continue;
    socklen_t len = sizeof *from;
    const ssize_t n = recvfrom(fd, buf, KIV_TFTP_PACKET, 0, reinterpret_cast<sockaddr*>(from), &len);
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "recvfrom res =%d", int(n));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    if (!same_host(*from, server)) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "tftp: a packet from a stranger dropped");
      continue;
    }
    return n;
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One key or value with its escapes; stops at white space, the end, or (for
// a key) at "=".
void read_token(const char*& p, const char* end, bool key, std::string& out) {
  while (p < end && !is_space(*p) && !(key && *p == '=')) {
    if (*p != '\\') {
      out += *p++;
      continue;
    }
    ++p;
    if (p == end) {  // a backslash at the very end: a space, and the end
      out += ' ';
      return;
    }
    if (*p >= '0' && *p <= '7') {
      int v = 0, digits = 0;
      while (p < end && digits < 3 && *p >= '0' && *p <= '7') {
        const int next = v * 8 + (*p - '0');
        if (next > 255) break;
        v = next;
        ++p;
        ++digits;
      }
      out += v == 0 ? ' ' : char(v);
    } else {
      out += *p++;
    }
  }
}

void free_text(void* p) { std::free(p); }
int compare_text(const void* a, const void* b) { return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }

// Splits the servers value: spaces and tabs dropped, commas end names.
std::vector<std::string> split_servers(const char* value) {
  std::vector<std::string> names;
  std::string cur;
  for (const char* p = value;; ++p) {
    if (*p == ',' || *p == 0) {
      if (*p == ',' || !cur.empty()) {
        if (cur.size() > kMaxName)
          kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "tftp: a server name over %d characters dropped", int(kMaxName));
        else
          names.push_back(cur);
      }
      cur.clear();
      if (*p == 0) break;
      continue;
    }
    if (*p == ' ' || *p == '\t') continue;
    cur += *p;
  }
  return names;
}

uint32_t random32() {
  uint32_t r = 0;
  if (truerand(&r, 4) < 0) r = uint32_t(rand());
  return r;
}

}  // namespace

extern "C" {

int kivTftpCreateRead(const char* name, uint8_t* packet, int size) {
  if (!name || !packet || size < 4) return -1;
  std::memset(packet, 0, size_t(size));
  const size_t n = std::strlen(name);
  if (n > size_t(kNameField) || n + 9 > size_t(size)) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "tftp: file name too long (%d)", int(n));
    return -1;
  }
  zel::store_be16(packet, 1);
  std::memcpy(packet + 2, name, n);
  std::memcpy(packet + 3 + n, "octet", 6);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "CReated read of length %d", int(n + 9));
  return int(n + 9);
}

int kivTftpBuildRead(const char* name, uint8_t* packet) { return kivTftpCreateRead(name, packet, KIV_TFTP_PACKET); }

int kivTftpCreateAck(int block, uint8_t* packet) {
  zel::store_be16(packet, 4);
  zel::store_be16(packet + 2, uint16_t(block));
  return 4;
}

}  // extern "C"

namespace {

// The transfer of kivTftpRead; stop, when given, is the session's order
// queue, whose stop order ends the transfer at once.
int read_file(const char* name, const sockaddr* address, uint8_t* buffer, int maximum, KivQueue* stop) {
  if (!address || !buffer || maximum < 0) return -1;
  // The whole exchange gets the time an answering server needs at most:
  // kTries windows for the first block and for each later one.
  const int packets = maximum / (KIV_TFTP_PACKET - 4) + 1;
  const Deadlines d{Clock::now() + std::chrono::milliseconds(int64_t(kTries) * kWaitMs * (packets + 1)), stop};
  uint8_t request[KIV_TFTP_PACKET];
  const int rlen = kivTftpBuildRead(name, request);
  if (rlen < 0) return -1;
  const int fd = socket(address->sa_family == AF_INET ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "FD is %d", fd);
  if (fd < 0) return -1;
  uint8_t pkt[KIV_TFTP_PACKET];
  sockaddr_storage from{};
  ssize_t n = 0;
  char text[128] = "";
  dump_sockaddr(address, text, sizeof text);
  for (int t = 0; t < kTries && n <= 0 && !stop_waiting(stop); ++t) {
    const ssize_t s = sendto(fd, request, size_t(rlen), 0, address, addr_len(address));
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Sendto %s server, res =%d", text, int(s));
    n = receive(fd, pkt, address, &from, d);
  }
  int result = -1;
  // From here on only the port that answered is heard (its transfer id).
  if (n > 0 && connect(fd, reinterpret_cast<sockaddr*>(&from), addr_len(reinterpret_cast<sockaddr*>(&from))) == 0) {
    int got = 0;
    uint16_t expected = 1;
    for (;;) {
      if (n < 4 || zel::load_be16(pkt) != 3) break;  // an error packet, or garbage: the read fails
      kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Got a data packet");
      const uint16_t block = zel::load_be16(pkt + 2);
      const int data = int(n) - 4;
      if (block == expected) {
        if (got + data > maximum) {
          kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "tftp: %s is larger than %d bytes", name, maximum);
          break;
        }
        std::memcpy(buffer + got, pkt + 4, size_t(data));
        got += data;
        if (n < KIV_TFTP_PACKET) {
          result = got;
          // The last block is acknowledged too, as RFC 1350 has it: the
          // server otherwise sends it again until it gives up, and logs the
          // transfer as failed.
          uint8_t ack[4];
          kivTftpCreateAck(block, ack);
          send(fd, ack, 4, 0);
          break;
        }
        ++expected;
      } else if (uint16_t(block + 1) != expected) {
        kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "tftp: block %d where %d was due", block, expected);
        break;  // neither the next block nor a repeat of the last
      }
      uint8_t ack[4];
      kivTftpCreateAck(block, ack);
      n = 0;
      for (int t = 0; t < kTries && n <= 0 && !stop_waiting(stop); ++t) {
        send(fd, ack, 4, 0);
        n = receive(fd, pkt, address, &from, d);
      }
      if (n <= 0) break;
    }
  }
  close(fd);
  return result;
}

}  // namespace

extern "C" {

int kivTftpRead(const char* name, const sockaddr* address, uint8_t* buffer, int maximum) {
  return read_file(name, address, buffer, maximum, nullptr);
}

int kivTftpFetch(const char* name, const sockaddr* address, uint8_t* buffer) {
  return kivTftpRead(name, address, buffer, KIV_TFTP_MAX_FILE);
}

KivHashTable* kivTftpParseParms(const char* text, size_t length) {
  KivHashTable* table = kivHashTableNewFull(0, compare_text, free_text, free_text);
  const char* p = text;
  // The text ends at its first NUL, as the file does.
  const void* nul = length ? std::memchr(text, 0, length) : nullptr;
  const char* end = nul ? static_cast<const char*>(nul) : text + length;
  for (;;) {
    while (p < end && is_space(*p)) ++p;
    if (p >= end) break;
    std::string key, value;
    read_token(p, end, true, key);
    while (p < end && is_space(*p)) ++p;
    if (p < end && *p == '=') {
      ++p;
      while (p < end && is_space(*p)) ++p;
      read_token(p, end, false, value);
    } else {
      value = "true";
    }
    if (key.empty()) continue;
    kivHashTableInsert(table, strdup(key.c_str()), strdup(value.c_str()));
  }
  return table;
}

KivHashTable* kivTftpGetParms(KivSession* session, const sockaddr* address) {
  char* id = kivSessionGetMD5Id(session, 0);
  char name[512];
  std::snprintf(name, sizeof name, "%s.%s%s", "HovarnS1", id ? id : "", ".parms");
  std::free(id);
  static uint8_t file[KIV_TFTP_MAX_FILE];
  // A disconnect ends the transfers at once.
  KivQueue* stop = session ? session->eventQueue : nullptr;
  int n = read_file(name, address, file, KIV_TFTP_MAX_FILE, stop);
  if (n <= 0 && !stop_waiting(stop)) n = read_file("HovarnS1.parms", address, file, KIV_TFTP_MAX_FILE, stop);
  if (n <= 0) return nullptr;
  const void* nul = std::memchr(file, 0, size_t(n));
  const size_t len = nul ? size_t(static_cast<const uint8_t*>(nul) - file) : size_t(n);
  return kivTftpParseParms(reinterpret_cast<const char*>(file), len);
}

int kivSessionTftpParms(KivSession* session, const sockaddr* address) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Trying to tftp parms file");
  KivHashTable* table = kivTftpGetParms(session, address);
  if (!table) {
    char text[128] = "";
    dump_sockaddr(address, text, sizeof text);
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "no parameters file by TFTP from %s", text);
    return 0;
  }
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Got tftp file");
  const char* servers = static_cast<const char*>(kivHashTableLookup(table, "servers"));
  if (!servers) {
    kivHashTableDelete(table);
    return 0;
  }
  const char* select = static_cast<const char*>(kivHashTableLookup(table, "select"));
  const bool random = select && std::strcmp(select, "random") == 0;
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Got servers %s", servers);
  std::vector<std::string> names = split_servers(servers);
  if (random) {
    // A real shuffle: every order, any server first, equally likely.
    for (size_t k = names.size(); k > 1; --k) std::swap(names[k - 1], names[random32() % k]);
  }
  for (size_t k = 0; k < names.size(); ++k) {
    if (random)
      kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Randomly adding server %s into %d", names[k].c_str(), int(k));
    zel::session_add_server(session, names[k].c_str());
    if (!session->currentServer) session->currentServer = session->serverList;
  }
  if (random) session->currentServer = session->serverList;
  kivHashTableDelete(table);
  return 1;
}

int kivSessionConnectParms(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  const int network = zel::session_network(ctx);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionConnectParms: network is %s\n",
         network == 4 ? "IPv4" : network == 6 ? "IPv6" : "Auto");
  const KivDHCPOptions& o = s->dhcpOptions;
  if (s->dhcpFlags & KIV_DHCP_FW_SERVER) {
    const bool v4 = network == 4 || (network == 0 && s->family == AF_INET);
    const bool v6 = network == 6 || (network == 0 && s->family == AF_INET6);
    if (v4) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Got fw server is %d.%d.%d.%d", o.fwServer[0], o.fwServer[1],
             o.fwServer[2], o.fwServer[3]);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(69);
      std::memcpy(&a.sin_addr, o.fwServer, 4);
      if (a.sin_addr.s_addr == 0) return 0;
      return kivSessionTftpParms(s, reinterpret_cast<sockaddr*>(&a));
    }
    if (v6) {
      char text[64];
      kw_inet_ntop(AF_INET6, o.fwServerV6, text, sizeof text);
      kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Got fw server is %s", text);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(69);
      std::memcpy(&a.sin6_addr, o.fwServerV6, 16);
      if (IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr)) return 0;
      return kivSessionTftpParms(s, reinterpret_cast<sockaddr*>(&a));
    }
    return 0;
  }
  const char* name = "hovarn-config-servers";
  if (s->dhcpFlags & KIV_DHCP_SNAME) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Got tftp server is %s", o.tftpServerName);
    name = o.tftpServerName;
  }
  addrinfo hints{};
  hints.ai_family = network == 4 ? AF_INET : network == 6 ? AF_INET6 : AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  // The port by number: "tftp" is found only where the services file is
  // installed, and a minimal system has none. One socket type: each address
  // comes back once, instead of once per type, so a silent server is not
  // waited for three times over.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int err = getaddrinfo(name, "69", &hints, &res);
  if (err != 0 || !res) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "parameters file server %s: name not resolved (%s)", name,
           err ? gai_strerror(err) : "no address");
    return 0;
  }
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Looking up default server - %s", name);
  int found = 0;
  for (addrinfo* a = res; a && !found; a = a->ai_next) found = kivSessionTftpParms(s, a->ai_addr);
  freeaddrinfo(res);
  return found;
}

}  // extern "C"
