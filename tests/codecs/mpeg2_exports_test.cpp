// The MPEG-2 decoder's hooks, quality setters and release callbacks are
// found in libzel.so by their plain (C) names; called through those names
// with the live decoder, a real player instance and the pictures being
// output, in the middle of a real decode, they leave its pictures as they
// are.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "codecs/media_gen.h"
#include "codecs/mpeg2/vp_mpeg2.h"
#include "codecs/mpeg2_ref.h"
#include "media/vidmgr.h"

namespace {

class Mpeg2Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (lib_) dlclose(lib_);
  }
  template <typename F>
  F fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  void* lib_ = nullptr;
};

// A decode through the library's mpvd_decode_bitstream, one picture to a
// block; `hook` runs before every block is handed over and after every
// picture is taken, with the live decoder and, after a picture, the frame.
struct Decode {
  std::vector<std::vector<uint8_t>> blocks;
  size_t next = 0;
  std::vector<uint8_t> buf;
  std::vector<std::vector<uint8_t>> pictures;  // type, then Y, U and V rows
  Mpeg2Decoder* dec = nullptr;
  std::function<void(Mpeg2Decoder*, const mpvd_frame*)> hook;

  static const uint8_t* input(void* o, int* len) {
    auto* d = static_cast<Decode*>(o);
    if (d->hook) d->hook(d->dec, nullptr);
    if (d->next >= d->blocks.size()) {
      *len = 0;
      return nullptr;
    }
    const auto& b = d->blocks[d->next++];
    d->buf.assign(b.size() + 16, 0);
    std::memcpy(d->buf.data(), b.data(), b.size());
    *len = int(b.size());
    return d->buf.data();
  }
  static void output(void* o, Mpeg2Decoder* dec, const mpvd_frame* fr, int type) {
    auto* d = static_cast<Decode*>(o);
    std::vector<uint8_t> p{uint8_t(type)};
    const int w = dec->horizontal_size, h = dec->vertical_size;
    const int cw = dec->chroma_format == 3 ? w : (w + 1) / 2, ch = dec->chroma_format == 1 ? (h + 1) / 2 : h;
    auto rows = [&](const uint8_t* src, int stride, int rw, int rh) {
      for (int y = 0; y < rh; ++y) p.insert(p.end(), src + size_t(y) * stride, src + size_t(y) * stride + rw);
    };
    rows(fr->y, dec->coded_width, w, h);
    rows(fr->u, dec->chroma_width, cw, ch);
    rows(fr->v, dec->chroma_width, cw, ch);
    d->pictures.push_back(std::move(p));
    if (d->hook) d->hook(dec, fr);
  }
};

