// Fast bounded bit reader for the macroblock layer: peeks 32 bits at any
// position (zeros past the end of the data, never a read beyond it), reads
// Exp-Golomb codes, and lets the caller check for an overrun once per
// macroblock.
//
// The reader keeps the next bits of the data in a 64-bit word, refilled
// when fewer than 32 remain, so most codes of a macroblock come from the word
// without touching memory. Set `pos` only before the first read.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel::h264 {

struct MbBits {
  const uint8_t* buf = nullptr;
  uint32_t bytes = 0;  // length of the data in bytes
  uint32_t pos = 0;    // bit position
  uint64_t w = 0;      // the bits from pos on, MSB first (zeros past the end)
  int n = 0;           // how many bits of w are valid

  uint32_t bits() const { return bytes * 8; }
  bool overrun() const { return pos > bits(); }

  void refill() {
    const uint32_t b = pos >> 3;
    uint64_t v = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (b + 8 <= bytes && b + 8 > b) {  // one load while 8 bytes of data remain
      std::memcpy(&v, buf + b, 8);
      v = __builtin_bswap64(v);
    } else
#endif
    {
      for (uint32_t i = 0; i < 8; i++) v = v << 8 | (b + i < bytes && b + i >= b ? buf[b + i] : 0);
    }
    w = v << (pos & 7);
    n = 64 - int(pos & 7);
  }
  uint32_t peek32() {
    if (n < 32) refill();
    return uint32_t(w >> 32);
  }
  // After a peek: k <= 32.
  void skip(int k) {
    w <<= k;
    n -= k;
    pos += uint32_t(k);
  }
  uint32_t peek(int k) { return k ? peek32() >> (32 - k) : 0; }  // k in 0..32
  uint32_t u(int k) {  // k in 0..32
    if (!k) return 0;
    const uint32_t v = peek32() >> (32 - k);
    skip(k);
    return v;
  }
  uint32_t u1() {
    const uint32_t v = peek32() >> 31;
    skip(1);
    return v;
  }
  // ue(v); codes longer than 32 bits are corrupt data: they yield
  // 0xFFFFFFFF and move the position past the end.
  uint32_t ue() {
    uint32_t v = peek32();
    if (v >= 0x10000) {
      const int lz = __builtin_clz(v);
      skip(2 * lz + 1);
      return (v >> (31 - 2 * lz)) - 1;
    }
    return ue_long();
  }
  int32_t se() {
    uint32_t k = ue();
    if (k == 0xFFFFFFFFu) return 0;
    return (k & 1) ? int32_t((k + 1) >> 1) : -int32_t(k >> 1);
  }

 private:
  [[gnu::noinline]] uint32_t ue_long() {  // 16 or more leading zeros (rare)
    int lz = 0;
    while (lz < 32 && u1() == 0) lz++;
    if (lz >= 32) {
      pos = bits() + 1;
      n = 0;
      return 0xFFFFFFFFu;
    }
    uint32_t r = lz ? u(lz) : 0;
    return (uint32_t(1) << lz) - 1 + r;
  }
};

}  // namespace zel::h264
