// The AAC decoder kit: the calls the AAC adapter makes of an AAC decoder
// (ADTS header parsing, set-up from the object type and sampling-frequency
// index, decoding one raw data block at a time into per-channel 32-bit
// samples on the 16-bit scale, the channel count, error texts), built as a
// thin layer over libavcodec's AAC decoder. Only the LC object type is
// taken; a stream with spectral band replication is given out at the rate
// of its header (the LC core's): libavcodec's output at twice that rate is
// low-passed below the core's Nyquist frequency and halved.
#pragma once

#include <cstdint>

extern "C" {

// Error numbers (0 is success).
enum {
  MP4AD_OK = 0,
  MP4AD_ERR_SYNC = 1,         // no ADTS sync word
  MP4AD_ERR_SHORT = 2,        // fewer bytes than the header (or the block) needs
  MP4AD_ERR_FRAME_LENGTH = 3, // a frame length shorter than its own header
  MP4AD_ERR_RATE_INDEX = 4,   // a reserved sampling-frequency index (13-15)
  MP4AD_ERR_OBJECT_TYPE = 5,  // an object type other than LC
  MP4AD_ERR_CHANNELS = 6,     // a channel layout the kit cannot give out
  MP4AD_ERR_NO_MEMORY = 7,
  MP4AD_ERR_DECODE = 8,       // the block does not decode
  MP4AD_ERR_ARGUMENT = 9,
  MP4AD_ERR_BLOCKS = 10,      // a raw data block position outside its frame
};

enum { MP4AD_OBJECT_LC = 2, MP4AD_MAX_CHANNELS = 8, MP4AD_MAX_SAMPLES = 2048, MP4AD_MAX_BLOCKS = 4 };

// Sampling rates by sampling-frequency index; 0 for the reserved 13-15.
extern const int32_t mp4a_samplFreqIndex[16];

struct mp4ad_FrameData;
struct mp4ad_TfDecoder;

// What one decoded block gives.
struct mp4ad_Output {
  uint32_t samples;   // per channel
  uint32_t channels;  // arrays filled in channel[]
  const int32_t* channel[MP4AD_MAX_CHANNELS];  // the kit's, valid until the next call
  uint32_t bits;      // bits the block took
};

int mp4ad_FrameDataCreate(mp4ad_FrameData** fd);
// Parses the ADTS header at data (len bytes available). header_bits: the
// fixed and variable header with its error check and block positions.
int mp4ad_get_adts_header(int* object_type, int* sf_index, int* channel_config, int* frame_length, int* raw_blocks,
                          int* header_bits, const uint8_t* data, uint32_t len);
// Where the raw data blocks of the ADTS frame at data (len bytes, at least
// its header) lie, as byte offsets from the frame's start: block i spans
// start[i] to end[i], its check word (if any) excluded. Returns the count of
// blocks so placed: all of them for a frame of one block, and for a frame
// with an error check, whose header gives the block positions (a position
// that puts a block outside the frame, or before the end of the one before,
// leaves that block empty: start = end); 0 for a frame of several blocks
// without one, whose blocks follow one another from the end of the header,
// each ending where the decoding of the one before stopped.
int mp4ad_get_adts_blocks(const uint8_t* data, uint32_t len, uint32_t start[MP4AD_MAX_BLOCKS],
                          uint32_t end[MP4AD_MAX_BLOCKS]);
// Sets the frame data up for one stream layer (the layer count, the unused
// arguments and null pointers are as callers pass them; channel_config may
// be null: the channels then follow the stream's elements).
int mp4ad_FrameDataInitCommon(mp4ad_FrameData* fd, int layers, int reserved, void* unused, const int* object_type,
                              const int* sf_index, const int* channel_config, void* unused2);
int mp4ad_DecTfInit(mp4ad_TfDecoder** dec, mp4ad_FrameData* fd);
// Decodes the raw data block at *data (len bytes: the block's own when its
// frame placed it, else up to the end of its frame); *data moves on by the
// bytes the block took (out->bits; on an error, all len bytes). Called for
// the blocks of a frame in turn, each at the pointer the last call left.
int mp4ad_DecTfFrame(mp4ad_Output* out, const uint8_t** data, uint32_t len, mp4ad_FrameData* fd,
                     mp4ad_TfDecoder* dec);
int mp4ad_get_layer_numChannels(const mp4ad_FrameData* fd, int* channels, int layer);
// The kit's text for an error number, logged.
void mp4ad_print_err(int err);
const char* mp4ad_err_text(int err);
void mp4ad_DecTfFree(mp4ad_TfDecoder* dec);
void mp4ad_FrameDataFree(mp4ad_FrameData* fd);

}  // extern "C"

struct AVFrame;

namespace zel {

// Gives out `frame` (as libavcodec's AAC decoder would decode a block; its
// references are taken over) the way mp4ad_DecTfFrame gives out what it
// decodes, with the decoder's state (the low-pass before halving): for
// output that no stream at hand makes libavcodec give.
int aac_kit_give(mp4ad_Output* out, mp4ad_FrameData* fd, mp4ad_TfDecoder* dec, AVFrame* frame);

}  // namespace zel
