// Code tables of ISO/IEC 13818-2 Annex B as (code, length) lists, expanded
// once into the lookup tables the slice layer reads.
#include "codecs/mpeg2/mpv_vlc.h"

#include <cstring>
#include <vector>

namespace zel::mpeg2 {

// Expands compact lists of variable-length codes into direct lookup tables and holds the scan
// orders and quantiser constants that go with them. The first call of tables() constructs the one
// Built object. Its constructor turns each list into Code entries and passes them to build(),
// which fills the table slots of every code, while the DCT codes go into a two-level table of
// their own. Later calls return the same finished tables, which vlc_get and dct_get index with
// bits peeked from the stream.
const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Maps scan position to natural (row by row) index, like kZigzag, but runs down the columns first:
// positions 0 to 3 are 0, 8, 16, 24, the top half of the first column.
const uint8_t kAlternate[64] = {0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49,
                                41, 33, 26, 18, 3,  11, 4,  12, 19, 27, 34, 42, 50, 58, 35, 43,
                                51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44, 52, 60, 37, 45,
                                53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};
// Indexed by the 5-bit quantiser scale code when q_scale_type is 1. Steps grow from 1 to 2, 4 and
// 8, so code 9 gives 10 and code 31 gives 112.
const uint8_t kNonLinearQscale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18,  20,  22,
                                      24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};
