// Sequence and picture parameter sets: parsing with range checks, the two
// tables, and activation of the sets a slice refers to.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "h264/bitstream.h"
#include "h264/mem.h"
#include "h264/stages.h"

namespace {

// Largest picture the decoder's 16-bit sizes hold, in macroblocks.
constexpr int kMaxMbs = 32767;
// 2,047 macroblocks are 32,752 luma samples, which still fit a signed 16-bit size; 2,048 would
// give 32,768 and not fit. Heights are held to the same bound.
constexpr int kMaxWidthMbs = 2047;

// Parameter sets are parsed from the same buffer that belongs to the slice's first partition, so
// loading one overwrites whatever was there.
H264dBitstream* slice_bits(H264dContext* ctx) { return ctx->pic->slice->part_arr[0].bitstream; }

// The count is checked before the loop because it decides how many array entries are written: the
// loop includes the last index, so the highest accepted value, 31, fills 32 entries.
int read_hrd(H264dContext* ctx, H264dBitstream* bs, H264dHRD* h) {
  h->cpb_cnt_minus1 = ue_v_notrace(ctx, bs);
  if (h->cpb_cnt_minus1 > 31) return H264D_ERR_SYNTAX;
  h->bit_rate_scale = u_v_notrace(ctx, 4, bs);
  h->cpb_size_scale = u_v_notrace(ctx, 4, bs);
  for (uint32_t i = 0; i <= h->cpb_cnt_minus1; ++i) {
    h->bit_rate_value_minus1[i] = ue_v_notrace(ctx, bs);
    h->cpb_size_value_minus1[i] = ue_v_notrace(ctx, bs);
    h->cbr_flag[i] = u_1_notrace(ctx, bs);
  }
  h->initial_cpb_removal_delay_length_minus1 = u_v_notrace(ctx, 5, bs);
  h->cpb_removal_delay_length_minus1 = u_v_notrace(ctx, 5, bs);
  h->dpb_output_delay_length_minus1 = u_v_notrace(ctx, 5, bs);
  h->time_offset_length = u_v_notrace(ctx, 5, bs);
  return 0;
}

// Expects a zeroed record, since fields whose presence flag is 0 are not written. On an error the
// HRD records stay attached to v, and the caller releases them with free_vui.
int read_vui(H264dContext* ctx, H264dBitstream* bs, H264dVUI* v) {
  // 2 is the standard's value for unspecified, kept unless a colour description follows.
  v->matrix_coefficients = 2;
  v->aspect_ratio_info_present_flag = u_1_notrace(ctx, bs);
  if (v->aspect_ratio_info_present_flag) {
    v->aspect_ratio_idc = u_v_notrace(ctx, 8, bs);
    // 255 is the extended aspect ratio code, the one case in which an explicit width and height
    // follow.
    if (v->aspect_ratio_idc == 255) {
      v->sar_width = u_v_notrace(ctx, 16, bs);
      v->sar_height = u_v_notrace(ctx, 16, bs);
    }
  }
  v->overscan_info_present_flag = u_1_notrace(ctx, bs);
  if (v->overscan_info_present_flag) v->overscan_appropriate_flag = u_1_notrace(ctx, bs);
  v->video_signal_type_present_flag = u_1_notrace(ctx, bs);
  if (v->video_signal_type_present_flag) {
    v->video_format = u_v_notrace(ctx, 3, bs);
    v->video_full_range_flag = u_1_notrace(ctx, bs);
    v->colour_description_present_flag = u_1_notrace(ctx, bs);
    if (v->colour_description_present_flag) {
      v->colour_primaries = u_v_notrace(ctx, 8, bs);
      v->transfer_characteristics = u_v_notrace(ctx, 8, bs);
      v->matrix_coefficients = u_v_notrace(ctx, 8, bs);
    }
  }
  v->chroma_loc_info_present_flag = u_1_notrace(ctx, bs);
  if (v->chroma_loc_info_present_flag) {
    v->chroma_sample_loc_type_top_field = ue_v_notrace(ctx, bs);
    v->chroma_sample_loc_type_bottom_field = ue_v_notrace(ctx, bs);
  }
  v->timing_info_present_flag = u_1_notrace(ctx, bs);
  if (v->timing_info_present_flag) {
    v->num_units_in_tick = u_v_notrace(ctx, 32, bs);
    v->time_scale = u_v_notrace(ctx, 32, bs);
    v->fixed_frame_rate_flag = u_1_notrace(ctx, bs);
  }
  v->nal_hrd_parameters_present_flag = u_1_notrace(ctx, bs);
  if (v->nal_hrd_parameters_present_flag) {
    v->nal_hrd = static_cast<H264dHRD*>(std::calloc(1, sizeof(H264dHRD)));
    if (!v->nal_hrd) return H264D_ERR_ALLOC;
    if (int st = read_hrd(ctx, bs, v->nal_hrd)) return st;
  }
  v->vcl_hrd_parameters_present_flag = u_1_notrace(ctx, bs);
  if (v->vcl_hrd_parameters_present_flag) {
    v->vcl_hrd = static_cast<H264dHRD*>(std::calloc(1, sizeof(H264dHRD)));
    if (!v->vcl_hrd) return H264D_ERR_ALLOC;
    if (int st = read_hrd(ctx, bs, v->vcl_hrd)) return st;
  }
  // This bit is in the stream only if at least one HRD was sent; reading it regardless would shift
  // the fields after it.
  if (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag)
    v->low_delay_hrd_flag = u_1_notrace(ctx, bs);
  v->pic_struct_present_flag = u_1_notrace(ctx, bs);
  v->bitstream_restriction_flag = u_1_notrace(ctx, bs);
  if (v->bitstream_restriction_flag) {
    v->motion_vectors_over_pic_boundaries_flag = u_1_notrace(ctx, bs);
    v->max_bytes_per_pic_denom = ue_v_notrace(ctx, bs);
    v->max_bits_per_mb_denom = ue_v_notrace(ctx, bs);
    v->log2_max_mv_length_horizontal = ue_v_notrace(ctx, bs);
    v->log2_max_mv_length_vertical = ue_v_notrace(ctx, bs);
    v->num_reorder_frames = ue_v_notrace(ctx, bs);
    v->max_dec_frame_buffering = ue_v_notrace(ctx, bs);
    // The store holds at most 16 frames (what the standard allows).
    if (v->max_dec_frame_buffering > 16) v->max_dec_frame_buffering = 16;
    // Runs after the cap above so that it compares with the final value: 20 reorder frames with a
    // buffering of 18 become 16 and 16.
    if (v->num_reorder_frames > v->max_dec_frame_buffering) v->num_reorder_frames = v->max_dec_frame_buffering;
  }
  // One test at the end covers the reads above, which are not checked one by one.
  if (h264d_bits_overrun(bs)) return H264D_ERR_SYNTAX;
  return 0;
}

// Frees the two HRD records along with v, so a plain copy of an H264dVUI must not keep those
// pointers if it is to be freed too.
void free_vui(H264dVUI* v) {
  if (!v) return;
  std::free(v->nal_hrd);
  std::free(v->vcl_hrd);
  std::free(v);
}

// Copies a parameter set without its header byte into the slice's buffer.
int load_unit(H264dNalu* nalu, H264dContext* ctx) {
  H264dBitstream* bs = slice_bits(ctx);
  // A unit with only its header byte, or none, gives n = 0 and so an empty payload.
  const int n = nalu->len > 1 ? nalu->len - 1 : 0;
  if (!zel::h264::bitstream_reserve(bs, n)) return H264D_ERR_SLICE_BUFFER;
  if (n) std::memcpy(bs->stream_buffer, nalu->buf + 1, size_t(n));
  // The buffer may still hold bytes of a longer unit, so the padding is cleared right after the
  // new data. It fits even when n equals buffer_size, because bitstream_reserve allocates the
  // padding on top.
  std::memset(bs->stream_buffer + n, 0, H264D_BITSTREAM_PAD);
  // The length is taken without the trailing bits, and reading restarts at bit 0.
  bs->bitstream_length = RBSPtoSODB(bs->stream_buffer, n);
  bs->frame_bitoffset = 0;
  bs->ei_flag = 0;
  return 0;
}

}  // namespace

