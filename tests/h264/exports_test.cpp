// The H.264 decoder's names as outside callers find them in libzel.so: every
// operation and hook by its C name, the hooks without work giving nothing
// (or 0), and the entries with work doing it when reached through the
// library's dynamic table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "h264/adapter.h"
#include "h264/h264d.h"
#include "h264/transform.h"

namespace {

// Each test loads the library itself and finds functions by name, so a call goes through the
// dynamic table even though the test program can also call decoder code directly, as the DC
// transform test does.
class H264Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's undefined functions at load, so an unresolved one fails here
    // with the dlerror text and not at some later call. RTLD_LOCAL keeps its symbols out of the
    // lookup for libraries loaded afterwards.
    lib_ = dlopen(ZEL_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the handle may still be
    // null here.
    if (lib_) dlclose(lib_);
  }
  // F has to match the real declaration by hand, since a C symbol carries no signature to check
  // the cast against. A missing name is reported with EXPECT, because ASSERT cannot be used in a
  // function that returns a value, so callers must test the pointer before calling it.
  template <typename F>
  F fn(const char* name) {
    void* p = dlsym(lib_, name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<F>(p);
  }
  void* lib_ = nullptr;
};

// Hooks that do nothing; those marked give 0.
struct NoOp {
  const char* name;
  // Chooses the function type the hook is cast to. A void hook marked true would be compared on a
  // result it does not produce.
  bool has_result;
};
// Two tests walk this table, one for the names and one to call each entry with the context as the
// sole argument, so a hook that needs more arguments does not belong here.
const NoOp kNoOps[] = {
    {"h264d_decoder_init_picture", false},       {"h264d_decoder_init_slice", false},
    {"h264d_decoder_test_new_picture", true},    {"h264d_decoder_decode_slice", true},
    {"h264d_decoder_decode_picture", true},      {"h264d_decoder_init_new_slice", false},
    {"h264d_decoder_set_pre_nal", false},        {"h264d_decoder_is_first_slice", true},
    {"h264d_decoder_in_picture", true},          {"h264d_decoder_set_new_frame", false},
    {"h264d_decoder_reset_nextframe", false},    {"h264d_decoder_set_new_picture", false},
    {"h264d_decoder_set_recv_IDR", false},       {"h264d_decoder_exit_picture", false},
    {"h264d_decoder_slice_header_start", false}, {"h264d_decoder_slice_header_new_picture", false},
    {"h264d_decoder_slice_header_end", false},   {"h264d_decoder_pred_weight_table", false},
    {"h264d_decoder_set_qp_delta", false},       {"h264d_decoder_set_qs_delta", false},
    {"h264d_decoder_set_max_pic_num", false},    {"h264d_decoder_set_reorder_pic_num_idc", false},
    {"h264d_decoder_set_abs_diff_pic_num", false}, {"h264d_decoder_set_long_term_pic_num", false},
    {"h264d_decoder_picture_rplr", false},       {"h264d_decoder_set_max_long_frame_idx", false},
    {"h264d_decoder_set_max_pic_order_cnt_lsb", false}, {"h264d_decoder_set_pic_size_in_map_units", false},
    {"h264d_decoder_update_crop_unit", false},   {"h264d_decoder_init_hw_decoder", false},
    {"h264d_decoder_flush", false},              {"h264d_decoder_free", false},
    {"h264d_decoder_before_exit_picture", false}, {"h264d_decoder_after_exit_picture", false},
    {"h264d_decoder_handle_flush", false},       {"h264d_decoder_set_mmco_5", false},
    {"h264d_decoder_check_idr", true},           {"vp_h264_decoder_free", false},
    {"vp_h264_decoder_clean_picture", false},    {"vp_h264_decoder_uninit", false},
    {"vp_h264_decoder_get_status", true},
};

// A symbol exported with C++ mangling would not be found under these names. EXPECT lets one run
// list all the missing names.
TEST_F(H264Exports, EveryOperationAndHookHasItsCName) {
  for (const char* name : {
           "h264d_init_decoder", "h264d_free_decoder", "h264d_decode_picture", "h264d_set_next_ts",
           "h264d_decode_seq_info", "h264d_set_wait_for_i_frame", "h264d_set_skip_b_frame",
           "h264d_clear_skip_b_frame", "h264d_set_skip_deblock", "h264d_clear_skip_deblock",
           "h264d_set_skip_chroma", "h264d_clear_skip_chroma", "h264d_get_Icount", "h264d_get_Bcount",
           "h264d_get_Pcount", "h264d_get_nalucount", "h264d_status_msg", "h264d_trans4x4_add_c",
           "h264d_inv_trans_2", "h264d_chroma_inv2x2_tran", "h264d_decoder_init_decoder", "h264d_decoder_init",
           "h264d_decoder_nalu_data_init", "h264d_get_slice_bufsize", "h264d_get_short_ref_num",
           "h264d_decoder_set_long_term_ref", "h264d_decoder_init_data_buffer",
           "h264d_decoder_exit_picture_for_loss", "h264d_decoder_more_rbsp_data", "h264d_decoder_init_listX",
           "h264d_decoder_init_list0", "h264d_decoder_set_new_pic_struct", "h264d_decoder_update_outpic",
           "h264d_decoder_decode_picture_in_display_order", "h264d_decoder_store_pic_free",
           "h264d_decoder_get_decoder_priv", "h264d_decoder_open", "h264d_decoder_reset",
           "vp_h264_decoder_init", "vp_h264d_decoder_store_data", "vp_h264d_decoder_display_one_picture",
           "vp_h264_get_capabilities", "vp_h264_create", "vp_h264_destroy", "vp_h264_run", "vp_h264_resume",
           "vp_h264_check", "vp_h264_status", "vp_h264_funcs"})
    EXPECT_NE(dlsym(lib_, name), nullptr) << name;
  for (const NoOp& h : kNoOps) EXPECT_NE(dlsym(lib_, h.name), nullptr) << h.name;
}

TEST_F(H264Exports, HooksWithoutWorkLeaveTheContextAsItWas) {
  auto init = fn<int (*)(void*, H264dContext**, int, VidPlay*)>("h264d_init_decoder");
  auto free_dec = fn<void (*)(H264dContext*)>("h264d_free_decoder");
  ASSERT_TRUE(init && free_dec);
  H264dContext* ctx = nullptr;
  ASSERT_EQ(init(nullptr, &ctx, 0, nullptr), 0);
  // The copy covers the struct's own bytes: pointer values are included, the memory they point to
  // is not.
  std::vector<unsigned char> before(reinterpret_cast<unsigned char*>(ctx),
                                    reinterpret_cast<unsigned char*>(ctx) + sizeof(H264dContext));
  // The hooks run one after another on the same context and the bytes are compared once at the
  // end, so a mismatch shows that some hook wrote but not which. The table includes flush, free
  // and uninit hooks, and the context must stay usable after them for the later calls and for
  // free_dec.
  for (const NoOp& h : kNoOps) {
    void* p = dlsym(lib_, h.name);
    ASSERT_NE(p, nullptr) << h.name;
    if (h.has_result)
      EXPECT_EQ(reinterpret_cast<int (*)(H264dContext*)>(p)(ctx), 0) << h.name;
    else
      reinterpret_cast<void (*)(H264dContext*)>(p)(ctx);
  }
  EXPECT_EQ(std::memcmp(before.data(), ctx, sizeof(H264dContext)), 0);
  // This flag lies behind the hook pointer, outside the bytes compared above, so it needs its own
  // check.
  EXPECT_EQ(ctx->hook->hw_initialised, 0);

  // The function hands back its first argument unchanged, null included.
  auto priv = fn<void* (*)(void*, H264dContext*, H264dPicture*)>("h264d_decoder_get_decoder_priv");
  ASSERT_NE(priv, nullptr);
  int block = 0;
  EXPECT_EQ(priv(&block, ctx, nullptr), &block);
  EXPECT_EQ(priv(nullptr, ctx, nullptr), nullptr);
  free_dec(ctx);
}

// The luma DC transform through its exported entry against the transform
// the reconstruction uses, and one value worked out by hand.
TEST_F(H264Exports, LumaDcTransformEntryMatchesReconstruction) {
  auto init = fn<int (*)(void*, H264dContext**, int, VidPlay*)>("h264d_init_decoder");
  auto free_dec = fn<void (*)(H264dContext*)>("h264d_free_decoder");
  auto inv2 = fn<H264dPicState* (*)(H264dContext*)>("h264d_inv_trans_2");
  ASSERT_TRUE(init && free_dec && inv2);
  H264dContext* ctx = nullptr;
  ASSERT_EQ(init(nullptr, &ctx, 0, nullptr), 0);
  H264dPicState* p = ctx->pic;

  // Only the first DC: the Hadamard spreads it to all sixteen blocks.
  std::memset(p->cof, 0, sizeof p->cof);
  p->qp = 28;
  // A lone DC enters every Hadamard sum with a plus sign, so all sixteen outputs are equal. Each
  // is 5 * f, with 2 added before the shift by 2 to round: an f of 10 would give (50 + 2) >> 2 =
  // 13.
  p->cof[0][0] = 5;
  EXPECT_EQ(inv2(ctx), p);
  const int f = dequant_coef[28][0];
  for (int b = 0; b < 16; b++) EXPECT_EQ(p->cof[b][0], (5 * f + 2) >> 2) << b;

  std::mt19937 rng(7);
  // QP 0 and 51 are the two ends of the accepted range. The fixed seed repeats the same
  // coefficients, from -200 to 200, on every run. All 24 blocks are compared, not just the sixteen
  // luma DCs, so the two paths must also agree on every other coefficient.
  for (int qp : {0, 17, 36, 51}) {
    int16_t ref[24][16];
    for (int b = 0; b < 24; b++)
      for (int k = 0; k < 16; k++) ref[b][k] = int16_t(int(rng() % 401) - 200);
    std::memcpy(p->cof, ref, sizeof ref);
    p->qp = qp;
    ASSERT_EQ(inv2(ctx), p);
    zel::h264::luma_dc_transform(ref, qp);
    EXPECT_EQ(std::memcmp(p->cof, ref, sizeof ref), 0) << "qp " << qp;
  }

  // A QP outside the table changes nothing.
  int16_t keep[24][16];
  std::memcpy(keep, p->cof, sizeof keep);
  // 52 is the first QP past the end. The null result tells the refusal apart from success, which
  // returns the picture state.
  p->qp = 52;
  EXPECT_EQ(inv2(ctx), nullptr);
  EXPECT_EQ(std::memcmp(keep, p->cof, sizeof keep), 0);
  EXPECT_EQ(inv2(nullptr), nullptr);
  free_dec(ctx);
}

}  // namespace
