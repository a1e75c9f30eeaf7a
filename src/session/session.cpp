// The session record, its state changes and accessors.
#include "session/session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/event.h"
#include "base/log.h"
#include "client/client.h"
#include "session/dhcp.h"
#include "session/sessionauth.h"
#include "session/sessionchannel.h"
#include "session/sessionmsg.h"
#include "session/sessionthread.h"
#include "crypto/dsa.h"
#include "session/sessionutil.h"
#include "crypto/wipe.h"

extern "C" {

// Builds, updates and tears down the client's session record and hands its state to other threads.
// A state change is built by new_change from the current state and status code, then passes
// through kivSessionSetState, which updates the record and queues the change for a receiver
// calling kivSessionGetChangeEvent. Smart card and other events go into a separate queue,
// eventQueue. The record's mutex guards the server name and monitor layout here, while the MTU is
// an atomic field. kivSessionGetMtu and kivSessionGetStartRes format into buffers inside the
// record, so a later call overwrites the earlier text.
const char* kivSessionStateStrings[] = {
    "uninitialized", "connectconfig",   "connectdhcp",      "connectparms",
    "connectvendor", "connectvendoroptions", "connectdefaultserver", "connectdnslookup",
    "connectbroadcast", "serverqbroadcast", "connectingtcp", "disconnected",
    "connected",     "redirecting",     "error",
};

static const char* state_text(int state) {
  // The names are indexed by the state number, so the table needs one entry per enum value in the
  // same order, with ERROR last: 14 gives "error", while 15 or -1 gives "unknown" instead of
  // reading outside the table.
  if (state < 0 || state > ERROR) return "unknown";
  return kivSessionStateStrings[state];
}

KivSession* kivSessionNew(void) {
  // The zeroed memory is the starting value of the fields not set below: state 0 is UNINITIALIZED,
  // encState is 0, and the pointers are null, which the later "if set" tests rely on.
  auto* s = static_cast<KivSession*>(calloc(1, sizeof(KivSession)));
  s->mutex = kivMutexNew();
  s->port = -1;
  // Descriptor 0 is a valid one, so "no socket" has to be -1; kivSessionDelete and the address
  // getters test for it.
  s->fd = -1;
  s->keepAlivesOn = 1;
  s->keepAliveInterval = 40;
  s->keepAliveTimeout = 60;
  s->renderFd = -1;
  s->useRealPort = 1;
  s->eventQueue = kivQueueNew();
  s->running = 1;
  s->changeQueue = kivQueueNew();
  s->renderPort = -1;
  s->dsaIndex = -1;
  s->clientAuth = 1;
  s->statusCode = STATUS_IDLE;
  kivTimeNow(&s->lastActivity);
  s->lastActivityMono = zel::session_mono_seconds();
  SHA1_Init(&s->transcript);
  // This runs after the mutex exists and the record is zeroed, because it reads the monitor layout
  // under that mutex and deletes a table that is already there.
  kivSessionInitProperties(s);
  kivDHCPInit();
  return s;
}

static void free_events(KivQueue* q) {
  // Items that event_free_if_known does not take are released as plain heap blocks, so whatever is
  // queued must be either a known event or memory from malloc.
  while (void* item = kivQueueTryGet(q)) {
    if (!zel::event_free_if_known(item)) free(item);
  }
}

void kivSessionDelete(KivSession* s) {
  if (!s) return;
  if (s->server) kivStringDelete(s->server);
  if (s->channel) kivSessionChannelDelete(s->channel);
  if (s->fd >= 0) close(s->fd);
  if (s->keySet) freeEGKeys(s->keySet);
  // The list's data is freed here first, since the list itself is then deleted with a 0 flag;
  // eventQueue is likewise drained before its own deletion.
  for (KivList* n = s->serverList; n; n = kivListNext(n)) free(kivListGetData(n));
  kivListDelete(s->serverList, 0);
  free_events(s->eventQueue);
  kivQueueDelete(s->eventQueue, 0);
  kivQueueDelete(s->changeQueue, 1);
  if (s->properties) kivHashTableDelete(s->properties);
  if (s->addrList) freeaddrinfo(s->addrList);
  if (s->dsaKey) {
    // The key bytes are wiped before the block goes back to the heap, where they could otherwise
    // linger.
    zel::secure_zero(s->dsaKey, s->dsaKeyLen);
    free(s->dsaKey);
  }
  free(s->keyType);
  free(s->serverRand);
  zel::secure_zero(&s->transcript, sizeof s->transcript);
  // The mutex goes near the end and the record last, so no other thread may still be using the
  // session when this is called.
  kivMutexDelete(s->mutex);
  free(s);
}

void kivSessionInitProperties(KivSession* s) {
  if (s->properties) kivHashTableDelete(s->properties);
  // The table is given free for both keys and values, so whatever is stored in it must be a heap
  // copy of its own.
  s->properties = kivHashTableNewFull(0, reinterpret_cast<KivCompareFunc>(strcmp), free, free);
  static const char* const defaults[][2] = {
      {"cause", "insert"}, {"event", "insert"}, {"type", "pseudo"}, {"namespace", "MD5"},
      {"SCHD", "2"},       {"tn", "KTBClient"}, {"hw", "HovarnS1"}, {"latency", "0"},
      {"initState", "1"},  {"sw", "Mervik:HovarnS1:Linux:3.1.1"},
  };
  for (auto& d : defaults) kivSessionAddProperty(s, d[0], d[1]);
  // MTU and startRes are stored as text copied at this moment. In a new session they are "0" and
  // "0x0:0x0", and a later kivSessionSetMtu or width change does not alter these entries.
  kivSessionAddProperty(s, "MTU", kivSessionGetMtu(s));
  kivSessionAddProperty(s, "startRes", kivSessionGetStartRes(s));
}

void kivSessionAddProperty(KivSession* s, const char* key, const char* value) {
  if (!s || !key) return;
  // Both strings are duplicated because the table frees them, so callers may pass literals or
  // short-lived buffers. A null value is stored as null, which kivSessionGetProperty reports just
  // as it does a missing key.
  kivHashTableReplace(s->properties, strdup(key), value ? strdup(value) : nullptr);
}

const char* kivSessionGetProperty(KivSession* s, const char* key) {
  if (!s || !key || !s->properties) return nullptr;
  // The pointer belongs to the table: copy the text if it must outlive a replacement of this key
  // or a call to kivSessionInitProperties.
  return static_cast<const char*>(kivHashTableLookup(s->properties, key));
}

void kivSessionSetState(KivCtx* ctx, KivSessionStateChange* change) {
  KivSession* s = kivClientGetSession(ctx);
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionSetState: %s -> %s", state_text(change->oldState),
         state_text(change->newState));
  // The pacing code is told of the change while s->state still holds the previous state.
  zel::session_pace_change(s, change->oldState, change->newState, change->error, zel::session_mono_usec());
  s->state = change->newState;
  // From here the change belongs to its receiver, which may free it at once. That is why the
  // switch below reads s->state and not the change.
  kivQueuePut(s->changeQueue, change);
  // The status code is updated after the change was built and queued, so a change carries the code
  // in force before it. Going from UNINITIALIZED to CONNECT_CONFIG delivers code 1, and the next
  // change carries 22. States without a case keep the earlier code.
  switch (s->state) {
    case UNINITIALIZED: s->statusCode = STATUS_IDLE; break;
    case CONNECT_CONFIG: s->statusCode = STATUS_SEARCHING; break;
    case CONNECT_BROADCAST: s->statusCode = STATUS_BROADCAST; break;
    case REDIRECTING: s->statusCode = STATUS_REDIRECTING; break;
    // Starts the clock that kivSessionGetConnectionTime measures from.
    case CONNECTED: kivTimeNow(&s->connectionTime); break;
    default: break;
  }
}

