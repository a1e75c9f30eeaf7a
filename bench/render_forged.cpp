// Forged keystream positions against the render thread. A forger on the
// server's address names positions 0 and 2^24 - 1 in turn in 24-byte
// datagrams under the server's key id (the render thread's measures use 8
// payload bytes, so that a forged datagram reaches the seek rather than
// being dropped as empty). Three measures in one run:
//
//   BM_UnboundedSeek      what each such datagram costs when the state is
//                         seeked wherever a datagram says (16 Mi generator
//                         steps a datagram): the cost without protection.
//   BM_ForgedDatagram     the same datagrams through the render thread's
//                         processing (positions behind the stream refused
//                         at once, the seek budget of the sender): the
//                         cost with it, per datagram, once the budget is
//                         spent (the steady state of a flood).
//   BM_ForgedNewSenders   random forged datagrams from 2,000 other ports
//                         (random key ids, positions and payloads): the
//                         cost of each, and the memory held, once the
//                         candidates' budgets are spent.
//   BM_DrawLatency        the whole circuit (socket, queue thread, render
//                         thread): the server's drawing latency, from its
//                         send to the pixel showing, while 100 forged
//                         datagrams a second arrive (a forger thread), and
//                         without them; counters mean_ms, max_ms, and
//                         render_busy (the render thread's CPU seconds per
//                         second: on a loaded machine the latency mostly
//                         shows the scheduler, render_busy the work).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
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
#include "session/net.h"
#include "session/netthread.h"
#include "session/sessionhooks.h"
#include "udp_loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kKeyId = 0x00C0FFEE;
constexpr uint32_t kFar = (1u << 24) - 1;

void init_once() {
  static bool once = [] {
    kivThreadInit();
    kivTimeoutInit();
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 17 + 3);
    keyset = 1;
    cryptEnable = 3;
    return true;
  }();
  (void)once;
}

using zelbench::render_header;

// One-pixel N_FILL.
Bytes fill(uint32_t cmdSeq, int x, int y, uint32_t colour) {
  Bytes c(16);
  zel::store_be32(c.data(), 0xA2u << 24 | (cmdSeq & 0xFFFFFF));
  zel::store_be16(c.data() + 4, uint16_t(x));
  zel::store_be16(c.data() + 6, uint16_t(y));
  zel::store_be16(c.data() + 8, 1);
  zel::store_be16(c.data() + 10, 1);
  zel::store_be32(c.data() + 12, colour);
  return c;
}

// The server's enciphered stream.
struct Server {
  Arc4State down;
  uint16_t seq = 0;
  uint32_t cmd = 0;
  Server() {
    init_once();
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", kKeyId);
    arc4_prepare_key(sub + 20, 16, &down);
  }
  // One drawing closed by the N_FLUSH of its batch (whose number and epoch
  // prove the datagram the server's).
  Bytes next(int x, int y, uint32_t colour) {
    Bytes clear = fill(++cmd, x, y, colour);
    Bytes flush(24);
    zel::store_be32(flush.data(), 0xAFu << 24 | (cmd & 0xFFFFFF));
    zel::store_be32(flush.data() + 4, 1);
    clear.insert(clear.end(), flush.begin(), flush.end());
    Bytes d = render_header(++seq, 0x0950);
    Bytes p(8);
    p.insert(p.end(), clear.begin(), clear.end());
    const int32_t position = arc4enc(p.data(), int(clear.size()), &down);
    zel::store_be32(p.data(), uint32_t(position));
    zel::store_be32(p.data() + 4, kKeyId);
    d.insert(d.end(), p.begin(), p.end());
    return d;
  }
};

// A forged datagram: header, extension {position, the server's key id}, 8
// bytes the forger cannot encipher.
Bytes forged(uint16_t seq, uint32_t position) {
  Bytes d = render_header(seq, 0x0950);
  d.resize(24 + 8, 0xA2);
  zel::store_be32(d.data() + 16, position);
  zel::store_be32(d.data() + 20, kKeyId);
  return d;
}

using zelbench::bound_socket;
using zelbench::loopback;

