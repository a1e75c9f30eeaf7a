// The client's DSA identity: a 20-byte key seed kept as base64 in "DSAKey"
// and the index of its parameter set in "DSAIndex".
#include <cstdint>
#include <cstring>
#include <string>

#include "base/log.h"
#include "crypto/bignum.h"
#include "crypto/codec.h"
#include "crypto/dsa.h"
#include "crypto/dsatables.h"
#include "crypto/random.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"

namespace {

constexpr int kSeedBytes = 20;

// Random bytes from the system's random device; false when it cannot be read.
bool random_bytes(uint8_t* out, int n) { return truerand(out, n) >= 0; }

}  // namespace

namespace zel {

std::string identity_md5_id(const uint8_t* seed, int index) {
  const int count = countDSAparams("params_x1");
  if (count <= 0) return {};
  int pbits = 0, qbits = 0;
  EGParams* params =
      lookupDSAParamsInTable("params_x1", int(uint32_t(index) % uint32_t(count)), &pbits, &qbits);
  if (!params) return {};
  BigPtr seedNumber;
  RSA_bufToBig(seed, kSeedBytes, seedNumber);
  const bool seeded = pbits == 1024 && qbits == 160;
  EGKeySet* keys = genEGKeySet(params, pbits, qbits, seeded ? seedNumber.get() : nullptr);
  std::string id;
  unsigned char md5[16];
  if (keys && md5DSAFingerprint(keys->publicKey, md5)) {
    char hex[2 * sizeof md5 + 1];
    bytesToHex(hex, md5, int(sizeof md5));
    id = hex;
  }
  if (keys) freeEGKeys(keys);
  freeEGParams(params);
  return id;
}

}  // namespace zel

extern "C" {

void settings_make_identity(KivSettings* s) {
  if (!s) return;
  const char* key = kivSettingsGetDSAKey(s);
  if (!key || !*key) {
    uint8_t seed[kSeedBytes];
    if (random_bytes(seed, kSeedBytes)) {
      char text[kSeedBytes * 4 / 3 + 2];
      bytesToBase64(text, seed, kSeedBytes);
      kivSettingsSetDSAKey(s, text);
      explicit_bzero(text, sizeof text);
    } else {
      kivLog(KIV_LOG_ALL, KIV_LOG_WARNING, "settings_make_identity: no random bytes for the DSA key");
    }
    explicit_bzero(seed, sizeof seed);
  }
  if (!s->DSAIndexSet) {
    uint8_t b[4];
    if (random_bytes(b, int(sizeof b))) {
      uint32_t v;
      std::memcpy(&v, b, sizeof v);
      kivSettingsSetDSAIndex(s, static_cast<int>(v));
    } else {
      kivLog(KIV_LOG_ALL, KIV_LOG_WARNING, "settings_make_identity: no random bytes for the DSA index");
    }
  }
}

void settings_apply_identity(KivCtx* ctx) {
  KivSettings* s = kivClientGetSettings(ctx);
  const char* key = kivSettingsGetDSAKey(s);
  uint8_t seed[kSeedBytes];
  int n = key ? base64ToBytes(seed, key, kSeedBytes) : -1;
  if (n != kSeedBytes) {
    // A seed of any other size would leave the key built from stray bytes.
    kivLog(KIV_LOG_ALL, KIV_LOG_WARNING,
           "settings_apply_identity: DSA key is not %d bytes of base64 (%d); identity not applied", kSeedBytes, n);
    explicit_bzero(seed, sizeof seed);
    return;
  }
  // The session takes the seed and the index and builds the client key set
  // from them once it exists in this library; meanwhile the id is computed
  // here from the same key.
  const char* id = kivSettingsGetId(s);
  if (!id || !*id) {
    std::string md5 = zel::identity_md5_id(seed, kivSettingsGetDSAIndex(s));
    if (!md5.empty()) kivSettingsSetId(s, md5.c_str());
  }
  explicit_bzero(seed, sizeof seed);
}

}  // extern "C"
