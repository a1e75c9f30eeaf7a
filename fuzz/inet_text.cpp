// Address texts from outside (device-manager lines, session fields): the
// presentation parser, the compact hexadecimal parser and the address-and-port
// splitter must never write outside their outputs, and what the parser accepts
// must survive a round trip through the presentation writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/inet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int family = (mode & 1) ? 10 : 2;
  const size_t n = family == 10 ? 16 : 4;

  // Exactly sized heap outputs, so AddressSanitizer sees any stray write.
  std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
  std::memset(out.get(), 0, n);
  if (kw_inet_pton(family, text.c_str(), out.get())) {
    char buf[46];
    kw_inet_ntop(family, out.get(), buf, sizeof buf);
    std::unique_ptr<uint8_t[]> again(new uint8_t[n]);
    if (!kw_inet_pton(family, buf, again.get()) || std::memcmp(out.get(), again.get(), n) != 0) std::abort();
  }

  // The compact form, bounded by a length that may be shorter than the text.
  std::unique_ptr<uint8_t[]> x(new uint8_t[n]);
  std::memset(x.get(), 0, n);
  size_t len = (mode >> 1) < text.size() ? size_t(mode >> 1) : text.size();
  kw_inet_xton(family, x.get(), text.data(), (mode & 0x80) ? text.size() : len);
  char hex[46];
  kw_inet_ntox(family, x.get(), hex, sizeof hex);
  std::unique_ptr<uint8_t[]> back(new uint8_t[n]);
  kw_inet_xton(family, back.get(), hex, std::strlen(hex));
  if (std::memcmp(x.get(), back.get(), n) != 0) std::abort();

  // The splitter works in place on a terminated copy.
  std::unique_ptr<char[]> split(new char[text.size() + 1]);
  std::memcpy(split.get(), text.c_str(), text.size() + 1);
  int port = kw_getip_and_port(split.get());
  if (port < -1) std::abort();
  kw_getip_port_sep(split.get());
  return 0;
}
