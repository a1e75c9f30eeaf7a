// The protocol's base64 (alphabet "a-zA-Z0-9./", no padding) and the
// hexadecimal codecs, for bytes and for big numbers.
#pragma once

#include "crypto/bignum.h"

extern "C" {

// Writes ceil(8n/6) characters and a terminator (out holds 4n/3 + 2);
// returns the number of characters.
int bytesToBase64(char* out, const unsigned char* bytes, int n);
// Decodes until the first character outside the alphabet; leftover bits
// (fewer than 8) are dropped. Returns the byte count, or -1 as soon as a byte
// would be the (max + 1)-th (the bytes already written stay).
int base64ToBytes(unsigned char* out, const char* text, int max);
// The number's words, most significant first, 32 bits each, as
// ceil(32w/6) characters and a terminator; "*" when that does not fit in max
// bytes.
void bigToBase64(const Bignum* n, char* out, int max);
// n gets floor(6 len / 32) words (at least one), filled from the most
// significant down with the bits of the first len characters (stopping at a
// character outside the alphabet); bits after the last whole word are
// dropped. The sign is kept.
void base64ToBig(Bignum* n, const char* text, int len);

// 2n lower-case digits and a terminator; returns 2n.
int bytesToHex(char* out, const unsigned char* bytes, int n);
// "%02X" bytes joined by the delimiter, and a terminator; returns 3n - 1
// (0 and an empty text for n <= 0).
int bytesToHexDelimited(char* out, const unsigned char* bytes, int n, char delimiter);
// Digits of either case until the first other character, paired from the
// end of the whole text (an odd-length text's first digit is a byte alone).
// Returns the byte count, or -1 as soon as a byte would be the (max + 1)-th.
int hexToBytes(unsigned char* out, const char* text, int max);
// The first len characters as one big-endian hexadecimal number in
// ceil(len/8) words (at least one); stops at a character that is not a digit.
void hexToBig(Bignum* n, const char* text, int len);
// Each word from the most significant as 8 lower-case digits, and a
// terminator; "*" when 8w >= max.
void bigToHex(const Bignum* n, char* out, int max);

}  // extern "C"
