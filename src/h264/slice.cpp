// Slice header and picture control: NAL unit dispatch, skip modes, the
// slice header, the new-picture test, opening a picture and the slice loop.
#include <cstring>
#include <vector>

#include "h264/bitstream.h"
#include "h264/mem.h"
#include "h264/stages.h"

namespace {

// Takes NAL units one at a time, parses slice headers out of them, opens a picture when a header
// differs from the last slice's, and runs the macroblock stages over the slice. The header is read
// in two steps because its first part names the parameter set that the rest is parsed with.
// read_new_slice returns a status that decode_slice acts on. The link between slices is the set of
// old_* values in the context: init_old_slice fills them before the first slice, exit_slice
// records them after a slice, and is_new_picture compares against them.
constexpr int kRedundantSlice = -1;  // internal: a redundant slice, skipped

H264dBitstream* slice_bits(H264dContext* ctx) { return ctx->pic->slice->part_arr[0].bitstream; }

// pred_weight_table(): read so that the header stays in step; weighted
// prediction itself is not applied.
void skip_pred_weight_table(H264dContext* ctx, H264dBitstream* bs) {
  H264dPicState* p = ctx->pic;
  ue_v_notrace(ctx, bs);  // luma_log2_weight_denom
  ue_v_notrace(ctx, bs);  // chroma_log2_weight_denom
  // Slice type 1 is B and carries weights for two lists. The active counts must already hold any
  // override from the slice header, or the wrong number of entries is read.
  const int lists = p->slice_type == 1 ? 2 : 1;
  for (int l = 0; l < lists; ++l) {
    const int n = l ? p->num_ref_idx_l1_active : p->num_ref_idx_l0_active;
    for (int i = 0; i < n && !h264d_bits_overrun(bs); ++i) {
      if (u_1_notrace(ctx, bs)) {
        se_v_notrace(ctx, bs);
        se_v_notrace(ctx, bs);
      }
      if (u_1_notrace(ctx, bs)) {
        // Two chroma components, each with a weight and an offset.
        for (int k = 0; k < 4; ++k) se_v_notrace(ctx, bs);
      }
    }
  }
}

}  // namespace

