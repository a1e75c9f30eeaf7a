// The settings record: the client's profile in memory.
//
// Forty attributes, each with a key (the name used in the profile file and by
// the front end), a default and a valid range. Typed getters and setters keep
// every stored value in range (a value out of range becomes the default);
// kivSettingsSetAttribValue and kivSettingsGetAttrib read and write them by
// key as text. Texts and list items are heap strings owned by the record.
#pragma once

#include "base/list.h"
#include "base/kstring.h"
#include "base/thread.h"

extern "C" {

struct KivSettings {
  char* name;         // profile name, also the profile's file name
  char* logFileName;  // log file name
  char* DSAKey;       // base64 of the 20-byte key seed, or null
  int DSAIndex;
  int DSAIndexSet;    // 1 once an index was stored or made
  int Fullscreen;
  int AutoSize;
  int Scale;
  int Audio;
  int AudioRecord;
  int MTU;
  int BW;
  int Compression;
  int Lossless;
  int LogInfo;
  int LogWarning;
  int LogCritical;
  int NetworkProtocol;
  int Logging;
  int Screen;
  int HostKey;
  KivList* SessionSize;
  int Smartcard;
  char* SmartCardHotDeskReader;
  KivList* SmartCardDisableList;
  int SaveSecure;
  int Clipboard;
  int Serial;
  int USB;
  KivList* USBEnableList;
  KivList* USBDisableList;
  char* KeyboardCountryCode;
  KivList* Server;
  char* Id;
  int WindowMaximized;
  int WindowX;
  int WindowY;
  int WindowWidth;
  int WindowHeight;
  int KeyboardCaptured;
  int MTUAutoDetect;
  char* AudioPlaybackDevice;
  char* AudioRecordDevice;
  // Guards every field: the front end's threads set and read attributes
  // while connect applies them. Recursive, so that a whole apply, load or
  // save holds it across the accessors it calls.
  struct KivMutex* lock;
};

KivSettings* kivSettingsNew(void);
void kivSettingsDelete(KivSettings* settings);

// Profile and log file names.
const char* kivSettingsGetName(KivSettings* settings);
void kivSettingsSetName(KivSettings* settings, const char* name);
const char* kivSettingsLogFileGetName(KivSettings* settings);
void kivSettingsLogFileSetName(KivSettings* settings, const char* name);

// Identity: the key seed text and the parameter-set index.
const char* kivSettingsGetDSAKey(KivSettings* settings);
void kivSettingsSetDSAKey(KivSettings* settings, const char* key);
int kivSettingsGetDSAIndex(KivSettings* settings);
void kivSettingsSetDSAIndex(KivSettings* settings, int index);
void kivSettingsResetDSAIndex(KivSettings* settings);

// Booleans (0 or 1) and ranged integers: the setter stores the default for a
// value out of range and returns what it stored; the getter resets a stored
// value out of range to the default.
#define ZEL_SETTINGS_DECLARE_INT(Name)                  \
  int kivSettingsGet##Name(KivSettings* settings);      \
  int kivSettingsSet##Name(KivSettings* settings, int value);
ZEL_SETTINGS_DECLARE_INT(Fullscreen)
ZEL_SETTINGS_DECLARE_INT(AutoSize)
ZEL_SETTINGS_DECLARE_INT(Scale)
ZEL_SETTINGS_DECLARE_INT(Audio)
ZEL_SETTINGS_DECLARE_INT(AudioRecord)
ZEL_SETTINGS_DECLARE_INT(MTU)
ZEL_SETTINGS_DECLARE_INT(BW)
ZEL_SETTINGS_DECLARE_INT(Compression)
ZEL_SETTINGS_DECLARE_INT(Lossless)
ZEL_SETTINGS_DECLARE_INT(LogInfo)
ZEL_SETTINGS_DECLARE_INT(LogWarning)
ZEL_SETTINGS_DECLARE_INT(LogCritical)
ZEL_SETTINGS_DECLARE_INT(NetworkProtocol)
ZEL_SETTINGS_DECLARE_INT(Logging)
ZEL_SETTINGS_DECLARE_INT(Screen)
ZEL_SETTINGS_DECLARE_INT(HostKey)
ZEL_SETTINGS_DECLARE_INT(Smartcard)
ZEL_SETTINGS_DECLARE_INT(SaveSecure)
ZEL_SETTINGS_DECLARE_INT(Clipboard)
ZEL_SETTINGS_DECLARE_INT(Serial)
ZEL_SETTINGS_DECLARE_INT(USB)
ZEL_SETTINGS_DECLARE_INT(WindowMaximized)
ZEL_SETTINGS_DECLARE_INT(WindowX)
ZEL_SETTINGS_DECLARE_INT(WindowY)
ZEL_SETTINGS_DECLARE_INT(WindowWidth)
ZEL_SETTINGS_DECLARE_INT(WindowHeight)
ZEL_SETTINGS_DECLARE_INT(KeyboardCaptured)
ZEL_SETTINGS_DECLARE_INT(MTUAutoDetect)
#undef ZEL_SETTINGS_DECLARE_INT

// Texts: the getter returns the record's own text (or null); the setter
// stores a copy (null stays null).
#define ZEL_SETTINGS_DECLARE_TEXT(Name)                         \
  const char* kivSettingsGet##Name(KivSettings* settings);      \
  void kivSettingsSet##Name(KivSettings* settings, const char* value);
ZEL_SETTINGS_DECLARE_TEXT(SmartCardHotdeskReader)
ZEL_SETTINGS_DECLARE_TEXT(KeyboardCountryCode)
ZEL_SETTINGS_DECLARE_TEXT(Id)
ZEL_SETTINGS_DECLARE_TEXT(AudioPlaybackDevice)
ZEL_SETTINGS_DECLARE_TEXT(AudioRecordDevice)
#undef ZEL_SETTINGS_DECLARE_TEXT

// Lists of heap strings: the getter returns the record's own list; the setter
// takes ownership of the given list and deletes the old one with its items.
#define ZEL_SETTINGS_DECLARE_LIST(Name)                  \
  KivList* kivSettingsGet##Name(KivSettings* settings);  \
  void kivSettingsSet##Name(KivSettings* settings, KivList* list);
ZEL_SETTINGS_DECLARE_LIST(SessionSize)
ZEL_SETTINGS_DECLARE_LIST(SmartCardDisableList)
ZEL_SETTINGS_DECLARE_LIST(USBEnableList)
ZEL_SETTINGS_DECLARE_LIST(USBDisableList)
ZEL_SETTINGS_DECLARE_LIST(Server)
#undef ZEL_SETTINGS_DECLARE_LIST

// Puts a copy of text at the head of the list and drops its older duplicate.
void kivSettingsAddServer(KivSettings* settings, const char* text);
void kivSettingsAddSessionSize(KivSettings* settings, const char* text);

// Limits offered to the front end.
int kivSettingsGetMTUMin(void);
int kivSettingsGetMTUMax(void);
int kivSettingsGetBWMin(void);
int kivSettingsGetBWMax(void);
int kivSettingsGetSessionMin(void);
int kivSettingsGetSessionMax(void);

// "Auto size" gives 1 with 0 by 0; "WxH" gives 1 with both sides kept within
// kivSettingsGetSessionMin()..kivSettingsGetSessionMax(); a text without "x"
// gives 0 with 0 by 0; null gives 0 and leaves width and height alone.
int kivSettingsParseSessionSize(const char* text, int* width, int* height);

// By key, as text. SetAttribValue returns 1 for a known key, 0 otherwise;
// GetAttrib returns a new heap text (free it) or null.
int kivSettingsSetAttribValue(KivSettings* settings, const char* key, const char* value);
char* kivSettingsGetAttrib(KivSettings* settings, const char* key);

// Appends the profile's path to string; null when the user directory cannot
// be had.
KivString* kivSettingsGetFilename(KivSettings* settings, KivString* string);

}  // extern "C"

namespace zel {
// Decimal text to a 32-bit value: leading blanks and a sign allowed, the
// digits read as far as they go, and a value beyond 32 bits saturated to
// INT32_MIN/INT32_MAX instead of wrapping. Null or no digits gives 0.
int settings_parse_int(const char* text);
// True when the text is a whole decimal number (optional sign, at least one
// digit, nothing after it) within 32 bits; the value goes to out.
bool settings_parse_int_strict(const char* text, int& out);
}  // namespace zel

#ifdef __cplusplus
namespace zel {
// Holds the settings record's lock for a scope (nothing for a null record).
class SettingsLock {
 public:
  explicit SettingsLock(KivSettings* s) : m_(s ? s->lock : nullptr) {
    if (m_) kivMutexLock(m_);
  }
  ~SettingsLock() {
    if (m_) kivMutexUnlock(m_);
  }
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;

 private:
  KivMutex* m_;
};
}  // namespace zel
#endif
