/*
 * Converts IP addresses between raw bytes in network order and several text forms, and splits or
 * prints addresses with ports. The presentation and compact forms each have a writer and a reader,
 * and the writers pass their text through put_text, which cuts it to the caller's buffer. The
 * presentation parsers build their result locally, so a failed parse leaves the output alone,
 * whereas the compact reader writes straight into it. The one lasting buffer belongs to
 * dump_sockaddr and is separate for each thread.
 */
#include "base/inet.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kInet = 2;
constexpr int kInet6 = 10;

// Copies text into buf, cut to size bytes with the terminator.
void put_text(const std::string& text, char* buf, size_t size) {
  if (!buf || size == 0) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buf, text.data(), n);
  buf[n] = 0;
}

std::string dotted(const uint8_t* b) {
  char s[16];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return s;
}

std::string ipv6_text(const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of zero groups (the first among equals), even of one.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // Exactly six zero groups mean the seventh is not zero, so the last four bytes are shown as
  // IPv4, as in ::1.2.3.4. The address ::1 has a run of seven and takes the general path below.
  if (best == 0 && best_len == 6) return "::" + dotted(b + 12);
  if (best == 0 && best_len == 5 && g[5] == 0xFFFF) return "::ffff:" + dotted(b + 12);
  std::string s;
  char part[8];
  for (int i = 0; i < 8;) {
    if (i == best) {
      s += "::";
      i += best_len;
      continue;
    }
    // No colon is added after "::", which already ends in one: groups 2001, db8, five zeros and 1
    // become 2001:db8::1.
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(part, sizeof part, "%x", g[i]);
    s += part;
    ++i;
  }
  return s;
}

// Leading zeros are read as decimal, so 010 is 10, and text such as "/24" may follow the last
// component. Components are stored as they are read, so out may be partly filled on failure;
// kw_inet_pton therefore passes a local array.
int parse_ipv4(const char* text, uint8_t out[4]) {
  const char* p = text;
  for (int k = 0; k < 4; ++k) {
    if (*p < '0' || *p > '9') return 0;  // empty component
    unsigned v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + unsigned(*p - '0');
      // Tested at every digit, so a long run of digits cannot overflow v.
      if (v > 255) return 0;
      ++p;
    }
    out[k] = uint8_t(v);
    if (k < 3) {
      if (*p != '.') return 0;
      ++p;
    }
  }
  // After the fourth component anything but a fifth component may follow.
  return *p == '.' ? 0 : 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int parse_ipv6(const char* text, uint8_t out[16]) {
  const size_t n = std::strlen(text);
  const bool has_tail = std::strchr(text, '.') != nullptr;
  // The groups may use only the bytes before an IPv4 tail.
  const int max_groups = has_tail ? 6 : 8;
  // Groups are kept apart by the side of "::" they stand on, because the place of the later ones
  // is known only once all have been counted.
  uint16_t before[8], after[8];
  int nbefore = 0, nafter = 0, ntail = 0;
  uint8_t tail[4] = {};
  bool dcolon = false, decimal = false;

  size_t i = 0;
  if (n >= 1 && text[0] == ':') {
    if (n < 2 || text[1] != ':') return 0;
    dcolon = true;
    i = 2;
  }
  while (i < n) {
    size_t j = i;
    while (j < n && text[j] != ':' && text[j] != '.') ++j;
    const char sep = j < n ? text[j] : 0;
    // Once one decimal component has been seen, the rest must be decimal too, so an IPv4 part can
    // only stand at the end.
    if (decimal || sep == '.') {
      decimal = true;
      // Decimal components are separated by '.' only.
      if (j == i || ntail == 4 || sep == ':') return 0;
      unsigned v = 0;
      for (size_t k = i; k < j; ++k) {
        if (text[k] < '0' || text[k] > '9') return 0;
        v = v * 10 + unsigned(text[k] - '0');
        if (v > 255) return 0;
      }
      tail[ntail++] = uint8_t(v);
    } else if (j == i) {
      // An empty group: only the second ':' of the one "::".
      if (sep != ':' || dcolon) return 0;
      dcolon = true;
      // Goes round the check for a lone separator at the end of the loop, so a text ending in
      // "::", such as "1::", is accepted.
      i = j + 1;
      continue;
    } else {
      unsigned v = 0;
      for (size_t k = i; k < j; ++k) {
        int d = hex_digit(text[k]);
        if (d < 0) return 0;
        v = v * 16 + unsigned(d);
        if (v > 0xFFFF) return 0;
      }
      if (nbefore + nafter >= max_groups) return 0;
      if (dcolon)
        after[nafter++] = uint16_t(v);
      else
        before[nbefore++] = uint16_t(v);
    }
    if (sep == 0) break;
    i = j + 1;
    if (i == n) return 0;  // a text may not end with a lone separator
  }
  if (ntail != (has_tail ? 4 : 0)) return 0;
  // "::" stands for at least one zero group.
  if (dcolon && nbefore + nafter == max_groups) return 0;

  uint8_t r[16] = {};
  const int area = has_tail ? 12 : 16;
  for (int k = 0; k < nbefore; ++k) {
    r[2 * k] = uint8_t(before[k] >> 8);
    r[2 * k + 1] = uint8_t(before[k]);
  }
  for (int k = 0; k < nafter; ++k) {
    int at = area - 2 * (nafter - k);
    r[at] = uint8_t(after[k] >> 8);
    r[at + 1] = uint8_t(after[k]);
  }
  if (has_tail) std::memcpy(r + 12, tail, 4);
  std::memcpy(out, r, 16);
  return 1;
}

}  // namespace

