// The decoder's bit reader and the 16-bit CRC of the frame check.
#include "codecs/mpa/mpa_internal.h"

namespace {

using zel::mpa::bits_byte;
using zel::mpa::bits_refill;

inline uint8_t byte_at(const MpaBitReader* r, const uint8_t* p) { return bits_byte(r, p); }
inline void refill(MpaBitReader* r) { bits_refill(r); }

}  // namespace

extern "C" {

// The window holds the next bits with the first at bit 31, and next points past the bytes already
// loaded, so every read shifts the window, lowers valid and refills.
void mpa_bits_init(MpaBitReader* r, const uint8_t* buf, int length) {
  r->start = buf;
  r->end = buf + (length > 0 ? length : 0);
  r->next = buf;
  r->window = 0;
  for (int i = 0; i < 4; ++i) r->window = (r->window << 8) | byte_at(r, buf + i);
  r->next = buf + 4;
  r->valid = 32;
}

uint32_t mpa_get_bits(MpaBitReader* r, int n) { return zel::mpa::bits_get(r, n); }

// Returns the whole window: the wanted bit is bit 31 and later stream bits lie below it, so the
// caller must shift or mask.
uint32_t mpa_get_1bit2msb(MpaBitReader* r) {
  const uint32_t w = r->window;
  r->window <<= 1;
  r->valid -= 1;
  refill(r);
  return w;
}

uint32_t mpa_get_16bit2msb(MpaBitReader* r) {
  const uint32_t w = r->window;
  r->window <<= 16;
  r->valid -= 16;
  refill(r);
  if (r->valid <= 16) refill(r);
  return w;
}

void mpa_dup_in_stream(MpaBitReader* dst, const MpaBitReader* src) { *dst = *src; }

int mpa_bits_pos(const MpaBitReader* r) { return zel::mpa::bits_pos(r); }

int mpa_bits_left(const MpaBitReader* r) {
  // Loaded but unread bits count too. With 2 bytes after init, next is 2 past end: -16 + 32 = 16.
  return static_cast<int>(r->end - r->next) * 8 + r->valid;
}

// Moves n bits from the current position, backwards when negative, and rebuilds the window from
// the byte holding the target. Position 13 loads from byte 1, drops 5 bits and leaves 27 valid
// before the refill.
void mpa_jump_buf(MpaBitReader* r, int n) {
  int pos = mpa_bits_pos(r) + n;
  if (pos < 0) pos = 0;
  // The target may pass the end by at most 64 bits.
  const int limit = static_cast<int>(r->end - r->start) * 8 + 64;
  if (pos > limit) pos = limit;
  const uint8_t* p = r->start + pos / 8;
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w = (w << 8) | byte_at(r, p + i);
  const int off = pos & 7;
  r->window = w << off;
  r->valid = 32 - off;
  r->next = p + 4;
  refill(r);
}

// Feeds the low n bits of value, highest first. From 0xFFFF a 1 bit gives 0xFFFE, a 0 bit 0x7FFB.
uint32_t mpa_add_crc(uint32_t value, uint32_t crc, int n) {
  for (int i = n - 1; i >= 0; --i) {
    const uint32_t bit = (value >> i) & 1;
    const uint32_t top = (crc >> 15) & 1;
    crc = (crc << 1) & 0xFFFF;
    if (top ^ bit) crc ^= 0x8005;
  }
  return crc;
}

uint32_t mpa_calc_crc(MpaBitReader* r, uint32_t crc, int n) {
  while (n >= 16) {
    crc = mpa_add_crc(mpa_get_16bit2msb(r) >> 16, crc, 16);
    n -= 16;
  }
  if (n > 0) crc = mpa_add_crc(mpa_get_bits(r, n), crc, n);
  return crc;
}

}  // extern "C"

namespace zel::mpa {

// Works on a copy so the caller's reader stays put. The header's last two bytes go in before the n
// body bits; 0 means a match.
int check_crc(const MpaDecoder* d, const MpaBitReader* r, int n) {
  MpaBitReader copy;
  mpa_dup_in_stream(&copy, r);
  uint32_t crc = mpa_add_crc(static_cast<uint32_t>(d->header.crc_lead), 0xFFFF, 16);
  crc = mpa_calc_crc(&copy, crc, n);
  return static_cast<int>(crc) - d->header.crc_word;
}

}  // namespace zel::mpa

extern "C" {

int mpa_calc_and_check_crc_l1(MpaDecoder* d) {
  if (!d || !d->reader) return MPA_ERR_NULL;
  const MpaHeader& h = d->header;
  const int nch = h.channels == 2 ? 2 : 1;
  // Subbands below the bound carry 4 allocation bits per channel, the rest share 4. Joint stereo
  // with mode_ext 0 gives 128 + 4 * 4 = 144 bits, mono 128.
  const int bound = (h.mode == 1 && nch == 2) ? 4 * h.mode_ext + 4 : 32;
  return zel::mpa::check_crc(d, d->reader, 128 + (4 * nch - 4) * bound);
}

int mpa_calc_and_check_crc_l2(MpaDecoder* d, const MpaBitReader* start, int n) {
  if (!d || !start) return MPA_ERR_NULL;
  return zel::mpa::check_crc(d, start, n < 0 ? 0 : n);
}

int mpa_calc_and_check_crc_l3(MpaDecoder* d) {
  if (!d || !d->reader) return MPA_ERR_NULL;
  MpaHeader& h = d->header;
  // A set protection bit means the frame carries no check word, so this counts as a match.
  if (h.protection != 0) {
    h.crc_word = 0;
    return 0;
  }
  // The side information's size in bits: 17 or 32 bytes for MPEG-1, 9 or 17 otherwise.
  const int n = h.version == 1 ? (h.channels == 1 ? 136 : 256) : (h.channels == 1 ? 72 : 136);
  return zel::mpa::check_crc(d, d->reader, n);
}

// Byte by byte from the first: an overlapping destination above the source
// sees the bytes already copied.
void mpa_copy_bytes(void* dst, const void* src, int n) {
  if (!dst || !src) return;
  auto* o = static_cast<uint8_t*>(dst);
  const auto* i = static_cast<const uint8_t*>(src);
  for (int k = 0; k < n; ++k) o[k] = i[k];
}

void mpa_set_vec(void* buf, int32_t value, int count, int size) {
  if (!buf || count <= 0) return;
  if (size == 1) {
    std::memset(buf, value & 0xFF, static_cast<size_t>(count));
  } else if (size == 2) {
    const int16_t v = static_cast<int16_t>(value);
    // Copying bytes lets buf be unaligned.
    for (int i = 0; i < count; ++i) std::memcpy(static_cast<uint8_t*>(buf) + 2 * i, &v, 2);
  } else if (size == 4) {
    for (int i = 0; i < count; ++i) std::memcpy(static_cast<uint8_t*>(buf) + 4 * i, &value, 4);
  }
}

void mpa_cpy_fvec(const int32_t* src, int32_t* dst, int n) {
  if (n > 0 && src && dst) std::memmove(dst, src, static_cast<size_t>(n) * sizeof(int32_t));
}

// ORs the values rather than summing squares: the result is 0 exactly when all are 0, or when
// there are none.
int32_t mpa_sqrsum_vec(const int32_t* values, int n) {
  int32_t acc = 0;
  for (int i = 0; values && i < n; ++i) acc |= values[i];
  return acc;
}

}  // extern "C"
