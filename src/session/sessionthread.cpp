// The session thread: finds a server, connects, opens the session channel
// and handles the server's requests, one step per pass, taking orders from
// the event queue between steps.
#include "session/sessionthread.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/dsa.h"
#include "base/event.h"
#include "base/inet.h"
#include "base/log.h"
#include "client/client.h"
#include "session/mtu.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "session/sessionchannel.h"
#include "session/sessionhooks.h"
#include "session/sessionmsg.h"
#include "session/sessionutil.h"

namespace {

// Seconds a waiting state (ERROR) lasts before the search starts again.
constexpr int kErrorWaitSeconds = 6;

// The flags are read first and only O_NONBLOCK is changed, so other status flags survive. If they
// cannot be read, the descriptor stays as it is.
void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Blocking mode with a 100 ms receive time-out: the session thread then
// sees its stop and keep-alive checks at least ten times a second.
void set_channel_options(int fd) {
  // step_connecting left the socket non-blocking, and the receive time-out takes effect only on a
  // blocking one. A read that gets nothing then fails with EAGAIN, which step_request takes as its
  // cue for the keep-alive check.
  set_nonblocking(fd, false);
  timeval tv{0, 100 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void* session_thread_main(void* arg) {
  kivSessionThread(static_cast<KivCtx*>(arg));
  return nullptr;
}

void clear_server_list(KivSession* s) { zel::session_clear_servers(s); }
void add_server(KivSession* s, const char* name) { zel::session_add_server(s, name); }

// Past the last entry currentServer becomes null, which CONNECT_DNSLOOKUP reads as "nothing left
// to try".
void next_server(KivSession* s) { s->currentServer = kivListNext(s->currentServer); }

// Gives an empty string instead of null, so the result can go straight to %s. The text belongs to
// the list and dies with session_clear_servers.
const char* current_name(const KivSession* s) {
  const char* name = s->currentServer ? static_cast<const char*>(kivListGetData(s->currentServer)) : nullptr;
  return name ? name : "";
}

// What a failed attempt tried and why it failed, for the log at the info
// level: "server NAME (addr=A, port=7009): REASON".
void log_attempt(const KivSession* s, const addrinfo* a, const char* reason) {
  char where[128] = "";
  if (a) dump_sockaddr(a->ai_addr, where, sizeof where);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "server %s (%s): %s", current_name(s), where, reason);
}

void free_event(KivEvent* ev) {
  switch (kivEventGetType(ev)) {
    case 1: kivEventSmartCardInsertDelete(ev); break;
    case 2: kivEventSmartCardRemoveDelete(ev); break;
    default: kivEventDelete(ev); break;
  }
}

// The queue holds untyped pointers, so the flag must match the queue: true for eventQueue, whose
// items need free_event, false for changeQueue, whose items are plain heap blocks.
void drain_queue(KivQueue* q, bool events) {
  while (void* item = kivQueueTryGet(q)) {
    if (events)
      free_event(static_cast<KivEvent*>(item));
    else
      free(item);
  }
}

// Sleeps one second of a waiting state; a stop order ends the wait early
// (the pass counts all the same).
void waiting_pass(KivCtx* ctx, KivSession* s) {
  zel::session_wait_for_event(s, 1000);
  if (zel::session_count_wait_pass(s)) kivSessionChangeState(ctx, UNINITIALIZED);
}

// Clears what the last search or channel left behind before the next search begins. Going through
// this state loses the server list, which is why REDIRECTING does not use it.
void step_uninitialized(KivCtx* ctx, KivSession* s) {
  // A probe still marked as unanswered would stop kivSessionCheckKeepAlive from sending one on the
  // next channel.
  s->keepAliveOutstanding = 0;
  clear_server_list(s);
  kivSessionCloseChannel(s);
  kivSessionStopRender(ctx);
  zel::session_stop_queue_thread(ctx);
  zel::session_check_hotdesk(ctx);
  kivSessionChangeState(ctx, CONNECT_CONFIG);
}

void step_default_server(KivCtx* ctx, KivSession* s) {
  add_server(s, "hovarn-servers");
  // add_server does not select what it adds; without this an empty position would make
  // CONNECT_DNSLOOKUP report NOSERVER.
  if (!s->currentServer) s->currentServer = s->serverList;
  kivSessionSetStatusCode(s, 6, 0);
  kivSessionChangeState(ctx, CONNECT_DNSLOOKUP);
}

// Reads the addresses of a connected socket and makes the channel.
void channel_connected(KivCtx* ctx, KivSession* s) {
  set_channel_options(s->fd);
  socklen_t len = sizeof s->localAddr;
  getsockname(s->fd, reinterpret_cast<sockaddr*>(&s->localAddr), &len);
  // getsockname stored the real address size in len, so it is set back to the full buffer size for
  // the next call.
  len = sizeof s->remoteAddr;
  getpeername(s->fd, reinterpret_cast<sockaddr*>(&s->remoteAddr), &len);
  // Copied now because a redirect can move currentServer on before session_pace_change logs the
  // end of this channel.
  std::snprintf(s->channelServer, sizeof s->channelServer, "%s", current_name(s));
  kivSessionChangeState(ctx, DISCONNECTED);
  s->connectTries = 0;
  if (!s->channel) {
    s->channel = kivSessionChannelNew(s->fd);
    // A new channel starts with a fresh sequence number and with authentication and encryption
    // state reset, all before the first session request is made on it.
    s->tokenSeq++;
    kivSessionClientAuthReset(s);
    kivSessionResetAuthEncState(s);
    zel::session_new_exchange();
  }
  if (!kivSessionSessionReq(ctx, 0, nullptr)) {
    kivSessionSetErrorState(ctx, FAILEDSESSION);
    return;
  }
  // Done after the request, so that it is still made with these properties in place; later
  // requests find them gone and the cause back at "insert".
  for (const char* key : {"redirectProps", "forceInsert", "roamInitiated"}) kivHashTableRemove(s->properties, key);
  kivSessionAddProperty(s, "cause", "insert");
}

// A failed connection attempt ends the search with CONNECTFAILED, which the
// front end shows; the search starts again from the ERROR state.
void connect_failed(KivCtx* ctx, KivSession* s) {
  // Saved first because formatting, logging and closing the socket may all change errno; it is put
  // back before the error state is set.
  const int err = errno;
  char reason[96];
  std::snprintf(reason, sizeof reason, "TCP connection failed: %s", std::strerror(err));
  log_attempt(s, s->currentAddr, reason);
  kivSessionCloseChannel(s);
  errno = err;
  kivSessionSetErrorState(ctx, CONNECTFAILED);
}

// connectTries picks the work of a pass: 0 opens a socket to currentAddr, anything higher polls
// the attempt under way. With no address left the search moves to the next server name.
void step_connecting(KivCtx* ctx, KivSession* s) {
  addrinfo* a = s->currentAddr;
  if (!a) {
    next_server(s);
    kivSessionChangeState(ctx, CONNECT_DNSLOOKUP);
    return;
  }
  if (s->connectTries == 0) {
    // After channels that ended without a session, the next one waits; the
    // wait is cut into short passes so that orders are still taken.
    const int64_t wait_usec = s->nextChannelUsec - zel::session_mono_usec();
    if (wait_usec > 0) {
      // The added millisecond keeps a rest below 1 ms from becoming a wait of zero and a busy
      // loop. With 40,500 us left the argument is 41 ms, with 250,000 us it is capped at 100.
      // connectTries stays 0, so the next pass comes back here.
      zel::session_wait_for_event(s, static_cast<int>(std::min<int64_t>(wait_usec / 1000 + 1, 100)));
      return;
    }
    s->connectTries = 1;
    s->family = a->ai_family;
    s->fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "Failed to open socket");
      s->fd = -1;
      kivSessionSetErrorState(ctx, CONNECTFAILED);
      return;
    }
    // A non-blocking connect returns at once with EINPROGRESS, so the thread can go on taking
    // events while later passes poll for the result.
    set_nonblocking(s->fd, true);
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Initiating connection to server... fd=%d\n", s->fd);
    int r = connect(s->fd, a->ai_addr, a->ai_addrlen);
    if (r < 0 && errno != EINPROGRESS) {
      connect_failed(ctx, s);
      return;
    }
    // Filled only while empty, so later attempts do not overwrite the first address tried;
    // thread_end empties it.
    if (!s->firstServer[0]) {
      if (a->ai_family == AF_INET6)
        kw_inet_ntox(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, s->firstServer,
                     sizeof s->firstServer);
      else
        kw_inet_ntox(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, s->firstServer,
                     sizeof s->firstServer);
    }
    if (r < 0) return;  // in progress
    channel_connected(ctx, s);
    return;
  }
  // The opening pass left the count at 1, so "before" runs from 1 to 9 for nine polls of up to a
  // second each; the next pass finds 10 and gives up on this address.
  int before = s->connectTries++;
  if (before > 9) {
    log_attempt(s, a, a->ai_next ? "no answer on TCP within 10 seconds; trying its next address"
                                 : "no answer on TCP within 10 seconds");
    // Closing also sets connectTries to 0, so the next pass opens a new socket for the following
    // address, or moves to the next server if there is none.
    kivSessionCloseChannel(s);
    s->currentAddr = a->ai_next;
    return;
  }
  // A result of 0 means still in progress: neither branch runs and the next pass polls again.
  int r = kivSessionCheckConnectingTcp(s);
  if (r == 1) {
    channel_connected(ctx, s);
  } else if (r < 0) {
    connect_failed(ctx, s);
  }
}

