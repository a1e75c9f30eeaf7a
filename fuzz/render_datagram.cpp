// Feeds render-circuit datagrams to the render thread's processing of one
// received datagram (connection, reordering, sequence check, deciphering,
// LZ, joined commands, parsing into the frame buffer), from many senders:
// the server's port, other ports of the server's address, a port a "callme"
// named, and strangers on other addresses.
//
// Input: byte 0 bit 0 "enciphering on" (a fixed master key); then
// datagrams, each a 2-byte big-endian word and that many bytes (the last one
// takes what is left): the word's top 3 bits pick the sender, its low 13
// bits give the length. Every input starts with no connections.
//
// Checks after every datagram, the upstream effects of what was taken: the
// keyboard connection is one the session named (the server's first sender
// or the callme peer) and, on an enciphered circuit, one that enciphers both
// ways; strangers have no record; other ports of the server's address have
// a bounded number of records and no command cache.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/thread.h"
#include "base/timeout.h"
#include "client/client.h"
#include "display/display.h"
#include "display/input.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/packet.h"

namespace {

sockaddr_storage peer(uint32_t host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(host);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

constexpr uint32_t kServer = INADDR_LOOPBACK, kStranger = INADDR_LOOPBACK + 1;

struct World {
  KivCtx* ctx;
  KivNet* net;
  KivInput* input;
  // 0-4: ports of the server's address (5 is the callme peer), 6-7 strangers.
  sockaddr_storage senders[8] = {peer(kServer, 7100), peer(kServer, 7101), peer(kServer, 7102),
                                 peer(kServer, 7103), peer(kServer, 7104), peer(kServer, 7200),
                                 peer(kStranger, 7100), peer(kStranger, 7300)};
  World() {
    kivThreadInit();
    kivTimeoutInit();
    ctx = kivCtxNew();
    net = kivClientGetNet(ctx);
    input = kivClientGetInput(ctx);
    kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), 320, 240, 0);
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 7 + 1);
  }
  void name_peers() {
    kivNetAllowPeer(net, reinterpret_cast<const sockaddr*>(&senders[0]));
    kivNetNamePeer(net, reinterpret_cast<const sockaddr*>(&senders[5]));
  }
  bool from_stranger(const KivNetConn* c) const {
    sockaddr_in in;
    std::memcpy(&in, &c->peer, sizeof in);
    return in.sin_addr.s_addr != htonl(kServer);
  }
  void check(bool enciphered) {
    KivNetConn* kb;
    {
      zel::KivLock lock(input->mutex);
      kb = input->kbConn;
    }
    zel::KivLock lock(net->listLock);
    int unnamed = 0;
    bool kbListed = kb == nullptr;
    for (KivNetConn* c = net->conns; c; c = c->next) {
      if (from_stranger(c)) __builtin_trap();
      if (!c->entitled) {
        ++unnamed;
        if (c->cacheMem) __builtin_trap();
      }
      if (c == kb) kbListed = true;
    }
    if (unnamed > KIV_NET_MAX_UNNAMED || !kbListed) __builtin_trap();
    if (kb) {
      if (!kb->entitled) __builtin_trap();
      // Keys on an enciphered circuit leave enciphered, to a sender that
      // enciphers.
      if (enciphered && (!kb->cipherSeen || !(kb->cryptFlags & KIV_FLAG_UP_CRYPT))) __builtin_trap();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size < 1) return 0;
  keyset = data[0] & 1;
  cryptEnable = keyset ? 3 : 0;
  world.name_peers();
  size_t at = 1;
  while (at < size) {
    uint16_t word = data[at];
    if (at + 1 < size) word = uint16_t(word << 8 | data[at + 1]);
    at += 2;
    const int sender = word >> 13;
    size_t n = word & 0x1FFF;
    if (at > size) at = size;
    if (n > size - at) n = size - at;
    zel::net_render_datagram(world.ctx, data + at, int(n), &world.senders[sender]);
    world.check(keyset != 0);
    at += n;
  }
  // As when the render thread stops: the input side forgets the keyboard
  // connection and every record is freed.
  kivNetStopThread(world.ctx);
  kivNetClearAllowedPeers(world.net);
  return 0;
}
