// Hand-made streams: picture order count of the three types, long-term
// references and memory management operations, list reordering, output
// order and time stamps, skip modes, refused features and hostile values.
#include <gtest/gtest.h>

#include "builder.h"
#include "h264/bitstream.h"
#include "h264/stages.h"
#include "stream_util.h"

using namespace h264test;

namespace {

// Feeds a fixed list of units to a decoder context. A test builds the units first, constructs one
// of these, calls picture() once for each status it expects, and then reads the decoder's state
// through ctx. It is meant to be a local that is not copied, because the destructor frees ctx.
struct Dec {
  H264dContext* ctx = nullptr;
  Feeder feed;
  // EXPECT rather than ASSERT, since the fatal gtest macros return from the function and cannot be
  // used in a constructor. The feeder is attached last, when its units and stamps are in place. A
  // test that passes ts gives one stamp per unit, parameter sets included.
  explicit Dec(const std::vector<std::vector<uint8_t>>& units, std::vector<uint32_t> ts = {}) {
    EXPECT_EQ(h264d_init_decoder(nullptr, &ctx, 0, nullptr), 0);
    for (auto& u : units) feed.nals.push_back({0, u});
    feed.ts = std::move(ts);
    feed.attach(ctx);
  }
  // The destructor body runs before the members are destroyed, so the context is gone before the
  // feeder it was attached to.
  ~Dec() { h264d_free_decoder(ctx); }
  // Decodes one picture (decode order); its status.
  int picture() {
    // The output record is thrown away; tests that decode in this order look at ctx->last_decoded
    // and the reference arrays instead.
    H264dOutput out{};
    return h264d_decode_picture(ctx, nullptr, &out);
  }
  // Frame numbers of the short-term references in the decoder's own order. The tests compare whole
  // vectors, so they pin the order as well as the contents: newest first, as in {4, 2}.
  std::vector<int> shorts() const {
    std::vector<int> v;
    for (int i = 0; i < ctx->short_ref_count; ++i) v.push_back(ctx->short_ref[i]->frame_num);
    return v;
  }
  // Pairs of (frame_num, long-term index) in the decoder's own order, which the tests expect to
  // rise by index: {{3, 0}, {1, 1}} is frame 3 at index 0, then frame 1 at index 1.
  std::vector<std::pair<int, int>> longs() const {
    std::vector<std::pair<int, int>> v;
    for (int i = 0; i < ctx->long_ref_count; ++i)
      v.push_back({ctx->long_ref[i]->frame_num, ctx->long_ref[i]->long_term_frame_idx});
    return v;
  }
};

// The two parameter sets that must come before the first slice. Callers append slices to the
// result, so unit 0 is the sequence set, unit 1 the picture set and the first slice is unit 2.
std::vector<std::vector<uint8_t>> head(const SpsOpts& s = {}, const PpsOpts& p = {}) {
  return {make_sps(s), make_pps(p)};
}

TEST(H264Poc, ThreeTypes) {
  // One coded picture and the order count it must get. A ref_idc of 0 makes it a non-reference
  // picture, after which the next picture repeats its frame_num, as the pairs with frame_num 3 or
  // 6 below do.
  struct Pic {
    bool idr;
    int ref_idc, frame_num, lsb;
    int expect;
  };
  struct Case {
    const char* name;
    SpsOpts sps;
    std::vector<Pic> pics;
  };
  SpsOpts t0;  // MaxPicOrderCntLsb 16
  // Type 2 derives the count from frame_num alone: 2 x (FrameNumOffset + frame_num), less 1 for a
  // non-reference picture. Frame 3 thus gives 5 unreferenced and 6 as a reference. In the wrap
  // case frame_num falls from 15 to 0, the offset becomes 16 and the count 32.
  SpsOpts t2;
  t2.poc_type = 2;
  // One cycle adds 4 + 2 = 6. Reference frame 3 is one full cycle plus the first step, 6 + 4 = 10.
  // A non-reference frame 3 counts from the frame before it, which gives 6, and then adds the
  // offset of -3, so 3 is expected.
  SpsOpts t1;
  t1.poc_type = 1;
  t1.cycle = {4, 2};
  t1.offset_for_non_ref_pic = -3;
  SpsOpts t0w;  // frame numbers wrap at 16, lsb at 16
  // In the type 0 case the lsb falls from 12 to 0. A drop of at least half of 16 means a wrap, so
  // the upper part grows by 16 and the count is 16. The later step from 4 down to 2 is too small
  // for a wrap and gives 16 + 2 = 18.
  const Case cases[] = {
      {"type0", t0, {{true, 3, 0, 0, 0}, {false, 2, 1, 4, 4}, {false, 2, 2, 8, 8}, {false, 2, 3, 12, 12},
                     {false, 2, 4, 0, 16}, {false, 2, 5, 4, 20}, {false, 0, 6, 2, 18}, {false, 2, 6, 10, 26}}},
      {"type2", t2, {{true, 3, 0, 0, 0}, {false, 2, 1, 0, 2}, {false, 2, 2, 0, 4}, {false, 0, 3, 0, 5},
                     {false, 2, 3, 0, 6}}},
      // type 1: cycle {4, 2}: expected counts 0, 4, 6, 10, 12 for absFrameNum 0..4
      {"type1", t1, {{true, 3, 0, 0, 0}, {false, 2, 1, 0, 4}, {false, 2, 2, 0, 6}, {false, 0, 3, 0, 3},
                     {false, 2, 3, 0, 10}}},
      // frame_num wraps after 15 with POC type 2: FrameNumOffset grows
      {"type2_wrap", t2, {{true, 3, 0, 0, 0}, {false, 2, 15, 0, 30}, {false, 2, 0, 0, 32}, {false, 2, 1, 0, 34}}},
  };
  for (const Case& c : cases) {
    auto units = head(c.sps);
    for (const Pic& p : c.pics) {
      SliceOpts s;
      s.idr = p.idr;
      s.ref_idc = p.ref_idc;
      // Slice types 5 and 7 are P and I, in the form that promises the same type for all slices of
      // the picture.
      s.slice_type = p.idr ? 7 : 5;
      s.frame_num = p.frame_num;
      // The slice header's layout depends on the sequence set's type: the lsb is present only for
      // type 0. A mismatch here would shift every field after it.
      s.poc_type = c.sps.poc_type;
      s.poc_lsb = p.lsb;
      units.push_back(make_slice(s));
    }
    Dec r(units);
    for (size_t i = 0; i < c.pics.size(); ++i) {
      ASSERT_EQ(r.picture(), H264D_PICTURE_READY) << c.name << " " << i;
      EXPECT_EQ(r.ctx->last_decoded->poc, c.pics[i].expect) << c.name << " picture " << i;
    }
  }
}

TEST(H264Poc, FullWidthBeyondSixteenBits) {
  // Type 2 counts 2 x (FrameNumOffset + frame_num): past 32767 after 16384
  // frames; made quick with MaxFrameNum 65536 and a jump.
  SpsOpts s;
  s.poc_type = 2;
  // 12 + 4 gives 16 bits of frame_num, so MaxFrameNum is 65536. The slices below must set
  // log2_max_frame_num to the same 16, or the header would be read at the wrong width.
  s.log2_max_frame_num_minus4 = 12;
  auto units = head(s);
  for (int fn : {0, 20000, 30000, 40000, 60000, 100, 30000}) {
    SliceOpts o;
    o.idr = fn == 0;
    o.ref_idc = 2;
    o.slice_type = fn == 0 ? 7 : 5;
    o.frame_num = fn;
    o.log2_max_frame_num = 16;
    o.poc_type = 2;
    units.push_back(make_slice(o));
  }
  Dec r(units);
  // 20000 already gives 40000, more than a signed 16-bit count holds. The fall from 60000 to 100
  // is a wrap and adds 65536 to the offset, giving 131272; the final 30000 lies in the same cycle
  // and adds no more.
  for (int expect : {0, 40000, 60000, 80000, 120000, 2 * (65536 + 100), 2 * (65536 + 30000)}) {
    ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
    EXPECT_EQ(r.ctx->last_decoded->poc, expect);
  }
}

TEST(H264Refs, LongTermOperationsAndReordering) {
  SpsOpts sps;
  sps.num_ref_frames = 3;
  PpsOpts pps;
  auto units = head(sps, pps);
  SliceOpts s;
  // 0: IDR kept as long-term index 0
  s.idr = true;
  s.slice_type = 7;
  s.long_term_reference_flag = true;
  units.push_back(make_slice(s));
  // Clears the IDR and long-term flags along with the slice type, so the pictures that follow are
  // ordinary P references.
  s = {};
  // 1: P, sliding window
  s.frame_num = 1;
  s.poc_lsb = 2;
  units.push_back(make_slice(s));
  // 2: P; operation 3 makes frame 1 (picNumX = 2 - 1) long-term index 1
  s.frame_num = 2;
  s.poc_lsb = 4;
  s.mmco = {{3, 0, 1}};
  units.push_back(make_slice(s));
  // 3: P; operation 2 drops long-term 0, operation 6 keeps this one as index 0
  s.frame_num = 3;
  s.poc_lsb = 6;
  s.mmco = {{2, 0}, {6, 0}};
  units.push_back(make_slice(s));
  // 4: P with three references, list reordered: long-term 1 first, then
  // frame 2 (picNum 4 - 2); operation 4 then drops long-term indices >= 1
  s.frame_num = 4;
  s.poc_lsb = 8;
  s.num_ref_idx_override = 3;
  // Command 2 names a long-term picture by its number, here 1. Command 0 subtracts its value plus
  // one from the current number: 4 - (1 + 1) = 2. The default list is frames 2, 3, 1 (short-term
  // first, then long-term by index); moving frame 1 and then frame 2 to the front leaves 1, 2, 3.
  s.reorder = {{2, 1}, {0, 1}};
  s.mmco = {{4, 1}};
  units.push_back(make_slice(s));
  // 5: P; operation 5 drops everything and restarts numbering and order
  s = {};
  // The reset also drops the override and the reordering of picture 4, which would otherwise be
  // written into this slice too.
  s.frame_num = 5;
  s.poc_lsb = 10;
  s.mmco = {{5}};
  units.push_back(make_slice(s));
  // 6: P after operation 5: frame_num 1, order count from 0
  s = {};
  s.frame_num = 1;
  s.poc_lsb = 2;
  units.push_back(make_slice(s));

  Dec r(units);
  using LT = std::vector<std::pair<int, int>>;
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), std::vector<int>{});
  EXPECT_EQ(r.longs(), (LT{{0, 0}}));
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), std::vector<int>{1});
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), std::vector<int>{2});
  EXPECT_EQ(r.longs(), (LT{{0, 0}, {1, 1}}));
  // Three references are now held, the full num_ref_frames: frame 2 short-term, frames 3 and 1
  // long-term. The next slice needs all three for its list.
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), std::vector<int>{2});
  EXPECT_EQ(r.longs(), (LT{{3, 0}, {1, 1}}));
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  std::vector<int> list_after4;  // the lists stay as the last slice left them
  // An empty entry becomes -1, so a missing reference shows up as a mismatch in the comparison
  // instead of a null dereference.
  for (int i = 0; i < 3; ++i) list_after4.push_back(r.ctx->list0[i] ? r.ctx->list0[i]->frame_num : -1);
  EXPECT_EQ(list_after4, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(r.shorts(), (std::vector<int>{4, 2}));
  EXPECT_EQ(r.longs(), (LT{{3, 0}}));
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), std::vector<int>{0});  // frame_num 0 after operation 5
  EXPECT_EQ(r.longs(), LT{});
  // The slice carried lsb 10, but operation 5 rebases the picture itself to 0. The next picture's
  // lsb 2 therefore counts from 0, and its frame_num 1 follows on from 0 without a gap.
  EXPECT_EQ(r.ctx->last_decoded->poc, 0);
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.ctx->last_decoded->poc, 2);
  EXPECT_EQ(r.shorts(), (std::vector<int>{1, 0}));
}

