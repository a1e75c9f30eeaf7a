// The macroblock layer's shared pieces: type flags and type tables, grid
// positions of the neighbourhood grids, and the internal entry points that
// parsing, motion-vector prediction, reconstruction and deblocking share.
#pragma once

#include <cstdint>
#include <cstring>

#include "h264/h264d.h"

namespace zel::h264 {

// Type flag bits.
enum : int {
  MB_I4 = 0x0001,
  MB_I16 = 0x0002,
  MB_IPCM = 0x0004,
  MB_16x16 = 0x0008,
  MB_16x8 = 0x0010,
  MB_8x16 = 0x0020,
  MB_8x8 = 0x0040,
  MB_DIRECT = 0x0100,
  MB_REF0 = 0x0200,
  MB_SKIP = 0x0800,
  MB_P0L0 = 0x1000,
  MB_P1L0 = 0x2000,
  MB_P0L1 = 0x4000,
  MB_P1L1 = 0x8000,
};
inline bool is_intra(int f) { return (f & 7) != 0; }
inline bool is_inter(int f) { return (f & 0x78) != 0; }
// Some partition of the macroblock is predicted from list l.
inline bool uses_list(int f, int l) { return (f & (0x3000 << (2 * l))) != 0; }

struct MbTypeEntry {
  uint16_t flags;
  int8_t a;  // intra: Intra16x16 mode; inter: partition count
  int8_t b;  // intra: coded_block_pattern
};
extern const MbTypeEntry I_mb_type_table[26];
extern const MbTypeEntry P_mb_type_table[5];
extern const MbTypeEntry B_mb_type_table[23];
extern const MbTypeEntry P_sub_mb_type_table[4];
extern const MbTypeEntry B_sub_mb_type_table[13];

// Grid position of block n (0-15 luma in the standard's order, 16-23 chroma).
extern const uint8_t Block8Scan[24];
// (x, y) of luma block n in 4x4 units; for 16-23 the chroma pixel offsets.
extern const uint8_t sub4x4scan[24][2];
// coded_block_pattern by codeNum: [48 + code][0] Intra 4x4, [1] inter.
extern const uint8_t NCBP[96][2];

inline int16_t mv_x(uint32_t v) { return int16_t(v & 0xFFFF); }
inline int16_t mv_y(uint32_t v) { return int16_t(v >> 16); }
inline uint32_t mv_pack(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

// Vectors between a picture's row (x, y pairs of int16) and packed words: on
// a little-endian machine both hold the same bytes.
inline void mv_row_to_picture(int16_t* m, const uint32_t* v, int n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(m, v, size_t(n) * 4);
#else
  for (int i = 0; i < n; i++) {
    m[2 * i] = mv_x(v[i]);
    m[2 * i + 1] = mv_y(v[i]);
  }
#endif
}
inline void mv_row_from_picture(uint32_t* v, const int16_t* m, int n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(v, m, size_t(n) * 4);
#else
  for (int i = 0; i < n; i++) v[i] = mv_pack(m[2 * i], m[2 * i + 1]);
#endif
}

// Motion-vector prediction on the grids.
uint32_t predict_mv(H264dContext* ctx, int n, int w, int list, int ref);
uint32_t predict_pskip(H264dContext* ctx);
uint32_t predict_16x8(H264dContext* ctx, int part, int list, int ref);
uint32_t predict_8x16(H264dContext* ctx, int part, int list, int ref);
// B direct prediction of the macroblock (flags in/out).
int predict_direct(H264dContext* ctx, int* flags);

void load_mb_neighbours(H264dContext* ctx, H264dMacroblock* mb, int flags);
void store_mb_motion(H264dContext* ctx, int flags);

// Deblocking of rows row0..row1-1 of the current picture.
void deblock_rows(H264dContext* ctx, int row0, int row1);
// After a macroblock is decoded: filters the rows no macroblock still to be
// decoded needs unfiltered (while they are still in the cache); the rest is
// filtered by deblock_picture.
void deblock_decoded_rows(H264dContext* ctx);

}  // namespace zel::h264
