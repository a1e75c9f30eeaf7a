// The per-connection command cache: storing, eviction of the oldest entries
// when the ring is full, lookups, and references that name nothing cached.
#include "session/cmdcache.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "base/wire.h"
#include "session/loss.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A command as the parser leaves it: word 0 in host order, then len - 4
// bytes of a pattern of the sequence number.
Bytes command(uint32_t seq, size_t len, uint8_t op = 0xA2) {
  Bytes c(len);
  const uint32_t w0 = uint32_t(op) << 24 | (seq & 0xFFFFFF);
  std::memcpy(c.data(), &w0, 4);
  for (size_t i = 4; i < len; ++i) c[i] = uint8_t(seq * 31 + i);
  return c;
}

struct Conn {
  Conn() {
    c = static_cast<KivNetConn*>(std::calloc(1, sizeof(KivNetConn)));
    c->entitled = 1;  // a sender the session named
    kivLostInit(&c->loss);
  }
  ~Conn() { kivNetConnFree(c); }
  // The cached command of seq, or an empty vector.
  Bytes cached(uint32_t seq) {
    uint8_t* e = do_find_cmd(c, seq);
    if (!e) return {};
    uint32_t len;
    std::memcpy(&len, e + 12, 4);
    Bytes out(len);
    if (len) std::memcpy(out.data(), e + KIV_CACHE_ENTRY_HEADER, len);
    return out;
  }
  KivNetConn* c;
};

TEST(CommandCache, MadeOnFirstRequestAndAbsentBefore) {
  {
    // A sender the session did not name gets no cache at all.
    Conn stranger;
    stranger.c->entitled = 0;
    EXPECT_EQ(kivNetGetReplay(stranger.c), 0);
    EXPECT_EQ(stranger.c->cacheMem, nullptr);
  }
  Conn k;
  const Bytes cmd = command(5, 16);
  kivNetDoCacheCommand(k.c, cmd.data(), 16);
  EXPECT_EQ(do_find_cmd(k.c, 5), nullptr) << "no cache before it was asked for";
  kivNetDoReplayCommands(nullptr, k.c, 9, 5, 1, nullptr);
  EXPECT_EQ(k.c->loss.lastSeq, 0u) << "a replay without a cache does nothing";

  EXPECT_EQ(kivNetGetReplay(k.c), 524288);
  EXPECT_EQ(cmdcachesize, 512);
  uint8_t* mem = k.c->cacheMem;
  EXPECT_EQ(kivNetGetReplay(k.c), 524288);
  EXPECT_EQ(k.c->cacheMem, mem) << "made once";
  EXPECT_EQ(kivNetGetReplay(nullptr), 0);

  kivNetDoCacheCommand(k.c, cmd.data(), 16);
  EXPECT_EQ(k.cached(5), cmd);
  // The entry header: 20 bytes of five 32-bit words, whatever a pointer's size.
  uint8_t* e = do_find_cmd(k.c, 5);
  ASSERT_EQ(e, k.c->cacheMem);
  uint32_t w[5];
  std::memcpy(w, e, sizeof w);
  EXPECT_EQ(w[0], KIV_CACHE_NONE);
  EXPECT_EQ(w[2], 5u);
  EXPECT_EQ(w[3], 16u);
  EXPECT_EQ(w[4], 0u);
  EXPECT_EQ(std::memcmp(e + 20, cmd.data(), 16), 0);
}

TEST(CommandCache, BucketsBySequenceOver64) {
  Conn k;
  const struct {
    uint32_t seq;
    int bucket;
  } cases[] = {{0, 0}, {63, 0}, {64, 1}, {100, 1}, {8191, 127}, {8192, 0}, {0xFFFFFF, 127}};
  for (const auto& c : cases) EXPECT_EQ(cmd_hash(k.c, c.seq), c.bucket) << c.seq;
  ASSERT_GT(kivNetGetReplay(k.c), 0);
  for (const auto& c : cases) EXPECT_EQ(cmd_hash(k.c, c.seq), c.bucket) << c.seq;
}

TEST(CommandCache, MoreThanTheRingEvictsTheOldestFirst) {
  Conn k;
  ASSERT_GT(kivNetGetReplay(k.c), 0);
  // 4,096-byte commands: 127 entries of 4,116 bytes fit in 524,288.
  for (uint32_t s = 1; s <= 127; ++s) kivNetDoCacheCommand(k.c, command(s, 4096).data(), 4096);
  for (uint32_t s = 1; s <= 127; ++s) ASSERT_EQ(k.cached(s), command(s, 4096)) << s;
  kivNetDoCacheCommand(k.c, command(128, 4096).data(), 4096);
  EXPECT_TRUE(k.cached(1).empty()) << "the oldest made room";
  EXPECT_EQ(k.cached(2), command(2, 4096));
  EXPECT_EQ(k.cached(128), command(128, 4096));
  EXPECT_EQ(k.c->cacheNewest, 0u) << "wrapped to the ring's start";

  // A replay of an evicted number does nothing and reports nothing.
  kivNetDoReplayCommands(nullptr, k.c, 500, 1, 1, nullptr);
  EXPECT_EQ(k.c->loss.lastSeq, 0u);
}

