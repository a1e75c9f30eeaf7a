// Drives "N_ENC_STREAM" commands through the display command parser into a
// live player manager: set-ups, clips, fragments, flushes, pauses, queries
// and destroys of any shape. The input is a stream of commands; the first
// byte of each is forced to the command's opcode. Video kinds get a decoder
// that takes its frames and drops them; AU streams play through their own
// adapter (with no connection, nothing reaches the audio part). Every
// instance is shut down after each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/intr.h"
#include "base/thread.h"
#include "client/client.h"
#include "display/render.h"
#include "media/video.h"
#include "media/vidmgr.h"
#include "media/vpfuncs.h"

namespace {

int fuzz_run(VidPlay* vp) {
  int kind = 0;
  VidPlayData* d = nullptr;
  vidplay_msg_cq_get_next(vp, &kind, &d);
  kfree(d);
  if (kind == VP_MSG_FLUSH) vidplay_msg_cq_drain_flush(vp);
  return kind == VP_MSG_STOP;
}
int fuzz_check(VidPlay*, const uint8_t* data, uint32_t len) { return len > 0 && data[0] == 0xEE; }
int fuzz_status(VidPlay*, int, VpStatus* st, VpStatusExt*) {
  st->nals = 1;
  return 1;
}
int fuzz_caps(VidMgr*, VpCaps* caps, int w, int h) {
  caps->caps_kind = 1;
  return int(std::min<int64_t>(int64_t(w) * h, INT32_MAX));
}
const vp_funcs fuzz_funcs = {"fuzz decoder", nullptr, nullptr, fuzz_run, nullptr, fuzz_check, fuzz_status, fuzz_caps};

KivCtx* setup() {
  intr_init();
  kivThreadInit();
  zel::video_set_heartbeat(false);
  for (uint32_t t = 1; t <= VP_TYPE_AAC; ++t)
    if (t != VP_TYPE_AU) zel::vidplay_set_type_funcs(t, &fuzz_funcs);
  return kivCtxNew();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KivCtx* ctx = setup();
  std::vector<uint8_t> buf(data, data + size);
  size_t pos = 0;
  net_lock();
  while (pos + 4 <= buf.size()) {
    buf[pos] = 0xD2;
    const int left = int(buf.size() - pos);
    const int r = kivCmdParse(ctx, nullptr, buf.data() + pos, left, 1);
    if (r > left) break;  // incomplete: the render thread would wait for more
    pos += r > 0 ? size_t(r) : 4;
  }
  if (KivVideo* v = kivClientGetVideo(ctx); v && v->vidmgr) vidmgr_clear(v->vidmgr);
  net_unlock();
  return 0;
}
