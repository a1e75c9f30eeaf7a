#include "control/control.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio.h"
#include "audio/device.h"
#include "base/common.h"
#include "base/inet.h"
#include "base/intr.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/timeout.h"
#include "client/apply.h"
#include "client/client.h"
#include "rdd/rdd.h"
#include "rdd/rdd_sc.h"
#include "rdd/scard.h"
#include "client/mm.h"
#include "client/profile.h"
#include "client/settings.h"
#include "display/input.h"
#include "display/keytables.h"
#include "media/vpdisplay.h"
#include "session/mtu.h"
#include "session/netthread.h"
#include "session/sessionthread.h"

namespace {

// The process's one client context: set once by kivControlInit and never
// cleared. Other threads read it without a lock.
std::atomic<KivCtx*> g_ctx{nullptr};
// The first start-up's result, handed back by any later kivControlInit.
void* g_init_result = nullptr;
bool g_threads_started = false;  // under g_init_lock
// Serialises start-ups, so that two racing kivControlInit calls start one
// timer thread, one video display thread and one context.
KivMutexStatic g_init_lock = KIV_MUTEX_STATIC_INIT;
// Serialises connects and disconnects: the session thread's handle is tested
// and set in two steps, and two connects passing the test together would
// start two session threads, leaving the first one running unreachable.
KivMutexStatic g_connect_lock = KIV_MUTEX_STATIC_INIT;

constexpr size_t kAddressText = 46;
constexpr char kAutoReader[] = "AUTOREADER";

// The context, or the end of the process when the library was not started.
KivCtx* ctx() {
  KivCtx* c = g_ctx.load(std::memory_order_acquire);
  if (!c) {
    std::fputs("ctx not inited, you must call kivControlInit()\n", stderr);
    std::abort();
  }
  return c;
}

// A socket address as a new 46-byte text, or null.
char* address_text(const sockaddr* address) {
  if (!address) return nullptr;
  auto* text = static_cast<char*>(std::calloc(1, kAddressText));
  if (!text) return nullptr;
  const char* shown;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    shown = kw_inet_ntop(AF_INET, &in->sin_addr, text, kAddressText);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    shown = kw_inet_ntop(AF_INET6, &in6->sin6_addr, text, kAddressText);
  }
  // An unknown family gives a fixed text that is not the buffer's.
  if (shown != text) std::snprintf(text, kAddressText, "%s", shown);
  return text;
}

}  // namespace

namespace zel {
KivCtx* control_ctx() { return g_ctx.load(std::memory_order_acquire); }
}  // namespace zel