struct Client {
  KivCtx* ctx;
  KivNet* net;
  KivDisplay* display;
  Client() {
    init_once();
    ctx = kivCtxNew();
    net = kivClientGetNet(ctx);
    display = kivClientGetDisplay(ctx);
    kivDisplaySetFrameBuffer(display, 64, 16, 0);
  }
  ~Client() { kivCtxDelete(ctx); }
  uint32_t pixel(int x, int y) {
    kivNetLock();
    uint32_t v = 0;
    if (KivPixbuf* fb = kivDisplayGetFrameBuffer(display)) {
      const uint32_t p = kivPixbufGetPixels(fb)[y * kivPixbufGetWidth(fb) + x];
      v = (p & 0x0000FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16;
      kivDisplayPixbufRelease(display, fb);
    }
    kivNetUnlock();
    return v;
  }
};

// The server's first datagram, through the render thread's pass from from:
// the server is proven and its record made.
bool proven(Client& client, Server& server, const sockaddr_storage& from) {
  kivNetAllowPeer(client.net, reinterpret_cast<const sockaddr*>(&from));
  const Bytes first = server.next(0, 0, 0x00FF00);
  zel::net_render_datagram(client.ctx, first.data(), int(first.size()), &from);
  return client.pixel(0, 0) == 0x00FF00;
}

void BM_UnboundedSeek(benchmark::State& state) {
  Server server;
  Arc4State s = server.down;
  Bytes d = forged(1, 0);
  int64_t n = 0;
  for (auto _ : state) {
    Bytes copy = d;
    // A 24-byte datagram: no payload, so the state stays at the position
    // named and the next seek runs the whole way back.
    arc4dec(copy.data() + 16, 0, &s, int32_t(n++ % 2 ? kFar : 0));
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ForgedDatagram(benchmark::State& state) {
  Client client;
  Server server;
  const sockaddr_storage from = loopback(7011);
  if (!proven(client, server, from)) {
    state.SkipWithError("the server's datagram was not drawn");
    return;
  }
  const uint64_t steps0 = client.net->seekSteps;
  int64_t n = 0;
  for (auto _ : state) {
    const Bytes d = forged(2, n++ % 2 ? kFar : 0);
    zel::net_render_datagram(client.ctx, d.data(), int(d.size()), &from);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["steps_per_datagram"] =
      double(client.net->seekSteps - steps0) / double(std::max<int64_t>(1, state.iterations()));
}

// Random forged datagrams (12 to 64 payload bytes, random key ids and
// positions below 64 KiB, valid flags) from 2,000 ports of the server's
// address, with the server's record proven: the cost of each to the render
// thread once the candidates' budgets are spent, and the memory the
// candidates hold (rss_kb_growth, the process's resident size after less
// before).
long rss_kb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ForgedNewSenders(benchmark::State& state) {
  Client client;
  Server server;
  const sockaddr_storage from = loopback(7011);
  if (!proven(client, server, from)) {
    state.SkipWithError("the server's datagram was not drawn");
    return;
  }
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return rng;
  };
  std::vector<sockaddr_storage> ports;
  for (int i = 0; i < 2000; ++i) ports.push_back(loopback(uint16_t(20000 + i)));
  const long rss0 = rss_kb();
  int64_t n = 0;
  for (auto _ : state) {
    const int len = 12 + int(next() % 53);
    Bytes d = render_header(uint16_t(next()), uint16_t(0x0950 | (next() % 4 == 0 ? 0x80 : 0)));
    d.resize(24 + size_t(len));
    zel::store_be32(d.data() + 16, uint32_t(next() % 65536));
    zel::store_be32(d.data() + 20, uint32_t(next() | 1));
    for (int k = 24; k < int(d.size()); ++k) d[size_t(k)] = uint8_t(next());
    zel::net_render_datagram(client.ctx, d.data(), int(d.size()), &ports[size_t(n++ % 2000)]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rss_kb_growth"] = double(rss_kb() - rss0);
  state.counters["records"] = double(client.net->connCount);
}

double thread_cpu_seconds(pthread_t t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The server sends one datagram per iteration and waits for its pixel;
// the iteration's time is that latency. With forging, a forger thread sends
// 100 datagrams a second from the server's port and from another port
// (argument 1), or from a stranger's address that gets no record at all
// (argument 2: the cost of receiving them, the baseline for 1).
void BM_DrawLatency(benchmark::State& state) {
  const bool forging = state.range(0) != 0;
  const bool stranger = state.range(0) == 2;
  Client client;
  Server server;
  sockaddr_storage srvAddr{}, otherAddr{}, clientAddr{};
  const int srv = bound_socket(&srvAddr);
  const int other = bound_socket(&otherAddr, stranger ? INADDR_LOOPBACK + 1 : INADDR_LOOPBACK);
  const int fd = bound_socket(&clientAddr);
  kivNetAllowPeer(client.net, reinterpret_cast<const sockaddr*>(&srvAddr));
  zel::session_start_render_circuit(client.ctx, fd);
  auto send = [&](int from, const Bytes& d) {
    sendto(from, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&clientAddr), sizeof(sockaddr_in));
  };
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sentForged{0};
  std::thread forger;
  if (forging) {
    forger = std::thread([&] {
      auto at = Clock::now();
      for (int64_t i = 0; !stop; ++i) {
        send(stranger || i % 4 >= 2 ? other : srv, forged(uint16_t(60000 + i), i % 2 ? kFar : 0));
        sentForged++;
        at += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(at);
      }
    });
  }
  const pthread_t render = *client.net->renderThread->thread;
  const double cpu0 = thread_cpu_seconds(render);
  const auto wall0 = Clock::now();
  double maxMs = 0, sumMs = 0;
  int64_t drawn = 0;
  bool ok = true;
  for (auto _ : state) {
    const uint32_t colour = 0x00010000u | uint32_t(server.seq + 1);
    const Bytes d = server.next(1, 1, colour);
    const auto t0 = Clock::now();
    send(srv, d);
    while (client.pixel(1, 1) != colour) {
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        ok = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    if (!ok) break;
    maxMs = std::max(maxMs, s * 1e3);
    sumMs += s * 1e3;
    ++drawn;
    std::this_thread::sleep_for(std::chrono::milliseconds(7));  // the server's pace
  }
  const double cpu = thread_cpu_seconds(render) - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  stop = true;
  if (forger.joinable()) forger.join();
  zel::session_stop_render(client.ctx);
  zel::session_stop_queue_thread(client.ctx);
  if (!ok) state.SkipWithError("a datagram of the server was not drawn within 10 s");
  state.counters["mean_ms"] = drawn ? sumMs / double(drawn) : 0;
  state.counters["max_ms"] = maxMs;
  state.counters["forged"] = double(sentForged.load());
  state.counters["forged_dropped"] = double(client.net->cipherDrops);
  state.counters["seek_steps"] = double(client.net->seekSteps);
  // The render thread's own CPU time per second of the run: what the
  // forged datagrams cost it, whatever else the machine runs.
  state.counters["render_busy"] = wall > 0 ? cpu / wall : 0;
  close(srv);
  close(other);
}

}  // namespace

BENCHMARK(BM_UnboundedSeek)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ForgedDatagram)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ForgedNewSenders)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrawLatency)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK_MAIN();
