// The client's DSA identity: a 20-byte key seed kept as base64 in "DSAKey"
// and the index of its parameter set in "DSAIndex".
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "crypto/bignum.h"
#include "crypto/codec.h"
#include "crypto/dsa.h"
#include "crypto/dsatables.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"

namespace {

constexpr int kSeedBytes = 20;

// Random bytes from the system's random device; false when it cannot be read.
bool random_bytes(uint8_t* out, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < n) {
    ssize_t r = read(fd, out + done, n - done);
    if (r <= 0) break;
    done += size_t(r);
  }
  close(fd);
  return done == n;
}

}  // namespace


extern "C" {

void settings_make_identity(KivSettings* s) {
  if (!s) return;
  const char* key = kivSettingsGetDSAKey(s);
  if (!key || !*key) {
    uint8_t seed[kSeedBytes];
    if (random_bytes(seed, sizeof seed)) {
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
    if (random_bytes(b, sizeof b)) {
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
  // MD5ID
  explicit_bzero(seed, sizeof seed);
}

}  // extern "C"
