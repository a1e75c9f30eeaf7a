// The MPEG-2 adapter without the stream commands: data blocks through the
// instance's ring into the decoder on a decode thread, every frame handed to
// the display path, flush and stop, status and capabilities.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "codecs/media_gen.h"
#include "codecs/mpeg2/vp_mpeg2.h"
#include "codecs/mpeg2_ref.h"

namespace {

VidPlayData* frame(const std::vector<uint8_t>& bytes, uint32_t token, uint32_t ts = VP_TS_NOW) {
  auto* d = static_cast<VidPlayData*>(kmalloc(sizeof(VidPlayData) + bytes.size(), 0));
  d->ts = ts;
  d->token = token;
  d->len = uint32_t(bytes.size());
  std::memcpy(d->payload, bytes.data(), bytes.size());
  return d;
}

std::vector<std::vector<uint8_t>> stream(const std::string& size, const std::string& opts) {
  const std::string out = zel::test::media_dir() + "/vpm2_" + size + ".m2v";
  EXPECT_TRUE(zel::test::run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=s=" + size +
                                 ":r=25 -frames:v 6 -c:v mpeg2video " + opts + " -f mpeg2video '" + out + "'"));
  return zel::test::split_pictures(zel::test::read_file(out));
}

TEST(Mpeg2Adapter, BlocksBecomePicturesAcrossAFlushUntilTheStop) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  intr_init();
  kivThreadInit();
  // 200 is narrower than its coded width (208): the pictures are copies.
  for (const char* size : {"64x48", "200x48"}) {
    const auto blocks = stream(size, "-g 6 -bf 1 -q:v 5");
    ASSERT_EQ(6u, blocks.size());
    VidPlay* vp = zel::vidplay_alloc(3, &vp_mpeg2_funcs);
    ASSERT_NE(nullptr, vp);
    ASSERT_EQ(0, vp_mpeg2_funcs.init(vp));
    auto* st = static_cast<VpMpeg2State*>(vp->decoder);
    EXPECT_EQ(0, vp_mpeg2_funcs.check(vp, nullptr, 0));
    uint32_t token = 1;
    for (const auto& b : blocks) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(b, token++)));
    st->backend_open = 1;  // the run's open hook clears it
    std::thread run([&] { EXPECT_EQ(1, vp_mpeg2_funcs.run(vp)); });
    for (int i = 0; i < 2000 && st->pictures_out.load() < 5; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(5u, st->pictures_out.load());  // the last waits for the sequence's end
    // A flush ends the run (its last frame is not shown); the stream starts
    // again at the next sequence header.
    zel::vidplay_msg_put_flush(vp);
    for (const auto& b : blocks) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(b, token++)));
    zel::vidplay_msg_put_stop(vp);
    run.join();
    EXPECT_EQ(12u, st->blocks_handed.load() + 6u);  // counters restart with each run
    EXPECT_EQ(nullptr, st->held_block);
    EXPECT_EQ(nullptr, st->decoder.frame_pool);
    EXPECT_EQ(0, st->backend_open);

    VpStatus status{};
    EXPECT_EQ(1, vp_mpeg2_funcs.status(vp, 100, &status, nullptr));
    EXPECT_EQ(12, status.token);
    zel::vidplay_unref(vp);
  }
  VpCaps caps{};
  EXPECT_EQ(27648000, vp_mpeg2_get_capabilities(nullptr, &caps, 1920, 1080));
  EXPECT_EQ(1u, caps.caps_kind);
}

