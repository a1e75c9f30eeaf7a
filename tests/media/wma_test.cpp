// The WMA adapter: the data window the kit reads through (served from the
// window, moved and topped up, skipped forwards, refused requests, the end
// of the stream, blocks larger than the window), and whole streams made by
// ffmpeg's WMA encoder played through do_enc_stream and compared with
// ffmpeg's own decode of the same file; broken streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/intr.h"
#include "base/thread.h"
#include "codecs/media_gen.h"
#include "media/audio_stream_fixture.h"
#include "media/vp_wma.h"

namespace {

using zeltest::AudioCapture;
using zeltest::AudioPacket;

uint8_t pattern(uint64_t i) { return uint8_t(i * 7 + (i >> 8)); }

// A WMA instance with a kit state whose window reads the blocks queued on
// its ring, as a run sees them.
class WmaWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool once = [] {
      intr_init();
      kivThreadInit();
      return true;
    }();
    (void)once;
    vp = zel::vidplay_alloc(VP_TYPE_WMA, &vp_wma_funcs);
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vp_wma_funcs.init(vp), 0);
    a = static_cast<WmaAdapter*>(vp->decoder);
    ASSERT_EQ(WMAFileDecodeCreate(&a->state), WMA_OK);
    a->state->window.instance = vp;
  }
  void TearDown() override {
    if (vp) zel::vidplay_unref(vp);  // destroy closes the kit state
  }
  // Queues the stream's bytes [from, from + n) as blocks of `block` bytes,
  // then the stop.
  void queue(uint64_t from, size_t n, size_t block) {
    for (size_t p = 0; p < n; p += block) {
      const size_t len = std::min(block, n - p);
      auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + len, 0));
      d->ts = VP_TS_NOW;
      d->token = 0;
      d->len = uint32_t(len);
      for (size_t i = 0; i < len; ++i) d->payload[i] = pattern(from + p + i);
      ASSERT_TRUE(zel::vidplay_msg_put_data(vp, d));
    }
    zel::vidplay_msg_put_stop(vp);
  }
  // A request; the bytes it made available (empty for none).
  std::vector<uint8_t> get(uint64_t offset, uint32_t length) {
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    const uint32_t n = WMAFileCBGetData(a->state, offset, length, &data);
    if (n == 0) {
      EXPECT_EQ(data, nullptr);
      return {};
    }
    EXPECT_NE(data, nullptr);
    return std::vector<uint8_t>(data, data + n);
  }
  static std::vector<uint8_t> expect(uint64_t offset, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = pattern(offset + i);
    return v;
  }
  const WmaDataWindow& w() const { return a->state->window; }

  VidPlay* vp = nullptr;
  WmaAdapter* a = nullptr;
};

TEST_F(WmaWindow, ServesMovesSkipsAndRefuses) {
  queue(0, 2000, 100);
  EXPECT_EQ(get(0, 4), expect(0, 4));
  EXPECT_EQ(a->c.blocks_handed, 2u);  // topped up to 128 bytes: two blocks
  // Small requests inside the window take nothing from the ring.
  for (auto [off, len] : {std::pair<uint64_t, uint32_t>{4, 1}, {5, 2}, {7, 4}, {11, 6}, {190, 6}})
    EXPECT_EQ(get(off, len), expect(off, len)) << off;
  EXPECT_EQ(a->c.blocks_handed, 2u);
  // A request reaching the window's end moves the window and tops it up.
  EXPECT_EQ(get(150, 60), expect(150, 60));
  EXPECT_EQ(w().window_offset, 150u);
  EXPECT_GE(w().window_fill, 128u);
  EXPECT_EQ(a->c.blocks_handed, 3u);
  // Bytes before the window are gone; requests larger than the window (even
  // ones whose end would wrap around) are refused.
  EXPECT_TRUE(get(100, 4).empty());
  EXPECT_TRUE(get(150, 300).empty());
  EXPECT_TRUE(get(150, 0xFFFFFFFFu).empty());
  EXPECT_TRUE(get(~uint64_t(0) - 2, 8).empty());  // skips to the end of the stream: nothing
}

