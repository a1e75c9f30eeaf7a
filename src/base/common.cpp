/*
 * Wraps the operating-system services the client needs: its user directory, socket options,
 * keyring secrets, a single-instance file lock and a description of the machine. The functions
 * keep no state of their own beyond the keyring schema, and they append texts to strings the
 * caller owns. The profile lock is held through a descriptor that stays open after a successful
 * call. Saving and loading a secret go through the same schema and naming function, so that a
 * stored item can be found again. The hardware call only gathers figures and leaves the wording to
 * client_hw_texts.
 */
#include "base/common.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client.h"
#include "client/settings.h"

namespace {

constexpr const char* kMagic = "KIRU";

// Items are generic secrets (the keyring's own type for them) found by their
// two attributes alone, so an item made by another client of the keyring
// with the same attributes is found too.
const SecretSchema* kiru_schema() {
  static const SecretSchema schema = [] {
    // Zeroed first, so the attribute after magic has a null name, which ends the list for
    // libsecret.
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "name";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "magic";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Used both as the item's label and as its name attribute. Save and load must build the same text,
// or a stored secret is no longer found.
std::string item_name(const char* section, const char* key) {
  return std::string("Mervik_KIRU_") + section + "_" + key;
}

}  // namespace

extern "C" {

// The trailing slash lets a caller append a bare file name: HOME=/home/u gives /home/u/.KIRU/. The
// mkdir result is ignored because the directory normally exists already, so 1 is returned either
// way.
int kivCommonGetUserDir(KivString* out) {
  const char* home = std::getenv("HOME");
  KivString* dir = kivStringNew(home ? home : "/");
  kivStringAppend(dir, "/.KIRU/");
  // Mode 0777 before the process file-creation mask (077 in the library).
  mkdir(kivStringGetStr(dir), 0777);
  kivStringAppendLen(out, kivStringGetStr(dir), kivStringGetLength(dir));
  kivStringDelete(dir);
  return 1;
}

int kivCommonIsPath(const char* name) { return name && std::strchr(name, '/') ? 1 : 0; }

// ------------------------------------------------------------------ sockets

void kivCommonSocketStartup(void) {}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and one bit
// is changed in them.
int kivCommonSetNonblocking(int fd, int on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) < 0 ? -1 : 0;
}

int kivCommonSetSockTimeout(int sock, int seconds, int milliseconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  // The field is in microseconds, so 250 ms becomes 250000. It has to stay below one second, hence
  // the limit on milliseconds; zero in both fields means waiting without a time-out.
  tv.tv_usec = suseconds_t(milliseconds) * 1000;
  return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// ------------------------------------------------------------------- keyring

int kivCommonSaveSecureSetting(const char* section, const char* key, const char* secret) {
  if (!section || !key || !secret) return -1;
  std::string name = item_name(section, key);
  GError* error = nullptr;
  // The null after kMagic ends the variable list of attribute pairs and must stay last.
  gboolean ok = secret_password_store_sync(kiru_schema(), SECRET_COLLECTION_DEFAULT, name.c_str(),
                                           secret, nullptr, &error, "name", name.c_str(), "magic",
                                           kMagic, nullptr);
  if (error) g_error_free(error);
  return ok ? 0 : -1;
}

int kivCommonLoadSecureSetting(const char* section, const char* key, KivString* out) {
  if (!section || !key || !out) return -1;
  std::string name = item_name(section, key);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(kiru_schema(), nullptr, &error, "name", name.c_str(),
                                              "magic", kMagic, nullptr);
  if (error) g_error_free(error);
  // A missing item gives null without setting error, so the pointer decides the result, and out is
  // not touched before this point.
  if (!secret) return -1;
  kivStringAppend(out, secret);
  // libsecret's own free function also wipes the secret from memory.
  secret_password_free(secret);
  return 0;
}

// ------------------------------------------------------------ profile lock

int kivCommonExitIfAlreadyRunning(KivCtx* ctx, const char* name) {
  KivString* path = kivStringNew(nullptr);
  bool named = false;
  if (name) {
    // A bare name such as "work" is placed in the user directory, while "./work" is used as given.
    named = !kivCommonIsPath(name) ? kivCommonGetUserDir(path) != 0 : true;
    if (named) kivStringAppend(path, name);
  } else if (ctx) {
    named = kivSettingsGetFilename(kivClientGetSettings(ctx), path) != nullptr;
  }
  // Without a path there is nothing to lock, and the caller may go on as the first instance.
  if (!named) {
    kivStringDelete(path);
    return 0;
  }
  // Opened for reading and writing, created when missing, and never
  // truncated: the profile keeps the client's settings and identity.
  int fd = open(kivStringGetStr(path), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  kivStringDelete(path);
  if (fd < 0) return 0;
  // flock ties the lock to this opening of the file, so a second call for the same profile within
  // this process also finds it taken and returns -1.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;  // kept open and locked for good
  // close may overwrite errno, so the cause is saved first.
  int err = errno;
  close(fd);
  return err == EWOULDBLOCK ? -1 : 0;
}

// ------------------------------------------------------- client description

int kivCommonGetClientOS(KivString* os, KivString* version) {
  utsname u{};
  if (uname(&u) != 0) {
    kivStringAppend(os, "Unknown");
    kivStringAppend(version, "Unknown");
    return 0;
  }
  kivStringAppend(os, u.sysname);
  kivStringAppend(os, " ");
  kivStringAppend(os, u.release);
  kivStringAppend(version, u.version);
  return 1;
}

int kivCommonGetClientHW(KivString* hw, KivString* mem) {
  utsname u{};
  bool named = uname(&u) == 0;
  // sysconf gives -1 for a figure it cannot tell, which client_hw_texts words as unknown.
  return zel::client_hw_texts(named ? u.machine : nullptr, sysconf(_SC_NPROCESSORS_ONLN),
                              sysconf(_SC_PHYS_PAGES), sysconf(_SC_PAGESIZE), hw, mem);
}

}  // extern "C"

namespace zel {

int client_hw_texts(const char* machine, long cpus, long pages, long page_size, KivString* hw,
                    KivString* mem) {
  int known = 1;
  char figure[32];
  kivStringAppend(hw, machine ? machine : "Unknown");
  kivStringAppend(hw, " Logical Processors:");
  if (cpus > 0) {
    std::snprintf(figure, sizeof figure, "%ld", cpus);
    kivStringAppend(hw, figure);
  } else {
    kivStringAppend(hw, "Unknown");
    known = 0;
  }
  if (!machine) known = 0;
  kivStringAppend(mem, "Physical Memory:");
  if (pages > 0 && page_size > 0) {
    // Multiplied in 64 bits so that a 32-bit long cannot overflow: 4194304 pages of 4096 bytes
    // give 16384 MB.
    std::snprintf(figure, sizeof figure, "%lld MB",
                  static_cast<long long>(uint64_t(pages) * uint64_t(page_size) / 1048576u));
    kivStringAppend(mem, figure);
  } else {
    kivStringAppend(mem, "Unknown");
    known = 0;
  }
  return known;
}

}  // namespace zel
