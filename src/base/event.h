// Typed event records carried on the threads' order queues, and the
// smart-card event records (card inserted/removed on the session's queue).
// Type 0 means stop on every order queue.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KivEvent {
  int32_t type;
  void* data;  // owned by the event
} KivEvent;

// The data of a smart-card event (type 1 inserted, 2 removed).
typedef struct KivEventSmartCard {
  void* ctx;  // the client context, not owned
  char* atr;
  char* histLen;
  char* hs;
} KivEventSmartCard;

enum { KIV_EVENT_STOP = 0, KIV_EVENT_SMARTCARD_INSERT = 1, KIV_EVENT_SMARTCARD_REMOVE = 2 };

KivEvent* kivEventNew(int type, void* data);
int kivEventGetType(KivEvent* event);
void* kivEventGetData(KivEvent* event);
// Frees the event and what it owns (for a smart-card event, its texts too).
void kivEventDelete(KivEvent* event);

KivEvent* kivEventSmartCardInsertNew(void* ctx, const char* atr, const char* histLen, const char* hs);
KivEvent* kivEventSmartCardRemoveNew(void* ctx);
void* kivEventSmartCardGetCtx(KivEvent* event);
const char* kivEventSmartCardGetAtr(KivEvent* event);
const char* kivEventSmartCardGetHistLen(KivEvent* event);
const char* kivEventSmartCardGetHS(KivEvent* event);
void kivEventSmartCardInsertDelete(KivEvent* event);
void kivEventSmartCardRemoveDelete(KivEvent* event);

#ifdef __cplusplus
}

namespace zel {
// When item is a live event made by this unit, deletes it as kivEventDelete
// does and returns true; otherwise leaves it alone and returns false.
bool event_free_if_known(void* item);
}  // namespace zel
#endif
