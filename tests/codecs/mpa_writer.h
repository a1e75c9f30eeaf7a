// Test-only MPEG audio frame writers for what no installed encoder writes:
// Layer I frames of random valid content, and Layer III frames (MPEG-1 and
// the lower sampling frequencies) with given quantised spectra, scale
// factors and block types, so that intensity stereo, its illegal positions
// and mixed blocks can be checked against the reference decoder. The code
// tables are the decoder's transcription of the standard's tables (checked
// complete and prefix-free); any error in them shows against the reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace zel::test {

// Most significant bit first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  int bits = 0;
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
      ++bits;
    }
  }
  void append(const BitWriter& o) {
    for (int i = 0; i < o.bits; ++i) put((o.bytes[i / 8] >> (7 - i % 8)) & 1, 1);
  }
  void pad_to(int total_bytes) {
    while (static_cast<int>(bytes.size()) < total_bytes) bytes.push_back(0);
    bits = total_bytes * 8;
  }
};

// The frame check word: generator 0x8005, preset all ones, over the given
// bits of a byte array.
inline uint16_t crc16_bits(const std::vector<uint8_t>& b, int from_bit, int nbits, uint16_t crc = 0xFFFF) {
  for (int i = 0; i < nbits; ++i) {
    const int bit = (b[(from_bit + i) / 8] >> (7 - (from_bit + i) % 8)) & 1;
    const int top = (crc >> 15) & 1;
    crc = static_cast<uint16_t>(crc << 1);
    if (top ^ bit) crc ^= 0x8005;
  }
  return crc;
}

// The 32-bit frame header (and a zero CRC word to fill in later).
struct FrameHeader {
  bool mpeg1 = true;
  int layer = 3;  // 1..3
  bool crc = false;
  int bitrate_index = 14;
  int sampling_index = 0;
  int mode = 1;  // 0 stereo, 1 joint, 2 dual, 3 mono
  int mode_ext = 0;
};

inline void put_header(BitWriter& w, const FrameHeader& h) {
  w.put(0xFFF, 12);
  w.put(h.mpeg1 ? 1 : 0, 1);
  w.put(static_cast<uint32_t>(4 - h.layer), 2);
  w.put(h.crc ? 0 : 1, 1);
  w.put(static_cast<uint32_t>(h.bitrate_index), 4);
  w.put(static_cast<uint32_t>(h.sampling_index), 2);
  w.put(0, 2);  // padding, private
  w.put(static_cast<uint32_t>(h.mode), 2);
  w.put(static_cast<uint32_t>(h.mode_ext), 2);
  w.put(0, 4);
  if (h.crc) w.put(0, 16);
}

// Writes the check word over header bytes 2-3 and `nbits` protected bits
// after the CRC word.
inline void fill_crc(std::vector<uint8_t>& frame, int nbits) {
  uint16_t c = crc16_bits(frame, 16, 16);
  c = crc16_bits(frame, 48, nbits, c);
  frame[4] = static_cast<uint8_t>(c >> 8);
  frame[5] = static_cast<uint8_t>(c);
}

// Random but valid Layer I frames (48 kHz, 384 kbit/s stereo or 192 mono).
inline std::vector<uint8_t> layer1_stream(int frames, int mode, bool crc, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  const int nch = mode == 3 ? 1 : 2;
  const int frame_bytes = 12 * (nch == 2 ? 384 : 192) * 1000 / 48000 * 4;
  for (int f = 0; f < frames; ++f) {
    BitWriter w;
    FrameHeader h;
    h.layer = 1;
    h.crc = crc;
    h.bitrate_index = nch == 2 ? 12 : 6;
    h.sampling_index = 1;
    h.mode = mode;
    h.mode_ext = static_cast<int>(rng() % 4);
    put_header(w, h);
    const int bound = mode == 1 ? 4 * h.mode_ext + 4 : 32;
    int alloc[2][32] = {};
    for (int sb = 0; sb < 32; ++sb) {
      for (int ch = 0; ch < nch; ++ch) {
        if (ch == 1 && sb >= bound) {
          alloc[1][sb] = alloc[0][sb];
          continue;
        }
        alloc[ch][sb] = sb < 20 && rng() % 3 ? static_cast<int>(1 + rng() % 7) : 0;
        w.put(static_cast<uint32_t>(alloc[ch][sb]), 4);
      }
    }
    const int alloc_bits = w.bits - (crc ? 48 : 32);
    for (int sb = 0; sb < 32; ++sb)
      for (int ch = 0; ch < nch; ++ch)
        if (alloc[ch][sb]) w.put(8 + rng() % 30, 6);
    for (int t = 0; t < 12; ++t) {
      for (int sb = 0; sb < 32; ++sb) {
        for (int ch = 0; ch < nch; ++ch) {
          if (!alloc[ch][sb] || (ch == 1 && sb >= bound)) continue;
          const int nb = alloc[ch][sb] + 1;
          w.put(rng() % ((1u << nb) - 1), nb);  // all ones is not a valid code
        }
      }
    }
    EXPECT_LE(w.bits, frame_bytes * 8);
    w.pad_to(frame_bytes);
    if (crc) fill_crc(w.bytes, alloc_bits);
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
  }
  return out;
}

