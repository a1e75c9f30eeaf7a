// The per-connection command cache and the replay of cached commands.
//
// A server that asks for it (request flag 4) has the client keep the drawing
// commands it executed, in a ring of 512 KiB per connection with a hash
// index by command sequence number, and later has them executed again with
// N_REPLAY instead of sending them once more.
//
// Memory: one block of 525,312 bytes, the ring (524,288 bytes) and then 128
// buckets {head, tail}. An entry in the ring is a 20-byte header, five
// 32-bit host-order words {ring next, bucket next, sequence, length,
// bucket}, followed by the command (host order, as the parser left it).
// Entries and bucket ends are byte offsets into the ring; KIV_CACHE_NONE
// stands for none.
//
// Only the render thread uses the cache, inside the parser, under the
// global net lock.
#pragma once

#include <stdint.h>

#include "session/net.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;

enum {
  KIV_CACHE_RING = 524288,
  KIV_CACHE_BUCKETS = 128,
  KIV_CACHE_BLOCK = KIV_CACHE_RING + KIV_CACHE_BUCKETS * 8,  // 525,312
  KIV_CACHE_ENTRY_HEADER = 20,
};
#define KIV_CACHE_NONE 0xFFFFFFFFu

// The cache size in KiB after the last allocation: 512, or 0 when it failed.
extern int cmdcachesize;

// The cache size of conn in bytes, making the cache on the first call:
// 524,288, or 0 when the allocation fails.
int kivNetGetReplay(KivNetConn* conn);

// Stores a copy of a command of len bytes (host order; its first word holds
// the 24-bit sequence number), evicting the oldest entries to make room.
// Does nothing without a cache, or for a command that cannot fit.
void kivNetDoCacheCommand(KivNetConn* conn, const uint8_t* command, int len);

// Executes count cached commands (1 when count is 0) from firstSeq again as
// newSeq, newSeq + 1, ... through the parser. With count 0 the one command
// is drawn at the x, y of position (two big-endian 16-bit fields) and the
// cached copy is left as it was. Sequences that are not cached are skipped.
void kivNetDoReplayCommands(struct KivCtx* ctx, KivNetConn* conn, uint32_t newSeq, uint32_t firstSeq,
                            int count, const uint8_t* position);

// The bucket of a sequence number: (sequence >> 6) & (bucket count - 1).
int cmd_hash(KivNetConn* conn, uint32_t sequence);
// The cached entry of a sequence number (its 20-byte header, the command
// after it), or null; remembered as the last found entry.
uint8_t* do_find_cmd(KivNetConn* conn, uint32_t sequence);

#ifdef __cplusplus
}

namespace zel {
// Frees the cache of a connection (with the connection record).
void net_cache_free(KivNetConn* conn);
}  // namespace zel
#endif
