// How often a random forged payload gets through the render thread's
// processing of one received datagram, by payload length (4 to 64 bytes
// after the header and the crypto extension), on an enciphered circuit whose
// server has proven itself. Three kinds of forger:
//
//   new_sender   another port of the server's address, each datagram a new
//                sender (sequence 1, a new key id, keystream position 0):
//                accepted when a record is made for it or anything is sent
//                back to its port.
//   key_behind   the server's own address and port under its key id, at a
//                keystream position its stream has passed (the last KiB),
//                with a random sequence number: taken when the packet
//                counter moves (the datagram passed the sequence check and
//                its commands were walked).
//   key_ahead    the same at a position the stream has not reached (the
//                next KiB).
//
// Each row reports pass_rate (passes / trials) and passes; the time per
// iteration is what one forged datagram costs the render thread's
// processing. Trials per row: ZEL_PASSRATE_TRIALS (default 2,000,000, so
// that rates of 10^-5 show); rows can be picked with --benchmark_filter
// (e.g. 'new_sender/12$'). The whole table takes about half an hour on one
// core; there is no oracle beside it: a rate is a count, and the counts are
// the table.
//
// The datagrams go through zel::net_render_datagram (the render thread's
// pass, on the benchmark's thread, with the render socket of a real
// loopback pair so that whatever the client sends can be read back).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "crypto/arc4.h"
#include "display/display.h"
#include "display/input.h"
#include "session/keyexchange.h"
#include "session/net.h"
#include "session/netthread.h"
#include "udp_loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zelbench::bound_socket;

constexpr uint32_t kKeyId = 0x51;
constexpr int kPorts = 512;

enum Kind { NewSender, KeyBehind, KeyAhead };
const char* const kKindNames[] = {"new_sender", "key_behind", "key_ahead"};

void init_once() {
  static bool once = [] {
    kivThreadInit();
    kivTimeoutInit();
    // No sound server: audio cannot start, quickly.
    setenv("PULSE_SERVER", "unix:/nonexistent/zel-no-server", 1);
    for (int i = 0; i < 48; ++i) masterKey[i] = uint8_t(i * 29 + 11);
    keyset = 1;
    cryptEnable = 3;
    return true;
  }();
  (void)once;
}

using zelbench::render_header;

void put_be32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  zel::store_be32(b.data() + b.size() - 4, v);
}

// The server: numbered one-pixel N_FILLs closed by N_FLUSH, enciphered.
struct Server {
  Arc4State down{};
  uint16_t seq = 0;
  uint32_t cmd = 0;
  Server() {
    unsigned char sub[36];
    gensubkey(sub, masterKey, 36, "session keys", kKeyId);
    arc4_prepare_key(sub + 20, 16, &down);
  }
  Bytes next(int fills) {
    Bytes clear;
    for (int k = 0; k < fills; ++k) {
      put_be32(clear, 0xA2u << 24 | ++cmd);
      put_be32(clear, uint32_t(k % 32) << 16);  // x, y 0
      put_be32(clear, 1u << 16 | 1);            // 1 x 1
      put_be32(clear, 0x00FF00);
    }
    put_be32(clear, 0xAFu << 24 | cmd);
    put_be32(clear, 1);
    clear.resize(clear.size() + 16, 0);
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

struct Client {
  KivCtx* ctx;
  KivNet* net;
  sockaddr_storage srvAddr{};
  int srv;
  std::vector<int> ports;
  std::vector<sockaddr_storage> portAddrs;
  Client() {
    init_once();
    ctx = kivCtxNew();
    net = kivClientGetNet(ctx);
    kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), 64, 32, 0);
    sockaddr_storage clientAddr{};
    srv = bound_socket(&srvAddr);
    kivNetSetFd(net, bound_socket(&clientAddr));
    kivNetAllowPeer(net, reinterpret_cast<const sockaddr*>(&srvAddr));
    for (int i = 0; i < kPorts; ++i) {
      sockaddr_storage a{};
      const int fd = bound_socket(&a);
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      ports.push_back(fd);
      portAddrs.push_back(a);
    }
  }
  ~Client() {
    kivNetStopThread(ctx);  // frees the records (no thread runs)
    kivCtxDelete(ctx);
    close(srv);
    for (int fd : ports) close(fd);
  }
  void take(const Bytes& d, const sockaddr_storage& from) {
    zel::net_render_datagram(ctx, d.data(), int(d.size()), &from);
  }
  int records() {
    zel::KivLock lock(net->listLock);
    return net->connCount;
  }
  // Whatever reached fd.
  static bool heard(int fd) {
    uint8_t buf[4096];
    bool any = false;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) any = true;
    return any;
  }
  // Lets go of every record (the parts that keep one are reset first, as
  // when the circuit stops).
  void forget_all() { kivNetStopThread(ctx); }
};

// The server proves itself: datagrams of numbered commands, about 2 KiB of
// keystream each.
void prove(Client& client, Server& server, int datagrams) {
  for (int i = 0; i < datagrams; ++i) client.take(server.next(15), client.srvAddr);
}

void BM_PassRate(benchmark::State& state, Kind kind, int length) {
  Client client;
  auto server = std::make_unique<Server>();
  prove(client, *server, 64);
  const uint32_t at = uint32_t(server->down.position);
  std::mt19937_64 rng(uint64_t(kind) * 1000 + uint64_t(length));
  int64_t passes = 0;
  size_t port = 0;
  for (auto _ : state) {
    Bytes d;
    if (kind == NewSender) {
      d = render_header(1, 0x0950);
      put_be32(d, 0);
      put_be32(d, uint32_t(rng()) | 1);
    } else {
      d = render_header(uint16_t(rng()), 0x0950);
      put_be32(d, kind == KeyBehind ? at - 1 - uint32_t(rng() % 1024) : at + uint32_t(rng() % 1024));
      put_be32(d, kKeyId);
    }
    for (int k = 0; k < length; ++k) d.push_back(uint8_t(rng()));
    if (kind == NewSender) {
      port = (port + 1) % kPorts;
      const int before = client.records();
      client.take(d, client.portAddrs[port]);
      const bool accepted = Client::heard(client.ports[port]) || client.records() > before;
      if (accepted) {
        ++passes;
        // Every sender is new again, beside a server that proved itself
        // afresh.
        state.PauseTiming();
        client.forget_all();
        Client::heard(client.ports[port]);
        server = std::make_unique<Server>();
        prove(client, *server, 8);
        state.ResumeTiming();
      }
    } else {
      const int packets = kivNetGetPacketCount(client.net);
      client.take(d, client.srvAddr);
      if (kivNetGetPacketCount(client.net) != packets) ++passes;
    }
  }
  state.counters["passes"] = double(passes);
  state.counters["pass_rate"] = double(passes) / double(std::max<int64_t>(1, state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* env = std::getenv("ZEL_PASSRATE_TRIALS");
  const int64_t trials = env && *env ? std::strtoll(env, nullptr, 10) : 2000000;
  for (Kind kind : {NewSender, KeyBehind, KeyAhead})
    for (int length = 4; length <= 64; ++length)
      benchmark::RegisterBenchmark((std::string("BM_PassRate/") + kKindNames[kind] + "/" + std::to_string(length)).c_str(),
                                   [kind, length](benchmark::State& s) { BM_PassRate(s, kind, length); })
          ->Iterations(trials)
          ->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
