// The device-manager connection: the record, its start and stop, the reader
// thread dm_in with its line framing and timers, and the sending of lines.
#include "rdd/rdd.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/common.h"
#include "base/event.h"
#include "base/inet.h"
#include "base/log.h"
#include "client/client.h"
#include "rdd/rdd_kiru.h"
#include "rdd/rdd_sc.h"
#include "rdd/rdd_ser.h"
#include "session/session.h"
#include "session/sessionauth.h"

namespace {

// Keeps one line-based TCP connection to the device manager alive and lets other threads send on
// it. The thread dm_in connects, frames received bytes into lines for processMessage, and runs the
// heartbeat, lease and service timers between reads. The state goes 0, 1, 2: closed, connected,
// and ready once a line has been answered with 1; kivRDDSend drops text before that. State and
// socket are shared under sendLock, and a count of running sends delays the close. kivRDDInit
// starts the threads, and kivRDDStop joins them before it closes the service streams.
#define DLOG(...) kivLog(KIV_LOG_DEVICE, KIV_LOG_INFO, __VA_ARGS__)

// Both switches hold for the whole process: the setters below ignore the record they are given.
std::atomic<int> g_serialEnabled{1};
std::atomic<int> g_clipboardEnabled{1};

// Size of the line buffer and of the requested socket receive buffer. With its terminator a line
// must fit in it, so 2047 characters are the longest accepted.
constexpr int kLineBuf = 2048;
constexpr int kDmSilence = 80;
constexpr int kBeatEvery = 20;

// Takes ownership of the event and deletes it, whatever its type. Type 0 is the stop order; null,
// from an empty queue, counts as no stop.
bool stop_event(void* item) {
  if (!item) return false;
  auto* ev = static_cast<KivEvent*>(item);
  const bool stop = kivEventGetType(ev) == 0;
  kivEventDelete(ev);
  return stop;
}

// Setting the descriptor to -1 makes a second call harmless and keeps a reused descriptor number
// from being closed by mistake.
void close_fd(int32_t& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int sockaddr_len(const sockaddr* sa) {
  return sa->sa_family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
}

}  // namespace

namespace zel {

RddTestHooks& rdd_hooks() {
  static RddTestHooks hooks;
  return hooks;
}

// An unknown family or a null pointer leaves family 0 and port 0, which callers read as "no
// address". IPv4 fills the first 4 address bytes and the rest stay zero.
void rdd_addr_from_sockaddr(rdd_addr& a, int& port, const sockaddr* sa) {
  std::memset(&a, 0, sizeof a);
  port = 0;
  if (!sa) return;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AF_INET;
    std::memcpy(a.addr, &in->sin_addr, 4);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AF_INET6;
    std::memcpy(a.addr, &in6->sin6_addr, 16);
    port = ntohs(in6->sin6_port);
  }
}

// Any family other than AF_INET is built as IPv6, so callers have to rule out an empty record
// first.
sockaddr_storage rdd_sockaddr(const rdd_addr& a, int port) {
  sockaddr_storage sa{};
  if (a.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(uint16_t(port));
    std::memcpy(&in->sin_addr, a.addr, 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    std::memcpy(&in6->sin6_addr, a.addr, 16);
  }
  return sa;
}

rdd_addr rdd_server_addr(KivRDD* rdd) {
  rdd_addr a{};
  int port = 0;
  rdd_addr_from_sockaddr(a, port, reinterpret_cast<const sockaddr*>(&rdd->server));
  return a;
}

static bool same_addr(const rdd_addr& a, const rdd_addr& b) {
  if (a.family != b.family) return false;
  // Compares just the bytes the family uses, so leftovers behind an IPv4 address cannot make equal
  // addresses differ.
  return std::memcmp(a.addr, b.addr, a.family == AF_INET ? 4 : 16) == 0;
}

void rdd_allow_peer(KivRDD* rdd, const rdd_addr& a) {
  if (a.family != AF_INET && a.family != AF_INET6) return;
  KivLock lock(rdd->peersLock);
  for (int i = 0; i < rdd->npeers; i++)
    if (same_addr(rdd->peers[i], a)) return;
  // A small list: the device manager names a few service hosts.
  if (rdd->npeers >= 64) {
    // The list is full at 64: the oldest entry drops out and the other 63 move down, so the new
    // address goes in at index 63.
    std::memmove(rdd->peers, rdd->peers + 1, sizeof(rdd_addr) * 63);
    rdd->npeers = 63;
  }
  if (!rdd->peers) rdd->peers = static_cast<rdd_addr*>(std::calloc(64, sizeof(rdd_addr)));
  if (!rdd->peers) return;
  rdd->peers[rdd->npeers++] = a;
}

bool rdd_peer_allowed(KivRDD* rdd, const rdd_addr& a) {
  rdd_addr server = rdd_server_addr(rdd);
  // The family test keeps an unset server, which has family 0, from matching a record that is
  // empty too.
  if (server.family && same_addr(server, a)) return true;
  KivLock lock(rdd->peersLock);
  for (int i = 0; i < rdd->npeers; i++)
    if (same_addr(rdd->peers[i], a)) return true;
  return false;
}

// Any event ends the wait, so false can come back before ms has passed: an event that is not a
// stop is deleted and not waited past.
bool rdd_wait_stop(KivQueue* q, int ms) {
  void* item = kivQueueTimedGet(q, ms);
  if (!item) return false;
  auto* ev = static_cast<KivEvent*>(item);
  if (kivEventGetType(ev) == 0) {
    kivQueuePut(q, ev);  // seen again by the thread's own loop
    return true;
  }
  kivEventDelete(ev);
  return false;
}

int rdd_tcp_connect(const sockaddr* sa, int ms) {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Non-blocking for the connect alone, so that poll can limit its duration; the descriptor is
  // returned in blocking mode.
  kivCommonSetNonblocking(fd, 1);
  int r = connect(fd, sa, socklen_t(sockaddr_len(sa)));
  if (r < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    r = poll(&p, 1, ms);
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT says just that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the error code, which is passed on through errno.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        errno = err;
        r = -1;
      } else {
        r = 0;
      }
    } else {
      if (r == 0) errno = ETIMEDOUT;
      r = -1;
    }
  }
  if (r < 0) {
    // close may overwrite errno, and the callers log the reason for the failed connect.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  kivCommonSetNonblocking(fd, 0);
  return fd;
}

void rdd_service_socket_options(int sock, const char* who) {
  int size = kLineBuf;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
    DLOG("%s: Failed to set buffer size err:%d\n", who, errno);
  if (kivCommonSetNonblocking(sock, 0) < 0) DLOG("%s: Failed to set blocking err:%d\n", who, errno);
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Consumes the string even when the connection is not ready and nothing was sent.
void rdd_send_text(KivRDD* rdd, KivString* s) {
  kivRDDSend(rdd, s);
  kivStringDelete(s);
}

}  // namespace zel

using zel::KivLock;

extern "C" {

// The monotonic clock does not jump when the system time is set, so leases and silence checks keep
// their length.
int32_t rdd_now(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int32_t(ts.tv_sec) + zel::rdd_hooks().clockSkew.load();
}

KivRDD* kivRDDNew(void) {
  auto* rdd = static_cast<KivRDD*>(std::calloc(1, sizeof(KivRDD)));
  if (!rdd) return nullptr;
  rdd->dmLock = kivMutexNew();
  rdd->servicesLock = kivMutexNew();
  rdd->devicesLock = kivMutexNew();
  rdd->sendLock = kivMutexNew();
  rdd->sendCond = kivCondNew();
  rdd->peersLock = kivMutexNew();
  rdd->streamsCond = kivCondNew();
  rdd->lifeLock = kivMutexNew();
  rdd->ser = kivRDDSerNew();
  if (rdd->ser) rdd->ser->rdd = rdd;
  rdd->kiru = kivRDDKIRUNew();
  rdd->listenerStop = kivQueueNew();
  rdd->dmStop = kivQueueNew();
  rdd->sc = kivSmartCardNew();
  // The zeroed record would make 0 a valid socket, so "none" has to be set to -1 explicitly.
  rdd->sessionKey = -1;
  rdd->listenSock = -1;
  rdd->dmSock = -1;
  rdd->state = 0;
  return rdd;
}

void kivRDDDelete(KivRDD* rdd) {
  if (!rdd) return;
  // The smart-card monitor announces through this record: it ends first.
  kivSmartCardStopThread(rdd->sc);
  // Joins the threads that use the locks and queues, so it has to come before these are deleted.
  kivRDDStop(rdd);
  close_fd(rdd->dmSock);
  kivMutexDelete(rdd->dmLock);
  kivMutexDelete(rdd->servicesLock);
  kivMutexDelete(rdd->devicesLock);
  kivMutexDelete(rdd->sendLock);
  kivCondDelete(rdd->sendCond);
  kivMutexDelete(rdd->peersLock);
  kivCondDelete(rdd->streamsCond);
  kivMutexDelete(rdd->lifeLock);
  kivQueueDelete(rdd->listenerStop, 1);
  kivQueueDelete(rdd->dmStop, 1);
  kivSmartCardDelete(rdd->sc);
  kivRDDSerDelete(rdd->ser);
  kivRDDKIRUDelete(rdd->kiru);
  std::free(rdd->peers);
  std::free(rdd->termId);
  std::free(rdd->dead);
  std::free(rdd);
}

KivSmartCard* kivRDDGetSmartCard(KivRDD* rdd) { return rdd ? rdd->sc : nullptr; }
KivRDDSer* kivRDDGetSer(KivRDD* rdd) { return rdd ? rdd->ser : nullptr; }
KivRDDKIRU* kivRDDGetKIRU(KivRDD* rdd) { return rdd ? rdd->kiru : nullptr; }

int kivRDDisReady(KivRDD* rdd) {
  KivLock lock(rdd->sendLock);
  return rdd->state == 2 ? 1 : 0;
}

// timer_expirations skips its whole check while this count is 0, so it has to match the leases
// that are still armed.
void kivRDDDecrementExpirations(KivRDD* rdd) { rdd->pendingExpirations--; }

void kivRDDClipboardEnable(KivRDD*, int flag) { g_clipboardEnabled = flag; }

void kivRDDSerialEnable(KivRDD*, int flag) {
  g_serialEnabled = flag;
  if (flag)
    kivSerOSInit();
  else
    kivSerOSStop();
}

int kivRDDGetSerialEnabled(void) { return g_serialEnabled; }

KivString* rdd_append_time(KivRDD* rdd, KivString* s) {
  // Noting the time here means that any line stamped this way puts off the next "beat" from
  // timer_dm.
  const int32_t now = rdd_now();
  std::atomic_ref<int32_t>(rdd->lastBeat).store(now, std::memory_order_relaxed);
  const int32_t offset = std::atomic_ref<int32_t>(rdd->clockOffset).load(std::memory_order_relaxed);
  char buf[16];
  // The time is sent in the device manager's clock as hex: now 1000 and offset 24 give 1024, so "
  // t=400". The longest result, 3 characters and 8 digits, fits the 16 bytes.
  std::snprintf(buf, sizeof buf, " t=%x", uint32_t(now + offset));
  return kivStringAppend(s, buf);
}

// Returns 0 whether or not the text went out, so a caller learns nothing of a failure. The string
// stays the caller's.
int kivRDDSend(KivRDD* rdd, KivString* text) {
  if (!rdd || !text) return 0;
  int fd = -1;
  {
    KivLock lock(rdd->sendLock);
    if (rdd->state == 2 && rdd->dmSock >= 0) {
      // Counted under the lock together with reading the socket. dm_close waits for this count, so
      // the descriptor stays open while the loop below sends without the lock.
      rdd->sends++;
      fd = rdd->dmSock;
    }
  }
  DLOG("kivRDDSend: Sending cmd \"%s\"\n", kivStringGetStr(text));
  if (fd < 0) return 0;
  const char* p = kivStringGetStr(text);
  size_t left = size_t(kivStringGetLength(text));
  while (left > 0) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE that would
    // end the process. A partial send goes round the loop with the remaining bytes.
    ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      DLOG("kivRDDSend: can't send message to dm. err:%d\n", errno);
      std::fflush(stderr);
      break;
    }
    p += n;
    left -= size_t(n);
  }
  KivLock lock(rdd->sendLock);
  rdd->sends--;
  kivCondBroadcast(rdd->sendCond);
  return 0;
}

