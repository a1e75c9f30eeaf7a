/*
 * Keeps the client's settings in one KivSettings record, described by a table that ties each text
 * key to a field's offset, kind, default and range. Typed accessors find their table entry by
 * offset and the text accessors find theirs by key, and both then use the same small helpers to
 * check integers and to replace texts and lists. The accessors hold the record's recursive lock
 * while they run, so one may call another. Pointers returned by the typed getters still belong to
 * the record and last until that field is next replaced, while kivSettingsGetAttrib returns a copy
 * the caller frees.
 */
#include "client/settings.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/common.h"
#include "client/profile.h"
#include "display/keyhook.h"

namespace {

constexpr int kMTUMin = 500;
constexpr int kMTUMax = 1500;
constexpr int kBWMin = 0;
constexpr int kBWMax = 75;
constexpr int kSessionMin = 64;
constexpr int kSessionMax = 5120;
// The host key's default is the input side's (kivInputGetDefaultHostKey);
// the table marks it with this placeholder.
constexpr int kDefaultHostKey = INT_MIN;

// The kind fixes the field's C type: int for Bool, Int, IntAny and DSAIndex, char* for Text and
// DSAKey, KivList* for List. It also selects the text form and whether a range applies.
enum class Kind { Bool, Int, IntAny, Text, List, DSAKey, DSAIndex };

struct Attr {
  const char* key;
  Kind kind;
  // Byte offset in KivSettings. It doubles as the entry's identity, since no two fields share an
  // offset.
  size_t offset;
  // Used for the integer kinds only; texts and lists start out null whatever stands here.
  int def;
  // The two limits are read for Int alone. Bool has its own 0 or 1 test, and the other kinds
  // accept any value.
  int lo;
  int hi;
};

// Nothing checks the kind against the field's real type, so a wrong pairing would make field()
// reinterpret the wrong bytes.
#define ZEL_ATTR(key, kind, field, def, lo, hi) {key, Kind::kind, offsetof(KivSettings, field), def, lo, hi}

// Every attribute the record knows, by key.
constexpr Attr kAttrs[] = {
    ZEL_ATTR("DSAKey", DSAKey, DSAKey, 0, 0, 0),
    ZEL_ATTR("DSAIndex", DSAIndex, DSAIndex, -1, 0, 0),
    ZEL_ATTR("Fullscreen", Bool, Fullscreen, 0, 0, 1),
    ZEL_ATTR("AutoSize", Bool, AutoSize, 1, 0, 1),
    ZEL_ATTR("Scale", Bool, Scale, 0, 0, 1),
    ZEL_ATTR("Audio", Bool, Audio, 1, 0, 1),
    ZEL_ATTR("AudioRecord", Bool, AudioRecord, 1, 0, 1),
    ZEL_ATTR("MTU", Int, MTU, 1500, kMTUMin, kMTUMax),
    ZEL_ATTR("BW", Int, BW, 75, kBWMin, kBWMax),
    ZEL_ATTR("Compression", Bool, Compression, 0, 0, 1),
    ZEL_ATTR("Lossless", Bool, Lossless, 0, 0, 1),
    ZEL_ATTR("LogInfo", Bool, LogInfo, 0, 0, 1),
    ZEL_ATTR("LogWarning", Bool, LogWarning, 0, 0, 1),
    ZEL_ATTR("LogCritical", Bool, LogCritical, 0, 0, 1),
    ZEL_ATTR("NetworkProtocol", Int, NetworkProtocol, 0, 0, 2),
    ZEL_ATTR("Logging", Int, Logging, 0, 0, 4095),
    ZEL_ATTR("Screen", Int, Screen, 0, 0, INT_MAX),
    ZEL_ATTR("HostKey", Int, HostKey, kDefaultHostKey, -1, 3),
    ZEL_ATTR("SessionSize", List, SessionSize, 0, 0, 0),
    ZEL_ATTR("Smartcard", Bool, Smartcard, 1, 0, 1),
    ZEL_ATTR("SmartCardHotDeskReader", Text, SmartCardHotDeskReader, 0, 0, 0),
    ZEL_ATTR("SmartCardDisableList", List, SmartCardDisableList, 0, 0, 0),
    ZEL_ATTR("SaveSecure", Bool, SaveSecure, 0, 0, 1),
    ZEL_ATTR("Clipboard", Bool, Clipboard, 1, 0, 1),
    ZEL_ATTR("Serial", Bool, Serial, 1, 0, 1),
    ZEL_ATTR("USB", Bool, USB, 1, 0, 1),
    ZEL_ATTR("USBEnableList", List, USBEnableList, 0, 0, 0),
    ZEL_ATTR("USBDisableList", List, USBDisableList, 0, 0, 0),
    ZEL_ATTR("KeyboardCountryCode", Text, KeyboardCountryCode, 0, 0, 0),
    ZEL_ATTR("Server", List, Server, 0, 0, 0),
    ZEL_ATTR("Id", Text, Id, 0, 0, 0),
    ZEL_ATTR("WindowMaximized", Bool, WindowMaximized, 0, 0, 1),
    ZEL_ATTR("WindowX", IntAny, WindowX, 0, 0, 0),
    ZEL_ATTR("WindowY", IntAny, WindowY, 0, 0, 0),
    ZEL_ATTR("WindowWidth", IntAny, WindowWidth, -1, 0, 0),
    ZEL_ATTR("WindowHeight", IntAny, WindowHeight, -1, 0, 0),
    ZEL_ATTR("KeyboardCaptured", Bool, KeyboardCaptured, 0, 0, 1),
    ZEL_ATTR("MTUAutoDetect", Bool, MTUAutoDetect, 0, 0, 1),
    ZEL_ATTR("AudioPlaybackDevice", Text, AudioPlaybackDevice, 0, 0, 0),
    ZEL_ATTR("AudioRecordDevice", Text, AudioRecordDevice, 0, 0, 0),
};
#undef ZEL_ATTR

// Exact, case-sensitive match; a null or unknown key gives null, which the callers turn into their
// own failure result.
const Attr* find_attr(const char* key) {
  if (!key) return nullptr;
  for (const Attr& a : kAttrs)
    if (std::strcmp(a.key, key) == 0) return &a;
  return nullptr;
}

const Attr& attr_of(size_t offset) {
  for (const Attr& a : kAttrs)
    if (a.offset == offset) return a;
  std::abort();  // every typed accessor names a field of the table
}

// T must be the type that belongs to a.kind, because the cast is unchecked.
template <class T> T& field(KivSettings* s, const Attr& a) {
  return *reinterpret_cast<T*>(reinterpret_cast<char*>(s) + a.offset);
}

bool in_range(const Attr& a, int v) {
  switch (a.kind) {
    case Kind::Bool: return v == 0 || v == 1;
    // BW compares unsigned: a negative value counts as above the maximum.
    case Kind::Int:
      // One comparison covers both ends: for BW, -1 becomes 4294967295, which is above 75. For
      // Screen, whose maximum is INT_MAX, this refuses exactly the negative values.
      if (a.lo == 0) return static_cast<unsigned>(v) <= static_cast<unsigned>(a.hi);
      // Reached by MTU (500 to 1500) and HostKey (-1 to 3). HostKey needs the signed test because
      // -1 is valid there.
      return v >= a.lo && v <= a.hi;
    default: return true;
  }
}

// The placeholder is resolved on use, which lets the table stay constexpr although this default
// comes from a function call.
int default_of(const Attr& a) { return a.def == kDefaultHostKey ? kivInputGetDefaultHostKey() : a.def; }

// Reading can write: a bad value placed straight in the struct is repaired here, so callers need
// the lock even for a get.
int get_int(KivSettings* s, const Attr& a) {
  int& v = field<int>(s, a);
  if (!in_range(a, v)) v = default_of(a);
  return v;
}

// A bad value is not moved to the nearest limit: MTU 100 becomes the default 1500, not the minimum
// 500.
int set_int(KivSettings* s, const Attr& a, int value) {
  int& v = field<int>(s, a);
  v = in_range(a, value) ? value : default_of(a);
  return v;
}

// Null comes back both for null input and when memory runs out, so callers cannot tell the two
// apart.
char* dup_text(const char* t) {
  if (!t) return nullptr;
  size_t n = std::strlen(t);
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c) std::memcpy(c, t, n + 1);
  return c;
}

