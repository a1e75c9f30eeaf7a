#include "client/client.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/hashtable.h"
#include "base/list.h"
#include "base/thread.h"
#include "display/display.h"
#include "display/input.h"
#include "display/render.h"
#include "client/mm.h"
#include "client/settings.h"
#include "media/video.h"
#include "rdd/rdd.h"
#include "session/mtu.h"
#include "session/net.h"
#include "session/netthread.h"
#include "session/session.h"
#include "session/sessionthread.h"

extern "C" {

KivCtx* kivCtxNew(void) {
  auto* ctx = static_cast<KivCtx*>(std::calloc(1, sizeof(KivCtx)));
  if (!ctx) return nullptr;
  // Each constructor stands alone; only the registry, made last, takes the
  // display of slot 1.
  ctx->session = kivSessionNew();
  ctx->display = kivDisplayNew();
  ctx->video = kivVideoNew();
  ctx->net = kivNetNew();
  if (ctx->net) ctx->net->owner = ctx;
  ctx->audio = kivAudioNew();
  if (ctx->audio) ctx->audio->owner = ctx;
  ctx->input = kivInputNew();
  ctx->render = kivRenderNew();
  ctx->device = kivDeviceNew();
  ctx->mtu = kivMTUNew();
  ctx->settings = kivSettingsNew();
  ctx->rdd = kivRDDNew();
  ctx->mm = kivMMNew(ctx->display);
  return ctx;
}

void kivCtxDelete(KivCtx* ctx) {
  if (!ctx) return;
  // The threads of the context read its records: each is stopped and joined
  // before anything is freed. The session thread goes first (it starts and
  // stops the render circuit), then the render thread, the network queue
  // thread and device redirection's threads; the keyboard hook is stopped by
  // kivInputDelete.
  if (ctx->session) kivSessionStopThread(ctx->session);
  if (ctx->net) {
    kivNetStopThread(ctx);
    kivNetStopQueueThread(ctx);
  }
  kivRDDDelete(ctx->rdd);  // stops device redirection's threads
  kivSessionDelete(ctx->session);
  kivVideoDelete(ctx->video);
  // Audio stops its threads before the connections they name go.
  kivAudioDelete(ctx->audio);
  kivNetDelete(ctx->net);
  kivInputDelete(ctx->input);
  kivRenderDelete(ctx->render);
  kivDeviceDelete(ctx->device);
  std::free(ctx->mtu);  // the MTU record owns no memory of its own
  kivSettingsDelete(ctx->settings);
  kivMMDelete(ctx->mm);  // also deletes the shared display of slot 1
  std::free(ctx);
}

KivSession* kivClientGetSession(KivCtx* ctx) { return ctx->session; }
KivDisplay* kivClientGetDisplay(KivCtx* ctx) { return ctx->display; }
KivVideo* kivClientGetVideo(KivCtx* ctx) { return ctx->video; }
KivNet* kivClientGetNet(KivCtx* ctx) { return ctx->net; }
KivAudio* kivClientGetAudio(KivCtx* ctx) { return ctx->audio; }
KivInput* kivClientGetInput(KivCtx* ctx) { return ctx->input; }
KivRender* kivClientGetRender(KivCtx* ctx) { return ctx->render; }
KivDevice* kivClientGetDevice(KivCtx* ctx) { return ctx->device; }
KivMTU* kivClientGetMTU(KivCtx* ctx) { return ctx->mtu; }
KivSettings* kivClientGetSettings(KivCtx* ctx) { return ctx->settings; }
KivRDD* kivClientGetRDD(KivCtx* ctx) { return ctx->rdd; }
KivMM* kivClientGetMultimedia(KivCtx* ctx) { return ctx->mm; }

}  // extern "C"

namespace {

KivHashTable* g_threads = nullptr;

int compare_names(const void* a, const void* b) {
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// The registry keeps thread identifiers as table values.
void* id_value(pthread_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
bool is_self(void* value) {
  return value && pthread_equal(static_cast<pthread_t>(reinterpret_cast<uintptr_t>(value)), kivThreadSelf());
}

}  // namespace

extern "C" {

KivHashTable* kivClientThreadCheckInit(void) {
  // A new table each time; the old one's pairs go with it (the names belong
  // to the callers).
  if (g_threads) kivHashTableDelete(g_threads);
  g_threads = kivHashTableNew(0, compare_names);
  return g_threads;
}

void kivClientSetThread(const char* name) {
  if (!g_threads) return;
  kivHashTableInsert(g_threads, const_cast<char*>(name), id_value(kivThreadSelf()));
}

int kivClientInThread(const char* name) {
  if (!g_threads) return 0;
  return is_self(kivHashTableLookup(g_threads, const_cast<char*>(name))) ? 1 : 0;
}

const char* kivClientThisThreadName(void) {
  const char* found = "Unamed";
  if (!g_threads) return found;
  KivList* keys = kivHashTableGetKeys(g_threads);
  for (KivList* n = keys; n; n = kivListNext(n)) {
    void* key = kivListGetData(n);
    if (is_self(kivHashTableLookup(g_threads, key))) {
      found = static_cast<const char*>(key);
      break;
    }
  }
  kivListDelete(keys, 0);
  return found;
}

}  // extern "C"
