// RC4 with the first 256 keystream bytes dropped, a keystream position, and
// seeking forwards and backwards; and the render circuit's session subkeys.
#pragma once

#include <cstdint>

extern "C" {

struct Arc4State {
  uint32_t i;         // 0-255
  uint32_t j;         // 0-255
  int32_t position;   // keystream bytes used since the drop (wraps modulo 2^32)
  uint32_t keyTag;    // first four key bytes, big-endian
  unsigned char S[256];
};

// The farthest arc4dec seeks, forwards or backwards, in keystream bytes: a
// datagram naming a position farther from the state's is refused rather than
// stalling the caller for one generator step per byte.
enum { ARC4_MAX_SEEK = 1 << 24 };

// Writes outLen bytes: the key id big-endian, then PRF(master (48 bytes),
// label XOR the key id repeated, outLen - 4 bytes, compatible SHA-1).
// Returns 0; -1 (nothing written) when outLen is below 4 or the label is 64
// characters or longer.
int gensubkey(unsigned char* out, const unsigned char* master, int outLen, const char* label, uint32_t keyId);

// Keys a state and drops 256 keystream bytes; position 0.
void arc4_prepare_key(const unsigned char* key, int len, Arc4State* state);

// Enciphers in place the len bytes that start 8 bytes after packet (the
// payload behind the 8-byte crypto extension); returns the position before
// the call.
int32_t arc4enc(unsigned char* packet, int len, Arc4State* state);

// Seeks the state to position, then deciphers in place the len bytes that
// start 8 bytes after packet; the position ends at position + len. Returns 0,
// or -1 when position lies more than ARC4_MAX_SEEK bytes from the state's
// (the payload and the state are left as they were: drop the datagram).
int arc4dec(unsigned char* packet, int len, Arc4State* state, int32_t position);

// RC4 over len bytes at buf itself; the position grows by len.
void arc4(unsigned char* buf, int len, Arc4State* state);

}  // extern "C"

namespace zel {
// Runs the generator `steps` times without output (forward), or undoes that
// many steps (backward); the position moves with it.
void arc4_forward(Arc4State* state, uint32_t steps);
void arc4_backward(Arc4State* state, uint32_t steps);
}  // namespace zel
