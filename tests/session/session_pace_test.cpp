// Pacing of new session channels: which endings of a channel make the next
// one wait, how the wait grows, and what resets it. Driven through the
// session's own state changes, as the session thread makes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "session/sessionutil.h"
#include "session_fixture.h"
#include "session_log.h"

namespace {

// One change of the session's state: into a state, or into ERROR with an
// error code. A redirect may name no address the client can use.
struct Change {
  int to;
  int error = NOERROR;
  bool unusable = false;
};
// A channel opens (the connection pass) and gets no further.
const std::vector<Change> kOpen = {{CONNECT_DNSLOOKUP}, {CONNECTINGTCP}, {DISCONNECTED}};

std::vector<Change> operator+(std::vector<Change> a, const std::vector<Change>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Change> times(int n, const std::vector<Change>& v) {
  std::vector<Change> out;
  for (int i = 0; i < n; ++i) out = out + v;
  return out;
}

const std::vector<Change> kClosedEarly = kOpen + std::vector<Change>{{UNINITIALIZED}, {CONNECT_CONFIG}};
const std::vector<Change> kGrantedThenClosed = kOpen + std::vector<Change>{{CONNECTED}, {UNINITIALIZED}};

struct PaceCase {
  const char* name;
  std::vector<Change> changes;
  int ungranted;  // channels in a row that ended without a session
  int pause;      // seconds the next channel waits from the last change
  // The log's last line on a channel that ended without a session, from its
  // reason on; "" when not checked, "-" when there must be none.
  std::string logged;
  // Passes of the error state's wait already counted (an earlier wait that
  // a stop of the thread cut short).
  int wait_count = 0;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

// The rest of the last line that holds what, or "-".
std::string last_line_after(const std::string& log, const std::string& what) {
  const size_t at = log.rfind(what);
  if (at == std::string::npos) return "-";
  const size_t from = at + what.size();
  return log.substr(from, log.find('\n', from) - from);
}

class SessionPace : public SessionFixture, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(SessionPace, NextChannelWaitsAfterChannelsWithoutASession) {
  const PaceCase& c = GetParam();
  SessionLog log;
  zel::session_add_server(s, "192.0.2.7");
  s->currentServer = s->serverList;
  std::snprintf(s->channelServer, sizeof s->channelServer, "192.0.2.1");
  s->waitCount = c.wait_count;
  const int64_t before = zel::session_mono_usec();
  for (const Change& ch : c.changes) {
    if (ch.unusable) {
      zel::session_clear_servers(s);
      std::snprintf(s->redirectIpa, sizeof s->redirectIpa, "zz");
    }
    if (ch.to == ERROR)
      kivSessionSetErrorState(ctx, ch.error);
    else
      kivSessionChangeState(ctx, ch.to);
    std::free(kivQueueTryGet(s->changeQueue));
  }
  const int64_t after = zel::session_mono_usec();
  EXPECT_EQ(s->ungrantedEnds, c.ungranted);
  if (c.pause == 0) {
    EXPECT_LE(s->nextChannelUsec, after) << "the next channel must open at once";
  } else {
    EXPECT_GE(s->nextChannelUsec, before + int64_t(c.pause) * 1000000);
    EXPECT_LE(s->nextChannelUsec, after + int64_t(c.pause) * 1000000);
  }
  if (!c.logged.empty()) {
    EXPECT_EQ(last_line_after(log.text(), "session channel ended before a session was granted "), c.logged)
        << log.text();
  }
}

const std::string kAtOnce = "; next connection at once";
const std::string kAfterError = "; next connection in 6 s";

const PaceCase kCases[] = {
    // The first channel in a row that ends without a session is followed at
    // once; each further one waits longer.
    {"ClosedBeforeTheGrant", kClosedEarly, 1, 0, "(closed by the server)" + kAtOnce},
    {"TwiceInARow", times(2, kClosedEarly), 2, 1, "(closed by the server); next connection in 1 s"},
    {"ThreeInARow", times(3, kClosedEarly), 3, 2, "(closed by the server); next connection in 2 s"},
    {"FourInARow", times(4, kClosedEarly), 4, 4, "(closed by the server); next connection in 4 s"},
    {"FiveInARow", times(5, kClosedEarly), 5, 6, "(closed by the server); next connection in 6 s"},
    {"PauseStopsGrowingAtSixSeconds", times(9, kClosedEarly), 9, 6, ""},
    {"RedirectedBeforeTheGrant", kOpen + std::vector<Change>{{REDIRECTING}, {CONNECT_DNSLOOKUP}}, 1, 0,
     "(redirected to 192.0.2.7)" + kAtOnce},
    {"RedirectedTwiceInARow", times(2, kOpen + std::vector<Change>{{REDIRECTING}}), 2, 1,
     "(redirected to 192.0.2.7); next connection in 1 s"},
    {"RedirectedToAnAddressNotUsable", kOpen + std::vector<Change>{{REDIRECTING, NOERROR, true}}, 1, 0,
     "(redirected to an address the client cannot use (authipa=\"zz\")); next connection in 6 s (the redirect "
     "left no server to connect to: the search starts again after the error state's wait)"},
    // After an error the error state's wait comes first.
    {"UnknownRequestBeforeTheGrant",
     kClosedEarly + kOpen + std::vector<Change>{{ERROR, UNKNOWNREQUEST}, {ERROR, NOERROR}, {UNINITIALIZED}}, 2, 1,
     "(error UNKNOWNREQUEST)" + kAfterError},
    {"ProtocolErrorBeforeTheGrant", kOpen + std::vector<Change>{{ERROR, PROTOCOLERROR}, {ERROR, NOERROR}}, 1, 0,
     "(error PROTOCOLERROR)" + kAfterError},
    {"SessionRequestNotSent", kOpen + std::vector<Change>{{ERROR, FAILEDSESSION}}, 1, 0,
     "(error FAILEDSESSION)" + kAfterError},
    // A server whose signature did not verify is held 30 s before that wait.
    {"BadServerSignature", times(2, kOpen + std::vector<Change>{{ERROR, SERVERAUTHFAILED}}), 2, 1,
     "(error SERVERAUTHFAILED); next connection in 36 s"},
    {"KeepAliveFailedBeforeTheGrant", kOpen + std::vector<Change>{{ERROR, FAILEDPROCESSREQUEST}}, 1, 0,
     "(error FAILEDPROCESSREQUEST)" + kAfterError},
    // What is left of an earlier error wait, when a stop cut it short, or
    // the pause when that is longer; other endings do not wait for it.
    {"ProtocolErrorFourPassesIntoAnEarlierWait", kOpen + std::vector<Change>{{ERROR, PROTOCOLERROR}}, 1, 0,
     "(error PROTOCOLERROR); next connection in 2 s", 4},
    {"ErrorWithOnePassLeft", kOpen + std::vector<Change>{{ERROR, FAILEDSESSION}}, 1, 0,
     "(error FAILEDSESSION); next connection in 1 s", 5},
    {"UnusableRedirectFourPassesIntoAnEarlierWait", kOpen + std::vector<Change>{{REDIRECTING, NOERROR, true}}, 1, 0,
     "(redirected to an address the client cannot use (authipa=\"zz\")); next connection in 2 s (the redirect "
     "left no server to connect to: the search starts again after the error state's wait)",
     4},
    {"PauseLongerThanWhatIsLeftOfTheWait", times(4, kOpen + std::vector<Change>{{ERROR, PROTOCOLERROR}}), 4, 4,
     "(error PROTOCOLERROR); next connection in 4 s", 4},
    {"BadServerSignatureFourPassesIntoAnEarlierWait", times(4, kOpen + std::vector<Change>{{ERROR, SERVERAUTHFAILED}}),
     4, 4, "(error SERVERAUTHFAILED); next connection in 32 s", 4},
    {"ClosedDuringAnEarlierWait", kClosedEarly, 1, 0, "(closed by the server)" + kAtOnce, 4},
    // A granted session resets the count; the channel after it opens at once.
    {"GrantedSessionEnds", times(3, kClosedEarly) + kGrantedThenClosed, 0, 0, ""},
    {"GrantedSessionRedirects", kOpen + std::vector<Change>{{CONNECTED}, {REDIRECTING}}, 0, 0, "-"},
    {"GrantedSessionFails", kOpen + std::vector<Change>{{CONNECTED}, {ERROR, FAILEDPROCESSREQUEST}}, 0, 0, "-"},
    {"GrantedThenEndedByTheServerThenClosed",
     times(2, kClosedEarly) + kOpen + std::vector<Change>{{CONNECTED}, {DISCONNECTED}, {UNINITIALIZED}}, 0, 0, ""},
    {"ClosedEarlyAfterAGrantedSession", times(3, kClosedEarly) + kGrantedThenClosed + kClosedEarly, 1, 0,
     "(closed by the server)" + kAtOnce},
    {"TwiceAfterAGrantedSession", times(3, kClosedEarly) + kGrantedThenClosed + times(2, kClosedEarly), 2, 1,
     "(closed by the server); next connection in 1 s"},
    // No channel was open: a refused connect and a failed search are paced
    // by the error state alone.
    {"ConnectRefused",
     std::vector<Change>{{CONNECT_DNSLOOKUP}, {CONNECTINGTCP}, {ERROR, CONNECTFAILED}, {UNINITIALIZED}}, 0, 0, "-"},
    {"NoServer", std::vector<Change>{{CONNECT_CONFIG}, {CONNECT_DNSLOOKUP}, {ERROR, NOSERVER}}, 0, 0, "-"},
};

INSTANTIATE_TEST_SUITE_P(Endings, SessionPace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionChannelPause, FirstAtOnceThenGrowsToSixSeconds) {
  const int want[] = {0, 0, 1, 2, 4, 6, 6, 6};
  for (int n = 0; n < 8; ++n) EXPECT_EQ(zel::session_channel_pause(n), want[n]) << n;
  EXPECT_EQ(zel::session_channel_pause(1 << 30), 6);
  EXPECT_EQ(zel::session_channel_pause(-1), 0);
}

// The error state's wait, counted pass by pass from what an earlier wait
// left (a stop of the thread keeps the count): it ends on the very pass the
// log's line for the channel named, and the wait after it is a whole one.
class SessionErrorWait : public SessionFixture {};

TEST_F(SessionErrorWait, EndsOnThePassTheLogNamed) {
  const auto passes_to_the_end = [this] {
    int passes = 0;
    for (bool ended = false; !ended && passes < 20;) {
      ended = zel::session_count_wait_pass(s);
      ++passes;
    }
    return passes;
  };
  const int counts[] = {0, 1, 3, 4, 5};
  for (const int count : counts) {
    SCOPED_TRACE("passes counted before: " + std::to_string(count));
    SessionLog log;
    s->waitCount = count;
    s->ungrantedEnds = 0;  // the first channel in a row: no pause of its own
    kivSessionChangeState(ctx, DISCONNECTED);
    kivSessionSetErrorState(ctx, PROTOCOLERROR);
    while (void* change = kivQueueTryGet(s->changeQueue)) std::free(change);
    const std::string named = last_line_after(log.text(), "; next connection in ");
    ASSERT_NE(named, "-") << log.text();
    const int promised = std::atoi(named.c_str());
    EXPECT_EQ(promised, 6 - count) << named;
    EXPECT_EQ(passes_to_the_end(), promised);
    EXPECT_EQ(s->waitCount, 0);
    EXPECT_EQ(passes_to_the_end(), 6) << "the next wait starts from nothing";
  }
}

// On a driven clock: the pause runs from the channel's end, however long the
// server held the channel before it closed it.
TEST_F(SessionFixture, PauseRunsFromTheChannelsEnd) {
  constexpr int64_t kSecond = 1000000;
  struct Channel {
    int64_t open, end, next;  // seconds
  };
  const Channel channels[] = {{0, 0, 0}, {1, 9, 10}, {10, 20, 22}, {22, 23, 27}, {30, 100, 106}};
  for (const Channel& c : channels) {
    zel::session_pace_change(s, CONNECTINGTCP, DISCONNECTED, NOERROR, c.open * kSecond);
    zel::session_pace_change(s, DISCONNECTED, UNINITIALIZED, NOERROR, c.end * kSecond);
    EXPECT_EQ(s->nextChannelUsec, c.next * kSecond) << "channel opened at " << c.open << " s";
  }
}

}  // namespace
