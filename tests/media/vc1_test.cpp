// The VC-1 adapter with its stream reader, hooks and kit: streams from the
// test writer (tests/peer/zelpeer/vc1writer.py) go block by block through an
// instance's ring into the run loop on a decode thread; every picture handed
// to the display path is compared with ffmpeg's decode of the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codecs/media_gen.h"
#include "media/vc1_stream.h"
#include "media/vc1d_decoder.h"
#include "media/vc1kit.h"
#include "media/vp_vc1.h"
#include "media/vpdisplay.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------------ helpers

VidPlayData* block(const Bytes& bytes, uint32_t ts = VP_TS_NOW, uint32_t token = 0) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + bytes.size() + 1, 0));
  d->ts = ts;
  d->token = token;
  d->len = uint32_t(bytes.size());
  if (!bytes.empty()) std::memcpy(d->payload, bytes.data(), bytes.size());
  return d;
}

std::string writer(const std::string& form, const std::string& name, int w, int h, const std::string& pattern) {
  const std::string out = zel::test::media_dir() + "/" + name;
  const std::string cmd = "PYTHONPATH='" + std::string(ZEL_SOURCE_DIR) + "/tests/peer' python3 -m zelpeer.vc1writer " +
                          form + " '" + out + "' " + std::to_string(w) + " " + std::to_string(h) + " " + pattern;
  EXPECT_TRUE(zel::test::run_cmd(cmd)) << cmd;
  return out;
}

// ffmpeg's pictures of a file, each w * h * 3 / 2 bytes of 4:2:0.
std::vector<Bytes> reference(const std::string& file, const std::string& demuxer, int w, int h) {
  const std::string out = file + ".yuv";
  EXPECT_TRUE(zel::test::run_cmd("ffmpeg -v error -y -f " + demuxer + " -i '" + file +
                                 "' -f rawvideo -pix_fmt yuv420p '" + out + "'"));
  const Bytes all = zel::test::read_file(out);
  const size_t n = size_t(w) * h * 3 / 2;
  std::vector<Bytes> pics;
  for (size_t at = 0; at + n <= all.size(); at += n) pics.emplace_back(all.begin() + long(at), all.begin() + long(at + n));
  return pics;
}

// The RCV file cut into the blocks a server sends: the header, then each
// frame with its size word and time stamp.
std::vector<Bytes> rcv_blocks(const Bytes& f) {
  std::vector<Bytes> out;
  size_t at = 8 + (f[4] | f[5] << 8) + 8;
  if (f[3] == 0xC5) at += 4 + 12;
  out.emplace_back(f.begin(), f.begin() + long(at));
  const size_t word = f[3] == 0xC5 ? 8 : 4;
  while (at + word <= f.size()) {
    const size_t s = (f[at] | f[at + 1] << 8 | f[at + 2] << 16) & 0xFFFFFF;
    out.emplace_back(f.begin() + long(at), f.begin() + long(at + word + s));
    at += word + s;
  }
  return out;
}

// An elementary stream cut into its units (one block each).
std::vector<Bytes> units(const Bytes& f) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < f.size(); ++i)
    if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1) starts.push_back(i);
  std::vector<Bytes> out;
  for (size_t k = 0; k < starts.size(); ++k)
    out.emplace_back(f.begin() + long(starts[k]), k + 1 < starts.size() ? f.begin() + long(starts[k + 1]) : f.end());
  return out;
}

struct Shown {
  uint32_t ts, type, flags, w, h;
  Bytes yuv;
};

std::mutex shown_mutex;
std::vector<Shown> shown;
std::vector<VpPicture*> kept;  // pictures held as the display thread would
bool keep_pictures = false;

