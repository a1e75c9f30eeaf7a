// The control API: the library's exported face over the one client context
// of the process. kivControlInit starts the library and makes the context;
// every other call forwards to the part of the context it names.
//
// Calls made before kivControlInit (all but kivControlInit, kivControlLog,
// kivControlGetKeyboardModState and the two menu-bar calls) print
// "ctx not inited, you must call kivControlInit()" on standard error and
// abort the process.
//
// Texts and records handed out (addresses, attributes, state changes, key
// events, the reader list) are new and belong to the caller.
#pragma once

#include "base/list.h"
#include "display/keyhook.h"
#include "session/session.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivDisplay;
struct KivDevice;
struct KivAudio;
struct KivNet;
struct KivRDD;

// ------------------------------------------------------ start and connection

// Starts the library once per process: tick clock, file-creation mask 077,
// socket start-up, thread layer, timer thread, video display thread, client
// context, input side. Non-null when the library runs; a later call starts
// nothing again and returns the first call's result.
void* kivControlInit(void);
// 1 when a session thread already runs (nothing else happens); else applies
// the settings, starts the session thread and returns 0.
int kivControlConnect(void);
// Stops device redirection, the session thread, the render and network queue
// threads and audio; returns 0.
int kivControlDisconnect(void);
// -1 when another process holds the profile named by the settings, else 0.
int kivControlAlreadyRunning(void);
void kivControlSessionStartKeepAlives(void);
void kivControlSessionStopKeepAlives(void);
// Blocks for the next session state change; the caller frees it.
KivSessionStateChange* kivControlSessionGetStateChange(void);
void kivControlMTUAutoDetectReset(void);
// Connection-security indicator: 0x1F..0x22 and 0x33..0x36, or 0.
int kivControlGetENAState(void);
// The session socket's local / peer address as text (46 bytes, the caller
// frees it), or null while there is no session socket.
char* kivControlGetClientIP(void);
char* kivControlGetServerIP(void);
void kivControlSetMonitors(const char* text);

// ------------------------------------------------------------------ profile

void kivControlProfileSetName(const char* name);
// 0 done, 1 failed.
int kivControlProfileLoad(void);
int kivControlProfileSave(void);
// 1 when the profile file exists with at least one byte, else 0.
int kivControlCheckProfileExists(void);
// A new text of the attribute's value (the caller frees it), or null.
char* kivControlProfileGetAttribute(const char* key);
// 0 accepted, 3 for a key the settings do not know.
int kivControlProfileSetAttribute(const char* key, const char* value);
void kivControlLogSetName(const char* name);
// Writes text verbatim (never as a format) as one log message.
void kivControlLog(int domain, int level, const char* text);

// -------------------------------------------------------------------- input

void kivControlInputProcessKey(int usage, int modifiers, int locks);
void kivControlInputProcessKeyWithCountry(int usage, int modifiers, int locks, int country);
int kivControlInputProcessUnicodeKey(int key, int flag);
int kivControlInputProcessMouse(int buttons, int x, int y);
int kivControlInputProcessMouseWheel(int buttons, int x, int y);
// Blocks for the next local key event; the caller frees it.
KivKeyEvent* kivControlInputGetEvents(void);
int kivControlInputGetSystemLocale(void);
int kivControlGetKeyboardLocks(void);
void kivControlSyncKeyboardLocks(int locks);
int kivControlGetKeyboardModState(void);
int kivControlGetKeyboardCaptured(void);
// 1 grabs the local keyboard (the keyboard hook), 0 lets it go.
void kivControlSetKeyboardCaptured(int state);
void kivControlSetKeyboardCountryCode(int code);
void kivControlshowMacMenubarAndDock(void);
void kivControlhideMacMenubarAndDock(void);

// ---------------------------------------------------------- devices, parts

struct KivDisplay* kivControlGetDisplay(void);
struct KivDisplay* kivControlGetMMDisplay(void);
struct KivDevice* kivControlGetDevice(void);
struct KivAudio* kivControlGetAudio(void);
struct KivNet* kivControlGetNet(void);
struct KivRDD* kivControlGetRDD(void);
int kivControlGetAudioMute(void);
void kivControlSetAudioMute(int mute);
// A new list of new texts: the smart-card readers in use, the last slot
// first, and "AUTOREADER" last. The caller frees the list and its texts.
KivList* kivControlGetSCList(void);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// The context kivControlInit made, or null before it (no abort).
KivCtx* control_ctx();
}  // namespace zel
#endif