TEST(H264Refs, SlidingWindowAndIdrUnmarksEverything) {
  SpsOpts sps;
  sps.num_ref_frames = 2;
  auto units = head(sps);
  SliceOpts s;
  s.idr = true;
  s.slice_type = 7;
  units.push_back(make_slice(s));
  for (int fn = 1; fn <= 3; ++fn) {
    s = {};
    s.frame_num = fn;
    s.poc_lsb = 2 * fn;
    units.push_back(make_slice(s));
  }
  s = {};
  s.idr = true;
  s.slice_type = 7;
  s.idr_pic_id = 1;
  units.push_back(make_slice(s));
  Dec r(units);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  // With room for two references, frame 2 pushes out the IDR picture and frame 3 pushes out frame
  // 1.
  EXPECT_EQ(r.shorts(), (std::vector<int>{3, 2}));
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), std::vector<int>{0});
}

TEST(H264Refs, FrameNumGapFilledThroughTheSlidingWindow) {
  SpsOpts sps;
  sps.num_ref_frames = 2;
  sps.poc_type = 2;
  auto units = head(sps);
  // The jump from 1 to 4 is the gap under test; the slices themselves are otherwise ordinary.
  for (int fn : {0, 1, 4, 5}) {
    SliceOpts s;
    s.idr = fn == 0;
    s.slice_type = fn == 0 ? 7 : 5;
    s.frame_num = fn;
    s.poc_type = 2;
    units.push_back(make_slice(s));
  }
  Dec r(units);
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  // Frames 2 and 3 were missing: 3 (non-existing) is the newest reference
  // before 4, and 1 left through the window.
  EXPECT_EQ(r.ctx->list0[0]->frame_num, 3);
  EXPECT_EQ(r.ctx->list0[0]->non_existing, 1);
  // The count follows the coded frame_num, 2 x 4 = 8, although frames 2 and 3 never arrived.
  EXPECT_EQ(r.ctx->last_decoded->poc, 8);
  // The filled-in frame 3 takes one of the two places just as a decoded frame would, and leaves
  // only when frame 5 arrives.
  EXPECT_EQ(r.shorts(), (std::vector<int>{4, 3}));
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.shorts(), (std::vector<int>{5, 4}));
  // Non-existing frames are never output.
  Dec o(units);
  H264dOutput out{};
  int n = 0;
  while (h264d_decoder_decode_picture_in_display_order(o.ctx, nullptr, &out) == H264D_PICTURE_READY) {
    EXPECT_EQ(out.picture->non_existing, 0);
    ++n;
  }
  EXPECT_EQ(n, 4);
}