// Closes the device-manager socket once no send uses it.
static void dm_close(KivRDD* rdd) {
  int32_t fd;
  {
    KivLock lock(rdd->sendLock);
    // Set before the wait so that no new send can start; otherwise a steady flow of senders could
    // keep the count above zero.
    rdd->state = 0;
    while (rdd->sends > 0) kivCondTimedWait(rdd->sendCond, rdd->sendLock, 100);
    fd = rdd->dmSock;
    rdd->dmSock = -1;
  }
  close_fd(fd);
}

// Moves the connection between its states: 0 closes it, 1 tries to connect, 2 turns connected into
// ready. Orders 1 and 2 first wait up to a second on the stop queue, which also spaces out
// repeated attempts from dm_in.
void DMHandler(KivRDD* rdd, int what) {
  if (what == 0) {
    KivLock lock(rdd->dmLock);
    int state;
    {
      KivLock s(rdd->sendLock);
      state = rdd->state;
    }
    if (state != 0) dm_close(rdd);
    return;
  }
  // A stop order during the second before an attempt is honoured at once.
  if (zel::rdd_wait_stop(rdd->dmStop, 1000)) return;
  if (what == 2) {
    KivLock lock(rdd->dmLock);
    KivLock s(rdd->sendLock);
    // Only a connected state may become ready: a connection closed in the meantime stays closed.
    if (rdd->state == 1) rdd->state = 2;
    return;
  }
  if (what != 1) return;

  // A copy, because the port is replaced: the device manager is reached at the session server's
  // address but on its own port.
  sockaddr_storage sa = rdd->server;
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return;
  const uint16_t port = htons(uint16_t(zel::rdd_hooks().dmPort.load()));
  if (sa.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&sa)->sin_port = port;
  else
    reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port = port;
  char text[96];
  dump_sockaddr(reinterpret_cast<sockaddr*>(&sa), text, sizeof text);

  // The attempt runs without the device-manager lock: a peer that does not
  // answer must not hold up a stop or a send.
  int fd = zel::rdd_tcp_connect(reinterpret_cast<sockaddr*>(&sa), 5000);
  if (fd < 0) {
    const int e = errno;
    // The count is of failures on working connections: a device manager
    // that cannot be reached at all is tried again for as long as it takes.
    zel::rdd_error_count() = 0;
    DLOG("DMHandler: Failed to contact device manager on %s errno:%d\n", text, e);
    zel::rdd_wait_stop(rdd->dmStop, zel::rdd_hooks().retryMs.load());
    return;
  }
  DLOG("DMHandler: contected device manger on %s\n", text);
  int size = kLineBuf;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
    DLOG("DMHandler: Failed to set buffer size err:%d\n", errno);
  if (kivCommonSetNonblocking(fd, 0) < 0) DLOG("DMHandler: Failed to set blocking err:%d\n", errno);
  // With a receive timeout a quiet connection makes recv in dm_in return EAGAIN, so the timers and
  // stop orders get their turn.
  kivCommonSetSockTimeout(fd, 0, 500);
  // A device manager that stops reading must not hold a sender for ever.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  KivLock lock(rdd->dmLock);
  // A fresh start for the silence check. With the time of an earlier connection still in place,
  // timer_dm could close the new one at once.
  rdd->lastDmLine = rdd_now();
  static const char kConnect[] = "connect\n";
  // Sent directly because kivRDDSend refuses text until the state is 2. The size less one leaves
  // out the terminating zero, so 8 bytes go out.
  if (send(fd, kConnect, sizeof kConnect - 1, MSG_NOSIGNAL) != ssize_t(sizeof kConnect - 1))
    DLOG("cmd_connect: can't send message to dm. errno = %d\n", errno);
  KivLock s(rdd->sendLock);
  // Socket and state change under one hold of the send lock, so no thread sees a connected state
  // without its socket.
  rdd->dmSock = fd;
  rdd->state = 1;
}

}  // extern "C"

