// Feeds render-circuit datagrams to the render thread's processing of one
// received datagram (connection, reordering, sequence check, deciphering,
// LZ, joined commands, parsing into the frame buffer), from many senders:
// the server's port, other ports of the server's address, a port a "callme"
// named, and strangers on other addresses.
//
// Input: byte 0 bit 0 "enciphering on" (a fixed master key), bit 1 "the
// harness enciphers": a datagram flagged valid, extension and enciphered
// whose extension names a key id other than 0 and a position below 64 KiB
// has its payload enciphered by the harness with that key at that position,
// as the server would (other datagrams stay as the input has them: forged);
// then datagrams, each a 2-byte big-endian word and that many bytes (the
// last one takes what is left): the word's top 3 bits pick the sender, its
// low 13 bits give the length. Every input starts with no connections.
//
// Checks after every datagram, the upstream effects of what was taken: the
// keyboard connection is one the session named (the server's first sender
// or the callme peer) and, on an enciphered circuit, a trusted one that
// enciphers both ways; strangers have no record; other ports of the server's
// address have a bounded number of records and no command cache. On an
// enciphered circuit, nothing runs from a sender not proven: a datagram that
// reached the command stage came from a proven record, and every proven
// record sends under a key id other than 0 whose up state was keyed from the
// master key. Trust is given once: the server's record, once one is
// entitled, stays the only entitled record of the server's address (the
// callme peer is entitled by name). No up keystream position is enciphered
// twice: every payload enciphered upstream (watched as it is enciphered)
// starts at or after the end of the last one under its key, over all
// records and all inputs.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>

#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "crypto/arc4.h"
#include "peer_address.h"
#include "client/client.h"
#include "display/display.h"
#include "display/input.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/packet.h"
#include "session/upkeys.h"

namespace {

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
  // The first four bytes of the up and down keys of a key id, as the key
  // tags of states keyed with them read.
  static void key_tags(uint32_t keyId, uint32_t& up, uint32_t& down) {
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", keyId);
    up = zel::load_be32(sub + 4);
    down = zel::load_be32(sub + 20);
  }
  // Enciphers what the server would have enciphered (see the input format).
  static void encipher_as_server(uint8_t* d, size_t n) {
    if (n <= 24) return;
    const uint16_t flags = zel::load_be16(d + 14);
    if ((flags & 0x0F50) != 0x0950) return;
    const uint32_t position = zel::load_be32(d + 16), keyId = zel::load_be32(d + 20);
    if (keyId == 0 || position >= 65536) return;
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", keyId);
    Arc4State st;
    arc4_prepare_key(sub + 20, 16, &st);
    zel::arc4_forward(&st, position);
    arc4(d + 24, int(n - 24), &st);
  }
  KivNetConn* record_of(const sockaddr_storage& a) {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (std::memcmp(&c->peer, &a, sizeof(sockaddr_in)) == 0) return c;
    return nullptr;
  }
  // After a datagram of sender on an enciphered circuit; ran: it (or one it
  // released from the reorder slots) reached the command stage.
  void check_keys(const sockaddr_storage& sender, bool ran) {
    {
      zel::KivLock lock(net->listLock);
      for (KivNetConn* c = net->conns; c; c = c->next) {
        if (!zel::net_conn_keyed(c)) continue;
        if (c->keyId == 0) __builtin_trap();
        uint32_t up, down;
        key_tags(c->keyId, up, down);
        if (c->up.keyTag != up) __builtin_trap();
      }
    }
    if (ran) {
      KivNetConn* c = record_of(sender);
      if (!c || !zel::net_conn_keyed(c)) __builtin_trap();
    }
  }
  // Trust given once: the first record of the server's address entitled in
  // this circuit stays the only one.
  void check_trust() {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next) {
      if (!c->entitled || std::memcmp(&c->peer, &senders[5], sizeof(sockaddr_in)) == 0) continue;
      if (!serverRecord) {
        serverRecord = c;
        std::memcpy(&serverPeer, &c->peer, sizeof serverPeer);
      } else if (c != serverRecord || std::memcmp(&c->peer, &serverPeer, sizeof(sockaddr_in)) != 0) {
        __builtin_trap();
      }
    }
  }
  const KivNetConn* serverRecord = nullptr;
  sockaddr_storage serverPeer{};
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
      // Keys on an enciphered circuit leave enciphered, to a trusted sender
      // that enciphers.
      if (enciphered && (!kb->cipherSeen || !(kb->cryptFlags & KIV_FLAG_UP_CRYPT) || !zel::net_conn_keyed(kb)))
        __builtin_trap();
    }
  }
};

// The end of the last payload enciphered upstream under each key (its id
// and tag), over every input.
std::map<std::pair<uint32_t, uint32_t>, uint32_t>& up_ends() {
  static std::map<std::pair<uint32_t, uint32_t>, uint32_t> ends;
  return ends;
}
void watch_up(uint32_t keyId, uint32_t keyTag, uint32_t position, int length) {
  auto [it, fresh] = up_ends().emplace(std::make_pair(keyId, keyTag), 0u);
  if (!fresh && position < it->second) __builtin_trap();  // a position enciphered again
  it->second = position + uint32_t(length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  static bool watching = [] {
    zel::up_set_observer(watch_up);
    return true;
  }();
  (void)watching;
  if (size < 1) return 0;
  keyset = data[0] & 1;
  cryptEnable = keyset ? 3 : 0;
  const bool harness = (data[0] & 2) != 0;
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
    static uint8_t d[8192];
    std::memcpy(d, data + at, n);
    if (harness) World::encipher_as_server(d, n);
    const int packets = kivNetGetPacketCount(world.net);
    zel::net_render_datagram(world.ctx, d, int(n), &world.senders[sender]);
    world.check(keyset != 0);
    world.check_trust();
    if (keyset) world.check_keys(world.senders[sender], kivNetGetPacketCount(world.net) != packets);
    at += n;
  }
  // As when the render thread stops: the input side forgets the keyboard
  // connection and every record is freed.
  kivNetStopThread(world.ctx);
  kivNetClearAllowedPeers(world.net);
  world.serverRecord = nullptr;
  return 0;
}
