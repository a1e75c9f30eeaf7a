// Picture order count, reference picture marking and reference lists.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "h264/bitstream.h"
#include "h264/stages.h"

namespace {

// Works out each frame's place in output order, keeps the store of reference frames and builds the
// lists that reference indices point into. Two arrays in the context hold the store: short_ref
// with the newest insertion first, and long_ref sorted by long-term index. Marking takes two
// steps: dec_ref_pic_marking parses commands into ctx->mmco, and execute_mm_opcode applies them
// and inserts the current picture. For a slice, init_listX fills the default lists and sets the
// pic_num values that reorder_lists matches against, and h264d_decoder_init_list0 derives the
// temporal direct tables from the result. h264d_poc_picture_closed saves the previous-picture
// values that decoding_poc reads for the next one.
H264dBitstream* slice_bits(H264dContext* ctx) { return ctx->pic->slice->part_arr[0].bitstream; }

// A frame_num above the current one must come from before the counter wrapped, so it is moved
// below zero to keep age order. With max_frame_num 16 and current 2, a picture numbered 14 gives
// -2, older than one numbered 1.
int frame_num_wrap(const H264dContext* ctx, const H264dPicture* pic) {
  const int cur = ctx->pic->frame_num;
  return pic->frame_num > cur ? pic->frame_num - ctx->pic->max_frame_num : pic->frame_num;
}

// At least 1 even if the stream declares 0 reference frames or no SPS is active, so make_room
// stops on an empty store and the current picture can still be inserted.
int ref_limit(const H264dContext* ctx) {
  const int n = ctx->active_sps ? int(ctx->active_sps->num_ref_frames) : 1;
  return n < 1 ? 1 : n;
}

void unmark(H264dContext* ctx, H264dPicture* pic) { restore_picture(ctx, pic); }

// The picture is handed to restore_picture before the shift overwrites its pointer. Later entries
// move down one place, so a caller looping over the array must stop or allow for the changed
// indices.
void remove_short_at(H264dContext* ctx, int i) {
  unmark(ctx, ctx->short_ref[i]);
  for (int j = i; j + 1 < ctx->short_ref_count; ++j) ctx->short_ref[j] = ctx->short_ref[j + 1];
  ctx->short_ref[--ctx->short_ref_count] = nullptr;
}

void remove_long_at(H264dContext* ctx, int i) {
  unmark(ctx, ctx->long_ref[i]);
  for (int j = i; j + 1 < ctx->long_ref_count; ++j) ctx->long_ref[j] = ctx->long_ref[j + 1];
  ctx->long_ref[--ctx->long_ref_count] = nullptr;
}

// Index of the short-term picture with the smallest FrameNumWrap, or -1.
int oldest_short(const H264dContext* ctx) {
  int best = -1;
  for (int i = 0; i < ctx->short_ref_count; ++i)
    if (best < 0 || frame_num_wrap(ctx, ctx->short_ref[i]) < frame_num_wrap(ctx, ctx->short_ref[best])) best = i;
  return best;
}

// Makes room for one more reference picture: the store never holds more than
// num_ref_frames (at least one), whatever a stream's commands say.
void make_room(H264dContext* ctx, const H264dPicture* keep) {
  // Short-term pictures go first, oldest first. Long-term ones are touched only when no short-term
  // picture is left, starting from the lowest index.
  while (ctx->short_ref_count + ctx->long_ref_count >= ref_limit(ctx)) {
    const int s = oldest_short(ctx);
    if (s >= 0) {
      remove_short_at(ctx, s);
      continue;
    }
    int l = 0;
    while (l < ctx->long_ref_count && ctx->long_ref[l] == keep) ++l;
    // Only `keep` is left, so the loop ends although the limit is still reached.
    if (l >= ctx->long_ref_count) break;
    remove_long_at(ctx, l);
  }
}

// Marks the picture as long-term and inserts it so that long_ref stays in ascending index order.
// An equal index is not replaced here: callers first empty the store or call remove_long_with_idx,
// and free the space where the total would grow.
void insert_long_sorted(H264dContext* ctx, H264dPicture* pic, int idx) {
  pic->is_long_term = 1;
  pic->long_term_frame_idx = idx;
  pic->used_for_reference = 1;
  int pos = 0;
  while (pos < ctx->long_ref_count && ctx->long_ref[pos]->long_term_frame_idx < idx) ++pos;
  for (int j = ctx->long_ref_count; j > pos; --j) ctx->long_ref[j] = ctx->long_ref[j - 1];
  ctx->long_ref[pos] = pic;
  ++ctx->long_ref_count;
}

// Frees a long-term index before it is assigned again. It returns after the first hit, because the
// removal has shifted the entries the loop would visit next.
void remove_long_with_idx(H264dContext* ctx, int idx, const H264dPicture* except) {
  for (int i = 0; i < ctx->long_ref_count; ++i) {
    if (ctx->long_ref[i]->long_term_frame_idx == idx && ctx->long_ref[i] != except) {
      remove_long_at(ctx, i);
      return;
    }
  }
}

// Puts the picture at the front, which makes short_ref[0] the latest insertion; the gap filling
// relies on this for its concealment source. Callers make room first.
void insert_short(H264dContext* ctx, H264dPicture* pic) {
  pic->is_long_term = 0;
  pic->long_term_frame_idx = -1;
  pic->used_for_reference = 1;
  for (int j = ctx->short_ref_count; j > 0; --j) ctx->short_ref[j] = ctx->short_ref[j - 1];
  ctx->short_ref[0] = pic;
  ++ctx->short_ref_count;
}

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// Applies ref_pic_list_modification() to one list of `n` active entries.
int reorder_one(H264dContext* ctx, H264dPicture** list, int n) {
  H264dBitstream* bs = slice_bits(ctx);
  H264dPicState* p = ctx->pic;
  // Without the modification flag the default list stands.
  if (!u_1_notrace(ctx, bs)) return 0;
  const int max_pic_num = p->max_frame_num;
  const int cur = p->frame_num;
  // Each short-term command is coded as a difference from the previous one's number, so the
  // prediction starts at the current frame_num and is carried through the loop.
  int pred = cur;
  int ref_idx = 0;
  for (;;) {
    const uint32_t idc = ue_v_notrace(ctx, bs);
    if (idc == 3) break;
    if (idc > 3) return H264D_ERR_REORDER_IDC;
    if (ref_idx >= n) return H264D_ERR_REORDER_COUNT;
    if (h264d_bits_overrun(bs)) return H264D_ERR_SYNTAX;
    H264dPicture* found = nullptr;
    bool long_term = false;
    int num = 0;
    if (idc < 2) {
      // The addition is unsigned, so a code of 0xFFFFFFFF wraps to 0 and is rejected. The upper
      // bound means that a single correction by max_pic_num below is enough to return to range.
      const uint32_t abs_diff = ue_v_notrace(ctx, bs) + 1u;
      if (abs_diff == 0 || abs_diff > uint32_t(max_pic_num)) return H264D_ERR_MB;
      int no_wrap;
      if (idc == 0) {
        no_wrap = pred - int(abs_diff);
        if (no_wrap < 0) no_wrap += max_pic_num;
      } else {
        no_wrap = pred + int(abs_diff);
        if (no_wrap >= max_pic_num) no_wrap -= max_pic_num;
      }
      pred = no_wrap;
      // pic_num values are wrapped relative to the current frame, so the target must be too. With
      // max 16, current 2 and a difference of 5 downwards, no_wrap is 13 and num is -3, the
      // pic_num init_listX gave the picture with frame_num 13.
      num = no_wrap > cur ? no_wrap - max_pic_num : no_wrap;
      for (int i = 0; i < ctx->short_ref_count; ++i)
        if (!ctx->short_ref[i]->is_long_term && ctx->short_ref[i]->pic_num == num) {
          found = ctx->short_ref[i];
          break;
        }
    } else {
      long_term = true;
      num = int(ue_v_notrace(ctx, bs));
      for (int i = 0; i < ctx->long_ref_count; ++i)
        if (ctx->long_ref[i]->long_term_frame_idx == num) {
          found = ctx->long_ref[i];
          break;
        }
    }
    // A picture that is not in the store leaves this position as it was; ref_idx still advances,
    // so later commands keep their places.
    if (found) {
      // Shifting up uses list[n] as a spare entry, so the array must hold one more than the active
      // count.
      for (int c = n; c > ref_idx; --c) list[c] = list[c - 1];
      list[ref_idx] = found;
      int k = ref_idx + 1;
      // Compacts the rest, dropping the moved picture's old entry and any nulls. Choosing C first
      // in A, B, C gives C, A, B, C after the shift and C, A, B after this pass. Entries before
      // ref_idx are not searched, so a stream may list one picture twice on purpose.
      for (int c = ref_idx + 1; c <= n; ++c) {
        H264dPicture* e = list[c];
        if (!e) continue;
        const bool same = long_term ? (e->is_long_term && e->long_term_frame_idx == num)
                                    : (!e->is_long_term && e->pic_num == num);
        if (!same) list[k++] = e;
      }
      for (; k <= n; ++k) list[k] = nullptr;
    }
    ++ref_idx;
  }
  // Clears the spare entry, which is not part of the active list.
  list[n] = nullptr;
  return 0;
}

}  // namespace

