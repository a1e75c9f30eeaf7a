// The key=value text of the smart-card bus: both parser forms on any text,
// the writer within its buffer, and what the writer writes read back to the
// same pairs (when no value is empty and nothing holds a tab, which the
// form cannot carry).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rdd/kvlist.h"

namespace {
std::vector<std::pair<std::string, std::string>> pairs(KvPairs* l) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!l || !l->head) return out;
  KvPair* p = l->head;
  do {
    out.emplace_back(p->key, p->value);
    p = p->next;
  } while (p != l->head && out.size() < 100000);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the text ends at its first NUL
  KvPairs* a = kvListFromStringNull(text.c_str());
  kvListFree(a);
  KvPairs* l = kvListFromString(text.c_str());
  auto got = pairs(l);
  for (size_t i = 1; i < got.size(); i++)
    if (!(got[i - 1].first < got[i].first)) std::abort();  // sorted, unique
  std::vector<char> buf(text.size() * 4 + 64);
  const int n = kvListToString(l, "p", buf.data(), int(buf.size()));
  bool plain = true;
  for (auto& kv : got)
    if (kv.second.empty() || kv.first.find('\t') != std::string::npos || kv.second.find('\t') != std::string::npos)
      plain = false;
  if (n < 0) std::abort();  // four bytes per input byte always fit
  if (plain) {
    KvPairs* back = kvListFromString(buf.data() + 2);
    if (pairs(back) != got) std::abort();
    kvListFree(back);
  }
  char small[16];
  kvListToString(l, "prefix", small, sizeof small);
  if (std::memchr(small, 0, sizeof small) == nullptr) std::abort();
  kvListFree(l);
  return 0;
}
