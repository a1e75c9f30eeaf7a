// Crafted DHCPv4 and DHCPv6 replies for the discovery tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zel::test {

using Bytes = std::vector<uint8_t>;

// A DHCPv4 reply: the BOOTP fields, the magic cookie, then options.
struct Dhcp4 {
  Bytes b = Bytes(240, 0);
  Dhcp4() {
    b[0] = 2;  // BOOTREPLY
    b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;
  }
  Dhcp4& sname(const std::string& s) {
    for (size_t k = 0; k < s.size() && k < 64; ++k) b[44 + k] = uint8_t(s[k]);
    return *this;
  }
  Dhcp4& opt(uint8_t code, const Bytes& data) {
    b.push_back(code);
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  Dhcp4& raw(const Bytes& data) {
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  Bytes end() const {
    Bytes out = b;
    out.push_back(255);
    return out;
  }
};

// Sub-options (code, length, data) of a DHCPv4 option 43.
inline Bytes sub4(uint8_t code, const Bytes& data) {
  Bytes out = {code, uint8_t(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A DHCPv6 reply of the given type with 16-bit option codes and lengths.
struct Dhcp6 {
  Bytes b;
  explicit Dhcp6(uint8_t type = 7) : b{type, 0x12, 0x34, 0x56} {}
  Dhcp6& opt(uint16_t code, const Bytes& data) {
    b.push_back(uint8_t(code >> 8));
    b.push_back(uint8_t(code));
    b.push_back(uint8_t(data.size() >> 8));
    b.push_back(uint8_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
};

inline Bytes sub6(uint16_t code, const Bytes& data) {
  Bytes out = {uint8_t(code >> 8), uint8_t(code), uint8_t(data.size() >> 8), uint8_t(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

inline Bytes enterprise(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

inline Bytes v6addr(uint8_t last) {
  Bytes a(16, 0);
  a[0] = 0xfd, a[1] = 0x00, a[15] = last;
  return a;
}

}  // namespace zel::test
