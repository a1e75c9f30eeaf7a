// The H.264 adapter in a player instance: the data check, saved parameter
// sets, and the decode thread's run with pictures shown, a flush that
// replays the saved sets, a wait-for-I request, a stop, and fatal streams
// whose log line names their real cause.
#include "h264/adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "builder.h"
#include "h264/stages.h"
#include "stream_util.h"

using namespace h264test;

namespace {

VidPlayData* block(const std::vector<uint8_t>& unit, uint32_t ts, uint32_t token) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + unit.size(), 0));
  d->ts = ts;
  d->token = token;
  d->len = uint32_t(unit.size());
  std::memcpy(d->payload, unit.data(), unit.size());
  return d;
}

// A stream that shows each picture as soon as it is decoded.
std::vector<uint8_t> sps_no_reorder() {
  SpsOpts s;
  s.vui = [](Bits& b) {
    for (int i = 0; i < 8; ++i) b.u1(0);
    b.u1(1);
    b.u1(1);
    b.ue(0);
    b.ue(0);
    b.ue(16);
    b.ue(16);
    b.ue(0);  // num_reorder_frames
    b.ue(3);
  };
  return make_sps(s);
}

std::vector<uint8_t> pic(bool idr, int fn, int lsb, int idr_id = 0) {
  SliceOpts s;
  s.idr = idr;
  s.slice_type = idr ? 7 : 5;
  s.frame_num = fn;
  s.poc_lsb = lsb;
  s.idr_pic_id = idr_id;
  return make_slice(s);
}

struct Adapter : ::testing::Test {
  VidPlay* vp = nullptr;
  H264dAdapter* ad = nullptr;
  std::thread thread;
  std::atomic<int> run_result{-1};

  void SetUp() override {
    intr_init();
    kivThreadInit();
    vp = zel::vidplay_alloc(1, &vp_h264_funcs);
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vp->funcs->init(vp), 0);
    ad = static_cast<H264dAdapter*>(vp->decoder);
  }
  void TearDown() override {
    if (thread.joinable()) {
      zel::vidplay_msg_put_stop(vp);
      thread.join();
    }
    zel::vidplay_unref(vp);
  }
  void put(const std::vector<uint8_t>& unit, uint32_t ts = 0xFFFFFFFFu, uint32_t token = 0) {
    ASSERT_TRUE(zel::vidplay_msg_put_data(vp, block(unit, ts, token)));
  }
  void start() {
    thread = std::thread([this] { run_result = vp_h264_run(vp); });
  }
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  int shown() const { return vp->pics_queued.load(); }
};

TEST_F(Adapter, CheckWantsBothParameterSetsFirst) {
  const auto sps = make_sps({}), pps = make_pps({}), idr = pic(true, 0, 0);
  EXPECT_EQ(vp->funcs->check(vp, idr.data(), uint32_t(idr.size())), 1);
  EXPECT_EQ(vp->funcs->check(vp, pps.data(), uint32_t(pps.size())), 1);
  EXPECT_EQ(vp->funcs->check(vp, sps.data(), uint32_t(sps.size())), 0);
  EXPECT_EQ(vp->funcs->check(vp, idr.data(), uint32_t(idr.size())), 1);
  EXPECT_EQ(vp->funcs->check(vp, pps.data(), uint32_t(pps.size())), 0);
  EXPECT_EQ(vp->funcs->check(vp, idr.data(), uint32_t(idr.size())), 0);
  VpCaps caps{};
  EXPECT_EQ(vp->funcs->get_capabilities(nullptr, &caps, 0, 0), 27648000);
  EXPECT_EQ(caps.caps_kind, 1u);
}

TEST_F(Adapter, SavedSetsAreKeptOncePerKindAndId) {
  const uint8_t a[] = {0x67, 1, 2}, b[] = {0x67, 1, 3}, p[] = {0x68, 9};
  sps_pps_save(vp, a, 3, 7, 0);
  sps_pps_save(vp, a, 3, 7, 0);  // unchanged: kept once
  sps_pps_save(vp, p, 2, 8, 0);
  EXPECT_EQ(ad->saved_count, 2u);
  sps_pps_save(vp, b, 3, 7, 0);  // other bytes: replaces
  sps_pps_save(vp, a, 0, 7, 1);  // empty: nothing
  EXPECT_EQ(ad->saved_count, 2u);
  int sps_seen = 0;
  for (H264dSavedSet* s = ad->saved_sets; s; s = s->next)
    if (s->kind == 7) sps_seen += s->bytes == std::vector<uint8_t>(b, b + 3);
  EXPECT_EQ(sps_seen, 1);
}

