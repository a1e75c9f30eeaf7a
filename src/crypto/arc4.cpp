#include "crypto/arc4.h"

#include <cstring>

#include "crypto/prf.h"
#include "crypto/wipe.h"

namespace {

// Runs the generator over len bytes, XORing the keystream into buf.
void crypt(unsigned char* buf, int len, Arc4State* st) {
  if (len <= 0) return;
  unsigned char* S = st->S;
  uint32_t i = st->i, j = st->j;
  for (int n = 0; n < len; ++n) {
    i = (i + 1) & 0xFF;
    const unsigned char si = S[i];
    j = (j + si) & 0xFF;
    const unsigned char sj = S[j];
    S[i] = sj;
    S[j] = si;
    buf[n] ^= S[(si + sj) & 0xFF];
  }
  st->i = i;
  st->j = j;
  st->position = int32_t(uint32_t(st->position) + uint32_t(len));
}

// The generator's steps over a table of the caller's own (a copy on its
// stack): nothing in it is shared, so the race checker, which would
// instrument every step and make a walk of megabytes dozens of times
// slower, is told to leave it alone; and every index is masked to the
// table's 256 entries, so the address checker, which slows each step as
// much, is too.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread")))
#elif defined(__SANITIZE_ADDRESS__)
__attribute__((no_sanitize("address")))
#endif
void step_table(unsigned char* S, uint32_t& iRef, uint32_t& jRef, uint32_t steps) {
  uint32_t i = iRef, j = jRef;
  for (uint32_t n = 0; n < steps; ++n) {
    i = (i + 1) & 0xFF;
    const unsigned char si = S[i];
    j = (j + si) & 0xFF;
    S[i] = S[j];
    S[j] = si;
  }
  iRef = i;
  jRef = j;
}

// The state is read and written once, at each end of the walk (which is
// what a race checker sees of it).
void forward(Arc4State* st, uint32_t steps) {
  unsigned char S[256];
  std::memcpy(S, st->S, sizeof S);
  uint32_t i = st->i, j = st->j;
  step_table(S, i, j, steps);
  std::memcpy(st->S, S, sizeof S);
  zel::secure_zero(S, sizeof S);
  st->i = i;
  st->j = j;
}

// Undoes one generator step per count.
void backward(Arc4State* st, uint32_t steps) {
  unsigned char* S = st->S;
  uint32_t i = st->i, j = st->j;
  for (uint32_t n = 0; n < steps; ++n) {
    const unsigned char t = S[j];
    S[j] = S[i];
    S[i] = t;
    j = (j - t) & 0xFF;
    i = (i - 1) & 0xFF;
  }
  st->i = i;
  st->j = j;
}

}  // namespace

extern "C" {

int gensubkey(unsigned char* out, const unsigned char* master, int outLen, const char* label, uint32_t keyId) {
  if (outLen < 4 || !label) return -1;
  const size_t L = strnlen(label, 64);
  if (L >= 64) return -1;
  unsigned char masked[64] = {};
  const unsigned char id[4] = {uint8_t(keyId >> 24), uint8_t(keyId >> 16), uint8_t(keyId >> 8), uint8_t(keyId)};
  for (size_t k = 0; k < L; ++k) masked[k] = uint8_t(label[k]) ^ id[k % 4];
  std::memcpy(out, id, 4);
  int r = PRF(master, 48, masked, int(L), out + 4, outLen - 4, PRF_SHA1_COMPAT, nullptr, nullptr);
  zel::secure_zero(masked, sizeof masked);
  return r;
}

void arc4_prepare_key(const unsigned char* key, int len, Arc4State* st) {
  unsigned char* S = st->S;
  for (int n = 0; n < 256; ++n) S[n] = uint8_t(n);
  uint32_t j = 0;
  int k = 0;
  for (int i = 0; i < 256; ++i) {
    const unsigned char kb = len > 0 ? key[k] : 0;
    j = (j + S[i] + kb) & 0xFF;
    const unsigned char t = S[i];
    S[i] = S[j];
    S[j] = t;
    if (++k >= len) k = 0;
  }
  st->i = 0;
  st->j = 0;
  forward(st, 256);
  st->position = 0;
  uint32_t tag = 0;
  for (int n = 0; n < 4; ++n) tag = tag << 8 | (n < len ? key[n] : 0);
  st->keyTag = tag;
}

int32_t arc4enc(unsigned char* packet, int len, Arc4State* st) {
  const int32_t before = st->position;
  crypt(packet + 8, len, st);
  return before;
}

int arc4dec(unsigned char* packet, int len, Arc4State* st, int32_t position) {
  const uint32_t ahead = uint32_t(position) - uint32_t(st->position);
  const uint32_t behind = uint32_t(st->position) - uint32_t(position);
  if (ahead != 0) {
    if (ahead <= uint32_t(ARC4_MAX_SEEK))
      forward(st, ahead);
    else if (behind <= uint32_t(ARC4_MAX_SEEK))
      backward(st, behind);
    else
      return -1;
    st->position = position;
  }
  crypt(packet + 8, len, st);
  return 0;
}

void arc4(unsigned char* buf, int len, Arc4State* st) { crypt(buf, len, st); }

}  // extern "C"

namespace zel {

void arc4_forward(Arc4State* st, uint32_t steps) {
  forward(st, steps);
  st->position = int32_t(uint32_t(st->position) + steps);
}

void arc4_backward(Arc4State* st, uint32_t steps) {
  backward(st, steps);
  st->position = int32_t(uint32_t(st->position) - steps);
}

}  // namespace zel
