// Layers I and II: bit allocation, scale factors, sample requantisation and
// the synthesis of the frame's 12 (Layer I) or 36 (Layer II) time slots.
#include "codecs/mpa/mpa_internal.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

using namespace zel::mpa;

// Quantisation steps by allocation value, rows of the allocation tables.
constexpr uint16_t kRowA0[16] = {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
constexpr uint16_t kRowA1[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
constexpr uint16_t kRowA2[8] = {0, 3, 5, 7, 9, 15, 31, 65535};
constexpr uint16_t kRowA3[4] = {0, 3, 5, 65535};
constexpr uint16_t kRowC0[16] = {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
constexpr uint16_t kRowC1[8] = {0, 3, 5, 9, 15, 31, 63, 127};
constexpr uint16_t kRowL0[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
constexpr uint16_t kRowL2[4] = {0, 3, 5, 9};

struct AllocTable {
  int sblimit;
  uint8_t nbal[32];
  const uint16_t* rows[32];
};

#define R4(r) r, r, r, r
#define R8(r) R4(r), R4(r)

// MPEG-1 tables for high and middle rates (27 and 30 subbands), low rates
// (8 and 12 subbands), and the table of the lower sampling frequencies.
constexpr AllocTable kTableA = {
    27,
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2},
    {kRowA0, kRowA0, kRowA0, R8(kRowA1), R8(kRowA2), R4(kRowA2), R4(kRowA3)}};
constexpr AllocTable kTableB = {
    30,
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2},
    {kRowA0, kRowA0, kRowA0, R8(kRowA1), R8(kRowA2), R4(kRowA2), R4(kRowA3), kRowA3, kRowA3, kRowA3}};
constexpr AllocTable kTableC = {
    8, {4, 4, 3, 3, 3, 3, 3, 3}, {kRowC0, kRowC0, R4(kRowC1), kRowC1, kRowC1}};
constexpr AllocTable kTableD = {
    12, {4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {kRowC0, kRowC0, R8(kRowC1), kRowC1, kRowC1}};
constexpr AllocTable kTableLsf = {
    30,
    {4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {R4(kRowL0), R4(kRowC1), kRowC1, kRowC1, kRowC1, R8(kRowL2), R8(kRowL2), kRowL2, kRowL2, kRowL2}};

#undef R4
#undef R8

// Scale factor multipliers 2 * 2^(-i/3) with 30 fraction bits; index 63 is
// not a valid scale factor and gives silence.
int64_t scale[64];
// 2 / steps with 31 fraction bits, by steps for the small ones and by the
// number of bits for steps 2^b - 1.
int64_t requant_small[10];
int64_t requant_bits[17];
std::once_flag once;

void build() {
  for (int i = 0; i < 63; ++i) scale[i] = std::llround(2.0 * std::pow(2.0, -i / 3.0) * (1LL << 30));
  scale[63] = 0;
  for (int s : {3, 5, 9}) requant_small[s] = std::llround(2.0 / s * 2147483648.0);
  for (int b = 2; b <= 16; ++b) requant_bits[b] = std::llround(2.0 / ((1 << b) - 1) * 2147483648.0);
}

// The requantised value of code v of a quantiser of `steps` steps, 31
// fraction bits, before its scale factor.
inline int64_t requant(int v, int steps, int64_t factor) {
  return int64_t{v - (steps - 1) / 2} * factor;
}

inline int32_t scaled(int64_t q, int scf) {
  return clamp_sample((q * scale[scf] + (int64_t{1} << 33)) >> 34);
}

int bits_of_steps(int steps) {
  int b = 0;
  while ((1 << b) <= steps) ++b;
  return b;
}

// Subbands whose bit in live[ch] is clear are silent (and their samples not
// set).
void out_samples(MpaDecoder* d, int blocks, const uint32_t* live) {
  for (int ch = 0; ch < d->header.channels; ++ch) {
    synth_slots(d, &d->sb_samples[0][ch * 32], 64, blocks, live[ch], d->pcm[ch], ch);
  }
}

}  // namespace

namespace zel::mpa {

int decode_l1(MpaDecoder* d) {
  std::call_once(once, build);
  MpaBitReader* r = d->reader;
  const MpaHeader& h = d->header;
  const int nch = h.channels;
  const int bound = (h.mode == 1 && nch == 2) ? 4 * h.mode_ext + 4 : 32;
  if (!d->crc_skip && h.protection == 0) {
    const int n = 128 + (4 * nch - 4) * bound;
    if (mpa_bits_left(r) < n) return MPA_ERR_SHORT;
    if (check_crc(d, r, n) != 0) return MPA_ERR_CRC;
  }
  for (int sb = 0; sb < 32; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      if (sb >= bound && ch == 1) {
        d->allocation[1][sb] = d->allocation[0][sb];
      } else {
        d->allocation[ch][sb] = static_cast<uint8_t>(bits_get(r, 4));
      }
    }
  }
  for (int sb = 0; sb < 32; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      d->scalefactors[0][ch][sb] = d->allocation[ch][sb] ? static_cast<uint8_t>(bits_get(r, 6)) : 63;
  if (mpa_bits_left(r) < 0) return MPA_ERR_SHORT;

  for (int t = 0; t < 12; ++t) {
    int32_t* blk = d->sb_samples[t];
    for (int sb = 0; sb < 32; ++sb) {
      int64_t shared = 0;
      for (int ch = 0; ch < nch; ++ch) {
        const int a = d->allocation[ch][sb];
        if (a == 0 || a == 15) {
          // 15 is forbidden: its bits cannot be known, the subband is silent.
          blk[ch * 32 + sb] = 0;
          continue;
        }
        int64_t q;
        if (sb >= bound && ch == 1) {
          q = shared;
        } else {
          const int v = static_cast<int>(bits_get(r, a + 1));
          q = requant(v, (1 << (a + 1)) - 1, requant_bits[a + 1]);
          shared = q;
        }
        blk[ch * 32 + sb] = scaled(q, d->scalefactors[0][ch][sb]);
      }
    }
  }
  if (mpa_bits_left(r) < 0) return MPA_ERR_SHORT;
  if (bits_pos(r) > h.frame_bits - h.header_bits) return MPA_ERR_DATA;
  const uint32_t all[2] = {~0u, ~0u};
  out_samples(d, 12, all);
  return 0;
}

int decode_l2(MpaDecoder* d) {
  std::call_once(once, build);
  MpaBitReader* r = d->reader;
  const MpaHeader& h = d->header;
  const int nch = h.channels;
  const AllocTable* t;
  if (h.version == 1) {
    const int fs = h.sampling_rate;
    int per_ch = h.bitrate >> (nch - 1);
    if (h.bitrate_index == 0) {
      // Free format takes the table of the highest rates: A at 48 kHz, B at
      // 44.1 and 32 kHz, whatever the frame length (encoders write it so).
      t = fs == 48000 ? &kTableA : &kTableB;
    } else if (per_ch > 192) {
      return MPA_ERR_DATA;
    } else if (per_ch <= 48) {
      t = fs == 32000 ? &kTableD : &kTableC;
    } else if (per_ch <= 80) {
      t = &kTableA;
    } else {
      t = fs == 48000 ? &kTableA : &kTableB;
    }
  } else {
    t = &kTableLsf;
  }
  d->alloc_table = t;
  const int sblimit = t->sblimit;
  int bound = sblimit;
  if (h.mode == 1 && nch == 2) bound = std::min(4 * h.mode_ext + 4, sblimit);
  if (nch == 1) bound = sblimit;

  MpaBitReader crc_start;
  mpa_dup_in_stream(&crc_start, r);
  const int crc_pos = bits_pos(r);
  for (int sb = 0; sb < sblimit; ++sb) {
    const int nb = t->nbal[sb];
    if (sb < bound) {
      for (int ch = 0; ch < nch; ++ch) d->allocation[ch][sb] = static_cast<uint8_t>(bits_get(r, nb));
    } else {
      const uint8_t a = static_cast<uint8_t>(bits_get(r, nb));
      d->allocation[0][sb] = d->allocation[1][sb] = a;
    }
  }
  uint8_t scfsi[2][32];
  for (int sb = 0; sb < sblimit; ++sb)
    for (int ch = 0; ch < nch; ++ch)
      scfsi[ch][sb] = d->allocation[ch][sb] ? static_cast<uint8_t>(bits_get(r, 2)) : 4;
  if (mpa_bits_left(r) < 0) return MPA_ERR_SHORT;
  if (!d->crc_skip && h.protection == 0) {
    if (check_crc(d, &crc_start, bits_pos(r) - crc_pos) != 0) return MPA_ERR_CRC;
  }
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      uint8_t* s0 = &d->scalefactors[0][ch][sb];
      uint8_t* s1 = &d->scalefactors[1][ch][sb];
      uint8_t* s2 = &d->scalefactors[2][ch][sb];
      switch (scfsi[ch][sb]) {
        case 0:
          *s0 = static_cast<uint8_t>(bits_get(r, 6));
          *s1 = static_cast<uint8_t>(bits_get(r, 6));
          *s2 = static_cast<uint8_t>(bits_get(r, 6));
          break;
        case 1:
          *s0 = *s1 = static_cast<uint8_t>(bits_get(r, 6));
          *s2 = static_cast<uint8_t>(bits_get(r, 6));
          break;
        case 2:
          *s0 = *s1 = *s2 = static_cast<uint8_t>(bits_get(r, 6));
          break;
        case 3:
          *s0 = static_cast<uint8_t>(bits_get(r, 6));
          *s1 = *s2 = static_cast<uint8_t>(bits_get(r, 6));
          break;
        default:
          break;
      }
    }
  }
  // What each coded channel and subband reads, in the order of the
  // bitstream; the slots of the others are silent.
  struct Coded {
    int ch, sb;
    bool shared;  // intensity: channel 1 takes the same samples
    int bits, mid, limit;
    const uint8_t (*tab)[4];  // grouped triples, or null
    int64_t factor;
  };
  Coded coded[64];
  int ncoded = 0;
  uint32_t live[2] = {0, 0};
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int ch = 0; ch < nch; ++ch) {
      const int a = d->allocation[ch][sb];
      if (a == 0) continue;
      live[ch] |= 1u << sb;
      if (sb >= bound && ch == 1) continue;
      Coded& c = coded[ncoded++];
      c.ch = ch;
      c.sb = sb;
      c.shared = sb >= bound && nch == 2;
      const int steps = t->rows[sb][a];
      c.mid = (steps - 1) / 2;
      if (steps == 3 || steps == 5 || steps == 9) {
        c.bits = steps == 3 ? 5 : steps == 5 ? 7 : 10;
        c.limit = steps * steps * steps;
        c.tab = steps == 3 ? d->degroup3 : steps == 5 ? d->degroup5 : d->degroup9;
        c.factor = requant_small[steps];
      } else {
        c.bits = bits_of_steps(steps);
        c.limit = 0;
        c.tab = nullptr;
        c.factor = requant_bits[c.bits];
      }
    }
  }
  // The samples may only be read while inside the frame: check before each
  // granule that the bits it can need at most are there.
  const int frame_body_bits = h.frame_bits - h.header_bits;
  const int length_bits = static_cast<int>(r->end - r->start) * 8;
  LocalBits b(r);
  for (int gr = 0; gr < 12; ++gr) {
    if (length_bits - b.pos() < 0 || b.pos() > frame_body_bits) {
      mpa_jump_buf(r, b.pos() - bits_pos(r));
      return MPA_ERR_DATA;
    }
    const int part = gr >> 2;
    int32_t* out = d->sb_samples[gr * 3];
    for (int i = 0; i < ncoded; ++i) {
      const Coded& c = coded[i];
      b.fill();  // three codes take at most 48 bits
      int v[3];
      if (c.tab) {
        const int code = static_cast<int>(b.get(c.bits));
        // A code word beyond the table is not a valid triple: silence.
        for (int k = 0; k < 3; ++k) v[k] = code < c.limit ? c.tab[code][k] : c.mid;
      } else {
        for (int k = 0; k < 3; ++k) v[k] = static_cast<int>(b.get(c.bits));
      }
      const int scf = d->scalefactors[part][c.ch][c.sb];
      const int idx = c.ch * 32 + c.sb;
      for (int k = 0; k < 3; ++k) {
        const int64_t q = int64_t{v[k] - c.mid} * c.factor;
        out[64 * k + idx] = scaled(q, scf);
        if (c.shared) out[64 * k + idx + 32] = scaled(q, d->scalefactors[part][1][c.sb]);
      }
    }
  }
  const int end_pos = b.pos();
  mpa_jump_buf(r, end_pos - bits_pos(r));
  if (end_pos > frame_body_bits) return MPA_ERR_DATA;
  if (length_bits - end_pos < 0) return MPA_ERR_SHORT;
  out_samples(d, 36, live);
  return 0;
}

}  // namespace zel::mpa

