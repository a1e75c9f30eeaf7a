// Zero-filled multi-dimensional arrays of the H.264 decoder: each get_mem*
// stores a row-pointer structure over one block of elements in its first
// argument (0, or 100 when an allocation fails); each free_mem* frees one
// (0, or 102 for a null pointer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "h264/h264d.h"

extern "C" {

int get_mem2D(uint8_t*** out, int rows, int cols);
int get_mem2Dpel(uint8_t*** out, int rows, int cols);
int get_mem2Dshort(int16_t*** out, int rows, int cols);
int get_mem2Dint(int32_t*** out, int rows, int cols);
int get_mem2Dint64(int64_t*** out, int rows, int cols);
int get_mem3D(uint8_t**** out, int planes, int rows, int cols);
int get_mem3Dpel(uint8_t**** out, int planes, int rows, int cols);
int get_mem3Dshort(int16_t**** out, int planes, int rows, int cols);
int get_mem3Dint(int32_t**** out, int planes, int rows, int cols);
int get_mem3Dint64(int64_t**** out, int planes, int rows, int cols);
int get_mem4Dint(int32_t***** out, int planes, int rows, int cols, int depth);
int get_mem4Dshort(int16_t***** out, int planes, int rows, int cols, int depth);

int free_mem2D(uint8_t** p);
int free_mem2Dpel(uint8_t** p);
int free_mem2Dshort(int16_t** p);
int free_mem2Dint(int32_t** p);
int free_mem2Dint64(int64_t** p);
int free_mem3D(uint8_t*** p, int planes);
int free_mem3Dpel(uint8_t*** p, int planes);
int free_mem3Dshort(int16_t*** p, int planes);
int free_mem3Dint(int32_t*** p, int planes);
int free_mem3Dint64(int64_t*** p, int planes);
int free_mem4Dint(int32_t**** p, int planes, int rows);
int free_mem4Dshort(int16_t**** p, int planes, int rows);

// An array of partitions, each with a bitstream and an 8,000-byte buffer
// (plus zero padding); a partition whose buffer failed has buffer_size 0.
H264dPartition* AllocPartition(int n);
void FreePartition(H264dPartition* parts, int n);

}  // extern "C"

namespace zel::h264 {

// Typed forms used inside the decoder.
template <class T> int get_mem2(T*** out, int rows, int cols);
template <class T> int free_mem2(T** p);
template <class T> int get_mem3(T**** out, int planes, int rows, int cols);
template <class T> int free_mem3(T*** p, int planes);
template <class T> int get_mem4(T***** out, int planes, int rows, int cols, int depth);
template <class T> int free_mem4(T**** p, int planes, int rows);

// Grows a bitstream's buffer to at least `size` bytes (never shrinks); the
// padding after it is zeroed. false when the allocation failed (buffer_size
// is then 0 and the old buffer is gone).
bool bitstream_reserve(H264dBitstream* bs, int size);

}  // namespace zel::h264
