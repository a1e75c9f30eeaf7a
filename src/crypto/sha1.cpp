#include "crypto/sha1.h"

#include <atomic>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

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
void compress_portable(SHA1Context* ctx) {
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

#if defined(__SSE2__)
#define ZEL_SHA1_VEC 1

// The same compression with the message schedule four words at a time in
// SSE2 registers, the round constant added there too, while the rounds run
// in general registers and read the schedule words from memory. The
// schedule of the next block is computed among the rounds of this one, so
// that the vector and the integer units work side by side.
//
// Vector G (0..19) holds words 4G..4G+3. Words 16..31 follow the standard
// recurrence W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]), in which the
// last lane needs W[4G] from the first lane of the same vector (mended after
// the rotation); from word 32 on the equivalent W[t] = rol2(W[t-6] ^ W[t-16]
// ^ W[t-28] ^ W[t-32]) has no such dependence.
template <int N>
inline __m128i rol_v(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, N), _mm_srli_epi32(x, 32 - N));
}

// Words 2,3 of a and 0,1 of b.
inline __m128i middle_v(__m128i a, __m128i b) {
  return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 1));
}

inline __m128i load_be_words_v(const unsigned char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
}

constexpr uint32_t kRoundK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

template <int G>
__attribute__((always_inline)) inline void schedule_step(__m128i* v, const unsigned char* p, uint32_t* wk) {
  __m128i w;
  if constexpr (G < 4) {
    w = load_be_words_v(p + 16 * G);
  } else if constexpr (G < 8) {
    const __m128i x = _mm_xor_si128(_mm_xor_si128(v[(G - 4) % 8], middle_v(v[(G - 4) % 8], v[(G - 3) % 8])),
                                    _mm_xor_si128(v[(G - 2) % 8], _mm_srli_si128(v[(G - 1) % 8], 4)));
    const __m128i r = rol_v<1>(x);
    w = _mm_xor_si128(r, rol_v<1>(_mm_slli_si128(r, 12)));
  } else {
    const __m128i x = _mm_xor_si128(_mm_xor_si128(v[(G - 8) % 8], v[(G - 7) % 8]),
                                    _mm_xor_si128(v[(G - 4) % 8], middle_v(v[(G - 2) % 8], v[(G - 1) % 8])));
    w = rol_v<2>(x);
  }
  v[G % 8] = w;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(wk + 4 * G), _mm_add_epi32(w, _mm_set1_epi32(int(kRoundK[G / 5]))));
}

// Round T on the state s[5], whose roles turn by one slot a round.
template <int T>
__attribute__((always_inline)) inline void vec_round(uint32_t* s, const uint32_t* wk) {
  uint32_t& a = s[(100 - T) % 5];
  uint32_t& b = s[(101 - T) % 5];
  uint32_t& c = s[(102 - T) % 5];
  uint32_t& d = s[(103 - T) % 5];
  uint32_t& e = s[(104 - T) % 5];
  // The newest word, a, comes in last: the other terms are summed meanwhile.
  e += wk[T];
  if constexpr (T < 20) {
    e += f_ch(b, c, d);
  } else if constexpr (T < 40 || T >= 60) {
    e += f_parity(b, c, d);
  } else {
    e += b & c;  // the majority as two disjoint parts added
    e += d & (b ^ c);
  }
  e += rol(a, 5);
  b = rol(b, 30);
}

template <int G>
__attribute__((always_inline)) inline void vec_group(uint32_t* s, const uint32_t* wk, __m128i* v, const unsigned char* next, uint32_t* wkNext) {
  vec_round<4 * G>(s, wk);
  vec_round<4 * G + 1>(s, wk);
  schedule_step<G>(v, next, wkNext);
  vec_round<4 * G + 2>(s, wk);
  vec_round<4 * G + 3>(s, wk);
}

template <int... G>
__attribute__((always_inline)) inline void vec_block(uint32_t* s, const uint32_t* wk, __m128i* v, const unsigned char* next, uint32_t* wkNext,
                      std::integer_sequence<int, G...>) {
  (vec_group<G>(s, wk, v, next, wkNext), ...);
}

template <int... G>
__attribute__((always_inline)) inline void vec_schedule(__m128i* v, const unsigned char* p, uint32_t* wk, std::integer_sequence<int, G...>) {
  (schedule_step<G>(v, p, wk), ...);
}

// Compresses `blocks` (at least 1) blocks of message bytes into h.
void compress_vec(uint32_t* h, const unsigned char* p, size_t blocks) {
  alignas(16) uint32_t wk[2][80];
  __m128i v[8];
  vec_schedule(v, p, wk[0], std::make_integer_sequence<int, 20>{});
  uint32_t s[5] = {h[0], h[1], h[2], h[3], h[4]};
  for (size_t i = 0; i < blocks; ++i, p += 64) {
    // The last block schedules itself again, into the other buffer, unused.
    const unsigned char* next = i + 1 < blocks ? p + 64 : p;
    vec_block(s, wk[i & 1], v, next, wk[(i + 1) & 1], std::make_integer_sequence<int, 20>{});
    // 80 rounds turn the roles 16 times over: every slot is its own again.
    for (int k = 0; k < 5; ++k) s[k] = h[k] += s[k];
  }
  zel::secure_zero_obj(wk);
}
#endif  // __SSE2__

