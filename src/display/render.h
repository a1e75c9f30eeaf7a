// The render record and the display command parser's shared helpers.
//
// Every downstream command of the render circuit goes through kivCmdParse,
// which converts the command's fields to host order in place and draws it
// into the display's frame buffer or hands it to the part that owns it. The
// command header (12 bytes, big-endian on the wire): an 8-bit opcode and a
// 24-bit sequence number, then x, y, width and height, unsigned 16 bits each.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "display/display.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivNetConn KivNetConn;

// Bytes of the decoders' work buffer: 65,536 pixels and 1,024 bytes of slack.
#define KIV_RENDER_WORK_BUFFER_SIZE 263168
// Pixels the work buffer holds for one decoded rectangle.
#define KIV_RENDER_WORK_PIXELS 65536

// One per client context.
typedef struct KivRender {
  uint8_t* workBuffer;  // KIV_RENDER_WORK_BUFFER_SIZE bytes (N_LC, N_DWT)
  KivPixbuf* yuvSide;   // the YUV scaling side buffer; none at first
} KivRender;

KivRender* kivRenderNew(void);
// Frees the work buffer, the side buffer (when there is one) and the record.
void kivRenderDelete(KivRender* render);
uint8_t* kivRenderGetLcBuffer(KivRender* render);

// Converts the four 16-bit header fields (bytes 4-11) between network and
// host order in place; returns cmd. The two are the same operation.
uint8_t* kivRenderBcpToHost(uint8_t* cmd);
uint8_t* kivRenderBcpToNet(uint8_t* cmd);

// Widens the display's dirty rectangle by the header's x, y, width, height
// (already in host order).
void kivRenderUpdateRectangleCommand(KivDisplay* display, const uint8_t* cmd);

// With count 18 or more writes the 18 capability words to out and returns
// 18; otherwise writes nothing and returns 0.
int kivRenderGetDevPerf(int count, uint32_t* out);

// Fills width x height pixels from (x, y) of the display's frame buffer and
// widens the dirty rectangle. colour is the colour word's value read
// big-endian (pad << 24 | blue << 16 | green << 8 | red); rop 0 stores it as
// every pixel (pad as alpha), 1..15 are raster operations, above 15 clears.
// The rectangle is clipped to the frame buffer.
void kivRenderDoFill(KivDisplay* display, int x, int y, int width, int height, uint32_t colour,
                     int rop);

// Parses one downstream command at cmd with bytesLeft bytes at hand; fresh is
// 1 for a command from the network, 0 for one replayed from the cache.
// Returns the command's length (larger than bytesLeft, with every byte put
// back as it came, when the command is incomplete), -4 for a refused YUV
// command, -8 for every other error; 4 when fewer than 4 bytes are at hand.
int kivCmdParse(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytesLeft, int fresh);

int kivRenderREQ_AUDIO(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytesLeft,
                       uint8_t* payload);
int kivRenderENC_STREAM(KivCtx* client, KivNetConn* conn, uint8_t* cmd, int bytesLeft,
                        uint8_t* payload);

#ifdef __cplusplus
}  // extern "C"

#include <cstring>

namespace zel {

// Header fields of a command whose header is in host order.
inline uint16_t bcp_field(const uint8_t* cmd, int index) {
  uint16_t v;
  std::memcpy(&v, cmd + 4 + 2 * index, 2);
  return v;
}
inline uint16_t bcp_x(const uint8_t* cmd) { return bcp_field(cmd, 0); }
inline uint16_t bcp_y(const uint8_t* cmd) { return bcp_field(cmd, 1); }
inline uint16_t bcp_width(const uint8_t* cmd) { return bcp_field(cmd, 2); }
inline uint16_t bcp_height(const uint8_t* cmd) { return bcp_field(cmd, 3); }
inline void set_bcp_field(uint8_t* cmd, int index, uint16_t v) { std::memcpy(cmd + 4 + 2 * index, &v, 2); }

// In-place conversions between network and host order of one field.
uint16_t swap16_in_place(uint8_t* p);  // returns the host value after the swap
uint32_t swap32_in_place(uint8_t* p);
// Host-order reads of fields converted in place.
inline uint16_t host16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t host32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }

}  // namespace zel
#endif
