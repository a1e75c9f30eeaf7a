// The H.264 bit reader: Exp-Golomb codes (table and long paths, up to 32
// bits), fixed-length reads, emulation prevention, RBSP trimming,
// more_rbsp_data, and reads that run past the end of the data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264/bitstream.h"
#include "h264/mem.h"
#include "builder.h"

namespace {

// Test streams written bit by bit (with a string form for readability).
struct Bits : h264test::Bits {
  void str(const std::string& s) {
    for (char ch : s) put(ch == '1', 1);
  }
};

struct Stream {
  std::vector<uint8_t> buf;
  H264dBitstream bs{};
  explicit Stream(const std::vector<uint8_t>& data) : buf(data) {
    buf.resize(data.size() + H264D_BITSTREAM_PAD, 0xFF);  // garbage after the end must not be read
    bs.stream_buffer = buf.data();
    bs.bitstream_length = int(data.size());
    bs.buffer_size = int(data.size());
  }
};

TEST(H264Bits, ExpGolombTablePathAndSearchPath) {
  Bits b;
  b.str("1");          // ue 0
  b.str("00111");      // ue 6
  b.str("011");        // se -1
  b.str("010");        // se 1
  b.str("0000001000000");  // 13 bits: ue 63 through the search path
  b.ue(30);            // 9 bits, last table length
  b.ue(31);            // 11 bits
  b.se(-12345);
  b.ue(4294967294u);   // 63-bit code, the largest codeNum
  b.se(2147483647);
  b.se(-2147483647);
  b.ue(1000000);
  b.put(1, 1);  // stop bit
  Stream s(b.bytes);
  H264dContext ctx{};
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 0u);
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 6u);
  EXPECT_EQ(se_v_notrace(&ctx, &s.bs), -1);
  EXPECT_EQ(se_v_notrace(&ctx, &s.bs), 1);
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 63u);
  EXPECT_EQ(ctx.header_bits, 1 + 5 + 3 + 3 + 13);
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 30u);
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 31u);
  EXPECT_EQ(se_v_notrace(&ctx, &s.bs), -12345);
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 4294967294u);
  EXPECT_EQ(se_v_notrace(&ctx, &s.bs), 2147483647);
  EXPECT_EQ(se_v_notrace(&ctx, &s.bs), -2147483647);
  EXPECT_EQ(ue_v_notrace(&ctx, &s.bs), 1000000u);
  EXPECT_FALSE(h264d_bits_overrun(&s.bs));
  EXPECT_EQ(u_1_notrace(&ctx, &s.bs), 1u);
  EXPECT_EQ(ctx.header_bits, s.bs.frame_bitoffset);
}

TEST(H264Bits, TablesMatchTheCodes) {
  // Every 9-bit prefix that starts a code of at most 9 bits.
  for (uint32_t v = 0; v < 31; ++v) {
    Bits b;
    b.ue(v);
    const int len = b.nbits;
    b.put(0x1FF, 9);
    const int idx = int(b.bytes[0] << 1 | b.bytes[1] >> 7);
    EXPECT_EQ(golomb_vlc_len_table[idx], len) << v;
    EXPECT_EQ(ue_golomb_vlc_code_table[idx], v);
    const int se = (v & 1) ? int(v + 1) / 2 : -int(v / 2);
    EXPECT_EQ(se_golomb_vlc_code_table[idx], se);
  }
}

TEST(H264Bits, FixedLengthReads) {
  Stream s({0xA5, 0x5A, 0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A});
  EXPECT_EQ(u_v_notrace(nullptr, 4, &s.bs), 0xAu);
  EXPECT_EQ(u_v_notrace(nullptr, 8, &s.bs), 0x55u);
  EXPECT_EQ(u_v_notrace(nullptr, 0, &s.bs), 0u);
  EXPECT_EQ(u_v_notrace(nullptr, 32, &s.bs), 0xAFF00123u);
  EXPECT_EQ(u_v_notrace(nullptr, 20, &s.bs), 0x4567 << 4 | 0x8u);
  // Past the end: zeros, and the position says so.
  EXPECT_EQ(u_v_notrace(nullptr, 16, &s.bs), 0x9A00u);
  EXPECT_TRUE(h264d_bits_overrun(&s.bs));
  EXPECT_EQ(ue_v_notrace(nullptr, &s.bs), 0u);
  EXPECT_EQ(u_v_notrace(nullptr, 32, &s.bs), 0u);
}

TEST(H264Bits, ReadsPastTheEndNeverTouchForeignBytes) {
  // A buffer exactly as long as the data, checked by the sanitizers.
  for (size_t n = 0; n < 10; ++n) {
    std::vector<uint8_t> data(n, 0);
    auto* heap = new uint8_t[n ? n : 1];
    for (size_t i = 0; i < n; ++i) heap[i] = data[i];
    H264dBitstream bs{};
    bs.stream_buffer = heap;
    bs.bitstream_length = int(n);
    for (int i = 0; i < 200; ++i) {
      ue_v_notrace(nullptr, &bs);
      se_v_notrace(nullptr, &bs);
      u_v_notrace(nullptr, 31, &bs);
    }
    EXPECT_TRUE(h264d_bits_overrun(&bs));
    EXPECT_LE(bs.frame_bitoffset, int(n) * 8 + 1024);
    delete[] heap;
  }
}

