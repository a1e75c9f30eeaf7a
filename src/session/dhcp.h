// Server discovery through the DHCP helper program: the helper ("dhcp-app",
// "-6" for DHCPv6) runs the exchange and prints the server's reply; the
// reply's options are parsed into the session's options record.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;

// What the DHCP replies held. Addresses as received (network order); the
// notes give the order of other numbers.
typedef struct KivDHCPOptions {
  uint64_t flags;  // OR of the result flags of every parse
  uint8_t subnetMask[4];
  uint32_t timeOffset;  // as received
  uint8_t router[4];
  uint8_t defaultTTL;
  uint16_t mtu;  // interface MTU, host order; 0 until one was stored
  uint8_t broadcast[4];
  uint8_t requestedAddress[4];
  uint32_t leaseTime;  // as received
  uint8_t messageType;
  uint8_t serverId[4];
  uint16_t maxMessageSize;  // as received
  uint32_t renewalTime;     // as received
  uint32_t rebindingTime;   // as received
  // Vendor sub-options 21 to 36 (IPv4 and IPv6 forms side by side); the
  // 32-bit values as received from DHCPv4, in host order from DHCPv6.
  uint8_t vendor21[4];
  uint8_t vendor21v6[16];
  uint16_t vendor22;
  char vendor23[64];
  uint8_t vendor24[4];
  uint8_t vendor24v6[16];
  uint8_t vendor25to29[5];
  uint32_t vendor30;
  uint8_t fwServer[4];  // sub-option 31: the firmware (TFTP) server
  uint8_t fwServerV6[16];
  uint32_t vendor32;
  uint32_t vendor34;
  uint32_t vendor36;
  int32_t serverCount;  // sub-option 35 (option 49 as a fall-back): session servers
  uint8_t servers[10][4];
  int32_t serverCountV6;
  uint8_t serversV6[10][16];
  int32_t dnsCount;
  uint8_t dns[10][4];
  int32_t dnsCountV6;
  uint8_t dnsV6[10][16];
  char domainName[64];
  char tftpServerName[64];
  int8_t overload;
  uint16_t statusLength;
  uint8_t status[258];
  uint16_t serverDuidLength;
  uint8_t serverDuid[264];
} KivDHCPOptions;

// Result flag bits.
enum {
  KIV_DHCP_VENDOR_V6 = 1u << 0,    // DHCPv6 option 17 seen
  KIV_DHCP_VENDOR = 1u << 14,      // DHCPv4 option 43 walked
  KIV_DHCP_XDM_SERVERS = 1u << 15, // option 49 server list
  KIV_DHCP_SNAME = 1u << 16,       // TFTP server name from the server-name field
  KIV_DHCP_FW_SERVER = 1u << 27,   // sub-option 31
  KIV_DHCP_SERVERS = 1u << 30,     // sub-option 35
};

// The enterprise number that a DHCPv6 vendor option must carry to be read.
#define KIV_DHCP6_ENTERPRISE 8021356u  // 0x7A656C

uint32_t kivDHCPParseOpts(const uint8_t* message, int length, KivDHCPOptions* options);
uint32_t kivDHCP6ParseOpts(const uint8_t* message, int length, KivDHCPOptions* options);
// Runs the helper and parses what it printed; 1 when the reply carried
// vendor information (bit 14, or bit 0 for DHCPv6). The parse's result
// flags go to *flags (cleared first: a run that yields nothing leaves 0).
int kivDHCPRunHelper(uint32_t* flags, KivDHCPOptions* options, int ipv6);
int kivDHCPSendDHCPServerRequest(uint32_t* flags, KivDHCPOptions* options);
int kivDHCP6SendDHCP6ServerRequest(uint32_t* flags, KivDHCPOptions* options);
int kivSessionConnectVendorOptions(struct KivCtx* ctx);
// Stores the DHCP magic cookie and a new random transaction id for the
// messages the client builds itself. Called by kivSessionNew.
void kivDHCPInit(void);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// What kivDHCPInit stored: the magic cookie as it goes on the wire, the
// transaction id, and whether it ran at all.
struct DhcpHeaderState {
  uint8_t cookie[4];
  uint32_t xid;
  bool set;
};
DhcpHeaderState dhcp_header_state();
void dhcp_init();
// How long the helper may run before it is killed (milliseconds); tests
// shorten it.
void dhcp_set_helper_timeout(int ms);
}  // namespace zel
#endif