void set_text(char*& slot, const char* value) {
  // The copy is made before the old text is freed, so value may be the slot's own text, as handed
  // out by a getter. If the copy fails, the slot ends up null.
  char* copy = dup_text(value);
  std::free(slot);
  slot = copy;
}

void set_list(KivList*& slot, KivList* list) {
  // Storing the list already held must do nothing, or the delete below would free the list about
  // to be kept.
  if (slot == list) return;
  kivListDelete(slot, 1);
  slot = list;
}

// Items are the texts before each ";" (empty ones included); a last item not
// followed by ";" is kept too, so "Server=host" keeps its host.
KivList* split_list(const char* value) {
  // Null stands for the empty list, so null and empty text both return it. "a;;b" gives "a", ""
  // and "b".
  KivList* list = nullptr;
  if (!value) return list;
  const char* p = value;
  for (;;) {
    const char* semi = std::strchr(p, ';');
    size_t n = semi ? size_t(semi - p) : std::strlen(p);
    // Nothing is left after a final ";", so "a;" yields one item and not a second, empty one.
    if (!semi && n == 0) break;
    char* item = static_cast<char*>(std::malloc(n + 1));
    // When memory runs out, the items gathered so far are still returned.
    if (!item) break;
    std::memcpy(item, p, n);
    item[n] = 0;
    list = kivListAddAtEnd(list, item);
    if (!semi) break;
    p = semi + 1;
  }
  return list;
}

