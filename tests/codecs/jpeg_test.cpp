// The baseline JPEG decoder against libjpeg-turbo on pictures made at test
// time by ffmpeg and cjpeg, its Huffman stage, and hostile pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codecs/idct.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/jpeg_ref.h"
#include "codecs/media_gen.h"

namespace {

using zel::test::media_dir;
using zel::test::read_file;
using zel::test::run_cmd;

// A test picture as PPM, made once per size: colour gradients, edges and
// noise, so that blocks have AC coefficients of every size.
std::string source_ppm(int w, int h) {
  // The path carries only the size, which is enough as a cache key because the pixels depend on
  // nothing but w and h.
  const std::string path = media_dir() + "/src_" + std::to_string(w) + "x" + std::to_string(h) + ".ppm";
  // read_file returns an empty vector for a file that does not exist yet, so empty means the
  // picture still has to be made.
  if (read_file(path).empty()) {
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    // The seed comes from the size, so a picture is the same in every run: 17x9 starts from 17 *
    // 7919 + 9 = 134632.
    uint32_t seed = uint32_t(w * 7919 + h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        seed = seed * 1103515245u + 12345u;
        // The top five bits give 0 to 31, hence noise from -16 to 15.
        const int noise = int(seed >> 27) - 16;
        // Cells of 13x11 pixels do not line up with 8x8 blocks, so the step of 60 falls at
        // changing places inside them.
        const int edge = ((x / 13 + y / 11) & 1) ? 60 : 0;
        // x from 0 to w - 1 is stretched to 0 to 255; the max keeps a picture one pixel wide or
        // high from dividing by zero.
        const int rgb[3] = {x * 255 / std::max(w - 1, 1) + noise, y * 255 / std::max(h - 1, 1) - noise + edge,
                            ((x + y) * 3) % 256 + edge / 2};
        // Noise and edges can push a value out of range, in green up to 255 + 16 + 60 = 331, and
        // narrowing it unclamped would wrap bright into dark.
        for (int c : rgb) ppm.push_back(char(std::clamp(c, 0, 255)));
      }
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // an encoder is pointed at it.
    std::ofstream(path, std::ios::binary) << ppm;
  }
  return path;
}

// cjpeg with its options ("-quality 75 -sample 2x2" ...).
std::vector<uint8_t> cjpeg(int w, int h, const std::string& opts) {
  // Each call writes a file of its own, so two encodes with different options never share an
  // output.
  static int n = 0;
  const std::string out = media_dir() + "/c" + std::to_string(n++) + ".jpg";
  // source_ppm runs while the command is being put together, so the input exists before cjpeg
  // starts. A failed run is recorded here and the function goes on, returning an empty vector if
  // no file was written.
  EXPECT_TRUE(run_cmd("cjpeg " + opts + " -outfile '" + out + "' '" + source_ppm(w, h) + "'")) << opts;
  return read_file(out);
}

// ffmpeg's MJPEG encoder: pix is yuvj420p, yuvj422p, yuvj444p or gray.
std::vector<uint8_t> ffjpeg(int w, int h, const std::string& pix, int q, const std::string& huffman) {
  // This counter is separate from the one in cjpeg; the "f" prefix keeps the two series of names
  // apart.
  static int n = 0;
  const std::string out = media_dir() + "/f" + std::to_string(n++) + ".jpg";
  EXPECT_TRUE(run_cmd("ffmpeg -v error -y -i '" + source_ppm(w, h) + "' -frames:v 1 -c:v mjpeg -pix_fmt " + pix +
                      " -q:v " + std::to_string(q) + " -huffman " + huffman + " -f image2 '" + out + "'"))
      << pix;
  return read_file(out);
}

const uint8_t* plane_of(const JpegPicture* p, int k) {
  return k == 0 ? p->plane_y : k == 1 ? p->plane_u : p->plane_v;
}
int stride_of(const JpegPicture* p, int k) { return k == 0 ? p->luma_stride : p->chroma_stride; }

// Our decode of a whole picture (a fresh decoder), or null.
struct Decoded {
  JpegDecoder* dec = nullptr;
  JpegPicture* pic = nullptr;
  ~Decoded() {
    // The destructor also runs when an ASSERT leaves the test early, so neither object leaks on a
    // failure.
    jpeg_picture_free(pic);
    jpeg_decode_free(dec);
  }
};

// Every component inside the frame: DC-only blocks exact, every sample
// within 1, PSNR of at least 50 dB.
void expect_matches_reference(const std::vector<uint8_t>& jpg, const JpegPicture* pic, const std::string& what) {
  const zel::test::RefPicture ref = zel::test::ref_decode(jpg.data(), jpg.size(), true);
  // An ASSERT in this helper returns from the helper only; the calling test carries on with its
  // next statement.
  ASSERT_TRUE(ref.ok) << what;
  ASSERT_NE(nullptr, pic) << what;
  EXPECT_EQ(ref.width, pic->width) << what;
  EXPECT_EQ(ref.height, pic->height) << what;
  for (size_t k = 0; k < ref.comp.size(); k++) {
    const auto& rp = ref.comp[k];
    const uint8_t* ours = plane_of(pic, int(k));
    ASSERT_NE(nullptr, ours) << what << " component " << k;
    const int os = stride_of(pic, int(k));
    double sq = 0;
    int worst = 0, dc_bad = 0;
    for (int y = 0; y < rp.h; y++)
      for (int x = 0; x < rp.w; x++) {
        // Tiles in these tests are 4:2:0: chroma origins are halved.
        const int ox = k ? pic->x / 2 : pic->x, oy = k ? pic->y / 2 : pic->y;
        // The reference counts from (0, 0) of the frame, our planes from the canvas origin, so
        // only our index is shifted. Padding beyond rp.w and rp.h is not compared.
        const int a = ours[size_t(y + oy) * os + x + ox], b = rp.at(x, y);
        const int e = std::abs(a - b);
        worst = std::max(worst, e);
        sq += double(e) * e;
        // dc_only holds one flag per 8x8 block, bw blocks to a row: sample (17, 9) looks at entry
        // 1 * bw + 2.
        if (e && rp.dc_only[size_t(y / 8) * rp.bw + size_t(x / 8)]) dc_bad++;
      }
    const double mse = sq / (double(rp.w) * rp.h);
    // Identical planes would divide by zero, so they count as 99 dB. The 50 dB limit means a mean
    // square error of at most 255 * 255 / 100000 = 0.65: with errors of one step, about 65% of the
    // samples may differ.
    const double psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    EXPECT_LE(worst, 1) << what << " component " << k;
    EXPECT_GE(psnr, 50.0) << what << " component " << k;
    EXPECT_EQ(0, dc_bad) << what << " component " << k << ": DC-only samples differ";
  }
}

// jpeg_decode_yuv takes no source argument and works from what init was given, so src is the
// caller's object and outlives this call.
JpegPicture* decode_whole(Decoded& d, const std::vector<uint8_t>& jpg, JpegSource& src) {
  src = {jpg.data(), uint32_t(jpg.size()), 0};
  if (jpeg_decode_init(&d.dec, &src)) return nullptr;
  // With a null picture the decoder supplies one, which the caller frees; given a canvas, as in
  // the tile test, it returns that same canvas.
  d.pic = jpeg_decode_yuv(nullptr, d.dec);
  return d.pic;
}

// ---------------------------------------------------------------- references

struct RefCase {
  // The name becomes the suffix of the test's name, so it has to be unique and made of letters,
  // digits and underscores.
  const char* name;
  // A function rather than the bytes: kRefCases is built before any test runs, and encoding has to
  // wait until the tools have been checked.
  std::function<std::vector<uint8_t>()> make;
};

class JpegReference : public testing::TestWithParam<RefCase> {};

TEST_P(JpegReference, DecodesLikeLibjpegTurbo) {
  // The tool checks come before make(), so a missing encoder is reported by its package name
  // instead of as an empty picture.
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  const std::vector<uint8_t> jpg = GetParam().make();
  ASSERT_FALSE(jpg.empty());
  Decoded d;
  JpegSource src;
  JpegPicture* pic = decode_whole(d, jpg, src);
  expect_matches_reference(jpg, pic, GetParam().name);
}

// Many sizes are no multiple of the MCU: 17x9 in 4:2:0 takes two 16x16 MCUs, mostly padding. 61x45
// in 4:2:0 has 4 x 3 = 12 MCUs, so "-restart 1B" puts 11 restart markers between them; without the
// B the interval counts MCU rows. "-baseline" keeps the quality 1 tables at 8 bits; the refusal
// test uses the same quality without it.
const RefCase kRefCases[] = {
    {"ff_420_default_17x9", [] { return ffjpeg(17, 9, "yuvj420p", 2, "default"); }},
    {"ff_420_optimal_1918x1078", [] { return ffjpeg(1918, 1078, "yuvj420p", 3, "optimal"); }},
    {"ff_422_optimal_352x288", [] { return ffjpeg(352, 288, "yuvj422p", 5, "optimal"); }},
    {"ff_444_default_1x1", [] { return ffjpeg(1, 1, "yuvj444p", 2, "default"); }},
    {"ff_444_default_33x31", [] { return ffjpeg(33, 31, "yuvj444p", 10, "default"); }},
    {"ff_gray_default_50x20", [] { return ffjpeg(50, 20, "gray", 4, "default"); }},
    {"cj_q1_420", [] { return cjpeg(96, 72, "-quality 1 -baseline -sample 2x2"); }},
    {"cj_q50_422", [] { return cjpeg(96, 72, "-quality 50 -sample 2x1"); }},
    {"cj_q75_444_optimize", [] { return cjpeg(96, 72, "-quality 75 -sample 1x1 -optimize"); }},
    {"cj_q100_420", [] { return cjpeg(96, 72, "-quality 100 -sample 2x2"); }},
    {"cj_q90_440", [] { return cjpeg(40, 40, "-quality 90 -sample 1x2"); }},
    {"cj_gray_q60_17x9", [] { return cjpeg(17, 9, "-quality 60 -grayscale"); }},
    {"cj_restart_1_mcu_420", [] { return cjpeg(61, 45, "-quality 85 -sample 2x2 -restart 1B"); }},
    {"cj_restart_4_mcus_422", [] { return cjpeg(61, 45, "-quality 85 -sample 2x1 -restart 4B"); }},
    {"cj_restart_rows_gray", [] { return cjpeg(61, 45, "-quality 85 -grayscale -restart 1"); }},
    {"cj_restart_1x1", [] { return cjpeg(1, 1, "-quality 95 -restart 1B"); }},
};

INSTANTIATE_TEST_SUITE_P(Pictures, JpegReference, testing::ValuesIn(kRefCases),
                         [](const testing::TestParamInfo<RefCase>& i) { return std::string(i.param.name); });

// --------------------------------------------------- a stream of pictures

TEST(JpegStream, EachPictureUsesItsOwnTablesAndRestartInterval) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  // The first picture has restarts and default tables; the next ones
  // optimised tables of their own and no restart interval; then default
  // tables again.
  const std::vector<std::vector<uint8_t>> pics = {
      cjpeg(64, 48, "-quality 80 -sample 2x2 -restart 2B"), cjpeg(64, 48, "-quality 30 -sample 2x2 -optimize"),
      cjpeg(64, 48, "-quality 95 -sample 2x1 -optimize"), cjpeg(64, 48, "-quality 70 -sample 2x2")};
  JpegDecoder* dec = nullptr;
  JpegSource src{pics[0].data(), uint32_t(pics[0].size()), 0};
  ASSERT_EQ(0, jpeg_decode_init(&dec, &src));
  for (size_t i = 0; i < pics.size(); i++) {
    if (i) {
      src = {pics[i].data(), uint32_t(pics[i].size()), 0};
      // One decoder is kept for the whole stream. A table or restart interval left over from the
      // picture before would show up as a mismatch with the reference.
      ASSERT_EQ(0, jpeg_decode_reset(dec, &src));
    }
    JpegPicture* pic = jpeg_decode_yuv(nullptr, dec);
    expect_matches_reference(pics[i], pic, "picture " + std::to_string(i));
    jpeg_picture_free(pic);
  }
  jpeg_decode_free(dec);
}

