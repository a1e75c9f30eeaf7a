#include "session/cmdcache.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/intr.h"
#include "base/log.h"
#include "base/wire.h"
#include "display/render.h"
#include "session/loss.h"

int cmdcachesize = 0;

namespace {

constexpr uint32_t kNone = KIV_CACHE_NONE;
constexpr uint32_t kRing = KIV_CACHE_RING;
constexpr uint32_t kHeader = KIV_CACHE_ENTRY_HEADER;
constexpr uint8_t kReplayOp = 0xD3;
// No chain in the ring can be longer than the number of entries it holds.
constexpr uint32_t kMaxWalk = kRing / kHeader + 1;

// Entry header words.
enum : uint32_t { kNext = 0, kBucketNext = 4, kSeq = 8, kLength = 12, kBucket = 16 };

uint32_t rd(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void wr(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

uint32_t padded(uint32_t len) { return (len + 3u) & ~3u; }

class Cache {
 public:
  explicit Cache(KivNetConn* c) : c_(c) {}
  bool exists() const { return c_->cacheMem != nullptr; }

  uint8_t* at(uint32_t e) const { return c_->cacheMem + e; }
  uint32_t field(uint32_t e, uint32_t f) const { return rd(at(e) + f); }
  void set(uint32_t e, uint32_t f, uint32_t v) { wr(at(e) + f, v); }
  // An offset that names an entry lying wholly inside the ring.
  bool valid(uint32_t e) const {
    if (e == kNone || e > kRing - kHeader) return false;
    return uint64_t(e) + kHeader + padded(field(e, kLength)) <= kRing;
  }
  uint32_t size(uint32_t e) const { return kHeader + padded(field(e, kLength)); }

  uint8_t* bucket(uint32_t b) const { return c_->cacheMem + kRing + 8 * (b & (KIV_CACHE_BUCKETS - 1)); }
  uint32_t head(uint32_t b) const { return rd(bucket(b)); }
  uint32_t tail(uint32_t b) const { return rd(bucket(b) + 4); }
  void set_head(uint32_t b, uint32_t e) { wr(bucket(b), e); }
  void set_tail(uint32_t b, uint32_t e) { wr(bucket(b) + 4, e); }

  void evict_oldest() {
    const uint32_t e = c_->cacheOldest;
    const uint32_t b = field(e, kBucket);
    uint32_t prev = kNone, cur = head(b);
    for (uint32_t n = 0; cur != kNone && cur != e && valid(cur) && n < kMaxWalk; ++n) {
      prev = cur;
      cur = field(cur, kBucketNext);
    }
    if (cur == e) {
      const uint32_t after = field(e, kBucketNext);
      if (prev == kNone)
        set_head(b, after);
      else
        set(prev, kBucketNext, after);
      if (tail(b) == e) set_tail(b, prev);
    }
    if (c_->cacheLastFound == e) c_->cacheLastFound = kNone;
    c_->cacheOldest = field(e, kNext);
  }

  void store(const uint8_t* command, uint32_t len) {
    const uint64_t need = uint64_t(kHeader) + padded(len);
    if (need > kRing) return;
    uint32_t wpos = 0;
    uint64_t room_end = kRing;
    const bool empty = c_->cacheNewest == kNone || !valid(c_->cacheNewest) || !valid(c_->cacheOldest);
    if (empty) {
      clear();
    } else {
      wpos = c_->cacheNewest + size(c_->cacheNewest);
      const uint32_t oldest = c_->cacheOldest;
      if (oldest >= wpos) {
        room_end = oldest;  // the ring has wrapped: the room runs up to the oldest entry
      } else if (oldest != 0 && kRing - wpos < need) {
        wpos = 0;  // the ring's start is free up to the oldest entry
        room_end = oldest;
      }
      while (room_end - wpos < need) {
        if (c_->cacheOldest == c_->cacheNewest) return;  // larger than the ring less the newest
        evict_oldest();
        const uint32_t o = c_->cacheOldest;
        if (!valid(o)) {  // never happens with entries this file wrote; start afresh
          clear();
          wpos = 0;
          room_end = kRing;
          break;
        }
        if (o >= wpos) {
          room_end = o;
        } else if (o == 0) {
          room_end = kRing;
        } else {
          wpos = 0;
          room_end = o;
        }
      }
    }

    const uint32_t seq = rd(command) & 0xFFFFFFu;
    const uint32_t b = uint32_t(cmd_hash(c_, seq));
    set(wpos, kNext, kNone);
    set(wpos, kBucketNext, kNone);
    set(wpos, kSeq, seq);
    set(wpos, kLength, len);
    set(wpos, kBucket, b);
    std::memcpy(at(wpos) + kHeader, command, len);
    if (c_->cacheNewest == kNone) {
      c_->cacheOldest = wpos;
    } else {
      set(c_->cacheNewest, kNext, wpos);
    }
    c_->cacheNewest = wpos;
    if (tail(b) == kNone) {
      set_head(b, wpos);
    } else {
      set(tail(b), kBucketNext, wpos);
    }
    set_tail(b, wpos);
  }

  uint32_t find(uint32_t q) {
    uint32_t found = kNone;
    const uint32_t last = c_->cacheLastFound;
    if (valid(last)) {
      const uint32_t next = field(last, kNext);
      if (valid(next) && field(next, kSeq) == q) found = next;
    }
    if (found == kNone) {
      uint32_t cur = head(uint32_t(cmd_hash(c_, q)));
      for (uint32_t n = 0; valid(cur) && n < kMaxWalk; ++n) {
        if (field(cur, kSeq) == q) {
          found = cur;
          break;
        }
        cur = field(cur, kBucketNext);
      }
    }
    c_->cacheLastFound = found;
    return found;
  }

  // Empties the ring and the buckets.
  void clear() {
    std::memset(c_->cacheMem + kRing, 0xFF, KIV_CACHE_BUCKETS * 8);
    c_->cacheOldest = c_->cacheNewest = c_->cacheLastFound = kNone;
  }

 private:
  KivNetConn* c_;
};

}  // namespace

extern "C" {

int kivNetGetReplay(KivNetConn* conn) {
  if (!conn) return 0;
  if (conn->cacheMem) return conn->cacheSize;
  // The cache is large: only a sender the session named gets one.
  if (!zel::net_conn_entitled(conn) && !zel::net_conn_trusted(conn)) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "command cache: refused to a connection the session did not name");
    return 0;
  }
  auto* mem = static_cast<uint8_t*>(kmalloc(KIV_CACHE_BLOCK, 0));
  if (!mem) {
    kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "command cache: no memory for %d bytes", KIV_CACHE_BLOCK);
    cmdcachesize = 0;
    conn->cacheSize = 0;
    return 0;
  }
  conn->cacheMem = mem;
  conn->cacheBuckets = mem + KIV_CACHE_RING;
  conn->cacheBucketCount = KIV_CACHE_BUCKETS;
  conn->cacheSize = KIV_CACHE_RING;
  Cache(conn).clear();
  cmdcachesize = KIV_CACHE_RING / 1024;
  return conn->cacheSize;
}

