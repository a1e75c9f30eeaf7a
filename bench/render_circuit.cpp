// Datagrams per second through the render thread's processing of one
// received datagram (connection lookup, ordering, sequence check, RC4
// deciphering, LZ expansion, parsing and drawing into a 1024x768 frame
// buffer), in four forms: clear, LZ, RC4, RC4 and LZ. Beside it, the oracle:
// a bare receive loop on a loopback UDP socket set up like the render socket
// (the rate at which datagrams can come in at all), and the whole circuit
// through that socket, its network queue thread and its render thread.
//
// Cores: of the CPUs the process may use (taskset), the first is the
// measured core: the receive loop, or the render thread, runs there alone;
// the sender, the polling loop and the network queue thread run on the
// others (with one CPU everything shares it, and the label says so). The
// whole circuit reports, beside the wall-clock rate, the render thread's
// own datagrams per second of its CPU time (render_per_cpu_s) and how busy
// it was (render_busy).
//
// Each datagram holds an N_SET32 of 16x16 pixels, eight N_FILLs of 24x24
// and an N_FILL of the pixel (1023, 767) with the datagram's number (its
// progress mark; 1,180 bytes of commands). Six sets of 512 datagrams with
// key ids 1 to 6 take turns, each a sender starting over (datagram and
// command numbers from 1, its key's keystream from 0): the client keeps
// four keys of a sender, so each set's key is new to it again when its turn
// comes (keystream that was deciphered once is never taken again).
// The circuit is enciphered for the RC4 forms only (a circuit with a down
// cipher drops clear datagrams), and every row checks that its datagrams
// were processed, not dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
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
#include "udp_loopback.h"

#include "lz_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPerSet = 512;
constexpr uint32_t kSets = 6;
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

// The commands of datagram i (command sequence numbers from *cmdSeq on),
// marked with `mark`.
Bytes commands(int i, uint32_t* cmdSeq, int mark) {
  Bytes c;
  const int tx = (i * 16) % kWidth, ty = ((i * 16) / kWidth * 16) % kHeight;
  put_rect(c, 0xA1u << 24 | (*cmdSeq)++, tx, ty, 16, 16);  // N_SET32
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) put32(c, uint32_t((x * 8) << 8 | (y * 8) << 16 | ((x ^ y) & 1) * 0x40));
  for (int f = 0; f < 8; ++f) {  // N_FILL
    put_rect(c, 0xA2u << 24 | (*cmdSeq)++, (tx + 40 * f) % (kWidth - 24), (ty + 200) % (kHeight - 24), 24, 24);
    put32(c, 0x00102030u * uint32_t(f + 1));
  }
  put_rect(c, 0xA2u << 24 | (*cmdSeq)++, kWidth - 1, kHeight - 1, 1, 1);  // the progress mark
  put32(c, uint32_t(mark));
  return c;
}

struct Mode {
  bool rc4;
  bool lz;
};

using zelbench::render_header;

// The foundation and the session's master key, before anything is built or
// deciphered with it.
void init_once() {
  static bool once = [] {
    kivThreadInit();
    kivTimeoutInit();
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 13 + 5);
    keyset = 1;
    return true;
  }();
  (void)once;
}

// kSets sets of kPerSet datagrams (key ids 1 to kSets when enciphered).
std::vector<Bytes> build(Mode mode) {
  init_once();
  std::vector<Bytes> out;
  for (uint32_t set = 1; set <= kSets; ++set) {
    Arc4State down;
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", set);
    arc4_prepare_key(sub + 20, 16, &down);
    uint32_t cmdSeq = 1;
    for (int i = 0; i < kPerSet; ++i) {
      Bytes payload = commands(i, &cmdSeq, int(set - 1) * kPerSet + i + 1);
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
      Bytes d = render_header(uint16_t(i + 1), 0);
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

using zelbench::bound_socket;
using zelbench::loopback;

// The measured core (the first CPU this process may use) and the others.
struct Cores {
  cpu_set_t all{}, measured{}, others{};
  bool split = false;
  Cores() {
    CPU_ZERO(&all);
    CPU_ZERO(&measured);
    CPU_ZERO(&others);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return;
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &all)) continue;
      if (first < 0) {
        first = c;
        CPU_SET(c, &measured);
      } else {
        CPU_SET(c, &others);
        split = true;
      }
    }
  }
  static void pin(pthread_t t, const cpu_set_t& set) { pthread_setaffinity_np(t, sizeof set, &set); }
  const char* label() const { return split ? "measured core alone" : "one CPU: everything shares it"; }
};

