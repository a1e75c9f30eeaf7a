// NAL unit conversions and the bit reader of the H.264 decoder.
#include "h264/bitstream.h"

#include <cstdio>
#include <cstring>

namespace {

inline void count_bits(H264dContext* ctx, int n) {
  if (ctx) ctx->header_bits += n;
}

// Marks the stream as read past its end (the caller's code could not be read).
inline void mark_overrun(H264dBitstream* bs) {
  // One bit past the end is enough for h264d_bits_overrun() to turn true; a position already
  // beyond the end is kept.
  if (bs->frame_bitoffset <= bs->bitstream_length * 8) bs->frame_bitoffset = bs->bitstream_length * 8 + 1;
}

// Reads one Exp-Golomb code: codeNum + 1 (1 .. 2^32 - 1) and its length;
// 0 when more than 31 leading zeros (no valid code).
inline uint64_t read_golomb_raw(H264dBitstream* bs, int* len_out) {
  // Only peeks: the callers skip the returned length themselves.
  const uint64_t w = h264d_show_bits64(bs);
  const int k = w ? __builtin_clzll(w) : 64;
  // Also keeps the shift below in range: 31 zeros give a length of 63, while 32 would give 65 and
  // a negative shift count.
  if (k > 31) {
    *len_out = 0;
    return 0;
  }
  // For the bits 00101, k is 2, the length 5 and the returned value 5, so codeNum is 4.
  const int len = 2 * k + 1;
  *len_out = len;
  return w >> (64 - len);
}

}  // namespace

extern "C" {

// Compacts with a read index i and a write index j that never passes it. 00 00 03 01 becomes 00 00
// 01 and 3 is returned; when len is below start, nothing is touched and len comes back.
int EBSPtoRBSP(uint8_t* buf, int len, int start) {
  if (len < start) return len;
  if (len == start) return start;
  int j = start;
  int zeros = 0;
  int i = start;
  while (i < len) {
    if (zeros == 0) {
      // a run without zero bytes moves as one piece
      const void* z = std::memchr(buf + i, 0, size_t(len - i));
      const int e = z ? int(static_cast<const uint8_t*>(z) - buf) : len;
      // The ranges may overlap once a byte has been dropped, hence memmove.
      if (j != i) std::memmove(buf + j, buf + i, size_t(e - i));
      j += e - i;
      i = e;
      if (i >= len) break;
    }
    if (zeros == 2 && buf[i] == 0x03) {
      // The count restarts after a dropped byte, so in 00 00 03 00 00 03 the second 03 is found by
      // its own two zeros.
      zeros = 0;
      ++i;
      continue;
    }
    zeros = buf[i] == 0 ? zeros + 1 : 0;
    buf[j++] = buf[i++];
  }
  return j;
}

// The result counts bytes, not bits: the last byte keeps its stop bit, which more_rbsp_data later
// looks for.
int RBSPtoSODB(uint8_t* buf, int len) {
  if (len <= 0) return 0;
  int n = len;
  while (n > 0 && buf[n - 1] == 0) --n;
  if (n == 0) {
    std::printf("H.264 error: All zero data sequence in RBSP\n");
    return 0;
  }
  return n;
}

}  // extern "C"

namespace {

// One Exp-Golomb code: codeNum (table path for codes of up to 9 bits) and
// whether it could be read.
inline bool read_code_num(H264dContext* ctx, H264dBitstream* bs, uint64_t* code_num, uint32_t* idx9) {
  // Above 2^27 - 1 at least one of the top five bits is set, so the 9-bit index is 16 or more and
  // its table entry is valid. The slow path returns index 0, which tells se_v_notrace that no
  // table entry applies.
  const uint32_t w = h264d_show_bits32(bs);
  if (w > 134217727u) {
    *idx9 = w >> 23;
    const int len = golomb_vlc_len_table[*idx9];
    h264d_skip_bits(bs, len);
    count_bits(ctx, len);
    *code_num = ue_golomb_vlc_code_table[*idx9];
    return true;
  }
  *idx9 = 0;
  int len = 0;
  const uint64_t raw = read_golomb_raw(bs, &len);
  if (!len) {
    mark_overrun(bs);
    *code_num = 0;
    return false;
  }
  h264d_skip_bits(bs, len);
  count_bits(ctx, len);
  *code_num = raw - 1;
  return true;
}

}  // namespace

