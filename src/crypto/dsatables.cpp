// Lookups in the built-in DSA tables, and the signature-trailer check.
#include "crypto/dsatables.h"

#include <cstring>

#include "crypto/ber.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"

namespace {

constexpr char kTableName[] = "params_x1";

bool is_table(const char* name) { return name && std::strcmp(name, kTableName) == 0; }

// A number from the first bits/8 bytes of a field (default when bits is 0).
Bignum* field_number(const unsigned char* field, int bits, int fallback, int field_size) {
  // A size of 512 takes the first 64 bytes of the field.
  int bytes = (bits ? bits : fallback) / 8;
  // A size that gives no bytes or more than the field holds falls back to the whole field, so the
  // read stays inside it.
  if (bytes < 1 || bytes > field_size) bytes = field_size;
  Bignum* n = itobig(0);
  RSA_bufToBig(field, bytes, n);
  return n;
}

// Compares whole names. The limit of 16 lets a stored name fill its field without a terminator.
const DSAKeyEntry* key_named(const char* name) {
  for (int i = 0; i < nkeys; ++i)
    if (std::strncmp(dsakeys[i].name, name, sizeof dsakeys[i].name) == 0) return &dsakeys[i];
  return nullptr;
}

}  // namespace

extern "C" {

// The caller owns the result and releases it with freeEGParams. The reported sizes are the
// effective ones in whole bytes: a stored 0 comes back as 512 or 160.
EGParams* lookupDSAParamsInTable(const char* name, int index, int* pbitsOut, int* qbitsOut) {
  if (!is_table(name) || index < 0 || index >= dsa_params_x1_count) return nullptr;
  const DSAParamsEntry& e = dsa_params_x1[index];
  int pbytes = (e.pbits ? e.pbits : 512) / 8, qbytes = (e.qbits ? e.qbits : 160) / 8;
  auto* params = static_cast<EGParams*>(clib_malloc(int(sizeof(EGParams))));
  params->p = field_number(e.p, e.pbits, 512, sizeof e.p);
  params->q = field_number(e.q, e.qbits, 160, sizeof e.q);
  params->g = field_number(e.g, e.pbits, 512, sizeof e.g);
  if (pbitsOut) *pbitsOut = 8 * pbytes;
  if (qbitsOut) *qbitsOut = 8 * qbytes;
  return params;
}

int countDSAparams(const char* name) { return is_table(name) ? dsa_params_x1_count : 0; }

const DSAParamsEntry* findDSAparams(const char* name, int index) {
  if (!is_table(name) || index < 0 || index >= dsa_params_x1_count) return nullptr;
  return &dsa_params_x1[index];
}

// Matches by prefix and returns the first entry whose name begins with the given one, whereas
// isDSAKey wants the whole name.
const DSAKeyEntry* findDSAkey(const char* name) {
  if (!name) return nullptr;
  size_t len = std::strlen(name);
  for (int i = 0; i < nkeys; ++i)
    if (std::strncmp(dsakeys[i].name, name, len) == 0 && len <= sizeof dsakeys[i].name) return &dsakeys[i];
  return nullptr;
}

int isDSAKey(const char* name) {
  // A name of 16 or more characters is refused before the table is searched.
  if (!name || std::strlen(name) >= sizeof dsakeys[0].name) return 0;
  return key_named(name) ? 1 : 0;
}

int md5DSAFingerprint(const EGPublicKey* key, unsigned char* out) {
  if (!key || !key->p || !key->q || !key->g || !key->y || !out) return 0;
  // First pass: count the bytes; second: write them.
  AsnBuf counter = {nullptr, 0, 0};
  // With no buffer the encoder only advances count, which then sizes the allocation exactly.
  if (bufPutDSAPublicKeyI(key, &counter) < 0 || counter.available < 0 || counter.count <= 0) return 0;
  const int len = counter.count;
  auto* bytes = static_cast<unsigned char*>(clib_malloc(len));
  AsnBuf writer = {bytes, len, 0};
  int ok = 0;
  // The two passes must agree before the digest counts.
  if (bufPutDSAPublicKeyI(key, &writer) >= 0 && writer.available == 0 && writer.count == len) {
    md5(bytes, len, out);
    ok = 1;
  }
  clib_free(bytes);
  return ok;
}

// Trailer layout by offset: r at 0 and s at 20 (20 bytes each, big-endian), the key name at 40,
// the count of uncovered bytes at 56 and the mark "DSA1" at 60. The named key must be in dsakeys;
// the SHA-1 of the covered bytes is then checked with DSAVerify.
int dodsa(const unsigned char* buf, int len) {
  constexpr int kTrailer = 64;
  if (!buf || len < kTrailer) return 0;
  const unsigned char* t = buf + len - kTrailer;
  if (std::memcmp(t + 60, "DSA1", 4) != 0) return 0;
  char name[17] = {};
  std::memcpy(name, t + 40, 16);  // a name that fills the field is cut there
  const DSAKeyEntry* key = key_named(name);
  if (!key) return 0;
  int32_t uncovered;
  // Copied bytewise because the trailer may start at an unaligned address; the value is read in
  // the machine's own byte order.
  std::memcpy(&uncovered, t + 56, 4);
  // Keeps the hashed length below between 0 and len. With len 1000 and 64 uncovered bytes, the
  // first 936 are hashed.
  if (uncovered < 0 || uncovered > len) return 0;

  unsigned char digest[20];
  sha1(buf, len - uncovered, digest);
  zel::BigPtr hash, r, s;
  RSA_bufToBig(digest, 20, hash);
  RSA_bufToBig(t, 20, r);
  RSA_bufToBig(t + 20, 20, s);
  EGPublicKey pub;
  pub.p = field_number(key->p, key->pbits, 512, sizeof key->p);
  pub.q = field_number(key->q, key->qbits, 160, sizeof key->q);
  pub.g = field_number(key->g, key->pbits, 512, sizeof key->g);
  pub.y = field_number(key->y, key->pbits, 512, sizeof key->y);
  // Only borrows r and s, which their BigPtr owners free, so sig must not go to freeDSASig. pub is
  // also on the stack, and just its four numbers are freed.
  DSASig sig = {r.get(), s.get()};
  int ok = DSAVerify(hash, &sig, &pub);
  freeBignum(pub.p);
  freeBignum(pub.q);
  freeBignum(pub.g);
  freeBignum(pub.y);
  return ok;
}

void sha_print(void) {}
void __dodsa_nop(void) {}

}  // extern "C"
