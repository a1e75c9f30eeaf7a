// The AU adapter driven through do_enc_stream, with the packets it hands to
// the audio part caught by a test sink: headers, sample layout, byte order,
// packet splitting, partial frames, data offsets, refused formats, flush,
// status; and the common pieces (rate codes, header, pacing).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/intr.h"
#include "base/thread.h"
#include "base/wire.h"
#include "client/client.h"
#include "media/video.h"
#include "media/vidmgr.h"
#include "media/vp_au.h"
#include "media/audio_stream_fixture.h"
#include "media/vpaudio.h"
#include "session/net.h"

namespace {

// One packet as the sink received it. The header's eight bytes from offset 4 are kept as four
// 16-bit words in host order, and the accessors cut the fields out of them. slen, nchan and ileave
// are stored less one and get it added back here, while mix and plen are stored as they are: 300
// frames give 299 in w[1] but 300 in the low 12 bits of w[2].
struct Packet {
  uint16_t w[4];
  int swap;
  std::vector<uint8_t> samples;
  int seqn() const { return w[0] >> 12; }
  int code() const { return (w[0] >> 6) & 0x3F; }
  int ioff() const { return w[0] & 0x3F; }
  int slen() const { return w[1] + 1; }
  int mix() const { return w[2] >> 12; }
  int plen() const { return w[2] & 0xFFF; }
  int nchan() const { return (w[3] >> 12) + 1; }
  int encoding() const { return (w[3] >> 6) & 0x3F; }
  int ileave() const { return (w[3] & 0x3F) + 1; }
};

// Guards sunk, which the sink appends to while a test is still polling it.
std::mutex sink_mutex;
std::vector<Packet> sunk;

void sink(VidPlay*, const uint8_t* header, const uint8_t* samples, int swap) {
  Packet p;
  std::memcpy(p.w, header + 4, sizeof p.w);
  p.swap = swap;
  // No byte count is passed in, so it is worked out from the header: frames times channels times
  // one byte for mu-law (encoding 1) or two otherwise. 512 stereo 16-bit frames give 2048 bytes.
  const int bytes = p.plen() * p.nchan() * (p.encoding() == 1 ? 1 : 2);
  p.samples.assign(samples, samples + bytes);
  std::lock_guard<std::mutex> g(sink_mutex);
  sunk.push_back(p);
}

// Builds an AU header of data_off bytes, which must be at least 24: four for the magic and twenty
// for the five big-endian words. Bytes past 24 keep the 0xA5 filler, so an adapter that ignored
// the data offset would play them and fail the comparison of samples. The size word 0xFFFFFFFF
// means the length is not known.
std::vector<uint8_t> au_header(uint32_t data_off, uint32_t enc, uint32_t rate, uint32_t ch) {
  std::vector<uint8_t> h(data_off, 0xA5);
  std::memcpy(h.data(), ".snd", 4);
  const uint32_t v[5] = {data_off, 0xFFFFFFFFu, enc, rate, ch};
  for (int i = 0; i < 5; ++i) zel::store_be32(h.data() + 4 + 4 * i, v[i]);
  return h;
}

// The bytes count up and wrap after 255, so sound lost, repeated or out of order shows when
// compared with what was sent.
std::vector<uint8_t> ramp(size_t n, uint8_t from = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}

std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Au : public zeltest::AudioStreamFixture {
 protected:
  Au() : AudioStreamFixture(ENC_KIND_AU, sink) {}
  void SetUp() override {
    AudioStreamFixture::SetUp();
    // sunk is global to the file and would otherwise still hold the packets of the test before.
    clear();
  }
  // A new stream with these data blocks.
  void blocks(const std::vector<std::vector<uint8_t>>& bs) {
    cmd(ENC_SUB_SETUP);
    for (const auto& b : bs) data(b);
  }
  // The packets once `bytes` sample bytes have been played (or 5 s).
  std::vector<Packet> played(size_t bytes) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      {
        // The lock lasts only for this inner block; held through the sleep below, it would keep
        // the sink from adding packets.
        std::lock_guard<std::mutex> g(sink_mutex);
        size_t n = 0;
        for (auto& p : sunk) n += p.samples.size();
        // Running out of time is not reported here: the caller gets a copy of whatever came, and
        // its own comparison then fails.
        if (n >= bytes || std::chrono::steady_clock::now() > end) return sunk;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Drops the packet boundaries, so a test can compare the sound without knowing how it was split.
  static std::vector<uint8_t> joined(const std::vector<Packet>& ps) {
    std::vector<uint8_t> all;
    for (const Packet& p : ps) all.insert(all.end(), p.samples.begin(), p.samples.end());
    return all;
  }
  void clear() {
    std::lock_guard<std::mutex> g(sink_mutex);
    sunk.clear();
  }
};

TEST_F(Au, FormatsFromTheHeader) {
  struct Case {
    const char* name;
    std::vector<uint8_t> head;  // empty: no header
    int code, nchan, encoding, swap, frame_bytes;
  };
  const std::vector<Case> cases = {
      {"16-bit stereo 44.1 kHz", au_header(24, 3, 44100, 2), 14, 2, 0, 1, 4},
      {"mu-law mono 8 kHz", au_header(24, 1, 8000, 1), 10, 1, 1, 0, 1},
      {"16-bit mono 16 kHz", au_header(24, 3, 16000, 1), 8, 1, 0, 1, 2},
      {"mu-law stereo 22.05 kHz", au_header(24, 1, 22050, 2), 13, 2, 1, 0, 2},
      {"16-bit 6 channels 48 kHz", au_header(24, 3, 48000, 6), 0, 6, 0, 1, 12},
      {"no header: 8 kHz mono mu-law", {}, 10, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    const std::vector<uint8_t> a = ramp(size_t(c.frame_bytes) * 40, 1), b = ramp(size_t(c.frame_bytes) * 40, 41);
    // Only the first block carries the header, so the second shows that the format lasts from
    // block to block.
    blocks({cat(c.head, a), b});
    const auto ps = played(a.size() + b.size());
    finish();
    ASSERT_FALSE(ps.empty());
    for (size_t i = 0; i < ps.size(); ++i) {
      const Packet& p = ps[i];
      EXPECT_EQ(p.code(), c.code);
      EXPECT_EQ(p.nchan(), c.nchan);
      EXPECT_EQ(p.mix(), c.nchan);
      EXPECT_EQ(p.encoding(), c.encoding);
      EXPECT_EQ(p.swap, c.swap);
      EXPECT_EQ(p.slen(), p.plen());
      EXPECT_EQ(p.ioff(), 0);
      EXPECT_EQ(p.ileave(), 1);
      // The number has four bits and starts at 0 for each new stream, so packet 16 is numbered 0
      // again.
      EXPECT_EQ(p.seqn(), int(i % 16));
    }
    // Every sample once, in order; the header's bytes never played as sound.
    EXPECT_EQ(joined(ps), cat(a, b));
  }
}

TEST_F(Au, DataOffsetLongBlocksAndPartialFrames) {
  // A header with 16 bytes of annotation, then 16-bit stereo: 3,000 frames
  // in one block (more than a packet takes), then a block that ends in the
  // middle of a frame, completed by the next.
  const std::vector<uint8_t> a = ramp(3000 * 4, 7), b = ramp(4 * 10 + 2, 50), c = ramp(4 * 10 - 2, 90);
  blocks({cat(au_header(40, 3, 48000, 2), a), b, c});
  const auto ps = played(a.size() + b.size() + c.size());
  finish();
  for (const Packet& p : ps) {
    EXPECT_LE(p.plen() * p.nchan(), 1024);
    // The sink sized samples from the header's own fields, so this holds only if channels times
    // sample width comes to 4.
    EXPECT_EQ(p.plen() * 4, int(p.samples.size()));
    EXPECT_EQ(p.code(), 0);
  }
  EXPECT_EQ(joined(ps), cat(cat(a, b), c));
  // The two short blocks are expected to add at least one packet each to those six.
  EXPECT_GE(ps.size(), 8u);  // 3,000 frames need six packets of at most 512
}

TEST_F(Au, HeaderSplitOverBlocksIsWaitedFor) {
  const std::vector<uint8_t> h = au_header(24, 1, 11025, 1), s = ramp(300, 3);
  // The cut after 10 bytes falls inside the size word, before the encoding, rate and channels have
  // arrived.
  blocks({std::vector<uint8_t>(h.begin(), h.begin() + 10), cat(std::vector<uint8_t>(h.begin() + 10, h.end()), s)});
  const auto ps = played(s.size());
  finish();
  ASSERT_FALSE(ps.empty());
  // Had the first piece been taken for a stream without a header, the code would be 10, that of 8
  // kHz.
  EXPECT_EQ(ps[0].code(), 12);
  EXPECT_EQ(joined(ps), s);
}

TEST_F(Au, RefusedFormatsPlayNothing) {
  // Rate 0, a rate above 48 kHz, 0 or 16 channels, 8-bit linear and 32-bit
  // float encodings.
  for (const auto& head : {au_header(24, 3, 0, 2), au_header(24, 3, 96000, 2), au_header(24, 1, 8000, 0),
                           au_header(24, 1, 8000, 16), au_header(24, 2, 8000, 1), au_header(24, 6, 8000, 1)}) {
    const std::vector<uint8_t> s = ramp(400);
    // The second block has no header; it must stay silent too, and not be taken for the start of a
    // headerless mu-law stream.
    blocks({cat(head, s), s});
    // Silence gives nothing to wait for, so each stream gets a fixed time in which a wrong packet
    // could turn up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finish();
  }
  // sunk is not cleared between the formats, so this one check covers all six.
  std::lock_guard<std::mutex> g(sink_mutex);
  EXPECT_TRUE(sunk.empty());
}

TEST_F(Au, StatusNamesTheTokenAndShortPeriodsAreNotAnswered) {
  blocks({ramp(80), ramp(80)});
  played(160);
  VidPlay* vp = vidmgr_get(kivClientGetVideo(ctx)->vidmgr, 1, 0);
  ASSERT_NE(vp, nullptr);
  VpStatus st{};
  VpStatusExt ext{};
  EXPECT_EQ(vidplay_get_status(vp, 3, &st, &ext), 0);
  EXPECT_EQ(vidplay_get_status(vp, 50, &st, &ext), 1);
  EXPECT_EQ(st.token, 3);  // the last block's
  EXPECT_EQ(st.depth, 0);
  finish();
}

TEST_F(Au, FlushKeepsWhatIsBufferedAndPlaybackGoesOn) {
  blocks({ramp(800)});
  played(800);
  cmd(ENC_SUB_FLUSH);
  data(ramp(80, 3));
  // No setup follows the flush, so the stream goes on, and the count still includes the 800 bytes
  // from before it.
  const auto ps = played(880);
  finish();
  EXPECT_EQ(joined(ps), cat(ramp(800), ramp(80, 3)));
}

TEST(AuCommon, RateCodesHeaderAndPacketSizes) {
  // 30,000 Hz has no code of its own here and shares 4 with 32,000.
  const struct {
    uint32_t rate, code;
  } codes[] = {{22050, 13}, {44100, 14}, {11025, 12}, {48000, 0}, {8000, 10}, {32000, 4}, {12000, 9}, {30000, 4}};
  for (auto c : codes) EXPECT_EQ(zel::vp_audio_rate_code(c.rate), c.code) << c.rate;
  EXPECT_FALSE(zel::vp_audio_format_ok(48001, 1));
  EXPECT_FALSE(zel::vp_audio_format_ok(0, 1));
  EXPECT_FALSE(zel::vp_audio_format_ok(8000, 0));
  // 15 is the most the header's four-bit mix field can hold.
  EXPECT_TRUE(zel::vp_audio_format_ok(48000, 15));
  // All three limits come to 2048 bytes of samples: 512 x 2 x 2, 2048 x 1 and 1024 x 2.
  EXPECT_EQ(zel::vp_audio_max_frames(2, zel::VP_AUDIO_S16), 512u);
  EXPECT_EQ(zel::vp_audio_max_frames(1, zel::VP_AUDIO_ULAW), 2048u);
  EXPECT_EQ(zel::vp_audio_max_frames(1, zel::VP_AUDIO_S16), 1024u);
  // seqn 17 -> 1, code 14, 300 frames of stereo mu-law.
  uint8_t h[12];
  // The filler makes any header byte left unwritten show up in the checks below.
  std::memset(h, 0xEE, sizeof h);
  zel::vp_audio_header(h, 17, 14, 300, 2, zel::VP_AUDIO_ULAW);
  uint16_t w[4];
  std::memcpy(w, h + 4, sizeof w);
  EXPECT_EQ(zel::load_be32(h), 0u);
  EXPECT_EQ(w[0], 1 << 12 | 14 << 6);
  EXPECT_EQ(w[1], 299);
  EXPECT_EQ(w[2], 2 << 12 | 300);
  EXPECT_EQ(w[3], 1 << 12 | 1 << 6);
}

TEST(AuCommon, PacerSleepsTheLeadPlusFiveMilliseconds) {
  // 40 ms of sound sent at once: the next packet waits about 45 ms.
  VpAudioCommon c{};
  zel::VpAudioPacer pacer;
  pacer.start();
  pacer.after(&c, 1920, 48000);
  EXPECT_EQ(c.packets_sent, 1u);
  EXPECT_EQ(pacer.sent_ms, 40u);
  const auto t0 = std::chrono::steady_clock::now();
  pacer.before(nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Only a lower bound is checked, as a busy machine may sleep longer. The cast keeps the
  // subtraction signed, so an elapsed time over 40 gives a negative bound and not a huge one.
  EXPECT_GE(ms, 40 - int64_t(pacer.elapsed_ms));
}

}  // namespace
