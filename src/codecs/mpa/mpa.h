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

extern const int16_t mpa_t_bitrates[192];
extern const uint16_t mpa_t_samp_freq[12];
extern const uint16_t mpa_t_samples_per_frame[12];
extern const uint8_t mpa_t_bits_per_slot_m1[4];
extern const uint16_t mpa_t_max_free_bits[4];

}  // extern "C"
