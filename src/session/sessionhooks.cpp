#include "session/sessionhooks.h"

#include <unistd.h>

#include "base/log.h"

namespace zel {

// The render circuit's threads, the display's invalidation, the status icon,
// the smart-card monitor and server discovery are connected here as those
// parts come in; until then these steps log what they would do.

void session_stop_render(KivCtx*) {}
void session_stop_queue_thread(KivCtx*) {}

void session_start_render_circuit(KivCtx*, int fd) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "render circuit on fd %d: no render threads in this build", fd);
}

int session_network(KivCtx*) { return 0; }
SessionNetCounts session_net_counts(KivCtx*) { return {0, 0, 0}; }
void session_icon(KivCtx*, int) {}
void session_check_hotdesk(KivCtx*) {}

bool session_dhcp(KivCtx*, bool v6) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "DHCP%s discovery not available", v6 ? "v6" : "v4");
  return false;
}

int session_parms(KivCtx*) { return 0; }
int session_vendor_options(KivCtx*) { return 0; }

}  // namespace zel

namespace zel {

void session_add_peer(KivCtx*, const sockaddr*) {}

unsigned long session_hotdesk_apdu(KivCtx*, const char*, char** response) {
  *response = nullptr;
  return 0x80100001UL;  // no smart-card side in this build
}

bool session_hotdesk_reset(KivCtx*, std::string&, std::string&, std::string&) { return false; }

}  // namespace zel
