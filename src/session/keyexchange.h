// Key-exchange state shared by the one session of the process and the
// render circuit: the master key with its set flag and the cipher enable
// bits. The session thread writes them only while no render circuit runs or
// between two key ids; the render threads read them.
#pragma once

#include <cstdint>

extern "C" {

// 48 bytes of render-circuit key material, derived by the PRF.
extern unsigned char masterKey[48];
// 0 when a channel opens, 1 once the master key is derived.
extern int keyset;
// Bit 0: encipher client-to-server; bit 1: decipher server-to-client.
extern int cryptEnable;

}  // extern "C"
