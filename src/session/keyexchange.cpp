/*
 * Gives the shared key state its storage, all zero until written.
 */
#include "session/keyexchange.h"

extern "C" {
unsigned char masterKey[48];
int keyset;
int cryptEnable;
}
