// The decoder's and the adapter's hooks that have no work on the software
// path, and the luma DC transform entry for outside callers. The decoder's
// own stages call their inner routines directly.
#include "h264/adapter.h"
#include "h264/h264d.h"
#include "h264/transform.h"

extern "C" {

// Gives the C interface entry points that do nothing: the void hooks return at once, and the int
// hooks answer 0 whatever the context holds. They leave their pointers unnamed and unread, so a
// null context is accepted and no decoder state changes. h264d_inv_trans_2 at the end is the
// exception: it checks the picture state and passes its coefficients to the luma DC transform. C
// linkage keeps the names unmangled, so they cannot be overloaded.
void h264d_decoder_init_picture(H264dContext*) {}
void h264d_decoder_init_slice(H264dContext*) {}
int h264d_decoder_test_new_picture(H264dContext*) { return 0; }
int h264d_decoder_decode_slice(H264dContext*) { return 0; }
int h264d_decoder_decode_picture(H264dContext*) { return 0; }
void h264d_decoder_init_new_slice(H264dContext*) {}
void h264d_decoder_set_pre_nal(H264dContext*) {}
int h264d_decoder_is_first_slice(H264dContext*) { return 0; }
int h264d_decoder_in_picture(H264dContext*) { return 0; }
void h264d_decoder_set_new_frame(H264dContext*) {}
void h264d_decoder_reset_nextframe(H264dContext*) {}
void h264d_decoder_set_new_picture(H264dContext*) {}
void h264d_decoder_set_recv_IDR(H264dContext*) {}
void h264d_decoder_exit_picture(H264dContext*) {}
void h264d_decoder_slice_header_start(H264dContext*) {}
void h264d_decoder_slice_header_new_picture(H264dContext*) {}
void h264d_decoder_slice_header_end(H264dContext*) {}
void h264d_decoder_pred_weight_table(H264dContext*) {}
void h264d_decoder_set_qp_delta(H264dContext*) {}
void h264d_decoder_set_qs_delta(H264dContext*) {}
void h264d_decoder_set_max_pic_num(H264dContext*) {}
void h264d_decoder_set_reorder_pic_num_idc(H264dContext*) {}
void h264d_decoder_set_abs_diff_pic_num(H264dContext*) {}
void h264d_decoder_set_long_term_pic_num(H264dContext*) {}
void h264d_decoder_picture_rplr(H264dContext*) {}
void h264d_decoder_set_max_long_frame_idx(H264dContext*) {}
void h264d_decoder_set_max_pic_order_cnt_lsb(H264dContext*) {}
void h264d_decoder_set_pic_size_in_map_units(H264dContext*) {}
void h264d_decoder_update_crop_unit(H264dContext*) {}
void h264d_decoder_init_hw_decoder(H264dContext*) {}
void h264d_decoder_flush(H264dContext*) {}
void h264d_decoder_free(H264dContext*) {}
void h264d_decoder_before_exit_picture(H264dContext*) {}
void h264d_decoder_after_exit_picture(H264dContext*) {}
void h264d_decoder_handle_flush(H264dContext*) {}
void h264d_decoder_set_mmco_5(H264dContext*) {}
int h264d_decoder_check_idr(H264dContext*) { return 0; }

// Hands back the block pointer it was given, null included; nothing is looked up for the context
// or the picture.
void* h264d_decoder_get_decoder_priv(void* block, H264dContext*, H264dPicture*) { return block; }

void vp_h264_decoder_free(H264dAdapter*) {}
void vp_h264_decoder_clean_picture(H264dAdapter*) {}
void vp_h264_decoder_uninit(H264dAdapter*) {}
int vp_h264_decoder_get_status(H264dAdapter*) { return 0; }

// Returns the picture state after the transform call, or null when the context, its picture state
// or the QP is unusable; the coefficients are then left alone.
H264dPicState* h264d_inv_trans_2(H264dContext* ctx) {
  if (!ctx || !ctx->pic) return nullptr;
  H264dPicState* p = ctx->pic;
  // H.264 luma QP runs from 0 to 51, so 51 passes and 52 is turned away before the transform sees
  // it.
  if (p->qp < 0 || p->qp > 51) return nullptr;
  zel::h264::luma_dc_transform(p->cof, p->qp);
  return p;
}

}  // extern "C"
