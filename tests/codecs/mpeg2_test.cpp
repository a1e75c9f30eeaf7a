// The MPEG-2 decoder against libavcodec on streams made at test time by
// ffmpeg and mpeg2enc: frame count, order and types exact, I frames within 1
// per sample, P and B frames with a PSNR of at least 40 dB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "codecs/media_gen.h"
#include "codecs/mpeg2_feed.h"

namespace {

using zel::test::media_dir;
using zel::test::read_file;
using zel::test::run_cmd;

std::vector<uint8_t> ffmpeg_m2v(const std::string& size, int frames, const std::string& opts) {
  static int n = 0;
  const std::string out = media_dir() + "/m" + std::to_string(n++) + ".m2v";
  EXPECT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size + ":r=25 -frames:v " +
                      std::to_string(frames) + " -c:v mpeg2video " + opts + " -f mpeg2video '" + out + "'"))
      << opts;
  return read_file(out);
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int* worst) {
  double sq = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const int e = std::abs(int(a[i]) - int(b[i]));
    *worst = std::max(*worst, e);
    sq += double(e) * e;
  }
  if (sq == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(a.size()) / sq);
}

// mpeg2enc of mjpegtools, fed by ffmpeg: interlaced frame pictures with
// dual-prime prediction (P pictures only).
std::vector<uint8_t> mpeg2enc_m2v(const std::string& size, int frames, const std::string& opts) {
  static int n = 0;
  const std::string out = media_dir() + "/e" + std::to_string(n++) + ".m2v";
  const std::string y4m = out + ".y4m";
  EXPECT_TRUE(run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size + ":r=25 -frames:v " +
                      std::to_string(frames) + " -f yuv4mpegpipe '" + y4m + "'"));
  EXPECT_TRUE(run_cmd("mpeg2enc -v 0 " + opts + " -o '" + out + "' < '" + y4m + "'")) << opts;
  return read_file(out);
}

struct M2vCase {
  const char* name;
  std::string size;
  int frames;
  std::string opts;
  bool mpeg2enc = false;
};

class Mpeg2Reference : public testing::TestWithParam<M2vCase> {};

TEST_P(Mpeg2Reference, DecodesLikeLibavcodec) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const M2vCase& c = GetParam();
  if (c.mpeg2enc) {
    ZEL_REQUIRE_TOOL("mpeg2enc", "mjpegtools");
  }
  const std::vector<uint8_t> es = c.mpeg2enc ? mpeg2enc_m2v(c.size, c.frames, c.opts) : ffmpeg_m2v(c.size, c.frames, c.opts);
  ASSERT_FALSE(es.empty());
  const auto ref = zel::test::av_decode_mpeg2(es);
  zel::test::Mpeg2Feed feed;
  feed.blocks = zel::test::split_pictures(es);
  feed.run();
  ASSERT_EQ(ref.size(), feed.frames.size()) << c.name;
  double worst_psnr = 99;
  for (size_t i = 0; i < ref.size(); i++) {
    const auto& r = ref[i];
    const auto& o = feed.frames[i];
    ASSERT_EQ(r.w, o.w);
    ASSERT_EQ(r.h, o.h);
    ASSERT_EQ(r.cw, o.cw);
    ASSERT_EQ(r.ch, o.ch);
    EXPECT_EQ(r.type, o.type) << c.name << " frame " << i;
    int worst = 0;
    const double p = std::min({psnr(r.y, o.y, &worst), psnr(r.u, o.u, &worst), psnr(r.v, o.v, &worst)});
    worst_psnr = std::min(worst_psnr, p);
    if (r.type == 1) {
      EXPECT_LE(worst, 1) << c.name << " I frame " << i;
    }
    EXPECT_GE(p, 40.0) << c.name << " frame " << i << " type " << r.type;
  }
  std::printf("%s: %zu frames, lowest PSNR %.2f dB\n", c.name, ref.size(), worst_psnr);
}