void observe(VpPicture* p) {
  Shown s{p->ts, p->type, p->flags, p->y_width, p->y_height, {}};
  for (uint32_t r = 0; r < p->y_height; ++r) s.yuv.insert(s.yuv.end(), p->y + r * p->y_width, p->y + (r + 1) * p->y_width);
  for (uint8_t* plane : {p->u, p->v})
    for (uint32_t r = 0; r < p->uv_height; ++r)
      s.yuv.insert(s.yuv.end(), plane + r * p->uv_width, plane + (r + 1) * p->uv_width);
  std::lock_guard<std::mutex> g(shown_mutex);
  shown.push_back(std::move(s));
  if (keep_pictures) {
    vp_atomic_int_increment(&p->refcnt);
    kept.push_back(p);
  }
}

size_t shown_count() {
  std::lock_guard<std::mutex> g(shown_mutex);
  return shown.size();
}

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 3000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// An instance of the VC-1 table with its run on a thread of the test.
struct Vc1 : ::testing::Test {
  VidPlay* vp = nullptr;
  Vc1Adapter* a = nullptr;
  std::thread thread;
  std::vector<int> runs;

  void SetUp() override {
    intr_init();
    kivThreadInit();
    {
      std::lock_guard<std::mutex> g(shown_mutex);
      shown.clear();
      kept.clear();
      keep_pictures = false;
    }
    zel::vc1_set_picture_observer(observe);
    vp = zel::vidplay_alloc(VP_TYPE_VC1, &vp_vc1_funcs);
    ASSERT_NE(nullptr, vp);
    ASSERT_EQ(0, vp_vc1_funcs.init(vp));
    a = static_cast<Vc1Adapter*>(vp->decoder);
  }
  void TearDown() override {
    if (thread.joinable()) {
      zel::vidplay_msg_put_stop(vp);
      thread.join();
    }
    zel::vc1_set_picture_observer(nullptr);
    for (VpPicture* p : kept) zel::vp_picture_release(p);
    kept.clear();
    if (vp) zel::vidplay_unref(vp);
  }
  void put(const Bytes& b, uint32_t ts = VP_TS_NOW, uint32_t token = 0) {
    ASSERT_TRUE(zel::vidplay_msg_put_data(vp, block(b, ts, token)));
  }
  // Runs as the decode thread does: again and again until a nonzero result.
  void start() {
    thread = std::thread([this] {
      for (;;) {
        const int r = vp_vc1_funcs.run(vp);
        runs.push_back(r);
        if (r) break;
      }
    });
  }
  void stop() {
    zel::vidplay_msg_put_stop(vp);
    thread.join();
  }
};

void expect_pictures(const std::vector<Bytes>& ref, size_t from, size_t count, size_t ref_from = 0) {
  std::lock_guard<std::mutex> g(shown_mutex);
  ASSERT_GE(shown.size(), from + count);
  ASSERT_GE(ref.size(), ref_from + count);
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(shown[from + i].yuv == ref[ref_from + i]) << "picture " << from + i;
}

const Bytes kEndOfData = {0, 0, 0, 0, 0, 0, 0, 0};  // an RCV frame of size 0

// ---------------------------------------------------------------- decoding

TEST_F(Vc1, RcvPicturesMatchTheReferenceDecodeWithTheirTimeStamps) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const int w = 64, h = 48;
  const std::string f = writer("rcv", "a.rcv", w, h, "I:grad P I:flat:90 P P I:grad");
  const auto ref = reference(f, "vc1test", w, h);
  ASSERT_EQ(6u, ref.size());
  const auto blocks = rcv_blocks(zel::test::read_file(f));
  ASSERT_EQ(7u, blocks.size());
  put(blocks[0], 500);
  for (size_t i = 1; i < blocks.size(); ++i) put(blocks[i], uint32_t(1000 + 40 * i), uint16_t(i));
  put(kEndOfData);
  start();
  ASSERT_TRUE(wait_for([] { return shown_count() >= 6; }));
  stop();
  ASSERT_EQ(6u, shown.size());
  expect_pictures(ref, 0, 6);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(1000 + 40 * (i + 1), shown[i].ts) << i;
    EXPECT_EQ(1u, shown[i].flags);
  }
  EXPECT_EQ(VP_PIC_I, shown[0].type);
  EXPECT_EQ(VP_PIC_P, shown[1].type);
  // The picture the kit gives out at the end: held, at once.
  EXPECT_EQ(VP_TS_NOW, shown[5].ts);
  EXPECT_EQ(3u, shown[5].flags);
  // The end of the data ends the sequence (0); the next run finds no
  // header, only the stop (1).
  EXPECT_EQ((std::vector<int>{0, 1}), runs);
  EXPECT_EQ(uint32_t(6), a->token.load());
  EXPECT_EQ(nullptr, a->held_block);
  EXPECT_EQ(nullptr, a->workspace);
  EXPECT_EQ(1, vp->inflight_max.load());
}

