// Layer III frames: side information, the bit reservoir, scale factors of
// MPEG-1 and of the lower sampling frequencies, requantisation, middle/side
// and intensity stereo, then the hybrid filter bank per granule and channel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/mpa/mpa_internal.h"

namespace {

using namespace zel::mpa;

// Scale factor band widths by version code (MPEG-2, MPEG-1, MPEG 2.5) and
// sampling index: 22 long bands, 13 short bands.
constexpr uint8_t kLong[3][3][22] = {
    {{6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
     {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 18, 22, 26, 32, 38, 46, 54, 62, 70, 76, 36},
     {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54}},
    {{4, 4, 4, 4, 4, 4, 6, 6, 8, 8, 10, 12, 16, 20, 24, 28, 34, 42, 50, 54, 76, 158},
     {4, 4, 4, 4, 4, 4, 6, 6, 6, 8, 10, 12, 16, 18, 22, 28, 34, 40, 46, 54, 54, 192},
     {4, 4, 4, 4, 4, 4, 6, 6, 8, 10, 12, 16, 20, 24, 30, 38, 46, 56, 68, 84, 102, 26}},
    {{6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
     {6, 6, 6, 6, 6, 6, 8, 10, 12, 14, 16, 20, 24, 28, 32, 38, 46, 52, 60, 68, 58, 54},
     {12, 12, 12, 12, 12, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 76, 90, 2, 2, 2, 2, 2}},
};
constexpr uint8_t kShort[3][3][13] = {
    {{4, 4, 4, 6, 6, 8, 10, 14, 18, 26, 32, 42, 18},
     {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 32, 44, 12},
     {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18}},
    {{4, 4, 4, 4, 6, 8, 10, 12, 14, 18, 22, 30, 56},
     {4, 4, 4, 4, 6, 6, 10, 12, 14, 16, 20, 26, 66},
     {4, 4, 4, 4, 6, 8, 12, 16, 20, 26, 34, 42, 12}},
    {{4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18},
     {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18},
     {8, 8, 8, 12, 16, 20, 24, 28, 36, 2, 2, 2, 26}},
};

// Band entry layouts: [version][sampling index][kind: long, short, mixed].
struct Layout {
  // A short layout has the most entries, 39, which is why the local start and position arrays of
  // 40 suffice.
  uint8_t widths[40];
  int entries, long_entries, short_bands;
};
// Filled once by build(); prepare() hands out pointers into it, so it must not change afterwards.
Layout layouts[3][3][3];

// Added by entry_exponent to the long-band factors of granules with preflag set.
constexpr uint8_t kPretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
// Bit lengths of the two scale factor groups, indexed by scalefac_compress: index 15 gives 4 bits
// for the first group and 3 for the second.
constexpr uint8_t kSlen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                                  {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
// Numbers of scale factors per partition for the lower sampling frequencies.
constexpr uint8_t kNrOfSfb[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},     {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}}, {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},   {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}}};

// |x|^(4/3): with 36 fraction bits below 16, with 13 above.
int64_t pow43_small[16];
// The last index, 8206, is 15 + 8191, the largest escaped magnitude; its power with 13 fraction
// bits, about 1.36e9, still fits 32 bits.
int32_t pow43_big[8207];
int64_t gain_frac[4];        // 2^(r/4), 20 fraction bits
int64_t is_mpeg1[7][2];      // intensity factors (left, right), 30 fraction bits
int64_t is_lsf[2][16];       // 2^(-k/4) and 2^(-k/2), 30 fraction bits
int64_t inv_sqrt2;           // 30 fraction bits
std::once_flag once;

// t * 2^-shift for t >= 0, rounded, held at `limit` (at most 2^31).
inline int64_t requant_scaled(int64_t t, int shift, int64_t limit) {
  // The products passed in stay below 2^62, so a shift of 63 or more rounds to 0, and the rounding
  // term below cannot overflow.
  if (shift >= 63) return 0;
  if (shift > 0) return std::min((t + (int64_t{1} << (shift - 1))) >> shift, limit);
  // Zero must leave here, since the large-shift test in the next line would turn it into the
  // limit.
  if (t == 0) return 0;
  // The comparison comes before the shift, so t << -shift runs only when its result is within the
  // limit and cannot overflow.
  return -shift >= 32 || t > (limit >> -shift) ? limit : t << -shift;
}

// |x|^(4/3) * 2^(a/4) with 27 fraction bits, for x >= 0, held at `limit`:
// the decoder holds its lines at kSampleLimit.
inline int64_t requant_mag(int mag, int a, int64_t limit = kSampleLimit) {
  // The table and gain_frac together carry 36 + 20 = 56 fraction bits, or 13 + 20 = 33 from 16 up;
  // shifts of 29 and 6 bring both to 27. Flooring q pairs with a & 3 for negative a: a = -1 gives
  // q = -1 and r = 3, so 2^-1 * 2^(3/4) = 2^(-1/4).
  const int q = a >> 2;  // floor
  if (mag < 16) return requant_scaled(pow43_small[mag] * gain_frac[a & 3], 29 - q, limit);
  return requant_scaled(int64_t{pow43_big[mag > 8206 ? 8206 : mag]} * gain_frac[a & 3], 6 - q, limit);
}

// The same for a magnitude given as |x|^(4/3) with 13 fraction bits. The
// values of the magnitudes below 16 are taken at the precision the decoder
// uses, so that an integer magnitude gives what requant_mag gives.
int64_t requant_pow43(int64_t v13, int a, int64_t limit) {
  if (v13 < pow43_big[16]) {
    // A v13 between entries 15 and 16 makes the search return pow43_big + 16. That is still a
    // table element, and larger than v13, so the comparison below reads valid memory and fails as
    // it should.
    const int32_t* hit = std::lower_bound(pow43_big, pow43_big + 16, v13);
    if (*hit == v13) return requant_mag(static_cast<int>(hit - pow43_big), a, limit);
  }
  return requant_scaled(v13 * gain_frac[a & 3], 6 - (a >> 2), limit);
}

// The values of magnitudes below 16 by exponent a (from kRowMin up to the
// largest, 255 - 210); quieter bands are requantised one by one.
constexpr int kRowMin = -160, kRowMax = 45;
int32_t small_rows[kRowMax - kRowMin + 1][16];

// Runs under std::call_once. Each stage that reads these tables depends on it having finished.
void build() {
  for (int v = 0; v < 3; ++v) {
    for (int s = 0; s < 3; ++s) {
      Layout& l = layouts[v][s][0];
      for (int b = 0; b < 22; ++b) l.widths[b] = kLong[v][s][b];
      l.entries = 22;
      l.long_entries = 22;
      l.short_bands = 0;
      Layout& sh = layouts[v][s][1];
      // Short entries go band by band with the three windows next to each other, so entry 3 * b +
      // w is window w of band b. entry_exponent and scan_is_bands rely on this order.
      for (int b = 0; b < 13; ++b)
        for (int w = 0; w < 3; ++w) sh.widths[3 * b + w] = kShort[v][s][b];
      sh.entries = 39;
      sh.long_entries = 0;
      sh.short_bands = 13;
      Layout& m = layouts[v][s][2];
      // The long part must end where short band 3 starts. For version 1 that is 6 * 4 + 2 * 6 = 36
      // lines against 3 bands * 3 windows * 4 = 36; for the others 6 * 6 = 36, or 6 * 12 = 72
      // against 3 * 3 * 8 = 72 in the widest layout.
      const int nl = v == 1 ? 8 : 6;
      for (int b = 0; b < nl; ++b) m.widths[b] = kLong[v][s][b];
      for (int b = 3; b < 13; ++b)
        for (int w = 0; w < 3; ++w) m.widths[nl + 3 * (b - 3) + w] = kShort[v][s][b];
      m.entries = nl + 30;
      m.long_entries = nl;
      m.short_bands = 10;
    }
  }
  for (int i = 0; i < 16; ++i) pow43_small[i] = std::llround(std::pow(i, 4.0 / 3.0) * 68719476736.0);
  for (int i = 0; i < 8207; ++i) pow43_big[i] = static_cast<int32_t>(std::llround(std::pow(i, 4.0 / 3.0) * 8192.0));
  for (int r = 0; r < 4; ++r) gain_frac[r] = std::llround(std::pow(2.0, r / 4.0) * 1048576.0);
  const double one = 1073741824.0;
  // With t = tan(p * pi / 12) these are t / (1 + t) and 1 / (1 + t), written with sine and cosine
  // because the tangent has a pole at p = 6. Position 0 puts the sound on the right, 3 splits it
  // evenly, 6 puts it on the left.
  for (int p = 0; p < 7; ++p) {
    const double a = p * M_PI / 12;
    const double s = std::sin(a), c = std::cos(a);
    is_mpeg1[p][0] = std::llround(one * s / (s + c));
    is_mpeg1[p][1] = std::llround(one * c / (s + c));
  }
  for (int k = 0; k < 16; ++k) {
    is_lsf[0][k] = std::llround(one * std::pow(2.0, -k / 4.0));
    is_lsf[1][k] = std::llround(one * std::pow(2.0, -k / 2.0));
  }
  inv_sqrt2 = std::llround(one / std::sqrt(2.0));
  // requant_mag reads pow43_small and gain_frac, so the rows can be filled only after those
  // tables.
  for (int a = kRowMin; a <= kRowMax; ++a)
    for (int m = 0; m < 16; ++m) small_rows[a - kRowMin][m] = static_cast<int32_t>(requant_mag(m, a));
}

// Side information of one frame, by granule and then channel, except scfsi, which is by channel
// and then scale factor group.
struct SideInfo {
  int main_data_begin;
  int scfsi[2][4];
  GranuleInfo gr[2][2];
};

// Appends n bytes to the reservoir and keeps the newest MPA_MAX_HISTORY. With a cap of 511, a fill
// of 400 and n = 200, the last 311 old bytes stay and the 200 new ones follow. An n of zero or
// less changes nothing.
void save_main_data(MpaDecoder* d, const uint8_t* src, int n) {
  if (n <= 0) return;
  const int keep_total = std::min(d->reservoir_fill + n, static_cast<int>(MPA_MAX_HISTORY));
  const int from_new = std::min(n, keep_total);
  const int from_old = keep_total - from_new;
  // The kept old bytes move to the front first, because the new ones are written over the place
  // they came from; the ranges can overlap, hence memmove.
  std::memmove(d->reservoir, d->reservoir + d->reservoir_fill - from_old, static_cast<size_t>(from_old));
  std::memcpy(d->reservoir + from_old, src + n - from_new, static_cast<size_t>(from_new));
  d->reservoir_fill = keep_total;
}

// Picks the band layout and supplies the region counts that window switching leaves out of the
// side information. gi.widths then points into the shared layouts table, which must be built by
// now.
void prepare(const MpaHeader& h, GranuleInfo& gi) {
  if (gi.window_switching) {
    if (gi.block_type == 2) {
      gi.block_kind = gi.mixed_block ? 2 : 1;
      // calc_regions adds 1: a short block gets 9 entries, that is three bands of three windows.
      // For a mixed block it uses long_entries instead of this count.
      gi.region0_count = gi.mixed_block ? 7 : 8;
    } else {
      gi.block_kind = 0;
      gi.region0_count = 7;
    }
    // 63 is more than the entries left, so region 1 takes the rest of the big values and region 2
    // stays empty.
    gi.region1_count = 63;
  } else {
    gi.block_kind = 0;
    gi.block_type = 0;
    gi.mixed_block = 0;
  }
  const Layout& l = layouts[h.version][h.sampling_index][gi.block_kind];
  gi.widths = l.widths;
  gi.entries = l.entries;
  gi.long_entries = l.long_entries;
  gi.short_bands = l.short_bands;
}

// Turns the region counts, given in bands, into numbers of big-value pairs per Huffman table. In
// version 1, sampling index 0, a long block with 50 pairs, region0_count 5 and region1_count 3 has
// 6 bands (24 lines) and then 4 bands (28 lines), so the regions hold 12, 14 and 24 pairs.
void calc_regions(GranuleInfo& gi) {
  gi.region_pairs[0] = gi.region_pairs[1] = gi.region_pairs[2] = 0;
  if (gi.big_values == 0) return;
  const int lines = 2 * gi.big_values;
  int n = 0, sum = 0;
  while (n < gi.entries && sum < lines) sum += gi.widths[n++];
  // Region 0 of a mixed block is its long part (36 lines at every standard
  // rate), whatever the band count of region0_count would give.
  const int r0 = std::min(gi.block_kind == 2 ? gi.long_entries : gi.region0_count + 1, n);
  // n counts the entries needed to cover the big values and r0 is capped at n, so the remainder
  // cannot go negative.
  const int r1 = n == 1 ? 0 : std::min(gi.region1_count + 1, n - r0);
  int l0 = 0, l1 = 0;
  for (int e = 0; e < r0; ++e) l0 += gi.widths[e];
  for (int e = r0; e < r0 + r1; ++e) l1 += gi.widths[e];
  // The last band reached may run past the big values, so each region is cut to the pairs still
  // left and the three add up to big_values.
  gi.region_pairs[0] = std::min(l0 / 2, gi.big_values);
  gi.region_pairs[1] = std::min(l1 / 2, gi.big_values - gi.region_pairs[0]);
  gi.region_pairs[2] = gi.big_values - gi.region_pairs[0] - gi.region_pairs[1];
}

// Fills scf in entry order and records in gi how many factors of which length were read, which the
// intensity code needs later. A length of 0 sets the factors to 0 and takes no bits.
void read_scf_mpeg1(GranuleInfo& gi, const int* scfsi, MpaBitReader* r, uint8_t* scf, int gr) {
  const int s1 = kSlen[0][gi.scalefac_compress], s2 = kSlen[1][gi.scalefac_compress];
  auto rd = [&](int from, int to, int bits) {
    for (int i = from; i < to; ++i) scf[i] = bits ? static_cast<uint8_t>(bits_get(r, bits)) : 0;
  };
  if (gi.block_kind == 0) {
    static const int group[5] = {0, 6, 11, 16, 21};
    for (int g = 0; g < 4; ++g) {
      // A group shared with the first granule sends nothing, and its entries are left alone. scf
      // must therefore already hold the first granule's factors; decode_l3 copies them in
      // beforehand.
      if (gr == 1 && scfsi[g]) continue;
      rd(group[g], group[g + 1], g < 2 ? s1 : s2);
    }
    // The top band has no transmitted factor; it is zeroed because entry_exponent reads it as
    // well.
    scf[21] = scf[22] = scf[23] = 0;
  } else if (gi.block_kind == 1) {
    // Six bands of three windows make 18 factors per length.
    rd(0, 18, s1);
    rd(18, 36, s2);
    scf[36] = scf[37] = scf[38] = 0;
  } else {
    // The first length covers 8 long bands plus three short bands of three windows, 8 + 9 = 17;
    // the second covers the next six short bands, 18.
    rd(0, 17, s1);
    rd(17, 35, s2);
    scf[35] = scf[36] = scf[37] = 0;
  }
  gi.slen[0] = s1;
  gi.slen[1] = s2;
  gi.slen[2] = gi.slen[3] = 0;
  gi.counts[0] = gi.block_kind == 0 ? 11 : gi.block_kind == 1 ? 18 : 17;
  gi.counts[1] = gi.block_kind == 0 ? 10 : 18;
  gi.counts[2] = gi.counts[3] = 0;
  gi.intensity_scale = 0;
}

// Splits the 9-bit scalefac_compress into up to four bit lengths and picks the row of kNrOfSfb
// that says how many factors use each. It writes 40 bytes of scf whatever the block kind.
void read_scf_lsf(const MpaHeader& h, GranuleInfo& gi, MpaBitReader* r, uint8_t* scf, int ch) {
  int sfc = gi.scalefac_compress;
  int row;
  int* sl = gi.slen;
  gi.intensity_scale = 0;
  // The right channel of an intensity-coded pair sends positions instead of plain factors and uses
  // its own split: the low bit picks the step size, the remaining 8 bits the lengths.
  if (ch == 1 && h.mode == 1 && (h.mode_ext & 1)) {
    gi.intensity_scale = sfc & 1;
    int is = sfc >> 1;
    if (is < 180) {
      // Mixed radix 5, 6, 6: sfc = 200 gives is = 100, which splits into lengths 2, 4 and 4.
      sl[0] = is / 36; sl[1] = (is % 36) / 6; sl[2] = is % 6; sl[3] = 0; row = 3;
    } else if (is < 244) {
      is -= 180;
      sl[0] = (is & 63) >> 4; sl[1] = (is & 15) >> 2; sl[2] = is & 3; sl[3] = 0; row = 4;
    } else {
      is -= 244;
      sl[0] = is / 3; sl[1] = is % 3; sl[2] = sl[3] = 0; row = 5;
    }
  } else if (sfc < 400) {
    // 399 is the largest value here: 399 >> 4 = 24 gives 4 and 4, the low four bits give 3 and 3.
    sl[0] = (sfc >> 4) / 5; sl[1] = (sfc >> 4) % 5; sl[2] = (sfc & 15) >> 2; sl[3] = sfc & 3; row = 0;
  } else if (sfc < 500) {
    sfc -= 400;
    sl[0] = (sfc >> 2) / 5; sl[1] = (sfc >> 2) % 5; sl[2] = sfc & 3; sl[3] = 0; row = 1;
  } else {
    sfc -= 500;
    sl[0] = sfc / 3; sl[1] = sfc % 3; sl[2] = sl[3] = 0; row = 2;
    // This range has no preflag bit of its own; the range itself turns the pretab on.
    gi.preflag = 1;
  }
  int idx = 0;
  for (int p = 0; p < 4; ++p) {
    // Each row adds up to 21 long, 36 short or 33 mixed factors, one band short of the layout; the
    // closing loop zeroes the rest.
    gi.counts[p] = kNrOfSfb[row][gi.block_kind][p];
    for (int i = 0; i < gi.counts[p] && idx < 39; ++i)
      scf[idx++] = sl[p] ? static_cast<uint8_t>(bits_get(r, sl[p])) : 0;
  }
  while (idx < 40) scf[idx++] = 0;
}

// The gain exponent of band entry e, in quarter steps from 2^0.
inline int entry_exponent(const GranuleInfo& gi, const uint8_t* scf, int e) {
  // One factor step is 2 quarter steps, a gain of 2^(-1/2), or 4 quarter steps, a gain of 1/2,
  // when scalefac_scale is set.
  const int sh = gi.scalefac_scale + 1;
  if (e < gi.long_entries) {
    const int pre = (gi.block_kind == 0 && gi.preflag) ? kPretab[e] : 0;
    return gi.global_gain - 210 - ((scf[e] + pre) << sh);
  }
  const int win = (e - gi.long_entries) % 3;
  // A subblock gain step is 8 quarter steps, a factor of 1/4. With global_gain 210, gain 1, factor
  // 3 and sh 1 the exponent is -8 - 6 = -14, or 2^-3.5.
  return gi.global_gain - 210 - 8 * gi.subblock_gain[win] - (scf[e] << sh);
}

// Requantises in place, from Huffman integers to lines with 27 fraction bits. It works in whole
// bands and so may run past nonzero, where the lines are still 0 and stay 0.
void rescale(const GranuleInfo& gi, const uint8_t* scf, int32_t* xr, int nonzero) {
  int line = 0;
  for (int e = 0; e < gi.entries && line < nonzero; ++e) {
    const int w = std::min(static_cast<int>(gi.widths[e]), 576 - line);
    const int a = entry_exponent(gi, scf, e);
    // An 8-bit global_gain keeps a at 45 or less, so only the lower end of the row table needs a
    // test.
    if (a >= kRowMin) {
      const int32_t* row = small_rows[a - kRowMin];
      for (int i = line; i < line + w; ++i) {
        const int32_t x = xr[i];
        const int mag = x < 0 ? -x : x;
        const int32_t r = mag < 16 ? row[mag] : static_cast<int32_t>(requant_mag(mag, a));
        xr[i] = x < 0 ? -r : r;  // 0 stays 0
      }
    } else {
      for (int i = line; i < line + w; ++i) {
        const int32_t r = static_cast<int32_t>(requant_mag(xr[i] < 0 ? -xr[i] : xr[i], a));
        xr[i] = xr[i] < 0 ? -r : r;
      }
    }
    line += w;
  }
  // Lines past the last entry (none with the standard layouts).
  for (int i = line; i < nonzero; ++i) xr[i] = 0;
}

void ms_lines(int32_t* l, int32_t* r, int n) {
  for (int i = 0; i < n; ++i) {
    // Both inputs are read before either array is overwritten, and the 64-bit sum cannot overflow.
    // Equal inputs of 1.0 give 1.414 on the left and 0 on the right.
    const int64_t m = l[i], s = r[i];
    l[i] = clamp_sample(mul_shift(m + s, inv_sqrt2, 30));
    r[i] = clamp_sample(mul_shift(m - s, inv_sqrt2, 30));
  }
}

bool band_zero(const int32_t* x, int n) {
  for (int i = 0; i < n; ++i)
    if (x[i]) return false;
  return true;
}

// Transmitted entries, for the illegal positions and the last one.
int transmitted_entries(const GranuleInfo& gi) {
  // Usually one band less than the layout: 21 of 22 entries for long blocks, 36 of 39 for short
  // ones. The clamp keeps counts that do not match the layout from indexing past pos.
  int transmitted = 0;
  for (int p = 0; p < 4; ++p) transmitted += gi.counts[p];
  return std::clamp(transmitted, 0, gi.entries);
}

// Illegal positions are not intensity-coded.
void set_ill_pos(const GranuleInfo& gi, int* pos, bool mpeg1) {
  const int transmitted = transmitted_entries(gi);
  if (mpeg1) {
    for (int e = 0; e < transmitted; ++e)
      if (pos[e] == 7) pos[e] = 31;
  } else {
    int e = 0;
    for (int p = 0; p < 4; ++p)
      for (int i = 0; i < gi.counts[p] && e < transmitted; ++i, ++e)
        if (gi.slen[p] > 0 && gi.slen[p] < 31 && pos[e] == (1 << gi.slen[p]) - 1) pos[e] = 31;
  }
}

// Bands that carry sound in the right channel are not intensity-coded:
// scanning down, the first nonzero band and all below it.
void scan_is_bands(const GranuleInfo& gi, const int32_t* right, int* pos) {
  int start[40];
  for (int e = 0, line = 0; e < gi.entries; ++e) {
    start[e] = line;
    line += gi.widths[e];
  }
  auto width = [&](int e) { return std::min(static_cast<int>(gi.widths[e]), 576 - start[e]); };
  bool short_found = false;
  if (gi.block_kind != 0) {
    // Each window has its own limit: sound in window 0 does not stop intensity coding in the same
    // band of window 1.
    for (int w = 0; w < 3; ++w) {
      bool found = false;
      for (int b = gi.short_bands - 1; b >= 0; --b) {
        const int e = gi.long_entries + 3 * b + w;
        if (!found && !band_zero(right + start[e], width(e))) found = true;
        if (found) pos[e] = 31;
      }
      short_found = short_found || found;
    }
  }
  if (gi.long_entries > 0) {
    // The long part of a mixed block lies below the short bands, so sound in any window there
    // rules out the whole long part.
    bool found = short_found;
    for (int e = gi.long_entries - 1; e >= 0; --e) {
      if (!found && !band_zero(right + start[e], width(e))) found = true;
      if (found) pos[e] = 31;
    }
  }
}

// The factors (left, right) of intensity position p, 30 fraction bits;
// false for a position that is not intensity-coded.
bool intensity_factors(int p, bool mpeg1, int scale, int64_t* kl, int64_t* kr) {
  if (p < 0 || p == 31) return false;
  if (mpeg1) {
    if (p > 6) return false;  // only 7 is illegal; larger values cannot be sent in 3 bits
    *kl = is_mpeg1[p][0];
    *kr = is_mpeg1[p][1];
  } else if (p & 1) {
    *kl = is_lsf[scale & 1][((p + 1) / 2) & 15];
    *kr = int64_t{1} << 30;
  } else {
    *kl = int64_t{1} << 30;
    *kr = is_lsf[scale & 1][(p / 2) & 15];
  }
  return true;
}

void intensity_band(int32_t* l, int32_t* r, int n, int64_t kl, int64_t kr) {
  for (int i = 0; i < n; ++i) {
    // The left line carries the shared signal and is overwritten below, so it is held in v for
    // both products. What the right line held is dropped.
    const int64_t v = l[i];
    l[i] = clamp_sample(mul_shift(v, kl, 30));
    r[i] = clamp_sample(mul_shift(v, kr, 30));
  }
}

// Undoes joint stereo for one granule, band by band. gi and scf belong to the right channel, whose
// scale factors serve as the positions.
void intensity(const MpaHeader& h, const GranuleInfo& gi, const uint8_t* scf, int32_t* left,
               int32_t* right) {
  const bool ms = h.mode_ext & 2;
  const int ne = gi.entries;
  int start[40];
  for (int e = 0, line = 0; e < ne; ++e) {
    start[e] = line;
    line += gi.widths[e];
  }
  auto width = [&](int e) { return std::min(static_cast<int>(gi.widths[e]), 576 - start[e]); };
  int pos[40];
  for (int e = 0; e < ne; ++e) pos[e] = scf[e];
  const int transmitted = transmitted_entries(gi);
  set_ill_pos(gi, pos, h.version == 1);
  // This scan has to precede the fill below, which copies the finished marks, 31 included, into
  // the last band.
  scan_is_bands(gi, right, pos);
  // The entries after the transmitted ones take the position the band before
  // them ends up with (per window in the short part): not intensity-coded
  // when that band is not.
  const int step = gi.block_kind == 0 ? 1 : 3;
  // In a short block entries 36 to 38 take the positions of 33 to 35, the same windows one band
  // lower. In a long block entry 21 takes that of entry 20.
  for (int e = transmitted; e < ne; ++e) pos[e] = e - step >= 0 ? pos[e - step] : 31;
  for (int e = 0; e < ne; ++e) {
    const int n = width(e);
    if (n <= 0) continue;
    int32_t* l = left + start[e];
    int32_t* r = right + start[e];
    int64_t kl, kr;
    if (!intensity_factors(pos[e], h.version == 1, gi.intensity_scale, &kl, &kr)) {
      // Bands left out of intensity coding still get middle/side when the frame uses both, so the
      // caller makes no separate ms_lines call in that case.
      if (ms) ms_lines(l, r, n);
      continue;
    }
    intensity_band(l, r, n, kl, kr);
  }
}

}  // namespace

