// Device-manager lines from outside: the key=value cutter and the message
// handler (callme, allocate, beat, unknown words) must never read or write
// outside the line, whatever it holds. The record has no server address and
// no devices, so nothing here reaches the network.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rdd/rdd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static KivRDD* rdd = kivRDDNew();
  if (size == 0) return 0;
  const int max = 1 + data[0] % 12;
  // Exactly sized, so a stray byte shows.
  std::vector<char> line(data + 1, data + size);
  line.push_back(0);
  std::vector<rdd_kv> tokens(static_cast<size_t>(max));
  char* rest = nullptr;
  std::vector<char> copy = line;
  const int n = parseKV(copy.data(), tokens.data(), max, &rest);
  if (n < 0 || n > max) std::abort();
  for (int i = 0; i < n; i++)
    if (!tokens[size_t(i)].key || !tokens[size_t(i)].val) std::abort();
  processMessage(rdd, line.data());
  return 0;
}
