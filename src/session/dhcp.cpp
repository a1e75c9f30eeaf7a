// The DHCP helper: running it with a time-out, and parsing the DHCPv4 and
// DHCPv6 replies it prints into the session's options record.
#include "session/dhcp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/inet.h"
#include "base/list.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/random.h"
#include "session/session.h"
#include "session/sessionhooks.h"
#include "session/sessionthread.h"

namespace {

// Bounds both the static reply buffer and the read loop, so a longer reply is cut here and the
// parsers see only its first 1500 bytes.
constexpr int kMaxReply = 1500;
constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};

// The header state of the client's own DHCP messages (kivDHCPInit).
KivMutexStatic g_header_lock = KIV_MUTEX_STATIC_INIT;
// Guarded by g_header_lock on both sides: dhcp_init fills it, and dhcp_header_state hands out a
// copy, so no caller holds a reference into it.
zel::DhcpHeaderState g_header{};

// Must equal the first dimension of the address arrays in KivDHCPOptions: put_list takes them by
// reference to exactly this size, so a mismatch does not compile.
constexpr int kMaxList = 10;
int helper_timeout_ms = 10000;

// Monotonic, so setting the system clock while the helper runs neither shortens nor stretches its
// deadline.
int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Copies a text of at most 63 characters into a 64-byte field.
void put_text(char (&field)[64], std::span<const uint8_t> v) {
  // The option callers refuse more than 63 bytes beforehand; the cut matters for the server-name
  // field, which may fill all 64 bytes without a terminator.
  const size_t n = v.size() < 63 ? v.size() : 63;
  std::memcpy(field, v.data(), n);
  field[n] = 0;
}

// Stores up to 10 addresses of size bytes each.
template <size_t N>
void put_list(int32_t& count, uint8_t (&list)[kMaxList][N], std::span<const uint8_t> v) {
  // The list is replaced, not appended to: 48 bytes of IPv4 addresses make 12, of which 10 are
  // kept, and empty data sets the count to 0. Entries past the count keep their old bytes.
  size_t n = v.size() / N;
  if (n > kMaxList) n = kMaxList;
  for (size_t k = 0; k < n; ++k) std::memcpy(list[k], v.data() + k * N, N);
  count = int32_t(n);
}

// Keeps the received byte order and needs no alignment. The caller must have checked that v holds
// 4 bytes.
uint32_t raw32(std::span<const uint8_t> v) {
  uint32_t x;
  std::memcpy(&x, v.data(), 4);
  return x;
}

// One vendor sub-option; false when its length breaks its rule (the whole
// parse ends). v6 selects the DHCPv6 forms.
bool vendor_sub(KivDHCPOptions* o, unsigned code, std::span<const uint8_t> v, bool v6, uint32_t& flags) {
  const size_t n = v.size();
  const size_t addr = v6 ? 16 : 4;
  // The DHCPv6 form is converted to host order while the DHCPv4 form is stored as received, so a
  // reader of these fields must know which parse filled them.
  auto num32 = [&](uint32_t& field) {
    if (n != 4) return false;
    field = v6 ? zel::load_be32(v.data()) : raw32(v);
    return true;
  };
  bool ok = true;
  switch (code) {
    case 21:
    case 24:
    case 31: {
      if (n != addr) return false;
      uint8_t* dst = code == 21 ? (v6 ? o->vendor21v6 : o->vendor21)
                     : code == 24 ? (v6 ? o->vendor24v6 : o->vendor24)
                                  : (v6 ? o->fwServerV6 : o->fwServer);
      std::memcpy(dst, v.data(), n);
      break;
    }
    case 22:
      if (n != 2) return false;
      if (v6)
        o->vendor22 = zel::load_be16(v.data());
      else
        std::memcpy(&o->vendor22, v.data(), 2);
      break;
    case 23:
      if (n > 63) return false;
      put_text(o->vendor23, v);
      break;
    case 25: case 26: case 27: case 28: case 29:
      if (n != 1) return false;
      o->vendor25to29[code - 25] = v[0];
      break;
    case 30: ok = num32(o->vendor30); break;
    case 32: ok = num32(o->vendor32); break;
    case 34: ok = num32(o->vendor34); break;
    case 36: ok = num32(o->vendor36); break;
    case 35:
      // An empty list passes the length check: it sets the count to 0 and still raises bit 30,
      // which is why kivSessionConnectVendorOptions tests the count as well as the flag.
      if (n % addr != 0) return false;
      if (v6)
        put_list(o->serverCountV6, o->serversV6, v);
      else
        put_list(o->serverCount, o->servers, v);
      break;
    default: return true;  // not ours (33 among them): skipped
  }
  if (!ok) return false;
  // Codes 21 to 32 take bits 17 to 28, and 34 to 36 take bits 29 to 31, closing the gap that 33
  // leaves. Sub-option 31 gives 17 + 10 = 27 (KIV_DHCP_FW_SERVER) and 35 gives 29 + 1 = 30
  // (KIV_DHCP_SERVERS).
  const unsigned bit = code <= 32 ? 17 + (code - 21) : 29 + (code - 34);
  flags |= 1u << bit;
  return true;
}