// Writes ";" after each item, the last included, so "a" and "b" become "a;b;", which split_list
// reads back as the same two items. The closing ";" is also what preserves a last item that is
// empty.
char* join_list(KivList* list) {
  if (!list) return nullptr;
  std::string out;
  for (KivList* n = list; n; n = kivListNext(n)) {
    const char* item = static_cast<const char*>(kivListGetData(n));
    if (item) out += item;
    out += ';';
  }
  return dup_text(out.c_str());
}

char* int_text(int v) {
  // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes suffice.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return dup_text(buf);
}

// The copy goes to the head before the older duplicate is dropped: adding "b" to "a", "b", "c"
// gives "b", "a", "c".
void add_front_unique(KivList*& list, const char* text) {
  if (!text) return;
  list = kivListAdd(list, dup_text(text));
  list = kivListRemoveNthString(list, text, 1, 1);
}

}  // namespace

namespace zel {

int settings_parse_int(const char* text) {
  if (!text) return 0;
  errno = 0;
  long v = std::strtol(text, nullptr, 10);
  // Where long has 64 bits, this turns 5000000000 into 2147483647. Where it has 32, strtol has
  // already saturated and neither test fires.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool settings_parse_int_strict(const char* text, int& out) {
  if (!text) return false;
  const char* p = text;
  if (*p == '-' || *p == '+') p++;
  // strtol would skip leading blanks and accept an empty text as 0; requiring a digit here refuses
  // both.
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // The ERANGE test matters where long has 32 bits, since the saturated result would pass the
  // INT_MAX and INT_MIN tests. On any refusal, out keeps its old value.
  if (*end != 0 || errno == ERANGE || v > INT_MAX || v < INT_MIN) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace zel

extern "C" {

KivSettings* kivSettingsNew(void) {
  // Zeroed memory makes each text, list and lock pointer null, so kivSettingsDelete can also clean
  // up a half-built record.
  auto* s = static_cast<KivSettings*>(std::calloc(1, sizeof(KivSettings)));
  if (!s) return nullptr;
  s->name = dup_text("default");
  s->logFileName = dup_text("default.log");
  for (const Attr& a : kAttrs) {
    switch (a.kind) {
      case Kind::Bool: case Kind::Int: case Kind::IntAny: case Kind::DSAIndex:
        field<int>(s, a) = default_of(a);
        break;
      default: break;
    }
  }
  s->DSAIndexSet = 0;
  // The item is a heap copy because the record frees its list items.
  s->Server = kivListAdd(nullptr, dup_text("Find automatically"));
  s->lock = kivMutexNewRecursive();
  if (!s->lock) {
    kivSettingsDelete(s);
    return nullptr;
  }
  return s;
}

// Takes no lock, so no other thread may still be using the record.
void kivSettingsDelete(KivSettings* s) {
  if (!s) return;
  std::free(s->name);
  std::free(s->logFileName);
  // Walking the table releases each text and list by kind, so a new attribute needs no change
  // here. The two names above are not in the table and are freed by hand.
  for (const Attr& a : kAttrs) {
    if (a.kind == Kind::Text || a.kind == Kind::DSAKey) std::free(field<char*>(s, a));
    if (a.kind == Kind::List) kivListDelete(field<KivList*>(s, a), 1);
  }
  if (s->lock) kivMutexDelete(s->lock);
  std::free(s);
}

// The record must not be null: SettingsLock accepts null, but the field read does not.
const char* kivSettingsGetName(KivSettings* s) {
  zel::SettingsLock lock(s);
  return s->name;
}
void kivSettingsSetName(KivSettings* s, const char* name) {
  zel::SettingsLock lock(s);
  set_text(s->name, name);
}
const char* kivSettingsLogFileGetName(KivSettings* s) {
  zel::SettingsLock lock(s);
  return s->logFileName;
}
void kivSettingsLogFileSetName(KivSettings* s, const char* name) {
  zel::SettingsLock lock(s);
  set_text(s->logFileName, name);
}

const char* kivSettingsGetDSAKey(KivSettings* s) {
  zel::SettingsLock lock(s);
  return s->DSAKey;
}
void kivSettingsSetDSAKey(KivSettings* s, const char* key) {
  zel::SettingsLock lock(s);
  set_text(s->DSAKey, key);
}
// Returns the raw value with no range check; -1 is what a new or reset record holds.
int kivSettingsGetDSAIndex(KivSettings* s) {
  zel::SettingsLock lock(s);
  return s->DSAIndex;
}
// Any value counts as set, even -1, because DSAIndexSet and not the number records that an index
// was stored.
void kivSettingsSetDSAIndex(KivSettings* s, int index) {
  zel::SettingsLock lock(s);
  s->DSAIndex = index;
  s->DSAIndexSet = 1;
}
void kivSettingsResetDSAIndex(KivSettings* s) {
  zel::SettingsLock lock(s);
  s->DSAIndex = -1;
  s->DSAIndexSet = 0;
}

// Name must be both a field and a table entry; a field without an entry compiles but aborts in
// attr_of on first use.
#define ZEL_SETTINGS_DEFINE_INT(Name)                                            \
  int kivSettingsGet##Name(KivSettings* s) {                                     \
    zel::SettingsLock lock(s);                                                   \
    return get_int(s, attr_of(offsetof(KivSettings, Name)));                     \
  }                                                                              \
  int kivSettingsSet##Name(KivSettings* s, int value) {                          \
    zel::SettingsLock lock(s);                                                   \
    return set_int(s, attr_of(offsetof(KivSettings, Name)), value);              \
  }
// These setters change their own field only. Setting SaveSecure or MTUAutoDetect here leaves the
// identity and the MTU alone, unlike kivSettingsSetAttribValue.
ZEL_SETTINGS_DEFINE_INT(Fullscreen)
ZEL_SETTINGS_DEFINE_INT(AutoSize)
ZEL_SETTINGS_DEFINE_INT(Scale)
ZEL_SETTINGS_DEFINE_INT(Audio)
ZEL_SETTINGS_DEFINE_INT(AudioRecord)
ZEL_SETTINGS_DEFINE_INT(MTU)
ZEL_SETTINGS_DEFINE_INT(BW)
ZEL_SETTINGS_DEFINE_INT(Compression)
ZEL_SETTINGS_DEFINE_INT(Lossless)
ZEL_SETTINGS_DEFINE_INT(LogInfo)
ZEL_SETTINGS_DEFINE_INT(LogWarning)
ZEL_SETTINGS_DEFINE_INT(LogCritical)
ZEL_SETTINGS_DEFINE_INT(NetworkProtocol)
ZEL_SETTINGS_DEFINE_INT(Logging)
ZEL_SETTINGS_DEFINE_INT(Screen)
ZEL_SETTINGS_DEFINE_INT(HostKey)
ZEL_SETTINGS_DEFINE_INT(Smartcard)
ZEL_SETTINGS_DEFINE_INT(SaveSecure)
ZEL_SETTINGS_DEFINE_INT(Clipboard)
ZEL_SETTINGS_DEFINE_INT(Serial)
ZEL_SETTINGS_DEFINE_INT(USB)
ZEL_SETTINGS_DEFINE_INT(WindowMaximized)
ZEL_SETTINGS_DEFINE_INT(WindowX)
ZEL_SETTINGS_DEFINE_INT(WindowY)
ZEL_SETTINGS_DEFINE_INT(WindowWidth)
ZEL_SETTINGS_DEFINE_INT(WindowHeight)
ZEL_SETTINGS_DEFINE_INT(KeyboardCaptured)
ZEL_SETTINGS_DEFINE_INT(MTUAutoDetect)
#undef ZEL_SETTINGS_DEFINE_INT

#define ZEL_SETTINGS_DEFINE_TEXT(Name, field)                                    \
  const char* kivSettingsGet##Name(KivSettings* s) {                             \
    zel::SettingsLock lock(s);                                                   \
    return s->field;                                                             \
  }                                                                              \
  void kivSettingsSet##Name(KivSettings* s, const char* value) {                 \
    zel::SettingsLock lock(s);                                                   \
    set_text(s->field, value);                                                   \
  }