const M2vCase kCases[] = {
    {"ipb_420_352x288", "352x288", 12, "-g 6 -bf 2 -q:v 4"},
    {"intra_only_16x16", "16x16", 3, "-g 1 -q:v 2"},
    {"open_gop_alt_scan_nonlinear", "176x144", 13, "-g 6 -bf 2 -flags -cgop -alternate_scan 1 -non_linear_quant 1 -qmax 28 -q:v 6"},
    {"intra_vlc_dc10_422", "176x144", 8, "-g 4 -bf 1 -pix_fmt yuv422p -intra_vlc 1 -dc 10 -q:v 3"},
    {"interlaced_field_dct", "352x288", 8, "-g 4 -bf 2 -flags +ildct+ilme -top 1 -q:v 5"},
    {"odd_size_200x120", "200x120", 7, "-g 5 -bf 1 -q:v 8"},
    {"mpeg1_video", "160x112", 7, "-g 5 -bf 1 -q:v 5 -c:v mpeg1video"},
    {"dual_prime_interlaced", "352x288", 8, "-f 3 -I 1 -b 3000 -g 4 -G 4 -R 0 --dualprime-mpeg2", true},
    {"gop_720x576_intra_matrix", "720x576", 4, "-g 3 -bf 1 -q:v 3 -intra_matrix 8,16,19,22,26,27,29,34,16,16,22,24,27,29,34,37,19,22,26,27,29,34,34,38,22,22,26,27,29,34,37,40,22,26,27,29,32,35,40,48,26,27,29,32,35,40,48,58,26,27,29,34,38,46,56,69,27,29,35,38,46,56,69,90"},
};

INSTANTIATE_TEST_SUITE_P(Streams, Mpeg2Reference, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<M2vCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

TEST(Mpeg2Prediction, Sse2RoutinesMatchTheCOnes) {
  const auto* c = zel::mpeg2::pred_table_c();
  const auto* s = zel::mpeg2::pred_table();
  uint32_t seed = 9;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, uint8_t(seed >> 16); };
  for (int k = 0; k < 8; k++)
    for (int w : {8, 16})
      for (int h : {4, 8, 16}) {
        uint8_t src[40 * 40], a[40 * 40], b[40 * 40];
        for (auto& v : src) v = rnd();
        for (size_t i = 0; i < sizeof a; i++) a[i] = b[i] = rnd();
        c[k](a + 41, 40, src + 3, 40, w, h);
        s[k](b + 41, 40, src + 3, 40, w, h);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "routine " << k << " " << w << "x" << h;
      }
  // The fused averaging equals the two-step rounding: A 0, B 1 averaged
  // with d 0 gives 1.
  uint8_t src2[2 * 17] = {0, 1}, d = 0;
  c[5](&d, 1, src2, 17, 1, 1);
  EXPECT_EQ(1, d);
}

// Streams edited or cut, decoded without the player: nothing may crash,
// and what can be decoded is.
std::vector<uint8_t> small_stream() {
  return ffmpeg_m2v("64x48", 6, "-g 6 -bf 1 -q:v 4");
}

size_t decode_count(const std::vector<std::vector<uint8_t>>& blocks, zel::test::Mpeg2Feed* out = nullptr) {
  zel::test::Mpeg2Feed feed;
  feed.blocks = blocks;
  feed.run();
  if (out) *out = std::move(feed);
  return out ? out->frames.size() : feed.frames.size();
}

// The byte behind the first start code `code`.
uint8_t* at_code(std::vector<uint8_t>& b, uint8_t code) {
  for (size_t i = 0; i + 4 < b.size(); i++)
    if (!b[i] && !b[i + 1] && b[i + 2] == 1 && b[i + 3] == code) return &b[i + 4];
  return nullptr;
}

