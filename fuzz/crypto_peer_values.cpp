// Numbers as a server sends them (any length, any value) through the checks
// that take them: the server-signature verification, the peer's
// Diffie-Hellman value, and the signature-trailer check. None of them may end
// the process (a critical big-number error would), hang or overrun.
#include <cstddef>
#include <cstdint>

#include "crypto/dh.h"
#include "crypto/dsa.h"
#include "crypto/dsatables.h"

namespace {

Bignum* field(const unsigned char* f, int bytes) {
  Bignum* n = itobig(0);
  RSA_bufToBig(f, bytes, n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DiffieHellmanSet* set = InitDiffieHellmanSet(767, &g1p, &g1q, &g1a);
  static EGPublicKey server = {field(authKey.p, 64), field(authKey.q, 20), field(authKey.g, 64),
                               field(authKey.y, 64)};
  if (size < 3 || size > 8192) return 0;
  const int mode = data[0] % 3;
  const size_t split = 1 + (size_t(data[1]) << 8 | data[2]) % (size - 2);
  const unsigned char* a = data + 3;
  const int la = int(split > size - 3 ? size - 3 : split);
  const unsigned char* b = a + la;
  const int lb = int(size - 3 - size_t(la));
  Bignum *x = itobig(0), *y = itobig(0), *out = itobig(0);
  newRSA_bufToBig(a, la, x);
  newRSA_bufToBig(b, lb, y);
  if (mode == 0) {
    Bignum* hash = itobig(0x12345);
    DSASig sig = {x, y};
    DSAVerify(hash, &sig, &server);
    freeBignum(hash);
  } else if (mode == 1) {
    Bignum* e = itobig(0xC0FFEE);
    DiffieHellmanGenKey(set, x, e, out);
    freeBignum(e);
  } else {
    dodsa(data, int(size));
  }
  freeBignum(x);
  freeBignum(y);
  freeBignum(out);
  return 0;
}
