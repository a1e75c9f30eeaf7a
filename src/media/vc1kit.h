// The VC-1 decoder kit: the calls the VC-1 adapter and its stream reader
// make of a VC-1 decoder (workspace sizing and set-up, one coded unit at a
// time through the kit's bit reader, decoding into an output picture the
// adapter provides, the final flush, skip flags and picture types), built as
// a thin layer over libavcodec's VC-1 decoders. Nothing else in the library
// uses libavcodec.
#pragma once

#include <cstdint>

extern "C" {

// Profiles and levels as the sequence layer codes them.
enum {
  vc1_ProfileSimple = 0,
  vc1_ProfileMain = 1,
  vc1_ProfileAdvanced = 3,
};
enum { vc1_LevelUnknown = 255 };

// Picture types (also the kit picture's type field).
enum {
  vc1_PicI = 0,
  vc1_PicP = 1,
  vc1_PicB = 2,
  vc1_PicBI = 3,
  vc1_PicSkipped = 4,
  vc1_PicNone = 5,
};

// Results of the decode calls: 0 and 1 a picture (or a header) done, 2 the
// frame continues in slice units, 3 the second field follows, 22 nothing to
// show yet; anything else is an error.
enum {
  vc1_ResultOK = 0,
  vc1_ResultDone = 1,
  vc1_ResultSlices = 2,
  vc1_ResultField = 3,
  vc1_ResultBadHeader = 5,
  vc1_ResultUnsupported = 6,
  vc1_ResultNoMemory = 8,
  vc1_ResultBadData = 10,
  vc1_ResultNotReady = 12,
  vc1_ResultNothing = 22,
};

struct vc1DEC_DecoderSetup {
  uint16_t width;   // coded width
  uint16_t height;  // coded height
  int32_t profile;
  int32_t eLevel;
  int32_t reserved[2];
};

// The kit's bit reader over one loaded unit.
struct vc1DEC_Bitstream {
  uint8_t* data;
  uint32_t bytes;     // bytes loaded
  uint32_t bits;      // bits that count (after a trim, the stuffing is gone)
  uint32_t position;  // bits read
  void* owner;        // the stream reader's record
};

// One output picture: a 4:2:0 buffer of width x height x 3 / 2 bytes.
struct vc1DEC_Picture {
  uint8_t* buffer;  // the luma plane, then U, then V
  uint32_t y_width;
  uint8_t* u;
  uint32_t u_width;
  uint8_t* v;
  uint32_t v_width;
  int32_t type;  // vc1_Pic*
  // pool bookkeeping of the adapter
  uint32_t width, height;
  int32_t in_display;  // handed to the display thread, not yet back
  int32_t orphaned;    // its pool is gone: freed when it comes back
};

// The kit's own decoded picture, left for the adapter to copy when the kit
// did not write into the output picture.
struct vc1DEC_OwnPicture {
  const uint8_t* y;
  int32_t y_stride;
  const uint8_t* u;
  int32_t u_stride;
  const uint8_t* v;
  int32_t v_stride;
  uint32_t width, height;
};

// A decoded picture as the kit keeps it (for giving fields out).
struct vc1DEC_DecodedPicture {
  const uint8_t* planes[3];
  int32_t strides[3];
  uint32_t width, height;
  int32_t fcm;              // frame coding mode: 0 progressive, 1 frame interlace, 2 field pair
  int32_t field_order;      // 0 top field first, 1 bottom first
  int32_t field_pair_type;  // 1: a P field with an I field
  uint8_t usable[2];        // as a reference: [0] decoded, [1] broken
};

// The picture-level values of the frame header the kit has just read.
struct vc1DEC_PictureParams {
  int32_t efrm_trans_type;
  int32_t fcm;
  int32_t ptype;
};

struct Vc1DecoderState;
struct vc1KitCodec;

struct vc1DEC_Workspace {
  void* user;  // the adapter keeps its stream instance here
  int32_t profile;
  uint16_t coded_width;
  uint16_t coded_height;
  uint32_t frame_counter;
  int32_t pic_type;  // type of the last frame header read
  uint8_t wait_for_i;
  uint8_t skip_b;
  uint8_t skip_loop_filter;
  vc1DEC_OwnPicture own;  // y null: the output picture holds the samples
  Vc1DecoderState* decoder_state;
  vc1DEC_Picture* output;  // the picture the current decode call writes
  int32_t level;
  vc1DEC_DecodedPicture current_frame;
  vc1DEC_DecodedPicture other_frame;
  vc1DEC_DecodedPicture* reference;
  vc1DEC_PictureParams picture_params;
  uint32_t hrd_bits;
  vc1KitCodec* codec;
};

// Process-wide tables.
void InitTables(void);
void FreeTables(void);
int vc1_kit_tables_ready(void);

int vc1DEC_DecoderRequirements(uint32_t* size, vc1DEC_DecoderSetup* setup, vc1DEC_Bitstream* bits);
int vc1DEC_DecoderInitialise(vc1DEC_Workspace* ws, const vc1DEC_DecoderSetup* setup);
// Releases what DecoderInitialise and the decode calls made inside the
// workspace (the workspace's own memory stays the caller's).
void vc1DEC_DecoderRelease(vc1DEC_Workspace* ws);
int vc1DEC_DecodeSequence(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits);
int vc1DEC_DecodeEntryPoint(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits);
int vc1DEC_DecodeFrame(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits, vc1DEC_Picture* pic);
int vc1DEC_DecodeField(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits, vc1DEC_Picture* pic);
int vc1DEC_DecodeSlice(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits, vc1DEC_Picture* pic);
int vc1DEC_DecodeFlush(vc1DEC_Workspace* ws, vc1DEC_Picture* pic);
void vc1DEC_UpdateBuffers(vc1DEC_Workspace* ws, uint32_t bits);
int vc1DECSLICE_DecodeSlice(vc1DEC_Workspace* ws, vc1DEC_Bitstream* bits);
void vc1DECPIC_DisplayField(vc1DEC_Workspace* ws, vc1DEC_DecodedPicture* src, int out_field, int src_field);

// Bit reader.
int vc1DECBIT_InitialiseBitstream(vc1DEC_Bitstream* bits, uint8_t* data, uint32_t length, int unescape);
int vc1DECBIT_TrimBuffer(vc1DEC_Bitstream* bits);
uint32_t vc1DECBIT_ByteCountGet(const vc1DEC_Bitstream* bits);
uint8_t* vc1DECBIT_BufferGet(const vc1DEC_Bitstream* bits);
void vc1DECBIT_BufferSet(vc1DEC_Bitstream* bits, uint8_t* data);
uint32_t vc1DECBIT_BitCountGet(const vc1DEC_Bitstream* bits);
int32_t vc1DECBIT_GetBits(vc1DEC_Bitstream* bits, int n);

// The level-limit table: VBV buffer size in units of 16,384 bits and the
// largest picture in macroblocks, by profile and level; 0 for a level the
// profile does not have (255 and reserved levels included).
uint32_t vc1GENTAB_LevelBuffer(int32_t profile, int32_t level);
uint32_t vc1GENTAB_LevelMacroblocks(int32_t profile, int32_t level);

// Traces: this system prints none of them; the mask stays for the loop.
extern uint32_t vc1DEBUG_Zones;
void vc1DEBUG_Fatal(const char* fmt, ...);
void vc1DEBUG_Warn(const char* fmt, ...);
void vc1DEBUG_Debug(const char* fmt, ...);
void vc1DEBUG_Assert(const char* text, int line, const char* file);

// The last trace text (tests).
const char* vc1_kit_last_trace(void);

}  // extern "C"
