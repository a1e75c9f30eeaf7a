// Keyboard code tables against xkeyboard-config (through libxkbcommon), the
// LANG table, and characters sent as key records.
#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/log.h"
#include "display/hid_keys.h"
#include "display/input_fixture.h"
#include "display/keytables.h"

namespace {

// Checks the character-to-key tables from several sides. The first test walks each table row by
// row and replays its strokes through libxkbcommon, so the system's layout data decides which
// character a row types. The next two pin chosen rows and the choice of country from LANG. The
// last sends characters through the input code and reads the resulting key records from the
// datagrams, while logging to a file that is then searched for traces of what was typed.
struct Layout {
  int country;
  const char* xkb;
  const KivCodeTableEntry* table;
};

const Layout kLayouts[] = {
    {1, "ara", kivInputCodeTableArabic},      {8, "fr", kivInputCodeTableFrench},
    {9, "de", kivInputCodeTableGerman},       {11, "il", kivInputCodeTableHebrew},
    {14, "it", kivInputCodeTableItalian},     {18, "nl", kivInputCodeTableDutch},
    {22, "pt", kivInputCodeTablePortuguese},  {23, "ru", kivInputCodeTableRussian},
    {25, "es", kivInputCodeTableSpanish},     {28, "ch", kivInputCodeTableSwissGerman},
    {31, "tr", kivInputCodeTableTurkish},     {32, "gb", kivInputCodeTableUK},
    {33, "us", kivInputCodeTableUS},
};

TEST(KeyTables, EveryRowTypesItsCharacterOnTheLayout) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(ctx, nullptr);
  // Turns a dead key and its base key into one character. The locale is named here, so the result
  // does not depend on the caller's environment.
  xkb_compose_table* compose =
      xkb_compose_table_new_from_locale(ctx, "en_US.UTF-8", XKB_COMPOSE_COMPILE_NO_FLAGS);
  ASSERT_NE(compose, nullptr) << "compose data missing (Debian package libx11-data)";
  xkb_compose_state* st = xkb_compose_state_new(compose, XKB_COMPOSE_STATE_NO_FLAGS);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.xkb);
    xkb_rule_names names{"evdev", "pc105", l.xkb, "", ""};
    xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(km, nullptr) << "layout missing (Debian package xkb-data)";
    EXPECT_EQ(kivInputCodeTableForCountry(l.country), l.table);
    std::set<uint32_t> seen;
    int rows = 0;
    // A row with code point 0 ends the table.
    for (const KivCodeTableEntry* e = l.table; e->codePoint; ++e, ++rows) {
      SCOPED_TRACE(testing::Message() << "U+" << std::hex << e->codePoint);
      EXPECT_TRUE(seen.insert(e->codePoint).second) << "duplicate row";
      int strokes = 0;
      while (strokes < 4 && e->usb[strokes]) ++strokes;
      // One stroke types the character directly; two are a dead key and then a base key. The
      // checks below read the second stroke only when there are two.
      ASSERT_TRUE(strokes == 1 || strokes == 2);
      for (int i = 0; i < strokes; ++i) {
        // Modifier bits as in a USB keyboard report: 0x02 is left Shift, 0x40 right Alt (AltGr),
        // 0x42 both.
        const int m = e->mods[i];
        EXPECT_TRUE(m == 0 || m == 0x02 || m == 0x40 || m == 0x42);
      }
      EXPECT_EQ(e->locks, 0);
      // Enter (usage 40) and Space (44) are not looked up in the layout. Under countries 1, 11 and
      // 23 these rows carry country 33, elsewhere the table's own code.
      if (e->codePoint == '\n' || e->codePoint == ' ') {
        EXPECT_EQ(e->usb[0], e->codePoint == '\n' ? 40 : 44);
        EXPECT_EQ(e->country, (l.country == 1 || l.country == 11 || l.country == 23) ? 33 : l.country);
        continue;
      }
      // On the Turkish table, the rows for these three characters on usage 100 carry country 18
      // instead of 31.
      const bool turkish_iso = l.country == 31 && e->usb[0] == 100 &&
                               (e->codePoint == '<' || e->codePoint == '>' || e->codePoint == '|');
      EXPECT_EQ(e->country, turkish_iso ? 18 : l.country);
      const xkb_keysym_t first = zelkeys::keysym_of(km, e->usb[0], e->mods[0]);
      if (strokes == 1) {
        EXPECT_EQ(xkb_keysym_to_utf32(first), e->codePoint);
        continue;
      }
      // A plain space as second stroke is given to compose directly, without asking the layout.
      const xkb_keysym_t base = e->usb[1] == 44 && e->mods[1] == 0 ? XKB_KEY_space
                                                                  : zelkeys::keysym_of(km, e->usb[1], e->mods[1]);
      // The compose state keeps the previous sequence, so it is cleared before each pair.
      xkb_compose_state_reset(st);
      xkb_compose_state_feed(st, first);
      xkb_compose_state_feed(st, base);
      ASSERT_EQ(xkb_compose_state_get_status(st), XKB_COMPOSE_COMPOSED);
      EXPECT_EQ(xkb_keysym_to_utf32(xkb_compose_state_get_one_sym(st)), e->codePoint);
    }
    // A table that ended early would pass every check in the loop; the row count catches that.
    EXPECT_GT(rows, 90);
    xkb_keymap_unref(km);
  }
  xkb_compose_state_unref(st);
  xkb_compose_table_unref(compose);
  xkb_context_unref(ctx);
}

