/*
 * Creates and destroys the event records passed between threads, and keeps a registry of the live
 * ones. Creation goes through make, which enters the event's address and kind; deletion first
 * takes the entry out and then frees the data in the way its kind needs. The registry also lets
 * event_free_if_known decide whether an arbitrary pointer is an event without reading through it.
 * One static lock guards the registry, but not the contents of the events.
 */
#include "base/event.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/thread.h"

namespace {

// Live events and whether their data is a smart-card record, so that the
// deleters (and a queue freeing its items) release what an event owns.
enum class Kind : uint8_t { plain, smartcard };

KivMutexStatic g_registry_lock = KIV_MUTEX_STATIC_INIT;
// Guarded by g_registry_lock and created by the first remember.
std::unordered_map<const void*, Kind>* g_registry;  // never freed

void remember(const KivEvent* e, Kind k) {
  zel::KivStaticLock lock(&g_registry_lock);
  if (!g_registry) g_registry = new std::unordered_map<const void*, Kind>();
  (*g_registry)[e] = k;
}

// Forgets e; returns whether it was known and its kind.
bool forget(const void* e, Kind& k) {
  // Lookup and removal happen under one lock, so when two threads race to release the same event,
  // just one of them gets true.
  zel::KivStaticLock lock(&g_registry_lock);
  if (!g_registry) return false;
  auto it = g_registry->find(e);
  if (it == g_registry->end()) return false;
  k = it->second;
  g_registry->erase(it);
  return true;
}

// Takes ownership of data, which for a plain event must come from malloc or be null, because
// destroy passes it to free.
KivEvent* make(int type, void* data, Kind k) {
  auto* e = static_cast<KivEvent*>(std::malloc(sizeof(KivEvent)));
  if (!e) std::abort();
  e->type = type;
  e->data = data;
  remember(e, k);
  return e;
}

char* copy_text(const char* s) {
  if (!s) return nullptr;
  char* c = strdup(s);
  if (!c) std::abort();
  return c;
}

// Does not check the kind, so the getters built on it may be given smart-card events only.
KivEventSmartCard* card(KivEvent* e) { return e ? static_cast<KivEventSmartCard*>(e->data) : nullptr; }

void free_card(KivEventSmartCard* c) {
  if (!c) return;
  std::free(c->atr);
  std::free(c->histLen);
  std::free(c->hs);
  std::free(c);
}

// Call this after forget. Once the memory is freed, another thread may get the same address for a
// new event, and a late forget would then drop that event's entry.
void destroy(KivEvent* e, Kind k) {
  if (k == Kind::smartcard)
    free_card(card(e));
  else
    std::free(e->data);
  std::free(e);
}

}  // namespace

namespace zel {
bool event_free_if_known(void* item) {
  Kind k;
  if (!forget(item, k)) return false;
  destroy(static_cast<KivEvent*>(item), k);
  return true;
}
}  // namespace zel

extern "C" {

KivEvent* kivEventNew(int type, void* data) { return make(type, data, Kind::plain); }
int kivEventGetType(KivEvent* event) { return event->type; }
void* kivEventGetData(KivEvent* event) { return event->data; }

void kivEventDelete(KivEvent* event) {
  if (!event) return;
  // An event that is not in the registry is still freed, as a plain one.
  Kind k = Kind::plain;
  forget(event, k);
  destroy(event, k);
}

KivEvent* kivEventSmartCardInsertNew(void* ctx, const char* atr, const char* histLen, const char* hs) {
  auto* c = static_cast<KivEventSmartCard*>(std::calloc(1, sizeof(KivEventSmartCard)));
  if (!c) std::abort();
  c->ctx = ctx;
  c->atr = copy_text(atr);
  c->histLen = copy_text(histLen);
  c->hs = copy_text(hs);
  return make(KIV_EVENT_SMARTCARD_INSERT, c, Kind::smartcard);
}

// The three texts stay null from calloc, and free_card passes them to free harmlessly.
KivEvent* kivEventSmartCardRemoveNew(void* ctx) {
  auto* c = static_cast<KivEventSmartCard*>(std::calloc(1, sizeof(KivEventSmartCard)));
  if (!c) std::abort();
  c->ctx = ctx;
  return make(KIV_EVENT_SMARTCARD_REMOVE, c, Kind::smartcard);
}

void* kivEventSmartCardGetCtx(KivEvent* event) { return card(event) ? card(event)->ctx : nullptr; }
const char* kivEventSmartCardGetAtr(KivEvent* event) { return card(event) ? card(event)->atr : nullptr; }
const char* kivEventSmartCardGetHistLen(KivEvent* event) { return card(event) ? card(event)->histLen : nullptr; }
const char* kivEventSmartCardGetHS(KivEvent* event) { return card(event) ? card(event)->hs : nullptr; }

void kivEventSmartCardInsertDelete(KivEvent* event) {
  if (!event) return;
  Kind k;
  forget(event, k);
  // The data is released as a card record whatever the registry says, so a plain event must not
  // come here.
  destroy(event, Kind::smartcard);
}

void kivEventSmartCardRemoveDelete(KivEvent* event) { kivEventSmartCardInsertDelete(event); }

}  // extern "C"
