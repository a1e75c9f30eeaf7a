// kivNetWrite from several threads at once: every datagram gets its own
// sequence number and its own stretch of the keystream.
#include "session/packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/wire.h"
#include "base/intr.h"
#include "crypto/arc4.h"
#include "net_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class PacketThreads : public zeltest::NetFixture {};

// Four threads each send 150 datagrams on one connection; the main thread deciphers each at the
// position it carries, and sets expose any repeated number, position or id.
TEST_F(PacketThreads, NoTwoDatagramsShareANumberOrKeystream) {
  int big = 4 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  uint8_t master[48] = {7}, sub[36];
  gensubkey(sub, master, 36, "session keys", 77);
  // Bytes 4 to 19 of sub key both this state and down below, so the two produce the same
  // keystream.
  arc4_prepare_key(sub + 4, 16, &conn->up);
  conn->keyId = 77;
  conn->cryptFlags = 7;

  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        uint8_t p[32];
        for (int k = 0; k < 32; ++k) p[k] = uint8_t(t * 16 + k);
        // Thread 2's datagram 5 starts with 0x00020005; bytes 4 to 31 keep the thread's pattern.
        zel::store_be32(p, uint32_t(t << 16 | i));
        kivNetWrite(net, conn, p, 32);
      }
    });
  }
  std::vector<Bytes> got;
  // An empty receive ends the loop, so a lost datagram fails the count below instead of hanging.
  while (got.size() < size_t(kThreads * kEach)) {
    Bytes d = receive(2000);
    if (d.empty()) break;
    got.push_back(std::move(d));
  }
  // Joined before the first ASSERT, since returning with a joinable thread would terminate the
  // program.
  for (auto& th : threads) th.join();
  ASSERT_EQ(got.size(), size_t(kThreads * kEach));

  Arc4State down;
  arc4_prepare_key(sub + 4, 16, &down);
  std::set<uint16_t> seqs;
  std::set<uint32_t> positions, ids;
  for (auto& d : got) {
    ASSERT_EQ(d.size(), 16u + 8 + 32);
    seqs.insert(zel::load_be16(d.data()));
    const uint32_t pos = zel::load_be32(d.data() + 16);
    positions.insert(pos);
    arc4dec(d.data() + 16, 32, &down, int32_t(pos));
    const uint32_t id = zel::load_be32(d.data() + 24);
    ids.insert(id);
    const int t = int(id >> 16);
    ASSERT_LT(t, kThreads);
    for (int k = 4; k < 32; ++k) ASSERT_EQ(d[24 + size_t(k)], uint8_t(t * 16 + k));
  }
  EXPECT_EQ(seqs.size(), got.size());
  EXPECT_EQ(positions.size(), got.size());
  EXPECT_EQ(ids.size(), got.size());
  // 600 payloads of 32 bytes laid end to end from 0 put the last at 19168; distinct positions
  // alone could still overlap.
  EXPECT_EQ(*positions.rbegin(), uint32_t(32 * (got.size() - 1)));
}

}  // namespace

namespace {

TEST(NetLock, IsTheKernelStyleNetLock) {
  std::atomic<int> stage{0};
  kivNetLock();
  std::thread other([&] {
    net_lock();
    stage = 1;
    net_unlock();
  });
  // Time for the other thread to set stage if the two locks were separate.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stage.load(), 0);  // held through kivNetLock
  kivNetUnlock();
  other.join();
  EXPECT_EQ(stage.load(), 1);
}

}  // namespace
