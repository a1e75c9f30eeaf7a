#include "client/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/common.h"
#include "base/log.h"
#include "base/kstring.h"
#include "client/client.h"
#include "client/settings.h"

namespace {

// At most this much of a profile is read.
constexpr size_t kMaxProfile = 10239;

// The attribute lines of a saved profile, in file order.
constexpr const char* kSavedKeys[] = {
    "Fullscreen", "AutoSize", "Audio", "AudioRecord", "MTU", "BW", "Compression", "Lossless",
    "LogInfo", "LogWarning", "LogCritical", "NetworkProtocol", "Logging", "Screen", "SessionSize",
    "Smartcard", "SmartCardHotDeskReader", "SmartCardDisableList", "SaveSecure", "Clipboard",
    "Serial", "KeyboardCountryCode", "Server", "Id", "WindowMaximized", "WindowX", "WindowY",
    "WindowWidth", "WindowHeight", "HostKey", "KeyboardCaptured", "MTUAutoDetect",
    "AudioPlaybackDevice", "AudioRecordDevice"};

bool profile_path(KivSettings* s, std::string& path) {
  KivString* str = kivStringNew(nullptr);
  bool ok = kivSettingsGetFilename(s, str) != nullptr;
  if (ok) path.assign(kivStringGetStr(str), size_t(kivStringGetLength(str)));
  kivStringDelete(str);
  return ok;
}

// The profile holds the key seed: its directory is for its owner alone.
void secure_user_dir(KivSettings* s) {
  const char* name = kivSettingsGetName(s);
  if (!name || kivCommonIsPath(name)) return;
  KivString* dir = kivStringNew(nullptr);
  if (kivCommonGetUserDir(dir)) {
    struct stat st;
    const char* d = kivStringGetStr(dir);
    if (stat(d, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077))
      chmod(d, st.st_mode & 0700);
  }
  kivStringDelete(dir);
}

// One line of the file: a value stops at its first line break, so nothing
// written can start a line of its own.
void put_line(std::string& out, const char* key, const char* value) {
  out += key;
  out += '=';
  if (value) out.append(value, std::strcspn(value, "\r\n"));
  out += '\n';
}

// A list line: each item followed by ";", each item cut at a line break.
void put_list_line(std::string& out, const char* key, KivList* list) {
  out += key;
  out += '=';
  for (; list; list = kivListNext(list)) {
    if (const char* item = static_cast<const char*>(kivListGetData(list)))
      out.append(item, std::strcspn(item, "\r\n"));
    out += ';';
  }
  out += '\n';
}

KivList* saved_list(KivSettings* s, const char* key) {
  if (std::strcmp(key, "SessionSize") == 0) return kivSettingsGetSessionSize(s);
  if (std::strcmp(key, "SmartCardDisableList") == 0) return kivSettingsGetSmartCardDisableList(s);
  if (std::strcmp(key, "Server") == 0) return kivSettingsGetServer(s);
  return nullptr;
}

bool read_all(int fd, std::string& out, size_t max) {
  char buf[4096];
  while (out.size() < max) {
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return true;
}

bool pwrite_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Rewrites the file in place, so that a descriptor holding the single-instance
// lock keeps naming the profile. Room for the new text is reserved before the
// first byte is written, and a write that fails anyway puts the old text back:
// the profile is never left empty or cut short by a failed save.
bool rewrite_in_place(int fd, const std::string& data) {
  std::string old;
  if (lseek(fd, 0, SEEK_SET) < 0 || !read_all(fd, old, SIZE_MAX)) return false;
  if (data.size() > old.size()) {
    int e = posix_fallocate(fd, 0, off_t(data.size()));
    if (e != 0) return false;
  }
  if (pwrite_all(fd, data) && ftruncate(fd, off_t(data.size())) == 0 && fsync(fd) == 0) return true;
  if (pwrite_all(fd, old)) (void)!ftruncate(fd, off_t(old.size()));
  return false;
}

}  // namespace

extern "C" {

int kivSettingsCheckProfileExists(KivCtx* ctx) {
  std::string path;
  if (!profile_path(kivClientGetSettings(ctx), path)) return 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char c;
  ssize_t n;
  do n = read(fd, &c, 1); while (n < 0 && errno == EINTR);
  close(fd);
  return n > 0 ? 1 : 0;
}

int kivSettingsLoadFromString(KivSettings* s, const char* text) {
  if (!s || !text) return 0;
  zel::SettingsLock lock(s);
  const std::string t(text);
  size_t p = t.find('[');
  if (p == std::string::npos || t.compare(p, 6, "[WEFT]") != 0) return 0;
  size_t nl = t.find('\n', p);
  if (nl == std::string::npos) return 0;
  p = nl + 1;
  while (p < t.size()) {
    // A line without "=" runs on into the next line's key, which then
    // matches nothing; text at the end without any "=" sets nothing.
    size_t eq = t.find('=', p);
    if (eq == std::string::npos) break;
    size_t end = t.find('\n', eq + 1);
    if (end == std::string::npos) end = t.size();
    size_t vend = end;
    if (vend > eq + 1 && t[vend - 1] == '\r') vend--;  // CRLF profiles
    const std::string key = t.substr(p, eq - p);
    const std::string value = t.substr(eq + 1, vend - eq - 1);
    kivSettingsSetAttribValue(s, key.c_str(), value.c_str());
    p = end + 1;
  }
  return 1;
}

int kivSettingsLoad(KivCtx* ctx) {
  KivSettings* s = kivClientGetSettings(ctx);
  zel::SettingsLock lock(s);
  settings_make_identity(s);
  std::string path;
  if (!profile_path(s, path)) return 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::string text;
  bool ok = read_all(fd, text, kMaxProfile);
  close(fd);
  if (!ok || text.empty()) return 0;
  int result = kivSettingsLoadFromString(s, text.c_str());

  if (kivSettingsGetSaveSecure(s)) {
    const char* name = kivSettingsGetName(s);
    KivString* key = kivStringNew(nullptr);
    if (kivCommonLoadSecureSetting(name, "DSAKey", key) == 0) {
      kivSettingsSetDSAKey(s, kivStringGetStr(key));
      KivString* index = kivStringNew(nullptr);
      int value = 0;
      if (kivCommonLoadSecureSetting(name, "DSAIndex", index) == 0 &&
          !zel::settings_parse_int_strict(kivStringGetStr(index), value)) {
        kivLog(KIV_LOG_ALL, KIV_LOG_WARNING,
               "kivSettingsLoad: keyring DSAIndex of profile %s is not a number, using 0", name);
        value = 0;
      }
      kivSettingsSetDSAIndex(s, value);
      kivStringDelete(index);
    }
    kivStringDelete(key);
  }
  return result;
}

int kivSettingsSave(KivCtx* ctx) {
  KivSettings* s = kivClientGetSettings(ctx);
  zel::SettingsLock lock(s);
  std::string path;
  if (!profile_path(s, path)) return 0;
  secure_user_dir(s);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  // An older file may have been made with wider rights.
  (void)fchmod(fd, 0600);

  std::string out = "[WEFT]\n";
  settings_make_identity(s);
  settings_apply_identity(ctx);

  const char* name = kivSettingsGetName(s);
  const char* key = kivSettingsGetDSAKey(s);
  bool inKeyring = false;
  if (kivSettingsGetSaveSecure(s)) {
    if (key && kivCommonSaveSecureSetting(name, "DSAKey", key) != -1) {
      std::string index = std::to_string(kivSettingsGetDSAIndex(s));
      (void)kivCommonSaveSecureSetting(name, "DSAIndex", index.c_str());
      inKeyring = true;
    } else {
      kivLog(KIV_LOG_ALL, KIV_LOG_WARNING,
             "kivSettingsSave: the keyring refused the DSA key of profile %s; it stays in the profile file",
             name);
    }
  }
  if (inKeyring) {
    put_line(out, "DSAKey", "");
    put_line(out, "DSAIndex", "-1");
  } else {
    put_line(out, "DSAKey", key ? key : "");
    put_line(out, "DSAIndex", std::to_string(kivSettingsGetDSAIndex(s)).c_str());
  }
  for (const char* k : kSavedKeys) {
    if (KivList* list = saved_list(s, k)) {
      put_list_line(out, k, list);
      continue;
    }
    char* value = kivSettingsGetAttrib(s, k);
    put_line(out, k, value);
    std::free(value);
  }

  bool ok = rewrite_in_place(fd, out);
  if (close(fd) != 0) ok = false;
  return ok ? 1 : 0;
}

}  // extern "C"