ZEL_SETTINGS_DEFINE_TEXT(SmartCardHotdeskReader, SmartCardHotDeskReader)
ZEL_SETTINGS_DEFINE_TEXT(KeyboardCountryCode, KeyboardCountryCode)
ZEL_SETTINGS_DEFINE_TEXT(Id, Id)
ZEL_SETTINGS_DEFINE_TEXT(AudioPlaybackDevice, AudioPlaybackDevice)
ZEL_SETTINGS_DEFINE_TEXT(AudioRecordDevice, AudioRecordDevice)
#undef ZEL_SETTINGS_DEFINE_TEXT

#define ZEL_SETTINGS_DEFINE_LIST(Name)                                           \
  KivList* kivSettingsGet##Name(KivSettings* s) {                                \
    zel::SettingsLock lock(s);                                                   \
    return s->Name;                                                              \
  }                                                                              \
  void kivSettingsSet##Name(KivSettings* s, KivList* list) {                     \
    zel::SettingsLock lock(s);                                                   \
    set_list(s->Name, list);                                                     \
  }
ZEL_SETTINGS_DEFINE_LIST(SessionSize)
ZEL_SETTINGS_DEFINE_LIST(SmartCardDisableList)
ZEL_SETTINGS_DEFINE_LIST(USBEnableList)
ZEL_SETTINGS_DEFINE_LIST(USBDisableList)
ZEL_SETTINGS_DEFINE_LIST(Server)
#undef ZEL_SETTINGS_DEFINE_LIST