void kivNetDoCacheCommand(KivNetConn* conn, const uint8_t* command, int len) {
  if (!conn || !conn->cacheMem || !command || len < 4) return;
  Cache(conn).store(command, uint32_t(len));
}

int cmd_hash(KivNetConn* conn, uint32_t sequence) {
  int count = conn ? conn->cacheBucketCount : 0;
  if (count <= 0 || (count & (count - 1)) != 0 || count > KIV_CACHE_BUCKETS) count = KIV_CACHE_BUCKETS;
  return int((sequence >> 6) & uint32_t(count - 1));
}

uint8_t* do_find_cmd(KivNetConn* conn, uint32_t sequence) {
  if (!conn || !conn->cacheMem) return nullptr;
  const uint32_t e = Cache(conn).find(sequence);
  return e == kNone ? nullptr : conn->cacheMem + e;
}

void kivNetDoReplayCommands(struct KivCtx* ctx, KivNetConn* conn, uint32_t newSeq, uint32_t firstSeq,
                            int count, const uint8_t* position) {
  if (!conn) return;
  const int n = count > 0 ? count : 1;
  for (int i = 0; i < n; ++i) {
    if (!conn->cacheMem) continue;
    Cache cache(conn);
    const uint32_t e = cache.find((firstSeq + uint32_t(i)) & 0xFFFFFFu);
    if (e == kNone) continue;
    const uint32_t len = cache.field(e, kLength);
    uint8_t* cmd = cache.at(e) + kHeader;
    // Every cached drawing command has its 12-byte header; a replay is
    // never replayed from within a replay.
    if (len < 12 || (rd(cmd) >> 24) == kReplayOp) continue;
    if (count == 0 && !position) continue;

    // The command runs from a copy: the parser puts what it executes into
    // this same ring, which may evict or overwrite this entry meanwhile.
    static thread_local std::vector<uint8_t> copy;
    copy.assign(cmd, cmd + len);
    const uint32_t seq = (newSeq + uint32_t(i)) & 0xFFFFFFu;
    const uint32_t w0 = (rd(cmd) & 0xFF000000u) | seq;
    if (count == 0) {
      const uint16_t x = zel::load_be16(position), y = zel::load_be16(position + 2);
      std::memcpy(copy.data() + 4, &x, 2);
      std::memcpy(copy.data() + 6, &y, 2);
    } else {
      wr(cmd, w0);  // the entry keeps its new number (its lookup key stays)
    }
    kivRenderBcpToNet(copy.data());
    zel::store_be32(copy.data(), w0);
    kivCmdParse(ctx, conn, copy.data(), int(len), 0);

    const uint32_t words[5] = {uint32_t(kReplayOp) << 24 | seq, 0, 0, 0, 0};
    kivCheckSeq(&conn->loss, words, conn);
  }
}

}  // extern "C"

namespace zel {

void net_cache_free(KivNetConn* conn) {
  if (!conn) return;
  kfree(conn->cacheMem);
  conn->cacheMem = nullptr;
  conn->cacheBuckets = nullptr;
  conn->cacheSize = 0;
}

}  // namespace zel
