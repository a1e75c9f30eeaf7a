// The session thread against the test session server (written separately,
// in Python): connect, authenticate both ways, key exchange, keep-alives,
// disconnect and reconnect, and the server misbehaving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "peer_process.h"
#include "session/keyexchange.h"
#include "session/sessionauth.h"
#include "session/sessionthread.h"
#include "session_fixture.h"
#include "session_log.h"
#include "session/sessionutil.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  int oldState, newState, error;
};

class PeerSession : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    const unsigned char seed[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    kivSessionSetDSAKey(s, seed, 20);
    kivSessionSetDSAIndex(s, 3);
    kivSessionInitClientAuth(s);
    ASSERT_NE(s->keySet, nullptr);
    kivSessionSetWidth(s, 800);
    kivSessionSetHeight(s, 600);
    kivSessionSetServer(s, "127.0.0.1");
  }
  void TearDown() override {
    kivSessionStopThread(s);
    SessionFixture::TearDown();
  }
  // Collects changes until one into state (with error, when given) arrives.
  bool wait_state(int state, int error = -1, int seconds = 20) {
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      auto* c = static_cast<KivSessionStateChange*>(kivQueueTimedGet(s->changeQueue, 100));
      if (!c) continue;
      seen.push_back({c->oldState, c->newState, c->error});
      bool hit = c->newState == state && (error < 0 || c->error == error);
      free(c);
      if (hit) return true;
    }
    return false;
  }
  std::string seen_text() const {
    std::string t;
    for (auto& c : seen) t += std::to_string(c.oldState) + "->" + std::to_string(c.newState) + "/" +
                              std::to_string(c.error) + " ";
    return t;
  }
  std::vector<Seen> seen;
};

std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// The log's line on a channel that ended before a session was granted.
std::string ended_line(const std::string& server, const std::string& why, int pause) {
  return "server " + server + " (addr=" + server + ", port=7009): session channel ended before a session was "
         "granted (" + why + "); next connection " + (pause ? "in " + std::to_string(pause) + " s" : "at once");
}