namespace l3w {

#include "codecs/mpa/mpa_huff_codes.inc"

// Scale factor band widths (long, short) of the rates the writer supports:
// MPEG-1 44.1 kHz and MPEG-2 22.05 kHz.
constexpr uint8_t kLong44[22] = {4, 4, 4, 4, 4, 4, 6, 6, 8, 8, 10, 12, 16, 20, 24, 28, 34, 42, 50, 54, 76, 158};
constexpr uint8_t kShort44[13] = {4, 4, 4, 4, 6, 8, 10, 12, 14, 18, 22, 30, 56};
constexpr uint8_t kLong22[22] = {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54};
constexpr uint8_t kShort22[13] = {4, 4, 4, 6, 6, 8, 10, 14, 18, 26, 32, 42, 18};
// Scale factors per partition (13818-3 Table B.1) for scalefac_compress
// below 400 (row 0) and for the intensity channel below 180 (row 3): long,
// short, mixed.
constexpr uint8_t kParts[2][3][4] = {{{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
                                     {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}}};
constexpr uint8_t kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
constexpr uint8_t kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

struct Table {
  const uint32_t* codes;
  int wrap, linbits;
};

inline Table table(int n) {
  static const int lin[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
  switch (n) {
    case 0: return {nullptr, 1, 0};
    case 1: return {kCodes1, 2, 0};
    case 2: return {kCodes2, 3, 0};
    case 3: return {kCodes3, 3, 0};
    case 5: return {kCodes5, 4, 0};
    case 6: return {kCodes6, 4, 0};
    case 7: return {kCodes7, 6, 0};
    case 8: return {kCodes8, 6, 0};
    case 9: return {kCodes9, 6, 0};
    case 10: return {kCodes10, 8, 0};
    case 11: return {kCodes11, 8, 0};
    case 12: return {kCodes12, 8, 0};
    case 13: return {kCodes13, 16, 0};
    case 15: return {kCodes15, 16, 0};
    default: return {n < 24 ? kCodes16 : kCodes24, 16, lin[n]};
  }
}

// A table able to code values up to `max`; `variant` picks among the
// candidates so that streams use many of them.
inline int pick_table(int max, unsigned variant) {
  if (max == 0) return 0;
  static const std::vector<int> by_max[] = {{1}, {2, 3}, {5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 15}};
  static const int limit[] = {1, 2, 3, 5, 7, 15};
  for (int i = 0; i < 6; ++i)
    if (max <= limit[i]) return by_max[i][variant % by_max[i].size()];
  for (int k = 0; k < 8; ++k) {
    const int t = (variant & 1 ? 24 : 16) + k;
    if (max <= 15 + (1 << table(t).linbits) - 1) return t;
  }
  return 31;
}

}  // namespace l3w

// One granule of one channel as the writer codes it.
struct L3Granule {
  int block_type = 0;  // 0 long, 1 start, 2 short, 3 stop
  bool mixed = false;
  int global_gain = 170;
  int scalefac_scale = 0;
  bool preflag = false;  // MPEG-1 only: the lower frequencies set it by scalefac_compress
  int subblock_gain[3] = {};
  int ix[576] = {};    // quantised values in bitstream order
  int scf[40] = {};    // by band entry: long bands, then short band * 3 + window
  unsigned variant = 0;  // table and region choices
};

struct L3Frame {
  FrameHeader h;
  int intensity_scale = 0;  // lower sampling frequencies, intensity channel
  int is_slen_min = 0;      // and the least slen of its partitions 0..2
  L3Granule gr[2][2];
};

namespace l3w {

inline int bits_for(int v) {
  int n = 0;
  while (v >> n) ++n;
  return n;
}

// Long band widths, short band widths and the band entry widths of a
// granule's layout.
inline std::vector<int> entry_widths(bool mpeg1, const L3Granule& g) {
  const uint8_t* lw = mpeg1 ? kLong44 : kLong22;
  const uint8_t* sw = mpeg1 ? kShort44 : kShort22;
  std::vector<int> w;
  if (g.block_type != 2) {
    w.assign(lw, lw + 22);
  } else {
    const int nl = g.mixed ? (mpeg1 ? 8 : 6) : 0;
    w.assign(lw, lw + nl);
    for (int b = g.mixed ? 3 : 0; b < 13; ++b)
      for (int k = 0; k < 3; ++k) w.push_back(sw[b]);
  }
  return w;
}

inline int kind(const L3Granule& g) { return g.block_type != 2 ? 0 : g.mixed ? 2 : 1; }

// Part 2 (scale factors) with the scalefac_compress value that fits them.
inline void write_scalefactors(const L3Frame& f, int ch, const L3Granule& g, BitWriter& w, int& compress) {
  const bool mpeg1 = f.h.mpeg1;
  if (mpeg1) {
    static const int first_count[3] = {11, 18, 17};
    static const int second_count[3] = {10, 18, 18};
    const int n1 = first_count[kind(g)], n2 = second_count[kind(g)];
    int m1 = 0, m2 = 0;
    for (int i = 0; i < n1; ++i) m1 = std::max(m1, g.scf[i]);
    for (int i = n1; i < n1 + n2; ++i) m2 = std::max(m2, g.scf[i]);
    compress = -1;
    for (int c = 0; c < 16 && compress < 0; ++c)
      if (kSlen1[c] >= bits_for(m1) && kSlen2[c] >= bits_for(m2)) compress = c;
    EXPECT_GE(compress, 0) << "scale factors too large";
    if (compress < 0) compress = 15;
    for (int i = 0; i < n1; ++i) w.put(static_cast<uint32_t>(g.scf[i]), kSlen1[compress]);
    for (int i = n1; i < n1 + n2; ++i) w.put(static_cast<uint32_t>(g.scf[i]), kSlen2[compress]);
    return;
  }
  const bool is_channel = ch == 1 && f.h.mode == 1 && (f.h.mode_ext & 1);
  const uint8_t* counts = kParts[is_channel ? 1 : 0][kind(g)];
  int slen[4] = {}, e = 0;
  for (int p = 0; p < 4; ++p) {
    int m = 0;
    for (int i = 0; i < counts[p]; ++i) m = std::max(m, g.scf[e++]);
    slen[p] = bits_for(m);
  }
  if (is_channel) {
    for (int p = 0; p < 3; ++p) slen[p] = std::max(slen[p], f.is_slen_min);
    EXPECT_TRUE(slen[0] <= 5 && slen[1] <= 5 && slen[2] <= 5);
    compress = ((slen[0] * 36 + slen[1] * 6 + slen[2]) << 1) | f.intensity_scale;
  } else {
    EXPECT_TRUE(slen[0] <= 4 && slen[1] <= 4 && slen[2] <= 3 && slen[3] <= 3);
    compress = ((slen[0] * 5 + slen[1]) << 4) | (slen[2] << 2) | slen[3];
  }
  e = 0;
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < counts[p]; ++i) w.put(static_cast<uint32_t>(g.scf[e++]), slen[p]);
}

inline void write_pair(BitWriter& w, const Table& t, int x, int y) {
  if (!t.codes) return;
  const int ax = std::abs(x), ay = std::abs(y);
  const int cx = std::min(ax, 15), cy = std::min(ay, 15);
  const uint32_t c = t.codes[cx * t.wrap + cy];
  w.put(c & 0xFFFFFF, static_cast<int>(c >> 24));
  if (t.linbits && cx == 15) w.put(static_cast<uint32_t>(ax - 15), t.linbits);
  if (ax) w.put(x < 0, 1);
  if (t.linbits && cy == 15) w.put(static_cast<uint32_t>(ay - 15), t.linbits);
  if (ay) w.put(y < 0, 1);
}

struct Coded {
  BitWriter main;  // part 2 and 3
  int big_values = 0, compress = 0, tables[3] = {}, region0 = 0, region1 = 0, count1_table = 0;
};

inline Coded code_granule(const L3Frame& f, int ch, const L3Granule& g) {
  Coded c;
  write_scalefactors(f, ch, g, c.main, c.compress);
  int last = -1, last_big = -1;
  for (int i = 0; i < 576; ++i) {
    if (g.ix[i]) last = i;
    if (std::abs(g.ix[i]) > 1) last_big = i;
  }
  int big_end = (last_big + 2) & ~1;
  int count1_end = big_end + ((last + 1 - big_end + 3) & ~3);
  if (last < big_end) count1_end = big_end;
  if (count1_end > 576) {
    big_end = (last + 2) & ~1;
    count1_end = big_end;
  }
  c.big_values = big_end / 2;
  // Region boundaries in lines.
  const uint8_t* lw = f.h.mpeg1 ? kLong44 : kLong22;
  auto long_start = [&](int band) {
    int s = 0;
    for (int b = 0; b < band && b < 22; ++b) s += lw[b];
    return s;
  };
  int r1 = 0, r2 = 576;
  if (g.block_type == 2) {
    r1 = 36;
  } else if (g.block_type != 0) {
    r1 = long_start(8);
  } else {
    c.region0 = 3 + static_cast<int>(g.variant % 9);
    c.region1 = static_cast<int>((g.variant / 9) % 8);
    r1 = long_start(c.region0 + 1);
    r2 = long_start(c.region0 + c.region1 + 2);
  }
  int max[3] = {};
  for (int i = 0; i < big_end; ++i) {
    const int reg = i < r1 ? 0 : i < r2 ? 1 : 2;
    max[reg] = std::max(max[reg], std::abs(g.ix[i]));
  }
  for (int reg = 0; reg < 3; ++reg) c.tables[reg] = pick_table(max[reg], g.variant / 7 + static_cast<unsigned>(reg));
  for (int i = 0; i < big_end; i += 2) {
    const int reg = i < r1 ? 0 : i < r2 ? 1 : 2;
    write_pair(c.main, table(c.tables[reg]), g.ix[i], g.ix[i + 1]);
  }
  c.count1_table = static_cast<int>(g.variant & 1);
  for (int i = big_end; i < count1_end; i += 4) {
    int flags = 0;
    for (int k = 0; k < 4; ++k) flags |= (g.ix[i + k] != 0) << (3 - k);
    if (c.count1_table) {
      c.main.put(static_cast<uint32_t>(15 - flags), 4);
    } else {
      const uint32_t code = kCodesA[flags];
      c.main.put(code & 0xFFFFFF, static_cast<int>(code >> 24));
    }
    for (int k = 0; k < 4; ++k)
      if (g.ix[i + k]) c.main.put(g.ix[i + k] < 0, 1);
  }
  return c;
}

}  // namespace l3w

// One Layer III frame, all main data in the frame (main_data_begin 0). The
// frame is as long as the header's bitrate makes it; the content must fit.
inline std::vector<uint8_t> write_layer3_frame(const L3Frame& f) {
  using namespace l3w;
  const bool mpeg1 = f.h.mpeg1;
  const int nch = f.h.mode == 3 ? 1 : 2, ngr = mpeg1 ? 2 : 1;
  static const int rates1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int rates2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  const int rate = (mpeg1 ? rates1 : rates2)[f.h.bitrate_index];
  const int frame_bytes = (mpeg1 ? 144 : 72) * rate * 1000 / (mpeg1 ? 44100 : 22050);
  Coded coded[2][2];
  for (int gr = 0; gr < ngr; ++gr)
    for (int ch = 0; ch < nch; ++ch) coded[gr][ch] = code_granule(f, ch, f.gr[gr][ch]);
  BitWriter w;
  put_header(w, f.h);
  const int side_start = w.bits;
  w.put(0, mpeg1 ? 9 : 8);  // main_data_begin
  w.put(0, mpeg1 ? (nch == 1 ? 5 : 3) : (nch == 1 ? 1 : 2));
  if (mpeg1) w.put(0, 4 * nch);  // scfsi
  for (int gr = 0; gr < ngr; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      const L3Granule& g = f.gr[gr][ch];
      const Coded& c = coded[gr][ch];
      w.put(static_cast<uint32_t>(c.main.bits), 12);
      w.put(static_cast<uint32_t>(c.big_values), 9);
      w.put(static_cast<uint32_t>(g.global_gain), 8);
      w.put(static_cast<uint32_t>(c.compress), mpeg1 ? 4 : 9);
      const bool ws = g.block_type != 0;
      w.put(ws, 1);
      if (ws) {
        w.put(static_cast<uint32_t>(g.block_type), 2);
        w.put(g.mixed, 1);
        w.put(static_cast<uint32_t>(c.tables[0]), 5);
        w.put(static_cast<uint32_t>(c.tables[1]), 5);
        for (int k = 0; k < 3; ++k) w.put(static_cast<uint32_t>(g.subblock_gain[k]), 3);
      } else {
        for (int k = 0; k < 3; ++k) w.put(static_cast<uint32_t>(c.tables[k]), 5);
        w.put(static_cast<uint32_t>(c.region0), 4);
        w.put(static_cast<uint32_t>(c.region1), 3);
      }
      EXPECT_TRUE(mpeg1 || !g.preflag) << "the writer sets preflag for MPEG-1 only";
      if (mpeg1) w.put(g.preflag, 1);
      w.put(static_cast<uint32_t>(g.scalefac_scale), 1);
      w.put(static_cast<uint32_t>(c.count1_table), 1);
    }
  }
  const int side_bits = w.bits - side_start;
  for (int gr = 0; gr < ngr; ++gr)
    for (int ch = 0; ch < nch; ++ch) w.append(coded[gr][ch].main);
  EXPECT_LE(w.bits, frame_bytes * 8) << "frame content too large";
  w.pad_to(frame_bytes);
  if (f.h.crc) fill_crc(w.bytes, side_bits);
  return w.bytes;
}

