// The VC-1 stream reader, kit and run loop over arbitrary blocks: the input
// is cut into data blocks at each "BLOCK" separator, queued on a VC-1
// instance's ring with a flush after every "FLUSH" and the stop at the end,
// and decoded through runs until the run slot ends.
#include <cstdint>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/intr.h"
#include "media/vp_vc1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    intr_init();
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
  if (size > (1u << 18)) return 0;
  VidPlay* vp = zel::vidplay_alloc(VP_TYPE_VC1, &vp_vc1_funcs);
  if (!vp) return 0;
  if (vp_vc1_funcs.init(vp) != 0) {
    zel::vidplay_unref(vp);
    return 0;
  }
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  int queued = 0;
  while (at <= all.size() && queued < 120) {
    size_t end = all.find("BLOCK", at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(at, end - at);
    const bool flush = piece.size() >= 5 && piece.substr(0, 5) == "FLUSH";
    if (flush) {
      zel::vidplay_msg_put_flush(vp);
      piece.remove_prefix(5);
    }
    auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + piece.size() + 1, 0));
    d->ts = uint32_t(queued * 40);
    d->token = uint32_t(queued);
    d->len = uint32_t(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) d->payload[i] = uint8_t(piece[i]);
    if (!zel::vidplay_msg_put_data(vp, d)) kfree(d);
    ++queued;
    at = end + 5;
  }
  zel::vidplay_msg_put_stop(vp);
  for (int runs = 0; runs < 200; ++runs)
    if (vp_vc1_funcs.run(vp) != 0) break;
  zel::vidplay_unref(vp);
  return 0;
}