namespace {

// The allocation tables in their exported form: per allocation value the
// quantisation class (index of the number of steps in mpa_t_C) and the code
// (bits per sample, or -5, -7, -10 for three samples grouped in one word).
constexpr uint16_t kClassSteps[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
struct BalRow {
  uint8_t cls[16];
  int8_t code[16];
};
constexpr BalRow bal_row(const uint16_t* steps, int n) {
  BalRow r{};
  for (int a = 1; a < n; ++a) {
    const int s = steps[a];
    for (int k = 0; k < 17; ++k)
      if (kClassSteps[k] == s) r.cls[a] = uint8_t(k);
    int bits = 0;
    while ((1 << bits) <= s) ++bits;
    r.code[a] = int8_t(s == 3 ? -5 : s == 5 ? -7 : s == 9 ? -10 : bits);
  }
  return r;
}
constexpr BalRow kBalNone{};
constexpr BalRow kBalA0 = bal_row(kRowA0, 16), kBalA1 = bal_row(kRowA1, 16), kBalA2 = bal_row(kRowA2, 8),
                 kBalA3 = bal_row(kRowA3, 4), kBalC0 = bal_row(kRowC0, 16), kBalC1 = bal_row(kRowC1, 8),
                 kBalL0 = bal_row(kRowL0, 16), kBalL2 = bal_row(kRowL2, 4);
constexpr const BalRow* bal_of(const uint16_t* r) {
  return r == kRowA0 ? &kBalA0 : r == kRowA1 ? &kBalA1 : r == kRowA2 ? &kBalA2 : r == kRowA3 ? &kBalA3
       : r == kRowC0 ? &kBalC0 : r == kRowC1 ? &kBalC1 : r == kRowL0 ? &kBalL0 : r == kRowL2 ? &kBalL2
       : &kBalNone;
}
constexpr MpaBalTable make_bal(const AllocTable& t) {
  MpaBalTable b{};
  b.sblimit = uint8_t(t.sblimit);
  int sum = 0;
  for (int sb = 0; sb < 32; ++sb) {
    const bool in = sb < t.sblimit;
    b.nbal[sb] = in ? t.nbal[sb] : 0;
    sum += b.nbal[sb];
    const BalRow* row = in ? bal_of(t.rows[sb]) : &kBalNone;
    b.classes[sb] = row->cls;
    b.codes[sb] = row->code;
  }
  b.nbal_sum = uint8_t(sum);
  return b;
}

}  // namespace

extern "C" {

// Scale factor multipliers 2^(23 - i/3), rounded; 63 is not a scale factor.
extern const int32_t mpa_t_multiple[64] = {
    8388608, 6658042, 5284492, 4194304, 3329021, 2642246, 2097152, 1664511,
    1321123, 1048576, 832255, 660561, 524288, 416128, 330281, 262144,
    208064, 165140, 131072, 104032, 82570, 65536, 52016, 41285,
    32768, 26008, 20643, 16384, 13004, 10321, 8192, 6502,
    5161, 4096, 3251, 2580, 2048, 1625, 1290, 1024,
    813, 645, 512, 406, 323, 256, 203, 161,
    128, 102, 81, 64, 51, 40, 32, 25,
    20, 16, 13, 10, 8, 6, 5, 0,
};
// Layer I: 2^32 / (2^(n+1) - 1), n = 1..14.
extern const int32_t mpa_t_deqant_mul[15] = {
    0, 1431655765, 613566756, 286331153, 138547332, 68174084, 33818640, 16843009,
    8405024, 4198404, 2098176, 1048832, 524352, 262160, 131076,
};
// Layer II: 2^32 / steps and (steps - 1) / 2 by quantisation class.
extern const int32_t mpa_t_C[17] = {
    1431655765, 858993459, 613566756, 477218588, 286331153, 138547332, 68174084, 33818640,
    16843009, 8405024, 4198404, 2098176, 1048832, 524352, 262160, 131076,
    65537,
};
extern const int16_t mpa_t_dsx[17] = {
    1, 2, 3, 4, 7, 15, 31, 63,
    127, 255, 511, 1023, 2047, 4095, 8191, 16383,
    32767,
};

// Tables B.2a to B.2d of MPEG-1 and the table of the lower sampling
// frequencies.
extern const MpaBalTable mpa_t_bal[5] = {make_bal(kTableA), make_bal(kTableB), make_bal(kTableC), make_bal(kTableD),
                                         make_bal(kTableLsf)};

int mpa_decode_l1(MpaDecoder* d) {
  if (!d || !d->reader) return MPA_ERR_NULL;
  if (d->header.channels < 1 || d->header.channels > 2) return MPA_ERR_DATA;
  return zel::mpa::decode_l1(d);
}

int mpa_decode_l2(MpaDecoder* d) {
  if (!d || !d->reader) return MPA_ERR_NULL;
  if (d->header.channels < 1 || d->header.channels > 2) return MPA_ERR_DATA;
  return zel::mpa::decode_l2(d);
}

// Layer II subbands without allocation (and those above the table's limit)
// are silent, as in the decoder; Layer I writes all 32.
void mpa_out_samples_12(MpaDecoder* d, int kind) {
  if (!d || (kind != 1 && kind != 2)) return;
  uint32_t live[2] = {~0u, ~0u};
  if (kind == 2) {
    const auto* t = static_cast<const AllocTable*>(d->alloc_table);
    const int sblimit = t ? t->sblimit : 32;
    for (int ch = 0; ch < 2; ++ch) {
      live[ch] = 0;
      for (int sb = 0; sb < sblimit; ++sb)
        if (d->allocation[ch][sb]) live[ch] |= 1u << sb;
    }
  }
  if (d->header.channels < 1 || d->header.channels > 2) return;
  out_samples(d, kind == 1 ? 12 : 36, live);
}

}  // extern "C"
