// The stages of the H.264 decoder above the macroblock layer: parameter
// sets, slice header and picture control, picture order count, reference
// marking and lists, the picture store, display-order output and hooks.
#pragma once

#include <cstdint>

#include "h264/h264d.h"

struct VidPlay;
struct VidPlayData;

extern "C" {

// Parameter sets.
int ProcessSPS(H264dNalu* nalu, H264dContext* ctx);
int ProcessPPS(H264dNalu* nalu, H264dContext* ctx);
int InterpretSPS(H264dContext* ctx, H264dPartition* part);
int InterpretPPS(H264dContext* ctx, H264dPartition* part);
int UseParameterSet(H264dContext* ctx, int pps_id);
int activate_sps(H264dContext* ctx, H264dSPS* sps);
int activate_pps(H264dContext* ctx, H264dPPS* pps);
int h264d_get_slice_bufsize(int level_idc);  // bytes, 0 for an unknown level
void h264d_free_sps(H264dSPS* sps);          // its VUI and HRD records

// Slice header and picture control.
int read_new_slice(H264dContext* ctx);
int FirstPartOfSliceHeader(H264dContext* ctx);
int RestOfSliceHeader(H264dContext* ctx, int* bits);
int is_new_picture(H264dContext* ctx);
int init_picture(H264dContext* ctx);
void init_old_slice(H264dContext* ctx);
int decode_slice(H264dContext* ctx, int status);
int decode_one_slice(H264dContext* ctx);
void exit_slice(H264dContext* ctx);

// Picture order count, marking, lists.
int decoding_poc(H264dContext* ctx);
int dec_ref_pic_marking(H264dBitstream* bs, H264dContext* ctx);
int execute_mm_opcode(H264dContext* ctx);
int h264d_decoder_init_listX(H264dContext* ctx);
int init_listX(H264dContext* ctx);
int reorder_lists(H264dContext* ctx);
void h264d_decoder_init_list0(H264dContext* ctx);
int h264d_get_short_ref_num(H264dContext* ctx);
void h264d_poc_picture_closed(H264dContext* ctx);  // previous-picture values
// Fills a gap in frame_num before a new picture with "non-existing" frames
// (sliding-window marked, samples copied from the latest reference).
int h264d_fill_frame_num_gap(H264dContext* ctx);

// Picture store.
int h264d_decoder_init_data_buffer(H264dContext* ctx);
int init_global_buffers(H264dContext* ctx);
void free_global_buffers(H264dContext* ctx);
int init_dpb(H264dContext* ctx);
int alloc_storable_picture(int structure, H264dContext* ctx, H264dPicture** out, int w, int h, int wc, int hc);
void free_storable_picture(H264dPicture* pic, H264dContext* ctx);
int restore_picture(H264dContext* ctx, H264dPicture* pic);
void h264d_decoder_store_pic_free(H264dContext* ctx);
// Drops one hold of a picture (the display thread's, on release); the last
// hold frees it.
void h264d_picture_release(H264dPicture* pic);
// Takes one hold for the display thread.
void h264d_picture_hold(H264dPicture* pic);

// Picture loop and display order.
int exit_picture(H264dContext* ctx);
int h264d_decoder_update_outpic(H264dContext* ctx, H264dOutput* out, H264dPicState* p);
int h264d_decoder_decode_picture_in_display_order(H264dContext* ctx, const uint8_t** in_pair, H264dOutput* out);
int h264d_decoder_set_new_pic_struct(H264dContext* ctx);
int h264d_decoder_exit_picture_for_loss(H264dContext* ctx);

// Hooks with work.
int h264d_decoder_init_decoder(H264dContext* ctx, void* hook_arg);
void h264d_decoder_init(H264dContext* ctx);
int h264d_decoder_set_long_term_ref(H264dContext* ctx, int flag);

// The decoder's data source (the adapter's ring reader).
uint8_t* kiv_h264d_get_data(uint32_t* len_out, VidPlay* vp);
// Saves a parameter-set NAL unit for replay after a flush.
void sps_pps_save(VidPlay* vp, const uint8_t* bytes, int len, int kind, int id);

}  // extern "C"

namespace zel::h264 {
// A picture record free for decoding into, or null.
H264dPicture* find_reusable_picture(H264dContext* ctx);
// What made the decoder give an error status, for the log: the status table
// keeps its texts as they always were (callers rely on them), and several
// of them name another cause than the one their code stands for.
const char* status_cause(const H264dContext* ctx, int code);
// Notes the cause of the status about to be returned (printf-style), for
// status_cause; returns the status.
int note_cause(H264dContext* ctx, int status, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
}  // namespace zel::h264
