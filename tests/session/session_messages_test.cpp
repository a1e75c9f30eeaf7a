// The session text protocol: names, attributes, the request-line reader and
// the exact lines of the client messages.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "session/sessionauth.h"
#include "session/sessionchannel.h"
#include "session/sessionlog.h"
#include "session/sessionmsg.h"
#include "session_fixture.h"

namespace {

// Checks the text protocol from both sides: the parsers on literal lines, then the client's
// messages and its line reader over a socket pair. ChannelFixture gives fds[0] to the client and
// keeps fds[1]; a test calls a request function and compares sent(), or writes with server() and
// then runs the reader. The reader keeps its unfinished line outside the session object, so tests
// clear it between lines and the fixture clears it at the end.
TEST(SessionCommand, NamesMustBeFollowedBySpaceOrNewline) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {
      {"connInf\n", KIV_MSG_CONNINF},
      {"connInf access=allowed tokenSeq=3\n", KIV_MSG_CONNINF},
      {"keepAliveInfx _=1\n", KIV_MSG_UNKNOWN},
      {"keepAliveInf _=1\n", KIV_MSG_KEEPALIVEINF},
      {"keepAliveCnf\n", KIV_MSG_KEEPALIVECNF},
      {"connInf", KIV_MSG_UNKNOWN},  // the name alone is the whole line
      {"", KIV_MSG_UNKNOWN},
      {"bogus x=1\n", KIV_MSG_UNKNOWN},
      {"keyInf tokenSeq=1\n", KIV_MSG_KEYINF},
  };
  for (auto& c : cases) EXPECT_EQ(kivSessionGetCommand(c.line), c.code) << c.line;
}

// Takes ownership of the returned string and frees it. A missing attribute becomes "<null>", so
// that it differs from one that is present with an empty value.
std::string attr(const char* line, const char* key) {
  char* v = kivSessionGetAttribute(line, key);
  if (!v) return "<null>";
  std::string out = v;
  free(v);
  return out;
}

TEST(SessionAttribute, Extraction) {
  const char* conn = "connInf access=allowed tokenSeq=3 serverRand=ab=c empty=\n";
  EXPECT_EQ(attr(conn, "access"), "allowed");
  EXPECT_EQ(attr(conn, "tokenSeq"), "3");
  EXPECT_EQ(attr(conn, "serverRand"), "ab=c");  // a value may hold '='
  EXPECT_EQ(attr(conn, "empty"), "");
  EXPECT_EQ(attr(conn, "useReal"), "<null>");
  // The space ends the value at once; the y after it is not taken.
  EXPECT_EQ(attr("x key= y\n", "key"), "");
  EXPECT_EQ(attr("x xaccess=1\n", "access"), "1");     // the key may end a longer word
  // The first "a" begins a match that fails on the second "a", which is where the real key starts.
  EXPECT_EQ(attr("x aaccess=1\n", "access"), "<null>");  // a match inside a partial match is missed
  EXPECT_EQ(attr("", "access"), "<null>");
  EXPECT_EQ(attr(nullptr, "access"), "<null>");
  // The end of the string ends a value as a newline does.
  EXPECT_EQ(attr("x access=last", "access"), "last");
}

// A server's line as the log shows it: a card's payloads as their length,
// every byte that is not printable ASCII as '?', the words and the line's
// end as they were.
TEST(SessionLogText, CardPayloadsAsLengthsOtherBytesPrintable) {
  // Literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: "\x01" and "cd" written together would be one escape. The count in <4 digits> is of
  // bytes, whatever they are: 9, 0xff, 0x01 and 0 make four. A two-byte character gives two '?',
  // and a tab or carriage return gives one.
  const struct {
    std::string line, shown;
  } cases[] = {
      {"keepAliveInf _=1\n", "keepAliveInf _=1\n"},
      {"controlSmartCard tag=7 APDUtx=00A40400\n", "controlSmartCard tag=7 APDUtx=<8 digits>\n"},
      {"controlSmartCard APDUrx=9\xff\x01" "0 tag=1\n", "controlSmartCard APDUrx=<4 digits> tag=1\n"},
      {"redirectInf authipa=ab\x01" "cd\x7f" "ef\xc3\xa9 tokenSeq=1\r\n",
       "redirectInf authipa=ab?cd?ef?? tokenSeq=1?\n"},
      {"x \x1b[2J~ \t!", "x ?[2J~ ?!"},
  };
  for (const auto& c : cases) EXPECT_EQ(zel::session_log_text(c.line), c.shown) << c.line;
}

