// Layer III Huffman decoding: the big-value pairs in up to three regions and
// the count1 quadruples. Each code table becomes, once, a tree of lookup
// tables indexed by the leading bits of the reader's window: an 8-bit root
// and, for longer codes, one sub-table under each long prefix.
#include <cstring>
#include <vector>

#include "codecs/mpa/mpa_internal.h"

namespace {

using namespace zel::mpa;

#include "codecs/mpa/mpa_huff_codes.inc"

// A lookup entry: a leaf holds the bits to consume at its level (bits 12..8)
// and the value (x << 4 | y, or the quadruple's flags); a link holds the
// sub-table's offset (bits 30..8) and width (bits 4..0) with bit 31 set.
constexpr uint32_t kLink = 0x80000000u;
constexpr int kRootBits = 8;

struct Lookup {
  std::vector<uint32_t> entries;
};

Lookup lookups[34];  // by table number; 32 is count1 table A
const uint8_t linbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
// Which code table each table number uses (0: none).
const uint32_t* table_codes[32];

void build(Lookup& lk, const uint32_t* codes, int count, int wrap) {
  lk.entries.assign(1u << kRootBits, 0);
  // Sub-table width under each root prefix: the longest code below it.
  int sub_width[1 << kRootBits] = {};
  for (int i = 0; i < count; ++i) {
    const int len = static_cast<int>(codes[i] >> 24);
    const uint32_t code = codes[i] & 0xFFFFFF;
    if (len > kRootBits) {
      const uint32_t prefix = code >> (len - kRootBits);
      if (len - kRootBits > sub_width[prefix]) sub_width[prefix] = len - kRootBits;
    }
  }
  for (uint32_t p = 0; p < (1u << kRootBits); ++p) {
    if (!sub_width[p]) continue;
    const uint32_t off = static_cast<uint32_t>(lk.entries.size());
    lk.entries[p] = kLink | (off << 8) | static_cast<uint32_t>(sub_width[p]);
    lk.entries.resize(lk.entries.size() + (1u << sub_width[p]), 0);
  }
  for (int i = 0; i < count; ++i) {
    const int len = static_cast<int>(codes[i] >> 24);
    const uint32_t code = codes[i] & 0xFFFFFF;
    const uint32_t value = static_cast<uint32_t>(((i / wrap) << 4) | (i % wrap));
    if (len <= kRootBits) {
      const int spare = kRootBits - len;
      for (uint32_t k = 0; k < (1u << spare); ++k)
        lk.entries[(code << spare) | k] = (static_cast<uint32_t>(len) << 8) | value;
    } else {
      const uint32_t prefix = code >> (len - kRootBits);
      const uint32_t link = lk.entries[prefix];
      const int w = static_cast<int>(link & 31);
      const uint32_t off = (link & ~kLink) >> 8;
      const int rest = len - kRootBits;
      const uint32_t low = code & ((1u << rest) - 1);
      const int spare = w - rest;
      for (uint32_t k = 0; k < (1u << spare); ++k)
        lk.entries[off + ((low << spare) | k)] = (static_cast<uint32_t>(rest) << 8) | value;
    }
  }
}

// One value through a lookup (at most 8 + 11 bits).
inline uint32_t lookup(const uint32_t* e, LocalBits& b) {
  uint32_t v = e[b.w >> (64 - kRootBits)];
  if (v & kLink) {
    b.skip(kRootBits);
    const int w = static_cast<int>(v & 31);
    v = e[((v & ~kLink) >> 8) + static_cast<uint32_t>(b.w >> (64 - w))];
  }
  b.skip(static_cast<int>((v >> 8) & 31));
  return v & 0xFF;
}

// The sign bit follows a nonzero magnitude (without branches).
inline int32_t signed_value(LocalBits& b, int mag) {
  const int nz = mag != 0;
  const int32_t neg = -static_cast<int32_t>(b.w >> 63 & static_cast<uint64_t>(nz));
  b.skip(nz);
  return (mag ^ neg) - neg;
}

// A pair takes at most 19 + 2 * (13 + 1) bits: one refill each.
void decode_pairs(int table, LocalBits& b, int32_t* out, int pairs) {
  if (table == 0 || table_codes[table] == nullptr) return;
  const uint32_t* e = lookups[table].entries.data();
  const int lb = linbits[table];
  for (int i = 0; i < pairs; ++i) {
    b.fill();
    const uint32_t v = lookup(e, b);
    int x = static_cast<int>(v >> 4);
    int y = static_cast<int>(v & 15);
    if (lb && x == 15) x += static_cast<int>(b.get(lb));
    out[2 * i] = signed_value(b, x);
    if (lb && y == 15) y += static_cast<int>(b.get(lb));
    out[2 * i + 1] = signed_value(b, y);
  }
}

}  // namespace

namespace zel::mpa {

void init_huffman_tables() {
  struct Src {
    int number;
    const uint32_t* codes;
    int count, wrap;
  };
  const Src src[] = {{1, kCodes1, 4, 2},       {2, kCodes2, 9, 3},       {3, kCodes3, 9, 3},
                     {5, kCodes5, 16, 4},      {6, kCodes6, 16, 4},      {7, kCodes7, 36, 6},
                     {8, kCodes8, 36, 6},      {9, kCodes9, 36, 6},      {10, kCodes10, 64, 8},
                     {11, kCodes11, 64, 8},    {12, kCodes12, 64, 8},    {13, kCodes13, 256, 16},
                     {15, kCodes15, 256, 16},  {16, kCodes16, 256, 16},  {24, kCodes24, 256, 16}};
  for (const Src& s : src) build(lookups[s.number], s.codes, s.count, s.wrap);
  build(lookups[32], kCodesA, 16, 16);
  for (const Src& s : src) table_codes[s.number] = s.codes;
  for (int t = 17; t < 24; ++t) {
    lookups[t] = lookups[16];
    table_codes[t] = kCodes16;
  }
  for (int t = 25; t < 32; ++t) {
    lookups[t] = lookups[24];
    table_codes[t] = kCodes24;
  }
}

int decode_huffman(const GranuleInfo& gi, MpaBitReader* r, int32_t* spec, int end_pos) {
  LocalBits b(r);
  int line = 0;
  for (int reg = 0; reg < 3; ++reg) {
    const int pairs = gi.region_pairs[reg];
    if (pairs <= 0) continue;
    decode_pairs(gi.table_select[reg], b, spec + line, pairs);
    line += 2 * pairs;
    if (b.pos() > end_pos) return -1;  // the reader stays where it was
  }
  // count1 quadruples until the granule's bits or lines run out; one that
  // overruns the bits is dropped.
  const uint32_t* quad = lookups[32].entries.data();
  while (line + 4 <= 576 && b.pos() < end_pos) {
    b.fill();
    const int flags = gi.count1table_select ? static_cast<int>(b.get(4)) ^ 15 : static_cast<int>(lookup(quad, b) & 15);
    // Written in place (the lines were 0) and cleared again when dropped.
    for (int k = 0; k < 4; ++k) spec[line + k] = signed_value(b, (flags >> (3 - k)) & 1);
    if (b.pos() > end_pos) {
      for (int k = 0; k < 4; ++k) spec[line + k] = 0;
      break;
    }
    line += 4;
  }
  mpa_jump_buf(r, b.pos() - bits_pos(r));
  return line;
}

}  // namespace zel::mpa