// ------------------------------------------------------------ tiles, canvas

struct Canvas {
  int w, h;
  std::vector<uint8_t> y, u, v;
  JpegPicture desc;
  // v takes its length from u, which works because u is declared before it. The fills 7, 9 and 11
  // differ, so a write into the wrong plane is noticed.
  Canvas(int w_, int h_) : w(w_), h(h_), y(size_t(w_) * h_, 7), u(size_t(w_ / 2) * (h_ / 2), 9), v(u.size(), 11) {
    // desc points into this object's own vectors, so a copied Canvas would still describe the
    // buffers of the first one.
    desc = {0, 0, 0, 0, w, w / 2, h, h / 2, y.data(), u.data(), v.data()};
  }
};

TEST(JpegTiles, DecodesOnlyInsideTheFrameAreaAtTheOrigin) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  const std::vector<uint8_t> jpg = cjpeg(100, 60, "-quality 85 -sample 2x2");
  Canvas c(128, 128);
  // The 100x60 frame occupies columns 16 to 115 and rows 32 to 91. Its MCUs cover 112x64 and so
  // end at column 127: the decoded padding fits the canvas but must not be written to it.
  c.desc.x = 16;
  c.desc.y = 32;
  JpegDecoder* dec = nullptr;
  JpegSource src{jpg.data(), uint32_t(jpg.size()), 0};
  ASSERT_EQ(0, jpeg_decode_init(&dec, &src));
  ASSERT_EQ(&c.desc, jpeg_decode_yuv(&c.desc, dec));
  expect_matches_reference(jpg, &c.desc, "tile");
  for (int yy = 0; yy < 128; yy++)
    for (int xx = 0; xx < 128; xx++) {
      if (xx < 16 || xx >= 116 || yy < 32 || yy >= 92) {
        ASSERT_EQ(7, c.y[size_t(yy) * 128 + xx]) << xx << "," << yy;
      }
    }
  for (int yy = 0; yy < 64; yy++)
    for (int xx = 0; xx < 64; xx++) {
      // The chroma area is half of everything: 50 columns from 8 and 30 rows from 16, hence the
      // ends 58 and 46.
      if (xx < 8 || xx >= 58 || yy < 16 || yy >= 46) {
        ASSERT_EQ(9, c.u[size_t(yy) * 64 + xx]) << xx << "," << yy;
        ASSERT_EQ(11, c.v[size_t(yy) * 64 + xx]) << xx << "," << yy;
      }
    }

  // A tile that reaches past the canvas is refused and leaves it untouched.
  const std::vector<uint8_t> before = c.y;
  // 29 + 100 = 129 is a single column more than the canvas has.
  c.desc.x = 29;
  src = {jpg.data(), uint32_t(jpg.size()), 0};
  ASSERT_EQ(0, jpeg_decode_reset(dec, &src));
  // The first tile left samples in the plane; filling it again makes any write by the refused
  // decode visible.
  std::fill(c.y.begin(), c.y.end(), 7);
  EXPECT_EQ(nullptr, jpeg_decode_yuv(&c.desc, dec));
  for (uint8_t s : c.y) ASSERT_EQ(7, s);
  // So is one whose chroma would not fit (4:4:4 into the 4:2:0 canvas).
  const std::vector<uint8_t> full = cjpeg(100, 60, "-quality 85 -sample 1x1");
  // Back at the origin the luma fits, so the chroma, 100 columns wide against the canvas's 64, is
  // the only reason left to refuse.
  c.desc.x = 0;
  c.desc.y = 0;
  src = {full.data(), uint32_t(full.size()), 0};
  ASSERT_EQ(0, jpeg_decode_reset(dec, &src));
  std::fill(c.u.begin(), c.u.end(), 9);
  EXPECT_EQ(nullptr, jpeg_decode_yuv(&c.desc, dec));
  for (uint8_t s : c.u) ASSERT_EQ(9, s);
  // The canvas is not passed to jpeg_picture_free, because its planes belong to the vectors.
  jpeg_decode_free(dec);
}

