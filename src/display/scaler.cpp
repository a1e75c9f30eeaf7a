/*
 * Shrinks or enlarges 32-bit pictures by weighted averaging, with the two axes prepared
 * separately. Creating a scaler fills one table of weights and source indices per axis, and
 * scaling multiplies a row weight by a column weight for each source pixel it reads. The cache
 * holds a single scaler in process-wide variables without a lock, so calls to it must not overlap.
 */
#include "display/scaler.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// Position of source line c in 1/256 destination pixels. The product
// c * dst * 256 exceeds 32 bits for large pictures, so it is taken in 64 bits.
inline uint64_t edge(uint64_t c, uint64_t src, uint64_t dst) { return c * dst * 256 / src; }

// Fills the weights and clamped source indices of one axis.
void axis_weights(int32_t src, int32_t dst, int32_t taps, int32_t* w, int32_t* idx) {
  // Each weight is the overlap of one source line with destination pixel i. For 3 source and 2
  // destination pixels the edges lie at 0, 170, 341 and 512, so pixel 0 (0 to 256) gets 170, 86, 0
  // and pixel 1 gets 85, 171, 0. The weights of a pixel add up to 256, because neighbouring lines
  // share the same rounded edge.
  for (int64_t i = 0; i < dst; ++i) {
    const uint64_t s0 = uint64_t(i) * uint64_t(src) / uint64_t(dst);
    const int64_t lo = i * 256, hi = (i + 1) * 256;
    for (int32_t t = 0; t < taps; ++t) {
      const uint64_t c = s0 + uint64_t(t);
      const int64_t a = int64_t(edge(c, src, dst)), b = int64_t(edge(c + 1, src, dst));
      const int64_t wt = std::min(hi, b) - std::max(a, lo);
      w[i * taps + t] = wt > 0 ? int32_t(wt) : 0;
      // A tap past the last source line has weight 0; clamping its index still matters, because
      // the column loop of LIScale32 reads the pixel before multiplying.
      idx[i * taps + t] = int32_t(std::min<uint64_t>(c, uint64_t(src) - 1));
    }
  }
}

Scaler* g_cached = nullptr;
// Meaningful only while g_cached is set.
int g_key[6];

}  // namespace

extern "C" {

Scaler* CreateScaler(int sw, int sh, int srcStrideBytes, int dw, int dh, int dstStrideBytes) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return nullptr;
  if (srcStrideBytes < 0 || dstStrideBytes < 0 || srcStrideBytes % 4 || dstStrideBytes % 4) return nullptr;
  // The extra tap covers a pixel whose area starts partway into a source line: 3 to 2 gives 2 + 1
  // = 3 taps.
  const int64_t kx = (int64_t(sw) + dw - 1) / dw + 1;
  const int64_t ky = (int64_t(sh) + dh - 1) / dh + 1;
  auto* s = static_cast<Scaler*>(std::calloc(1, sizeof(Scaler)));
  if (!s) return nullptr;
  s->sw = sw;
  s->sh = sh;
  // A stride of 0 means rows packed without padding.
  s->srcStride = srcStrideBytes ? srcStrideBytes / 4 : sw;
  s->dw = dw;
  s->dh = dh;
  s->dstStride = dstStrideBytes ? dstStrideBytes / 4 : dw;
  s->kx = int32_t(kx);
  s->ky = int32_t(ky);
  const size_t nh = size_t(dw) * size_t(kx), nv = size_t(dh) * size_t(ky);
  s->hweights = static_cast<int32_t*>(std::malloc(nh * sizeof(int32_t)));
  s->vweights = static_cast<int32_t*>(std::malloc(nv * sizeof(int32_t)));
  s->hsource = static_cast<int32_t*>(std::malloc(nh * sizeof(int32_t)));
  s->vsource = static_cast<int32_t*>(std::malloc(nv * sizeof(int32_t)));
  if (!s->hweights || !s->vweights || !s->hsource || !s->vsource) {
    // The record came zeroed, so arrays that failed to allocate are null and freeing them does
    // nothing.
    DestroyScaler(s);
    return nullptr;
  }
  axis_weights(sw, dw, s->kx, s->hweights, s->hsource);
  axis_weights(sh, dh, s->ky, s->vweights, s->vsource);
  return s;
}

void DestroyScaler(Scaler* s) {
  if (!s) return;
  std::free(s->hweights);
  std::free(s->vweights);
  std::free(s->hsource);
  std::free(s->vsource);
  std::free(s);
}

Scaler* LIGetScaler(int sw, int sh, int srcStrideBytes, int dw, int dh, int dstStrideBytes) {
  const int key[6] = {sw, sh, srcStrideBytes, dw, dh, dstStrideBytes};
  if (g_cached && std::equal(key, key + 6, g_key)) return g_cached;
  // A change of any value frees the previous scaler, so a pointer from an earlier call must not be
  // kept. If creation then fails, the cache stays empty and the next call tries again.
  DestroyScaler(g_cached);
  g_cached = CreateScaler(sw, sh, srcStrideBytes, dw, dh, dstStrideBytes);
  std::copy(key, key + 6, g_key);
  return g_cached;
}

int LIScale32(Scaler* s, const uint32_t* src, uint32_t* dst, int x0, int y0, int x1, int y1) {
  if (!s || !src || !dst) return 0;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, s->dw);
  y1 = std::min(y1, s->dh);
  const int kx = s->kx, ky = s->ky;
  for (int j = y0; j < y1; ++j) {
    const int32_t* vw = s->vweights + size_t(j) * ky;
    const int32_t* vs = s->vsource + size_t(j) * ky;
    uint32_t* out = dst + size_t(j) * size_t(s->dstStride);
    for (int i = x0; i < x1; ++i) {
      const int32_t* hw = s->hweights + size_t(i) * kx;
      const int32_t* hs = s->hsource + size_t(i) * kx;
      uint32_t r = 0, g = 0, b = 0;
      for (int u = 0; u < ky; ++u) {
        const uint32_t wv = uint32_t(vw[u]);
        if (!wv) continue;
        const uint32_t* row = src + size_t(vs[u]) * size_t(s->srcStride);
        for (int t = 0; t < kx; ++t) {
          const uint32_t w = wv * uint32_t(hw[t]);
          const uint32_t p = row[hs[t]];
          r += w * ((p >> 16) & 0xFF);
          g += w * ((p >> 8) & 0xFF);
          b += w * (p & 0xFF);
        }
      }
      // Both axes' weights add up to 256, so a sum is at most 65,536 * 255 = 0xFF0000 and fits 32
      // bits. Bits 16-23 hold the mean, rounded down; red is already in place there, and the top
      // byte comes out 0.
      out[i] = (r & 0xFFFF0000u) | ((g >> 16) << 8) | (b >> 16);
    }
  }
  return 0;
}

}  // extern "C"
