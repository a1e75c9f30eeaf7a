// The render circuit's two threads on a client context, fed through a real
// UDP socket pair on loopback: a server socket sends crafted datagrams to the
// client's render socket, and the frame buffer shows what was drawn.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "display/display.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/sessionhooks.h"

namespace zeltest {

using Bytes = std::vector<uint8_t>;

inline sockaddr_storage loopback_any(uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

inline int bound_socket(sockaddr_storage* address, uint32_t host = INADDR_LOOPBACK) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_storage a = loopback_any(host);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof *address;
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
  return fd;
}

inline uint16_t port_of(const sockaddr_storage& a) {
  sockaddr_in in;
  std::memcpy(&in, &a, sizeof in);
  return ntohs(in.sin_port);
}

// N_FILL of one pixel.
inline Bytes fill(uint32_t cmdSeq, int x, int y, uint32_t colour) {
  Bytes c(16);
  zel::store_be32(c.data(), 0xA2u << 24 | (cmdSeq & 0xFFFFFF));
  zel::store_be16(c.data() + 4, uint16_t(x));
  zel::store_be16(c.data() + 6, uint16_t(y));
  zel::store_be16(c.data() + 8, 1);
  zel::store_be16(c.data() + 10, 1);
  zel::store_be32(c.data() + 12, colour);
  return c;
}

// N_FLUSH as a server closes a batch with it: the last command number it
// used, and the epoch. On an enciphered circuit its number and epoch are
// what proves a short datagram the server's.
inline Bytes flush(uint32_t lastSeq, uint32_t epoch = 1) {
  Bytes c(24);
  zel::store_be32(c.data(), 0xAFu << 24 | (lastSeq & 0xFFFFFF));
  zel::store_be32(c.data() + 4, epoch);
  return c;
}

// Datagrams reaching fd within ms (stopping 50 ms after the last).
inline std::vector<Bytes> received(int fd, int ms) {
  std::vector<Bytes> out;
  uint8_t buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, ms) == 1) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, buf + n);
    ms = 50;
  }
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes datagram(uint16_t seq, const Bytes& payload, uint16_t flags = 0x0900, uint16_t cont = 0) {
  Bytes d(16);
  zel::store_be16(d.data(), seq);
  zel::store_be16(d.data() + 2, cont);
  zel::store_be16(d.data() + 8, 20);  // bandwidth asked
  d[11] = 16;                         // queue share asked
  zel::store_be16(d.data() + 14, flags);
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

// An LZ block of literals only: "LZ", 8 or 9 bits per byte, the end marker,
// "JH".
inline Bytes lz_literals(const Bytes& in) {
  Bytes out = {'L', 'Z'};
  uint64_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t v, int n) {
    acc = acc << n | v;
    bits += n;
    while (bits >= 8) {
      out.push_back(uint8_t(acc >> (bits - 8)));
      bits -= 8;
    }
  };
  for (uint8_t b : in) {
    if (b < 128)
      put(b, 8);
    else
      put(0x100u | (b - 128u), 9);
  }
  put(0xF, 4);
  put(0xFFF, 12);
  if (bits) put(0, 8 - bits);
  out.push_back('J');
  out.push_back('H');
  return out;
}

class NetThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      kivThreadInit();
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    net = kivClientGetNet(ctx);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, 32, 16, 0);
    srv = bound_socket(&srvAddr);
    ASSERT_GE(srv, 0);
    clientFd = bound_socket(&clientAddr);
    ASSERT_GE(clientFd, 0);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<sockaddr*>(&srvAddr)), 0);
  }
  // The session's hook gives the network record the socket (it owns it from
  // then on) and starts both threads.
  void start() { zel::session_start_render_circuit(ctx, clientFd); }
  void TearDown() override {
    stop();
    keyset = 0;
    cryptEnable = 0;
    kivCtxDelete(ctx);
    close(srv);
  }
  void stop() {
    if (stopped) return;
    stopped = true;
    zel::session_stop_render(ctx);
    zel::session_stop_queue_thread(ctx);
  }

  void send(const Bytes& d, int from = -1) {
    sendto(from >= 0 ? from : srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr),
           sizeof(sockaddr_in));
  }

  // The pixel at (x, y) as the colour word of the stream (red in the low
  // byte), read under the net lock (drawing happens under it).
  uint32_t pixel(int x, int y) {
    kivNetLock();
    uint32_t v = 0xDEADBEEF;
    if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
      const uint32_t p = kivPixbufGetPixels(fb)[y * kivPixbufGetWidth(fb) + x];
      v = (p & 0xFF00FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
      kivDisplayPixbufRelease(display, fb);
    }
    kivNetUnlock();
    return v;
  }
  // The waits are bounds on a hang (the render thread may run many times
  // slower under a sanitizer on a busy machine): a short one only where a
  // caller tries again.
  bool wait_pixel(int x, int y, uint32_t v, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (pixel(x, y) == v) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pixel(x, y) == v;
  }
  int connections() {
    zel::KivLock lock(net->listLock);
    return net->connCount;
  }
  // Enciphered datagrams the render thread dropped (read under the list
  // lock, a fence; the render thread counts).
  int drops() {
    zel::KivLock lock(net->listLock);
    return __atomic_load_n(&net->cipherDrops, __ATOMIC_ACQUIRE);
  }
  bool wait_drops(int n, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 5) {
      if (drops() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return drops() >= n;
  }

  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  KivDisplay* display = nullptr;
  int srv = -1;
  sockaddr_storage srvAddr{}, clientAddr{};
  int clientFd = -1;
  bool stopped = false;
};

inline constexpr uint32_t kRed = 0x000000FF, kGreen = 0x0000FF00, kBlue = 0x00FF0000, kWhite = 0x00FFFFFF;

// The server's side of an enciphered circuit.
struct Encipherer {
  explicit Encipherer(uint32_t id) : keyId(id) {
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", keyId);
    arc4_prepare_key(sub + 20, 16, &down);
  }
  // The payload behind an extension {position, key id}, enciphered.
  // forcePosition and forceId replace what the extension names.
  Bytes payload(const Bytes& clear, std::optional<uint32_t> forcePosition = {}, uint32_t forceId = 0) {
    Bytes p(8);
    p.insert(p.end(), clear.begin(), clear.end());
    const int32_t position = arc4enc(p.data(), int(clear.size()), &down);
    zel::store_be32(p.data(), forcePosition ? *forcePosition : uint32_t(position));
    zel::store_be32(p.data() + 4, forceId ? forceId : keyId);
    return p;
  }
  uint32_t keyId;
  Arc4State down;
};

// A server's stream on an enciphered circuit, driven by a test: its
// datagram and command numbering and its cipher (made under the master key
// as it stands when the key is taken).
struct ServerStream {
  static constexpr uint16_t kFlags = 0x0950;  // enciphered, with the extension
  explicit ServerStream(uint32_t keyId) : cipher(keyId) {}
  Encipherer cipher;
  uint16_t seq = 0;
  uint32_t cmd = 0;
  Bytes next(const Bytes& clear, uint16_t cont = 0) { return datagram(++seq, cipher.payload(clear), kFlags, cont); }
  // One drawing closed by N_FLUSH, as a server closes a batch.
  Bytes draw() {
    const uint32_t n = ++cmd;
    return next(cat({fill(n, int(n % 32), 0, 0x00102030u + n), flush(n)}));
  }
  // A datagram of about bytes of payload: drawings closed by N_FLUSH.
  Bytes batch(int bytes) {
    Bytes clear;
    while (int(clear.size()) + 16 + 24 <= bytes) {
      const uint32_t n = ++cmd;
      const Bytes f = fill(n, int(n % 32), 1, 0x00405060u + n);
      clear.insert(clear.end(), f.begin(), f.end());
    }
    if (clear.empty()) ++cmd;
    const Bytes end = flush(cmd);
    clear.insert(clear.end(), end.begin(), end.end());
    return next(clear);
  }
  uint32_t position() const { return uint32_t(cipher.down.position); }
  // Datagrams, commands and keystream that never arrive.
  void lose(int datagrams, int commands, uint32_t bytes) {
    seq = uint16_t(seq + datagrams);
    cmd += uint32_t(commands);
    for (uint32_t left = bytes; left > 0;) {
      const uint32_t step = left < (8u << 20) ? left : (8u << 20);
      zel::arc4_forward(&cipher.down, step);
      left -= step;
    }
  }
  // The server goes on under another key id, from that key's start.
  void rekey(uint32_t keyId) { cipher = Encipherer(keyId); }
};

}  // namespace zeltest
