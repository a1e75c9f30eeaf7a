// SHA-1 (FIPS 180-1) with the standard update and the compatible update that
// the session server uses for its key derivation.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 87 32-bit words. Copying the struct gives an independent context with the
// same message so far.
typedef struct SHA1Context {
  uint32_t byteCount;  // bytes fed since SHA1_Init, modulo 2^32
  uint32_t bitPos;     // bit offset of the next byte in the current block, 0..504
  uint32_t H[5];       // chaining value
  uint32_t W[80];      // W[0..15] current block (big-endian words), W[16..79] schedule
} SHA1Context;

void SHA1_Init(SHA1Context* ctx);
// Standard update: any split of a message gives the digest of the whole.
void SHA1_Update(SHA1Context* ctx, const void* data, int len);
// Compatible update: whole 64-byte runs are compressed on their own, whatever
// the block already holds (see sha1.cpp).
void SHA1_Update_Compat(SHA1Context* ctx, const void* data, int len);
// The body both share: aligned 1 is SHA1_Update, 0 SHA1_Update_Compat.
void SHA1_Update_Impl(SHA1Context* ctx, const void* data, int len, int aligned);
// Writes the 20-byte digest; the context is spent afterwards.
void SHA1_Final(unsigned char* digest, SHA1Context* ctx);

// One-shot through the compatible update (equal to SHA-1 for a single call).
void sha1(const void* data, int len, unsigned char* digest);
// One-shot into a per-thread 20-byte digest whose address it returns.
unsigned char* qsha1(const void* data, int len);

void __sha1_nop(void);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// Whether the CPU has the SHA extensions (then used by default).
bool sha1_cpu_has_extensions();

// The compressions of whole blocks: the plain rounds (the reference), the
// rounds with the message schedule computed in vector registers (SSE2), and
// the CPU's SHA extensions.
enum class Sha1Rounds { Plain, Vector, Extensions };
// Chooses the compression, for tests and benchmarks that compare them; one
// the CPU or the build lacks falls back (extensions to vector to plain).
// Returns the one now in use. Not for use while another thread hashes.
Sha1Rounds sha1_select(Sha1Rounds want);
// The one chosen at start: the fastest the CPU has.
Sha1Rounds sha1_default_rounds();
}  // namespace zel
#endif
