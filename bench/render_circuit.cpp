// Datagrams per second through the render thread's processing of one
// received datagram (connection lookup, ordering, sequence check, RC4
// deciphering, LZ expansion, parsing and drawing into a 1024x768 frame
// buffer), in four forms: clear, LZ, RC4, RC4 and LZ. Beside it, the oracle:
// a bare receive loop on a loopback UDP socket set up like the render socket
// (the rate at which datagrams can come in at all), and the whole circuit
// through that socket, its network queue thread and its render thread.
//
// Each datagram holds an N_SET32 of 16x16 pixels and eight N_FILLs (1,164
// bytes of commands). Two sets of 512 datagrams with key ids 1 and 2 take
// turns, so every set starts a fresh keystream (sequence 1, a new key id)
// rather than seeking back over the previous one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/pixbuf.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "display/display.h"
#include "session/keyexchange.h"
#include "session/lz.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/sessionhooks.h"

#include "lz_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPerSet = 512;
constexpr int kWidth = 1024, kHeight = 768;

// --- Datagrams -------------------------------------------------------------

void put_rect(Bytes& c, uint32_t word0, int x, int y, int w, int h) {
  const size_t at = c.size();
  c.resize(at + 12);
  zel::store_be32(c.data() + at, word0);
  zel::store_be16(c.data() + at + 4, uint16_t(x));
  zel::store_be16(c.data() + at + 6, uint16_t(y));
  zel::store_be16(c.data() + at + 8, uint16_t(w));
  zel::store_be16(c.data() + at + 10, uint16_t(h));
}

void put32(Bytes& c, uint32_t v) {
  const size_t at = c.size();
  c.resize(at + 4);
  zel::store_be32(c.data() + at, v);
}

// The commands of datagram i (command sequence numbers from *cmdSeq on).
Bytes commands(int i, uint32_t* cmdSeq) {
  Bytes c;
  const int tx = (i * 16) % kWidth, ty = ((i * 16) / kWidth * 16) % kHeight;
  put_rect(c, 0xA1u << 24 | (*cmdSeq)++, tx, ty, 16, 16);  // N_SET32
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) put32(c, uint32_t((x * 8) << 8 | (y * 8) << 16 | ((x ^ y) & 1) * 0x40));
  for (int f = 0; f < 8; ++f) {  // N_FILL
    put_rect(c, 0xA2u << 24 | (*cmdSeq)++, (tx + 40 * f) % (kWidth - 24), (ty + 200) % (kHeight - 24), 24, 24);
    put32(c, 0x00102030u * uint32_t(f + 1));
  }
  return c;
}

struct Mode {
  bool rc4;
  bool lz;
};

Bytes header(uint16_t seq, uint16_t flags) {
  Bytes d(16);
  zel::store_be16(d.data(), seq);
  zel::store_be16(d.data() + 8, 20);
  d[11] = 16;
  zel::store_be16(d.data() + 14, flags);
  return d;
}

// Two sets of kPerSet datagrams (key ids 1 and 2 when enciphered).
std::vector<Bytes> build(Mode mode) {
  std::vector<Bytes> out;
  for (uint32_t set = 1; set <= 2; ++set) {
    Arc4State down;
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", set);
    arc4_prepare_key(sub + 20, 16, &down);
    uint32_t cmdSeq = 1;
    for (int i = 0; i < kPerSet; ++i) {
      Bytes payload = commands(i, &cmdSeq);
      uint16_t flags = 0x0900;
      if (mode.lz) {
        Bytes block = zel::bench::lz_encode(payload, 258);
        Bytes check(8192);
        const int n = lz_decode(block.data(), int(block.size()), check.data(), int(check.size()));
        check.resize(size_t(n > 0 ? n : 0));
        if (check != payload) return {};  // the encoder is wrong: nothing to measure
        payload = std::move(block);
        flags |= 0x0080;
      }
      Bytes d = header(uint16_t(i + 1), 0);
      if (mode.rc4) {
        Bytes ext(8);
        ext.insert(ext.end(), payload.begin(), payload.end());
        const int32_t position = arc4enc(ext.data(), int(payload.size()), &down);
        zel::store_be32(ext.data(), uint32_t(position));
        zel::store_be32(ext.data() + 4, set);
        payload = std::move(ext);
        flags |= 0x0050;
      }
      zel::store_be16(d.data() + 14, flags);
      d.insert(d.end(), payload.begin(), payload.end());
      out.push_back(std::move(d));
    }
  }
  return out;
}

sockaddr_storage loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage s{};
  std::memcpy(&s, &a, sizeof a);
  return s;
}

int bound_socket(sockaddr_storage* address) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in));
  socklen_t len = sizeof *address;
  getsockname(fd, reinterpret_cast<sockaddr*>(address), &len);
  return fd;
}

struct Client {
  KivCtx* ctx;
  KivNet* net;
  KivDisplay* display;
  Client() {
    static bool once = [] {
      kivThreadInit();
      kivTimeoutInit();
      for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 13 + 5);
      keyset = 1;
      cryptEnable = 3;
      return true;
    }();
    (void)once;
    ctx = kivCtxNew();
    net = kivClientGetNet(ctx);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, kWidth, kHeight, 0);
  }
  ~Client() { kivCtxDelete(ctx); }
};

