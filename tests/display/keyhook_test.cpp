// The keyboard grab thread, lock keys and modifier state against a private
// Xvfb server, with keys typed through xdotool.
// GoogleTest comes before Xlib, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "display/commands.h"
#include "display/keyevent.h"
#include "display/keyhook.h"
#include "display/render.h"

namespace {

class KeyHook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/tools/with-xvfb.sh (Debian package xvfb)";
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0) << "xdotool missing (Debian package xdotool)";
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    ctx = kivCtxNew();
    input = kivClientGetInput(ctx);
  }
  void TearDown() override {
    kivInputKeyboardUnhook(ctx);
    kivCtxDelete(ctx);
    if (dpy) XCloseDisplay(dpy);
  }
  static void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
  }
  int keycode(KeySym sym) { return XKeysymToKeycode(dpy, sym); }
  // The lock bits the server's keyboard shows (1 Num Lock, 2 Caps Lock).
  int locks_shown() {
    unsigned state = 0;
    XkbGetIndicatorState(dpy, XkbUseCoreKbd, &state);
    Bool num = False, caps = False;
    XkbGetNamedIndicator(dpy, XInternAtom(dpy, "Num Lock", False), nullptr, &num, nullptr, nullptr);
    XkbGetNamedIndicator(dpy, XInternAtom(dpy, "Caps Lock", False), nullptr, &caps, nullptr, nullptr);
    return (num ? 1 : 0) | (caps ? 2 : 0);
  }

  Display* dpy = nullptr;
  KivCtx* ctx = nullptr;
  KivInput* input = nullptr;
};

TEST_F(KeyHook, TypedKeysReachTheHookAsPressAndRelease) {
  kivInputKeyboardHook(ctx);
  ASSERT_NE(input->hookThread, nullptr);
  // The grab is taken on the hook's own thread: type until it is in place.
  // A grab taken between a press and its release shows the release alone:
  // such a lone release is passed over.
  KivKeyEvent* press = nullptr;
  for (int i = 0; i < 50 && !press; ++i) {
    xdotool("key a");
    while (auto* e = static_cast<KivKeyEvent*>(kivQueueTimedGet(input->keyEvents, 100))) {
      if (kivInputGetKeyEventType(e) == 0) {
        press = e;
        break;
      }
      std::free(e);
    }
  }
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(kivInputGetKeyEventType(press), 0);
  EXPECT_EQ(kivInputGetKeyEventRawCode(press), keycode(XK_a));
  EXPECT_EQ(kivInputGetKeyEventScanCode(press), 0);
  EXPECT_EQ(kivInputGetKeyEventModifiers(press), 0);
  std::free(press);
  // Never an unbounded wait: a lost event fails the test instead of hanging it.
  auto* release = static_cast<KivKeyEvent*>(kivQueueTimedGet(input->keyEvents, 2000));
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(kivInputGetKeyEventType(release), 1);
  EXPECT_EQ(kivInputGetKeyEventRawCode(release), keycode(XK_a));
  std::free(release);
  // Several keys at once are all drained, in order.
  kivQueueReset(input->keyEvents, 1);
  xdotool("key b c d");
  std::vector<int> codes;
  for (int i = 0; i < 6; ++i) {
    auto* e = static_cast<KivKeyEvent*>(kivQueueTimedGet(input->keyEvents, 2000));
    ASSERT_NE(e, nullptr) << "event " << i;
    codes.push_back(e->rawCode * 2 + e->type);
    std::free(e);
  }
  const int b = keycode(XK_b), c = keycode(XK_c), d = keycode(XK_d);
  EXPECT_EQ(codes, (std::vector<int>{2 * b, 2 * b + 1, 2 * c, 2 * c + 1, 2 * d, 2 * d + 1}));
  // A stop with no key typed ends the thread.
  kivInputKeyboardUnhook(ctx);
  EXPECT_EQ(input->hookThread, nullptr);
  // The grab is gone: another client can take the keyboard.
  EXPECT_EQ(XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XUngrabKeyboard(dpy, CurrentTime);
  XSync(dpy, False);
}

TEST_F(KeyHook, ModifierStateOfHeldKeys) {
  EXPECT_EQ(kivInputGetModState(), 0);
  xdotool("keydown Shift_L keydown Control_R");
  // xdotool holds Control_L as well when it presses Control_R.
  const int mods = kivInputGetModState();
  EXPECT_EQ(mods & 0x12, 0x12);
  EXPECT_EQ(mods & ~0x13, 0);
  xdotool("keyup Shift_L keyup Control_R");
  xdotool("keydown Shift_L keydown Shift_R");
  EXPECT_EQ(kivInputGetModState(), 0x22);
  xdotool("keyup Shift_L keyup Shift_R");
  xdotool("keydown Shift_L keydown Control_R");
  xdotool("keyup Shift_L keyup Control_R");
  EXPECT_EQ(kivInputGetModState(), 0);
}

TEST_F(KeyHook, LockKeysFollowTheServer) {
  // A window of the test has the focus and sees what is sent to it.
  const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  auto sent = [&] {
    std::vector<std::pair<int, KeySym>> events;
    XSync(dpy, False);
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if ((e.type == KeyPress || e.type == KeyRelease) && e.xkey.send_event)
        events.emplace_back(e.type, XkbKeycodeToKeysym(dpy, KeyCode(e.xkey.keycode), 0, 0));
    }
    return events;
  };
  const std::vector<std::pair<int, KeySym>> both = {
      {KeyPress, XK_Num_Lock}, {KeyRelease, XK_Num_Lock}, {KeyPress, XK_Caps_Lock}, {KeyRelease, XK_Caps_Lock}};

  if (locks_shown() & 1) xdotool("key Num_Lock");
  if (locks_shown() & 2) xdotool("key Caps_Lock");
  ASSERT_EQ(locks_shown(), 0);
  sent();
  // The front end may read the recorded states meanwhile.
  std::atomic<bool> setting{true};
  std::thread reader([&] {
    while (setting) EXPECT_EQ(kivInputGetKeyboardLocks(ctx), 0);
  });
  kivInputSetLocks(ctx, 3);
  setting = false;
  reader.join();
  EXPECT_EQ(sent(), both);
  EXPECT_EQ(kivInputGetKeyboardLocks(ctx), 0) << "the states found before the change";
  kivInputSetLocks(ctx, 0);
  EXPECT_TRUE(sent().empty());

  xdotool("key Num_Lock key Caps_Lock");
  ASSERT_EQ(locks_shown(), 3);
  kivInputSyncKeyboardLocks(ctx, 0);
  EXPECT_EQ(sent(), both);
  EXPECT_EQ(kivInputGetKeyboardLocks(ctx), 3);
  kivInputSetLocks(ctx, 1);
  EXPECT_EQ(sent(), (std::vector<std::pair<int, KeySym>>{{KeyPress, XK_Caps_Lock}, {KeyRelease, XK_Caps_Lock}}));
  xdotool("key Num_Lock key Caps_Lock");

  // The server's lock command in the display stream does the same: Caps Lock
  // wanted, both off.
  ASSERT_EQ(locks_shown(), 0);
  zel::test::Bytes cmd = zel::test::set_locks(7, 2);
  EXPECT_EQ(kivCmdParse(ctx, nullptr, cmd.data(), int(cmd.size()), 1), 16);
  EXPECT_EQ(sent(), (std::vector<std::pair<int, KeySym>>{{KeyPress, XK_Caps_Lock}, {KeyRelease, XK_Caps_Lock}}));
  EXPECT_EQ(kivInputGetKeyboardLocks(ctx), 0);
  XDestroyWindow(dpy, w);
  XSync(dpy, False);
}

