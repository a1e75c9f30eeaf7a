// The AAC adapter's ADTS framing and kit over arbitrary blocks: the input is
// cut into data blocks at each "BLOCK" separator, queued on an AAC
// instance's ring with the stop at the end, and decoded through runs until
// the run slot ends. The instance is marked closing so that the pacing does
// not sleep (packets are then not handed over).
#include <cstdint>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "base/intr.h"
#include "media/vp_aac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    intr_init();
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
  if (size > (1u << 17)) return 0;
  VidPlay* vp = zel::vidplay_alloc(VP_TYPE_AAC, &vp_aac_funcs);
  if (!vp) return 0;
  if (vp_aac_funcs.init(vp) != 0) {
    zel::vidplay_unref(vp);
    return 0;
  }
  vp->flags.fetch_or(VP_CLOSING);
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  int queued = 0;
  while (at <= all.size() && queued < 120) {
    size_t end = all.find("BLOCK", at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(at, end - at);
    auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + piece.size() + 1, 0));
    d->ts = VP_TS_NOW;
    d->token = uint32_t(queued);
    d->len = uint32_t(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) d->payload[i] = uint8_t(piece[i]);
    if (!zel::vidplay_msg_put_data(vp, d)) kfree(d);
    ++queued;
    at = end + 5;
  }
  zel::vidplay_msg_put_stop(vp);
  for (int runs = 0; runs < 200; ++runs)
    if (vp_aac_funcs.run(vp) != 0) break;
  zel::vidplay_unref(vp);
  return 0;
}