// A positive result keeps the channel as it is, 0 starts a whole new search, and a negative one is
// judged by lastError.
void step_request(KivCtx* ctx, KivSession* s) {
  int r = kivSessionProcessRequest(ctx);
  if (r > 0) return;
  if (r == 0) {
    kivSessionChangeState(ctx, UNINITIALIZED);
    return;
  }
  // The receive time-out ran out on a quiet line, which is no failure in itself; the channel is
  // given up only if the keep-alive check says so. EINTR is passed over, and the next pass reads
  // again.
  if (s->lastError == EAGAIN || s->lastError == EWOULDBLOCK) {
    if (!kivSessionCheckKeepAlive(ctx)) kivSessionSetErrorState(ctx, FAILEDPROCESSREQUEST);
  } else if (s->lastError != EINTR) {
    kivSessionSetErrorState(ctx, FAILEDPROCESSREQUEST);
  }
}

// Runs one state per call. Most cases just choose the following state and leave its work to the
// next pass, so that kivSessionThread can take an event in between.
void step(KivCtx* ctx, KivSession* s) {
  // 0 allows both address families, 4 means IPv4 only and 6 means IPv6 only.
  int network = zel::session_network(ctx);
  switch (s->state) {
    case UNINITIALIZED: step_uninitialized(ctx, s); break;
    case CONNECT_CONFIG:
      // A configured server skips DHCP and the other sources altogether.
      if (kivSessionConnectConfig(ctx)) {
        kivSessionSetStatusCode(s, 6, 0);
        kivSessionChangeState(ctx, CONNECT_DNSLOOKUP);
      } else {
        kivSessionChangeState(ctx, CONNECT_DHCP);
      }
      break;
    case CONNECT_DHCP: {
      // A new search trusts nothing an earlier one found: the servers of a
      // network the client has left must not be tried again.
      s->dhcpFlags = 0;
      std::memset(&s->dhcpOptions, 0, sizeof s->dhcpOptions);
      bool ok = false;
      if (network == 0 || network == 4) {
        ok = zel::session_dhcp(ctx, false);
        if (ok) s->family = AF_INET;
      }
      // With both families allowed, IPv6 is asked only after IPv4 failed. The search goes on to
      // CONNECT_PARMS whatever the outcome.
      if (network == 6 || (network == 0 && !ok)) {
        if (zel::session_dhcp(ctx, true)) s->family = AF_INET6;
      }
      kivSessionChangeState(ctx, CONNECT_PARMS);
      break;
    }
    case CONNECT_PARMS:
      kivSessionChangeState(ctx, zel::session_parms(ctx) > 0 ? CONNECT_DNSLOOKUP : CONNECT_VENDOROPTIONS);
      break;
    case CONNECT_VENDOROPTIONS:
      // Emptied first so that the list holds nothing from before the vendor options, and the
      // default server is added to a list without older entries.
      clear_server_list(s);
      if (zel::session_vendor_options(ctx) > 0) {
        kivSessionSetStatusCode(s, 6, 0);
        kivSessionChangeState(ctx, CONNECT_DNSLOOKUP);
      } else {
        step_default_server(ctx, s);
      }
      break;
    case CONNECT_DEFAULTSERVER: step_default_server(ctx, s); break;
    case CONNECT_DNSLOOKUP:
      if (!s->currentServer) {
        kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "no server left to try: every server named failed");
        kivSessionSetErrorState(ctx, NOSERVER);
      } else if (kivSessionDNSLookup(ctx, s)) {
        kivSessionChangeState(ctx, CONNECTINGTCP);
      } else {
        // The state stays CONNECT_DNSLOOKUP, so the next pass looks up the next name or finds the
        // list used up.
        next_server(s);
      }
      break;
    case CONNECTINGTCP: step_connecting(ctx, s); break;
    case DISCONNECTED:
      // Set before step_request, whose keep-alive check uses it in the same pass. The line may be
      // quiet for 40 s here, but for only 20 s once CONNECTED.
      s->keepAliveInterval = 40;
      zel::session_icon(ctx, 0);
      s->statusCode = STATUS_WAITING;
      step_request(ctx, s);
      break;
    case CONNECTED:
      s->keepAliveInterval = 20;
      step_request(ctx, s);
      zel::session_icon(ctx, 1);
      break;
    case REDIRECTING:
      zel::session_icon(ctx, 0);
      // Closes the old channel but keeps the server list and currentServer, which by now name the
      // target of the redirect.
      kivSessionCloseChannel(s);
      kivSessionChangeState(ctx, CONNECT_DNSLOOKUP);
      break;
    case SERVERQBROADCAST: kivSessionChangeState(ctx, ERROR); break;
    default: waiting_pass(ctx, s); break;  // ERROR, CONNECT_VENDOR, CONNECT_BROADCAST
  }
}

