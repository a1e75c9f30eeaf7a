// Applying the settings: values validated and written back, pushed into the
// session, network record, logging, input side and display, and the start
// lines at the head of the log.
#include "client/apply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/kstring.h"
#include "base/log.h"
#include "base/pixbuf.h"
#include "client/client.h"
#include "client/settings.h"
#include "display/display.h"
#include "display/input.h"
#include "display/keytables.h"
#include "session/net.h"
#include "session/session.h"

namespace {

class Apply : public testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/zel-apply.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* home = std::getenv("HOME");
    if (home) old_home_ = home;
    setenv("HOME", dir_.c_str(), 1);
    ctx_ = kivCtxNew();
    ASSERT_NE(ctx_, nullptr);
    s_ = kivClientGetSettings(ctx_);
    log_ = dir_ + "/client.log";
    kivSettingsLogFileSetName(s_, log_.c_str());
    kivSettingsSetName(s_, (dir_ + "/profile").c_str());
  }
  void TearDown() override {
    kivLoggingInit(0, nullptr);
    kivLoggingSetDomains(0);
    kivCtxDelete(ctx_);
    if (old_home_.empty())
      unsetenv("HOME");
    else
      setenv("HOME", old_home_.c_str(), 1);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }

  KivCtx* ctx() { return ctx_; }
  void set(const char* key, const char* value) { ASSERT_EQ(kivSettingsSetAttribValue(s_, key, value), 1) << key; }
  std::string log_text() {
    std::ifstream f(log_);
    std::stringstream out;
    out << f.rdbuf();
    return out.str();
  }
  KivSession* session() { return kivClientGetSession(ctx_); }
  KivNet* net() { return kivClientGetNet(ctx_); }
  KivInput* input() { return kivClientGetInput(ctx_); }
  std::string server() {
    KivSession* s = session();
    return s->server ? kivStringGetStr(s->server) : "(none)";
  }

  std::string dir_, old_home_, log_;
  KivCtx* ctx_ = nullptr;
  KivSettings* s_ = nullptr;
};

// One stored profile state and what applying it must leave behind.
struct Case {
  const char* name;
  std::function<void(Apply&, KivSettings*)> given;
  std::function<void(Apply&, KivSettings*)> then;
};

