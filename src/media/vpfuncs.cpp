/*
 * Finds the decoder operation table for an instance type by reading that type's override slot
 * first and falling back to the fixed switch when the slot is null, so replacing a table takes one
 * atomic exchange and no lock.
 */
#include "media/vpfuncs.h"

#include <atomic>

#include "codecs/jpeg/vp_jpeg.h"
#include "codecs/mpeg2/vp_mpeg2.h"
#include "h264/adapter.h"
#include "media/vp_aac.h"
#include "media/vp_au.h"
#include "media/vp_mpa.h"
#include "media/vp_vc1.h"
#include "media/vp_wma.h"

namespace {

// Tables put in place by vidplay_set_type_funcs, by type.
std::atomic<const vp_funcs*> overrides[VP_TYPE_AAC + 1];

const vp_funcs* own_table(uint32_t type) {
  switch (type) {
    case VP_TYPE_H264: return &vp_h264_funcs;
    case VP_TYPE_MPEG2: return &vp_mpeg2_funcs;
    case VP_TYPE_VC1: return &vp_vc1_funcs;
    case VP_TYPE_JPEG: return &vp_jpeg_funcs;
    case VP_TYPE_JPEGDELTA: return &vp_jpegdelta_funcs;
    case VP_TYPE_AU: return &vp_au_funcs;
    case VP_TYPE_MPA: return &vp_mpa_funcs;
    case VP_TYPE_WMA: return &vp_wma_funcs;
    case VP_TYPE_AAC: return &vp_aac_funcs;
    default: return nullptr;
  }
}

}  // namespace

extern "C" const vp_funcs* vidplay_funcs_for_type(uint32_t type) {
  if (type < 1 || type > VP_TYPE_AAC) return nullptr;
  // Acquire pairs with the exchange in vidplay_set_type_funcs: a reader that sees a new pointer
  // also sees the contents written to that table beforehand.
  if (const vp_funcs* f = overrides[type].load(std::memory_order_acquire)) return f;
  return own_table(type);
}

namespace zel {

const vp_funcs* vidplay_set_type_funcs(uint32_t type, const vp_funcs* funcs) {
  if (type < 1 || type > VP_TYPE_AAC) return nullptr;
  // Only the pointer is stored, so the table must outlive its use.
  const vp_funcs* old = overrides[type].exchange(funcs, std::memory_order_acq_rel);
  return old ? old : own_table(type);
}

}  // namespace zel
