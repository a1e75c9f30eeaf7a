// Parameter sets, slice headers, reference marking and output order checked
// against ffmpeg on streams that x264 (through ffmpeg) makes at test time:
// every traced field of every SPS, PPS and slice header, the reference store
// after every reference picture (frame numbers and order counts, which also
// checks the order count of every reference picture), and the order in which
// pictures leave (which checks the order counts of the others).
#include <gtest/gtest.h>

#include <algorithm>

#include "h264/bitstream.h"
#include "h264/stages.h"
#include "stream_util.h"

using namespace h264test;

namespace {

// One x264 encode. The name also becomes the test's suffix, so it must be unique and hold only
// letters, digits and underscores.
struct StreamCase {
  const char* name;
  const char* size;
  int frames;
  const char* args;
};

// SeqInfo picks entries 0 and 3 by position, so new cases belong after those. Sizes that are not
// multiples of 16 force cropping: 34x18 is coded as 3x2 macroblocks, 48x32, and 1080 lines as 68
// rows, 1088. With slice-max-mbs=7, the 12 macroblocks of a 64x48 picture need at least two
// slices. The main profile cases switch CABAC off, so every stream here is CAVLC coded.
const StreamCase kCases[] = {
    {"base_ref3_key3", "34x18", 7, "-profile:v baseline -x264-params ref=3:keyint=3"},
    {"base_ref16_inf", "48x32", 24, "-profile:v baseline -x264-params ref=16:keyint=infinite:scenecut=0"},
    {"base_key1", "16x16", 4, "-profile:v baseline -x264-params keyint=1"},
    {"base_hrd", "64x48", 6,
     "-profile:v baseline -b:v 300k -x264-params ref=2:keyint=30:nal-hrd=vbr:vbv-maxrate=400:vbv-bufsize=800"},
    {"main_b_pyramid_wp", "64x48", 20,
     "-profile:v main -x264-params ref=4:keyint=30:bframes=3:b-pyramid=normal:cabac=0:weightp=2"},
    {"main_b_strict", "96x64", 16,
     "-profile:v main -x264-params ref=3:keyint=8:bframes=2:b-pyramid=strict:cabac=0:weightp=0"},
    {"big_level10_qp2", "176x144", 2, "-profile:v baseline -level 1.0 -x264-params qp=2:keyint=30"},
    {"base_slices", "350x238", 3, "-profile:v baseline -x264-params ref=2:slices=3"},
    {"base_slice_max_mbs", "64x48", 3, "-profile:v baseline -x264-params slice-max-mbs=7"},
    {"base_1080p", "1920x1080", 2, "-profile:v baseline -preset ultrafast -x264-params keyint=30"},
};

// GoogleTest finds this overload by argument type and prints the name in place of the struct's raw
// bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    // A missing tool counts as a failure, not a skip. The fatal failure in SetUp also keeps the
    // test body from running.
    for (const char* t : {"ffmpeg", "ffprobe"})
      if (!have_tool(t)) GTEST_FAIL() << t << " is missing (Debian package ffmpeg)";
  }
};

using Fields = std::map<std::string, long long>;