TEST_F(Apply, EveryValueIsValidatedWrittenBackAndPushed) {
  const char* lang = std::getenv("LANG");
  std::string old_lang = lang ? lang : "";
  setenv("LANG", "de_DE.UTF-8", 1);
  const int german = kivInputCountryFromLang("de_DE.UTF-8");
  ASSERT_GE(german, 0);

  const std::vector<Case> cases = {
      {"stored MTU 0 becomes 1500",
       [](Apply&, KivSettings* s) { s->MTU = 0; },
       [](Apply& t, KivSettings* s) {
         EXPECT_EQ(s->MTU, 1500);
         EXPECT_EQ(kivSessionGetMtuInt(t.session()), 1500);
       }},
      {"MTU 600 kept",
       [](Apply& t, KivSettings*) { t.set("MTU", "600"); },
       [](Apply& t, KivSettings*) { EXPECT_EQ(kivSessionGetMtuInt(t.session()), 600); }},
      {"BW above 75 becomes 75; compression and lossless flags",
       [](Apply&, KivSettings* s) {
         s->BW = 200;
         s->Compression = 1;
         s->Lossless = 9;
       },
       [](Apply& t, KivSettings* s) {
         KivNet* n = t.net();
         EXPECT_EQ(s->BW, 75);
         EXPECT_EQ(n->bwLimit, 75000000);
         EXPECT_EQ(n->compression, 1);
         EXPECT_EQ(s->Lossless, 0);
         EXPECT_EQ(n->lossless, 0);
       }},
      {"NetworkProtocol 2 is IPv6",
       [](Apply& t, KivSettings*) { t.set("NetworkProtocol", "2"); },
       [](Apply& t, KivSettings*) {
         KivNet* n = t.net();
         EXPECT_EQ(kivNetGetNetwork(t.ctx()), 6);
         EXPECT_EQ(n->netAuto, 0);
       }},
      {"NetworkProtocol 1 is IPv4",
       [](Apply& t, KivSettings*) { t.set("NetworkProtocol", "1"); },
       [](Apply& t, KivSettings*) { EXPECT_EQ(kivNetGetNetwork(t.ctx()), 4); }},
      {"NetworkProtocol 5 is stored back as 0 (automatic)",
       [](Apply&, KivSettings* s) { s->NetworkProtocol = 5; },
       [](Apply& t, KivSettings* s) {
         EXPECT_EQ(s->NetworkProtocol, 0);
         EXPECT_EQ(kivNetGetNetwork(t.ctx()), 0);
         EXPECT_EQ(t.net()->netAuto, 1);
       }},
      {"a named server becomes the session's",
       [](Apply& t, KivSettings*) { t.set("Server", "host-b;host-c;"); },
       [](Apply& t, KivSettings*) { EXPECT_EQ(t.server(), "host-b"); }},
      {"\"Find automatically\" keeps the server of the earlier apply",
       [](Apply& t, KivSettings*) { t.set("Server", "Find automatically;host-d;"); },
       [](Apply& t, KivSettings*) { EXPECT_EQ(t.server(), "host-b"); }},
      {"LogInfo and LogCritical give level 9; Logging above 4095 becomes 0",
       [](Apply& t, KivSettings* s) {
         t.set("LogInfo", "true");
         t.set("LogWarning", "false");
         t.set("LogCritical", "true");
         s->Logging = 5000;
       },
       [](Apply&, KivSettings* s) {
         EXPECT_EQ(kivLoggingGetLevel(), 9);
         EXPECT_EQ(s->Logging, 0);
       }},
      {"an out-of-range LogWarning counts as off",
       [](Apply&, KivSettings* s) {
         s->LogInfo = 0;
         s->LogWarning = 7;
         s->LogCritical = 0;
       },
       [](Apply&, KivSettings* s) {
         EXPECT_EQ(s->LogWarning, 0);
         EXPECT_EQ(kivLoggingGetLevel(), 0);
       }},
      {"session size 1024x768 reaches the session and the frame buffer",
       [](Apply& t, KivSettings*) { t.set("SessionSize", "1024x768;Auto size;"); },
       [](Apply& t, KivSettings*) {
         KivSession* ss = t.session();
         EXPECT_EQ(kivSessionGetWidth(ss), 1024);
         EXPECT_EQ(kivSessionGetHeight(ss), 768);
         KivDisplay* d = kivClientGetDisplay(t.ctx());
         KivPixbuf* fb = kivDisplayGetFrameBuffer(d);
         ASSERT_NE(fb, nullptr);
         EXPECT_EQ(kivPixbufGetWidth(fb), 1024);
         EXPECT_EQ(kivPixbufGetHeight(fb), 768);
         kivDisplayPixbufRelease(d, fb);
       }},
      {"sides outside 0 to 5120 are held to that range",
       [](Apply& t, KivSettings*) { t.set("SessionSize", "99999x-3;"); },
       [](Apply& t, KivSettings*) {
         EXPECT_EQ(kivSessionGetWidth(t.session()), 5120);
         EXPECT_EQ(kivSessionGetHeight(t.session()), 0);
       }},
      {"\"Auto size\" gives 0 by 0",
       [](Apply& t, KivSettings*) { t.set("SessionSize", "Auto size;1024x768;"); },
       [](Apply& t, KivSettings*) {
         KivSession* ss = t.session();
         EXPECT_EQ(kivSessionGetWidth(ss), 0);
         EXPECT_EQ(kivSessionGetHeight(ss), 0);
       }},
      {"an empty country code leaves it to LANG",
       [](Apply& t, KivSettings*) {
         kivInputSetCountryCode(t.input(), 30);
         t.set("KeyboardCountryCode", "");
       },
       [german](Apply& t, KivSettings*) {
         EXPECT_EQ(kivInputGetSystemLocale(t.input()), german);
       }},
      {"country code \"0\" is 0",
       [](Apply& t, KivSettings*) { t.set("KeyboardCountryCode", "0"); },
       [](Apply& t, KivSettings*) { EXPECT_EQ(kivInputGetSystemLocale(t.input()), 0); }},
      {"keyboard captured on; out of range counts as off",
       [](Apply& t, KivSettings*) { t.set("KeyboardCaptured", "true"); },
       [](Apply& t, KivSettings*) { EXPECT_EQ(kivInputGetKeyboardCaptureState(t.ctx()), 1); }},
      {"keyboard captured out of range",
       [](Apply&, KivSettings* s) { s->KeyboardCaptured = 4; },
       [](Apply& t, KivSettings* s) {
         EXPECT_EQ(s->KeyboardCaptured, 0);
         EXPECT_EQ(kivInputGetKeyboardCaptureState(t.ctx()), 0);
       }},
      {"switches of parts not built here are still validated",
       [](Apply&, KivSettings* s) {
         s->Audio = 5;
         s->AudioRecord = -1;
         s->Serial = 2;
         s->Clipboard = 3;
         s->Smartcard = -7;
       },
       [](Apply&, KivSettings* s) {
         EXPECT_EQ(s->Audio, 1);
         EXPECT_EQ(s->AudioRecord, 1);
         EXPECT_EQ(s->Serial, 1);
         EXPECT_EQ(s->Clipboard, 1);
         EXPECT_EQ(s->Smartcard, 1);
       }},
  };
  // The cases run in order on one context: "Find automatically" relies on
  // the server the case before it gave.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.given(*this, s_);
    kivSettingsApply(ctx_);
    c.then(*this, s_);
  }
  if (lang)
    setenv("LANG", old_lang.c_str(), 1);
  else
    unsetenv("LANG");
}