// Option 43's sub-options; false when one broke its length rule.
bool walk_vendor4(KivDHCPOptions* o, std::span<const uint8_t> data, uint32_t& flags) {
  // The reader covers option 43's data alone, so a sub-option length cannot reach into the options
  // after it. Code 0 is padding without a length byte, and 255 ends the walk.
  zel::WireReader r(data);
  while (r.has(1)) {
    const uint8_t code = r.u8();
    if (code == 0) continue;
    if (code == 255 || !r.has(1)) break;
    const uint8_t len = r.u8();
    if (!r.has(len)) break;  // runs past option 43: the sub-option walk ends
    if (!vendor_sub(o, code, r.view(len), false, flags)) return false;
  }
  return true;
}

// One DHCPv4 option; false when it breaks its length rule.
bool option4(KivDHCPOptions* o, uint8_t code, std::span<const uint8_t> v, uint32_t& flags) {
  const size_t n = v.size();
  // Copies only when the length matches exactly, bytes as received, and then raises the option's
  // result bit. A false return ends the whole parse in kivDHCPParseOpts.
  auto fixed = [&](void* field, size_t want, unsigned bit) {
    if (n != want) return false;
    std::memcpy(field, v.data(), n);
    flags |= 1u << bit;
    return true;
  };
  switch (code) {
    case 1: return fixed(o->subnetMask, 4, 0);
    case 2: return fixed(&o->timeOffset, 4, 1);
    case 3:
      // Several routers may be listed; the first one is kept.
      if (n < 4) return false;
      std::memcpy(o->router, v.data(), 4);
      flags |= 1u << 2;
      return true;
    case 6:
      if (n % 4) return false;
      put_list(o->dnsCount, o->dns, v);
      return true;
    case 15:
      if (n > 63) return false;
      put_text(o->domainName, v);
      return true;
    case 23: return fixed(&o->defaultTTL, 1, 4);
    case 26: {
      if (n != 2) return false;
      const uint16_t mtu = zel::load_be16(v.data());
      // A stored MTU becomes the ceiling for later replies, so the value never grows. With 1400
      // stored, an offer of 1450 leaves 1400 and one of 1300 lowers it; with nothing stored, an
      // offer of 100 is below 128 and gives 1500.
      const uint16_t limit = o->mtu ? o->mtu : 1500;
      o->mtu = (mtu >= 128 && mtu <= limit) ? mtu : limit;
      flags |= 1u << 5;
      return true;
    }
    case 28: return fixed(o->broadcast, 4, 6);
    case 43: {
      const bool ok = walk_vendor4(o, v, flags);
      // Raised even when a sub-option broke its rule, so kivDHCPRunHelper still reports vendor
      // information although the false result ends the parse.
      flags |= KIV_DHCP_VENDOR;
      return ok;
    }
    case 49: {
      if (n % 4) return false;
      // Earlier replies count too, through o->flags. If option 49 comes before option 43 instead,
      // a later sub-option 35 overwrites this list, as both fill the same array.
      const uint64_t seen = flags | o->flags;
      if (seen & ((1u << 17) | KIV_DHCP_SERVERS)) return true;  // the vendor list wins
      put_list(o->serverCount, o->servers, v);
      flags |= KIV_DHCP_XDM_SERVERS;
      return true;
    }
    case 50: return fixed(o->requestedAddress, 4, 7);
    case 51: return fixed(&o->leaseTime, 4, 8);
    case 52:
      if (n != 1) return false;
      o->overload = int8_t(v[0]);
      return true;
    case 53: return fixed(&o->messageType, 1, 9);
    case 54: return fixed(o->serverId, 4, 10);
    case 57: return fixed(&o->maxMessageSize, 2, 11);
    case 58: return fixed(&o->renewalTime, 4, 12);
    case 59: return fixed(&o->rebindingTime, 4, 13);
    case 66:
      if (n > 63) return false;
      put_text(o->tftpServerName, v);
      return true;
    default: return true;
  }
}

