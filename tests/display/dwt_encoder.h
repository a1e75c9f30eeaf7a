// A wavelet picture encoder for the tests, written apart from the decoder:
// plain integer planes, the forward lifting as the exact inverse of the
// decoder's steps, and the three codings (bit-packed, byte-wise, prefix).
// It also yields the coefficient lanes the decoder must see before its
// inverse wavelet, and a scalar reference of the inverse transforms.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <queue>
#include <vector>

namespace dwtenc {

// The coding sets the run alphabet and how values are stored. BitPacked uses 4-bit runs and values
// with a width selector, ByteWise uses whole bytes and one 32-bit word per low-pass position, and
// Prefix uses nine code tables.
enum class Coding { BitPacked, ByteWise, Prefix };

struct Options {
  // Low-pass samples lie 2 * S apart, so S = 4 gives three wavelet levels (steps 1, 2 and 4) and
  // one low-pass sample every 8 positions.
  int S = 1;               // coarsest sample spacing (power of two)
  Coding coding = Coding::ByteWise;
  bool perLevel = false;   // send the per-level shift table
  uint8_t lumaShift = 0, chromaShift = 0;     // without the table
  uint8_t lumaLevels[4] = {0, 0, 0, 0};       // levels 1, 2, 3, low-pass
  uint8_t chromaLevels[4] = {0, 0, 0, 0};
  bool shareRuns = false;  // prefix: leave the run tables of components 1 and 2 empty
};

// Keeps a value in signed 10-bit range, -512 to 511, by wrapping: 600 becomes -424. Both
// directions wrap after each lifting step, so an overflow cancels out in the inverse.
inline int wrap(int v) { v &= 0x3FF; return v >= 512 ? v - 1024 : v; }
// Division rounding toward minus infinity for a positive d, where plain C++ division rounds toward
// zero: fdiv(-1, 4) is -1, not 0.
inline int fdiv(int a, int d) { return a >= 0 ? a / d : -((-a + d - 1) / d); }

// Planes: [0] luma, [1] blue difference, [2] red difference.
using Planes = std::vector<std::vector<int>>;

// Works in place on n samples spaced stride apart. Odd samples become differences from the mean of
// their neighbours, then even samples are raised by a quarter of the adjacent differences. With an
// even n the last odd sample has only a left neighbour; with an odd n the last even one stays
// unchanged. For example 10, 14, 20 becomes 9, -1, 20.
inline void forward_line(std::vector<int>& p, size_t start, size_t n, size_t stride) {
  if (n < 2) return;
  auto at = [&](size_t i) -> int& { return p[start + i * stride]; };
  for (size_t i = 1; i < n; i += 2)
    at(i) = wrap(i + 1 < n ? at(i) - fdiv(at(i - 1) + at(i + 1), 2) : at(i) - at(i - 1));
  at(0) = wrap(at(0) + fdiv(at(1), 4));
  for (size_t i = 2; i + 1 < n; i += 2) at(i) = wrap(at(i) + fdiv(at(i - 1) + at(i + 1), 4));
}

// Undoes the even samples first, because that step needs the stored differences, and then rebuilds
// the odd ones from the restored neighbours: 9, -1, 20 gives 10 back first, then -1 + 15 = 14.
inline void inverse_line(std::vector<int>& p, size_t start, size_t n, size_t stride) {
  if (n < 2) return;
  auto at = [&](size_t i) -> int& { return p[start + i * stride]; };
  at(0) = wrap(at(0) - fdiv(at(1), 4));
  for (size_t i = 2; i + 1 < n; i += 2) at(i) = wrap(at(i) - fdiv(at(i - 1) + at(i + 1), 4));
  for (size_t i = 1; i < n; i += 2)
    at(i) = wrap(i + 1 < n ? at(i) + fdiv(at(i - 1) + at(i + 1), 2) : at(i) + at(i - 1));
}

inline void forward(Planes& pl, int w, int h, int S) {
  // Each level visits only rows and columns that are multiples of c, so it works on the even
  // samples of the level before. A line holds (w - 1) / c + 1 of them: for w = 10 and c = 4 these
  // are 0, 4 and 8.
  for (int c = 1; c <= S; c *= 2)
    for (auto& p : pl) {
      for (int r = 0; r < h; r += c) forward_line(p, size_t(r) * w, (w - 1) / c + 1, c);
      for (int col = 0; col < w; col += c) forward_line(p, col, (h - 1) / c + 1, size_t(c) * w);
    }
}

inline void inverse(Planes& pl, int w, int h, int S) {
  // Levels run from coarse to fine and columns come before rows, the reverse of forward(). The
  // rounding makes the order matter for exact recovery.
  for (int c = S; c >= 1; c /= 2)
    for (auto& p : pl) {
      for (int col = 0; col < w; col += c) inverse_line(p, col, (h - 1) / c + 1, size_t(c) * w);
      for (int r = 0; r < h; r += c) inverse_line(p, size_t(r) * w, (w - 1) / c + 1, c);
    }
}

// Pixels are 0xRRGGBB; the decoder's output words are blue << 16 | green << 8 | red.
inline Planes colour_forward(const std::vector<uint32_t>& rgb) {
  Planes pl(3, std::vector<int>(rgb.size()));
  for (size_t i = 0; i < rgb.size(); ++i) {
    const int R = (rgb[i] >> 16) & 255, G = (rgb[i] >> 8) & 255, B = rgb[i] & 255;
    const int rd = R - G, bd = B - G;
    // For R = 200, G = 100, B = 50 the differences are 100 and -50, so luma is 100 + 52 / 4 = 113.
    // The inverse subtracts the same 13, which makes the transform lossless.
    pl[0][i] = G + fdiv(bd + rd + 2, 4);
    pl[1][i] = bd;
    pl[2][i] = rd;
  }
  return pl;
}

inline std::vector<uint32_t> colour_inverse(const Planes& pl) {
  std::vector<uint32_t> out(pl[0].size());
  for (size_t i = 0; i < out.size(); ++i) {
    // G stays unclamped here because R and B are derived from it; clamping it earlier would shift
    // them for out-of-range values.
    const int G = pl[0][i] - fdiv(pl[1][i] + pl[2][i] + 2, 4);
    const int R = std::clamp(pl[2][i] + G, 0, 255), B = std::clamp(pl[1][i] + G, 0, 255);
    out[i] = uint32_t(B) << 16 | uint32_t(std::clamp(G, 0, 255)) << 8 | uint32_t(R);
  }
  return out;
}

inline uint32_t as_decoded(uint32_t rgb) {
  return (rgb & 0xFF) << 16 | (rgb & 0xFF00) | (rgb >> 16 & 0xFF);
}

// Bits, most significant first.
struct BitWriter {
  // Bytes are appended to the caller's vector, which must outlive the writer. Up to seven bits
  // stay in acc until flush() pads them with zeros.
  std::vector<uint8_t>& out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      acc = acc << 1 | ((v >> i) & 1);
      if (++n == 8) { out.push_back(uint8_t(acc)); acc = 0; n = 0; }
    }
  }
  void flush() { while (n) put(0, 1); }
};

