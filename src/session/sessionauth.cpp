// Client identity, the authentication transcript and signatures, the
// encryption negotiation and the master-key derivation.
#include "session/sessionauth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/thread.h"
#include "crypto/arc4.h"
#include "session/keyexchange.h"
#include "crypto/ber.h"
#include "crypto/bignum.h"
#include "crypto/codec.h"
#include "crypto/dh.h"
#include "crypto/dsa.h"
#include "crypto/dsatables.h"
#include "crypto/prf.h"
#include "crypto/random.h"
#include "session/sessionmsg.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"
#include "session/session.h"
#include "session/sessionlog.h"

namespace {

// "master secret", the client random and the server random: the PRF seed
// of the master key.
unsigned char bothRand[77];
// The client random as Base64 text. Its 32 bytes need at most 44 characters, so the terminator
// fits as well. The same text opens the string that the server signs.
char clRandBuf[64];
// The group set is created on first use and kept, while myExp, the secret exponent, is replaced
// for each exchange. myMsg is the public value computed from it, and myMsgBuf its Base64 form.
DiffieHellmanSet* myDH;
Bignum* myExp;
Bignum* myMsg;
std::string myMsgBuf;
std::string serverMsgBuf;
// Holds 24 words of 32 bits, the shared Diffie-Hellman secret in big-endian bytes, filled by
// session_derive_keys and read by kivSessionComputeMasterKey.
unsigned char preMaster[96];

Bignum* big_from_b64(const std::string& text) {
  Bignum* n = itobig(0);
  base64ToBig(n, text.c_str(), int(text.size()));
  // Drops leading zero words so the length reflects the value. The caller frees the number.
  trim(n);
  return n;
}

std::string big_to_b64(const Bignum* n) {
  // Base64 carries 6 bits per character; the extra 3 cover rounding and the terminator. A 24-word
  // number gets 768 / 6 + 3 = 131 bytes, and the unused tail is cut off below.
  std::string out(size_t(zel::big_len(n)) * 32 / 6 + 3, '\0');
  bigToBase64(n, out.data(), int(out.size()));
  out.resize(strlen(out.c_str()));
  return out;
}

// This is more than a logging aid: kivSessionVerifyServerSignature puts the result into the signed
// text, so changing the "(null)" wording would change the digest.
const char* or_null(const char* s) { return s ? s : "(null)"; }

void set_text(char*& field, const char* value) {
  // The old text is freed before the new one is copied, so value must not point into field.
  free(field);
  field = value ? strdup(value) : nullptr;
}

}  // namespace

extern "C" {

// These three belong together and are read and written here under g_key_lock. masterKey counts as
// valid only while keyset is nonzero.
unsigned char masterKey[48];
int keyset;
int cryptEnable;

}  // extern "C"

namespace {
KivMutexStatic g_key_lock = KIV_MUTEX_STATIC_INIT;
}  // namespace

namespace zel {

void session_subkey(unsigned char* out, int length, uint32_t keyId) {
  KivStaticLock lock(&g_key_lock);
  // Unlike session_subkey_made, this does not look at keyset and returns no result, so the caller
  // has to know that a master key is in place.
  gensubkey(out, masterKey, length, "session keys", keyId);
}

namespace {
// FNV-1a over the master key: tells keystreams of one master key from
// another's without keeping a copy of it. Under the key lock.
uint64_t master_tag_locked() {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char b : masterKey) h = (h ^ b) * 0x100000001B3ull;
  return h;
}
}  // namespace

bool session_subkey_made(unsigned char* out, int length, uint32_t keyId, uint64_t* master) {
  KivStaticLock lock(&g_key_lock);
  // Without a master key, neither out nor *master is written.
  if (!keyset) return false;
  // The tag and the subkey are taken under one hold of the lock, so they belong to the same master
  // key even if another thread installs a new one right after.
  if (master) *master = master_tag_locked();
  return gensubkey(out, masterKey, length, "session keys", keyId) == 0;
}

uint32_t session_crypt_start_flags() {
  KivStaticLock lock(&g_key_lock);
  // Keeps the two low bits, so a cryptEnable of 7 gives 3. Without a master key the answer is 0
  // whatever was enabled.
  return keyset ? uint32_t(cryptEnable) & 3u : 0u;
}

void session_set_crypt_enable(int bits) {
  KivStaticLock lock(&g_key_lock);
  cryptEnable = bits;
}

bool session_down_enciphered() {
  KivStaticLock lock(&g_key_lock);
  // Bit value 2 stands for the down direction, and it counts only once a master key exists.
  return keyset && (cryptEnable & 2);
}

