// The polyphase synthesis filter bank shared by the three layers: per channel
// and time slot, 32 subband samples are matrixed into the 64-value V vector
// by a fast 32-point DCT and windowed with the synthesis window into 32 PCM
// samples. At half and quarter rate the upper subbands are left out and every
// second or fourth sample of the full-rate output is kept (the output is then
// band-limited to the lower rate).
#include <cmath>
#include <mutex>

#include "codecs/mpa/mpa_internal.h"

namespace {

using namespace zel::mpa;

// The synthesis window D[0..256] in units of 2^-16 (every entry of the
// standard's window is a whole number of them); the rest follows by symmetry.
constexpr int32_t kWindowHalf[257] = {
    0, -1, -1, -1, -1, -1, -1, -2, -2, -2, -2, -3,
    -3, -4, -4, -5, -5, -6, -7, -7, -8, -9, -10, -11,
    -13, -14, -16, -17, -19, -21, -24, -26, -29, -31, -35, -38,
    -41, -45, -49, -53, -58, -63, -68, -73, -79, -85, -91, -97,
    -104, -111, -117, -125, -132, -139, -147, -154, -161, -169, -176, -183,
    -190, -196, -202, -208, 213, 218, 222, 225, 227, 228, 228, 227,
    224, 221, 215, 208, 200, 189, 177, 163, 146, 127, 106, 83,
    57, 29, -2, -36, -72, -111, -153, -197, -244, -294, -347, -401,
    -459, -519, -581, -645, -711, -779, -848, -919, -991, -1064, -1137, -1210,
    -1283, -1356, -1428, -1498, -1567, -1634, -1698, -1759, -1817, -1870, -1919, -1962,
    -2001, -2032, -2057, -2075, -2085, -2087, -2080, -2063, 2037, 2000, 1952, 1893,
    1822, 1739, 1644, 1535, 1414, 1280, 1131, 970, 794, 605, 402, 185,
    -45, -288, -545, -814, -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351,
    -3705, -4063, -4425, -4788, -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597,
    -7910, -8209, -8491, -8755, -8998, -9219, -9416, -9585, -9727, -9838, -9916, -9959,
    -9966, -9935, -9863, -9750, -9592, -9389, -9139, -8840, -8492, -8092, -7640, -7134,
    6574, 5959, 5288, 4561, 3776, 2935, 2037, 1082, 70, -998, -2122, -3300,
    -4533, -5818, -7154, -8540, -9975, -11455, -12980, -14548, -16155, -17799, -19478, -21189,
    -22929, -24694, -26482, -28289, -30112, -31947, -33791, -35640, -37489, -39336, -41176, -43006,
    -44821, -46617, -48390, -50137, -51853, -53534, -55178, -56778, -58333, -59838, -61289, -62684,
    -64019, -65290, -66494, -67629, -68692, -69679, -70590, -71420, -72169, -72835, -73415, -73908,
    -74313, -74630, -74856, -74992, 75038,
};

int32_t window[512];
// 1 / (2 cos((2n + 1) pi / 2N)) with 20 fraction bits, for N = 32, 16, 8, 4, 2.
int64_t dct_factor[6][16];
std::once_flag once;

void build() {
  for (int i = 0; i <= 256; ++i) window[i] = kWindowHalf[i];
  for (int i = 257; i < 512; ++i) window[i] = (i % 64 == 0) ? window[512 - i] : -window[512 - i];
  for (int lg = 1; lg <= 5; ++lg) {
    const int n = 1 << lg;
    for (int k = 0; k < n / 2; ++k) {
      const double c = 1.0 / (2.0 * std::cos((2 * k + 1) * M_PI / (2.0 * n)));
      dct_factor[lg][k] = std::llround(c * (1 << 20));
    }
  }
}

inline int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// In-place DCT-II of size N (X[k] = sum x[n] cos((2n + 1) k pi / 2N)) by
// Lee's recursive split into sums and scaled differences.
template <int N, int LG>
[[gnu::always_inline]] inline void dct(int64_t* x) {
  if constexpr (N == 1) {
    return;
  } else {
    int64_t a[N / 2], b[N / 2];
    for (int n = 0; n < N / 2; ++n) {
      a[n] = x[n] + x[N - 1 - n];
      b[n] = mul_shift(x[n] - x[N - 1 - n], dct_factor[LG][n], 20);
    }
    dct<N / 2, LG - 1>(a);
    dct<N / 2, LG - 1>(b);
    for (int k = 0; k < N / 2; ++k) x[2 * k] = a[k];
    for (int k = 0; k < N / 2 - 1; ++k) x[2 * k + 1] = b[k] + b[k + 1];
    x[N - 1] = b[N / 2 - 1];
  }
}

// The 64 values of the V vector from 32 subband samples (those from `used`
// on taken as 0), written at v and again 1024 values on.
ZEL_MPA_SIMD void matrix(const int32_t* __restrict samples, int used, int32_t* __restrict v) {
  int64_t x[32];
  for (int i = 0; i < 32; ++i) x[i] = i < used ? clamp_sample(samples[i]) : 0;
  dct<32, 5>(x);
  int32_t nv[64];
  for (int i = 0; i < 16; ++i) nv[i] = sat32(x[16 + i]);
  nv[16] = 0;
  for (int i = 17; i < 48; ++i) nv[i] = sat32(-x[48 - i]);
  for (int i = 48; i < 64; ++i) nv[i] = sat32(-x[i - 48]);
  for (int i = 0; i < 64; ++i) {
    v[i] = nv[i];
    v[i + 1024] = nv[i];
  }
}

// The 32 windowed sums of the standard's U * D over the V ring, with the
// outputs side by side so that the products vectorise.
ZEL_MPA_SIMD void window_sums(const int32_t* __restrict v, int64_t* __restrict out) {
  int64_t acc[32] = {};
  for (int i = 0; i < 8; ++i) {
    const int32_t* va = v + 128 * i;
    const int32_t* vb = va + 96;
    const int32_t* wa = window + 64 * i;
    const int32_t* wb = wa + 32;
    for (int j = 0; j < 32; ++j) acc[j] += int64_t{va[j]} * wa[j] + int64_t{vb[j]} * wb[j];
  }
  for (int j = 0; j < 32; ++j) out[j] = acc[j];
}

}  // namespace

namespace zel::mpa {

void init_synthesis_tables() { std::call_once(once, build); }

void synth_slot(MpaDecoder* d, const int32_t* samples, int32_t* out, int ch) {
  const int q = d->quality;
  Synth& s = d->synth;
  const int pos = (s.pos[ch] + 1024 - 64) & 1023;
  s.pos[ch] = pos;
  int32_t* v = s.v[ch] + pos;
  matrix(samples, 32 >> q, v);
  // The ring is written twice, so the 1024 values from pos on are contiguous.
  int64_t acc[32];
  window_sums(v, acc);
  const int step = 1 << q;
  for (int j = 0, o = 0; j < 32; j += step, ++o) out[o] = sat32((acc[j] + (int64_t{1} << 19)) >> 20);
}

}  // namespace zel::mpa
