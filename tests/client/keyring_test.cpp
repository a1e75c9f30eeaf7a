// The client identity in a real keyring daemon (run under
// tests/tools/with-keyring.sh): with "SaveSecure" the key seed and index live
// in the keyring, the profile keeps neither, and a fresh process gets the
// same identity back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/common.h"
#include "base/kstring.h"
#include "base/log.h"
#include "client/profile_util.h"

namespace {

// The secret of one keyring item, as secret-tool finds it by its attributes.
std::string secret_tool_lookup(const std::string& item) {
  std::string cmd = "secret-tool lookup name '" + item + "' magic KIRU 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "(secret-tool failed)";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class Keyring : public Profile {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v secret-tool >/dev/null"), 0)
        << "secret-tool is missing (Debian package libsecret-tools)";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "no session bus: run under tests/tools/with-keyring.sh";
    Profile::SetUp();
    // One profile name per test, so items of earlier tests do not interfere.
    name_ = std::string("zeltest-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    kivSettingsSetName(s_, name_.c_str());
    path_ = user_dir_ + "/" + name_;
  }
  std::string name_;
};

TEST_F(Keyring, SeedLivesInTheKeyringNotInTheFile) {
  kivSettingsSetAttribValue(s_, "SaveSecure", "true");
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  const std::string key = kivSettingsGetDSAKey(s_);
  const int index = kivSettingsGetDSAIndex(s_);
  ASSERT_EQ(key.size(), 27u);

  const std::string text = read_file(path_);
  EXPECT_NE(text.find("\nDSAKey=\nDSAIndex=-1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(key), std::string::npos) << "the seed must not stand in the file";
  EXPECT_EQ(secret_tool_lookup("Mervik_KIRU_" + name_ + "_DSAKey"), key);
  EXPECT_EQ(secret_tool_lookup("Mervik_KIRU_" + name_ + "_DSAIndex"), std::to_string(index));

  // A fresh process takes the identity back from the keyring.
  auto loaded = fresh_process_dump(name_);
  ASSERT_EQ(loaded["loaded"], "1");
  EXPECT_EQ(loaded["DSAKey"], key);
  EXPECT_EQ(loaded["DSAIndex"], std::to_string(index));
  EXPECT_EQ(loaded["SaveSecure"], "true");
  EXPECT_EQ(loaded["Id"], attrib(s_, "Id"));
}

TEST_F(Keyring, AnIndexThatIsNotANumberIsRefused) {
  kivSettingsSetAttribValue(s_, "SaveSecure", "true");
  ASSERT_EQ(kivSettingsSave(ctx_), 1);
  ASSERT_EQ(kivCommonSaveSecureSetting(name_.c_str(), "DSAIndex", "12abc"), 0);
  std::string log = home_ + "/client.log";
  kivLoggingInit(0, log.c_str());
  kivLoggingSetLevel(KIV_LOG_WARNING);
  kivLoggingSetDomains(KIV_LOG_ALL);

  KivCtx* other = kivCtxNew();
  kivSettingsSetName(kivClientGetSettings(other), name_.c_str());
  EXPECT_EQ(kivSettingsLoad(other), 1);
  EXPECT_STREQ(kivSettingsGetDSAKey(kivClientGetSettings(other)), kivSettingsGetDSAKey(s_));
  EXPECT_EQ(kivSettingsGetDSAIndex(kivClientGetSettings(other)), 0);
  EXPECT_NE(read_file(log).find("is not a number"), std::string::npos);
  kivCtxDelete(other);

  kivLoggingSetLevel(0);
  kivLoggingSetDomains(0);
}

}  // namespace
