// The client's DSA identity: a 20-byte key seed kept as base64 in "DSAKey"
// and the index of its parameter set in "DSAIndex".
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"
#include "crypto/codec.h"
#include "crypto/random.h"
#include "session/sessionauth.h"

namespace {

constexpr int kSeedBytes = 20;

// Random bytes from the system's random device; false when it cannot be read.
bool random_bytes(uint8_t* out, int n) { return truerand(out, n) >= 0; }

}  // namespace

extern "C" {

void settings_make_identity(KivSettings* s) {
  if (!s) return;
  zel::SettingsLock lock(s);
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
  zel::SettingsLock lock(s);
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
  KivSession* session = kivClientGetSession(ctx);
  kivSessionSetDSAKey(session, seed, kSeedBytes);
  kivSessionSetDSAIndex(session, kivSettingsGetDSAIndex(s));
  kivSessionInitClientAuth(session);
  const char* id = kivSettingsGetId(s);
  if (!id || !*id) {
    char* md5 = kivSessionGetMD5Id(session, 0);
    if (md5) kivSettingsSetId(s, md5);
    std::free(md5);
  }
  explicit_bzero(seed, sizeof seed);
}

}  // extern "C"
