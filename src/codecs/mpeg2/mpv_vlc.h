// Variable-length code tables of MPEG-1/2 video (ISO/IEC 13818-2 Annex B),
// turned into lookup tables once, and the bit reader of the slice layer.
#pragma once

#include <cstdint>

namespace zel::mpeg2 {

// Reads MSB first from [p, end); past the end every bit is 0 and `over`
// counts the bits read beyond it.
struct Bits {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t window = 0;  // left-aligned: the next bit is bit 63
  int count = 0;        // valid bits in window
  uint32_t over = 0;

  Bits(const uint8_t* start, const uint8_t* stop) : p(start), end(stop) { fill(); }
  void fill() {
    if (end - p >= 8) {
      // Whole bytes that fit below the valid bits, in one load.
      const int n = (64 - count) >> 3;
      uint64_t w;
      __builtin_memcpy(&w, p, 8);
      w = __builtin_bswap64(w);
      window |= (w >> (64 - 8 * n)) << (64 - 8 * n - count);
      p += n;
      count += 8 * n;
      return;
    }
    while (count <= 56) {
      uint64_t b = 0;
      if (p < end) b = *p++;
      else over += 8;
      window |= b << (56 - count);
      count += 8;
    }
  }
  uint32_t peek(int n) const { return uint32_t(window >> (64 - n)); }  // n in 1..32
  void skip(int n) {
    window <<= n;
    count -= n;
    if (count <= 32) fill();
  }
  uint32_t get(int n) {
    const uint32_t v = peek(n);
    skip(n);
    return v;
  }
  // Position of the next unread bit's byte, for a byte-aligned reader.
  const uint8_t* byte_pos() const { return p - count / 8; }
  bool overrun() const { return over > uint32_t(count); }
  void align() { skip(count & 7); }
};

// A code: (length << 8) | value byte, value signed where it carries a sign;
// 0 for no code.
struct Vlc {
  int bits;          // lookup width
  const int16_t* t;  // 1 << bits entries: value << 5 | length; length 0 none
};

// A DCT coefficient code: run, level and length (sign not included);
// run 64 end of block, 65 escape; length 0 no code.
struct DctCode {
  uint8_t len;
  uint8_t run;
  uint8_t level;
};

struct Tables {
  Vlc mba;        // macroblock_address_increment: 1..33, 34 escape, 35 stuffing
  Vlc mb_type[4];  // I, P, B, D
  Vlc cbp;
  Vlc motion;     // |motion_code| 0..16 (sign read after)
  Vlc dc_luma, dc_chroma;  // dct_dc_size
  // Table B.14 (0) and B.15 (1): first level on 10 bits, second level on
  // the 16 bits of codes that begin with seven zeros.
  DctCode dct1[2][1024];
  DctCode dct2[2][512];
};

const Tables& tables();

inline int vlc_get(Bits& b, const Vlc& v, int* value) {
  const int16_t e = v.t[b.peek(v.bits)];
  const int len = e & 31;
  if (!len) return 0;
  b.skip(len);
  *value = e >> 5;
  return 1;
}

// One DCT code of table `tab` (0 B.14, 1 B.15); first: the first
// coefficient of a non-intra block ("1s" is run 0, level 1).
inline DctCode dct_get(Bits& b, const Tables& t, int tab, bool first) {
  const uint32_t top = b.peek(16);
  if (first && (top >> 15)) return DctCode{1, 0, 1};
  DctCode c = t.dct1[tab][top >> 6];
  if (!c.len && (top >> 9) == 0) c = t.dct2[tab][top & 511];
  return c;
}

extern const uint8_t kZigzag[64];
extern const uint8_t kAlternate[64];
extern const uint8_t kNonLinearQscale[32];
extern const uint8_t kDefaultIntraMatrix[64];  // natural order

}  // namespace zel::mpeg2