static KivSessionStateChange* new_change(KivSession* s, int state, int error) {
  auto* c = static_cast<KivSessionStateChange*>(malloc(sizeof(KivSessionStateChange)));
  // The old state is read when the change is built, so it should go to kivSessionSetState before
  // another change is made, or the two would report the same starting state.
  c->oldState = s->state;
  c->newState = state;
  c->error = error;
  c->code = s->statusCode;
  return c;
}

void kivSessionChangeState(KivCtx* ctx, int state) {
  KivSession* s = kivClientGetSession(ctx);
  kivSessionSetState(ctx, new_change(s, state, NOERROR));
}

void kivSessionSetErrorState(KivCtx* ctx, int error) {
  KivSession* s = kivClientGetSession(ctx);
  kivSessionSetState(ctx, new_change(s, ERROR, error));
}

void kivSessionUserDisconnect(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  // The state change is queued first. The properties are then set before kivSessionDiscReq, so
  // they are already in the table when that call runs.
  kivSessionChangeState(ctx, DISCONNECTED);
  kivSessionAddProperty(s, "cause", "bye");
  kivSessionAddProperty(s, "type", "unknown");
  kivSessionDiscReq(ctx);
}

void kivSessionSetStatusCode(KivSession* s, int category, int event) {
  // Each row is category, event, resulting status code: category 4 with event 3 gives 22,
  // STATUS_SEARCHING. A pair that is not listed leaves the status code as it was.
  static const int table[][3] = {{4, 0, 1}, {4, 3, 22}, {4, 7, 27}, {5, 18, 15},
                                 {6, 0, 24}, {6, 4, 25}, {6, 5, 26}};
  for (auto& t : table) {
    if (t[0] == category && t[1] == event) {
      s->statusCode = t[2];
      return;
    }
  }
}