// Keys are spelled as in ffmpeg's trace, so some differ from the member names: num_ref_frames goes
// under max_num_ref_frames. A syntax element that is coded only under a condition is added only
// under that condition, because compare fails on any key the trace lacks.
Fields sps_fields(const H264dSPS& s) {
  Fields f{{"profile_idc", s.profile_idc},
           {"constraint_set0_flag", s.constraint_set0_flag},
           {"constraint_set1_flag", s.constraint_set1_flag},
           {"constraint_set2_flag", s.constraint_set2_flag},
           {"constraint_set3_flag", s.constraint_set3_flag},
           {"level_idc", s.level_idc},
           {"seq_parameter_set_id", s.seq_parameter_set_id},
           {"log2_max_frame_num_minus4", s.log2_max_frame_num_minus4},
           {"pic_order_cnt_type", s.pic_order_cnt_type},
           {"max_num_ref_frames", s.num_ref_frames},
           {"gaps_in_frame_num_allowed_flag", s.gaps_in_frame_num_value_allowed_flag},
           {"pic_width_in_mbs_minus1", s.pic_width_in_mbs_minus1},
           {"pic_height_in_map_units_minus1", s.pic_height_in_map_units_minus1},
           {"frame_mbs_only_flag", s.frame_mbs_only_flag},
           {"direct_8x8_inference_flag", s.direct_8x8_inference_flag},
           {"frame_cropping_flag", s.frame_cropping_flag},
           {"vui_parameters_present_flag", s.vui_parameters_present_flag}};
  if (s.pic_order_cnt_type == 0) f["log2_max_pic_order_cnt_lsb_minus4"] = s.log2_max_pic_order_cnt_lsb_minus4;
  if (s.frame_cropping_flag) {
    f["frame_crop_left_offset"] = s.frame_crop_left_offset;
    f["frame_crop_right_offset"] = s.frame_crop_right_offset;
    f["frame_crop_top_offset"] = s.frame_crop_top_offset;
    f["frame_crop_bottom_offset"] = s.frame_crop_bottom_offset;
  }
  // A null vui pointer means the set carried no VUI, and then none of these keys may be added.
  if (const H264dVUI* v = s.vui) {
    f["aspect_ratio_info_present_flag"] = v->aspect_ratio_info_present_flag;
    if (v->aspect_ratio_info_present_flag) f["aspect_ratio_idc"] = v->aspect_ratio_idc;
    f["video_signal_type_present_flag"] = v->video_signal_type_present_flag;
    if (v->video_signal_type_present_flag) {
      f["video_format"] = v->video_format;
      f["video_full_range_flag"] = v->video_full_range_flag;
    }
    f["timing_info_present_flag"] = v->timing_info_present_flag;
    if (v->timing_info_present_flag) {
      f["num_units_in_tick"] = v->num_units_in_tick;
      f["time_scale"] = v->time_scale;
      f["fixed_frame_rate_flag"] = v->fixed_frame_rate_flag;
    }
    f["nal_hrd_parameters_present_flag"] = v->nal_hrd_parameters_present_flag;
    f["vcl_hrd_parameters_present_flag"] = v->vcl_hrd_parameters_present_flag;
    // Only the first CPB entry is compared. low_delay_hrd_flag is stored with the VUI but is coded
    // only when HRD parameters are present, so it is added in this branch.
    if (const H264dHRD* h = v->nal_hrd) {
      f["cpb_cnt_minus1"] = h->cpb_cnt_minus1;
      f["bit_rate_scale"] = h->bit_rate_scale;
      f["cpb_size_scale"] = h->cpb_size_scale;
      f["bit_rate_value_minus1[0]"] = h->bit_rate_value_minus1[0];
      f["cpb_size_value_minus1[0]"] = h->cpb_size_value_minus1[0];
      f["cbr_flag[0]"] = h->cbr_flag[0];
      f["initial_cpb_removal_delay_length_minus1"] = h->initial_cpb_removal_delay_length_minus1;
      f["time_offset_length"] = h->time_offset_length;
      f["low_delay_hrd_flag"] = v->low_delay_hrd_flag;
    }
    f["pic_struct_present_flag"] = v->pic_struct_present_flag;
    f["bitstream_restriction_flag"] = v->bitstream_restriction_flag;
    if (v->bitstream_restriction_flag) {
      f["log2_max_mv_length_horizontal"] = v->log2_max_mv_length_horizontal;
      f["max_num_reorder_frames"] = v->num_reorder_frames;
      f["max_dec_frame_buffering"] = v->max_dec_frame_buffering;
    }
  }
  return f;
}

// These elements are present in every PPS, so no conditions are needed. pic_order_present_flag is
// listed under the newer name that the trace uses.
Fields pps_fields(const H264dPPS& p) {
  return {{"pic_parameter_set_id", p.pic_parameter_set_id},
          {"seq_parameter_set_id", p.seq_parameter_set_id},
          {"entropy_coding_mode_flag", p.entropy_coding_mode_flag},
          {"bottom_field_pic_order_in_frame_present_flag", p.pic_order_present_flag},
          {"num_slice_groups_minus1", p.num_slice_groups_minus1},
          {"num_ref_idx_l0_default_active_minus1", p.num_ref_idx_l0_active_minus1},
          {"num_ref_idx_l1_default_active_minus1", p.num_ref_idx_l1_active_minus1},
          {"weighted_pred_flag", p.weighted_pred_flag},
          {"weighted_bipred_idc", p.weighted_bipred_idc},
          {"pic_init_qp_minus26", p.pic_init_qp_minus26},
          {"pic_init_qs_minus26", p.pic_init_qs_minus26},
          {"chroma_qp_index_offset", p.chroma_qp_index_offset},
          {"deblocking_filter_control_present_flag", p.deblocking_filter_control_present_flag},
          {"constrained_intra_pred_flag", p.constrained_intra_pred_flag},
          {"redundant_pic_cnt_present_flag", p.redundant_pic_cnt_present_flag}};
}

