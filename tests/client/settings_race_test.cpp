// The settings record shared by the front end's threads and connect: an
// attribute set while the settings are applied never frees a text or list
// the apply is reading (ThreadSanitizer and AddressSanitizer watch this).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/thread.h"
#include "client/apply.h"
#include "client/client.h"
#include "client/settings.h"
#include "session/session.h"

namespace {

TEST(SettingsRace, AttributesSetWhileTheSettingsAreApplied) {
  kivThreadInit();
  char tmpl[] = "/tmp/zel-setrace.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  setenv("HOME", dir.c_str(), 1);
  KivCtx* ctx = kivCtxNew();
  ASSERT_NE(ctx, nullptr);
  KivSettings* s = kivClientGetSettings(ctx);
  kivSettingsLogFileSetName(s, (dir + "/client.log").c_str());
  kivSettingsSetName(s, (dir + "/profile").c_str());

  std::atomic<bool> applying{true};
  std::atomic<int> rounds{0};
  std::thread front([&] {
    for (int i = 0; applying.load(); ++i, ++rounds) {
      const std::string n = std::to_string(i % 7);
      kivSettingsSetAttribValue(s, "Server", ("10.0.0." + n + ";host" + n + ";").c_str());
      kivSettingsSetAttribValue(s, "SessionSize", (std::to_string(640 + i % 5) + "x480;").c_str());
      kivSettingsSetAttribValue(s, "KeyboardCountryCode", n.c_str());
      kivSettingsSetAttribValue(s, "MTU", std::to_string(600 + i % 900).c_str());
      free(kivSettingsGetAttrib(s, "Server"));
    }
  });
  while (rounds.load() == 0) std::this_thread::yield();
  for (int i = 0; i < 30; ++i) kivSettingsApply(ctx);
  applying = false;
  front.join();

  // The last apply saw one of the values the front end wrote.
  KivSession* session = kivClientGetSession(ctx);
  ASSERT_NE(session->server, nullptr);
  EXPECT_EQ(std::string(kivStringGetStr(session->server)).rfind("10.0.0.", 0), 0u);
  kivLoggingInit(0, nullptr);
  kivCtxDelete(ctx);
  (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
