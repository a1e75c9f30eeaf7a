#include "session/lz.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

// The token codes, MSB first:
//   0 + 7 bits           literal 0..127
//   10 + 7 bits          literal 128..255
//   11 0 + 6 bits        copy, distance 0..63
//   11 10 + 9 bits       copy, distance 64..575
//   11 11 + 12 bits      copy, distance 576..4671 (4671 ends the stream)
// and behind a copy's distance its length: k zero bits (k <= 15), a one bit
// and k bits f, length 2^k + f + 2; sixteen zero bits end the stream.
constexpr uint32_t kEndDistance = 4671;

bool trailer_at(const uint8_t* in, size_t n, size_t pos) {
  return n - pos >= 2 && in[pos] == 'J' && in[pos + 1] == 'H';
}

// ---- the plain decoder: one bit at a time --------------------------------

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

// Reads one token and says whether it was the end marker (1 1, distance code
// 1 1 and twelve one bits).
bool end_marker_follows(BitReader& br) {
  uint32_t v = 0;
  return br.bits(4, v) && v == 0xF && br.bits(12, v) && v == 0xFFF;
}

// ---- the fast decoder -----------------------------------------------------

// A copy's distance code by the two bits behind its 11: the prefix length
// (bits 0-3), the distance bits (4-7) and the value added to them (16-31).
constexpr uint32_t kCopyHeads[4] = {3 | 6 << 4, 3 | 6 << 4, 4 | 9 << 4 | 64 << 16, 4 | 12 << 4 | 576 << 16};

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Copies `length` bytes from `distance` bytes back with the result of a
// byte-by-byte copy (an overlapping copy repeats the last `distance` bytes),
// writing only dst[0 .. length).
inline void copy_match(uint8_t* dst, size_t distance, size_t length) {
  const uint8_t* src = dst - distance;
  if (distance >= length) {  // apart: whole chunks, the last one ending at the end
    if (length >= 16) {
      if (length > 64) {
        std::memcpy(dst, src, length);
        return;
      }
      for (size_t i = 0; i + 16 < length; i += 16) std::memcpy(dst + i, src + i, 16);
      std::memcpy(dst + length - 16, src + length - 16, 16);
    } else if (length >= 8) {
      uint64_t a, b;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + length - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + length - 8, &b, 8);
    } else if (length >= 4) {
      uint32_t a, b;
      std::memcpy(&a, src, 4);
      std::memcpy(&b, src + length - 4, 4);
      std::memcpy(dst, &a, 4);
      std::memcpy(dst + length - 4, &b, 4);
    } else {
      for (size_t i = 0; i < length; ++i) dst[i] = src[i];
    }
    return;
  }
  if (distance == 1) {
    std::memset(dst, src[0], length);
    return;
  }
  // Overlapping: the output repeats with period `distance`, so any multiple
  // of it at least 8 serves as a distance for 8-byte chunks, whose sources
  // are then always bytes already final.
  size_t period = distance;
  size_t i = 0;
  if (period < 8) {
    period = (8 + distance - 1) / distance * distance;  // 8..14
    const size_t head = period < length ? period : length;
    for (; i < head; ++i) dst[i] = src[i];
    if (i == length) return;
  }
  if (length - i < 8) {
    for (; i < length; ++i) dst[i] = dst[i - period];
    return;
  }
  for (; i + 8 <= length; i += 8) {
    uint64_t v;
    std::memcpy(&v, dst + i - period, 8);
    std::memcpy(dst + i, &v, 8);
  }
  if (i < length) {  // the last chunk ends at the end, over bytes just written
    uint64_t v;
    std::memcpy(&v, dst + length - 8 - period, 8);
    std::memcpy(dst + length - 8, &v, 8);
  }
}

}  // namespace

namespace zel {

int lz_decode_plain(const uint8_t* in, int inlen, uint8_t* out, int outmax) {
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
    for (size_t i = 0; i < length; ++i) dst[i] = src[i];  // overlapping: repeats
    written += length;
  }

  if (trailer_at(in, size_t(inlen), br.pos())) return int(written);
  // A block that fills out exactly may still carry its end marker: take it
  // and look for the trailer behind it.
  if (written == limit && end_marker_follows(br) && trailer_at(in, size_t(inlen), br.pos()))
    return int(written);
  return -1;
}

}  // namespace zel