KivSessionStateChange* kivSessionGetChangeEvent(KivSession* s) {
  // Ownership passes to the caller, who frees the change after reading it through the accessors
  // below.
  return static_cast<KivSessionStateChange*>(kivQueueGet(s->changeQueue));
}

int kivSessionStateChangeGetOld(KivSessionStateChange* c) { return c->oldState; }
int kivSessionStateChangeGetNew(KivSessionStateChange* c) { return c->newState; }
int kivSessionStateChangeGetError(KivSessionStateChange* c) { return c->error; }
int kivSessionStateChangeGetCode(KivSessionStateChange* c) { return c->code; }

void kivSessionStartKeepAlives(KivSession* s) {
  // Both stamps are renewed together, so idle time is counted from now and not from activity
  // before the keep-alives were stopped.
  kivTimeNow(&s->lastActivity);
  s->lastActivityMono = zel::session_mono_seconds();
  s->keepAlivesOn = 1;
}

void kivSessionStopKeepAlives(KivSession* s) { s->keepAlivesOn = 0; }

void kivSessionSetMonitors(KivSession* s, const char* text) {
  // Null is treated as an empty layout, which makes kivSessionGetStartRes repeat the plain screen
  // size. Longer text is cut to 255 characters plus the terminator.
  if (!text) text = "";
  // The front end's thread writes the layout; the session thread reads it.
  zel::KivLock lock(s->mutex);
  snprintf(s->monitors, sizeof s->monitors, "%s", text);
}

static int ena_row(KivSession* s) {
  // Three facts select the row: encState 2, an authenticated server, and a key type having been
  // set.
  bool keyed = s->encState == 2, verified = s->serverAuth == 1, typed = s->keyType != nullptr;
  // Rows of the security table, in its order.
  static const bool rows[8][3] = {{false, true, false}, {true, false, false}, {true, true, false},
                                  {false, false, false}, {false, true, true}, {true, false, true},
                                  {true, true, true},   {false, false, true}};
  for (int i = 0; i < 8; i++)
    if (rows[i][0] == keyed && rows[i][1] == verified && rows[i][2] == typed) return i;
  // The eight rows cover the eight combinations of three flags, so the loop finds a match; 3 is
  // the row with no flag set.
  return 3;
}

int kivSessionGetENAShowState(KivSession* s) { return ena_row(s); }

int kivSessionGetENAState(KivSession* s) {
  // Indexed by ena_row, so the two tables must stay in step. An encrypted session with a verified
  // server and no key type is row 2, which gives 10.
  static const int states[8] = {12, 11, 10, 13, 16, 15, 14, 17};
  return states[ena_row(s)];
}

void kivSessionSmartCardInsert(KivCtx* ctx, const char* atr, const char* histLen, const char* hs) {
  KivSession* s = kivClientGetSession(ctx);
  kivQueuePut(s->eventQueue, kivEventSmartCardInsertNew(ctx, atr, histLen, hs));
}

void kivSessionSmartCardRemove(KivCtx* ctx) {
  KivSession* s = kivClientGetSession(ctx);
  kivQueuePut(s->eventQueue, kivEventSmartCardRemoveNew(ctx));
}

void kivSessionPutEvent(KivSession* s, void* event) {
  // Null is dropped because a null item would look like an empty queue to free_events and end its
  // draining early.
  if (event) kivQueuePut(s->eventQueue, event);
}

