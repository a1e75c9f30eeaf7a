// The IPv4 address and port a fuzzed datagram comes from, as the receive
// path stores it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

inline sockaddr_storage peer(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}