// Commands of random lengths: whatever is found is intact, what is found is
// always the newest run of what was stored, and that run fills the ring
// except for at most one command's room on each side.
TEST(CommandCache, RandomLengthsKeepTheNewestRunIntact) {
  Conn k;
  ASSERT_GT(kivNetGetReplay(k.c), 0);
  std::mt19937 rng(7);
  std::map<uint32_t, Bytes> stored;
  for (uint32_t s = 1; s <= 3000; ++s) {
    const size_t len = 4 * (4 + rng() % 2045);  // 16 .. 8,192 bytes
    stored[s] = command(s, len);
    kivNetDoCacheCommand(k.c, stored[s].data(), int(len));
    if (s % 97 != 0 && s != 3000) continue;
    uint32_t oldest = s;
    uint64_t bytes = 0;
    while (oldest > 1 && !k.cached(oldest - 1).empty()) --oldest;
    for (uint32_t t = oldest; t <= s; ++t) {
      ASSERT_EQ(k.cached(t), stored[t]) << "stored " << s << ", looked up " << t;
      bytes += KIV_CACHE_ENTRY_HEADER + stored[t].size();
    }
    for (uint32_t t = 1; t < oldest; ++t) ASSERT_TRUE(k.cached(t).empty()) << t;
    EXPECT_LE(bytes, uint64_t(KIV_CACHE_RING));
    if (s > 200) {
      EXPECT_GT(bytes, uint64_t(KIV_CACHE_RING - 2 * (8192 + KIV_CACHE_ENTRY_HEADER)));
    }
  }
}

TEST(CommandCache, RefusedCommandsAndUnknownReferences) {
  Conn k;
  ASSERT_GT(kivNetGetReplay(k.c), 0);
  const Bytes big(KIV_CACHE_RING + 4, 0xA1);
  const uint32_t kSeq = 0x800000;
  const Bytes small = command(kSeq, 8);
  const struct {
    const char* name;
    const uint8_t* cmd;
    int len;
  } refused[] = {
      {"no command", nullptr, 16},
      {"zero length", small.data(), 0},
      {"negative length", small.data(), -4},
      {"shorter than its first word", small.data(), 3},
      {"larger than the ring", big.data(), int(big.size())},
      {"the ring's size, with no room for its entry", big.data(), KIV_CACHE_RING},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    kivNetDoCacheCommand(k.c, r.cmd, r.len);
    EXPECT_EQ(k.c->cacheNewest, KIV_CACHE_NONE);
  }
  kivNetDoCacheCommand(nullptr, small.data(), 8);

  kivNetDoCacheCommand(k.c, small.data(), 8);
  for (uint32_t q : {0u, 2u, 4u, 0xFFFFFFu, 0x1800000u, 0xFFFFFFFFu}) EXPECT_EQ(do_find_cmd(k.c, q), nullptr) << q;
  EXPECT_EQ(do_find_cmd(nullptr, kSeq), nullptr);
  EXPECT_EQ(k.c->cacheLastFound, KIV_CACHE_NONE) << "a miss is remembered as none";

  // Replays of every count from numbers that were never cached, across the
  // 24-bit wrap, touch nothing.
  for (int count : {0, 1, 255})
    for (uint32_t first : {0u, 4u, 0xFFFF00u, 0xFFFFFFu}) {
      const uint8_t position[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      kivNetDoReplayCommands(nullptr, k.c, 0xFFFFFF, first, count, position);
    }
  EXPECT_EQ(k.cached(kSeq), small);
  EXPECT_EQ(k.c->loss.lastSeq, 0u);

  // Offsets that lead outside the ring (a damaged record) are never followed.
  k.c->cacheLastFound = KIV_CACHE_RING - 4;
  EXPECT_EQ(do_find_cmd(k.c, 7), nullptr);
  k.c->cacheLastFound = 0;
  uint32_t hugeLen = 0x7FFFFFFF;
  std::memcpy(k.c->cacheMem + 12, &hugeLen, 4);  // the only entry claims more than the ring
  EXPECT_EQ(do_find_cmd(k.c, kSeq), nullptr);
  kivNetDoCacheCommand(k.c, small.data(), 8);  // starts the ring afresh
  EXPECT_EQ(k.cached(kSeq), small);
}

TEST(CommandCache, ConsecutiveLookupsFollowTheRing) {
  Conn k;
  ASSERT_GT(kivNetGetReplay(k.c), 0);
  for (uint32_t s = 60; s < 70; ++s) kivNetDoCacheCommand(k.c, command(s, 16).data(), 16);
  uint8_t* a = do_find_cmd(k.c, 63);
  ASSERT_NE(a, nullptr);
  // 64 lives in another bucket; the successor of the last found entry is it.
  uint8_t* b = do_find_cmd(k.c, 64);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a + 36);
  EXPECT_EQ(k.c->cacheLastFound, uint32_t(b - k.c->cacheMem));
}

}  // namespace
