// A scripted decoder for player tests: every frame "TPIC" w h cw ch (16-bit
// big-endian) Y U V (bytes) becomes one solid picture of that size and those
// sample values, shown at the frame's time stamp. Other frames are counted
// and skipped. Its status reply names the ring depth and the token of the
// frame it took last; its capability answer is kTestPixelRate.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/intr.h"
#include "media/vidplay.h"
#include "media/vpclock.h"
#include "media/vpdisplay.h"

namespace zeltest {

constexpr uint32_t kTestPixelRate = 1234567;

struct TestDecoderLog {
  std::mutex m;
  std::vector<uint32_t> tokens;  // token of every data block taken
  std::vector<uint32_t> stamps;  // its time stamp
  std::vector<uint32_t> lengths;
  int flushes = 0;
  int pictures = 0;
  std::atomic<int> destroyed{0};
  std::atomic<int> live{0};  // instances made and not yet destroyed
  void clear() {
    std::lock_guard<std::mutex> g(m);
    tokens.clear();
    stamps.clear();
    lengths.clear();
    flushes = pictures = 0;
    destroyed = 0;
  }
};

inline TestDecoderLog& test_decoder_log() {
  static TestDecoderLog log;
  return log;
}

inline std::vector<uint8_t> test_picture(int w, int h, uint8_t y, uint8_t u, uint8_t v, int cw = -1, int ch = -1) {
  if (cw < 0) cw = w / 2;
  if (ch < 0) ch = h / 2;
  std::vector<uint8_t> out = {'T', 'P', 'I', 'C'};
  for (int f : {w, h, cw, ch}) {
    out.push_back(uint8_t(f >> 8));
    out.push_back(uint8_t(f));
  }
  out.insert(out.end(), {y, u, v});
  return out;
}

struct TestPlanes {
  std::vector<uint8_t> y, u, v;
};

inline void test_release(void* priv, VpPicture*) { delete static_cast<TestPlanes*>(priv); }

inline int test_init(VidPlay* vp) {
  vp_reset_thresholds(vp);
  test_decoder_log().live++;
  return 0;
}

inline void test_destroy(VidPlay*) {
  test_decoder_log().destroyed++;
  test_decoder_log().live--;
}

inline void test_show(VidPlay* vp, const VidPlayData* d) {
  const uint8_t* p = d->payload;
  if (d->len < 15 || std::memcmp(p, "TPIC", 4) != 0) {
    vidplay_inc_decode_drop(vp);
    return;
  }
  auto be16 = [&](int at) { return uint32_t(p[at] << 8 | p[at + 1]); };
  const uint32_t w = be16(4), h = be16(6), cw = be16(8), ch = be16(10);
  if (!w || !h || !cw || !ch || w > 4096 || h > 4096) {
    vidplay_inc_decode_drop(vp);
    return;
  }
  auto* planes = new TestPlanes{std::vector<uint8_t>(size_t(w) * h, p[12]), std::vector<uint8_t>(size_t(cw) * ch, p[13]),
                                std::vector<uint8_t>(size_t(cw) * ch, p[14])};
  auto* pic = static_cast<VpPicture*>(kzalloc(sizeof(VpPicture), 0));
  pic->vp = vp;
  pic->priv = planes;
  pic->release = test_release;
  pic->ts = d->ts;
  pic->type = VP_PIC_I;
  pic->y_width = w;
  pic->y_height = h;
  pic->uv_width = cw;
  pic->uv_height = ch;
  pic->y_stride = w;
  pic->uv_stride = cw;
  pic->y = planes->y.data();
  pic->u = planes->u.data();
  pic->v = planes->v.data();
  pic->flags = VP_PIC_SHOWN;
  {
    std::lock_guard<std::mutex> g(test_decoder_log().m);
    test_decoder_log().pictures++;
  }
  vp_display_picture(pic);
  vidplay_performpause(vp);
}

inline int test_run(VidPlay* vp) {
  int kind = 0;
  VidPlayData* d = nullptr;
  vidplay_msg_cq_get_next(vp, &kind, &d);
  auto& log = test_decoder_log();
  if (kind == VP_MSG_DATA && d) {
    {
      std::lock_guard<std::mutex> g(log.m);
      log.tokens.push_back(d->token);
      log.stamps.push_back(d->ts);
      log.lengths.push_back(d->len);
    }
    test_show(vp, d);
    kfree(d);
  } else if (kind == VP_MSG_FLUSH) {
    {
      std::lock_guard<std::mutex> g(log.m);
      log.flushes++;
    }
    vidplay_msg_cq_drain_flush(vp);
  }
  return kind == VP_MSG_STOP;
}

inline int test_status(VidPlay* vp, int, VpStatus* st, VpStatusExt* ext) {
  const cq_ring* q = vp->msgq;
  const uint32_t r = q->read.load(), w = q->write.load();
  st->flags = 0x11;
  st->depth = uint16_t((w + q->size - r) % q->size);
  st->nals = 1;
  st->token = uint16_t(vp->done_token.load());
  ext->decode_time = 3;
  return 1;
}

inline int test_caps(VidMgr*, VpCaps* caps, int, int) {
  caps->caps_kind = 1;
  return int(kTestPixelRate);
}

inline const vp_funcs test_decoder_funcs = {"test decoder", test_init, test_destroy, test_run, nullptr,
                                            nullptr,        test_status, test_caps};

}  // namespace zeltest