// ------------------------------------------------------------ Huffman stage

TEST(JpegHuffman, TablesBuildRoundTripAndRefuseOverfullCodeSpaces) {
  struct Case {
    std::vector<int> counts;  // lengths 1..
    bool ok;
  };
  // A code of n bits takes 1/2^n of the code space. The first case fills 511/512 of it, leaving
  // one 9-bit code free. The 200 + 56 case takes less than half of the space, so it is the number
  // of values that gets it refused.
  const Case cases[] = {
      {{0, 1, 5, 1, 1, 1, 1, 1, 1}, true},             // DC luminance
      {{2}, true},                                     // both 1-bit codes
      {{2, 1}, false},                                 // full at length 1, a longer code follows
      {{1, 3}, false},                                 // over-full at length 2
      {{0, 0, 0, 0, 0, 0, 0, 0, 255}, true},           // 255 codes of 9 bits
      {{0, 0, 0, 0, 0, 0, 0, 0, 200, 56}, false},      // 256 values
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, true},
  };
  for (const Case& c : cases) {
    uint8_t counts[17] = {0}, values[256];
    int total = 0;
    for (size_t i = 0; i < c.counts.size(); i++) counts[i + 1] = uint8_t(c.counts[i]), total += c.counts[i];
    // 7 is odd, so the 256 values are all different and a swapped or shifted entry cannot go
    // unnoticed.
    for (int i = 0; i < 256; i++) values[i] = uint8_t(i * 7 + 3);
    JpegHuffmanTable* t = nullptr;
    EXPECT_EQ(c.ok ? 0 : 1, jpeg_DecoderHuffmanCreateTable(&t, counts, values)) << total;
    if (!c.ok) {
      EXPECT_EQ(nullptr, t);
      continue;
    }
    uint8_t c2[17], v2[256];
    jpeg_DecoderHuffmanGetTable(t, c2, v2);
    EXPECT_EQ(0, std::memcmp(counts, c2, 17));
    // v2 starts uninitialised, so only the values that have a code are compared.
    EXPECT_EQ(0, std::memcmp(values, v2, size_t(total)));
    jpeg_DecoderHuffmanDeleteTable(t);
  }
}

