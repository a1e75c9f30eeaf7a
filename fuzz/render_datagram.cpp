// Feeds render-circuit datagrams to the render thread's processing of one
// received datagram (connection, reordering, sequence check, deciphering,
// LZ, joined commands, parsing into a small frame buffer).
//
// Input: byte 0 bit 0 "enciphering on" for the connections made (a fixed
// master key), bit 1 a second sender; then datagrams, each a 2-byte
// big-endian length and that many bytes (the last one takes what is left).
// A datagram's sender is the first peer, or the second when bit 1 is set
// and the length's top bit is set. Every input starts with no connections.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/thread.h"
#include "base/timeout.h"
#include "client/client.h"
#include "display/display.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/netthread.h"

namespace {

sockaddr_storage peer(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

struct World {
  KivCtx* ctx;
  KivNet* net;
  sockaddr_storage first = peer(7100), second = peer(7101);
  World() {
    kivThreadInit();
    kivTimeoutInit();
    ctx = kivCtxNew();
    net = kivClientGetNet(ctx);
    kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), 64, 48, 0);
    kivNetAllowPeer(net, reinterpret_cast<const sockaddr*>(&first));
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 7 + 1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  keyset = data[0] & 1;
  cryptEnable = keyset ? 3 : 0;
  const bool twoSenders = data[0] & 2;
  size_t at = 1;
  while (at < size) {
    uint16_t word = data[at];
    if (at + 1 < size) word = uint16_t(word << 8 | data[at + 1]);
    at += 2;
    const bool second = twoSenders && (word & 0x8000);
    size_t n = word & 0x7FFF;
    if (at > size) at = size;
    if (n > size - at) n = size - at;
    zel::net_render_datagram(world.ctx, data + at, int(n), second ? &world.second : &world.first);
    at += n;
  }
  kivNetFreeConnections(world.net);
  return 0;
}
