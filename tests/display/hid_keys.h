// USB HID usage codes of the character keys with their evdev key codes, and
// the keysym a key gives under a HID modifier byte (0, left Shift 0x02, AltGr
// 0x40, or both), read through libxkbcommon. Shared by the table generator
// and the table tests.
#pragma once

#include <xkbcommon/xkbcommon.h>

namespace zelkeys {

struct HidKey {
  int usage;
  int linux_code;
};

// a-z, 1-0, the punctuation keys, the ANSI and ISO keys beside Enter (both
// the same evdev key) and the ISO key beside left Shift.
inline constexpr HidKey kHidKeys[] = {
    {0x04, 30}, {0x05, 48}, {0x06, 46}, {0x07, 32}, {0x08, 18}, {0x09, 33}, {0x0A, 34},
    {0x0B, 35}, {0x0C, 23}, {0x0D, 36}, {0x0E, 37}, {0x0F, 38}, {0x10, 50}, {0x11, 49},
    {0x12, 24}, {0x13, 25}, {0x14, 16}, {0x15, 19}, {0x16, 31}, {0x17, 20}, {0x18, 22},
    {0x19, 47}, {0x1A, 17}, {0x1B, 45}, {0x1C, 21}, {0x1D, 44}, {0x1E, 2},  {0x1F, 3},
    {0x20, 4},  {0x21, 5},  {0x22, 6},  {0x23, 7},  {0x24, 8},  {0x25, 9},  {0x26, 10},
    {0x27, 11}, {0x2D, 12}, {0x2E, 13}, {0x2F, 26}, {0x30, 27}, {0x31, 43}, {0x32, 43},
    {0x33, 39}, {0x34, 40}, {0x35, 41}, {0x36, 51}, {0x37, 52}, {0x38, 53}, {0x64, 86},
};

inline int evdev_of(int usage) {
  if (usage == 40) return 28 + 8;
  if (usage == 44) return 57 + 8;
  for (const HidKey& k : kHidKeys)
    if (k.usage == usage) return k.linux_code + 8;
  return 0;
}

// The keysym of the key under the modifier byte (Shift from bits 1 and 5,
// AltGr from bit 6 as the level-three modifier Mod5).
inline xkb_keysym_t keysym_of(xkb_keymap* km, int usage, int mods) {
  const int kc = evdev_of(usage);
  if (!kc) return XKB_KEY_NoSymbol;
  xkb_state* st = xkb_state_new(km);
  xkb_mod_mask_t mask = 0;
  if (mods & 0x22) mask |= 1u << xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
  if (mods & 0x40) mask |= 1u << xkb_keymap_mod_get_index(km, "Mod5");
  xkb_state_update_mask(st, mask, 0, 0, 0, 0, 0);
  const xkb_keysym_t sym = xkb_state_key_get_one_sym(st, xkb_keycode_t(kc));
  xkb_state_unref(st);
  return sym;
}

}  // namespace zelkeys