extern "C" {

const char* kw_inet_ntop(int family, const void* addr, char* buf, size_t size) {
  const auto* b = static_cast<const uint8_t*>(addr);
  if (family == kInet)
    put_text(dotted(b), buf, size);
  else if (family == kInet6)
    put_text(ipv6_text(b), buf, size);
  else
    return "BadAddressFamily";
  return buf;
}

int kw_inet_pton(int family, const char* text, void* out) {
  if (!text || !out) return 0;
  if (family == kInet) {
    uint8_t r[4];
    if (!parse_ipv4(text, r)) return 0;
    std::memcpy(out, r, 4);
    return 1;
  }
  if (family == kInet6) return parse_ipv6(text, static_cast<uint8_t*>(out));
  return 0;
}

char* kw_inet_ntox(int family, const void* addr, char* buf, size_t len) {
  const auto* b = static_cast<const uint8_t*>(addr);
  std::string s;
  char hx[3];
  if (family == kInet) {
    for (int i = 0; i < 4; ++i) {
      std::snprintf(hx, sizeof hx, "%02x", b[i]);
      s += hx;
    }
  } else if (family == kInet6) {
    // The longest run of zero bytes (two or more; the first among equals)
    // becomes one '-'.
    int best = -1, best_len = 1;
    for (int i = 0; i < 16;) {
      if (b[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 16 && b[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 16;) {
      if (i == best) {
        s += '-';
        i += best_len;
        continue;
      }
      std::snprintf(hx, sizeof hx, "%02x", b[i]);
      s += hx;
      ++i;
    }
  }
  put_text(s, buf, len);
  return buf;
}

// Reads what kw_inet_ntox writes, skipping any other characters in front of it. A family other
// than IPv4 is treated as 16 bytes, so out must have room for them.
void kw_inet_xton(int family, void* out, const char* text, size_t len) {
  if (!out || !text) return;
  const int n = family == kInet ? 4 : 16;
  auto* o = static_cast<uint8_t*>(out);
  auto usable = [](char c) { return c == '-' || hex_digit(c) >= 0; };
  // The first run of hex digits and '-' within len characters (the text ends
  // at its terminator).
  size_t end = 0;
  while (end < len && text[end]) ++end;
  size_t start = 0;
  while (start < end && !usable(text[start])) ++start;
  size_t stop = start;
  while (stop < end && usable(text[stop])) ++stop;

  int pos = 0;     // next byte
  int high = -1;   // pending high digit of a pair
  size_t i = start;
  // For example, a000001 has seven digits and is read as 0a 00 00 01.
  if (family == kInet && (stop - start) % 2 == 1) high = 0;  // implied leading zero
  for (; i < stop && pos < n; ++i) {
    char c = text[i];
    if (c == '-') {
      high = -1;
      int r = int(stop - i - 1);
      // The digits after '-' fill the end of the address, two to a byte, and zeros go up to there.
      // In fe80-01 two characters remain, so upto is 15: bytes 2 to 14 become zero and 01 goes
      // into byte 15.
      int upto = n - r / 2;
      while (pos < upto && pos < n) o[pos++] = 0;
      continue;
    }
    int d = hex_digit(c);
    if (high < 0) {
      high = d;
    } else {
      o[pos++] = uint8_t(high << 4 | d);
      high = -1;
    }
  }
}

int kw_getip_and_port(char* text) {
  if (!text) return -1;
  char* sep = std::strchr(text, '-');
  if (!sep) {
    sep = std::strchr(text, ':');
    // Several colons mean an IPv6 address, where the port cannot be told from a group, so '-' is
    // required there. The text is still unchanged on this return.
    if (!sep || std::strchr(sep + 1, ':')) return -1;
  }
  *sep = 0;
  long long port = 0;
  for (const char* p = sep + 1; *p >= '0' && *p <= '9'; ++p) {
    port = port * 10 + (*p - '0');
    // Keeping the value at this limit also keeps the next multiplication by ten within long long.
    // The result may exceed 65535, so the caller has to check the range.
    if (port > INT32_MAX) port = INT32_MAX;  // saturates instead of wrapping
  }
  return int(port);
}

// Picks the separator that kw_getip_and_port can split again: fe80::1 with port 5000 has to be
// written fe80::1-5000.
char kw_getip_port_sep(const char* text) { return text && std::strchr(text, ':') ? '-' : ':'; }

char* dump_sockaddr(const struct sockaddr* sa, char* buf, size_t size) {
  // The next call on the same thread overwrites this text, so two addresses in one log line need
  // buffers of their own.
  static thread_local char own[256];
  char* out = buf && size ? buf : own;
  size_t cap = buf && size ? size : sizeof own;
  char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
  if (sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
    socklen_t len = sa->sa_family == AF_INET ? socklen_t(sizeof(sockaddr_in)) : socklen_t(sizeof(sockaddr_in6));
    // The numeric flags keep this from asking a name server, which could block. On failure both
    // texts are emptied, giving "addr=, port=", the same as for null or another family.
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
      host[0] = serv[0] = 0;
  }
  std::snprintf(out, cap, "addr=%s, port=%s", host, serv);
  return out;
}

}  // extern "C"
