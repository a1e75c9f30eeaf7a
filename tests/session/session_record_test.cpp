// The session record: state changes with their carried codes, the security
// display states, properties and accessors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "client/client.h"
#include "session/session.h"
#include "session_fixture.h"

namespace {

// A queued state change copied into plain values, so that a whole sequence can be compared with
// one EXPECT_EQ and printed readably when it differs.
struct Change {
  int oldState, newState, error, code;
  bool operator==(const Change& o) const {
    return oldState == o.oldState && newState == o.newState && error == o.error && code == o.code;
  }
};

std::ostream& operator<<(std::ostream& os, const Change& c) {
  return os << "{" << c.oldState << "," << c.newState << "," << c.error << "," << c.code << "}";
}

// Empties the change queue in order without waiting: kivQueueTryGet gives null once nothing is
// left, which ends the loop. A record taken off the queue belongs to the taker, so it is freed
// here, after its fields have been copied.
std::vector<Change> drain(KivSession* s) {
  std::vector<Change> out;
  while (auto* c = static_cast<KivSessionStateChange*>(kivQueueTryGet(s->changeQueue))) {
    out.push_back({kivSessionStateChangeGetOld(c), kivSessionStateChangeGetNew(c), kivSessionStateChangeGetError(c),
                   kivSessionStateChangeGetCode(c)});
    free(c);
  }
  return out;
}

TEST_F(SessionFixture, NewRecordStartsIdle) {
  EXPECT_EQ(kivSessionGetState(s), UNINITIALIZED);
  EXPECT_EQ(s->statusCode, STATUS_IDLE);
  EXPECT_EQ(kivSessionGetLocalAddress(s), nullptr);
  EXPECT_EQ(kivSessionGetRemoteAddress(s), nullptr);
  EXPECT_EQ(kivSessionGetRenderPort(s), -1);
  EXPECT_STREQ(kivSessionGetProperty(s, "sw"), "Mervik:HovarnS1:Linux:3.1.1");
  EXPECT_STREQ(kivSessionGetProperty(s, "cause"), "insert");
}

// A change takes the status code before the new state sets its own: entering CONNECT_CONFIG
// carries 1 and leaves 22, which the next change carries. Lookup, CONNECTED and ERROR leave the
// code alone, so 24 runs on until REDIRECTING sets 25, which shows up only in the change after it.
TEST_F(SessionFixture, ChangesCarryTheStatusHeldWhenMade) {
  kivSessionChangeState(ctx, CONNECT_CONFIG);  // carries 1, leaves 22
  kivSessionChangeState(ctx, CONNECT_DHCP);    // carries 22
  kivSessionSetStatusCode(s, 6, 0);            // server found: 24
  kivSessionChangeState(ctx, CONNECT_DNSLOOKUP);
  kivSessionChangeState(ctx, CONNECTED);
  // Queues the change into ERROR itself, with the error in it. The plain change that follows
  // therefore runs from ERROR to ERROR and is queued all the same.
  kivSessionSetErrorState(ctx, SERVERAUTHFAILED);
  kivSessionChangeState(ctx, ERROR);  // a plain change into ERROR carries no error
  kivSessionChangeState(ctx, REDIRECTING);
  kivSessionChangeState(ctx, UNINITIALIZED);
  std::vector<Change> want = {
      {UNINITIALIZED, CONNECT_CONFIG, 0, 1}, {CONNECT_CONFIG, CONNECT_DHCP, 0, 22},
      {CONNECT_DHCP, CONNECT_DNSLOOKUP, 0, 24}, {CONNECT_DNSLOOKUP, CONNECTED, 0, 24},
      {CONNECTED, ERROR, SERVERAUTHFAILED, 24}, {ERROR, ERROR, 0, 24},
      {ERROR, REDIRECTING, 0, 24}, {REDIRECTING, UNINITIALIZED, 0, 25},
  };
  EXPECT_EQ(drain(s), want);
  EXPECT_EQ(s->statusCode, STATUS_IDLE);
}

TEST_F(SessionFixture, StatusCodePairs) {
  const int table[][3] = {{4, 0, 1}, {4, 3, 22}, {4, 7, 27}, {5, 18, 15}, {6, 0, 24}, {6, 4, 25}, {6, 5, 26}};
  for (auto& t : table) {
    // No row expects 99, so a call that sets nothing cannot pass on the result of the row before.
    s->statusCode = 99;
    kivSessionSetStatusCode(s, t[0], t[1]);
    EXPECT_EQ(s->statusCode, t[2]) << t[0] << "," << t[1];
  }
  // A pair without a status code leaves the held one as it was.
  s->statusCode = 99;
  kivSessionSetStatusCode(s, 5, 17);
  EXPECT_EQ(s->statusCode, 99);
}

TEST_F(SessionFixture, SecurityDisplayStates) {
  // keyed, verified, key type -> show state, state
  const int table[][5] = {{0, 1, 0, 0, 12}, {1, 0, 0, 1, 11}, {1, 1, 0, 2, 10}, {0, 0, 0, 3, 13},
                          {0, 1, 1, 4, 16}, {1, 0, 1, 5, 15}, {1, 1, 1, 6, 14}, {0, 0, 1, 7, 17}};
  for (auto& t : table) {
    // encState 2 counts as keyed and serverAuth 1 as verified; the key type adds 4 to the show
    // state. Keyed but not verified gives 1 and 11 without a key type, 5 and 15 with one.
    s->encState = t[0] ? 2 : 3;
    s->serverAuth = t[1] ? 1 : 2;
    free(s->keyType);
    s->keyType = t[2] ? strdup("dsa-sha1") : nullptr;
    EXPECT_EQ(kivSessionGetENAShowState(s), t[3]);
    EXPECT_EQ(kivSessionGetENAState(s), t[4]);
  }
}

TEST_F(SessionFixture, MonitorsAndStartRes) {
  kivSessionSetWidth(s, 1024);
  kivSessionSetHeight(s, 768);
  // Until monitors are set, the part after the colon repeats the session's own size.
  EXPECT_STREQ(kivSessionGetStartRes(s), "1024x768:1024x768");
  // A longer text is cut to 255 characters and still terminated.
  kivSessionSetMonitors(s, std::string(300, 'm').c_str());
  EXPECT_EQ(strlen(s->monitors), 255u);
  kivSessionSetMonitors(s, "2x1");
  EXPECT_STREQ(kivSessionGetStartRes(s), "1024x768:2x1");
  kivSessionSetMtu(s, 1400);
  EXPECT_STREQ(kivSessionGetMtu(s), "1400");
}

TEST_F(SessionFixture, ChangeEventBlocksUntilQueued) {
  std::thread t([&] {
    // The pause lets the main thread reach the first get while the queue is still empty, so that
    // it has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kivSessionChangeState(ctx, CONNECT_CONFIG);
    kivSessionChangeState(ctx, CONNECT_DHCP);
  });
  KivSessionStateChange* a = kivSessionGetChangeEvent(s);
  KivSessionStateChange* b = kivSessionGetChangeEvent(s);
  t.join();
  EXPECT_EQ(kivSessionStateChangeGetNew(a), CONNECT_CONFIG);
  EXPECT_EQ(kivSessionStateChangeGetNew(b), CONNECT_DHCP);
  free(a);
  free(b);
}

TEST_F(SessionFixture, PropertiesReplaceAndAbsent) {
  // The fixture's record already holds "insert" under this name; adding it again replaces the
  // value.
  kivSessionAddProperty(s, "cause", "bye");
  EXPECT_STREQ(kivSessionGetProperty(s, "cause"), "bye");
  kivSessionAddProperty(s, "atr", nullptr);
  EXPECT_EQ(kivSessionGetProperty(s, "atr"), nullptr);
  EXPECT_EQ(kivSessionGetProperty(s, "nothing"), nullptr);
}

}  // namespace
