// Operating-system helpers shared by several parts.
#pragma once

#include "base/kstring.h"

struct KivCtx;

#ifdef __cplusplus
extern "C" {
#endif

// Appends the user directory ($HOME, or "/" when HOME is unset, followed by
// "/.KIRU/") to out, creating the directory when missing; returns 1.
int kivCommonGetUserDir(KivString* out);
// 1 when name contains '/', else 0 (a name without '/' lives in the user
// directory).
int kivCommonIsPath(const char* name);

// Socket start-up hook; nothing to do on this platform.
void kivCommonSocketStartup(void);

// Secure settings in the user's default keyring: a generic secret named
// "Mervik_KIRU_<section>_<key>" with the attributes name (that name) and
// magic ("KIRU"). Save creates or updates the item: 0, or -1 when the keyring
// fails. Load appends the first matching item's secret to out: 0, or -1 on a
// keyring error or when there is none (out unchanged).
int kivCommonSaveSecureSetting(const char* section, const char* key, const char* secret);
int kivCommonLoadSecureSetting(const char* section, const char* key, KivString* out);

// Single-instance check: opens the profile file named by `name` (a name
// without '/' lives in the user directory), or with a null name the profile
// of the context's settings, creating it when missing and never truncating
// it, and takes an exclusive non-blocking lock on it, kept until the process
// ends. -1 when another holder has the lock; 0 otherwise, also when the file
// cannot be opened.
#ifdef __cplusplus
int kivCommonExitIfAlreadyRunning(KivCtx* ctx, const char* name = nullptr);
#else
int kivCommonExitIfAlreadyRunning(struct KivCtx* ctx, const char* name);
#endif

// Appends "<system> <release>" to os and the kernel version to version: 1, or
// 0 with "Unknown" appended to both when the system cannot tell.
int kivCommonGetClientOS(KivString* os, KivString* version);
// Appends "<machine> Logical Processors:<n>" to hw and "Physical Memory:<n> MB"
// to mem, "Unknown" for a figure the system cannot tell: 1 when every figure
// was known, else 0.
int kivCommonGetClientHW(KivString* hw, KivString* mem);

// Adds (on) or removes (off) O_NONBLOCK, keeping the other status flags;
// the result of setting them (0 or -1).
int kivCommonSetNonblocking(int fd, int on);
// Receive time-out (SO_RCVTIMEO) of seconds plus milliseconds (below 1000);
// the setsockopt result.
int kivCommonSetSockTimeout(int sock, int seconds, int milliseconds);

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// The hardware and memory texts from their figures: machine null, cpus below
// 1 and pages or page size below 1 stand for figures the system cannot tell.
int client_hw_texts(const char* machine, long cpus, long pages, long page_size, KivString* hw,
                    KivString* mem);
}  // namespace zel
#endif
