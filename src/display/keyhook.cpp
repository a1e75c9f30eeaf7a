/*
 * Grabs the X11 keyboard on a thread of its own, hands key presses and releases to a consumer
 * through a queue, and reads or changes lock and modifier state over short-lived display
 * connections. The thread is started and joined under g_hook_lock; it polls its X connection, puts
 * records on input->keyEvents and ends when a stop event turns up on input->hookStop. A consumer
 * takes the records with kivInputGetKeyEvent and owns them from then on. The lock states read from
 * the server are kept in the input under its mutex, where kivInputGetKeyboardLocks finds them.
 */
#include "display/keyhook.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <sys/select.h>

#include <cstdlib>

#include "base/event.h"
#include "display/keyevent.h"
#include "base/log.h"
#include "client/client.h"

namespace {

KivInput* input_of(KivCtx* client) { return client ? kivClientGetInput(client) : nullptr; }

// The input must outlive this thread, which uses its queues until it has been joined.
void* hook_main(void* arg) {
  kivInputHookKeyboard(static_cast<KivInput*>(arg));
  return nullptr;
}

// Takes a stop event from the hook stop queue; other events there are freed.
bool stop_posted(KivInput* input) {
  // Ends at the first stop event, so a second one stays queued for a later call.
  for (;;) {
    auto* e = static_cast<KivEvent*>(kivQueueTryGet(input->hookStop));
    if (!e) return false;
    const bool stop = kivEventGetType(e) == KIV_EVENT_STOP;
    kivEventDelete(e);
    if (stop) return true;
  }
}

// Fills in the keycode and type; the other fields stay zero from calloc. The record passes to the
// queue, and when allocation fails the key is dropped.
void queue_key(KivInput* input, const XKeyEvent& xe, int type) {
  KivKeyEvent* ev = kivInputCreateKeyEventStruct();
  if (!ev) return;
  ev->rawCode = int32_t(xe.keycode);
  ev->type = type;
  kivInputQueueKeyEvent(input, ev);
}

// One lock key's press and release, to the focus window.
void send_lock_key(Display* dpy, Window focus, Window root, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  // Runs with press 1 and then 0, so the press goes out before the release.
  for (int press = 1; press >= 0; --press) {
    XKeyEvent e{};
    e.type = press ? KeyPress : KeyRelease;
    e.display = dpy;
    e.window = focus;
    e.root = root;
    e.subwindow = None;
    e.time = CurrentTime;
    e.x = e.y = e.x_root = e.y_root = 1;
    e.state = 0;
    e.keycode = code;
    e.same_screen = True;
    XEvent xe;
    xe.xkey = e;
    XSendEvent(dpy, focus, True, KeyPressMask, &xe);
  }
}

// The state of a named indicator, or of its usual index when the keyboard
// does not name it.
int indicator(Display* dpy, const char* name, unsigned state, int bit) {
  Bool on = False;
  // With True, XInternAtom gives None for an atom nobody has created instead of making it. The bit
  // then decides: a state of 2 with bit 1 gives 1.
  const Atom atom = XInternAtom(dpy, name, True);
  if (atom != None && XkbGetNamedIndicator(dpy, atom, nullptr, &on, nullptr, nullptr)) return on ? 1 : 0;
  return (state >> bit) & 1;
}

// Starting and stopping the hook thread come from the front end's threads:
// one at a time, so that one thread is started and every one is joined.
KivMutexStatic g_hook_lock = KIV_MUTEX_STATIC_INIT;

// The caller holds g_hook_lock. The stop event has to be posted before the wait, because the
// thread leaves its loop only on one. Clearing hookThread allows a new thread to be started. The
// lock is held through the join, so the thread's body must not take it.
void stop_locked(KivInput* input) {
  if (!input->hookThread) return;
  kivQueuePut(input->hookStop, kivEventNew(KIV_EVENT_STOP, nullptr));
  kivInputUnhookKeyboard(input);
  kivThreadWait(input->hookThread);
  kivThreadDelete(input->hookThread);
  input->hookThread = nullptr;
}

}  // namespace

namespace zel {

// Returns only after the thread has ended, so it no longer touches the input's queues.
void input_hook_stop(KivInput* input) {
  if (!input) return;
  KivStaticLock lock(&g_hook_lock);
  stop_locked(input);
}

}  // namespace zel