namespace zel::mpa {

// May be called repeatedly and from several threads: one call builds, and the others return after
// the tables are complete.
void init_layer3_tables() { std::call_once(once, build); }

// Decodes one frame: side information, then main data joined from reservoir and frame, then
// spectra for each granule and channel, then stereo, and at last the filter bank into d->pcm.
// Returns 0 or an MPA_ERR code; PCM is written only once the whole frame has been read.
int decode_l3(MpaDecoder* d, int history, int header_result) {
  (void)header_result;
  MpaHeader& h = d->header;
  MpaBitReader* r = d->reader;
  const bool mpeg1 = h.version == 1;
  const int nch = h.channels;
  const int ngr = mpeg1 ? 2 : 1;
  const int side_bits = mpeg1 ? (nch == 1 ? 136 : 256) : (nch == 1 ? 72 : 136);
  const int header_bytes = h.header_bits / 8;
  const int body_bits = h.frame_bits - h.header_bits;
  const int avail = mpa_bits_left(r);
  if (avail < side_bits || body_bits < side_bits) return MPA_ERR_SHORT;
  const bool whole = avail >= body_bits;
  const uint8_t* body = r->start;
  const int main_bits = body_bits - side_bits;
  const uint8_t* frame_main = body + side_bits / 8;
  // Whole bytes of main data at hand, which is less than main_bits when the frame is cut short.
  const int present = std::min(main_bits, avail - side_bits) / 8;
  h.next_main_data_begin = -1;

  // Later frames may point back into this one's main data, so it goes into the reservoir even when
  // this frame fails. A partial frame is left out here.
  auto failure_save = [&] {
    if (whole) save_main_data(d, frame_main, main_bits / 8);
  };

  // A protection value of 0 means that the frame carries a checksum.
  if (!d->crc_skip && h.protection == 0 && check_crc(d, r, side_bits) != 0) {
    failure_save();
    return MPA_ERR_CRC;
  }

  SideInfo si{};
  si.main_data_begin = static_cast<int>(bits_get(r, mpeg1 ? 9 : 8));
  // Skips the private bits, whose number makes the fields add up to side_bits: for MPEG-1 stereo 9
  // + 3 + 8 + 4 * 59 = 256.
  bits_get(r, mpeg1 ? (nch == 1 ? 5 : 3) : (nch == 1 ? 1 : 2));
  if (mpeg1)
    for (int ch = 0; ch < nch; ++ch)
      for (int g = 0; g < 4; ++g) si.scfsi[ch][g] = static_cast<int>(bits_get(r, 1));
  int total = 0;
  bool valid = true;
  for (int gr = 0; gr < ngr; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      GranuleInfo& gi = si.gr[gr][ch];
      gi.part2_3_length = static_cast<int>(bits_get(r, 12));
      gi.big_values = static_cast<int>(bits_get(r, 9));
      gi.global_gain = static_cast<int>(bits_get(r, 8));
      gi.scalefac_compress = static_cast<int>(bits_get(r, mpeg1 ? 4 : 9));
      gi.window_switching = static_cast<int>(bits_get(r, 1));
      // Both branches read 22 bits, so the fields after them stay aligned.
      if (gi.window_switching) {
        gi.block_type = static_cast<int>(bits_get(r, 2));
        gi.mixed_block = static_cast<int>(bits_get(r, 1));
        gi.table_select[0] = static_cast<int>(bits_get(r, 5));
        gi.table_select[1] = static_cast<int>(bits_get(r, 5));
        // Window switching leaves region 2 empty; 0 also passes the table check below.
        gi.table_select[2] = 0;
        for (int w = 0; w < 3; ++w) gi.subblock_gain[w] = static_cast<int>(bits_get(r, 3));
      } else {
        for (int k = 0; k < 3; ++k) gi.table_select[k] = static_cast<int>(bits_get(r, 5));
        gi.region0_count = static_cast<int>(bits_get(r, 4));
        gi.region1_count = static_cast<int>(bits_get(r, 3));
      }
      gi.preflag = mpeg1 ? static_cast<int>(bits_get(r, 1)) : 0;
      gi.scalefac_scale = static_cast<int>(bits_get(r, 1));
      gi.count1table_select = static_cast<int>(bits_get(r, 1));
      // 288 pairs are the 576 lines of a granule; more would run past the spectrum.
      if (gi.big_values > 288) valid = false;
      // The standard defines no Huffman tables 4 and 14.
      for (int k = 0; k < 3; ++k)
        if (gi.table_select[k] == 4 || gi.table_select[k] == 14) valid = false;
      total += gi.part2_3_length;
    }
  }
  h.main_data_begin = si.main_data_begin;
  if (!valid) {
    failure_save();
    return MPA_ERR_DATA;
  }
  const int mdb = si.main_data_begin;
  // The frame itself must supply what the reservoir does not: 3000 bits in total with
  // main_data_begin 100 need 2200 bits here.
  if (avail - side_bits < total - 8 * mdb) return MPA_ERR_SHORT;