TEST(H264Output, DisplayOrderTimestampsAndIdrBoundary) {
  auto units = head();
  // Two stamps for the parameter sets that head() has put in front, so that each later stamp lines
  // up with its slice.
  std::vector<uint32_t> ts{0, 0};
  // Adds the unit and its stamp together, which keeps the two vectors the same length.
  auto add = [&](bool idr, int fn, int lsb, uint32_t t, int idr_id = 0) {
    SliceOpts s;
    s.idr = idr;
    s.slice_type = idr ? 7 : 5;
    s.frame_num = fn;
    s.poc_lsb = lsb;
    s.idr_pic_id = idr_id;
    units.push_back(make_slice(s));
    ts.push_back(t);
  };
  add(true, 0, 0, 100);
  add(false, 1, 8, 200);
  add(false, 2, 4, 300);
  add(true, 0, 0, 400, 1);  // pictures before it leave first
  add(false, 1, 6, 500);
  add(false, 2, 2, 600);
  Dec r(units, ts);
  std::vector<std::pair<int, uint32_t>> got;
  int lasts = 0;
  H264dOutput out{};
  // The bound ends the test even if the decoder never reports the end of the sequence; six
  // pictures are expected.
  for (int i = 0; i < 20; ++i) {
    const int st = h264d_decoder_decode_picture_in_display_order(r.ctx, nullptr, &out);
    if (st == H264D_END_OF_SEQUENCE) break;
    ASSERT_EQ(st, H264D_PICTURE_READY);
    got.push_back({out.poc, out.ts});
    lasts += out.last;
    if (got.size() == 6) {
      EXPECT_EQ(out.last, 1);
    }
  }
  // Counts are ordered within each IDR period, and the stamps come out rising rather than staying
  // with their pictures: the picture with count 8 was fed with stamp 200 but leaves third with
  // 300, while count 4 leaves with 200.
  const std::vector<std::pair<int, uint32_t>> want{{0, 100}, {4, 200}, {8, 300}, {0, 400}, {2, 500}, {6, 600}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lasts, 1);
}

