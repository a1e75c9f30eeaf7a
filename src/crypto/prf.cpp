/*
 * Expands a secret and a seed into any number of bytes in the manner of the TLS 1.0 PRF. P_hash
 * produces one HMAC stream, and PRF combines an MD5 stream and a SHA-1 stream by XOR. Both finish
 * with HMAC_Final_Bad, so the SHA-1 stream differs from the standard one.
 */
#include "crypto/prf.h"

#include <algorithm>
#include <cstring>

#include "crypto/hmac.h"
#include "crypto/wipe.h"

extern "C" {

int P_hash(int flags, const void* secret, int secretLen, const void* seed, int seedLen, unsigned char* out,
           int outLen, unsigned char* chain) {
  HMACContext ctx, snapshot;
  unsigned char A[20] = {}, block[20];
  HMAC_Init(&ctx, secret, secretLen, flags & 0x0F);
  const int hlen = ctx.sw->digestLength;

  if (chain && (flags & PHASH_CHAIN_IN)) {
    // Copies 20 bytes even for MD5, so chain buffers must be that long.
    std::memcpy(A, chain, sizeof A);
  } else {
    HMAC_Update(&ctx, seed, seedLen);
    HMAC_Final_Bad(&ctx, A, nullptr);
  }
  while (outLen > 0) {
    HMAC_Restart(&ctx);
    HMAC_Update(&ctx, A, hlen);
    // Saved after A and before the seed; finishing this copy gives the next A without hashing A
    // again.
    snapshot = ctx;
    HMAC_Update(&ctx, seed, seedLen);
    HMAC_Final_Bad(&ctx, block, nullptr);
    const int n = std::min(hlen, outLen);
    if (flags & PHASH_XOR) {
      for (int k = 0; k < n; ++k) out[k] ^= block[k];
    } else {
      std::memcpy(out, block, size_t(n));
    }
    out += n;
    outLen -= n;
    if (outLen == 0) break;
    HMAC_Final_Bad(&snapshot, A, nullptr);
  }
  if (chain && (flags & PHASH_CHAIN_OUT)) std::memcpy(chain, A, sizeof A);

  zel::secure_zero(block, sizeof block);
  zel::secure_zero(A, sizeof A);
  zel::secure_zero_obj(ctx);
  zel::secure_zero_obj(snapshot);
  return 0;
}

int PRF(const void* secret, int secretLen, const void* seed, int seedLen, unsigned char* out, int outLen, int flags,
        unsigned char* chainMD5, unsigned char* chainSHA1) {
  int shaCode = 1;
  if (flags & PRF_SHA1_COMPAT) {
    flags &= ~PRF_SHA1_COMPAT;
    shaCode = 15;
  }
  if (secretLen < 0) secretLen = 0;
  const unsigned char* s = static_cast<const unsigned char*>(secret);
  // Halves of an odd secret share the middle byte: for 5 bytes, 0-2 and 2-4.
  const int half = (secretLen + 1) / 2;
  const int base = flags & ~0x0F;
  P_hash(base | 5, s, half, seed, seedLen, out, outLen, chainMD5);
  // Must run second, because it XORs into what the MD5 stream left in out.
  P_hash(base | shaCode | PHASH_XOR, s + secretLen / 2, half, seed, seedLen, out, outLen, chainSHA1);
  return 0;
}

}  // extern "C"
