// MD5 (RFC 1321) with 32-bit words.
#pragma once

#include <cstdint>

extern "C" {

// 88 bytes: the four chaining words, the message length in bits (low word
// first) and the partial block.
struct MD5Context {
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
};

void MD5_Init(MD5Context* ctx);
void MD5_Update(MD5Context* ctx, const void* data, int len);
// Writes the 16-byte digest and zeroes the context.
void MD5_Final(unsigned char* digest, MD5Context* ctx);
// One-shot MD5 on a local context.
void md5(const void* data, int len, unsigned char* digest);

}  // extern "C"
