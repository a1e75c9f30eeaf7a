// Helpers shared by the BER tests: bytes from hexadecimal text, what a
// writer wrote on a roomy buffer, and numbers from hexadecimal text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ber.h"
#include "crypto/codec.h"

namespace zel::test {

using BerBytes = std::vector<unsigned char>;

inline BerBytes unhex(const std::string& h) {
  BerBytes b;
  for (size_t k = 0; k + 1 < h.size(); k += 2) b.push_back(uint8_t(std::stoi(h.substr(k, 2), nullptr, 16)));
  return b;
}

// Runs a writer on a roomy buffer and returns what it wrote.
template <class F>
BerBytes written(F f) {
  BerBytes buf(2048);
  AsnBuf b{buf.data(), int32_t(buf.size()), 0};
  f(&b);
  EXPECT_EQ(asnErrorText(&b), nullptr);
  buf.resize(size_t(b.count));
  return buf;
}

inline Bignum* big(const std::string& h, int sign = 1) {
  Bignum* n = itobig(0);
  hexToBig(n, h.c_str(), int(h.size()));
  trim(n);
  n->sign = sign;
  return n;
}

}  // namespace zel::test