// Already in natural order, so sequence_header copies it straight, whereas a matrix read from the
// stream has to go through kZigzag.
const uint8_t kDefaultIntraMatrix[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                         19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                         22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                         26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

namespace {

// The code is right-aligned, so its leading zeros show only in len: {0x1, 1} is the bit string 1,
// {0x1, 6} is 000001.
struct Code {
  uint16_t code;
  uint8_t len;
  // build() packs this above 5 bits of length in an int16_t, so it must not exceed 1023.
  int16_t value;
};

// B.1: increments 1..33, then escape (34) and stuffing (35).
const uint8_t kMbaCodes[35][2] = {
    {0x1, 1},   {0x3, 3},   {0x2, 3},   {0x3, 4},   {0x2, 4},   {0x3, 5},   {0x2, 5},   {0x7, 7},   {0x6, 7},
    {0xb, 8},   {0xa, 8},   {0x9, 8},   {0x8, 8},   {0x7, 8},   {0x6, 8},   {0x17, 10}, {0x16, 10}, {0x15, 10},
    {0x14, 10}, {0x13, 10}, {0x12, 10}, {0x23, 11}, {0x22, 11}, {0x21, 11}, {0x20, 11}, {0x1f, 11}, {0x1e, 11},
    {0x1d, 11}, {0x1c, 11}, {0x1b, 11}, {0x1a, 11}, {0x19, 11}, {0x18, 11}, {0x8, 11},  {0xf, 11}};

// B.9: coded_block_pattern 0..63.
const uint8_t kCbpCodes[64][2] = {
    {0x1, 9},  {0xb, 5},  {0x9, 5},  {0xd, 6},  {0xd, 4},  {0x17, 7}, {0x13, 7}, {0x1f, 8}, {0xc, 4},  {0x16, 7},
    {0x12, 7}, {0x1e, 8}, {0x13, 5}, {0x1b, 8}, {0x17, 8}, {0x13, 8}, {0xb, 4},  {0x15, 7}, {0x11, 7}, {0x1d, 8},
    {0x11, 5}, {0x19, 8}, {0x15, 8}, {0x11, 8}, {0xf, 6},  {0xf, 8},  {0xd, 8},  {0x3, 9},  {0xf, 5},  {0xb, 8},
    {0x7, 8},  {0x7, 9},  {0xa, 4},  {0x14, 7}, {0x10, 7}, {0x1c, 8}, {0xe, 6},  {0xe, 8},  {0xc, 8},  {0x2, 9},
    {0x10, 5}, {0x18, 8}, {0x14, 8}, {0x10, 8}, {0xe, 5},  {0xa, 8},  {0x6, 8},  {0x6, 9},  {0x12, 5}, {0x1a, 8},
    {0x16, 8}, {0x12, 8}, {0xd, 5},  {0x9, 8},  {0x5, 8},  {0x5, 9},  {0xc, 5},  {0x8, 8},  {0x4, 8},  {0x4, 9},
    {0x7, 3},  {0xa, 5},  {0x8, 5},  {0xc, 6}};

// B.10: |motion_code| 0..16.
const uint8_t kMotionCodes[17][2] = {{0x1, 1}, {0x1, 2},  {0x1, 3},  {0x1, 4},  {0x3, 6},  {0x5, 7},
                                     {0x4, 7}, {0x3, 7},  {0xb, 9},  {0xa, 9},  {0x9, 9},  {0x11, 10},
                                     {0x10, 10}, {0xf, 10}, {0xe, 10}, {0xd, 10}, {0xc, 10}};

// B.12, B.13: dct_dc_size 0..11.
const uint16_t kDcLumaCodes[12][2] = {{0x4, 3},  {0x0, 2},  {0x1, 2},  {0x5, 3},   {0x6, 3},   {0xe, 4},
                                      {0x1e, 5}, {0x3e, 6}, {0x7e, 7}, {0xfe, 8},  {0x1fe, 9}, {0x1ff, 9}};
// Two columns of 16 bits, since codes such as 0x3fe do not fit in a byte. The longest code has 10
// bits against 9 for luma, hence the wider lookup.
const uint16_t kDcChromaCodes[12][2] = {{0x0, 2},  {0x1, 2},  {0x2, 2},  {0x6, 3},   {0xe, 4},    {0x1e, 5},
                                        {0x3e, 6}, {0x7e, 7}, {0xfe, 8}, {0x1fe, 9}, {0x3fe, 10}, {0x3ff, 10}};

// B.2 to B.4 and MPEG-1 D pictures: macroblock_type as the bits of 13818-2
// Table 6-2 (1 intra, 2 pattern, 4 backward, 8 forward, 16 quant).
const Code kMbTypeI[] = {{0x1, 1, 1}, {0x1, 2, 17}};
// For example 10 is forward plus pattern, and 26 is the same with a new quantiser scale (16 + 8 +
// 2).
const Code kMbTypeP[] = {{0x1, 1, 10}, {0x1, 2, 2}, {0x1, 3, 8}, {0x3, 5, 1}, {0x2, 5, 26}, {0x1, 5, 18}, {0x1, 6, 17}};
// 12 is forward plus backward, that is, interpolated prediction without coded blocks; 30 adds
// pattern and quant.
const Code kMbTypeB[] = {{0x2, 2, 12}, {0x3, 2, 14}, {0x2, 3, 4},  {0x3, 3, 6},  {0x2, 4, 8},  {0x3, 4, 10},
                         {0x3, 5, 1},  {0x2, 5, 30}, {0x3, 6, 26}, {0x2, 6, 22}, {0x1, 6, 17}};
const Code kMbTypeD[] = {{0x1, 1, 1}};

// B.14 and B.15 in the order of (run, level) below, then escape and end of
// block.
const uint16_t kDct0[113][2] = {
    {0x3, 2},   {0x4, 4},   {0x5, 5},   {0x6, 7},   {0x26, 8},  {0x21, 8},  {0xa, 10},  {0x1d, 12}, {0x18, 12},
    {0x13, 12}, {0x10, 12}, {0x1a, 13}, {0x19, 13}, {0x18, 13}, {0x17, 13}, {0x1f, 14}, {0x1e, 14}, {0x1d, 14},
    {0x1c, 14}, {0x1b, 14}, {0x1a, 14}, {0x19, 14}, {0x18, 14}, {0x17, 14}, {0x16, 14}, {0x15, 14}, {0x14, 14},
    {0x13, 14}, {0x12, 14}, {0x11, 14}, {0x10, 14}, {0x18, 15}, {0x17, 15}, {0x16, 15}, {0x15, 15}, {0x14, 15},
    {0x13, 15}, {0x12, 15}, {0x11, 15}, {0x10, 15}, {0x3, 3},   {0x6, 6},   {0x25, 8},  {0xc, 10},  {0x1b, 12},
    {0x16, 13}, {0x15, 13}, {0x1f, 15}, {0x1e, 15}, {0x1d, 15}, {0x1c, 15}, {0x1b, 15}, {0x1a, 15}, {0x19, 15},
    {0x13, 16}, {0x12, 16}, {0x11, 16}, {0x10, 16}, {0x5, 4},   {0x4, 7},   {0xb, 10},  {0x14, 12}, {0x14, 13},
    {0x7, 5},   {0x24, 8},  {0x1c, 12}, {0x13, 13}, {0x6, 5},   {0xf, 10},  {0x12, 12}, {0x7, 6},   {0x9, 10},
    {0x12, 13}, {0x5, 6},   {0x1e, 12}, {0x14, 16}, {0x4, 6},   {0x15, 12}, {0x7, 7},   {0x11, 12}, {0x5, 7},
    {0x11, 13}, {0x27, 8},  {0x10, 13}, {0x23, 8},  {0x1a, 16}, {0x22, 8},  {0x19, 16}, {0x20, 8},  {0x18, 16},
    {0xe, 10},  {0x17, 16}, {0xd, 10},  {0x16, 16}, {0x8, 10},  {0x15, 16}, {0x1f, 12}, {0x1a, 12}, {0x19, 12},
    {0x17, 12}, {0x16, 12}, {0x1f, 13}, {0x1e, 13}, {0x1d, 13}, {0x1c, 13}, {0x1b, 13}, {0x1f, 16}, {0x1e, 16},
    {0x1d, 16}, {0x1c, 16}, {0x1b, 16}, {0x1, 6},   {0x2, 2}};
// Must keep the (run, level) order of kDct0, as one loop walks both. Escape is 000001 in both
// tables, but end of block is 0110 here and 10 there.
const uint16_t kDct1[113][2] = {
    {0x02, 2},  {0x06, 3},  {0x07, 4},  {0x1c, 5},  {0x1d, 5},  {0x05, 6},  {0x04, 6},  {0x7b, 7},  {0x7c, 7},
    {0x23, 8},  {0x22, 8},  {0xfa, 8},  {0xfb, 8},  {0xfe, 8},  {0xff, 8},  {0x1f, 14}, {0x1e, 14}, {0x1d, 14},
    {0x1c, 14}, {0x1b, 14}, {0x1a, 14}, {0x19, 14}, {0x18, 14}, {0x17, 14}, {0x16, 14}, {0x15, 14}, {0x14, 14},
    {0x13, 14}, {0x12, 14}, {0x11, 14}, {0x10, 14}, {0x18, 15}, {0x17, 15}, {0x16, 15}, {0x15, 15}, {0x14, 15},
    {0x13, 15}, {0x12, 15}, {0x11, 15}, {0x10, 15}, {0x02, 3},  {0x06, 5},  {0x79, 7},  {0x27, 8},  {0x20, 8},
    {0x16, 13}, {0x15, 13}, {0x1f, 15}, {0x1e, 15}, {0x1d, 15}, {0x1c, 15}, {0x1b, 15}, {0x1a, 15}, {0x19, 15},
    {0x13, 16}, {0x12, 16}, {0x11, 16}, {0x10, 16}, {0x05, 5},  {0x07, 7},  {0xfc, 8},  {0x0c, 10}, {0x14, 13},
    {0x07, 5},  {0x26, 8},  {0x1c, 12}, {0x13, 13}, {0x06, 6},  {0xfd, 8},  {0x12, 12}, {0x07, 6},  {0x04, 9},
    {0x12, 13}, {0x06, 7},  {0x1e, 12}, {0x14, 16}, {0x04, 7},  {0x15, 12}, {0x05, 7},  {0x11, 12}, {0x78, 7},
    {0x11, 13}, {0x7a, 7},  {0x10, 13}, {0x21, 8},  {0x1a, 16}, {0x25, 8},  {0x19, 16}, {0x24, 8},  {0x18, 16},
    {0x05, 9},  {0x17, 16}, {0x07, 9},  {0x16, 16}, {0x0d, 10}, {0x15, 16}, {0x1f, 12}, {0x1a, 12}, {0x19, 12},
    {0x17, 12}, {0x16, 12}, {0x1f, 13}, {0x1e, 13}, {0x1d, 13}, {0x1c, 13}, {0x1b, 13}, {0x1f, 16}, {0x1e, 16},
    {0x1d, 16}, {0x1c, 16}, {0x1b, 16}, {0x01, 6},  {0x06, 4}};

// Codes per run in the order above: run 0 has levels 1..40, run 1 1..18, ...
const uint8_t kLevelsPerRun[32] = {40, 18, 5, 4, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                   2,  1,  1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Every code must satisfy len <= bits, or the shift goes negative. The returned Vlc points into
// store, so store must outlive it and must not be resized afterwards.
Vlc build(std::vector<int16_t>& store, int bits, const std::vector<Code>& codes) {
  // Slots that no code claims stay 0; their length of 0 makes vlc_get return 0 without consuming
  // bits.
  store.assign(size_t(1) << bits, 0);
  for (const Code& c : codes) {
    const int sh = bits - c.len;
    // A short code owns every slot that begins with it, whatever bits follow. With 11 bits, code
    // 0x3 of length 3 and value 2 fills 768 to 1023 with 2 * 32 + 3 = 67, which vlc_get splits
    // back into length 3 and value 2. No code is a prefix of another, so ranges do not overlap.
    for (uint32_t p = uint32_t(c.code) << sh; p < (uint32_t(c.code) + 1) << sh; p++)
      store[p] = int16_t(c.value * 32 + c.len);
  }
  return Vlc{bits, store.data()};
}

// Keeps the vectors next to the tables that point into them. A copy would still point into the
// original's vectors, so the object has to stay where it was built.
struct Built {
  Tables t;
  std::vector<int16_t> s_mba, s_type[4], s_cbp, s_motion, s_dcl, s_dcc;
  Built() {
    std::vector<Code> v;
    for (int i = 0; i < 35; i++) v.push_back({kMbaCodes[i][0], kMbaCodes[i][1], int16_t(i + 1)});
    // Each width passed to build() is the longest code length of its list, here 11. A longer code
    // needs a larger width here.
    t.mba = build(s_mba, 11, v);
    // The order is that of Tables::mb_type: I, P, B, D.
    const Code* lists[4] = {kMbTypeI, kMbTypeP, kMbTypeB, kMbTypeD};
    const size_t sizes[4] = {std::size(kMbTypeI), std::size(kMbTypeP), std::size(kMbTypeB), std::size(kMbTypeD)};
    for (int k = 0; k < 4; k++) t.mb_type[k] = build(s_type[k], 6, std::vector<Code>(lists[k], lists[k] + sizes[k]));
    v.clear();
    for (int i = 0; i < 64; i++) v.push_back({kCbpCodes[i][0], kCbpCodes[i][1], int16_t(i)});
    t.cbp = build(s_cbp, 9, v);
    v.clear();
    for (int i = 0; i < 17; i++) v.push_back({kMotionCodes[i][0], kMotionCodes[i][1], int16_t(i)});
    t.motion = build(s_motion, 10, v);
    v.clear();
    // The length needs a cast because brace initialisation refuses to narrow uint16_t to uint8_t.
    for (int i = 0; i < 12; i++) v.push_back({kDcLumaCodes[i][0], uint8_t(kDcLumaCodes[i][1]), int16_t(i)});
    t.dc_luma = build(s_dcl, 9, v);
    v.clear();
    for (int i = 0; i < 12; i++) v.push_back({kDcChromaCodes[i][0], uint8_t(kDcChromaCodes[i][1]), int16_t(i)});
    t.dc_chroma = build(s_dcc, 10, v);

    // A length of 0 has to mark the unused slots: dct_get takes it as the cue to try the second
    // level, and there as no code.
    std::memset(t.dct1, 0, sizeof t.dct1);
    std::memset(t.dct2, 0, sizeof t.dct2);
    for (int tab = 0; tab < 2; tab++) {
      const uint16_t(*codes)[2] = tab ? kDct1 : kDct0;
      int i = 0;
      // Stores c in every slot that begins with the code, on the level that its length selects.
      auto put = [&](uint16_t code, int len, DctCode c) {
        if (len <= 10) {
          for (uint32_t p = uint32_t(code) << (10 - len); p < (uint32_t(code) + 1) << (10 - len); p++)
            t.dct1[tab][p] = c;
        } else {  // seven leading zeros, then up to 9 bits
          // Codes longer than 10 bits all start with seven zeros, so 9 of their 16 bits tell them
          // apart. Code 0x1d of length 12 (table 0, run 0, level 8) fills 464 to 479. The matching
          // first-level slots 0 to 7 stay empty, which leads dct_get here.
          for (uint32_t p = uint32_t(code) << (16 - len); p < (uint32_t(code) + 1) << (16 - len); p++)
            t.dct2[tab][p & 511] = c;
        }
      };
      // The position in the list alone gives run and level: index 0 is run 0, level 1, and index
      // 40 is run 1, level 1. The counts in kLevelsPerRun add up to 111, so they must change
      // together with the lists.
      for (int run = 0; run < 32; run++)
        for (int level = 1; level <= kLevelsPerRun[run]; level++, i++)
          put(codes[i][0], codes[i][1], DctCode{uint8_t(codes[i][1]), uint8_t(run), uint8_t(level)});
      // Runs 64 and 65 lie outside the real runs 0 to 31, so a reader can tell these two codes
      // from coefficients by run alone.
      put(codes[111][0], codes[111][1], DctCode{uint8_t(codes[111][1]), 65, 0});  // escape
      put(codes[112][0], codes[112][1], DctCode{uint8_t(codes[112][1]), 64, 0});  // end of block
    }
  }
};

}  // namespace

const Tables& tables() {
  // A local static is built once, on the first call, even when several threads arrive together.
  // The reference stays valid until the program exits.
  static const Built b;
  return b.t;
}

}  // namespace zel::mpeg2