void kivSettingsAddServer(KivSettings* s, const char* text) {
  zel::SettingsLock lock(s);
  add_front_unique(s->Server, text);
}
void kivSettingsAddSessionSize(KivSettings* s, const char* text) {
  zel::SettingsLock lock(s);
  add_front_unique(s->SessionSize, text);
}

// The MTU and BW limits come from the constants the table uses, so what the front end offers
// agrees with what set_int accepts.
int kivSettingsGetMTUMin(void) { return kMTUMin; }
int kivSettingsGetMTUMax(void) { return kMTUMax; }
int kivSettingsGetBWMin(void) { return kBWMin; }
int kivSettingsGetBWMax(void) { return kBWMax; }
int kivSettingsGetSessionMin(void) { return kSessionMin; }
int kivSettingsGetSessionMax(void) { return kSessionMax; }

int kivSettingsParseSessionSize(const char* text, int* width, int* height) {
  // Tested before the outputs are cleared, which is why null leaves them untouched.
  if (!text) return 0;
  *width = 0;
  *height = 0;
  // This text has no "x", so without its own test it would be reported as a failure below.
  if (std::strcmp(text, "Auto size") == 0) return 1;
  const char* x = std::strchr(text, 'x');
  if (!x) return 0;
  // The first "x" divides the text: "1024x768" gives 1024 from the copied front part and 768 from
  // the rest.
  std::string w(text, size_t(x - text));
  *width = zel::settings_parse_int(w.c_str());
  *height = zel::settings_parse_int(x + 1);
  return 1;
}