struct Code { uint32_t bits = 0; int len = 0; };

// A prefix table built from symbol frequencies.
struct Table {
  bool empty = true;
  std::map<int, Code> codes;
  std::vector<uint8_t> bytes;
};

inline Table build_table(const std::map<int, long>& freq) {
  Table t;
  // A component with no symbols still sends a table: just a size field of zero.
  if (freq.empty()) { t.bytes = {0, 0}; return t; }
  t.empty = false;
  const int smallest = freq.begin()->first, largest = freq.rbegin()->first;
  const long nsym = long(largest) - smallest + 1;
  // Huffman lengths of the used symbols.
  std::map<int, int> len;
  // A lone symbol never takes part in a merge and would get length 0, so it is given 1.
  if (freq.size() == 1) {
    len[freq.begin()->first] = 1;
  } else {
    struct Node { long f; std::vector<int> syms; };
    auto cmp = [](const Node& a, const Node& b) { return a.f > b.f; };
    std::priority_queue<Node, std::vector<Node>, decltype(cmp)> q(cmp);
    for (auto [s, f] : freq) q.push({f, {s}});
    // Each merge pushes every symbol of both nodes one level deeper. Frequencies 5, 2 and 1 end
    // with lengths 1, 2 and 2.
    while (q.size() > 1) {
      Node a = q.top(); q.pop();
      Node b = q.top(); q.pop();
      for (int s : a.syms) ++len[s];
      for (int s : b.syms) ++len[s];
      a.syms.insert(a.syms.end(), b.syms.begin(), b.syms.end());
      q.push({a.f + b.f, a.syms});
    }
  }
  // Listed: used symbols with length + 1 (half the code space stays for the
  // unlisted ones), at most 127 a length and 15 bits; the rest go unlisted.
  std::vector<std::vector<int>> byLen(17);
  for (auto [s, l] : len) {
    const int L = l + 1;
    if (L <= 15 && byLen[L].size() < 127) byLen[L].push_back(s);
  }
  long listed = 0;
  int maxListed = 0;
  for (int L = 1; L <= 16; ++L)
    if (!byLen[L].empty()) { listed += long(byLen[L].size()); maxListed = L; }
  const long unlisted = nsym - listed;
  // The longest length M exceeds every listed length and grows until half the code space, 2^(M-1)
  // codes, can hold all unlisted symbols. Symbols inside the range that never occur count as
  // unlisted too.
  int M = std::max(maxListed + 1, 1);
  while (unlisted > 0 && (1L << (M - 1)) < unlisted) ++M;
  // Canonical codes exactly as the decoder assigns them.
  std::vector<long> cnt(M + 1, 0);
  for (int L = 1; L <= std::min(M, 16); ++L) cnt[L] = long(byLen[L].size());
  long first = 0;
  for (int L = 1; L <= M; ++L) first = 2 * (first + cnt[L - 1]);
  // Codes left over at length M let g unlisted symbols use M - 1 bits, at the cost of one extra
  // code each. If only 0 and 3 occur, both are listed with 2 bits and M is 3; 8 - 4 - 2 = 2 codes
  // are spare, so 1 and 2 also get 2 bits.
  const long g = std::clamp((1L << M) - first - unlisted, 0L, unlisted);
  std::vector<int> unl;
  std::vector<bool> isListed(nsym, false);
  for (int L = 1; L <= 16; ++L) for (int s : byLen[L]) isListed[s - smallest] = true;
  for (long i = 0; i < nsym; ++i) if (!isListed[i]) unl.push_back(int(smallest + i));
  std::vector<std::vector<int>> order(M + 1);
  for (int L = 1; L <= M && L <= 16; ++L) order[L] = byLen[L];
  order[M - 1].insert(order[M - 1].end(), unl.begin(), unl.begin() + g);
  order[M].insert(order[M].end(), unl.begin() + g, unl.end());
  // Codes count upward within a length and double when moving to the next, so no code is a prefix
  // of another. Listed lengths 2, 3 and 3 yield 00, 010 and 011.
  long code = 0;
  for (int L = 0; L <= M; ++L) {
    if (L) code = 2 * code;
    for (int s : order[L]) t.codes[s] = {uint32_t(code++), L};
  }
  // Bytes.
  auto& b = t.bytes;
  auto be16 = [&](int v) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); };
  be16(0);  // size, filled below
  be16(smallest);
  be16(largest);
  int mask = 0;
  // Bit L - 1 marks a length that has listed symbols, and one count byte follows per set bit.
  // Lengths 2 and 3 give a mask of 6.
  for (int L = 1; L <= 16 && L <= M; ++L) if (!byLen[L].empty()) mask |= 1 << (L - 1);
  be16(mask);
  be16(M);
  for (int L = 1; L <= 16 && L <= M; ++L) if (mask >> (L - 1) & 1) b.push_back(uint8_t(byLen[L].size()));
  int bits = 0;
  while ((1L << bits) < nsym) ++bits;
  BitWriter bw{b};
  // Symbols are sent as offsets from the smallest one, in just enough bits for the range; a range
  // of one symbol takes no bits.
  for (int L = 1; L <= 16 && L <= M; ++L) for (int s : byLen[L]) bw.put(uint32_t(s - smallest), bits);
  bw.flush();
  b[0] = uint8_t(b.size() >> 8);
  b[1] = uint8_t(b.size());
  return t;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  Planes lanes;  // what the decoder holds before its inverse wavelet
};