// The attribute codes form a variable list that KIV_ATTR_END must close. For smart card names 0 is
// a real answer (apduInf), so an unknown or null name is told by 9 instead.
TEST(SessionAttribute, ProtocolCheckAndSmartCardNames) {
  EXPECT_EQ(kivSessionProtocolCheck("controlSmartCard APDUtx=00A4\n", KIV_ATTR_APDUTX, KIV_ATTR_END), 1);
  EXPECT_EQ(kivSessionProtocolCheck("controlSmartCard tag=1\n", KIV_ATTR_APDUTX, KIV_ATTR_END), 0);
  EXPECT_EQ(kivSessionGetSmartCardCommand("apduInf"), 0);
  EXPECT_EQ(kivSessionGetSmartCardCommand("cardBaud"), 8);
  EXPECT_EQ(kivSessionGetSmartCardCommand("nope"), 9);
  EXPECT_EQ(kivSessionGetSmartCardCommand(nullptr), 9);
}

// A session whose channel is one end of a socket pair; the test reads what
// the client sends and writes what the server says.
class ChannelFixture : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval tv{0, 200 * 1000};
    // A read on the client's end gives up after 200 ms without data; without this, the tests that
    // read an unfinished line would block.
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    s->channel = kivSessionChannelNew(fds[0]);
  }
  void TearDown() override {
    kivSessionChannelDelete(s->channel);
    // The base TearDown deletes the context afterwards, and must not find a pointer to the deleted
    // channel.
    s->channel = nullptr;
    // Text left here would become the start of the next test's first line.
    zel::session_request_line_clear();
    close(fds[0]);
    close(fds[1]);
    SessionFixture::TearDown();
  }
  // Takes what is waiting, up to 8192 bytes, without blocking, and gives "" when there is nothing.
  // Each call drains the socket, so the next one sees only later messages.
  std::string sent() {
    char buf[8192];
    ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  void server(const std::string& text) { ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size())); }
  // The test cannot predict clientRand, so its value, up to the next space, becomes R and the rest
  // of the line can be compared exactly.
  std::string masked(std::string line) {
    return std::regex_replace(line, std::regex("clientRand=[^ ]*"), "clientRand=R");
  }
  int fds[2];
};

