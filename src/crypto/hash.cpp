/*
 * Adapts the MD5 and SHA-1 functions to the common signatures of HashSwitch, each wrapper picking
 * its own member of the HashState union. A state must therefore stay with one switch from init to
 * final.
 */
#include "crypto/hash.h"

namespace {

void md5Init(HashState* s) { MD5_Init(&s->md5); }
void md5Update(HashState* s, const void* d, int n) { MD5_Update(&s->md5, d, n); }
void md5Final(unsigned char* out, HashState* s) { MD5_Final(out, &s->md5); }
void sha1Init(HashState* s) { SHA1_Init(&s->sha1); }
void sha1Update(HashState* s, const void* d, int n) { SHA1_Update(&s->sha1, d, n); }
void sha1UpdateCompat(HashState* s, const void* d, int n) { SHA1_Update_Compat(&s->sha1, d, n); }
void sha1Final(unsigned char* out, HashState* s) { SHA1_Final(out, &s->sha1); }

}  // namespace

extern "C" {

const HashSwitch MD5sw = {16, md5Init, md5Update, md5Final};
const HashSwitch SHA1sw = {20, sha1Init, sha1Update, sha1Final};
// Differs from SHA1sw in the update alone; init and final are shared.
const HashSwitch SHA1_COMPATsw = {20, sha1Init, sha1UpdateCompat, sha1Final};

}  // extern "C"