// DHCPv6 option 24: the first name of the search list, labels joined by dots.
bool domain_search(KivDHCPOptions* o, std::span<const uint8_t> v) {
  char name[254];
  size_t out = 0;
  zel::WireReader r(v);
  while (r.has(1)) {
    const uint8_t len = r.u8();
    if (len == 0) break;
    // Counts the dot that may precede the label, so the write stays inside the 254-byte buffer.
    if (!r.has(len) || out + len + 1 > 253) return false;
    if (out) name[out++] = '.';
    std::memcpy(name + out, r.view(len).data(), len);
    out += len;
  }
  if (out > 63) return false;
  std::memcpy(o->domainName, name, out);
  o->domainName[out] = 0;
  return true;
}

// The data must open with the enterprise number, or nothing is read. Unlike in DHCPv4, a bad
// sub-option ends only this walk: the caller goes on with the next option and keeps what was
// stored before.
void walk_vendor6(KivDHCPOptions* o, std::span<const uint8_t> data, uint32_t& flags) {
  zel::WireReader r(data);
  if (!r.has(4) || r.be32() != KIV_DHCP6_ENTERPRISE) return;
  while (r.has(4)) {
    const uint16_t code = r.be16();
    const uint16_t len = r.be16();
    if (code == 255 || !r.has(len)) return;
    if (!vendor_sub(o, code, r.view(len), true, flags)) return;
  }
}

