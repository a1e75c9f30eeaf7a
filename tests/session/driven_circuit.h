// A client context's render circuit on a driven clock: the test hands each
// datagram to the render thread's code and makes its passes itself, on a
// clock it moves, so no wall-clock time decides anything. What the render
// thread hands the parser is recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "base/log.h"
#include "render_fixture.h"

namespace zeltest {

// The circuit's clock, as the test moves it.
inline uint32_t g_tick = 0;
inline uint32_t driven_tick() { return g_tick; }

// The loopback address with port.
inline sockaddr_storage address(uint16_t port) {
  sockaddr_storage a = loopback_any();
  sockaddr_in in;
  std::memcpy(&in, &a, sizeof in);
  in.sin_port = htons(port);
  std::memcpy(&a, &in, sizeof in);
  return a;
}

class DrivenCircuit : public ::testing::Test {
 protected:
  // logVariable names the environment variable that, set to a file, logs
  // the circuit's decisions there; the session's master key is bytes
  // i * keyFactor + salt; the server sends from serverPort.
  DrivenCircuit(const char* logVariable, uint16_t serverPort, uint8_t keyFactor, uint8_t salt)
      : server(address(serverPort)), logVariable_(logVariable), keyFactor_(keyFactor), salt_(salt) {}

  void SetUp() override {
    static bool once = (kivThreadInit(), true);
    (void)once;
    static std::string logging;
    if (const char* log = std::getenv(logVariable_); log && logging != log) {
      kivLoggingInit(0xFF, log);
      kivLoggingSetDomains(KIV_LOG_ALL);
      logging = log;
    }
    taken.clear();
    g_tick = 5000;
    lastPass = g_tick;
    zel::net_set_tick_source(driven_tick);
    zel::render_set_take_observer(on_take, this);
    ctx = kivCtxNew();
    ASSERT_NE(ctx, nullptr);
    kivAudioEnable(kivClientGetAudio(ctx), 0);
    kivDisplaySetFrameBuffer(kivClientGetDisplay(ctx), 32, 16, 0);
    net = kivClientGetNet(ctx);
    setMaster(salt_);
    zel::session_set_crypt_enable(3);
    ASSERT_EQ(kivNetAllowPeer(net, reinterpret_cast<const sockaddr*>(&server)), 0);
  }
  void TearDown() override {
    kivNetStopThread(ctx);
    kivCtxDelete(ctx);
    zel::render_set_take_observer(nullptr, nullptr);
    zel::net_set_tick_source(nullptr);
    keyset = 0;
    cryptEnable = 0;
  }
  // The session's master key (a renewal, keyInf, while the circuit runs).
  void setMaster(uint8_t salt) {
    uint8_t m[48];
    for (int i = 0; i < 48; ++i) m[i] = uint8_t(i * keyFactor_ + salt);
    zel::session_set_master_key(m);
  }
  // The clock moves to tick, the render thread passing after every 100 ms
  // without a datagram, as it does.
  void until(uint32_t tick) {
    while (int32_t(tick - lastPass) > 10) {
      lastPass += 10;
      g_tick = lastPass;
      zel::net_render_idle(ctx);
    }
    g_tick = tick;
  }
  void later(uint32_t ticks) { until(g_tick + ticks); }
  // A pass with a datagram, now.
  void send(const Bytes& d, const sockaddr_storage& from) {
    zel::net_render_datagram(ctx, d.data(), int(d.size()), &from);
    lastPass = g_tick;
  }
  void send(const Bytes& d) { send(d, server); }
  // A pass without a datagram for it, now (the walks go on).
  void wake() {
    zel::net_render_wake(ctx);
    lastPass = g_tick;
  }
  bool took(uint32_t number, uint8_t op = 0xA2) const {
    for (const auto& t : taken)
      if (t.first == op && t.second == number) return true;
    return false;
  }
  // The connection record of the sender at port (the server's).
  KivNetConn* record(uint16_t port) {
    zel::KivLock lock(net->listLock);
    for (KivNetConn* c = net->conns; c; c = c->next)
      if (port_of(c->peer) == port) return c;
    return nullptr;
  }
  KivNetConn* record() { return record(port_of(server)); }

  KivCtx* ctx = nullptr;
  KivNet* net = nullptr;
  const sockaddr_storage server;
  uint32_t lastPass = 0;
  // What the render thread handed the parser (opcode and command number).
  std::vector<std::pair<uint8_t, uint32_t>> taken;

 private:
  static void on_take(const KivNetConn*, const uint8_t* cmd, int length, void* self) {
    if (length >= 4) static_cast<DrivenCircuit*>(self)->taken.push_back({cmd[0], zel::load_be32(cmd) & 0xFFFFFF});
  }

  const char* logVariable_;
  uint8_t keyFactor_;
  uint8_t salt_;
};

}  // namespace zeltest