extern "C" {

// The record comes zeroed, or null when memory runs out. The accessors below use their argument
// unchecked, so test the result first.
KivKeyEvent* kivInputCreateKeyEventStruct(void) {
  return static_cast<KivKeyEvent*>(std::calloc(1, sizeof(KivKeyEvent)));
}
void kivSetKeyEventScanCode(KivKeyEvent* e, int v) { e->scanCode = v; }
void kivSetKeyEventRawCode(KivKeyEvent* e, int v) { e->rawCode = v; }
void kivSetKeyEventExtended(KivKeyEvent* e, int v) { e->extended = v; }
void kivSetKeyEventType(KivKeyEvent* e, int v) { e->type = v; }
void kivSetKeyEventModifiers(KivKeyEvent* e, int v) { e->modifiers = v; }
int kivInputGetKeyEventScanCode(KivKeyEvent* e) { return e->scanCode; }
int kivInputGetKeyEventRawCode(KivKeyEvent* e) { return e->rawCode; }
int kivInputGetKeyEventExtended(KivKeyEvent* e) { return e->extended; }
int kivInputGetKeyEventType(KivKeyEvent* e) { return e->type; }
int kivInputGetKeyEventModifiers(KivKeyEvent* e) { return e->modifiers; }

// When either argument is null nothing is queued, and the event remains the caller's.
void kivInputQueueKeyEvent(KivInput* input, KivKeyEvent* event) {
  if (input && event) kivQueuePut(input->keyEvents, event);
}
// Returns the very pointer that was queued; a record from kivInputCreateKeyEventStruct is released
// with free.
KivKeyEvent* kivInputGetKeyEvent(KivInput* input) {
  return static_cast<KivKeyEvent*>(kivQueueGet(input->keyEvents));
}

void kivInputKeyboardHook(KivCtx* client) {
  KivInput* input = input_of(client);
  if (!input) return;
  zel::KivStaticLock lock(&g_hook_lock);
  // hookThread stays set until stop_locked joins the thread, even if its body has already
  // returned, so a new start needs an unhook first.
  if (input->hookThread) return;
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "in Keyboard Hook\n");
  input->hookThread = kivThreadCreate(hook_main, input);
}

void kivInputKeyboardUnhook(KivCtx* client) {
  KivInput* input = input_of(client);
  if (!input) return;
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "Deleting Keyboard Hook thread\n");
  zel::KivStaticLock lock(&g_hook_lock);
  stop_locked(input);
}

void kivInputHookKeyboard(KivInput* input) {
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "\nIn kivHookKeyboard!!\n");
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    kivLog(KIV_LOG_INPUT, KIV_LOG_WARNING, "kivHookKeyboard: cannot open the display");
    return;
  }
  const Window root = DefaultRootWindow(dpy);
  // A refused grab is only logged: the loop still runs, so the thread keeps answering stop events.
  if (XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess)
    kivLog(KIV_LOG_INPUT, KIV_LOG_WARNING, "kivHookKeyboard: keyboard not grabbed");
  XFlush(dpy);
  // The socket is watched with select because XNextEvent alone would block without a time limit,
  // and a stop event does not arrive over the X connection.
  const int fd = ConnectionNumber(dpy);
  for (;;) {
    // Everything Xlib has already read is handled before waiting again.
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress) queue_key(input, ev.xkey, 0);
      else if (ev.type == KeyRelease) queue_key(input, ev.xkey, 1);
    }
    if (stop_posted(input)) break;
    // Set and timeout are rebuilt on each pass, since select may change both.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, 50 * 1000};  // a stop is seen within 50 ms
    // The result is not needed: after input, a timeout or a signal alike, the loop checks for a
    // stop and then drains whatever is pending.
    select(fd + 1, &readable, nullptr, nullptr, &wait);
    if (stop_posted(input)) break;
  }
  XUngrabKeyboard(dpy, CurrentTime);
  XAllowEvents(dpy, SyncPointer, CurrentTime);
  XCloseDisplay(dpy);
}

// Only logs; what ends the thread is the stop event that stop_locked posts.
void kivInputUnhookKeyboard(KivInput*) { kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "\nIn kivUnhookKeyboard!!\n"); }

// Takes the stop event it reports off the queue, so the hook thread does not see that one.
int kivInputGetdisconnectEvent(KivInput* input) { return input && stop_posted(input) ? 1 : 0; }
// Posts the stop without waiting and leaves hookThread set; the join is still left to
// kivInputKeyboardUnhook or input_hook_stop.
void kivInputQueueDisconectEvent(KivInput* input) {
  if (input) kivQueuePut(input->hookStop, kivEventNew(KIV_EVENT_STOP, nullptr));
}

