// The WMA decoder kit: the calls the WMA adapter makes of a WMA decoder with
// an ASF reader (state made and closed, the target audio stream, the ASF
// header parsed, the stream format and its descriptions, frame by frame
// decoding into 16-bit PCM), built as a thin layer over libavformat's ASF
// reader and libavcodec's WMA decoders. The kit pulls the stream's bytes by
// offset through WMAFileCBGetData, which its caller provides, in requests of
// at most 128 bytes. Nothing else in the library uses libavcodec for sound.
#pragma once

#include <cstdint>

struct VidPlay;

extern "C" {

// Results of the kit calls. 1 and 6 both mean the end of the stream.
enum {
  WMA_OK = 0,
  WMA_END_OF_STREAM = 1,
  WMA_FAILED = 2,
  WMA_BAD_ARGUMENT = 3,
  WMA_BAD_HEADER = 4,
  WMA_BAD_PACKET = 5,
  WMA_NO_MORE_DATA = 6,
  WMA_BAD_FORMAT = 7,
  WMA_NO_MEMORY = 8,
};

// The most bytes the kit asks of WMAFileCBGetData at once.
enum { WMA_MAX_REQUEST = 128 };

// The caller's data window, kept with the kit's state (the kit leaves room
// for it and never changes it; it reads the instance's stream number for
// its log lines).
struct WmaDataWindow {
  uint32_t window_fill;    // bytes held in window
  uint8_t window[256];     // stream bytes from window_offset on
  uint64_t window_offset;  // stream offset of window[0]
  VidPlay* instance;       // the stream instance the bytes come from
  uint32_t pending_pos;    // the held block's bytes not yet in the window
  uint32_t pending_len;    //   (a block larger than the room left)
};

struct WmaKit;

struct WMAFileState {
  WmaDataWindow window;
  WmaKit* kit;  // the kit's own part
};

// The output format the header set-up answers with.
struct WMAOutputFormat {
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t bits_per_sample;  // always 16
};

// The stream format.
struct WMAFormat {
  uint16_t version;  // 1 or 2 (the WMA codec generation)
  uint16_t num_channels;
  uint32_t sample_rate;
  uint32_t bitrate;      // bits per second
  uint32_t block_align;  // bytes per coded block
  uint32_t packet_size;  // ASF data packet size, 0 when not fixed
  uint32_t duration_ms;  // 0 when unknown
};

// The ASF content description (empty strings when absent). The texts are
// the kit's and live until the next call or the close.
struct WMAContentDesc {
  const char* title;
  const char* author;
  const char* copyright;
  const char* description;
  const char* rating;
};

// The extended content description: name/value pairs.
struct WMAExtendedContentDesc {
  uint32_t count;
  const char* const* names;
  const char* const* values;
};

// Allocates and clears a kit state; WMA_OK, or WMA_NO_MEMORY / WMA_BAD_ARGUMENT.
int WMAFileDecodeCreate(WMAFileState** state);
// Which ASF stream number to decode (1 is the first).
int WMAFileSetTargetMBRAudioStream(WMAFileState* state, uint16_t stream);
// Reads the ASF header (through the callback) if not yet done and counts
// its audio streams.
int WMAFileMBRAudioStreams(WMAFileState* state, uint16_t* count);
// Reads the ASF header if not yet done and prepares the decoder of the
// target stream (the first audio stream when the target has none). The
// zero arguments are kept for callers that pass them; the output is 16-bit
// PCM in host order.
int WMAFileDecodeInitEx(WMAFileState* state, int a, int b, int c, int d, int e, WMAOutputFormat* out, int f);
int WMAFileDecodeInfo(WMAFileState* state, WMAFormat* format);
int WMAFileContentDesc(WMAFileState* state, WMAContentDesc* desc);
int WMAFileExtendedContentDesc(WMAFileState* state, WMAExtendedContentDesc* desc);
// Decodes the next frame: WMA_OK with *samples (per channel) ready for
// WMAFileGetPCM, WMA_END_OF_STREAM at the end of the data. A packet the
// decoder refuses is skipped; only a long run of them ends with WMA_BAD_PACKET.
int WMAFileDecodeData(WMAFileState* state, uint32_t* samples);
// Copies at most `wanted` decoded sample frames (and no more than
// max_bytes) as interleaved 16-bit host-order samples into pcm; the number
// copied, 0 when nothing is left of the frame. pcm2 is not used. *ts gets
// the frame's time in milliseconds.
uint32_t WMAFileGetPCM(WMAFileState* state, uint8_t* pcm, uint8_t* pcm2, uint32_t max_bytes, uint32_t wanted,
                       int64_t* ts);
// Releases the state (null is fine).
int WMAFileDecodeClose(WMAFileState* state);

// Provided by the kit's caller: makes `length` bytes of the stream from
// `offset` on available at *data; returns how many (0 when none).
uint32_t WMAFileCBGetData(WMAFileState* state, uint64_t offset, uint32_t length, uint8_t** data);

// Text helpers: a string of 2-byte characters becomes 8-bit characters in
// place (the low byte of each, up to the first zero character; the rest of
// its bytes cleared). `bytes` bounds the string.
void ws2s(char* text, uint32_t bytes);
// Prints bytes in hexadecimal to standard output, 16 to a line, each line
// led by its address.
void dump_memory(const uint8_t* data, uint32_t count);

}  // extern "C"