extern "C" {

// An unreadable code also gives 0; only the overrun mark tells it from a real codeNum 0.
uint32_t ue_v_notrace(H264dContext* ctx, H264dBitstream* bs) {
  uint64_t k = 0;
  uint32_t idx = 0;
  read_code_num(ctx, bs, &k, &idx);
  return uint32_t(k);
}

int32_t se_v_notrace(H264dContext* ctx, H264dBitstream* bs) {
  uint64_t k = 0;
  uint32_t idx = 0;
  if (!read_code_num(ctx, bs, &k, &idx)) return 0;
  if (idx) return se_golomb_vlc_code_table[idx];
  // Even raw values are positive and odd ones negative: raw 32 gives 16, raw 33 gives -16.
  const uint64_t raw = k + 1;
  const int64_t half = int64_t(raw >> 1);
  return int32_t((raw & 1) ? -half : half);
}

uint32_t u_v_notrace(H264dContext* ctx, int n, H264dBitstream* bs) {
  // Returning early also avoids a shift by 32 below, which is undefined for a 32-bit value.
  if (n <= 0) return 0;
  if (n > 32) n = 32;
  const uint32_t v = h264d_show_bits32(bs) >> (32 - n);
  h264d_skip_bits(bs, n);
  count_bits(ctx, n);
  return v;
}

uint32_t u_1_notrace(H264dContext* ctx, H264dBitstream* bs) {
  const uint32_t v = h264d_show_bits32(bs) >> 31;
  h264d_skip_bits(bs, 1);
  count_bits(ctx, 1);
  return v;
}

int read_one_bit(H264dSyntaxElement* se, H264dBitstream* bs) {
  const int v = int(h264d_show_bits32(bs) >> 31);
  se->value1 = v;
  se->info = v;
  se->len = 1;
  h264d_skip_bits(bs, 1);
  return 1;
}

// Returns 1 even when no code could be read; such a failure shows as len 0 and the overrun mark.
// Unlike the notrace readers, it leaves header_bits alone.
int readSyntaxElement_VLC(H264dContext* ctx, H264dSyntaxElement* se, H264dBitstream* bs) {
  int len = 0;
  const uint64_t raw = read_golomb_raw(bs, &len);
  if (!len) {
    mark_overrun(bs);
    se->len = 0;
    se->info = 0;
    se->value1 = se->value2 = 0;
    return 1;
  }
  const int k = len >> 1;
  se->len = len;
  // The bits after the leading one: 00101 gives len 5 and info 1, and without a mapping value1 is
  // 4.
  se->info = int(raw & ((uint64_t(1) << k) - 1));
  h264d_skip_bits(bs, len);
  if (se->mapping) {
    se->mapping(ctx, se->len, se->info, &se->value1, &se->value2);
  } else {
    se->value1 = int(uint32_t(raw - 1));
    se->value2 = 0;
  }
  return 1;
}

int readSyntaxElement_UVLC(H264dSyntaxElement* se, H264dContext* ctx, H264dPartition* part) {
  return readSyntaxElement_VLC(ctx, se, part->bitstream);
}

int get_prefix(void*, H264dPartition* part, uint32_t* out) {
  const uint64_t w = h264d_show_bits64(part->bitstream);
  if (!w) {
    *out = 0;
    return 64;
  }
  const int k = __builtin_clzll(w);
  // With 63 leading zeros n is 64, and shifting by the full width would be undefined.
  const int n = k + 1;
  *out = n < 64 ? uint32_t((w << n) >> 32) : 0;
  return n;
}

int more_rbsp_data(const uint8_t* buf, int bitpos, int len) {
  if (bitpos < 0 || len <= 0) return 0;
  const int byte = bitpos >> 3;
  // Relies on trailing zero bytes having been trimmed, as RBSPtoSODB does; otherwise padding would
  // count as data.
  if (byte < len - 1) return 1;
  if (byte >= len) return 0;
  const int off = bitpos & 7;
  const int cur = (buf[byte] >> (7 - off)) & 1;
  const int later = buf[byte] & ((1 << (7 - off)) - 1);
  // Data has ended only if the current bit is the last set bit, the stop bit. In a last byte of
  // 0xA8, offset 4 gives 0 and offset 2 gives 1.
  return (!cur || later) ? 1 : 0;
}

int h264d_more_rbsp_data(const uint8_t* buf, int bitpos, int len) { return more_rbsp_data(buf, bitpos, len); }

int h264d_decoder_more_rbsp_data(const uint8_t* buf, int bitpos, int len) {
  return h264d_more_rbsp_data(buf, bitpos, len);
}

int h264d_uvlc_startcode_follows(H264dContext* ctx, int) {
  // A missing slice or partition counts as exhausted, so a loop over macroblocks ends.
  if (!ctx || !ctx->pic || !ctx->pic->slice || !ctx->pic->slice->part_arr) return 1;
  const H264dBitstream* bs = ctx->pic->slice->part_arr[0].bitstream;
  if (!bs || h264d_bits_overrun(bs)) return 1;
  return more_rbsp_data(bs->stream_buffer, bs->frame_bitoffset, bs->bitstream_length) ? 0 : 1;
}

// The low five bits hold the NAL unit type; 0 means a match here, 1 a mismatch or a null header.
int h264d_check_sps(const uint8_t* header) { return (header && (header[0] & 0x1f) == 7) ? 0 : 1; }
int h264d_check_pps(const uint8_t* header) { return (header && (header[0] & 0x1f) == 8) ? 0 : 1; }

void h264d_decoder_nalu_data_init(H264dNalu* nalu, uint32_t len_word) {
  // The word packs two lengths: 0x04000010 gives 16 data bytes and a start code of 4.
  nalu->len = int32_t(len_word & 0xFFFFFF);
  nalu->startcode_len = int32_t((len_word >> 24) & 0xF);
}

}  // extern "C"
