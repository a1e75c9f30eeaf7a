#include "base/pixbuf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/thread.h"
#include "base/wire.h"

namespace {

KivMutexStatic g_id_lock = KIV_MUTEX_STATIC_INIT;
int32_t g_next_id = 1;

KivPixbuf* make(int width, int height, int rows) {
  if (width < 0 || height < 0 || rows < height) return nullptr;
  // The row stride (width * 4) is an int, and no frame buffer comes near 4 GiB.
  // On 32 bits the size_t products above already stop far below that.
  constexpr uint64_t kMaxBytes = uint64_t(1) << 32;
  size_t pixels = 0, bytes = 0;
  if (width > INT32_MAX / 4) return nullptr;
  if (!zel::checked_mul(size_t(width), size_t(rows), pixels) || !zel::checked_mul(pixels, size_t(4), bytes) ||
      uint64_t(bytes) > kMaxBytes)
    return nullptr;
  auto* p = static_cast<KivPixbuf*>(std::malloc(sizeof(KivPixbuf)));
  if (!p) return nullptr;
  p->pixels = static_cast<uint32_t*>(std::malloc(bytes ? bytes : 4));
  if (!p->pixels) {
    std::free(p);
    return nullptr;
  }
  p->width = width;
  p->height = height;
  p->allocatedRows = rows;
  p->id = kivPixbufGetNewId();
  p->refCount = 1;
  return p;
}

}  // namespace

extern "C" {

int kivPixbufGetNewId(void) {
  zel::KivStaticLock lock(&g_id_lock);
  return g_next_id++;
}

KivPixbuf* kivPixbufNew(int width, int height) { return make(width, height, height); }

KivPixbuf* kivPixbufNewWithOffScreen(int width, int height) {
  if (height < 0 || height > INT32_MAX / 2) return nullptr;
  return make(width, height, height * 2);
}

uint32_t* kivPixbufGetPixels(KivPixbuf* p) { return p->pixels; }
int kivPixbufGetWidth(KivPixbuf* p) { return p->width; }
int kivPixbufGetHeight(KivPixbuf* p) { return p->height; }
int kivPixbufGetId(KivPixbuf* p) { return p->id; }
int kivPixbufGetOffScreenHeight(KivPixbuf* p) { return p->allocatedRows; }
int kivPixbufGetRowStride(KivPixbuf* p) { return p->width * 4; }
int kivPixbufGetPixelSize(void) { return 4; }

int kivPixbufRetain(KivPixbuf* p) {
  if (!p) return 0;
  return ++p->refCount;
}

int kivPixbufRelease(KivPixbuf* p) {
  if (!p) return 0;
  if (--p->refCount <= 0) {
    kivPixbufDelete(p);
    return 0;
  }
  return p->refCount;
}

void kivPixbufDelete(KivPixbuf* p) {
  if (!p) return;
  std::free(p->pixels);
  std::free(p);
}

void kivPixbufFill(KivPixbuf* p, uint32_t colour) {
  if (!p) return;
  if (colour != 0) {
    std::fputs("kivPixbufFill(pixbuf, colour) where colour!=0 is unimplemented\n", stdout);
    return;
  }
  std::memset(p->pixels, 0, size_t(p->width) * size_t(p->height) * 4);
}

}  // extern "C"