TEST_F(Mpeg2Exports, HooksCalledDuringADecodeLeaveItUnchanged) {
  ZEL_REQUIRE_TOOL("ffmpeg", "ffmpeg");
  auto decode_bitstream = fn<int (*)(Mpeg2Decoder*, int*)>("mpvd_decode_bitstream");
  auto pool_destroy = fn<void (*)(mpvd_buffer_pool*)>("mpvd_pool_destroy");
  auto intr = fn<void (*)()>("intr_init");
  auto threads = fn<void (*)()>("kivThreadInit");
  auto mgr_new = fn<VidMgr* (*)()>("vidmgr_new");
  auto mgr_setup = fn<VidPlay* (*)(VidMgr*, int, uint32_t)>("vidmgr_setup");
  auto mgr_destroy = fn<void (*)(VidMgr*)>("vidmgr_destroy");
  using Dec = void (*)(Mpeg2Decoder*);
  using Vp = void (*)(VidPlay*);
  using Release = void (*)(void*, VpPicture*);
  auto bookkeep = fn<Dec>("vp_mpvd_decoder_bookkeep_slice");
  auto handle_flush = fn<Dec>("mpvd_decoder_handle_flush");
  auto set_context = fn<Dec>("mpvd_decoder_set_context");
  auto gop_start = fn<void (*)(Mpeg2Decoder*, int)>("mpvd_decoder_set_gop_start_flag");
  auto quant = fn<void (*)(Mpeg2Decoder*, int, int, int)>("mpvd_decoder_set_quant_element");
  auto open = fn<Dec>("mpvd_decoder_open");
  auto reset = fn<Dec>("mpvd_decoder_reset");
  auto flush = fn<Dec>("mpvd_decoder_flush");
  const Dec quality[] = {fn<Dec>("mpvd_set_skip_deblock"), fn<Dec>("mpvd_clear_skip_deblock"),
                         fn<Dec>("mpvd_set_skip_chroma"), fn<Dec>("mpvd_clear_skip_chroma")};
  auto dec_init = fn<Vp>("vp_mpeg2_decoder_init");
  auto dec_free = fn<Vp>("vp_mpeg2_decoder_free");
  auto cleanup = fn<Vp>("vp_mpvd_decoder_cleanup");
  auto get_status = fn<void (*)(VidPlay*, VpStatus*)>("vp_mpeg2_decoder_get_status");
  auto release = fn<Release>("mpvd_write_frame_release");
  auto release_direct = fn<Release>("mpvd_write_frame_release_direct");
  ASSERT_TRUE(decode_bitstream && pool_destroy && intr && threads && mgr_new && mgr_setup && mgr_destroy && bookkeep &&
              handle_flush && set_context && gop_start && quant && open && reset && flush && quality[0] &&
              quality[1] && quality[2] && quality[3] && dec_init && dec_free && cleanup && get_status && release &&
              release_direct);
  intr();
  threads();

  // I, P and B pictures; 200 is narrower than the coded width (208).
  const std::string es = zel::test::media_dir() + "/hooks.m2v";
  ASSERT_TRUE(zel::test::run_cmd("ffmpeg -v error -y -f lavfi -i testsrc2=s=200x48:r=25 -frames:v 8 -c:v mpeg2video "
                                 "-g 4 -bf 1 -q:v 5 -f mpeg2video '" + es + "'"));
  const auto blocks = zel::test::split_pictures(zel::test::read_file(es));
  ASSERT_EQ(blocks.size(), 8u);

  // A real MPEG-2 player instance of the library, for the adapter's hooks.
  VidMgr* mgr = mgr_new();
  ASSERT_NE(mgr, nullptr);
  VidPlay* vp = mgr_setup(mgr, 0, 3);
  ASSERT_NE(vp, nullptr);
  auto* st = static_cast<VpMpeg2State*>(vp->decoder);
  ASSERT_NE(st, nullptr);

  auto run = [&](bool hooks) {
    Decode d;
    d.blocks = blocks;
    d.dec = new Mpeg2Decoder{};
    d.dec->opaque = &d;
    d.dec->input = Decode::input;
    d.dec->output = Decode::output;
    int calls = 0;
    if (hooks)
      d.hook = [&](Mpeg2Decoder* dec, const mpvd_frame* fr) {
        ++calls;
        // Neither the decoder nor the instance's state changes.
        auto bytes = [](const void* p, size_t n) {
          const auto* b = static_cast<const uint8_t*>(p);
          return std::vector<uint8_t>(b, b + n);
        };
        const auto dec_before = bytes(dec, sizeof *dec), st_before = bytes(st, sizeof *st);
        bookkeep(dec);
        handle_flush(dec);
        set_context(dec);
        gop_start(dec, 1);
        // The two matrices' values swapped: a hook that stored them would
        // change the pictures.
        for (int k = 0; k < 64; ++k) {
          quant(dec, 0, k, dec->non_intra_quantiser_matrix[k]);
          quant(dec, 1, k, dec->intra_quantiser_matrix[k]);
        }
        open(dec);  // a decoder of no instance: nothing to mark
        reset(dec);
        flush(dec);
        for (Dec q : quality) q(dec);
        dec_init(vp);
        VpStatus s, before;
        std::memset(&s, 0x5A, sizeof s);
        before = s;
        get_status(vp, &s);
        EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
        cleanup(vp);
        dec_free(vp);
        if (fr) {
          // The instance has no live run: the release callbacks of a
          // picture showing this frame leave the frame to the decoder.
          VpPicture pic{};
          pic.vp = vp;
          pic.y = fr->y;
          pic.u = fr->u;
          pic.v = fr->v;
          release(nullptr, &pic);
          release_direct(nullptr, &pic);
        }
        EXPECT_TRUE(bytes(dec, sizeof *dec) == dec_before);
        EXPECT_TRUE(bytes(st, sizeof *st) == st_before);
      };
    int frames = 0;
    while (d.next < d.blocks.size()) decode_bitstream(d.dec, &frames);
    pool_destroy(d.dec->frame_pool);
    pool_destroy(d.dec->copy_pool);
    delete d.dec;
    if (hooks) {
      EXPECT_GT(calls, 8);
    }
    return d.pictures;
  };
  const auto plain = run(false);
  const auto hooked = run(true);
  EXPECT_EQ(plain.size(), 8u);
  ASSERT_EQ(hooked.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_TRUE(hooked[i] == plain[i]) << "picture " << i;

  // The instance's state went through it all; the open hook of its own
  // decoder marks the back end closed.
  EXPECT_EQ(vp->decoder, st);
  EXPECT_EQ(st->decoder.vp, vp);
  st->backend_open = 1;
  open(&st->decoder);
  EXPECT_EQ(st->backend_open, 0);
  mgr_destroy(mgr);
}

TEST_F(Mpeg2Exports, HooksHaveCLinkage) {
  void* lib = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"vp_mpeg2_decoder_init", "vp_mpeg2_decoder_free", "vp_mpeg2_decoder_get_status", "vp_mpvd_decoder_cleanup",
        "vp_mpvd_decoder_bookkeep_slice", "mpvd_decoder_open", "mpvd_decoder_reset", "mpvd_decoder_flush",
        "mpvd_decoder_handle_flush", "mpvd_decoder_set_context", "mpvd_decoder_set_gop_start_flag",
        "mpvd_decoder_set_quant_element", "mpvd_set_skip_deblock", "mpvd_clear_skip_deblock",
        "mpvd_set_skip_chroma", "mpvd_clear_skip_chroma", "mpvd_write_frame_release",
        "mpvd_write_frame_release_direct", "mpv_VideoIDCT", "mpv_VideoAddBlockS32"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;

  // The empty hooks: called with null records they return at once.
  using OnePtr = void (*)(void*);
  for (const char* name : {"vp_mpeg2_decoder_init", "vp_mpeg2_decoder_free", "vp_mpvd_decoder_cleanup",
                           "vp_mpvd_decoder_bookkeep_slice", "mpvd_decoder_open", "mpvd_decoder_reset",
                           "mpvd_decoder_flush", "mpvd_decoder_handle_flush", "mpvd_decoder_set_context",
                           "mpvd_set_skip_deblock", "mpvd_clear_skip_deblock", "mpvd_set_skip_chroma",
                           "mpvd_clear_skip_chroma"}) {
    auto fn = reinterpret_cast<OnePtr>(dlsym(lib, name));
    ASSERT_NE(fn, nullptr) << name;
    fn(nullptr);
  }
  reinterpret_cast<void (*)(void*, void*)>(dlsym(lib, "vp_mpeg2_decoder_get_status"))(nullptr, nullptr);
  reinterpret_cast<void (*)(void*, int)>(dlsym(lib, "mpvd_decoder_set_gop_start_flag"))(nullptr, 1);
  reinterpret_cast<void (*)(void*, int, int, int)>(dlsym(lib, "mpvd_decoder_set_quant_element"))(nullptr, 0, 0, 8);
  reinterpret_cast<void (*)(void*, void*)>(dlsym(lib, "mpvd_write_frame_release"))(nullptr, nullptr);
  reinterpret_cast<void (*)(void*, void*)>(dlsym(lib, "mpvd_write_frame_release_direct"))(nullptr, nullptr);

  // The transform's in-place form and the add through the library's entries:
  // a DC of 1,024 alone stores 128.
  int32_t blk[64] = {1024};
  reinterpret_cast<void (*)(int32_t*)>(dlsym(lib, "mpv_VideoIDCT"))(blk);
  uint8_t area[64] = {0};
  reinterpret_cast<void (*)(uint8_t*, const int32_t*, int)>(dlsym(lib, "mpv_VideoAddBlockS32"))(area, blk, 8);
  for (uint8_t v : area) EXPECT_EQ(128, v);
  dlclose(lib);
}

}  // namespace