// A null value removes the key, so that a field the new card lacks does not keep the value of an
// earlier card.
void set_or_remove(KivSession* s, const char* key, const char* value) {
  if (value)
    kivSessionAddProperty(s, key, value);
  else
    kivHashTableRemove(s->properties, key);
}

// Takes ownership of the event and frees it at the end, so the data read from it must not be kept
// by pointer after this call.
void handle_event(KivCtx* ctx, KivSession* s, KivEvent* ev) {
  switch (kivEventGetType(ev)) {
    case 0: s->running = 0; break;
    case 1:
      s->hotdeskCard = 1;
      // Made before the card's properties are replaced, so this request still carries the old
      // ones; the "insert" request below carries the new ones.
      kivSessionSessionReq(ctx, 1, nullptr);
      set_or_remove(s, "atr", kivEventSmartCardGetAtr(ev));
      set_or_remove(s, "atr.hist_len", kivEventSmartCardGetHistLen(ev));
      set_or_remove(s, "atr.hs", kivEventSmartCardGetHS(ev));
      kivSessionAddProperty(s, "id", "0x0000000000000000");
      kivSessionAddProperty(s, "type", "T0unknown");
      kivSessionSessionReq(ctx, 0, "insert");
      break;
    case 2:
      for (const char* key : {"atr", "atr.hist_len", "atr.hs", "id"}) kivHashTableRemove(s->properties, key);
      s->hotdeskCard = 0;
      // The type differs between the two requests: "card" for the first, "pseudo" for the second.
      // Each must be set just before its own request.
      kivSessionAddProperty(s, "type", "card");
      kivSessionSessionReq(ctx, 1, nullptr);
      kivSessionAddProperty(s, "type", "pseudo");
      kivSessionSessionReq(ctx, 0, "insert");
      break;
    case KIV_SESSION_EVENT_MTU:
      if (const auto* mtu = static_cast<const int32_t*>(kivEventGetData(ev))) zel::mtu_session_apply(ctx, *mtu);
      break;
    default: break;
  }
  free_event(ev);
}