void kivInputSetLocks(KivCtx* client, int locks) {
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "SET_LOCK: 0x%X", unsigned(locks));
  // The input may be null here: the keys are sent all the same, and only the saving of the states
  // is skipped.
  KivInput* input = input_of(client);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    kivLog(KIV_LOG_INPUT, KIV_LOG_WARNING, "SET_LOCK: cannot open the display");
    return;
  }
  const Window root = DefaultRootWindow(dpy);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  unsigned state = 0;
  XkbGetIndicatorState(dpy, XkbUseCoreKbd, &state);
  // The fallback indexes run opposite to the lock bits: Caps Lock is index 0 but lock bit 2, Num
  // Lock is index 1 but lock bit 1.
  const int caps = indicator(dpy, "Caps Lock", state, 0);
  const int num = indicator(dpy, "Num Lock", state, 1);
  // With the focus following the pointer (or none) the events go to the root.
  const Window target = (focus == None || focus == PointerRoot) ? root : focus;
  // A lock key works as a toggle, so one is sent only where the wanted state differs from the
  // indicator. With locks 2, Num Lock on and Caps Lock on, only the Num Lock key is sent.
  if (((locks & 1) != 0) != (num != 0)) send_lock_key(dpy, target, root, XK_Num_Lock);
  if (((locks & 2) != 0) != (caps != 0)) send_lock_key(dpy, target, root, XK_Caps_Lock);
  if (input) {
    zel::KivLock lock(input->mutex);
    input->numLock = num;
    input->capsLock = caps;
  }
  XCloseDisplay(dpy);
}

void kivInputSyncKeyboardLocks(KivCtx* client, int locks) { kivInputSetLocks(client, locks); }

// Answers from the states saved by kivInputSetLocks without asking the server. Saved values of
// numLock 0 and capsLock 1 give 2.
int kivInputGetKeyboardLocks(KivCtx* client) {
  KivInput* input = input_of(client);
  if (!input) return 0;
  zel::KivLock lock(input->mutex);
  return (input->numLock == 1 ? 1 : 0) | (input->capsLock == 1 ? 2 : 0);
}

int kivInputGetModState(void) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  // The position in this array is the bit number in the result, so the order must not change.
  static const KeySym kKeys[8] = {XK_Control_L, XK_Shift_L, XK_Alt_L, XK_Meta_L,
                                  XK_Control_R, XK_Shift_R, XK_Multi_key, XK_Meta_R};
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  int mods = 0;
  for (int i = 0; i < 8; ++i) {
    const KeyCode code = XKeysymToKeycode(dpy, kKeys[i]);
    // The keymap holds one bit per keycode: keycode 50 is bit 2 of byte 6. A code of 0 means that
    // the keyboard has no such key, and it is skipped.
    if (code && (keys[code / 8] >> (code % 8)) & 1) mods |= 1 << i;
  }
  XCloseDisplay(dpy);
  return mods;
}

int kivInputGetLocks(void) { return 0; }
void kivInputAddLocalHandler(void) {}
void kivInputSetModState(void) {}
void kivInputFocusIn(void) {}
void kivInputFocusOut(void) {}
void kivInputHideMenubarAndDock(void) {}
void kivInputShowMenubarAndDock(void) {}
void kivInputHideMacMenubarAndDock(void) { kivInputHideMenubarAndDock(); }
void kivInputShowMacMenubarAndDock(void) { kivInputShowMenubarAndDock(); }
int kivInputGetDefaultHostKey(void) { return 3; }
int kivInputPointerGrab(void) { return 0; }

// The index counts from 1: 6 gives kKeys[5], which is 131072, while 0 or 11 gives 0.
int kivInputMapExitKey(int i) {
  static const int kKeys[10] = {1, 128, 2, 256, 4, 131072, 1024, 2048, 8192, 16384};
  return i >= 1 && i <= 10 ? kKeys[i - 1] : 0;
}

int kivInputProcessStop(KivCtx*) { return 0; }

}  // extern "C"

// Only builds the event; sending it is up to the caller. A null display skips the keycode lookup
// and leaves keycode 0.
extern "C" XKeyEvent createKeyEvent(Display* display, Window window, Window root, int press, KeySym keysym,
                                    int state) {
  XKeyEvent e{};
  e.type = press ? KeyPress : KeyRelease;
  e.display = display;
  e.window = window;
  e.root = root;
  e.subwindow = None;
  e.time = CurrentTime;
  e.x = e.y = e.x_root = e.y_root = 1;
  e.same_screen = True;
  e.keycode = display ? XKeysymToKeycode(display, keysym) : 0;
  e.state = unsigned(state);
  return e;
}
