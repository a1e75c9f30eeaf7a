// A synthetic X11 key event, for callers that send keys to a window.
#pragma once

#include <X11/Xlib.h>

extern "C" {

// A key event for the keycode of keysym on display: a press when press is
// non-zero, else a release, addressed to window under root with the given
// modifier state.
XKeyEvent createKeyEvent(Display* display, Window window, Window root, int press, KeySym keysym, int state);

}  // extern "C"
