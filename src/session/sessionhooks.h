// The session thread's calls into parts of the system that are reached
// through one place, so the thread's logic stays readable: the render
// circuit's threads, the display, the status icon, the hot-desk reader and
// server discovery.
#pragma once

struct KivCtx;

namespace zel {

void session_stop_render(KivCtx* ctx);        // render thread stopped, display invalidated
void session_stop_queue_thread(KivCtx* ctx);  // network queue thread stopped
// Hands a bound render socket to the network record and starts the network
// queue thread and the render thread.
void session_start_render_circuit(KivCtx* ctx, int fd);
int session_network(KivCtx* ctx);
struct SessionNetCounts {
  unsigned bytes;
  int packets;
  int losses;
};
// The network record's byte, packet and loss counters.
SessionNetCounts session_net_counts(KivCtx* ctx);  // 0 automatic, 4 IPv4 only, 6 IPv6 only
void session_icon(KivCtx* ctx, int on);
void session_check_hotdesk(KivCtx* ctx);
// Discovery steps: a DHCP helper run (true on success), the TFTP parameters
// file and the DHCP vendor options (each: number of servers added).
bool session_dhcp(KivCtx* ctx, bool v6);
int session_parms(KivCtx* ctx);
int session_vendor_options(KivCtx* ctx);

}  // namespace zel

#include <string>
struct sockaddr;

namespace zel {
// Names an extra render-circuit peer (the connection record for it is made).
void session_add_peer(KivCtx* ctx, const sockaddr* peer);
// The hot-desk reader: an APDU in hexadecimal; 0 with the response text
// (caller frees), else a PC/SC result code.
unsigned long session_hotdesk_apdu(KivCtx* ctx, const char* apdu, char** response);
// A reset of the hot-desk card: its ATR and the historical bytes' count and
// offset as texts; false when the card could not be reset.
bool session_hotdesk_reset(KivCtx* ctx, std::string& atr, std::string& histLen, std::string& hs);
}  // namespace zel