TEST_F(PeerSession, ConnectsAuthenticatesKeepsAliveAndReconnects) {
  PeerProcess peer({"--connections", "2", "--hold", "1.5"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  // The server verified our DSA signature on keyRsp and rebuilt our MD5 id.
  EXPECT_EQ(peer.field("client_signature", "ok"), "true");
  EXPECT_EQ(peer.field("client_key", "id_matches"), "true") << peer.report();
  EXPECT_EQ(peer.field("client_key", "form"), "indexed");
  EXPECT_EQ(s->serverAuth, 1);
  EXPECT_EQ(keyset, 1);
  EXPECT_EQ(cryptEnable, 3);
  EXPECT_EQ(peer.field("master_key", "hex"), hex(masterKey, 48));
  EXPECT_EQ(kivSessionGetENAState(s), 14);
  // connRsp verified, keep-alive answered, then the server's discInf.
  ASSERT_TRUE(peer.wait_for("\"disconnected\"", 15)) << peer.report();
  EXPECT_NE(peer.report().find("\"keepalive_response\""), std::string::npos);
  // The render port the client bound is announced in connRsp.
  int pn = std::stoi(peer.field("connected", "pn"));
  EXPECT_GE(pn, 32768);
  EXPECT_LE(pn, 65534);
  // The server closes the channel; the client searches again and opens a
  // channel with the next token sequence.
  ASSERT_TRUE(wait_state(UNINITIALIZED)) << seen_text();
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  std::string report = peer.report();
  EXPECT_NE(report.find("\"tokenSeq\": 1"), std::string::npos);
  EXPECT_NE(report.find("\"tokenSeq\": 2"), std::string::npos);
  EXPECT_EQ(peer.wait(20), 0) << peer.report();
}

TEST_F(PeerSession, PlainSessionDerivesNoKey) {
  PeerProcess peer({"--scenario", "plain", "--hold", "0.5"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  EXPECT_EQ(cryptEnable, 0);
  EXPECT_EQ(s->encState, 3);
  EXPECT_EQ(peer.wait(20), 0) << peer.report();
}

TEST_F(PeerSession, PartialLinesAreJoined) {
  PeerProcess peer({"--scenario", "partial-lines", "--hold", "0.5"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  EXPECT_EQ(peer.wait(20), 0) << peer.report();
}

TEST_F(PeerSession, ServerThatCannotProveItselfIsRefused) {
  // unsigned-conninf: no key type and no signature, serverDH = g. The grant
  // must not pass without the server proving itself.
  for (const char* scenario : {"bad-sig", "tampered-sig", "no-sig", "unsigned-conninf"}) {
    SCOPED_TRACE(scenario);
    SessionLog log;
    seen.clear();
    // A stopped thread released the configured server and the key set; the
    // settings give them again before each connect.
    kivSessionSetServer(s, "127.0.0.1");
    kivSessionInitClientAuth(s);
    PeerProcess peer({"--scenario", scenario});
    ASSERT_TRUE(peer.ready());
    kivSessionCreateThread(ctx);
    ASSERT_TRUE(wait_state(ERROR, SERVERAUTHFAILED)) << seen_text() << peer.report();
    EXPECT_EQ(s->statusCode, STATUS_BAD_SERVER_SIGNATURE);
    EXPECT_EQ(s->serverAuth, 2);
    ASSERT_TRUE(peer.wait_for("\"disc_request\"", 10)) << peer.report();
    for (auto& c : seen) EXPECT_NE(c.newState, CONNECTED);
    // The log names the 30-second hold before the error state's wait.
    EXPECT_TRUE(log.has(ended_line("127.0.0.1", "error SERVERAUTHFAILED", 36))) << log.text();
    // The 30-second pause after a refusal gives way to a stop.
    auto t0 = Clock::now();
    kivSessionStopThread(s);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  }
}

TEST_F(PeerSession, UnsignedKeyMaterialIsRefused) {
  PeerProcess peer({"--scenario", "no-sig-keyinf"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, FAILEDSESSION)) << seen_text() << peer.report();
  EXPECT_EQ(s->serverAuth, 2);
  EXPECT_EQ(s->statusCode, STATUS_BAD_SERVER_SIGNATURE);
  ASSERT_TRUE(peer.wait_for("\"disc_request\"", 10)) << peer.report();
  EXPECT_EQ(peer.report().find("keyRsp"), std::string::npos) << "no signed answer to unsigned keys";
}

TEST_F(PeerSession, RepeatedConnInfGetsOneSignedAnswer) {
  PeerProcess peer({"--scenario", "connrsp-flood"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, FAILEDSESSION)) << seen_text() << peer.report();
  ASSERT_TRUE(peer.wait_for("\"connrsp_count\"", 15)) << peer.report();
  EXPECT_EQ(peer.field("connrsp_count", "n"), "1") << peer.report();
}

TEST_F(PeerSession, ConnInfWithNewKeyMaterialRekeys) {
  PeerProcess peer({"--scenario", "rekey-conninf"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  ASSERT_TRUE(peer.wait_for("\"connected\"", 10)) << peer.report();
  // Both exchanges were derived; the last master key is the client's.
  std::vector<std::string> keys;
  std::istringstream in(peer.report());
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"event\": \"master_key\"") == std::string::npos) continue;
    const size_t at = line.find("\"hex\": \"");
    if (at != std::string::npos) keys.push_back(line.substr(at + 8, 96));
  }
  ASSERT_EQ(keys.size(), 2u) << peer.report();
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(keys[1], hex(masterKey, 48));
}

TEST_F(PeerSession, SilentServerDoesNotHoldTheThread) {
  PeerProcess peer({"--scenario", "silent", "--hold", "20"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(peer.wait_for("\"session_request\"", 15)) << peer.report();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto t0 = Clock::now();
  kivSessionStopThread(s);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  for (auto& c : seen) EXPECT_NE(c.newState, CONNECTED);
}

TEST_F(PeerSession, StaleTokenIsIgnored) {
  PeerProcess peer({"--scenario", "stale-token", "--hold", "1"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(peer.wait_for("\"done\"", 15)) << peer.report();
  // No answer to the stale connInf and no change into CONNECTED.
  EXPECT_EQ(peer.report().find("connRsp"), std::string::npos);
  wait_state(CONNECTED, -1, 1);
  for (auto& c : seen) EXPECT_NE(c.newState, CONNECTED) << seen_text();
}

TEST_F(PeerSession, ServerClosingEarlyStartsANewSearch) {
  PeerProcess peer({"--scenario", "close-early"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(DISCONNECTED)) << seen_text();
  ASSERT_TRUE(wait_state(UNINITIALIZED)) << seen_text();
}

// The log's lines that hold what, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

// A server that keeps ending the channel before it grants a session (it
// closes it, sends the client back to itself, or two servers send the
// client to each other) is tried again at once, then after pauses of 1, 2
// and 4 seconds, not in a tight loop; the changes the front end sees are
// those of every other new search.
struct Loop {
  const char* name;
  std::vector<std::string> first;   // the server on 127.0.0.1
  std::vector<std::string> second;  // a server on 127.0.0.2, when any
  // Why the channel to 127.0.0.1 and the one to 127.0.0.2 ended.
  const char* why_first;
  const char* why_second;
};

void PrintTo(const Loop& l, std::ostream* os) { *os << l.name; }

class PacedPeerSession : public PeerSession, public ::testing::WithParamInterface<Loop> {};

TEST_P(PacedPeerSession, ServerEndingEveryChannelEarlyIsTriedAgainAtOnceThenAfterGrowingPauses) {
  const Loop& loop = GetParam();
  const bool redirect = std::string(loop.why_first).rfind("redirected", 0) == 0;
  SessionLog log;
  PeerProcess first(loop.first);
  ASSERT_TRUE(first.ready());
  std::unique_ptr<PeerProcess> second;
  if (!loop.second.empty()) {
    second = std::make_unique<PeerProcess>(loop.second);
    ASSERT_TRUE(second->ready());
  }
  kivSessionCreateThread(ctx);
  // Channels open at 0 s and at once after it, then about 1 s and 3 s
  // later; the fifth waits until about 7 s.
  wait_state(-1, -1, 5);
  kivSessionStopThread(s);
  const std::string report = first.report() + (second ? second->report() : "");
  const int channels = count_of(report, "\"session_request\"");
  EXPECT_GE(channels, 3) << report;
  EXPECT_LE(channels, 4) << report;
  const std::vector<std::string> ended = lines_with(log.text(), "session channel ended before");
  ASSERT_EQ(int(ended.size()), channels) << log.text();
  const int pauses[] = {0, 1, 2, 4};
  for (int i = 0; i < channels; i++) {
    const bool on_second = second && i % 2 == 1;
    const std::string want = ended_line(on_second ? "127.0.0.2" : "127.0.0.1",
                                        on_second ? loop.why_second : loop.why_first, pauses[i]);
    EXPECT_NE(ended[i].find(want), std::string::npos) << "channel " << i << ": " << ended[i] << "\nwanted: " << want;
  }
  if (redirect) {
    EXPECT_EQ(count_of(report, "\"cause\": \"redirect\""), channels - 1) << report;
  }

  std::vector<int> states;
  for (auto& c : seen) states.push_back(c.newState);
  std::vector<int> want = {UNINITIALIZED, CONNECT_CONFIG, CONNECT_DNSLOOKUP, CONNECTINGTCP, DISCONNECTED};
  const std::vector<int> again = redirect ? std::vector<int>{REDIRECTING, CONNECT_DNSLOOKUP, CONNECTINGTCP, DISCONNECTED}
                                          : std::vector<int>{UNINITIALIZED, CONNECT_CONFIG, CONNECT_DNSLOOKUP,
                                                             CONNECTINGTCP, DISCONNECTED};
  for (int i = 1; i < channels; i++) want.insert(want.end(), again.begin(), again.end());
  ASSERT_GE(states.size(), want.size()) << seen_text();
  states.resize(want.size());
  EXPECT_EQ(states, want) << seen_text();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PacedPeerSession,
    ::testing::Values(
        Loop{"close_early", {"--scenario", "close-early", "--connections", "1000"}, {}, "closed by the server", ""},
        Loop{"redirect_self", {"--scenario", "redirect-self", "--connections", "1000"}, {},
             "redirected to 127.0.0.1", ""},
        Loop{"two_servers_redirecting_to_each_other",
             {"--scenario", "redirect", "--redirect-to", "127.0.0.2", "--connections", "1000"},
             {"--listen", "127.0.0.2", "--scenario", "redirect", "--redirect-to", "127.0.0.1", "--connections", "1000"},
             "redirected to 127.0.0.2", "redirected to 127.0.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server of a group sends the client to the server that holds its session:
// the redirect is followed at once, and the session granted there.
TEST_F(PeerSession, RedirectToAnotherServerIsFollowedAtOnce) {
  SessionLog log;
  PeerProcess group({"--scenario", "redirect", "--redirect-to", "127.0.0.2"});
  PeerProcess holder({"--listen", "127.0.0.2", "--hold", "0.5"});
  ASSERT_TRUE(group.ready());
  ASSERT_TRUE(holder.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << group.report() << holder.report();
  EXPECT_EQ(holder.field("session_request", "cause"), "redirect") << holder.report();
  const std::vector<std::string> ended = lines_with(log.text(), "session channel ended before");
  ASSERT_EQ(ended.size(), 1u) << log.text();
  EXPECT_NE(ended[0].find(ended_line("127.0.0.1", "redirected to 127.0.0.2", 0)), std::string::npos) << ended[0];
  EXPECT_LE(s->nextChannelUsec, zel::session_mono_usec());
}

// A redirect with an address the client cannot use is named as that, with
// what the server sent; the search starts again after the error state's
// wait.
TEST_F(PeerSession, RedirectWithAnUnusableAddressIsNamedAsThat) {
  SessionLog log;
  PeerProcess peer({"--scenario", "redirect", "--redirect-ipa", "zz", "--connections", "1000"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, NOSERVER)) << seen_text() << peer.report();
  EXPECT_TRUE(log.has(ended_line("127.0.0.1", "redirected to an address the client cannot use (authipa=\"zz\")", 6) +
                      " (the redirect left no server to connect to: the search starts again after the error "
                      "state's wait)"))
      << log.text();
}

// The address of such a redirect reaches the log as the server sent it, cut
// to its first 63 bytes, each byte that is not printable replaced by '?';
// no other byte the server sent reaches the log raw.
struct UnusableAddress {
  const char* name;
  std::string sent;
  std::string quoted;
};

void PrintTo(const UnusableAddress& a, std::ostream* os) { *os << a.name; }

class UnusableRedirect : public PeerSession, public ::testing::WithParamInterface<UnusableAddress> {};

TEST_P(UnusableRedirect, AddressIsQuotedCutAndPrintable) {
  const UnusableAddress& a = GetParam();
  SessionLog log;
  kivLoggingSetLevel(KIV_LOG_INFO | KIV_LOG_WARNING | KIV_LOG_ERROR | KIV_LOG_CRITICAL);
  PeerProcess peer({"--scenario", "redirect", "--redirect-ipa", a.sent});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, NOSERVER)) << seen_text() << peer.report();
  kivSessionStopThread(s);
  const std::string text = log.text();
  const std::string quote = "(authipa=\"" + a.quoted + "\")";
  EXPECT_EQ(lines_with(text, "redirectInf with an address the client cannot use " + quote).size(), 1u) << text;
  EXPECT_TRUE(log.has(ended_line("127.0.0.1", "redirected to an address the client cannot use " + quote, 6)))
      << text;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\n' || b == '\t') continue;  // the log's own line ends and field separators
    EXPECT_TRUE(b >= 0x20 && b < 0x7f) << "byte 0x" << std::hex << int(b) << " in the log:\n" << text;
  }
}

std::string letters(int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += char('g' + i % 20);  // g to z: no hexadecimal digit
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, UnusableRedirect,
    ::testing::Values(UnusableAddress{"longer_than_its_room", letters(70), letters(63)},
                      UnusableAddress{"unprintable_bytes", "ab\x01" "cd\x7f" "ef\xc3\xa9" "gh", "ab?cd?ef??gh"}),
    [](const auto& info) { return std::string(info.param.name); });

// disconnect() during a pause is not held by it; connect() again starts
// afresh: the count of channels that ended without a session, and the time
// the next may open, are not carried over from the thread before.
TEST_F(PeerSession, DisconnectDuringAPauseIsNotHeldByItAndANewStartForgetsIt) {
  SessionLog log;
  PeerProcess peer({"--scenario", "close-early", "--connections", "1000"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  // The fourth channel has ended: a pause of 4 seconds begins.
  ASSERT_TRUE(log.wait_for("next connection in 4 s", 30)) << log.text();
  const auto t0 = Clock::now();
  kivSessionStopThread(s);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));

  // Whatever pause the thread before left, however long.
  s->nextChannelUsec = zel::session_mono_usec() + int64_t(3600) * 1000000;
  const int before = count_of(peer.report(), "\"session_request\"");
  // As connect() applies the settings again.
  kivSessionSetServer(s, "127.0.0.1");
  kivSessionCreateThread(ctx);
  std::vector<std::string> ended;
  for (int i = 0; i < 1500 && ended.size() < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = lines_with(log.text(), "session channel ended before");
  }
  ASSERT_GE(ended.size(), 5u) << "no channel after the new start\n" << log.text();
  EXPECT_NE(ended[4].find(ended_line("127.0.0.1", "closed by the server", 0)), std::string::npos) << ended[4];
  EXPECT_GT(count_of(peer.report(), "\"session_request\""), before);
}

// disconnect() during the error state's wait ends it early, the pass it cut
// short counted; the count is kept, so after connect() again the next
// channel that ends in an error is followed by what is left of that wait,
// as its log line says, and no more.
TEST_F(PeerSession, NewStartAfterAStopInTheErrorWaitWaitsOutWhatIsLeft) {
  SessionLog log;
  // Unsigned key material: the channel ends in an error before the grant.
  PeerProcess peer({"--scenario", "no-sig-keyinf", "--connections", "2"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, FAILEDSESSION)) << seen_text() << peer.report();
  // Half-way through the first pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kivSessionStopThread(s);
  EXPECT_GE(s->waitCount, 1) << "the pass the stop cut short counts";
  EXPECT_LT(s->waitCount, 6);
  std::vector<std::string> ended = lines_with(log.text(), "session channel ended before");
  ASSERT_EQ(ended.size(), 1u) << log.text();
  EXPECT_NE(ended[0].find(ended_line("127.0.0.1", "error FAILEDSESSION", 6)), std::string::npos) << ended[0];

  // As a stop some 3.5 s into the wait leaves the count: 2 passes left.
  s->waitCount = 4;
  kivSessionSetServer(s, "127.0.0.1");
  kivSessionInitClientAuth(s);
  seen.clear();
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, FAILEDSESSION)) << seen_text() << peer.report();
  const auto t0 = Clock::now();
  ASSERT_TRUE(wait_state(UNINITIALIZED, -1, 20)) << seen_text();
  const auto waited = Clock::now() - t0;
  EXPECT_EQ(seen.back().oldState, ERROR) << seen_text();
  EXPECT_GE(waited, std::chrono::milliseconds(2000 - 250)) << "two passes of about a second";
  ended = lines_with(log.text(), "session channel ended before");
  ASSERT_EQ(ended.size(), 2u) << log.text();
  EXPECT_NE(ended[1].find(ended_line("127.0.0.1", "error FAILEDSESSION", 2)), std::string::npos) << ended[1];
}

TEST_F(PeerSession, ChannelAfterAGrantedSessionOpensAtOnce) {
  SessionLog log;
  PeerProcess peer({"--connections", "2", "--hold", "0.5"});
  ASSERT_TRUE(peer.ready());
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  ASSERT_TRUE(wait_state(UNINITIALIZED)) << seen_text();
  ASSERT_TRUE(wait_state(CONNECTED)) << seen_text() << peer.report();
  EXPECT_FALSE(log.has("ended before a session was granted")) << log.text();
}

TEST_F(PeerSession, UnresolvableNameEndsInNoServerAndSearchesAgain) {
  kivSessionSetServer(s, "no-such-host.invalid");
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, NOSERVER)) << seen_text();
  ASSERT_TRUE(wait_state(UNINITIALIZED, -1, 10)) << seen_text();
  std::vector<int> states;
  for (auto& c : seen) states.push_back(c.newState);
  std::vector<int> want = {UNINITIALIZED, CONNECT_CONFIG, CONNECT_DNSLOOKUP, ERROR, UNINITIALIZED};
  EXPECT_EQ(states, want) << seen_text();
}

TEST_F(PeerSession, RefusedConnectReportsConnectFailed) {
  // Nothing listens on the session port: the refusal found by the first
  // connection pass is reported at once, with the socket closed.
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, CONNECTFAILED)) << seen_text();
  std::vector<int> states;
  for (auto& c : seen) states.push_back(c.newState);
  std::vector<int> want = {UNINITIALIZED, CONNECT_CONFIG, CONNECT_DNSLOOKUP, CONNECTINGTCP, ERROR};
  EXPECT_EQ(states, want) << seen_text();
  EXPECT_EQ(s->fd, -1);
}

TEST_F(PeerSession, SilentServerIsLeftAfterNineWaits) {
  // A listener whose backlog is full: the client's SYNs go unanswered.
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7009);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; i++) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = Clock::now();
  kivSessionCreateThread(ctx);
  ASSERT_TRUE(wait_state(ERROR, NOSERVER, 30)) << seen_text();
  EXPECT_GE(Clock::now() - t0, std::chrono::seconds(8));
  for (int c : fillers) close(c);
  close(l);
}

}  // namespace
