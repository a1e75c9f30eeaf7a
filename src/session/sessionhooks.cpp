/*
 * Forwards the session thread's calls to the network, display, smart-card and discovery code and
 * turns the results into plain values. The context is the way in: the record a call needs is
 * looked up from it each time, and nothing is kept here between calls. Where the network record or
 * the card is missing, the caller gets no action, zero counts or a failure result.
 */
#include "session/sessionhooks.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "rdd/rdd.h"
#include "rdd/rdd_sc.h"
#include "client/client.h"
#include "display/display.h"
#include "session/dhcp.h"
#include "session/net.h"
#include "session/session.h"
#include "session/tftp.h"
#include "session/netthread.h"

namespace zel {

// The display's invalidation, the status icon, the smart-card monitor and
// server discovery (DHCP helper, parameters file, vendor options).

void session_stop_render(KivCtx* ctx) {
  kivNetStopThread(ctx);
  if (KivDisplay* d = kivClientGetDisplay(ctx)) kivDisplayInvalidate(d);
}
void session_stop_queue_thread(KivCtx* ctx) { kivNetStopQueueThread(ctx); }

void session_start_render_circuit(KivCtx* ctx, int fd) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  // The socket goes into the record before the threads are created, so that they find it there
  // when they start.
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
void session_check_hotdesk(KivCtx* ctx) { kivSmartCardCheckHotdesk(ctx); }

bool session_dhcp(KivCtx* ctx, bool v6) {
  KivSession* s = kivClientGetSession(ctx);
  // Only a result of 1 counts as success.
  return kivDHCPRunHelper(&s->dhcpFlags, &s->dhcpOptions, v6 ? 1 : 0) == 1;
}

int session_parms(KivCtx* ctx) { return kivSessionConnectParms(ctx); }
int session_vendor_options(KivCtx* ctx) { return kivSessionConnectVendorOptions(ctx); }

}  // namespace zel

namespace zel {

void session_add_peer(KivCtx* ctx, const sockaddr* peer) {
  KivNet* net = kivClientGetNet(ctx);
  if (!net) return;
  // A full table of named peers (a "callme" flood) makes no more records.
  if (kivNetNamePeer(net, peer) != 0) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "callme: too many peers named; no connection made");
    return;
  }
  sockaddr_storage a{};
  // The copy is sized by the family; the rest stays zero. A family other than AF_INET6 is copied
  // as IPv4.
  memcpy(&a, peer, peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  kivNetConnFind(&a, net);
}

unsigned long session_hotdesk_apdu(KivCtx* ctx, const char* apdu, char** response) {
  *response = nullptr;
  KivSmartCard* card = kivRDDGetSmartCard(kivClientGetRDD(ctx));
  // The caller sees a non-zero code with a null response; process_control_smartcard sends it on as
  // APDUres=80100001.
  if (!card) return 0x80100001UL;
  return kivSmartCardProcessHotdeskApduInf(card, apdu, response);
}

bool session_hotdesk_reset(KivCtx* ctx, std::string& atr, std::string& histLen, std::string& hs) {
  KivSmartCard* card = kivRDDGetSmartCard(kivClientGetRDD(ctx));
  if (!card) return false;
  uint8_t* bytes = nullptr;
  int len = 0, offset = 0, count = 0;
  const unsigned long r = kivSmartCardProcessHotdeskCardReset(card, &bytes, &len, &offset, &count);
  if (r != 0) {
    // The bytes belong to this function on both paths, so a failed reset frees them too. The
    // output strings are written only after success.
    std::free(bytes);
    return false;
  }
  // Upper-case hexadecimal, two digits per byte; count and offset as two digits.
  char buf[8];
  atr.clear();
  for (int i = 0; i < len && bytes; i++) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    atr += buf;
  }
  std::free(bytes);
  // The mask keeps the text at two digits: 10 gives "0A", 300 gives "2C".
  std::snprintf(buf, sizeof buf, "%02X", count & 0xFF);
  histLen = buf;
  std::snprintf(buf, sizeof buf, "%02X", offset & 0xFF);
  hs = buf;
  return true;
}

}  // namespace zel