TEST_F(Vc1, AdvancedProfileUnitsMatchTheReferenceAndSkippedPicturesAreDrops) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const int w = 96, h = 64;
  // The writer puts an entry point before the second I picture too.
  const std::string f = writer("adv", "a.vc1", w, h, "I:grad P I:flat:60 I:grad P");
  const auto ref = reference(f, "vc1", w, h);
  ASSERT_EQ(5u, ref.size());
  for (const Bytes& u : units(zel::test::read_file(f))) put(u);
  start();
  ASSERT_TRUE(wait_for([] { return shown_count() >= 3; }));
  stop();
  // Skipped pictures (ffmpeg repeats the previous one) are counted, not shown.
  ASSERT_EQ(3u, shown.size());
  expect_pictures(ref, 0, 1, 0);
  expect_pictures(ref, 1, 1, 2);
  expect_pictures(ref, 2, 1, 3);
  EXPECT_EQ(2, vp->decode_drops.load());
  EXPECT_EQ((std::vector<int>{0, 1}), runs);  // the end-of-sequence unit ends the sequence
}

TEST_F(Vc1, FlushRestartsFromTheHeaderCopyWithoutTheServerResendingIt) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const int w = 64, h = 48;
  const std::string f = writer("rcv", "b.rcv", w, h, "I:grad P I:flat:120 P");
  const auto ref = reference(f, "vc1test", w, h);
  const auto blocks = rcv_blocks(zel::test::read_file(f));
  for (const Bytes& b : blocks) put(b, 100, 7);
  start();
  ASSERT_TRUE(wait_for([] { return shown_count() >= 3; }));
  // A flush: the picture the kit still holds is not shown; the next frames
  // decode after the header copy.
  zel::vidplay_msg_put_flush(vp);
  vp->done_token.store(77);
  put(blocks[3]);
  put(blocks[4]);
  put(kEndOfData);
  ASSERT_TRUE(wait_for([] { return shown_count() >= 5; }));
  stop();
  ASSERT_EQ(5u, shown.size());
  expect_pictures(ref, 0, 3);
  expect_pictures(ref, 3, 2, 2);
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(0, runs[0]);  // the flush: a new run
  EXPECT_NE(nullptr, a->header_copy);
}

TEST_F(Vc1, LargerSequenceHeaderResizesThePool) {
  ZEL_REQUIRE_TOOL("python3", "python3");
  const std::string small = writer("adv", "s.vc1", 64, 48, "I:grad");
  const std::string large = writer("adv", "l.vc1", 352, 288, "I:grad I:flat:80");
  auto first = units(zel::test::read_file(small));
  first.pop_back();  // no end of sequence between them
  for (const Bytes& u : first) put(u);
  for (const Bytes& u : units(zel::test::read_file(large))) put(u);
  {
    std::lock_guard<std::mutex> g(shown_mutex);
    keep_pictures = true;  // the first pictures stay on display
  }
  start();
  ASSERT_TRUE(wait_for([] { return shown_count() >= 3; }));
  stop();
  std::lock_guard<std::mutex> g(shown_mutex);
  ASSERT_EQ(3u, shown.size());
  EXPECT_EQ(64u, shown[0].w);
  EXPECT_EQ(352u, shown[1].w);
  EXPECT_EQ(288u, shown[2].h);
}