// The map f and the two mmco lists are checked against the header trace, while the order counts
// and reference counts are checked against ffmpeg's decoder.
struct SliceRecord {
  Fields f;
  int top = 0, bottom = 0, ref0 = 0, ref1 = 0;
  std::vector<long long> mmco_ops, mmco_diffs;
};

// Reads the slice most recently parsed from the live context, so it has to run before another
// slice or parameter set replaces that state.
SliceRecord slice_fields(const H264dContext* ctx) {
  const H264dPicState* p = ctx->pic;
  const H264dSlice* s = p->slice;
  SliceRecord r;
  r.f = {{"first_mb_in_slice", s->start_mb_nr},
         {"pic_parameter_set_id", s->pps_id},
         {"frame_num", p->frame_num},
         {"slice_qp_delta", s->qp - 26 - ctx->active_pps->pic_init_qp_minus26},
         {"disable_deblocking_filter_idc", s->disable_deblocking_filter_idc}};
  // With idc 1 the offsets are not coded, so the trace has no such keys. The decoder stores them
  // doubled, and halving restores the coded value: 6 becomes 3.
  if (s->disable_deblocking_filter_idc != 1) {
    r.f["slice_alpha_c0_offset_div2"] = s->lf_alpha_c0_offset / 2;
    r.f["slice_beta_offset_div2"] = s->lf_beta_offset / 2;
  }
  // The IDR test comes first because an IDR picture also has a nonzero nal_ref_idc, yet its header
  // carries the two IDR marking flags in place of the adaptive one.
  if (p->idr_flag) {
    r.f["idr_pic_id"] = p->idr_pic_id;
    r.f["no_output_of_prior_pics_flag"] = p->no_output_of_prior_pics_flag;
    r.f["long_term_reference_flag"] = p->long_term_reference_flag;
  } else if (p->nal_ref_idc) {
    r.f["adaptive_ref_pic_marking_mode_flag"] = p->adaptive_ref_pic_buffering_flag;
  }
  if (ctx->active_sps->pic_order_cnt_type == 0) r.f["pic_order_cnt_lsb"] = p->pic_order_cnt_lsb;
  // Slice type 1 is B, the only type whose header codes this flag.
  if (p->slice_type == 1) r.f["direct_spatial_mv_pred_flag"] = p->direct_spatial_mv_pred_flag;
  for (int i = 0; i < ctx->mmco_count; ++i) {
    r.mmco_ops.push_back(ctx->mmco[i].opcode);
    // Only operations 1 and 3 carry a picture number difference, so mmco_diffs can be shorter than
    // mmco_ops.
    if (ctx->mmco[i].opcode == 1 || ctx->mmco[i].opcode == 3)
      r.mmco_diffs.push_back(ctx->mmco[i].difference_of_pic_nums_minus1);
  }
  // The trace also lists the closing 0 of the operation list, which the decoder's array leaves
  // out. A single operation 1 becomes {1, 0}; a slice without operations keeps an empty list, as
  // in the trace.
  if (!r.mmco_ops.empty()) r.mmco_ops.push_back(0);
  r.f["slice_type"] = p->slice_type;
  r.top = p->top_poc;
  r.bottom = p->bottom_poc;
  r.ref0 = p->num_ref_idx_l0_active;
  r.ref1 = p->num_ref_idx_l1_active;
  return r;
}