// The same results as the plain decoder, a token at a time from a 64-bit
// bit buffer. While eight input bytes lie beyond the ones counted in the
// buffer, every token starts with a refill of eight bytes that needs no
// check and leaves at least 56 bits (a token takes at most 47), so nothing
// inside the token is checked against the input either; the work that
// decides where the next token starts is kept short (the literal/copy
// split from the top bits, the copy's head length and the unary length's
// leading zeros computed side by side). The last bytes go through a loop
// that refills byte by byte and checks each field. The plain decoder's
// byte position is the bytes that consumed bits came from.
namespace {

// Mark: also flags each output byte in mark[] (1: a literal, 0: a copy's).
template <bool Mark>
int decode_fast(const uint8_t* in, int inlen, uint8_t* out, int outmax, uint8_t* mark) {
  if (!in || inlen < 2 || in[0] != 'L' || in[1] != 'Z') return -1;
  const size_t limit = (out && outmax > 0) ? size_t(outmax) : 0;
  const size_t n = size_t(inlen);
  uint64_t buf = 0;   // valid bits at the top; below them only input bits or zeros
  unsigned bits = 0;  // valid bits in buf
  size_t next = 2;    // next input byte not yet counted in bits
  size_t written = 0;
  bool ended = false;  // an end marker was read
  auto refill = [&] {
    if (next + 8 <= n) {
      buf |= load_be64(in + next) >> bits;
      next += (63 - bits) >> 3;
      bits |= 56;
    } else {
      while (bits <= 56 && next < n) {
        buf |= uint64_t(in[next++]) << (56 - bits);
        bits += 8;
      }
    }
  };
  auto byte_pos = [&] { return (next * 8 - bits + 7) >> 3; };
  auto consume = [&](unsigned k) {
    buf <<= k;
    bits -= k;
  };
  // A literal at the top of buf (0 + 7 bits or 10 + 7 bits): its value, and
  // its width in `used`.
  auto literal = [&](unsigned& used) {
    const unsigned hi = unsigned(buf >> 63);
    used = 8 + hi;
    return uint8_t(uint8_t(buf >> (56 - hi)) | hi << 7);
  };
  // Copies `length` bytes from `distance` back (both checked).
  auto put_copy = [&](size_t distance, size_t length) {
    if constexpr (Mark) std::memset(mark + written, 0, length);
    uint8_t* dst = out + written;
    if (distance >= 16 && limit - written >= length + 16) {
      // Room behind the copy: whole 16-byte chunks, the last one running
      // on into output not written yet (it is written again later or lies
      // beyond the result). Sources are always bytes already final.
      const uint8_t* src = dst - distance;
      size_t i = 0;
      do {
        std::memcpy(dst + i, src + i, 16);
        i += 16;
      } while (i < length);
    } else {
      copy_match(dst, distance, length);
    }
    written += length;
  };
  constexpr uint64_t kCopyCode = uint64_t(3) << 62;  // buf at or above: a copy

  while (next + 8 <= n && written < limit) {
    buf |= load_be64(in + next) >> bits;
    next += (63 - bits) >> 3;
    bits |= 56;
    if (buf < kCopyCode) {
      unsigned used;
      if constexpr (Mark) mark[written] = 1;
      out[written++] = literal(used);
      consume(used);
      if (buf < kCopyCode && written < limit) {  // a second one needs no refill
        if constexpr (Mark) mark[written] = 1;
        out[written++] = literal(used);
        consume(used);
      }
      continue;
    }
    // 11 0 + 6 bits, 11 10 + 9 bits, 11 11 + 12 bits.
    const unsigned sel = unsigned(buf >> 60) & 3;
    const unsigned near = unsigned(buf >> 55) & 63;
    const unsigned mid = (unsigned(buf >> 51) & 511) + 64;
    const unsigned far = (unsigned(buf >> 48) & 4095) + 576;
    const unsigned z9 = unsigned(__builtin_clzll(buf << 9 | 1));
    const unsigned z13 = unsigned(__builtin_clzll(buf << 13 | 1));
    const unsigned z16 = unsigned(__builtin_clzll(buf << 16 | 1));
    const unsigned head = sel < 2 ? 9 : sel == 2 ? 13 : 16;
    const unsigned k = sel < 2 ? z9 : sel == 2 ? z13 : z16;
    const uint32_t distance = sel < 2 ? near : sel == 2 ? mid : far;
    if (distance == kEndDistance) {
      consume(head);
      ended = true;
      break;
    }
    if (k > 15) {  // sixteen zero bits end the stream
      consume(head + 16);
      ended = true;
      break;
    }
    // The length code is k zeros, a one and k bits f: the one and f read
    // as a number are 2^k + f.
    const size_t length = size_t(((buf << head) << k) >> (63 - k)) + 2;
    consume(head + 2 * k + 1);
    if (distance == 0) return -1;
    if (distance > written) return 0;
    if (length > limit - written) return -1;
    put_copy(distance, length);
  }

  while (!ended && written < limit) {
    if (bits < 47) refill();
    if (byte_pos() >= n) break;
    const unsigned t = unsigned(buf >> 55);  // the first nine bits
    if (t < 384) {
      unsigned used;
      const uint8_t v = literal(used);
      if (used > bits) return -1;
      if constexpr (Mark) mark[written] = 1;
      out[written++] = v;
      consume(used);
      continue;
    }
    const uint32_t h = kCopyHeads[t >> 5 & 3];
    const unsigned prefix = h & 15, dbits = h >> 4 & 15;
    unsigned used = prefix + dbits;
    if (used > bits) return -1;
    const uint32_t distance = uint32_t((buf << prefix) >> (64 - dbits)) + (h >> 16);
    if (distance == kEndDistance) {
      consume(used);
      break;
    }
    const uint64_t rest = buf << used;
    const unsigned zeros = rest ? unsigned(__builtin_clzll(rest)) : 64;
    if (zeros > 15) {  // sixteen zero bits end the stream
      if (used + 16 > bits) return -1;
      consume(used + 16);
      break;
    }
    const unsigned k = zeros;
    used += 2 * k + 1;
    if (used > bits) return -1;
    const size_t length = size_t((rest << k) >> (63 - k)) + 2;
    consume(used);

    if (distance == 0) return -1;
    if (distance > written) return 0;
    if (length > limit - written) return -1;
    put_copy(distance, length);
  }

  if (trailer_at(in, n, byte_pos())) return int(written);
  if (written == limit) {
    refill();
    if (bits >= 16 && (buf >> 48) == 0xFFFF) {
      consume(16);
      if (trailer_at(in, n, byte_pos())) return int(written);
    }
  }
  return -1;
}

}  // namespace

extern "C" int lz_decode(const uint8_t* in, int inlen, uint8_t* out, int outmax) {
  return decode_fast<false>(in, inlen, out, outmax, nullptr);
}

int zel::lz_decode_marked(const uint8_t* in, int inlen, uint8_t* out, int outmax, uint8_t* literal) {
  if (!literal) return -1;
  return decode_fast<true>(in, inlen, out, outmax, literal);
}
