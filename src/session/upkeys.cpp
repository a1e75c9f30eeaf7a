/*
 * Enciphers outgoing payloads from a process-wide table of keystreams, so that connections sharing
 * a key continue one stream rather than each running its own. A send finds or creates the stream,
 * brings its cipher state back if only a position was kept, enciphers, then copies the advanced
 * state into the connection. One lock guards the table, its live count, its use clock and the
 * observer.
 */
#include "session/upkeys.h"

#include <cstdint>
#include <map>
#include <tuple>

#include "base/log.h"
#include "base/thread.h"
#include "crypto/arc4.h"
#include "crypto/wipe.h"
#include "session/keyexchange.h"
#include "session/net.h"

namespace {

using zel::secure_zero_obj;

constexpr size_t kLiveStreams = 256;
constexpr size_t kStreams = 65536;

struct StreamKey {
  uint64_t master;
  uint32_t keyId;
  uint32_t keyTag;
  bool operator<(const StreamKey& o) const {
    return std::tie(master, keyId, keyTag) < std::tie(o.master, o.keyId, o.keyTag);
  }
};

struct Stream {
  bool live = false;
  Arc4State state{};    // while live
  uint32_t position = 0;  // the highest position used (the state's, while live)
  uint64_t lastUse = 0;
};

struct Streams {
  std::map<StreamKey, Stream> map;
  size_t live = 0;
  uint64_t clock = 0;
  ~Streams() {
    for (auto& [k, s] : map) secure_zero_obj(s.state);
  }
};

KivMutexStatic g_lock = KIV_MUTEX_STATIC_INIT;
zel::UpObserver g_observer = nullptr;
Streams& streams() {
  static Streams s;
  return s;
}

// Keeps only its position for the least recently used live stream.
void retire_one(Streams& all) {
  // Scans the whole table, which is bounded by kStreams. The entry being resumed is not yet live,
  // so it cannot be picked.
  Stream* oldest = nullptr;
  for (auto& [k, s] : all.map)
    if (s.live && (!oldest || s.lastUse < oldest->lastUse)) oldest = &s;
  if (!oldest) return;
  oldest->position = uint32_t(oldest->state.position);
  secure_zero_obj(oldest->state);
  oldest->live = false;
  all.live--;
}

}  // namespace

namespace zel {

int64_t up_encipher(KivNetConn* conn, uint8_t* extension, int len) {
  if (!conn || conn->keyId == 0 || len < 0) return -1;
  const StreamKey key{conn->upMaster, conn->keyId, conn->up.keyTag};
  KivStaticLock lock(&g_lock);
  Streams& all = streams();
  auto it = all.map.find(key);
  if (it == all.map.end()) {
    // A full table refuses the new key instead of evicting an entry: a forgotten position would
    // let its key start over on keystream already used.
    if (all.map.size() >= kStreams) {
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "No up keystream kept for key id %u: not sent", unsigned(conn->keyId));
      return -1;
    }
    it = all.map.emplace(key, Stream{}).first;
  }
  Stream& s = it->second;
  if (!s.live) {
    // Back from its position only: from the connection's state, walked
    // forward to where the stream stood (never from a position before it).
    if (all.live >= kLiveStreams) retire_one(all);
    s.state = conn->up;
    // Both distances wrap modulo 2^32, so the wrong direction shows up as a huge number. With the
    // stream at 5000 and the connection at 0, behind is 5000 and ahead is 4294962296, so the state
    // walks 5000 forward.
    const uint32_t behind = s.position - uint32_t(s.state.position);
    const uint32_t ahead = uint32_t(s.state.position) - s.position;
    if (ahead > uint32_t(ARC4_MAX_SEEK) && behind <= uint32_t(ARC4_MAX_SEEK) * 16u) arc4_forward(&s.state, behind);
    // Still behind, or too far ahead: the entry stays not live with its position intact, and
    // conn->up is unchanged.
    if (uint32_t(s.state.position) - s.position > uint32_t(ARC4_MAX_SEEK)) {
      secure_zero_obj(s.state);
      kivLog(KIV_LOG_NETWORK, KIV_LOG_WARNING, "Up keystream of key id %u cannot be resumed: not sent",
             unsigned(conn->keyId));
      return -1;
    }
    s.live = true;
    all.live++;
  } else if (uint32_t(conn->up.position) - uint32_t(s.state.position) <= uint32_t(ARC4_MAX_SEEK) &&
             conn->up.position != s.state.position) {
    // The connection's own state ran ahead of the stream (it was keyed and
    // used before the stream was kept): the farther one goes on.
    s.state = conn->up;
  }
  s.lastUse = ++all.clock;
  const int32_t at = arc4enc(extension, len, &s.state);
  if (g_observer) g_observer(conn->keyId, conn->up.keyTag, uint32_t(at), len);
  s.position = uint32_t(s.state.position);
  conn->up = s.state;
  // Going through uint32_t keeps positions from 2^31 up positive, leaving -1 to mean failure.
  return int64_t(uint32_t(at));
}

void up_set_observer(UpObserver observer) {
  KivStaticLock lock(&g_lock);
  g_observer = observer;
}

int up_streams_count() {
  KivStaticLock lock(&g_lock);
  return int(streams().map.size());
}

int64_t up_stream_position(uint32_t keyId, uint32_t keyTag) {
  // Looks under the current master key only, so a stream kept under an earlier one gives -1.
  const uint64_t master = session_master_tag();
  KivStaticLock lock(&g_lock);
  auto it = streams().map.find(StreamKey{master, keyId, keyTag});
  if (it == streams().map.end()) return -1;
  return it->second.live ? int64_t(uint32_t(it->second.state.position)) : int64_t(it->second.position);
}

void up_streams_reset_for_tests() {
  KivStaticLock lock(&g_lock);
  Streams& all = streams();
  // Wiped first, since clearing the map frees the states without zeroing them.
  for (auto& [k, s] : all.map) secure_zero_obj(s.state);
  all.map.clear();
  all.live = 0;
}

}  // namespace zel