// Runs on the session thread after its loop has ended and puts the session back to its idle
// values, so that a new thread can start from them. Orders still queued are dropped unhandled.
void thread_end(KivSession* s) {
  drain_queue(s->changeQueue, false);
  drain_queue(s->eventQueue, true);
  s->renderFd = -1;
  s->state = UNINITIALIZED;
  s->renderPort = -1;
  kivSessionInitProperties(s);
  {
    // The configured server is shared under the session mutex. Once it is deleted, a new start
    // goes to DHCP unless a server has been set again.
    zel::KivLock lock(s->mutex);
    if (s->server) kivStringDelete(s->server);
    s->server = nullptr;
  }
  if (s->keySet) freeEGKeys(s->keySet);
  s->keySet = nullptr;
  s->firstServer[0] = 0;
  s->statusCode = STATUS_IDLE;
  kivTimeNow(&s->lastActivity);
  s->lastActivityMono = zel::session_mono_seconds();
  kivSessionCloseChannel(s);
  s->connectTries = 0;
}

}  // namespace

namespace zel {

// Frees the names first, since the nodes hold the pointers to them. currentServer points into this
// list and must be cleared along with it.
void session_clear_servers(KivSession* s) {
  for (KivList* n = s->serverList; n; n = kivListNext(n)) free(kivListGetData(n));
  kivListDelete(s->serverList, 0);
  s->serverList = nullptr;
  s->currentServer = nullptr;
}

// Stores its own copy of the name, so the caller keeps its string. currentServer is left alone;
// the caller has to select an entry.
void session_add_server(KivSession* s, const char* name) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Adding server %s", name);
  s->serverList = kivListAddAtEnd(s->serverList, strdup(name));
}

