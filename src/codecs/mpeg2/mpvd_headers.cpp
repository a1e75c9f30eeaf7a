// The MPEG-2 decoder above the slices: the start-code scanner over the
// input blocks, the sequence, group-of-pictures, picture and extension
// headers (read through a bounds-checked bit reader), the decoding run with
// its sequences, and the picture step with its frame buffers and the output
// of frames in display order.
#include <cstdio>
#include <cstring>

#include "codecs/mpeg2/mpeg2.h"
#include "codecs/mpeg2/mpv_vlc.h"

using zel::mpeg2::Bits;

namespace {

const uint8_t kEndCode[8] = {0, 0, 1, 0xB7, 0, 0, 0, 0};

// The first 00 00 01 in [p, end) whose code byte is before end + 1.
const uint8_t* find_code(const uint8_t* p, const uint8_t* end) {
  while (p + 2 < end) {
    if (p[2] > 1) p += 3;
    else if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    else p++;
  }
  return end;
}

// Consumes the code the scanner stands at.
void consume(Mpeg2Decoder* d) { d->cur = d->sc_pos + 4; }

Bits payload(Mpeg2Decoder* d) {
  const uint8_t* p = d->sc_pos + 4;
  return Bits(p < d->end ? p : d->end, d->end);
}

void read_matrix(Bits& b, uint8_t* m) {
  for (int i = 0; i < 64; i++) m[zel::mpeg2::kZigzag[i]] = uint8_t(b.get(8));
}

void copy_matrices(Mpeg2Decoder* d) {
  std::memcpy(d->picdec.intra_qm, d->intra_quantiser_matrix, 64);
  std::memcpy(d->picdec.non_intra_qm, d->non_intra_quantiser_matrix, 64);
  std::memcpy(d->picdec.chroma_intra_qm, d->chroma_intra_quantiser_matrix, 64);
  std::memcpy(d->picdec.chroma_non_intra_qm, d->chroma_non_intra_quantiser_matrix, 64);
}

void sequence_header(Mpeg2Decoder* d) {
  Bits b = payload(d);
  d->horizontal_size = int(b.get(12));
  d->vertical_size = int(b.get(12));
  d->aspect_ratio_information = int(b.get(4));
  d->frame_rate_code = int(b.get(4));
  d->bit_rate_value = b.get(18);
  b.skip(1);
  d->vbv_buffer_size = int(b.get(10));
  d->constrained_parameters_flag = int(b.get(1));
  if (b.get(1)) read_matrix(b, d->intra_quantiser_matrix);
  else std::memcpy(d->intra_quantiser_matrix, zel::mpeg2::kDefaultIntraMatrix, 64);
  if (b.get(1)) read_matrix(b, d->non_intra_quantiser_matrix);
  else std::memset(d->non_intra_quantiser_matrix, 16, 64);
  std::memcpy(d->chroma_intra_quantiser_matrix, d->intra_quantiser_matrix, 64);
  std::memcpy(d->chroma_non_intra_quantiser_matrix, d->non_intra_quantiser_matrix, 64);
  for (int k = 0; k < 64; k++) {
    mpvd_decoder_set_quant_element(d, 0, k, d->intra_quantiser_matrix[k]);
    mpvd_decoder_set_quant_element(d, 1, k, d->non_intra_quantiser_matrix[k]);
  }
  copy_matrices(d);
  d->progressive_sequence = 1;  // until a sequence extension says otherwise
  d->chroma_format = 1;
}

void picture_header(Mpeg2Decoder* d) {
  Bits b = payload(d);
  d->temporal_reference = int(b.get(10));
  d->picture_coding_type = int(b.get(3));
  d->vbv_delay = int(b.get(16));
  d->full_pel_forward_vector = d->forward_f_code = 0;
  d->full_pel_backward_vector = d->backward_f_code = 0;
  if (d->picture_coding_type == 2 || d->picture_coding_type == 3) {
    d->full_pel_forward_vector = int(b.get(1));
    d->forward_f_code = int(b.get(3));
  }
  if (d->picture_coding_type == 3) {
    d->full_pel_backward_vector = int(b.get(1));
    d->backward_f_code = int(b.get(3));
  }
  if (d->picture_coding_type == 1) d->i_count++;
  // MPEG-1 pictures (and MPEG-2 ones until their coding extension) are
  // progressive frames.
  d->picture_structure = 3;
  d->frame_pred_frame_dct = 1;
  d->progressive_frame = 1;
  d->concealment_motion_vectors = 0;
  d->intra_dc_precision = 0;
  d->q_scale_type = d->intra_vlc_format = d->alternate_scan = 0;
  d->top_field_first = 0;
  d->picture_ok = 1;
}

void sequence_extension(Mpeg2Decoder* d, Bits& b) {
  d->mpeg2 = 1;
  d->profile_and_level_indication = int(b.get(8));
  const int pl = d->profile_and_level_indication;
  if (pl & 0x80) {
    if ((pl & 15) == 5) d->profile = 133, d->level = 8;
  } else {
    d->profile = (pl >> 4) & 7;
    d->level = pl & 15;
  }
  d->progressive_sequence = int(b.get(1));
  d->chroma_format = int(b.get(2));
  d->horizontal_size = (d->horizontal_size & 0xFFF) | int(b.get(2)) << 12;
  d->vertical_size = (d->vertical_size & 0xFFF) | int(b.get(2)) << 12;
  d->bit_rate_value = (d->bit_rate_value & 0x3FFFF) | b.get(12) << 18;
  b.skip(1);
  d->vbv_buffer_size += int(b.get(8)) * 1024;
  d->low_delay = int(b.get(1));
  d->frame_rate_extension_n = int(b.get(2));
  d->frame_rate_extension_d = int(b.get(5));
}

void quant_matrix_extension(Mpeg2Decoder* d, Bits& b) {
  if (b.get(1)) {
    read_matrix(b, d->intra_quantiser_matrix);
    std::memcpy(d->chroma_intra_quantiser_matrix, d->intra_quantiser_matrix, 64);
  }
  if (b.get(1)) {
    read_matrix(b, d->non_intra_quantiser_matrix);
    std::memcpy(d->chroma_non_intra_quantiser_matrix, d->non_intra_quantiser_matrix, 64);
  }
  if (b.get(1)) read_matrix(b, d->chroma_intra_quantiser_matrix);
  if (b.get(1)) read_matrix(b, d->chroma_non_intra_quantiser_matrix);
  copy_matrices(d);
}

void picture_coding_extension(Mpeg2Decoder* d, Bits& b) {
  for (auto& s : d->f_code)
    for (int& f : s) f = int(b.get(4));
  d->intra_dc_precision = int(b.get(2));
  d->picture_structure = int(b.get(2));
  d->top_field_first = int(b.get(1));
  d->frame_pred_frame_dct = int(b.get(1));
  d->concealment_motion_vectors = int(b.get(1));
  d->q_scale_type = int(b.get(1));
  d->intra_vlc_format = int(b.get(1));
  d->alternate_scan = int(b.get(1));
  d->repeat_first_field = int(b.get(1));
  d->chroma_420_type = int(b.get(1));
  d->progressive_frame = int(b.get(1));
}

// Whether the picture's header and coding extension describe something the
// decoder can decode: reserved picture types, structures and f_codes are
// refused.
bool picture_valid(const Mpeg2Decoder* d) {
  const int t = d->picture_coding_type;
  if (d->mpeg2) {
    if (t < 1 || t > 3 || d->picture_structure == 0) return false;
    auto ok = [](int f) { return f >= 1 && f <= 9; };
    // Concealment vectors of intra pictures are coded with the forward f_codes.
    if ((t >= 2 || d->concealment_motion_vectors) && (!ok(d->f_code[0][0]) || !ok(d->f_code[0][1])))
      return false;
    if (t == 3 && (!ok(d->f_code[1][0]) || !ok(d->f_code[1][1]))) return false;
    if (d->picture_structure != 3 && d->progressive_sequence) return false;  // no fields in progressive video
    // A field holds whole macroblock rows only when the frame has an even
    // number of them (a sequence extension may have changed the scan since
    // the frame size was worked out).
    if (d->picture_structure != 3 && d->coded_height % 32) return false;
  } else {
    if (t < 1 || t > 4) return false;
    if (t >= 2 && t <= 3 && (d->forward_f_code < 1 || d->forward_f_code > 7)) return false;
    if (t == 3 && (d->backward_f_code < 1 || d->backward_f_code > 7)) return false;
  }
  return true;
}

bool take_frame(Mpeg2Decoder* d, mpvd_frame* f, const char* msg) {
  const uint32_t ly = uint32_t(d->coded_width) * uint32_t(d->coded_height);
  const uint32_t lc = uint32_t(d->chroma_width) * uint32_t(d->chroma_height);
  mpvd_pool_node* n = mpvd_pool_getbuffer(d->frame_pool, ly, lc);
  if (!n) {
    std::printf("%s", msg);
    *f = {nullptr, nullptr, nullptr};
    return false;
  }
  *f = {n->y, n->u, n->v};
  mpvd_pool_decoding_lock(d->frame_pool, f);
  return true;
}

void release(Mpeg2Decoder* d, mpvd_frame* f) {
  if (f->y) mpvd_pool_decoding_unlock(d->frame_pool, f);
  *f = {nullptr, nullptr, nullptr};
}

void output(Mpeg2Decoder* d, const mpvd_frame& f, int type) {
  if (!f.y) return;
  d->frames_written++;
  if (d->output) d->output(d->opaque, d, &f, type);
}

// Sizes of a new sequence; false when the decoder does not take it.
bool sequence_sizes(Mpeg2Decoder* d) {
  if (!d->mpeg2) {
    d->progressive_sequence = 1;
    d->progressive_frame = 1;
    d->picture_structure = 3;
    d->frame_pred_frame_dct = 1;
    d->chroma_format = 1;
    d->matrix_coefficients = 5;
  }
  if (d->horizontal_size <= 0 || d->vertical_size <= 0 || d->horizontal_size > MPVD_MAX_WIDTH ||
      d->vertical_size > MPVD_MAX_HEIGHT || d->chroma_format < 1 || d->chroma_format > 3) {
    std::printf("sequence of %d x %d, chroma format %d, not decoded\n", d->horizontal_size, d->vertical_size,
                d->chroma_format);
    return false;
  }
  d->mb_width = (d->horizontal_size + 15) / 16;
  d->mb_height = d->mpeg2 && !d->progressive_sequence ? 2 * ((d->vertical_size + 31) / 32)
                                                      : (d->vertical_size + 15) / 16;
  d->coded_width = 16 * d->mb_width;
  d->coded_height = 16 * d->mb_height;
  d->chroma_width = d->chroma_format == 3 ? d->coded_width : d->coded_width / 2;
  d->chroma_height = d->chroma_format == 1 ? d->coded_height / 2 : d->coded_height;
  d->block_count = d->chroma_format == 1 ? 6 : d->chroma_format == 2 ? 8 : 12;
  d->seq_width = d->horizontal_size;
  d->seq_height = d->vertical_size;
  d->seq_chroma = d->chroma_format;
  return true;
}

}  // namespace