// The release callbacks give a shown frame back to its pool (the frame
// pool for a direct picture, the display-copy pool for a copy) while the
// run is live, and touch nothing after its teardown; the open hook marks
// the back end closed.
TEST(Mpeg2Adapter, ReleaseCallbacksAndOpenHook) {
  intr_init();
  kivThreadInit();
  VidPlay* vp = zel::vidplay_alloc(3, &vp_mpeg2_funcs);
  ASSERT_NE(nullptr, vp);
  ASSERT_EQ(0, vp_mpeg2_funcs.init(vp));
  auto* st = static_cast<VpMpeg2State*>(vp->decoder);
  EXPECT_EQ(vp, st->decoder.vp);
  st->backend_open = 1;
  mpvd_decoder_open(&st->decoder);
  EXPECT_EQ(0, st->backend_open);

  struct Case {
    bool direct;
    vp_release_fn fn;
  };
  for (const Case& c : {Case{true, mpvd_write_frame_release_direct}, Case{false, mpvd_write_frame_release}}) {
    mpvd_buffer_pool* pool = mpvd_pool_create();
    ASSERT_NE(nullptr, pool);
    (c.direct ? st->decoder.frame_pool : st->decoder.copy_pool) = pool;
    mpvd_pool_node* n = mpvd_pool_getbuffer(pool, 256, 64);
    ASSERT_NE(nullptr, n);
    const mpvd_frame f = {n->y, n->u, n->v};
    mpvd_pool_display_lock(pool, &f);
    VpPicture pic{};
    pic.vp = vp;
    pic.y = n->y;
    pic.u = n->u;
    pic.v = n->v;
    // After a teardown (no live run) the release does nothing.
    st->active = nullptr;
    c.fn(nullptr, &pic);
    EXPECT_EQ(1, n->display_held) << c.direct;
    EXPECT_EQ(nullptr, pool->free_head);
    // While the run is live the frame goes back to the pool.
    st->active = &st->decoder;
    c.fn(nullptr, &pic);
    EXPECT_EQ(0, n->display_held) << c.direct;
    EXPECT_EQ(n, pool->free_head) << c.direct;
    st->active = nullptr;
    mpvd_pool_destroy(pool);
    (c.direct ? st->decoder.frame_pool : st->decoder.copy_pool) = nullptr;
  }
  zel::vidplay_unref(vp);
}

// The release of an instance whose last reference went, through its C
// name, after a real decoding run: the decoder's destroy frees the MPEG-2
// state, and the frames that came after the stop and still wait on the ring
// are freed and leave the queued-bytes count. The sanitizer tree's leak
// check sees everything else the instance held freed.
struct DestroySeen {
  int calls = 0;
  void* state = nullptr;
  void* after = nullptr;
} destroy_seen;

void counting_destroy(VidPlay* vp) {
  ++destroy_seen.calls;
  destroy_seen.state = vp->decoder;
  vp_mpeg2_funcs.destroy(vp);
  destroy_seen.after = vp->decoder;
}

TEST(Mpeg2Adapter, ReleaseFreesTheDecoderAndTheQueuedFrames) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  intr_init();
  kivThreadInit();
  const auto blocks = stream("64x48", "-g 6 -bf 1 -q:v 5");
  ASSERT_EQ(6u, blocks.size());
  vp_funcs funcs = vp_mpeg2_funcs;
  funcs.destroy = counting_destroy;
  destroy_seen = {};
  const uint64_t queued_before = zel::vidplay_queued_total();
  VidPlay* vp = zel::vidplay_alloc(3, &funcs);
  ASSERT_NE(nullptr, vp);
  ASSERT_EQ(0, funcs.init(vp));
  auto* st = static_cast<VpMpeg2State*>(vp->decoder);
  uint32_t token = 1;
  for (const auto& b : blocks) ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(b, token++)));
  std::thread run([&] { EXPECT_EQ(1, funcs.run(vp)); });
  for (int i = 0; i < 2000 && st->pictures_out.load() < 5; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(5u, st->pictures_out.load());
  zel::vidplay_msg_put_stop(vp);
  run.join();
  uint64_t late = 0;
  for (size_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(zel::vidplay_msg_put_data(vp, frame(blocks[k], token++)));
    late += blocks[k].size();
  }
  EXPECT_EQ(queued_before + late, zel::vidplay_queued_total());
  ASSERT_EQ(1, vp->refcnt);  // the pictures shown were all released

  vidplay_release(vp);
  EXPECT_EQ(1, destroy_seen.calls);
  EXPECT_EQ(static_cast<void*>(st), destroy_seen.state);
  EXPECT_EQ(nullptr, destroy_seen.after);
  EXPECT_EQ(queued_before, zel::vidplay_queued_total());
}

}  // namespace
