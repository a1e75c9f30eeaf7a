/*
 * Turns a character into the keystrokes that type it on a national keyboard layout, and picks that
 * layout from LANG. kivInputSetCtx stores a country code in the input; kivInputProcessUnicodeKey
 * later looks the character up in that country's table, with the US table as fallback. It then
 * queues a press and a release record for each keystroke and sends the input state after each
 * record. The tables are constant and entries are returned as pointers into them, so callers do
 * not free them.
 */
#include "display/keytables.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/log.h"
#include "client/client.h"

namespace {

// Rows for a language with a territory must stand before the bare language, as the first match
// wins: with "fr" ahead of "fr_CH", Swiss French would get 8 instead of 27.
struct LangRow {
  const char* name;
  int code;
};

// Searched in this order.
constexpr LangRow kLang[] = {
    {"en_GB", 32}, {"ar", 1},      {"fr_BE", 2},   {"fr_CA", 4},   {"en_CA", 3},  {"cs", 5},
    {"da", 6},     {"fi", 7},      {"fr_CH", 27},  {"fr_FR", 8},   {"de_CH", 28}, {"de_DE", 9},
    {"el", 10},    {"iw", 11},     {"hu", 12},     {"latam", 17},  {"nl", 18},    {"no", 19},
    {"fa", 20},    {"pl", 21},     {"pt", 22},     {"ru", 23},     {"sk", 24},    {"es", 25},
    {"sv", 26},    {"it_CH", 29},  {"sr_YU", 34},  {"sh_YU", 34},  {"tf_f", 35},  {"tr", 31},
    {"us_intl", 13}, {"it_IT", 14}, {"ja", 15},    {"ko", 0},      {"zh", 30},    {"en_US", 33},
    {"en", 33},    {"fr", 8},      {"de", 9},      {"it", 14},
};

// A row matches a LANG that is its name, or that goes on from its name with
// a territory, codeset or modifier ("ru_RU.UTF-8" matches "ru", "fr_CH.UTF-8"
// matches "fr_CH").
bool lang_matches(std::string_view lang, std::string_view name) {
  if (lang.substr(0, name.size()) != name) return false;
  if (lang.size() == name.size()) return true;
  // The prefix matched and the lengths differ, so lang is longer and this index is valid.
  const char next = lang[name.size()];
  return next == '_' || next == '.' || next == '@';
}

// Indexed by country code, so each position counts: 8 is French, 33 is US. Null marks a code
// without a table of its own.
const KivCodeTableEntry* const kTables[34] = {
    nullptr, kivInputCodeTableArabic, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    kivInputCodeTableFrench, kivInputCodeTableGerman, nullptr, kivInputCodeTableHebrew, nullptr, nullptr,
    kivInputCodeTableItalian, nullptr, nullptr, nullptr, kivInputCodeTableDutch, nullptr, nullptr, nullptr,
    kivInputCodeTablePortuguese, kivInputCodeTableRussian, nullptr, kivInputCodeTableSpanish, nullptr,
    nullptr, kivInputCodeTableSwissGerman, nullptr, nullptr, kivInputCodeTableTurkish, kivInputCodeTableUK,
    kivInputCodeTableUS,
};

}  // namespace

extern "C" {

const KivCodeTableEntry* kivInputCodeTableForCountry(int country) {
  if (country < 0 || country > 33) return nullptr;
  return kTables[country];
}

const KivCodeTableEntry* kivInputCodeTableGetKeyWithCountry(uint32_t codePoint, int country) {
  const KivCodeTableEntry* e = kivInputCodeTableForCountry(country);
  // Zero is the end mark of a table and so can never be looked up as a character.
  if (!e || codePoint == 0) return nullptr;
  // What is typed is never written out: it may be a password.
  for (; e->codePoint; ++e)
    if (e->codePoint == codePoint) return e;
  return nullptr;
}

const KivCodeTableEntry* kivInputCodeTableGetKey(KivInput* input, uint32_t codePoint) {
  const int country = kivInputGetSystemLocale(input);
  const KivCodeTableEntry* e = kivInputCodeTableGetKeyWithCountry(codePoint, country);
  // Covers both a country without a table and a character missing from its table. Code 34
  // ("sr_YU") lies past the tables and so ends up here. For 33 the US table has already been
  // searched.
  if (!e && country != 33) e = kivInputCodeTableGetKeyWithCountry(codePoint, 33);
  return e;
}

// An index outside 0 to 3 gives 0, the same value that ends an entry's keystrokes.
int kivInputCodeTableKeyUsb(const KivCodeTableEntry* entry, int i) {
  return entry && i >= 0 && i <= 3 ? entry->usb[i] : 0;
}
int kivInputCodeTableKeyMods(const KivCodeTableEntry* entry, int i) {
  return entry && i >= 0 && i <= 3 ? entry->mods[i] : 0;
}
int kivInputCodeTableKeyLocks(const KivCodeTableEntry* entry) { return entry ? entry->locks : 0; }
int kivInputCodeTableKeyCountry(const KivCodeTableEntry* entry) { return entry ? entry->country : 0; }

int kivInputProcessUnicodeKey(KivCtx* client, uint32_t codePoint, int modifiers) {
  KivInput* input = client ? kivClientGetInput(client) : nullptr;
  if (!input) return 0;
  const KivCodeTableEntry* e = kivInputCodeTableGetKey(input, codePoint);
  if (!e) return 0;
  // The bound of 4 is needed because an entry with four keystrokes has no closing 0. A dead key
  // and its base key make two passes, hence four records.
  for (int i = 0; i < 4 && e->usb[i]; ++i) {
    KivKeyRecord rec{};
    rec.bytes[5] = e->country;
    rec.bytes[6] = e->locks;
    // The caller's modifiers are added to those the layout needs: 0x02 in the table with 0x01
    // passed in gives 0x03.
    rec.bytes[7] = uint8_t(e->mods[i] | (modifiers & 0xFF));
    rec.bytes[8] = e->usb[i];
    kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "countryCode = %d\n", e->country);
    kivInputQueueKey(input, &rec);
    kivInputSendState(client, 0);
    // Usage 0 with the same modifiers is the release; without it the key would remain reported as
    // down.
    rec.bytes[8] = 0;
    kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "countryCode = %d\n", e->country);
    kivInputQueueKey(input, &rec);
    kivInputSendState(client, 0);
  }
  return 1;
}

// "de_AT.UTF-8" passes over "de_CH" and "de_DE" and matches "de", giving 9. Null is caught first
// because a string_view cannot be made from it.
int kivInputCountryFromLang(const char* lang) {
  if (!lang) return -1;
  for (const LangRow& row : kLang)
    if (lang_matches(lang, row.name)) return row.code;
  return -1;
}

void kivInputCountryCode(KivInput* input) {
  if (!input) return;
  const int code = kivInputCountryFromLang(std::getenv("LANG"));
  // 0 is a real code ("ko"), so only negative values mean no match.
  if (code >= 0) kivInputSetCountryCode(input, code);
}

void kivInputSetCtx(KivCtx* client) {
  if (client) kivInputCountryCode(kivClientGetInput(client));
}

}  // extern "C"
