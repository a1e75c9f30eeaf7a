// The MPEG-2 decoder's hooks, quality setters and release callbacks are
// found in libzel.so by their plain (C) names, and the ones that do nothing
// can be called with any argument.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Mpeg2Exports, HooksHaveCLinkage) {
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