extern "C" {

int next_start_code(Mpeg2Decoder* d) {
  for (;;) {
    if (d->cur && d->cur < d->end) {
      const uint8_t* p = find_code(d->cur, d->end + 4);
      if (p < d->end) {
        d->sc_pos = p;
        d->cur = p;
        d->code = 0x100 + p[3];
        vp_mpvd_decoder_bookkeep_slice(d);
        return d->code;
      }
    }
    int len = 0;
    const uint8_t* data = d->input ? d->input(d->opaque, &len) : nullptr;
    if (!data || len < 0) {
      d->cur = d->sc_pos = kEndCode;
      d->end = kEndCode;
      d->code = 0x1B7;
      return d->code;
    }
    uint8_t* w = const_cast<uint8_t*>(data);
    std::memcpy(w + len, kEndCode, 4);  // the input leaves 16 spare bytes
    d->cur = data;
    d->end = data + len;
    if (find_code(data, d->end + 4) >= d->end) {
      // A block without a start code ends the sequence.
      d->sc_pos = d->end;
      d->cur = d->end;
      d->code = 0x1B7;
      return d->code;
    }
  }
}

void extension_and_user_data(Mpeg2Decoder* d) {
  for (;;) {
    const int code = next_start_code(d);
    if (code == 0x1B2) {
      consume(d);
      continue;
    }
    if (code != 0x1B5) return;
    Bits b = payload(d);
    const int id = int(b.get(4));
    switch (id) {
      case 1:
        // Only right behind a sequence header: anywhere else it would change
        // the sequence's sizes under its frames.
        if (d->expect_seq_ext) sequence_extension(d, b);
        break;
      case 2:
        d->video_format = int(b.get(3));
        d->colour_description = int(b.get(1));
        if (d->colour_description) {
          d->colour_primaries = int(b.get(8));
          d->transfer_characteristics = int(b.get(8));
          d->matrix_coefficients = int(b.get(8));
        }
        d->display_horizontal_size = int(b.get(14));
        b.skip(1);
        d->display_vertical_size = int(b.get(14));
        break;
      case 3: quant_matrix_extension(d, b); break;
      case 4: case 7: break;
      case 5: d->scalable_mode = int(b.get(2)); break;
      case 8: picture_coding_extension(d, b); break;
      case 9: std::printf("spatial scalability not supported\n"); break;
      case 10: std::printf("temporal scalability not supported\n"); break;
      default: std::printf("reserved extension start code ID %d\n", id); break;
    }
    consume(d);
  }
}

int get_hdr(Mpeg2Decoder* d, int search) {
  bool seen_seq = d->seq_changed != 0;
  if (d->seq_changed) {
    d->horizontal_size = d->pending_seq[0];
    d->vertical_size = d->pending_seq[1];
    d->chroma_format = d->pending_seq[2];
    d->progressive_sequence = d->pending_seq[3];
    d->mpeg2 = d->pending_seq[4];
  }
  d->seq_changed = 0;
  for (;;) {
    const int code = next_start_code(d);
    if (code == 0x1B7) {
      consume(d);
      return 0;
    }
    if (code == 0x1B3) {
      // The sequence's own values, in case this header starts another.
      const int old[5] = {d->horizontal_size, d->vertical_size, d->chroma_format, d->progressive_sequence, d->mpeg2};
      sequence_header(d);
      consume(d);
      d->expect_seq_ext = 1;
      extension_and_user_data(d);
      d->expect_seq_ext = 0;
      seen_seq = true;
      if (!search) {
        // Inside a sequence a repeated header only brings matrices; one
        // that changes the picture size or chroma format starts a new
        // sequence with new frames. Until the old sequence has output its
        // last frame its own sizes stay in force.
        const int now[5] = {d->horizontal_size, d->vertical_size, d->chroma_format, d->progressive_sequence,
                            d->mpeg2};
        if (std::memcmp(old, now, sizeof old) != 0) {
          std::memcpy(d->pending_seq, now, sizeof now);
          d->horizontal_size = old[0];
          d->vertical_size = old[1];
          d->chroma_format = old[2];
          d->progressive_sequence = old[3];
          d->mpeg2 = old[4];
          d->seq_changed = 1;
          return 0;
        }
      }
      continue;
    }
    if (code == 0x1B8) {
      Bits b = payload(d);
      b.skip(25 + 1);  // time code, closed_gop
      d->broken_link = int(b.get(1));
      if (d->broken_link) d->refs_valid = 0;
      consume(d);
      extension_and_user_data(d);
      mpvd_decoder_set_gop_start_flag(d, 1);
      continue;
    }
    if (code == 0x100) {
      picture_header(d);
      consume(d);
      extension_and_user_data(d);
      d->picture_ok = picture_valid(d);
      // A sequence header is needed first; a group-of-pictures header is
      // not (the standard does not require one).
      if (!search || seen_seq) return 1;
      continue;
    }
    consume(d);
  }
}

void decode_pict(Mpeg2Decoder* d, int, int) {
  if (d->picture_structure == 3 && d->second_field) {
    std::printf("odd number of field pictures\n");
    d->second_field = 0;
  }
  const int type = d->picture_coding_type;
  const bool field = d->picture_structure != 3;
  // Pictures that cannot be decoded right are skipped whole (both fields):
  // reserved values, a wait for the next I picture, skipped B pictures, and
  // pictures whose references are missing (a cut, a broken link).
  if (!d->second_field) {
    bool skip = !d->picture_ok;
    if (d->wait_i && type != 1) skip = true;
    if (type == 1) d->wait_i = 0;
    if (type == 3 && (d->skip_b || d->refs_valid < 2)) skip = true;
    if (type == 2 && d->refs_valid < 1) skip = true;
    if (skip) {
      if (type == 3 && d->skip_b) d->skip_b_count++;
      // A refused reference picture breaks the chain: wait for an I picture.
      if (!d->picture_ok && type != 3) d->refs_valid = 0;
      d->pictures_skipped++;
      d->cur_shown = 0;
      // Leave the slices; a field picture's partner goes too.
      d->cur = d->sc_pos;
      if (field) d->second_field = 2;  // 2: skipping the pair
      return;
    }
  } else if (d->second_field == 2) {
    d->second_field = 0;
    return;
  } else if (!d->picture_ok) {
    // A second field the decoder cannot take: the frame stays half made, so
    // it is no reference for what follows.
    d->second_field = 0;
    d->refs_valid = 0;
    d->pictures_skipped++;
    d->cur = d->sc_pos;
    return;
  }
  if (!d->second_field) {
    if (type == 3) {
      release(d, &d->aux_frame);
      take_frame(d, &d->aux_frame, "auxfrm[] malloc failed\n");
      d->cur_frame = d->aux_frame;
    } else {
      const int prev_type = d->newest_ref_type;
      d->newest_ref_type = type;
      std::swap(d->fwd_frame, d->bwd_frame);
      // The previous reference is now the forward one: it is shown now.
      if (d->bwd_shown) output(d, d->fwd_frame, prev_type);
      release(d, &d->bwd_frame);
      take_frame(d, &d->bwd_frame, "bwd_ref_frame[] malloc failed\n");
      d->cur_frame = d->bwd_frame;
      d->bwd_shown = 0;
      if (d->refs_valid < 2) d->refs_valid++;
    }
  }
  if (!d->cur_frame.y || (type != 1 && !d->fwd_frame.y) || (type == 3 && !d->bwd_frame.y)) {
    d->cur = d->sc_pos;
    return;
  }
  mpg2picdec& pd = d->picdec;
  pd.coded_width = d->coded_width;
  pd.coded_height = d->coded_height;
  pd.chroma_width = d->chroma_width;
  pd.chroma_height = d->chroma_height;
  pd.luma_size = uint32_t(d->coded_width) * uint32_t(d->coded_height);
  pd.chroma_size = uint32_t(d->chroma_width) * uint32_t(d->chroma_height);
  pd.fwd = d->fwd_frame;
  pd.bwd = d->bwd_frame;
  pd.cur = d->cur_frame;
  pd.picture_coding_type = type;
  pd.second_field = d->second_field;
  std::memcpy(pd.f_code, d->f_code, sizeof pd.f_code);
  pd.intra_dc_precision = d->intra_dc_precision;
  pd.picture_structure = d->picture_structure;
  pd.top_field_first = d->top_field_first;
  pd.frame_pred_frame_dct = d->frame_pred_frame_dct;
  pd.concealment_motion_vectors = d->concealment_motion_vectors;
  pd.q_scale_type = d->q_scale_type;
  pd.intra_vlc_format = d->intra_vlc_format;
  pd.alternate_scan = d->alternate_scan;
  pd.mpeg2 = d->mpeg2;
  pd.chroma_format = d->seq_chroma;
  pd.forward_f_code = d->forward_f_code;
  pd.backward_f_code = d->backward_f_code;
  pd.full_pel_forward_vector = d->full_pel_forward_vector;
  pd.full_pel_backward_vector = d->full_pel_backward_vector;
  pd.vp = d->vp;
  const uint8_t* from = d->sc_pos < d->end ? d->sc_pos : d->end;
  d->cur = mpv_rend_pic(from, d->end, &pd);
  if (field) d->second_field = !d->second_field;
  if (field && d->second_field) return;  // the frame is complete after its second field
  if (type == 3) output(d, d->aux_frame, 3);
  else d->bwd_shown = 1;
}

void output_last_frame_of_sequence(Mpeg2Decoder* d, int) {
  d->output_type = d->newest_ref_type;
  if (d->second_field == 1) {
    std::printf("last frame incomplete, not stored\n");
  } else if (d->bwd_shown) {
    output(d, d->bwd_frame, d->newest_ref_type);
  }
  d->bwd_shown = 0;
}

int mpvd_decode_bitstream(Mpeg2Decoder* d, int* frames) {
  d->frames_written = 0;
  d->skip_b_count = 0;
  d->mpeg2 = 0;
  d->second_field = 0;
  if (!d->frame_pool) d->frame_pool = mpvd_pool_create();
  if (!d->copy_pool) d->copy_pool = mpvd_pool_create();
  mpvd_decoder_set_context(d);
  int framenum = 0;
  for (;;) {
    if (get_hdr(d, 1) != 1) break;
    copy_matrices(d);
    d->picdec.vp = d->vp;
    if (!sequence_sizes(d)) continue;
    d->refs_valid = 0;
    d->bwd_shown = 0;
    d->second_field = 0;
    int seqnum = 0;
    take_frame(d, &d->bwd_frame, "bwd_ref_frame[] malloc failed\n");
    take_frame(d, &d->fwd_frame, "fwd_ref_frame[] malloc failed\n");
    take_frame(d, &d->aux_frame, "auxfrm[] malloc failed\n");
    decode_pict(d, framenum, 0);
    if (!d->second_field) framenum++, seqnum++;
    while (get_hdr(d, 0) == 1) {
      decode_pict(d, framenum, seqnum);
      mpvd_decoder_handle_flush(d);
      if (!d->second_field) framenum++, seqnum++;
    }
    output_last_frame_of_sequence(d, framenum);
    if (!d->seq_changed) d->mpeg2 = 0;
    release(d, &d->bwd_frame);
    release(d, &d->fwd_frame);
    release(d, &d->aux_frame);
    d->cur_frame = {nullptr, nullptr, nullptr};
    if (d->end == kEndCode) break;  // no more data
  }
  if (frames) *frames = framenum;
  return 0;
}

}  // extern "C"
