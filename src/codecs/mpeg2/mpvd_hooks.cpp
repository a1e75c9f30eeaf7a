// The MPEG-2 decoder's hook points and the adapter's hooks. The decoder
// calls them at fixed places of its work (run start, start codes, group
// headers, quantiser matrices, after each picture); the adapter at the
// steps of its decoding runs, in its status slot and for the quality
// requests. Only the software path exists, so all but mpvd_decoder_open
// (which marks the back end closed) do nothing. The two release callbacks
// of the pictures the adapter hands to the display are here too.
#include "codecs/mpeg2/vp_mpeg2.h"

extern "C" {

// --------------------------------------------------------- decoder side

void vp_mpvd_decoder_bookkeep_slice(Mpeg2Decoder*) {}
void mpvd_decoder_handle_flush(Mpeg2Decoder*) {}
void mpvd_decoder_set_context(Mpeg2Decoder*) {}
void mpvd_decoder_set_gop_start_flag(Mpeg2Decoder*, int) {}
void mpvd_decoder_set_quant_element(Mpeg2Decoder*, int, int, int) {}

// --------------------------------------------------------- adapter side

void vp_mpeg2_decoder_init(VidPlay*) {}
void vp_mpeg2_decoder_free(VidPlay*) {}  // no back-end block is ever allocated
void vp_mpeg2_decoder_get_status(VidPlay*, VpStatus*) {}
void vp_mpvd_decoder_cleanup(VidPlay*) {}

void mpvd_decoder_open(Mpeg2Decoder* dec) {
  VpMpeg2State* st = dec && dec->vp ? static_cast<VpMpeg2State*>(dec->vp->decoder) : nullptr;
  if (st && &st->decoder == dec) st->backend_open = 0;
}
void mpvd_decoder_reset(Mpeg2Decoder*) {}
void mpvd_decoder_flush(Mpeg2Decoder*) {}

void mpvd_set_skip_deblock(Mpeg2Decoder*) {}
void mpvd_clear_skip_deblock(Mpeg2Decoder*) {}
void mpvd_set_skip_chroma(Mpeg2Decoder*) {}
void mpvd_clear_skip_chroma(Mpeg2Decoder*) {}

}  // extern "C"