// Gives 6 for a count of 0, 2 for 4, and 1 for 5 or more; it does not fall below 1.
int session_error_wait_left(int wait_count) {
  return wait_count < kErrorWaitSeconds ? kErrorWaitSeconds - wait_count : 1;
}

// Returns true on the last pass of the wait and resets the count. From 0, five passes raise
// waitCount to 5, then the sixth finds 1 left and ends the wait.
bool session_count_wait_pass(KivSession* s) {
  if (session_error_wait_left(s->waitCount) > 1) {
    ++s->waitCount;
    return false;
  }
  s->waitCount = 0;
  return true;
}

int session_channel_pause(int ungranted_in_a_row) {
  // The first channel in a row that ends without a session is followed at
  // once (a server of a group hands the client to the one that holds its
  // session); each further one waits longer, up to 6 s.
  static constexpr int kPauses[] = {0, 0, 1, 2, 4, 6};
  // Taken from the table's size, so the table can grow without a change here. The pauses for 1, 2,
  // 3, 4 and 5 ends in a row are 0, 1, 2, 4 and 6 s, and 6 s from then on.
  constexpr int kLast = static_cast<int>(sizeof kPauses / sizeof kPauses[0]) - 1;
  if (ungranted_in_a_row <= 0) return 0;
  return kPauses[std::min(ungranted_in_a_row, kLast)];
}

// Follows each state change to learn whether a channel ended without reaching CONNECTED, and sets
// the earliest time for the next one. now_usec must come from the clock of session_mono_usec,
// which step_connecting compares it with.
void session_pace_change(KivSession* s, int from, int to, int error, int64_t now_usec) {
  const auto open = [](int state) { return state == DISCONNECTED || state == CONNECTED; };
  if (to == CONNECTED) {
    s->channelGranted = 1;
    s->ungrantedEnds = 0;
    s->nextChannelUsec = 0;
    return;
  }
  // Only a move from a closed state counts as a new channel; DISCONNECTED to CONNECTED stays
  // within the same one.
  if (open(to) && !open(from)) {
    s->channelGranted = 0;  // a new channel
    return;
  }
  if (!open(from) || open(to)) return;
  // The channel ended.
  if (s->channelGranted) {
    // A channel that had its session ends without a pause, and the flag is cleared for the next
    // one.
    s->channelGranted = 0;
    return;
  }
  // Counted up before the look-up, so the first such end uses entry 1 of the table, which is 0 s.
  const int pause = session_channel_pause(++s->ungrantedEnds);
  s->nextChannelUsec = now_usec + int64_t(pause) * 1000000;
  // Indexed by the error code, so the order must match the error constants; a code outside the
  // table is logged as "unknown".
  static const char* const kErrors[] = {"NOERROR",       "NOSERVER",       "FAILEDSESSION", "FAILEDPROCESSREQUEST",
                                        "KEEPALIVEFAILED", "REDIRECTFAILED", "PROTOCOLERROR", "UNKNOWNREQUEST",
                                        "SERVERAUTHFAILED", "CONNECTFAILED"};
  // A redirect that named no address the client can use leaves no server:
  // the search ends in the error state.
  const bool unusable = to == REDIRECTING && !s->currentServer;
  char reason[320];
  if (unusable) {
    std::snprintf(reason, sizeof reason, "redirected to an address the client cannot use (authipa=\"%s\")",
                  s->redirectIpa);
  } else if (to == REDIRECTING) {
    std::snprintf(reason, sizeof reason, "redirected to %s", current_name(s));
  } else if (to == ERROR) {
    const bool known = error >= 0 && error < static_cast<int>(sizeof kErrors / sizeof kErrors[0]);
    std::snprintf(reason, sizeof reason, "error %s", known ? kErrors[error] : "unknown");
  } else {
    std::snprintf(reason, sizeof reason, "closed by the server");
  }
  char where[128] = "";
  dump_sockaddr(reinterpret_cast<const sockaddr*>(&s->remoteAddr), where, sizeof where);
  char when[32] = "at once";
  // After an error, or a redirect that named no usable server, what is left
  // of the error state's wait comes first (less than all of it when a stop
  // of the thread cut an earlier wait short), after a server whose
  // signature did not verify the hold before it as well.
  const int hold = to == ERROR && error == SERVERAUTHFAILED ? kSessionAuthFailedHoldSeconds : 0;
  // The pause and the error state's wait run side by side, so the longer one counts, not the sum.
  // A third end in a row has a pause of 2 s, but with an error and waitCount 0 the log says 6 s.
  // This value is for the log only; nextChannelUsec holds just the pause.
  const int waited =
      to == ERROR || unusable ? std::max(pause, hold + session_error_wait_left(s->waitCount)) : pause;
  const char* next = unusable ? " (the redirect left no server to connect to: the search starts again after the "
                                "error state's wait)"
                              : "";
  if (waited > 0) std::snprintf(when, sizeof when, "in %d s", waited);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO,
         "server %s (%s): session channel ended before a session was granted (%s); next connection %s%s",
         s->channelServer, where, reason, when, next);
}