extern "C" {

int h264d_get_short_ref_num(H264dContext* ctx) { return ctx->short_ref_count; }

int h264d_fill_frame_num_gap(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  // An IDR picture restarts the numbering, and without an earlier reference there is nothing to
  // measure a gap from. Once dec_picture is set, the picture is already being decoded and the gap
  // is not filled again.
  if (p->idr_flag || !p->have_prev_ref || ctx->dec_picture) return 0;
  const int max = p->max_frame_num;
  const int expected = (p->prev_ref_frame_num + 1) % max;
  if (p->frame_num == p->prev_ref_frame_num || p->frame_num == expected) return 0;
  // Counts the absent frames modulo max. With max 16, previous reference 14 and frame_num 2,
  // expected is 15 and the gap is 3: frames 15, 0 and 1.
  const int gap = (p->frame_num - expected + max) % max;
  const int keep = ref_limit(ctx);  // earlier ones would leave the window at once
  const int cur_fn = p->frame_num;
  // The most recently inserted short-term picture supplies the samples for the frames that are
  // made up.
  const H264dPicture* conceal = ctx->short_ref_count ? ctx->short_ref[0] : nullptr;
  int st = 0;
  for (int k = 0; k < gap; ++k) {
    const int fn = (expected + k) % max;
    // The offset grows by max each time the number wraps. These fields are updated even for frames
    // that get no picture, because decoding_poc continues from them.
    const int offset = p->prev_frame_num_offset + (p->prev_frame_num > fn ? max : 0);
    p->prev_frame_num_offset = offset;
    p->prev_frame_num = fn;
    p->prev_ref_frame_num = fn;
    if (k < gap - keep) continue;
    H264dPicture* pic = zel::h264::find_reusable_picture(ctx);
    // On failure the loop is left by break rather than return, so that frame_num is still restored
    // below.
    if (!pic && (st = alloc_storable_picture(0, ctx, &pic, p->width, p->height, p->width_cr, p->height_cr))) break;
    // memcpy needs distinct buffers, and the copy is made only when both pictures have the same
    // luma size.
    if (conceal && conceal != pic && conceal->size_x == pic->size_x && conceal->size_y == pic->size_y) {
      std::memcpy(pic->img_y[0], conceal->img_y[0], size_t(pic->size_x) * size_t(pic->size_y));
      for (int c = 0; c < 2; ++c)
        std::memcpy(pic->img_uv[c][0], conceal->img_uv[c][0], size_t(pic->size_x_cr) * size_t(pic->size_y_cr));
    }
    // Serial 0 is skipped when the counter wraps.
    if (++ctx->next_serial == 0) ++ctx->next_serial;
    pic->serial = ctx->next_serial;
    pic->frame_num = pic->pic_num = fn;
    // Keeps mc_partition from predicting from this picture, although it takes a place in the store
    // and in the lists.
    pic->non_existing = 1;
    pic->frame = 1;
    pic->pic_kind = H264D_PIC_FRAME;
    pic->structure = 0;
    pic->idr_flag = 0;
    pic->had_mmco_5 = 0;
    pic->slice_type = 0;
    // With order count type 0 the value cannot be derived from frame_num, so it is 0. Otherwise it
    // is twice the unwrapped frame number, as decoding_poc gives a reference frame with type 2.
    pic->poc = pic->top_poc = pic->bottom_poc = pic->frame_poc =
        ctx->active_sps->pic_order_cnt_type == 0 ? 0 : 2 * (offset + fn);
    pic->ts = 0xFFFFFFFFu;
    p->frame_num = fn;  // the window compares against this frame
    // Room has to be made before the insertion, so that the store stays within ref_limit.
    make_room(ctx, nullptr);
    insert_short(ctx, pic);
  }
  p->frame_num = cur_fn;
  return st;
}

// Computes the current picture's order counts by the SPS's method. It reads the previous picture's
// values, so h264d_poc_picture_closed must have run for that picture first.
int decoding_poc(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  const H264dSPS* sps = ctx->active_sps;
  const int max_fn = p->max_frame_num;
  switch (sps->pic_order_cnt_type) {
    case 0: {
      const int max_lsb = 1 << (sps->log2_max_pic_order_cnt_lsb_minus4 + 4);
      int prev_msb = 0, prev_lsb = 0;
      if (!p->idr_flag) {
        prev_msb = p->prev_pic_order_cnt_msb;
        prev_lsb = p->prev_pic_order_cnt_lsb;
      }
      const int lsb = p->pic_order_cnt_lsb;
      // Only the low bits are sent, so a jump of half the range or more is taken as a wrap. With
      // max_lsb 16, previous msb 0 and lsb 14, an lsb of 2 gives msb 16 and top_poc 18.
      if (lsb < prev_lsb && prev_lsb - lsb >= max_lsb / 2)
        p->pic_order_cnt_msb = prev_msb + max_lsb;
      else if (lsb > prev_lsb && lsb - prev_lsb > max_lsb / 2)
        p->pic_order_cnt_msb = prev_msb - max_lsb;
      else
        p->pic_order_cnt_msb = prev_msb;
      p->top_poc = p->pic_order_cnt_msb + lsb;
      p->bottom_poc = p->top_poc + p->delta_pic_order_cnt_bottom;
      break;
    }
    case 1: {
      if (p->idr_flag) {
        if (p->frame_num != 0) return H264D_ERR_IDR_FRAME_NUM;
        p->frame_num_offset = 0;
        p->delta_pic_order_cnt[0] = 0;
      } else {
        p->frame_num_offset = p->prev_frame_num_offset + (p->prev_frame_num > p->frame_num ? max_fn : 0);
      }
      const int cycle = int(sps->num_ref_frames_in_pic_order_cnt_cycle);
      // A zero cycle length forces 0 here, which also keeps the divisions below from dividing by
      // zero.
      int64_t abs_fn = cycle ? int64_t(p->frame_num_offset) + p->frame_num : 0;
      // The offsets in the cycle belong to reference frames, so a non-reference picture counts
      // from the reference before it and then adds its own offset.
      if (p->non_ref && abs_fn > 0) --abs_fn;
      int64_t delta_cycle = 0;
      for (int i = 0; i < cycle; ++i) delta_cycle += sps->offset_for_ref_frame[i];
      p->expected_delta_per_poc_cycle = int32_t(delta_cycle);
      int64_t expected = 0;
      // Whole cycles first, then the offsets up to and including this frame's place. With offsets
      // 2 and 4 and abs_fn 5, two full cycles give 12 and position 0 adds 2, so expected is 14.
      if (abs_fn > 0) {
        p->poc_cycle_cnt = int32_t((abs_fn - 1) / cycle);
        p->frame_num_in_poc_cycle = int32_t((abs_fn - 1) % cycle);
        expected = int64_t(p->poc_cycle_cnt) * delta_cycle;
        for (int i = 0; i <= p->frame_num_in_poc_cycle; ++i) expected += sps->offset_for_ref_frame[i];
      }
      p->abs_frame_num = int32_t(abs_fn);
      if (p->non_ref) expected += sps->offset_for_non_ref_pic;
      p->expected_poc = int32_t(expected);
      p->top_poc = int32_t(expected + p->delta_pic_order_cnt[0]);
      p->bottom_poc = int32_t(int64_t(p->top_poc) + sps->offset_for_top_to_bottom_field + p->delta_pic_order_cnt[1]);
      break;
    }
    // Output order equals decoding order: frame number 5 gives 10 as a reference and 9 otherwise,
    // just before the reference that shares its number.
    default: {
      int64_t temp = 0;
      if (p->idr_flag) {
        if (p->frame_num != 0) return H264D_ERR_IDR_FRAME_NUM;
        p->frame_num_offset = 0;
      } else {
        p->frame_num_offset = p->prev_frame_num_offset + (p->prev_frame_num > p->frame_num ? max_fn : 0);
        temp = 2 * (int64_t(p->frame_num_offset) + p->frame_num) - (p->non_ref ? 1 : 0);
      }
      p->top_poc = p->bottom_poc = int32_t(temp);
      break;
    }
  }
  p->frame_poc = p->this_poc = std::min(p->top_poc, p->bottom_poc);
  return 0;
}

void h264d_poc_picture_closed(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  const bool mmco5 = p->last_has_mmco_5 != 0;
  // Only reference pictures become the base for the next lsb comparison; the frame_num values
  // below are saved for every picture.
  if (p->nal_ref_idc) {
    if (mmco5) {
      // The picture's order counts become relative to itself.
      const int temp = std::min(p->top_poc, p->bottom_poc);
      p->prev_pic_order_cnt_msb = 0;
      // With top 21 and bottom 20, the saved lsb is 1.
      p->prev_pic_order_cnt_lsb = p->top_poc - temp;
    } else {
      p->prev_pic_order_cnt_msb = p->pic_order_cnt_msb;
      p->prev_pic_order_cnt_lsb = p->pic_order_cnt_lsb;
    }
  }
  // Operation 5 acts like a restart of the numbering, so the next picture must see a previous
  // frame_num and offset of 0.
  p->prev_frame_num_offset = mmco5 ? 0 : p->frame_num_offset;
  p->prev_frame_num = mmco5 ? 0 : p->frame_num;
}

// Only parses. The commands wait in ctx->mmco until execute_mm_opcode, so the slices of this
// picture can still refer to pictures the commands remove.
int dec_ref_pic_marking(H264dBitstream* bs, H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  p->last_has_mmco_5 = 0;
  if (p->idr_flag) {
    p->no_output_of_prior_pics_flag = int(u_1_notrace(ctx, bs));
    p->long_term_reference_flag = int(u_1_notrace(ctx, bs));
    ctx->mmco_count = 0;
    p->adaptive_ref_pic_buffering_flag = 0;
    return 0;
  }
  p->adaptive_ref_pic_buffering_flag = int(u_1_notrace(ctx, bs));
  ctx->mmco_count = 0;
  if (!p->adaptive_ref_pic_buffering_flag) return 0;
  for (;;) {
    const uint32_t op = ue_v_notrace(ctx, bs);
    if (op == 0) break;
    // Checked before the entry is written, which bounds both the array and the loop on damaged
    // input.
    if (op > 6 || ctx->mmco_count >= H264D_MAX_MMCO || h264d_bits_overrun(bs)) return H264D_ERR_SYNTAX;
    H264dMMCO& m = ctx->mmco[ctx->mmco_count++];
    m = H264dMMCO{int32_t(op), 0, 0, 0};
    if (op == 1 || op == 3) {
      const uint32_t d = ue_v_notrace(ctx, bs);
      if (d >= uint32_t(p->max_frame_num)) return H264D_ERR_SYNTAX;
      m.difference_of_pic_nums_minus1 = int32_t(d);
      // Uses the same scale as frame_num_wrap: with frame_num 2 and d 4 the target is -3, which
      // matches frame_num 13 when max is 16.
      m.pic_num_x = p->frame_num - int32_t(d) - 1;  // CurrPicNum - (d + 1), may be negative
    }
    if (op == 2 || op == 3 || op == 6 || op == 4) {
      const uint32_t a = ue_v_notrace(ctx, bs);
      // Operation 4 sends the highest allowed index plus one, so 0 is valid and means that no
      // long-term picture stays.
      if (a > 32) return H264D_ERR_SYNTAX;
      m.long_term_arg = int32_t(a);
    }
    if (op == 5) p->last_has_mmco_5 = 1;
  }
  return 0;
}

// Applies the parsed marking to the store and then adds the current picture, as short-term unless
// the IDR flag or operation 6 made it long-term. p->frame_num must still be the current picture's,
// since frame_num_wrap depends on it.
int execute_mm_opcode(H264dContext* ctx) {
  H264dPicture* cur = ctx->dec_picture;
  H264dPicState* p = ctx->pic;
  if (!cur) return 0;
  if (p->idr_flag) {
    while (ctx->short_ref_count) remove_short_at(ctx, 0);
    while (ctx->long_ref_count) remove_long_at(ctx, 0);
    if (p->long_term_reference_flag)
      insert_long_sorted(ctx, cur, 0);
    else
      insert_short(ctx, cur);
    return 0;
  }
  bool cur_long = false;
  if (p->adaptive_ref_pic_buffering_flag) {
    for (int i = 0; i < ctx->mmco_count; ++i) {
      const H264dMMCO& m = ctx->mmco[i];
      switch (m.opcode) {
        case 1:
          for (int j = 0; j < ctx->short_ref_count; ++j)
            if (frame_num_wrap(ctx, ctx->short_ref[j]) == m.pic_num_x) {
              remove_short_at(ctx, j);
              // Leaves the search at once, as the removal has shifted the array.
              break;
            }
          break;
        case 2:
          for (int j = 0; j < ctx->long_ref_count; ++j)
            if (ctx->long_ref[j]->long_term_frame_idx == m.long_term_arg) {
              remove_long_at(ctx, j);
              break;
            }
          break;
        case 3: {
          int s = -1;
          for (int j = 0; j < ctx->short_ref_count; ++j)
            if (frame_num_wrap(ctx, ctx->short_ref[j]) == m.pic_num_x) s = j;
          if (s < 0) break;
          H264dPicture* pic = ctx->short_ref[s];
          // The index must be free before it is given to another picture. This changes only
          // long_ref, so s stays valid.
          remove_long_with_idx(ctx, m.long_term_arg, pic);
          // Taken out by hand instead of with remove_short_at, because the picture remains a
          // reference and must not go through restore_picture. The total count does not grow, so
          // no room is needed.
          for (int j = s; j + 1 < ctx->short_ref_count; ++j) ctx->short_ref[j] = ctx->short_ref[j + 1];
          ctx->short_ref[--ctx->short_ref_count] = nullptr;
          insert_long_sorted(ctx, pic, m.long_term_arg);
          break;
        }
        case 4:
          // Goes backwards so that each removal shifts only entries already visited. An argument
          // of 2 keeps indices 0 and 1.
          for (int j = ctx->long_ref_count - 1; j >= 0; --j)
            if (ctx->long_ref[j]->long_term_frame_idx >= m.long_term_arg) remove_long_at(ctx, j);
          break;
        case 5:
          while (ctx->short_ref_count) remove_short_at(ctx, 0);
          while (ctx->long_ref_count) remove_long_at(ctx, 0);
          break;
        case 6:
          remove_long_with_idx(ctx, m.long_term_arg, nullptr);
          make_room(ctx, nullptr);
          insert_long_sorted(ctx, cur, m.long_term_arg);
          // Stops the current picture from being inserted a second time as short-term below.
          cur_long = true;
          break;
        default:
          break;
      }
    }
  }
  if (cur_long) return 0;
  make_room(ctx, nullptr);
  // After operation 5 the picture counts as frame 0 and its order counts become relative to their
  // minimum: top 20 and bottom 21 turn into 0 and 1.
  if (p->last_has_mmco_5) {
    cur->frame_num = 0;
    const int temp = std::min(cur->top_poc, cur->bottom_poc);
    cur->top_poc -= temp;
    cur->bottom_poc -= temp;
    cur->frame_poc = cur->poc = std::min(cur->top_poc, cur->bottom_poc);
  }
  insert_short(ctx, cur);
  return 0;
}

// Builds the default lists for frames; any other structure is refused. pic_num is refreshed here
// for each slice because it depends on the current frame_num.
int init_listX(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (p->structure != 0) return H264D_ERR_SYNTAX;
  for (int i = 0; i < H264D_LIST_SIZE; ++i) ctx->list0[i] = ctx->list1[i] = nullptr;
  H264dPicture* shorts[H264D_MAX_REFS];
  H264dPicture* longs[H264D_MAX_REFS];
  int ns = 0, nl = 0;
  for (int i = 0; i < ctx->short_ref_count; ++i) {
    H264dPicture* r = ctx->short_ref[i];
    if (r->used_for_reference && !r->is_long_term && r->pic_kind == H264D_PIC_FRAME) {
      r->pic_num = frame_num_wrap(ctx, r);
      shorts[ns++] = r;
    }
  }
  for (int i = 0; i < ctx->long_ref_count; ++i) {
    H264dPicture* r = ctx->long_ref[i];
    if (r->used_for_reference && r->is_long_term && r->pic_kind == H264D_PIC_FRAME) longs[nl++] = r;
  }
  std::stable_sort(longs, longs + nl, [](auto* a, auto* b) { return a->long_term_frame_idx < b->long_term_frame_idx; });
  // P and SP slices: the closest short-term pictures in decoding order come first, then the
  // long-term ones by index.
  if (p->slice_type == 0 || p->slice_type == 3) {
    std::stable_sort(shorts, shorts + ns, [](auto* a, auto* b) { return a->pic_num > b->pic_num; });
    int n = 0;
    for (int i = 0; i < ns && n < 32; ++i) ctx->list0[n++] = shorts[i];
    for (int i = 0; i < nl && n < 32; ++i) ctx->list0[n++] = longs[i];
  } else if (p->slice_type == 1) {
    const int cur = p->frame_poc;
    H264dPicture* before[H264D_MAX_REFS];
    H264dPicture* after[H264D_MAX_REFS];
    int nb = 0, na = 0;
    // B slices order by output distance instead. With the current count at 8 and references at 0,
    // 4, 12 and 16, list 0 becomes 4, 0, 12, 16 and list 1 becomes 12, 16, 4, 0.
    for (int i = 0; i < ns; ++i) (shorts[i]->poc <= cur ? before[nb++] : after[na++]) = shorts[i];
    std::stable_sort(before, before + nb, [](auto* a, auto* b) { return a->poc > b->poc; });
    std::stable_sort(after, after + na, [](auto* a, auto* b) { return a->poc < b->poc; });
    int n0 = 0, n1 = 0;
    for (int i = 0; i < nb && n0 < 32; ++i) ctx->list0[n0++] = before[i];
    for (int i = 0; i < na && n0 < 32; ++i) ctx->list0[n0++] = after[i];
    for (int i = 0; i < nl && n0 < 32; ++i) ctx->list0[n0++] = longs[i];
    for (int i = 0; i < na && n1 < 32; ++i) ctx->list1[n1++] = after[i];
    for (int i = 0; i < nb && n1 < 32; ++i) ctx->list1[n1++] = before[i];
    for (int i = 0; i < nl && n1 < 32; ++i) ctx->list1[n1++] = longs[i];
    // When all short-term references lie on one side, both lists come out identical; the swap
    // gives list 1 a different first entry. It must precede the cut to the active size, since an
    // active size of 1 would hide the second picture.
    if (n1 > 1 && std::equal(ctx->list0, ctx->list0 + n1, ctx->list1)) std::swap(ctx->list1[0], ctx->list1[1]);
  }
  // Entries beyond the active size are not part of the lists.
  for (int i = p->num_ref_idx_l0_active; i < H264D_LIST_SIZE; ++i) ctx->list0[i] = nullptr;
  for (int i = p->num_ref_idx_l1_active; i < H264D_LIST_SIZE; ++i) ctx->list1[i] = nullptr;
  return 0;
}

// Zeroes the active counts of lists the slice type does not use. This comes first because
// init_listX clears entries from those counts upwards. With ei_flag set the lists stay as they
// were.
int h264d_decoder_init_listX(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (p->slice_type != 1) p->num_ref_idx_l1_active = 0;
  if (p->slice_type == 2 || p->slice_type == 4) p->num_ref_idx_l0_active = 0;
  if (ctx->pic->slice->ei_flag) return 0;
  return init_listX(ctx);
}

// Reads list 0's commands, then list 1's, from the slice bitstream, so the order of the calls must
// follow the syntax. The first error ends it.
int reorder_lists(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (p->slice_type == 2 || p->slice_type == 4) return 0;
  if (int st = reorder_one(ctx, ctx->list0, p->num_ref_idx_l0_active)) return st;
  if (p->slice_type == 1)
    if (int st = reorder_one(ctx, ctx->list1, p->num_ref_idx_l1_active)) return st;
  return 0;
}

// Prepares temporal direct prediction. The tables are indexed by reference index, so the lists
// must already be in their final order.
void h264d_decoder_init_list0(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  for (auto& m : ctx->col_ref_map)
    for (auto& v : m) v = 0;
  // The map is cleared for every slice, but only B slices with temporal direct prediction fill the
  // tables.
  if (p->slice_type != 1 || p->direct_spatial_mv_pred_flag) return;
  const H264dPicture* l1 = ctx->list1[0];
  const int n = std::min(p->num_ref_idx_l0_active, 16);
  // 256 stands for a factor of one and remains for entries without a picture.
  for (int i = 0; i < 16; ++i) ctx->dist_scale_factor[i] = 256;
  for (int i = 0; i < n; ++i) {
    const H264dPicture* l0 = ctx->list0[i];
    if (!l0 || !l1) continue;
    const int tb = clip3(-128, 127, p->frame_poc - l0->poc);
    const int td = clip3(-128, 127, l1->poc - l0->poc);
    // A zero distance cannot be divided by, and distances to long-term pictures are not used for
    // scaling.
    if (td == 0 || l0->is_long_term) {
      ctx->dist_scale_factor[i] = 256;
      continue;
    }
    // Fixed-point tb / td in units of 1/256, rounded. With the current picture at 4, list 0 at 0
    // and list 1 at 8, tb is 4, td is 8, tx is 2048 and the factor is 128, one half.
    const int tx = (16384 + std::abs(td / 2)) / td;
    ctx->dist_scale_factor[i] = clip3(-1024, 1023, (tb * tx + 32) >> 6);
  }
  // The co-located picture's references are found through its per-block
  // reference ids (ref_pic_id) against the current lists; the map gives, for
  // each list-0 index, the first index holding the same picture.
  for (int x = 0; x < 2; ++x) {
    H264dPicture** list = x ? ctx->list1 : ctx->list0;
    const int cnt = std::min(x ? p->num_ref_idx_l1_active : p->num_ref_idx_l0_active, 16);
    for (int i = 0; i < cnt; ++i) {
      if (!list[i]) continue;
      // The search always ends by j == i at the latest. A list A, B, A maps to 0, 1, 0.
      for (int j = 0; j <= i; ++j)
        if (list[j] == list[i]) {
          ctx->col_ref_map[x][i] = j;
          break;
        }
    }
  }
}

}  // extern "C"