TEST_F(KeyHook, WithoutADisplayNothingHangs) {
  const std::string saved = std::getenv("DISPLAY");
  setenv("DISPLAY", ":0.99-no-such-display", 1);
  kivInputKeyboardHook(ctx);
  kivInputKeyboardUnhook(ctx);
  EXPECT_EQ(input->hookThread, nullptr);
  kivInputSetLocks(ctx, 3);
  EXPECT_EQ(kivInputGetKeyboardLocks(ctx), 0);
  EXPECT_EQ(kivInputGetModState(), 0);
  setenv("DISPLAY", saved.c_str(), 1);
}

// A made-up key event, sent to a window of ours, arrives as the press or
// release of the keysym's key with the state given.
TEST_F(KeyHook, MadeUpKeyEventsArriveAsKeys) {
  const Window root = DefaultRootWindow(dpy);
  const Window win = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  XSelectInput(dpy, win, KeyPressMask | KeyReleaseMask);
  for (int press : {1, 0}) {
    XKeyEvent e = createKeyEvent(dpy, win, root, press, XK_q, ShiftMask);
    EXPECT_EQ(e.keycode, unsigned(keycode(XK_q)));
    ASSERT_NE(XSendEvent(dpy, win, True, press ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&e)), 0);
    XSync(dpy, False);
    XEvent got{};
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      if (XCheckWindowEvent(dpy, win, KeyPressMask | KeyReleaseMask, &got))
        seen = true;
      else
        usleep(10 * 1000);
    }
    ASSERT_TRUE(seen) << "press " << press;
    EXPECT_EQ(got.type, press ? KeyPress : KeyRelease);
    EXPECT_EQ(got.xkey.keycode, unsigned(keycode(XK_q)));
    EXPECT_EQ(got.xkey.state, unsigned(ShiftMask));
    EXPECT_EQ(got.xkey.window, win);
  }
  XDestroyWindow(dpy, win);
}

TEST(KeyHookHooks, FixedValues) {
  const int exits[] = {0, 1, 128, 2, 256, 4, 131072, 1024, 2048, 8192, 16384, 0};
  for (int i = 0; i <= 11; ++i) EXPECT_EQ(kivInputMapExitKey(i), exits[i]) << i;
  EXPECT_EQ(kivInputGetDefaultHostKey(), 3);
  EXPECT_EQ(kivInputGetLocks(), 0);
  EXPECT_EQ(kivInputPointerGrab(), 0);
}

}  // namespace
