#include "session/lz.h"

#include <cstddef>
#include <cstring>

namespace {

// MSB-first bit reader over a bounded input: bytes enter a 32-bit accumulator
// one at a time as fields need them. A field longer than what is left fails.
class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n, size_t pos) : p_(p), n_(n), pos_(pos) {}

  size_t pos() const { return pos_; }
  bool more_input() const { return pos_ < n_; }

  // Reads n (1..16) bits into v; false when the input ends first.
  bool bits(unsigned n, uint32_t& v) {
    while (count_ < n) {
      if (pos_ >= n_) return false;
      acc_ = acc_ << 8 | p_[pos_++];
      count_ += 8;
    }
    count_ -= n;
    v = (acc_ >> count_) & ((1u << n) - 1);
    return true;
  }
  bool bit(uint32_t& v) { return bits(1, v); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_;
  uint32_t acc_ = 0;
  unsigned count_ = 0;  // valid low bits of acc_, at most 23
};

constexpr uint32_t kEndDistance = 4671;

bool trailer_at(const uint8_t* in, size_t n, size_t pos) {
  return n - pos >= 2 && in[pos] == 'J' && in[pos + 1] == 'H';
}

// Reads one token and says whether it was the end marker (1 1, distance code
// 1 1 and twelve one bits).
bool end_marker_follows(BitReader& br) {
  uint32_t v = 0;
  return br.bits(4, v) && v == 0xF && br.bits(12, v) && v == 0xFFF;
}

}  // namespace

extern "C" int lz_decode(const uint8_t* in, int inlen, uint8_t* out, int outmax) {
  if (!in || inlen < 2 || in[0] != 'L' || in[1] != 'Z') return -1;
  const size_t limit = (out && outmax > 0) ? size_t(outmax) : 0;
  BitReader br(in, size_t(inlen), 2);
  size_t written = 0;

  while (br.more_input() && written < limit) {
    uint32_t b = 0, v = 0;
    if (!br.bit(b)) return -1;
    if (b == 0) {
      if (!br.bits(7, v)) return -1;
      out[written++] = uint8_t(v);
      continue;
    }
    if (!br.bit(b)) return -1;
    if (b == 0) {
      if (!br.bits(7, v)) return -1;
      out[written++] = uint8_t(v + 128);
      continue;
    }
    // Copy: distance code, then length code.
    uint32_t distance = 0;
    if (!br.bit(b)) return -1;
    if (b == 0) {
      if (!br.bits(6, distance)) return -1;
    } else {
      if (!br.bit(b)) return -1;
      if (b == 0) {
        if (!br.bits(9, v)) return -1;
        distance = v + 64;
      } else {
        if (!br.bits(12, v)) return -1;
        distance = v + 576;
      }
    }
    if (distance == kEndDistance) break;

    unsigned k = 0;
    for (;;) {
      if (!br.bit(b)) return -1;
      if (b) break;
      if (++k > 15) break;
    }
    if (k > 15) break;  // more than 15 zero bits end the stream
    uint32_t f = 0;
    if (k && !br.bits(k, f)) return -1;
    const size_t length = (size_t(1) << k) + f + 2;

    // A distance of 0 would read the byte being written (never written yet).
    if (distance == 0) return -1;
    if (distance > written) return 0;
    if (length > limit - written) return -1;
    uint8_t* dst = out + written;
    const uint8_t* src = dst - distance;
    if (distance >= length) {
      std::memcpy(dst, src, length);
    } else {
      for (size_t i = 0; i < length; ++i) dst[i] = src[i];  // overlapping: repeats
    }
    written += length;
  }

  if (trailer_at(in, size_t(inlen), br.pos())) return int(written);
  // A block that fills out exactly may still carry its end marker: take it
  // and look for the trailer behind it.
  if (written == limit && end_marker_follows(br) && trailer_at(in, size_t(inlen), br.pos()))
    return int(written);
  return -1;
}