// Layer III streams from the test writer, for what no installed encoder
// writes: intensity stereo of MPEG-1 and of the lower sampling frequencies
// (with illegal positions, the band above the last transmitted one, and the
// bound between coded and intensity bands anywhere, per window in short
// blocks) and mixed blocks. The spectra are deterministic: a few strong lines
// over noise that falls off with frequency; the right channel of an
// intensity frame is silent above its bound.
struct L3Plan {
  const char* name;
  bool mpeg1;
  int mode;                    // 0 stereo, 1 joint stereo
  std::vector<int> mode_ext;   // frame by frame, cycled
  const char* blocks;          // granule by granule, cycled: L long, A start, S short, M mixed, T stop
  int illegal_percent;         // share of illegal intensity positions
  bool to_last_band;           // right channel sound up to the last transmitted band in some granules
};

inline void fill_lines(L3Granule& g, std::mt19937& rng, int from, int to, double level) {
  std::normal_distribution<double> noise;
  for (int i = from; i < to; ++i) {
    const double a = level * (5.0 * std::exp(-i / 120.0) + 0.4);
    g.ix[i] = static_cast<int>(std::lround(noise(rng) * a));
  }
  for (int k = 0; k < 2 && to - from > 8; ++k) {
    const int at = from + static_cast<int>(rng() % static_cast<unsigned>(std::min(to - from, 90)));
    g.ix[at] = static_cast<int>((20 + rng() % 40) * level) * (rng() % 2 ? 1 : -1);
  }
}