#if defined(__x86_64__) || defined(__i386__)
#define ZEL_SHA1_EXT 1

// The same compression with the CPU's SHA extensions: four rounds an
// instruction, the schedule four words at a time. Step G (0..19) runs rounds
// 4G..4G+3 with m[G % 4] holding their words, and moves the schedule on:
// the block three steps ahead starts (sha1msg1), the one two ahead takes
// its xor, the next one is finished (sha1msg2).
template <int G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void ext_step(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m) {
  __m128i& e = (G % 2 == 0) ? e0 : e1;
  __m128i& other = (G % 2 == 0) ? e1 : e0;
  if constexpr (G == 0) e = _mm_add_epi32(e, m[0]);
  else e = _mm_sha1nexte_epu32(e, m[G % 4]);
  other = abcd;
  if constexpr (G >= 3 && G + 1 < 20) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], m[G % 4]);
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
  if constexpr (G >= 1 && G + 3 < 20) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], m[G % 4]);
  if constexpr (G >= 2 && G + 2 < 20) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], m[G % 4]);
}

// Kept inline: as a call of its own the state went through memory at every
// step (three times slower).
template <int... G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void ext_rounds(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m,
                                                           std::integer_sequence<int, G...>) {
  (ext_step<G>(abcd, e0, e1, m), ...);
}

// Compresses `blocks` blocks into h: from message bytes (big-endian words)
// when Words is false, else from 16 words each already in host order.
template <bool Words>
__attribute__((target("sha,sse4.1"))) void compress_ext(uint32_t* h, const void* data, size_t blocks) {
  const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(int(h[4]), 0, 0, 0);
  const auto* p = static_cast<const unsigned char*>(data);
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abcd_save = abcd, e_save = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      m[i] = Words ? _mm_shuffle_epi32(v, 0x1B) : _mm_shuffle_epi8(v, bswap);
    }
    __m128i e1;
    ext_rounds(abcd, e0, e1, m, std::make_integer_sequence<int, 20>{});
    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool cpu_has_sha_ext() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}
#else
bool cpu_has_sha_ext() { return false; }
#endif

// The rounds in use: the extensions when the CPU has them, else the vector
// schedule where there is SSE2 (chosen once), unless a test or benchmark
// asks for another.
using zel::Sha1Rounds;

Sha1Rounds best_rounds() {
  if (cpu_has_sha_ext()) return Sha1Rounds::Extensions;
#ifdef ZEL_SHA1_VEC
  return Sha1Rounds::Vector;
#else
  return Sha1Rounds::Plain;
#endif
}

std::atomic<Sha1Rounds> g_rounds{best_rounds()};

inline Sha1Rounds rounds() { return g_rounds.load(std::memory_order_relaxed); }

void compress(SHA1Context* ctx) {
#ifdef ZEL_SHA1_EXT
  if (rounds() == Sha1Rounds::Extensions) {
    compress_ext<true>(ctx->H, ctx->W, 1);
    return;
  }
#endif
  compress_portable(ctx);
}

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
  const uint32_t runs = n / 64;
  const Sha1Rounds how = runs > 0 ? rounds() : Sha1Rounds::Plain;
  if (how != Sha1Rounds::Plain) {
#ifdef ZEL_SHA1_EXT
    if (how == Sha1Rounds::Extensions) compress_ext<false>(ctx->H, p, runs);
#endif
#ifdef ZEL_SHA1_VEC
    if (how == Sha1Rounds::Vector) compress_vec(ctx->H, p, runs);
#endif
    p += size_t(64) * runs;
    // The last run stays in the block, as the plain rounds leave it.
    for (int k = 0; k < 16; ++k) ctx->W[k] = be32(p - 64 + 4 * k);
  } else {
    for (uint32_t r = runs; r > 0; --r) {
      for (int k = 0; k < 16; ++k) ctx->W[k] = be32(p + 4 * k);
      compress_portable(ctx);
      p += 64;
    }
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

namespace zel {

bool sha1_cpu_has_extensions() { return cpu_has_sha_ext(); }

Sha1Rounds sha1_select(Sha1Rounds want) {
  Sha1Rounds got = want;
  if (got == Sha1Rounds::Extensions && !cpu_has_sha_ext()) got = Sha1Rounds::Vector;
#ifndef ZEL_SHA1_VEC
  if (got == Sha1Rounds::Vector) got = Sha1Rounds::Plain;
#endif
  g_rounds.store(got, std::memory_order_relaxed);
  return got;
}

Sha1Rounds sha1_default_rounds() { return best_rounds(); }

}  // namespace zel