// A result of 1 means only that the key is known; a number out of range still returns 1 after its
// default was stored.
int kivSettingsSetAttribValue(KivSettings* s, const char* key, const char* value) {
  const Attr* a = find_attr(key);
  if (!a) return 0;
  zel::SettingsLock lock(s);
  // Comparisons and number parsing need a non-null text. The text and list cases use value itself,
  // so null clears those fields.
  const char* text = value ? value : "";
  switch (a->kind) {
    case Kind::Bool: {
      // Only the exact word "true" counts; "1", "TRUE" and null all store 0, not the attribute's
      // default.
      int v = std::strcmp(text, "true") == 0 ? 1 : 0;
      if (a->offset == offsetof(KivSettings, SaveSecure)) {
        int old = s->SaveSecure;
        set_int(s, *a, v);
        // Storing the same value again keeps the identity. When the value changes, a DSAKey or
        // DSAIndex set earlier is lost, so SaveSecure has to be set before them.
        if (s->SaveSecure != old) {
          // The identity moves between the file and the keyring: start anew.
          set_text(s->DSAKey, nullptr);
          // Takes the lock already held here, which works because the mutex is recursive;
          // kivSettingsSetMTU below relies on the same.
          kivSettingsResetDSAIndex(s);
          // Fills in only what is missing, so the old key and index must be cleared first or they
          // would survive.
          settings_make_identity(s);
        }
        return 1;
      }
      set_int(s, *a, v);
      // Turning detection on overwrites the MTU, but an MTU set afterwards still takes effect.
      // Turning it off does not bring the earlier MTU back.
      if (a->offset == offsetof(KivSettings, MTUAutoDetect) && v == 1) kivSettingsSetMTU(s, 1500);
      return 1;
    }
    case Kind::Int:
      // An empty text would parse as 0, a valid host key, so it is ignored and the stored choice
      // stays.
      if (a->offset == offsetof(KivSettings, HostKey) && *text == 0) return 1;
      set_int(s, *a, zel::settings_parse_int(text));
      return 1;
    case Kind::IntAny:
      // No default steps in here: an empty WindowWidth stores 0, not -1.
      set_int(s, *a, zel::settings_parse_int(text));
      return 1;
    case Kind::DSAIndex:
      kivSettingsSetDSAIndex(s, zel::settings_parse_int(text));
      return 1;
    case Kind::Text:
    case Kind::DSAKey:
      set_text(field<char*>(s, *a), value);
      return 1;
    case Kind::List:
      set_list(field<KivList*>(s, *a), split_list(value));
      return 1;
  }
  return 0;
}

// Gives the text form that kivSettingsSetAttribValue reads back. Null can mean an unknown key, but
// also an unset text or an empty list.
char* kivSettingsGetAttrib(KivSettings* s, const char* key) {
  const Attr* a = find_attr(key);
  if (!a) return nullptr;
  zel::SettingsLock lock(s);
  switch (a->kind) {
    case Kind::Bool: return dup_text(get_int(s, *a) ? "true" : "false");
    case Kind::Int: return int_text(get_int(s, *a));
    case Kind::IntAny:
    case Kind::DSAIndex: return int_text(field<int>(s, *a));
    case Kind::Text:
    case Kind::DSAKey: return dup_text(field<char*>(s, *a));
    case Kind::List: return join_list(field<KivList*>(s, *a));
  }
  return nullptr;
}

KivString* kivSettingsGetFilename(KivSettings* s, KivString* string) {
  if (!s || !string) return nullptr;
  zel::SettingsLock lock(s);
  if (!s->name) return nullptr;
  // A name that is itself a path is appended as it stands; otherwise the user directory has to go
  // into string before the name.
  if (!kivCommonIsPath(s->name)) {
    if (!kivCommonGetUserDir(string)) return nullptr;
  }
  return kivStringAppend(string, s->name);
}

}  // extern "C"
