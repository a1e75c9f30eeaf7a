// The DHCP helper's replies parsed into the options record, the helper run
// with its time-out, and the server list the vendor options give.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/list.h"
#include "session/dhcp.h"
#include "session/dhcp_builder.h"
#include "session_fixture.h"
#include "temp_cwd.h"

namespace {

using namespace zel::test;

// Builds DHCPv4 and DHCPv6 replies in memory, parses them into a KivDHCPOptions record and checks
// the returned flag bits against the fields stored. The plain tests hand the bytes straight to the
// parsers through parse4 and parse6. The DhcpHelper tests write the replies to files for a helper
// program instead, so the data travels through a child process into the session's own record.
// kivSessionConnectVendorOptions then turns that record into the session's server list, working
// from the flags that the test copies into the session and from the session's address family.
Bytes ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

std::vector<std::string> v4list(const KivDHCPOptions& o) {
  std::vector<std::string> out;
  for (int k = 0; k < o.serverCount; ++k) {
    char t[32];
    // The stored addresses are in network byte order, as inet_ntop expects. A dotted quad takes at
    // most 15 characters and the NUL, so it fits in 32 bytes.
    inet_ntop(AF_INET, o.servers[k], t, sizeof t);
    out.push_back(t);
  }
  return out;
}

// The record is not cleared here, so a test can parse several replies into the same one and see
// how a later reply is merged with an earlier one. The MTU test depends on this.
uint32_t parse4(const Bytes& m, KivDHCPOptions& o) { return kivDHCPParseOpts(m.data(), int(m.size()), &o); }
uint32_t parse6(const Bytes& m, KivDHCPOptions& o) { return kivDHCP6ParseOpts(m.data(), int(m.size()), &o); }

constexpr uint32_t bit(int n) { return 1u << n; }

TEST(Dhcp4, VendorServersAndTheFirmwareServer) {
  KivDHCPOptions o{};
  const Bytes three = cat({ip(10, 0, 0, 1), ip(10, 0, 0, 2), ip(10, 0, 0, 3)});
  // Option 53 gives bit 9, option 43 bit 14, and its sub-options 35 and 31 bits 30 and 27, which
  // makes 0x48004200. Sub-option 33 adds no bit. Bit 15 must be missing although option 49 is
  // present, because the servers of sub-option 35 take precedence.
  uint32_t f = parse4(Dhcp4()
                          .opt(53, {5})
                          .opt(43, cat({sub4(33, {1, 2}), sub4(35, three), sub4(31, ip(10, 0, 0, 9))}))
                          .opt(49, ip(10, 9, 9, 9))  // the vendor list wins
                          .end(),
                      o);
  EXPECT_EQ(f, bit(9) | bit(14) | bit(30) | bit(27));
  EXPECT_EQ(v4list(o), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(Bytes(o.fwServer, o.fwServer + 4), ip(10, 0, 0, 9));
  EXPECT_EQ(o.flags, f);

  // 48 bytes of servers: the first 10 are kept.
  KivDHCPOptions many{};
  Bytes twelve;
  for (uint8_t k = 1; k <= 12; ++k) twelve = cat({twelve, ip(10, 1, 0, k)});
  parse4(Dhcp4().opt(43, sub4(35, twelve)).end(), many);
  ASSERT_EQ(many.serverCount, 10);
  EXPECT_EQ(v4list(many).back(), "10.1.0.10");

  // Without the vendor list, option 49 gives the servers.
  KivDHCPOptions xdm{};
  // Bit 15 alone marks servers that came from option 49.
  EXPECT_EQ(parse4(Dhcp4().opt(49, cat({ip(10, 2, 0, 1), ip(10, 2, 0, 2)})).end(), xdm), bit(15));
  EXPECT_EQ(v4list(xdm), (std::vector<std::string>{"10.2.0.1", "10.2.0.2"}));
}

// Each row: a reply and what must (and must not) have been stored.
TEST(Dhcp4, MalformedOptionsEndTheParseWithWhatWasStored) {
  // Most rows put a good router option (code 3, bit 2) after the bad one, so routerStored tells
  // whether the parse went on. In the second row sub-option 35 claims 8 bytes where 4 are left:
  // bit 30 is not set, but the router is still read. Options before the fault keep both their data
  // and their flag.
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t flags;
    bool subnetStored, routerStored;
  } cases[] = {
      {"sub-option 31 of length 5 ends everything",
       Dhcp4().opt(1, ip(255, 255, 255, 0)).opt(43, sub4(31, {1, 2, 3, 4, 5})).opt(3, ip(10, 0, 0, 1)).end(),
       bit(0) | bit(14), true, false},
      {"a sub-option past option 43 ends only the sub-option walk",
       Dhcp4().opt(43, {35, 8, 10, 0, 0, 1}).opt(3, ip(10, 0, 0, 1)).end(), bit(14) | bit(2), false, true},
      {"an option running past the message",
       Dhcp4().opt(1, ip(255, 255, 255, 0)).raw({3, 40, 10, 0}).b, bit(0), true, false},
      {"a length byte missing at the end", Dhcp4().opt(1, ip(255, 255, 255, 0)).raw({3}).b, bit(0), true, false},
      {"subnet mask of 3 bytes", Dhcp4().opt(1, {255, 255, 0}).opt(3, ip(10, 0, 0, 1)).end(), 0, false, false},
      {"domain name of 64 characters", Dhcp4().opt(15, Bytes(64, 'a')).opt(3, ip(10, 0, 0, 1)).end(), 0, false,
       false},
      {"server list not a multiple of 4", Dhcp4().opt(49, {1, 2, 3}).opt(3, ip(10, 0, 0, 1)).end(), 0, false,
       false},
      {"pads and unknown codes are skipped",
       Dhcp4().raw({0, 0}).opt(200, {1}).opt(60, {1, 2, 3}).opt(3, ip(10, 0, 0, 1)).end(), bit(2), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivDHCPOptions o{};
    EXPECT_EQ(parse4(c.reply, o), c.flags);
    // The first byte is enough to tell stored from untouched, since the record starts zeroed and
    // the rows use mask 255.x and router 10.x.
    EXPECT_EQ(o.subnetMask[0] == 255, c.subnetStored);
    EXPECT_EQ(o.router[0] == 10, c.routerStored);
  }
  KivDHCPOptions o{};
  // Offset 236 is the first byte of the magic cookie. Without the cookie no option may be read, so
  // the well-formed subnet option must leave the mask at zero.
  Bytes noCookie = Dhcp4().opt(1, ip(255, 0, 0, 0)).end();
  noCookie[236] = 0;
  EXPECT_EQ(parse4(noCookie, o), 0u);
  EXPECT_EQ(parse4(Bytes(240, 0), o), 0u);
  EXPECT_EQ(o.subnetMask[0], 0);
}

TEST(Dhcp4, InterfaceMtuAndTheServerNameField) {
  // An MTU outside the accepted range leaves 1500, and among accepted values the smallest stays:
  // 1400 then 1450 keeps 1400, while 1400 then 1300 gives 1300.
  struct Case {
    std::vector<uint16_t> mtus;
    uint16_t kept;
  } cases[] = {{{100}, 1500}, {{9000}, 1500}, {{1400}, 1400}, {{1400, 1450}, 1400}, {{1400, 1300}, 1300},
               {{128}, 128}};
  for (const Case& c : cases) {
    KivDHCPOptions o{};
    // All values of a row go into one record, one reply each, so the second is compared with what
    // the first one left there.
    for (uint16_t m : c.mtus) parse4(Dhcp4().opt(26, {uint8_t(m >> 8), uint8_t(m)}).end(), o);
    EXPECT_EQ(o.mtu, c.kept) << c.mtus.back();
  }
  KivDHCPOptions o{};
  EXPECT_EQ(parse4(Dhcp4().sname("tftp.example").end(), o), bit(16));
  EXPECT_STREQ(o.tftpServerName, "tftp.example");
  // Option 66 and the field both name one: the option stands when the field
  // holds options (overload 2).
  KivDHCPOptions ov{};
  // Bit 16 stands for a name taken from the header field, so a name from option 66 is stored
  // without setting it.
  EXPECT_EQ(parse4(Dhcp4().sname("xx").opt(52, {2}).opt(66, {'t', '1'}).end(), ov), 0u);
  EXPECT_STREQ(ov.tftpServerName, "t1");
  // A field of 64 characters without a NUL: 63 are taken.
  KivDHCPOptions full{};
  parse4(Dhcp4().sname(std::string(64, 'n')).end(), full);
  EXPECT_EQ(std::strlen(full.tftpServerName), 63u);
}

TEST(Dhcp6, VendorOptionOfOurEnterprise) {
  KivDHCPOptions o{};
  // The data starts with the four-byte enterprise number, and the sub-options follow it with
  // 16-bit codes and lengths.
  const Bytes vendor =
      cat({enterprise(KIV_DHCP6_ENTERPRISE), sub6(35, cat({v6addr(1), v6addr(2)})), sub6(31, v6addr(9)),
           sub6(22, {0x12, 0x34}), sub6(30, {0, 0, 1, 0})});
  // A two-byte DUID type, 3, and eight more bytes; the stored length of 10 counts the type as
  // well.
  const Bytes duid = {0, 3, 0, 1, 1, 2, 3, 4, 5, 6};
  uint32_t f = parse6(Dhcp6().opt(2, duid).opt(13, {0, 0, 'o', 'k'}).opt(17, vendor).opt(14, {}).b, o);
  // Options 17, 13 and 2 give bits 0, 1 and 2. Sub-option 35 gives bit 30 and 31 gives bit 27;
  // bits 18 and 26 come from sub-options 22 and 30. The empty option 14 at the end adds none.
  EXPECT_EQ(f, bit(0) | bit(1) | bit(2) | bit(30) | bit(27) | bit(18) | bit(26));
  EXPECT_EQ(o.messageType, 7);
  EXPECT_EQ(o.serverCountV6, 2);
  EXPECT_EQ(Bytes(o.serversV6[1], o.serversV6[1] + 16), v6addr(2));
  EXPECT_EQ(Bytes(o.fwServerV6, o.fwServerV6 + 16), v6addr(9));
  EXPECT_EQ(o.vendor22, 0x1234) << "host order from DHCPv6";
  EXPECT_EQ(o.vendor30, 256u);
  EXPECT_EQ(o.serverDuidLength, 10);
}

TEST(Dhcp6, RefusedAndSkippedOptions) {
  // Option 13 (bit 1) is the probe in most rows: where it follows the bad option, its bit shows
  // that the parse went on. Bit 0 only says that option 17 was present, since it is set even for a
  // foreign enterprise number or data too short to hold one.
  struct Case {
    const char* what;
    Bytes reply;
    uint32_t flags;
  } cases[] = {
      {"another enterprise: bit 0 only",
       Dhcp6().opt(17, cat({enterprise(9), sub6(35, v6addr(1))})).b, bit(0)},
      {"a vendor option of 3 bytes", Dhcp6().opt(17, {0, 0, 1}).b, bit(0)},
      {"a bad sub-option ends the vendor walk only",
       Dhcp6().opt(17, cat({enterprise(KIV_DHCP6_ENTERPRISE), sub6(31, {1, 2, 3, 4})})).opt(13, {0, 0}).b,
       bit(0) | bit(1)},
      {"a sub-option past the vendor option",
       Dhcp6().opt(17, cat({enterprise(KIV_DHCP6_ENTERPRISE), {0, 35, 0, 32, 1}})).b, bit(0)},
      {"zero length ends the parse", Dhcp6().opt(21, {}).opt(13, {0, 0}).b, 0},
      {"an option past the message", cat({Dhcp6().opt(13, {0, 0}).b, {0, 13, 0, 9, 1}}), bit(1)},
      {"DNS servers not a multiple of 16", Dhcp6().opt(23, Bytes(17, 0)).opt(13, {0, 0}).b, 0},
      {"status code over 258 bytes", Dhcp6().opt(13, Bytes(259, 0)).opt(2, {0, 3, 1, 1}).b, 0},
      {"an unknown DUID type first ends the parse", Dhcp6().opt(2, {0, 9, 1}).opt(13, {0, 0}).b, 0},
      {"an overlong DUID is skipped", Dhcp6().opt(2, cat({{0, 1}, Bytes(20, 1)})).opt(13, {0, 0}).b, bit(1)},
      {"codes above 24 are skipped", Dhcp6().opt(39, {1, 2}).opt(13, {0, 0}).b, bit(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KivDHCPOptions o{};
    EXPECT_EQ(parse6(c.reply, o), c.flags);
    EXPECT_EQ(o.serverCountV6, 0);
  }
  KivDHCPOptions o{};
  // Length-prefixed labels are joined with dots up to the zero byte. The second name, "x", is
  // ignored.
  parse6(Dhcp6().opt(24, {3, 'l', 'a', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 1, 'x', 0}).b, o);
  EXPECT_STREQ(o.domainName, "lab.example");
  KivDHCPOptions longName{};
  Bytes labels;
  // Two labels of 40 characters and the dot between them make 81, over the limit of 63.
  for (int k = 0; k < 2; ++k) labels = cat({labels, {40}, Bytes(40, 'a')});
  parse6(Dhcp6().opt(24, cat({labels, {0}})).opt(13, {0, 0}).b, longName);
  EXPECT_EQ(longName.domainName[0], 0) << "over 63 characters ends the parse";
  EXPECT_EQ(longName.statusLength, 0);
}

// The helper is run from the working directory: each test gets a folder of
// its own with the test's helper script in it.
class DhcpHelper : public SessionFixture {
 protected:
  // The time-out is shortened so that a helper that never finishes costs a test little time.
  void SetUp() override {
    SessionFixture::SetUp();
    cwd = std::make_unique<TempCwd>();
    dir = cwd->dir();
    cwd->add_helper();
    zel::dhcp_set_helper_timeout(1500);
  }
  void TearDown() override {
    cwd.reset();
    // The time-out is not tied to a session, so it would otherwise carry over into later tests.
    zel::dhcp_set_helper_timeout(0);
    SessionFixture::TearDown();
  }
  void file(const std::string& name, const Bytes& content) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // helper can read it. Binary mode keeps the bytes as they are.
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                             std::streamsize(content.size()));
  }
  std::vector<std::string> servers() {
    std::vector<std::string> out;
    for (KivList* n = s->serverList; n; n = kivListNext(n)) out.push_back(static_cast<const char*>(kivListGetData(n)));
    return out;
  }
  std::unique_ptr<TempCwd> cwd;
  std::string dir;
};

TEST_F(DhcpHelper, RepliesOfBothKindsGiveTheServerList) {
  file("reply-4", Dhcp4().opt(43, sub4(35, cat({ip(127, 0, 0, 1), ip(10, 0, 0, 2)}))).end());
  file("reply-6", Dhcp6().opt(17, cat({enterprise(KIV_DHCP6_ENTERPRISE), sub6(35, v6addr(1))})).b);
  uint32_t flags = 0;
  EXPECT_EQ(kivDHCPSendDHCPServerRequest(&flags, &s->dhcpOptions), 1);
  EXPECT_EQ(flags, bit(14) | bit(30));
  // The request call only reports the flags through its argument; the session sees them once they
  // are copied here.
  s->dhcpFlags = flags;
  s->family = AF_INET;
  EXPECT_EQ(kivSessionConnectVendorOptions(ctx), 1);
  EXPECT_EQ(servers(), (std::vector<std::string>{"127.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s->currentServer, s->serverList);

  EXPECT_EQ(kivDHCP6SendDHCP6ServerRequest(&flags, &s->dhcpOptions), 1);
  // Bit 14 of the DHCPv4 run must be gone: each run replaces the flags and does not add to them.
  EXPECT_EQ(flags, bit(0) | bit(30));
  s->dhcpFlags = flags;
  s->family = AF_INET6;  // automatic network: the family picks the list
  EXPECT_EQ(kivSessionConnectVendorOptions(ctx), 1);
  // The new list replaces the two IPv4 entries of the first call.
  EXPECT_EQ(servers(), (std::vector<std::string>{"fd00::1"}));
}

TEST_F(DhcpHelper, NoReplyNoFlags) {
  file("reply-4", Dhcp4().opt(43, sub4(35, ip(10, 0, 0, 1))).end());
  uint32_t flags = 0;
  // A successful run comes first, so that flags holds bits which the empty run below has to clear.
  ASSERT_EQ(kivDHCPRunHelper(&flags, &s->dhcpOptions, 0), 1);
  // The helper now prints nothing: the flags of the earlier run are gone.
  std::remove((dir + "/reply-4").c_str());
  EXPECT_EQ(kivDHCPRunHelper(&flags, &s->dhcpOptions, 0), 0);
  EXPECT_EQ(flags, 0u);
  s->dhcpFlags = flags;
  EXPECT_EQ(kivSessionConnectVendorOptions(ctx), 0);
  EXPECT_TRUE(servers().empty());
  // No helper at all.
  std::remove((dir + "/dhcp-app").c_str());
  EXPECT_EQ(kivDHCPRunHelper(&flags, &s->dhcpOptions, 1), 0);
}

TEST_F(DhcpHelper, HangingOrFloodingHelpersAreCutOff) {
  for (const char* mode : {"hang", "flood"}) {
    SCOPED_TRACE(mode);
    file(mode, {});
    // A value other than zero, so that the check for 0 below proves the failed run cleared it.
    uint32_t flags = 7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kivDHCPRunHelper(&flags, &s->dhcpOptions, 0), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << "the helper was waited for without end";
    EXPECT_EQ(flags, 0u);
    // The mode file must go before the next round, or the helper would find both modes set.
    std::remove((dir + "/" + mode).c_str());
  }
}

}  // namespace
