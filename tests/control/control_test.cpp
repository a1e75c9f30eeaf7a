// The control API over the process's one client context: start-up once,
// the abort of calls made before it, and the calls that forward to the
// session, settings, input and display.
#include "control/control.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/intr.h"
#include "base/list.h"
#include "base/log.h"
#include "base/thread.h"
#include "client/client.h"
#include "client/settings.h"
#include "display/input.h"
#include "rdd/rdd.h"
#include "rdd/scard.h"
#include "display/keytables.h"
#include "control/card_monitor.h"
#include "session/session.h"

namespace {

int task_count() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Threads of this process whose name is `name`.
int tasks_named(const char* name) {
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
      char comm[32] = {};
      if (std::fgets(comm, sizeof comm, f)) {
        comm[strcspn(comm, "\n")] = 0;
        if (std::strcmp(comm, name) == 0) ++n;
      }
      std::fclose(f);
    }
  }
  closedir(d);
  return n;
}

std::string take_text(char* text) {
  std::string out = text ? text : "(null)";
  std::free(text);
  return out;
}

// ------------------------------------------------------------ before init

// Each death test runs in a new copy of the program that runs only that
// statement, so no context exists there whatever ran before in this one.
class BeforeInit : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BeforeInit, EveryGuardedCallAbortsWithTheMessage) {
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"Connect", [] { kivControlConnect(); }},
      {"Disconnect", [] { kivControlDisconnect(); }},
      {"AlreadyRunning", [] { kivControlAlreadyRunning(); }},
      {"StartKeepAlives", [] { kivControlSessionStartKeepAlives(); }},
      {"StopKeepAlives", [] { kivControlSessionStopKeepAlives(); }},
      {"GetStateChange", [] { kivControlSessionGetStateChange(); }},
      {"MTUAutoDetectReset", [] { kivControlMTUAutoDetectReset(); }},
      {"GetENAState", [] { kivControlGetENAState(); }},
      {"GetClientIP", [] { kivControlGetClientIP(); }},
      {"GetServerIP", [] { kivControlGetServerIP(); }},
      {"SetMonitors", [] { kivControlSetMonitors("x"); }},
      {"ProfileSetName", [] { kivControlProfileSetName("p"); }},
      {"ProfileLoad", [] { kivControlProfileLoad(); }},
      {"ProfileSave", [] { kivControlProfileSave(); }},
      {"CheckProfileExists", [] { kivControlCheckProfileExists(); }},
      {"ProfileGetAttribute", [] { kivControlProfileGetAttribute("MTU"); }},
      {"ProfileSetAttribute", [] { kivControlProfileSetAttribute("MTU", "600"); }},
      {"LogSetName", [] { kivControlLogSetName("l"); }},
      {"InputProcessKey", [] { kivControlInputProcessKey(4, 0, 0); }},
      {"InputProcessKeyWithCountry", [] { kivControlInputProcessKeyWithCountry(4, 0, 0, 9); }},
      {"InputProcessUnicodeKey", [] { kivControlInputProcessUnicodeKey('a', 0); }},
      {"InputProcessMouse", [] { kivControlInputProcessMouse(0, 1, 1); }},
      {"InputProcessMouseWheel", [] { kivControlInputProcessMouseWheel(8, 1, 1); }},
      {"InputGetEvents", [] { kivControlInputGetEvents(); }},
      {"InputGetSystemLocale", [] { kivControlInputGetSystemLocale(); }},
      {"GetKeyboardLocks", [] { kivControlGetKeyboardLocks(); }},
      {"SyncKeyboardLocks", [] { kivControlSyncKeyboardLocks(1); }},
      {"GetKeyboardCaptured", [] { kivControlGetKeyboardCaptured(); }},
      {"SetKeyboardCaptured", [] { kivControlSetKeyboardCaptured(0); }},
      {"SetKeyboardCountryCode", [] { kivControlSetKeyboardCountryCode(9); }},
      {"GetDisplay", [] { kivControlGetDisplay(); }},
      {"GetMMDisplay", [] { kivControlGetMMDisplay(); }},
      {"GetDevice", [] { kivControlGetDevice(); }},
      {"GetAudio", [] { kivControlGetAudio(); }},
      {"GetNet", [] { kivControlGetNet(); }},
      {"GetRDD", [] { kivControlGetRDD(); }},
      {"GetAudioMute", [] { kivControlGetAudioMute(); }},
      {"SetAudioMute", [] { kivControlSetAudioMute(1); }},
      {"GetSCList", [] { kivControlGetSCList(); }},
  };
  // (A user-mode emulator adds its own line about the abort.)
  for (const auto& [name, call] : calls)
    EXPECT_DEATH(call(), "^ctx not inited, you must call kivControlInit\\(\\)\n(qemu: uncaught target signal[^\n]*\n)?$")
        << name;
}

