// The 8-point inverse DCT shared by the C and SIMD routines of codecs/idct:
// one template, so every routine computes the same operations in the same
// order and gives the same bytes.
#pragma once

namespace zel::idct_detail {

// C(0)/2 is kept at the precision the library has always used; the other
// constants are cos(k pi / 16) / 2 and the rotation 1/sqrt(2).
constexpr double kC0 = 0.35355339;
constexpr double kC1 = 0.4903926402016152;
constexpr double kC2 = 0.46193976625564337;
constexpr double kC3 = 0.4157348061512726;
constexpr double kC5 = 0.27778511650980114;
constexpr double kC6 = 0.19134171618254492;
constexpr double kC7 = 0.09754516100806417;
constexpr double kRot = 0.7071067811865476;
constexpr double kScale = 16777216.0;  // 2^24: the sample's fraction bits

// One 8-point transform: x(n) = sum C(u)/2 X(u) cos((2n+1) u pi / 16).
template <class T>
[[gnu::always_inline]] inline void idct8(const T* X, T* x) {
  const T e0 = (X[0] + X[4]) * kC0, e1 = (X[0] - X[4]) * kC0;
  const T e2 = X[2] * kC2 + X[6] * kC6, e3 = X[2] * kC6 - X[6] * kC2;
  const T o0 = X[1] * kC1 + X[7] * kC7, o1 = X[3] * kC3 + X[5] * kC5;
  const T o2 = X[1] * kC7 - X[7] * kC1, o3 = X[5] * kC3 - X[3] * kC5;
  const T p = o0 + o1, q = (o0 - o1) * kRot, r = (o2 - o3) * kRot, s = o2 + o3;
  x[0] = e0 + e2 + p;
  x[7] = e0 + e2 - p;
  x[1] = e1 + e3 + (q + r);
  x[6] = e1 + e3 - (q + r);
  x[2] = e1 - e3 + (q - r);
  x[5] = e1 - e3 - (q - r);
  x[3] = s + (e0 - e2);
  x[4] = (e0 - e2) - s;
}

}  // namespace zel::idct_detail
