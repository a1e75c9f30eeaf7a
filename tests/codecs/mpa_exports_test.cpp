// The MPEG audio decoder's names as outside callers find them in libzel.so,
// and its stages doing their work when reached through the dynamic table:
// checked against the decoder's own output on streams made at test time
// (lame, twolame, the test's Layer I writer), against its inner routines,
// and against values worked out from the standard.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/media_gen.h"
#include "codecs/mpa/mpa_internal.h"
#include "codecs/mpa_writer.h"

namespace {

using zel::test::media_dir;
using zel::test::read_file;
using zel::test::run_cmd;

// These are the plain C names as dlsym takes them, functions and mpa_t_ tables alike. A name is
// only a string here, so a renamed or hidden symbol fails when the test runs, not when it is
// built.
const char* const kNames[] = {
    "mpa_init", "mpa_free", "mpa_reset", "mpa_set_crc", "mpa_set_quality", "mpa_set_mc_request", "mpa_get_mc_info",
    "mpa_get_header", "mpa_get_next_frame_info", "mpa_get_curr_frame_info", "mpa_decode_frame",
    "mpa_decode_last_frame", "mpa_bits_init", "mpa_get_bits", "mpa_get_1bit2msb", "mpa_get_16bit2msb",
    "mpa_dup_in_stream", "mpa_jump_buf", "mpa_add_crc", "mpa_calc_crc", "mpa_decode_l1", "mpa_decode_l2",
    "mpa_decode_l3", "mpa_init_degroup_table", "mpa_out_samples_12", "mpa_poly_kern8", "mpa_poly_kern16",
    "mpa_poly_kern32", "mpa_decode_intensity", "mpa_decode_intensity_modes", "mpa_decode_mpeg2_scalefacs",
    "mpa_decode_ms", "mpa_decode_scalefacs", "mpa_hybrid_synthesis", "mpa_prepare_grch_si", "mpa_read_sf_array",
    "mpa_rescaling", "mpa_resorting", "mpa_scale_l3", "mpa_scan_is_bands", "mpa_set_ill_pos",
    "mpa_calc_subregions", "mpa_decode_huffman", "mpa_calc_and_check_crc_l1", "mpa_calc_and_check_crc_l2",
    "mpa_calc_and_check_crc_l3", "mpa_copy_bytes", "mpa_set_vec", "mpa_cpy_fvec", "mpa_sqrsum_vec",
    "mpa_t_bitrates", "mpa_t_samp_freq", "mpa_t_samples_per_frame", "mpa_t_bits_per_slot_m1", "mpa_t_max_free_bits",
    "mpa_t_multiple", "mpa_t_deqant_mul", "mpa_t_C", "mpa_t_dsx", "mpa_t_bal", "mpa_scale_l3_tab"};

// Each test loads the library anew and reaches its entries through lib_. The program also holds a
// decoder of its own: zel::mpa and the mpa_bits_ functions called directly are that one, while the
// pointers from fn() lead into the library. Decoders from make() belong to the fixture and are
// freed in TearDown.
class MpaExports : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every function reference at once, so an unresolved one fails here with a
    // message rather than at some later call. RTLD_LOCAL keeps the library's names out of the
    // lookups of other libraries.
    lib_ = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    init_ = fn<int (*)(MpaDecoder**)>("mpa_init");
    free_ = fn<void (*)(MpaDecoder*)>("mpa_free");
    header_ = fn<int (*)(MpaHeader*, const uint8_t*, int)>("mpa_get_header");
    frame_ = fn<int (*)(int16_t*, MpaDecoder*, const uint8_t*, int, int)>("mpa_decode_frame");
    quality_ = fn<int (*)(MpaDecoder*, int)>("mpa_set_quality");
    // When a fatal check fails in SetUp, gtest skips the test body but still runs TearDown, which
    // therefore tests lib_ before closing it.
    ASSERT_TRUE(init_ && free_ && header_ && frame_ && quality_);
    zel::mpa::init_all_tables();  // the inner routines this program holds
  }
  void TearDown() override {
    // free_ points into the library, so the decoders have to go before dlclose.
    for (MpaDecoder* d : made_) free_(d);
    if (lib_) dlclose(lib_);
  }
  // A name that is not found is recorded as a failure and comes back as null; the tests assert
  // their pointers before calling through them.
  template <typename F>
  F fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  // Every call gives a decoder without history, so a stage under test starts from the same state
  // as the frame decoder on its first frame.
  MpaDecoder* make() {
    MpaDecoder* d = nullptr;
    EXPECT_EQ(init_(&d), 0);
    made_.push_back(d);
    return d;
  }
  // The first frame's body (after header and CRC) with 8 zero bytes behind,
  // and a reader on it made the decoder's; the header parsed into the
  // decoder's record.
  void place_first_frame(MpaDecoder* d, const std::vector<uint8_t>& data, std::vector<uint8_t>& body,
                         MpaBitReader& r, int* header_result = nullptr) {
    const int hr = header_(&d->header, data.data(), int(data.size()));
    ASSERT_GE(hr, 0);
    if (header_result) *header_result = hr;
    // offset is where the frame starts in data, and header_bits covers the header and, if present,
    // the CRC.
    const int start = d->header.offset + d->header.header_bits / 8;
    const int n = d->header.frame_bits / 8 - d->header.header_bits / 8;
    body.assign(data.begin() + start, data.begin() + start + n);
    body.resize(body.size() + 8, 0);
    mpa_bits_init(&r, body.data(), n);
    // The decoder keeps a pointer to r, and r reads from body. Both must outlive the decoder's
    // reading, and whoever resizes body has to set up the reader again.
    d->reader = &r;
  }
  void* lib_ = nullptr;
  std::vector<MpaDecoder*> made_;
  int (*init_)(MpaDecoder**) = nullptr;
  void (*free_)(MpaDecoder*) = nullptr;
  int (*header_)(MpaHeader*, const uint8_t*, int) = nullptr;
  int (*frame_)(int16_t*, MpaDecoder*, const uint8_t*, int, int) = nullptr;
  int (*quality_)(MpaDecoder*, int) = nullptr;
};

// A short stereo tone pair through an encoder ("{in}" and "{out}").
std::vector<uint8_t> encoded(const std::string& name, const std::string& cmd) {
  const std::string wav = media_dir() + "/tone.wav";
  // The tone is made once and shared: "test -f" skips ffmpeg when the file is already there.
  run_cmd("test -f " + wav + " || ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.4:sample_rate=44100 "
          "-f lavfi -i sine=frequency=1250:duration=0.4:sample_rate=44100 -filter_complex amerge=inputs=2 "
          "-c:a pcm_s16le " + wav);
  const std::string out = media_dir() + "/" + name;
  std::string c = cmd;
  // cmd must contain both placeholders: find would otherwise return npos and replace would throw.
  // Only the first occurrence of each is replaced.
  c.replace(c.find("{in}"), 4, wav);
  c.replace(c.find("{out}"), 5, out);
  EXPECT_TRUE(run_cmd(c)) << c;
  return read_file(out);
}

TEST_F(MpaExports, EveryOperationAndTableHasItsCName) {
  // EXPECT rather than ASSERT, so one run lists all the names that are absent.
  for (const char* name : kNames) EXPECT_NE(dlsym(lib_, name), nullptr) << name;
}

