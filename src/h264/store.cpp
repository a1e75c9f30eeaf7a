// The decoded picture store: picture records with their planes and motion
// data, the registry of every picture a context owns, store sizing from the
// level limits, and the per-picture work buffers of the macroblock stages.
//
// A picture is reused for decoding only when nothing needs it any more: it is
// neither open, nor a reference, nor waiting for output, and the display
// thread holds none of it (its `holds` count is back to the context's one).
// Pictures still shown when the context goes are freed by the display
// thread's last release instead.
#include <cstdlib>
#include <cstring>
#include <new>

#include "h264/mem.h"
#include "h264/stages.h"

using namespace zel::h264;

namespace {

int max_dpb_bytes(int level, int profile) {
  switch (level) {
    case 9: case 10: return 152064;
    case 11: return 345600;
    case 12: case 13: case 20: return 912384;
    case 21: return 1824768;
    case 22: case 30: return 3110400;
    case 31: return 6912000;
    case 32: return 7864320;
    case 40: case 41: return 12582912;
    case 42: return (profile == 100 || profile == 110 || profile == 122 || profile == 144) ? 13369344 : 12582912;
    case 50: return 42393600;
    case 51: return 70778880;
    default: return 0;
  }
}

// Frees the planes and the record; touches no context.
void destroy_picture(H264dPicture* pic) {
  if (pic->ref_idx) free_mem3<int8_t>(pic->ref_idx, 2);
  if (pic->mv) free_mem4<int16_t>(pic->mv, 2, pic->size_y / 4);
  if (pic->img_y_base) free_mem2<uint8_t>(pic->img_y_base);
  if (pic->img_uv_planes) free_mem3<uint8_t>(pic->img_uv_planes, 2);
  delete[] pic->img_uv;
  std::free(pic->mb_type_flags);
  std::free(pic->ref_pic_id[0]);
  std::free(pic->ref_pic_id[1]);
  delete pic;
}

}  // namespace