TEST(H264Skip, WaitForIAndSkipB) {
  auto units = head();
  SliceOpts s;
  s.idr = true;
  s.slice_type = 7;
  units.push_back(make_slice(s));
  s = {};
  s.frame_num = 1;
  s.poc_lsb = 2;
  units.push_back(make_slice(s));  // P: dropped while waiting
  s.frame_num = 2;
  s.poc_lsb = 4;
  s.slice_type = 7;
  units.push_back(make_slice(s));  // I: decoded, ends the wait
  s.frame_num = 3;
  s.poc_lsb = 6;
  s.slice_type = 5;
  // Still a P slice: it is dropped for having ref_idc 0, not for its type. The next slice has the
  // same type and frame_num but ref_idc 2, and is decoded.
  s.ref_idc = 0;
  units.push_back(make_slice(s));  // non-reference: dropped by skip-B
  s.ref_idc = 2;
  s.poc_lsb = 8;
  units.push_back(make_slice(s));
  Dec r(units);
  ASSERT_EQ(r.picture(), H264D_PICTURE_READY);
  h264d_set_wait_for_i_frame(r.ctx);
  EXPECT_EQ(r.picture(), H264D_DROPPED);
  EXPECT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(r.ctx->wait_for_i, 0);
  h264d_set_skip_b_frame(r.ctx);
  h264d_clear_skip_b_frame(r.ctx);  // still dropped until the next IDR
  EXPECT_EQ(r.picture(), H264D_DROPPED);
  EXPECT_EQ(r.picture(), H264D_PICTURE_READY);
  EXPECT_EQ(h264d_get_Icount(r.ctx), 2);
  EXPECT_EQ(h264d_get_Pcount(r.ctx), 1);
}