TEST_F(WmaWindow, SkipsForwardInChunksAndEndsWithWhatRemains) {
  queue(0, 2000, 100);
  EXPECT_EQ(get(0, 128), expect(0, 128));
  // 300 bytes beyond the window's end (which is at 200).
  EXPECT_EQ(get(500, 10), expect(500, 10));
  EXPECT_EQ(w().window_offset, 500u);
  EXPECT_EQ(get(1000, 128), expect(1000, 128));
  // After the stop, a request past the end gets the remaining bytes only,
  // then nothing.
  EXPECT_EQ(get(1990, 100), expect(1990, 10));
  EXPECT_TRUE(get(2000, 10).empty());
  EXPECT_TRUE(get(5000, 10).empty());
}

TEST_F(WmaWindow, BlocksLargerThanTheWindowArriveWhole) {
  // The kit's reading: 128 bytes at a time, in order.
  queue(0, 5000, 1000);
  std::vector<uint8_t> got;
  for (;;) {
    const auto part = get(got.size(), 128);
    if (part.empty()) break;
    got.insert(got.end(), part.begin(), part.begin() + std::min<size_t>(part.size(), 128));
  }
  EXPECT_EQ(got, expect(0, 5000));
}

TEST(WmaKit, TextHelpers) {
  char wide[12] = {'a', 0, 'b', 0, 'c', 0, 0, 0, 'x', 0, 'y', 0};
  ws2s(wide, sizeof wide);
  EXPECT_STREQ(wide, "abc");
  for (size_t i = 3; i < sizeof wide; ++i) EXPECT_EQ(wide[i], 0) << i;
  WMAFileState* s = nullptr;
  EXPECT_EQ(WMAFileDecodeCreate(nullptr), WMA_BAD_ARGUMENT);
  ASSERT_EQ(WMAFileDecodeCreate(&s), WMA_OK);
  uint32_t samples = 0;
  WMAFormat f{};
  EXPECT_EQ(WMAFileDecodeData(s, &samples), WMA_BAD_ARGUMENT);  // not set up
  EXPECT_EQ(WMAFileDecodeInfo(s, &f), WMA_BAD_ARGUMENT);
  EXPECT_EQ(WMAFileSetTargetMBRAudioStream(s, 0), WMA_BAD_ARGUMENT);
  EXPECT_EQ(WMAFileDecodeClose(s), WMA_OK);
}

// ------------------------------------------------------------ whole streams

using Encoded = zel::test::EncodedSound;

// `seconds` of noise beside a sine at `rate` Hz, `channels` channels, WMA
// version 2 at `bitrate` in ASF packets of 800 bytes.
Encoded encode(const std::string& name, int rate, int channels, const char* bitrate, double seconds) {
  return zel::test::ffmpeg_noise_and_tone(name + ".asf", rate, channels, seconds, 700, 0.2, "",
                                          std::string("-c:a wmav2 -b:a ") + bitrate + " -packet_size 800 -f asf");
}

class WmaStream : public zeltest::AudioStreamFixture {
 protected:
  WmaStream() : AudioStreamFixture(ENC_KIND_WMA, AudioCapture::sink) {}
  void SetUp() override {
    AudioStreamFixture::SetUp();
    AudioCapture::clear();
  }
};

