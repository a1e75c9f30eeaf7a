// TLS 1.0's pseudo-random function (RFC 2246, section 5) with the two
// departures the session server shares: every HMAC ends with HMAC_Final_Bad,
// and flag 0x80 runs the SHA-1 half through the compatible update.
#pragma once

extern "C" {

// P_hash flags: bits 0-3 the HMAC_Init hash code (5 MD5, 15 compatible
// SHA-1, other SHA-1).
enum {
  PHASH_XOR = 0x10,        // XOR each output block into out instead of storing it
  PHASH_CHAIN_IN = 0x20,   // take the first chaining value A from chain
  PHASH_CHAIN_OUT = 0x40,  // store the last chaining value into chain
  PRF_SHA1_COMPAT = 0x80,  // PRF: the SHA-1 half uses the compatible update
};

// RFC 2246's P_hash with the flag variations above; chain is a 20-byte
// buffer or null (null disables 0x20 and 0x40). Returns 0.
int P_hash(int flags, const void* secret, int secretLen, const void* seed, int seedLen, unsigned char* out,
           int outLen, unsigned char* chain);

// P_MD5 of the first half of the secret XOR P_SHA1 of the second half (the
// halves share the middle byte when secretLen is odd). Returns 0.
int PRF(const void* secret, int secretLen, const void* seed, int seedLen, unsigned char* out, int outLen, int flags,
        unsigned char* chainMD5, unsigned char* chainSHA1);

}  // extern "C"