void session_set_master_key(const unsigned char key[48]) {
  KivStaticLock lock(&g_key_lock);
  // The bytes and the flag change under one lock, so a reader cannot derive a subkey from a
  // half-copied key.
  memcpy(masterKey, key, sizeof masterKey);
  keyset = 1;
}

uint64_t session_master_tag() {
  KivStaticLock lock(&g_key_lock);
  return master_tag_locked();
}

}  // namespace zel

extern "C" {

// The modes last stored by kivSessionUpdateEncryptionState, as heap copies; null until a line has
// named both directions. They belong to the process and not to the session record.
char* encUpType;
char* encDownType;

void kivSessionSetDSAKey(KivSession* s, const unsigned char* bytes, int size) {
  // kivSessionInitClientAuth reads these bytes under the same lock, so they cannot be freed
  // beneath it. A key set that already exists is not rebuilt, so the key must be set before that
  // call to have an effect.
  zel::KivLock lock(s->mutex);
  if (s->dsaKey) {
    zel::secure_zero(s->dsaKey, size_t(s->dsaKeyLen));
    free(s->dsaKey);
  }
  s->dsaKey = nullptr;
  s->dsaKeyLen = 0;
  // A null pointer or a size of zero or less just removes the old key.
  if (bytes && size > 0) {
    s->dsaKey = static_cast<unsigned char*>(malloc(size_t(size)));
    memcpy(s->dsaKey, bytes, size_t(size));
    s->dsaKeyLen = size;
  }
}

void kivSessionSetDSAIndex(KivSession* s, int index) {
  unsigned count = unsigned(countDSAparams("params_x1"));
  // The unsigned cast keeps the remainder from being negative: with 3 parameter sets, 7 becomes 1
  // and -1 becomes 4294967295 % 3 = 0. An empty table gives -2, which the other methods treat as
  // no index.
  s->dsaIndex = count ? int(unsigned(index) % count) : -2;
}

void kivSessionInitClientAuth(KivSession* s) {
  // Keys are made once per session; later calls keep them, so the identity does not change between
  // connections.
  if (s->keySet) return;
  int pbits = 0, qbits = 0;
  EGParams* params = lookupDSAParamsInTable("params_x1", s->dsaIndex, &pbits, &qbits);
  if (!params) {
    s->dsaIndex = -2;
    return;
  }
  Bignum* seed = nullptr;
  {
    zel::KivLock lock(s->mutex);
    // The configured key seeds the generation only for 1024-bit p and 160-bit q. With other sizes
    // the seed stays null.
    if (s->dsaKey && pbits == 1024 && qbits == 160) {
      seed = itobig(0);
      newRSA_bufToBig(s->dsaKey, s->dsaKeyLen, seed);
    }
  }
  s->keySet = genEGKeySet(params, pbits, qbits, seed);
  if (seed) freeBignum(seed);
  freeEGParams(params);
}

const char* kivSessionGetKeyTypes(KivSession* s) {
  if (!s->keySet) return nullptr;
  // The indexed form is offered first, and only when there is a parameter index to send; otherwise
  // the plain type stands alone.
  return s->dsaIndex < 0 ? "dsa-sha1" : "dsa-sha1-x1,dsa-sha1";
}

const char* kivSessionGetKeyType(KivSession* s) { return s->keyType; }
int kivSessionDoClientAuth(KivSession*) { return 1; }

char* kivSessionGetPublicKey(KivSession* s) {
  if (!s->keySet) return nullptr;
  // The encoder writes into this fixed array through buf, and a negative available count
  // afterwards means the encoding failed. Nothing is returned in that case.
  unsigned char ber[450];
  AsnBuf buf = {ber, int(sizeof ber), 0};
  // The type chosen for this session decides the encoding, so s->keyType must be set before this
  // call; null or an unknown type is logged and gives null. The returned text is the caller's to
  // free.
  const char* type = s->keyType;
  if (type && strcmp(type, "dsa-sha1") == 0) {
    bufPutTaggedDSAPublicKey(s->keySet->publicKey, &buf, 0x40, 0);
  } else if (type && strcmp(type, "dsa-sha1-x1") == 0) {
    if (s->dsaIndex < 0) return nullptr;
    bufPutTaggedDSAPublicKeyIndexed(s->keySet->publicKey, s->dsaIndex, &buf, 0x40, 1);
  } else {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "kivSessionGetPublicKey: Unrecognised public key type %s", or_null(type));
    return nullptr;
  }
  if (buf.available < 0) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "kivSessionGetPublicKey: Failed to format key to ASN.1: %s",
           asnErrorText(&buf));
    return nullptr;
  }
  char* out = static_cast<char*>(malloc(size_t(buf.count) * 4 / 3 + 3));
  bytesToBase64(out, ber, buf.count);
  return out;
}

