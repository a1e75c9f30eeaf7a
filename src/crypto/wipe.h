// A clear of secret-bearing memory that the compiler may not drop as a dead
// store (keys, pads, hash and HMAC contexts that held key material).
#pragma once

#include <cstddef>
#include <cstring>

namespace zel {

inline void secure_zero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

template <class T> inline void secure_zero_obj(T& obj) { secure_zero(&obj, sizeof obj); }

}  // namespace zel