TEST(Mpeg2Hostile, RefusedHeadersAndCutsAreHandled) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const auto es = small_stream();
  const auto blocks = zel::test::split_pictures(es);
  ASSERT_EQ(6u, blocks.size());
  EXPECT_EQ(6u, decode_count(blocks));

  // Without the group-of-pictures headers the stream still decodes.
  {
    auto b = blocks;
    for (auto& blk : b)
      if (uint8_t* p = at_code(blk, 0xB8)) p[-1] = 0xB2;  // becomes user data
    EXPECT_EQ(6u, decode_count(b));
  }
  // A start without a sequence header shows nothing until one comes.
  {
    std::vector<std::vector<uint8_t>> b(blocks.begin() + 1, blocks.end());
    EXPECT_EQ(0u, decode_count(b));
  }
  // Width 0, height beyond the cap, a reserved chroma format: the sequence
  // is not decoded.
  for (int edit = 0; edit < 3; edit++) {
    auto b = blocks;
    uint8_t* p = at_code(b[0], 0xB3);
    ASSERT_NE(nullptr, p);
    if (edit == 0) p[0] = 0, p[1] &= 0x0F;
    if (edit == 1) p[1] |= 0x0F, p[2] = 0xFF;  // 4095 rows: fine; the extension adds more below
    if (edit == 2) {
      uint8_t* e = at_code(b[0], 0xB5);
      ASSERT_NE(nullptr, e);
      e[1] &= ~0x06;  // chroma_format 0
    }
    if (edit == 1) {
      uint8_t* e = at_code(b[0], 0xB5);
      e[1] |= 0x01;  // vertical_size_extension: 4095 + 4096 rows
      e[2] |= 0x80;
    }
    EXPECT_EQ(0u, decode_count(b)) << "edit " << edit;
  }
  // A reserved picture type and an f_code of 0 refuse that picture (and the
  // pictures that depend on it) instead of decoding it into another frame.
  {
    auto b = blocks;
    uint8_t* p = at_code(b[0], 0x00);
    p[1] = uint8_t((p[1] & ~0x38) | 0x38);  // picture_coding_type 7
    EXPECT_EQ(0u, decode_count(b));
    b = blocks;
    // Block 1 holds the P picture (display order I B P: P is decoded second).
    uint8_t* ext = nullptr;
    for (size_t i = 0; i + 5 < b[1].size(); i++)
      if (!b[1][i] && !b[1][i + 1] && b[1][i + 2] == 1 && b[1][i + 3] == 0xB5 && (b[1][i + 4] >> 4) == 8) {
        ext = &b[1][i + 4];
        break;
      }
    ASSERT_NE(nullptr, ext);
    ext[0] &= 0xF0;  // f_code[0][0] = 0
    zel::test::Mpeg2Feed got;
    decode_count(b, &got);
    // Only the I picture before it is shown: the pictures that depend on
    // the refused one wait for the next I picture.
    ASSERT_EQ(1u, got.frames.size());
    EXPECT_EQ(1, got.frames[0].type);
  }
  // Concealment vectors in an I picture use the forward f_codes: with one
  // of 0 the picture is refused (it once made a negative shift).
  {
    auto b = blocks;
    uint8_t* ext = nullptr;
    for (size_t i = 0; i + 8 < b[0].size(); i++)
      if (!b[0][i] && !b[0][i + 1] && b[0][i + 2] == 1 && b[0][i + 3] == 0xB5 && (b[0][i + 4] >> 4) == 8) {
        ext = &b[0][i + 4];
        break;
      }
    ASSERT_NE(nullptr, ext);
    ext[0] &= 0xF0;  // f_code[0][0] = 0
    ext[3] |= 0x20;  // concealment_motion_vectors
    EXPECT_LT(decode_count(b), 6u);
  }
  // Truncated blocks and garbage: no crash, the sound pictures before decode.
  {
    auto b = blocks;
    b[2].resize(b[2].size() / 2);
    b[4].assign(300, 0x5A);
    decode_count(b);
  }
}

TEST(Mpeg2Hostile, ASizeChangeStartsNewFrames) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  auto a = zel::test::split_pictures(ffmpeg_m2v("64x48", 3, "-g 3 -bf 0 -q:v 4"));
  const auto b = zel::test::split_pictures(ffmpeg_m2v("96x64", 3, "-g 3 -bf 0 -q:v 4"));
  // No sequence end between them: the second sequence header changes the
  // size inside the first sequence.
  a.insert(a.end(), b.begin(), b.end());
  for (auto& blk : a) {
    for (size_t i = 0; i + 4 <= blk.size(); i++)
      if (!blk[i] && !blk[i + 1] && blk[i + 2] == 1 && blk[i + 3] == 0xB7) blk[i + 3] = 0xB2;
  }
  zel::test::Mpeg2Feed got;
  EXPECT_EQ(6u, decode_count(a, &got));
  for (size_t i = 0; i < got.frames.size(); i++) EXPECT_EQ(i < 3 ? 64 : 96, got.frames[i].w) << i;
}