TEST(H264Refused, StatusesOfUnsupportedAndBrokenUnits) {
  auto idr = [] {
    SliceOpts s;
    s.idr = true;
    s.slice_type = 7;
    return make_slice(s);
  };
  auto sps = [](auto f) {
    SpsOpts o;
    f(o);
    return make_sps(o);
  };
  auto pps = [](auto f) {
    PpsOpts o;
    f(o);
    return make_pps(o);
  };
  auto slice = [](auto f) {
    SliceOpts o;
    f(o);
    return make_slice(o);
  };
  // A stream and the first status other than "picture ready" it must produce. Cases that fail only
  // when a slice activates the sets, such as the store that is too small (level 1 holds 396
  // macroblocks, so 396 / 99 = 4 frames where 5 are asked for), include an IDR slice.
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> units;
    int status;
  };
  Bits huge_ue;  // a ue(v) of 2^32 - 2 where a small count belongs
  const std::vector<Case> cases{
      {"high profile", {sps([](SpsOpts& o) { o.profile = 100; })}, H264D_UNSUPPORTED_PROFILE},
      {"level 5.2", {sps([](SpsOpts& o) { o.level = 52; })}, H264D_UNSUPPORTED_PROFILE},
      {"fields", {sps([](SpsOpts& o) { o.frame_mbs_only = 0; })}, H264D_UNSUPPORTED_FIELD},
      {"poc type 3", {sps([](SpsOpts& o) { o.poc_type = 3; })}, H264D_ERR_POC_TYPE},
      {"17 reference frames", {sps([](SpsOpts& o) { o.num_ref_frames = 17; })}, H264D_ERR_DPB_SIZE},
      {"too big", {sps([](SpsOpts& o) { o.width_mbs = 4000; })}, H264D_ERR_SYNTAX},
      {"too many macroblocks", {sps([](SpsOpts& o) { o.width_mbs = 200, o.height_mbs = 200; })}, H264D_ERR_SYNTAX},
      {"sps id 32", {sps([](SpsOpts& o) { o.id = 32; })}, H264D_ERR_SYNTAX},
      {"cabac", {make_sps({}), pps([](PpsOpts& o) { o.cabac = 1; })}, H264D_UNSUPPORTED_CABAC},
      {"slice groups", {make_sps({}), pps([](PpsOpts& o) { o.slice_groups = 1; })}, H264D_UNSUPPORTED_FMO},
      {"pps id 128", {make_sps({}), pps([](PpsOpts& o) { o.id = 128; })}, H264D_ERR_SYNTAX},
      {"33 default refs", {make_sps({}), pps([](PpsOpts& o) { o.num_ref_idx_l0 = 33; })}, H264D_ERR_SYNTAX},
      {"store too small",
       {sps([](SpsOpts& o) { o.level = 10, o.width_mbs = 11, o.height_mbs = 9, o.num_ref_frames = 5; }), make_pps({}),
        idr()},
       H264D_ERR_DPB_SIZE},
      {"sp slice", {make_sps({}), make_pps({}), slice([](SliceOpts& o) { o.slice_type = 8, o.ref_idc = 2; })},
       H264D_UNSUPPORTED_SP},
      {"si slice", {make_sps({}), make_pps({}), slice([](SliceOpts& o) { o.slice_type = 9; })}, H264D_UNSUPPORTED_SI},
      {"no parameter sets", {idr()}, H264D_ERR_SYNTAX},
      {"idr frame_num 1",
       {sps([](SpsOpts& o) { o.poc_type = 2; }), make_pps({}),
        slice([](SliceOpts& o) { o.idr = true, o.slice_type = 7, o.frame_num = 1, o.poc_type = 2; })},
       H264D_ERR_IDR_FRAME_NUM},
      {"33 active refs", {make_sps({}), make_pps({}), idr(), slice([](SliceOpts& o) {
                            o.frame_num = 1, o.num_ref_idx_override = 33;
                          })},
       H264D_ERR_SYNTAX},
      {"reorder idc 4", {make_sps({}), make_pps({}), idr(), slice([](SliceOpts& o) {
                           o.frame_num = 1, o.reorder = {{4, 0}};
                         })},
       H264D_ERR_REORDER_IDC},
      {"reorder beyond the list", {make_sps({}), make_pps({}), idr(), slice([](SliceOpts& o) {
                                     o.frame_num = 1, o.reorder = {{0, 0}, {0, 0}};
                                   })},
       H264D_ERR_REORDER_COUNT},
      {"reorder difference too big", {make_sps({}), make_pps({}), idr(), slice([](SliceOpts& o) {
                                        // The coded value is the difference less one, so 16 means
                                        // 17, more than the 16 frame numbers there are.
                                        o.frame_num = 1, o.reorder = {{0, 16}};
                                      })},
       H264D_ERR_MB},
      {"data partition", {make_sps({}), make_pps({}), {0x44, 0x80}}, H264D_ERR_ALLOC},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> units = c.units;
    Dec r(units);
    int st = 0;
    // Accepted parameter sets return no status of their own, so the loop only has to pass over
    // good pictures. A stream that was wrongly accepted would end with the end-of-sequence status
    // and fail the comparison.
    for (int i = 0; i < 10; ++i) {
      st = r.picture();
      if (st != H264D_PICTURE_READY) break;
    }
    EXPECT_EQ(st, c.status) << c.name;
  }
}

