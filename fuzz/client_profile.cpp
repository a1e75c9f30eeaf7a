// The profile text: the section line, key=value lines of every attribute,
// lists and session sizes, as a profile file of at most 10,239 bytes holds
// them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/list.h"
#include "client/profile.h"
#include "client/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 10239) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  KivSettings* s = kivSettingsNew();
  kivSettingsLoadFromString(s, text.c_str());
  static const char* const keys[] = {"DSAKey", "DSAIndex", "MTU", "BW", "Screen", "HostKey", "SessionSize",
                                     "Server", "SmartCardDisableList", "Id", "WindowX", "SaveSecure"};
  for (const char* k : keys) std::free(kivSettingsGetAttrib(s, k));
  // Sizes are kept as written and bounded when the settings are applied;
  // parsing any of them must still be safe.
  for (KivList* n = kivSettingsGetSessionSize(s); n; n = kivListNext(n)) {
    int w = 0, h = 0;
    kivSettingsParseSessionSize(static_cast<const char*>(kivListGetData(n)), &w, &h);
  }
  kivSettingsDelete(s);
  return 0;
}
