// Feeds the server's request lines to kivSessionProcessRequest, as the
// session thread reads them from the session channel (here one end of a
// socket pair; the input is written to the other end, which is then shut).
// Every line a hostile server could send goes through the real handlers:
// grants and key material (whose signatures cannot verify), callme floods
// and bad ports, redirections, smart-card commands, keep-alives, NUL and CR
// inside lines. The client's answers are read and dropped.
//
// Checks after each input: no more connection records than the named peers
// and the bound of unnamed ports allow, no command cache, the client never
// reaches CONNECTED (no grant can be signed here) and answered at most one
// signed connRsp.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/event.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "client/client.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/session.h"
#include "session/sessionauth.h"
#include "session/sessionchannel.h"
#include "session/sessionthread.h"

namespace {

struct World {
  KivCtx* ctx;
  KivSession* s;
  KivNet* net;
  World() {
    kivThreadInit();
    kivTimeoutInit();
    ctx = kivCtxNew();
    s = kivClientGetSession(ctx);
    net = kivClientGetNet(ctx);
    const unsigned char seed[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    kivSessionSetDSAKey(s, seed, 20);
    kivSessionSetDSAIndex(s, 3);
    kivSessionInitClientAuth(s);
    s->family = AF_INET;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(7009);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&s->remoteAddr, &server, sizeof server);
    kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&server));
    // A pending order makes every wait of the handlers (30 s after a refused
    // grant, 2 s before connRsp) return at once; it is only looked at.
    kivQueuePut(s->eventQueue, kivEventNew(KIV_EVENT_STOP, nullptr));
  }
};

// Reads what the client sent; counts its connRsp lines.
int drain(int fd) {
  static std::string pending;
  int connRsp = 0;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
  }
  for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
    if (pending.compare(0, 8, "connRsp ") == 0) ++connRsp;
    pending.erase(0, nl + 1);
  }
  return connRsp;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (size > 16384) return 0;  // what the socket pair holds without blocking
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = send(sv[1], data + written, size - written, MSG_DONTWAIT);
    if (n <= 0) break;
    written += size_t(n);
  }
  shutdown(sv[1], SHUT_WR);

  KivSession* s = w.s;
  s->fd = sv[0];
  s->channel = kivSessionChannelNew(sv[0]);
  kivSessionSetSockOpts(sv[0]);
  s->tokenSeq = 1;
  s->state = DISCONNECTED;
  kivSessionClientAuthReset(s);
  kivSessionResetAuthEncState(s);

  int connRsp = 0;
  for (int i = 0; i < 256; ++i) {
    const int r = kivSessionProcessRequest(w.ctx);
    connRsp += drain(sv[1]);
    if (r == 0) break;
  }
  connRsp += drain(sv[1]);

  // A grant needs the server's signature, which cannot be made here.
  bool connected = false;
  while (auto* c = static_cast<KivSessionStateChange*>(kivQueueTryGet(s->changeQueue))) {
    if (c->newState == CONNECTED) connected = true;
    free(c);
  }
  if (connected || connRsp > 1) __builtin_trap();
  {
    zel::KivLock lock(w.net->listLock);
    int unnamed = 0;
    for (KivNetConn* c = w.net->conns; c; c = c->next) {
      if (!c->entitled) ++unnamed;
      if (c->cacheMem) __builtin_trap();
    }
    if (unnamed > KIV_NET_MAX_UNNAMED || w.net->connCount > KIV_NET_MAX_ALLOWED_PEERS + 1 + KIV_NET_MAX_UNNAMED)
      __builtin_trap();
  }

  kivSessionCloseChannel(s);  // closes sv[0]
  close(sv[1]);
  kivNetStopThread(w.ctx);    // no thread runs: frees the records
  kivNetClearAllowedPeers(w.net);
  kivNetAllowPeer(w.net, reinterpret_cast<sockaddr*>(&s->remoteAddr));
  return 0;
}
