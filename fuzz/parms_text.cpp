// The parameters file's key=value text, as a TFTP server may send it: every
// pair found must be a non-empty key with a value, both NUL-terminated.
#include "session/tftp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/hashtable.h"
#include "base/list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KIV_TFTP_MAX_FILE) return 0;
  // Exact-size heap copy: ASan sees a read past the received bytes.
  std::vector<char> text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  KivHashTable* t = kivTftpParseParms(text.empty() ? "" : text.data(), text.size());
  if (!t) std::abort();
  KivList* keys = kivHashTableGetKeys(t);
  for (KivList* n = keys; n; n = kivListNext(n)) {
    const char* k = static_cast<const char*>(kivListGetData(n));
    if (!k || !*k) std::abort();  // empty keys are dropped
    const char* v = static_cast<const char*>(kivHashTableLookup(t, k));
    if (!v) std::abort();
    (void)std::strlen(v);
  }
  kivListDelete(keys, 0);
  kivHashTableDelete(t);
  return 0;
}