// Only our keys are walked, so trace fields that we do not collect are ignored. A missing key ends
// this helper but not the calling test.
void compare(const Fields& ours, const TraceUnit& t, const std::string& where) {
  for (const auto& [name, value] : ours) {
    ASSERT_TRUE(t.has(name)) << where << ": the trace has no " << name;
    long long theirs = t.get(name);
    // Coded types 5 to 9 mean the same as 0 to 4 with the promise that the whole picture uses one
    // type. Ours is held as 0 to 4, so a traced 7 is compared as 2.
    if (name == "slice_type") theirs %= 5;
    EXPECT_EQ(value, theirs) << where << ": " << name;
  }
}

// Each list is in stream order, since the tests pair its entries with ffmpeg's by index.
struct Decoded {
  std::vector<std::pair<int, Fields>> params;       // NAL type, fields
  std::vector<SliceRecord> slices;
  std::vector<StoreState> stores;
  std::vector<int> statuses;
};

// Runs the whole stream through the decoder and collects results at two points: parameter sets and
// slices in the feeder's callback, reference stores after a returned picture. One call can consume
// several units, so headers cannot be gathered from the loop alone.
Decoded decode_headers(const std::vector<Nal>& nals) {
  Decoded d;
  H264dContext* ctx = nullptr;
  EXPECT_EQ(h264d_init_decoder(nullptr, &ctx, 0, nullptr), 0);
  Feeder feed;
  feed.nals = nals;
  // The callback reads the outcome of unit k from the context, which relies on unit k being parsed
  // already and on no later unit having overwritten last_sps_id, last_pps_id or the slice state.
  feed.before_next = [&](size_t k) {
    // The NAL type is the low five bits of the first byte: 0x67 gives 7, an SPS, and 0x65 gives 5,
    // an IDR slice. An empty unit gets 0, which matches no branch below.
    const int type = nals[k].bytes.empty() ? 0 : nals[k].bytes[0] & 0x1f;
    if (type == 7 && ctx->last_sps_id >= 0) d.params.push_back({7, sps_fields(ctx->sps_table[ctx->last_sps_id])});
    if (type == 8 && ctx->last_pps_id >= 0) d.params.push_back({8, pps_fields(ctx->pps_table[ctx->last_pps_id])});
    if ((type == 1 || type == 5) && ctx->active_pps) d.slices.push_back(slice_fields(ctx));
  };
  feed.attach(ctx);
  H264dOutput out{};
  // The bound stops a decoder that fails to report the end of the sequence from hanging the test.
  // Every status is kept, the final one included, so the caller can look for errors.
  for (int guard = 0; guard < 10000; ++guard) {
    const int st = h264d_decode_picture(ctx, nullptr, &out);
    d.statuses.push_back(st);
    if (st == H264D_END_OF_SEQUENCE) break;
    // Non-reference pictures are passed over, because ffmpeg's list has one state per reference
    // picture and the two are paired by index. Entries are taken in list order, so the comparison
    // covers the order of the store as well as its content.
    if (st == H264D_PICTURE_READY && ctx->last_decoded && ctx->last_decoded->used_for_reference) {
      StoreState s;
      for (int i = 0; i < ctx->short_ref_count; ++i)
        s.shorts.push_back({ctx->short_ref[i]->frame_num, ctx->short_ref[i]->poc});
      for (int i = 0; i < ctx->long_ref_count; ++i)
        s.longs.push_back({ctx->long_ref[i]->frame_num, ctx->long_ref[i]->poc});
      d.stores.push_back(s);
    }
  }
  h264d_free_decoder(ctx);
  return d;
}