// Reads what the helper prints: up to kMaxReply bytes until it ends its
// output or the deadline passes.
int read_reply(int fd, uint8_t* buf, int64_t deadline) {
  int got = 0;
  while (got < kMaxReply) {
    // The time left is worked out anew for each poll, so a helper that prints a few bytes at a
    // time, or a run of signals, cannot extend the total wait.
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = read(fd, buf + got, size_t(kMaxReply - got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the last write end of the pipe is closed. On a time-out or an error too, the
    // bytes gathered so far are returned and parsed.
    if (n <= 0) break;
    got += int(n);
  }
  return got;
}

// Waits for the child until the deadline, then kills it and reaps it.
void reap(pid_t pid, int64_t deadline) {
  for (;;) {
    // Polled without blocking, because a helper may close its output and still run on. An error
    // other than EINTR means there is no child left to wait for.
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (now_ms() >= deadline) break;
    usleep(10 * 1000);
  }
  kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "DHCP helper overran its time: killed");
  kill(pid, SIGKILL);
  // Blocks until the killed child is collected, since otherwise it would stay behind as a zombie.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace zel {
// Zero or a negative value restores the default of 10 seconds.
void dhcp_set_helper_timeout(int ms) { helper_timeout_ms = ms > 0 ? ms : 10000; }
}  // namespace zel

extern "C" {

// Walks the DHCPv4 options after the 236-byte fixed header and the 4-byte cookie, so a message
// needs at least 241 bytes. Returns the bits of this parse alone, while o->flags gathers those of
// all parses. A bad option ends the walk, but fields and bits stored before it stay.
uint32_t kivDHCPParseOpts(const uint8_t* message, int length, KivDHCPOptions* o) {
  if (!message || !o || length <= 240) return 0;
  if (std::memcmp(message + 236, kMagicCookie, 4) != 0) return 0;
  uint32_t flags = 0;
  zel::WireReader r(message + 240, size_t(length - 240));
  bool ok = true;
  while (ok && r.has(1)) {
    const uint8_t code = r.u8();
    if (code == 0) continue;
    if (code == 255 || !r.has(1)) break;
    const uint8_t len = r.u8();
    if (!r.has(len)) {  // runs past the message: refused, the parse ends
      ok = false;
      break;
    }
    std::span<const uint8_t> v = r.view(len);
    // Skipped only after its data was consumed, so the reader stands on the next option.
    if (code > 66) continue;
    ok = option4(o, code, v, flags);
  }
  if (ok) {
    const char* sname = reinterpret_cast<const char*>(message + 44);
    const bool seen = ((flags | o->flags) & KIV_DHCP_SNAME) != 0;
    // Overload bit 2 says that the server-name field carries options instead of a name. A name
    // taken from this field in an earlier parse is kept, as its bit is still in o->flags.
    if (sname[0] && !seen && !(o->overload & 2)) {
      put_text(o->tftpServerName, std::span<const uint8_t>(message + 44, strnlen(sname, 64)));
      flags |= KIV_DHCP_SNAME;
    }
  }
  o->flags |= flags;
  return flags;
}

// Options begin after the message type and the 3-byte transaction id. They have 16-bit codes and
// lengths, and no end marker: the walk stops when fewer than 4 bytes are left or an option runs
// past the end. What was stored up to then stays.
uint32_t kivDHCP6ParseOpts(const uint8_t* message, int length, KivDHCPOptions* o) {
  if (!message || !o || length < 4) return 0;
  uint32_t flags = 0;
  o->messageType = message[0];
  zel::WireReader r(message + 4, size_t(length - 4));
  while (r.has(4)) {
    const uint16_t code = r.be16();
    const uint16_t len = r.be16();
    if (!r.has(len)) break;
    std::span<const uint8_t> v = r.view(len);
    if (len == 0) {
      // Options 14 and 20 carry no data by definition; any other empty option ends the parse.
      if (code == 14 || code == 20) continue;
      break;
    }
    if (code > 24) continue;
    // A break inside the switch leaves only the switch, so the cases that must end the walk say so
    // through this flag.
    bool stop = false;
    switch (code) {
      case 2: {
        if (len < 2) {
          stop = true;
          break;
        }
        const uint16_t type = zel::load_be16(v.data());
        // The limit depends on the DUID type, and the largest, 264, is the size of serverDuid. A
        // DUID over its limit is skipped and the walk goes on; an unknown type ends the walk
        // unless this parse has already stored a DUID.
        const size_t limit = type == 1 ? 16 : type == 2 ? 264 : type == 3 ? 10 : 0;
        if (limit == 0) {
          stop = !(flags & (1u << 2));
        } else if (len <= limit) {
          std::memcpy(o->serverDuid, v.data(), len);
          o->serverDuidLength = len;
          flags |= 1u << 2;
        }
        break;
      }
      case 13:
        if (len > sizeof o->status) {
          stop = true;
          break;
        }
        std::memcpy(o->status, v.data(), len);
        o->statusLength = len;
        flags |= 1u << 1;
        break;
      case 17:
        walk_vendor6(o, v, flags);
        flags |= KIV_DHCP_VENDOR_V6;
        break;
      case 23:
        if (len % 16) {
          stop = true;
          break;
        }
        put_list(o->dnsCountV6, o->dnsV6, v);
        break;
      case 24: stop = !domain_search(o, v); break;
      default: break;
    }
    if (stop) break;
  }
  o->flags |= flags;
  return flags;
}

int kivDHCPRunHelper(uint32_t* flags, KivDHCPOptions* options, int ipv6) {
  *flags = 0;
  // Everything the child needs is made before the fork: after it, the child
  // only moves descriptors, execs, or _exits.
  char path[] = "./dhcp-app";
  char six[] = "-6";
  char* argv[] = {path, ipv6 ? six : nullptr, nullptr};
  // Said before the run, which then fails as the program cannot start.
  if (access(path, X_OK) != 0) {
    const int err = errno;
    char dir[512];
    if (!getcwd(dir, sizeof dir)) std::snprintf(dir, sizeof dir, "the working directory");
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "DHCP%s helper %s/dhcp-app not run: %s", ipv6 ? "v6" : "v4", dir,
           std::strerror(err));
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the helper program; it gets the write end only as
  // its standard output, through dup2.
  if (pipe2(fds, O_CLOEXEC) < 0) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "DHCP helper: no pipe (%d)", errno);
    return 0;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "DHCP helper: fork failed (%d)", errno);
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (pid == 0) {
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(255);
    // Returns only on failure. _exit then ends the child without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    execv(path, argv);
    _exit(255);
  }
  // The parent must drop its write end before reading: while it stayed open, read_reply would see
  // no end of output and would wait out the whole deadline.
  close(fds[1]);
  const int64_t deadline = now_ms() + helper_timeout_ms;
  static uint8_t reply[kMaxReply];
  const int got = read_reply(fds[0], reply, deadline);
  close(fds[0]);  // a helper still writing gets EPIPE
  // Shares the deadline with the reading, so the run as a whole is held to one time-out rather
  // than two.
  reap(pid, deadline);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "DHCP%s helper gave %d bytes", ipv6 ? "v6" : "v4", got);
  if (got <= 0) return 0;
  *flags = ipv6 ? kivDHCP6ParseOpts(reply, got, options) : kivDHCPParseOpts(reply, got, options);
  // Success means vendor information, not merely a reply: a reply with only standard options
  // returns 0, though its fields and *flags are filled.
  return (*flags & (ipv6 ? KIV_DHCP_VENDOR_V6 : KIV_DHCP_VENDOR)) ? 1 : 0;
}

