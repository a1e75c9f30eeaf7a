// The decoder's operations: making and freeing a context, the picture loop,
// closing pictures, display-order output, skip modes, queries, status texts
// and the hooks that carry work.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "h264/bitstream.h"
#include "h264/mem.h"
#include "h264/stages.h"

namespace {

// Output order key: output period first, then picture order count.
bool earlier(const H264dPicture* a, const H264dPicture* b) {
  // Picture order counts restart at an IDR picture or a memory management operation 5, so they
  // compare only within one period: a picture with poc 40 in period 0 sorts before one with poc 0
  // in period 1.
  if (a->out_epoch != b->out_epoch) return a->out_epoch < b->out_epoch;
  return a->poc < b->poc;
}

// Counts short-term and long-term references that are not also held for output. Pictures with
// in_reorder set are left out because buffer_for_output adds its own count of waiting pictures to
// this one.
int refs_not_waiting(const H264dContext* ctx) {
  int n = 0;
  for (int i = 0; i < ctx->short_ref_count; ++i) n += !ctx->short_ref[i]->in_reorder;
  for (int i = 0; i < ctx->long_ref_count; ++i) n += !ctx->long_ref[i]->in_reorder;
  return n;
}

// Files a decoded picture for output and decides how many may leave
// (the bumping process of the standard's output order conformance).
void buffer_for_output(H264dContext* ctx, H264dPicture* pic) {
  // The new period starts before the picture is filed, so the picture itself is not released with
  // the old ones. With three pictures held, reorder_ready becomes 3, the new one makes
  // reorder_count 4, and the loop below starts with one waiting.
  if (pic->idr_flag || pic->had_mmco_5) {
    // Everything decoded before leaves first.
    ctx->reorder_ready = ctx->reorder_count;
    ++ctx->out_epoch;
  }
  if (ctx->reorder_count >= H264D_REORDER) {
    // Full (a stream that promises more reordering than we hold).
    ctx->reorder_ready = ctx->reorder_count;
    return;
  }
  pic->out_epoch = ctx->out_epoch;
  // The flag keeps refs_not_waiting from counting this picture as well; take_output clears it when
  // the picture leaves.
  pic->in_reorder = 1;
  ctx->reorder_buf[ctx->reorder_count++] = pic;
  const int depth = ctx->reorder_depth;
  // reorder_ready is a number of pictures, not a choice of which; take_output picks those later.
  // With depth 2, dpb_size 4, three pictures held and three other references, 3 > 2 releases one,
  // then 2 + 3 > 4 releases another, then 1 + 3 fits and the loop stops. At depth 0 a picture can
  // leave as soon as it is filed.
  while (ctx->reorder_ready < ctx->reorder_count) {
    const int waiting = ctx->reorder_count - ctx->reorder_ready;
    if (waiting > depth || waiting + refs_not_waiting(ctx) > ctx->dpb_size)
      ++ctx->reorder_ready;
    else
      break;
  }
}

// Hands out the first picture in output order.
void take_output(H264dContext* ctx, H264dOutput* out) {
  // Needs at least one buffered picture, which the caller ensures. The buffer is unsorted, hence
  // the full scan; on equal keys the lower index wins.
  int best = 0;
  for (int i = 1; i < ctx->reorder_count; ++i)
    if (earlier(ctx->reorder_buf[i], ctx->reorder_buf[best])) best = i;
  H264dPicture* pic = ctx->reorder_buf[best];
  // Time stamps leave in ascending order while pictures leave in display
  // order: the chosen picture takes the smallest stamp still buffered
  // (stamps compared as unsigned media times; pictures without one keep
  // theirs).
  if (pic->ts != 0xFFFFFFFFu) {
    // For example, the pictures with poc 8 and poc 4 are buffered with stamps 140 and 180. Poc 4
    // leaves first, finds 140 as the smallest stamp and swaps, so it goes out with 140 and poc 8
    // keeps 180 for later. Stamps of another output period are skipped so that they do not cross
    // an IDR boundary.
    int tsi = -1;
    for (int i = 0; i < ctx->reorder_count; ++i) {
      const H264dPicture* q = ctx->reorder_buf[i];
      if (q->ts == 0xFFFFFFFFu || q->out_epoch != pic->out_epoch) continue;
      if (tsi < 0 || q->ts < ctx->reorder_buf[tsi]->ts) tsi = i;
    }
    if (tsi >= 0 && tsi != best && ctx->reorder_buf[tsi]->ts < pic->ts) {
      H264dPicture* q = ctx->reorder_buf[tsi];
      // Swapping rather than copying keeps each stamp in use once, and the token has to travel
      // with its stamp.
      std::swap(q->ts, pic->ts);
      std::swap(q->ts_token, pic->ts_token);
    }
  }
  // Read after the swap above, so the caller gets the reassigned stamp.
  out->ts = pic->ts;
  out->ts_token = pic->ts_token;
  out->poc = pic->poc;
  out->size_x = pic->size_x;
  out->size_y = pic->size_y;
  out->size_x_cr = pic->size_x_cr;
  out->size_y_cr = pic->size_y_cr;
  // The planes are pointers into the picture's own storage, not copies.
  out->y = pic->img_y[0];
  out->u = pic->img_uv[0][0];
  out->v = pic->img_uv[1][0];
  out->picture = pic;
  out->crop_x = int16_t(2 * pic->frame_crop_left_offset);
  out->crop_y = int16_t(2 * pic->frame_crop_top_offset);
  // Crop offsets count in steps of two luma samples. A height of 1088 with a bottom offset of 4
  // and a top offset of 0 gives 1088 - 2 * 4 = 1080.
  out->crop_w = int16_t(pic->size_x - 2 * (pic->frame_crop_left_offset + pic->frame_crop_right_offset));
  out->crop_h = int16_t(pic->size_y - 2 * (pic->frame_crop_top_offset + pic->frame_crop_bottom_offset));
  pic->in_reorder = 0;
  // The last entry fills the gap, which is allowed because the buffer holds no order of its own.
  // Both counts drop by one so that reorder_ready keeps matching the pictures still due to leave.
  ctx->reorder_buf[best] = ctx->reorder_buf[--ctx->reorder_count];
  ctx->reorder_buf[ctx->reorder_count] = nullptr;
  --ctx->reorder_ready;
}

const char* const kUnspecified = "Unspecified error";

}  // namespace