extern "C" {

// Fills the record with values a parsed header does not produce, such as -1 for an unsigned order
// count or 2147483647 for a frame_num of a few bits, so the first slice compares as a new picture.
void init_old_slice(H264dContext* ctx) {
  ctx->old_field_pic_flag = 0;
  ctx->old_idr_flag = 0;
  ctx->old_pps_id = 2147483647;
  ctx->old_frame_num = 2147483647;
  ctx->old_nal_ref_idc = 2147483647;
  ctx->old_delta_pic_order_cnt_bottom = 2147483647;
  ctx->old_delta_pic_order_cnt0 = 2147483647;
  ctx->old_delta_pic_order_cnt1 = 2147483647;
  ctx->old_pic_order_cnt_lsb = -1;
  ctx->old_bottom_field_flag = 0;
  ctx->old_idr_pic_id = 0;
}

int FirstPartOfSliceHeader(H264dContext* ctx) {
  H264dBitstream* bs = slice_bits(ctx);
  H264dPicState* p = ctx->pic;
  H264dSlice* s = p->slice;
  ctx->header_bits = 0;
  const uint32_t first_mb = ue_v_notrace(ctx, bs);
  uint32_t type = ue_v_notrace(ctx, bs);
  // Types 5 to 9 mean the same as 0 to 4, so 7 becomes 2 (I). A damaged 12 becomes 7 here and is
  // then held at 4.
  if (type > 4) type -= 5;
  const uint32_t pps = ue_v_notrace(ctx, bs);
  // Out-of-range values are caught after the header (types above 4 as SI,
  // identifiers by the set lookup, positions against the picture size).
  s->start_mb_nr = first_mb > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(first_mb);
  const int t = type > 4 ? 4 : int(type);
  s->slice_type = t;
  p->slice_type = int16_t(t);
  // Clamped like start_mb_nr: a plain cast of 0x80000000 would turn negative, and a negative
  // position would pass the upper-bound test in read_new_slice.
  s->pps_id = pps > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(pps);
  return ctx->header_bits;
}

// Continues at the bit where FirstPartOfSliceHeader stopped and needs the active sets that
// UseParameterSet chose. Reads follow the order of the bitstream syntax, so moving one shifts
// every later value. Returns 0, kRedundantSlice or an error status.
int RestOfSliceHeader(H264dContext* ctx, int* bits) {
  H264dBitstream* bs = slice_bits(ctx);
  H264dPicState* p = ctx->pic;
  H264dSlice* s = p->slice;
  const H264dSPS* sps = ctx->active_sps;
  const H264dPPS* pps = ctx->active_pps;

  // The sequence set stores the field width less 4: a stored 0 means 4 bits, giving frame_num 0 to
  // 15.
  p->frame_num = int32_t(u_v_notrace(ctx, sps->log2_max_frame_num_minus4 + 4, bs));
  // No field flags are read; the slice is handled as a frame, which makes the height divisor
  // further down 1.
  p->structure = 0;
  p->field_pic_flag = 0;
  p->bottom_field_flag = 0;
  s->structure = 0;
  p->mbaff_frame_flag = 0;
  if (p->idr_flag) p->idr_pic_id = int32_t(ue_v_notrace(ctx, bs));
  // Absent deltas count as 0. Clearing them first also keeps is_new_picture from comparing values
  // left by an earlier slice.
  p->delta_pic_order_cnt_bottom = 0;
  p->delta_pic_order_cnt[0] = p->delta_pic_order_cnt[1] = 0;
  if (sps->pic_order_cnt_type == 0) {
    p->pic_order_cnt_lsb = int32_t(u_v_notrace(ctx, sps->log2_max_pic_order_cnt_lsb_minus4 + 4, bs));
    if (pps->pic_order_present_flag) p->delta_pic_order_cnt_bottom = se_v_notrace(ctx, bs);
  } else if (sps->pic_order_cnt_type == 1 && !sps->delta_pic_order_always_zero_flag) {
    p->delta_pic_order_cnt[0] = se_v_notrace(ctx, bs);
    if (pps->pic_order_present_flag) p->delta_pic_order_cnt[1] = se_v_notrace(ctx, bs);
  }
  p->redundant_pic_cnt = pps->redundant_pic_cnt_present_flag ? int32_t(ue_v_notrace(ctx, bs)) : 0;
  // Redundant coded pictures repeat a primary picture that we decode.
  if (p->redundant_pic_cnt > 0) return kRedundantSlice;
  if (int st = decoding_poc(ctx)) return st;
  // Frames missing before a new picture enter the store before its lists are made.
  if (is_new_picture(ctx))
    if (int st = h264d_fill_frame_num_gap(ctx)) return st;

  if (p->slice_type == 1) p->direct_spatial_mv_pred_flag = int32_t(u_1_notrace(ctx, bs));
  // The picture set gives the default list sizes; the flag read below may override them for this
  // slice only.
  p->num_ref_idx_l0_active = int32_t(pps->num_ref_idx_l0_active_minus1) + 1;
  p->num_ref_idx_l1_active = int32_t(pps->num_ref_idx_l1_active_minus1) + 1;
  if (p->slice_type == 0 || p->slice_type == 3 || p->slice_type == 1) {
    if (u_1_notrace(ctx, bs)) {
      const uint32_t l0 = ue_v_notrace(ctx, bs);
      // The coded value is the count less one, so 31 is the largest allowed and gives 32 entries.
      if (l0 > 31) return H264D_ERR_SYNTAX;
      p->num_ref_idx_l0_active = int32_t(l0) + 1;
      if (p->slice_type == 1) {
        const uint32_t l1 = ue_v_notrace(ctx, bs);
        if (l1 > 31) return H264D_ERR_SYNTAX;
        p->num_ref_idx_l1_active = int32_t(l1) + 1;
      }
    }
  }
  ctx->num_ref_lists = (p->slice_type == 2 || p->slice_type == 4) ? 0 : p->slice_type == 1 ? 2 : 1;
  // The default lists must exist first, because the reordering commands that come next in the
  // header rearrange them.
  if (int st = h264d_decoder_init_listX(ctx)) return st;
  if (int st = reorder_lists(ctx)) return st;
  h264d_decoder_init_list0(ctx);

  // The table is present for P and SP slices when the flag is set, but for B slices only with idc
  // 1. With idc 2 the weights are derived rather than sent, so nothing may be read.
  p->weighted_pred = ((pps->weighted_pred_flag && (p->slice_type == 0 || p->slice_type == 3)) ||
                      (pps->weighted_bipred_idc == 1 && p->slice_type == 1))
                         ? 1
                         : 0;
  if (p->weighted_pred) skip_pred_weight_table(ctx, bs);
  if (p->nal_ref_idc)
    if (int st = dec_ref_pic_marking(bs, ctx)) return st;
  p->model_number = 0;
  // The slice delta is added to the picture set's start value: an initial offset of 2 and a delta
  // of -4 give 26 + 2 - 4 = 24.
  const int32_t qp = 26 + pps->pic_init_qp_minus26 + se_v_notrace(ctx, bs);
  if (qp < 0 || qp > 51) return H264D_ERR_SYNTAX;
  p->qp = s->qp = qp;
  s->disable_deblocking_filter_idc = 0;
  s->lf_alpha_c0_offset = s->lf_beta_offset = 0;
  if (pps->deblocking_filter_control_present_flag) {
    const uint32_t idc = ue_v_notrace(ctx, bs);
    if (idc > 2) return H264D_ERR_SYNTAX;
    s->disable_deblocking_filter_idc = int32_t(idc);
    // With idc 1 the filter is off and the header carries no offsets, so the zeros set above stay.
    if (idc != 1) {
      const int32_t a = se_v_notrace(ctx, bs), b = se_v_notrace(ctx, bs);
      if (a < -6 || a > 6 || b < -6 || b > 6) return H264D_ERR_SYNTAX;
      // The header sends half the offset: -3 becomes -6, and the allowed -6 to 6 becomes -12 to
      // 12.
      s->lf_alpha_c0_offset = 2 * a;
      s->lf_beta_offset = 2 * b;
    }
  }
  // Most reads above are not checked one by one; this single test rejects a header that ran past
  // the end of the data.
  if (h264d_bits_overrun(bs)) return H264D_ERR_SYNTAX;
  p->pic_height_in_mbs = int16_t(p->frame_height_in_mbs / (1 + p->field_pic_flag));
  p->pic_size_in_mbs = int16_t(p->pic_height_in_mbs * p->pic_width_in_mbs);
  p->frame_size_in_mbs = int16_t(p->frame_height_in_mbs * p->pic_width_in_mbs);
  if (bits) *bits = ctx->header_bits;
  return 0;
}

// Changes nothing, so it can be asked twice for one slice: before the frame_num gap is filled and
// again when read_new_slice decides whether to open a picture.
int is_new_picture(H264dContext* ctx) {
  const H264dPicState* p = ctx->pic;
  const H264dSPS* sps = ctx->active_sps;
  int r = 0;
  r |= ctx->old_pps_id != p->slice->pps_id;
  r |= ctx->old_frame_num != p->frame_num;
  r |= ctx->old_field_pic_flag != p->field_pic_flag;
  if (p->field_pic_flag && ctx->old_field_pic_flag) r |= ctx->old_bottom_field_flag != p->bottom_field_flag;
  // Only a change between zero and nonzero counts: 3 after 2 is still the same picture, 2 after 0
  // is a new one.
  r |= (ctx->old_nal_ref_idc != p->nal_ref_idc) && (ctx->old_nal_ref_idc == 0 || p->nal_ref_idc == 0);
  r |= ctx->old_idr_flag != p->idr_flag;
  // Tells apart two IDR pictures in a row, whose frame_num is 0 in both. The id is compared only
  // when both slices carry one.
  if (p->idr_flag && ctx->old_idr_flag) r |= ctx->old_idr_pic_id != p->idr_pic_id;
  if (sps->pic_order_cnt_type == 0) {
    r |= ctx->old_pic_order_cnt_lsb != p->pic_order_cnt_lsb;
    r |= ctx->old_delta_pic_order_cnt_bottom != p->delta_pic_order_cnt_bottom;
  } else if (sps->pic_order_cnt_type == 1) {
    r |= ctx->old_delta_pic_order_cnt0 != p->delta_pic_order_cnt[0];
    r |= ctx->old_delta_pic_order_cnt1 != p->delta_pic_order_cnt[1];
  }
  return r ? 1 : 0;
}

int init_picture(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  const H264dSPS* sps = ctx->active_sps;
  const H264dPPS* pps = ctx->active_pps;
  if (ctx->dec_picture) {
    // The previous picture lost its last slices: it is dropped (neither
    // output nor kept for reference) and the new one starts clean.
    restore_picture(ctx, ctx->dec_picture);
    // find_reusable_picture passes over the open picture, so clearing this first lets the dropped
    // record be considered for reuse.
    ctx->dec_picture = nullptr;
  }
  H264dPicture* pic = zel::h264::find_reusable_picture(ctx);
  if (!pic) {
    if (int st = alloc_storable_picture(0, ctx, &pic, p->width, p->height, p->width_cr, p->height_cr)) return st;
  }
  ctx->dec_picture = pic;
  // Steps over 0 when the counter wraps, so no picture gets serial 0.
  if (++ctx->next_serial == 0) ++ctx->next_serial;
  pic->serial = ctx->next_serial;
  pic->top_poc = p->top_poc;
  pic->bottom_poc = p->bottom_poc;
  pic->frame_poc = p->frame_poc;
  pic->poc = p->frame_poc;
  pic->qp = p->qp;
  pic->chroma_qp_offset[0] = pps->chroma_qp_index_offset;
  pic->chroma_qp_offset[1] = pps->second_chroma_qp_index_offset;
  pic->slice_type = p->slice_type;
  pic->used_for_reference = p->nal_ref_idc != 0;
  pic->idr_flag = p->idr_flag;
  pic->no_output_of_prior_pics_flag = p->no_output_of_prior_pics_flag;
  pic->long_term_reference_flag = p->long_term_reference_flag;
  pic->adaptive_ref_pic_buffering_flag = p->adaptive_ref_pic_buffering_flag;
  pic->mbaff_frame_flag = p->mbaff_frame_flag;
  pic->pic_width_in_mbs = p->pic_width_in_mbs;
  pic->frame_num = p->frame_num;
  pic->pic_num = p->frame_num;
  // A reused record still holds its previous picture's values, so marks and flags are set
  // explicitly even where they are plain defaults.
  pic->long_term_frame_idx = -1;
  pic->is_long_term = 0;
  pic->frame = 1;
  pic->pic_kind = H264D_PIC_FRAME;
  pic->structure = 0;
  pic->chroma_format_idc = sps->chroma_format_idc;
  pic->frame_mbs_only_flag = sps->frame_mbs_only_flag;
  pic->frame_cropping_flag = sps->frame_cropping_flag;
  pic->frame_crop_left_offset = sps->frame_crop_left_offset;
  pic->frame_crop_right_offset = sps->frame_crop_right_offset;
  pic->frame_crop_top_offset = sps->frame_crop_top_offset;
  pic->frame_crop_bottom_offset = sps->frame_crop_bottom_offset;
  pic->had_mmco_5 = 0;
  pic->non_existing = 0;
  pic->max_slice_nr = 0;
  pic->mb_x = pic->mb_y = 0;
  pic->ts = ctx->next_ts;
  pic->ts_token = ctx->next_ts_token;
  // The timestamp goes to this picture only; a later one gets 0xFFFFFFFF unless a new value has
  // been set.
  ctx->next_ts = 0xFFFFFFFFu;
  // Returns the macroblocks to the state init_global_buffers gives them, so slice numbers from the
  // last picture cannot be taken for this one's.
  for (int i = 0; i < p->frame_size_in_mbs; ++i) {
    p->mb_data[i].slice_num = -1;
    p->mb_data[i].error_concealed = 1;
  }
  p->mb_x = p->mb_y = p->block_x = p->block_y = p->pix_x = p->pix_y = p->pix_c_x = p->pix_c_y = 0;
  p->current_slice_nr = 0;
  ++p->number;
  return 0;
}

int h264d_decoder_set_new_pic_struct(H264dContext* ctx) {
  ctx->pic->current_slice_nr = 0;
  if (int st = init_picture(ctx)) return st;
  return H264D_NEW_PICTURE;
}

// Loops over units that yield nothing to decode and returns on a parameter set (0), a slice, a
// dropped slice, an error or the end of the data.
int read_new_slice(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  H264dSlice* s = p->slice;
  H264dNalu* nalu = ctx->nalu;
  std::vector<uint8_t> raw_set;
  for (;;) {
    if (h264d_get_annexb_NALU(nalu, ctx)) return H264D_END_OF_SEQUENCE;
    ctx->cause_status = 0;
    if (nalu->len <= 0) continue;
    const int type = nalu->nal_unit_type;
    // Copied before EBSPtoRBSP rewrites the buffer in place, because the saved set must keep its
    // escape bytes for replay.
    if (type == 7 || type == 8) raw_set.assign(nalu->buf, nalu->buf + nalu->len);
    nalu->len = EBSPtoRBSP(nalu->buf, nalu->len, 1);
    switch (type) {
      case 1:
      case 5:
        break;
      case 7:
      case 8: {
        const int st = type == 7 ? ProcessSPS(nalu, ctx) : ProcessPPS(nalu, ctx);
        if (st) return st;
        if (ctx->vidplay)
          sps_pps_save(ctx->vidplay, raw_set.data(), int(raw_set.size()), type,
                       type == 7 ? ctx->last_sps_id : ctx->last_pps_id);
        return 0;
      }
      case 4:
        return H264D_ERR_ALLOC;  // data partitioning is not supported
      default:
        continue;
    }

    // Cleared for each slice because dec_ref_pic_marking runs only when nal_ref_idc is nonzero;
    // otherwise commands from an earlier slice would remain.
    ctx->mmco_count = 0;
    p->idr_flag = type == 5;
    p->nal_ref_idc = nalu->nal_ref_idc;
    p->non_ref = nalu->nal_ref_idc == 0;
    s->dp_mode = 0;
    s->max_part_nr = 1;
    s->ei_flag = 0;
    H264dBitstream* bs = slice_bits(ctx);
    bs->frame_bitoffset = 0;
    bs->ei_flag = 0;
    // Leaves out the one-byte NAL header.
    const int payload = nalu->len - 1;
    // The buffer grows to the largest slice seen (the level's size is only
    // where it starts): a slice that cannot be held is dropped.
    if (!zel::h264::bitstream_reserve(bs, payload)) {
      zel::h264::bitstream_reserve(bs, H264D_SLICE_BUFFER_INITIAL);
      return H264D_DROPPED;
    }
    std::memcpy(bs->stream_buffer, nalu->buf + 1, size_t(payload));
    // The buffer is reused, so without these zeros a read just past the end would see bytes of an
    // earlier, longer slice.
    std::memset(bs->stream_buffer + payload, 0, H264D_BITSTREAM_PAD);
    bs->bitstream_length = RBSPtoSODB(bs->stream_buffer, payload);

    FirstPartOfSliceHeader(ctx);

    if (ctx->wait_for_i) {
      if (!p->idr_flag && p->slice_type != 2 && p->slice_type != 4) return H264D_DROPPED;
      ctx->wait_for_i = 0;
    }
    if (p->idr_flag) {
      // Skipping goes by nal_ref_idc and not by slice type: B slices used for reference are still
      // decoded. It ends at an IDR picture if a release was requested.
      if (ctx->skip_b_release) ctx->skip_b = 0;
    } else if (ctx->skip_b && p->nal_ref_idc == 0) {
      return H264D_DROPPED;
    }
    // A changed request takes effect only at an intra slice; slices before it keep the current
    // mode.
    if (p->idr_flag || p->slice_type == 2 || p->slice_type == 4) ctx->skip_chroma = ctx->skip_chroma_request;

    if (int st = UseParameterSet(ctx, s->pps_id)) return st;
    // Has to follow UseParameterSet, which can change the picture size. With 8160 macroblocks,
    // positions 0 to 8159 pass.
    if (s->start_mb_nr >= p->frame_size_in_mbs) return H264D_ERR_SYNTAX;
    const int st = RestOfSliceHeader(ctx, nullptr);
    if (st == kRedundantSlice) continue;
    if (st) return st;
    if (!ctx->hook->hw_path && !ctx->hook->hw_initialised) h264d_decoder_init(ctx);

    int result = H264D_NEW_SLICE;
    if (is_new_picture(ctx)) {
      result = h264d_decoder_set_new_pic_struct(ctx);
      if (result != H264D_NEW_PICTURE) return result;
    }
    p->current_mb_nr = int16_t(s->start_mb_nr);
    return result;
  }
}

// Saves the bottom-field flag and the IDR id only when the slice has them, matching the conditions
// under which is_new_picture compares them.
void exit_slice(H264dContext* ctx) {
  const H264dPicState* p = ctx->pic;
  ctx->old_pps_id = p->slice->pps_id;
  ctx->old_frame_num = p->frame_num;
  ctx->old_field_pic_flag = p->field_pic_flag;
  if (p->field_pic_flag) ctx->old_bottom_field_flag = p->bottom_field_flag;
  ctx->old_nal_ref_idc = p->nal_ref_idc;
  ctx->old_idr_flag = p->idr_flag;
  if (p->idr_flag) ctx->old_idr_pic_id = p->idr_pic_id;
  if (ctx->active_sps->pic_order_cnt_type == 0) {
    ctx->old_pic_order_cnt_lsb = p->pic_order_cnt_lsb;
    ctx->old_delta_pic_order_cnt_bottom = p->delta_pic_order_cnt_bottom;
  } else if (ctx->active_sps->pic_order_cnt_type == 1) {
    ctx->old_delta_pic_order_cnt0 = p->delta_pic_order_cnt[0];
    ctx->old_delta_pic_order_cnt1 = p->delta_pic_order_cnt[1];
  }
}

int decode_one_slice(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  p->cod_counter = -1;
  // A slice that starts inside a picture that is already complete finds no
  // macroblock to decode.
  if (!ctx->dec_picture) {
    // Recorded even though nothing is decoded, so further slices of the same picture do not look
    // like a new one.
    exit_slice(ctx);
    return H264D_ERR_NO_PICTURE;
  }
  for (;;) {
    start_macroblock(ctx);
    if (int st = read_one_macroblock(ctx)) return st;
    if (int st = decode_one_macroblock(ctx)) return st;
    if (exit_macroblock(ctx, 1)) break;
  }
  H264dPicture* pic = ctx->dec_picture;
  if (ctx->skip_chroma && pic) {
    // 128 is neutral chroma and leaves a grey picture. The single fill relies on each plane's rows
    // being contiguous.
    for (int c = 0; c < 2; ++c) std::memset(pic->img_uv[c][0], 128, size_t(p->width_cr) * size_t(p->height_cr));
  }
  // Deblocking waits until the macroblock loop is done, because intra prediction needs
  // neighbouring samples that are not yet filtered.
  if (p->slice->next_header == 3 && !ctx->skip_deblock && pic) deblock_picture(ctx);
  exit_slice(ctx);
  if (h264d_bits_overrun(slice_bits(ctx))) return H264D_ERR_MB;  // the slice data ended inside a macroblock
  return 0;
}

// Takes the status of read_new_slice; anything but a new slice or picture has nothing to decode
// and gives 0.
int decode_slice(H264dContext* ctx, int status) {
  if ((status == H264D_NEW_PICTURE || status == H264D_NEW_SLICE) && !ctx->pic->slice->ei_flag)
    return decode_one_slice(ctx);
  return 0;
}

}  // extern "C"
