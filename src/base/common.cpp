#include "base/common.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

extern "C" {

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

}  // extern "C"