// A block of the decoder from hand-made entropy bytes: default tables,
// quantiser 1.
struct BlockRig {
  JpegDecoder* dec = nullptr;
  std::vector<uint8_t> tiny;
  JpegSource src{};
  int16_t q[64];
  BlockRig() {
    // A minimal valid picture only to get a decoder with its default tables.
    static const uint8_t pic[] = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8, 1, 1, 0x11, 0,
                                  0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0xFF, 0xD9};
    // src points into this vector, so the bytes are a member and live as long as the decoder.
    tiny.assign(pic, pic + sizeof pic);
    src = {tiny.data(), uint32_t(tiny.size()), 0};
    jpeg_decode_init(&dec, &src);
    for (auto& v : q) v = 1;
    // The rig never calls jpeg_decode_yuv, so no scan header is read and the tables of component 0
    // are connected by hand. scan_q points at the member q, which ties the decoder to this rig
    // object.
    dec->scan_dc[0] = dec->dc_tab[0];
    dec->scan_ac[0] = dec->ac_tab[0];
    dec->scan_q[0] = q;
    jpeg_DecoderHuffmanCreate(&dec->huff);
  }
  ~BlockRig() {
    jpeg_DecoderHuffmanDelete(dec->huff);
    // Cleared so that jpeg_decode_free does not find a pointer to the Huffman state already
    // deleted.
    dec->huff = nullptr;
    jpeg_decode_free(dec);
  }
  // Decodes n consecutive blocks from the bytes.
  void blocks(const std::vector<uint8_t>& bytes, uint8_t (*out)[64], int n = 1) {
    jpeg_DecoderHuffmanSetBuffer(dec->huff, bytes.data(), uint32_t(bytes.size()));
    // The predictor is reset once per call, not per block, so the DC differences add up over the n
    // blocks.
    dec->dc_pred[0] = 0;
    for (int i = 0; i < n; i++) jpeg_DecoderHuffmanDrawData(dec, out[i], 8, 0);
  }
};