extern "C" {

// Codes below 100 report progress and those from 100 up report failures, the same split
// h264d_decode_picture tests. The texts are string literals, so the caller must not free them.
const char* h264d_status_msg(int code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "End of sequence";
    case 2: return "End of picture";
    case 3: return "Start of picture";
    case 4: return "Start of slice";
    case 100: return "Start code not found";
    case 101: return "Can not allocate memory";
    case 102: return "Attempt to free unused memory";
    case 103: return "Attempt to use an un-lalocated memory";
    case 104: return "Picture memory management failure";
    case 105: return "Bitstream syntax errors";
    case 106: return "Seqeunce parameter set error";
    case 107: return "Invalid level";
    case 108: return "Invalid block type";
    case 109: return "Invalid POC type";
    case 110: return "Invalid number of reference picturesin POC cycle";
    case 111: return "Invalid chroma intra prediction mode";
    case 112: return "Invalid 16x16 intra prediction mode input";
    case 113: return "Invalid 4x4 intra prediction mode input";
    case 114: return "Invalid DPB size";
    case 115: return "Invalid reordering indicator";
    case 116: return "Active reference index error";
    case 117: return "Invalid picture number in reordering";
    case 118: return "Invalid non-zero coefficients number";
    case 119: return "Invalid level prefix for CAVLC";
    case 120: return "Frame number not reset in IDR picture";
    case 121: return "Total number of zeros not found";
    case 200: return "Unsupported profile";
    case 201: return "SP_SLICE not supported";
    case 202: return "SI_SLICE not supported";
    case 204: return "IPCM not supported";
    case 205: return "CABAC not supported";
    case 206: return "FMO, ASO, and RS not supported";
    case 207: return "Data partition not supported";
    default: return kUnspecified;
  }
}

}  // extern "C"

