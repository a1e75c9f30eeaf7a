#include "base/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using zel::WireBuilder;
using zel::WireReader;
using zel::WireWriter;

TEST(WireReader, ReadsBigEndianAndStopsAtTheEnd) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b};
  WireReader r(b, sizeof b);
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.be16(), 0x0203);
  EXPECT_EQ(r.be32(), 0x04050607u);
  EXPECT_EQ(r.be24(), 0x08090au);
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_TRUE(r.ok());
  // A read that does not fit fails, yields zero and leaves the reader failed.
  EXPECT_EQ(r.be16(), 0);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.u8(), 0);  // even though one byte remains
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(WireReader, HugeLengthsNeverWrapPastTheBuffer) {
  const uint8_t b[8] = {};
  for (size_t k : {size_t(9), std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() - 3}) {
    WireReader r(b, sizeof b);
    r.skip(4);
    EXPECT_TRUE(r.view(k).empty());
    EXPECT_FALSE(r.ok());
    WireReader r2(b, sizeof b);
    r2.skip(4);
    uint8_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(r2.bytes(out, 5));
    EXPECT_EQ(out[0], 0);
  }
}

TEST(WireReader, SubReaderIsConfinedAndAdvancesParent) {
  const uint8_t b[] = {0, 3, 'a', 'b', 'c', 0xff};
  WireReader r(b, sizeof b);
  uint16_t len = r.be16();
  WireReader s = r.sub(len);
  EXPECT_EQ(s.text(3), "abc");
  EXPECT_EQ(s.u8(), 0);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.u8(), 0xff);
  WireReader bad = r.sub(1);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(r.ok());
}

TEST(WireReader, NullBufferIsEmpty) {
  WireReader r(nullptr, 100);
  EXPECT_EQ(r.size(), 0u);
  EXPECT_EQ(r.be32(), 0u);
  EXPECT_FALSE(r.ok());
}

TEST(WireWriter, WritesBigEndianAndRefusesOverflow) {
  uint8_t b[7] = {};
  WireWriter w(b, sizeof b);
  EXPECT_TRUE(w.be32(0xdeadbeef));
  EXPECT_TRUE(w.be16(0x1234));
  EXPECT_FALSE(w.be16(0x5678));  // only one byte left
  EXPECT_FALSE(w.u8(1));         // failed for good
  EXPECT_EQ(w.pos(), 6u);
  const uint8_t want[7] = {0xde, 0xad, 0xbe, 0xef, 0x12, 0x34, 0};
  EXPECT_EQ(0, memcmp(b, want, 7));
}

TEST(WireBuilder, RoundTripsThroughReader) {
  WireBuilder wb;
  wb.u8(0xCA).be24(0x123456).be32(7).be64(0x0102030405060708ull).text("hi").align(4);
  ASSERT_EQ(wb.size() % 4, 0u);
  WireReader r(wb.data(), wb.size());
  EXPECT_EQ(r.u8(), 0xCA);
  EXPECT_EQ(r.be24(), 0x123456u);
  EXPECT_EQ(r.be32(), 7u);
  EXPECT_EQ(r.be64(), 0x0102030405060708ull);
  EXPECT_EQ(r.text(2), "hi");
  EXPECT_TRUE(r.ok());
}

TEST(CheckedArithmetic, ReportsOverflow) {
  uint32_t out;
  EXPECT_TRUE(zel::checked_mul<uint32_t>(65536, 65535, out));
  EXPECT_FALSE(zel::checked_mul<uint32_t>(65536, 65536, out));
  EXPECT_FALSE(zel::checked_add<uint32_t>(0xffffffffu, 1, out));
  size_t s;
  EXPECT_FALSE(zel::checked_mul<size_t>(SIZE_MAX / 2, 3, s));
}
