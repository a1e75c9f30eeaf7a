// A pixel-cache encoder for the tests, written apart from the decoder.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lcenc {

// A pixel-cache encoder written for the tests: literals, colour-map entries
// (mirroring the decoder's map, which lives on between commands), short
// copies, long copies by distance and by rows above.
struct Encoder {
  std::array<uint32_t, 256> map{};
  uint32_t cnt = 0;
  std::vector<uint8_t> out;
  size_t control = 0;
  int ops = 0;
  int used[5] = {};  // literal, map, short copy, long copy, row copy

  void op(unsigned code, std::initializer_list<uint8_t> bytes) {
    if (ops % 4 == 0) { control = out.size(); out.push_back(0); }
    out[control] |= uint8_t(code << (6 - 2 * (ops % 4)));
    out.insert(out.end(), bytes);
    ++ops;
  }

  std::vector<uint8_t> encode(const std::vector<uint32_t>& px, uint32_t width) {
    cnt = 0;
    size_t n = 0;
    while (n < px.size()) {
      // Longest match among rows above and near distances.
      size_t bestLen = 0, bestDist = 0;
      auto try_dist = [&](size_t d) {
        if (d == 0 || d > n) return;
        size_t l = 0;
        while (n + l < px.size() && l < 32895 && px[n + l] == px[n + l - d]) ++l;
        if (l > bestLen) { bestLen = l; bestDist = d; }
      };
      for (uint32_t k = 1; k <= 8; ++k) try_dist(size_t(width) * k);
      for (size_t d = 1; d <= 300; ++d) try_dist(d);
      if (bestLen >= 2) {
        const size_t d = bestDist;
        if (bestLen <= 9 && d <= 287 && (d % width != 0 || d / width > 8)) {
          if (d < 32) op(2, {uint8_t(d << 3 | (bestLen - 2))});
          else op(2, {uint8_t(bestLen - 2), uint8_t(d - 32)});
          ++used[2];
        } else {
          std::vector<uint8_t> b;
          if (d % width == 0 && d / width >= 1 && d / width <= 8) { b.push_back(uint8_t(119 + d / width)); ++used[4]; }
          else if (d < 120) { b.push_back(uint8_t(d)); ++used[3]; }
          else { b.push_back(uint8_t(0x80 | (d - 120) >> 8)); b.push_back(uint8_t(d - 120)); ++used[3]; }
          if (bestLen < 128) b.push_back(uint8_t(bestLen));
          else { b.push_back(uint8_t(0x80 | (bestLen - 128) >> 8)); b.push_back(uint8_t(bestLen - 128)); }
          if (b.size() == 2) op(3, {b[0], b[1]});
          else if (b.size() == 3) op(3, {b[0], b[1], b[2]});
          else op(3, {b[0], b[1], b[2], b[3]});
        }
        n += bestLen;
        continue;
      }
      const uint32_t p = px[n];
      auto it = std::find(map.begin(), map.end(), p);
      if (it != map.end()) {
        op(1, {uint8_t(it - map.begin())});
        ++used[1];
      } else {
        op(0, {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        map[cnt++ & 0xFF] = p;
        ++used[0];
      }
      ++n;
    }
    if (ops % 4 == 0 && ops) op(3, {0});  // an empty long copy now and then
    return out;
  }
};

}  // namespace lcenc
