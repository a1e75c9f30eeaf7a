// The MPEG-2 frame pool: buffers held for decoding and for display go back
// to the free list only when neither holds them any more.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/mpeg2/mpeg2.h"

namespace {

// Sixteen bytes hold a pointer with room to spare and keep the luma plane at malloc's usual
// 16-byte alignment. If malloc returns 0x1000, the plane starts at 0x1010.
constexpr size_t kHead = 16;  // the node's address sits before the luma plane

// Takes only the luma pointer to find the node, so it must be the exact start of a plane made by
// alloc_buffer; a pointer moved into the plane would read pixels as an address.
mpvd_pool_node* node_of(const mpvd_frame* f) {
  if (!f || !f->y) return nullptr;
  mpvd_pool_node* n;
  std::memcpy(&n, f->y - kHead, sizeof n);
  return n;
}

void free_buffer(mpvd_pool_node* n) {
  if (n->y && n->u && n->v) {
    if (n->display_held || n->decoding_held) std::printf("warning: buffer is still in use, this should not happen. free it anyway\n");
    // malloc returned the address kHead bytes below n->y, so that is the one to free.
    std::free(n->y - kHead);
    std::free(n->u);
    std::free(n->v);
    std::free(n);
  } else if (!n->y && !n->u && !n->v) {
    std::free(n);
  } else {
    std::printf("Y, U, V buffers must be all NULL or non-NULL; other cases don't make sense. \n");
  }
}

mpvd_pool_node* alloc_buffer(uint32_t luma, uint32_t chroma) {
  auto* n = static_cast<mpvd_pool_node*>(std::calloc(1, sizeof(mpvd_pool_node)));
  auto* y = n ? static_cast<uint8_t*>(std::malloc(luma + kHead)) : nullptr;
  // Each allocation is tried only if the one before it succeeded, so testing v alone covers all
  // four. A chroma size of 0 still asks for one byte, because malloc(0) may return null and look
  // like a failure.
  auto* u = y ? static_cast<uint8_t*>(std::malloc(chroma ? chroma : 1)) : nullptr;
  auto* v = u ? static_cast<uint8_t*>(std::malloc(chroma ? chroma : 1)) : nullptr;
  if (!v) {
    std::free(u);
    std::free(y);
    std::free(n);
    std::printf("cannot allocate buffers for mpvd_buffer_pool.\n");
    return nullptr;
  }
  std::memcpy(y, &n, sizeof n);
  n->y = y + kHead;
  n->u = u;
  n->v = v;
  n->y_size = luma;
  n->uv_size = chroma;
  return n;
}

// Clears one mark; a buffer that neither holds goes back on the list.
mpvd_pool_node* unmark(mpvd_buffer_pool* pool, const mpvd_frame* f, bool display) {
  mpvd_pool_node* n = pool ? node_of(f) : nullptr;
  if (!n) return nullptr;
  mutex_enter(&pool->lock);
  int& mark = display ? n->display_held : n->decoding_held;
  const int other = display ? n->decoding_held : n->display_held;
  // With both marks set, the first unlock only clears its own mark and the second one lists the
  // buffer. Unlocking a mark that is already 0 lists nothing, so a repeated unlock cannot put the
  // node on the list twice.
  if (mark && !other) {
    n->next = pool->free_head;
    pool->free_head = n;
    pool->free_count++;
  }
  mark = 0;
  mutex_exit(&pool->lock);
  return n;
}

// The mark is a flag and not a count: two locks of the same kind are undone by one unlock.
mpvd_pool_node* mark(mpvd_buffer_pool* pool, const mpvd_frame* f, bool display) {
  mpvd_pool_node* n = pool ? node_of(f) : nullptr;
  if (!n) return nullptr;
  mutex_enter(&pool->lock);
  (display ? n->display_held : n->decoding_held) = 1;
  mutex_exit(&pool->lock);
  return n;
}

}  // namespace

extern "C" {

mpvd_buffer_pool* mpvd_pool_create(void) {
  auto* p = static_cast<mpvd_buffer_pool*>(std::calloc(1, sizeof(mpvd_buffer_pool)));
  if (!p) {
    std::printf("cannot malloc mpvd_buffer_pool.\n");
    return nullptr;
  }
  mutex_init(&p->lock, "MPVD_BUFFER_POOL");
  return p;
}

// Walks the free list without taking the lock, so nobody else may be using the pool by now.
// Buffers still marked are not on the list and are not reached.
void mpvd_pool_destroy(mpvd_buffer_pool* pool) {
  if (!pool) return;
  mpvd_pool_node* n = pool->free_head;
  while (n) {
    mpvd_pool_node* next = n->next;
    free_buffer(n);
    n = next;
  }
  mutex_free(&pool->lock);
  std::free(pool);
}

// Looks only at the head of the free list. A head of another size is freed and replaced, so after
// a size change old buffers leave one per call. The buffer comes back with no marks; the caller
// must lock it, since an unlock lists only a marked buffer.
mpvd_pool_node* mpvd_pool_getbuffer(mpvd_buffer_pool* pool, uint32_t luma, uint32_t chroma) {
  if (!pool) return nullptr;
  mutex_enter(&pool->lock);
  mpvd_pool_node* n = pool->free_head;
  if (n) {
    pool->free_head = n->next;
    pool->free_count--;
  }
  mutex_exit(&pool->lock);
  // The node is off the list here, so it can be freed without the pool's lock.
  if (n && (n->y_size != luma || n->uv_size != chroma)) {
    free_buffer(n);
    n = nullptr;
  }
  if (!n) n = alloc_buffer(luma, chroma);
  if (n) {
    n->display_held = n->decoding_held = 0;
    n->next = nullptr;
  }
  return n;
}

mpvd_pool_node* mpvd_pool_decoding_lock(mpvd_buffer_pool* pool, const mpvd_frame* f) { return mark(pool, f, false); }
mpvd_pool_node* mpvd_pool_display_lock(mpvd_buffer_pool* pool, const mpvd_frame* f) { return mark(pool, f, true); }
mpvd_pool_node* mpvd_pool_decoding_unlock(mpvd_buffer_pool* pool, const mpvd_frame* f) {
  return unmark(pool, f, false);
}
mpvd_pool_node* mpvd_pool_display_unlock(mpvd_buffer_pool* pool, const mpvd_frame* f) {
  return unmark(pool, f, true);
}

}  // extern "C"
