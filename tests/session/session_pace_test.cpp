// Pacing of new session channels: which endings of a channel make the next
// one wait, how the wait grows, and what resets it. Driven through the
// session's own state changes, as the session thread makes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "session/sessionutil.h"
#include "session_fixture.h"

namespace {

// One change of the session's state: into a state, or into ERROR with an
// error code.
struct Change {
  int to;
  int error = NOERROR;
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
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class SessionPace : public SessionFixture, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(SessionPace, NextChannelWaitsAfterChannelsWithoutASession) {
  const PaceCase& c = GetParam();
  const int64_t before = zel::session_mono_usec();
  for (const Change& ch : c.changes) {
    if (ch.to == ERROR)
      kivSessionSetErrorState(ctx, ch.error);
    else
      kivSessionChangeState(ctx, ch.to);
    std::free(kivQueueTryGet(s->changeQueue));
  }
  const int64_t after = zel::session_mono_usec();
  EXPECT_EQ(s->ungrantedEnds, c.ungranted);
  if (c.pause == 0) {
    EXPECT_LE(s->nextChannelUsec, before) << "the next channel must open at once";
  } else {
    EXPECT_GE(s->nextChannelUsec, before + int64_t(c.pause) * 1000000);
    EXPECT_LE(s->nextChannelUsec, after + int64_t(c.pause) * 1000000);
  }
}

const PaceCase kCases[] = {
    {"ClosedBeforeTheGrant", kClosedEarly, 1, 1},
    {"TwiceInARow", times(2, kClosedEarly), 2, 2},
    {"ThreeInARow", times(3, kClosedEarly), 3, 4},
    {"FourInARow", times(4, kClosedEarly), 4, 6},
    {"PauseStopsGrowingAtSixSeconds", times(9, kClosedEarly), 9, 6},
    {"RedirectedBeforeTheGrant", kOpen + std::vector<Change>{{REDIRECTING}, {CONNECT_DNSLOOKUP}}, 1, 1},
    {"UnknownRequestBeforeTheGrant",
     kClosedEarly + kOpen + std::vector<Change>{{ERROR, UNKNOWNREQUEST}, {ERROR, NOERROR}, {UNINITIALIZED}}, 2, 2},
    {"ProtocolErrorBeforeTheGrant", kOpen + std::vector<Change>{{ERROR, PROTOCOLERROR}, {ERROR, NOERROR}}, 1, 1},
    {"SessionRequestNotSent", kOpen + std::vector<Change>{{ERROR, FAILEDSESSION}}, 1, 1},
    {"BadServerSignature", times(2, kOpen + std::vector<Change>{{ERROR, SERVERAUTHFAILED}}), 2, 2},
    // A granted session resets the count; the channel after it opens at once.
    {"GrantedSessionEnds", times(3, kClosedEarly) + kGrantedThenClosed, 0, 0},
    {"GrantedSessionRedirects", kOpen + std::vector<Change>{{CONNECTED}, {REDIRECTING}}, 0, 0},
    {"GrantedSessionFails", kOpen + std::vector<Change>{{CONNECTED}, {ERROR, FAILEDPROCESSREQUEST}}, 0, 0},
    {"GrantedThenEndedByTheServerThenClosed",
     times(2, kClosedEarly) + kOpen + std::vector<Change>{{CONNECTED}, {DISCONNECTED}, {UNINITIALIZED}}, 0, 0},
    {"ClosedEarlyAfterAGrantedSession", times(3, kClosedEarly) + kGrantedThenClosed + kClosedEarly, 1, 1},
    // No channel was open: a refused connect and a failed search are paced
    // by the error state alone.
    {"ConnectRefused",
     std::vector<Change>{{CONNECT_DNSLOOKUP}, {CONNECTINGTCP}, {ERROR, CONNECTFAILED}, {UNINITIALIZED}}, 0, 0},
    {"NoServer", std::vector<Change>{{CONNECT_CONFIG}, {CONNECT_DNSLOOKUP}, {ERROR, NOSERVER}}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Endings, SessionPace, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SessionChannelPause, GrowsToSixSeconds) {
  const int want[] = {0, 1, 2, 4, 6, 6, 6};
  for (int n = 0; n < 7; ++n) EXPECT_EQ(zel::session_channel_pause(n), want[n]) << n;
  EXPECT_EQ(zel::session_channel_pause(1 << 30), 6);
  EXPECT_EQ(zel::session_channel_pause(-1), 0);
}

}  // namespace