// --- The render thread's processing alone ------------------------------------

void BM_RenderDatagram(benchmark::State& state, Mode mode) {
  const std::vector<Bytes> datagrams = build(mode);
  if (datagrams.empty()) {
    state.SkipWithError("LZ encoder round trip failed");
    return;
  }
  Client client;
  const sockaddr_storage server = loopback(7009);
  kivNetAllowPeer(client.net, reinterpret_cast<const sockaddr*>(&server));
  size_t next = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const Bytes& d = datagrams[next];
    zel::net_render_datagram(client.ctx, d.data(), int(d.size()), &server);
    bytes += int64_t(d.size());
    if (++next == datagrams.size()) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

// --- The oracle: a bare receive loop on a socket like the render socket ------

constexpr int kBatch = 32;

void BM_BareReceive(benchmark::State& state) {
  const std::vector<Bytes> datagrams = build({false, false});
  sockaddr_storage rxAddr{}, txAddr{};
  const int rx = bound_socket(&rxAddr), tx = bound_socket(&txAddr);
  int size = 524288;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval tv{0, 100000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> buf(4096);
  size_t next = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      const Bytes& d = datagrams[next];
      sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&rxAddr), sizeof(sockaddr_in));
      if (++next == datagrams.size()) next = 0;
    }
    for (int k = 0; k < kBatch; ++k) {
      sockaddr_storage from;
      socklen_t alen = sizeof from;
      const ssize_t r = recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &alen);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  close(rx);
  close(tx);
}

// --- The whole circuit: socket, network queue thread, render thread ----------

uint32_t pixel(KivDisplay* display, int x, int y) {
  kivNetLock();
  uint32_t v = 0;
  if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
    // The colour word of the stream, as the N_FILL carried it.
    const uint32_t p = kivPixbufGetPixels(fb)[y * kivPixbufGetWidth(fb) + x];
    v = (p & 0x0000FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
    kivDisplayPixbufRelease(display, fb);
  }
  kivNetUnlock();
  return v;
}

void BM_RenderCircuit(benchmark::State& state, Mode mode) {
  std::vector<Bytes> datagrams = build(mode);
  if (datagrams.empty()) {
    state.SkipWithError("LZ encoder round trip failed");
    return;
  }
  Client client;
  sockaddr_storage srvAddr{}, clientAddr{};
  const int srv = bound_socket(&srvAddr);
  const int fd = bound_socket(&clientAddr);
  kivNetAllowPeer(client.net, reinterpret_cast<const sockaddr*>(&srvAddr));
  zel::session_start_render_circuit(client.ctx, fd);
  // Sequence numbers run on across the sets (a set's first datagram brings
  // its new key id). Every batch ends with a marker from a second server
  // port (its own connection, in the clear): an N_FILL of pixel (1023, 767)
  // with the batch number, waited for in the frame buffer. The socket keeps
  // the order of arrival, so the batch was processed when the marker shows.
  sockaddr_storage markAddr{};
  const int mark = bound_socket(&markAddr);
  size_t next = 0;
  uint32_t batch = 0;
  uint16_t seq = 0, markSeq = 0;
  for (auto _ : state) {
    ++batch;
    for (int k = 0; k < kBatch; ++k) {
      Bytes& d = datagrams[next];
      zel::store_be16(d.data(), ++seq);
      sendto(srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof(sockaddr_in));
      if (++next == datagrams.size()) next = 0;
    }
    Bytes marker = header(++markSeq, 0x1900);  // no command-sequence check
    put_rect(marker, 0xA2u << 24, kWidth - 1, kHeight - 1, 1, 1);
    put32(marker, batch & 0xFFFFFF);
    sendto(mark, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof(sockaddr_in));
    const auto start = std::chrono::steady_clock::now();
    while (pixel(client.display, kWidth - 1, kHeight - 1) != (batch & 0xFFFFFF)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) break;
      std::this_thread::yield();
    }
    if (pixel(client.display, kWidth - 1, kHeight - 1) != (batch & 0xFFFFFF)) {
      state.SkipWithError("a batch never reached the frame buffer");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  zel::session_stop_render(client.ctx);
  zel::session_stop_queue_thread(client.ctx);
  close(srv);
  close(mark);
}

}  // namespace

BENCHMARK_CAPTURE(BM_RenderDatagram, clear, Mode{false, false});
BENCHMARK_CAPTURE(BM_RenderDatagram, lz, Mode{false, true});
BENCHMARK_CAPTURE(BM_RenderDatagram, rc4, Mode{true, false});
BENCHMARK_CAPTURE(BM_RenderDatagram, rc4_lz, Mode{true, true});
BENCHMARK(BM_BareReceive);
BENCHMARK_CAPTURE(BM_RenderCircuit, clear, Mode{false, false})->UseRealTime();
BENCHMARK_CAPTURE(BM_RenderCircuit, rc4_lz, Mode{true, true})->UseRealTime();
BENCHMARK_MAIN();