TEST_F(Vc1, PicturesStillOnDisplayAtTearDownAreFreedWhenTheyComeBack) {
  const std::string f = writer("rcv", "c.rcv", 64, 48, "I:grad P P");
  {
    std::lock_guard<std::mutex> g(shown_mutex);
    keep_pictures = true;
  }
  for (const Bytes& b : rcv_blocks(zel::test::read_file(f))) put(b);
  put(kEndOfData);
  start();
  ASSERT_TRUE(wait_for([] { return shown_count() >= 3; }));
  stop();
  // The run is over and its pool gone; the held pictures come back now (the
  // sanitizers check that each buffer is freed once, and then).
  std::lock_guard<std::mutex> g(shown_mutex);
  for (VpPicture* p : kept) zel::vp_picture_release(p);
  kept.clear();
}

TEST_F(Vc1, BrokenStreamsEndTheRunCleanly) {
  auto rcv_header = [&](uint8_t type, uint32_t w, uint32_t h, bool truncate) {
    Bytes b = {1, 0, 0, type, 4, 0, 0, 0, 0x0F, 0xF1, 0x80, 0x01};
    for (uint32_t v : {h, w})
      for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    if (truncate) b.resize(b.size() - 3);
    return b;
  };
  struct Case {
    const char* name;
    Bytes first;
  } cases[] = {
      {"wrong RCV type", rcv_header(0x86, 64, 48, false)},
      {"picture size missing", rcv_header(0x85, 64, 48, true)},
      {"zero width", rcv_header(0x85, 0, 48, false)},
      {"huge picture", rcv_header(0x85, 60000, 60000, false)},
      {"one zero byte before the start code", {0x00, 0x01, 0x0F, 0xC8}},
      {"advanced header with a reserved level", {0, 0, 1, 0x0F, 0xFC, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VidPlay* v = zel::vidplay_alloc(VP_TYPE_VC1, &vp_vc1_funcs);
    ASSERT_EQ(0, vp_vc1_funcs.init(v));
    ASSERT_TRUE(zel::vidplay_msg_put_data(v, block(c.first)));
    zel::vidplay_msg_put_stop(v);
    int r = 0;
    for (int i = 0; i < 4 && r == 0; ++i) r = vp_vc1_funcs.run(v);
    EXPECT_EQ(1, r);
    EXPECT_EQ(nullptr, static_cast<Vc1Adapter*>(v->decoder)->held_block);
    zel::vidplay_unref(v);
  }
}

// ---------------------------------------------------------------- reader

struct Reader : Vc1 {
  util_data ud{};
  vc1DEC_Bitstream br{};
  void SetUp() override {
    Vc1::SetUp();
    ud.vidplay = vp;
    ud.sDecoderSetup.eLevel = vc1_LevelUnknown;
    br.owner = &ud;
  }
  void TearDown() override {
    DECFILE_FinaliseBitstreamFileReader(&br);
    Vc1::TearDown();
  }
};

TEST_F(Reader, RcvFormsFramesAndEndOfData) {
  // 0x85: a 32-bit size word; 0xC5: a time stamp after it, top 4 bits flags.
  for (uint8_t type : {uint8_t(0x85), uint8_t(0xC5)}) {
    SCOPED_TRACE(int(type));
    ud = util_data{};
    ud.vidplay = vp;
    Bytes hdr = {2, 0, 0, type, 4, 0, 0, 0, 0x0F, 0xF1, 0x80, 0x01, 48, 0, 0, 0, 64, 0, 0, 0};
    if (type == 0xC5) hdr.insert(hdr.end(), {2, 0, 0, 0, 0xAA, 0xBB});
    hdr.insert(hdr.end(), {9, 9, 9});  // bytes after the header are not used
    put(hdr);
    Bytes frame = {3, 0, 0, uint8_t(type == 0xC5 ? 0x80 : 0)};
    if (type == 0xC5) frame.insert(frame.end(), {1, 2, 3, 4});
    frame.insert(frame.end(), {0xA1, 0xA2, 0xA3, 0xA4});
    put(frame);
    put({5, 0});  // fewer than 4 bytes: nothing
    put({0, 0, 0, 0, 0, 0, 0, 0});  // size 0: nothing
    ASSERT_EQ(0, DECFILE_InitialiseBitstreamFileReader(&br));
    EXPECT_EQ(0, ud.elementary);
    EXPECT_EQ(type == 0xC5, ud.rcv_ext != 0);
    EXPECT_EQ(64, ud.sDecoderSetup.width);
    EXPECT_EQ(48, ud.sDecoderSetup.height);
    EXPECT_EQ(32u, vc1DECBIT_BitCountGet(&br));
    int kind = -1;
    ASSERT_EQ(0, DECFILE_ReadBitstreamFile(&br, 0, 0, &kind));
    ASSERT_EQ(24u, vc1DECBIT_BitCountGet(&br));  // 3 bytes of the 4
    EXPECT_EQ(0xA1, br.data[0]);
    EXPECT_EQ(0, DECFILE_ReadBitstreamFile(&br, 0, 0, &kind));
    EXPECT_EQ(0u, vc1DECBIT_BitCountGet(&br));
    EXPECT_EQ(0, DECFILE_ReadBitstreamFile(&br, 0, 0, &kind));
    EXPECT_EQ(0u, vc1DECBIT_BitCountGet(&br));
    EXPECT_EQ(nullptr, a->held_block);
  }
}

TEST_F(Reader, ElementaryUnitsStartCodesAndStuffing) {
  put({0, 0, 1, 0x0F, 0xC0});
  put({0, 0, 0, 1, 0x0D, 0x12, 0x00, 0x00, 0x03, 0x01, 0x80, 0, 0, 1, 0x0D, 0x55});
  put({0, 1, 0x0D, 0x80});  // one zero: no start code
  // (three zeros before the 01 in the second block are accepted)
  ASSERT_EQ(0, DECFILE_InitialiseBitstreamFileReader(&br));
  EXPECT_EQ(1, ud.elementary);
  EXPECT_EQ(1u, vc1DECBIT_BitCountGet(&br));  // 0xC0: one bit before the stuffing
  int kind = 0;
  ASSERT_EQ(0, DECFILE_ReadBitstreamFile(&br, 0, 0, &kind));
  EXPECT_EQ(0x0D, kind);
  // 12 00 00 03 01 80: the 03 goes, the stuffing 1 of 0x80 is trimmed
  ASSERT_EQ(5u, br.bytes);
  EXPECT_EQ(32u, vc1DECBIT_BitCountGet(&br));
  EXPECT_EQ(0x01, br.data[3]);
  EXPECT_EQ(21, DECFILE_ReadBitstreamFile(&br, 0, 0, &kind));
  EXPECT_EQ(nullptr, a->held_block);
}

TEST_F(Reader, BufferSizeFromProfileAndLevelAndTheCapForUnknownLevels) {
  struct Case {
    int32_t profile, level;
    uint32_t size;
  } cases[] = {
      {vc1_ProfileSimple, 0, 40960},    {vc1_ProfileSimple, 1, 157696},   {vc1_ProfileMain, 0, 626688},
      {vc1_ProfileAdvanced, 0, 512000}, {vc1_ProfileAdvanced, 2, 1048704}, {vc1_ProfileMain, vc1_LevelUnknown, 1048704},
      {vc1_ProfileAdvanced, 7, 1048704},
  };
  for (const Case& c : cases) {
    util_data u{};
    u.buffer = u.initial;
    u.buffer_size = VC1_READER_INITIAL;
    u.sDecoderSetup.profile = c.profile;
    u.sDecoderSetup.eLevel = c.level;
    vc1DEC_Bitstream b{};
    b.owner = &u;
    std::memcpy(u.initial, "\x0F\xF1\x80\x01", 4);
    vc1DECBIT_InitialiseBitstream(&b, u.initial, 4, 0);
    ASSERT_EQ(0, DECFILE_AdjustBitstreamBuffering(&b));
    EXPECT_EQ(c.size, u.buffer_size) << c.profile << "/" << c.level;
    EXPECT_EQ(0x0F, b.data[0]);  // the loaded header moved along
    if (c.level == vc1_LevelUnknown) {
      EXPECT_NE(nullptr, std::strstr(vc1_kit_last_trace(), "eLevel != vc1_LevelUnknown"));
    }
    DECFILE_FinaliseBitstreamFileReader(&b);
  }
}

TEST_F(Reader, LevelOfSimpleAndMainProfileFromThePictureSize) {
  struct Case {
    uint8_t profile_bits;
    uint16_t w, h;
    int32_t level;
  } cases[] = {
      {0x0F, 176, 144, 0}, {0x0F, 352, 288, 1}, {0x0F, 640, 480, vc1_LevelUnknown},
      {0x4F, 352, 288, 0}, {0x4F, 720, 576, 1}, {0x4F, 1920, 1080, 2},
  };
  for (const Case& c : cases) {
    uint8_t seq[4] = {c.profile_bits, 0xF1, 0x80, 0x01};
    vc1DEC_Bitstream b{};
    vc1DECBIT_InitialiseBitstream(&b, seq, 4, 0);
    vc1DEC_DecoderSetup s{};
    s.width = c.w;
    s.height = c.h;
    s.eLevel = vc1_LevelUnknown;
    uint32_t size = 0;
    ASSERT_EQ(0, vc1DEC_DecoderRequirements(&size, &s, &b));
    EXPECT_EQ(c.level, s.eLevel) << c.w << "x" << c.h;
    EXPECT_GE(size, sizeof(vc1DEC_Workspace));
  }
}

// ------------------------------------------------------------ pool, status

TEST(Vc1Pool, SizeKeepsLumaNear800K) {
  EXPECT_EQ(4, vc1_pool_size(352, 288));
  EXPECT_EQ(3, vc1_pool_size(560, 420));
  EXPECT_EQ(2, vc1_pool_size(640, 480));
  EXPECT_EQ(2, vc1_pool_size(1280, 720));
  VpCaps caps{};
  EXPECT_EQ(27648000, vp_vc1_get_capabilities(nullptr, &caps, 1920, 1080));
  EXPECT_EQ(1u, caps.caps_kind);
}

TEST_F(Vc1, StatusNalsAndWhenToSend) {
  a->blocks_handed = 12;
  a->pictures_shown = 5;
  VpStatus st{};
  EXPECT_EQ(1, vp_vc1_status(vp, 100, &st, nullptr));  // a period above 3 ms
  EXPECT_EQ(3, st.nals);  // 12 blocks over 5 pictures, rounded up
  a->blocks_handed = 14;
  a->pictures_shown = 7;  // too few since the reset: the last value again
  EXPECT_EQ(0, vp_vc1_status(vp, 0, &st, nullptr));
  EXPECT_EQ(3, st.nals);
  EXPECT_EQ(0, st.depth);
}

// ------------------------------------------------------------------ hooks

TEST(Vc1Hooks, FieldPairsGoOutFieldByFieldAndABrokenLinkDoublesTheGoodField) {
  const uint32_t w = 4, h = 4;
  std::vector<uint8_t> cur(w * h * 3 / 2), other(w * h * 3 / 2), out(w * h * 3 / 2, 0xEE);
  for (size_t i = 0; i < cur.size(); ++i) {
    cur[i] = uint8_t(i);
    other[i] = uint8_t(200 + i % 50);
  }
  auto decoded = [&](std::vector<uint8_t>& b) {
    vc1DEC_DecodedPicture d{};
    d.planes[0] = b.data();
    d.planes[1] = b.data() + w * h;
    d.planes[2] = b.data() + w * h + w * h / 4;
    d.strides[0] = int(w);
    d.strides[1] = d.strides[2] = int(w / 2);
    d.width = w;
    d.height = h;
    d.fcm = 2;
    return d;
  };
  vc1DEC_Picture pic{out.data(), w, out.data() + w * h, w / 2, out.data() + w * h + w * h / 4, w / 2, 0, w, h, 0, 0};
  vc1DEC_Workspace ws{};
  ws.output = &pic;
  ws.current_frame = decoded(cur);
  ws.other_frame = decoded(other);
  // The current frame: both fields from it, so the whole picture.
  vc1d_decoder_display_picture(&ws, &ws.current_frame);
  EXPECT_TRUE(std::equal(cur.begin(), cur.begin() + w * h, out.begin()));
  // A P/I pair whose reference is unusable: its field 0 fills both.
  vc1DEC_DecodedPicture pi = decoded(cur);
  pi.field_pair_type = 1;
  vc1DEC_DecodedPicture ref{};
  ws.reference = &ref;
  vc1d_decoder_display_picture(&ws, &pi);
  EXPECT_STREQ("Broken link P/I\n", vc1_kit_last_trace());
  for (uint32_t y = 0; y < h; ++y)
    EXPECT_TRUE(std::equal(out.begin() + y * w, out.begin() + (y + 1) * w, cur.begin() + (y & ~1u) * w)) << y;
  // Otherwise the other field comes from the other stored frame.
  ref.usable[0] = 1;
  vc1d_decoder_display_picture(&ws, &pi);
  EXPECT_TRUE(std::equal(out.begin() + w, out.begin() + 2 * w, other.begin() + w));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + w, cur.begin()));
  // A progressive picture is left as the kit's own picture, in one piece.
  vc1DEC_DecodedPicture prog = decoded(cur);
  prog.fcm = 0;
  vc1d_decoder_display_picture(&ws, &prog);
  EXPECT_EQ(cur.data(), ws.own.y);
}

