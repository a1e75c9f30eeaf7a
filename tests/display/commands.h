// Builders of downstream display commands, in network order, for the tests,
// the tools and the benchmark. Colours are given as the word's value read
// big-endian: pad << 24 | blue << 16 | green << 8 | red.
#pragma once

#include <cstdint>
#include <vector>

#include "base/wire.h"

namespace zel::test {

using Bytes = std::vector<uint8_t>;

// Writes the 12-byte header that most builders here extend by chaining onto the returned builder.
// The sequence number is masked to 24 bits so it can't spill into the opcode byte, and coordinates
// keep their low 16 bits, so -1 goes out as 0xFFFF.
inline WireBuilder head(uint8_t op, uint32_t seq, int x = 0, int y = 0, int w = 0, int h = 0) {
  uint8_t h12[12];
  store_be32(h12, uint32_t(op) << 24 | (seq & 0xFFFFFF));
  store_be16(h12 + 4, uint16_t(x));
  store_be16(h12 + 6, uint16_t(y));
  store_be16(h12 + 8, uint16_t(w));
  store_be16(h12 + 10, uint16_t(h));
  WireBuilder b;
  b.bytes(h12, 12);
  return b;
}

// Nothing checks that words holds w * h entries, so a test can build a body that disagrees with
// its header.
inline Bytes set32(uint32_t seq, int x, int y, int w, int h, const std::vector<uint32_t>& words) {
  auto b = head(0xA1, seq, x, y, w, h);
  for (uint32_t v : words) b.be32(v);
  return b.buf();
}
// rows: h rows of w pixels of (blue, green, red), each row padded to 4.
inline Bytes set24(uint32_t seq, int x, int y, int w, int h, const Bytes& rows) {
  // The rows must arrive already padded, since no alignment follows: with w = 3 each row is 9
  // pixel bytes plus 3 of padding.
  auto b = head(0xA6, seq, x, y, w, h);
  b.bytes(rows.data(), rows.size());
  return b.buf();
}
inline Bytes fill(uint32_t seq, int x, int y, int w, int h, uint32_t colour, bool rop = false) {
  return head(rop ? 0xBB : 0xA2, seq, x, y, w, h).be32(colour).buf();
}
inline Bytes copy(uint32_t seq, int x, int y, int w, int h, int sx, int sy) {
  return head(0xA4, seq, x, y, w, h).be16(uint16_t(sx)).be16(uint16_t(sy)).buf();
}
// bitmap: h rows of (w + 7) / 8 bytes, most significant bit leftmost.
inline Bytes glyph(uint32_t seq, int x, int y, int w, int h, uint32_t colour, const Bytes& bitmap) {
  // The colour takes bytes 12 to 15 and the bitmap starts at 16. A 5x3 glyph has 3 bitmap bytes,
  // so 19 bytes are padded to 20.
  auto b = head(0xA3, seq, x, y, w, h).be32(colour);
  b.bytes(bitmap.data(), bitmap.size());
  return b.align(4).buf();
}
inline Bytes bilevel(uint32_t seq, int x, int y, int w, int h, uint32_t bg, uint32_t fg,
                     const Bytes& bitmap) {
  // Background goes before foreground, which puts the bitmap at byte 20.
  auto b = head(0xA5, seq, x, y, w, h).be32(bg).be32(fg);
  b.bytes(bitmap.data(), bitmap.size());
  return b.align(4).buf();
}
inline Bytes spans(uint32_t seq, int x, int y, int w, int h, uint32_t colour, const Bytes& list,
                   bool rop = false) {
  // The list starts at byte 18 in both forms; the plain form is two bytes
  // longer (20 + L rounded up, against 18 + L for the raster-operation form).
  auto b = head(rop ? 0xBC : 0xAE, seq, x, y, w, h).be32(colour).be16(uint16_t(list.size()));
  // The length written before the list leaves out the padding. With L = 2 the plain form is 18 + 2
  // + 2 = 22, padded to 24, while the raster-operation form is 20 and needs none.
  b.bytes(list.data(), list.size());
  if (!rop) b.zeros(2);
  return b.align(4).buf();
}
struct Seg {
  int x1, y1, x2, y2;
};
inline Bytes linesegs(uint32_t seq, int x, int y, uint32_t colour, const std::vector<Seg>& segs,
                      bool rop = false) {
  // The header's width and height stay 0; the segment count at byte 16 gives the length instead.
  // Each segment takes 8 bytes from byte 20 on, so two segments make 36 bytes.
  auto b = head(rop ? 0xBD : 0xB0, seq, x, y, 0, 0).be32(colour).be32(uint32_t(segs.size()));
  for (const Seg& s : segs)
    b.be16(uint16_t(s.x1)).be16(uint16_t(s.y1)).be16(uint16_t(s.x2)).be16(uint16_t(s.y2));
  return b.buf();
}

// Control commands.
inline Bytes set_display(uint32_t seq, int w, int h) {
  // The size goes at bytes 16 and 18, after two zero halfwords, and not into the header's
  // rectangle, which stays 0.
  return head(0xA8, seq).be16(0).be16(0).be16(uint16_t(w)).be16(uint16_t(h)).buf();
}
inline Bytes set_cursor(uint32_t seq, int hx, int hy, int w, int h, uint32_t bg, uint32_t fg,
                        const Bytes& planes) {
  // The hot spot hx, hy travels in the header's x and y fields.
  auto b = head(0xA9, seq, hx, hy, w, h).be32(bg).be32(fg);
  b.bytes(planes.data(), planes.size());
  return b.align(4).buf();
}
inline Bytes set_pointer(uint32_t seq, int x, int y, bool long_form = false) {
  // Byte 13 marks the form: 0xC0 goes with 8 more bytes, 24 in all against 16 for the short form.
  auto b = head(0xAA, seq, x, y).u8(0).u8(long_form ? 0xC0 : 0).be16(0);
  if (long_form) b.zeros(8);
  return b.buf();
}
inline Bytes set_locks(uint32_t seq, int bits) { return head(0xAB, seq).u8(0).u8(uint8_t(bits)).be16(0).buf(); }
inline Bytes damage_repair(uint32_t seq, uint32_t epoch, uint32_t s) {
  return head(0xAC, seq).be32(epoch).be32(s).buf();
}
inline Bytes flush(uint32_t seq, uint32_t epoch) {
  // Built without head because the epoch sits at byte 4, where head would put x and y. The command
  // is 24 bytes long.
  WireBuilder b;
  b.u8(0xAF).be24(seq).be32(epoch).zeros(16);
  return b.buf();
}
inline Bytes play_audio(uint32_t seq, int samples, int channels, bool one_byte) {
  // The height field carries the format: two channels of one-byte samples give 0x1000 | 0x40 =
  // 0x1040. Channels must be 1 to 16 to fit the top four bits.
  const int h = (channels - 1) << 12 | (one_byte ? 1 << 6 : 0);
  auto b = head(0xB1, seq, 0, 0, samples, h);
  // The body uses the full sample count while the header keeps only 16 bits of it, so samples must
  // stay below 65,536 for the two to agree.
  b.zeros(size_t(samples) * size_t(channels) * (one_byte ? 1 : 2));
  return b.align(4).buf();
}
inline Bytes req_audio(uint32_t seq) { return head(0xB2, seq, 1, 2, 3, 4).zeros(8).buf(); }
inline Bytes kbd_ack(uint32_t seq, uint32_t last, uint32_t next) {
  WireBuilder b;
  b.u8(0xB9).be24(seq).be32(last).be32(next);
  return b.buf();
}
inline Bytes dorop(uint32_t seq) { return head(0xBA, seq, 1, 2, 3, 4).be32(5).be32(6).buf(); }
inline Bytes active_reg(uint32_t seq) { return head(0xC7, seq, 1, 2, 3, 4).zeros(16).buf(); }
// The flags travel in the header's x field, and the command is the bare 12 bytes.
inline Bytes req_perf(uint32_t seq, int flags) { return head(0xD1, seq, flags).buf(); }
inline Bytes enc_stream(uint32_t seq, int payload) {
  auto b = head(0xD2, seq, 1, 2, 3, 4);
  // The halfword 24 + payload counts the bytes after the 12-byte header, without padding. A
  // payload of 5 gives 29 there and 41 bytes in all, padded to 44.
  b.be32(0x01000000).be32(5).be32(6).be16(uint16_t(24 + payload)).be16(7).be16(8).be16(9).be16(10).be16(11);
  b.zeros(size_t(payload));
  return b.align(4).buf();
}
inline Bytes replay(uint32_t seq, int count, uint32_t first, bool with_position = false) {
  WireBuilder b;
  b.u8(0xD3).be24(seq).u8(uint8_t(count)).be24(first);
  // Only a zero count is followed by four more bytes, a position or zeros, making 12 bytes instead
  // of 8. With a nonzero count with_position has no effect.
  if (count == 0 && with_position) b.be16(3).be16(4);
  else if (count == 0) b.zeros(4);
  return b.buf();
}
inline Bytes device_ctrl(uint32_t seq, int n) {
  WireBuilder b;
  b.u8(0xD8).be24(seq).be16(0xFFFF).be16(uint16_t(n)).be16(0).be16(0);
  // Each of the n entries adds 8 bytes to the 12 already written.
  for (int i = 0; i < n; ++i) b.be16(5).be16(0).be16(15).be16(20);
  return b.buf();
}
inline Bytes sized(uint8_t op, uint32_t seq, int size) {
  // The size excludes the padding: size 5 gives 14 + 5 = 19 bytes, sent as 20.
  auto b = head(op, seq, 0, 0, 4, 4).be16(uint16_t(size));
  b.zeros(size_t(size));
  return b.align(4).buf();
}
// A 4x4 N_LC rectangle: one literal repeated by a long copy.
inline Bytes lc(uint32_t seq) {
  const Bytes data = {0x30, 1, 2, 3, 0x01, 0x0F};
  auto b = head(0xAD, seq, 0, 0, 4, 4).be16(uint16_t(data.size()));
  b.bytes(data.data(), data.size());
  return b.align(4).buf();
}
// A 4x4 N_DWT picture, byte-wise plain coding, S = 1: low-pass words on the
// even rows, every run the rest of the row.
inline Bytes dwt(uint32_t seq) {
  WireBuilder p;
  p.u8(1).u8(0).u8(0).u8(5);
  for (int row = 0; row < 4; ++row) {
    // Even rows take 8 + 3 bytes and odd rows 3, so the picture is 4 + 2 * 11 + 2 * 3 = 32 bytes
    // and the command 46, padded to 48.
    if (row % 2 == 0) p.be32(uint32_t(100) << 22).be32(uint32_t(200) << 22);
    p.u8(255).u8(255).u8(255);
  }
  auto b = head(0xBF, seq, 0, 0, 4, 4).be16(uint16_t(p.size()));
  b.bytes(p.data(), p.size());
  return b.align(4).buf();
}
inline Bytes yuv(uint32_t seq, int sw, int sh, int flags) {
  auto b = head(0xA7, seq, 0, 0, sw, sh).be16(uint16_t(sw)).be16(uint16_t(sh)).u8(0).u8(uint8_t(flags));
  // A field value of 3 stands for a factor of 4. Flags 0x12 give 2 and 2.
  int hf = (flags >> 3) & 3, vf = flags & 3;
  if (hf == 3) hf = 4;
  if (vf == 3) vf = 4;
  size_t planes = size_t((flags & 0x40) ? (sw + 1) / 2 : sw) * size_t(sh);
  // The two further planes exist only when both factors are set, and their sizes round up. A 5x3
  // source with factors 2 and 2 needs 15 + 2 * 2 * 3 = 27 bytes.
  if (hf && vf) planes += 2 * size_t((sh + vf - 1) / vf) * size_t((sw + hf - 1) / hf);
  b.zeros(planes);
  return b.align(4).buf();
}

}  // namespace zel::test