  // Main data: the reservoir's last main_data_begin bytes, then this frame's.
  uint8_t* md = d->main_data;
  // history counts back from the body and so includes the header, which is not main data and comes
  // off.
  const int before_header = std::min(history, static_cast<int>(MPA_MAX_HISTORY)) - header_bytes;
  if (d->reservoir_fill >= mdb) {
    std::memcpy(md, d->reservoir + d->reservoir_fill - mdb, static_cast<size_t>(mdb));
  } else if (d->reservoir_fill == 0 && mdb <= before_header) {
    // At the start of a stream the caller's bytes before the frame serve.
    std::memcpy(md, body - header_bytes - mdb, static_cast<size_t>(mdb));
  } else {
    // Usual when decoding starts in mid-stream: the frame cannot be decoded, but its bytes fill
    // the reservoir for the frames after it.
    save_main_data(d, frame_main, present);
    return MPA_ERR_RESERVOIR;
  }
  std::memcpy(md + mdb, frame_main, static_cast<size_t>(present));
  // Clears the 16 bytes behind the data, so they hold nothing from an earlier frame.
  std::memset(md + mdb + present, 0, 16);
  MpaBitReader mr;
  mpa_bits_init(&mr, md, mdb + present);

  int nonzero[2][2] = {};
  for (int gr = 0; gr < ngr; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      GranuleInfo& gi = si.gr[gr][ch];
      uint8_t* scf = d->l3_scf[gr][ch];
      // Gives read_scf_mpeg1 the first granule's factors for the groups that scfsi marks as
      // shared.
      if (mpeg1 && gr == 1) std::memcpy(scf, d->l3_scf[0][ch], 40);
      int32_t* xr = d->spectra[gr][ch];
      // Lines the Huffman stage does not reach must read as 0 in rescale and in the stereo scan.
      std::memset(xr, 0, 576 * sizeof(int32_t));
      prepare(h, gi);
      // part2_3_length counts the scale factors as well as the Huffman bits, so the position is
      // taken before either is read.
      const int p0 = bits_pos(&mr);
      if (mpeg1) {
        read_scf_mpeg1(gi, si.scfsi[ch], &mr, scf, gr);
      } else {
        read_scf_lsf(h, gi, &mr, scf, ch);
      }
      calc_regions(gi);
      const int end = p0 + gi.part2_3_length;
      nonzero[gr][ch] = decode_huffman(gi, &mr, xr, end);
      if (nonzero[gr][ch] < 0) {
        failure_save();
        return MPA_ERR_DATA;
      }
      rescale(gi, scf, xr, nonzero[gr][ch]);
      const int now = bits_pos(&mr);
      // The next granule starts at end wherever the Huffman decoding stopped, so the reader moves
      // by the signed difference.
      if (now != end) mpa_jump_buf(&mr, end - now);
    }
  }
  if (!whole) return MPA_ERR_TRUNCATED;
  // Comes after the old reservoir bytes were copied to md, because saving shifts them.
  save_main_data(d, frame_main, main_bits / 8);

  if (h.mode == 1 && nch == 2) {
    for (int gr = 0; gr < ngr; ++gr) {
      // Stereo can move sound into lines where one channel had none, so both take the larger
      // limit.
      const int n = std::max(nonzero[gr][0], nonzero[gr][1]);
      if (h.mode_ext & 1) {
        intensity(h, si.gr[gr][1], d->l3_scf[gr][1], d->spectra[gr][0], d->spectra[gr][1]);
      } else if (h.mode_ext & 2) {
        ms_lines(d->spectra[gr][0], d->spectra[gr][1], n);
      }
      nonzero[gr][0] = nonzero[gr][1] = n;
    }
  }
  // Samples per granule and channel: 576 at quality 0, halved for each step. The second granule is
  // written right after the first.
  const int per_granule = 576 >> d->quality;
  for (int gr = 0; gr < ngr; ++gr) {
    for (int ch = 0; ch < nch; ++ch) {
      GranuleInfo& gi = si.gr[gr][ch];
      int32_t* xr = d->spectra[gr][ch];
      // Reordering moves values within their short bands: the limit is then
      // the end of the spectrum.
      if (gi.block_kind != 0) {
        // Stays behind the stereo step, which needs each window's lines still together.
        reorder_short(d, gi, xr);
        nonzero[gr][ch] = 576;
      }
      hybrid_synthesis(d, xr, d->pcm[ch] + gr * per_granule, gi.block_type,
                       gi.block_kind == 2 ? 2 : 0, ch, nonzero[gr][ch]);
    }
  }
  return 0;
}

}  // namespace zel::mpa

