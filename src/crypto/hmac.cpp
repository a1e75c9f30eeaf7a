/*
 * Computes HMAC through a hash switch chosen once at init. The key is absorbed into two saved
 * states, inner and outer, and each message runs in work, a copy of inner. Finishing a message
 * uses work up, so HMAC_Restart must come before the next one.
 */
#include "crypto/hmac.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

const HashSwitch* switchFor(int code) {
  if (code == 5) return &MD5sw;
  if (code == 15) return &SHA1_COMPATsw;
  return &SHA1sw;
}

void finish(HMACContext* ctx, unsigned char* out, int* outLen, int innerBytes) {
  unsigned char inner[20];
  ctx->sw->final(inner, &ctx->work);
  // The inner digest is already out, so work can be reused for the outer hash while the saved
  // outer state stays intact for later messages.
  ctx->work = ctx->outer;
  ctx->sw->update(&ctx->work, inner, innerBytes);
  ctx->sw->final(out, &ctx->work);
  if (outLen) *outLen = ctx->sw->digestLength;
  zel::secure_zero(inner, sizeof inner);
}

}  // namespace

extern "C" {

void HMAC_Init(HMACContext* ctx, const void* key, int keyLen, int code) {
  ctx->sw = switchFor(code);
  const HashSwitch* sw = ctx->sw;
  unsigned char hashed[20];
  const unsigned char* k = static_cast<const unsigned char*>(key);
  if (keyLen < 0) keyLen = 0;
  // Keys longer than one 64-byte block are replaced by their digest; a key of exactly 64 bytes is
  // used as is.
  if (keyLen > 64) {
    HashState s;
    sw->init(&s);
    sw->update(&s, key, keyLen);
    sw->final(hashed, &s);
    zel::secure_zero_obj(s);
    k = hashed;
    keyLen = sw->digestLength;
  }
  // Zero-filled, so a short key is padded with zeros up to the block size.
  unsigned char ipad[64] = {}, opad[64] = {};
  if (keyLen > 0) {
    std::memcpy(ipad, k, size_t(keyLen));
    std::memcpy(opad, k, size_t(keyLen));
  }
  for (int n = 0; n < 64; ++n) {
    ipad[n] ^= 0x36;
    opad[n] ^= 0x5C;
  }
  sw->init(&ctx->inner);
  sw->update(&ctx->inner, ipad, 64);
  sw->init(&ctx->outer);
  sw->update(&ctx->outer, opad, 64);
  ctx->work = ctx->inner;
  zel::secure_zero(ipad, sizeof ipad);
  zel::secure_zero(opad, sizeof opad);
  zel::secure_zero(hashed, sizeof hashed);
}

void HMAC_Update(HMACContext* ctx, const void* data, int len) { ctx->sw->update(&ctx->work, data, len); }

void HMAC_Restart(HMACContext* ctx) { ctx->work = ctx->inner; }

void HMAC_Final_Bad(HMACContext* ctx, unsigned char* out, int* outLen) { finish(ctx, out, outLen, 16); }

void HMAC_Final(HMACContext* ctx, unsigned char* out, int* outLen) {
  finish(ctx, out, outLen, ctx->sw->digestLength);
}

// Clears the switch pointer too, so HMAC_Init must run before the context is used again.
void HMAC_cleanup(HMACContext* ctx) { zel::secure_zero_obj(*ctx); }

}  // extern "C"