TEST_F(BeforeInit, TheUnguardedCallsWorkWithoutAContext) {
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        kivControlLog(KIV_LOG_SESSION, KIV_LOG_INFO, "no log open");
        kivControlGetKeyboardModState();
        kivControlshowMacMenubarAndDock();
        kivControlhideMacMenubarAndDock();
        std::exit(zel::control_ctx() == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Racing start-ups in a new process: one context, one timer thread and one
// video display thread, whoever wins.
TEST_F(BeforeInit, RacingInitsStartOneTimerAndOneDisplayThread) {
  EXPECT_EXIT(
      {
        constexpr int kRacers = 4;
        void* results[kRacers] = {};
        KivThread* threads[kRacers];
        for (int i = 0; i < kRacers; ++i)
          threads[i] = kivThreadCreate(
              [](void* slot) -> void* {
                *static_cast<void**>(slot) = kivControlInit();
                return nullptr;
              },
              &results[i]);
        for (KivThread* t : threads) {
          kivThreadWait(t);
          kivThreadDelete(t);
        }
        bool same = results[0] != nullptr;
        for (void* r : results) same = same && r == results[0];
        // The display thread names itself once running: wait for it, then
        // count the threads by name (the smart-card monitor starts too).
        int timers = 0;
        int displays = 0;
        for (int i = 0; i < 500 && (timers == 0 || displays == 0); ++i) {
          if (i) usleep(10000);
          timers = tasks_named("timeout");
          displays = tasks_named("video display");
        }
        usleep(50000);
        timers = tasks_named("timeout");
        displays = tasks_named("video display");
        bool started_once = timers == 1 && displays == 1;
        if (!same) std::fprintf(stderr, "different start-up results\n");
        if (!started_once) std::fprintf(stderr, "%d timer and %d display threads\n", timers, displays);
        zeltest::stop_card_monitor();
        std::exit(same && started_once ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// --------------------------------------------------------------- after init

class Control : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zel-control.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", dir_.c_str(), 1);
    setenv("DISPLAY", ":87", 1);  // no X server: the keyboard hook finds none
    setenv("LANG", "de_DE.UTF-8", 1);
  }
  static void TearDownTestSuite() {
    kivLoggingInit(0, nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  void SetUp() override {
    ASSERT_NE(kivControlInit(), nullptr);
    ctx_ = zel::control_ctx();
    ASSERT_NE(ctx_, nullptr);
  }
  KivSession* session() { return kivClientGetSession(ctx_); }

  static std::string dir_;
  KivCtx* ctx_ = nullptr;
};
std::string Control::dir_;

TEST_F(Control, ASecondInitStartsNothingAndKeepsTheContext) {
  void* first = kivControlInit();
  KivDisplay* display = kivControlGetDisplay();
  int tasks = task_count();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kivControlInit(), first);
  EXPECT_EQ(zel::control_ctx(), ctx_);
  EXPECT_EQ(kivControlGetDisplay(), display);
  // (The smart-card monitor may end meanwhile when there is no pcscd.)
  EXPECT_LE(task_count(), tasks);
  EXPECT_EQ(tasks_named("timeout"), 1);
  // The display thread names itself once running.
  for (int i = 0; i < 500 && tasks_named("video display") == 0; ++i) usleep(10000);
  EXPECT_EQ(tasks_named("video display"), 1);
  EXPECT_EQ(kivControlGetMMDisplay(), display);  // the registry shares the display
}

TEST_F(Control, StartUpSetsTheClockTheFileMaskAndTheKeyboardCountry) {
  EXPECT_EQ(lbolt_hz, 1000u);
  mode_t mask = umask(077);
  EXPECT_EQ(mask, mode_t(077));  // the profile and log hold secrets: owner only
  EXPECT_EQ(kivControlInputGetSystemLocale(), kivInputCountryFromLang("de_DE.UTF-8"));
  EXPECT_GT(kivInputCountryFromLang("de_DE.UTF-8"), 0);
}

TEST_F(Control, ConnectionSecurityIndicator) {
  struct Row {
    int encState, serverAuth;
    bool typed;
    int expected;
  } rows[] = {
      {0, 1, false, 0x1F},  // not keyed, verified, no key type
      {2, 0, false, 0x20},  // keyed, not verified
      {2, 1, false, 0x21},  // keyed, verified
      {0, 0, false, 0x22},  // not keyed, not verified
      {0, 1, true, 0x33},
      {2, 1, true, 0x35},
      {0, 0, true, 0x36},  // key type set, not keyed, not verified
  };
  KivSession* s = session();
  char type[] = "DH";
  for (const Row& r : rows) {
    s->encState = r.encState;
    s->serverAuth = r.serverAuth;
    s->keyType = r.typed ? type : nullptr;
    EXPECT_EQ(kivControlGetENAState(), r.expected) << r.encState << r.serverAuth << r.typed;
  }
  s->keyType = nullptr;
  s->encState = 0;
  s->serverAuth = 0;
}

TEST_F(Control, AddressTextsOfTheSessionSocket) {
  KivSession* s = session();
  ASSERT_EQ(s->fd, -1);
  EXPECT_EQ(kivControlGetClientIP(), nullptr);
  EXPECT_EQ(kivControlGetServerIP(), nullptr);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &local.sin_addr);
  sockaddr_in6 remote{};
  remote.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::1:0:0:1", &remote.sin6_addr);
  std::memcpy(&s->localAddr, &local, sizeof local);
  std::memcpy(&s->remoteAddr, &remote, sizeof remote);
  s->fd = 1000;  // any socket counts; only its addresses are read
  EXPECT_EQ(take_text(kivControlGetClientIP()), "192.0.2.7");
  EXPECT_EQ(take_text(kivControlGetServerIP()), "2001:db8::1:0:0:1");
  s->fd = -1;
  std::memset(&s->localAddr, 0, sizeof s->localAddr);
  std::memset(&s->remoteAddr, 0, sizeof s->remoteAddr);
}

TEST_F(Control, ProfileAttributesNameAndFile) {
  // An unknown key is refused and changes nothing.
  char* before = kivSettingsGetAttrib(kivClientGetSettings(ctx_), "MTU");
  EXPECT_EQ(kivControlProfileSetAttribute("NoSuchKey", "1"), 3);
  EXPECT_EQ(kivControlProfileGetAttribute("NoSuchKey"), nullptr);
  EXPECT_EQ(take_text(kivControlProfileGetAttribute("MTU")), take_text(before));
  // A known key is taken (and clamped to its range).
  EXPECT_EQ(kivControlProfileSetAttribute("MTU", "700"), 0);
  EXPECT_EQ(take_text(kivControlProfileGetAttribute("MTU")), "700");
  EXPECT_EQ(kivControlProfileSetAttribute("MTU", "70000"), 0);
  EXPECT_EQ(take_text(kivControlProfileGetAttribute("MTU")), "1500");
  EXPECT_EQ(kivControlProfileGetAttribute("KeyboardCountryCode"), nullptr);

  // Save, exists and load answer 0 for success; a missing profile fails.
  kivControlProfileSetName("control-profile");
  EXPECT_EQ(kivControlCheckProfileExists(), 0);
  EXPECT_EQ(kivControlProfileLoad(), 1);
  EXPECT_EQ(kivControlProfileSetAttribute("BW", "20"), 0);
  EXPECT_EQ(kivControlProfileSave(), 0);
  EXPECT_EQ(kivControlCheckProfileExists(), 1);
  EXPECT_EQ(kivControlProfileSetAttribute("BW", "30"), 0);
  EXPECT_EQ(kivControlProfileLoad(), 0);
  EXPECT_EQ(take_text(kivControlProfileGetAttribute("BW")), "20");
  std::ifstream f(dir_ + "/.KIRU/control-profile");
  EXPECT_TRUE(f.good());
  // A profile that cannot be written is a failure.
  kivControlProfileSetName("/nonexistent-dir/profile");
  EXPECT_EQ(kivControlProfileSave(), 1);
  kivControlProfileSetName("default");
}

TEST_F(Control, LogTextIsWrittenVerbatim) {
  std::string path = dir_ + "/control.log";
  kivLoggingInit(KIV_LOG_INFO, path.c_str());
  kivLoggingSetDomains(KIV_LOG_ALL);
  kivControlLog(KIV_LOG_SESSION, KIV_LOG_INFO, "100%s %d done");
  kivControlLog(KIV_LOG_SESSION, KIV_LOG_INFO, "ends in a break\n");
  kivControlLog(KIV_LOG_SESSION, KIV_LOG_INFO, nullptr);
  kivControlLog(KIV_LOG_SESSION, KIV_LOG_WARNING, "filtered by level");
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) {
    std::string text = line.substr(line.find("): ") + 3);
    // The smart-card monitor the control context runs may log meanwhile.
    if (text.rfind("kivSmartCard", 0) == 0) continue;
    lines.push_back(text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"100%s %d done", "ends in a break"}));
}

TEST_F(Control, ReaderListEndsWithTheAutomaticReader) {
  KivList* list = kivControlGetSCList();
  ASSERT_EQ(kivListLength(list), 1);
  EXPECT_STREQ(static_cast<const char*>(kivListGetData(list)), "AUTOREADER");
  kivListDelete(list, 1);
}

// Readers in use in slots 0 and 3: the last slot first, "AUTOREADER" last.
TEST_F(Control, ReaderListRunsFromTheLastReaderInUse) {
  KivSmartCardReaders* table = kivSmartCardGetReaders(kivRDDGetSmartCard(kivControlGetRDD()));
  ASSERT_NE(table, nullptr);
  char first[] = "Reader zero", fourth[] = "Reader three";
  kivSmartCardReadersLock(table);
  table->r[0].inUse = 1, table->r[0].name = first;
  table->r[3].inUse = 1, table->r[3].name = fourth;
  kivSmartCardReadersUnlock(table);
  KivList* list = kivControlGetSCList();
  std::vector<std::string> names;
  for (KivList* n = list; n; n = kivListNext(n)) names.emplace_back(static_cast<char*>(kivListGetData(n)));
  kivListDelete(list, 1);
  kivSmartCardReadersLock(table);
  table->r[0].inUse = 0, table->r[0].name = nullptr;
  table->r[3].inUse = 0, table->r[3].name = nullptr;
  kivSmartCardReadersUnlock(table);
  EXPECT_EQ(names, (std::vector<std::string>{"Reader three", "Reader zero", "AUTOREADER"}));
}

// The lock is taken on the profile the settings name; another process
// holding it means another instance.
TEST_F(Control, AlreadyRunningLocksTheNamedProfile) {
  ASSERT_EQ(std::system("command -v flock >/dev/null"), 0) << "flock missing (package util-linux)";
  std::string held = dir_ + "/held-profile";
  kivControlProfileSetName(held.c_str());
  int fd = open(held.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(kivControlAlreadyRunning(), -1);  // another descriptor holds it
  close(fd);

  std::string mine = dir_ + "/my-profile";
  kivControlProfileSetName(mine.c_str());
  EXPECT_EQ(kivControlAlreadyRunning(), 0);
  std::string probe = "flock -n '" + mine + "' true";
  EXPECT_NE(std::system(probe.c_str()), 0) << "the named profile is not locked";

  // A name without '/' is a profile of the user directory.
  kivControlProfileSetName("plain-profile");
  EXPECT_EQ(kivControlAlreadyRunning(), 0);
  probe = "flock -n '" + dir_ + "/.KIRU/plain-profile' true";
  EXPECT_NE(std::system(probe.c_str()), 0) << "the user directory's profile is not locked";
  kivControlProfileSetName("default");
}

// The keyboard grab follows what is asked even when the profile already set
// the captured state, and a grab is let go whatever that state says.
TEST_F(Control, KeyboardCaptureFollowsTheRequest) {
  KivInput* input = kivClientGetInput(ctx_);
  kivInputSetKeyboardCaptureState(input, 1);  // as the profile's "KeyboardCaptured" does
  kivControlSetKeyboardCaptured(1);
  EXPECT_NE(input->hookThread, nullptr);
  EXPECT_EQ(kivControlGetKeyboardCaptured(), 1);
  kivControlSetKeyboardCaptured(1);  // no second hook
  kivInputSetKeyboardCaptureState(input, 0);
  kivControlSetKeyboardCaptured(0);
  EXPECT_EQ(input->hookThread, nullptr);
  EXPECT_EQ(kivControlGetKeyboardCaptured(), 0);
  kivControlSetKeyboardCaptured(0);  // nothing to let go
  EXPECT_EQ(input->hookThread, nullptr);
}

TEST_F(Control, InputCallsReachTheInputRecord) {
  // Without a keyboard connection the mouse is not sent.
  EXPECT_EQ(kivControlInputProcessMouse(1, 10, 20), 1);
  KivInput* input = kivClientGetInput(ctx_);
  EXPECT_EQ(kivInputKeysQueued(input), 0);
}

}  // namespace
