// UDP sockets on the loopback interface for the render-circuit benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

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

}  // namespace zelbench
