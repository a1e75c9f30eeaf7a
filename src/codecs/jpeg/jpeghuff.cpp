// The Huffman stage of the baseline JPEG decoder (T.81 Annex F.2): canonical
// tables with an 8-bit first-level lookup, the bit reader with byte stuffing
// and markers, and the decoding of one block into 8 x 8 samples.
#include <cstdlib>
#include <cstring>

#include "base/intr.h"
#include "codecs/idct.h"
#include "codecs/jpeg/jpeg.h"

extern "C" {

// Zig-zag position to natural (row-major) position (T.81 Figure A.6), then
// 16 entries of 63 so that a run past the last position lands on it.
const uint8_t jpeg_natural_order_u8[80] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

int jpeg_DecoderHuffmanCreate(JpegHuffmanState** slot) {
  auto* s = static_cast<JpegHuffmanState*>(kzalloc(sizeof(JpegHuffmanState), 0));
  if (!s) return 1;
  *slot = s;
  return 0;
}

void jpeg_DecoderHuffmanSetBuffer(JpegHuffmanState* s, const uint8_t* data, uint32_t size) {
  s->data = data;
  s->size = data ? size : 0;
  s->pos = 0;
  s->window = 0;
  s->bits = 0;
  s->fill_bits = 0;
}

void jpeg_DecoderHuffmanDelete(JpegHuffmanState* s) { kfree(s); }

int jpeg_DecoderHuffmanCreateTable(JpegHuffmanTable** slot, const uint8_t counts[17], const uint8_t* values) {
  auto* t = static_cast<JpegHuffmanTable*>(kzalloc(sizeof(JpegHuffmanTable), 0));
  if (!t) return 1;
  int32_t code = 0, total = 0;
  int longest = 0;
  for (int len = 1; len <= 16; len++) {
    const int n = counts[len];
    t->counts[len] = n;
    if (total + n > 255) {
      kfree(t);
      return 1;
    }
    t->offset[len] = total - code;
    std::memcpy(t->values + total, values + total, size_t(n));
    total += n;
    code += n;
    t->limit[len] = code;
    // More codes than a length can hold over-fill the code space (the
    // all-ones code of a length stays unused by longer codes only when
    // no longer code follows).
    if (code > (int32_t(1) << len)) {
      kfree(t);
      return 1;
    }
    if (n) longest = len;
    code <<= 1;
  }
  // A length whose codes filled the space, with longer codes after it.
  code = 0;
  for (int len = 1; len <= 16; len++) {
    code += t->counts[len];
    if (code == (int32_t(1) << len) && len < longest) {
      kfree(t);
      return 1;
    }
    code <<= 1;
  }
  t->values[total] = 0;
  for (int len = 1; len <= 16; len++) {
    const int n = t->counts[len];
    if (!n) continue;
    const int32_t first = t->limit[len] - n;
    if (len <= 8) {
      const int sh = 8 - len;
      for (int32_t c = first; c < t->limit[len]; c++) {
        const uint16_t e = uint16_t(len << 8 | t->values[c + t->offset[len]]);
        for (int32_t p = c << sh; p < (c + 1) << sh && p <= 255; p++) t->lookup[p] = e;
      }
    } else {
      const int sh = len - 8;
      for (int32_t p = first >> sh; p <= (t->limit[len] - 1) >> sh && p <= 255; p++)
        if (!t->lookup[p]) t->lookup[p] = uint16_t(len << 8);
    }
  }
  for (int p = 0; p < 1024; p++) {
    const unsigned e = t->lookup[p >> 2];
    const int len = int(e >> 8);
    if (!len || len > 8) continue;
    const int sym = int(e & 255), run = sym >> 4, size = sym & 15;
    if (!size) {
      t->ac_fast[p] = (run == 15 ? 2 : 3) << 6 | len;
    } else if (len + size <= 10) {
      const uint32_t m = uint32_t(p >> (10 - len - size)) & ((1u << size) - 1);
      const int v = m < (1u << (size - 1)) ? int(m) - (1 << size) + 1 : int(m);
      t->ac_fast[p] = int32_t(uint32_t(v) << 16 | uint32_t(run) << 8 | 1u << 6 | uint32_t(len + size));
    }
  }
  t->limit[17] = 131072;
  t->offset[17] = -131072;
  t->value_count = total;
  *slot = t;
  return 0;
}

void jpeg_DecoderHuffmanDeleteTable(JpegHuffmanTable* t) { kfree(t); }

void jpeg_DecoderHuffmanGetTable(const JpegHuffmanTable* t, uint8_t counts[17], uint8_t* values) {
  counts[0] = 0;
  for (int len = 1; len <= 16; len++) counts[len] = uint8_t(t->counts[len]);
  std::memcpy(values, t->values, size_t(t->value_count));
}

}  // extern "C"

namespace {

// The reader works on a copy of the state's fields held in registers.
struct Bits {
  const uint8_t* data;
  uint32_t size, pos;
  uint64_t window;
  int bits, fill;

  explicit Bits(const JpegHuffmanState* s)
      : data(s->data), size(s->size), pos(s->pos), window(s->window), bits(s->bits), fill(s->fill_bits) {}
  void store(JpegHuffmanState* s) const {
    s->pos = pos;
    s->window = window;
    s->bits = bits;
    s->fill_bits = fill;
  }

