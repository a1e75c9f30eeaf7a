#include "crypto/md5.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

constexpr uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int k = 0; k < 16; ++k) x[k] = le32(block + 4 * k);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    switch (i >> 4) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) & 15; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) & 15; break;
      default: f = c ^ (b | ~d); g = (7 * i) & 15; break;
    }
    uint32_t t = d;
    d = c;
    c = b;
    b = b + rol(a + f + kT[i] + x[g], kS[i >> 4][i & 3]);
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  zel::secure_zero(x, sizeof x);
}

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
  uint32_t index = (ctx->count[0] >> 3) & 0x3F;
  uint32_t bitsLow = n << 3;
  ctx->count[0] += bitsLow;
  if (ctx->count[0] < bitsLow) ctx->count[1]++;
  ctx->count[1] += n >> 29;

  uint32_t partLen = 64 - index;
  uint32_t i = 0;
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
  store_le32(bits, ctx->count[0]);
  store_le32(bits + 4, ctx->count[1]);
  uint32_t index = (ctx->count[0] >> 3) & 0x3F;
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