TEST_F(Adapter, DecodesFlushesReplaysSetsAndStops) {
  put(sps_no_reorder());
  put(make_pps({}));
  put(pic(true, 0, 0), 10, 1);
  put(pic(false, 1, 2), 20, 2);
  start();
  ASSERT_TRUE(wait_for([&] { return shown() == 2; })) << shown();
  EXPECT_EQ(ad->token.load(), 2u);

  // After a flush the next IDR picture decodes without the sets being sent again.
  zel::vidplay_msg_put_flush(vp);
  put(pic(true, 0, 0, 1), 30, 3);
  put(pic(false, 1, 2), 40, 4);
  ASSERT_TRUE(wait_for([&] { return shown() == 4; })) << shown();
  EXPECT_EQ(ad->blocks_handed.load(), 4u);  // two replayed sets, two pictures

  // Wait-for-I asked on a P picture: that picture is dropped.
  vp->req_flags.fetch_or(VP_WAIT_I);
  put(pic(false, 2, 4), 50, 5);
  put(pic(false, 3, 6), 60, 6);  // dropped while waiting for an I picture
  put(pic(true, 0, 0, 2), 70, 7);
  ASSERT_TRUE(wait_for([&] { return shown() == 5; })) << shown();
  EXPECT_EQ(vp->req_flags.load() & VP_WAIT_I, 0);

  zel::vidplay_msg_put_stop(vp);
  thread.join();
  EXPECT_EQ(run_result.load(), 1);
  EXPECT_EQ(ad->ctx, nullptr);
}

TEST_F(Adapter, UnsupportedStreamEndsTheRun) {
  SpsOpts high;
  high.profile = 100;
  put(make_sps(high));
  start();
  ASSERT_TRUE(wait_for([&] { return run_result.load() >= 0; }));
  EXPECT_EQ(run_result.load(), 1);
  thread.join();
}

// The multimedia warnings of the library, written to a file while it lives.
struct WarningLog {
  std::string path = h264test::temp_dir() + "/adapter-warnings.log";
  WarningLog() {
    kivLoggingInit(KIV_LOG_WARNING, path.c_str());
    kivLoggingSetDomains(KIV_LOG_MULTIMEDIA);
  }
  ~WarningLog() {
    kivLoggingInit(0, nullptr);
    kivLoggingSetDomains(0);
  }
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
};

std::vector<std::vector<uint8_t>> units_of(const std::string& path) {
  std::vector<std::vector<uint8_t>> out;
  if (path.empty()) return out;
  for (auto& n : h264test::split_annexb(h264test::read_file(path))) out.push_back(n.bytes);
  return out;
}

// An IDR picture of one I_PCM macroblock (no encoder at hand writes one).
std::vector<std::vector<uint8_t>> ipcm_stream() {
  SliceOpts s;
  s.idr = true;
  s.slice_type = 7;
  s.tail = [](Bits& b) {
    b.ue(25);  // I_PCM
    b.put(0, (8 - b.nbits % 8) % 8);  // pcm_alignment_zero_bit
    for (int i = 0; i < 256 + 2 * 64; ++i) b.put(uint64_t(16 + i % 200), 8);
  };
  return {make_sps({}), make_pps({}), make_slice(s)};
}

// A Baseline stream from x264, then one picture in three data partitions:
// A (the slice header and modes), B (intra residual) and C (inter
// residual). The decoder passes over A and B and stops at C.
std::vector<std::vector<uint8_t>> partitioned_stream() {
  auto units = units_of(h264test::make_stream("adapter_base", "64x48", 2, "-profile:v baseline"));
  if (units.empty()) return units;
  Bits a, b, c;
  a.ue(0);  // first_mb_in_slice
  a.ue(5);  // P
  a.ue(0);  // pps id
  a.put(2, 4);
  a.ue(0);  // slice_id
  a.ue(0);  // mb_skip_run
  a.trailing();
  b.ue(0);  // slice_id
  b.trailing();
  c.ue(0);  // slice_id
  c.put(0xA5, 8);
  c.trailing();
  units.push_back(nal(2, 2, a));
  units.push_back(nal(2, 3, b));
  units.push_back(nal(2, 4, c));
  return units;
}

