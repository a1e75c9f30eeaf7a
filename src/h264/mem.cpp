// Multi-dimensional arrays and partitions of the H.264 decoder.
#include "h264/mem.h"

#include <cstdlib>
#include <cstring>

namespace zel::h264 {

namespace {

// Builds arrays of two to four dimensions as pointer tables over contiguous blocks of zeroed
// elements, so callers can index them with plain brackets. Array sizes pass through one helper
// that turns away negative counts and overflowing products before calloc sees them. The first
// pointer of a table doubles as the handle of the block below it, which is why the free functions
// need no row or column sizes, though they do need the plane count used at allocation. Partitions
// and their bitstream buffers are managed here too; those buffers grow by replacement, not by
// copying.
bool sized(int a, int b, size_t elem, size_t* out) {
  if (a < 0 || b < 0) return false;
  size_t n = 0;
  if (__builtin_mul_overflow(size_t(a), size_t(b), &n)) return false;
  if (__builtin_mul_overflow(n, elem, &n)) return false;
  *out = n + 16;  // room for the first pointer even when a dimension is 0
  return true;
}

}  // namespace

// Makes two allocations, a table of row pointers and one block with the rows end to end, so
// r[i][j] is also r[0][i * cols + j]. With cols = 4, r[2] starts at element 8. *out stays null
// unless both succeed.
template <class T> int get_mem2(T*** out, int rows, int cols) {
  *out = nullptr;
  size_t rows_bytes = 0, block_bytes = 0;
  if (!sized(rows, 1, sizeof(T*), &rows_bytes) || !sized(rows, cols, sizeof(T), &block_bytes)) return H264D_ERR_ALLOC;
  T** r = static_cast<T**>(std::calloc(1, rows_bytes));
  T* block = static_cast<T*>(std::calloc(1, block_bytes));
  // Either one may have succeeded alone; free accepts null, so both are passed without a test.
  if (!r || !block) {
    std::free(r);
    std::free(block);
    return H264D_ERR_ALLOC;
  }
  for (int i = 0; i < rows; ++i) r[i] = block + size_t(i) * size_t(cols);
  r[0] = block;  // keeps the block reachable for free_mem2 even with no rows
  *out = r;
  return 0;
}

// Expects p[0] to be the start of the block, as get_mem2 left it. Swapping or shifting row
// pointers would hand free a wrong address.
template <class T> int free_mem2(T** p) {
  if (!p) return H264D_ERR_FREE_NULL;
  if (!p[0]) {
    std::free(p);
    return H264D_ERR_FREE_NULL;
  }
  std::free(p[0]);
  std::free(p);
  return 0;
}

// Gives each plane its own get_mem2 array, so elements are contiguous within a plane but not from
// one plane to the next.
template <class T> int get_mem3(T**** out, int planes, int rows, int cols) {
  *out = nullptr;
  size_t bytes = 0;
  if (!sized(planes, 1, sizeof(T**), &bytes)) return H264D_ERR_ALLOC;
  T*** p = static_cast<T***>(std::calloc(1, bytes));
  if (!p) return H264D_ERR_ALLOC;
  for (int i = 0; i < planes; ++i) {
    if (get_mem2<T>(&p[i], rows, cols)) {
      // get_mem2 has already released its own part of plane i, so only the planes before it need
      // undoing.
      for (int j = 0; j < i; ++j) free_mem2<T>(p[j]);
      std::free(p);
      return H264D_ERR_ALLOC;
    }
  }
  *out = p;
  return 0;
}

// Carries on after a plane that reports an error, so the later planes are still freed. planes must
// be the count given to get_mem3.
template <class T> int free_mem3(T*** p, int planes) {
  if (!p) return H264D_ERR_FREE_NULL;
  int st = 0;
  for (int i = 0; i < planes; ++i)
    if (free_mem2<T>(p[i])) st = H264D_ERR_FREE_NULL;
  std::free(p);
  return st;
}

// Lays two pointer levels over a get_mem2 array whose rows hold cols * depth elements. With cols =
// 4 and depth = 16 a flat row is 64 long, and r[1][2] points at element 64 + 32 = 96 of the plane.
template <class T> int get_mem4(T***** out, int planes, int rows, int cols, int depth) {
  *out = nullptr;
  size_t bytes = 0;
  int cd = 0;
  if (__builtin_mul_overflow(cols, depth, &cd) || !sized(planes, 1, sizeof(T***), &bytes)) return H264D_ERR_ALLOC;
  T**** p = static_cast<T****>(std::calloc(1, bytes));
  if (!p) return H264D_ERR_ALLOC;
  for (int i = 0; i < planes; ++i) {
    // rows of (cols x depth) elements, each row an array of cols pointers
    T** flat = nullptr;
    size_t rb = 0, cb = 0;
    bool ok = get_mem2<T>(&flat, rows, cd) == 0 && sized(rows, 1, sizeof(T**), &rb) && sized(rows, cols, sizeof(T*), &cb);
    T*** r = ok ? static_cast<T***>(std::calloc(1, rb)) : nullptr;
    T** cells = ok ? static_cast<T**>(std::calloc(1, cb)) : nullptr;
    if (!r || !cells) {
      std::free(r);
      std::free(cells);
      if (flat) free_mem2<T>(flat);
      // Plane i was undone just above, so passing i as the count frees the finished planes and the
      // outer table.
      free_mem4<T>(p, i, rows);
      return H264D_ERR_ALLOC;
    }
    for (int y = 0; y < rows; ++y) {
      r[y] = cells + size_t(y) * size_t(cols);
      for (int x = 0; x < cols; ++x) r[y][x] = flat[y] + size_t(x) * size_t(depth);
    }
    // With no rows or no columns the loops store no usable pointers; these two lines still give
    // free_mem4 its path through p[i][0][0] to the element block.
    r[0] = cells;
    cells[0] = flat[0];
    std::free(flat);  // the element block stays reachable through cells[0]
    p[i] = r;
  }
  *out = p;
  return 0;
}

// Walks the links get_mem4 made, p[i][0] to the cell table and cells[0] to the elements. The
// elements go first because their address is held in the cell table.
template <class T> int free_mem4(T**** p, int planes, int rows) {
  (void)rows;
  if (!p) return H264D_ERR_FREE_NULL;
  for (int i = 0; i < planes; ++i) {
    if (!p[i]) continue;
    T** cells = p[i][0];
    if (cells) {
      std::free(cells[0]);
      std::free(cells);
    }
    std::free(p[i]);
  }
  std::free(p);
  return 0;
}

// The header only declares the templates, so other sources can link just the element types
// instantiated here. A new type needs its own lines.
template int get_mem2<uint8_t>(uint8_t***, int, int);
template int get_mem2<int8_t>(int8_t***, int, int);
template int get_mem2<int16_t>(int16_t***, int, int);
template int get_mem2<int32_t>(int32_t***, int, int);
template int get_mem2<int64_t>(int64_t***, int, int);
template int free_mem2<uint8_t>(uint8_t**);
template int free_mem2<int8_t>(int8_t**);
template int free_mem2<int16_t>(int16_t**);
template int free_mem2<int32_t>(int32_t**);
template int free_mem2<int64_t>(int64_t**);
template int get_mem3<uint8_t>(uint8_t****, int, int, int);
template int get_mem3<int8_t>(int8_t****, int, int, int);
template int get_mem3<int16_t>(int16_t****, int, int, int);
template int get_mem3<int32_t>(int32_t****, int, int, int);
template int get_mem3<int64_t>(int64_t****, int, int, int);
template int free_mem3<uint8_t>(uint8_t***, int);
template int free_mem3<int8_t>(int8_t***, int);
template int free_mem3<int16_t>(int16_t***, int);
template int free_mem3<int32_t>(int32_t***, int);
template int free_mem3<int64_t>(int64_t***, int);
template int get_mem4<int16_t>(int16_t*****, int, int, int, int);
template int get_mem4<int32_t>(int32_t*****, int, int, int, int);
template int free_mem4<int16_t>(int16_t****, int, int);
template int free_mem4<int32_t>(int32_t****, int, int);

// A buffer that is already large enough is kept with its contents. Growing discards the old bytes
// and resets bitstream_length, so call this before loading data, not while reading it.
bool bitstream_reserve(H264dBitstream* bs, int size) {
  if (size <= bs->buffer_size && bs->stream_buffer) return true;
  // The limit is 67,108,864 bytes. A size refused here leaves the existing buffer and its fields
  // as they were, unlike a failed allocation.
  if (size < 0 || size > (1 << 26)) return false;
  uint8_t* b = static_cast<uint8_t*>(std::calloc(1, size_t(size) + H264D_BITSTREAM_PAD));
  if (!b) {
    std::free(bs->stream_buffer);
    bs->stream_buffer = nullptr;
    bs->buffer_size = 0;
    bs->bitstream_length = 0;
    return false;
  }
  std::free(bs->stream_buffer);
  bs->stream_buffer = b;
  bs->buffer_size = size;
  bs->bitstream_length = 0;
  return true;
}

}  // namespace zel::h264