// A size refusal names its limit; the note goes with that unit only, so a
// later refusal of the same code gives its own cause.
TEST(H264Refused, SizeCausesBelongToTheirOwnUnit) {
  SpsOpts wide, small;
  wide.width_mbs = 4000;
  small.width_mbs = 3;
  small.height_mbs = 2;
  PpsOpts bad_id;
  bad_id.id = 128;
  SliceOpts idr;
  idr.idr = true;
  idr.slice_type = 7;
  // All three refusals share one status code, so only the cause text tells them apart. The bad
  // picture set comes directly after the wide sequence set, where a note left over from the first
  // refusal would show.
  Dec r({make_sps(wide), make_pps(bad_id), make_sps(small), make_pps({}), make_slice(idr)});
  // Set before the first picture() call. The 3 x 2 set is 6 macroblocks, which only this lowered
  // limit refuses.
  r.ctx->max_pic_mbs = 4;
  EXPECT_EQ(r.picture(), H264D_ERR_SYNTAX);
  EXPECT_STREQ(zel::h264::status_cause(r.ctx, H264D_ERR_SYNTAX), "a width of 4000 macroblocks, above the 2,047 limit");
  EXPECT_EQ(r.picture(), H264D_ERR_SYNTAX);
  EXPECT_STREQ(zel::h264::status_cause(r.ctx, H264D_ERR_SYNTAX), "a parameter set or slice header out of range");
  EXPECT_EQ(r.picture(), H264D_ERR_SYNTAX);  // the two sets pass; the slice activates 3 x 2
  EXPECT_STREQ(zel::h264::status_cause(r.ctx, H264D_ERR_SYNTAX),
               "a picture of 6 macroblocks, above the 4 set for this decoder");
}

