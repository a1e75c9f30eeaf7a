// Constant tables of the macroblock layer.
#include "h264/macroblock.h"
#include "h264/transform.h"

namespace zel::h264 {

namespace {
// Supplies the lookup data that turns a type number into flags and a block number into a place on
// the neighbour grid. The type tables are plain rows of MB_ flag words, apart from the intra one,
// whose Intra 16x16 rows are computed from the type number. The block positions are worked out at
// compile time in a helper object and copied out element by element, so they need no set-up at run
// time.
constexpr MbTypeEntry i16(int t) {
  // mb_type 1..24 of an I slice: mode, chroma pattern, luma pattern.
  return {MB_I16, int8_t((t - 1) % 4), int8_t(((t - 1) / 4 % 3) * 16 + (t >= 13 ? 15 : 0))};
}
}  // namespace

// Type 18 gives mode 17 % 4 = 1, chroma pattern 17 / 4 % 3 = 1 and full luma, so b is 16 + 15 =
// 31. The -1 entries belong to types that carry neither a mode nor a pattern.
const MbTypeEntry I_mb_type_table[26] = {
    {MB_I4, -1, -1}, i16(1),  i16(2),  i16(3),  i16(4),  i16(5),  i16(6),  i16(7),  i16(8),
    i16(9),          i16(10), i16(11), i16(12), i16(13), i16(14), i16(15), i16(16), i16(17),
    i16(18),         i16(19), i16(20), i16(21), i16(22), i16(23), i16(24), {MB_IPCM, -1, -1},
};
const MbTypeEntry P_mb_type_table[5] = {
    {0x1008, 1, 0}, {0x3010, 2, 0}, {0x3020, 2, 0}, {0x3040, 4, 0}, {0x3240, 4, 0},
};
// 0x9010 is MB_P0L0, MB_P1L1 and MB_16x8: upper half from list 0, lower half from list 1. Entry 0
// has no shape bit, so is_inter() is false for it until one is added.
const MbTypeEntry B_mb_type_table[23] = {
    {0x0100, 1, 0}, {0x1008, 1, 0}, {0x4008, 1, 0}, {0x5008, 1, 0}, {0x3010, 2, 0}, {0x3020, 2, 0},
    {0xC010, 2, 0}, {0xC020, 2, 0}, {0x9010, 2, 0}, {0x9020, 2, 0}, {0x6010, 2, 0}, {0x6020, 2, 0},
    {0xB010, 2, 0}, {0xB020, 2, 0}, {0xE010, 2, 0}, {0xE020, 2, 0}, {0x7010, 2, 0}, {0x7020, 2, 0},
    {0xD010, 2, 0}, {0xD020, 2, 0}, {0xF010, 2, 0}, {0xF020, 2, 0}, {0xF040, 4, 0},
};
const MbTypeEntry P_sub_mb_type_table[4] = {{0x1008, 1, 0}, {0x1010, 2, 0}, {0x1020, 2, 0}, {0x1040, 4, 0}};
// The shape bits apply one level down here: MB_16x16 means an undivided 8x8 block and MB_8x8 four
// 4x4 blocks.
const MbTypeEntry B_sub_mb_type_table[13] = {
    {0x0100, 1, 0}, {0x1008, 1, 0}, {0x4008, 1, 0}, {0x5008, 1, 0}, {0x3010, 2, 0}, {0x3020, 2, 0}, {0xC010, 2, 0},
    {0xC020, 2, 0}, {0xF010, 2, 0}, {0xF020, 2, 0}, {0x3040, 4, 0}, {0xC040, 4, 0}, {0xF040, 4, 0},
};

namespace {
struct Scans {
  uint8_t b8[24];
  uint8_t s4[24][2];
  constexpr Scans() : b8{}, s4{} {
    for (int n = 0; n < 16; n++) {
      int x = (n & 1) + ((n >> 2) & 1) * 2, y = ((n >> 1) & 1) + ((n >> 3) & 1) * 2;
      // The grid is 8 wide, so the left neighbour is at -1 and the upper one at -8. Block 6 has x
      // = 2, y = 1 and lands on 8 * 2 + 4 + 2 = 22.
      b8[n] = uint8_t(8 * (1 + y) + 4 + x);
      s4[n][0] = uint8_t(x);
      s4[n][1] = uint8_t(y);
    }
    // Four blocks per chroma plane, in columns 1 and 2, leaving a free column to the left and a
    // free row above each plane for neighbours.
    const uint8_t c[8] = {9, 10, 17, 18, 33, 34, 41, 42};
    for (int i = 0; i < 8; i++) {
      b8[16 + i] = c[i];
      s4[16 + i][0] = uint8_t((i & 1) * 4);
      s4[16 + i][1] = uint8_t(((i >> 1) & 1) * 4);
    }
  }
};
constexpr Scans kScans;
}  // namespace

const uint8_t Block8Scan[24] = {
    kScans.b8[0],  kScans.b8[1],  kScans.b8[2],  kScans.b8[3],  kScans.b8[4],  kScans.b8[5],
    kScans.b8[6],  kScans.b8[7],  kScans.b8[8],  kScans.b8[9],  kScans.b8[10], kScans.b8[11],
    kScans.b8[12], kScans.b8[13], kScans.b8[14], kScans.b8[15], kScans.b8[16], kScans.b8[17],
    kScans.b8[18], kScans.b8[19], kScans.b8[20], kScans.b8[21], kScans.b8[22], kScans.b8[23],
};
#define S(n) {kScans.s4[n][0], kScans.s4[n][1]}
const uint8_t sub4x4scan[24][2] = {S(0),  S(1),  S(2),  S(3),  S(4),  S(5),  S(6),  S(7),
                                   S(8),  S(9),  S(10), S(11), S(12), S(13), S(14), S(15),
                                   S(16), S(17), S(18), S(19), S(20), S(21), S(22), S(23)};
#undef S

// The second half is the 4:2:0 mapping; the first half (monochrome) is
// never used and left zero.
const uint8_t NCBP[96][2] = {
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {47, 0},  {31, 16}, {15, 1},  {0, 2},   {23, 4},  {27, 8},  {29, 32}, {30, 3},
    {7, 5},   {11, 10}, {13, 12}, {14, 15}, {39, 47}, {43, 7},  {45, 11}, {46, 13},
    {16, 14}, {3, 6},   {5, 9},   {10, 31}, {12, 35}, {19, 37}, {21, 42}, {26, 44},
    {28, 33}, {35, 34}, {37, 36}, {42, 40}, {44, 39}, {1, 43},  {2, 45},  {4, 46},
    {8, 17},  {17, 18}, {18, 20}, {20, 24}, {24, 19}, {6, 21},  {9, 26},  {22, 28},
    {25, 23}, {32, 27}, {33, 29}, {34, 30}, {36, 22}, {40, 25}, {38, 38}, {41, 41},
};

}  // namespace zel::h264
