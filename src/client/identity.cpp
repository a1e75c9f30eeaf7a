// The client's DSA identity: a 20-byte key seed kept as base64 in "DSAKey"
// and the index of its parameter set in "DSAIndex".
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/log.h"
#include "client/client.h"
#include "client/profile.h"
#include "client/settings.h"

namespace {

constexpr int kSeedBytes = 20;
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";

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

// The protocol's base64 (no padding); out holds at least 4n/3 + 2 bytes.
void to_base64(char* out, const uint8_t* in, size_t n) {
  uint32_t acc = 0;
  int bits = 0;
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    acc = (acc << 8) | in[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[k++] = kAlphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out[k++] = kAlphabet[(acc << (6 - bits)) & 63];
  out[k] = 0;
}

// Decodes up to max bytes; -1 when the text holds more.
int from_base64(uint8_t* out, const char* text, int max) {
  uint32_t acc = 0;
  int bits = 0;
  int k = 0;
  for (const char* p = text; *p; p++) {
    const char* at = std::strchr(kAlphabet, *p);
    if (!at) break;
    acc = (acc << 6) | uint32_t(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (k == max) return -1;
      out[k++] = uint8_t(acc >> bits);
    }
  }
  return k;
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
      to_base64(text, seed, sizeof seed);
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
  int n = key ? from_base64(seed, key, kSeedBytes) : -1;
  if (n != kSeedBytes) {
    // A seed of any other size would leave the key built from stray bytes.
    kivLog(KIV_LOG_ALL, KIV_LOG_WARNING,
           "settings_apply_identity: DSA key is not %d bytes of base64 (%d); identity not applied", kSeedBytes, n);
    explicit_bzero(seed, sizeof seed);
    return;
  }
  // The session takes the seed, the index and builds the client key set once
  // it exists in this library; until then the identity stays in the settings.
  explicit_bzero(seed, sizeof seed);
}

}  // extern "C"
