// The hash switch: one record per hash so that the HMAC and the PRF run over
// MD5, SHA-1 or the compatible SHA-1 without knowing which.
#pragma once

#include "crypto/md5.h"
#include "crypto/sha1.h"

extern "C" {

// The storage of any one hash state (a SHA-1 or an MD5 context).
union HashState {
  SHA1Context sha1;
  MD5Context md5;
};

struct HashSwitch {
  int digestLength;
  void (*init)(HashState* state);
  void (*update)(HashState* state, const void* data, int len);
  void (*final)(unsigned char* digest, HashState* state);
};

extern const HashSwitch MD5sw;          // 16-byte digests
extern const HashSwitch SHA1sw;         // 20-byte digests, standard update
extern const HashSwitch SHA1_COMPATsw;  // 20-byte digests, compatible update

}  // extern "C"
