// The quarter-sample luma positions of H.264 composed from half samples:
// one routine over the block size, the fractional position and the mode,
// parameterised by a kernel set that computes the half samples (b, h, j),
// averages two blocks and writes the result. The portable and the SIMD
// routine tables are both instances of it, so they differ only in their
// kernels.
#pragma once

#include <cstdint>
#include <cstring>

namespace zel::h264 {

// K provides, for a W x H block with rows W samples apart in its outputs:
//   half_h<W, H>(out, src, stride)   horizontal half samples b
//   half_v<W, H>(out, src, stride)   vertical half samples h
//   half_hv<W, H>(out, src, stride)  centre half samples j
//   avg_blk<W, H>(a, b)              a = (a + b + 1) >> 1 (16-byte aligned)
//   store<W, H, AVG>(dst, p, stride) dst = p, or (dst + p + 1) >> 1 for AVG
template <class K, int W, int H, int XF, int YF, bool AVG>
void mc_luma_compose(uint8_t* dst, const uint8_t* src, int stride) {
  if constexpr (XF == 0 && YF == 0 && !AVG) {
    for (int y = 0; y < H; y++) std::memcpy(dst + y * stride, src + y * stride, W);
    return;
  }
  alignas(16) uint8_t p[W * H];
  alignas(16) uint8_t q[W * H];
  auto copy_blk = [](uint8_t* out, const uint8_t* s, int st) {
    for (int y = 0; y < H; y++) std::memcpy(out + y * W, s + y * st, W);
  };
  if constexpr (XF == 0 && YF == 0) {
    copy_blk(p, src, stride);
  } else if constexpr (YF == 0) {
    K::template half_h<W, H>(p, src, stride);
    if constexpr (XF != 2) {  // a, c: b with the full sample G or H
      copy_blk(q, src + (XF == 3 ? 1 : 0), stride);
      K::template avg_blk<W, H>(p, q);
    }
  } else if constexpr (XF == 0) {
    K::template half_v<W, H>(p, src, stride);
    if constexpr (YF != 2) {  // d, n: h with G or M
      copy_blk(q, src + (YF == 3 ? stride : 0), stride);
      K::template avg_blk<W, H>(p, q);
    }
  } else if constexpr (XF == 2 && YF == 2) {
    K::template half_hv<W, H>(p, src, stride);
  } else if constexpr (XF == 2) {  // f, q: j with b (row above) or s (row below)
    K::template half_hv<W, H>(p, src, stride);
    K::template half_h<W, H>(q, src + (YF == 3 ? stride : 0), stride);
    K::template avg_blk<W, H>(p, q);
  } else if constexpr (YF == 2) {  // i, k: j with h or m
    K::template half_hv<W, H>(p, src, stride);
    K::template half_v<W, H>(q, src + (XF == 3 ? 1 : 0), stride);
    K::template avg_blk<W, H>(p, q);
  } else {  // e, g, p, r: b or s with h or m
    K::template half_h<W, H>(p, src + (YF == 3 ? stride : 0), stride);
    K::template half_v<W, H>(q, src + (XF == 3 ? 1 : 0), stride);
    K::template avg_blk<W, H>(p, q);
  }
  K::template store<W, H, AVG>(dst, p, stride);
}

}  // namespace zel::h264