int kivSessionGetKeyFingerprint(KivSession* s, char* buffer, int size, char delimiter) {
  if (!s->keySet || !buffer) return 0;
  // Sixteen bytes take 32 hex digits plus a terminator, 33; with a delimiter there are 15
  // separators more, 48. A smaller buffer is refused before anything is written.
  if (size < (delimiter ? 48 : 33)) return 0;
  unsigned char md[16];
  if (!md5DSAFingerprint(s->keySet->publicKey, md)) return 0;
  if (delimiter)
    bytesToHexDelimited(buffer, md, 16, delimiter);
  else
    bytesToHex(buffer, md, 16);
  return 1;
}

char* kivSessionGetMD5Id(KivSession* s, char delimiter) {
  char text[65] = "";
  // A session without keys yields an empty id and not a null one.
  if (!kivSessionGetKeyFingerprint(s, text, sizeof text, delimiter)) text[0] = 0;
  return kivAsciiStrDown(text, -1);
}

const char* kivSessionGetClientRand(void) { return clRandBuf; }
// The pointer is into myMsgBuf, which the next session_new_exchange rewrites, so it should not be
// kept across exchanges.
const char* kivSessionGetClientDH(void) { return myMsgBuf.c_str(); }

void kivSessionClientAuthReset(KivSession* s) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionClientAuthReset: Initing SHA1 context");
  // Starts a new transcript and forgets the key type. The key set stays, but
  // kivSessionGetPublicKey returns null until a type is set again.
  SHA1_Init(&s->transcript);
  free(s->keyType);
  s->keyType = nullptr;
}

void kivSessionResetAuthEncState(KivSession* s) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionResetAuthEncState");
  s->serverAuth = 0;
  // With encState back at 0, kivSessionUpdateEncryptionState accepts the next modes without
  // comparing them to the previous ones. The master key and its flag are not touched here.
  s->encState = 0;
  s->connRspSigned = 0;
  s->keyRspSigned = 0;
  free(s->serverRand);
  s->serverRand = nullptr;
}

void kivSessionClientAuthCollect(KivSession* s, const char* text, int length) {
  if (!text || length <= 0) return;
  std::string shown = zel::session_log_text(std::string(text, size_t(length)));
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionClientAuthCollect: collecting data \"%s\", length %d",
         shown.c_str(), length);
  // The hash runs on from call to call, so a signature depends on each collected byte and on the
  // order of the calls. The log gets a separately prepared text, while the raw bytes are hashed.
  SHA1_Update(&s->transcript, text, length);
}

DSASig* kivSessionClientAuthGenSignature(KivSession* s) {
  if (!s->keySet || !s->keySet->privateKey) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR,
           "kivSessionClientAuthGenSignature: Could not generate client signature: no key");
    return nullptr;
  }
  // Finishing a SHA-1 context consumes it, so a copy is finished and the running transcript can go
  // on collecting after the signature.
  SHA1Context copy = s->transcript;
  unsigned char digest[20];
  SHA1_Final(digest, &copy);
  zel::secure_zero_obj(copy);
  Bignum* h = itobig(0);
  newRSA_bufToBig(digest, 20, h);
  Bignum* kseed = itobig(0);
  // DSA needs a fresh secret number for each signature; two signatures sharing one would reveal
  // the private key.
  bigRand(randBytesNeededForDSASign(bigBits(s->keySet->privateKey->q)), kseed, 0);
  DSASig* sig = DSASign(h, s->keySet->privateKey, kseed);
  freeBignum(h);
  freeBignum(kseed);
  return sig;
}

int kivSessionClientAuthAddClientSignature(KivSession* s, KivString* line) {
  kivLog(KIV_LOG_SESSION, KIV_LOG_INFO, "kivSessionClientAuthAddClientSignature");
  DSASig* sig = kivSessionClientAuthGenSignature(s);
  if (!sig) return 0;
  std::string group = "clientSignature=" + big_to_b64(sig->r) + ":" + big_to_b64(sig->s) + "\n";
  freeDSASig(sig);
  kivStringAppend(line, group.c_str());
  // The signature line is collected after the signature is made, so it covers what came before
  // itself and becomes part of what a later signature covers. Without a signature, line is left
  // unchanged.
  kivSessionClientAuthCollect(s, group.c_str(), int(group.size()));
  return 1;
}

