// The WMA adapter's data window: blocks of sizes taken from the input are
// queued on a WMA instance's ring (bytes numbered by their stream offset),
// then requests (offset steps and lengths from the input) are served by the
// window callback; every byte it makes available must be the stream's byte
// at that offset.
//
// The adapter record holds the 384 KB PCM buffer, which this target never
// uses; made fresh for every input it cost more than the window itself. One
// record is made once by the adapter's own create and lent to each input's
// instance with its per-stream part made new (the PCM buffer is not read).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/intr.h"
#include "media/vp_wma.h"

namespace {

uint8_t at(uint64_t i) { return uint8_t(i * 13 + (i >> 9)); }

// The record lent to every input's instance, as vp_wma_create made it.
WmaAdapter* shared_adapter() {
  static VidPlay* const holder = [] {  // kept for the process
    VidPlay* vp = zel::vidplay_alloc(VP_TYPE_WMA, &vp_wma_funcs);
    if (!vp || vp_wma_funcs.init(vp) != 0) abort();
    return vp;
  }();
  return static_cast<WmaAdapter*>(holder->decoder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    intr_init();
    return true;
  }();
  (void)once;
  if (size < 2 || size > 4096) return 0;
  WmaAdapter* a = shared_adapter();
  VidPlay* vp = zel::vidplay_alloc(VP_TYPE_WMA, &vp_wma_funcs);
  if (!vp) return 0;
  // Every per-stream field as a fresh create leaves it; the audio part's
  // group state is kept (nothing is played here).
  KivAudioSeq* const seq = a->c.seq;
  a->c = VpAudioCommon{};
  a->c.seq = seq;
  a->state = nullptr;
  a->format = WMAFormat{};
  vp->decoder = a;
  const auto release = [&] {
    WMAFileDecodeClose(a->state);
    a->state = nullptr;
    kfree(a->c.held_block);
    kfree(a->c.in_buf);
    a->c.held_block = nullptr;
    a->c.in_buf = nullptr;
    vp->decoder = nullptr;  // the record outlives the instance
    zel::vidplay_unref(vp);
  };
  if (WMAFileDecodeCreate(&a->state) != WMA_OK) {
    release();
    return 0;
  }
  a->state->window.instance = vp;
  size_t p = 0;
  const size_t blocks = std::min<size_t>(data[p++] % 64 + 1, size - 1);
  uint64_t stream = 0;
  for (size_t b = 0; b < blocks && p < size; ++b) {
    const size_t len = size_t(data[p++]) * 5 + 1;  // 1 to 1,276 bytes
    auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + len, 0));
    d->ts = VP_TS_NOW;
    d->token = 0;
    d->len = uint32_t(len);
    for (size_t i = 0; i < len; ++i) d->payload[i] = at(stream + i);
    if (!zel::vidplay_msg_put_data(vp, d)) {
      kfree(d);
      break;
    }
    stream += len;
  }
  zel::vidplay_msg_put_stop(vp);
  uint64_t offset = 0;
  while (p + 4 <= size) {
    int16_t step;
    uint16_t length;
    std::memcpy(&step, data + p, 2);
    std::memcpy(&length, data + p + 2, 2);
    p += 4;
    offset = step < 0 && uint64_t(-int64_t(step)) > offset ? 0 : uint64_t(int64_t(offset) + step);
    uint8_t* got = nullptr;
    const uint32_t n = WMAFileCBGetData(a->state, offset, length, &got);
    if (n > length || (n && !got) || n > sizeof a->state->window.window) abort();
    for (uint32_t i = 0; i < n; ++i)
      if (got[i] != at(offset + i)) abort();
  }
  release();
  return 0;
}
