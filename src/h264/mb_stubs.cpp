// Placeholder macroblock layer: walks the macroblocks of a picture without
// reading or reconstructing them, so that the picture loop above it runs.
// Replaced by the real macroblock layer.
#include "h264/h264d.h"

extern "C" {

void start_macroblock(H264dContext*) {}
int read_one_macroblock(H264dContext*) { return 0; }
int decode_one_macroblock(H264dContext*) { return 0; }

int exit_macroblock(H264dContext* ctx, int) {
  H264dPicState* p = ctx->pic;
  if (!ctx->dec_picture) return H264D_ERR_NO_PICTURE;
  p->num_dec_mb = int16_t(p->num_dec_mb + 1);
  if (p->num_dec_mb == p->pic_size_in_mbs) {
    if (p->slice->next_header != 1) p->slice->next_header = 3;
    return 1;
  }
  p->current_mb_nr = int16_t(p->current_mb_nr + 1);
  return 0;
}

void deblock_picture(H264dContext*) {}
H264dContext* init_predict_funs(H264dContext* ctx) { return ctx; }
H264dContext* init_func(H264dContext* ctx) { return ctx; }

}  // extern "C"
