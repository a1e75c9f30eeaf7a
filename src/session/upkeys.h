// The up direction's keystreams, one per key id for the whole process.
//
// A keystream position must never encipher two payloads: two ciphertexts at
// one position of one key give their XOR to whoever sees both. So every
// connection that sends under a key id shares one up keystream for it, and
// the stream only moves forward: a connection that takes up a key id (a new
// one, one it used before, or one another connection uses), however it was
// told to, goes on from the highest position ever used under that key id
// with this master key, never from the start again. Streams live as long
// as the process: a render circuit that stops and starts again under the
// same master key goes on where the last one ended.
//
// The streams are kept by (master key, key id, key): a connection keyed
// with another key for the same id (a test's own key) has a stream of its
// own. Up to 256 streams keep their state; the others keep their position
// and are walked forward to it from the connection's fresh state when used
// again. At most 65,536 streams are kept; a datagram for a further key id is
// not sent.
#pragma once

#include <cstdint>

struct KivNetConn;

namespace zel {
// Enciphers the len bytes behind the 8-byte extension at extension (as
// arc4enc does) under conn's key id (conn->keyId, not 0) of the master key
// its up key came from (conn->upMaster)
// at the shared stream's position, and leaves conn->up standing where the
// stream now stands. The caller holds the up-cipher lock. Returns the
// position the payload was enciphered at, or -1 (nothing enciphered) when
// no stream can be kept for the key id.
int64_t up_encipher(KivNetConn* conn, uint8_t* extension, int len);
// Tests and fuzzing watch every payload enciphered upstream: the key id,
// the key's tag, the position and the length (called under the streams'
// lock).
using UpObserver = void (*)(uint32_t keyId, uint32_t keyTag, uint32_t position, int length);
void up_set_observer(UpObserver observer);
// Streams kept and their highest position, for tests.
int up_streams_count();
int64_t up_stream_position(uint32_t keyId, uint32_t keyTag);
// Forgets every stream (a new process's view), for tests that start over
// with keys of their own.
void up_streams_reset_for_tests();
}  // namespace zel
