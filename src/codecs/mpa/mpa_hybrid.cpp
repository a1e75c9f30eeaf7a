// The Layer III hybrid filter bank: reordering of short blocks, alias
// reduction, the windowed inverse MDCT with overlap-add, frequency inversion
// and the polyphase synthesis of one granule of one channel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codecs/mpa/mpa_internal.h"

namespace {

using namespace zel::mpa;

constexpr int kQ = 30;   // windows and alias factors
constexpr int kQc = 28;  // transform cosines: 18 products of +-4.0 stay in 64 bits
int64_t alias_cs[8], alias_ca[8];   // cs_i and ca_i (ca_i negative)
// The 36-point inverse MDCT with the window of block type 0, 1 or 3 (2 is
// unused) folded in: [type][line][output].
int32_t imdct_win[4][18][36];
int64_t cos12[6][6];                // outputs 3..8 of the 12-point transform
int64_t win_short[12];
std::once_flag once;

void build() {
  const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
  const double one = static_cast<double>(int64_t{1} << kQ);
  const double onec = static_cast<double>(int64_t{1} << kQc);
  for (int i = 0; i < 8; ++i) {
    const double s = std::sqrt(1.0 + c[i] * c[i]);
    alias_cs[i] = std::llround(one / s);
    alias_ca[i] = std::llround(one * c[i] / s);
  }
  for (int i = 0; i < 36; ++i) {
    const double normal = std::sin(M_PI / 36 * (i + 0.5));
    double start, stop;
    if (i < 18) start = normal;
    else if (i < 24) start = 1.0;
    else if (i < 30) start = std::sin(M_PI / 12 * (i - 18 + 0.5));
    else start = 0.0;
    if (i < 6) stop = 0.0;
    else if (i < 12) stop = std::sin(M_PI / 12 * (i - 6 + 0.5));
    else if (i < 18) stop = 1.0;
    else stop = normal;
    const double win[4] = {normal, start, normal, stop};
    for (int bt = 0; bt < 4; ++bt)
      for (int k = 0; k < 18; ++k)
        imdct_win[bt][k][i] = static_cast<int32_t>(
            std::llround(onec * win[bt] * std::cos(M_PI / 72 * (2 * i + 19) * (2 * k + 1))));
  }
  for (int m = 0; m < 6; ++m)
    for (int k = 0; k < 6; ++k)
      cos12[m][k] = std::llround(onec * std::cos(M_PI / 24 * (2 * (m + 3) + 7) * (2 * k + 1)));
  for (int i = 0; i < 12; ++i) win_short[i] = std::llround(one * std::sin(M_PI / 12 * (i + 0.5)));
}

// 36-point windowed inverse MDCT of 18 lines: out[0..17] = first half plus the
// overlap, the second half becomes the new overlap. The 36 sums of 18
// products of +-4.0 with factors below 1.0 (28 fraction bits) stay in 64 bits.
ZEL_MPA_SIMD void imdct_long(const int32_t* __restrict in, int32_t* __restrict out, int32_t* __restrict overlap,
                             int bt) {
  int64_t z[36];
  const int32_t(*f)[36] = imdct_win[bt];
  for (int i = 0; i < 36; ++i) z[i] = int64_t{in[0]} * f[0][i];
  for (int k = 1; k < 18; ++k) {
    const int64_t x = in[k];
    for (int i = 0; i < 36; ++i) z[i] += x * f[k][i];
  }
  const int64_t rnd = int64_t{1} << (kQc - 1);
  for (int i = 0; i < 18; ++i) {
    out[i] = clamp_sample(overlap[i] + ((z[i] + rnd) >> kQc));
    overlap[i] = clamp_sample((z[18 + i] + rnd) >> kQc);
  }
}

// Transform outputs beyond +-16.0 only come from corrupt data.
inline int64_t sat(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

// Three 12-point transforms of the interleaved short-block lines.
void imdct_short(const int32_t* in, int32_t* out, int32_t* overlap) {
  int64_t acc36[36] = {};
  for (int win = 0; win < 3; ++win) {
    int64_t y[6];
    for (int m = 0; m < 6; ++m) {
      int64_t acc = 0;
      for (int k = 0; k < 6; ++k) acc += in[3 * k + win] * cos12[m][k];
      y[m] = sat(acc >> kQc);
    }
    // x[i] for i = 3..8 is y[i - 3]; x[i] = -x[5 - i] for i < 3 and
    // x[11 - i] = x[6 + i] for i < 3.
    int64_t x[12];
    for (int i = 3; i < 9; ++i) x[i] = y[i - 3];
    for (int i = 0; i < 3; ++i) {
      x[i] = -x[5 - i];
      x[11 - i] = x[6 + i];
    }
    for (int i = 0; i < 12; ++i) acc36[6 + 6 * win + i] += mul_shift(x[i], win_short[i], kQ);
  }
  for (int i = 0; i < 18; ++i) {
    out[i] = clamp_sample(int64_t{overlap[i]} + acc36[i]);
    overlap[i] = clamp_sample(acc36[18 + i]);
  }
}

ZEL_MPA_SIMD void alias_reduce(int32_t* spec, int boundaries) {
  for (int sb = 1; sb <= boundaries; ++sb) {
    int32_t* a = spec + 18 * sb;
    for (int i = 0; i < 8; ++i) {
      const int64_t bu = a[-1 - i], bd = a[i];
      a[-1 - i] = clamp_sample((bu * alias_cs[i] - bd * alias_ca[i]) >> kQ);
      a[i] = clamp_sample((bd * alias_cs[i] + bu * alias_ca[i]) >> kQ);
    }
  }
}

}  // namespace

namespace zel::mpa {

void init_hybrid_tables() { std::call_once(once, build); }

void reorder_short(MpaDecoder* d, const GranuleInfo& gi, int32_t* spec) {
  int32_t* tmp = d->scratch;
  int line = 0;
  for (int e = 0; e < gi.long_entries; ++e) line += gi.widths[e];
  const int first = line;
  int out = 0;
  for (int e = gi.long_entries; e + 2 < gi.entries && line < 576; e += 3) {
    const int w = gi.widths[e];
    if (line + 3 * w > 576) break;
    for (int j = 0; j < w; ++j)
      for (int win = 0; win < 3; ++win) tmp[out++] = spec[line + win * w + j];
    line += 3 * w;
  }
  std::memcpy(spec + first, tmp, static_cast<size_t>(out) * sizeof(int32_t));
}

void hybrid_synthesis(MpaDecoder* d, int32_t* spec, int32_t* pcm, int block_type,
                      int long_subbands, int ch, int nonzero) {
  if (ch > 1) return;
  const int used = 32 >> d->quality;
  // Alias reduction between long-block subbands: every boundary for long
  // blocks, the boundary inside the long part of a mixed block, none for
  // short blocks; none where both sides are 0.
  int boundaries = std::min(31, (nonzero + 7) / 18);
  if (block_type == 2) boundaries = long_subbands > 1 ? long_subbands - 1 : 0;
  alias_reduce(spec, boundaries);
  // Subbands from `active` on hold only zeros.
  const int active = std::min(used, block_type == 2 ? 32 : (nonzero + 8 + 17) / 18);
  // The 18 time slots of 32 subband samples, odd samples of odd subbands
  // negated (frequency inversion).
  int32_t(*slots)[32] = reinterpret_cast<int32_t(*)[32]>(d->scratch);
  int32_t* ov = d->overlap[ch];
  for (int sb = 0; sb < used; ++sb) {
    const int32_t* in = spec + 18 * sb;
    int32_t* o = ov + 18 * sb;
    int32_t out[18];
    bool zero = sb >= active;
    for (int i = 0; i < 18 && !zero; ++i) {
      if (in[i]) break;
      zero = i == 17;
    }
    if (zero) {
      std::memcpy(out, o, sizeof out);
      std::memset(o, 0, 18 * sizeof(int32_t));
    } else if (block_type == 2 && sb >= long_subbands) {
      imdct_short(in, out, o);
    } else {
      imdct_long(in, out, o, block_type == 2 ? 0 : block_type);
    }
    if (sb & 1) {
      for (int t = 0; t < 18; t += 2) {
        slots[t][sb] = out[t];
        slots[t + 1][sb] = -out[t + 1];
      }
    } else {
      for (int t = 0; t < 18; ++t) slots[t][sb] = out[t];
    }
  }
  const int per = 32 >> d->quality;
  for (int t = 0; t < 18; ++t) synth_slot(d, slots[t], pcm + t * per, ch);
}

}  // namespace zel::mpa
