// The VC-1 decoder's hook layer: the calls the decoder kit makes back into
// the player at fixed points of its work, and the few the run loop makes
// itself. Only the software path exists: most hooks do nothing; those with
// bodies carry the output picture, forward slice decoding, give decoded
// pictures out field by field and keep the small decoder-state record.
#pragma once

#include <cstdint>

#include "media/vc1kit.h"
#include "media/vidplay.h"

extern "C" {

// Only pointers to these two types are passed here, so declaring them is enough. A source that
// reads their fields has to include the headers that define them.
struct Vc1Adapter;
struct util_data;

// Small record hung on the workspace as ws->decoder_state. It is made zeroed by
// vp_vc1d_decoder_alloc_decoder_state and owned by the workspace until
// vp_vc1d_decoder_free_decoder_state deletes it.
struct Vc1DecoderState {
  // UTIL_InitPicture reads this: a nonzero value would make it return pictures without planes.
  int32_t external_decode;  // always 0: the kit decodes every picture itself
  // 0 from allocation, then 1 once vc1d_decoder_init has run on the workspace.
  int32_t initialised;
};

// Hooks with bodies.
void vc1d_decoder_set_pic(vc1DEC_Workspace* ws, vc1DEC_Picture* pic);
// A null params is ignored; otherwise type is stored as given, with no range check.
void vc1d_decoder_set_pic_efrm_trans_type(vc1DEC_PictureParams* params, int type);
// Both pointers go straight to the kit's slice decoder with no null test here.
int vc1d_decoder_decode_slice(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits);
// May call the kit's field display once or twice for one picture. A null workspace or picture is
// ignored. For a field pair the workspace's other_frame and reference can matter too, so they must
// be up to date before the call.
void vc1d_decoder_display_picture(vc1DEC_Workspace* ws, vc1DEC_DecodedPicture* pic);
// The returned pointer is whatever vc1_display_frame gives, so the caller should use that result
// rather than assume it is the pic passed in.
vc1DEC_Picture* vc1d_decoder_vc1_display_frame(VidPlay* vp, vc1DEC_Workspace* ws, vc1DEC_Picture* pic, int width,
                                               int height, int last);
// Call it after the state record has been allocated; with no record it returns without a sign of
// failure. vp, adapter and reader are not used.
void vc1d_decoder_init(vc1DEC_Workspace* ws, VidPlay* vp, Vc1Adapter* adapter, util_data* reader);
// Clears the adapter's open_word; a null adapter is ignored.
void vc1d_decoder_open(Vc1Adapter* adapter);
// Does nothing, so it may be called with null or more than once.
void vc1d_decoder_close(Vc1Adapter* adapter);
// Returns 0 on success and 1 for a null workspace or a failed allocation. After a failed
// allocation ws->decoder_state is null.
int vp_vc1d_decoder_alloc_decoder_state(vc1DEC_Workspace* ws);
// May be called with a null workspace, without a record, or twice in a row.
void vp_vc1d_decoder_free_decoder_state(vc1DEC_Workspace* ws);
// The result is null and the length 0 on each call, so a caller must be ready for no data. len_out
// may be null.
const uint8_t* kiv_vc1d_decoder_get_data(int* len_out, VidPlay* vp);
// Gives 0 for any workspace, so the result says nothing about the picture at hand.
int vc1d_decoder_getPictureType(vc1DEC_Workspace* ws);
// The 0 returned here and by the field version below does not mean that a header was parsed: no
// bits are read and no workspace field is set.
int vc1d_decoder_UnpackPictureLayer(vc1DEC_Workspace* ws);
int vc1d_decoder_UnpackFieldPictureLayer(vc1DEC_Workspace* ws);

// Empty hooks of the run loop.
void vc1d_decoder_set_default_pic(vc1DEC_Workspace* ws, vc1DEC_Picture* pic);
// Ownership of state stays with the workspace; calling this does not replace freeing the record.
void vp_vc1d_decoder_uninit(VidPlay* vp, Vc1DecoderState* state);
// The caller has to fill status beforehand, as nothing is written to it here.
void vp_vc1_decoder_get_status(Vc1Adapter* adapter, VpStatus* status);
// The adapter stays valid after this call, and its owner still has to release it.
void vp_vc1_decoder_free(Vc1Adapter* adapter);

// Header and layer hooks (all empty).
void vc1d_decoder_set_frmrtq_postproc(vc1DEC_Workspace* ws, int value);
// A value given to one of these workspace setters is not kept, so it cannot be read back from the
// workspace later. Code that needs it has to take it from where the header was parsed.
void vc1d_decoder_set_bitrtq_postproc(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_loop_filter(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_multires(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_fastuvmc(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_extended_mv(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_dquant(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_vstransform(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_overlap(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_resync_marker(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_rangered(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_max_b_frames(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_quantizer_mode(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_res_fasttx(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_postprocflag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_broadcast(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_interlace(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_tfcntrflag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_finterpflag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_psf(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_displayext(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_aspect_ratio(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_frame_rate_flag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_framerateind(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_panscanflag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_refdistflag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_extended_dmv(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_ranged_mapy_flag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_range_mapy(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_ranged_mapuv_flag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_range_mapuv(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_slice_addr(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_profile(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_range_mapy_flag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_range_mapuv_flag(vc1DEC_Workspace* ws, int value);
void vc1d_decoder_set_res_rtm_flag(vc1DEC_Workspace* ws, int value);
// From here the setters take the picture parameters. They leave them untouched, unlike
// vc1d_decoder_set_pic_efrm_trans_type above, which does store its value.
void vc1d_decoder_set_fcm(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pict_type(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_second_field_type(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_refdist(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_rangeredfrm(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_bfraction_numerator(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_bfraction_denominator(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_mvtab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_cbptab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_mb_trans_type_flag(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_ttfrm(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_dmvrange(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_fourmvswitch(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_mvmodetab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_imvtab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_icbptab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_twomvbptab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_fourmvbptab(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_dquant_in_frame(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_dqprofile(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_dqdbedge(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_dqsbedge(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_dqbilevel(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_pqdiff(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_pic_abspq(vc1DEC_PictureParams* params, int value);
// The index is neither checked nor stored, so any value is accepted.
void vc1d_decoder_set_SPBuf_index(vc1DEC_PictureParams* params, int value);
void vc1d_decoder_set_current_frame(vc1DEC_PictureParams* params, int value);
// The layer hooks mark points in the decoding order. They have no return value, so a body added to
// one of them could not report a failure to its caller.
void vc1d_decoder_sequence_layer_start(vc1DEC_Workspace* ws);
void vc1d_decoder_sequence_layer_end(vc1DEC_Workspace* ws);
void vc1d_decoder_slice_adv_start(vc1DEC_Workspace* ws);
void vc1d_decoder_slice_adv_end(vc1DEC_Workspace* ws);
void vc1d_decoder_picture_start(vc1DEC_Workspace* ws);
void vc1d_decoder_swap_frame_display(vc1DEC_Workspace* ws);
// Does not give out pending pictures; display goes through vc1d_decoder_display_picture and
// vc1d_decoder_vc1_display_frame.
void vc1d_decoder_flush(vc1DEC_Workspace* ws);
// The output picture and the state record both survive this call. To start from a zeroed record,
// free it and allocate it again.
void vc1d_decoder_reset(vc1DEC_Workspace* ws);
void vc1d_decoder_simple_main_pic_layer_start(vc1DEC_Workspace* ws);
void vc1d_decoder_simple_main_pic_layer_end(vc1DEC_Workspace* ws);
// Frame and field layers have separate pairs of hooks, so work added for one picture structure
// need not test for the other.
void vc1d_decoder_adv_frame_layer_start(vc1DEC_Workspace* ws);
void vc1d_decoder_adv_frame_layer_end(vc1DEC_Workspace* ws);
void vc1d_decoder_adv_field_layer_start(vc1DEC_Workspace* ws);
void vc1d_decoder_adv_field_layer_end(vc1DEC_Workspace* ws);

}  // extern "C"
