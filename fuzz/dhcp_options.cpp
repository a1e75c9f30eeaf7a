// DHCPv4 and DHCPv6 replies as the helper prints them: the first byte picks
// the parser and how many replies run into one options record (what earlier
// replies stored steers later parses: the interface MTU, option 49).
#include "session/dhcp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4000) return 0;
  const bool v6 = data[0] & 1;
  const int runs = 1 + ((data[0] >> 1) & 1);
  std::vector<uint8_t> msg(data + 1, data + size);
  KivDHCPOptions o;
  std::memset(&o, 0, sizeof o);
  for (int k = 0; k < runs; ++k) {
    const uint32_t f = v6 ? kivDHCP6ParseOpts(msg.empty() ? nullptr : msg.data(), int(msg.size()), &o)
                          : kivDHCPParseOpts(msg.empty() ? nullptr : msg.data(), int(msg.size()), &o);
    if ((o.flags & f) != f) std::abort();
  }
  if (o.serverCount < 0 || o.serverCount > 10 || o.serverCountV6 < 0 || o.serverCountV6 > 10) std::abort();
  if (o.dnsCount < 0 || o.dnsCount > 10 || o.dnsCountV6 < 0 || o.dnsCountV6 > 10) std::abort();
  if (std::memchr(o.domainName, 0, sizeof o.domainName) == nullptr) std::abort();
  if (std::memchr(o.tftpServerName, 0, sizeof o.tftpServerName) == nullptr) std::abort();
  if (std::memchr(o.vendor23, 0, sizeof o.vendor23) == nullptr) std::abort();
  if (o.statusLength > sizeof o.status || o.serverDuidLength > sizeof o.serverDuid) std::abort();
  return 0;
}