// ---------------------------------------------------------------- entries
// The Layer III stages for callers that drive them one by one.

extern "C" {

// 32768 * 2^((i - 2) / 4).
extern const uint32_t mpa_scale_l3_tab[4] = {23170, 27554, 32768, 38968};

// The version and sampling index pick table rows and the channel count bounds the per-channel
// arrays, so all are checked before decoding.
int mpa_decode_l3(MpaDecoder* d, int history, int header_result) {
  if (!d || !d->reader) return MPA_ERR_NULL;
  const MpaHeader& h = d->header;
  if (h.channels < 1 || h.channels > 2 || h.version < 0 || h.version > 2 || h.sampling_index < 0 ||
      h.sampling_index > 2)
    return MPA_ERR_DATA;
  init_all_tables();
  return decode_l3(d, history < 0 ? 0 : history, header_result);
}

// Run this before the other stages: it sets the widths, entry counts and block kind they read. The
// widths pointer refers to static tables and needs no freeing.
void mpa_prepare_grch_si(const MpaDecoder* d, MpaGranuleInfo* gi) {
  if (!d || !gi) return;
  const MpaHeader& h = d->header;
  if (h.version < 0 || h.version > 2 || h.sampling_index < 0 || h.sampling_index > 2) return;
  init_layer3_tables();
  prepare(h, *gi);
}

// Without scfsi each group is read. With it, scf must hold the first granule's factors when gr is
// 1. Writes reach index 38, for short blocks.
void mpa_decode_scalefacs(MpaGranuleInfo* gi, const int* scfsi, MpaBitReader* r, uint8_t* scf, int gr) {
  static const int none[4] = {0, 0, 0, 0};
  if (!gi || !r || !scf || gi->scalefac_compress < 0 || gi->scalefac_compress > 15 || gi->block_kind < 0 ||
      gi->block_kind > 2)
    return;
  read_scf_mpeg1(*gi, scfsi ? scfsi : none, r, scf, gr);
}

// Reads from d->reader and needs room for 40 bytes in scf.
void mpa_decode_mpeg2_scalefacs(MpaDecoder* d, MpaGranuleInfo* gi, uint8_t* scf, int ch) {
  if (!d || !d->reader || !gi || !scf || gi->scalefac_compress < 0 || gi->scalefac_compress > 511 ||
      gi->block_kind < 0 || gi->block_kind > 2)
    return;
  read_scf_lsf(d->header, *gi, d->reader, scf, ch);
}

void mpa_calc_subregions(MpaGranuleInfo* gi) {
  if (!granule_fits(gi)) return;
  calc_regions(*gi);
}

// The decoder's inner stages keep the quantised integers from the Huffman
// decoding to the requantisation, which takes their power 4/3 from its own
// tables; these two entries hand over sign * |x|^(4/3) * 8192 instead, and
// convert at their boundary.
int mpa_decode_huffman(MpaGranuleInfo* gi, MpaDecoder* d, int32_t* spec, int part2_bits) {
  if (!granule_fits(gi) || !d || !d->reader || !spec || gi->big_values < 0 || gi->big_values > 288) return 1;
  for (int k = 0; k < 3; ++k)
    if (gi->table_select[k] < 0 || gi->table_select[k] > 31) return 1;
  init_all_tables();
  calc_regions(*gi);
  std::memset(spec, 0, 576 * sizeof(int32_t));
  // part2_bits is what the scale factors already used: of a length of 1000 with 74 used, 926 bits
  // remain from the current position.
  const int end = bits_pos(d->reader) + gi->part2_3_length - part2_bits;
  const int lines = decode_huffman(*gi, d->reader, spec, end);
  // Magnitudes are at most 15 + 2^13 - 1 (escape with 13 linbits). A
  // granule that failed keeps what was decoded before the failure.
  for (int i = 0, n = lines < 0 ? 576 : lines; i < n; ++i) {
    const int32_t x = spec[i];
    const int32_t v = pow43_big[std::min(x < 0 ? -x : x, 8206)];
    // A quantised -8 becomes -(16 * 8192) = -131072.
    spec[i] = x < 0 ? -v : v;
  }
  return lines < 0 ? 1 : 0;
}

// The decoder holds its lines within +-4.0 from here on; this entry gives
// the whole 32-bit range, saturated at INT32_MAX and INT32_MIN.
void mpa_rescaling(const MpaGranuleInfo* gi, const uint8_t* scf, int32_t* spec) {
  if (!granule_fits(gi) || !scf || !spec) return;
  init_layer3_tables();
  // Negative values can reach 2^31 and become INT32_MIN; positive ones are cut to INT32_MAX below.
  constexpr int64_t kWide = int64_t{1} << 31;
  int line = 0;
  for (int e = 0; e < gi->entries && line < 576; ++e) {
    const int w = std::min(static_cast<int>(gi->widths[e]), 576 - line);
    const int a = entry_exponent(*gi, scf, e);
    for (int i = line; i < line + w; ++i) {
      // Widened first, so that negating INT32_MIN is defined.
      const int64_t v = spec[i];
      const int64_t r = requant_pow43(v < 0 ? -v : v, a, kWide);
      spec[i] = static_cast<int32_t>(v < 0 ? -r : std::min<int64_t>(r, INT32_MAX));
    }
    line += w;
  }
  for (int i = line; i < 576; ++i) spec[i] = 0;
}

void mpa_decode_ms(int32_t* left, int32_t* right, int count) {
  if (!left || !right || count <= 0) return;
  init_layer3_tables();
  ms_lines(left, right, std::min(count, 576));
}

// gi_right must already carry the counts, lengths and intensity_scale that the scale factor stage
// stores.
void mpa_decode_intensity_modes(const MpaDecoder* d, const MpaGranuleInfo* gi_right, int32_t* left, int32_t* right,
                                const uint8_t* scf_right) {
  if (!d || !granule_fits(gi_right) || !left || !right || !scf_right) return;
  init_layer3_tables();
  intensity(d->header, *gi_right, scf_right, left, right);
}

// The result is stored in a byte, so of a longer value just the low 8 bits remain.
void mpa_read_sf_array(MpaBitReader* r, uint8_t* scf, int slen, int count) {
  if (!r || !scf || slen < 0 || slen > 16) return;
  for (int i = 0; i < count; ++i) scf[i] = slen ? static_cast<uint8_t>(bits_get(r, slen)) : 0;
}

// Multiplies each line by 2^((dexp - 154) / 4), in place. For dexp = 154 the table gives 1/2 and
// e2 = 1, so the value comes back unchanged, apart from the bit lost by rounding down.
void mpa_scale_l3(int32_t* spec, const int16_t* exps, const uint8_t* widths, int bands) {
  if (!spec || !exps || !widths) return;
  int line = 0;
  for (int e = 0; e < bands && line < 576; ++e) {
    const int n = std::min(static_cast<int>(widths[e]), 576 - line);
    const int dexp = exps[e];
    for (int i = line; i < line + n; ++i) {
      // From 23 down the right shift would be 32 or more, which leaves nothing of a 32-bit value.
      if (dexp <= 23) {
        spec[i] = 0;
        continue;
      }
      const int64_t m = mpa_scale_l3_tab[dexp & 3];
      const int32_t v = spec[i];
      // Equals (v * m) >> 16, rounded down, built from the signed high half and the unsigned low
      // half of v.
      const int64_t t = int64_t{v >> 16} * m + ((int64_t{v & 0xFFFF} * m) >> 16);
      int e2 = (dexp >> 2) - 37;
      int64_t out;
      if (e2 <= 0) {
        out = t >> std::min(-e2, 63);
      } else {
        // t fits 32 bits, so a shift capped at 31 keeps the product inside 64 bits, and a nonzero
        // t still reaches saturation.
        e2 = std::min(e2, 31);
        out = t * (int64_t{1} << e2);
        if (out > INT32_MAX) out = INT32_MAX;
        if (out < INT32_MIN) out = INT32_MIN;
      }
      spec[i] = static_cast<int32_t>(out);
    }
    line += n;
  }
}

// positions needs one element for each entry of the layout; bands at or below sound in the right
// channel become 31.
void mpa_scan_is_bands(const MpaGranuleInfo* gi, const int32_t* right, int* positions) {
  if (!granule_fits(gi) || !right || !positions) return;
  scan_is_bands(*gi, right, positions);
}

// Depends on the counts and slen left in gi by the scale factor stage.
void mpa_set_ill_pos(const MpaGranuleInfo* gi, int* positions, int mpeg1) {
  if (!granule_fits(gi) || !positions) return;
  set_ill_pos(*gi, positions, mpeg1 != 0);
}

void mpa_decode_intensity(int32_t* left, int32_t* right, int position, int count, int mpeg1, int intensity_scale) {
  if (!left || !right || count <= 0) return;
  init_layer3_tables();
  int64_t kl, kr;
  // A position that is not intensity-coded leaves both channels untouched; middle/side is then up
  // to the caller.
  if (!intensity_factors(position, mpeg1 != 0, intensity_scale, &kl, &kr)) return;
  intensity_band(left, right, std::min(count, 576), kl, kr);
}

}  // extern "C"