  // Loads bytes until more than 56 bits are held. A stuffed 0xFF 0x00 is one
  // 0xFF; at a marker or the data's end zero bits are shifted in and the
  // position stays (on the marker's 0xFF).
  [[gnu::noinline]] void refill() {
    while (bits <= 56) {
      if (pos < size) {
        const uint8_t b = data[pos];
        if (b != 0xFF) {
          pos++;
        } else if (pos + 1 < size && data[pos + 1] == 0) {
          pos += 2;
        } else {
          goto zeros;
        }
        window = window << 8 | b;
        bits += 8;
        continue;
      }
    zeros:
      const int add = ((63 - bits) >> 3) << 3;
      window = add >= 64 ? 0 : window << add;
      bits += add;
      fill += add;
      break;
    }
    if (fill > bits) fill = bits;
  }
  void need(int n) {
    if (bits < n) refill();
  }
  // Stream bits that are not padding of a marker or the data's end.
  int real() const { return bits > fill ? bits - fill : 0; }
  bool stopped() const { return pos >= size || (data[pos] == 0xFF && pos + 1 < size && data[pos + 1] != 0); }

  uint32_t get(int n) {  // n in 1..16, after need()
    bits -= n;
    return uint32_t(window >> bits) & ((1u << n) - 1);
  }

  // One code of the table; at least 16 bits must be held.
  int decode(const JpegHuffmanTable* t) {
    const unsigned e = t->lookup[(window >> (bits - 8)) & 255];
    int len = int(e >> 8);
    if (len && len <= 8) {
      bits -= len;
      return int(e & 255);
    }
    if (!len) len = 9;  // no code starts with these 8 bits
    int32_t code = int32_t(window >> (bits - len)) & ((1 << len) - 1);
    while (len < 17 && code >= t->limit[len]) {
      len++;
      code = int32_t(window >> (bits - len)) & ((1 << len) - 1);
    }
    bits -= len < 17 ? len : 16;
    if (len >= 17) return 0;  // not a code of this table
    const int32_t i = code + t->offset[len];
    return i >= 0 && i < t->value_count ? t->values[i] : 0;
  }
};

// T.81 EXTEND: s magnitude bits to a signed value.
inline int extend(uint32_t v, int s) { return v < (1u << (s - 1)) ? int(v) - (1 << s) + 1 : int(v); }

inline void fill_block(uint8_t* dst, int stride, uint8_t v) {
  for (int r = 0; r < 8; r++) std::memset(dst + std::ptrdiff_t(r) * stride, v, 8);
}

}  // namespace

namespace zel {

void jpeg_huffman_restart(JpegHuffmanState* s) {
  s->window = 0;
  s->bits = 0;
  s->fill_bits = 0;
  // Expected: the reader stands on the RSTn marker. Otherwise resynchronise
  // at the next one; any other marker (EOI) is left for the parser.
  uint32_t p = s->pos;
  while (p + 1 < s->size) {
    if (s->data[p] == 0xFF) {
      const uint8_t m = s->data[p + 1];
      if (m >= 0xD0 && m <= 0xD7) {
        s->pos = p + 2;
        return;
      }
      if (m != 0 && m != 0xFF) break;
    }
    p++;
  }
  s->pos = p < s->size ? p : s->size;
}

}  // namespace zel

extern "C" {

void jpeg_DecoderIDCT8x8_U8_S16_DC(uint8_t* dst, JpegHuffmanState* s, int stride) {
  const int d = s->coef[0];
  const uint8_t v = d < 0 ? 0 : d >= 2044 ? 255 : uint8_t((d + 4) >> 3);
  fill_block(dst, stride, v);
}

void jpeg_DecoderHuffmanDrawData(JpegDecoder* dec, uint8_t* dst, int stride, int i) {
  JpegHuffmanState* s = dec->huff;
  Bits br(s);
  // Nothing left of the data (its end, or a marker that ends the scan
  // early): the block is mid-grey.
  if (br.real() == 0 && br.stopped()) {
    fill_block(dst, stride, 128);
    return;
  }
  const JpegHuffmanTable* dct = dec->scan_dc[i];
  const JpegHuffmanTable* act = dec->scan_ac[i];
  const int16_t* q = dec->scan_q[i];
  int16_t* coef = s->coef;

  br.need(32);
  const int ds = br.decode(dct);
  // Tables are checked when they are defined: categories of at most 11,
  // magnitudes of at most 10 bits.
  const int diff = ds ? extend(br.get(ds), ds) : 0;
  dec->dc_pred[i] = int16_t(dec->dc_pred[i] + diff);
  coef[0] = int16_t(dec->dc_pred[i] * q[0] + 1024);

  bool ac = false;
  for (int k = 1; k <= 63;) {
    br.need(32);
    const int32_t e = act->ac_fast[(br.window >> (br.bits - 10)) & 1023];
    if (e & 63) {
      br.bits -= e & 63;
      const int kind = (e >> 6) & 3;
      if (kind == 1) {
        k += (e >> 8) & 15;
        const int p = jpeg_natural_order_u8[k];
        coef[p] = int16_t((e >> 16) * q[p]);
        ac = true;
        k++;
        continue;
      }
      if (kind == 3) break;
      k += 16;
      continue;
    }
    const int rs = br.decode(act);
    const int r = rs >> 4, sz = rs & 15;
    if (!sz) {
      if (r != 15) break;
      k += 16;
      continue;
    }
    k += r;
    const int v = extend(br.get(sz), sz);
    const int p = jpeg_natural_order_u8[k];
    coef[p] = int16_t(v * q[p]);
    ac = true;
    k++;
  }
  br.store(s);
  if (!ac) {
    jpeg_DecoderIDCT8x8_U8_S16_DC(dst, s, stride);
    coef[0] = 0;
  } else {
    zel::idct_table().u8(dst, coef, stride);
    std::memset(coef, 0, sizeof(s->coef));
  }
}

}  // extern "C"
