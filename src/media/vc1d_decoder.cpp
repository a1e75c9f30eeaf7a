// The VC-1 hook layer.
#include "media/vc1d_decoder.h"

#include <new>

#include "media/vp_vc1.h"

extern "C" {

// Stores the pointer without copying the picture, so pic must outlive its use as ws->output. A
// null pic clears the output.
void vc1d_decoder_set_pic(vc1DEC_Workspace* ws, vc1DEC_Picture* pic) {
  if (ws) ws->output = pic;
}

// Unlike the other setters on the picture parameters, this one stores its value.
void vc1d_decoder_set_pic_efrm_trans_type(vc1DEC_PictureParams* params, int type) {
  if (params) params->efrm_trans_type = type;
}

// The kit's result goes back to the caller unchanged.
int vc1d_decoder_decode_slice(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits) { return vc1DECSLICE_DecodeSlice(ws, bits); }

// Gives one decoded picture out: a progressive or frame-interlaced picture in
// one piece, a field pair field by field in display order.
void vc1d_decoder_display_picture(vc1DEC_Workspace* ws, vc1DEC_DecodedPicture* pic) {
  if (!ws || !pic) return;
  // Anything but an fcm of 2 is shown with a single call; the field logic below is for field
  // pairs.
  if (pic->fcm != 2) {
    vc1DECPIC_DisplayField(ws, pic, 0, 0);
    return;
  }
  // f is the field shown last and 1 - f the one shown first. With field_order set, the calls go 0
  // then 1; with it clear, 1 then 0.
  const int f = pic->field_order ? 1 : 0;
  // Compared by address: when pic is the workspace's own current frame, both fields are taken from
  // it.
  if (pic == &ws->current_frame) {
    vc1DECPIC_DisplayField(ws, pic, 1 - f, 1 - f);
  } else if (pic->field_pair_type == 1 && (!ws->reference || ws->reference->usable[0] == 0 || ws->reference->usable[1] != 0)) {
    vc1DEBUG_Warn("Broken link P/I\n");
    // The first field still comes from pic rather than other_frame, but with f as the last
    // argument where the other branches pass 1 - f.
    vc1DECPIC_DisplayField(ws, pic, 1 - f, f);
  } else {
    // Here the first field comes from other_frame, and only the last one, below, from pic.
    vc1DECPIC_DisplayField(ws, &ws->other_frame, 1 - f, 1 - f);
  }
  vc1DECPIC_DisplayField(ws, pic, f, f);
}

// A plain pass-through to vc1_display_frame, whose returned picture goes back to the kit as it is.
vc1DEC_Picture* vc1d_decoder_vc1_display_frame(VidPlay* vp, vc1DEC_Workspace* ws, vc1DEC_Picture* pic, int width,
                                               int height, int last) {
  return vc1_display_frame(vp, ws, pic, width, height, last);
}

// Marks the state record and leaves the other arguments unused. Without a record nothing happens,
// so vp_vc1d_decoder_alloc_decoder_state has to run first.
void vc1d_decoder_init(vc1DEC_Workspace* ws, VidPlay*, Vc1Adapter*, util_data*) {
  if (ws && ws->decoder_state) ws->decoder_state->initialised = 1;
}

// Resets one word of the adapter and acquires nothing, which is why the close hook has nothing to
// release.
void vc1d_decoder_open(Vc1Adapter* adapter) {
  if (adapter) adapter->open_word = 0;
}
void vc1d_decoder_close(Vc1Adapter*) {}

// The braces zero the record, so external_decode and initialised both start at 0. The nothrow form
// turns a failed allocation into a return of 1 instead of an exception leaving a C-linkage
// function. An existing record is overwritten, not deleted, so free it before calling again.
int vp_vc1d_decoder_alloc_decoder_state(vc1DEC_Workspace* ws) {
  if (!ws) return 1;
  auto* st = new (std::nothrow) Vc1DecoderState{};
  ws->decoder_state = st;
  return st ? 0 : 1;
}

// Nulling the pointer makes a second call harmless, as deleting null does nothing.
// UTIL_InitPicture also tests this pointer and takes null to mean that it must allocate the
// planes.
void vp_vc1d_decoder_free_decoder_state(vc1DEC_Workspace* ws) {
  if (!ws) return;
  delete ws->decoder_state;
  ws->decoder_state = nullptr;
}

// Reports no data whatever the player holds. The stream reader gets its blocks from
// kiv_vc1d_get_data instead.
const uint8_t* kiv_vc1d_decoder_get_data(int* len_out, VidPlay*) {
  if (len_out) *len_out = 0;
  return nullptr;
}

// This and the two unpack hooks below return a fixed 0 without looking at the workspace.
int vc1d_decoder_getPictureType(vc1DEC_Workspace*) { return 0; }
int vc1d_decoder_UnpackPictureLayer(vc1DEC_Workspace*) { return 0; }
int vc1d_decoder_UnpackFieldPictureLayer(vc1DEC_Workspace*) { return 0; }

void vc1d_decoder_set_default_pic(vc1DEC_Workspace*, vc1DEC_Picture*) {}
// The state passed in is not freed here; vp_vc1d_decoder_free_decoder_state does that.
void vp_vc1d_decoder_uninit(VidPlay*, Vc1DecoderState*) {}
// Writes nothing to the status, so its fields keep the values the caller gave them.
void vp_vc1_decoder_get_status(Vc1Adapter*, VpStatus*) {}
// Frees neither the adapter nor anything it holds.
void vp_vc1_decoder_free(Vc1Adapter*) {}

// From here down to the layer hooks the value passed is dropped: neither the workspace nor the
// picture parameters change.
void vc1d_decoder_set_frmrtq_postproc(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_bitrtq_postproc(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_loop_filter(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_multires(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_fastuvmc(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_extended_mv(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_dquant(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_vstransform(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_overlap(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_resync_marker(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_rangered(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_max_b_frames(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_quantizer_mode(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_res_fasttx(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_postprocflag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_broadcast(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_interlace(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_tfcntrflag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_finterpflag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_psf(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_displayext(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_aspect_ratio(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_frame_rate_flag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_framerateind(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_panscanflag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_refdistflag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_extended_dmv(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_ranged_mapy_flag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_range_mapy(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_ranged_mapuv_flag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_range_mapuv(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_slice_addr(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_profile(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_range_mapy_flag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_range_mapuv_flag(vc1DEC_Workspace*, int) {}
void vc1d_decoder_set_res_rtm_flag(vc1DEC_Workspace*, int) {}
// These take the picture parameters rather than the workspace, but drop the value in the same way.
void vc1d_decoder_set_fcm(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pict_type(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_second_field_type(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_refdist(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_rangeredfrm(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_bfraction_numerator(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_bfraction_denominator(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_mvtab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_cbptab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_mb_trans_type_flag(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_ttfrm(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_dmvrange(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_fourmvswitch(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_mvmodetab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_imvtab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_icbptab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_twomvbptab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_fourmvbptab(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_dquant_in_frame(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_dqprofile(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_dqdbedge(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_dqsbedge(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_dqbilevel(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_pqdiff(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_pic_abspq(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_SPBuf_index(vc1DEC_PictureParams*, int) {}
void vc1d_decoder_set_current_frame(vc1DEC_PictureParams*, int) {}
// The start and end hooks keep no count or state, so their order and pairing have no effect in
// this layer.
void vc1d_decoder_sequence_layer_start(vc1DEC_Workspace*) {}
void vc1d_decoder_sequence_layer_end(vc1DEC_Workspace*) {}
void vc1d_decoder_slice_adv_start(vc1DEC_Workspace*) {}
void vc1d_decoder_slice_adv_end(vc1DEC_Workspace*) {}
void vc1d_decoder_picture_start(vc1DEC_Workspace*) {}
void vc1d_decoder_swap_frame_display(vc1DEC_Workspace*) {}
// No picture is queued in this layer, so flushing gives nothing out.
void vc1d_decoder_flush(vc1DEC_Workspace*) {}
// Leaves the state record alone: initialised stays 1 after a reset.
void vc1d_decoder_reset(vc1DEC_Workspace*) {}
void vc1d_decoder_simple_main_pic_layer_start(vc1DEC_Workspace*) {}
void vc1d_decoder_simple_main_pic_layer_end(vc1DEC_Workspace*) {}
void vc1d_decoder_adv_frame_layer_start(vc1DEC_Workspace*) {}
void vc1d_decoder_adv_frame_layer_end(vc1DEC_Workspace*) {}
void vc1d_decoder_adv_field_layer_start(vc1DEC_Workspace*) {}
void vc1d_decoder_adv_field_layer_end(vc1DEC_Workspace*) {}

}  // extern "C"