namespace {

int dm_state(KivRDD* rdd) {
  KivLock lock(rdd->sendLock);
  return rdd->state;
}

void timer_dm(KivRDD* rdd, int32_t now) {
  // The unsigned difference stays right when the seconds counter wraps. A last line at 119 is
  // still accepted at 199 (80 seconds) and closes the connection at 200 (81).
  if (uint32_t(now - rdd->lastDmLine) > uint32_t(kDmSilence)) {
    DLOG("timer_dm: no heartbeat from dm\n");
    DMHandler(rdd, 0);
  }
  // The state is read again because the check above may just have closed the connection.
  if (dm_state(rdd) == 2 && uint32_t(now - std::atomic_ref<int32_t>(rdd->lastBeat).load(std::memory_order_relaxed)) > uint32_t(kBeatEvery)) {
    KivString* s = kivStringNew("beat");
    rdd_append_time(rdd, s);
    kivStringAppend(s, "\n");
    zel::rdd_send_text(rdd, s);
  }
}

void timer_expirations(KivRDD* rdd, int32_t now) {
  KivLock lock(rdd->devicesLock);
  if (rdd->pendingExpirations == 0) return;
  DLOG("timer_expirations: pending_expirations=%d now=%d\n", rdd->pendingExpirations, now);
  KivSmartCardReaders* table = kivSmartCardGetReaders(rdd->sc);
  for (int slot = 0; slot < 20 && table; slot++) {
    KivSmartCardReader* r = kivSmartCardReadersGetReaderByIndex(table, slot);
    rdd_owner* o = r ? kivSmartCardReadersGetReaderOwner(r) : nullptr;
    // Passes over slots with no owner, an empty owner, an unlimited lease (-1) or an expiry that
    // is not armed (flag bit 0).
    if (!o || rdd_owner_empty(o) || o->lease == -1 || !(o->flags & 1)) continue;
    // The signed difference copes with a wrapped clock. Expiry 500 is not due at 499 (1 left) and
    // is due at 500 (0 left).
    if (int32_t(o->expiry - now) <= 0) {
      DLOG("timer_expirations: lease expires for smartcard\n");
      handle_sc_deallocate(rdd, slot);
    }
  }
  kivRDDSerTimeout(rdd, now);
}

void send_all_devices(KivRDD* rdd) {
  DLOG("send_all_devices\n");
  // Held across all three buses so that ownership guarded by this lock cannot change between their
  // announcements.
  KivLock lock(rdd->devicesLock);
  kivRDDScSend(rdd);
  kivRDDSerSend(rdd);
  kivRDDKIRUSend(rdd);
}

// The reader's line state on one connection.
struct LineBuffer {
  char buf[kLineBuf];
  int held = 0;
  bool discarding = false;  // inside an overlong line, up to its end
  bool handled = false;     // a line answered 1 on this connection
};

bool is_eol(char c) { return c == '\n' || c == '\r' || c == 0; }

// Handles every complete line the buffer holds.
void take_lines(KivRDD* rdd, LineBuffer& lb) {
  int start = 0;
  for (;;) {
    int eol = start;
    while (eol < lb.held && !is_eol(lb.buf[eol])) eol++;
    if (eol == lb.held) break;
    // The terminator becomes a zero, so processMessage gets an ordinary C string inside the
    // buffer.
    lb.buf[eol] = 0;
    if (lb.discarding) {
      // The tail of an overlong line: dropped with it.
      lb.discarding = false;
    } else if (eol > start) {
      // An empty line (the second half of CR LF) carries nothing.
      if (processMessage(rdd, lb.buf + start) == 1) {
        if (!lb.handled) {
          // Set at the first answered line, so that later ones do not repeat the wait in DMHandler
          // and the full device announcement.
          lb.handled = true;
          // A device manager that answers is working: its earlier failures
          // no longer count towards giving up.
          zel::rdd_error_count() = 0;
          // Has to precede the announcements: kivRDDSend drops them while the state is still 1.
          DMHandler(rdd, 2);
          send_all_devices(rdd);
        }
      }
    }
    start = eol + 1;
    // Handling a line may have closed the connection. What is left in the buffer belongs to it and
    // is dropped.
    if (dm_state(rdd) == 0) {
      lb.held = 0;
      return;
    }
  }
  if (start > 0) {
    std::memmove(lb.buf, lb.buf + start, size_t(lb.held - start));
    lb.held -= start;
  }
  // Reached when 2048 bytes hold no terminator. Emptying the buffer keeps room for recv: a length
  // of 0 would return 0, which dm_in takes for a closed connection. The rest of the line is
  // skipped up to its end.
  if (lb.held == kLineBuf) {
    DLOG("dm_in: overflow buf=%x eol=%x eob=%x, resetting\n", 0u, unsigned(lb.held),
         unsigned(uint8_t(lb.buf[lb.held - 1])));
    lb.held = 0;
    lb.discarding = true;
  }
}

}  // namespace

