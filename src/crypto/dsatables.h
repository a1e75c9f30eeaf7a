// The built-in DSA tables: the parameter sets "params_x1" from which client
// keys are built, the server-authentication key, and the named key table;
// and the MD5 fingerprint of a DSA public key.
//
// Numbers are big-endian byte strings left-aligned in fixed fields (a field
// holds the number in its first bits/8 bytes); a stored size of 0 stands for
// the default (512 bits for p, 160 for q).
#pragma once

#include <cstdint>

#include "crypto/dsa.h"

extern "C" {

struct DSAParamsEntry {  // 284 bytes
  unsigned char p[128];
  unsigned char q[20];
  unsigned char g[128];
  int32_t pbits;
  int32_t qbits;
};

struct DSAKeyEntry {  // 428 bytes
  char name[16];
  unsigned char p[128];
  unsigned char q[20];
  unsigned char g[128];
  unsigned char y[128];
  int32_t pbits;
  int32_t qbits;
};

extern const DSAParamsEntry dsa_params_x1[16];
extern const int dsa_params_x1_count;
extern const DSAKeyEntry authKey;
extern const DSAKeyEntry dsakeys[15];
extern const int nkeys;

// New parameters of entry index of the table name ("params_x1" only), with
// the sizes in bits stored through the pointers when they are not null; null
// for another name or an index outside the table.
EGParams* lookupDSAParamsInTable(const char* name, int index, int* pbitsOut, int* qbitsOut);
int countDSAparams(const char* name);
const DSAParamsEntry* findDSAparams(const char* name, int index);
const DSAKeyEntry* findDSAkey(const char* name);
int isDSAKey(const char* name);

// The 16-byte MD5 of the key's untagged BER content (y, p, q, g); 1 on
// success, 0 when the encoding fails.
int md5DSAFingerprint(const EGPublicKey* key, unsigned char* out);

// Checks the 64-byte signature trailer at the end of buf: 1 valid, else 0.
int dodsa(const unsigned char* buf, int len);

void sha_print(void);
void __dodsa_nop(void);

}  // extern "C"

static_assert(sizeof(DSAParamsEntry) == 284);
static_assert(sizeof(DSAKeyEntry) == 428);
