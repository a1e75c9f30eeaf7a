// Device packets from a service connection: the reader must frame every
// packet by its header, never read past what a packet holds into its
// buffers, and end cleanly on anything it cannot take.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "rdd/rdd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sp) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sp[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sp[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t off = 0;
  fcntl(sp[1], F_SETFL, O_NONBLOCK);
  while (off < size) {
    ssize_t w = write(sp[1], data + off, size - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  shutdown(sp[1], SHUT_WR);
  for (int i = 0; i < 10000; i++) {
    rdd_pkt* p = rdd_pkt_new();
    const int r = get_command(sp[0], p);
    if (r == 0) {
      if (!p->hdr || p->payload_len < 0 || p->payload_len > p->hdr->val) std::abort();
    }
    rdd_pkt_free(p);
    if (r != 0) break;
  }
  close(sp[0]);
  close(sp[1]);
  return 0;
}
