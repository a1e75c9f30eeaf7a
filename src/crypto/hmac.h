// HMAC (RFC 2104) over a hash switch, keeping the keyed inner and outer
// states so that many messages can be authenticated under one key.
#pragma once

#include "crypto/hash.h"

extern "C" {

// Copying the struct gives an independent context with the same key and
// the same message so far.
struct HMACContext {
  const HashSwitch* sw;  // chosen by HMAC_Init
  HashState inner;       // has absorbed the inner pad block
  HashState outer;       // has absorbed the outer pad block
  HashState work;        // the message under way
};

// code 5 selects MD5, 15 the compatible SHA-1, any other SHA-1.
void HMAC_Init(HMACContext* ctx, const void* key, int keyLen, int code);
void HMAC_Update(HMACContext* ctx, const void* data, int len);
// Starts the next message under the same key.
void HMAC_Restart(HMACContext* ctx);
// The HMAC whose outer hash takes the first 16 bytes of the inner digest,
// whatever the digest length (the peer computes the same). Writes 16 or 20
// bytes; stores the digest length in *outLen when outLen is not null.
void HMAC_Final_Bad(HMACContext* ctx, unsigned char* out, int* outLen);
// RFC 2104's final: the outer hash takes the whole inner digest.
void HMAC_Final(HMACContext* ctx, unsigned char* out, int* outLen);
// Clears the whole context.
void HMAC_cleanup(HMACContext* ctx);

}  // extern "C"