int kivDHCPSendDHCPServerRequest(uint32_t* flags, KivDHCPOptions* options) {
  return kivDHCPRunHelper(flags, options, 0);
}

int kivDHCP6SendDHCP6ServerRequest(uint32_t* flags, KivDHCPOptions* options) {
  return kivDHCPRunHelper(flags, options, 1);
}

int kivSessionConnectVendorOptions(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  // Cleared before the flag test, so a session whose reply named no servers does not keep an older
  // list.
  zel::session_clear_servers(s);
  // Only sub-option 35 raises this bit; a list that came from option 49 alone returns 0 here.
  if (!(s->dhcpFlags & KIV_DHCP_SERVERS)) return 0;
  const int network = zel::session_network(ctx);
  // A network setting of 6 forces IPv6, and 0 follows the session's address family; any other
  // value uses the IPv4 list.
  const bool v6 = network == 6 || (network == 0 && s->family == AF_INET6);
  const KivDHCPOptions& o = s->dhcpOptions;
  const int count = v6 ? o.serverCountV6 : o.serverCount;
  for (int k = 0; k < count && k < kMaxList; ++k) {
    char text[64];
    if (v6) {
      kw_inet_ntop(AF_INET6, o.serversV6[k], text, sizeof text);
      kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivAuth server = %s", text);
    } else {
      const uint8_t* a = o.servers[k];
      kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivAuth server = %X.%X.%X.%X\n", a[0], a[1], a[2], a[3]);
      std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    }
    zel::session_add_server(s, text);
  }
  // Set after the loop, once the list is filled, so that it starts at the head of the new list.
  s->currentServer = s->serverList;
  return count > 0 ? 1 : 0;
}

}  // extern "C"

namespace zel {

void dhcp_init() {
  uint32_t xid = 0;
  // Falls back to rand() when the random source fails, so an id is set either way. The id is drawn
  // before the lock is taken, which keeps the lock short.
  if (truerand(&xid, 4) < 0) xid = uint32_t(rand());
  KivStaticLock lock(&g_header_lock);
  std::memcpy(g_header.cookie, kMagicCookie, 4);
  g_header.xid = xid;
  g_header.set = true;
}

DhcpHeaderState dhcp_header_state() {
  KivStaticLock lock(&g_header_lock);
  return g_header;
}

}  // namespace zel

extern "C" void kivDHCPInit(void) { zel::dhcp_init(); }
