// Operating-system helpers shared by several parts.
#pragma once

#include "base/kstring.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends the user directory ($HOME, or "/" when HOME is unset, followed by
// "/.KIRU/") to out, creating the directory when missing; returns 1.
int kivCommonGetUserDir(KivString* out);
// 1 when name contains '/', else 0 (a name without '/' lives in the user
// directory).
int kivCommonIsPath(const char* name);

#ifdef __cplusplus
}
#endif
