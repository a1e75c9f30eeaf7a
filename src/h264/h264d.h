// The H.264 decoder's shared records: parameter sets, NAL unit, bitstream,
// slice, macroblock, picture, picture state and the decoding context, with
// the status codes every stage returns.
//
// The decoder decodes Baseline streams (and Main/Extended streams that use
// only frames, CAVLC and one slice group) into 4:2:0 pictures of 8-bit
// samples. One H264dContext per decoder; it is used by one thread at a time.
// Field names follow the H.264 syntax element names where they carry one.
#pragma once

#include <atomic>
#include <cstdint>

struct VidPlay;
struct H264dContext;

extern "C" {

// ------------------------------------------------------------ status codes

enum {
  H264D_OK = 0,
  H264D_END_OF_SEQUENCE = 1,  // the player's ring gave a stop or a flush
  H264D_PICTURE_READY = 2,    // a picture is in the output record
  H264D_NEW_PICTURE = 3,      // read_new_slice: first slice of a new picture
  H264D_NEW_SLICE = 4,        // read_new_slice: further slice of the picture

  H264D_ERR_ALLOC = 100,          // allocation failed; NAL unit type 4
  H264D_ERR_SLICE_BUFFER = 101,   // growing the slice buffer failed
  H264D_ERR_FREE_NULL = 102,      // a free_mem* routine got a null pointer
  H264D_ERR_POOL_FULL = 103,      // a returned picture found free_pool full
  H264D_ERR_SPS_RESERVED = 104,   // reserved bits set where a set forbids them
  H264D_ERR_SYNTAX = 105,         // identifier out of range, seq info failures
  H264D_ERR_MB = 107,             // reordering difference, macroblock errors
  H264D_ERR_POC_TYPE = 108,       // pic_order_cnt_type above 2
  H264D_ERR_POC_CYCLE = 109,      // more than 15 (here: 255) cycle offsets
  H264D_ERR_MODE = 110,           // chroma mode / sub-macroblock type
  H264D_ERR_INTRA16_MODE = 111,
  H264D_ERR_INTRA4_MODE = 112,
  H264D_ERR_DPB_SIZE = 113,       // store smaller than num_ref_frames
  H264D_ERR_REORDER_IDC = 114,
  H264D_ERR_IDR_FRAME_NUM = 115,
  H264D_ERR_REORDER_COUNT = 116,
  H264D_ERR_NO_PICTURE = 118,     // no picture / position outside the picture
  H264D_ERR_RESIDUAL = 119,
  H264D_ERR_LEVEL_PREFIX = 120,
  H264D_DROPPED = 127,            // skip mode, or a slice that cannot be held

  H264D_UNSUPPORTED_PROFILE = 200,  // High profiles, unknown level
  H264D_UNSUPPORTED_SP = 201,
  H264D_UNSUPPORTED_SI = 202,
  H264D_UNSUPPORTED_IPCM = 203,
  H264D_UNSUPPORTED_FIELD = 204,
  H264D_UNSUPPORTED_CABAC = 205,
  H264D_UNSUPPORTED_FMO = 206,
  H264D_UNSUPPORTED_PARTITION = 207,
};

// Text of a status code ("Unspecified error" for codes without a text).
const char* h264d_status_msg(int code);

// ------------------------------------------------------------ limits

enum {
  H264D_MAX_SPS = 32,
  H264D_MAX_PPS = 128,
  H264D_MAX_REFS = 32,        // short_ref / long_ref slots
  H264D_LIST_SIZE = 33,       // list0 / list1 entries (one beyond 32 active)
  H264D_MAX_MMCO = 66,
  H264D_REGISTRY = 64,        // pictures a context can own at once
  H264D_REORDER = 16,
  H264D_MAX_CYCLE = 255,      // offset_for_ref_frame entries kept
  H264D_SLICE_BUFFER_INITIAL = 8000,
  H264D_BITSTREAM_PAD = 16,   // zero bytes kept after the valid data
};

// ------------------------------------------------------------ parameter sets

struct H264dHRD {
  uint32_t cpb_cnt_minus1;  // 0..31 (larger values refuse the set)
  uint32_t bit_rate_scale;
  uint32_t cpb_size_scale;
  uint32_t bit_rate_value_minus1[32];
  uint32_t cpb_size_value_minus1[32];
  uint32_t cbr_flag[32];
  uint32_t initial_cpb_removal_delay_length_minus1;
  uint32_t cpb_removal_delay_length_minus1;
  uint32_t dpb_output_delay_length_minus1;
  uint32_t time_offset_length;
};

struct H264dVUI {
  uint32_t aspect_ratio_info_present_flag;
  uint32_t aspect_ratio_idc;
  uint32_t sar_width;   // 16 bits
  uint32_t sar_height;  // 16 bits
  uint32_t overscan_info_present_flag;
  uint32_t overscan_appropriate_flag;
  uint32_t video_signal_type_present_flag;
  uint32_t video_format;
  uint32_t video_full_range_flag;
  uint32_t colour_description_present_flag;
  uint32_t colour_primaries;
  uint32_t transfer_characteristics;
  uint32_t matrix_coefficients;  // 2 when absent
  uint32_t chroma_loc_info_present_flag;
  uint32_t chroma_sample_loc_type_top_field;
  uint32_t chroma_sample_loc_type_bottom_field;
  uint32_t timing_info_present_flag;
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  uint32_t fixed_frame_rate_flag;
  uint32_t nal_hrd_parameters_present_flag;
  H264dHRD* nal_hrd;
  uint32_t vcl_hrd_parameters_present_flag;
  H264dHRD* vcl_hrd;
  uint32_t low_delay_hrd_flag;
  uint32_t pic_struct_present_flag;
  uint32_t bitstream_restriction_flag;
  uint32_t motion_vectors_over_pic_boundaries_flag;
  uint32_t max_bytes_per_pic_denom;
  uint32_t max_bits_per_mb_denom;
  uint32_t log2_max_mv_length_horizontal;
  uint32_t log2_max_mv_length_vertical;
  uint32_t num_reorder_frames;
  uint32_t max_dec_frame_buffering;
};

struct H264dSPS {
  int32_t valid;
  uint16_t profile_idc;
  int32_t constraint_set0_flag, constraint_set1_flag, constraint_set2_flag, constraint_set3_flag;
  uint8_t level_idc;
  uint8_t seq_parameter_set_id;
  uint8_t chroma_format_idc;  // always 1
  uint8_t bit_depth_luma_minus8, bit_depth_chroma_minus8;  // always 0
  uint16_t log2_max_frame_num_minus4;  // 0..12
  uint8_t pic_order_cnt_type;
  uint8_t log2_max_pic_order_cnt_lsb_minus4;  // 0..12
  int32_t delta_pic_order_always_zero_flag;
  int32_t offset_for_non_ref_pic;
  int32_t offset_for_top_to_bottom_field;
  uint32_t num_ref_frames_in_pic_order_cnt_cycle;  // 0..255
  int32_t offset_for_ref_frame[H264D_MAX_CYCLE];   // full se(v) values
  uint32_t num_ref_frames;                         // 0..16
  int32_t gaps_in_frame_num_value_allowed_flag;
  uint16_t pic_width_in_mbs_minus1, pic_height_in_map_units_minus1;
  int32_t frame_mbs_only_flag, mb_adaptive_frame_field_flag, direct_8x8_inference_flag, frame_cropping_flag;
  uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  int32_t vui_parameters_present_flag;
  H264dVUI* vui;
};

struct H264dPPS {
  int32_t valid;
  uint32_t pic_parameter_set_id;
  uint32_t seq_parameter_set_id;
  int32_t entropy_coding_mode_flag;
  int32_t transform_8x8_mode_flag;
  int32_t pic_scaling_matrix_present_flag;
  int32_t pic_order_present_flag;
  uint32_t num_slice_groups_minus1;
  void* slice_group_id;  // never filled (one slice group only)
  uint32_t num_ref_idx_l0_active_minus1;  // 0..31
  uint32_t num_ref_idx_l1_active_minus1;  // 0..31
  int32_t weighted_pred_flag;
  uint32_t weighted_bipred_idc;
  int32_t pic_init_qp_minus26;  // -26..25
  int32_t pic_init_qs_minus26;
  int32_t chroma_qp_index_offset;         // -12..12
  int32_t second_chroma_qp_index_offset;  // -12..12
  int32_t deblocking_filter_control_present_flag;
  int32_t constrained_intra_pred_flag;
  int32_t redundant_pic_cnt_present_flag;
};

// ------------------------------------------------------------ NAL unit, bits

struct H264dNalu {
  int32_t startcode_len;  // 3 before each read, then bits 24-27 of the length
  int32_t len;            // bytes of the unit; shorter after EBSPtoRBSP
  int32_t max_size;
  int32_t nal_unit_type;
  int32_t nal_ref_idc;
  int32_t forbidden_bit;
  uint8_t* buf;  // inside the held data block, not owned
};

// Slice or parameter-set data. Reads never touch bytes at or past
// bitstream_length: beyond it the readers see zero bits, and the position may
// run past the end (h264d_bits_overrun tells), so a unit that ends inside a
// field ends its slice instead of reading foreign memory.
struct H264dBitstream {
  int32_t frame_bitoffset;   // read position in bits from stream_buffer[0]
  int32_t bitstream_length;  // valid bytes
  uint8_t* stream_buffer;    // buffer_size + H264D_BITSTREAM_PAD bytes
  int32_t buffer_size;
  int32_t ei_flag;
};

struct H264dSyntaxElement;
typedef void (*h264d_mapping_fn)(H264dContext* ctx, int len, int info, int* value1, int* value2);

struct H264dSyntaxElement {
  int32_t value1;
  int32_t value2;
  int32_t len;
  int32_t info;
  h264d_mapping_fn mapping;
};

struct H264dPartition;
typedef int (*h264d_read_se_fn)(H264dSyntaxElement* se, H264dContext* ctx, H264dPartition* part);

struct H264dPartition {
  H264dBitstream* bitstream;
  h264d_read_se_fn readSyntaxElement;
};

struct H264dSlice {
  int32_t ei_flag;
  int32_t qp;
  int32_t slice_type;
  int32_t structure;
  int32_t start_mb_nr;
  int32_t max_part_nr;  // always 1
  int32_t dp_mode;      // always 0
  int32_t next_header;  // -8888 at each picture call; 3 when the picture completed
  H264dPartition* part_arr;
  int32_t disable_deblocking_filter_idc;
  int32_t lf_alpha_c0_offset;  // doubled
  int32_t lf_beta_offset;      // doubled
  int32_t pps_id;
};

// ------------------------------------------------------------ macroblocks

struct H264dMacroblock {
  int32_t qp;
  int32_t slice_num;
  int32_t mb_qp_delta;
  int32_t type_flags;
  int32_t coded_block_pattern;
  int32_t coded_4x4_bits;
  int32_t intra16_mode;
  int32_t sub_type_flags[4];
  int32_t sub_pred_dir[4];
  int32_t error_concealed;
  int32_t lf_disable_idc;
  int32_t lf_alpha_c0_offset;
  int32_t lf_beta_offset;
  int32_t intra_chroma_pred_mode;
  int32_t field_flag;
  int32_t skipped;
};

// ------------------------------------------------------------ pictures

enum {
  H264D_PIC_TOP = 1,
  H264D_PIC_BOTTOM = 2,
  H264D_PIC_FRAME = 3,
};

struct H264dPicture {
  int32_t structure;  // 0 frame
  int16_t size_x, size_y, size_x_cr, size_y_cr;
  int16_t pic_size_in_mbs;
  // Samples. Row pointers; rows of a plane are contiguous (stride = width).
  uint8_t** img_y;     // row 0 (three spare rows lie above)
  uint8_t*** img_uv;   // [2] planes, row 0 (one spare row above, two below)
  uint8_t** img_y_base;
  uint8_t** img_uv_base[2];
  uint8_t*** img_uv_planes;  // the plane array as allocated
  // Motion: ref_idx[list][y/8][x/8]; mv[list][y/4][0] is the row of x, y pairs
  // (quarter samples) of the 4x4 blocks, block x at mv[list][y/4][0] + 2 * (x/4).
  int8_t*** ref_idx;
  int16_t**** mv;
  // The referenced picture of each 8x8 block, by list, as its `serial`
  // (0 = none): ref_pic_id[list][(y/8) * (size_x/8) + x/8]. Lets the
  // deblocking filter compare reference pictures across slices, and direct
  // prediction find the co-located block's reference in the current lists.
  uint32_t* ref_pic_id[2];
  uint16_t* mb_type_flags;  // one word per macroblock

  // Numbering and marking.
  uint32_t serial;  // unique per context, new for every decoded picture (never 0)
  int32_t poc, top_poc, bottom_poc, frame_poc;
  int32_t qp;
  int32_t chroma_qp_offset[2];
  int32_t slice_type;
  int32_t used_for_reference;
  int32_t idr_flag;
  int32_t no_output_of_prior_pics_flag;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_buffering_flag;
  int32_t mbaff_frame_flag;
  int32_t pic_width_in_mbs;
  int32_t frame_num;
  int32_t pic_num;              // FrameNumWrap (short-term)
  int32_t long_term_frame_idx;  // also the long-term picture number; -1 short-term
  int32_t is_long_term;
  int32_t frame;                // 1 for a frame
  int32_t pic_kind;             // H264D_PIC_*
  int32_t chroma_format_idc;
  int32_t frame_mbs_only_flag;
  int32_t frame_cropping_flag;
  int32_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  uint32_t ts;
  uint32_t ts_token;
  int32_t mb_x, mb_y;
  int32_t max_slice_nr;
  int32_t non_existing;  // a frame_num gap filler: no samples were decoded
  int32_t had_mmco_5;    // the picture carried memory_management_control_operation 5
  uint32_t out_epoch;    // output period (a new one starts at IDR and operation 5)

  // Store bookkeeping (decoder thread): where the picture is.
  uint8_t in_reorder;  // waits in the display-order buffer
  uint8_t in_pool;     // sits in free_pool
  // References held on the picture: one by its context, one per picture
  // handed to the display thread (dropped by the player's release callback on
  // whichever thread releases it). The record is reused only while this is 1
  // and freed by whoever drops it to 0.
  std::atomic<int> holds;
};

struct H264dPicPool {
  int32_t count;
  H264dPicture** items;  // dpb_size slots
};

struct H264dMMCO {
  int32_t opcode;
  int32_t pic_num_x;
  int32_t long_term_arg;
  int32_t difference_of_pic_nums_minus1;
};

// ------------------------------------------------------------ picture state

struct H264dPicState {
  // position
  int16_t current_mb_nr;  // -4711 at a picture call's start, -4712 after a close
  int16_t num_dec_mb;
  int16_t current_slice_nr;
  int32_t cod_counter;
  int16_t mb_x, mb_y, block_x, block_y, pix_x, pix_y, pix_c_x, pix_c_y;
  // sizes
  int16_t width, height, width_cr, height_cr;
  int16_t pic_width_in_mbs, pic_height_in_map_units, frame_height_in_mbs, pic_height_in_mbs;
  int16_t pic_size_in_mbs, frame_size_in_mbs;
  int32_t max_frame_num;
  int32_t mb_cr_size_x, mb_cr_size_y;
  int32_t num_blk8x8_uv, num_cdc_coeff;
  int32_t bitdepth_luma, bitdepth_chroma, bitdepth_luma_qp_scale, dc_pred_value, max_pel_luma, max_pel_chroma;
  // slice header values
  int16_t slice_type;
  int32_t idr_flag;
  int32_t nal_ref_idc;
  int32_t non_ref;
  int32_t frame_num;  // up to 65535 (MaxFrameNum 2^16)
  int32_t structure;
  int32_t field_pic_flag, bottom_field_flag, mbaff_frame_flag;
  int32_t idr_pic_id;
  int32_t qp, qs;
  int32_t sp_for_switch_flag;
  int32_t direct_spatial_mv_pred_flag;
  int32_t num_ref_idx_l0_active, num_ref_idx_l1_active;
  int32_t redundant_pic_cnt;
  int32_t slice_group_change_cycle;
  int32_t weighted_pred;
  int32_t model_number;
  int32_t no_output_of_prior_pics_flag;
  int32_t long_term_reference_flag;
  int32_t adaptive_ref_pic_buffering_flag;
  // picture order count; all full width (no 16-bit wrap)
  int32_t pic_order_cnt_lsb;
  int32_t delta_pic_order_cnt_bottom;
  int32_t delta_pic_order_cnt[2];
  int32_t poc_type;
  int32_t pic_order_cnt_msb;
  int32_t prev_pic_order_cnt_lsb;
  int32_t prev_pic_order_cnt_msb;
  int32_t abs_frame_num;
  int32_t expected_poc;
  int32_t poc_cycle_cnt;
  int32_t frame_num_in_poc_cycle;
  int32_t prev_frame_num;
  int32_t frame_num_offset;
  int32_t prev_frame_num_offset;
  int32_t expected_delta_per_poc_cycle;
  int32_t top_poc, bottom_poc, frame_poc, this_poc;
  int32_t last_has_mmco_5;
  int32_t last_pic_bottom_field;
  int32_t prev_ref_has_mmco_5;  // the previous reference picture carried operation 5
  int32_t prev_ref_top_poc;     // its TopFieldOrderCnt after operation 5 (0 for frames)
  int32_t number;               // pictures started in this context
  int32_t prev_ref_frame_num;   // frame_num of the previous reference picture (PrevRefFrameNum)
  int32_t have_prev_ref;        // a reference picture was decoded in this context
  // intra availability masks (bit 15 - n for 4x4 block n)
  uint16_t intra_top_mask, intra_topright_mask, intra_left_mask, intra_topleft_mask;
  // owned records and per-picture work arrays
  H264dSlice* slice;
  H264dMacroblock* mb_data;  // one per macroblock (frame_size_in_mbs)
  uint8_t* ipred4_saved;     // 8 bytes per macroblock
  uint8_t* nz_saved;         // 16 bytes per macroblock
  int32_t width_in_mbs;
  int32_t height_in_mbs_buf;
  // coefficients of the current macroblock: 24 blocks x 16
  int16_t cof[24][16];
  // blocks of cof that may hold values (bit n: cof[n]), cleared before the
  // next macroblock is read
  uint32_t cof_dirty;
  // Deblocking while the picture is decoded: rows 0..dbk_rows-1 of the
  // picture with serial dbk_serial are filtered; dbk_next_mb is the first
  // macroblock not yet decoded in raster order from macroblock 0.
  uint32_t dbk_serial;
  int32_t dbk_rows;
  int32_t dbk_next_mb;
};

// ------------------------------------------------------------ output record

struct H264dOutput {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int32_t bytes_used;
  int32_t frame_num;
  int32_t poc;
  int16_t size_x, size_y, size_x_cr, size_y_cr;
  uint8_t sps_id;
  uint8_t structure;
  uint8_t slice_type;
  uint8_t idr_flag;
  uint32_t ts;
  uint32_t ts_token;
  uint8_t last;
  uint32_t spare;
  // Visible area after the sequence's frame cropping (luma samples); the
  // planes above stay whole (stride = size_x, size_x_cr).
  int16_t crop_x, crop_y, crop_w, crop_h;
  H264dPicture* picture;  // the picture handed out (for its release)
};

struct H264dHook {
  int32_t hw_path;         // never set: the software path
  int32_t hw_initialised;  // set at the first slice
};

// ------------------------------------------------------------ routine types

// Intra 16x16 and chroma: (source, destination, stride), in place.
typedef void (*h264d_intra_fn)(uint8_t* src, uint8_t* dst, int stride);
// Intra 4x4: (source, top-right samples, destination, stride).
typedef void (*h264d_intra4_fn)(uint8_t* src, const uint8_t* topright, uint8_t* dst, int stride);
// Motion compensation: luma (destination, source, stride); chroma
// (destination, source, dx, dy, stride) with the eighth-sample fractions.
typedef void (*h264d_mc_luma_fn)(uint8_t* dst, const uint8_t* src, int stride);
// Deblocking of one edge: (q0 of the first line, p0-to-q0 step, line step,
// strength of each segment, indexA, indexB).
typedef void (*h264d_edge_fn)(uint8_t* pix, int xstep, int ystep, const uint8_t bs[4], int index_a, int index_b);
typedef void (*h264d_edge_uv_fn)(uint8_t* u, uint8_t* v, int xstep, int ystep, const uint8_t bs[4], int index_a,
                                 int index_b);
// Inverse 4x4 transform added to the prediction at dst (coef left holding
// the row pass).
typedef void (*h264d_idct_add_fn)(uint8_t* dst, const uint8_t* pred, int16_t* coef, int stride);
// The same for two horizontally adjacent blocks: coef[0..15] at dst,
// coef[16..31] at dst + 4.
typedef void (*h264d_idct_add2_fn)(uint8_t* dst, int16_t* coef, int stride);

// Pixel routines chosen for the machine when a decoder is made; the portable
// ones are the reference the others match sample for sample.
// Motion part of the boundary strengths of a macroblock predicted from list
// 0 only: out[d][e][k] is 1 when the blocks on either side of segment k of
// edge e (d 0: vertical edges, left to right; d 1: horizontal, top to bottom)
// refer to different pictures or have vectors 4 or more quarter samples
// apart, else 0. mv[y]: the vectors (x, y) of the macroblock's 4 blocks of
// row y, its left neighbour's block at mv[y] - 2 when `left`; top: the
// vectors of the row above when not null. id[r]: the referenced pictures of
// the 8x8 blocks of rows 2r, 2r + 1 (id[r][-1] the left neighbour's), id_top
// those of the row above. Edges whose neighbour is missing get 0.
typedef void (*h264d_mv_strength_fn)(const int16_t* const mv[4], const int16_t* top, const uint32_t* const id[2],
                                     const uint32_t* id_top, int left, uint8_t out[2][4][4]);

// Deblocking of the four vertical luma edges of a macroblock, left to right:
// pix is its top-left sample, stride the row step; edge e (column 4e) has the
// segment strengths in the bytes of bs[e] (segment k in byte k in memory; 0:
// edge not filtered) and the indices index_a[e], index_b[e].
typedef void (*h264d_luma_vedges_fn)(uint8_t* pix, int stride, const uint32_t bs[4], const int index_a[4],
                                     const int index_b[4]);

// Deblocking of the two vertical chroma edges of a macroblock (columns 0 and
// 4 of its 8x8 block) in both planes: u and v are the block's top-left
// samples, stride the row step; edge e has the segment strengths in the bytes
// of bs[e] (0: not filtered) and the indices index_a[e], index_b[e].
typedef void (*h264d_chroma_vedges_fn)(uint8_t* u, uint8_t* v, int stride, const uint32_t bs[2],
                                       const int index_a[2], const int index_b[2]);

struct H264dDsp {
  h264d_edge_fn luma_edge;
  h264d_edge_fn chroma_edge;
  h264d_idct_add_fn idct4x4_add;
  h264d_edge_uv_fn chroma_edges_uv;  // the same edge of the U and V planes
  h264d_mv_strength_fn mv_strengths;
  h264d_luma_vedges_fn luma_vedges;
  h264d_chroma_vedges_fn chroma_vedges_uv;
  h264d_idct_add2_fn idct4x4_add2;
};
typedef void (*h264d_mc_chroma_fn)(uint8_t* dst, const uint8_t* src, int dx, int dy, int stride);
// The same chroma prediction of the U and V planes at once (one stride).
typedef void (*h264d_mc_chroma_uv_fn)(uint8_t* du, uint8_t* dv, const uint8_t* su, const uint8_t* sv, int dx, int dy,
                                      int stride);
typedef int (*h264d_startcode_fn)(H264dContext* ctx, int eos_bit);

// ------------------------------------------------------------ context

struct H264dContext {
  H264dPicState* pic;

  // parameter sets
  H264dSPS* sps_table;  // H264D_MAX_SPS
  H264dPPS* pps_table;  // H264D_MAX_PPS
  H264dSPS* active_sps;
  H264dPPS* active_pps;
  int32_t last_sps_id;
  int32_t last_pps_id;

  // current NAL unit
  H264dNalu* nalu;
  int32_t header_bits;

  // current picture
  H264dPicture* dec_picture;

  // reference lists (list0/list1 hold H264D_LIST_SIZE entries)
  H264dPicture** list0;
  H264dPicture** list1;
  int32_t num_ref_lists;
  int32_t dist_scale_factor[16];
  int32_t col_ref_map[2][16];

  // picture store
  H264dPicture* short_ref[H264D_MAX_REFS];
  int32_t short_ref_count;
  H264dPicture* long_ref[H264D_MAX_REFS];
  int32_t long_ref_count;
  H264dPicPool* free_pool;
  H264dPicture* pic_registry[H264D_REGISTRY];
  int32_t allocated_pictures;
  int32_t dpb_size;
  H264dMMCO mmco[H264D_MAX_MMCO];
  int32_t mmco_count;
  uint32_t next_serial;

  // display order
  H264dPicture* reorder_buf[H264D_REORDER];
  int32_t reorder_count;
  int32_t reorder_depth;  // pictures held back for output order
  int32_t reorder_ready;  // buffered pictures that may leave now (smallest order first)
  uint32_t out_epoch;
  H264dPicture* last_decoded;
  int32_t last_status;

  // previous slice
  int32_t old_pps_id;
  int32_t old_frame_num;
  int32_t old_field_pic_flag;
  int32_t old_bottom_field_flag;
  int32_t old_nal_ref_idc;
  int32_t old_idr_flag;
  int32_t old_idr_pic_id;
  int32_t old_pic_order_cnt_lsb;
  int32_t old_delta_pic_order_cnt_bottom;
  int32_t old_delta_pic_order_cnt0;
  int32_t old_delta_pic_order_cnt1;
  int32_t old_redundant_pic_cnt;

  // routine tables
  h264d_startcode_fn startcode_follows;
  h264d_intra_fn intra16_pred[7];
  h264d_intra4_fn intra4_pred[12];
  h264d_intra_fn intra_chroma_pred[7];
  h264d_mc_luma_fn mc_luma[224];
  h264d_mc_chroma_fn mc_chroma[56];
  h264d_mc_chroma_uv_fn mc_chroma_uv[56];  // indexed as mc_chroma
  H264dDsp dsp;

  // neighbourhood grids of the current macroblock (8 columns wide)
  int8_t ipred4_grid[5 * 8];
  uint8_t nz_grid[6 * 8];
  uint32_t mv_grid[2][5 * 8];  // x low 16 bits, y high 16 bits
  int8_t ref_grid[2][5 * 8];
  int32_t sub_mb_flags[4];

  // work buffers
  uint8_t* edge_buf;  // 21 rows of max(width, 21) bytes
  int32_t edge_buf_stride;
  int32_t buffers_ready;

  // skip modes
  int32_t wait_for_i;
  int32_t skip_b;
  int32_t skip_b_release;
  int32_t skip_deblock;
  int32_t skip_chroma;
  int32_t skip_chroma_request;

  // counters of pictures output, by slice type
  int32_t i_count, b_count, p_count;

  // timestamps for the next picture started
  uint32_t next_ts;  // 0xFFFFFFFF = none
  uint32_t next_ts_token;

  // caller data
  const uint8_t* in_data;
  int32_t in_len;
  int32_t bytes_used;

  // links
  VidPlay* vidplay;  // the player instance (null: data comes from `source`)
  H264dHook* hook;
  void* user;        // the user value of h264d_init_decoder

  // Where NAL units come from when there is no player instance (tests and
  // tools): returns the next unit and its length word, or null at the end.
  uint8_t* (*source)(void* arg, uint32_t* len_word);
  void* source_arg;

  // Largest picture accepted, in macroblocks (0: what the records hold).
  int32_t max_pic_mbs;

  // What made the last refusal, where its status code alone does not say
  // (a limit and the value that broke it), for the log: `cause_status` is
  // the status it explains (0: none). Cleared at each NAL unit read.
  int32_t cause_status;
  char cause_text[96];
};

// ------------------------------------------------------------ sequence info

// What h264d_decode_seq_info reports of one sequence parameter set.
struct H264dSeqInfo {
  uint16_t profile_idc;
  uint8_t level_idc;
  uint8_t chroma_format_idc;
  uint8_t bit_depth_luma;    // bits per sample
  uint8_t bit_depth_chroma;
  uint32_t max_frame_num;    // MaxFrameNum
  int32_t gaps_in_frame_num_value_allowed_flag;
  uint32_t num_ref_frames;
  uint32_t width, height;    // in samples, whole macroblocks
  int32_t frame_cropping_flag;
  uint16_t frame_crop_left_offset, frame_crop_right_offset, frame_crop_top_offset, frame_crop_bottom_offset;
  int32_t vui_parameters_present_flag;
  // The caller's buffer (or null): receives a copy of the VUI when the set
  // has one. Its HRD pointers are cleared (those records stay the decoder's).
  H264dVUI* vui;
  int32_t dpb_size;
};

// ------------------------------------------------------------ operations

// Creation, decoding, destruction (one thread at a time per context).
int h264d_init_decoder(void* hook_arg, H264dContext** handle, int user, VidPlay* vidplay);
void h264d_free_decoder(H264dContext* ctx);
int h264d_decode_picture(H264dContext* ctx, const uint8_t** in_pair, H264dOutput* out);
void h264d_set_next_ts(H264dContext* ctx, uint32_t ts, uint32_t token);
// Reports sequence parameter set `sps_id` (0..31); with a negative id the
// active set once data has been used, else the set parsed from the next NAL
// unit. 0, or H264D_ERR_SYNTAX (105) for an unknown set or a unit that is not a
// parameter set.
int h264d_decode_seq_info(H264dContext* ctx, const uint8_t** in_pair, H264dSeqInfo* info, int sps_id);

// Skip modes and queries.
void h264d_set_wait_for_i_frame(H264dContext* ctx);
void h264d_set_skip_b_frame(H264dContext* ctx);
void h264d_clear_skip_b_frame(H264dContext* ctx);
void h264d_set_skip_deblock(H264dContext* ctx);
void h264d_clear_skip_deblock(H264dContext* ctx);
void h264d_set_skip_chroma(H264dContext* ctx);
void h264d_clear_skip_chroma(H264dContext* ctx);
int h264d_get_Icount(H264dContext* ctx);
int h264d_get_Bcount(H264dContext* ctx);
int h264d_get_Pcount(H264dContext* ctx);
int h264d_get_nalucount(H264dContext* ctx);

// ------------------------------------------------------------ macroblock layer
// (start_macroblock / read_one_macroblock / decode_one_macroblock /
// exit_macroblock are driven per macroblock by decode_one_slice.)

void start_macroblock(H264dContext* ctx);
int read_one_macroblock(H264dContext* ctx);
int decode_one_macroblock(H264dContext* ctx);
int exit_macroblock(H264dContext* ctx, int eos_bit);
void deblock_picture(H264dContext* ctx);
H264dContext* init_predict_funs(H264dContext* ctx);
H264dContext* init_func(H264dContext* ctx);

// ------------------------------------------------------------ hooks

// Points where a hardware decoder would attach. Only the software path
// exists, so these do nothing (those with a result give 0); the decoder does
// not call them, they are kept for outside callers. The hooks that carry work
// are declared with their stages.
void h264d_decoder_init_picture(H264dContext* ctx);
void h264d_decoder_init_slice(H264dContext* ctx);
int h264d_decoder_test_new_picture(H264dContext* ctx);
int h264d_decoder_decode_slice(H264dContext* ctx);
int h264d_decoder_decode_picture(H264dContext* ctx);
void h264d_decoder_init_new_slice(H264dContext* ctx);
void h264d_decoder_set_pre_nal(H264dContext* ctx);
int h264d_decoder_is_first_slice(H264dContext* ctx);
int h264d_decoder_in_picture(H264dContext* ctx);
void h264d_decoder_set_new_frame(H264dContext* ctx);
void h264d_decoder_reset_nextframe(H264dContext* ctx);
void h264d_decoder_set_new_picture(H264dContext* ctx);
void h264d_decoder_set_recv_IDR(H264dContext* ctx);
void h264d_decoder_exit_picture(H264dContext* ctx);
void h264d_decoder_slice_header_start(H264dContext* ctx);
void h264d_decoder_slice_header_new_picture(H264dContext* ctx);
void h264d_decoder_slice_header_end(H264dContext* ctx);
void h264d_decoder_pred_weight_table(H264dContext* ctx);
void h264d_decoder_set_qp_delta(H264dContext* ctx);
void h264d_decoder_set_qs_delta(H264dContext* ctx);
void h264d_decoder_set_max_pic_num(H264dContext* ctx);
void h264d_decoder_set_reorder_pic_num_idc(H264dContext* ctx);
void h264d_decoder_set_abs_diff_pic_num(H264dContext* ctx);
void h264d_decoder_set_long_term_pic_num(H264dContext* ctx);
void h264d_decoder_picture_rplr(H264dContext* ctx);
void h264d_decoder_set_max_long_frame_idx(H264dContext* ctx);
void h264d_decoder_set_max_pic_order_cnt_lsb(H264dContext* ctx);
void h264d_decoder_set_pic_size_in_map_units(H264dContext* ctx);
void h264d_decoder_update_crop_unit(H264dContext* ctx);
void h264d_decoder_init_hw_decoder(H264dContext* ctx);
void h264d_decoder_flush(H264dContext* ctx);
void h264d_decoder_free(H264dContext* ctx);
void h264d_decoder_before_exit_picture(H264dContext* ctx);
void h264d_decoder_after_exit_picture(H264dContext* ctx);
void h264d_decoder_handle_flush(H264dContext* ctx);
void h264d_decoder_set_mmco_5(H264dContext* ctx);
int h264d_decoder_check_idr(H264dContext* ctx);
// The hardware path's private block of a picture: the block itself.
void* h264d_decoder_get_decoder_priv(void* block, H264dContext* ctx, H264dPicture* picture);

// Intra16x16 luma DC transform of the current macroblock's coefficients in
// the picture state (`cof`), scaled with dequant_coef[qp][0] of the picture
// state's QP; returns the picture state (null for a null context or a QP
// outside 0..51, nothing changed).
H264dPicState* h264d_inv_trans_2(H264dContext* ctx);

}  // extern "C"
