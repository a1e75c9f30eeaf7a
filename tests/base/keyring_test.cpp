// Secure settings against a real GNOME keyring (started privately by
// tests/tools/with-keyring.sh), checked from outside with secret-tool.
#include "base/common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Returns only the command's standard output: error text is included just when the command itself
// adds 2>&1, and the exit status is dropped. A failed popen and a command that prints nothing both
// give an empty string, which is how SetUp detects a missing tool.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[1024];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// The search restarts one character after each hit, so overlapping matches count too: "aa" in
// "aaa" gives 2.
int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Owns the string that a load writes into. The destructor frees it even when a failed ASSERT
// leaves the test early.
struct Text {
  KivString* s = kivStringNew(nullptr);
  ~Text() { kivStringDelete(s); }
  std::string str() const { return kivStringGetStr(s); }
};

class Keyring : public testing::Test {
 protected:
  // A skip or a failed ASSERT here keeps the test body from running. No session bus means skipped,
  // while a bus without secret-tool means failed.
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "run under tests/tools/with-keyring.sh (packages dbus, gnome-keyring, libsecret-tools)";
    ASSERT_NE(run("command -v secret-tool"), "") << "secret-tool missing (package libsecret-tools)";
  }
};

}  // namespace

TEST_F(Keyring, ASavedSecretIsFoundByOtherClientsAsAGenericSecret) {
  ASSERT_EQ(kivCommonSaveSecureSetting("office", "DSAKey", "c2YxMFChOyW2gIOxo3R0"), 0);
  // The item name is built from section and key: "office" and "DSAKey" give
  // Mervik_KIRU_office_DSAKey. The exact comparison also rules out stray bytes after the secret.
  EXPECT_EQ(run("secret-tool lookup name Mervik_KIRU_office_DSAKey magic KIRU"), "c2YxMFChOyW2gIOxo3R0");
  std::string item = run("secret-tool search --all name Mervik_KIRU_office_DSAKey magic KIRU 2>&1");
  EXPECT_NE(item.find("label = Mervik_KIRU_office_DSAKey\n"), std::string::npos) << item;
  EXPECT_NE(item.find("schema = org.freedesktop.Secret.Generic\n"), std::string::npos) << item;
  Text out;
  EXPECT_EQ(kivCommonLoadSecureSetting("office", "DSAKey", out.s), 0);
  EXPECT_EQ(out.str(), "c2YxMFChOyW2gIOxo3R0");
}

TEST_F(Keyring, ASecretStoredByAnotherClientIsRead) {
  ASSERT_EQ(system("printf 1234567 | secret-tool store --label=Mervik_KIRU_home_DSAIndex "
                   "name Mervik_KIRU_home_DSAIndex magic KIRU"),
            0);
  Text out;
  // Loading appends rather than replaces, so this prefix must survive in front of the secret.
  kivStringAppend(out.s, "index=");
  EXPECT_EQ(kivCommonLoadSecureSetting("home", "DSAIndex", out.s), 0);
  EXPECT_EQ(out.str(), "index=1234567");
  // The magic attribute is part of the match.
  ASSERT_EQ(system("printf other | secret-tool store --label=x name Mervik_KIRU_lab_DSAKey magic OTHER"), 0);
  Text none;
  EXPECT_EQ(kivCommonLoadSecureSetting("lab", "DSAKey", none.s), -1);
}

TEST_F(Keyring, SavingTwiceLeavesOneItemWithTheSecondSecret) {
  ASSERT_EQ(kivCommonSaveSecureSetting("twice", "DSAKey", "first"), 0);
  ASSERT_EQ(kivCommonSaveSecureSetting("twice", "DSAKey", "second"), 0);
  std::string items = run("secret-tool search --all name Mervik_KIRU_twice_DSAKey magic KIRU 2>&1");
  // One label line stands for one item, so a second save that added an item instead of replacing
  // it would give 2.
  EXPECT_EQ(count_of(items, "label = "), 1) << items;
  EXPECT_NE(items.find("secret = second\n"), std::string::npos) << items;
  Text out;
  EXPECT_EQ(kivCommonLoadSecureSetting("twice", "DSAKey", out.s), 0);
  EXPECT_EQ(out.str(), "second");
}

TEST_F(Keyring, SectionsAndKeysAreSeparateItems) {
  // Section "a" has two keys, and both sections use the key DSAKey. A lookup that ignored either
  // part would return a wrong value below.
  ASSERT_EQ(kivCommonSaveSecureSetting("a", "DSAKey", "key-a"), 0);
  ASSERT_EQ(kivCommonSaveSecureSetting("a", "DSAIndex", "7"), 0);
  ASSERT_EQ(kivCommonSaveSecureSetting("b", "DSAKey", "key-b"), 0);
  Text ka, ia, kb;
  EXPECT_EQ(kivCommonLoadSecureSetting("a", "DSAKey", ka.s), 0);
  EXPECT_EQ(kivCommonLoadSecureSetting("a", "DSAIndex", ia.s), 0);
  EXPECT_EQ(kivCommonLoadSecureSetting("b", "DSAKey", kb.s), 0);
  EXPECT_EQ(ka.str() + " " + ia.str() + " " + kb.str(), "key-a 7 key-b");
}

TEST_F(Keyring, AKeyNeverSavedIsNotFoundAndLeavesTheTextAlone) {
  Text out;
  kivStringAppend(out.s, "unchanged");
  // Nothing here deletes saved items, so they can outlive their test. This section name must
  // therefore stay unused by the other tests.
  EXPECT_EQ(kivCommonLoadSecureSetting("nowhere", "DSAKey", out.s), -1);
  EXPECT_EQ(out.str(), "unchanged");
}