// Looks at the queue every 20 ms without taking the event, which is left for kivSessionThread. The
// time is rounded up to whole naps: 41 ms takes three, about 60 ms.
bool session_wait_for_event(KivSession* s, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (kivQueuePeek(s->eventQueue)) return true;
    usleep(20 * 1000);
  }
  // Catches an event that arrived during the last nap.
  return kivQueuePeek(s->eventQueue) != nullptr;
}

}  // namespace zel

extern "C" {

void kivSessionCreateThread(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  if (s->thread) kivThreadDelete(s->thread);
  s->thread = kivThreadCreate(session_thread_main, ctx);
}

void kivSessionStopThread(KivSession* s) {
  // Stops are serialised by a lock of their own: the thread itself takes the
  // session mutex (for the configured server), so waiting for it while
  // holding that mutex could deadlock.
  static std::mutex stop_lock;
  std::lock_guard<std::mutex> lock(stop_lock);
  // A second caller that waited for the lock finds the thread gone and has nothing to do.
  if (!s->thread) return;
  // Type 0 is the stop order. It queues behind earlier events, which are handled one per pass, so
  // stopping can take several passes.
  kivQueuePut(s->eventQueue, kivEventNew(0, nullptr));
  // Must be called from another thread: the session thread could not end while waiting for itself.
  // The thread object is deleted only after this wait.
  kivThreadWait(s->thread);
  kivThreadDelete(s->thread);
  s->thread = nullptr;
}

// Tells whether a thread object exists, not whether its loop still runs; it stays 1 until
// kivSessionStopThread has finished.
int kivSessionThreadRunning(KivSession* s) { return s->thread ? 1 : 0; }

int kivSessionThread(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  kivSessionChangeState(ctx, UNINITIALIZED);
  s->tokenSeq = 0;
  s->renderPort = -1;
  s->running = 1;
  // A new start (connect() again, new settings) opens its first channel at once.
  s->channelGranted = 0;
  s->ungrantedEnds = 0;
  s->nextChannelUsec = 0;
  while (s->running) {
    step(ctx, s);
    // At most one event is taken after each step, so a stop takes effect only when the current
    // step has returned.
    if (auto* ev = static_cast<KivEvent*>(kivQueueTryGet(s->eventQueue))) handle_event(ctx, s, ev);
  }
  thread_end(s);
  return 0;
}

// Resolves the current server's name into addrList and points currentAddr at its first entry;
// step_connecting then walks the list through ai_next. On failure it returns 0 and leaves the
// earlier list untouched.
int kivSessionDNSLookup(KivCtx* ctx, KivSession* s) {
  const char* name = static_cast<const char*>(kivListGetData(s->currentServer));
  if (!name) return 0;
  int network = zel::session_network(ctx);
  addrinfo hints{};
  hints.ai_family = network == 0 ? AF_UNSPEC : network == 4 ? AF_INET : AF_INET6;
  hints.ai_flags = AI_CANONNAME;
  // Without a socket type getaddrinfo could return the same address several times, once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  const char* fam = network == 0 ? "AF_UNSPEC" : network == 4 ? "AF_INET" : "AF_INET6";
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionDNSLookup : family =%s(%d), str = %s\n", fam, hints.ai_family,
         name);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO,
         "kivSessionDNSLookup: getaddrinfo(%s, %s, hints.ai_family = %d, hints.ai_flags = %d, hints.ai_socktype =%d\n",
         name, "7009", hints.ai_family, hints.ai_flags, hints.ai_socktype);
  addrinfo* res = nullptr;
  int err = getaddrinfo(name, "7009", &hints, &res);
  if (err != 0 || !res) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "getaddrinfo failed for %s with error %d\n", name, err);
    kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "server %s: name not resolved (%s)", name,
           err ? gai_strerror(err) : "no address");
    return 0;
  }
  char text[128] = "";
  dump_sockaddr(res->ai_addr, text, sizeof text);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionDNSLookup : getaddrinfo OK : %s\n", text);
  // The old list is freed only when a new one is there to replace it, and currentAddr, which may
  // point into the old one, is reset right after.
  if (s->addrList) freeaddrinfo(s->addrList);
  s->addrList = res;
  s->currentAddr = res;
  return 1;
}