TEST(Mpeg2Requests, WaitForIAndSkipBAreActedOn) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const auto blocks = zel::test::split_pictures(ffmpeg_m2v("64x48", 9, "-g 9 -bf 2 -q:v 4"));
  struct Hooked : zel::test::Mpeg2Feed {
    Mpeg2Decoder* dec = nullptr;
    int when = -1;
    bool skip_b = false;
    static const uint8_t* in(void* o, int* len) {
      auto* h = static_cast<Hooked*>(o);
      if (int(h->next) == h->when) {
        if (h->skip_b) h->dec->skip_b = 1;
        else h->dec->wait_i = 1;
      }
      return input(o, len);
    }
  };
  for (bool skip_b : {false, true}) {
    Hooked h;
    h.blocks = blocks;
    h.when = 2;
    h.skip_b = skip_b;
    Mpeg2Decoder d{};
    h.dec = &d;
    d.opaque = &h;
    d.input = Hooked::in;
    d.output = zel::test::Mpeg2Feed::output;
    int frames = 0;
    while (h.next < h.blocks.size()) mpvd_decode_bitstream(&d, &frames);
    mpvd_pool_destroy(d.frame_pool);
    mpvd_pool_destroy(d.copy_pool);
    if (skip_b) {
      // After the request no B picture is shown; the references are.
      EXPECT_LT(h.frames.size(), 9u);
      EXPECT_GT(d.skip_b_count, 0u);
      for (size_t i = 3; i < h.frames.size(); i++) EXPECT_NE(3, h.frames[i].type) << i;
    } else {
      // One GOP: nothing after the request until the stream ends (no I).
      EXPECT_LE(h.frames.size(), 3u);
    }
  }
}

}  // namespace

namespace {

// Interlaced frame pictures with field prediction and B pictures: ffmpeg
// skips B macroblocks whose frame vectors equal the previous macroblock's,
// also right behind a field-predicted one (this 352x288 stream has such
// macroblocks in its B pictures). A skipped macroblock is predicted as a
// frame macroblock; kept as a field one it shifted its bottom field lines
// (88 levels off here). Every picture is compared with libavcodec's decode
// sample by sample. The two decoders' inverse transforms are not the same
// arithmetic (libavcodec's is an integer one; both meet IEEE 1180), so an
// I picture already differs by one level in about 1% of its samples and
// such differences travel on through the predicted pictures: a few levels
// in a few percent of the samples are allowed, nothing more.
TEST(Mpeg2Interlaced, SkippedBMacroblockAfterFieldPredictionIsFramePredicted) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  const auto es = ffmpeg_m2v("352x288", 12, "-g 12 -bf 2 -flags +ildct+ilme -top 1 -q:v 4");
  ASSERT_FALSE(es.empty());
  const auto ref = zel::test::av_decode_mpeg2(es);
  zel::test::Mpeg2Feed feed;
  feed.blocks = zel::test::split_pictures(es);
  feed.run();
  ASSERT_EQ(12u, ref.size());
  ASSERT_EQ(ref.size(), feed.frames.size());
  for (size_t i = 0; i < ref.size(); i++) {
    EXPECT_EQ(ref[i].type, feed.frames[i].type) << "picture " << i;
    int worst = 0;
    size_t off = 0, total = 0;
    for (auto plane : {&zel::test::RefFrame::y, &zel::test::RefFrame::u, &zel::test::RefFrame::v}) {
      const auto& a = ref[i].*plane;
      const auto& b = feed.frames[i].*plane;
      ASSERT_EQ(a.size(), b.size());
      total += a.size();
      for (size_t k = 0; k < a.size(); k++) {
        const int e = std::abs(int(a[k]) - int(b[k]));
        worst = std::max(worst, e);
        off += e != 0;
      }
    }
    EXPECT_LE(worst, 4) << "picture " << i << " type " << ref[i].type;
    EXPECT_LT(off * 100, total * 3) << "picture " << i << ": " << off << " of " << total << " samples differ";
  }
}

}  // namespace