double thread_cpu_seconds(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void pause_us(long us) {
  const timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

struct Client {
  KivCtx* ctx;
  KivNet* net;
  KivDisplay* display;
  explicit Client(Mode mode) {
    init_once();
    cryptEnable = mode.rc4 ? 3 : 0;  // set before any thread of the circuit runs
    ctx = kivCtxNew();
    net = kivClientGetNet(ctx);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, kWidth, kHeight, 0);
  }
  ~Client() { kivCtxDelete(ctx); }
};

// The colour word of the frame's pixel (x, y), as an N_FILL carried it.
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

// --- The render thread's processing alone ------------------------------------

void BM_RenderDatagram(benchmark::State& state, Mode mode) {
  const std::vector<Bytes> datagrams = build(mode);
  if (datagrams.empty()) {
    state.SkipWithError("LZ encoder round trip failed");
    return;
  }
  Client client(mode);
  const sockaddr_storage server = loopback(7009);
  kivNetAllowPeer(client.net, reinterpret_cast<const sockaddr*>(&server));
  size_t next = 0;
  int64_t bytes = 0;
  const int packets0 = kivNetGetPacketCount(client.net);
  for (auto _ : state) {
    const Bytes& d = datagrams[next];
    zel::net_render_datagram(client.ctx, d.data(), int(d.size()), &server);
    bytes += int64_t(d.size());
    if (++next == datagrams.size()) next = 0;
  }
  // (A set's first datagram, sequence 1 after a higher one, counts twice.)
  if (int64_t(kivNetGetPacketCount(client.net) - packets0) < int64_t(state.iterations()) ||
      pixel(client.display, kWidth - 1, kHeight - 1) == 0)
    state.SkipWithError("datagrams were dropped, not drawn");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
}

// --- The oracle: a bare receive loop on a socket like the render socket ------

constexpr int kBatch = 32;

// Only receives, on the measured core; a sender on the other cores keeps up
// to kInFlight datagrams (RC4 and LZ, as the circuit's fastest form carries
// them) ahead of it.
void BM_BareReceive(benchmark::State& state) {
  constexpr int64_t kInFlight = 64;
  const std::vector<Bytes> datagrams = build({true, true});
  if (datagrams.empty()) {
    state.SkipWithError("LZ encoder round trip failed");
    return;
  }
  sockaddr_storage rxAddr{}, txAddr{};
  const int rx = bound_socket(&rxAddr), tx = bound_socket(&txAddr);
  int size = 524288;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  timeval tv{0, 200000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const Cores cores;
  if (cores.split) Cores::pin(pthread_self(), cores.measured);
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    if (cores.split) Cores::pin(pthread_self(), cores.others);
    int64_t sent = 0;
    size_t next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      if (sent - received.load(std::memory_order_relaxed) >= kInFlight) {
        std::this_thread::yield();  // on the other cores
        continue;
      }
      const Bytes& d = datagrams[next];
      sendto(tx, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&rxAddr), sizeof(sockaddr_in));
      ++sent;
      if (++next == datagrams.size()) next = 0;
    }
  });
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      sockaddr_storage from;
      socklen_t alen = sizeof from;
      const ssize_t r = recvfrom(rx, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &alen);
      if (r <= 0) {
        state.SkipWithError("a datagram never came");
        break;
      }
      received.fetch_add(1, std::memory_order_relaxed);
    }
  }
  stop = true;
  sender.join();
  Cores::pin(pthread_self(), cores.all);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel(cores.label());
  close(rx);
  close(tx);
}

