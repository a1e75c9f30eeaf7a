#include "crypto/sha1.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

constexpr uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t f_ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
constexpr uint32_t f_parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
constexpr uint32_t f_maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// One round; W(t) yields the schedule word of round t.
#define SHA1_R(a, b, c, d, e, f, k, t)           \
  do {                                           \
    e += rol(a, 5) + f(b, c, d) + (k) + W(t);    \
    b = rol(b, 30);                              \
  } while (0)

#define SHA1_R5(f, k, t)                  \
  SHA1_R(a, b, c, d, e, f, k, (t));       \
  SHA1_R(e, a, b, c, d, f, k, (t) + 1);   \
  SHA1_R(d, e, a, b, c, f, k, (t) + 2);   \
  SHA1_R(c, d, e, a, b, f, k, (t) + 3);   \
  SHA1_R(b, c, d, e, a, f, k, (t) + 4)

#define SHA1_R20(f, k, t) \
  SHA1_R5(f, k, (t));     \
  SHA1_R5(f, k, (t) + 5); \
  SHA1_R5(f, k, (t) + 10); \
  SHA1_R5(f, k, (t) + 15)

// FIPS 180-1's compression of the block in W[0..15]; the schedule W[16..79]
// is written into the context as it is computed.
void compress(SHA1Context* ctx) {
  uint32_t* w = ctx->W;
  uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3], e = ctx->H[4];
#define W(t) ((t) < 16 ? w[(t)] : (w[(t)] = rol(w[(t)-3] ^ w[(t)-8] ^ w[(t)-14] ^ w[(t)-16], 1)))
  SHA1_R20(f_ch, 0x5A827999u, 0);
  SHA1_R20(f_parity, 0x6ED9EBA1u, 20);
  SHA1_R20(f_maj, 0x8F1BBCDCu, 40);
  SHA1_R20(f_parity, 0xCA62C1D6u, 60);
#undef W
  ctx->H[0] += a;
  ctx->H[1] += b;
  ctx->H[2] += c;
  ctx->H[3] += d;
  ctx->H[4] += e;
}

#undef SHA1_R20
#undef SHA1_R5
#undef SHA1_R

inline uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Moves the bit position on by `bits`; a full block is compressed and the
// position returns to 0.
inline void advance(SHA1Context* c, uint32_t bits) {
  c->bitPos += bits;
  if (c->bitPos >= 512) {
    c->bitPos = 0;
    compress(c);
  }
}

// Stores one byte into its own lane of the current word.
inline void put_byte(SHA1Context* c, unsigned char b) {
  uint32_t shift = 24 - (c->bitPos & 31);
  uint32_t& w = c->W[c->bitPos >> 5];
  w = (w & ~(0xFFu << shift)) | (uint32_t(b) << shift);
  advance(c, 8);
}

inline void put_word(SHA1Context* c, const unsigned char* p) {
  c->W[c->bitPos >> 5] = be32(p);
  advance(c, 32);
}

}  // namespace

extern "C" {

void SHA1_Init(SHA1Context* ctx) {
  ctx->byteCount = 0;
  ctx->bitPos = 0;
  ctx->H[0] = 0x67452301u;
  ctx->H[1] = 0xEFCDAB89u;
  ctx->H[2] = 0x98BADCFEu;
  ctx->H[3] = 0x10325476u;
  ctx->H[4] = 0xC3D2E1F0u;
  std::memset(ctx->W, 0, sizeof ctx->W);
}

void SHA1_Update_Impl(SHA1Context* ctx, const void* data, int len, int aligned) {
  if (len <= 0) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t n = uint32_t(len);
  ctx->byteCount += n;

  if (aligned && ctx->bitPos != 0) {
    // Fill the partial block first so that whole runs start at a block
    // boundary: bytes up to a word boundary, then whole words.
    while (n > 0 && (ctx->bitPos & 31) != 0) {
      put_byte(ctx, *p++);
      --n;
    }
    while (n >= 4 && ctx->bitPos != 0) {
      put_word(ctx, p);
      p += 4;
      n -= 4;
    }
  }

  // Whole 64-byte runs are compressed on their own; the bit position is left
  // where it was. After the prologue above this only happens at position 0.
  for (uint32_t runs = n / 64; runs > 0; --runs) {
    for (int k = 0; k < 16; ++k) ctx->W[k] = be32(p + 4 * k);
    compress(ctx);
    p += 64;
  }
  n %= 64;

  // The rest: whole words while the position is on a word boundary, then
  // single bytes into their lanes.
  while (n >= 4 && (ctx->bitPos & 31) == 0) {
    put_word(ctx, p);
    p += 4;
    n -= 4;
  }
  while (n > 0) {
    put_byte(ctx, *p++);
    --n;
  }
}

void SHA1_Update(SHA1Context* ctx, const void* data, int len) { SHA1_Update_Impl(ctx, data, len, 1); }

void SHA1_Update_Compat(SHA1Context* ctx, const void* data, int len) { SHA1_Update_Impl(ctx, data, len, 0); }

void SHA1_Final(unsigned char* digest, SHA1Context* ctx) {
  put_byte(ctx, 0x80);
  while (ctx->bitPos != 448) put_byte(ctx, 0);
  ctx->W[14] = ctx->byteCount >> 29;
  ctx->W[15] = ctx->byteCount << 3;
  compress(ctx);
  for (int k = 0; k < 5; ++k) {
    digest[4 * k] = uint8_t(ctx->H[k] >> 24);
    digest[4 * k + 1] = uint8_t(ctx->H[k] >> 16);
    digest[4 * k + 2] = uint8_t(ctx->H[k] >> 8);
    digest[4 * k + 3] = uint8_t(ctx->H[k]);
  }
}

void sha1(const void* data, int len, unsigned char* digest) {
  SHA1Context c;
  SHA1_Init(&c);
  SHA1_Update_Compat(&c, data, len);
  SHA1_Final(digest, &c);
  zel::secure_zero_obj(c);
}

unsigned char* qsha1(const void* data, int len) {
  static thread_local unsigned char digest[20];
  sha1(data, len, digest);
  return digest;
}

void __sha1_nop(void) {}

}  // extern "C"