TEST_F(MpaExports, TablesHoldTheStandardsValues) {
  // For a table, dlsym returns the address of its first element, so the same helper serves with a
  // data pointer type.
  auto mult = fn<const int32_t*>("mpa_t_multiple");
  auto deq = fn<const int32_t*>("mpa_t_deqant_mul");
  auto c = fn<const int32_t*>("mpa_t_C");
  auto dsx = fn<const int16_t*>("mpa_t_dsx");
  auto bal = fn<const MpaBalTable*>("mpa_t_bal");
  auto l3tab = fn<const uint32_t*>("mpa_scale_l3_tab");
  ASSERT_TRUE(mult && deq && c && dsx && bal && l3tab);
  EXPECT_EQ(mult[0], 8388608);
  EXPECT_EQ(mult[3], 4194304);
  // 2^23 * 2^(-62/3) is about 5.04. Three steps halve a scale factor, as entry 3 shows, and entry
  // 63 stands outside the series with 0.
  EXPECT_EQ(mult[62], 5);
  EXPECT_EQ(mult[63], 0);
  for (int i = 0; i < 63; ++i) EXPECT_NEAR(mult[i], std::ldexp(1.0, 23) * std::pow(2.0, -i / 3.0), 1.0) << i;
  EXPECT_EQ(deq[0], 0);
  // Entry n belongs to 2^(n+1) - 1 quantiser steps: n = 1 gives 2^32 / 3 = 1431655765.
  for (int n = 1; n < 15; ++n) EXPECT_EQ(deq[n], int32_t(4294967296.0 / ((1 << (n + 1)) - 1))) << n;
  const int steps[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
  for (int k = 0; k < 17; ++k) {
    EXPECT_EQ(c[k], int32_t(4294967296ll / steps[k])) << k;
    EXPECT_EQ(dsx[k], (steps[k] - 1) / 2) << k;
  }
  const int sblimit[5] = {27, 30, 8, 12, 30}, sums[5] = {88, 94, 26, 38, 75};
  for (int t = 0; t < 5; ++t) {
    EXPECT_EQ(bal[t].sblimit, sblimit[t]) << t;
    EXPECT_EQ(bal[t].nbal_sum, sums[t]) << t;
    // Allocation 0 means that the subband has no samples, so the classes are looked at from 1.
    for (int sb = 0; sb < sblimit[t]; ++sb)
      for (int a = 1; a < (1 << bal[t].nbal[sb]); ++a) {
        const int s = steps[bal[t].classes[sb][a]];
        // Negative codes mark three samples grouped into one code word: 3 steps give 27
        // combinations in 5 bits, 5 steps 125 in 7 and 9 steps 729 in 10. Otherwise the code is
        // the number of bits of one sample, so 4 bits go with 15 steps.
        const int code = bal[t].codes[sb][a];
        if (s == 3 || s == 5 || s == 9)
          EXPECT_EQ(code, s == 3 ? -5 : s == 5 ? -7 : -10);
        else
          EXPECT_EQ((1 << code) - 1, s) << t << " " << sb << " " << a;
      }
  }
  // B.2a: subbands 0-2 offer 15 steps at allocation 1... 65535 at 15; B.2c
  // subband 2 ends at 127 steps.
  EXPECT_EQ(steps[bal[0].classes[0][15]], 65535);
  EXPECT_EQ(steps[bal[2].classes[2][7]], 127);
  // These are 32768 * 2^((i - 2) / 4): entry 0 is 32768 / sqrt 2 = 23170, and entry 2 is 32768
  // itself.
  const uint32_t want[4] = {23170, 27554, 32768, 38968};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(l3tab[i], want[i]);
}

TEST_F(MpaExports, DegroupTablesAndBufferRoutines) {
  auto degroup = fn<void (*)(uint8_t*, int)>("mpa_init_degroup_table");
  ASSERT_NE(degroup, nullptr);
  MpaDecoder* d = make();
  for (int n : {3, 5, 9}) {
    // The fill of 0xAA makes an entry the routine does not write stand out, including the fourth
    // byte, which has to be 0.
    std::vector<uint8_t> t(size_t(4 * n * n * n), 0xAA);
    degroup(t.data(), n);
    for (int v2 = 0; v2 < n; ++v2)
      for (int v1 = 0; v1 < n; ++v1)
        for (int v0 = 0; v0 < n; ++v0) {
          // With n = 3, code 17 = 2 + 3 * 2 + 9 * 1 unpacks to the samples 2, 2, 1.
          const int code = v0 + n * v1 + n * n * v2;  // 11172-3 grouping
          ASSERT_EQ(t[4 * code], v0);
          ASSERT_EQ(t[4 * code + 1], v1);
          ASSERT_EQ(t[4 * code + 2], v2);
          ASSERT_EQ(t[4 * code + 3], 0);
        }
    // The tables a decoder carries after mpa_init have to be the same bytes as those the exported
    // routine writes.
    const uint8_t* own = n == 3 ? d->degroup3[0] : n == 5 ? d->degroup5[0] : d->degroup9[0];
    EXPECT_EQ(std::memcmp(t.data(), own, t.size()), 0) << n;
  }

  auto copy = fn<void (*)(void*, const void*, int)>("mpa_copy_bytes");
  auto set = fn<void (*)(void*, int32_t, int, int)>("mpa_set_vec");
  auto cpy = fn<void (*)(const int32_t*, int32_t*, int)>("mpa_cpy_fvec");
  auto orsum = fn<int32_t (*)(const int32_t*, int)>("mpa_sqrsum_vec");
  ASSERT_TRUE(copy && set && cpy && orsum);
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  copy(b + 2, b, 4);  // forwards: the copied bytes are seen again
  // A copy that allowed for the overlap would leave 1, 2, 1, 2, 3, 4 in front; the repeated pair
  // proves that bytes are copied one after another from the low end.
  const uint8_t fw[8] = {1, 2, 1, 2, 1, 2, 7, 8};
  EXPECT_EQ(std::memcmp(b, fw, 8), 0);
  // A count of zero or less copies nothing.
  copy(b, b + 4, 0);
  copy(b, b + 4, -3);
  EXPECT_EQ(std::memcmp(b, fw, 8), 0);
  // The last two arguments of set are the number of elements and the bytes in each: four 16-bit
  // values here, so h[4] has to stay 0.
  int16_t h[5] = {};
  set(h, -2, 4, 2);
  EXPECT_EQ(h[0], -2);
  EXPECT_EQ(h[3], -2);
  EXPECT_EQ(h[4], 0);
  int32_t w[4] = {};
  set(w, 0x12345678, 3, 4);
  EXPECT_EQ(w[2], 0x12345678);
  EXPECT_EQ(w[3], 0);
  set(b, 0x1FF, 2, 1);
  // With one-byte elements only the low byte of 0x1FF is stored.
  EXPECT_EQ(b[1], 0xFF);
  int32_t v[4] = {0, 0, 0x40, 0x100};
  // This routine takes its source first, the opposite of mpa_copy_bytes.
  cpy(v, w, 4);
  EXPECT_EQ(std::memcmp(v, w, sizeof v), 0);
  EXPECT_EQ(orsum(v, 2), 0);
  // 0x40 and 0x100 come out as 0x140, not squared. A result of 0 says that the entries hold
  // nothing.
  EXPECT_EQ(orsum(v, 4), 0x140);
}

// Layer I frames of the writer with a CRC: the check, the layer decoder,
// the block synthesis and the kernels give what mpa_decode_frame gave.
TEST_F(MpaExports, LayerOneStagesMatchTheFrameDecoder) {
  auto crc1 = fn<int (*)(MpaDecoder*)>("mpa_calc_and_check_crc_l1");
  auto l1 = fn<int (*)(MpaDecoder*)>("mpa_decode_l1");
  auto out12 = fn<void (*)(MpaDecoder*, int)>("mpa_out_samples_12");
  auto k32 = fn<void (*)(int32_t*, int, MpaDecoder*, int)>("mpa_poly_kern32");
  auto k16 = fn<void (*)(int32_t*, int, MpaDecoder*, int)>("mpa_poly_kern16");
  auto k8 = fn<void (*)(int32_t*, int, MpaDecoder*, int)>("mpa_poly_kern8");
  ASSERT_TRUE(crc1 && l1 && out12 && k32 && k16 && k8);
  for (int mode : {0, 1, 3}) {
    SCOPED_TRACE(mode);
    const std::vector<uint8_t> data = zel::test::layer1_stream(2, mode, true, 11u + unsigned(mode));
    MpaDecoder* a = make();
    // 2304 is two channels of 1152 samples, the largest frame of any layer.
    int16_t pcm[2304];
    // Decoder a sets the mark: after the call its pcm rows and sb_samples still hold the frame,
    // and the stages below are compared with them or fed from them.
    ASSERT_GT(frame_(pcm, a, data.data(), int(data.size()), 0), 0);
    const int nch = a->header.channels;

    MpaDecoder* b = make();
    std::vector<uint8_t> body;
    MpaBitReader r;
    // b never runs the frame decoder. It gets only a parsed header and a reader, so the check and
    // the layer decoder have to work from those alone.
    place_first_frame(b, data, body, r);
    EXPECT_EQ(crc1(b), 0);
    body[8] ^= 0x10;  // an allocation bit (past the reader's first window)
    EXPECT_NE(crc1(b), 0);
    // The same XOR puts the bit back before the layer decoder reads the body.
    body[8] ^= 0x10;
    EXPECT_EQ(l1(b), 0);
    // 384 samples are 12 slots of 32.
    for (int ch = 0; ch < nch; ++ch) EXPECT_EQ(std::memcmp(b->pcm[ch], a->pcm[ch], 384 * sizeof(int32_t)), 0);

    MpaDecoder* c = make();
    c->header = a->header;
    // c gets only the header and the subband samples, so a difference here can come only from the
    // synthesis.
    std::memcpy(c->sb_samples, a->sb_samples, sizeof a->sb_samples);
    out12(c, 1);
    for (int ch = 0; ch < nch; ++ch) EXPECT_EQ(std::memcmp(c->pcm[ch], a->pcm[ch], 384 * sizeof(int32_t)), 0);

    // Slot by slot through the kernels, at full, half and quarter rate.
    for (int q = 0; q < 3; ++q) {
      // At full rate the rows of a serve as the reference. The lower rates need a frame decoded at
      // that quality, set before the first frame.
      MpaDecoder* ref = make();
      if (q) {
        ASSERT_EQ(quality_(ref, q), q);
        ASSERT_GT(frame_(pcm, ref, data.data(), int(data.size()), 0), 0);
      }
      const int32_t* want = q ? ref->pcm[0] : a->pcm[0];
      // The kernels keep filter history in the decoder, so each quality starts on a fresh one.
      MpaDecoder* k = make();
      auto kern = q == 0 ? k32 : q == 1 ? k16 : k8;
      for (int ch = 0; ch < nch; ++ch) {
        want = q ? ref->pcm[ch] : a->pcm[ch];
        for (int t = 0; t < 12; ++t) {
          // The kernel writes its output over its input, so it works on a copy and leaves the
          // samples intact for the next quality. 32 values go in and 32 >> q come out: 32, 16 or
          // 8.
          int32_t slot[32];
          std::memcpy(slot, &a->sb_samples[t][ch * 32], sizeof slot);
          kern(slot, ch, k, 0);
          ASSERT_EQ(std::memcmp(slot, want + t * (32 >> q), (32 >> q) * sizeof(int32_t)), 0)
              << "quality " << q << " channel " << ch << " slot " << t;
        }
      }
    }
  }
}

TEST_F(MpaExports, LayerTwoStagesMatchTheFrameDecoder) {
  ZEL_REQUIRE_TOOL("twolame", "twolame");
  auto crc2 = fn<int (*)(MpaDecoder*, const MpaBitReader*, int)>("mpa_calc_and_check_crc_l2");
  auto l2 = fn<int (*)(MpaDecoder*)>("mpa_decode_l2");
  auto out12 = fn<void (*)(MpaDecoder*, int)>("mpa_out_samples_12");
  auto bal = fn<const MpaBalTable*>("mpa_t_bal");
  ASSERT_TRUE(crc2 && l2 && out12 && bal);
  // 44.1 kHz stereo at 96 kbit/s per channel: table B.2b, no joint bound.
  const std::vector<uint8_t> data = encoded("l2.mp2", "twolame --quiet -b 192 -m s -p {in} {out}");
  ASSERT_GT(data.size(), 1000u);
  // A frame from the middle of the tone (the first ones are mostly silent).
  MpaHeader h{};
  ASSERT_GE(header_(&h, data.data(), int(data.size())), 0);
  // The start need not fall exactly on a header, because place_first_frame adds the offset that
  // the header search reports.
  const std::vector<uint8_t> frame(data.begin() + 4 * (h.frame_bits / 8), data.end());

  MpaDecoder* a = make();
  int16_t pcm[2304];
  ASSERT_GT(frame_(pcm, a, frame.data(), int(frame.size()), 0), 0);

  MpaDecoder* b = make();
  std::vector<uint8_t> body;
  MpaBitReader r;
  place_first_frame(b, frame, body, r);
  // Protection 0 means that a CRC follows the header. Without one the check further down would
  // have nothing to verify.
  ASSERT_EQ(b->header.protection, 0);
  // The reader is copied before the layer decoder moves it on. The CRC check comes afterwards,
  // since the number of protected bits is known only once the allocations are decoded.
  const MpaBitReader start = r;
  EXPECT_EQ(l2(b), 0);
  for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(std::memcmp(b->pcm[ch], a->pcm[ch], 1152 * sizeof(int32_t)), 0);

  // The protected bits: every allocation field and a selection per coded
  // subband and channel.
  int n = 2 * bal[1].nbal_sum;
  for (int ch = 0; ch < 2; ++ch)
    for (int sb = 0; sb < bal[1].sblimit; ++sb) n += b->allocation[ch][sb] ? 2 : 0;
  EXPECT_EQ(crc2(b, &start, n), 0);
  // One bit fewer gives another CRC, so the count itself is being tested.
  EXPECT_NE(crc2(b, &start, n - 1), 0);

  MpaDecoder* c = make();
  c->header = a->header;
  c->alloc_table = a->alloc_table;
  std::memcpy(c->allocation, a->allocation, sizeof a->allocation);
  std::memcpy(c->sb_samples, a->sb_samples, sizeof a->sb_samples);
  out12(c, 2);
  for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(std::memcmp(c->pcm[ch], a->pcm[ch], 1152 * sizeof(int32_t)), 0);
}

TEST_F(MpaExports, LayerThreeFrameAndCrcThroughTheirEntries) {
  ZEL_REQUIRE_TOOL("lame", "lame");
  auto crc3 = fn<int (*)(MpaDecoder*)>("mpa_calc_and_check_crc_l3");
  auto l3 = fn<int (*)(MpaDecoder*, int, int)>("mpa_decode_l3");
  ASSERT_TRUE(crc3 && l3);
  const std::vector<uint8_t> data = encoded("l3.mp3", "lame --quiet -t -p -b 128 {in} {out}");
  ASSERT_GT(data.size(), 1000u);
  MpaDecoder* a = make();
  int16_t pcm[2304];
  ASSERT_GT(frame_(pcm, a, data.data(), int(data.size()), 0), 0);
  // The frame must not refer back to earlier main data, because b is given this frame alone.
  ASSERT_EQ(a->header.main_data_begin, 0);

  MpaDecoder* b = make();
  std::vector<uint8_t> body;
  MpaBitReader r;
  int hr = 0;
  place_first_frame(b, data, body, r, &hr);
  // The frame copy keeps room behind the frame for the next header.
  body.resize(body.size() + 16, 0);
  // Resizing may have moved the bytes, so the reader is set up again. It is allowed 8 bytes past
  // the frame.
  mpa_bits_init(&r, body.data(), b->header.frame_bits / 8 - b->header.header_bits / 8 + 8);
  ASSERT_EQ(b->header.protection, 0);
  EXPECT_EQ(crc3(b), 0);
  // body[8] lies in the side information, which the CRC covers. It is restored before the frame is
  // decoded.
  body[8] ^= 0x01;
  EXPECT_NE(crc3(b), 0);
  body[8] ^= 0x01;
  EXPECT_EQ(l3(b, b->header.offset, hr), 0);
  for (int ch = 0; ch < a->header.channels; ++ch)
    EXPECT_EQ(std::memcmp(b->pcm[ch], a->pcm[ch], 1152 * sizeof(int32_t)), 0);

  // A frame without a CRC: nothing to check.
  b->header.protection = 1;
  // A word that is plainly not a result, to show that the check clears it even when there is no
  // CRC.
  b->header.crc_word = 0x1234;
  EXPECT_EQ(crc3(b), 0);
  EXPECT_EQ(b->header.crc_word, 0);
}

// A Layer III frame's side information, read here independently of the
// decoder: main_data_begin, the scfsi flags and the granule records.
struct L3Side {
  int main_data_begin = 0;
  int scfsi[2][4] = {};
  MpaGranuleInfo gr[2][2] = {};
  // The length of the side information, which is also where the frame's own main data begins.
  int bytes = 0;
};

L3Side read_side_info(const MpaHeader& h, const uint8_t* p) {
  L3Side si;
  int pos = 0;
  auto get = [&](int n) {
    int v = 0;
    // Bits are taken from the top of each byte: pos 9 is bit 6 of byte 1.
    for (int i = 0; i < n; ++i, ++pos) v = v << 1 | (p[pos >> 3] >> (7 - (pos & 7)) & 1);
    return v;
  };
  const bool mpeg1 = h.version == 1;
  const int nch = h.channels;
  si.main_data_begin = get(mpeg1 ? 9 : 8);
  get(mpeg1 ? (nch == 1 ? 5 : 3) : (nch == 1 ? 1 : 2));
  // scfsi exists only in MPEG-1, where a second granule can share the scale factors of the first.
  if (mpeg1)
    for (int ch = 0; ch < nch; ++ch)
      for (int& f : si.scfsi[ch]) f = get(1);
  for (int gr = 0; gr < (mpeg1 ? 2 : 1); ++gr)
    for (int ch = 0; ch < nch; ++ch) {
      MpaGranuleInfo& g = si.gr[gr][ch];
      g.part2_3_length = get(12);
      g.big_values = get(9);
      g.global_gain = get(8);
      g.scalefac_compress = get(mpeg1 ? 4 : 9);
      g.window_switching = get(1);
      // Both branches take 22 bits, so the record has the same length either way. With window
      // switching the region counts are not transmitted; they stay 0 here and mpa_prepare_grch_si
      // fills them in.
      if (g.window_switching) {
        g.block_type = get(2);
        g.mixed_block = get(1);
        g.table_select[0] = get(5);
        g.table_select[1] = get(5);
        for (int& sg : g.subblock_gain) sg = get(3);
      } else {
        for (int& t : g.table_select) t = get(5);
        g.region0_count = get(4);
        g.region1_count = get(3);
      }
      g.preflag = mpeg1 ? get(1) : 0;
      g.scalefac_scale = get(1);
      g.count1table_select = get(1);
    }
  // For MPEG-1 stereo that is 9 + 3 + 8 bits and four records of 59, in all 256 bits or 32 bytes.
  si.bytes = pos / 8;
  return si;
}

// The Layer III stages chained through their exported entries as the frame
// decoder chains them (scale factors, Huffman decoding, requantisation,
// middle/side or intensity stereo, reordering, hybrid filter bank): on every
// granule and channel of streams from lame (middle/side, short blocks, the
// lower sampling frequencies, MPEG 2.5, mono, the bit reservoir) and from
// the test's writer (intensity stereo, mixed blocks), the PCM rows equal
// mpa_decode_frame's exactly. The main data is gathered here from the
// frames' own bytes.
TEST_F(MpaExports, LayerThreeStagesChainedGiveTheFrameDecodersPcm) {
  ZEL_REQUIRE_TOOL("lame", "lame");
  auto prep = fn<void (*)(const MpaDecoder*, MpaGranuleInfo*)>("mpa_prepare_grch_si");
  auto scf1 = fn<void (*)(MpaGranuleInfo*, const int*, MpaBitReader*, uint8_t*, int)>("mpa_decode_scalefacs");
  auto scf2 = fn<void (*)(MpaDecoder*, MpaGranuleInfo*, uint8_t*, int)>("mpa_decode_mpeg2_scalefacs");
  auto huff = fn<int (*)(MpaGranuleInfo*, MpaDecoder*, int32_t*, int)>("mpa_decode_huffman");
  auto rescale = fn<void (*)(const MpaGranuleInfo*, const uint8_t*, int32_t*)>("mpa_rescaling");
  auto ms = fn<void (*)(int32_t*, int32_t*, int)>("mpa_decode_ms");
  auto is = fn<void (*)(const MpaDecoder*, const MpaGranuleInfo*, int32_t*, int32_t*, const uint8_t*)>(
      "mpa_decode_intensity_modes");
  auto resort = fn<void (*)(MpaDecoder*, const uint8_t*, int, int, int32_t*)>("mpa_resorting");
  auto hybrid = fn<void (*)(MpaDecoder*, int32_t*, int32_t*, int, int, int)>("mpa_hybrid_synthesis");
  auto scale = fn<void (*)(int32_t*, const int16_t*, const uint8_t*, int)>("mpa_scale_l3");
  ASSERT_TRUE(prep && scf1 && scf2 && huff && rescale && ms && is && resort && hybrid && scale);
  // The gain step takes what the Huffman decoding gave, as the
  // requantisation does, with the entries' exponents of 11172-3 2.4.3.4.7
  // (pre-emphasis of Table B.6 in long blocks only: a mixed block's long
  // bands lie below it), and agrees with it within its 32-bit rounding.
  auto expect_gain_step_agrees = [&](const MpaGranuleInfo& g, const uint8_t* sf, std::vector<int32_t> v,
                                     const std::vector<int32_t>& want) {
    static const int pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
    // A scale factor step lowers the exponent by 2 or, with scalefac_scale set, by 4. The exponent
    // counts quarter powers of two, so that is a factor of 1 / sqrt 2 or 1/2.
    const int sh = g.scalefac_scale + 1;
    int16_t exps[40];
    // Short entries come in threes, one per window, so the remainder by 3 picks the window's
    // subblock gain; 8 quarter steps make a factor of 1/4.
    for (int e = 0; e < g.entries; ++e)
      exps[e] = int16_t(e < g.long_entries
                            ? g.global_gain - ((sf[e] + (g.block_kind == 0 && g.preflag ? pretab[e] : 0)) << sh)
                            : g.global_gain - 8 * g.subblock_gain[(e - g.long_entries) % 3] - (sf[e] << sh));
    scale(v.data(), exps, g.widths, g.entries);
    for (int e = 0, line = 0; e < g.entries; line += g.widths[e++]) {
      // Above exponent 37 the value is shifted left, and the rounding error grows with it: at exps
      // 160 the shift is 40 - 37 = 3, so 16 is allowed, plus 1/4096 of the value for the precision
      // of the factor.
      const int shift = std::max(0, (exps[e] >> 2) - 37);
      for (int i = line; i < line + g.widths[e] && i < 576; ++i) {
        // 64 bits, because the difference of two 32-bit values can overflow 32 bits.
        const int64_t got = v[i];
        ASSERT_LE(std::abs(got - want[i]), (int64_t{2} << shift) + std::abs(int64_t{want[i]}) / 4096)
            << "line " << i << ": " << got << " against " << want[i];
      }
    }
  };

  struct Stream {
    std::string name;
    std::vector<uint8_t> data;
    std::vector<int> escape_lines;  // granule by granule: a line at the largest escape value
  };
  std::vector<Stream> streams;
  const struct {
    const char* name;
    int rate;
    const char* args;
  } lame[] = {
      {"chain_joint.mp3", 44100, "-b 128"},  {"chain_crc_stereo.mp3", 44100, "-p -m s -b 192"},
      {"chain_lsf.mp3", 22050, "-b 48"},     {"chain_mpeg25.mp3", 11025, "-m m -b 16"},
  };
  for (const auto& l : lame) {
    const std::string in = l.rate == 44100 ? zel::test::source_wav() : zel::test::resampled(l.rate);
    const std::string out = media_dir() + "/" + l.name;
    ASSERT_TRUE(run_cmd(std::string("lame --quiet -t ") + l.args + " " + in + " " + out)) << l.name;
    streams.push_back({l.name, read_file(out), {}});
  }
  const zel::test::L3Plan plans[] = {
      {"chain_is_mixed", true, 1, {1, 3}, "AMMTAMSTLL", 15, false},
      {"chain_is_lsf", false, 1, {1, 3}, "LASSTAMMT", 30, true},
      {"chain_ms", true, 1, {2, 0}, "LLASTLAMMT", 0, false},
  };
  // Fixed seeds, one higher for each stream, keep the generated streams the same in every run.
  uint32_t seed = 7;
  for (const auto& p : plans) streams.push_back({p.name, zel::test::l3_stream(p, 12, seed++), {}});
  // Mixed granules with preflag set, each with a line at 8206 = 15 + 2^13 - 1.
  streams.push_back({"chain_mixed_preflag", {}, {}});
  // The entry is already in the vector, so the writer can store the escape positions straight into
  // it.
  streams.back().data = zel::test::l3_mixed_preflag_stream(12, seed++, &streams.back().escape_lines);
  // About 1.36e9, so even the largest escape value with 13 fraction bits fits in 32 bits.
  const int32_t largest_escape = int32_t(std::llround(std::pow(8206.0, 4.0 / 3.0) * 8192));

  for (const Stream& st : streams) {
    SCOPED_TRACE(st.name);
    const std::vector<uint8_t>& data = st.data;
    ASSERT_GT(data.size(), 1000u);
    // Both decoders live for the whole stream: overlap and synthesis history carry over from frame
    // to frame, so a slip in one frame would also show in later ones.
    MpaDecoder* a = make();  // the frame decoder
    MpaDecoder* b = make();  // the stages' state: overlap and synthesis
    std::vector<uint8_t> reservoir;  // the main data of the frames so far
    int16_t pcm[2304];
    int pos = 0, chained = 0, short_blocks = 0, mixed = 0, joint = 0;
    const int n = int(data.size());
    while (n - pos > 12) {
      const int r = frame_(pcm, a, data.data() + pos, n - pos, pos);
      // These results end the stream. The count of chained frames at the bottom catches a loop
      // that stops too early.
      if (r == MPA_ERR_NOSYNC || r == MPA_ERR_SHORT || r == MPA_ERR_TRUNCATED) break;
      const MpaHeader h = a->header;
      ASSERT_EQ(h.layer_code, 1);
      const uint8_t* body = data.data() + pos + h.offset + h.header_bits / 8;
      const int body_bytes = h.frame_bits / 8 - h.header_bits / 8;
      // The position moves on before the result is looked at, so a frame skipped for lack of
      // reservoir data is not read again.
      pos += h.offset + h.frame_bits / 8;
      const L3Side si = read_side_info(h, body);
      const std::vector<uint8_t> own(body + si.bytes, body + body_bytes);
      if (r < 0) {
        ASSERT_EQ(r, MPA_ERR_RESERVOIR);  // only at the start of a stream
        // The frame cannot be decoded, but its bytes are kept, since later frames may point back
        // into them.
        reservoir.insert(reservoir.end(), own.begin(), own.end());
        continue;
      }
      ASSERT_LE(size_t(si.main_data_begin), reservoir.size());
      // main_data_begin counts back from the end of the earlier frames' main data: with 100, the
      // last 100 reservoir bytes come first and the frame's own bytes follow.
      std::vector<uint8_t> main(reservoir.end() - si.main_data_begin, reservoir.end());
      main.insert(main.end(), own.begin(), own.end());
      // Added only after main is built; otherwise main_data_begin would count back from the end of
      // this frame.
      reservoir.insert(reservoir.end(), own.begin(), own.end());
      const int main_bytes = int(main.size());
      main.resize(main.size() + 16, 0);
      MpaBitReader rd;
      mpa_bits_init(&rd, main.data(), main_bytes);

      b->header = h;
      b->reader = &rd;
      const bool mpeg1 = h.version == 1;
      const int ngr = mpeg1 ? 2 : 1, nch = h.channels;
      MpaGranuleInfo gi[2][2];
      // 40 bytes hold the scale factors of any layout, the largest being the 39 entries of a short
      // granule.
      uint8_t scf[2][2][40] = {};
      std::vector<int32_t> spec[2][2];
      for (int gr = 0; gr < ngr; ++gr)
        for (int ch = 0; ch < nch; ++ch) {
          MpaGranuleInfo& g = gi[gr][ch] = si.gr[gr][ch];
          prep(b, &g);
          // Marks where the granule's part2_3_length begins. The distance read from here tells the
          // Huffman stage how many of those bits the scale factors have used.
          const int p0 = mpa_bits_pos(&rd);
          if (mpeg1) {
            // Granule 1 starts from the values of granule 0, because groups with their scfsi flag
            // set are not read again.
            if (gr == 1) std::memcpy(scf[1][ch], scf[0][ch], 40);
            scf1(&g, si.scfsi[ch], &rd, scf[gr][ch], gr);
          } else {
            scf2(b, &g, scf[gr][ch], ch);
          }
          spec[gr][ch].assign(576, 0);
          ASSERT_EQ(huff(&g, b, spec[gr][ch].data(), mpa_bits_pos(&rd) - p0), 0);
          if (!st.escape_lines.empty()) {
            // The list runs granule by granule: with two granules a frame, frame 3 granule 1 reads
            // entry 3 * 2 + 1 = 7.
            const size_t at = size_t(st.escape_lines[size_t(chained * ngr + gr)]);
            EXPECT_EQ(std::abs(spec[gr][ch][at]), largest_escape) << "frame " << chained << " granule " << gr;
          }
          // Requantisation works in place, so the input for the gain step is saved first.
          std::vector<int32_t> gained = spec[gr][ch];
          rescale(&g, scf[gr][ch], spec[gr][ch].data());
          expect_gain_step_agrees(g, scf[gr][ch], gained, spec[gr][ch]);
          // Huffman decoding need not stop exactly at the end of the granule's bits. The jump goes
          // to the length from the side information, where the next channel begins.
          mpa_jump_buf(&rd, p0 + g.part2_3_length - mpa_bits_pos(&rd));
          short_blocks += g.block_kind == 1;
          mixed += g.block_kind == 2;
        }
      // Stereo processing needs both channels requantised, so it has to wait until the loop above
      // is done.
      if (h.mode == 1 && nch == 2 && h.mode_ext) {
        ++joint;
        for (int gr = 0; gr < ngr; ++gr) {
          // With both extension bits set only the intensity entry is called, so that entry has to
          // cover the middle/side bands as well. It takes its positions from the right channel's
          // scale factors.
          if (h.mode_ext & 1)
            is(b, &gi[gr][1], spec[gr][0].data(), spec[gr][1].data(), scf[gr][1]);
          else
            ms(spec[gr][0].data(), spec[gr][1].data(), 576);
        }
      }
      for (int gr = 0; gr < ngr; ++gr)
        for (int ch = 0; ch < nch; ++ch) {
          const MpaGranuleInfo& g = gi[gr][ch];
          // Long granules are already in frequency order. Reordering follows the stereo step,
          // which works on the bands as transmitted.
          if (g.block_kind) resort(b, g.widths, g.short_bands, g.entries, spec[gr][ch].data());
          // Each granule fills 576 samples, the second one behind the first. In a mixed block the
          // two lowest subbands are treated as long.
          hybrid(b, spec[gr][ch].data(), b->pcm[ch] + gr * 576, g.block_type, g.block_kind == 2 ? 2 : 0, ch);
        }
      for (int ch = 0; ch < nch; ++ch)
        ASSERT_EQ(std::memcmp(b->pcm[ch], a->pcm[ch], size_t(ngr) * 576 * sizeof(int32_t)), 0)
            << "frame " << chained << " channel " << ch;
      ++chained;
    }
    // Guards against a stream that breaks off at once and would pass without comparing anything.
    EXPECT_GE(chained, 10);
    RecordProperty(st.name, std::to_string(chained) + " frames, " + std::to_string(short_blocks) + " short, " +
                                std::to_string(mixed) + " mixed, " + std::to_string(joint) + " joint");
    std::printf("%-22s %3d frames chained, granules: %d short, %d mixed; %d joint-stereo frames\n",
                st.name.c_str(), chained, short_blocks, mixed, joint);
  }
}

// The Layer III building blocks against the decoder's inner routines on
// random input.
TEST_F(MpaExports, LayerThreeStagesMatchTheInnerRoutines) {
  auto prep = fn<void (*)(const MpaDecoder*, MpaGranuleInfo*)>("mpa_prepare_grch_si");
  auto huff = fn<int (*)(MpaGranuleInfo*, MpaDecoder*, int32_t*, int)>("mpa_decode_huffman");
  auto regions = fn<void (*)(MpaGranuleInfo*)>("mpa_calc_subregions");
  auto hybrid = fn<void (*)(MpaDecoder*, int32_t*, int32_t*, int, int, int)>("mpa_hybrid_synthesis");
  auto resort = fn<void (*)(MpaDecoder*, const uint8_t*, int, int, int32_t*)>("mpa_resorting");
  ASSERT_TRUE(prep && huff && regions && hybrid && resort);
  std::mt19937 rng(5);
  MpaDecoder* d = make();
  d->header.version = 1;
  d->header.sampling_index = 0;

  // Kinds 0, 1 and 2 are long, short and mixed, the values that block_kind takes.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    MpaGranuleInfo gi{};
    gi.window_switching = kind != 0;
    gi.block_type = kind ? 2 : 0;
    gi.mixed_block = kind == 2;
    prep(d, &gi);
    EXPECT_EQ(gi.block_kind, kind);
    // 22 long bands; 13 short bands of three windows make 39; a mixed block has 8 long bands and
    // 10 short ones, 8 + 30 = 38.
    EXPECT_EQ(gi.entries, kind == 0 ? 22 : kind == 1 ? 39 : 38);
    EXPECT_EQ(gi.region0_count, kind == 0 ? 0 : kind == 1 ? 8 : 7);

    // Huffman data: random bits read with random tables, the exported entry
    // and the inner decode from the same position.
    for (int round = 0; round < 20; ++round) {
      // 400 bytes are 3200 bits, more than the longest part2_3_length drawn below, 2999.
      std::vector<uint8_t> bits(400);
      for (auto& x : bits) x = uint8_t(rng());
      bits.resize(bits.size() + 8, 0);
      // big_values counts pairs, so 288 covers all 576 lines.
      gi.big_values = int(rng() % 289);
      gi.part2_3_length = 1000 + int(rng() % 2000);
      for (int k = 0; k < 3; ++k) {
        int t = int(rng() % 32);
        // The standard defines no Huffman tables 4 and 14.
        if (t == 4 || t == 14) t = 0;
        gi.table_select[k] = t;
      }
      gi.count1table_select = int(rng() & 1);
      // Only long blocks carry region counts; for the other kinds the values set by prep have to
      // stay.
      if (kind == 0) {
        gi.region0_count = int(rng() % 16);
        gi.region1_count = int(rng() % 8);
      }
      MpaBitReader r1, r2;
      mpa_bits_init(&r1, bits.data(), 400);
      mpa_bits_init(&r2, bits.data(), 400);
      d->reader = &r1;
      // The different fills matter: the vectors can be equal at the end only if the exported entry
      // also clears the lines behind the last coded one.
      std::vector<int32_t> s1(576, 7), s2(576, 0);
      // 30 stands for bits already used by scale factors, so the data ends at part2_3_length - 30
      // from here. The inner routine takes that end as an absolute position.
      const int got = huff(&gi, d, s1.data(), 30);
      // Copied after the call, because the exported entry fills in region_pairs, which the inner
      // routine needs.
      const MpaGranuleInfo inner = gi;
      EXPECT_EQ(gi.region_pairs[0] + gi.region_pairs[1] + gi.region_pairs[2], gi.big_values);
      const int want = zel::mpa::decode_huffman(inner, &r2, s2.data(), mpa_bits_pos(&r2) + gi.part2_3_length - 30);
      EXPECT_EQ(got, want < 0 ? 1 : 0);
      // Handed over as sign * |x|^(4/3) with 13 fraction bits.
      for (int32_t& x : s2) x = (x < 0 ? -1 : 1) * int32_t(std::llround(std::pow(std::abs(x), 4.0 / 3.0) * 8192));
      EXPECT_EQ(s1, s2);
      EXPECT_EQ(mpa_bits_pos(&r1), mpa_bits_pos(&r2));
      MpaGranuleInfo again = gi;
      regions(&again);
      EXPECT_EQ(std::memcmp(again.region_pairs, gi.region_pairs, sizeof gi.region_pairs), 0);
    }

    // Reordering of the short bands and the hybrid filter bank.
    std::vector<int32_t> spec(576);
    // Each line holds its own index, so after the reordering a value tells where it came from.
    for (int i = 0; i < 576; ++i) spec[i] = i;
    if (kind != 0) {
      resort(d, gi.widths, gi.short_bands, gi.entries, spec.data());
      int line = 0;
      for (int e = 0; e < gi.long_entries; ++e) line += gi.widths[e];
      for (int e = 0; e < gi.long_entries; ++e) EXPECT_EQ(spec[e], e);
      for (int e = gi.long_entries; e + 2 < gi.entries; e += 3) {
        const int w = gi.widths[e];
        for (int j = 0; j < w; ++j)
          for (int n = 0; n < 3; ++n) ASSERT_EQ(spec[line + 3 * j + n], line + n * w + j) << e;
        line += 3 * w;
      }
    }
    // x and y see the same input for three rounds, so from the second round on the stored overlap
    // is compared too.
    MpaDecoder* x = make();
    MpaDecoder* y = make();
    for (int round = 0; round < 3; ++round) {
      std::vector<int32_t> a(576), b;
      for (auto& v : a) v = int32_t(rng() % (1u << 26)) - (1 << 25);
      b = a;
      int32_t pa[576], pb[576];
      // Long granules mostly get block type 0 and now and then 1 or 3, the start and stop windows;
      // type 2 belongs to the short kinds.
      const int bt = kind ? 2 : int(rng() % 4 == 0 ? 1 + rng() % 2 * 2 : 0);
      hybrid(x, a.data(), pa, bt, kind == 2 ? 2 : 0, 1);
      zel::mpa::hybrid_synthesis(y, b.data(), pb, bt, kind == 2 ? 2 : 0, 1, 576);
      ASSERT_EQ(std::memcmp(pa, pb, sizeof pa), 0) << round;
    }
    int32_t untouched[576] = {};
    std::vector<int32_t> z(576, 5);
    // The channel index is out of range, so the call has to return without touching the lines.
    hybrid(x, z.data(), untouched, 0, 0, 2);  // no third channel
    EXPECT_EQ(z[0], 5);
  }
}

