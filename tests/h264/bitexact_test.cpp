// Whole streams from x264 (Baseline, many coding tools) decode to exactly the
// pictures that libavcodec decodes from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "h264/dsp.h"
#include "h264/h264d.h"
#include "h264/stages.h"
#include "h264/stream_util.h"

namespace {

struct Case {
  const char* name;
  int w, h, frames;
  const char* x264;  // extra x264 options
  const char* vf;    // extra source filter
};

// Bytes of one 4:2:0 picture of the clip.
size_t frame_bytes(const Case& c) { return size_t(c.w) * c.h + 2 * size_t((c.w + 1) / 2) * ((c.h + 1) / 2); }

// Decodes the stream with the routines of `level` and compares every picture
// with libavcodec's (want).
void decode_and_compare(const Case& c, const std::vector<h264test::Nal>& nals, const std::vector<uint8_t>& want,
                        int level) {
  const size_t fsize = frame_bytes(c);
  h264test::Feeder feed;
  feed.nals = nals;
  H264dContext* ctx = nullptr;
  ASSERT_EQ(h264d_init_decoder(nullptr, &ctx, 0, nullptr), 0);
  zel::h264::use_routines(ctx, level);
  feed.attach(ctx);
  int frame = 0;
  for (int guard = 0; guard < 10000; guard++) {
    H264dOutput out{};
    const int st = h264d_decoder_decode_picture_in_display_order(ctx, nullptr, &out);
    if (st == 1) break;
    ASSERT_EQ(st, 2) << c.name << " frame " << frame << ": " << h264d_status_msg(st);
    ASSERT_LT(frame, c.frames);
    ASSERT_EQ(out.crop_w, c.w);
    ASSERT_EQ(out.crop_h, c.h);
    const uint8_t* w = want.data() + fsize * size_t(frame);
    int bad = 0;
    for (int y = 0; y < c.h && !bad; y++)
      if (std::memcmp(out.y + size_t(out.crop_y + y) * out.size_x + out.crop_x, w + size_t(y) * c.w, size_t(c.w)))
        bad = 1 + y;
    const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
    for (int p = 0; p < 2 && !bad; p++) {
      const uint8_t* plane = p ? out.v : out.u;
      const uint8_t* wp = w + size_t(c.w) * c.h + size_t(p) * cw * ch;
      for (int y = 0; y < ch && !bad; y++)
        if (std::memcmp(plane + size_t(out.crop_y / 2 + y) * out.size_x_cr + out.crop_x / 2, wp + size_t(y) * cw,
                        size_t(cw)))
          bad = 1000 * (p + 1) + y;
    }
    ASSERT_EQ(bad, 0) << c.name << ": picture " << frame << " differs (luma row+1, or 1000*plane + chroma row)";
    frame++;
  }
  EXPECT_EQ(frame, c.frames) << c.name;
  h264d_free_decoder(ctx);
}

// Encodes a clip, decodes it with both decoders and compares every picture;
// `reorder`, when given, rearranges the NAL units before our decoder sees
// them (libavcodec decodes the stream as x264 wrote it).
void check_stream(const Case& c,
                  const std::function<std::vector<h264test::Nal>(std::vector<h264test::Nal>)>& reorder = {}) {
  const std::string dir = std::string(ZEL_BINARY_DIR) + "/h264-streams";
  std::system(("mkdir -p " + dir).c_str());
  const std::string es = dir + "/bx-" + c.name + ".264", ref = dir + "/bx-" + c.name + ".yuv";
  char src[512];
  std::snprintf(src, sizeof src,
                "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=25 -vf \"noise=alls=12:allf=t%s%s\" "
                "-frames:v %d -pix_fmt yuv420p -f yuv4mpegpipe - | x264 --quiet --profile baseline %s --demuxer y4m "
                "-o %s - 2>/dev/null",
                c.w, c.h, c.vf[0] ? "," : "", c.vf, c.frames, c.x264, es.c_str());
  ASSERT_EQ(std::system(src), 0) << "ffmpeg and x264 are needed (packages ffmpeg, x264): " << src;
  ASSERT_EQ(std::system(("ffmpeg -v error -y -threads 1 -flags unaligned -i " + es + " -f rawvideo -pix_fmt yuv420p " + ref).c_str()), 0);
  const std::vector<uint8_t> want = h264test::read_file(ref);
  const size_t fsize = frame_bytes(c);
  ASSERT_EQ(want.size(), fsize * size_t(c.frames));

  std::vector<h264test::Nal> nals = h264test::split_annexb(h264test::read_file(es));
  if (reorder) nals = reorder(std::move(nals));
  // Once with each level of pixel routines this machine runs.
  for (int level = zel::h264::kDspPortable; level <= zel::h264::dsp_machine_level(); level++) {
    SCOPED_TRACE("routine level " + std::to_string(level));
    decode_and_compare(c, nals, want, level);
    if (testing::Test::HasFatalFailure()) return;
  }
}

const Case kCases[] = {
    {"intra_only", 64, 48, 3, "--keyint 1 --qp 26", ""},
    {"p_default", 64, 48, 8, "--keyint 30 --qp 28", ""},
    {"partitions_all", 96, 64, 8, "--partitions all --qp 24 --ref 3", ""},
    {"ref16", 48, 48, 20, "--ref 16 --keyint 30 --qp 30", ""},
    {"keyint3", 48, 32, 9, "--keyint 3 --min-keyint 1 --qp 30", ""},
    {"slices", 80, 64, 5, "--slices 3 --qp 27", ""},
    {"slice_max_mbs", 80, 48, 4, "--slice-max-mbs 7 --qp 25", ""},
    {"constrained_intra", 64, 64, 6, "--constrained-intra --qp 26", ""},
    {"deblock_offsets", 64, 48, 5, "--deblock -3:2 --qp 34", ""},
    {"deblock_strong", 64, 48, 5, "--deblock 6:6 --qp 40", ""},
    {"no_deblock", 64, 48, 5, "--no-deblock --qp 30", ""},
    {"qp1", 32, 32, 3, "--qp 1", ""},
    {"qp51", 48, 32, 4, "--qp 51", ""},
    {"tiny_16x16", 16, 16, 6, "--qp 20 --ref 2", ""},
    {"odd_34x18", 34, 18, 6, "--qp 22 --partitions all", ""},
    {"size_350x238", 350, 238, 4, "--qp 28 --partitions all --ref 4", ""},
    {"fast_motion", 96, 64, 10, "--qp 26 --merange 64 --me umh --partitions all",
     "scroll=horizontal=0.09:vertical=0.05"},
    {"fade", 64, 48, 10, "--qp 26 --weightp 0", "fade=in:0:8"},
    // Cropping on all four sides (100x72 coded as 112x80): the source is padded
    // around a 92x66 picture that the stream's cropping window shows again.
    {"crop_rect", 92, 66, 4, "--qp 26 --crop-rect 6,4,2,2", "pad=100:72:6:4"},
    // B pictures (CAVLC, no weighted prediction): direct spatial and temporal, bi-prediction
    {"b_spatial", 64, 48, 12, "--profile main --no-cabac --bframes 3 --b-pyramid none --direct spatial --weightp 0 --no-weightb --qp 28 --partitions all --ref 3", ""},
    {"b_temporal", 64, 48, 12, "--profile main --no-cabac --bframes 2 --b-pyramid none --direct temporal --weightp 0 --no-weightb --qp 28 --ref 2", ""},
};

class H264BitExact : public testing::TestWithParam<Case> {};

TEST_P(H264BitExact, MatchesLibavcodec) { check_stream(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Streams, H264BitExact, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Arbitrary slice order: every picture's four slices reach the decoder last
// first, and the pictures are still the ones libavcodec decodes from the
// stream in its written order.
TEST(H264SliceOrder, SlicesOfEachPictureInReverseOrder) {
  int reversed = 0;
  auto reverse_slices = [&](std::vector<h264test::Nal> nals) {
    auto is_slice = [](const h264test::Nal& n) {
      const int t = n.bytes.empty() ? 0 : n.bytes[0] & 0x1f;
      return (t == 1 || t == 5) && n.bytes.size() > 1;
    };
    // first_mb_in_slice is 0 (the code "1") exactly when the payload starts with a one bit.
    auto first_of_picture = [](const h264test::Nal& n) { return (n.bytes[1] & 0x80) != 0; };
    for (size_t i = 0; i < nals.size();) {
      if (!is_slice(nals[i])) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < nals.size() && is_slice(nals[end]) && !first_of_picture(nals[end])) ++end;
      if (end - i == 4) ++reversed;
      std::reverse(nals.begin() + long(i), nals.begin() + long(end));
      i = end;
    }
    return nals;
  };
  const Case c{"slices4_reversed", 96, 64, 8, "--slices 4 --keyint 4 --qp 27 --ref 2 --partitions all", ""};
  check_stream(c, reverse_slices);
  EXPECT_EQ(reversed, c.frames) << "every picture must have come in four slices";
}

TEST(H264BitExactLarge, FullHd) {
  check_stream({"hd_1920x1080", 1920, 1080, 2, "--qp 30 --partitions all", ""});
  check_stream({"hd_1918x1078", 1918, 1078, 2, "--qp 30", ""});
}

}  // namespace
