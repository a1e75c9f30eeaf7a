// Client authentication, the server's signature, the encryption negotiation
// and the key derivation of the session channel.
#pragma once

#include "base/kstring.h"
#include "session/keyexchange.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivSession;
struct DSASig;

void kivSessionSetDSAKey(struct KivSession* session, const unsigned char* bytes, int size);
void kivSessionSetDSAIndex(struct KivSession* session, int index);
void kivSessionInitClientAuth(struct KivSession* session);

const char* kivSessionGetKeyTypes(struct KivSession* session);
const char* kivSessionGetKeyType(struct KivSession* session);
int kivSessionDoClientAuth(struct KivSession* session);
char* kivSessionGetPublicKey(struct KivSession* session);
int kivSessionGetKeyFingerprint(struct KivSession* session, char* buffer, int size, char delimiter);
char* kivSessionGetMD5Id(struct KivSession* session, char delimiter);
const char* kivSessionGetClientRand(void);
const char* kivSessionGetClientDH(void);

void kivSessionClientAuthReset(struct KivSession* session);
void kivSessionResetAuthEncState(struct KivSession* session);
void kivSessionClientAuthCollect(struct KivSession* session, const char* text, int length);

struct DSASig* kivSessionClientAuthGenSignature(struct KivSession* session);
int kivSessionClientAuthAddClientSignature(struct KivSession* session, KivString* line);
int kivSessionVerifyServerSignature(const char* signature, const char* serverRand, const char* serverDH,
                                    const char* encUpType, const char* encDownType, const char* keyType);
int kivSessionUpdateEncryptionState(struct KivSession* session, const char* line);
void kivSessionComputePreMaster(void);
void kivSessionComputeMasterKey(void);

// Negotiated cipher names of both directions ("none" means plain).
extern char* encUpType;
extern char* encDownType;

#ifdef __cplusplus
}  // extern "C"

namespace zel {
// Starts a new channel's exchange: fresh client random, master key not set,
// a new Diffie-Hellman client value. Returns false when no random source is
// available.
bool session_new_exchange();
// The server value text last received (serverDH), or "".
const char* session_server_dh_text();
// Derives the pre-master and master key from the stored server value;
// false when the server's value is unusable.
bool session_derive_keys();
}  // namespace zel
#endif