namespace zel::h264 {

const char* status_cause(const H264dContext* ctx, int code) {
  // A noted detail is used only for the code it was noted with, so text from one failure does not
  // describe a different one. The pointer then refers to the context's own buffer: the next
  // note_cause overwrites it and freeing the context ends it. A null ctx falls through to the
  // fixed texts.
  if (ctx && ctx->cause_status == code && ctx->cause_text[0]) return ctx->cause_text;
  switch (code) {
    case H264D_ERR_ALLOC:
      // The slice reader gives this code for a data partition C unit too;
      // the unit just read tells the two apart.
      if (ctx && ctx->nalu && ctx->nalu->nal_unit_type == 4) return "data partitioning (NAL unit type 4)";
      return "out of memory";
    case H264D_ERR_SLICE_BUFFER: return "the slice buffer could not grow";
    case H264D_ERR_FREE_NULL: return "a null pointer freed";
    case H264D_ERR_POOL_FULL: return "the picture pool is full";
    case H264D_ERR_SPS_RESERVED: return "reserved bits set in a sequence parameter set";
    case H264D_ERR_SYNTAX: return "a parameter set or slice header out of range";
    case H264D_ERR_MB: return "malformed macroblock data or reordering";
    case H264D_ERR_POC_TYPE: return "pic_order_cnt_type above 2";
    case H264D_ERR_POC_CYCLE: return "too many reference offsets in the picture order cycle";
    case H264D_ERR_MODE:
    case H264D_ERR_INTRA16_MODE:
    case H264D_ERR_INTRA4_MODE: return "a prediction mode or sub-macroblock type out of range";
    case H264D_ERR_DPB_SIZE: return "a picture store smaller than num_ref_frames";
    case H264D_ERR_REORDER_IDC: return "reordering_of_pic_nums_idc above 3";
    case H264D_ERR_IDR_FRAME_NUM: return "an IDR picture with frame_num other than 0";
    case H264D_ERR_REORDER_COUNT: return "a reordering command beyond the active references";
    case H264D_ERR_NO_PICTURE: return "no picture, or a macroblock outside it";
    case H264D_ERR_RESIDUAL:
    case H264D_ERR_LEVEL_PREFIX: return "malformed residual data";
    case H264D_DROPPED: return "dropped by a skip mode, or a slice too large to hold";
    case H264D_UNSUPPORTED_PROFILE: return "a High profile tool or an unknown level";
    case H264D_UNSUPPORTED_SP: return "SP slices";
    case H264D_UNSUPPORTED_SI: return "SI slices";
    case H264D_UNSUPPORTED_IPCM: return "I_PCM macroblocks";
    // Refused on the sequence parameter set, before any picture is seen: a
    // stream of frame pictures alone is refused too when the set allows
    // fields.
    case H264D_UNSUPPORTED_FIELD: return "frame_mbs_only_flag 0 (interlaced coding signalled)";
    case H264D_UNSUPPORTED_CABAC: return "CABAC entropy coding";
    case H264D_UNSUPPORTED_FMO: return "slice groups";
    case H264D_UNSUPPORTED_PARTITION: return "data partitioning";
    default: return "unknown";
  }
}

// Returns the status it was given, so a caller can note the cause and return in one statement.
// Text longer than cause_text is cut to fit and still terminated.
int note_cause(H264dContext* ctx, int status, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(ctx->cause_text, sizeof ctx->cause_text, fmt, ap);
  va_end(ap);
  ctx->cause_status = status;
  return status;
}

}  // namespace zel::h264

