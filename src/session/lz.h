// LZ expansion of render-circuit payloads.
//
// A compressed payload is "LZ", an MSB-first bit stream of literal and copy
// tokens, and "JH" starting at the first byte the bit stream did not touch.
#pragma once

#include <cstdint>

extern "C" {

// Expands in[0..inlen) into out[0..outmax). Returns the number of bytes
// written; -1 for a bad frame (missing or wrong "LZ"/"JH", input ending inside
// a token, a copy from distance 0 or one that would pass outmax); 0 when a
// copy would reach before the start of out. Never reads past in + inlen nor
// writes at or past out + outmax (bytes between the result and outmax may
// be overwritten).
int lz_decode(const uint8_t* in, int inlen, uint8_t* out, int outmax);

}

namespace zel {
// The same expansion read one bit at a time: the reference the fast decoder
// is tested and fuzzed against (results and written bytes).
int lz_decode_plain(const uint8_t* in, int inlen, uint8_t* out, int outmax);
// lz_decode that also flags every byte written: literal[k] is 1 when out[k]
// came from a literal token and 0 when a copy repeated it (literal holds
// outmax bytes).
int lz_decode_marked(const uint8_t* in, int inlen, uint8_t* out, int outmax, uint8_t* literal);
}  // namespace zel