TEST(H264Bits, EmulationPreventionAndTrailingBits) {
  struct Case {
    std::vector<uint8_t> in, out;
  } cases[] = {
      {{0x65, 0x00, 0x00, 0x03, 0x01}, {0x65, 0x00, 0x00, 0x01}},
      {{0x65, 0x11, 0x00, 0x00, 0x03}, {0x65, 0x11, 0x00, 0x00}},           // at the end
      {{0x65, 0x00, 0x00, 0x00, 0x03, 0x01}, {0x65, 0x00, 0x00, 0x00, 0x03, 0x01}},  // counter at 3
      {{0x65, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x65, 0x00, 0x00, 0x00, 0x00}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03}},  // header byte kept, counter starts after it
  };
  for (auto& c : cases) {
    auto v = c.in;
    int n = EBSPtoRBSP(v.data(), int(v.size()), 1);
    v.resize(size_t(n));
    EXPECT_EQ(v, c.out);
  }
  uint8_t one[1] = {7};
  EXPECT_EQ(EBSPtoRBSP(one, 1, 1), 1);
  EXPECT_EQ(EBSPtoRBSP(one, 0, 1), 0);

  uint8_t t[] = {1, 0x80, 0, 0};
  EXPECT_EQ(RBSPtoSODB(t, 4), 2);
  uint8_t z[] = {0, 0};
  EXPECT_EQ(RBSPtoSODB(z, 2), 0);
  EXPECT_EQ(RBSPtoSODB(z, 0), 0);
}

TEST(H264Bits, MoreRbspData) {
  const uint8_t a[] = {0x12, 0x80};
  EXPECT_EQ(more_rbsp_data(a, 0, 2), 1);
  EXPECT_EQ(more_rbsp_data(a, 8, 2), 0);  // only the stop bit left
  const uint8_t b[] = {0xC0};
  EXPECT_EQ(more_rbsp_data(b, 0, 1), 1);
  EXPECT_EQ(more_rbsp_data(b, 1, 1), 0);
  const uint8_t c[] = {0x41};
  EXPECT_EQ(more_rbsp_data(c, 0, 1), 1);  // current bit 0
  EXPECT_EQ(more_rbsp_data(c, 7, 1), 0);
  EXPECT_EQ(more_rbsp_data(c, 8, 1), 0);  // past the end
}

TEST(H264Bits, SyntaxElementAndPrefix) {
  Bits b;
  b.str("0001010");  // len 7, info 010
  b.str("0000001101");
  b.put(1, 1);
  Stream s(b.bytes);
  H264dPartition part{&s.bs, readSyntaxElement_UVLC};
  H264dSyntaxElement se{};
  readSyntaxElement_UVLC(&se, nullptr, &part);
  EXPECT_EQ(se.len, 7);
  EXPECT_EQ(se.info, 2);
  EXPECT_EQ(se.value1, 9);
  uint32_t rest = 0;
  EXPECT_EQ(get_prefix(nullptr, &part, &rest), 7);
  EXPECT_EQ(rest >> 28, 0xBu);  // 101 and the stop bit follow the prefix
  EXPECT_EQ(s.bs.frame_bitoffset, 7);
  H264dSyntaxElement bit{};
  read_one_bit(&bit, &s.bs);
  EXPECT_EQ(bit.value1, 0);
}

TEST(H264Bits, ArraysAndPartitions) {
  int16_t**** mv = nullptr;
  ASSERT_EQ(get_mem4Dshort(&mv, 2, 3, 5, 2), 0);
  mv[1][2][4][1] = 77;
  EXPECT_EQ(mv[0][0][0][0], 0);
  EXPECT_EQ(mv[1][2][4][1], 77);
  EXPECT_EQ(&mv[1][1][0][0] - &mv[1][0][0][0], 10);  // rows are contiguous
  EXPECT_EQ(free_mem4Dshort(mv, 2, 3), 0);
  uint8_t** p = nullptr;
  ASSERT_EQ(get_mem2Dpel(&p, 4, 6), 0);
  EXPECT_EQ(p[3] - p[0], 18);
  EXPECT_EQ(free_mem2Dpel(p), 0);
  EXPECT_EQ(free_mem2D(nullptr), H264D_ERR_FREE_NULL);
  uint8_t*** q = nullptr;
  EXPECT_EQ(get_mem3D(&q, 2, -1, 4), H264D_ERR_ALLOC);
  H264dPartition* parts = AllocPartition(1);
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(parts[0].bitstream->buffer_size, 8000);
  FreePartition(parts, 1);
}

}  // namespace
