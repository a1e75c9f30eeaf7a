// The session record: the client's one session with a session server, the
// connection state machine's state, the session channel, the properties the
// session messages carry, keep-alive timing, the authentication and
// encryption state, and the two queues that connect it to other threads.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "base/hashtable.h"
#include "base/kstring.h"
#include "base/ktime.h"
#include "base/list.h"
#include "base/queue.h"
#include "base/thread.h"
#include "crypto/sha1.h"
#include "session/dhcp.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct EGKeySet;
struct KivSessionChannel;

// Session states.
enum {
  UNINITIALIZED = 0,
  CONNECT_CONFIG = 1,
  CONNECT_DHCP = 2,
  CONNECT_PARMS = 3,
  CONNECT_VENDOR = 4,
  CONNECT_VENDOROPTIONS = 5,
  CONNECT_DEFAULTSERVER = 6,
  CONNECT_DNSLOOKUP = 7,
  CONNECT_BROADCAST = 8,
  SERVERQBROADCAST = 9,
  CONNECTINGTCP = 10,
  DISCONNECTED = 11,
  CONNECTED = 12,
  REDIRECTING = 13,
  ERROR = 14,
};

// Error codes carried by changes into ERROR.
enum {
  NOERROR = 0,
  NOSERVER = 1,
  FAILEDSESSION = 2,
  FAILEDPROCESSREQUEST = 3,
  KEEPALIVEFAILED = 4,
  REDIRECTFAILED = 5,
  PROTOCOLERROR = 6,
  UNKNOWNREQUEST = 7,
  SERVERAUTHFAILED = 8,
  CONNECTFAILED = 9,
};

// Status codes carried by every change.
enum {
  STATUS_IDLE = 1,
  STATUS_BAD_SERVER_SIGNATURE = 15,
  STATUS_SEARCHING = 22,
  STATUS_SERVER_FOUND = 24,
  STATUS_REDIRECTING = 25,
  STATUS_WAITING = 26,
  STATUS_BROADCAST = 27,
};


// One state change for the front end: 16 bytes, freed by its receiver.
typedef struct KivSessionStateChange {
  int32_t oldState;
  int32_t newState;
  int32_t error;
  int32_t code;
} KivSessionStateChange;

typedef struct KivSession {
  KivMutex* mutex;
  KivString* server;  // configured server, or null
  int port;
  int width, height;
  int hotdeskCard;
  int state;
  int tokenSeq;
  int fd;
  int family;
  struct sockaddr_storage localAddr;
  struct sockaddr_storage remoteAddr;
  struct KivSessionChannel* channel;
  KivTime connectionTime;
  int waitCount;
  int connectTries;
  KivTime lastActivity;
  KivTime checkTime;
  int keepAlivesOn;
  int latency;
  int keepAliveInterval;
  int keepAliveTimeout;
  int keepAliveOutstanding;
  int renderFd;
  KivThread* thread;
  int useRealPort;
  char startRes[256];
  int mtu;
  char mtuText[32];
  char firstServer[46];
  struct addrinfo* addrList;
  struct addrinfo* currentAddr;
  KivList* serverList;
  KivList* currentServer;
  KivQueue* eventQueue;
  int running;
  KivQueue* changeQueue;
  uint16_t lastError;
  KivHashTable* properties;
  int renderPort;
  int dsaIndex;
  unsigned char* dsaKey;
  int dsaKeyLen;
  struct EGKeySet* keySet;
  char* keyType;
  int clientAuth;
  int encState;
  int serverAuth;
  SHA1Context transcript;
  char* serverRand;
  uint32_t dhcpFlags;
  KivDHCPOptions dhcpOptions;
  char monitors[256];
  int statusCode;
  // Monotonic stamp of the latest activity, for the keep-alive check
  // (the wall-clock field above is what callers see).
  int64_t lastActivityMono;
  int64_t checkTimeMono;
  // Signed answers given in this connection attempt (since the last
  // sessionReq): one connRsp, and one keyRsp per fresh key exchange.
  int connRspSigned;
  int keyRspSigned;
  // Pacing of new channels: whether the open channel got a session, how
  // many channels in a row ended without one, the monotonic time (in
  // microseconds) before which no new channel is opened, and the server
  // name of the open channel (for the log).
  int channelGranted;
  int ungrantedEnds;
  int64_t nextChannelUsec;
  char channelServer[256];
  // The authipa of the last redirect, as the server sent it (for the log
  // when it names no address the client can use).
  char redirectIpa[64];
} KivSession;

extern const char* kivSessionStateStrings[];

KivSession* kivSessionNew(void);
void kivSessionDelete(KivSession* session);
void kivSessionInitProperties(KivSession* session);
void kivSessionAddProperty(KivSession* session, const char* key, const char* value);
const char* kivSessionGetProperty(KivSession* session, const char* key);

void kivSessionSetState(struct KivCtx* ctx, KivSessionStateChange* change);
void kivSessionChangeState(struct KivCtx* ctx, int state);
void kivSessionSetErrorState(struct KivCtx* ctx, int error);
void kivSessionUserDisconnect(struct KivCtx* ctx);
void kivSessionSetStatusCode(KivSession* session, int category, int event);
KivSessionStateChange* kivSessionGetChangeEvent(KivSession* session);
int kivSessionStateChangeGetOld(KivSessionStateChange* change);
int kivSessionStateChangeGetNew(KivSessionStateChange* change);
int kivSessionStateChangeGetError(KivSessionStateChange* change);
int kivSessionStateChangeGetCode(KivSessionStateChange* change);

void kivSessionStartKeepAlives(KivSession* session);
void kivSessionStopKeepAlives(KivSession* session);
void kivSessionSetMonitors(KivSession* session, const char* text);

int kivSessionGetENAShowState(KivSession* session);
int kivSessionGetENAState(KivSession* session);

void kivSessionSmartCardInsert(struct KivCtx* ctx, const char* atr, const char* histLen, const char* hs);
void kivSessionSmartCardRemove(struct KivCtx* ctx);
void kivSessionPutEvent(KivSession* session, void* event);

void kivSessionSetWidth(KivSession* session, int width);
void kivSessionSetHeight(KivSession* session, int height);
int kivSessionGetWidth(KivSession* session);
int kivSessionGetHeight(KivSession* session);
void kivSessionSetMtu(KivSession* session, int mtu);
int kivSessionGetMtuInt(KivSession* session);
const char* kivSessionGetMtu(KivSession* session);
const char* kivSessionGetStartRes(KivSession* session);
int kivSessionGetState(KivSession* session);
const char* kivSessionGetStateString(KivSession* session);
const char* kivSessionGetAttributeString(int code);
int kivSessionGetTokenSeq(KivSession* session);
int kivSessionGetRenderPort(KivSession* session);
struct sockaddr* kivSessionGetLocalAddress(KivSession* session);
struct sockaddr* kivSessionGetRemoteAddress(KivSession* session);
uint16_t kivSessionGetLocalPort(KivSession* session);
int kivSessionGetFD(KivSession* session);
struct KivSessionChannel* kivSessionGetChannel(KivSession* session);
int kivSessionGetLatency(KivSession* session);
double kivSessionGetConnectionTime(KivSession* session);
const char* kivSessionGetFirstServer(KivSession* session);
void kivSessionSetServer(KivSession* session, const char* name);
void kivSessionSetLastError(KivSession* session, int err);
void kivSessionSetPort(KivSession* session, int port);
int kivSessionGetDhcpCode(KivSession* session);

#ifdef __cplusplus
}  // extern "C"
#endif
