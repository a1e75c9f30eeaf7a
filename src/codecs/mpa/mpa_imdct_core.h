// The 36-point inverse MDCT of 18 lines with its window and the overlap-add,
// written once over a lane type: `Ops` gives V (one value or a register of
// them) with add and sub (wrapping), W (the same lanes' 64-bit products)
// with wmul (by a factor with 27 fraction bits), wadd, wsub and round (the
// rounded product >> 27, low 32 bits), mul (= round(wmul)) and clamp_scale
// (to +-4.0 with 23 fraction bits, then times 16) and clamp_out (+-4.0 with
// 27 fraction bits).
//
// No include guard: mpa_hybrid.cpp includes this file once for the plain
// lanes and once more inside its AVX2 region, so each form is compiled for
// its own target.
//
// The transform: the 18 distinct outputs are a DCT-IV of size 18,
// Y[n] = sum x[k] cos(pi (2n + 1) (2k + 1) / 72). With v[m] = x[m] + x[m - 1],
// 2 cos(pi (2n + 1) / 72) Y[n] = D[n] = sum v[m] cos(pi (2n + 1) m / 36), a
// DCT-III; its even lines are a 9-point DCT-III E of v[2j], its odd lines a
// 9-point DCT-IV, which the same step turns into a 9-point DCT-III P of
// v[2j + 1] + v[2j - 1] scaled by 1 / (2 cos(pi (2n + 1) / 36)); then
// D[n] = E[n] + O[n], D[17 - n] = E[n] - O[n]. The 36 outputs are +-Y of
// those, and the factors 1 / (2 cos(pi (2n + 1) / 72)) are folded into the
// window. Those factors are large for n = 16 and 17 (3.8 and 11.5), which
// would magnify the rounding of D: Y[16] and Y[17] are summed directly
// instead. Values have 23 fraction bits: from inputs within +-4.0 no
// intermediate value passes +-256, so nothing wraps.

// cos(pi (2n + 1) j / 18) for n = 0, 2, 3 (rows 0, 1, 2) and j = 1..8
// (index j), then 1, 1 / 2, sqrt(3) / 2; then the nine factors
// 1 / (2 cos(pi (2n + 1) / 36)).
struct ImdctFactors {
  int32_t c9[3][9];
  int32_t one, half, root3_2;
  int32_t odd[9];
  int32_t y16[18], y17[18];  // cos(pi (2n + 1) (2k + 1) / 72)
};

// 9-point DCT-III: c[n] = sum u[j] cos(pi (2n + 1) j / 18). Outputs n and
// 8 - n share the sums of even and odd j with opposite signs of the odd;
// each output is rounded once.
template <class Ops>
inline void dct9(const typename Ops::V* u, typename Ops::V* c, const ImdctFactors& f) {
  using W = typename Ops::W;
  const W a0 = Ops::wadd(Ops::wmul(u[0], f.one), Ops::wmul(u[6], f.half));
  const W s3 = Ops::wmul(u[3], f.root3_2);
  // n = 0, 2, 3: cos(pi (2n + 1) 6 / 18) = 1/2 and cos(pi (2n + 1) 3 / 18) =
  // sqrt(3)/2, -sqrt(3)/2, -sqrt(3)/2.
  const int rows[3] = {0, 2, 3};
  for (int r = 0; r < 3; ++r) {
    const int32_t* c9 = f.c9[r];
    const int n = rows[r];
    const W ev = Ops::wadd(Ops::wadd(a0, Ops::wmul(u[2], c9[2])), Ops::wadd(Ops::wmul(u[4], c9[4]), Ops::wmul(u[8], c9[8])));
    const W o = Ops::wadd(Ops::wmul(u[1], c9[1]), Ops::wadd(Ops::wmul(u[5], c9[5]), Ops::wmul(u[7], c9[7])));
    const W od = r == 0 ? Ops::wadd(o, s3) : Ops::wsub(o, s3);
    c[n] = Ops::round(Ops::wadd(ev, od));
    c[8 - n] = Ops::round(Ops::wsub(ev, od));
  }
  // n = 1: the cosines are +-1/2 and +-sqrt(3)/2 (and 0 for j = 3).
  const W ev = Ops::wadd(Ops::wmul(Ops::sub(u[0], u[6]), f.one), Ops::wmul(Ops::sub(Ops::sub(u[2], u[4]), u[8]), f.half));
  const W od = Ops::wmul(Ops::sub(Ops::sub(u[1], u[5]), u[7]), f.root3_2);
  c[1] = Ops::round(Ops::wadd(ev, od));
  c[7] = Ops::round(Ops::wsub(ev, od));
  // n = 4: +-1 for even j, 0 for odd j.
  c[4] = Ops::add(Ops::sub(Ops::sub(u[0], u[6]), u[2]), Ops::add(u[4], u[8]));
}

// x: 18 lines (23 fraction bits); ov: the 18 overlap values (in, then the
// new ones; 27 fraction bits); out: 18 output samples (27 fraction bits);
// g: the 36 window factors of the block type.
template <class Ops>
inline void imdct36(const typename Ops::V* x, typename Ops::V* ov, typename Ops::V* out, const int32_t* g,
                    const ImdctFactors& f) {
  using V = typename Ops::V;
  V e[9], w[9], ce[9], cw[9];
  e[0] = x[0];
  w[0] = Ops::add(x[1], x[0]);
  V prev = w[0];  // v[2j - 1]
  for (int j = 1; j < 9; ++j) {
    e[j] = Ops::add(x[2 * j], x[2 * j - 1]);
    const V vo = Ops::add(x[2 * j + 1], x[2 * j]);
    w[j] = Ops::add(vo, prev);
    prev = vo;
  }
  dct9<Ops>(e, ce, f);
  dct9<Ops>(w, cw, f);
  // lo[n] = D[n], hi[n] = D[17 - n].
  V lo[9], hi[9];
  for (int n = 0; n < 9; ++n) {
    const typename Ops::W e = Ops::wmul(ce[n], f.one), o = Ops::wmul(cw[n], f.odd[n]);
    lo[n] = Ops::round(Ops::wadd(e, o));
    hi[n] = Ops::round(Ops::wsub(e, o));
  }
  // hi[0] and hi[1]: Y[17] and Y[16] themselves.
  typename Ops::W y16 = Ops::wmul(x[0], f.y16[0]), y17 = Ops::wmul(x[0], f.y17[0]);
  for (int k = 1; k < 18; ++k) {
    y16 = Ops::wadd(y16, Ops::wmul(x[k], f.y16[k]));
    y17 = Ops::wadd(y17, Ops::wmul(x[k], f.y17[k]));
  }
  hi[0] = Ops::round(y17);
  hi[1] = Ops::round(y16);
  // Output i uses D[i + 9] (i < 9), D[26 - i] (9 <= i < 27), D[i - 27].
  for (int i = 0; i < 9; ++i) {
    out[i] = Ops::add(ov[i], Ops::clamp_scale(Ops::mul(hi[8 - i], g[i])));
    out[9 + i] = Ops::add(ov[9 + i], Ops::clamp_scale(Ops::mul(hi[i], g[9 + i])));
  }
  for (int i = 0; i < 18; ++i) out[i] = Ops::clamp_out(out[i]);
  for (int i = 0; i < 9; ++i) {
    ov[i] = Ops::clamp_scale(Ops::mul(lo[8 - i], g[18 + i]));
    ov[9 + i] = Ops::clamp_scale(Ops::mul(lo[i], g[27 + i]));
  }
}