// Sets a line of the range nonzero when none is.
inline void mark_nonzero(L3Granule& g, int from, int to) {
  for (int i = from; i < to; ++i)
    if (g.ix[i]) return;
  g.ix[from] = 1;
}

// Intensity factors (left, right) as 0/1 flags for the twin stream: position
// 0 (MPEG-1: all to the right; otherwise equal) or not intensity-coded.
struct Twin {
  bool left, right;
};

// A Layer III stream by plan. With `twin`, the intensity positions are 0 or
// illegal, the right channel shares the left's gains, and twin receives the
// same sound without intensity stereo: the intensity bands written out
// explicitly as the standard decodes them (an illegal position, or a band
// above the last transmitted one whose band below is not intensity-coded,
// keeps the silent right channel).
inline std::vector<uint8_t> l3_stream(const L3Plan& p, int frames, uint32_t seed, std::vector<uint8_t>* twin = nullptr) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  const int ngr = p.mpeg1 ? 2 : 1;
  int granule = 0;
  for (int f = 0; f < frames; ++f) {
    L3Frame fr;
    fr.h.mpeg1 = p.mpeg1;
    fr.h.sampling_index = 0;  // 44.1 or 22.05 kHz
    fr.h.bitrate_index = 14;  // 320 or 160 kbit/s
    fr.h.mode = p.mode;
    fr.h.mode_ext = p.mode_ext[static_cast<size_t>(f) % p.mode_ext.size()];
    fr.h.crc = f % 3 == 1;
    fr.intensity_scale = static_cast<int>(rng() % 2);
    fr.is_slen_min = twin ? 0 : 3;  // the reference knows 7 as the only illegal position
    const bool is = p.mode == 1 && (fr.h.mode_ext & 1);
    // Illegal position of the frame: 7 for MPEG-1, else 2^slen - 1 with the
    // partition's slen (2..4).
    const int illegal = p.mpeg1 ? 7 : (1 << (2 + rng() % 3)) - 1;
    L3Frame tw = fr;
    tw.h.mode_ext = 0;
    for (int gr = 0; gr < ngr; ++gr, ++granule) {
      const char kind = p.blocks[static_cast<size_t>(granule) % std::strlen(p.blocks)];
      for (int ch = 0; ch < 2; ++ch) {
        L3Granule& g = fr.gr[gr][ch];
        g.block_type = kind == 'L' ? 0 : kind == 'A' ? 1 : kind == 'T' ? 3 : 2;
        g.mixed = kind == 'M';
        g.global_gain = 160 + static_cast<int>(rng() % 16);
        g.scalefac_scale = static_cast<int>(rng() % 2);
        for (int& s : g.subblock_gain) s = static_cast<int>(rng() % 3);
        g.variant = rng();
        const std::vector<int> widths = l3w::entry_widths(p.mpeg1, g);
        const int entries = static_cast<int>(widths.size());
        std::vector<int> start(static_cast<size_t>(entries) + 1, 0);
        for (int e = 0; e < entries; ++e) start[e + 1] = start[e] + widths[e];
        // Transmitted entries: all but the last band.
        const int sent = entries - (g.block_type == 2 ? 3 : 1);
        for (int e = 0; e < sent; ++e) g.scf[e] = static_cast<int>(rng() % 4);
        if (!(is && ch == 1)) {
          fill_lines(g, rng, 0, is ? 576 : 200 + static_cast<int>(rng() % 250), 1.0);
          tw.gr[gr][ch] = g;
          continue;
        }
        const L3Granule& left = fr.gr[gr][0];
        if (twin) {
          g.global_gain = left.global_gain;
          g.scalefac_scale = left.scalefac_scale;
          std::copy(left.subblock_gain, left.subblock_gain + 3, g.subblock_gain);
        }
        // The intensity channel: sound below the bound, positions above.
        const int nl = g.block_type != 2 ? 22 : g.mixed ? (p.mpeg1 ? 8 : 6) : 0;
        const int first_short = g.mixed ? 3 : 0;
        std::vector<bool> coded(static_cast<size_t>(entries), false);
        if (g.block_type != 2) {
          int bound = static_cast<int>(rng() % 21);  // bands below carry sound
          if (p.to_last_band && rng() % 3 == 0) bound = 21;
          for (int e = 0; e < bound; ++e) coded[e] = true;
        } else {
          bool any_short = false;
          for (int w = 0; w < 3; ++w) {
            int bound = first_short + static_cast<int>(rng() % (12 - first_short));  // short bands below
            if (rng() % 3 == 0) bound = first_short;
            if (p.to_last_band && rng() % 4 == 0) bound = 12;
            for (int b = first_short; b < bound; ++b) coded[nl + 3 * (b - first_short) + w] = true;
            any_short = any_short || bound > first_short;
          }
          const int long_bound = any_short ? nl : static_cast<int>(rng() % (nl + 1));
          for (int e = 0; e < long_bound; ++e) coded[e] = true;
        }
        for (int e = 0; e < entries; ++e) {
          if (coded[e]) {
            fill_lines(g, rng, start[e], start[e + 1], 0.5);
            mark_nonzero(g, start[e], start[e + 1]);
          } else if (e < sent) {
            const bool bad = static_cast<int>(rng() % 100) < p.illegal_percent;
            g.scf[e] = bad ? illegal : twin ? 0 : static_cast<int>(rng() % 7);
          }
        }
        if (!twin) continue;
        // The twin: each intensity band written out in both channels.
        L3Granule& tl = tw.gr[gr][0];
        L3Granule& tr = tw.gr[gr][1];
        tr = g;
        std::vector<Twin> k(static_cast<size_t>(entries));
        for (int e = 0; e < entries; ++e) {
          const Twin coded_band{true, false};
          if (coded[e]) {
            k[e] = coded_band;
          } else if (e < sent) {
            k[e] = g.scf[e] == illegal ? coded_band : Twin{!p.mpeg1, true};
          } else {
            k[e] = k[e - (g.block_type == 2 ? 3 : 1)];
          }
          if (coded[e]) continue;
          tr.scf[e] = e < sent ? left.scf[e] : 0;
          for (int i = start[e]; i < start[e + 1]; ++i) {
            tl.ix[i] = k[e].left ? left.ix[i] : 0;
            tr.ix[i] = k[e].right ? left.ix[i] : 0;
          }
        }
      }
    }
    const auto bytes = write_layer3_frame(fr);
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (twin) {
      const auto t = write_layer3_frame(tw);
      twin->insert(twin->end(), t.begin(), t.end());
    }
  }
  return out;
}

