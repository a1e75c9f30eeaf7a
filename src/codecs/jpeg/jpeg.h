// The baseline JPEG decoder (ITU-T T.81 sequential DCT, Huffman coding,
// 8-bit samples): its byte source, picture and decoder records, the Huffman
// stage that turns entropy-coded bytes into 8 x 8 sample blocks, and the
// operations the player's JPEG adapters call.
//
// A decoder reads one picture per reset from a JpegSource and writes its
// samples either into a picture of its own or into a given picture at that
// picture's origin, so that a tile lands inside a larger canvas. It never
// writes outside the frame's area of the planes, and refuses (flag 0x200)
// pictures whose area does not fit them.
#pragma once

#include <cstdint>

extern "C" {

struct JpegSource {
  const uint8_t* data;
  uint32_t size;
  uint32_t pos;  // next byte to read
};

struct JpegPicture {
  int32_t x, y;           // origin of the decoded picture in the planes
  int32_t width, height;  // the frame's size after a decode
  int32_t luma_stride, chroma_stride;
  int32_t luma_rows, chroma_rows;
  uint8_t* plane_y;
  uint8_t* plane_u;
  uint8_t* plane_v;
};

// A canonical Huffman table with a first-level lookup on the next 8 bits.
struct JpegHuffmanTable {
  int32_t value_count;
  uint8_t values[257];  // HUFFVAL in code order, then a 0
  uint16_t lookup[256]; // (length << 8) | value for codes of 8 bits or fewer;
                        // (length << 8) of the shortest longer code; 0 none
  int32_t limit[18];    // one past the last code of each length
  int32_t offset[18];   // index of a length's first value minus its first code
  int32_t counts[17];
  // For an AC table: the next 10 bits decoded at once when a code and its
  // magnitude bits fit in them: value << 16 | run << 8 | kind << 6 | bits,
  // kind 1 a coefficient, 2 sixteen zeros (ZRL), 3 end of block; 0 when the
  // code is longer.
  int32_t ac_fast[1024];
};

// The bit reader and coefficient block of one scan.
struct JpegHuffmanState {
  int16_t coef[64];  // natural order, all zero between blocks
  const uint8_t* data;
  uint32_t size;
  uint32_t pos;      // next byte to load
  uint64_t window;   // the low `bits` bits are unread, most significant first
  int32_t bits;
  int32_t fill_bits; // zero bits shifted in at a marker or the data's end
};

enum {
  JPEG_TABLES_FROZEN = 0x20,  // kept for callers that test it; never set
  JPEG_UNSUPPORTED = 0x100,
  JPEG_ERROR = 0x200,
};

// Where each scan component's blocks go during a scan (made by
// jpeg_read_image, read by jpeg_decode_mcus).
struct JpegMcuLayout {
  struct Comp {
    uint8_t* base;     // the component's first sample at the picture origin
    int stride;
    int h, v;          // blocks per MCU across and down
    int vis_w, vis_h;  // samples of the component inside the frame
    int off[4];        // byte offset of each block of an MCU, in row order
  } comp[4];
  int mcus_x, mcus_y;
  int edge_x, edge_y;  // the last MCU column / row reaches past the frame
};

struct JpegDecoder {
  JpegHuffmanState* huff;
  JpegSource* source;
  JpegPicture* picture;
  int16_t qtab[4][64];  // natural order
  JpegHuffmanTable* dc_tab[4];
  JpegHuffmanTable* ac_tab[4];
  const JpegHuffmanTable* scan_dc[4];
  const JpegHuffmanTable* scan_ac[4];
  const int16_t* scan_q[4];
  int16_t dc_pred[4];
  int16_t comp_id[4];
  uint8_t comp_h[4], comp_v[4], comp_tq[4];
  uint8_t scan_cs[4], scan_td[4], scan_ta[4];
  JpegMcuLayout* layout;
  int32_t frame_x, frame_y;
  int32_t marker;
  int32_t nf, ns;
  int32_t comps_done;
  int32_t precision;
  int32_t restart_interval;
  int32_t type;
  int32_t flags;
  int32_t blocks_x, blocks_y;
  int32_t h_max, v_max;
  int32_t sof_seen;
  int32_t own_picture;  // the picture of this decode was made by the decoder
};

// Decoder operations.
int jpeg_decode_init(JpegDecoder** slot, JpegSource* source);
int jpeg_decode_reset(JpegDecoder* dec, JpegSource* source);
int jpeg_decode_header(JpegDecoder* dec);
JpegPicture* jpeg_decode_yuv(JpegPicture* picture, JpegDecoder* dec);
void jpeg_decode_free(JpegDecoder* dec);
void jpeg_read_image(JpegDecoder* dec);
int jpeg_decode_depth(const JpegDecoder* dec);
int jpeg_decode_type(const JpegDecoder* dec);
int jpeg_decode_rate(const JpegDecoder* dec);
// Marker parser. Header mode: the segments up to the first scan header (the
// source then stands behind it). Decode mode: decodes the scan whose header
// was read last (into `picture`, or a picture it makes when that is null,
// which then stays in `picture` for the caller to free, also when the decode
// fails), then reads on to the end of the picture.
enum { JPEG_MARKERS_HEADER = 0, JPEG_MARKERS_DECODE = 1 };
void jpeg_read_markers(JpegDecoder* dec, int mode);
// A DHT segment from its length field on: builds the tables it defines.
void jpeg_read_dht(JpegSource* source, JpegDecoder* dec);
// The MCU loop of the scan being decoded: needs the scan's `layout`, `huff`
// and scan tables in place (nothing happens without the first two).
void jpeg_decode_mcus(JpegDecoder* dec);
uint32_t jpeg_find_marker(JpegSource* source, JpegDecoder* dec);
void jpeg_read_sos(JpegSource* source, JpegDecoder* dec);
void jpeg_read_app0(JpegSource* source, JpegDecoder* dec);
int jpeg_is_start(const JpegSource* source);
// Frees a picture the decoder made (its planes and the record).
void jpeg_picture_free(JpegPicture* picture);

// Huffman stage.
extern const uint8_t jpeg_natural_order_u8[80];
int jpeg_DecoderHuffmanCreate(JpegHuffmanState** slot);
void jpeg_DecoderHuffmanSetBuffer(JpegHuffmanState* state, const uint8_t* data, uint32_t size);
void jpeg_DecoderHuffmanDelete(JpegHuffmanState* state);
int jpeg_DecoderHuffmanCreateTable(JpegHuffmanTable** slot, const uint8_t counts[17], const uint8_t* values);
void jpeg_DecoderHuffmanDeleteTable(JpegHuffmanTable* table);
void jpeg_DecoderHuffmanGetTable(const JpegHuffmanTable* table, uint8_t counts[17], uint8_t* values);
void jpeg_DecoderHuffmanDrawData(JpegDecoder* dec, uint8_t* dst, int stride, int comp);
void jpeg_DecoderIDCT8x8_U8_S16_DC(uint8_t* dst, JpegHuffmanState* state, int stride);

}  // extern "C"

namespace zel {

// Largest frame the decoder accepts: each side, and luma samples in all.
constexpr int32_t kJpegMaxSide = 16384;
constexpr int64_t kJpegMaxArea = int64_t(1) << 26;

// Restarts the bit reader after a restart marker: the window is emptied and
// the source moves behind the next RSTn marker (the expected one when the
// data is sound).
void jpeg_huffman_restart(JpegHuffmanState* state);

}  // namespace zel