TEST_F(MpaExports, LayerThreeBuildingBlocksGiveTheStandardsValues) {
  auto ms = fn<void (*)(int32_t*, int32_t*, int)>("mpa_decode_ms");
  auto is = fn<void (*)(int32_t*, int32_t*, int, int, int, int)>("mpa_decode_intensity");
  auto ill = fn<void (*)(const MpaGranuleInfo*, int*, int)>("mpa_set_ill_pos");
  auto scan = fn<void (*)(const MpaGranuleInfo*, const int32_t*, int*)>("mpa_scan_is_bands");
  auto scale = fn<void (*)(int32_t*, const int16_t*, const uint8_t*, int)>("mpa_scale_l3");
  auto sfa = fn<void (*)(MpaBitReader*, uint8_t*, int, int)>("mpa_read_sf_array");
  auto rescale = fn<void (*)(const MpaGranuleInfo*, const uint8_t*, int32_t*)>("mpa_rescaling");
  auto prep = fn<void (*)(const MpaDecoder*, MpaGranuleInfo*)>("mpa_prepare_grch_si");
  auto scf1 = fn<void (*)(MpaGranuleInfo*, const int*, MpaBitReader*, uint8_t*, int)>("mpa_decode_scalefacs");
  auto scf2 = fn<void (*)(MpaDecoder*, MpaGranuleInfo*, uint8_t*, int)>("mpa_decode_mpeg2_scalefacs");
  ASSERT_TRUE(ms && is && ill && scan && scale && sfa && rescale && prep && scf1 && scf2);
  // 1.0 with 27 fraction bits, the scale of requantised lines.
  const int32_t one = 1 << 27;

  // Middle/side: (M + S) / sqrt 2 and (M - S) / sqrt 2.
  int32_t l[2] = {one, one / 2}, r[2] = {0, one / 2};
  // The routine works in place, with M in l and S in r. The second pair has M = S, so all of it
  // goes to the left and the right becomes exactly 0.
  ms(l, r, 2);
  EXPECT_NEAR(l[0], one / std::sqrt(2.0), 1);
  EXPECT_NEAR(r[0], one / std::sqrt(2.0), 1);
  EXPECT_NEAR(l[1], one / std::sqrt(2.0), 1);
  EXPECT_EQ(r[1], 0);

  // Intensity: MPEG-1 position p splits as tan(p pi / 12); the lower
  // frequencies' positions as 2^(-k/4) (scale 0) on one side.
  struct IsCase {
    // kl and kr are the parts of the left input each side should get. In MPEG-1, position 3 is tan
    // 45 degrees = 1, an even split, and 0 and 6 put everything on one side. Otherwise an odd
    // position lowers the left and an even one the right: p = 3 at scale 1 gives 2^(-2/2) = 1/2.
    int p, mpeg1, scale;
    double kl, kr;
  } cases[] = {{0, 1, 0, 0, 1},           {6, 1, 0, 1, 0},         {3, 1, 0, 0.5, 0.5},
               {2, 0, 0, 1, std::pow(2, -0.25)}, {3, 0, 1, std::pow(2, -1.0), 1}, {0, 0, 0, 1, 1}};
  for (const IsCase& c : cases) {
    // The fill of 99 shows that the right channel is overwritten, even where the result is 0.
    int32_t a[3] = {one, -one / 4, 0}, b[3] = {99, 99, 99};
    is(a, b, c.p, 3, c.mpeg1, c.scale);
    EXPECT_NEAR(a[0], c.kl * one, 2) << c.p;
    EXPECT_NEAR(b[0], c.kr * one, 2) << c.p;
    EXPECT_NEAR(b[1], -c.kr * one / 4, 2) << c.p;
    EXPECT_EQ(b[2], 0);
  }
  int32_t a[1] = {one}, b[1] = {3};
  is(a, b, 7, 1, 1, 0);  // illegal for MPEG-1: left alone
  is(a, b, 31, 1, 0, 0);
  EXPECT_EQ(a[0], one);
  EXPECT_EQ(b[0], 3);

  // Illegal positions and the region that carries sound, on the long layout
  // of MPEG-1 at 44.1 kHz.
  MpaDecoder* d = make();
  d->header.version = 1;
  d->header.sampling_index = 0;
  MpaGranuleInfo gi{};
  prep(d, &gi);
  // 11 + 10 scale factors are transmitted for 22 bands, so the last band has no position of its
  // own to judge.
  gi.counts[0] = 11;
  gi.counts[1] = 10;
  int pos[40];
  for (int e = 0; e < 22; ++e) pos[e] = 7;
  ill(&gi, pos, 1);
  for (int e = 0; e < 21; ++e) EXPECT_EQ(pos[e], 31) << e;
  EXPECT_EQ(pos[21], 7);  // not transmitted
  // Outside MPEG-1 the illegal position depends on the field width: with 3 bits it is 2^3 - 1 = 7.
  // The second group has slen 0, so 7 is not its illegal value and stays.
  gi.slen[0] = 3;
  gi.slen[1] = 0;
  for (int e = 0; e < 22; ++e) pos[e] = 7;
  ill(&gi, pos, 0);
  for (int e = 0; e < 11; ++e) EXPECT_EQ(pos[e], 31) << e;
  for (int e = 11; e < 22; ++e) EXPECT_EQ(pos[e], 7) << e;
  std::vector<int32_t> right(576, 0);
  int start10 = 0;
  for (int e = 0; e < 10; ++e) start10 += gi.widths[e];
  // The second line of band 10, so the scan has to look inside the band, not just at its first
  // line.
  right[start10 + 1] = 5;  // band 10 carries sound
  for (int e = 0; e < 22; ++e) pos[e] = 2;
  // Everything up to the highest band with sound in the right channel is marked 31 and so left out
  // of intensity stereo; the bands above keep their positions.
  scan(&gi, right.data(), pos);
  for (int e = 0; e <= 10; ++e) EXPECT_EQ(pos[e], 31) << e;
  for (int e = 11; e < 22; ++e) EXPECT_EQ(pos[e], 2) << e;

  // Gain step: e = d / 4 - 37 with the factor of d & 3, saturated.
  const uint8_t widths[6] = {1, 1, 1, 1, 1, 1};
  // 148 / 4 - 37 = 0 leaves 65536 * 23170 / 2^16 = 23170; 151 has the same exponent with the
  // factor for 3; 152 doubles. 23 gives an exponent of -32, which leaves nothing, and 272 gives
  // 31, which saturates.
  const int16_t exps[6] = {148, 151, 152, 23, 272, 272};
  int32_t sp[6] = {65536, 65536, 65536, 65536, 1 << 30, -(1 << 30)};
  scale(sp, exps, widths, 6);
  EXPECT_EQ(sp[0], 23170);
  EXPECT_EQ(sp[1], 38968);
  EXPECT_EQ(sp[2], 2 * 23170);
  EXPECT_EQ(sp[3], 0);
  EXPECT_EQ(sp[4], INT32_MAX);
  EXPECT_EQ(sp[5], INT32_MIN);

  // Scale factor arrays: slen bits each, zeros for slen 0.
  uint8_t bytes[16] = {0xB3, 0x5A};
  MpaBitReader br;
  mpa_bits_init(&br, bytes, 8);
  uint8_t sf[4] = {9, 9, 9, 9};
  sfa(&br, sf, 3, 2);
  EXPECT_EQ(sf[0], 5);  // 101
  EXPECT_EQ(sf[1], 4);  // 100
  sfa(&br, sf + 2, 0, 2);
  EXPECT_EQ(sf[2], 0);
  EXPECT_EQ(sf[3], 0);

  // MPEG-1 scale factors of a long block, scalefac_compress 15 (4 and 3
  // bits): 11 values of 4 bits, 10 of 3; in granule 1 a group with scfsi set
  // keeps its values.
  std::vector<uint8_t> sfb(32, 0);
  zel::test::BitWriter w;
  for (int i = 0; i < 11; ++i) w.put(uint32_t(i), 4);
  for (int i = 0; i < 10; ++i) w.put(uint32_t(7 - i % 8), 3);
  const std::vector<uint8_t> sbytes = w.bytes;
  std::copy(sbytes.begin(), sbytes.end(), sfb.begin());
  gi.scalefac_compress = 15;
  uint8_t scf[40];
  // The fill shows which entries are written; band 21 is not transmitted and has to become 0.
  std::memset(scf, 0xEE, sizeof scf);
  mpa_bits_init(&br, sfb.data(), 24);
  const int scfsi[4] = {0, 0, 0, 0};
  scf1(&gi, scfsi, &br, scf, 0);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(scf[i], i);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(scf[11 + i], 7 - i % 8);
  EXPECT_EQ(scf[21], 0);
  EXPECT_EQ(gi.slen[0], 4);
  EXPECT_EQ(gi.slen[1], 3);
  // 11 * 4 + 10 * 3 = 74 bits.
  EXPECT_EQ(mpa_bits_pos(&br), 74);
  const int keep_first[4] = {1, 0, 0, 0};
  mpa_bits_init(&br, sfb.data(), 24);
  uint8_t scf_g1[40];
  std::memcpy(scf_g1, scf, sizeof scf);
  // 42 does not fit a 4-bit field, so finding it afterwards proves that the entry was kept.
  scf_g1[0] = 42;
  scf1(&gi, keep_first, &br, scf_g1, 1);
  EXPECT_EQ(scf_g1[0], 42);  // group 0 kept, bands 6.. read from the start
  // With bands 0 to 5 skipped, the first four bits of the data, a 0, go to band 6.
  EXPECT_EQ(scf_g1[6], 0);

  // The lower frequencies: scalefac_compress 0 reads nothing (all slen 0).
  d->header.version = 0;
  MpaGranuleInfo g2{};
  prep(d, &g2);
  g2.scalefac_compress = 0;
  mpa_bits_init(&br, sfb.data(), 24);
  d->reader = &br;
  std::memset(scf, 0xEE, sizeof scf);
  scf2(d, &g2, scf, 0);
  // All 39 entries are cleared, although this long granule uses only 22.
  for (int i = 0; i < 39; ++i) EXPECT_EQ(scf[i], 0) << i;
  EXPECT_EQ(mpa_bits_pos(&br), 0);
  EXPECT_EQ(g2.counts[0], 6);

  // Requantisation of sign * |x|^(4/3) * 8192: times 2^((global_gain - 210)
  // / 4) (here 2), also for values between the integers' powers, over the
  // whole 32-bit range (beyond the +-4.0 the frame decoder holds its own
  // lines at), saturated at its limits; and the gain step of the same values
  // within its 32-bit rounding.
  gi.global_gain = 214;
  gi.scalefac_scale = 0;
  gi.preflag = 0;
  // The factor is 2 and the scale goes from 13 to 27 fraction bits, so out = in * 32768: 65535
  // still fits at 2147450880, while 65536 reaches 2^31 and saturates.
  const struct {
    int32_t in;
    int64_t out;
  } requant[] = {
      {8192, 2 * one},        {-8192, -2 * one},    {3 * 8192 / 4, 3 * one / 2},
      {20480, 5 * one},       {-20480, -5 * one},   {65535, 2147450880},  // 15.99976
      {65536, INT32_MAX},     {-65536, INT32_MIN},  {-16 * 8192, INT32_MIN},  // 16, -16, -32 (x = -8)
      {16 * 8192, INT32_MAX},
  };
  std::vector<int32_t> q(576, 0);
  for (size_t i = 0; i < std::size(requant); ++i) q[i] = requant[i].in;
  // Copied before rescale changes q in place, so both routines start from the same values.
  std::vector<int32_t> g = q;
  std::memset(scf, 0, sizeof scf);
  rescale(&gi, scf, q.data());
  for (size_t i = 0; i < std::size(requant); ++i) EXPECT_EQ(q[i], requant[i].out) << requant[i].in;
  std::vector<int16_t> gains(22, int16_t(gi.global_gain));
  scale(g.data(), gains.data(), gi.widths, 22);
  // Exponent 214 / 4 - 37 = 16 shifts the rounded product left by 16 bits, hence the tolerance of
  // 2^16.
  for (size_t i = 0; i < std::size(requant); ++i) EXPECT_NEAR(g[i], q[i], 1 << 16) << requant[i].in;

  // The hybrid filter bank holds such lines at +-4.0, as the frame decoder
  // does: the same PCM as from the lines held beforehand.
  auto hybrid = fn<void (*)(MpaDecoder*, int32_t*, int32_t*, int, int, int)>("mpa_hybrid_synthesis");
  ASSERT_TRUE(hybrid);
  std::vector<int32_t> held = q;
  for (int32_t& v : held) v = std::clamp(v, -4 * one, 4 * one);
  // Each variant keeps a decoder through both block types, so the second pass also compares the
  // overlap left by the first.
  MpaDecoder* wide_d = make();
  MpaDecoder* held_d = make();
  for (int bt : {0, 2}) {
    // The filter bank may change its input, so each pass works on fresh copies.
    std::vector<int32_t> a = q, b = held;
    int32_t pa[576], pb[576];
    hybrid(wide_d, a.data(), pa, bt, 0, 0);
    hybrid(held_d, b.data(), pb, bt, 0, 0);
    EXPECT_EQ(std::memcmp(pa, pb, sizeof pa), 0) << "block type " << bt;
  }
}

}  // namespace
