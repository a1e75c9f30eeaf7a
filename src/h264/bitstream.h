// NAL units and the bit reader of the H.264 decoder: emulation-prevention
// removal, RBSP trimming, more_rbsp_data, fixed-length and Exp-Golomb codes.
//
// Every read is bounded by the bitstream's bitstream_length: bits at or past
// the end read as zeros and nothing beyond the valid bytes is touched, so a
// unit that ends inside a field yields zeros and h264d_bits_overrun() turns
// true (callers end the slice on it). Exp-Golomb codes of up to 32 bits
// (codeNum up to 2^32 - 2) are read exactly.
#pragma once

#include <array>
#include <cstdint>

#include "h264/h264d.h"

// Exp-Golomb lookup tables indexed by the next 9 bits (entries 0-15 unused):
// k leading zeros (k <= 4 for an index of 16 or more) give a code of 2k + 1
// bits whose value after the prefix is codeNum + 1.
namespace h264d_detail {
struct GolombTables {
  std::array<uint8_t, 512> len{};
  std::array<uint8_t, 512> ue{};
  std::array<int8_t, 512> se{};
};
constexpr GolombTables make_golomb_tables() {
  GolombTables t;
  for (int i = 16; i < 512; ++i) {
    int k = 0;
    while (!(i & (0x100 >> k))) ++k;
    const int len = 2 * k + 1;
    const int raw = i >> (9 - len);
    t.len[i] = uint8_t(len);
    t.ue[i] = uint8_t(raw - 1);
    t.se[i] = int8_t((raw & 1) ? -(raw >> 1) : (raw >> 1));
  }
  return t;
}
inline constexpr GolombTables kGolombTables = make_golomb_tables();
}  // namespace h264d_detail

inline constexpr const std::array<uint8_t, 512>& golomb_vlc_len_table = h264d_detail::kGolombTables.len;
inline constexpr const std::array<uint8_t, 512>& ue_golomb_vlc_code_table = h264d_detail::kGolombTables.ue;
inline constexpr const std::array<int8_t, 512>& se_golomb_vlc_code_table = h264d_detail::kGolombTables.se;

extern "C" {

// Removes emulation-prevention bytes in place from byte `start` on; returns
// the new length.
int EBSPtoRBSP(uint8_t* buf, int len, int start);
// Length up to and including the last non-zero byte (0 for all-zero data).
int RBSPtoSODB(uint8_t* buf, int len);

// Readers. Each advances frame_bitoffset by the bits read and adds them to
// the context's header_bits (ctx may be null).
uint32_t ue_v_notrace(H264dContext* ctx, H264dBitstream* bs);
int32_t se_v_notrace(H264dContext* ctx, H264dBitstream* bs);
uint32_t u_v_notrace(H264dContext* ctx, int n, H264dBitstream* bs);  // n = 0..32
uint32_t u_1_notrace(H264dContext* ctx, H264dBitstream* bs);

int read_one_bit(H264dSyntaxElement* se, H264dBitstream* bs);
int readSyntaxElement_UVLC(H264dSyntaxElement* se, H264dContext* ctx, H264dPartition* part);
int readSyntaxElement_VLC(H264dContext* ctx, H264dSyntaxElement* se, H264dBitstream* bs);
// Length of the leading-zero prefix plus its one bit; the bits after it,
// left-aligned, into *out. The position does not move.
int get_prefix(void* unused, H264dPartition* part, uint32_t* out);

// 7.2 more_rbsp_data() at a bit position of a buffer of `len` bytes.
int more_rbsp_data(const uint8_t* buf, int bitpos, int len);
int h264d_more_rbsp_data(const uint8_t* buf, int bitpos, int len);
int h264d_decoder_more_rbsp_data(const uint8_t* buf, int bitpos, int len);
// 1 when the slice data is exhausted.
int h264d_uvlc_startcode_follows(H264dContext* ctx, int unused);

int h264d_check_sps(const uint8_t* header);
int h264d_check_pps(const uint8_t* header);

// Takes the next NAL unit (its data block stays held by the adapter): 0, or 1
// when there is none (stop, flush, or a negative length word).
int h264d_get_annexb_NALU(H264dNalu* nalu, H264dContext* ctx);
void h264d_decoder_nalu_data_init(H264dNalu* nalu, uint32_t len_word);

}  // extern "C"

// ------------------------------------------------------------ inline peeks

// The 64 bits starting at the read position, zeros past the valid data.
inline uint64_t h264d_show_bits64(const H264dBitstream* bs) {
  const int32_t pos = bs->frame_bitoffset;
  const int32_t len = bs->bitstream_length;
  if (pos < 0) return 0;
  const int32_t idx = pos >> 3;
  const int sh = pos & 7;
  const uint8_t* p = bs->stream_buffer;
  uint64_t w = 0;
  if (idx + 9 <= len) {
    for (int i = 0; i < 8; ++i) w = w << 8 | p[idx + i];
    if (sh) w = w << sh | p[idx + 8] >> (8 - sh);
    return w;
  }
  for (int i = 0; i < 8; ++i) w = w << 8 | (idx + i < len ? p[idx + i] : 0);
  if (sh) w = w << sh | (idx + 8 < len ? p[idx + 8] : 0) >> (8 - sh);
  return w;
}

// The 32 bits starting at the read position, zeros past the valid data.
inline uint32_t h264d_show_bits32(const H264dBitstream* bs) {
  const int32_t pos = bs->frame_bitoffset;
  const int32_t len = bs->bitstream_length;
  if (pos < 0) return 0;
  const int32_t idx = pos >> 3;
  const int sh = pos & 7;
  const uint8_t* p = bs->stream_buffer;
  if (idx + 5 <= len) {
    uint32_t w = uint32_t(p[idx]) << 24 | uint32_t(p[idx + 1]) << 16 | uint32_t(p[idx + 2]) << 8 | p[idx + 3];
    return sh ? (w << sh | p[idx + 4] >> (8 - sh)) : w;
  }
  return uint32_t(h264d_show_bits64(bs) >> 32);
}

// Advances the read position; it saturates a little past the end so that it
// never overflows however long a broken slice keeps reading.
inline void h264d_skip_bits(H264dBitstream* bs, int n) {
  int64_t p = int64_t(bs->frame_bitoffset) + n;
  const int64_t cap = int64_t(bs->bitstream_length) * 8 + 1024;
  bs->frame_bitoffset = int32_t(p > cap ? cap : p);
}

// True once a read went past the valid data.
inline bool h264d_bits_overrun(const H264dBitstream* bs) {
  return bs->frame_bitoffset > bs->bitstream_length * 8;
}