// The level follows from the lowest set bit of the row and column within an 8 by 8 block, the
// smaller of the two winning. Position (2, 4) uses the level 2 entry, (4, 0) the level 3 entry,
// and (0, 0) the low-pass entry.
inline int shift_at(const Options& o, int comp, int r, int c) {
  if (!o.perLevel) return comp == 0 ? o.lumaShift : o.chromaShift;
  const uint8_t* lv = comp == 0 ? o.lumaLevels : o.chromaLevels;
  r &= 7; c &= 7;
  if (r == 0 && c == 0) return lv[3];
  const int lr = r ? (r & -r) : 8, lc = c ? (c & -c) : 8;
  const int m = std::min(lr, lc);
  return lv[m == 1 ? 0 : m == 2 ? 1 : 2];
}

inline int dequant(int v, int k) {
  // The offset added to the magnitude is a quarter of the step: with k = 3, 5 becomes 42 and -5
  // becomes -42. A coded 0 becomes 2.
  const int R = k < 2 ? 0 : (k <= 11 ? 1 << (k - 2) : 0);
  return v >= 0 ? v * (1 << k) + R : -((-v) * (1 << k) + R);
}

// One symbol of the coefficient stream.
struct Sym { enum Kind { Low, Detail, Run, LowWord } kind; int comp; int value; };