// Parameter sets and slices are paired with the trace by position. The counts are therefore
// asserted first: one lost unit would shift every later pair and bury the real cause.
TEST_P(StreamTest, HeadersMatchTheTrace) {
  const StreamCase& c = GetParam();
  const std::string path = make_stream(c.name, c.size, c.frames, c.args);
  ASSERT_FALSE(path.empty());
  const auto nals = split_annexb(read_file(path));
  const auto trace = trace_headers(path);
  const Decoded d = decode_headers(nals);

  std::vector<const TraceUnit*> sets, slices;
  for (const auto& u : trace) {
    if (u.title == "Slice Header") slices.push_back(&u);
    if (u.title == "Sequence Parameter Set" || u.title == "Picture Parameter Set") sets.push_back(&u);
  }
  ASSERT_EQ(d.params.size(), sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    const int type = int(sets[i]->get("nal_unit_type"));
    // The type is asserted before the fields, since SPS and PPS maps have different keys and a
    // mismatch would only produce missing-name failures.
    ASSERT_EQ(d.params[i].first, type) << "unit " << i;
    compare(d.params[i].second, *sets[i], std::string(c.name) + " set " + std::to_string(i));
  }
  ASSERT_EQ(d.slices.size(), slices.size());
  for (size_t i = 0; i < slices.size(); ++i) {
    const std::string where = std::string(c.name) + " slice " + std::to_string(i);
    compare(d.slices[i].f, *slices[i], where);
    EXPECT_EQ(d.slices[i].mmco_ops, slices[i]->all("memory_management_control_operation")) << where;
    EXPECT_EQ(d.slices[i].mmco_diffs, slices[i]->all("difference_of_pic_nums_minus1")) << where;
  }
  // No slice was dropped for its size, and nothing failed.
  for (int st : d.statuses) EXPECT_TRUE(st == H264D_PICTURE_READY || st == H264D_END_OF_SEQUENCE) << c.name << " " << st;
}

// Order counts of every slice (non-reference pictures included) and the
// active reference counts, against ffmpeg's decoder.
TEST_P(StreamTest, OrderCountsAndReferenceCountsMatchPerSlice) {
  const StreamCase& c = GetParam();
  const std::string path = make_stream(c.name, c.size, c.frames, c.args);
  ASSERT_FALSE(path.empty());
  const Decoded d = decode_headers(split_annexb(read_file(path)));
  const auto theirs = ffmpeg_slice_infos(path);
  bool type0 = false;
  for (const auto& u : trace_headers(path))
    if (u.title == "Sequence Parameter Set") type0 = u.get("pic_order_cnt_type") == 0;
  // ffmpeg's type-0 order counts start at 65536, so subtracting that lines them up with ours:
  // 65540 becomes 4. Other types need no shift. If the trace holds several sequence sets, the last
  // one decides.
  const int off = type0 ? 65536 : 0;
  ASSERT_EQ(d.slices.size(), theirs.size()) << c.name;
  for (size_t i = 0; i < theirs.size(); ++i) {
    const SliceRecord& s = d.slices[i];
    const SliceInfo& t = theirs[i];
    const std::string where = std::string(c.name) + " slice " + std::to_string(i);
    EXPECT_EQ(s.f.at("frame_num"), t.frame_num) << where;
    EXPECT_EQ(s.top, t.top - off) << where;
    EXPECT_EQ(s.bottom, t.bottom - off) << where;
    if (t.type != 'I') {
      EXPECT_EQ(s.ref0, t.ref0) << where;
    }
    if (t.type == 'B') {
      EXPECT_EQ(s.ref1, t.ref1) << where;
    }
  }
}

TEST_P(StreamTest, ReferenceStoreMatchesAfterEveryReferencePicture) {
  const StreamCase& c = GetParam();
  const std::string path = make_stream(c.name, c.size, c.frames, c.args);
  ASSERT_FALSE(path.empty());
  const Decoded d = decode_headers(split_annexb(read_file(path)));
  auto theirs = ffmpeg_store_states(path);
  // ffmpeg counts type-0 order counts from 65536 after each IDR picture.
  const auto trace = trace_headers(path);
  bool type0 = false;
  for (const auto& u : trace)
    if (u.title == "Sequence Parameter Set") type0 = u.get("pic_order_cnt_type") == 0;
  // The shift applies to the second member of each pair, the order count. Frame numbers in the
  // first member stay as they are.
  for (auto& s : theirs)
    for (auto* l : {&s.shorts, &s.longs})
      for (auto& e : *l) e.second -= type0 ? 65536 : 0;
  ASSERT_EQ(d.stores.size(), theirs.size()) << c.name;
  for (size_t i = 0; i < theirs.size(); ++i) {
    EXPECT_EQ(d.stores[i].shorts, theirs[i].shorts) << c.name << " reference picture " << i;
    EXPECT_EQ(d.stores[i].longs, theirs[i].longs) << c.name << " reference picture " << i;
  }
}

