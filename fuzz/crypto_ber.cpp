// The BER readers over arbitrary bytes: keys (full and indexed), signatures
// and the item skipper.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/ber.h"

namespace {

EGParams* lookup(int32_t index) {
  if (index < 0 || index > 15) return nullptr;
  auto* params = static_cast<EGParams*>(clib_malloc(int(sizeof(EGParams))));
  params->p = itobig(23);
  params->q = itobig(11);
  params->g = itobig(uint32_t(index));
  return params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::vector<unsigned char> copy(data, data + size);
  for (int which = 0; which < 4; ++which) {
    AsnBuf in{copy.data(), int32_t(copy.size()), 0};
    switch (which) {
      case 0: freeEGPublicKey(bufGetTaggedDSAPublicKey(&in, 0x40, 0)); break;
      case 1: freeEGPublicKey(bufGetTaggedDSAPublicKeyIndexed(&in, 0x40, 1, lookup)); break;
      case 2: freeDSASig(bufGetTaggedDSASignature(&in, 0, 16)); break;
      default:
        while (in.available > 0 && bufEatDataUnit(&in) == 0) {
        }
        break;
    }
  }
  return 0;
}
