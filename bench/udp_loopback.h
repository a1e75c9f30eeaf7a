// UDP sockets on the loopback interface, and render-circuit headers, for the
// render-circuit benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/wire.h"

namespace zelbench {

inline sockaddr_storage loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

// A socket bound to a free port of host (a loopback address); its address
// goes to *address.
inline int bound_socket(sockaddr_storage* address, uint32_t host = INADDR_LOOPBACK) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = loopback(0);
  reinterpret_cast<sockaddr_in*>(&a)->sin_addr.s_addr = htonl(host);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
  socklen_t len = sizeof *address;
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
  return fd;
}

// A downstream datagram's 16-byte header: sequence number seq, flags, and
// the asks of a server (20 units of bandwidth, a queue share of 16).
inline std::vector<uint8_t> render_header(uint16_t seq, uint16_t flags) {
  std::vector<uint8_t> d(16);
  zel::store_be16(d.data(), seq);
  zel::store_be16(d.data() + 8, 20);
  d[11] = 16;
  zel::store_be16(d.data() + 14, flags);
  return d;
}

}  // namespace zelbench