extern "C" {

// ------------------------------------------------------ start and connection

void* kivControlInit(void) {
  zel::KivStaticLock lock(&g_init_lock);
  if (g_ctx.load(std::memory_order_acquire)) return g_init_result;
  // The threads start once, even when a context could not be made and a
  // later call tries again.
  if (!g_threads_started) {
    intr_init();
    umask(077);
    kivCommonSocketStartup();
    kivThreadInit();
    kivTimeoutInit();
    if (vp_init_display() != 0)
      kivLog(KIV_LOG_MULTIMEDIA, KIV_LOG_WARNING, "kivControlInit: the video display thread did not start");
    g_threads_started = true;
  }
  KivCtx* c = kivCtxNew();
  if (!c) return nullptr;
  kivInputSetCtx(c);
  g_ctx.store(c, std::memory_order_release);
  // The smart-card monitor: its handle, or the smart-card record when smart
  // cards are off (null when the thread could not start).
  g_init_result = kivSmartCardCreateThread(c);
  return g_init_result;
}

int kivControlConnect(void) {
  KivCtx* c = ctx();
  zel::KivStaticLock lock(&g_connect_lock);
  if (kivSessionThreadRunning(kivClientGetSession(c))) return 1;
  kivSettingsApply(c);
  kivSessionCreateThread(c);
  return 0;
}

int kivControlDisconnect(void) {
  KivCtx* c = ctx();
  zel::KivStaticLock lock(&g_connect_lock);
  kivRDDStop(kivClientGetRDD(c));
  kivSessionStopThread(kivClientGetSession(c));
  kivNetStopThread(c);
  kivNetStopQueueThread(c);
  // Audio stops last: recording, then playback.
  kivAudioStopThread(kivClientGetAudio(c));
  return 0;
}

int kivControlAlreadyRunning(void) {
  KivCtx* c = ctx();
  return kivCommonExitIfAlreadyRunning(c, kivSettingsGetName(kivClientGetSettings(c)));
}

void kivControlSessionStartKeepAlives(void) { kivSessionStartKeepAlives(kivClientGetSession(ctx())); }
void kivControlSessionStopKeepAlives(void) { kivSessionStopKeepAlives(kivClientGetSession(ctx())); }

KivSessionStateChange* kivControlSessionGetStateChange(void) {
  return kivSessionGetChangeEvent(kivClientGetSession(ctx()));
}

void kivControlMTUAutoDetectReset(void) {
  kivMtuSetToDiscover(ctx());
}

int kivControlGetENAState(void) {
  static constexpr int kStates[8] = {0x1F, 0x20, 0x21, 0x22, 0x33, 0x34, 0x35, 0x36};
  int row = kivSessionGetENAShowState(kivClientGetSession(ctx()));
  return row >= 0 && row < 8 ? kStates[row] : 0;
}

char* kivControlGetClientIP(void) { return address_text(kivSessionGetLocalAddress(kivClientGetSession(ctx()))); }
char* kivControlGetServerIP(void) { return address_text(kivSessionGetRemoteAddress(kivClientGetSession(ctx()))); }

void kivControlSetMonitors(const char* text) { kivSessionSetMonitors(kivClientGetSession(ctx()), text); }

// ------------------------------------------------------------------ profile

void kivControlProfileSetName(const char* name) { kivSettingsSetName(kivClientGetSettings(ctx()), name); }
int kivControlProfileLoad(void) { return kivSettingsLoad(ctx()) ? 0 : 1; }
int kivControlProfileSave(void) { return kivSettingsSave(ctx()) ? 0 : 1; }
int kivControlCheckProfileExists(void) { return kivSettingsCheckProfileExists(ctx()) == 1 ? 1 : 0; }

char* kivControlProfileGetAttribute(const char* key) {
  return kivSettingsGetAttrib(kivClientGetSettings(ctx()), key);
}

int kivControlProfileSetAttribute(const char* key, const char* value) {
  return kivSettingsSetAttribValue(kivClientGetSettings(ctx()), key, value) ? 0 : 3;
}

void kivControlLogSetName(const char* name) { kivSettingsLogFileSetName(kivClientGetSettings(ctx()), name); }

void kivControlLog(int domain, int level, const char* text) {
  if (!text) return;
  // One message as it stands: its own final line break, if any, ends the line.
  size_t n = std::strlen(text);
  if (n && text[n - 1] == '\n')
    kivLog(domain, level, "%.*s\n", static_cast<int>(n - 1), text);
  else
    kivLog(domain, level, "%s", text);
}

// -------------------------------------------------------------------- input

void kivControlInputProcessKey(int usage, int modifiers, int locks) {
  kivInputProcessKey(ctx(), usage, modifiers, locks);
}

void kivControlInputProcessKeyWithCountry(int usage, int modifiers, int locks, int country) {
  kivInputProcessKeyWithCountry(ctx(), usage, modifiers, locks, country & 0xFF);
}

int kivControlInputProcessUnicodeKey(int key, int flag) {
  return kivInputProcessUnicodeKey(ctx(), static_cast<uint32_t>(key), flag & 0xFF);
}

int kivControlInputProcessMouse(int buttons, int x, int y) { return kivInputProcessMouse(ctx(), buttons, x, y); }
int kivControlInputProcessMouseWheel(int buttons, int x, int y) {
  return kivInputMouseWheel(ctx(), buttons, x, y);
}

KivKeyEvent* kivControlInputGetEvents(void) { return kivInputGetKeyEvent(kivClientGetInput(ctx())); }
int kivControlInputGetSystemLocale(void) { return kivInputGetSystemLocale(kivClientGetInput(ctx())); }
int kivControlGetKeyboardLocks(void) { return kivInputGetKeyboardLocks(ctx()); }
void kivControlSyncKeyboardLocks(int locks) { kivInputSyncKeyboardLocks(ctx(), locks); }
int kivControlGetKeyboardModState(void) { return kivInputGetModState(); }
int kivControlGetKeyboardCaptured(void) { return kivInputGetKeyboardCaptureState(ctx()); }

void kivControlSetKeyboardCaptured(int state) {
  KivCtx* c = ctx();
  // The grab follows what is asked, whatever the stored capture state says:
  // the profile sets that state without grabbing, so a grab asked for after
  // it must still be made, and a grab running under a state of 0 must still
  // be let go. The hook itself refuses a second grab thread.
  if (state == 1)
    kivInputKeyboardHook(c);
  else if (state == 0)
    kivInputKeyboardUnhook(c);
  kivInputSetKeyboardCaptureState(kivClientGetInput(c), state);
}

void kivControlSetKeyboardCountryCode(int code) { kivInputSetCountryCode(kivClientGetInput(ctx()), code); }
void kivControlshowMacMenubarAndDock(void) { kivInputShowMacMenubarAndDock(); }
void kivControlhideMacMenubarAndDock(void) { kivInputHideMacMenubarAndDock(); }

// ---------------------------------------------------------- devices, parts

KivDisplay* kivControlGetDisplay(void) { return kivClientGetDisplay(ctx()); }
KivDisplay* kivControlGetMMDisplay(void) { return kivMMGetDisplay(kivClientGetMultimedia(ctx())); }
KivDevice* kivControlGetDevice(void) { return kivClientGetDevice(ctx()); }
KivAudio* kivControlGetAudio(void) { return kivClientGetAudio(ctx()); }
KivNet* kivControlGetNet(void) { return kivClientGetNet(ctx()); }
KivRDD* kivControlGetRDD(void) { return kivClientGetRDD(ctx()); }

int kivControlGetAudioMute(void) { return kivDeviceAudioGetMute(kivClientGetDevice(ctx())); }

void kivControlSetAudioMute(int mute) { kivDeviceAudioMute(ctx(), mute); }

KivList* kivControlGetSCList(void) {
  ctx();
  char* automatic = strdup(kAutoReader);
  if (!automatic) return nullptr;
  KivList* list = kivListAdd(nullptr, automatic);
  // The readers in use, each put at the head: the last slot comes first.
  KivSmartCardReaders* table =
      kivSmartCardGetReaders(kivRDDGetSmartCard(kivClientGetRDD(ctx())));
  if (!table) return list;
  kivSmartCardReadersLock(table);
  for (int i = 0; i < KIV_SC_READERS; ++i) {
    KivSmartCardReader* entry = kivSmartCardReadersGetReaderByIndex(table, i);
    const char* name = entry ? kivSmartCardReadersGetName(entry) : nullptr;
    char* copy = name ? strdup(name) : nullptr;
    if (copy) list = kivListAdd(list, copy);
  }
  kivSmartCardReadersUnlock(table);
  return list;
}

}  // extern "C"
