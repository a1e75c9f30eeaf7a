// A small greedy LZ encoder (one candidate per 3-byte hash) that makes the
// compressed inputs of the benchmarks in the render circuit's format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel::bench {

using Bytes = std::vector<uint8_t>;

class LzBitOut {
 public:
  LzBitOut() { out_ = {'L', 'Z'}; }
  void put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc_ = acc_ << 1 | ((v >> i) & 1);
      if (++bits_ == 8) {
        out_.push_back(uint8_t(acc_));
        acc_ = 0;
        bits_ = 0;
      }
    }
  }
  Bytes finish() {
    put(0xF, 4);  // end marker: copy, far distance, value 4,095
    put(0xFFF, 12);
    if (bits_) out_.push_back(uint8_t(acc_ << (8 - bits_)));
    out_.push_back('J');
    out_.push_back('H');
    return out_;
  }

 private:
  Bytes out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
};

// Matches are at most maxMatch bytes long and at most 4,670 bytes back.
inline Bytes lz_encode(const Bytes& in, size_t maxMatch) {
  LzBitOut w;
  std::vector<int> last(1 << 16, -1);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t len = 0, dist = 0;
    if (pos + 3 <= in.size()) {
      const unsigned h = (in[pos] * 251u + in[pos + 1] * 31u + in[pos + 2]) & 0xFFFF;
      const int cand = last[h];
      last[h] = int(pos);
      if (cand >= 0 && pos - size_t(cand) <= 4670) {
        while (pos + len < in.size() && len < maxMatch && in[size_t(cand) + len] == in[pos + len]) ++len;
        dist = pos - size_t(cand);
      }
    }
    if (len >= 3) {
      w.put(3, 2);
      if (dist < 64) {
        w.put(0, 1);
        w.put(uint32_t(dist), 6);
      } else if (dist < 576) {
        w.put(2, 2);
        w.put(uint32_t(dist - 64), 9);
      } else {
        w.put(3, 2);
        w.put(uint32_t(dist - 576), 12);
      }
      const uint32_t m = uint32_t(len - 2);
      const int k = 31 - __builtin_clz(m);
      w.put(0, k);
      w.put(1, 1);
      w.put(m - (1u << k), k);
      pos += len;
    } else {
      const uint8_t b = in[pos++];
      if (b < 128) {
        w.put(0, 1);
        w.put(b, 7);
      } else {
        w.put(2, 2);
        w.put(b - 128u, 7);
      }
    }
  }
  return w.finish();
}

}  // namespace zel::bench
