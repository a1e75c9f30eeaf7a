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

namespace zel {
// The key-exchange state under its lock: the session thread replaces the
// master key (keyInf) and the cipher bits (connInf) while render circuit
// threads derive subkeys and make connections.
// The subkey of keyId ("session keys" label) from the current master key.
void session_subkey(unsigned char* out, int length, uint32_t keyId);
// The subkey of keyId when a master key is set (false: none is, and nothing
// is written). master, when given, receives session_master_tag() of the
// master key the subkey was made from (read in the same hold of the lock:
// a key renewed meanwhile cannot mix the two).
bool session_subkey_made(unsigned char* out, int length, uint32_t keyId, uint64_t* master = nullptr);
// The crypt flags a new connection starts with: the enable bits when the
// master key is set, else 0.
uint32_t session_crypt_start_flags();
// Sets the cipher enable bits.
void session_set_crypt_enable(int bits);
// 1 while the master key is set and the down direction is enciphered.
bool session_down_enciphered();
// A 64-bit digest of the master key as it stands: what everything made from
// a master key (key schedules, proven keys, up keystreams) is kept under, so
// that nothing made from one master key is taken for another's.
uint64_t session_master_tag();
// Puts a new master key in place and marks it set, in one step under the
// key lock (the session thread's derivation, and tests that renew the key
// while the render circuit runs).
void session_set_master_key(const unsigned char key[48]);
}  // namespace zel