// --- The whole circuit: socket, network queue thread, render thread ----------


void BM_RenderCircuit(benchmark::State& state, Mode mode) {
  constexpr int64_t kAhead = 32;  // datagrams the sender may be ahead once a batch is out
  std::vector<Bytes> datagrams = build(mode);
  if (datagrams.empty()) {
    state.SkipWithError("LZ encoder round trip failed");
    return;
  }
  const Cores cores;
  // The circuit's threads start on the other cores; the render thread is
  // then moved to the measured core.
  if (cores.split) Cores::pin(pthread_self(), cores.others);
  Client client(mode);
  sockaddr_storage srvAddr{}, clientAddr{};
  const int srv = bound_socket(&srvAddr);
  const int fd = bound_socket(&clientAddr);
  int size = 524288;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  kivNetAllowPeer(client.net, reinterpret_cast<const sockaddr*>(&srvAddr));
  const int packets0 = kivNetGetPacketCount(client.net), lost0 = kivNetGetLossCount(client.net);
  zel::session_start_render_circuit(client.ctx, fd);
  const pthread_t render = *client.net->renderThread->thread;
  if (cores.split) Cores::pin(render, cores.measured);
  // Each set starts over at sequence 1 (with its key id new to the client):
  // the sequence check counts such a datagram twice in the packet counter,
  // so each set's start adds one to the count expected. The progress mark of the last datagram drawn tells how
  // many were processed (the socket keeps the order of arrival; the sender
  // is never 1,024 ahead). The sender stays at most kAhead datagrams ahead
  // after each batch, looking at the mark (under the net lock) every 20
  // microseconds while it waits: the render thread does not wait for the
  // sender, and the net lock is taken rarely.
  const int64_t cycle = int64_t(datagrams.size());
  int64_t sent = 0;
  size_t next = 0;
  int64_t wraps = 0;  // sets started
  auto processed = [&] {
    const int64_t m = int64_t(pixel(client.display, kWidth - 1, kHeight - 1));
    return m == 0 ? 0 : sent - ((sent - m) % cycle + cycle) % cycle;
  };
  auto wait_until = [&](int64_t target) {
    const auto start = std::chrono::steady_clock::now();
    while (processed() < target) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return false;
      pause_us(20);
    }
    return true;
  };
  const double cpu0 = thread_cpu_seconds(render);
  const auto wall0 = std::chrono::steady_clock::now();
  bool ok = true;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) {
      Bytes& d = datagrams[next];
      if (next % kPerSet == 0) ++wraps;
      sendto(srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof(sockaddr_in));
      ++sent;
      if (++next == datagrams.size()) next = 0;
    }
    if (!wait_until(sent - kAhead)) {
      ok = false;
      break;
    }
  }
  if (ok && !wait_until(sent)) ok = false;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = thread_cpu_seconds(render) - cpu0;
  zel::session_stop_render(client.ctx);
  zel::session_stop_queue_thread(client.ctx);
  Cores::pin(pthread_self(), cores.all);
  // Read once the threads are gone: every datagram sent must have been
  // processed (a datagram lost on the way would make the rates too high).
  const int64_t done = kivNetGetPacketCount(client.net) - packets0;
  const int lost = kivNetGetLossCount(client.net) - lost0;
  if (!ok) state.SkipWithError("the render thread did not keep up within 5 s");
  else if (done != sent + wraps || lost != 0) state.SkipWithError("datagrams were lost or dropped");
  state.SetItemsProcessed(sent);
  state.counters["render_per_cpu_s"] = cpu > 0 ? double(sent) / cpu : 0;
  state.counters["render_busy"] = wall > 0 ? cpu / wall : 0;
  state.SetLabel(cores.label());
  close(srv);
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
