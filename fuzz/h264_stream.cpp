// Annex B streams through the H.264 decoder: parameter sets, slice headers,
// reference marking and lists, the picture loop and display-order output.
#include <cstdint>
#include <vector>

#include "h264/dsp.h"
#include "h264/h264d.h"
#include "h264/stages.h"

namespace {

struct Units {
  std::vector<std::vector<uint8_t>> units;
  size_t next = 0;
  std::vector<uint8_t> cur;
  static uint8_t* source(void* arg, uint32_t* len) {
    auto* u = static_cast<Units*>(arg);
    if (u->next >= u->units.size()) return nullptr;
    u->cur = u->units[u->next++];
    *len = uint32_t(u->cur.size());
    u->cur.push_back(0);
    return u->cur.data();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Units u;
  // Split on 00 00 01 start codes.
  size_t i = 0, start = SIZE_MAX;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != SIZE_MAX) u.units.emplace_back(data + start, data + i);
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < size) u.units.emplace_back(data + start, data + size);
  if (u.units.empty()) return 0;

  H264dContext* ctx = nullptr;
  if (h264d_init_decoder(nullptr, &ctx, 0, nullptr)) return 0;
  ctx->source = Units::source;
  ctx->source_arg = &u;
  ctx->max_pic_mbs = 1600;  // keeps each run small
  // Every level of pixel routines sees hostile streams, not only the
  // fastest this machine runs: the input's length picks one.
  zel::h264::use_routines(ctx, int(size % 3));
  H264dOutput out{};
  for (int n = 0; n < 400; ++n) {
    const int st = h264d_decoder_decode_picture_in_display_order(ctx, nullptr, &out);
    if (st == H264D_END_OF_SEQUENCE) break;
    if (st == H264D_PICTURE_READY && out.picture) {
      // Touch the first and last sample of the picture handed out.
      volatile uint8_t a = out.y[0];
      volatile uint8_t b = out.y[size_t(out.size_x) * size_t(out.size_y) - 1];
      (void)a;
      (void)b;
    }
    if (st >= 100) h264d_set_wait_for_i_frame(ctx);
  }
  h264d_free_decoder(ctx);
  return 0;
}