TEST(KeyTables, KnownRows) {
  struct Case {
    int country;
    uint32_t cp;
    // Modifiers and usage of the first stroke, then of the second; zeros mean there is none. For
    // U+00E8 on country 9, Shift with usage 46 is followed by plain usage 8, while U+00E9 differs
    // only in lacking the Shift.
    int mods0, usb0, mods1, usb1;
  } cases[] = {
      {33, '\n', 0, 40, 0, 0},     {33, ' ', 0, 44, 0, 0},      {33, '1', 0, 30, 0, 0},
      {33, '!', 2, 30, 0, 0},      {33, '~', 2, 53, 0, 0},      {9, 0x20AC, 0x40, 8, 0, 0},
      {9, 0xE9, 0, 46, 0, 8},      {9, 0xE8, 2, 46, 0, 8},      {9, '@', 0x40, 20, 0, 0},
      {8, 0xE2, 0, 47, 0, 20},     {8, 0xE4, 2, 47, 0, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.country << " U+" << std::hex << c.cp);
    const KivCodeTableEntry* e = kivInputCodeTableGetKeyWithCountry(c.cp, c.country);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(kivInputCodeTableKeyMods(e, 0), c.mods0);
    EXPECT_EQ(kivInputCodeTableKeyUsb(e, 0), c.usb0);
    EXPECT_EQ(kivInputCodeTableKeyMods(e, 1), c.mods1);
    EXPECT_EQ(kivInputCodeTableKeyUsb(e, 1), c.usb1);
    EXPECT_EQ(kivInputCodeTableKeyUsb(e, 4), 0);
    EXPECT_EQ(kivInputCodeTableKeyCountry(e), c.country);
  }
  // A character without a row gives null, and so does 'a' under countries 34 and 2.
  EXPECT_EQ(kivInputCodeTableGetKeyWithCountry('`', 33), nullptr);
  EXPECT_EQ(kivInputCodeTableGetKeyWithCountry('a', 34), nullptr);
  EXPECT_EQ(kivInputCodeTableGetKeyWithCountry('a', 2), nullptr);
}

TEST(KeyTables, LangPicksTheCountry) {
  struct Case {
    const char* lang;
    // -1 means no country was recognised. Language and territory together decide, so fr_CH gives
    // 27 and fr_CA 4, while de_AT gives the same 9 as de_DE. Encoding and @ suffixes do not
    // matter, and "english" shows that a matching prefix is not enough.
    int code;
  } cases[] = {
      {"de_DE.UTF-8", 9}, {"fr_CH.UTF-8", 27}, {"fr_CA", 4},   {"en", 33},        {"en_GB.UTF-8", 32},
      {"ru_RU.UTF-8", 23}, {"ar_EG", 1},       {"it_CH", 29},  {"it_IT@euro", 14}, {"de_AT.UTF-8", 9},
      {"C.UTF-8", -1},     {"POSIX", -1},      {"english", -1}, {"", -1},          {"us_intl", 13},
  };
  for (const Case& c : cases) EXPECT_EQ(kivInputCountryFromLang(c.lang), c.code) << c.lang;

  KivInput* input = kivInputNew();
  // Starting from 7 shows that an unrecognised or unset LANG leaves the country alone.
  kivInputSetCountryCode(input, 7);
  const char* saved = std::getenv("LANG");
  // Copied because setenv may invalidate the pointer from getenv; afterwards that pointer only
  // tells whether LANG was set.
  std::string keep = saved ? saved : "";
  setenv("LANG", "C", 1);
  kivInputCountryCode(input);
  EXPECT_EQ(kivInputGetSystemLocale(input), 7);
  unsetenv("LANG");
  kivInputCountryCode(input);
  EXPECT_EQ(kivInputGetSystemLocale(input), 7);
  setenv("LANG", "nl_NL.UTF-8", 1);
  kivInputCountryCode(input);
  EXPECT_EQ(kivInputGetSystemLocale(input), 18);
  if (saved) setenv("LANG", keep.c_str(), 1); else unsetenv("LANG");
  kivInputDelete(input);
}

