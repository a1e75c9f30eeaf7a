// Fast bounded bit reader for the macroblock layer: peeks 32 bits at any
// position (zeros past the end of the data, never a read beyond it), reads
// Exp-Golomb codes, and lets the caller check for an overrun once per
// macroblock.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel::h264 {

struct MbBits {
  const uint8_t* buf = nullptr;
  uint32_t bytes = 0;  // length of the data in bytes
  uint32_t pos = 0;    // bit position
  uint32_t bits() const { return bytes * 8; }
  bool overrun() const { return pos > bits(); }

  uint32_t peek32() const {
    uint32_t b = pos >> 3;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (b + 8 <= bytes) {  // one load while 8 bytes of data remain
      uint64_t w;
      std::memcpy(&w, buf + b, 8);
      return uint32_t((__builtin_bswap64(w) << (pos & 7)) >> 32);
    }
#endif
    uint32_t v;
    if (b + 4 <= bytes) {
      v = uint32_t(buf[b]) << 24 | uint32_t(buf[b + 1]) << 16 | uint32_t(buf[b + 2]) << 8 | buf[b + 3];
    } else {
      v = 0;
      for (uint32_t i = 0; i < 4; i++) v = v << 8 | (b + i < bytes ? buf[b + i] : 0);
    }
    uint32_t s = pos & 7;
    if (s) {
      uint32_t nx = b + 4 < bytes ? buf[b + 4] : 0;
      v = v << s | nx >> (8 - s);
    }
    return v;
  }
  uint32_t peek(int n) const { return n ? peek32() >> (32 - n) : 0; }  // n in 0..32
  void skip(int n) { pos += uint32_t(n); }
  uint32_t u(int n) {
    uint32_t v = peek(n);
    pos += uint32_t(n);
    return v;
  }
  uint32_t u1() {
    uint32_t b = pos >> 3;
    uint32_t v = b < bytes ? (buf[b] >> (7 - (pos & 7))) & 1 : 0;
    pos++;
    return v;
  }
  // ue(v); codes longer than 32 bits are corrupt data: they yield
  // 0xFFFFFFFF and move the position past the end.
  uint32_t ue() {
    uint32_t v = peek32();
    if (v >= 0x10000) {
      int lz = __builtin_clz(v);
      pos += uint32_t(2 * lz + 1);
      return (v >> (31 - 2 * lz)) - 1;
    }
    int lz = 0;
    while (lz < 32 && u1() == 0) lz++;
    if (lz >= 32) {
      pos = bits() + 1;
      return 0xFFFFFFFFu;
    }
    uint32_t r = lz ? u(lz) : 0;
    return (uint32_t(1) << lz) - 1 + r;
  }
  int32_t se() {
    uint32_t k = ue();
    if (k == 0xFFFFFFFFu) return 0;
    return (k & 1) ? int32_t((k + 1) >> 1) : -int32_t(k >> 1);
  }
};

}  // namespace zel::h264