extern "C" {

void* dm_in(void* arg) {
  auto* rdd = static_cast<KivRDD*>(arg);
  auto* lb = new LineBuffer;
  bool stop = false;
  // The sixth failure ends the thread. A failed connect or the first answered line sets the count
  // back to 0, so what counts is connections that break before they do any work.
  while (!stop && zel::rdd_error_count() <= 5) {
    if (stop_event(kivQueueTryGet(rdd->dmStop))) break;
    DMHandler(rdd, 1);
    // No connection came about. DMHandler has already done the waiting, so this does not spin.
    if (dm_state(rdd) == 0) continue;
    *lb = LineBuffer();
    while (dm_state(rdd) != 0) {
      if (stop_event(kivQueueTryGet(rdd->dmStop))) {
        DMHandler(rdd, 0);
        stop = true;
        break;
      }
      const int32_t now = rdd_now();
      timer_dm(rdd, now);
      // Runs the service check about every 20 seconds, using the same wrap-proof unsigned
      // difference as timer_dm.
      if (uint32_t(now - rdd->lastServiceTimer) > 19) {
        rdd->lastServiceTimer = now;
        rdd_timer_services(rdd, now);
      }
      timer_expirations(rdd, now);
      int fd;
      {
        KivLock lock(rdd->sendLock);
        fd = rdd->dmSock;
      }
      if (fd < 0) break;
      ssize_t n = recv(fd, lb->buf + lb->held, size_t(kLineBuf - lb->held), 0);
      if (n < 0) {
        // A timeout or a signal is no failure: the loop goes round to look at the stop queue and
        // the timers.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        DLOG("dm_in: TcpReceive Fails errCode:%d\n", errno);
        zel::rdd_error_count()++;
        DMHandler(rdd, 0);
        break;
      }
      // The peer has closed its side in an orderly way; this counts as a failure just like a
      // receive error.
      if (n == 0) {
        DLOG("dm_in: null data from dm.\n");
        zel::rdd_error_count()++;
        DMHandler(rdd, 0);
        break;
      }
      DLOG("dm_in: Received %d bytes\n", int(n));
      lb->held += int(n);
      take_lines(rdd, *lb);
    }
    DLOG("dm_in: connection is closed.\n");
  }
  // Covers the exits that leave the connection open; when it is already closed this does nothing.
  DMHandler(rdd, 0);
  delete lb;
  return nullptr;
}

void kivRDDListenerStopThread(KivRDD* rdd) {
  KivThread* t = rdd->listenerThread;
  if (!t) return;
  kivQueuePut(rdd->listenerStop, kivEventNew(0, nullptr));
  kivThreadWait(t);
  kivThreadDelete(t);
  rdd->listenerThread = nullptr;
  // Closed after the join, so the listener cannot be using a descriptor number that has been given
  // to something else.
  close_fd(rdd->listenSock);
  kivQueueReset(rdd->listenerStop, 1);
}

void kivRDDdmInStopThread(KivRDD* rdd) {
  KivThread* t = rdd->dmThread;
  if (!t) return;
  kivQueuePut(rdd->dmStop, kivEventNew(0, nullptr));
  kivThreadWait(t);
  kivThreadDelete(t);
  rdd->dmThread = nullptr;
  // The thread may have ended through its error count without taking the order. Left in the queue,
  // it would stop the next dm_in at its first check.
  kivQueueReset(rdd->dmStop, 1);
}

void kivRDDInit(KivCtx* ctx) {
  KivRDD* rdd = ctx ? kivClientGetRDD(ctx) : nullptr;
  if (!rdd) return;
  KivSession* session = kivClientGetSession(ctx);
  KivLock life(rdd->lifeLock);
  {
    KivLock lock(rdd->dmLock);
    // A second start while redirection runs is ignored; kivRDDStop clears the flag.
    if (rdd->started) return;
    rdd->started = 1;
  }
  sockaddr* local = session ? kivSessionGetLocalAddress(session) : nullptr;
  sockaddr* remote = session ? kivSessionGetRemoteAddress(session) : nullptr;
  if (!local || !remote) return;
  int port = 0;
  zel::rdd_addr_from_sockaddr(rdd->own, port, local);
  std::memset(&rdd->server, 0, sizeof rdd->server);
  // Copied because dm_in and the peer check read the address later, without going back to the
  // session. The length follows the family, so no more is read than the address has.
  std::memcpy(&rdd->server, remote, size_t(sockaddr_len(remote)));
  kivLog(KIV_LOG_DEVICE, KIV_LOG_ERROR, "kivRDDInit: local addr:%s", kivIPAnyToStr(&rdd->own));
  rdd->ctx = ctx;
  char* md5 = kivSessionGetMD5Id(session, 0);
  KivString* id = kivStringNew("MD5.");
  kivStringAppend(id, md5 ? md5 : "");
  std::free(md5);
  std::free(rdd->termId);
  rdd->termId = strdup(kivStringGetStr(id));
  kivStringDelete(id);
  // The error count is left as it is: once the device manager has failed
  // six times in a row, redirection stays without it for the process's life.
  rdd->stopping = 0;
  {
    // The hosts the last device manager named are no longer known.
    KivLock lock(rdd->peersLock);
    rdd->npeers = 0;
  }
  // Done before either thread is created, so both start with the serial devices set up.
  kivRDDSerInitDevices(rdd);
  rdd->listenerThread = kivThreadCreate(listener, rdd);
  if (!rdd->listenerThread) DLOG("kivRDDInit: failed to start listener thread\n");
  rdd->dmThread = kivThreadCreate(dm_in, rdd);
  if (!rdd->dmThread) DLOG("kivRDDInit: failed to start rdd2dm inbound thread\n");
}

void kivRDDStop(KivRDD* rdd) {
  if (!rdd) return;
  // The render thread and the control side may both stop redirection.
  KivLock life(rdd->lifeLock);
  // The device-manager thread first, so no callme or allocation makes a new
  // stream while the streams close.
  kivRDDdmInStopThread(rdd);
  kivRDDListenerStopThread(rdd);
  {
    KivLock lock(rdd->servicesLock);
    rdd->stopping = 1;
  }
  zel::rdd_close_all_services(rdd);
  // Every stream's monitors end once their socket is shut; wait for them.
  {
    KivLock lock(rdd->servicesLock);
    // Each round waits at most 100 ms, so a stream that does not end holds up the stop for about
    // ten seconds at most.
    for (int i = 0; i < 100 && rdd->liveStreams > 0; i++)
      kivCondTimedWait(rdd->streamsCond, rdd->servicesLock, 100);
    if (rdd->liveStreams > 0) DLOG("kivRDDStop: %d streams still closing\n", rdd->liveStreams);
  }
  rdd_timer_services(rdd, rdd_now());  // joins the ended monitors
  kivSerOSStop();
  kivRDDSerStopThreads(rdd);
  zel::sc_stop_workers(rdd);
  {
    KivLock lock(rdd->servicesLock);
    rdd->services = nullptr;
  }
  {
    KivLock lock(rdd->dmLock);
    // Cleared last, once the threads are joined, so that kivRDDInit can start redirection again on
    // the same record.
    rdd->started = 0;
  }
  DLOG("kivRDDStop: Stopped all threads\n");
}

}  // extern "C"