// Entropy-coded bytes from a string of bits, padded with ones and stuffed.
std::vector<uint8_t> entropy(std::string bits) {
  while (bits.size() % 8) bits += "1";
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < bits.size(); i += 8) {
    bytes.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    // A data byte 0xFF would read as the start of a marker, so a zero byte follows it.
    if (bytes.back() == 0xFF) bytes.push_back(0x00);
  }
  return bytes;
}

void expect_flat(const uint8_t* b, int v, const char* what) {
  for (int i = 0; i < 64; i++) ASSERT_EQ(v, b[i]) << what << " sample " << i;
}

TEST(JpegHuffman, BlocksFromHandMadeBits) {
  BlockRig rig;
  uint8_t out[3][64];
  // DC category 4 (101), value 0111 = -8, then EOB (1010).
  rig.blocks(entropy("101" "0111" "1010"), out);
  // 1024 is the level shift of 128 times 8 and 4 rounds the division: 1020 >> 3 = 127, one step
  // below mid-grey.
  expect_flat(out[0], (1024 - 8 + 4) >> 3, "category 4");
  // Category 11 (111111110) begins with a stuffed 0xFF 0x00: +2047, then
  // -2047 back to a predictor of 0, then +15; the DC predictor carries over.
  const std::vector<uint8_t> stuffed = entropy("111111110" "11111111111" "1010" "111111110" "00000000000" "1010"
                                               "101" "1111" "1010");
  // These two checks are on the test's own input: without the stuffed pair at the start, the case
  // would not exercise unstuffing.
  ASSERT_EQ(0xFF, stuffed[0]);
  ASSERT_EQ(0x00, stuffed[1]);
  rig.blocks(stuffed, out, 3);
  // (1024 + 2047 + 4) >> 3 is 384, which the output clamps to 255.
  expect_flat(out[0], 255, "+2047");
  expect_flat(out[1], 128, "back to 0");
  expect_flat(out[2], (1024 + 15 + 4) >> 3, "+15");
  // No data at all, or a marker before any bit: mid-grey.
  rig.blocks({}, out);
  expect_flat(out[0], 128, "no data");
  rig.blocks({0xFF, 0xD9}, out);
  expect_flat(out[0], 128, "marker");
  // Three ZRLs (48 zeros) and run 15 of size 1 pass the last position: the
  // coefficient lands on position 63.
  rig.blocks(entropy("00" "11111111001" "11111111001" "11111111001" "1111111111110101" "1"), out);
  // The AC position starts at 1; 48 zeros lead to 49 and a run of 15 to 64, one past the end. The
  // picture wanted is that of DC 1024, no difference from mid-grey, and a +1 at position 63.
  int16_t coef[64] = {0};
  coef[0] = 1024;
  coef[63] = 1;
  uint8_t want[64];
  __kolm_VideoIDCT8x8_U8_S16(want, coef, 8);
  EXPECT_EQ(0, std::memcmp(want, out[0], 64));
}