extern "C" {

void h264d_picture_hold(H264dPicture* pic) { pic->holds.fetch_add(1, std::memory_order_relaxed); }

void h264d_picture_release(H264dPicture* pic) {
  if (pic && pic->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_picture(pic);
}

int init_dpb(H264dContext* ctx) {
  const H264dSPS* sps = ctx->active_sps;
  const int mbs = (sps->pic_width_in_mbs_minus1 + 1) * (sps->pic_height_in_map_units_minus1 + 1);
  int size;
  if (sps->vui_parameters_present_flag && sps->vui && sps->vui->bitstream_restriction_flag) {
    size = int(sps->vui->max_dec_frame_buffering);
    if (size < 1) size = 1;
    if (size > 16) size = 16;
  } else {
    size = max_dpb_bytes(sps->level_idc, sps->profile_idc) / (mbs * 384);
    if (size > 16) size = 16;
  }
  ctx->dpb_size = size;
  if (size < int(sps->num_ref_frames)) return H264D_ERR_DPB_SIZE;
  // Pictures held back for output order: what the stream promises when it
  // says, none when the order cannot differ (order counts from frame
  // numbers), else as many as the store holds.
  if (sps->vui_parameters_present_flag && sps->vui && sps->vui->bitstream_restriction_flag)
    ctx->reorder_depth = int(sps->vui->num_reorder_frames);
  else if (sps->pic_order_cnt_type == 2)
    ctx->reorder_depth = 0;
  else
    ctx->reorder_depth = size;
  if (!ctx->list0) ctx->list0 = static_cast<H264dPicture**>(std::calloc(H264D_LIST_SIZE, sizeof(H264dPicture*)));
  if (!ctx->list1) ctx->list1 = static_cast<H264dPicture**>(std::calloc(H264D_LIST_SIZE, sizeof(H264dPicture*)));
  if (!ctx->list0 || !ctx->list1) return H264D_ERR_ALLOC;
  ctx->short_ref_count = ctx->long_ref_count = 0;
  ctx->pic->last_has_mmco_5 = 0;
  return 0;
}

int init_global_buffers(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  const int mbs = p->frame_size_in_mbs;
  p->mb_data = static_cast<H264dMacroblock*>(std::calloc(size_t(mbs), sizeof(H264dMacroblock)));
  p->ipred4_saved = static_cast<uint8_t*>(std::calloc(size_t(mbs), 8));
  p->nz_saved = static_cast<uint8_t*>(std::calloc(size_t(mbs), 16));
  p->width_in_mbs = p->width / 16;
  p->height_in_mbs_buf = p->height / 16;
  ctx->edge_buf_stride = p->width < 21 ? 21 : p->width;
  ctx->edge_buf = static_cast<uint8_t*>(std::calloc(size_t(ctx->edge_buf_stride), 21));
  if (!p->mb_data || !p->ipred4_saved || !p->nz_saved || !ctx->edge_buf) {
    free_global_buffers(ctx);
    return H264D_ERR_ALLOC;
  }
  for (int i = 0; i < mbs; ++i) {
    p->mb_data[i].slice_num = -1;
    p->mb_data[i].error_concealed = 1;
  }
  return 0;
}

void free_global_buffers(H264dContext* ctx) {
  H264dPicState* p = ctx->pic;
  if (p) {
    std::free(p->mb_data);
    std::free(p->ipred4_saved);
    std::free(p->nz_saved);
    p->mb_data = nullptr;
    p->ipred4_saved = p->nz_saved = nullptr;
  }
  std::free(ctx->edge_buf);
  ctx->edge_buf = nullptr;
  ctx->buffers_ready = 0;
}

int h264d_decoder_init_data_buffer(H264dContext* ctx) {
  if (ctx->buffers_ready) return 0;
  if (int st = init_global_buffers(ctx)) return st;
  if (int st = init_dpb(ctx)) {
    free_global_buffers(ctx);
    return st;
  }
  ctx->buffers_ready = 1;
  return 0;
}

int alloc_storable_picture(int structure, H264dContext* ctx, H264dPicture** out, int w, int h, int wc, int hc) {
  *out = nullptr;
  int slot = -1;
  for (int i = 0; i < H264D_REGISTRY; ++i) {
    if (!ctx->pic_registry[i]) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return H264D_ERR_ALLOC;  // every picture must stay reachable for freeing
  auto* pic = new (std::nothrow) H264dPicture();
  if (!pic) return H264D_ERR_ALLOC;
  pic->holds.store(1, std::memory_order_relaxed);
  if (structure) {
    h /= 2;
    hc /= 2;
  }
  pic->pic_size_in_mbs = int16_t(w * h / 256);
  pic->size_x = int16_t(w);
  pic->size_y = int16_t(h);
  pic->size_x_cr = int16_t(wc);
  pic->size_y_cr = int16_t(hc);
  bool ok = get_mem2<uint8_t>(&pic->img_y_base, h + 3, w) == 0;
  if (ok) pic->img_y = pic->img_y_base + 3;
  ok = ok && get_mem3<uint8_t>(&pic->img_uv_planes, 2, hc + 3, wc) == 0;
  if (ok) {
    pic->img_uv = new (std::nothrow) uint8_t**[2];
    ok = pic->img_uv != nullptr;
    if (ok) {
      for (int i = 0; i < 2; ++i) {
        pic->img_uv_base[i] = pic->img_uv_planes[i];
        pic->img_uv[i] = pic->img_uv_planes[i] + 1;
      }
    }
  }
  ok = ok && get_mem3<int8_t>(&pic->ref_idx, 2, h / 8, w / 8) == 0;
  // One cell per row: the row's vectors are contiguous (block x at
  // mv[l][y][0] + 2 * x), which spares a pointer per 4x4 block.
  ok = ok && get_mem4<int16_t>(&pic->mv, 2, h / 4, 1, 2 * (w / 4)) == 0;
  if (ok) {
    const size_t blocks = size_t(h / 8) * size_t(w / 8) + 1;
    pic->mb_type_flags = static_cast<uint16_t*>(std::calloc(size_t(pic->pic_size_in_mbs) + 1, 2));
    pic->ref_pic_id[0] = static_cast<uint32_t*>(std::calloc(blocks, 4));
    pic->ref_pic_id[1] = static_cast<uint32_t*>(std::calloc(blocks, 4));
    ok = pic->mb_type_flags && pic->ref_pic_id[0] && pic->ref_pic_id[1];
  }
  if (!ok) {
    destroy_picture(pic);
    return H264D_ERR_ALLOC;
  }
  pic->structure = structure;
  pic->long_term_frame_idx = -1;
  ctx->pic_registry[slot] = pic;
  ++ctx->allocated_pictures;
  *out = pic;
  return 0;
}

void free_storable_picture(H264dPicture* pic, H264dContext* ctx) {
  if (!pic) return;
  for (int i = 0; i < H264D_REGISTRY; ++i) {
    if (ctx->pic_registry[i] == pic) {
      ctx->pic_registry[i] = nullptr;
      --ctx->allocated_pictures;
      break;
    }
  }
  h264d_picture_release(pic);
}

int restore_picture(H264dContext*, H264dPicture* pic) {
  if (!pic) return 0;
  pic->used_for_reference = 0;
  pic->is_long_term = 0;
  pic->long_term_frame_idx = -1;
  return 0;
}

void h264d_decoder_store_pic_free(H264dContext* ctx) {
  free_global_buffers(ctx);
  for (int i = 0; i < H264D_REGISTRY; ++i) {
    if (ctx->pic_registry[i]) free_storable_picture(ctx->pic_registry[i], ctx);
  }
  std::free(ctx->list0);
  std::free(ctx->list1);
  ctx->list0 = ctx->list1 = nullptr;
  ctx->short_ref_count = ctx->long_ref_count = 0;
  ctx->reorder_count = 0;
  ctx->dec_picture = nullptr;
  ctx->last_decoded = nullptr;
}

}  // extern "C"

namespace zel::h264 {

// A picture record free for decoding into, or null.
H264dPicture* find_reusable_picture(H264dContext* ctx) {
  for (int i = 0; i < H264D_REGISTRY; ++i) {
    H264dPicture* p = ctx->pic_registry[i];
    if (!p || p == ctx->dec_picture || p->used_for_reference || p->in_reorder) continue;
    if (p->holds.load(std::memory_order_acquire) != 1) continue;
    return p;
  }
  return nullptr;
}

}  // namespace zel::h264
