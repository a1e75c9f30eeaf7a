/*
 * Allocates and frees the render record and supplies the small steps that command handlers share.
 * A handler turns the header fields to host order inside the command buffer, reads them there, and
 * passes the same buffer on to widen the dirty rectangle, so the swap has to come first.
 */
#include "display/render.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/pixbuf.h"
#include "display/yuv.h"

static_assert(std::endian::native == std::endian::little,
              "the in-place conversions of the command parser swap bytes");

namespace zel {

uint16_t swap16_in_place(uint8_t* p) {
  const uint8_t t = p[0];
  p[0] = p[1];
  p[1] = t;
  return host16(p);
}

// Bytes 12 34 56 78 (hex) become 78 56 34 12 in memory, which a little-endian load reads as
// 0x12345678.
uint32_t swap32_in_place(uint8_t* p) {
  uint8_t t = p[0];
  p[0] = p[3];
  p[3] = t;
  t = p[1];
  p[1] = p[2];
  p[2] = t;
  return host32(p);
}

}  // namespace zel

namespace {

// The capability words of the reply to N_REQ_PERF, in the order sent.
constexpr uint32_t kDevPerf[18] = {
    0xA625E0F8, 0xA325E00A, 0xA525E00A, 0xA4275006, 0xA225E003, 0xA725E069,
    0xAD25E0F3, 0xBF25E1CB, 0x90000067, 0xAE15A003, 0xB015A02B, 0xB9002040,
    0xAA001001, 0xBD15A056, 0xBB275006, 0xBC15A006, 0xBA275009, 0xD2101FFF,
};

}  // namespace

extern "C" {

KivRender* kivRenderNew(void) {
  // Zeroed memory leaves yuvSide null, which kivRenderDelete takes to mean that there is no side
  // buffer to free.
  auto* r = static_cast<KivRender*>(std::calloc(1, sizeof(KivRender)));
  if (!r) return nullptr;
  r->workBuffer = static_cast<uint8_t*>(std::calloc(KIV_RENDER_WORK_BUFFER_SIZE, 1));
  if (!r->workBuffer) {
    std::free(r);
    return nullptr;
  }
  kivYUVInit();  // the YUV decoder's delta table
  return r;
}

void kivRenderDelete(KivRender* render) {
  if (!render) return;
  if (render->yuvSide) kivPixbufDelete(render->yuvSide);
  std::free(render->workBuffer);
  std::free(render);
}

uint8_t* kivRenderGetLcBuffer(KivRender* render) { return render ? render->workBuffer : nullptr; }

uint8_t* kivRenderBcpToHost(uint8_t* cmd) {
  // Swapping twice restores the wire order, so a header must be converted exactly once before its
  // fields are read.
  for (int i = 0; i < 4; ++i) zel::swap16_in_place(cmd + 4 + 2 * i);
  return cmd;
}

uint8_t* kivRenderBcpToNet(uint8_t* cmd) { return kivRenderBcpToHost(cmd); }

void kivRenderUpdateRectangleCommand(KivDisplay* display, const uint8_t* cmd) {
  kivDisplayUpdateRectangle(display, zel::bcp_x(cmd), zel::bcp_y(cmd), zel::bcp_width(cmd),
                            zel::bcp_height(cmd));
}

int kivRenderGetDevPerf(int count, uint32_t* out) {
  // Room for every word or nothing is written.
  if (count < 18 || !out) return 0;
  std::memcpy(out, kDevPerf, sizeof kDevPerf);
  return 18;
}

}  // extern "C"