class UnicodeKeys : public zeltest::InputFixture {};

TEST_F(UnicodeKeys, CharactersGoOutAsPressAndReleasePairs) {
  kivInputKeyAck(ctx, a.conn, 0, 0);
  // What is typed may be a password: with every log line on, no code point
  // reaches the log or standard error.
  char log_path[] = "/tmp/zel-keys-log.XXXXXX";
  const int log_fd = mkstemp(log_path);
  ASSERT_GE(log_fd, 0);
  close(log_fd);
  kivLoggingSetDomains(KIV_LOG_ALL);
  kivLoggingInit(15, log_path);
  testing::internal::CaptureStderr();
  struct Stroke {
    int country, usage, mods;
  };
  struct Case {
    int input_country;
    uint32_t cp;
    int caller_mods;
    // The caller's modifier 0x01 must appear in both strokes of U+00E9. Countries 1 and 34 are
    // expected to send Latin letters with country 33.
    std::vector<Stroke> strokes;
  } cases[] = {
      {9, 0xE9, 0x01, {{9, 46, 0x01}, {9, 8, 0x01}}},
      {9, '@', 0, {{9, 20, 0x40}}},
      {1, 'q', 0, {{33, 20, 0}}},
      {34, 'Q', 0, {{33, 20, 0x02}}},
      {23, '\n', 0, {{33, 40, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input_country << " U+" << std::hex << c.cp);
    // Drops the previous case's records, so the datagram sizes below count from one record again.
    kivInputReset(ctx, 0);
    kivInputSetCountryCode(input, c.input_country);
    ASSERT_EQ(kivInputProcessUnicodeKey(ctx, c.cp, c.caller_mods), 1);
    std::vector<uint8_t> last;
    // Nothing is acknowledged here, so each datagram repeats the earlier records and adds one of
    // 16 bytes after the 40-byte header. Two strokes give 56, 72, 88 and 104 bytes, and the last
    // datagram holds them all.
    for (size_t i = 0; i < 2 * c.strokes.size(); ++i) {
      last = receive(a);
      ASSERT_EQ(last.size(), 40 + 16 * (i + 1));
    }
    for (size_t i = 0; i < 2 * c.strokes.size(); ++i) {
      // Even records are presses, odd ones releases: a release has usage 0 but keeps the stroke's
      // country and modifiers.
      const uint8_t* rec = last.data() + 40 + 16 * i;
      const Stroke& s = c.strokes[i / 2];
      EXPECT_EQ(rec[5], s.country);
      EXPECT_EQ(rec[7], s.mods);
      EXPECT_EQ(rec[8], i % 2 ? 0 : s.usage) << "record " << i;
    }
  }
  // U+00E9 cannot be typed on country 33: the call returns 0 and no datagram leaves.
  kivInputSetCountryCode(input, 33);
  EXPECT_EQ(kivInputProcessUnicodeKey(ctx, 0xE9, 0), 0);
  EXPECT_TRUE(nothing(a));

  const std::string err = testing::internal::GetCapturedStderr();
  kivLoggingInit(0, nullptr);
  kivLoggingSetDomains(0);
  std::ifstream f(log_path);
  std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(log_path);
  // Without this, an empty log would pass the search below.
  EXPECT_NE(log.find("countryCode = 9"), std::string::npos) << "the log was on";
  for (const std::string& text : {err, log})
    for (const char* cp : {"0xE9", "0xe9", "0x40", "0x71", "0x51", "unicode"})
      EXPECT_EQ(text.find(cp), std::string::npos) << cp << " in:\n" << text;
}

}  // namespace
