// The MPEG audio decoder: Layers I, II and III of MPEG-1 (32, 44.1, 48 kHz),
// the lower sampling frequencies of MPEG-2 (16, 22.05, 24 kHz) and MPEG 2.5
// (8, 11.025, 12 kHz), one or two channels, in integer arithmetic, into
// 16-bit PCM.
//
// Calling order: mpa_init once; per frame mpa_decode_frame on the bytes from
// the current position (13 or more beyond the header), mpa_get_curr_frame_info
// to learn how far to advance; mpa_decode_last_frame for a final frame whose
// data may be cut short; mpa_free. mpa_get_next_frame_info finds a frame
// without a decoder. Results are byte counts or the negative codes below.
#pragma once

#include <cstdint>

extern "C" {

enum {
  MPA_ERR_DATA = -1,       // data overruns its frame, invalid side info, bad bitrate
  MPA_ERR_CRC = -2,        // CRC mismatch
  MPA_ERR_SHORT = -3,      // too few bytes for the frame's header data
  MPA_ERR_TRUNCATED = -4,  // layer III main data beyond the data given
  MPA_ERR_NULL = -5,       // null decoder or record
  MPA_ERR_NOSYNC = -7,     // no frame header in the data
  MPA_ERR_RESERVOIR = -9,  // layer III reservoir lacks main_data_begin bytes
};

// Layer II frames of MPEG 2.5 at 8 kHz and 160 kbit/s with padding are the
// longest legal frames.
enum { MPA_MAX_FRAME_BYTES = 2881, MPA_MAX_HISTORY = 511 };

struct MpaHeader {
  int32_t version;      // 0 MPEG-2, 1 MPEG-1, 2 MPEG 2.5
  int32_t layer_code;   // 3 Layer I, 2 Layer II, 1 Layer III; 0 none read yet
  int32_t protection;   // 1: no CRC follows the header
  int32_t bitrate_index;
  int32_t sampling_index;
  int32_t padding;
  int32_t private_bit;
  int32_t mode;         // 0 stereo, 1 joint stereo, 2 dual channel, 3 mono
  int32_t mode_ext;
  int32_t mark1;
  int32_t mark2;
  int32_t emphasis;
  int32_t offset;       // position of the header in the data searched
  int32_t frame_bits;   // frame length in bits, header included
  int32_t bitrate;      // kbit/s, 0 for free format
  int32_t sampling_rate;
  int32_t channels;
  int32_t samples;      // per channel in the frame
  int32_t main_data_begin;
  int32_t crc_word;
  int32_t next_main_data_begin;
  int32_t header_bits;  // 32, or 48 with a CRC
  int32_t crc_lead;     // header bytes 2 and 3
};

struct MpaFrameInfo {
  int32_t version;      // 1 MPEG-1, 2 MPEG-2, 3 MPEG 2.5
  int32_t layer;        // 1..3
  int32_t mode;
  int32_t header_offset;
  int32_t frame_bytes;
  int32_t bitrate;
  int32_t sampling_rate;
  int32_t channels;
  int32_t samples;
  int32_t main_data_begin;
};

// Most significant bit first over a byte buffer. Reads never go past end + 8
// bytes: beyond that zeros come in.
struct MpaBitReader {
  uint32_t window;  // next unread bits, left-aligned
  int32_t valid;    // unread bits in the window (17..32 after each read)
  const uint8_t* next;
  const uint8_t* start;
  const uint8_t* end;
};

struct MpaDecoder;

int mpa_init(MpaDecoder** out);
void mpa_free(MpaDecoder* d);
int mpa_reset(MpaDecoder* d);
MpaDecoder* mpa_set_crc(MpaDecoder* d, int on);
int mpa_set_quality(MpaDecoder* d, int quality);
void mpa_set_mc_request(void);
void mpa_get_mc_info(void);
int mpa_get_header(MpaHeader* h, const uint8_t* data, int length);
int mpa_get_next_frame_info(MpaFrameInfo* info, const uint8_t* data, int length);
int mpa_get_curr_frame_info(MpaFrameInfo* info, const MpaDecoder* d);
int mpa_decode_frame(int16_t* pcm, MpaDecoder* d, const uint8_t* data, int length, int history);
int mpa_decode_last_frame(int16_t* pcm, MpaDecoder* d, const uint8_t* data, int length,
                          int history);

// Bit reader and CRC.
void mpa_bits_init(MpaBitReader* r, const uint8_t* buf, int length);
uint32_t mpa_get_bits(MpaBitReader* r, int n);
uint32_t mpa_get_1bit2msb(MpaBitReader* r);
uint32_t mpa_get_16bit2msb(MpaBitReader* r);
void mpa_dup_in_stream(MpaBitReader* dst, const MpaBitReader* src);
void mpa_jump_buf(MpaBitReader* r, int n);
int mpa_bits_pos(const MpaBitReader* r);
int mpa_bits_left(const MpaBitReader* r);
uint32_t mpa_add_crc(uint32_t value, uint32_t crc, int n);
uint32_t mpa_calc_crc(MpaBitReader* r, uint32_t crc, int n);

// Layer III granule information of one channel, as the side information
// gives it and the stages complete it.
struct MpaGranuleInfo {
  int part2_3_length, big_values, global_gain, scalefac_compress;
  int window_switching, block_type, mixed_block, table_select[3];
  int subblock_gain[3], region0_count, region1_count;
  int preflag, scalefac_scale, count1table_select;
  int block_kind;  // 0 long, 1 short, 2 mixed
  int region_pairs[3];
  const uint8_t* widths;  // band entry widths in lines (3 per short band)
  int entries, short_bands, long_entries;
  int slen[4], counts[4];
  int intensity_scale;
};

// The stages of a frame, for callers that drive them one by one. Spectral
// and subband values are in the decoder's own format: 27 fraction bits
// (1.0 = 2^27); PCM out has 8 fraction bits below the 16-bit sample. A
// granule info whose band layout does not fit the decoder's records (more
// than 39 entries, more than 22 long or 13 short bands) is left alone.

// Layers I and II: the frame's audio data from the decoder's reader (placed
// after the header and CRC) into its PCM; 0 or a negative code.
int mpa_decode_l1(MpaDecoder* d);
int mpa_decode_l2(MpaDecoder* d);
// Layer III: the reader at the side information of a frame copied with up
// to 511 bytes before it; history = the bytes before the frame's header.
int mpa_decode_l3(MpaDecoder* d, int history, int header_result);
// Synthesis of the stored Layer I (kind 1: 12 blocks) or Layer II (kind 2:
// 36 blocks) subband samples of every channel into the decoder's PCM rows.
void mpa_out_samples_12(MpaDecoder* d, int kind);
// One time slot of channel ch (0 or 1) through the full, half or quarter
// rate synthesis: the 32 subband samples at `samples` are replaced by 32, 16
// or 8 PCM values. The decoder holds the channel's synthesis state. A shift
// reduction b above 0 scales the output by 2^b (the decoder passes 0).
void mpa_poly_kern32(int32_t* samples, int ch, MpaDecoder* state, int shift_reduction);
void mpa_poly_kern16(int32_t* samples, int ch, MpaDecoder* state, int shift_reduction);
void mpa_poly_kern8(int32_t* samples, int ch, MpaDecoder* state, int shift_reduction);
// Degroup table of n levels: entry c (of n^3) holds c mod n, (c / n) mod n,
// c / n^2 and a 0. n from 1 to 9; the table holds 4 n^3 bytes.
void mpa_init_degroup_table(uint8_t* table, int n);

// Layer III stages.
void mpa_prepare_grch_si(const MpaDecoder* d, MpaGranuleInfo* gi);
void mpa_decode_scalefacs(MpaGranuleInfo* gi, const int* scfsi, MpaBitReader* r, uint8_t* scf, int gr);
void mpa_decode_mpeg2_scalefacs(MpaDecoder* d, MpaGranuleInfo* gi, uint8_t* scf, int ch);
// Computes the region pair counts; then decodes the granule's big values and
// count1 quadruples from the decoder's reader into spec: 576 values, each
// quantised value x as sign(x) * |x|^(4/3) with 13 fraction bits (8192 for
// x = 1). 0, or 1 when the data runs past the granule.
int mpa_decode_huffman(MpaGranuleInfo* gi, MpaDecoder* d, int32_t* spec, int part2_bits);
void mpa_calc_subregions(MpaGranuleInfo* gi);
// Requantisation of what mpa_decode_huffman gave: each band entry's values
// times 2^((global_gain - 210 - scale factor and block gains) / 4), with the
// pre-emphasis in long blocks only, into 27 fraction bits over the whole
// 32-bit range: values beyond it saturate at INT32_MAX and INT32_MIN (+-16.0).
// The frame decoder holds its lines within +-4.0 from this step on, as
// mpa_hybrid_synthesis does with its input, so a joint-stereo frame whose
// lines pass +-4.0 gives other PCM through the stages than mpa_decode_frame.
void mpa_rescaling(const MpaGranuleInfo* gi, const uint8_t* scf, int32_t* spec);
void mpa_decode_ms(int32_t* left, int32_t* right, int count);
void mpa_decode_intensity_modes(const MpaDecoder* d, const MpaGranuleInfo* gi_right, int32_t* left,
                                int32_t* right, const uint8_t* scf_right);
// Building blocks of the stages above.
void mpa_read_sf_array(MpaBitReader* r, uint8_t* scf, int slen, int count);
// The gain step of the requantisation on values in mpa_decode_huffman's
// format: every value v of band entry e becomes v * 2^(exps[e] / 4 - 38.5),
// that is |x|^(4/3) * 2^((exps[e] - 210) / 4) with 27 fraction bits, in
// 32-bit arithmetic with saturation at the int32 limits; exps[e] <= 23
// gives 0. mpa_rescaling does this step with the decoder's precision.
void mpa_scale_l3(int32_t* spec, const int16_t* exps, const uint8_t* widths, int bands);
// Intensity positions: entries whose right channel carries sound (and those
// below them) get position 31; then the illegal positions (7 for MPEG-1,
// 2^slen - 1 otherwise) in the transmitted entries.
void mpa_scan_is_bands(const MpaGranuleInfo* gi, const int32_t* right, int* positions);
void mpa_set_ill_pos(const MpaGranuleInfo* gi, int* positions, int mpeg1);
// Intensity step of one band at position p (0..6 for MPEG-1, 0..30 else).
void mpa_decode_intensity(int32_t* left, int32_t* right, int position, int count, int mpeg1, int intensity_scale);
void mpa_resorting(MpaDecoder* d, const uint8_t* widths, int short_bands, int entries, int32_t* spec);
// Hybrid filter bank and synthesis of one granule of channel ch (0 or 1;
// others do nothing); long_subbands is 2 for a mixed block, else 0. The
// lines are first held within +-4.0 (in place), the decoder's working range.
void mpa_hybrid_synthesis(MpaDecoder* d, int32_t* spec, int32_t* pcm, int block_type, int long_subbands, int ch);

// CRC checks: the register over the header lead and the frame's protected
// bits minus the CRC word (0: intact). Layer I and III read from the
// decoder's reader (which does not move); Layer II from `start`, the reader
// as it stood before the allocation, over n bits. Layer III of a frame
// without CRC sets the CRC word to 0 and gives 0.
int mpa_calc_and_check_crc_l1(MpaDecoder* d);
int mpa_calc_and_check_crc_l2(MpaDecoder* d, const MpaBitReader* start, int n);
int mpa_calc_and_check_crc_l3(MpaDecoder* d);

// Buffer routines.
void mpa_copy_bytes(void* dst, const void* src, int n);
void mpa_set_vec(void* buf, int32_t value, int count, int size);
void mpa_cpy_fvec(const int32_t* src, int32_t* dst, int n);
int32_t mpa_sqrsum_vec(const int32_t* values, int n);

// Layer I and II tables.
struct MpaBalTable {
  uint8_t sblimit;
  uint8_t nbal_sum;       // allocation bits of all subbands
  uint8_t nbal[32];       // allocation field width per subband
  const uint8_t* classes[32];  // per allocation value: index into mpa_t_C / mpa_t_dsx
  const int8_t* codes[32];     // bits per sample, or -5 / -7 / -10 grouped
};
extern const int32_t mpa_t_multiple[64];
extern const int32_t mpa_t_deqant_mul[15];
extern const int32_t mpa_t_C[17];
extern const int16_t mpa_t_dsx[17];
extern const MpaBalTable mpa_t_bal[5];
extern const uint32_t mpa_scale_l3_tab[4];

extern const int16_t mpa_t_bitrates[192];
extern const uint16_t mpa_t_samp_freq[12];
extern const uint16_t mpa_t_samples_per_frame[12];
extern const uint8_t mpa_t_bits_per_slot_m1[4];
extern const uint16_t mpa_t_max_free_bits[4];

}  // extern "C"