// Encodes transformed planes `coef` (after the forward wavelet). Detail
// coefficients are quantised by their shift (|d| < 2^k goes into a run);
// returns nothing when a value does not fit its coding.
inline std::optional<Encoded> encode_coefficients(const Planes& coef, int w, int h, const Options& o) {
  const int S2 = 2 * o.S;
  const bool plain = o.coding != Coding::Prefix, bytewise = o.coding == Coding::ByteWise;
  // E is the size of the run alphabet. E - 1 means the rest of the row is zero, and E - 2 stands
  // for E - 3 zeros with another run symbol to follow.
  const int E = o.coding == Coding::BitPacked ? 16 : 256;
  Encoded enc;
  enc.lanes = Planes(3, std::vector<int>(size_t(w) * h, 0));
  std::vector<Sym> syms;
  auto run_syms = [&](int comp, long run, bool rest) {
    if (rest) { syms.push_back({Sym::Run, comp, E - 1}); return; }
    bool first = true;
    for (;;) {
      // With E = 16 a run of 28 is sent as 14 and then 15: once a continuation has been sent, 15
      // is a plain count and no longer means the rest of the row. Byte-wise coding has no such
      // case, so there a run of 300 becomes 254 and 47.
      const bool fits = run <= E - 3 || (run == E - 1 && !first && !bytewise);
      if (fits) { syms.push_back({Sym::Run, comp, int(run)}); return; }
      syms.push_back({Sym::Run, comp, E - 2});
      run -= E - 3;
      first = false;
    }
  };
  auto lowpass = [&](int comp, int r, int c) {
    const size_t i = size_t(r) * w + c;
    const int k = shift_at(o, comp, r, c);
    const int lane = coef[comp][i];
    if (bytewise) return;  // whole words, below
    // In the plain codings luma is centred on zero before the shift and moved back afterwards.
    // With k = 2, 203 gives 75 >> 2 = 18 and a lane of 18 * 4 + 128 = 200; no rounding offset is
    // added, unlike for details.
    const int v = plain && comp == 0 ? (wrap(lane - 128) >> k) : (lane >> k);
    enc.lanes[comp][i] = wrap(v * (1 << k) + (plain && comp == 0 ? 128 : 0));
    syms.push_back({Sym::Low, comp, v});
  };
  auto row_details = [&](int comp, int r) {
    const bool base = (r & (S2 - 1)) == 0;
    std::vector<int> pos, val;  // val: quantised value, or INT_MIN for a run position
    for (int c = 0; c < w; ++c) {
      if (base && (c & (S2 - 1)) == 0) continue;
      const size_t i = size_t(r) * w + c;
      const int k = shift_at(o, comp, r, c);
      const int d = coef[comp][i];
      // The magnitude is shifted, so negative values round toward zero: -13 with k = 2 gives -3,
      // where a direct shift would give -4.
      const int q = d >= 0 ? d >> k : -((-d) >> k);
      // A non-zero value that quantises to 0 joins a run only if it is odd; an even one is sent as
      // an explicit 0. With k = 3, 5 becomes 0 in the lane while 6 becomes 2.
      const bool zero = d == 0 || (k > 0 && q == 0 && (d & 1));
      pos.push_back(int(i));
      val.push_back(zero ? INT32_MIN : q);
      enc.lanes[comp][i] = zero ? 0 : wrap(dequant(q, k));
    }
    size_t p = 0;
    auto zeros = [&] { long z = 0; while (p < pos.size() && val[p] == INT32_MIN) { ++z; ++p; } return z; };
    long z = zeros();
    // A trailing run uses the rest-of-row symbol unless its length leaves 1 when divided by 3, so
    // both ways of ending a row occur. A run symbol precedes the first detail and follows each
    // one, even when the run is empty.
    run_syms(comp, z, p == pos.size() && (z % 3 != 1));
    while (p < pos.size()) {
      syms.push_back({Sym::Detail, comp, val[p]});
      ++p;
      z = zeros();
      run_syms(comp, z, p == pos.size() && (z % 3 != 1));
    }
  };
  for (int r = 0; r < h; ++r) {
    const bool base = (r & (S2 - 1)) == 0;
    if (plain) {
      for (int comp = 0; comp < 3; ++comp) {
        if (base) {
          for (int c = 0; c < w; c += S2) {
            if (bytewise) {
              // One word carries all three components, so it is written during the luma pass only.
              // Its values are not quantised.
              if (comp) break;
              const size_t i = size_t(r) * w + c;
              for (int j = 0; j < 3; ++j) enc.lanes[j][i] = coef[j][i];
              syms.push_back({Sym::LowWord, 0, int((uint32_t(coef[0][i] & 0x3FF) << 22) |
                                                  (uint32_t(coef[1][i] & 0x3FF) << 11) |
                                                  uint32_t(coef[2][i] & 0x3FF))});
            } else {
              lowpass(comp, r, c);
            }
          }
        }
        row_details(comp, r);
      }
    } else {
      if (base)
        for (int comp = 0; comp < 3; ++comp)
          for (int c = 0; c < w; c += S2) lowpass(comp, r, c);
      for (int comp = 0; comp < 3; ++comp) row_details(comp, r);
    }
  }

  // Header.
  auto& b = enc.bytes;
  b.push_back(uint8_t(o.S));
  b.push_back(o.lumaShift);
  b.push_back(o.chromaShift);
  // The flags come to 1 for bit-packed, 5 for byte-wise and 0 for prefix coding, plus 2 when the
  // eight level shifts follow.
  b.push_back(uint8_t((plain ? 1 : 0) | (o.perLevel ? 2 : 0) | (bytewise ? 4 : 0)));
  if (o.perLevel) {
    b.insert(b.end(), o.lumaLevels, o.lumaLevels + 4);
    b.insert(b.end(), o.chromaLevels, o.chromaLevels + 4);
  }
  // Positions' shifts for value widths.
  auto fits = [](int v, int bits) { return bits >= 1 && v >= -(1 << (bits - 1)) && v < (1 << (bits - 1)); };
  if (o.coding == Coding::ByteWise) {
    for (auto& s : syms) {
      if (s.kind == Sym::LowWord) {
        const uint32_t v = uint32_t(s.value);
        b.push_back(uint8_t(v >> 24)); b.push_back(uint8_t(v >> 16));
        b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v));
      } else if (s.kind == Sym::Detail) {
        if (!fits(s.value, 8)) return std::nullopt;
        b.push_back(uint8_t(s.value));
      } else {
        b.push_back(uint8_t(s.value));
      }
    }
    return enc;
  }
  if (o.coding == Coding::BitPacked) {
    // Widths depend on the position; walk the positions again in order.
    BitWriter bw{b};
    size_t si = 0;
    auto put_signed = [&](int v, int n) {
      // Tries the narrowest width first and sends the selector in 2 bits. With n = 10 the widths
      // are 4, 6, 8 and 10, so 5 takes selector 3 and 100 takes selector 1. A value too wide for n
      // makes the whole encoding fail.
      for (int sel = 3; sel >= 0; --sel) {
        const int m = n - 2 * sel;
        if (fits(v, m)) { bw.put(uint32_t(sel), 2); bw.put(uint32_t(v) & ((1u << m) - 1), m); return true; }
      }
      return false;
    };
    for (int r = 0; r < h; ++r) {
      const bool base = (r & (S2 - 1)) == 0;
      for (int comp = 0; comp < 3; ++comp) {
        if (base)
          for (int c = 0; c < w; c += S2)
            if (!put_signed(syms[si++].value, 10 - shift_at(o, comp, r, c) - (comp == 0 ? 1 : 0))) return std::nullopt;
        // The row's runs and details, in symbol order.
        std::vector<int> cols;
        for (int c = 0; c < w; ++c) if (!(base && (c & (S2 - 1)) == 0)) cols.push_back(c);
        size_t ci = 0;
        auto runs = [&] {
          long covered = 0;
          for (;;) {
            const Sym& s = syms[si++];
            bw.put(uint32_t(s.value), 4);
            // Must mirror run_syms: E - 1 ends the row only as the first symbol of a run; after a
            // continuation it is a count.
            if (s.value == E - 1 && covered == 0) { ci = cols.size(); return; }
            if (s.value == E - 2) { covered += E - 3; continue; }
            ci += size_t(covered + s.value);
            return;
          }
        };
        runs();
        while (ci < cols.size()) {
          if (!put_signed(syms[si++].value, 10 - shift_at(o, comp, r, cols[ci]))) return std::nullopt;
          ++ci;
          runs();
        }
      }
    }
    bw.flush();
    return enc;
  }
  // Prefix coding: nine tables, then the codes.
  std::map<int, long> freq[9];
  for (auto& s : syms) {
    const int t = 3 * s.comp + (s.kind == Sym::Low ? 0 : s.kind == Sym::Detail ? 1 : 2);
    // Sharing counts all runs in table 2, so tables 5 and 8 stay empty. The writing loop below
    // must pick the same table, or the code lookup would throw.
    ++freq[o.shareRuns && s.kind == Sym::Run ? 2 : t][s.value];
  }
  Table tables[9];
  for (int t = 0; t < 9; ++t) {
    tables[t] = build_table(freq[t]);
    b.insert(b.end(), tables[t].bytes.begin(), tables[t].bytes.end());
  }
  BitWriter bw{b};
  for (auto& s : syms) {
    int t = 3 * s.comp + (s.kind == Sym::Low ? 0 : s.kind == Sym::Detail ? 1 : 2);
    if (o.shareRuns && s.kind == Sym::Run) t = 2;
    const Code& c = tables[t].codes.at(s.value);
    bw.put(c.bits, c.len);
  }
  bw.flush();
  for (int i = 0; i < 4; ++i) b.push_back(0);  // the decoder tops its window up to the longest code
  return enc;
}

// Whole pipeline: colour transform, forward wavelet, coefficients.
inline std::optional<Encoded> encode(const std::vector<uint32_t>& rgb, int w, int h, const Options& o) {
  Planes pl = colour_forward(rgb);
  forward(pl, w, h, o.S);
  return encode_coefficients(pl, w, h, o);
}

// The reference decode of an encoding: its lanes through the scalar inverse.
inline std::vector<uint32_t> reference_decode(const Encoded& e, int w, int h, int S) {
  // The lanes are copied because inverse() works in place, and S must be the one used for
  // encoding. With all shifts zero the result equals as_decoded() of each input pixel.
  Planes pl = e.lanes;
  inverse(pl, w, h, S);
  return colour_inverse(pl);
}

}  // namespace dwtenc