// Whole lines are compared, so the order of the fields counts too, and it differs between
// messages: keepAliveReq has namespace before hw, discReq has it after SCHD.
TEST_F(ChannelFixture, GoldenLines) {
  s->tokenSeq = 4;
  s->renderPort = 33000;
  kivSessionSetWidth(s, 800);
  kivSessionSetHeight(s, 600);
  s->state = DISCONNECTED;

  ASSERT_EQ(kivSessionKeepAliveReq(ctx), 1);
  EXPECT_EQ(sent(),
            "keepAliveReq _=1 sw=Mervik:HovarnS1:Linux:3.1.1 namespace=MD5 hw=HovarnS1 pn=33000 sn= SCHD=2 "
            "state=disconnected\n");
  ASSERT_EQ(kivSessionDiscReq(ctx), 1);
  EXPECT_EQ(sent(),
            "discReq _=1 cause=insert sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 pn=33000 sn= SCHD=2 namespace=MD5 "
            "state=disconnected type=pseudo\n");
  ASSERT_EQ(kivSessionErrorReq(ctx, 6), 1);
  EXPECT_EQ(sent(),
            "protocolErrorReq _=1 sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 pn=33000 sn= SCHD=2 namespace=MD5 "
            "cause=controlSmartCardError\n");
  // Code 6 has a cause name of its own; 7 falls back to "unknown".
  ASSERT_EQ(kivSessionErrorReq(ctx, 7), 1);
  EXPECT_NE(sent().find(" cause=unknown\n"), std::string::npos);
  ASSERT_EQ(kivSessionKeepAliveRsp(ctx), 1);
  EXPECT_EQ(sent(),
            "keepAliveRsp _=1 state=disconnected sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 pn=33000 sn= SCHD=2 "
            "namespace=MD5\n");
  // The "denied" passed in does not appear in the line sent.
  ASSERT_EQ(kivSessionDiscRsp(ctx, "denied"), 1);
  EXPECT_EQ(sent(), "discRsp _=1 state=disconnected namespace=MD5 sn= SCHD=2 pn=33000 hw=HovarnS1\n");
  ASSERT_EQ(kivSessionControlRsp(ctx, "tag=7 result=FAIL"), 1);
  EXPECT_EQ(sent(),
            "controlRsp _=1 sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 pn=33000 sn= SCHD=2 namespace=MD5 tag=7 "
            "result=FAIL\n");
  // With useRealPort at 0 the line carries pn=99999 instead of the renderPort of 33000 set above.
  s->useRealPort = 0;
  ASSERT_EQ(kivSessionInfoSmartCardApdu(ctx, 0x6A82, "9000", "5"), 1);
  EXPECT_EQ(sent(),
            "infoSmartCard _=1 sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 pn=99999 sn= SCHD=2 namespace=MD5 "
            "APDUrx=9000 APDUres=6A82 tag=5\n");
}

// A read that finds the server gone answers 0 and keeps errno as the last
// error, as every other read does.
TEST_F(ChannelFixture, ServerClosingKeepsErrno) {
  // One byte lets the first read succeed, so the second is the one that meets the closed end.
  server("a");
  close(fds[1]);
  // Puts an open descriptor back in fds[1], so that TearDown closes one this test owns.
  fds[1] = open("/dev/null", O_RDONLY);
  KivString* line = kivStringNew(nullptr);
  ASSERT_EQ(kivSessionChannelReadChar(s, line), 1);
  // A receive that returns 0 at the end of the stream leaves errno alone, so this value must reach
  // lastError.
  errno = ENOENT;
  EXPECT_EQ(kivSessionChannelReadChar(s, line), 0);
  EXPECT_EQ(s->lastError, ENOENT);
  kivStringDelete(line);
}

// Tries both ends of the list: 0 and 50 have names, while -1 and 51 give null.
TEST(SessionAttribute, NamesByCode) {
  EXPECT_STREQ(kivSessionGetAttributeString(0), "cause");
  EXPECT_STREQ(kivSessionGetAttributeString(22), "MTU");
  EXPECT_STREQ(kivSessionGetAttributeString(50), "SCHD");
  EXPECT_EQ(kivSessionGetAttributeString(51), nullptr) << "51 ends a list and names nothing";
  EXPECT_EQ(kivSessionGetAttributeString(-1), nullptr);
}

// The second argument picks the kind: 0 is an insert, 1 a remove, which carries no token, random
// value or cause. A null cause on an insert is sent as "insert".
TEST_F(ChannelFixture, SessionRequestsOfBothKinds) {
  s->tokenSeq = 2;
  ASSERT_EQ(kivSessionSessionReq(ctx, 0, nullptr), 1);
  EXPECT_EQ(masked(sent()),
            "sessionReq _=1 tokenSeq=2 MTU=0 startRes=0x0:0x0 clientRand=R firstServer= initState=1 keyTypes= "
            "cause=insert event=insert id= sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 type=pseudo namespace=MD5 "
            "pn=-1 sn= SCHD=2 state=uninitialized\n");
  // The property stays with the session: the remove leaves it out, and the later insert sends it
  // after the cause.
  kivSessionAddProperty(s, "atr", "3B00");
  ASSERT_EQ(kivSessionSessionReq(ctx, 1, nullptr), 1);
  EXPECT_EQ(sent(),
            "sessionReq _=1 event=remove id= sw=Mervik:HovarnS1:Linux:3.1.1 hw=HovarnS1 type=pseudo namespace=MD5 "
            "pn=-1 sn= SCHD=2 state=uninitialized\n");
  kivSessionAddProperty(s, "forceInsert", "true");
  ASSERT_EQ(kivSessionSessionReq(ctx, 0, "redirect"), 1);
  std::string line = masked(sent());
  EXPECT_NE(line.find(" initState=1 forceInsert=true keyTypes= cause=redirect atr=3B00 event=insert "),
            std::string::npos)
      << line;
}