extern "C" {

// ------------------------------------------------------------ skip modes

void h264d_set_wait_for_i_frame(H264dContext* ctx) { ctx->wait_for_i = 1; }
// Setting the mode also cancels a release that is still pending.
void h264d_set_skip_b_frame(H264dContext* ctx) {
  ctx->skip_b = 1;
  ctx->skip_b_release = 0;
}
// Only requests the release: skip_b itself stays set here.
void h264d_clear_skip_b_frame(H264dContext* ctx) { ctx->skip_b_release = 1; }
void h264d_set_skip_deblock(H264dContext* ctx) { ctx->skip_deblock = 1; }
void h264d_clear_skip_deblock(H264dContext* ctx) { ctx->skip_deblock = 0; }
void h264d_set_skip_chroma(H264dContext* ctx) { ctx->skip_chroma_request = ctx->skip_chroma = 1; }
// Withdraws the request but leaves skip_chroma as it is, whereas setting the mode changes both at
// once.
void h264d_clear_skip_chroma(H264dContext* ctx) { ctx->skip_chroma_request = 0; }
int h264d_get_Icount(H264dContext* ctx) { return ctx->i_count; }
int h264d_get_Bcount(H264dContext* ctx) { return ctx->b_count; }
int h264d_get_Pcount(H264dContext* ctx) { return ctx->p_count; }
int h264d_get_nalucount(H264dContext*) { return 0; }

// The value 0xFFFFFFFF stands for no time stamp; take_output leaves such pictures out of its stamp
// reordering.
void h264d_set_next_ts(H264dContext* ctx, uint32_t ts, uint32_t token) {
  ctx->next_ts = ts;
  ctx->next_ts_token = token;
}

// ------------------------------------------------------------ hooks

int h264d_decoder_init_decoder(H264dContext* ctx, void*) {
  // The context owns this zeroed block and h264d_free_decoder releases it. The second argument is
  // not used.
  ctx->hook = static_cast<H264dHook*>(std::calloc(1, sizeof(H264dHook)));
  return ctx->hook ? 0 : H264D_ERR_ALLOC;
}

void h264d_decoder_init(H264dContext* ctx) { ctx->hook->hw_initialised = 1; }

int h264d_decoder_set_long_term_ref(H264dContext* ctx, int flag) {
  ctx->pic->long_term_reference_flag = flag;
  // A flag of 1 gives 0 and a flag of 0 gives -1.
  return flag - 1;
}

// With no picture open this returns 0 and changes nothing, because exit_picture checks dec_picture
// first.
int h264d_decoder_exit_picture_for_loss(H264dContext* ctx) { return exit_picture(ctx); }

// ------------------------------------------------------------ NAL input

int h264d_get_annexb_NALU(H264dNalu* nalu, H264dContext* ctx) {
  nalu->startcode_len = 3;
  uint32_t word = 0;
  uint8_t* data = nullptr;
  // A source callback takes precedence over vidplay. With neither set, data stays null and the
  // call reports no unit.
  if (ctx->source)
    data = ctx->source(ctx->source_arg, &word);
  else if (ctx->vidplay)
    data = kiv_h264d_get_data(&word, ctx->vidplay);
  // A result of 1 means no unit was delivered, either because there is no data or because the top
  // bit of the word is set. The NAL unit is then left without a new buffer.
  if (!data || (word & 0x80000000u)) return 1;
  h264d_decoder_nalu_data_init(nalu, word);
  // The unit points straight at the supplier's memory, which must stay valid while the unit is
  // being read.
  nalu->buf = data;
  if (nalu->len > 0) {
    // The first byte splits into 1, 2 and 5 bits: 0x65 gives forbidden_bit 0, nal_ref_idc 3 and
    // nal_unit_type 5, an IDR slice. An empty unit skips this, so data[0] is not read, and gets
    // zeros instead.
    nalu->forbidden_bit = (data[0] >> 7) & 1;
    nalu->nal_ref_idc = (data[0] >> 5) & 3;
    nalu->nal_unit_type = data[0] & 0x1f;
  } else {
    nalu->forbidden_bit = nalu->nal_ref_idc = nalu->nal_unit_type = 0;
  }
  return 0;
}

// ------------------------------------------------------------ life cycle

int h264d_init_decoder(void* hook_arg, H264dContext** handle, int user, VidPlay* vidplay) {
  // Cleared first so that a caller sees null after any failure; the real pointer is stored once
  // set-up is complete.
  if (handle) *handle = nullptr;
  auto* ctx = new (std::nothrow) H264dContext();
  if (!ctx) return H264D_ERR_ALLOC;
  bool ok = true;
  ctx->pic = static_cast<H264dPicState*>(std::calloc(1, sizeof(H264dPicState)));
  ctx->user = reinterpret_cast<void*>(intptr_t(user));
  // The tables start zeroed so that h264d_free_decoder can walk every entry, including those no
  // parameter set has filled.
  ctx->pps_table = static_cast<H264dPPS*>(std::calloc(H264D_MAX_PPS, sizeof(H264dPPS)));
  ctx->sps_table = static_cast<H264dSPS*>(std::calloc(H264D_MAX_SPS, sizeof(H264dSPS)));
  ctx->nalu = static_cast<H264dNalu*>(std::calloc(1, sizeof(H264dNalu)));
  ok = ctx->pic && ctx->pps_table && ctx->sps_table && ctx->nalu;
  if (ok) {
    ctx->pic->slice = static_cast<H264dSlice*>(std::calloc(1, sizeof(H264dSlice)));
    ok = ctx->pic->slice != nullptr;
  }
  if (ok) {
    ctx->pic->slice->part_arr = AllocPartition(1);
    ok = ctx->pic->slice->part_arr && ctx->pic->slice->part_arr[0].bitstream->buffer_size > 0;
  }
  ok = ok && h264d_decoder_init_decoder(ctx, hook_arg) == 0;
  // All allocation failures meet here. h264d_free_decoder tests pic, slice and both tables before
  // reaching into them, because any of these may still be null.
  if (!ok) {
    h264d_free_decoder(ctx);
    return H264D_ERR_ALLOC;
  }
  ctx->next_ts = 0xFFFFFFFFu;
  ctx->dpb_size = 7;
  ctx->vidplay = vidplay;
  ctx->pic->slice_type = 2;
  ctx->pic->current_mb_nr = -4712;
  ctx->last_sps_id = ctx->last_pps_id = -1;
  ctx->pic->slice->max_part_nr = 1;
  init_old_slice(ctx);
  init_predict_funs(ctx);
  init_func(ctx);
  if (handle) *handle = ctx;
  return 0;
}

void h264d_free_decoder(H264dContext* ctx) {
  if (!ctx) return;
  // Runs first, while the state and tables reachable from ctx still exist. After that, inner
  // blocks go before the structures that point to them.
  h264d_decoder_store_pic_free(ctx);
  if (ctx->pic) {
    if (ctx->pic->slice) {
      FreePartition(ctx->pic->slice->part_arr, 1);
      std::free(ctx->pic->slice);
    }
    std::free(ctx->pic);
  }
  if (ctx->pps_table) {
    for (int i = 0; i < H264D_MAX_PPS; ++i) std::free(ctx->pps_table[i].slice_group_id);
    std::free(ctx->pps_table);
  }
  if (ctx->sps_table) {
    for (int i = 0; i < H264D_MAX_SPS; ++i) h264d_free_sps(&ctx->sps_table[i]);
    std::free(ctx->sps_table);
  }
  std::free(ctx->nalu);
  std::free(ctx->hook);
  delete ctx;
}

// ------------------------------------------------------------ pictures

int exit_picture(H264dContext* ctx) {
  // Closes the current picture. Clearing dec_picture at the end makes a second call return 0 at
  // once, so error paths can call this whether or not a picture is open.
  H264dPicture* pic = ctx->dec_picture;
  H264dPicState* p = ctx->pic;
  if (!pic) return 0;
  // Saved on the picture because the decoder's flag is cleared below, while buffer_for_output
  // needs the answer after the picture is closed.
  pic->had_mmco_5 = p->last_has_mmco_5;
  int st = 0;
  // Reference pictures go through reference marking, others straight to restore_picture. A failure
  // is kept in st and returned at the end, so the state for the next picture is still updated.
  if (pic->used_for_reference)
    st = execute_mm_opcode(ctx);
  else
    st = restore_picture(ctx, pic);
  h264d_poc_picture_closed(ctx);
  if (p->idr_flag) {
    pic->frame_num = 0;
    p->prev_frame_num = 0;
  }
  if (pic->used_for_reference) {
    // An IDR picture or operation 5 makes later frame numbers count from zero: after a reference
    // picture with frame_num 5 that carried operation 5, the stored value is 0. Non-reference
    // pictures leave it untouched.
    p->prev_ref_frame_num = (p->idr_flag || p->last_has_mmco_5) ? 0 : p->frame_num;
    p->have_prev_ref = 1;
  }
  p->last_has_mmco_5 = 0;
  ctx->dec_picture = nullptr;
  p->current_mb_nr = -4712;
  p->current_slice_nr = 0;
  return st;
}

// Copies everything out before calling exit_picture, which clears dec_picture and resets the
// macroblock and slice counters.
int h264d_decoder_update_outpic(H264dContext* ctx, H264dOutput* out, H264dPicState* p) {
  H264dPicture* pic = ctx->dec_picture;
  out->frame_num = p->frame_num;
  out->poc = p->this_poc;
  out->structure = uint8_t(p->structure);
  out->slice_type = uint8_t(p->slice_type);
  out->sps_id = ctx->active_pps ? uint8_t(ctx->active_pps->seq_parameter_set_id) : 0;
  out->idr_flag = uint8_t(p->idr_flag);
  out->bytes_used = ctx->bytes_used;
  if (pic) {
    out->size_x = pic->size_x;
    out->size_y = pic->size_y;
    out->size_x_cr = pic->size_x_cr;
    out->size_y_cr = pic->size_y_cr;
    out->y = pic->img_y[0];
    out->u = pic->img_uv[0][0];
    out->v = pic->img_uv[1][0];
    out->ts = pic->ts;
    out->ts_token = pic->ts_token;
    out->picture = pic;
  }
  // Keeps the picture reachable for display-order output after dec_picture is cleared. It becomes
  // null when nothing was open, and the caller then files nothing.
  ctx->last_decoded = pic;
  // Counted once per finished picture, by the slice type current at its end: 2 is I, 0 is P, 1 is
  // B. Other types are not counted.
  if (p->slice_type == 2)
    ++ctx->i_count;
  else if (p->slice_type == 0)
    ++ctx->p_count;
  else if (p->slice_type == 1)
    ++ctx->b_count;
  return exit_picture(ctx);
}

int h264d_decode_picture(H264dContext* ctx, const uint8_t** in_pair, H264dOutput* out) {
  H264dPicState* p = ctx->pic;
  H264dSlice* s = p->slice;
  // Null planes tell the caller that no picture came out if the loop below ends early.
  out->y = out->u = out->v = nullptr;
  p->current_slice_nr = 0;
  ctx->bytes_used = 0;
  ctx->in_data = in_pair ? in_pair[0] : nullptr;
  ctx->in_len = 0;
  p->current_mb_nr = -4711;
  p->num_dec_mb = 0;
  // Any value other than 3 and 1 would do; it makes the loop run at least once.
  s->next_header = -8888;
  while (s->next_header != 3 && s->next_header != 1) {
    const int st = read_new_slice(ctx);
    // A picture still open is closed, but its closing status is dropped so that the end of the
    // sequence is what gets reported.
    if (st == H264D_END_OF_SEQUENCE) {
      out->bytes_used = ctx->bytes_used;
      exit_picture(ctx);
      return H264D_END_OF_SEQUENCE;
    }
    if (st >= 100) {
      out->bytes_used = ctx->bytes_used;
      // The picture is closed even after a failed read, so the next call starts without one. An
      // error from closing it takes the place of the read error.
      const int cst = exit_picture(ctx);
      return cst ? cst : st;
    }
    // Slices with ei_flag set are passed over without decoding and do not raise current_slice_nr.
    if ((st == H264D_NEW_PICTURE || st == H264D_NEW_SLICE) && !s->ei_flag) {
      if (st == H264D_NEW_PICTURE) p->num_dec_mb = 0;
      const int dst = decode_one_slice(ctx);
      if (dst) {
        const int cst = exit_picture(ctx);
        return cst ? cst : dst;
      }
      p->current_slice_nr = int16_t(p->current_slice_nr + 1);
    }
  }
  const int st = h264d_decoder_update_outpic(ctx, out, p);
  return st ? st : H264D_PICTURE_READY;
}

int h264d_decoder_decode_picture_in_display_order(H264dContext* ctx, const uint8_t** in_pair, H264dOutput* out) {
  out->last = 0;
  int bytes = 0;
  // Decodes as many pictures as it takes until one may leave. If an earlier call already released
  // several, nothing is decoded and bytes_used comes out as 0.
  while (ctx->reorder_ready <= 0) {
    // last_status persists between calls and drives the final drain. With three pictures held at
    // the end, three calls deliver them, the third with last set to 1, and the fourth returns
    // H264D_END_OF_SEQUENCE.
    if (ctx->last_status == H264D_END_OF_SEQUENCE) {
      ctx->reorder_ready = ctx->reorder_count;
      if (!ctx->reorder_count) return H264D_END_OF_SEQUENCE;
      break;
    }
    const int st = h264d_decode_picture(ctx, in_pair, out);
    bytes += out->bytes_used;
    ctx->last_status = st;
    // Goes round again so that the branch above releases what is still buffered.
    if (st == H264D_END_OF_SEQUENCE) continue;
    if (st != H264D_PICTURE_READY) return st;
    if (ctx->last_decoded) buffer_for_output(ctx, ctx->last_decoded);
  }
  take_output(ctx, out);
  // Replaces the count of the last decode with the sum over all decodes in this call.
  out->bytes_used = bytes;
  if (!ctx->reorder_count && ctx->last_status == H264D_END_OF_SEQUENCE) out->last = 1;
  return H264D_PICTURE_READY;
}

}  // extern "C"
