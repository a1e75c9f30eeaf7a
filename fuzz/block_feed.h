// Feeds arbitrary input to a media instance as data blocks: the input is cut
// at each "BLOCK" separator, every piece queued on the instance's ring (a
// piece that starts with "FLUSH" first queues a flush, when flushes are on),
// the stop at the end, and then decoded through runs until the run slot ends.
#pragma once

#include <cstdint>
#include <string_view>

extern "C" {
#include <libavutil/log.h>
}

#include "base/intr.h"
#include "media/vidplay.h"

// The decoder kits behind these targets (libavcodec contexts, picture pools)
// allocate blocks of hundreds of kilobytes for every input. AddressSanitizer
// clears the shadow of a freed block larger than clear_shadow_mmap_threshold
// (64 KB by default) by dropping its pages, which costs a TLB shootdown and
// fresh page faults on the next allocation; clearing it in place is the same
// for the checks and several times faster here.
extern "C" const char* __asan_default_options() { return "clear_shadow_mmap_threshold=67108864"; }

namespace zelfuzz {

struct BlockFeed {
  size_t maxInput;       // larger inputs are skipped
  bool flushes;          // "FLUSH" at a piece's start queues a flush
  uint32_t tsStep;       // time stamp step between pieces; 0: VP_TS_NOW
  bool closing = false;  // mark the instance closing (no pacing sleeps)
};

inline int feed_blocks(uint32_t type, const vp_funcs* funcs, const uint8_t* data, size_t size, const BlockFeed& o) {
  static bool once = [] {
    intr_init();
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)once;
  if (size > o.maxInput) return 0;
  VidPlay* vp = zel::vidplay_alloc(type, funcs);
  if (!vp) return 0;
  if (funcs->init(vp) != 0) {
    zel::vidplay_unref(vp);
    return 0;
  }
  if (o.closing) vp->flags.fetch_or(VP_CLOSING);
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  int queued = 0;
  while (at <= all.size() && queued < 120) {
    size_t end = all.find("BLOCK", at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view piece = all.substr(at, end - at);
    if (o.flushes && piece.size() >= 5 && piece.substr(0, 5) == "FLUSH") {
      zel::vidplay_msg_put_flush(vp);
      piece.remove_prefix(5);
    }
    auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + piece.size() + 1, 0));
    d->ts = o.tsStep ? uint32_t(queued) * o.tsStep : VP_TS_NOW;
    d->token = uint32_t(queued);
    d->len = uint32_t(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) d->payload[i] = uint8_t(piece[i]);
    if (!zel::vidplay_msg_put_data(vp, d)) kfree(d);
    ++queued;
    at = end + 5;
  }
  zel::vidplay_msg_put_stop(vp);
  for (int runs = 0; runs < 200; ++runs)
    if (funcs->run(vp) != 0) break;
  zel::vidplay_unref(vp);
  return 0;
}

}  // namespace zelfuzz