int kivSessionVerifyServerSignature(const char* signature, const char* serverRand, const char* serverDH,
                                    const char* encUp, const char* encDown, const char* keyType) {
  if (!signature) return 0;
  // The signed text is sized from the values the server sent.
  std::string text = clRandBuf;
  if (serverRand) {
    // The order and the colons must match what the server signed: client random, server random,
    // server DH, up mode, down mode, then the key type if given. With C, R and D this reads
    // "C:R:D:none:none"; without a server random it is "C:::none:none".
    text += std::string(":") + serverRand + ":" + (serverDH ? serverDH : "");
  } else {
    text += "::";
  }
  text += std::string(":") + or_null(encUp) + ":" + or_null(encDown);
  if (keyType) text += std::string(":") + keyType;
  unsigned char digest[20];
  sha1(reinterpret_cast<const unsigned char*>(text.data()), int(text.size()), digest);

  const char* colon = strchr(signature, ':');
  // The signature is two Base64 numbers, r and s, joined by a colon. This test comes before the
  // numbers are allocated, so the early return has nothing to free.
  if (!colon) return 0;
  DSASig sig;
  sig.r = itobig(0);
  sig.s = itobig(0);
  base64ToBig(sig.r, signature, int(colon - signature));
  base64ToBig(sig.s, colon + 1, int(strlen(colon + 1)));
  trim(sig.r);
  trim(sig.s);

  // A zero size in authKey means the default lengths of 64 and 20 bytes; a pbits of 1024 gives
  // 128.
  int pbytes = authKey.pbits ? authKey.pbits / 8 : 64;
  int qbytes = authKey.qbits ? authKey.qbits / 8 : 20;
  EGPublicKey key;
  key.p = itobig(0);
  key.q = itobig(0);
  key.g = itobig(0);
  key.y = itobig(0);
  newRSA_bufToBig(authKey.p, pbytes, key.p);
  newRSA_bufToBig(authKey.q, qbytes, key.q);
  newRSA_bufToBig(authKey.g, pbytes, key.g);
  newRSA_bufToBig(authKey.y, pbytes, key.y);
  Bignum* h = itobig(0);
  newRSA_bufToBig(digest, 20, h);
  int ok = DSAVerify(h, &sig, &key);
  freeBignum(h);
  freeBignum(sig.r);
  freeBignum(sig.s);
  freeBignum(key.p);
  freeBignum(key.q);
  freeBignum(key.g);
  freeBignum(key.y);
  return ok;
}

int kivSessionUpdateEncryptionState(KivSession* s, const char* line) {
  int result = 1;
  char* up = kivSessionGetAttribute(line, "encUpType");
  char* down = kivSessionGetAttribute(line, "encDownType");
  char* rand = kivSessionGetAttribute(line, "serverRand");
  char* dh = kivSessionGetAttribute(line, "serverDH");
  free(s->serverRand);
  // The session takes over this string, so rand is not freed here. Without the attribute the old
  // server random is dropped and the field becomes null.
  s->serverRand = rand;
  serverMsgBuf = dh ? dh : "";
  // Recorded now because dh is freed next and the decision on new key material comes later.
  bool haveDH = dh != nullptr;
  free(dh);

  if (rand) {
    // The server half starts at 13 + 32 = 45, after the label and the client random, and fills
    // bothRand to its end at 77. Clearing it first leaves zeros behind a short value and removes
    // the previous exchange's bytes.
    unsigned char* slot = bothRand + 13 + 32;
    memset(slot, 0, 32);
    int n = base64ToBytes(slot, rand, 32);
    if (n < 0) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING,
             "kivSessionUpdateEncryptionState: serverRand too long or invalid: truncating");
      result = 0;
    } else if (n < 32) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING,
             "kivSessionUpdateEncryptionState: serverRand shorter than expected. Expected: %d, got %d\nAdding zeros",
             32, n);
    }
  }
  bool material = rand && haveDH;
  // A line that does not name both directions leaves the modes and encState alone; just the server
  // random and DH text were updated.
  if (!up || !down) {
    free(up);
    free(down);
    return result;
  }
  // Kept because encState is overwritten below, while the outcome depends on where it stood.
  int before = s->encState;
  // Once material has arrived (1) or encryption is keyed (2), the modes are expected to stay the
  // same; a difference in either direction makes the result 0.
  if (before == 1 || before == 2) {
    if (!encUpType || strcmp(encUpType, up) != 0) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING,
             "kivSessionUpdateEncryptionState: Unexpected change of encryption up mode, from %s to %s",
             or_null(encUpType), up);
      result = 0;
    }
    if (!encDownType || strcmp(encDownType, down) != 0) {
      kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING,
             "kivSessionUpdateEncryptionState: Unexpected change of encryption down mode, from %s to %s",
             or_null(encDownType), down);
      result = 0;
    }
  }
  set_text(encUpType, up);
  set_text(encDownType, down);
  // State 3 is what remains when both modes are "none" or when encryption was asked for without
  // usable material.
  s->encState = 3;
  // Both directions must be "none"; encryption in just one of them still needs key material.
  bool plain = strcmp(up, "none") == 0 && strcmp(down, "none") == 0;
  free(up);
  free(down);
  if (plain) return result;
  if (material) {
    // A new server random and DH value start a fresh exchange, so even a keyed session goes from 2
    // back to 1.
    s->encState = 1;
  } else if (before == 2) {
    // A line that repeats the modes without new material keeps the existing keys in use.
    s->encState = 2;
  } else {
    kivLog(KIV_LOG_SESSION, KIV_LOG_WARNING,
           "kivSessionUpdateEncryptionState: Encryption requested but missing new server DH or nonce");
    result = 0;
  }
  return result;
}

