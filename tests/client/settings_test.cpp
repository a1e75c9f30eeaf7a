// The settings record: attributes by key, ranges, lists and session sizes.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/kstring.h"
#include "base/list.h"
#include "client/settings.h"
#include "display/keyhook.h"

namespace {

// Checks the settings record from outside: the tests that need a record build a fresh one with
// kivSettingsNew, so no value set in one test reaches the next. Values go in through the keyed
// setter, the typed setters or straight into the struct's fields, and come back as text through
// attrib and list_text or through the typed getters. The file name test also changes HOME for the
// whole process and puts it back at its end. The unique_ptr's deleter returns each record to
// kivSettingsDelete, even when an ASSERT leaves the test early.
struct SettingsDeleter {
  void operator()(KivSettings* s) const { kivSettingsDelete(s); }
};
using Settings = std::unique_ptr<KivSettings, SettingsDeleter>;

// The attribute as text, "(none)" for none.
std::string attrib(KivSettings* s, const char* key) {
  // The getter hands out an allocated text that the caller frees, so it is copied into the string
  // before the free; freeing null does nothing.
  char* v = kivSettingsGetAttrib(s, key);
  std::string out = v ? v : "(none)";
  std::free(v);
  return out;
}

// A null list is an empty one and gives "[]". The entries must be C strings, and the comma is
// added only when another entry follows.
std::string list_text(KivList* l) {
  std::string out = "[";
  for (; l; l = kivListNext(l)) {
    out += static_cast<const char*>(kivListGetData(l));
    if (kivListNext(l)) out += ",";
  }
  return out + "]";
}

TEST(Settings, DefaultsOfANewRecord) {
  Settings s(kivSettingsNew());
  // The expected texts are in the getter's own form: flags as "true" or "false", numbers in
  // decimal, and a list with a semicolon behind each entry, as in "Find automatically;".
  const std::pair<const char*, const char*> defaults[] = {
      {"DSAKey", "(none)"}, {"DSAIndex", "-1"}, {"Fullscreen", "false"}, {"AutoSize", "true"},
      {"Scale", "false"}, {"Audio", "true"}, {"AudioRecord", "true"}, {"MTU", "1500"}, {"BW", "75"},
      {"Compression", "false"}, {"Lossless", "false"}, {"LogInfo", "false"}, {"LogWarning", "false"},
      {"LogCritical", "false"}, {"NetworkProtocol", "0"}, {"Logging", "0"}, {"Screen", "0"},
      {"HostKey", "3"}, {"SessionSize", "(none)"}, {"Smartcard", "true"},
      {"SmartCardHotDeskReader", "(none)"}, {"SmartCardDisableList", "(none)"}, {"SaveSecure", "false"},
      {"Clipboard", "true"}, {"Serial", "true"}, {"USB", "true"}, {"USBEnableList", "(none)"},
      {"USBDisableList", "(none)"}, {"KeyboardCountryCode", "(none)"}, {"Server", "Find automatically;"},
      {"Id", "(none)"}, {"WindowMaximized", "false"}, {"WindowX", "0"}, {"WindowY", "0"},
      {"WindowWidth", "-1"}, {"WindowHeight", "-1"}, {"KeyboardCaptured", "false"},
      {"MTUAutoDetect", "false"}, {"AudioPlaybackDevice", "(none)"}, {"AudioRecordDevice", "(none)"}};
  for (auto& [key, text] : defaults) EXPECT_EQ(attrib(s.get(), key), text) << key;
  EXPECT_STREQ(kivSettingsGetName(s.get()), "default");
  EXPECT_STREQ(kivSettingsLogFileGetName(s.get()), "default.log");
}

// Key, text in, text out: the value stored as the record reports it.
struct AttribCase {
  const char* key;
  const char* in;
  const char* out;
};

TEST(Settings, SetAndGetByKey) {
  // A number outside its key's range gives the default, not the nearest limit: both 400 and 1501
  // give an MTU of 1500. Keys without a range saturate at the limits of int, so DSAIndex
  // 4294967295 becomes 2147483647 and not the -1 a plain truncation would give. Leading blanks and
  // trailing letters are ignored, and text without a number counts as 0, which WindowHeight keeps
  // but MTU replaces with 1500.
  const AttribCase cases[] = {
      {"Fullscreen", "true", "true"},
      {"Fullscreen", "TRUE", "false"},
      {"Fullscreen", "1", "false"},
      {"AutoSize", "", "false"},
      {"AutoSize", nullptr, "false"},
      {"MTU", "400", "1500"},
      {"MTU", "500", "500"},
      {"MTU", "1500", "1500"},
      {"MTU", "1501", "1500"},
      {"MTU", "abc", "1500"},
      {"MTU", " 600x", "600"},
      {"MTU", "4294967896", "1500"},  // 2^32 + 600 must not wrap to 600
      {"BW", "-1", "75"},
      {"BW", "0", "0"},
      {"BW", "76", "75"},
      {"BW", "30", "30"},
      {"NetworkProtocol", "2", "2"},
      {"NetworkProtocol", "3", "0"},
      {"NetworkProtocol", "-1", "0"},
      {"Logging", "4095", "4095"},
      {"Logging", "4096", "0"},
      {"Screen", "-3", "0"},
      {"Screen", "2", "2"},
      {"HostKey", "-1", "-1"},
      {"HostKey", "4", "3"},
      {"HostKey", "-2", "3"},
      {"WindowX", "-20", "-20"},
      {"WindowY", "99999999999", "2147483647"},
      {"WindowWidth", "-99999999999", "-2147483648"},
      {"WindowHeight", "tall", "0"},
      {"DSAIndex", "-5", "-5"},
      {"DSAIndex", "4294967295", "2147483647"},
      {"DSAKey", "abc", "abc"},
      {"KeyboardCountryCode", "12", "12"},
      {"Id", "", ""},
      {"AudioPlaybackDevice", nullptr, "(none)"},
      {"Server", "a;b;", "a;b;"},
      {"Server", "a;b", "a;b;"},
      {"Server", "host", "host;"},
      {"Server", "a;;b;", "a;;b;"},
      {"Server", "", "(none)"},
      {"Server", nullptr, "(none)"},
      {"SessionSize", "1280x1024;Auto size;", "1280x1024;Auto size;"},
      {"SmartCardDisableList", "Reader 0;", "Reader 0;"},
  };
  for (const AttribCase& c : cases) {
    // A new record for each row keeps the rows independent of their order: the 500 stored by one
    // MTU row cannot show up in the next.
    Settings s(kivSettingsNew());
    // The result 1 says that the key is known, not that the value was accepted: MTU "400" returns
    // 1 too.
    EXPECT_EQ(kivSettingsSetAttribValue(s.get(), c.key, c.in), 1) << c.key;
    EXPECT_EQ(attrib(s.get(), c.key), c.out) << c.key << "=" << (c.in ? c.in : "(none)");
  }
}

TEST(Settings, UnknownKeysChangeNothing) {
  Settings s(kivSettingsNew());
  // Keys are matched with their case, so "mtu" is unknown and the 600 must not reach the MTU.
  EXPECT_EQ(kivSettingsSetAttribValue(s.get(), "mtu", "600"), 0);
  EXPECT_EQ(kivSettingsSetAttribValue(s.get(), "Nope", "1"), 0);
  EXPECT_EQ(kivSettingsSetAttribValue(s.get(), nullptr, "1"), 0);
  EXPECT_EQ(kivSettingsGetMTU(s.get()), 1500);
  EXPECT_EQ(kivSettingsGetAttrib(s.get(), "Nope"), nullptr);
}

TEST(Settings, KeysThatDoMore) {
  Settings s(kivSettingsNew());
  // An empty host key leaves the stored one.
  kivSettingsSetHostKey(s.get(), 1);
  // The stored 1 differs from the default 3 and from the 0 that an empty text would parse to, so
  // either kind of overwrite would be noticed.
  kivSettingsSetAttribValue(s.get(), "HostKey", "");
  EXPECT_EQ(kivSettingsGetHostKey(s.get()), 1);

  // Turning MTU discovery on brings the MTU back to its maximum.
  kivSettingsSetAttribValue(s.get(), "MTU", "600");
  kivSettingsSetAttribValue(s.get(), "MTUAutoDetect", "false");
  EXPECT_EQ(kivSettingsGetMTU(s.get()), 600);
  // Only "true" resets the MTU; the "false" before it had to leave 600 alone.
  kivSettingsSetAttribValue(s.get(), "MTUAutoDetect", "true");
  EXPECT_EQ(kivSettingsGetMTU(s.get()), 1500);

  // A change of "SaveSecure" makes a new identity; the same value keeps it.
  kivSettingsSetDSAKey(s.get(), "oldkey");
  kivSettingsSetDSAIndex(s.get(), 7);
  // A new record already has SaveSecure false, so this is the same value and the key must survive.
  kivSettingsSetAttribValue(s.get(), "SaveSecure", "false");
  EXPECT_STREQ(kivSettingsGetDSAKey(s.get()), "oldkey");
  kivSettingsSetAttribValue(s.get(), "SaveSecure", "true");
  // This stops the test on null, because the next line builds a std::string from the pointer.
  ASSERT_NE(kivSettingsGetDSAKey(s.get()), nullptr);
  EXPECT_EQ(std::string(kivSettingsGetDSAKey(s.get())).size(), 27u);
  EXPECT_STRNE(kivSettingsGetDSAKey(s.get()), "oldkey");
  EXPECT_EQ(s->DSAIndexSet, 1);
}

TEST(Settings, TypedAccessKeepsRanges) {
  Settings s(kivSettingsNew());
  // The typed setters return the value now in force, not a status: 7 is out of range and comes
  // back as 0, just as BW -1 comes back as 75 below.
  EXPECT_EQ(kivSettingsSetNetworkProtocol(s.get(), 7), 0);
  s->NetworkProtocol = 7;  // written behind the setter's back
  EXPECT_EQ(kivSettingsGetNetworkProtocol(s.get()), 0);
  // The getter also repairs the field, so code that reads the struct directly afterwards sees 0 as
  // well.
  EXPECT_EQ(s->NetworkProtocol, 0);
  s->Fullscreen = 5;
  EXPECT_EQ(kivSettingsGetFullscreen(s.get()), 0);
  EXPECT_EQ(kivSettingsSetBW(s.get(), -1), 75);
  EXPECT_EQ(kivSettingsSetScreen(s.get(), -1), 0);
  // Window positions have no lower limit, since a window may lie partly off the screen.
  EXPECT_EQ(kivSettingsSetWindowX(s.get(), -7), -7);

  kivSettingsSetDSAIndex(s.get(), 3);
  EXPECT_EQ(s->DSAIndexSet, 1);
  // DSAIndexSet tells an index that was set from the default -1; a reset must restore both the
  // value and the flag.
  kivSettingsResetDSAIndex(s.get());
  EXPECT_EQ(kivSettingsGetDSAIndex(s.get()), -1);
  EXPECT_EQ(s->DSAIndexSet, 0);

  kivSettingsSetId(s.get(), "abc");
  // Null removes the text, while an empty text is stored as one, as the "Id" row of the table
  // above shows.
  kivSettingsSetId(s.get(), nullptr);
  EXPECT_EQ(kivSettingsGetId(s.get()), nullptr);
}

TEST(Settings, AddPutsFirstAndDropsTheOlderDuplicate) {
  Settings s(kivSettingsNew());
  kivSettingsAddServer(s.get(), "a");
  kivSettingsAddServer(s.get(), "b");
  kivSettingsAddServer(s.get(), "a");
  // The list grows at the front: [a,Find automatically], then [b,a,Find automatically]; adding "a"
  // again moves it ahead of "b" and the default entry stays last.
  EXPECT_EQ(list_text(kivSettingsGetServer(s.get())), "[a,b,Find automatically]");
  kivSettingsAddSessionSize(s.get(), "800x600");
  EXPECT_EQ(list_text(kivSettingsGetSessionSize(s.get())), "[800x600]");
}

// The parser reads the two numbers as they stand; holding them to the
// limits is the applying's business.
TEST(Settings, SessionSizeIsParsedAsWritten) {
  struct Case {
    const char* text;
    int result, width, height;
  } cases[] = {
      {"Auto size", 1, 0, 0},
      {"1280x1024", 1, 1280, 1024},
      {"64x5120", 1, 64, 5120},
      {"10x10", 1, 10, 10},
      {"640x", 1, 640, 0},
      {"99999x99999", 1, 99999, 99999},
      {"4294968576x1024", 1, INT_MAX, 1024},  // must not wrap to 1280
      {"-5x-4294967296", 1, -5, INT_MIN},
      {"abcxdef", 1, 0, 0},
      {"1280", 0, 0, 0},
      {"", 0, 0, 0},
      {"auto size", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that the parser writes both outputs even when it returns 0: "1280"
    // has no "x", so it gives 0 and 0.
    int w = -1, h = -1;
    EXPECT_EQ(kivSettingsParseSessionSize(c.text, &w, &h), c.result) << c.text;
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(h, c.height) << c.text;
  }
  // A null text is the exception: the outputs keep what the caller had in them.
  int w = 9, h = 9;
  EXPECT_EQ(kivSettingsParseSessionSize(nullptr, &w, &h), 0);
  EXPECT_EQ(w, 9);
  EXPECT_EQ(h, 9);
  EXPECT_EQ(kivSettingsGetSessionMin(), 64);
  EXPECT_EQ(kivSettingsGetSessionMax(), 5120);
}

TEST(Settings, FileNameIsInTheUserDirectoryUnlessAPath) {
  const char* old = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer from getenv; later the pointer is
  // only tested for null.
  std::string saved = old ? old : "";
  char dir[] = "/tmp/zel-settings-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("HOME", dir, 1);

  Settings s(kivSettingsNew());
  KivString* str = kivStringNew(nullptr);
  ASSERT_NE(kivSettingsGetFilename(s.get(), str), nullptr);
  EXPECT_EQ(std::string(kivStringGetStr(str)), std::string(dir) + "/.KIRU/default");
  kivStringDelete(str);

  // A name that is a path is used as it stands, without the user directory in front.
  kivSettingsSetName(s.get(), "/tmp/elsewhere/p1");
  str = kivStringNew(nullptr);
  ASSERT_NE(kivSettingsGetFilename(s.get(), str), nullptr);
  EXPECT_STREQ(kivStringGetStr(str), "/tmp/elsewhere/p1");
  kivStringDelete(str);

  // A HOME that was unset is unset again, not left as an empty text.
  if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
  std::string cmd = std::string("rm -rf ") + dir;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace

namespace {
// The host key's default is the input side's.
TEST(Settings, HostKeyDefaultComesFromTheInputSide) {
  KivSettings* s = kivSettingsNew();
  EXPECT_EQ(kivSettingsGetHostKey(s), kivInputGetDefaultHostKey());
  EXPECT_EQ(kivSettingsSetHostKey(s, 9), kivInputGetDefaultHostKey());
  // Writing the field directly bypasses the setter, so this exercises the getter's own range
  // check.
  s->HostKey = -7;
  EXPECT_EQ(kivSettingsGetHostKey(s), kivInputGetDefaultHostKey());
  kivSettingsDelete(s);
}
}  // namespace