TEST(Vc1Hooks, StateRecordAndTheHooksWithoutEffect) {
  vc1DEC_Workspace ws{};
  ASSERT_EQ(0, vp_vc1d_decoder_alloc_decoder_state(&ws));
  EXPECT_EQ(0, ws.decoder_state->external_decode);
  vc1d_decoder_init(&ws, nullptr, nullptr, nullptr);
  EXPECT_EQ(1, ws.decoder_state->initialised);
  vc1DEC_Picture p{};
  vc1d_decoder_set_pic(&ws, &p);
  EXPECT_EQ(&p, ws.output);
  vc1d_decoder_set_pic_efrm_trans_type(&ws.picture_params, 3);
  EXPECT_EQ(3, ws.picture_params.efrm_trans_type);
  int len = 5;
  EXPECT_EQ(nullptr, kiv_vc1d_decoder_get_data(&len, nullptr));
  EXPECT_EQ(0, len);
  EXPECT_EQ(0, vc1d_decoder_getPictureType(&ws));
  EXPECT_EQ(0, vc1d_decoder_UnpackPictureLayer(&ws));
  EXPECT_EQ(0, vc1d_decoder_UnpackFieldPictureLayer(&ws));
  // A slice with no frame before it is refused by the kit.
  EXPECT_NE(0, vc1d_decoder_decode_slice(&ws, nullptr));
  vp_vc1d_decoder_free_decoder_state(&ws);
  EXPECT_EQ(nullptr, ws.decoder_state);
}