using namespace zel::h264;

extern "C" {

int get_mem2D(uint8_t*** out, int rows, int cols) { return get_mem2<uint8_t>(out, rows, cols); }
int get_mem2Dpel(uint8_t*** out, int rows, int cols) { return get_mem2<uint8_t>(out, rows, cols); }
int get_mem2Dshort(int16_t*** out, int rows, int cols) { return get_mem2<int16_t>(out, rows, cols); }
int get_mem2Dint(int32_t*** out, int rows, int cols) { return get_mem2<int32_t>(out, rows, cols); }
int get_mem2Dint64(int64_t*** out, int rows, int cols) { return get_mem2<int64_t>(out, rows, cols); }
int get_mem3D(uint8_t**** out, int planes, int rows, int cols) { return get_mem3<uint8_t>(out, planes, rows, cols); }
int get_mem3Dpel(uint8_t**** out, int planes, int rows, int cols) { return get_mem3<uint8_t>(out, planes, rows, cols); }
int get_mem3Dshort(int16_t**** out, int planes, int rows, int cols) { return get_mem3<int16_t>(out, planes, rows, cols); }
int get_mem3Dint(int32_t**** out, int planes, int rows, int cols) { return get_mem3<int32_t>(out, planes, rows, cols); }
int get_mem3Dint64(int64_t**** out, int planes, int rows, int cols) { return get_mem3<int64_t>(out, planes, rows, cols); }
int get_mem4Dint(int32_t***** out, int planes, int rows, int cols, int depth) {
  return get_mem4<int32_t>(out, planes, rows, cols, depth);
}
int get_mem4Dshort(int16_t***** out, int planes, int rows, int cols, int depth) {
  return get_mem4<int16_t>(out, planes, rows, cols, depth);
}

int free_mem2D(uint8_t** p) { return free_mem2<uint8_t>(p); }
int free_mem2Dpel(uint8_t** p) { return free_mem2<uint8_t>(p); }
int free_mem2Dshort(int16_t** p) { return free_mem2<int16_t>(p); }
int free_mem2Dint(int32_t** p) { return free_mem2<int32_t>(p); }
int free_mem2Dint64(int64_t** p) { return free_mem2<int64_t>(p); }
int free_mem3D(uint8_t*** p, int planes) { return free_mem3<uint8_t>(p, planes); }
int free_mem3Dpel(uint8_t*** p, int planes) { return free_mem3<uint8_t>(p, planes); }
int free_mem3Dshort(int16_t*** p, int planes) { return free_mem3<int16_t>(p, planes); }
int free_mem3Dint(int32_t*** p, int planes) { return free_mem3<int32_t>(p, planes); }
int free_mem3Dint64(int64_t*** p, int planes) { return free_mem3<int64_t>(p, planes); }
int free_mem4Dint(int32_t**** p, int planes, int rows) { return free_mem4<int32_t>(p, planes, rows); }
int free_mem4Dshort(int16_t**** p, int planes, int rows) { return free_mem4<int16_t>(p, planes, rows); }

// Returns null for n <= 0 or when the array or a bitstream record cannot be allocated.
H264dPartition* AllocPartition(int n) {
  if (n <= 0) return nullptr;
  auto* parts = static_cast<H264dPartition*>(std::calloc(size_t(n), sizeof(H264dPartition)));
  if (!parts) return nullptr;
  for (int i = 0; i < n; ++i) {
    parts[i].bitstream = static_cast<H264dBitstream*>(std::calloc(1, sizeof(H264dBitstream)));
    if (!parts[i].bitstream) {
      // calloc left the later bitstream pointers null, and FreePartition skips those, so the full
      // n is correct even for a half-built array.
      FreePartition(parts, n);
      return nullptr;
    }
    // A failure is not fatal here: the record keeps buffer_size 0, and a later bitstream_reserve
    // call tries again.
    bitstream_reserve(parts[i].bitstream, H264D_SLICE_BUFFER_INITIAL);
  }
  return parts;
}

void FreePartition(H264dPartition* parts, int n) {
  if (!parts) return;
  for (int i = 0; i < n; ++i) {
    if (!parts[i].bitstream) continue;
    std::free(parts[i].bitstream->stream_buffer);
    std::free(parts[i].bitstream);
  }
  std::free(parts);
}

}  // extern "C"