// This fills preMaster, which kivSessionComputeMasterKey reads, so it has to run first. The result
// is not passed on; session_derive_keys reports whether the server's value was refused.
void kivSessionComputePreMaster(void) { zel::session_derive_keys(); }

void kivSessionComputeMasterKey(void) {
  // Derived aside, then put in place in one step under the key lock.
  unsigned char key[sizeof masterKey];
  // Needs preMaster and both halves of bothRand: session_new_exchange writes the label and client
  // random, kivSessionUpdateEncryptionState the server random. Calling it earlier would mix in
  // stale or zero bytes.
  PRF(preMaster, int(sizeof preMaster), bothRand, int(sizeof bothRand), key, int(sizeof key), 0x80, nullptr,
      nullptr);
  zel::session_set_master_key(key);
  // The local copy is wiped so the master key does not stay behind on the stack.
  zel::secure_zero(key, sizeof key);
}

}  // extern "C"

namespace zel {

const char* session_server_dh_text() { return serverMsgBuf.c_str(); }

bool session_new_exchange() {
  if (!myDH) myDH = InitDiffieHellmanSet(bigBits(&g1q), &g1p, &g1q, &g1a);
  if (myExp) freeBignum(myExp);
  if (!myMsg) myMsg = itobig(0);
  // A new exponent is made each time, so a server reply to an earlier exchange cannot yield the
  // right secret any more.
  myExp = itobig(0);
  DiffieHellmanInit(myDH, myExp, myMsg, nullptr);
  myMsgBuf = big_to_b64(myMsg);
  // Copies the 13 letters without their terminator, so the client random follows directly at
  // offset 13.
  memcpy(bothRand, "master secret", 13);
  PRFbytes(bothRand + 13, 32);
  bytesToBase64(clRandBuf, bothRand + 13, 32);
  KivStaticLock lock(&g_key_lock);
  // With the flag down, session_subkey_made fails and session_crypt_start_flags gives 0 until
  // session_set_master_key installs the new key, so the old key is not used for the new exchange.
  keyset = 0;
  return true;
}

bool session_derive_keys() {
  // Needs session_new_exchange to have run, since the secret exponent comes from there.
  if (!myDH || !myExp) return false;
  Bignum* theirs = big_from_b64(serverMsgBuf);
  Bignum* shared = itobig(0);
  // The server's value must lie strictly between 1 and p - 1.
  if (!DiffieHellmanGenKey(myDH, theirs, myExp, shared)) {
    kivLog(KIV_LOG_SESSION, KIV_LOG_ERROR, "Server Diffie-Hellman value out of range: refused");
    freeBignum(shared);
    freeBignum(theirs);
    return false;
  }
  memset(preMaster, 0, sizeof preMaster);
  int words = zel::big_len(shared);
  if (words > 24) words = 24;
  // words[0] is the least significant word, so the copy runs from the top one down. With two words
  // and words[1] equal to 0x01020304, preMaster begins 01 02 03 04, then holds words[0], and the
  // remaining 88 bytes stay zero.
  for (int i = 0; i < words; i++) {
    uint32_t w = shared->words[words - 1 - i];
    preMaster[4 * i] = uint8_t(w >> 24);
    preMaster[4 * i + 1] = uint8_t(w >> 16);
    preMaster[4 * i + 2] = uint8_t(w >> 8);
    preMaster[4 * i + 3] = uint8_t(w);
  }
  // Wipes the whole allocation and not just the words in use, before the memory is released.
  secure_clear(shared->words, size_t(shared->allocated) * 4);
  freeBignum(shared);
  freeBignum(theirs);
  return true;
}

}  // namespace zel
