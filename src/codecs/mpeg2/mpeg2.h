// The MPEG-2 video decoder (ISO/IEC 13818-2 main profile, and MPEG-1 video):
// its frame pool, decoder record, picture parameters and slice context, and
// the calls between the picture layer, the slice layer and the adapter.
//
// The decoder takes its input one data block at a time through an input
// callback (the player's adapter, or a test) and hands every decoded frame,
// in display order, to an output callback.
#pragma once

#include <cstdint>

#include "base/intr.h"

struct VidPlay;

extern "C" {

// ------------------------------------------------------------- frame pool

struct mpvd_pool_node {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  uint32_t y_size, uv_size;
  int display_held;
  int decoding_held;
  mpvd_pool_node* next;
};

struct mpvd_buffer_pool {
  mpvd_pool_node* free_head;
  int free_count;
  shim_mutex lock;  // "MPVD_BUFFER_POOL"
};

// A frame: its three planes (a pool node is found 16 bytes before y).
struct mpvd_frame {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
};

mpvd_buffer_pool* mpvd_pool_create(void);
void mpvd_pool_destroy(mpvd_buffer_pool* pool);
mpvd_pool_node* mpvd_pool_getbuffer(mpvd_buffer_pool* pool, uint32_t luma_bytes, uint32_t chroma_bytes);
mpvd_pool_node* mpvd_pool_decoding_lock(mpvd_buffer_pool* pool, const mpvd_frame* f);
mpvd_pool_node* mpvd_pool_decoding_unlock(mpvd_buffer_pool* pool, const mpvd_frame* f);
mpvd_pool_node* mpvd_pool_display_lock(mpvd_buffer_pool* pool, const mpvd_frame* f);
mpvd_pool_node* mpvd_pool_display_unlock(mpvd_buffer_pool* pool, const mpvd_frame* f);

// ------------------------------------------------------- picture parameters

struct mpg2picdec {
  uint8_t intra_qm[64], non_intra_qm[64], chroma_intra_qm[64], chroma_non_intra_qm[64];
  int coded_height, coded_width;
  int chroma_width, chroma_height;
  uint32_t luma_size, chroma_size;
  mpvd_frame fwd, cur, bwd;
  int picture_coding_type, second_field;
  int f_code[2][2];
  int intra_dc_precision, picture_structure, top_field_first, frame_pred_frame_dct;
  int concealment_motion_vectors, q_scale_type, intra_vlc_format, alternate_scan;
  int mpeg2, chroma_format;
  int forward_f_code, backward_f_code, full_pel_forward_vector, full_pel_backward_vector;
  VidPlay* vp;
};

// ----------------------------------------------------------------- decoder

struct Mpeg2Decoder;

// Input: the next data block's bytes (with at least 16 writable spare bytes
// behind them), or null with *len 0 when there is no more data.
typedef const uint8_t* (*mpvd_input_fn)(void* opaque, int* len);
// Output: one frame in display order; type 1 I, 2 P, 3 B.
typedef void (*mpvd_output_fn)(void* opaque, Mpeg2Decoder* dec, const mpvd_frame* frame, int type);

struct Mpeg2Decoder {
  VidPlay* vp;
  void* opaque;
  mpvd_input_fn input;
  mpvd_output_fn output;
  // counters and requests
  uint32_t frames_written;
  uint32_t i_count;
  uint32_t skip_b_count;
  int skip_b, wait_i;
  uint32_t next_ts, next_token;
  uint32_t refs_valid;  // reference pictures decoded since the sequence start or a broken link
  uint32_t pictures_skipped;
  // frames
  mpvd_frame bwd_frame, fwd_frame, aux_frame, cur_frame;
  int newest_ref_type, output_type;
  int cur_shown;  // the current frame pair will be output
  int bwd_shown;  // the backward reference is a picture to show
  // sizes
  int coded_width, coded_height, chroma_width, chroma_height, block_count, mb_width, mb_height;
  // sequence header and extensions
  int horizontal_size, vertical_size, aspect_ratio_information, frame_rate_code;
  uint32_t bit_rate_value;
  int vbv_buffer_size, constrained_parameters_flag;
  int profile_and_level_indication, profile, level, progressive_sequence, chroma_format, low_delay;
  int frame_rate_extension_n, frame_rate_extension_d;
  int video_format, colour_description, colour_primaries, transfer_characteristics, matrix_coefficients;
  int display_horizontal_size, display_vertical_size;
  int scalable_mode;
  // picture header and coding extension
  int temporal_reference, picture_coding_type, vbv_delay;
  int full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code;
  int f_code[2][2];
  int intra_dc_precision, picture_structure, top_field_first, frame_pred_frame_dct;
  int concealment_motion_vectors, intra_vlc_format, repeat_first_field, chroma_420_type, progressive_frame;
  int q_scale_type, alternate_scan;
  int picture_ok;  // the picture's header and extension are usable
  // quantiser matrices (natural order)
  uint8_t intra_quantiser_matrix[64], non_intra_quantiser_matrix[64];
  uint8_t chroma_intra_quantiser_matrix[64], chroma_non_intra_quantiser_matrix[64];
  int mpeg2;
  int seq_width, seq_height, seq_chroma;  // what the frames of the sequence were made for
  int seq_changed;  // a sequence header in the sequence asks for other frames
  int pending_seq[5];  // its sizes, chroma format, progressive flag and MPEG-2 flag
  int broken_link;
  int expect_seq_ext;  // a sequence extension may follow (behind a sequence header)
  // scanner
  const uint8_t* cur;
  const uint8_t* sc_pos;
  const uint8_t* next_sc;
  const uint8_t* end;
  int code;
  uint8_t* block_buf;  // the current block (spare bytes behind end)
  int second_field;
  // pools
  mpvd_buffer_pool* frame_pool;
  mpvd_buffer_pool* copy_pool;
  mpg2picdec picdec;
};

// Largest picture the decoder accepts.
#define MPVD_MAX_WIDTH 4096
#define MPVD_MAX_HEIGHT 4096

int next_start_code(Mpeg2Decoder* dec);
int get_hdr(Mpeg2Decoder* dec, int search);
void extension_and_user_data(Mpeg2Decoder* dec);
int mpvd_decode_bitstream(Mpeg2Decoder* dec, int* frames);
void decode_pict(Mpeg2Decoder* dec, int framenum, int seqnum);
void output_last_frame_of_sequence(Mpeg2Decoder* dec, int framenum);
// Decodes the slices of one picture from p; returns the position of the
// first start code that is not a slice's (within [p, end]).
const uint8_t* mpv_rend_pic(const uint8_t* p, const uint8_t* end, mpg2picdec* pd);

// Hook points of the decoder (empty: only the software path exists): every
// start code the scanner stands at, after each picture of a sequence, the
// start of a decoding run, a group-of-pictures header (flag 1), and each
// element of the two quantiser matrices a sequence header sets (matrix 0
// intra, 1 non-intra; natural index and value).
void vp_mpvd_decoder_bookkeep_slice(Mpeg2Decoder* dec);
void mpvd_decoder_handle_flush(Mpeg2Decoder* dec);
void mpvd_decoder_set_context(Mpeg2Decoder* dec);
void mpvd_decoder_set_gop_start_flag(Mpeg2Decoder* dec, int flag);
void mpvd_decoder_set_quant_element(Mpeg2Decoder* dec, int matrix, int index, int value);

// The inverse transform in place: 64 coefficients (natural order) to 64
// samples raised by 256; and the add of such a block to an 8 x 8 area with
// clipping (sample + value - 256, clipped to 0..255).
void mpv_VideoIDCT(int32_t* block);
void mpv_VideoAddBlockS32(uint8_t* dst, const int32_t* block, int stride);

}  // extern "C"

namespace zel::mpeg2 {

// The eight prediction routines, index 4 x horizontal half-sample +
// 2 x vertical half-sample + average with the destination: the plain C
// reference and the SSE2 routines the decoder uses (same results).
using PredFn = void (*)(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride, int w, int h);
const PredFn* pred_table_c();
const PredFn* pred_table();

// The inverse transform of one block: 64 coefficients (natural order) to 64
// residuals, each the transformed value rounded to nearest (single-precision
// arithmetic, truncation of the value raised by 256.5). The plain C routine
// is the reference; the SSE2 and AVX2 ones give its results. idct_routine:
// the fastest the processor has, which the decoder uses.
using IdctFn = void (*)(int16_t* out, const int16_t* coef);
IdctFn idct_routine_c();
IdctFn idct_routine_sse2();
IdctFn idct_routine();

// One prediction of a w x h luma area (and the chroma areas) from a
// reference frame, with every sample read inside the reference's plane
// (edges repeated for vectors that point outside).
void predict(const mpg2picdec* pd, const mpvd_frame& src, int src_field, const mpvd_frame& dst, int dst_field,
             bool field_step, int w, int h, int x, int y, int dx, int dy, bool average);

}  // namespace zel::mpeg2
