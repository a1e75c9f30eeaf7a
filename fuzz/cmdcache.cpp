// Drives one connection's command cache with arbitrary stores, lookups and
// N_REPLAY references, replaying through the real parser onto a small frame
// buffer: no read or write may leave the ring, and whatever a lookup finds
// must be an entry of a number that was stored.
//
// Input: a list of operations, each a byte selecting it and its bytes:
//   0 store: 3 bytes sequence, 1 byte opcode choice, 2 bytes length / 4 - 1,
//            then up to 12 bytes of the command after its first word (zeros
//            when the input ends);
//   1 lookup: 3 bytes sequence;
//   2 replay: 1 byte count, 3 bytes first sequence, 3 bytes new sequence,
//            4 bytes position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "base/thread.h"
#include "base/timeout.h"
#include "client/client.h"
#include "display/display.h"
#include "display/render.h"
#include "session/cmdcache.h"
#include "session/loss.h"
#include "session/net.h"

namespace {

// The drawing commands the parser caches.
constexpr uint8_t kCachedOps[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xAD,
                                  0xB0, 0xBA, 0xBB, 0xBC, 0xBD, 0xBF};

struct World {
  KivDisplay* display;
  KivRender* render;
  World() {
    kivThreadInit();
    kivTimeoutInit();
    display = kivDisplayNew();
    render = kivRenderNew();
    kivDisplaySetFrameBuffer(display, 40, 30, 0);
  }
};

struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t take(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) { ++p; --n; }
    }
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  KivCtx ctx{};
  ctx.display = world.display;
  ctx.render = world.render;
  auto* conn = static_cast<KivNetConn*>(std::calloc(1, sizeof(KivNetConn)));
  if (!conn) return 0;
  kivLostInit(&conn->loss);
  if (kivNetGetReplay(conn) <= 0) {
    kivNetConnFree(conn);
    return 0;
  }
  std::map<uint32_t, std::vector<std::vector<uint8_t>>> stored;
  Reader in{data, size};
  int ops = 0;
  while (in.n && ops++ < 4096) {
    switch (in.take(1) % 3) {
      case 0: {
        const uint32_t seq = in.take(3);
        const uint8_t op = kCachedOps[in.take(1) % sizeof kCachedOps];
        const size_t len = 4 * (1 + in.take(2) % 2048);
        std::vector<uint8_t> cmd(len);
        const uint32_t w0 = uint32_t(op) << 24 | seq;
        std::memcpy(cmd.data(), &w0, 4);
        // The header's fields and the first word of the body from the input,
        // the rest a pattern (so that large commands cost few input bytes).
        for (size_t i = 4; i < len; ++i) cmd[i] = i < 16 ? uint8_t(in.take(1)) : uint8_t(seq + i);
        kivNetDoCacheCommand(conn, cmd.data(), int(len));
        stored[seq].push_back(cmd);
        break;
      }
      case 1: {
        const uint32_t seq = in.take(3);
        if (uint8_t* e = do_find_cmd(conn, seq)) {
          if (e < conn->cacheMem || e + KIV_CACHE_ENTRY_HEADER > conn->cacheMem + KIV_CACHE_RING)
            __builtin_trap();
          uint32_t len;
          std::memcpy(&len, e + 12, 4);
          if (e + KIV_CACHE_ENTRY_HEADER + len > conn->cacheMem + KIV_CACHE_RING) __builtin_trap();
          uint32_t entrySeq;
          std::memcpy(&entrySeq, e + 8, 4);
          if (entrySeq != seq || stored.find(seq) == stored.end()) __builtin_trap();
        }
        break;
      }
      default: {
        const int count = int(in.take(1));
        const uint32_t first = in.take(3), newSeq = in.take(3);
        uint8_t position[4];
        for (uint8_t& b : position) b = uint8_t(in.take(1));
        kivNetLock();
        kivNetDoReplayCommands(&ctx, conn, newSeq, first, count, position);
        kivNetUnlock();
        break;
      }
    }
  }
  kivNetConnFree(conn);
  return 0;
}