TEST(JpegHuffman, DcOnlyShortcutRoundsHalvesUp) {
  JpegHuffmanState s{};
  uint8_t out[64];
  // The level shift is already in these values, so the result is (d + 4) >> 3 clamped to 0 to 255:
  // 1156 gives 1160 >> 3 = 145, and 2044 gives 256, held at 255.
  const struct {
    int d, want;
  } cases[] = {{1152, 144}, {1156, 145}, {-5, 0}, {2043, 255}, {2044, 255}, {3, 0}, {4, 1}};
  for (const auto& c : cases) {
    s.coef[0] = int16_t(c.d);
    jpeg_DecoderIDCT8x8_U8_S16_DC(out, &s, 8);
    for (uint8_t v : out) EXPECT_EQ(c.want, v) << c.d;
  }
}

// --------------------------------------------------------------- refusals

// Edits a valid picture: finds the first marker `code` and lets f change the
// bytes from there.
std::vector<uint8_t> edit(std::vector<uint8_t> jpg, uint8_t code, const std::function<void(uint8_t*)>& f) {
  for (size_t i = 0; i + 1 < jpg.size(); i++)
    if (jpg[i] == 0xFF && jpg[i + 1] == code) {
      // f sees the 0xFF as p[0], the marker code as p[1] and the segment length in p[2] and p[3];
      // the payload starts at p[4].
      f(jpg.data() + i);
      return jpg;
    }
  ADD_FAILURE() << "no marker " << int(code);
  return jpg;
}

