#include "session/sessionhooks.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "client/client.h"
#include "display/display.h"
#include "session/net.h"
#include "session/netthread.h"

namespace zel {

// The display's invalidation, the status icon, the smart-card monitor and
// server discovery are connected here as those parts come in; until then
// these steps log what they would do.

void session_stop_render(KivCtx* ctx) {
  kivNetStopThread(ctx);
  if (KivDisplay* d = kivClientGetDisplay(ctx)) kivDisplayInvalidate(d);
}
void session_stop_queue_thread(KivCtx* ctx) { kivNetStopQueueThread(ctx); }

void session_start_render_circuit(KivCtx* ctx, int fd) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  kivNetSetFd(net, fd);
  kivNetCreateQueueThread(ctx);
  kivNetCreateThread(ctx);
}

int session_network(KivCtx* ctx) { return kivNetGetNetwork(ctx); }

SessionNetCounts session_net_counts(KivCtx* ctx) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return {0, 0, 0};
  return {kivNetGetByteCount(net), kivNetGetPacketCount(net), kivNetGetLossCount(net)};
}
void session_icon(KivCtx* ctx, int on) { kivIconSetState(ctx, on); }
void session_check_hotdesk(KivCtx*) {}

bool session_dhcp(KivCtx*, bool v6) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "DHCP%s discovery not available", v6 ? "v6" : "v4");
  return false;
}

int session_parms(KivCtx*) { return 0; }
int session_vendor_options(KivCtx*) { return 0; }

}  // namespace zel

namespace zel {

void session_add_peer(KivCtx* ctx, const sockaddr* peer) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  kivNetAllowPeer(net, peer);
  sockaddr_storage a{};
  memcpy(&a, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  kivNetConnFind(&a, net);
}

unsigned long session_hotdesk_apdu(KivCtx*, const char*, char** response) {
  *response = nullptr;
  return 0x80100001UL;  // no smart-card side in this build
}

bool session_hotdesk_reset(KivCtx*, std::string&, std::string&, std::string&) { return false; }

}  // namespace zel
