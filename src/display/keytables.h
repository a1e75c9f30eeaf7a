// Keyboard code tables: for each national layout, the keystrokes (USB HID
// usage code with a modifier byte, at most four; a dead key and its base key
// take two) that type a character; and the keyboard country code taken from
// LANG.
#pragma once

#include <stdint.h>

#include "display/input.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;

typedef struct KivCodeTableEntry {
  uint32_t codePoint;   // 0 ends a table
  uint8_t country;      // USB HID country code put into the key records
  uint8_t mods[4];      // modifier byte of keystrokes 0-3
  uint8_t locks;
  uint8_t usb[4];       // usage codes of keystrokes 0-3; the first 0 ends them
  uint8_t pad[2];
} KivCodeTableEntry;

extern const KivCodeTableEntry kivInputCodeTableArabic[];
extern const KivCodeTableEntry kivInputCodeTableFrench[];
extern const KivCodeTableEntry kivInputCodeTableGerman[];
extern const KivCodeTableEntry kivInputCodeTableHebrew[];
extern const KivCodeTableEntry kivInputCodeTableItalian[];
extern const KivCodeTableEntry kivInputCodeTableDutch[];
extern const KivCodeTableEntry kivInputCodeTablePortuguese[];
extern const KivCodeTableEntry kivInputCodeTableRussian[];
extern const KivCodeTableEntry kivInputCodeTableSpanish[];
extern const KivCodeTableEntry kivInputCodeTableSwissGerman[];
extern const KivCodeTableEntry kivInputCodeTableTurkish[];
extern const KivCodeTableEntry kivInputCodeTableUK[];
extern const KivCodeTableEntry kivInputCodeTableUS[];

// The table of a country code (0-33), or null.
const KivCodeTableEntry* kivInputCodeTableForCountry(int country);

const KivCodeTableEntry* kivInputCodeTableGetKeyWithCountry(uint32_t codePoint, int country);
// From the input's country table, else (for other countries) the US table.
const KivCodeTableEntry* kivInputCodeTableGetKey(KivInput* input, uint32_t codePoint);
int kivInputCodeTableKeyUsb(const KivCodeTableEntry* entry, int i);
int kivInputCodeTableKeyMods(const KivCodeTableEntry* entry, int i);
int kivInputCodeTableKeyLocks(const KivCodeTableEntry* entry);
int kivInputCodeTableKeyCountry(const KivCodeTableEntry* entry);

// 1 when the character was found and its keystrokes sent, else 0.
int kivInputProcessUnicodeKey(struct KivCtx* client, uint32_t codePoint, int modifiers);

// The country code for a LANG value, or -1 when no row matches.
int kivInputCountryFromLang(const char* lang);
// Sets the input's country code from LANG; unchanged when unset or unknown.
void kivInputCountryCode(KivInput* input);
void kivInputSetCtx(struct KivCtx* client);

#ifdef __cplusplus
}  // extern "C"
#endif
