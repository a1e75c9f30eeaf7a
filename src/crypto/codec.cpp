/*
 * Turns bytes and big numbers into text and back, in a base64 with its own alphabet and in
 * hexadecimal. The base64 routines share one scheme: bits shift into an accumulator from the right
 * and leave from its top once a group of 6, 8 or 32 has gathered. The byte encoders leave output
 * room to the caller, while the number encoders check max up front and the byte decoders check it
 * before each write. The number decoders size the Bignum themselves. Nothing is kept between
 * calls.
 */
#include "crypto/codec.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A character's index here is its value, so the order must match the ranges in b64value. Lower
// case comes first, unlike standard base64, so the two are not interchangeable.
constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";

// Value of a base64 character, -1 outside the alphabet.
int b64value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '.') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes "*" and a terminator as far as max allows.
void tooLarge(char* out, int max) {
  if (max >= 2) {
    out[0] = '*';
    out[1] = '\0';
  } else if (max == 1) {
    out[0] = '\0';
  }
}

}  // namespace

extern "C" {

int bytesToBase64(char* out, const unsigned char* bytes, int n) {
  int count = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (int k = 0; k < n; ++k) {
    // At most 4 bits wait here when a byte arrives, so 12 live bits fit easily and older ones may
    // fall off the top.
    acc = (acc << 8) | bytes[k];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out[count++] = kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // The last bits are padded with zeros on the right: a single byte 0xFF gives 63 and then binary
  // 110000, which is 48, so the text is "/W".
  if (bits > 0) out[count++] = kAlphabet[(acc << (6 - bits)) & 0x3F];
  out[count] = '\0';
  return count;
}

int base64ToBytes(unsigned char* out, const char* text, int max) {
  int count = 0;
  uint32_t acc = 0;
  int bits = 0;
  for (const char* p = text; *p; ++p) {
    const int v = b64value(*p);
    if (v < 0) break;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (count >= max) return -1;
      out[count++] = uint8_t(acc >> bits);
    }
  }
  return count;
}

void bigToBase64(const Bignum* n, char* out, int max) {
  const int w = n->length;
  const int64_t chars = (int64_t(32) * w + 5) / 6;
  // The extra one is for the terminator: one word needs 6 characters, hence max of at least 7. The
  // sign is not written.
  if (chars + 1 > max) {
    tooLarge(out, max);
    return;
  }
  int count = 0;
  uint64_t acc = 0;
  int bits = 0;
  for (int k = w - 1; k >= 0; --k) {
    acc = (acc << 32) | n->words[k];
    bits += 32;
    while (bits >= 6) {
      bits -= 6;
      out[count++] = kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out[count++] = kAlphabet[(acc << (6 - bits)) & 0x3F];
  out[count] = '\0';
}

void base64ToBig(Bignum* n, const char* text, int len) {
  if (len < 0) len = 0;
  // Rounding down undoes the encoder's padding: one word became 6 characters, and 36 / 32 is 1
  // word again.
  int words = int(int64_t(6) * len / 32);
  if (words < 1) words = 1;
  zel::big_reserve(n, words);
  std::memset(n->words, 0, size_t(words) * sizeof(uint32_t));
  n->length = words;
  uint64_t acc = 0;
  int bits = 0, filled = 0;
  for (int k = 0; k < len && filled < words; ++k) {
    const int v = b64value(text[k]);
    // Words not yet completed stay zero from the memset, and the bits gathered for the current one
    // are lost.
    if (v < 0) break;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 32) {
      bits -= 32;
      n->words[words - 1 - filled] = uint32_t(acc >> bits);
      ++filled;
    }
  }
}

int bytesToHex(char* out, const unsigned char* bytes, int n) {
  static const char digits[] = "0123456789abcdef";
  if (n < 0) n = 0;
  for (int k = 0; k < n; ++k) {
    out[2 * k] = digits[bytes[k] >> 4];
    out[2 * k + 1] = digits[bytes[k] & 15];
  }
  out[2 * n] = '\0';
  return 2 * n;
}

int bytesToHexDelimited(char* out, const unsigned char* bytes, int n, char delimiter) {
  static const char digits[] = "0123456789ABCDEF";
  if (n <= 0) {
    out[0] = '\0';
    return 0;
  }
  int count = 0;
  for (int k = 0; k < n; ++k) {
    if (k > 0) out[count++] = delimiter;
    out[count++] = digits[bytes[k] >> 4];
    out[count++] = digits[bytes[k] & 15];
  }
  out[count] = '\0';
  return count;
}

int hexToBytes(unsigned char* out, const char* text, int max) {
  // With an odd length the first digit is taken as a low half, so "abc" gives 0x0a, 0xbc.
  bool high = std::strlen(text) % 2 == 0;
  unsigned cur = 0;
  int count = 0;
  for (const char* p = text; *p; ++p) {
    const int v = hexValue(*p);
    if (v < 0) break;
    if (high) {
      cur = unsigned(v) << 4;
      high = false;
    } else {
      if (count >= max) return -1;
      out[count++] = uint8_t(cur | unsigned(v));
      cur = 0;
      high = true;
    }
  }
  return count;
}

void hexToBig(Bignum* n, const char* text, int len) {
  if (len < 0) len = 0;
  int words = int((int64_t(len) + 7) / 8);
  if (words < 1) words = 1;
  zel::big_reserve(n, words);
  std::memset(n->words, 0, size_t(words) * sizeof(uint32_t));
  n->length = words;
  for (int k = 0; k < len; ++k) {
    const int v = hexValue(text[k]);
    if (v < 0) break;
    const int pos = len - 1 - k;  // nibble position from the least significant
    // For "123456789" the words are 2: the '1' has position 8 and lands in the lowest bits of
    // words[1], and words[0] becomes 0x23456789.
    n->words[pos / 8] |= uint32_t(v) << (4 * (pos % 8));
  }
}

void bigToHex(const Bignum* n, char* out, int max) {
  const int w = n->length;
  if (int64_t(8) * w >= max) {
    tooLarge(out, max);
    return;
  }
  char* p = out;
  for (int k = w - 1; k >= 0; --k) {
    // The size 9 covers 8 digits and a terminator, which the next word overwrites. Leading zeros
    // stay, so 1 prints as "00000001".
    std::snprintf(p, 9, "%08x", unsigned(n->words[k]));
    p += 8;
  }
  *p = '\0';
}

}  // extern "C"