// An entry point may name a coded size up to the sequence's largest; one
// above it (the decoder would make pictures of up to 8192 x 8192 samples for
// a stream announced as 32 x 32) is refused. The HRD fullness bytes before
// the size are skipped by the sequence's bucket count.
TEST(Vc1Kit, EntryPointLargerThanItsSequenceIsRefused) {
  struct BitWriter {
    std::vector<uint8_t> out;
    int used = 0;
    void put(uint32_t v, int n) {
      for (int i = n - 1; i >= 0; --i) {
        if (used % 8 == 0) out.push_back(0);
        if ((v >> i) & 1) out.back() |= uint8_t(0x80 >> (used % 8));
        ++used;
      }
    }
  };
  struct Case {
    int buckets;
    int w, h;  // coded size of the entry point, 0: none
    int result;
  };
  for (const Case& k : {Case{0, 0, 0, 0}, Case{0, 32, 32, 0}, Case{0, 16, 32, 0}, Case{0, 7768, 7938, vc1_ResultBadHeader},
                        Case{0, 34, 32, vc1_ResultBadHeader}, Case{2, 32, 32, 0}, Case{2, 64, 32, vc1_ResultBadHeader},
                        Case{31, 32, 32, 0}}) {
    SCOPED_TRACE(testing::Message() << k.buckets << " buckets, " << k.w << " x " << k.h);
    BitWriter seq;
    seq.put(3, 2);            // advanced profile
    seq.put(1, 3);            // level
    seq.put(1, 2);            // colour difference format
    seq.put(0, 3 + 5 + 1);    // post-processing rates and flag
    seq.put(15, 12);          // largest coded width 32
    seq.put(15, 12);          // largest coded height 32
    seq.put(0b000010, 6);     // pulldown ... progressive segmented frame
    seq.put(0, 1);            // no display extension
    seq.put(k.buckets ? 1 : 0, 1);
    if (k.buckets) {
      seq.put(uint32_t(k.buckets), 5);
      seq.put(0, 8);  // rate and buffer exponents
      for (int i = 0; i < k.buckets; ++i) seq.put(0xFFFFFFFF, 32);
    }
    seq.put(1, 1);  // stuffing
    BitWriter ep;
    ep.put(0, 13);  // broken link ... quantizer
    for (int i = 0; i < k.buckets; ++i) ep.put(0xFF, 8);  // fullness: ones that would read as a large size
    ep.put(k.w ? 1 : 0, 1);
    if (k.w) {
      ep.put(uint32_t(k.w / 2 - 1), 12);
      ep.put(uint32_t(k.h / 2 - 1), 12);
    }
    ep.put(0, 2);  // no range mapping
    ep.put(1, 1);  // stuffing

    vc1DEC_Workspace ws{};
    ASSERT_EQ(0, vp_vc1d_decoder_alloc_decoder_state(&ws));
    vc1DEC_Bitstream bits{};
    vc1DECBIT_InitialiseBitstream(&bits, seq.out.data(), uint32_t(seq.out.size()), 0);
    vc1DEC_DecoderSetup setup{};
    uint32_t size = 0;
    ASSERT_EQ(0, vc1DEC_DecoderRequirements(&size, &setup, &bits));
    ASSERT_EQ(0, vc1DEC_DecoderInitialise(&ws, &setup));
    vc1DECBIT_InitialiseBitstream(&bits, seq.out.data(), uint32_t(seq.out.size()), 0);
    EXPECT_EQ(0, vc1DEC_DecodeSequence(&ws, &bits));
    vc1DECBIT_InitialiseBitstream(&bits, ep.out.data(), uint32_t(ep.out.size()), 0);
    EXPECT_EQ(k.result, vc1DEC_DecodeEntryPoint(&ws, &bits));
    vc1DEC_DecoderRelease(&ws);
    vp_vc1d_decoder_free_decoder_state(&ws);
  }
}

}  // namespace
