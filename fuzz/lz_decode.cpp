// lz_decode on arbitrary input, with the output limit taken from the first
// two bytes so that small and exact-fit buffers are explored too, checked
// against the plain bit-at-a-time decoder.
#include "session/lz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int outmax = int((data[0] << 8 | data[1]) % 9000);
  data += 2;
  size -= 2;
  // Exact-size heap copies let AddressSanitizer see any overrun.
  std::vector<uint8_t> in(data, data + size);
  std::vector<uint8_t> out(static_cast<size_t>(outmax));
  const int r = lz_decode(in.empty() ? nullptr : in.data(), int(in.size()),
                          out.empty() ? nullptr : out.data(), outmax);
  if (r < -1 || r > outmax) std::abort();
  // The plain decoder is the reference: the same result and bytes.
  std::vector<uint8_t> ref(static_cast<size_t>(outmax));
  const int p = zel::lz_decode_plain(in.empty() ? nullptr : in.data(), int(in.size()),
                                     ref.empty() ? nullptr : ref.data(), outmax);
  if (p != r) std::abort();
  if (r > 0 && std::memcmp(out.data(), ref.data(), static_cast<size_t>(r)) != 0) std::abort();
  return 0;
}
