// The text decoders that read what the session server and the profile send:
// base64 and hexadecimal into bytes and big numbers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/bignum.h"
#include "crypto/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  unsigned char out[64];
  base64ToBytes(out, text.c_str(), int(sizeof out));
  hexToBytes(out, text.c_str(), int(sizeof out));
  zel::BigPtr n;
  base64ToBig(n, text.c_str(), int(text.size()));
  char back[4096];
  bigToBase64(n, back, int(sizeof back));
  hexToBig(n, text.c_str(), int(text.size()));
  bigToHex(n, back, int(sizeof back));
  return 0;
}