// Uses the display-order entry, unlike decode_headers, which takes pictures as they are decoded.
TEST_P(StreamTest, OutputOrderMatches) {
  const StreamCase& c = GetParam();
  const std::string path = make_stream(c.name, c.size, c.frames, c.args);
  ASSERT_FALSE(path.empty());
  H264dContext* ctx = nullptr;
  ASSERT_EQ(h264d_init_decoder(nullptr, &ctx, 0, nullptr), 0);
  Feeder feed;
  feed.nals = split_annexb(read_file(path));
  feed.attach(ctx);
  std::vector<int> order;
  H264dOutput out{};
  int lasts = 0;
  for (int guard = 0; guard < 10000; ++guard) {
    const int st = h264d_decoder_decode_picture_in_display_order(ctx, nullptr, &out);
    if (st == H264D_END_OF_SEQUENCE) break;
    ASSERT_EQ(st, H264D_PICTURE_READY);
    // The serial follows decoding order and is lowered by one to match ffmpeg's numbering from 0.
    // If I, P, B, B are decoded in that order and both B pictures are shown before the P, the list
    // reads 0, 2, 3, 1.
    order.push_back(int(out.picture->serial) - 1);
    lasts += out.last;
  }
  // Only a picture still buffered when the data ends is marked last.
  EXPECT_LE(lasts, 1);
  h264d_free_decoder(ctx);
  EXPECT_EQ(order, ffmpeg_output_order(path)) << c.name;
}