TEST_F(ChannelFixture, ConnectionTimeFormat) {
  s->state = CONNECTED;
  kivTimeNow(&s->connectionTime);
  // 12 seconds and 45 milliseconds ago.
  uint32_t ms = s->connectionTime.milliseconds;
  s->connectionTime.seconds -= 12;
  // Borrows a second when needed: at 20 ms, the seconds drop by one more and the milliseconds
  // become 20 + 1000 - 45 = 975.
  if (ms >= 45) {
    s->connectionTime.milliseconds = ms - 45;
  } else {
    s->connectionTime.seconds -= 1;
    s->connectionTime.milliseconds = ms + 1000 - 45;
  }
  ASSERT_EQ(kivSessionKeepAliveReq(ctx), 1);
  std::string line = sent();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(" connTime=(\\d+)\\.(\\d+)\n$"))) << line;
  EXPECT_EQ(m[1], "12");
  // The tolerance covers the time that passes between reading the clock and building the line.
  EXPECT_NEAR(std::stoi(m[2]), 45, 20);
  EXPECT_NE(line.find(" latency=0 byteCount="), std::string::npos) << line;
  // Never connected: no time, whatever the clock reads.
  s->connectionTime = KivTime{0, 0};
  ASSERT_EQ(kivSessionKeepAliveReq(ctx), 1);
  line = sent();
  EXPECT_NE(line.find(" connTime=0.0\n"), std::string::npos) << line;
}

TEST_F(ChannelFixture, PartialAndJoinedLines) {
  server("keepAliveInf _=1\nkeepAl");
  ASSERT_EQ(zel::session_read_line(s), 1);
  EXPECT_STREQ(kivStringGetStr(zel::session_request_line()), "keepAliveInf _=1\n");
  // The reader adds to this line, so a finished one must be cleared before the next read. After
  // the failed read below it is left alone, and "iveInf" completes "keepAl".
  zel::session_request_line_clear();
  // The rest of the second line is not there yet: the reader gives up after
  // one receive and keeps the partial line.
  EXPECT_LT(zel::session_read_line(s), 0);
  server("iveInf _=1\n");
  ASSERT_EQ(zel::session_read_line(s), 1);
  EXPECT_STREQ(kivStringGetStr(zel::session_request_line()), "keepAliveInf _=1\n");
}

TEST_F(ChannelFixture, EndlessLineIsRefused) {
  std::string chunk(4096, 'x');
  // Nobody reads while the 20 chunks are written, so the socket needs room for all 81920 bytes, or
  // write() would block the test.
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  for (int i = 0; i < 20; i++) server(chunk);  // 80 KiB without a newline
  int result = 0;
  // One call takes in only part of the data, so the reader is called until it refuses. A negative
  // result alone can also mean an unfinished line; EMSGSIZE tells the two apart, and the bound
  // ends the test if it never comes.
  for (int i = 0; i < 2000; i++) {
    result = zel::session_read_line(s);
    if (result == -1 && s->lastError == EMSGSIZE) break;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(s->lastError, EMSGSIZE);
  EXPECT_EQ(kivStringGetLength(zel::session_request_line()), 0);
}

TEST_F(ChannelFixture, ClosedChannelDropsPartialLine) {
  server("connInf acc");
  EXPECT_LT(zel::session_read_line(s), 0);
  // Ends the stream but keeps the descriptor open for TearDown. The reader's answer goes from
  // negative, when more may come, to 0, when the line can never be completed.
  shutdown(fds[1], SHUT_WR);
  EXPECT_EQ(zel::session_read_line(s), 0);
  EXPECT_EQ(kivStringGetLength(zel::session_request_line()), 0);
}

}  // namespace