// Mixed granules with preflag set (MPEG-1 at 44.1 kHz, mono, 320 kbit/s):
// the pre-emphasis of long blocks starts at band 11, beyond the eight long
// bands of a mixed block, and reaches no short band, so it leaves every
// entry of these granules as it is. Each granule carries, in its long part,
// one line at the largest escape value, 15 + 2^13 - 1 = 8206 (linbits 13),
// at about half of full scale in a band with scale factor 0 (`escape_lines`
// receives where, granule by granule); a few lines of up to 300 in every
// window of every short band; random scale factors and subblock gains.
inline std::vector<uint8_t> l3_mixed_preflag_stream(int frames, uint32_t seed,
                                                    std::vector<int>* escape_lines = nullptr) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  for (int f = 0; f < frames; ++f) {
    L3Frame fr;
    fr.h.mode = 3;
    fr.h.crc = f % 2 == 1;
    for (int gr = 0; gr < 2; ++gr) {
      L3Granule& g = fr.gr[gr][0];
      g.block_type = 2;
      g.mixed = true;
      g.preflag = true;
      g.global_gain = 137;
      g.scalefac_scale = static_cast<int>(rng() % 2);
      for (int& s : g.subblock_gain) s = static_cast<int>(rng() % 2);
      g.variant = rng();
      const std::vector<int> widths = l3w::entry_widths(true, g);
      int start = 0;
      for (size_t e = 0; e < widths.size(); ++e) {
        if (e < 35) g.scf[e] = static_cast<int>(rng() % 4);  // the last short band is not sent
        for (int k = 0; e >= 8 && k < 2; ++k) {
          const int at = start + static_cast<int>(rng() % static_cast<unsigned>(widths[e]));
          g.ix[at] = static_cast<int>(40 + rng() % 260) * (rng() % 2 ? 1 : -1);
        }
        start += widths[e];
      }
      for (int i = 0; i < 36; ++i) g.ix[i] = static_cast<int>(rng() % 5) - 2;
      const int at = 2 + static_cast<int>(rng() % 32);
      g.ix[at] = rng() % 2 ? 8206 : -8206;
      for (int e = 0, s = 0; e < 8; s += widths[e++])
        if (at >= s && at < s + widths[e]) g.scf[e] = 0;
      if (escape_lines) escape_lines->push_back(at);
    }
    const auto bytes = write_layer3_frame(fr);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace zel::test
