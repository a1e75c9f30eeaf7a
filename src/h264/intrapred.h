// H.264 intra prediction routines (luma 4x4, luma 16x16, chroma 8x8) and the
// remapping of transmitted modes to routine slots by neighbour availability.
#pragma once

#include <cstdint>

namespace zel::h264 {

// 16x16 and chroma routines: (source, destination, stride); the neighbours are
// read at source - stride (top), source - 1 (left), source - stride - 1.
using Intra16Fn = void (*)(uint8_t* src, uint8_t* dst, int stride);
// 4x4 routines: (source, top-right source, destination, stride).
using Intra4Fn = void (*)(uint8_t* src, const uint8_t* topright, uint8_t* dst, int stride);

// The routine tables of a decoder, in slot order.
struct IntraPredTables {
  Intra16Fn intra16_pred[7];
  Intra4Fn intra4_pred[12];
  Intra16Fn intra_chroma_pred[7];
};

void fill_intra_pred_tables(IntraPredTables* t);

// Mode to slot with the availability of the top and left sides; -1 when the
// mode needs a missing side.
int intra16_slot(int mode, bool top, bool left);
int intra4_slot(int mode, bool top, bool left);
int chroma_slot(int mode, bool top, bool left);

}  // namespace zel::h264