TEST_F(WmaStream, PlaysWhatTheReferenceDecodes) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const struct {
    const char* name;
    int rate, channels;
    const char* bitrate;
    size_t block;
    int code;
  } cases[] = {
      {"stereo_44k", 44100, 2, "96k", 1024, 14},
      {"mono_22k", 22050, 1, "32k", 128, 13},
      {"stereo_32k", 32000, 2, "48k", 300, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AudioCapture::clear();
    const Encoded e = encode(c.name, c.rate, c.channels, c.bitrate, 0.8);
    ASSERT_GT(e.data.size(), 2000u);
    ASSERT_GT(e.reference.size(), size_t(c.rate / 2));
    stream(e.data, c.block);
    const auto ps = AudioCapture::played(e.reference.size());
    finish();
    ASSERT_FALSE(ps.empty());
    zeltest::expect_packet_headers(ps, c.code, c.channels);
    // Everything but the last ASF packet (which waits for bytes after it
    // until the stop) plays, sample for sample as ffmpeg decodes it.
    const auto got = AudioCapture::joined(ps);
    ASSERT_LE(got.size(), e.reference.size());
    EXPECT_GE(got.size() + size_t(c.rate * c.channels) / 4, e.reference.size());
    EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), got.size(), e.reference.data()));
  }
}

TEST_F(WmaStream, ABrokenPacketIsPassedOver) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const Encoded e = encode("broken", 44100, 2, "64k", 1.0);
  ASSERT_GT(e.data.size(), 6000u);
  // Scramble one whole data packet in the middle of the data object.
  static const uint8_t data_guid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
  const auto at = std::search(e.data.begin(), e.data.end(), std::begin(data_guid), std::end(data_guid));
  ASSERT_NE(at, e.data.end());
  const size_t first = size_t(at - e.data.begin()) + 50;
  const size_t packets = (e.data.size() - first) / 800;
  ASSERT_GT(packets, 6u);
  std::vector<uint8_t> s = e.data;
  std::mt19937 rng(3);
  const size_t bad = first + 800 * (packets / 2);
  for (size_t i = 0; i < 800; ++i) s[bad + i] = uint8_t(rng());
  std::vector<std::string> dropped;
  std::vector<AudioPacket> ps;
  {
    const zeltest::MediaLog log(zel::test::media_dir() + "/wma_broken.log");
    stream(s, 1024);
    ps = AudioCapture::played(size_t(1) << 30);
    finish();
    dropped = log.lines({"WMA kit: stream 1: ", " dropped"});
  }
  const auto got = AudioCapture::joined(ps);
  // The library's log names the dropped packet, once.
  ASSERT_EQ(dropped.size(), 1u);
  // The reader resynchronises at a packet boundary, so the packet it names
  // is the broken one or the one after it.
  const size_t pos = dropped[0].find("data packet at offset ");
  ASSERT_NE(pos, std::string::npos) << dropped[0];
  const size_t offset = size_t(std::stoull(dropped[0].substr(pos + 22)));
  EXPECT_TRUE(offset == bad || offset == bad + 800) << dropped[0] << " (broken packet at " << bad << ")";
  for (const std::string& line : dropped) std::fprintf(stderr, "%s\n", line.c_str());
  // The stream goes on after the broken packet: well over half of it plays.
  EXPECT_GE(got.size(), e.reference.size() * 7 / 10);
  // What came before the broken packet is exact.
  const size_t before = e.reference.size() / 4;
  ASSERT_GE(got.size(), before);
  EXPECT_TRUE(zeltest::SameAsDecoded(got.data(), before, e.reference.data()));
}

TEST_F(WmaStream, StreamsThatAreNotAsfPlayNothing) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  std::mt19937 rng(7);
  std::vector<uint8_t> junk(6000);
  for (auto& b : junk) b = uint8_t(rng());
  const Encoded e = encode("cut", 22050, 1, "32k", 0.3);
  ASSERT_GT(e.data.size(), 1000u);
  for (const auto& data : {junk, std::vector<uint8_t>(e.data.begin(), e.data.begin() + 300)}) {
    AudioCapture::clear();
    stream(data, 128);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finish();
    std::lock_guard<std::mutex> g(AudioCapture::mutex());
    EXPECT_TRUE(AudioCapture::packets().empty());
  }
}

}  // namespace