TEST(JpegRefusal, HostilePicturesAreRefusedCleanly) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  const std::vector<uint8_t> good = cjpeg(40, 24, "-quality 80 -sample 2x2");
  const std::vector<uint8_t> grey = cjpeg(40, 24, "-quality 80 -grayscale");
  struct Case {
    const char* what;
    std::vector<uint8_t> jpg;
  };
  // In the frame header p[5] to p[8] are height and width, and each component takes three bytes
  // from p[10]: id, sampling factors, quantiser table. In a DHT segment the 16 length counts start
  // at p[5], so p[5 + 16] is the first value, and p[5] = 3 asks for three 1-bit codes where two
  // exist.
  const Case cases[] = {
      {"progressive", cjpeg(40, 24, "-quality 80 -progressive")},
      {"extended sequential, 16-bit tables", cjpeg(40, 24, "-quality 1")},
      {"arithmetic", cjpeg(40, 24, "-quality 80 -arithmetic")},
      {"12-bit precision", edit(good, 0xC0, [](uint8_t* p) { p[4] = 12; })},
      {"zero height", edit(good, 0xC0, [](uint8_t* p) { p[5] = p[6] = 0; })},
      {"zero width", edit(good, 0xC0, [](uint8_t* p) { p[7] = p[8] = 0; })},
      {"huge size", edit(good, 0xC0, [](uint8_t* p) { p[5] = p[6] = p[7] = p[8] = 0xFF; })},
      {"sampling factor 3", edit(good, 0xC0, [](uint8_t* p) { p[11] = 0x32; })},
      {"sampling factor 0", edit(good, 0xC0, [](uint8_t* p) { p[11] = 0x02; })},
      {"chroma larger than luma", edit(good, 0xC0, [](uint8_t* p) { p[11] = 0x11, p[14] = 0x22; })},
      {"quantiser table 4", edit(good, 0xC0, [](uint8_t* p) { p[12] = 4; })},
      {"DQT table 5", edit(good, 0xDB, [](uint8_t* p) { p[4] = 0x05; })},
      {"DHT table 4", edit(good, 0xC4, [](uint8_t* p) { p[4] = 0x04; })},
      {"DHT class 2", edit(good, 0xC4, [](uint8_t* p) { p[4] = 0x20; })},
      {"DC category 12", edit(good, 0xC4, [](uint8_t* p) { p[5 + 16] = 12; })},
      {"overfull code lengths", edit(good, 0xC4, [](uint8_t* p) { p[5] = 3; })},
      {"scan names no component", edit(good, 0xDA, [](uint8_t* p) { p[5] = 77; })},
      {"scan table 2 undefined", edit(good, 0xDA, [](uint8_t* p) { p[6] = 0x22; })},
      {"five scan components", edit(good, 0xDA, [](uint8_t* p) { p[4] = 5; })},
      {"four frame components", edit(grey, 0xC0, [](uint8_t* p) { p[9] = 4; })},
      {"not a JPEG", std::vector<uint8_t>(64, 0x42)},
      {"only SOI", {0xFF, 0xD8, 0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
  };
  for (const Case& c : cases) {
    JpegDecoder* dec = nullptr;
    JpegSource src{c.jpg.data(), uint32_t(c.jpg.size()), 0};
    // init accepts every one of these pictures; the refusal is expected from jpeg_decode_yuv.
    ASSERT_EQ(0, jpeg_decode_init(&dec, &src)) << c.what;
    EXPECT_EQ(nullptr, jpeg_decode_yuv(nullptr, dec)) << c.what;
    // The decoder stays usable for the next, sound picture.
    src = {good.data(), uint32_t(good.size()), 0};
    jpeg_decode_reset(dec, &src);
    JpegPicture* pic = jpeg_decode_yuv(nullptr, dec);
    EXPECT_NE(nullptr, pic) << "after " << c.what;
    jpeg_picture_free(pic);
    jpeg_decode_free(dec);
  }
}

TEST(JpegRefusal, TruncatedEntropyDataEndsInGrey) {
  ZEL_REQUIRE_TOOL("cjpeg", "libjpeg-turbo-progs");
  const std::vector<uint8_t> jpg = cjpeg(64, 64, "-quality 90 -grayscale");
  // Keep the headers and a few entropy bytes.
  size_t sos = 0;
  for (size_t i = 0; i + 1 < jpg.size(); i++)
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) sos = i;
  ASSERT_GT(sos, 0u);
  // The scan header of a one-component picture takes 10 bytes with its marker. The 40 bytes kept
  // behind it are 320 bits for 64 blocks, so the last row would be reached only if 56 noisy blocks
  // took less than 6 bits each.
  const std::vector<uint8_t> cut(jpg.begin(), jpg.begin() + long(sos) + 10 + 40);
  Decoded d;
  JpegSource src;
  JpegPicture* pic = decode_whole(d, cut, src);
  // Missing entropy data is not a reason to refuse, unlike the header cut short in the test above.
  ASSERT_NE(nullptr, pic);
  // The last block rows are mid-grey.
  for (int y = 56; y < 64; y++)
    for (int x = 0; x < 64; x++) ASSERT_EQ(128, pic->plane_y[size_t(y) * pic->luma_stride + x]);
}

}  // namespace
