/*
 * Computes MD5 digests incrementally or in one call. MD5_Update collects input in the context's
 * buffer and runs the block transform whenever 64 bytes are complete, taking further full blocks
 * straight from the input. MD5_Final pads through the same update path, writes out the chaining
 * words and wipes the context, so MD5_Init must come before each new message.
 */
#include "crypto/md5.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

// n must lie between 1 and 31: a shift by 32 would be undefined.
constexpr uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so neither the alignment of p nor the machine's byte order
// matters.
inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Each step changes only a; the calls rotate the argument names instead of moving the four values.
// The arithmetic wraps modulo 2^32 by design.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  do {                                    \
    a += f(b, c, d) + (x) + (t);          \
    a = rol(a, s) + b;                    \
  } while (0)

// Picks bits of y where x is 1 and of z where x is 0, without needing the complement of x.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same selection with z as the selector: x where z is 1, y where it is 0.
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// RFC 1321's transform of one 64-byte block.
void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int k = 0; k < 16; ++k) x[k] = le32(block + 4 * k);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
  MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
  MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
  MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
  MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
  MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
  MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
  MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
  MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
  MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
  MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
  MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
  MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
  MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
  MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
  MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

  // The second round starts at word 1 and steps by 5 modulo 16.
  MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
  MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
  MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
  MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
  MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
  MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
  MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
  MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
  MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
  MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
  MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
  MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
  MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // The third round starts at word 5 and steps by 3 modulo 16.
  MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
  MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
  MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
  MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
  MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
  MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
  MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
  MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
  MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
  MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
  MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
  MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
  MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // The fourth round starts at word 0 and steps by 7 modulo 16.
  MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
  MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
  MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
  MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
  MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
  MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
  MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
  MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
  MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
  MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
  MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
  MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

  // The old state is added to the result, so state must stay untouched until here.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  // The decoded words are message content, which may be key material when HMAC is the caller.
  zel::secure_zero(x, sizeof x);
}

#undef MD5_STEP

}  // namespace

extern "C" {

void MD5_Init(MD5Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void MD5_Update(MD5Context* ctx, const void* data, int len) {
  if (len <= 0) return;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  uint32_t n = uint32_t(len);
  // The bit count also tells how full the buffer is: after 3 bytes it is 24, and 24 >> 3 gives
  // index 3.
  uint32_t index = (ctx->count[0] >> 3) & 0x3F;
  uint32_t bitsLow = n << 3;
  ctx->count[0] += bitsLow;
  // A sum smaller than its addend means the low word wrapped, so one is carried.
  if (ctx->count[0] < bitsLow) ctx->count[1]++;
  // Adds the top three bits of n that the shift by 3 pushed out of the low word.
  ctx->count[1] += n >> 29;

  uint32_t partLen = 64 - index;
  uint32_t i = 0;
  // With 10 bytes buffered and 130 new ones, 54 complete the buffer, one block is hashed directly
  // from offset 54, and the last 12 bytes are kept for later.
  if (n >= partLen) {
    std::memcpy(ctx->buffer + index, in, partLen);
    transform(ctx->state, ctx->buffer);
    for (i = partLen; i + 63 < n; i += 64) transform(ctx->state, in + i);
    index = 0;
  }
  std::memcpy(ctx->buffer + index, in + i, n - i);
}

void MD5_Final(unsigned char* digest, MD5Context* ctx) {
  static const unsigned char kPadding[64] = {0x80};
  unsigned char bits[8];
  // The length must be saved before padding, since the padding updates advance count as well.
  store_le32(bits, ctx->count[0]);
  store_le32(bits + 4, ctx->count[1]);
  uint32_t index = (ctx->count[0] >> 3) & 0x3F;
  // Pads to 56 modulo 64, leaving 8 bytes for the length. Index 10 gives 46; index 60 gives 60 and
  // spills into another block. At least one byte is added, so the 0x80 mark is present even at
  // index 55.
  uint32_t padLen = index < 56 ? 56 - index : 120 - index;
  MD5_Update(ctx, kPadding, int(padLen));
  MD5_Update(ctx, bits, 8);
  for (int k = 0; k < 4; ++k) store_le32(digest + 4 * k, ctx->state[k]);
  zel::secure_zero_obj(*ctx);
}

void md5(const void* data, int len, unsigned char* digest) {
  MD5Context c;
  MD5_Init(&c);
  MD5_Update(&c, data, len);
  MD5_Final(digest, &c);
}

}  // extern "C"
