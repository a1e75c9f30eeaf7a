/*
 * Tests the address text routines in two ways: against fixed tables and against glibc on random
 * input. random_ipv6 makes addresses rich in zero groups, which are written by our formatter, read
 * back by both parsers and compared with glibc's text. Where the two differ on purpose, a table
 * holds both expected results, and the random text test must account for each text that we alone
 * accept. The rest covers the compact hex form, the splitting of address and port, and the socket
 * address dump. Seeds are fixed so that a failing case comes up again.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/inet.h"

namespace {

// Writes each 16-bit group high byte first, so 0xfe80 becomes 0xfe, 0x80. Eight groups give the 16
// bytes of an IPv6 address.
std::vector<uint8_t> bytes_of(std::initializer_list<int> groups) {
  std::vector<uint8_t> b;
  for (int g : groups) {
    b.push_back(uint8_t(g >> 8));
    b.push_back(uint8_t(g));
  }
  return b;
}

// 46 bytes hold the longest IPv6 text with its terminator, as INET6_ADDRSTRLEN does. The returned
// text is copied into the string before buf goes out of scope.
std::string ours_ntop(int family, const uint8_t* b) {
  char buf[46];
  return kw_inet_ntop(family, b, buf, sizeof buf);
}

// inet_ntop returns null on an error, which std::string must not be built from.
std::string glibc_ntop(int family, const uint8_t* b) {
  char buf[INET6_ADDRSTRLEN];
  const char* r = inet_ntop(family, b, buf, sizeof buf);
  return r ? r : "(null)";
}

TEST(KwInetNtop, PresentationTexts) {
  struct Case {
    std::vector<uint8_t> b;
    const char* want;
  };
  std::vector<uint8_t> mapped(16, 0), tail(16, 0), low(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
  tail[12] = 192, tail[13] = 0, tail[14] = 2, tail[15] = 1;
  // Bytes 1 and 2 form the single group 0x102. With nothing else set, the text stays in hex and is
  // not written as a dotted tail.
  low[14] = 1, low[15] = 2;
  const Case cases[] = {
      {bytes_of({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {bytes_of({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {bytes_of({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {bytes_of({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {bytes_of({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8::1:1:1:1:1"},
      {bytes_of({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
      {bytes_of({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
      {bytes_of({0xABCD, 0xEF01, 0x2345, 0x6789, 0xABCD, 0xEF01, 0x2345, 0x6789}),
       "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {tail, "::192.0.2.1"},
      {mapped, "::ffff:192.0.2.1"},
      {low, "::102"},
  };
  // Families are passed as the numbers 10 and 2, the values of AF_INET6 and AF_INET on Linux.
  for (const Case& c : cases) EXPECT_EQ(ours_ntop(10, c.b.data()), c.want);
  const uint8_t v4[4] = {192, 168, 1, 255};
  EXPECT_EQ(ours_ntop(2, v4), "192.168.1.255");
  char untouched[8] = "keep";
  EXPECT_STREQ(kw_inet_ntop(7, v4, untouched, sizeof untouched), "BadAddressFamily");
  EXPECT_STREQ(untouched, "keep");
  // A short buffer gets a cut, terminated text.
  char small[6];
  EXPECT_STREQ(kw_inet_ntop(2, v4, small, sizeof small), "192.1");
}

// The deliberate differences from glibc, each checked on both sides.
TEST(KwInetDifferences, FromGlibc) {
  struct Out {
    std::vector<uint8_t> b;
    const char* ours;
    const char* glibc;
  };
  const Out out[] = {
      // A single zero group is compressed too.
      {bytes_of({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8::1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {bytes_of({1, 2, 3, 0, 5, 6, 7, 8}), "1:2:3::5:6:7:8", "1:2:3:0:5:6:7:8"},
  };
  for (const Out& o : out) {
    EXPECT_EQ(ours_ntop(10, o.b.data()), o.ours);
    EXPECT_EQ(glibc_ntop(AF_INET6, o.b.data()), o.glibc);
  }

  struct In {
    int family;
    const char* text;
    std::vector<uint8_t> ours;  // empty: refused
    bool glibc_accepts;
  };
  std::vector<uint8_t> v4tail(16, 0);
  v4tail[12] = 1, v4tail[13] = 2, v4tail[14] = 3, v4tail[15] = 4;
  const In in[] = {
      // Fewer than eight groups without "::": the rest are zero.
      {10, "1:2:3", bytes_of({1, 2, 3, 0, 0, 0, 0, 0}), false},
      {10, "", std::vector<uint8_t>(16, 0), false},
      // An IPv4 tail alone.
      {10, "1.2.3.4", v4tail, false},
      // Groups are limited by value, not by digit count.
      {10, "::00001", bytes_of({0, 0, 0, 0, 0, 0, 0, 1}), false},
      // Leading zeros in decimal components.
      {10, "::01.2.3.4", v4tail, false},
      {2, "01.002.3.4", {1, 2, 3, 4}, false},
      // Anything but '.' may follow the fourth IPv4 component.
      {2, "1.2.3.4x", {1, 2, 3, 4}, false},
      {2, "1.2.3.4:80", {1, 2, 3, 4}, false},
  };
  for (const In& c : in) {
    uint8_t got[16] = {}, ref[16];
    int ok = kw_inet_pton(c.family, c.text, got);
    // Accepting "" is expected as sixteen zero bytes, so its vector is not empty and is not taken
    // for a refusal.
    EXPECT_EQ(ok, c.ours.empty() ? 0 : 1) << c.text;
    if (ok) {
      EXPECT_EQ(std::vector<uint8_t>(got, got + c.ours.size()), c.ours) << c.text;
    }
    EXPECT_EQ(inet_pton(c.family, c.text, ref) == 1, c.glibc_accepts) << c.text;
  }
  char buf[8];
  const uint8_t any[16] = {};
  EXPECT_EQ(inet_ntop(7, any, buf, sizeof buf), nullptr);  // ours: "BadAddressFamily"
}

// Random addresses with many zero groups, small groups and ffff groups, so
// every compression and tail case comes up.
std::vector<uint8_t> random_ipv6(std::mt19937& rng) {
  // Two draws in five give a zero group, and the others a value below 16, ffff or an unrestricted
  // 16-bit value. The value below 16 can be zero as well. Uniform bytes would hardly ever make a
  // run of zero groups.
  std::vector<uint8_t> b(16);
  for (int g = 0; g < 8; ++g) {
    unsigned v;
    switch (rng() % 5) {
      case 0:
      case 1: v = 0; break;
      case 2: v = rng() % 16; break;
      case 3: v = 0xFFFF; break;
      default: v = rng() & 0xFFFF;
    }
    b[2 * g] = uint8_t(v >> 8);
    b[2 * g + 1] = uint8_t(v);
  }
  return b;
}

// Counts whole zero groups, not bytes: 1:0:0:2:0:0:0:3 gives 3. The result tells the random test
// which texts should differ from glibc's.
int longest_zero_run(const uint8_t* b) {
  int best = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && b[2 * j] == 0 && b[2 * j + 1] == 0) ++j;
    best = std::max(best, j - i);
    // A nonzero group leaves j at i, so step one on; otherwise go on behind the run. Either way
    // the loop advances.
    i = j == i ? i + 1 : j;
  }
  return best;
}

TEST(KwInetNtop, MatchesGlibcOnRandomAddresses) {
  std::mt19937 rng(12345);
  int differing = 0;
  for (int n = 0; n < 20000; ++n) {
    std::vector<uint8_t> b = random_ipv6(rng);
    std::string ours = ours_ntop(10, b.data()), ref = glibc_ntop(AF_INET6, b.data());
    // Both sides read our text back to the same address.
    uint8_t back[16], back_ref[16];
    ASSERT_EQ(kw_inet_pton(10, ours.c_str(), back), 1) << ours;
    ASSERT_EQ(inet_pton(AF_INET6, ours.c_str(), back_ref), 1) << ours;
    ASSERT_EQ(std::memcmp(back, b.data(), 16), 0) << ours;
    ASSERT_EQ(std::memcmp(back_ref, b.data(), 16), 0) << ours;
    // A longest run of one group is the case we shorten and glibc spells out. With no zero group,
    // or a run of two or more, the texts must be equal.
    if (longest_zero_run(b.data()) == 1) {
      ++differing;
      EXPECT_NE(ours, ref);
    } else {
      ASSERT_EQ(ours, ref);
    }
    uint8_t v4[4] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
    ASSERT_EQ(ours_ntop(2, v4), glibc_ntop(AF_INET, v4));
  }
  // Guards against a generator that never makes the single-zero case, which would leave that
  // branch untested.
  EXPECT_GT(differing, 0);
}

TEST(KwInetPton, IPv4Rules) {
  struct Case {
    const char* text;
    int ok;
  };
  const Case cases[] = {{"1.2.3.4", 1},    {"255.255.255.255", 1}, {"1.2.3", 0},  {"1.2.3.4.5", 0},
                        {"1.2.3.4.", 0},   {"256.1.1.1", 0},       {"1..3.4", 0}, {".1.2.3", 0},
                        {"1.2.3.", 0},     {"", 0},                {"1.2.3.4a", 1}, {"99999999999.1.1.1", 0},
                        {"1.2.3.-4", 0},   {"a.b.c.d", 0}};
  for (const Case& c : cases) {
    // A starting value of 9 lets an early write show: "1.2.3" must not leave 1 in the first byte.
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(kw_inet_pton(2, c.text, out), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(out[0], 9) << c.text << ": a refused text leaves the output alone";
    }
  }
  uint8_t out[16];
  EXPECT_EQ(kw_inet_pton(7, "1.2.3.4", out), 0);
  EXPECT_EQ(kw_inet_pton(2, nullptr, out), 0);
}

TEST(KwInetPton, IPv6Rules) {
  struct Case {
    const char* text;
    std::vector<uint8_t> want;  // empty: refused
  };
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10, mapped[15] = 1;
  const std::vector<uint8_t> no;
  const Case cases[] = {
      {"::", std::vector<uint8_t>(16, 0)},
      {"::1", bytes_of({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", bytes_of({1, 0, 0, 0, 0, 0, 0, 0})},
      {"FE80::1:2", bytes_of({0xfe80, 0, 0, 0, 0, 0, 1, 2})},
      {"1:2:3:4:5:6:7:8", bytes_of({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:10.0.0.1", mapped},
      {"1:2:3:4:5:6:1.2.3.4", bytes_of({1, 2, 3, 4, 5, 6, 0x102, 0x304})},
      {"1::2:3:4:5:1.2.3.4", bytes_of({1, 0, 2, 3, 4, 5, 0x102, 0x304})},
      {"1:2:3:4:5:6:7:8:9", no},
      {"1::2::3", no},
      {":::", no},
      {":1::", no},
      {"1:", no},
      {"1:2::3:", no},
      {"10000::", no},
      {"g::", no},
      {"::1.2.3", no},
      {"::1.2.3.4.5", no},
      {"::1.2.3:4", no},
      {"::256.1.1.1", no},
      {"1:2:3:4::5:6:7:8", no},  // "::" must stand for a zero group
      // Groups after "::" are bounded by the 12 bytes left before an IPv4
      // tail: these must fail, not write before the output.
      {"::1:2:3:4:5:6:7:1.2.3.4", no},
      {"1::2:3:4:5:6:7:1.2.3.4", no},
      {"1:2:3:4:5:6:7:1.2.3.4", no},
      {"::1:2:3:4:5:6:1.2.3.4", no},
      {"1::2:3:4:5:6:1.2.3.4", no},
  };
  for (const Case& c : cases) {
    // An exactly sized heap output: AddressSanitizer sees any write outside it.
    std::unique_ptr<uint8_t[]> out(new uint8_t[16]);
    std::memset(out.get(), 0xAA, 16);
    int ok = kw_inet_pton(10, c.text, out.get());
    EXPECT_EQ(ok, c.want.empty() ? 0 : 1) << c.text;
    if (!c.want.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 16), c.want) << c.text;
    }
    uint8_t ref[16];
    if (inet_pton(AF_INET6, c.text, ref) == 1 && ok) {
      EXPECT_EQ(std::memcmp(ref, out.get(), 16), 0) << c.text << " differs from glibc";
    }
  }
}

TEST(KwInetPton, AgreesWithGlibcOnRandomTexts) {
  std::mt19937 rng(777);
  // Texts glibc writes, in several spellings.
  for (int n = 0; n < 5000; ++n) {
    std::vector<uint8_t> b = random_ipv6(rng);
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), text, sizeof text), nullptr);
    std::string upper = text;
    for (char& c : upper) c = char(toupper(c));
    for (const std::string& t : {std::string(text), upper}) {
      uint8_t got[16];
      ASSERT_EQ(kw_inet_pton(10, t.c_str(), got), 1) << t;
      ASSERT_EQ(std::memcmp(got, b.data(), 16), 0) << t;
    }
  }
  // Random strings: whenever both accept, the addresses agree; glibc never
  // accepts what we refuse; what only we accept is one of the deliberate
  // differences (missing groups without "::", long groups, leading zeros in
  // decimals, a tail without groups, trailing text after an IPv4 address).
  const char alphabet6[] = "0123456789abcdefABCDEF::::....";
  // Repeating ':' and '.' raises their share, so that valid shapes turn up often enough: '.' is 4
  // of the 15 characters here, and 'x' makes trailing text.
  const char alphabet4[] = "0123456789....x";
  int both = 0;
  for (int n = 0; n < 100000; ++n) {
    bool v6 = n % 2 == 0;
    const char* alpha = v6 ? alphabet6 : alphabet4;
    size_t alen = std::strlen(alpha);
    std::string t;
    size_t len = rng() % (v6 ? 24 : 14);
    for (size_t i = 0; i < len; ++i) t += alpha[rng() % alen];
    uint8_t ours[16], ref[16];
    int o = kw_inet_pton(v6 ? 10 : 2, t.c_str(), ours);
    int g = inet_pton(v6 ? AF_INET6 : AF_INET, t.c_str(), ref);
    if (o && g == 1) {
      ++both;
      ASSERT_EQ(std::memcmp(ours, ref, v6 ? 16 : 4), 0) << t;
    }
    ASSERT_FALSE(g == 1 && !o) << "glibc accepts but we refuse: " << t;
    if (o && g != 1) {
      bool explained;
      if (v6) {
        bool has_dcolon = t.find("::") != std::string::npos;
        int colons = int(std::count(t.begin(), t.end(), ':'));
        bool has_dot = t.find('.') != std::string::npos;
        bool long_group = false, lead_zero = false;
        // Cuts the text at ':' and '.'. Running to i == t.size() takes in the last piece, even an
        // empty one.
        size_t i = 0;
        while (i <= t.size()) {
          size_t j = t.find_first_of(":.", i);
          if (j == std::string::npos) j = t.size();
          std::string part = t.substr(i, j - i);
          // A piece next to a '.' on either side is part of the IPv4 tail; others are hex groups,
          // for which more than 4 digits counts as long.
          bool decimal = (j < t.size() && t[j] == '.') || (i > 0 && t[i - 1] == '.');
          if (!decimal && part.size() > 4) long_group = true;
          if (decimal && part.size() > 1 && part[0] == '0') lead_zero = true;
          i = j + 1;
        }
        // Eight groups have 7 colons between them. A dotted tail replaces two groups, so 6 are
        // enough there. "1:2:3" has 2 and is short.
        bool missing_groups = !has_dcolon && colons < (has_dot ? 6 : 7);
        explained = missing_groups || long_group || lead_zero;
      } else {
        bool lead_zero = false;
        for (size_t i = 0; i + 1 < t.size(); ++i)
          if (t[i] == '0' && isdigit(uint8_t(t[i + 1])) && (i == 0 || t[i - 1] == '.')) lead_zero = true;
        explained = lead_zero || t.find('x') != std::string::npos;
      }
      ASSERT_TRUE(explained) << "only we accept: " << t;
    }
  }
  EXPECT_GT(both, 100);
}

TEST(KwInetCompact, TextsAndRoundTrip) {
  char buf[46];
  const uint8_t v4[4] = {192, 168, 1, 2};
  EXPECT_STREQ(kw_inet_ntox(2, v4, buf, sizeof buf), "c0a80102");
  // In the compact form bytes are two hex digits each and one run of zero bytes becomes '-':
  // fe80-01 stands for fe, 80, thirteen zero bytes and 01.
  std::vector<uint8_t> ll = bytes_of({0xfe80, 0, 0, 0, 0, 0, 0, 1});
  EXPECT_STREQ(kw_inet_ntox(10, ll.data(), buf, sizeof buf), "fe80-01");
  // A lone zero byte, the second one here, is written as 00 and not shortened.
  std::vector<uint8_t> one_zero = bytes_of({0x100, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101, 0x101});
  EXPECT_STREQ(kw_inet_ntox(10, one_zero.data(), buf, sizeof buf), "01000101010101010101010101010101");
  // Of two runs with two zeros each, the first is shortened; the second stays as 0000, since a
  // second '-' would leave both lengths unknown.
  const uint8_t two_runs[16] = {0x11, 0, 0, 0x11, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa};
  EXPECT_STREQ(kw_inet_ntox(10, two_runs, buf, sizeof buf), "11-110000112233445566778899aa");
  std::vector<uint8_t> zero(16, 0);
  EXPECT_STREQ(kw_inet_ntox(10, zero.data(), buf, sizeof buf), "-");
  EXPECT_STREQ(kw_inet_ntox(7, zero.data(), buf, sizeof buf), "");
  char small[5];
  EXPECT_STREQ(kw_inet_ntox(2, v4, small, sizeof small), "c0a8");

  uint8_t out[16];
  std::memset(out, 0xEE, 16);
  kw_inet_xton(10, out, "fe80-01", 7);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), ll);
  std::memset(out, 0xEE, 16);
  // Seven digits: the odd first digit stands alone as 0x0a, and the rest pair up as 00, 00, 01.
  kw_inet_xton(2, out, "a000001", 7);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(out[4], 0xEE);
  // A short text leaves the bytes it does not cover; len bounds the text.
  std::memset(out, 0xEE, 16);
  kw_inet_xton(2, out, "c0a8ffff", 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xc0, 0xa8, 0xEE, 0xEE}));
  // Too many digits: at most n bytes are written (exactly sized output).
  std::unique_ptr<uint8_t[]> exact(new uint8_t[4]);
  // Sixteen digits would make eight bytes, so the heap block of four shows an overrun under
  // AddressSanitizer.
  kw_inet_xton(2, exact.get(), "0102030405060708", 16);
  EXPECT_EQ(std::vector<uint8_t>(exact.get(), exact.get() + 4), (std::vector<uint8_t>{1, 2, 3, 4}));

  std::mt19937 rng(99);
  for (int n = 0; n < 5000; ++n) {
    std::vector<uint8_t> b = random_ipv6(rng);
    kw_inet_ntox(10, b.data(), buf, sizeof buf);
    std::memset(out, 0xEE, 16);
    kw_inet_xton(10, out, buf, std::strlen(buf));
    ASSERT_EQ(std::memcmp(out, b.data(), 16), 0) << buf;
    kw_inet_ntox(2, b.data(), buf, sizeof buf);
    kw_inet_xton(2, out, buf, std::strlen(buf));
    ASSERT_EQ(std::memcmp(out, b.data(), 4), 0) << buf;
  }
}

TEST(KwGetIpAndPort, Splits) {
  struct Case {
    const char* text;
    int port;
    const char* left;
  };
  // In "a-b-5" the text behind the first '-' is "b-5", which has no leading number, so the port is
  // 0. A missing separator gives -1 and an overlong number stops at INT_MAX, 2147483647.
  const Case cases[] = {
      {"fe80::1-7777", 7777, "fe80::1"},
      {"10.0.0.1:7011", 7011, "10.0.0.1"},
      {"10.0.0.1:", 0, "10.0.0.1"},
      {"fe80::1", -1, "fe80::1"},    // two ':' and no '-'
      {"10.0.0.1", -1, "10.0.0.1"},  // no separator
      {"a-b-5", 0, "a"},             // the first '-'
      {"h:99999999999999", 2147483647, "h"},
  };
  for (const Case& c : cases) {
    // The split is made in place, so a writable copy is passed. Reading it with c_str() afterwards
    // stops at the terminator put over the separator.
    std::string t = c.text;
    EXPECT_EQ(kw_getip_and_port(t.data()), c.port) << c.text;
    EXPECT_STREQ(t.c_str(), c.left) << c.text;
  }
  EXPECT_EQ(kw_getip_and_port(nullptr), -1);
  EXPECT_EQ(kw_getip_port_sep("fe80::1"), '-');
  EXPECT_EQ(kw_getip_port_sep("10.0.0.1"), ':');
  EXPECT_EQ(kw_getip_port_sep(nullptr), ':');
}

TEST(DumpSockaddr, NumericTexts) {
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(7009);
  inet_pton(AF_INET, "192.0.2.7", &a4.sin_addr);
  char buf[64];
  EXPECT_STREQ(dump_sockaddr(reinterpret_cast<sockaddr*>(&a4), buf, sizeof buf), "addr=192.0.2.7, port=7009");
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(7777);
  inet_pton(AF_INET6, "fe80::1", &a6.sin6_addr);
  // Without a buffer: the calling thread's own buffer, reused.
  char* own = dump_sockaddr(reinterpret_cast<sockaddr*>(&a6), nullptr, 0);
  EXPECT_STREQ(own, "addr=fe80::1, port=7777");
  // The same pointer comes back, so this call overwrites the fe80::1 text. That is why own is
  // checked before it.
  EXPECT_EQ(dump_sockaddr(reinterpret_cast<sockaddr*>(&a4), nullptr, 0), own);
  sockaddr_in6 bad{};
  bad.sin6_family = AF_UNIX;
  EXPECT_STREQ(dump_sockaddr(reinterpret_cast<sockaddr*>(&bad), buf, sizeof buf), "addr=, port=");
  char tiny[8];
  EXPECT_STREQ(dump_sockaddr(reinterpret_cast<sockaddr*>(&a4), tiny, sizeof tiny), "addr=19");
}

}  // namespace