// A sequence parameter set of the given size in macroblocks.
std::vector<uint8_t> sps_of_size(int width_mbs, int height_mbs) {
  SpsOpts s;
  s.width_mbs = width_mbs;
  s.height_mbs = height_mbs;
  return make_sps(s);
}

// Streams the decoder refuses: the run ends, and its warning keeps the status
// table's text and code as they stand and names the real cause beside them.
TEST(AdapterRefusal, TheLogNamesTheRealCause) {
  intr_init();
  kivThreadInit();
  const char* const interlaced = "frame_mbs_only_flag 0 (interlaced coding signalled)";
  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> units;
    int code;
    const char* table_text;  // what the table has always said for the code
    const char* cause;
  } cases[] = {
      {"interlaced (MBAFF) from x264",
       units_of(h264test::make_stream("adapter_mbaff", "64x48", 2,
                                      "-profile:v main -x264-params interlaced=1:cabac=0")),
       204, "IPCM not supported", interlaced},
      // Frame pictures only, in a stream whose sets allow fields: refused
      // as well, and the cause says what was seen.
      {"frame pictures flagged interlaced from x264",
       units_of(h264test::make_stream("adapter_fake_interlaced", "64x48", 2,
                                      "-profile:v main -x264-params fake-interlaced=1:cabac=0")),
       204, "IPCM not supported", interlaced},
      {"an I_PCM macroblock", ipcm_stream(), 203, "Unspecified error", "I_PCM macroblocks"},
      {"data partitions", partitioned_stream(), 100, "Start code not found", "data partitioning"},
      {"too wide", {sps_of_size(2048, 1)}, 105, "Bitstream syntax errors",
       "a width of 2048 macroblocks, above the 2,047 limit"},
      {"too high", {sps_of_size(1, 2048)}, 105, "Bitstream syntax errors",
       "a height of 2048 macroblocks, above the 2,047 limit"},
      {"too many macroblocks", {sps_of_size(200, 164)}, 105, "Bitstream syntax errors",
       "a picture of 32800 macroblocks (200 x 164), above the 32,767 limit"},
      {"a new size within a sequence",
       {make_sps({}), make_pps({}), pic(true, 0, 0), sps_of_size(2, 2), make_pps({}), pic(true, 0, 0, 1)}, 105,
       "Bitstream syntax errors", "a picture size of 2 x 2 macroblocks after 1 x 1 in one sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.units.empty()) << "ffmpeg with libx264 is needed (packages ffmpeg, libx264)";
    EXPECT_STREQ(h264d_status_msg(c.code), c.table_text) << "the table stays as it was";
    WarningLog log;
    VidPlay* vp = zel::vidplay_alloc(1, &vp_h264_funcs);
    ASSERT_NE(vp, nullptr);
    ASSERT_EQ(vp->funcs->init(vp), 0);
    for (const auto& u : c.units) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, block(u, 0xFFFFFFFFu, 0)));
    zel::vidplay_msg_put_stop(vp);  // only reached when the refusal did not end the run
    EXPECT_EQ(vp_h264_run(vp), 1);
    const std::string head = std::string("H.264: ") + c.table_text + " (" + std::to_string(c.code) + ")";
    const auto lines = log.lines_with(head);
    ASSERT_EQ(lines.size(), 1u) << "no line with " << head;
    EXPECT_NE(lines[0].find(std::string("cause: ") + c.cause), std::string::npos) << lines[0];
    zel::vidplay_unref(vp);
  }
}

TEST_F(Adapter, StatusReportsUnitsPerPictureAndDepth) {
  VpStatus st{};
  ad->blocks_handed = 12;
  ad->good_pictures = 4;
  EXPECT_EQ(vp->funcs->status(vp, 10, &st, nullptr), 1);  // period above 3
  EXPECT_EQ(st.nals, 3);  // 12 units over 4 pictures, rounded up
  EXPECT_EQ(ad->report_blocks, 12u);
  EXPECT_EQ(vp->funcs->status(vp, 0, &st, nullptr), 0);
  EXPECT_EQ(st.nals, 12);  // the last difference repeated
  EXPECT_EQ(st.depth, 0);
}

}  // namespace
