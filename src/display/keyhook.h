// The local keyboard on X11: the keyboard grab thread that turns key presses
// and releases into KivKeyEvent records for the front end, the Num Lock and
// Caps Lock state set by the server, and the modifier keys held down. Every
// call opens its own connection to the display named by the environment.
#pragma once

#include <stdint.h>

#include "display/input.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;

typedef struct KivKeyEvent {
  int32_t scanCode;
  int32_t rawCode;    // the X11 keycode
  int32_t extended;
  int32_t type;       // 0 press, 1 release
  int32_t modifiers;
} KivKeyEvent;

KivKeyEvent* kivInputCreateKeyEventStruct(void);
void kivSetKeyEventScanCode(KivKeyEvent* event, int value);
void kivSetKeyEventRawCode(KivKeyEvent* event, int value);
void kivSetKeyEventExtended(KivKeyEvent* event, int value);
void kivSetKeyEventType(KivKeyEvent* event, int value);
void kivSetKeyEventModifiers(KivKeyEvent* event, int value);
int kivInputGetKeyEventScanCode(KivKeyEvent* event);
int kivInputGetKeyEventRawCode(KivKeyEvent* event);
int kivInputGetKeyEventExtended(KivKeyEvent* event);
int kivInputGetKeyEventType(KivKeyEvent* event);
int kivInputGetKeyEventModifiers(KivKeyEvent* event);

void kivInputQueueKeyEvent(KivInput* input, KivKeyEvent* event);
// Blocks until a key event is there; the caller frees it.
KivKeyEvent* kivInputGetKeyEvent(KivInput* input);

// Starts / stops the keyboard grab thread.
void kivInputKeyboardHook(struct KivCtx* client);
void kivInputKeyboardUnhook(struct KivCtx* client);
// The grab thread's body; returns when a stop event arrives (or at once when
// the display cannot be opened).
void kivInputHookKeyboard(KivInput* input);
void kivInputUnhookKeyboard(KivInput* input);
int kivInputGetdisconnectEvent(KivInput* input);
void kivInputQueueDisconectEvent(KivInput* input);

// Lock bits: 1 Num Lock, 2 Caps Lock.
void kivInputSetLocks(struct KivCtx* client, int locks);
void kivInputSyncKeyboardLocks(struct KivCtx* client, int locks);
int kivInputGetKeyboardLocks(struct KivCtx* client);
// HID modifier byte of the local keys held down: bit 0 Control_L, 1 Shift_L,
// 2 Alt_L, 3 Meta_L, 4 Control_R, 5 Shift_R, 6 Multi_key, 7 Meta_R.
int kivInputGetModState(void);

// Hooks with nothing to do on this platform.
int kivInputGetLocks(void);
void kivInputAddLocalHandler(void);
void kivInputSetModState(void);
void kivInputFocusIn(void);
void kivInputFocusOut(void);
void kivInputHideMenubarAndDock(void);
void kivInputShowMenubarAndDock(void);
void kivInputHideMacMenubarAndDock(void);
void kivInputShowMacMenubarAndDock(void);
int kivInputGetDefaultHostKey(void);
int kivInputPointerGrab(void);
int kivInputMapExitKey(int i);
int kivInputProcessStop(struct KivCtx* client);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// Stops and joins the grab thread if one runs (used when the record goes).
void input_hook_stop(KivInput* input);
}  // namespace zel
#endif