void kivSessionSetWidth(KivSession* s, int w) { s->width = w; }
void kivSessionSetHeight(KivSession* s, int h) { s->height = h; }
int kivSessionGetWidth(KivSession* s) { return s->width; }
int kivSessionGetHeight(KivSession* s) { return s->height; }
// MTU discovery on the render thread reads the MTU that the session thread
// sets.
void kivSessionSetMtu(KivSession* s, int mtu) { __atomic_store_n(&s->mtu, mtu, __ATOMIC_RELEASE); }
int kivSessionGetMtuInt(KivSession* s) { return __atomic_load_n(&s->mtu, __ATOMIC_ACQUIRE); }

const char* kivSessionGetMtu(KivSession* s) {
  snprintf(s->mtuText, sizeof s->mtuText, "%d", kivSessionGetMtuInt(s));
  return s->mtuText;
}

const char* kivSessionGetStartRes(KivSession* s) {
  char monitors[sizeof s->monitors];
  {
    zel::KivLock lock(s->mutex);
    // The layout is copied under the lock and formatted after it is released, so the writer is
    // held up only for a memcpy.
    memcpy(monitors, s->monitors, sizeof monitors);
  }
  if (monitors[0]) {
    // The text is cut at its field's size, as a long monitor layout would be.
    std::string text = std::to_string(s->width) + "x" + std::to_string(s->height) + ":" + monitors;
    snprintf(s->startRes, sizeof s->startRes, "%s", text.substr(0, sizeof s->startRes - 1).c_str());
  }
  else
    snprintf(s->startRes, sizeof s->startRes, "%dx%d:%dx%d", s->width, s->height, s->width, s->height);
  return s->startRes;
}

int kivSessionGetState(KivSession* s) { return s->state; }
const char* kivSessionGetStateString(KivSession* s) { return state_text(s->state); }
// The attribute name of a code (51 ends a list of codes and names none).
const char* kivSessionGetAttributeString(int code) {
  if (code < 0 || code >= KIV_ATTR_END) return nullptr;
  return kivSessionAttributeStrings[code];
}
int kivSessionGetTokenSeq(KivSession* s) { return s->tokenSeq; }
// 99999 lies above 65535, the highest port number, so it cannot be mistaken for a real port.
// Before a render port is known the real value is -1.
int kivSessionGetRenderPort(KivSession* s) { return s->useRealPort == 1 ? s->renderPort : 99999; }

struct sockaddr* kivSessionGetLocalAddress(KivSession* s) {
  return s->fd == -1 ? nullptr : reinterpret_cast<sockaddr*>(&s->localAddr);
}

struct sockaddr* kivSessionGetRemoteAddress(KivSession* s) {
  return s->fd == -1 ? nullptr : reinterpret_cast<sockaddr*>(&s->remoteAddr);
}

uint16_t kivSessionGetLocalPort(KivSession* s) {
  // The port is returned as the socket address holds it, in network byte order, so callers need
  // ntohs before showing or comparing it. An address not yet filled in gives 0.
  if (s->localAddr.ss_family == AF_INET6) return reinterpret_cast<sockaddr_in6*>(&s->localAddr)->sin6_port;
  return reinterpret_cast<sockaddr_in*>(&s->localAddr)->sin_port;
}

int kivSessionGetFD(KivSession* s) { return s->fd; }
KivSessionChannel* kivSessionGetChannel(KivSession* s) { return s->channel; }
int kivSessionGetLatency(KivSession* s) { return s->latency; }

double kivSessionGetConnectionTime(KivSession* s) {
  KivTime now;
  kivTimeNow(&now);
  // The seconds are subtracted as signed 64-bit values, and the millisecond part may be negative:
  // from 10 s 900 ms to 12 s 100 ms is 2 - 0.8 = 1.2 seconds.
  return double(int64_t(now.seconds) - int64_t(s->connectionTime.seconds)) +
         (double(now.milliseconds) - double(s->connectionTime.milliseconds)) / 1000.0;
}

const char* kivSessionGetFirstServer(KivSession* s) { return s->firstServer; }

void kivSessionSetServer(KivSession* s, const char* name) {
  // The lock covers both the deletion and the replacement, so a reader that holds it cannot meet a
  // deleted string. Null clears the configured server.
  zel::KivLock lock(s->mutex);
  if (s->server) kivStringDelete(s->server);
  s->server = name ? kivStringNew(name) : nullptr;
}

// The field keeps the low 16 bits, so 65537 is stored as 1 and -1 as 65535.
void kivSessionSetLastError(KivSession* s, int err) { s->lastError = uint16_t(err); }
void kivSessionSetPort(KivSession* s, int port) { s->port = port; }
int kivSessionGetDhcpCode(KivSession*) { return 0; }

}  // extern "C"