TEST_F(Apply, TheIdentityIsMadeAndHandedToTheSession) {
  ASSERT_EQ(kivSettingsGetDSAKey(s_), nullptr);
  kivSettingsApply(ctx_);
  ASSERT_NE(kivSettingsGetDSAKey(s_), nullptr);
  const char* id = kivSettingsGetId(s_);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(std::strlen(id), 32u) << id;  // MD5 of the client key, as hexadecimal
  EXPECT_GT(session()->dsaKeyLen, 0);
  // A second apply keeps the identity.
  std::string key = kivSettingsGetDSAKey(s_), first = id;
  kivSettingsApply(ctx_);
  EXPECT_EQ(key, kivSettingsGetDSAKey(s_));
  EXPECT_EQ(first, kivSettingsGetId(s_));
}

// The five start lines, each applied afresh: the log is reopened ("w+"), so
// a second apply leaves one set of lines.
TEST_F(Apply, TheLogStartsWithFiveLinesAndBothTimesAreOneInstant) {
  const char* tz = std::getenv("TZ");
  std::string old_tz = tz ? tz : "";
  setenv("TZ", "ZEL-5:30", 1);  // 5 h 30 min east of UTC
  tzset();
  set("LogInfo", "true");
  set("Logging", "4095");
  kivSettingsApply(ctx_);
  kivSettingsApply(ctx_);
  std::string text = log_text();
  if (tz)
    setenv("TZ", old_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  // Each line: "GENERAL\t(<thread>/<s>.<ms>): <message>".
  std::vector<std::string> messages;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t at = line.find("): ");
    messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
  }
  // asctime's own line break stays in the time lines, so "(GMT)" and
  // "(localtime)" come on lines of their own.
  ASSERT_EQ(messages.size(), 7u) << text;
  EXPECT_EQ(text.rfind("GENERAL\t(", 0), 0u) << text;
  EXPECT_EQ(messages[1], "(GMT)");
  EXPECT_EQ(messages[3], "(localtime)");
  EXPECT_EQ(messages[4], "Version: 3.1.1.4");
  EXPECT_EQ(messages[5].rfind("Client OS: Linux ", 0), 0u) << messages[5];
  EXPECT_EQ(messages[6].rfind("Client HW: ", 0), 0u) << messages[6];
  EXPECT_NE(messages[6].find(" Logical Processors:"), std::string::npos);
  EXPECT_NE(messages[6].find(" Physical Memory:"), std::string::npos);

  auto stamp = [](const std::string& message) {
    const std::string head = "Start time: ";
    EXPECT_EQ(message.rfind(head, 0), 0u) << message;
    struct tm parts {};
    const char* end = strptime(message.c_str() + head.size(), "%a %b %d %H:%M:%S %Y", &parts);
    EXPECT_NE(end, nullptr) << message;
    return timegm(&parts);
  };
  time_t utc = stamp(messages[0]);
  time_t local = stamp(messages[2]);
  EXPECT_EQ(local - utc, 5 * 3600 + 30 * 60);
}

TEST_F(Apply, WithoutALogNameLoggingStaysOff) {
  kivSettingsLogFileSetName(s_, nullptr);
  set("LogInfo", "true");
  set("Logging", "4095");
  kivSettingsApply(ctx_);
  kivLog(KIV_LOG_ALL, KIV_LOG_INFO, "nowhere");
  std::ifstream f(log_);
  EXPECT_FALSE(f.good());
}

}  // namespace