// Returns 0 when the channel should be given up. With activity last seen at second 100, an
// interval of 20 and a time-out of 10, nothing happens up to 120, one probe goes out between 121
// and 130, and from 131 the channel counts as dead.
int kivSessionCheckKeepAlive(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  if (!s->keepAlivesOn) return 1;
  kivTimeNow(&s->checkTime);
  // The decision uses the monotonic clock, so a change of the system time cannot end a channel.
  int64_t now = zel::session_mono_seconds();
  s->checkTimeMono = zel::session_mono_usec();
  if (now > s->lastActivityMono + s->keepAliveInterval + s->keepAliveTimeout) return 0;
  if (now <= s->lastActivityMono + s->keepAliveInterval) return 1;
  // One probe is enough; until the mark is cleared, further passes just wait for the time-out.
  if (s->keepAliveOutstanding) return 1;
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "Sending Keepalive");
  if (!kivSessionKeepAliveReq(ctx)) return 0;
  s->keepAliveOutstanding = 1;
  return 1;
}

// Waits up to one second and returns 1 when connected, 0 when still pending and -1 on failure,
// with the reason in errno.
int kivSessionCheckConnectingTcp(KivSession* s) {
  pollfd p{s->fd, POLLIN | POLLOUT, 0};
  int r = poll(&p, 1, 1000);
  if (r == 0) return 0;
  int err = 0;
  socklen_t len = sizeof err;
  // poll also reports a socket whose connect failed, so readiness alone proves nothing; SO_ERROR
  // holds the real outcome.
  if (r < 0 || getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
  if (err != 0) {
    // getsockopt delivers the connect error as a value, so it is copied to errno, where
    // connect_failed looks for it.
    errno = err;
    return -1;
  }
  return 1;
}

// Can be called with nothing open: -1 and null mark what is already gone. The zeroed connectTries
// makes step_connecting start a new attempt.
void kivSessionCloseChannel(KivSession* s) {
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  if (s->channel) kivSessionChannelDelete(s->channel);
  s->channel = nullptr;
  zel::session_request_line_clear();
  s->connectTries = 0;
}

void kivSessionStopRender(KivCtx* ctx) { zel::session_stop_render(ctx); }

int kivSessionConnectConfig(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  // Held while the name is read, so that the string cannot be deleted meanwhile. add_server copies
  // it, so the list does not depend on it afterwards.
  zel::KivLock lock(s->mutex);
  if (!s->server) return 0;
  clear_server_list(s);
  add_server(s, kivStringGetStr(s->server));
  s->currentServer = s->serverList;
  return 1;
}

void kivSessionSetSockOpts(int socket) {
  set_channel_options(socket);
}

void kivSessionDestroyQueueThread(KivCtx* ctx) { zel::session_stop_queue_thread(ctx); }

}  // extern "C"