TEST(H264Refused, UnknownProfileIsSkippedAndRedundantSlicesIgnored) {
  SpsOpts odd;
  odd.profile = 44;
  PpsOpts pps;
  // This flag makes slice headers carry redundant_pic_cnt; 0 marks the primary slice and anything
  // above it a redundant copy.
  pps.redundant_pic_cnt_present = 1;
  SliceOpts s;
  s.idr = true;
  s.slice_type = 7;
  s.redundant_pic_cnt = 0;
  auto primary = make_slice(s);
  s.redundant_pic_cnt = 1;
  s.tail = [](Bits& b) { b.put(0xFFFF, 16); };  // never read
  auto redundant = make_slice(s);
  Dec r({make_sps(odd), make_sps({}), make_pps(pps), primary, redundant});
  EXPECT_EQ(r.picture(), H264D_PICTURE_READY);
  // The redundant slice yields neither an error nor a second picture, although its data is only
  // one bits.
  EXPECT_EQ(r.picture(), H264D_END_OF_SEQUENCE);
  EXPECT_EQ(r.ctx->i_count, 1);
}

TEST(H264Sets, VuiAndStoreSizes) {
  struct Case {
    int level, w, h, refs;
    int vui_max_dec;  // -1 none
    int dpb;
  };
  const Case cases[] = {
      {31, 80, 45, 3, -1, 5},   // 1280x720
      {30, 22, 18, 3, -1, 16},  // 352x288: 20, capped
      {30, 1, 1, 0, 0, 1},
      {30, 1, 1, 3, 100, 16},  // clamped to what the store holds
  };
  for (const Case& c : cases) {
    SpsOpts s;
    s.level = c.level;
    s.width_mbs = c.w;
    s.height_mbs = c.h;
    s.num_ref_frames = c.refs;
    if (c.vui_max_dec >= 0) {
      const int mdf = c.vui_max_dec;
      // Writes the VUI fields by hand in syntax order. With the eight flags at 0 none of their
      // optional fields follow, so the restriction flag comes next; the last value is
      // max_dec_frame_buffering, the one under test.
      s.vui = [mdf](Bits& b) {
        for (int i = 0; i < 8; ++i) b.u1(0);  // aspect .. pic_struct flags
        b.u1(1);  // bitstream_restriction_flag
        b.u1(1);
        b.ue(0);
        b.ue(0);
        b.ue(16);
        b.ue(16);
        b.ue(0);
        b.ue(uint64_t(mdf));
      };
    }
    SliceOpts o;
    o.idr = true;
    o.slice_type = 7;
    o.tail = [](Bits& b) { b.put(0, 1); };
    Dec r({make_sps(s), make_pps({}), make_slice(o)});
    // The status is ignored because the slice has no real macroblock data. Its header is enough to
    // activate the sequence set, which fixes dpb_size. For level 3.1 that is 18000 / 3600 = 5
    // frames.
    r.picture();
    EXPECT_EQ(r.ctx->dpb_size, c.dpb) << c.level << " " << c.w << "x" << c.h;
  }
  EXPECT_STREQ(h264d_status_msg(203), "Unspecified error");
  EXPECT_STREQ(h264d_status_msg(106), "Seqeunce parameter set error");
  EXPECT_STREQ(h264d_status_msg(255), "Unspecified error");
  EXPECT_STREQ(h264d_status_msg(205), "CABAC not supported");
}

TEST(H264Sets, HostileUnitsAreSurvived) {
  // Truncated and random units of every kind: statuses, never a crash or a
  // read outside the unit (checked by the sanitizers).
  uint32_t seed = 12345;
  // A fixed seed and unsigned arithmetic, which wraps by definition, make each run produce the
  // same units, so a failing round can be repeated.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
  const auto good_sps = make_sps({}), good_pps = make_pps({});
  SliceOpts so;
  so.idr = true;
  so.slice_type = 7;
  const auto good_idr = make_slice(so);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::vector<uint8_t>> units;
    for (const auto* u : {&good_sps, &good_pps, &good_idr}) {
      std::vector<uint8_t> v = *u;
      // The new length is between 1 and the old size, never 0, because the next line takes a
      // remainder by it. Up to two bit flips follow, and they may hit the header byte too.
      if (rnd() % 2) v.resize(1 + rnd() % v.size());
      for (int k = rnd() % 3; k > 0; --k) v[rnd() % v.size()] ^= uint8_t(1 << (rnd() % 8));
      units.push_back(v);
    }
    // A new decoder for each round, so damage from one round cannot hide or cause a failure in the
    // next. Statuses are not compared; finishing is the test.
    Dec r(units);
    for (int i = 0; i < 5; ++i)
      if (r.picture() == H264D_END_OF_SEQUENCE) break;
  }
}

}  // namespace