extern "C" {

// Returns a size in bytes, from 8,192 for level 10 to 262,144 for level 20 and up. 0 means the
// level is not listed, which InterpretSPS turns into an unsupported result.
int h264d_get_slice_bufsize(int level_idc) {
  switch (level_idc) {
    case 9: return 4096 * 4;
    case 10: return 4096 * 2;
    case 11: return 4096 * 6;
    case 12: return 4096 * 12;
    case 13: return 4096 * 24;
    case 20: case 21: case 22: case 30: case 31: case 32:
    case 40: case 41: case 42: case 50: case 51:
      return 4096 * 64;
    default: return 0;
  }
}

// Releases what the record owns, not the record itself, which may be an entry of sps_table.
// Clearing the pointer makes a second call harmless.
void h264d_free_sps(H264dSPS* sps) {
  if (!sps) return;
  free_vui(sps->vui);
  sps->vui = nullptr;
}

// Reads the fields in stream order, checking ranges as it goes, and stores the set only after the
// last check. Returns 0 when the set was stored and the slice buffer is large enough.
int InterpretSPS(H264dContext* ctx, H264dPartition* part) {
  H264dBitstream* bs = part->bitstream;
  ctx->header_bits = 0;
  const uint32_t profile = u_v_notrace(ctx, 8, bs);
  // These are High profiles, whose sets carry extra fields after the id that this parser does not
  // read.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) return H264D_UNSUPPORTED_PROFILE;
  if (profile != 66 && profile != 77 && profile != 88) return ctx->header_bits;  // skipped
  int c0 = int(u_1_notrace(ctx, bs)), c1 = int(u_1_notrace(ctx, bs));
  int c2 = int(u_1_notrace(ctx, bs)), c3 = int(u_1_notrace(ctx, bs));
  // reserved_zero_4bits: later editions give these bits meanings; ignored.
  (void)u_v_notrace(ctx, 4, bs);
  const uint32_t level = u_v_notrace(ctx, 8, bs);
  const uint32_t id = ue_v_notrace(ctx, bs);
  if (id >= H264D_MAX_SPS) return H264D_ERR_SYNTAX;
  // h264d_decode_seq_info uses this to find the set it has just had parsed. It is set before the
  // remaining checks, so it can name a set that was then refused.
  ctx->last_sps_id = int(id);

  // Parse into a scratch record: a set refused for a range fault leaves the
  // table entry as it was (a stored set stays usable).
  H264dSPS s{};
  s.profile_idc = uint16_t(profile);
  s.constraint_set0_flag = c0;
  s.constraint_set1_flag = c1;
  s.constraint_set2_flag = c2;
  s.constraint_set3_flag = c3;
  s.level_idc = uint8_t(level);
  s.seq_parameter_set_id = uint8_t(id);
  s.chroma_format_idc = 1;
  const uint32_t lfn = ue_v_notrace(ctx, bs);
  // The exponent is this value plus 4, so 12 gives frame numbers up to 2^16.
  if (lfn > 12) return H264D_ERR_SYNTAX;
  s.log2_max_frame_num_minus4 = uint16_t(lfn);
  const uint32_t poc_type = ue_v_notrace(ctx, bs);
  if (poc_type > 2) return H264D_ERR_POC_TYPE;
  s.pic_order_cnt_type = uint8_t(poc_type);
  if (poc_type == 0) {
    const uint32_t l = ue_v_notrace(ctx, bs);
    if (l > 12) return H264D_ERR_SYNTAX;
    s.log2_max_pic_order_cnt_lsb_minus4 = uint8_t(l);
  } else if (poc_type == 1) {
    s.delta_pic_order_always_zero_flag = int(u_1_notrace(ctx, bs));
    s.offset_for_non_ref_pic = se_v_notrace(ctx, bs);
    s.offset_for_top_to_bottom_field = se_v_notrace(ctx, bs);
    s.num_ref_frames_in_pic_order_cnt_cycle = ue_v_notrace(ctx, bs);
    // Must come before the loop, which writes one array entry per counted frame.
    if (s.num_ref_frames_in_pic_order_cnt_cycle > H264D_MAX_CYCLE) return H264D_ERR_POC_CYCLE;
    for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
      s.offset_for_ref_frame[i] = se_v_notrace(ctx, bs);
  }
  s.num_ref_frames = ue_v_notrace(ctx, bs);
  if (s.num_ref_frames > 16) return H264D_ERR_DPB_SIZE;
  s.gaps_in_frame_num_value_allowed_flag = int(u_1_notrace(ctx, bs));
  const uint32_t wm = ue_v_notrace(ctx, bs), hm = ue_v_notrace(ctx, bs);
  s.frame_mbs_only_flag = int(u_1_notrace(ctx, bs));
  if (!s.frame_mbs_only_flag) {
    s.mb_adaptive_frame_field_flag = int(u_1_notrace(ctx, bs));
    return H264D_UNSUPPORTED_FIELD;
  }
  // wm is the width minus one, so 2,046 passes as 2,047 macroblocks and 2,047 is refused. The
  // message widens before adding 1, since wm may be the largest 32-bit value.
  if (wm >= kMaxWidthMbs)
    return zel::h264::note_cause(ctx, H264D_ERR_SYNTAX, "a width of %llu macroblocks, above the 2,047 limit",
                                 static_cast<unsigned long long>(wm) + 1);
  if (hm >= kMaxWidthMbs)
    return zel::h264::note_cause(ctx, H264D_ERR_SYNTAX, "a height of %llu macroblocks, above the 2,047 limit",
                                 static_cast<unsigned long long>(hm) + 1);
  // Both factors are at most 2,047 by now, so the 32-bit product cannot wrap. 255 x 128 = 32,640
  // passes, while 256 x 128 = 32,768 is refused.
  if ((wm + 1) * (hm + 1) > uint32_t(kMaxMbs))
    return zel::h264::note_cause(ctx, H264D_ERR_SYNTAX,
                                 "a picture of %u macroblocks (%u x %u), above the 32,767 limit",
                                 (wm + 1) * (hm + 1), wm + 1, hm + 1);
  s.pic_width_in_mbs_minus1 = uint16_t(wm);
  s.pic_height_in_map_units_minus1 = uint16_t(hm);
  s.direct_8x8_inference_flag = int(u_1_notrace(ctx, bs));
  s.frame_cropping_flag = int(u_1_notrace(ctx, bs));
  if (s.frame_cropping_flag) {
    // Sums are taken in 64 bits so that two huge offsets cannot wrap to a small one. For 1920 x
    // 1088 the vertical sum must stay below 8 * 68 = 544; a bottom offset of 4 hides 8 luma rows
    // and leaves 1,080.
    const uint32_t l = ue_v_notrace(ctx, bs), r = ue_v_notrace(ctx, bs);
    const uint32_t t = ue_v_notrace(ctx, bs), b = ue_v_notrace(ctx, bs);
    // Offsets in chroma samples (2 luma samples); the visible area must remain.
    if (uint64_t(l) + r >= 8 * (wm + 1) || uint64_t(t) + b >= 8 * (hm + 1)) return H264D_ERR_SYNTAX;
    // The check above keeps these below 8 * 2,047 = 16,376, so the 16-bit casts lose nothing.
    s.frame_crop_left_offset = uint16_t(l);
    s.frame_crop_right_offset = uint16_t(r);
    s.frame_crop_top_offset = uint16_t(t);
    s.frame_crop_bottom_offset = uint16_t(b);
  }
  s.vui_parameters_present_flag = int(u_1_notrace(ctx, bs));
  if (s.vui_parameters_present_flag) {
    // From here until the copy into the table this function owns s.vui, so an early return has to
    // free it.
    s.vui = static_cast<H264dVUI*>(std::calloc(1, sizeof(H264dVUI)));
    if (!s.vui) return H264D_ERR_ALLOC;
    if (int st = read_vui(ctx, bs, s.vui)) {
      free_vui(s.vui);
      return st;
    }
  }
  if (h264d_bits_overrun(bs)) {
    free_vui(s.vui);
    return H264D_ERR_SYNTAX;
  }

  // The slice buffer grows to the level's size (and later to any larger
  // slice); an unknown level, or levels above 5.1, are not supported.
  const int bufsize = h264d_get_slice_bufsize(int(level));
  if (!bufsize) {
    free_vui(s.vui);
    return H264D_UNSUPPORTED_PROFILE;
  }
  H264dSPS* dst = &ctx->sps_table[id];
  // The old VUI must go before the assignment overwrites the only pointer to it. The assignment
  // then passes ownership of s.vui to the table entry.
  free_vui(dst->vui);
  s.valid = 1;
  *dst = s;
  if (dst == ctx->active_sps) ctx->active_sps = nullptr;  // derive again at the next slice
  // Comes last because growing the buffer discards the bits just parsed. The set is already
  // stored, so an error here concerns the buffer alone.
  if (!zel::h264::bitstream_reserve(slice_bits(ctx), bufsize)) return H264D_ERR_SLICE_BUFFER;
  return 0;
}

// Fills a scratch record like InterpretSPS, so a refused set leaves the table entry untouched. The
// record owns no memory, and a plain copy stores it.
int InterpretPPS(H264dContext* ctx, H264dPartition* part) {
  H264dBitstream* bs = part->bitstream;
  ctx->header_bits = 0;
  H264dPPS p{};
  p.pic_parameter_set_id = ue_v_notrace(ctx, bs);
  if (p.pic_parameter_set_id >= H264D_MAX_PPS) return H264D_ERR_SYNTAX;
  ctx->last_pps_id = int(p.pic_parameter_set_id);
  // Only the range is checked here. Whether that sequence set has arrived is tested in
  // UseParameterSet, so a picture set may come first.
  p.seq_parameter_set_id = ue_v_notrace(ctx, bs);
  if (p.seq_parameter_set_id >= H264D_MAX_SPS) return H264D_ERR_SYNTAX;
  p.entropy_coding_mode_flag = int(u_1_notrace(ctx, bs));
  if (p.entropy_coding_mode_flag) return H264D_UNSUPPORTED_CABAC;
  p.pic_order_present_flag = int(u_1_notrace(ctx, bs));
  p.num_slice_groups_minus1 = ue_v_notrace(ctx, bs);
  if (p.num_slice_groups_minus1 > 0) return H264D_UNSUPPORTED_FMO;
  p.num_ref_idx_l0_active_minus1 = ue_v_notrace(ctx, bs);
  p.num_ref_idx_l1_active_minus1 = ue_v_notrace(ctx, bs);
  if (p.num_ref_idx_l0_active_minus1 > 31 || p.num_ref_idx_l1_active_minus1 > 31) return H264D_ERR_SYNTAX;
  p.weighted_pred_flag = int(u_1_notrace(ctx, bs));
  p.weighted_bipred_idc = u_v_notrace(ctx, 2, bs);
  if (p.weighted_bipred_idc > 2) return H264D_ERR_SYNTAX;
  p.pic_init_qp_minus26 = se_v_notrace(ctx, bs);
  p.pic_init_qs_minus26 = se_v_notrace(ctx, bs);
  p.chroma_qp_index_offset = se_v_notrace(ctx, bs);
  // The QP values are offsets from 26, so -26 to 25 covers 0 to 51.
  if (p.pic_init_qp_minus26 < -26 || p.pic_init_qp_minus26 > 25 || p.pic_init_qs_minus26 < -26 ||
      p.pic_init_qs_minus26 > 25 || p.chroma_qp_index_offset < -12 || p.chroma_qp_index_offset > 12)
    return H264D_ERR_SYNTAX;
  p.deblocking_filter_control_present_flag = int(u_1_notrace(ctx, bs));
  p.constrained_intra_pred_flag = int(u_1_notrace(ctx, bs));
  p.redundant_pic_cnt_present_flag = int(u_1_notrace(ctx, bs));
  if (h264d_bits_overrun(bs)) return H264D_ERR_SYNTAX;
  // The fields below are an optional tail, present only if data remains before the end of the
  // payload.
  if (more_rbsp_data(bs->stream_buffer, bs->frame_bitoffset, bs->bitstream_length)) {
    p.transform_8x8_mode_flag = int(u_1_notrace(ctx, bs));
    p.pic_scaling_matrix_present_flag = int(u_1_notrace(ctx, bs));
    // 8x8 transforms and scaling matrices belong to the High profiles.
    if (p.transform_8x8_mode_flag || p.pic_scaling_matrix_present_flag) return H264D_UNSUPPORTED_PROFILE;
    // Follows directly because a set with scaling matrices, whose lists would come in between, has
    // already been refused.
    p.second_chroma_qp_index_offset = se_v_notrace(ctx, bs);
    if (p.second_chroma_qp_index_offset < -12 || p.second_chroma_qp_index_offset > 12) return H264D_ERR_SYNTAX;
  } else {
    // Without the tail, the second chroma component uses the offset of the first.
    p.second_chroma_qp_index_offset = p.chroma_qp_index_offset;
  }
  p.valid = 1;
  ctx->pps_table[p.pic_parameter_set_id] = p;
  return 0;
}

int ProcessSPS(H264dNalu* nalu, H264dContext* ctx) {
  if (int st = load_unit(nalu, ctx)) return st;
  return InterpretSPS(ctx, ctx->pic->slice->part_arr);
}

int ProcessPPS(H264dNalu* nalu, H264dContext* ctx) {
  if (int st = load_unit(nalu, ctx)) return st;
  return InterpretPPS(ctx, ctx->pic->slice->part_arr);
}

// Derives the picture sizes and limits in ctx->pic from the set and prepares the data buffers. It
// does nothing when the same entry is active and the buffers exist; InterpretSPS clears active_sps
// when it replaces that entry, which forces a new pass.
int activate_sps(H264dContext* ctx, H264dSPS* sps) {
  if (sps == ctx->active_sps && ctx->buffers_ready) return 0;
  // A picture still open belongs to the previous set and is closed before its sizes can change.
  if (ctx->dec_picture) {
    std::printf("activate_sps: decoder picture NOT null!!!\n");
    h264d_decoder_exit_picture_for_loss(ctx);
  }
  H264dPicState* p = ctx->pic;
  // Sizes are compared before ctx->pic is changed, so a refusal keeps the old values. Once the
  // buffers exist, any different width or height is refused, a smaller one included.
  const int w = sps->pic_width_in_mbs_minus1 + 1;
  const int h = sps->pic_height_in_map_units_minus1 + 1;
  // The picture buffers are made once per context: a later set may not ask
  // for a larger picture than the first one.
  if (ctx->buffers_ready && (w != p->pic_width_in_mbs || h != p->frame_height_in_mbs))
    return zel::h264::note_cause(ctx, H264D_ERR_SYNTAX,
                                 "a picture size of %d x %d macroblocks after %d x %d in one sequence", w, h,
                                 p->pic_width_in_mbs, p->frame_height_in_mbs);
  // A max_pic_mbs of 0 or less sets no limit.
  if (ctx->max_pic_mbs > 0 && w * h > ctx->max_pic_mbs)
    return zel::h264::note_cause(ctx, H264D_ERR_SYNTAX, "a picture of %d macroblocks, above the %d set for this decoder",
                                 w * h, ctx->max_pic_mbs);
  ctx->active_sps = sps;
  p->bitdepth_luma = p->bitdepth_chroma = 8;
  p->bitdepth_luma_qp_scale = 0;
  p->dc_pred_value = 128;
  p->max_pel_luma = p->max_pel_chroma = 255;
  // A stored value of 0 gives 16, and the maximum of 12 gives 65,536.
  p->max_frame_num = 1 << (sps->log2_max_frame_num_minus4 + 4);
  // The 16-bit casts here rely on the limits in InterpretSPS: 16 * 2,047 = 32,752 and w * h is at
  // most 32,767.
  p->pic_width_in_mbs = int16_t(w);
  p->pic_height_in_map_units = int16_t(h);
  // Map units equal macroblock rows because only frame-coded sets get into the table.
  p->frame_height_in_mbs = int16_t(h);
  p->pic_height_in_mbs = int16_t(h);
  p->width = int16_t(16 * w);
  p->height = int16_t(16 * h);
  // Chroma is 4:2:0, half the luma size in both directions, hence 8 samples per macroblock.
  p->width_cr = int16_t(8 * w);
  p->height_cr = int16_t(8 * h);
  p->frame_size_in_mbs = int16_t(w * h);
  p->pic_size_in_mbs = int16_t(w * h);
  p->mb_cr_size_x = p->mb_cr_size_y = 8;
  p->num_blk8x8_uv = 2;
  p->num_cdc_coeff = 4;
  const int st = h264d_decoder_init_data_buffer(ctx);
  if (st) ctx->active_sps = nullptr;  // activated again (and checked again) by the next slice
  return st;
}

// Compares addresses, not contents. An open picture is finished under the old set before the
// pointer moves.
int activate_pps(H264dContext* ctx, H264dPPS* pps) {
  if (ctx->active_pps != pps) {
    if (ctx->dec_picture) exit_picture(ctx);
    ctx->active_pps = pps;
  }
  return 0;
}

// Resolves a slice's picture set to its sequence set and makes both active. ctx->pic->slice_type
// must already be set, as SP and SI slices are turned away first.
int UseParameterSet(H264dContext* ctx, int pps_id) {
  H264dPicState* p = ctx->pic;
  if (p->slice_type == 3) return H264D_UNSUPPORTED_SP;
  if (p->slice_type == 4) return H264D_UNSUPPORTED_SI;
  if (pps_id < 0 || pps_id >= H264D_MAX_PPS) return H264D_ERR_SYNTAX;
  H264dPPS* pps = &ctx->pps_table[pps_id];
  if (pps->seq_parameter_set_id >= H264D_MAX_SPS) return H264D_ERR_SYNTAX;
  H264dSPS* sps = &ctx->sps_table[pps->seq_parameter_set_id];
  // A slice that refers to a set never received cannot be decoded.
  if (!pps->valid || !sps->valid) return H264D_ERR_SYNTAX;
  p->poc_type = sps->pic_order_cnt_type;
  if (p->poc_type > 2) return H264D_ERR_POC_TYPE;
  // Done before active_pps is set, so a failed activation leaves the previous picture set in
  // place.
  if (int st = activate_sps(ctx, sps)) return st;
  ctx->active_pps = pps;
  // The variable-length code reader is the only choice because InterpretPPS refuses CABAC sets.
  ctx->startcode_follows = h264d_uvlc_startcode_follows;
  ctx->pic->slice->part_arr[0].readSyntaxElement = readSyntaxElement_UVLC;
  return 0;
}

// Picks the set in one of three ways: by sps_id when it is not negative, else the active set once
// input has been consumed, else by reading the next unit from in_pair. info->vui must be null or
// point to a record the caller owns.
int h264d_decode_seq_info(H264dContext* ctx, const uint8_t** in_pair, H264dSeqInfo* info, int sps_id) {
  if (!ctx || !info) return H264D_ERR_SYNTAX;
  const H264dSPS* sps = nullptr;
  if (sps_id >= 0) {
    if (sps_id >= H264D_MAX_SPS) return H264D_ERR_SYNTAX;
    sps = &ctx->sps_table[sps_id];
  } else if (ctx->bytes_used && ctx->active_sps) {
    sps = ctx->active_sps;
  } else {
    ctx->in_data = in_pair ? in_pair[0] : nullptr;
    ctx->in_len = 0;
    // Anything but a parameter set (a slice, the end of the data, an error)
    // is a failure of the query.
    if (read_new_slice(ctx) != 0) return H264D_ERR_SYNTAX;
    if (ctx->last_sps_id < 0 || ctx->last_sps_id >= H264D_MAX_SPS) return H264D_ERR_SYNTAX;
    sps = &ctx->sps_table[ctx->last_sps_id];
  }
  if (!sps->valid) return H264D_ERR_SYNTAX;
  // Saved across the reset below, which would otherwise lose the caller's pointer.
  H264dVUI* vui_buf = info->vui;
  *info = H264dSeqInfo{};
  info->vui = vui_buf;
  info->profile_idc = sps->profile_idc;
  info->level_idc = sps->level_idc;
  info->chroma_format_idc = sps->chroma_format_idc;
  // InterpretSPS leaves the minus8 fields at 0, so sets it stored report 8 bits.
  info->bit_depth_luma = uint8_t(sps->bit_depth_luma_minus8 + 8);
  info->bit_depth_chroma = uint8_t(sps->bit_depth_chroma_minus8 + 8);
  info->max_frame_num = 1u << (sps->log2_max_frame_num_minus4 + 4);
  info->gaps_in_frame_num_value_allowed_flag = sps->gaps_in_frame_num_value_allowed_flag;
  info->num_ref_frames = sps->num_ref_frames;
  // This is the coded size before cropping: 120 x 68 macroblocks give 1920 x 1088. The crop
  // offsets are passed on separately and are not subtracted.
  info->width = (uint32_t(sps->pic_width_in_mbs_minus1) + 1) * 16;
  info->height = (uint32_t(sps->pic_height_in_map_units_minus1) + 1) * 16;
  info->frame_cropping_flag = sps->frame_cropping_flag;
  info->frame_crop_left_offset = sps->frame_crop_left_offset;
  info->frame_crop_right_offset = sps->frame_crop_right_offset;
  info->frame_crop_top_offset = sps->frame_crop_top_offset;
  info->frame_crop_bottom_offset = sps->frame_crop_bottom_offset;
  info->vui_parameters_present_flag = sps->vui_parameters_present_flag;
  if (sps->vui_parameters_present_flag && sps->vui && vui_buf) {
    *vui_buf = *sps->vui;
    // The HRD records stay owned by the table entry, which frees them when replaced, so the
    // caller's copy must not point at them.
    vui_buf->nal_hrd = nullptr;
    vui_buf->vcl_hrd = nullptr;
  }
  // Taken from the context, not from the set, so it does not depend on which sps_id was asked for.
  info->dpb_size = ctx->dpb_size;
  return 0;
}

}  // extern "C"