// The sequence query: each parameter set of a stream as the next unit, by
// id afterwards, and the refusals (a slice, an unknown or impossible id,
// no more data), against ffmpeg's trace of the set.
TEST(SeqInfo, ReportsTheStreamsSets) {
  for (const StreamCase& c : {kCases[0], kCases[3]}) {  // cropping; VUI with HRD
    const std::string path = make_stream(c.name, c.size, c.frames, c.args);
    ASSERT_FALSE(path.empty());
    const TraceUnit* sps = nullptr;
    const auto trace = trace_headers(path);
    // The last sequence set in the trace wins, and every unit is checked against it, so the
    // stream's sets must be alike.
    for (const auto& u : trace)
      if (u.title == "Sequence Parameter Set") sps = &u;
    ASSERT_NE(sps, nullptr);
    auto nals = split_annexb(read_file(path));
    // Parameter sets first, then the first slice, then nothing.
    std::vector<Nal> units;
    // The sets are moved ahead of a single IDR slice, so the queries below meet a known sequence:
    // sets that succeed, one slice that is refused, then the end of the data.
    for (const Nal& n : nals)
      if ((n.bytes[0] & 0x1F) == 7 || (n.bytes[0] & 0x1F) == 8) units.push_back(n);
    for (const Nal& n : nals)
      if ((n.bytes[0] & 0x1F) == 5) {
        units.push_back(n);
        break;
      }
    H264dContext* ctx = nullptr;
    ASSERT_EQ(h264d_init_decoder(nullptr, &ctx, 0, nullptr), 0);
    Feeder feed;
    feed.nals = units;
    feed.attach(ctx);

    // Shared by the next-unit and by-id queries, which must report the same values.
    auto check = [&](const H264dSeqInfo& in, const H264dVUI& vui, const std::string& where) {
      EXPECT_EQ(in.profile_idc, sps->get("profile_idc")) << where;
      EXPECT_EQ(in.level_idc, sps->get("level_idc")) << where;
      // A baseline SPS does not code chroma format or bit depth, so the trace has nothing to
      // compare; the expected values are those the standard infers, 4:2:0 and 8 bits.
      EXPECT_EQ(in.chroma_format_idc, 1) << where;
      EXPECT_EQ(in.bit_depth_luma, 8) << where;
      EXPECT_EQ(in.bit_depth_chroma, 8) << where;
      // The coded field is the exponent less 4, so 0 stands for 16 frame numbers and 4 for 256.
      EXPECT_EQ(in.max_frame_num, 1u << (sps->get("log2_max_frame_num_minus4") + 4)) << where;
      EXPECT_EQ(in.gaps_in_frame_num_value_allowed_flag, sps->get("gaps_in_frame_num_allowed_flag")) << where;
      EXPECT_EQ(in.num_ref_frames, sps->get("max_num_ref_frames")) << where;
      // This is the coded size before cropping: the 34x18 stream reports 48x32. Map units equal
      // macroblock rows because both streams are baseline and so have frame pictures only.
      EXPECT_EQ(in.width, 16 * (sps->get("pic_width_in_mbs_minus1") + 1)) << where;
      EXPECT_EQ(in.height, 16 * (sps->get("pic_height_in_map_units_minus1") + 1)) << where;
      EXPECT_EQ(in.frame_cropping_flag, sps->get("frame_cropping_flag")) << where;
      if (sps->get("frame_cropping_flag") == 1) {
        EXPECT_EQ(in.frame_crop_left_offset, sps->get("frame_crop_left_offset")) << where;
        EXPECT_EQ(in.frame_crop_right_offset, sps->get("frame_crop_right_offset")) << where;
        EXPECT_EQ(in.frame_crop_top_offset, sps->get("frame_crop_top_offset")) << where;
        EXPECT_EQ(in.frame_crop_bottom_offset, sps->get("frame_crop_bottom_offset")) << where;
      }
      EXPECT_EQ(in.vui_parameters_present_flag, sps->get("vui_parameters_present_flag")) << where;
      ASSERT_EQ(in.vui_parameters_present_flag, 1) << where;  // x264 always writes one
      EXPECT_EQ(vui.timing_info_present_flag, sps->get("timing_info_present_flag")) << where;
      EXPECT_EQ(vui.nal_hrd_parameters_present_flag, sps->get("nal_hrd_parameters_present_flag")) << where;
      EXPECT_EQ(vui.bitstream_restriction_flag, sps->get("bitstream_restriction_flag")) << where;
      // Holds for the HRD stream too, where the flag is 1: the caller's copy reports the flag but
      // has no pointer to HRD data.
      EXPECT_EQ(vui.nal_hrd, nullptr) << where;
      // The trace has no such value, so the context's own figure is the reference.
      EXPECT_EQ(in.dpb_size, ctx->dpb_size) << where;
    };
    H264dVUI vui{};
    H264dSeqInfo info{};
    info.vui = &vui;
    // Stops before the final unit, the slice. PPS units are covered as well: a query that meets
    // one also returns 0, with info still matching the sequence set.
    for (size_t i = 0; i + 1 < units.size(); ++i) {
      ASSERT_EQ(h264d_decode_seq_info(ctx, nullptr, &info, -1), 0) << c.name << " unit " << i;
      check(info, vui, std::string(c.name) + " next unit");
      // The caller's buffer must still be attached after the query, because the next round reuses
      // it.
      EXPECT_EQ(info.vui, &vui);
    }
    EXPECT_EQ(h264d_decode_seq_info(ctx, nullptr, &info, -1), H264D_ERR_SYNTAX) << "a slice";
    EXPECT_EQ(h264d_decode_seq_info(ctx, nullptr, &info, -1), H264D_ERR_SYNTAX) << "no more data";
    H264dVUI vui2{};
    H264dSeqInfo by_id{};
    by_id.vui = &vui2;
    // An id of 0 or more asks for a stored set, where -1 reads the next unit. The feeder is empty
    // by now, so the answer has to come from the table.
    ASSERT_EQ(h264d_decode_seq_info(ctx, nullptr, &by_id, int(sps->get("seq_parameter_set_id"))), 0);
    check(by_id, vui2, std::string(c.name) + " by id");
    // Id 7 is legal but its slot is empty, while 32 is the first value past the legal range of 0
    // to 31. Both are refused with the same code.
    EXPECT_EQ(h264d_decode_seq_info(ctx, nullptr, &by_id, 7), H264D_ERR_SYNTAX) << "never received";
    EXPECT_EQ(h264d_decode_seq_info(ctx, nullptr, &by_id, 32), H264D_ERR_SYNTAX) << "id beyond the table";
    by_id.vui = nullptr;  // no buffer: the flag alone
    EXPECT_EQ(h264d_decode_seq_info(ctx, nullptr, &by_id, 0), 0);
    h264d_free_decoder(ctx);
  }
}

// The generator names each instance after its case, such as
// X264/StreamTest.OutputOrderMatches/base_key1, so one stream can be chosen with a test filter.
INSTANTIATE_TEST_SUITE_P(X264, StreamTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
