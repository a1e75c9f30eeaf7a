// Address text conversion: presentation texts of IPv4/IPv6 addresses, the
// compact hexadecimal form of the session protocol, address-and-port texts of
// the device manager, and a printable form of socket addresses for log lines.
// Families are the platform's numbers: 2 (AF_INET) and 10 (AF_INET6).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

// Presentation text of 4 or 16 address bytes into buf (at most size bytes
// with the terminator; 46 is always enough); returns buf, or the fixed text
// "BadAddressFamily" (buf untouched) for another family.
const char* kw_inet_ntop(int family, const void* addr, char* buf, size_t size);
// Parses a presentation text into 4 or 16 bytes at out; 1 on success, 0 on
// failure (out is then left unchanged).
int kw_inet_pton(int family, const char* text, void* out);
// Compact hexadecimal text into buf (at most len bytes with the terminator;
// 34 is always enough); the empty text for another family. Returns buf.
char* kw_inet_ntox(int family, const void* addr, char* buf, size_t len);
// Parses the compact form from the first len characters of text into 4 or 16
// bytes at out; bytes a short text does not cover are left unchanged.
void kw_inet_xton(int family, void* out, const char* text, size_t len);
// Splits "address<sep>port" in place (sep the first '-', else the only ':')
// and returns the port (0 without digits); -1 when there is no separator.
int kw_getip_and_port(char* text);
// '-' when text contains ':' (IPv6), else ':'.
char kw_getip_port_sep(const char* text);
// "addr=<host>, port=<service>" of an IPv4/IPv6 socket address, into buf when
// given, else into a 256-byte buffer of the calling thread; returns the text.
char* dump_sockaddr(const struct sockaddr* sa, char* buf, size_t size);

#ifdef __cplusplus
}
#endif
