/*
 * Keeps a 76-byte device description with numbered 16-bit controls stored inside it, and turns
 * changes of volume, balance and mute into left and right playback levels. Changes come from the
 * front end or from a server command, and both go through apply_control under the device lock once
 * the control's read-only bit has been checked. The lock is then dropped and the description
 * broadcast. Front-end steps and mutes also show an icon, which a delayed callback clears if the
 * device still exists. A new device has all its controls read-only until row 0 is loaded.
 */
#include "audio/device.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "audio/audio.h"
#include "base/log.h"
#include "base/timeout.h"
#include "base/wire.h"
#include "client/client.h"
#include "display/display.h"
#include "session/net.h"
#include "session/packet.h"

namespace zel {
namespace {

// Starting values by control number: volume (5) is 15, balance (6) is 32, which is the centre, and
// mute (10) is 0.
constexpr uint16_t kValues[KIV_DEVICE_CONTROLS] = {58, 0, 0, 0, 0, 15, 32, 6, 6, 0, 0, 0,
                                                   4,  512, 1, 15, 0, 128, 7, 46, 128, 3, 1, 0};

bool writable_in_row0(int c) { return c == KIV_DEVICE_VOLUME || c == KIV_DEVICE_BALANCE || c == KIV_DEVICE_MUTE; }

inline uint16_t get(const KivDevice* d, int c) {
  uint16_t v;
  // The controls start at byte 26, so volume sits in bytes 36 and 37.
  std::memcpy(&v, d->info + 26 + 2 * c, 2);
  return v;
}
inline void put(KivDevice* d, int c, uint16_t v) { std::memcpy(d->info + 26 + 2 * c, &v, 2); }
// One bit per control, highest bit first: volume (5) is bit 2 of byte 22 and mute (10) is bit 5 of
// byte 23.
inline bool read_only(const KivDevice* d, int c) { return d->info[22 + c / 8] >> (7 - c % 8) & 1; }

// Resets the values along with the read-only bits, so loading a row also discards the volume,
// balance and mute held. Row 0 leaves bytes 22 to 24 as F9 DF FF, row 1 as FF FF FF. The playback
// stream is not told.
void load_row(KivDevice* d, int row) {
  d->info[22] = d->info[23] = d->info[24] = 0;
  for (int c = 0; c < KIV_DEVICE_CONTROLS; ++c) {
    put(d, c, kValues[c]);
    if (row == 1 || !writable_in_row0(c)) d->info[22 + c / 8] |= uint8_t(1u << (7 - c % 8));
  }
}

// Live devices, so that an icon timer that fires after its device was
// deleted does nothing.
KivMutexStatic g_devices_lock = KIV_MUTEX_STATIC_INIT;
std::set<KivDevice*>& live() {
  static std::set<KivDevice*> s;
  return s;
}

// The levels of volume v at the held balance (device lock held).
void levels_of(const KivDevice* d, int v, int* left, int* right) {
  const int balance = get(d, KIV_DEVICE_BALANCE);
  // Balance lowers one side and leaves the other at v. Volume 20 with balance 48 gives b = 10, so
  // left 10 and right 20; balance 16 gives b = -10, so left 20 and right 10.
  const int b = v * (balance - 32) / 32;
  if (b >= 0) {
    *left = std::max(v - b, 0);
    *right = v;
  } else {
    *left = v;
    *right = std::max(v + b, 0);
  }
}

// Volume to the playback stream from the volume and balance (device lock
// held).
int apply_volume(KivDevice* d, KivAudio* audio, int v) {
  // Volume and balance changes both pass here, so either one ends a mute.
  if (get(d, KIV_DEVICE_MUTE) == 1) put(d, KIV_DEVICE_MUTE, 0);
  v = std::clamp(v, 0, 31);
  int left, right;
  levels_of(d, v, &left, &right);
  if (audio) kivAudioSetVolume(audio, left, right);
  return v;
}

// Applies a new value to a control (device lock held).
void apply_control(KivDevice* d, KivAudio* audio, int c, int value) {
  switch (c) {
    case KIV_DEVICE_VOLUME:
      put(d, c, uint16_t(apply_volume(d, audio, value)));
      break;
    case KIV_DEVICE_BALANCE:
      // At 64, b equals the volume and the left side reaches 0; a larger value would have no
      // further effect.
      put(d, c, uint16_t(std::min(value, 64)));
      apply_volume(d, audio, get(d, KIV_DEVICE_VOLUME));
      break;
    case KIV_DEVICE_MUTE:
      // Muting leaves the volume control alone, so that unmuting can restore the levels from it.
      // Values other than 0 and 1 change nothing.
      if (value == 1) {
        if (audio) kivAudioSetVolume(audio, 0, 0);
        put(d, c, 1);
      } else if (value == 0) {
        put(d, c, 0);
        apply_volume(d, audio, get(d, KIV_DEVICE_VOLUME));
      }
      break;
    default:
      put(d, c, uint16_t(value));
      break;
  }
}

void broadcast(KivNet* net, KivDevice* d) { kivNetBroadcastDevice(net, d); }

struct IconTicket {
  KivCtx* client;
  KivDevice* device;
};

int icon_cb(void* data) {
  auto* t = static_cast<IconTicket*>(data);
  bool clear = false;
  {
    KivStaticLock g(&g_devices_lock);
    // The pointer is looked up before it is followed. kivDeviceDelete needs this same lock to
    // erase the device, so it cannot free it during this block. The order is the list lock first,
    // then the device lock.
    if (live().count(t->device)) {
      KivLock lock(t->device->lock);
      // Two changes within 2 s make the count 2: the first timer lowers it to 1 and leaves the
      // icon up, the second reaches 0 and clears it.
      if (t->device->iconCount > 0 && --t->device->iconCount == 0) clear = true;
    }
  }
  if (clear) kivIconClearEvent(t->client, 8);
  delete t;
  return 0;
}

// The icon, the broadcast and the icon clear after 2 s of a front-end change.
void after_change(KivCtx* client, KivDevice* d, bool muted, int volume) {
  // Icon 18 stands for muted; otherwise volume 30 gives 15 and volume 31 gives 16.
  kivIconEvent(client, 8, muted ? 18 : volume <= 30 ? volume / 2 : 16);
  broadcast(kivClientGetNet(client), d);
  {
    KivLock lock(d->lock);
    // Counted before the timer is added, so the callback finds its own change in the count.
    ++d->iconCount;
  }
  kivTimeoutAdd(2000, icon_cb, new IconTicket{client, d});
}

bool expected_ok(int c, uint16_t held, uint16_t expected) {
  switch (c) {
    case 0: case 1: case 2: case 9: case 16:
      // The top bit is ignored here: an expected 0x803A matches a held 58 (0x3A).
      return (held & 0x7FFF) == (expected & 0x7FFF);
    case 3: case 4: case 7: case 8: case 11: case 12: case 13: case 14: case 15:
    case 17: case 18: case 19: case 20: case 21: case 22: case 23:
      return held == expected;
    default:
      return false;
  }
}

}  // namespace

void device_levels(KivDevice* device, int* left, int* right) {
  KivLock lock(device->lock);
  if (get(device, KIV_DEVICE_MUTE) == 1) {
    *left = *right = 0;
    return;
  }
  levels_of(device, std::clamp<int>(get(device, KIV_DEVICE_VOLUME), 0, 31), left, right);
}

}  // namespace zel

extern "C" {

KivDevice* kivDeviceNew(void) {
  auto* d = static_cast<KivDevice*>(std::calloc(1, sizeof(KivDevice)));
  if (!d) return nullptr;
  d->lock = kivMutexNew();
  if (!d->lock) {
    std::free(d);
    return nullptr;
  }
  zel::store_be16(d->info + 4, 72);
  d->info[6] = 14;
  char model[32];
  std::snprintf(model, sizeof model, "%s:%s", "HovarnS1", "3.1.1");
  model[13] = 0;
  // The 14 bytes fill offsets 7 to 20, just short of the control count at 21; the terminator set
  // at index 13 is the last of them.
  std::memcpy(d->info + 7, model, 14);
  d->info[21] = KIV_DEVICE_CONTROLS;
  zel::load_row(d, 1);
  zel::KivStaticLock g(&zel::g_devices_lock);
  zel::live().insert(d);
  return d;
}

void kivDeviceDelete(KivDevice* device) {
  if (!device) return;
  {
    zel::KivStaticLock g(&zel::g_devices_lock);
    // Erased before anything is freed: a callback already running finishes first, and a later one
    // no longer finds the device.
    zel::live().erase(device);
  }
  kivMutexDelete(device->lock);
  std::free(device);
}

uint8_t* kivDeviceGetInfo(KivDevice* device) { return device ? device->info : nullptr; }

void kivDeviceCopyInfo(KivDevice* device, uint8_t out[KIV_DEVICE_INFO_SIZE]) {
  zel::KivLock lock(device->lock);
  std::memcpy(out, device->info, KIV_DEVICE_INFO_SIZE);
  for (int c = 0; c < KIV_DEVICE_CONTROLS; ++c) zel::store_be16(out + 26 + 2 * c, zel::get(device, c));
}

int kivDeviceGetControl(KivDevice* device, int control) {
  if (!device || control < 0 || control >= KIV_DEVICE_CONTROLS) return -1;
  zel::KivLock lock(device->lock);
  return zel::get(device, control);
}

int kivDeviceIsReadOnly(KivDevice* device, int control) {
  if (!device || control < 0 || control >= KIV_DEVICE_CONTROLS) return 1;
  zel::KivLock lock(device->lock);
  return zel::read_only(device, control);
}

int kivDeviceGetVolume(KivDevice* device) { return kivDeviceGetControl(device, KIV_DEVICE_VOLUME); }
int kivDeviceAudioGetMute(KivDevice* device) { return kivDeviceGetControl(device, KIV_DEVICE_MUTE); }

int kivDeviceSetReadOnly(KivDevice* device, int flag) {
  if (!device) return KIV_DEVICE_CONTROLS;
  zel::KivLock lock(device->lock);
  zel::load_row(device, flag ? 1 : 0);
  return KIV_DEVICE_CONTROLS;
}

void kivDeviceAudioSetVolume(KivDevice* device, KivNet* net, KivAudio* audio, int volume) {
  if (!device) return;
  {
    zel::KivLock lock(device->lock);
    if (zel::read_only(device, KIV_DEVICE_VOLUME)) return;
    zel::apply_control(device, audio, KIV_DEVICE_VOLUME, std::max(volume, 0));
  }
  zel::broadcast(net, device);
}

void kivDeviceAudioMute(KivCtx* client, int mute) {
  KivDevice* d = client ? kivClientGetDevice(client) : nullptr;
  if (!d) return;
  int volume;
  {
    zel::KivLock lock(d->lock);
    if (zel::read_only(d, KIV_DEVICE_MUTE)) return;
    zel::apply_control(d, kivClientGetAudio(client), KIV_DEVICE_MUTE, mute);
    volume = zel::get(d, KIV_DEVICE_VOLUME);
    // Read back because a request other than 0 or 1 leaves the switch as it was, and the icon must
    // show the state held.
    mute = zel::get(d, KIV_DEVICE_MUTE);
  }
  zel::after_change(client, d, mute == 1, volume);
}

void kivDeviceAudioVolume(KivCtx* client, int up) {
  KivDevice* d = client ? kivClientGetDevice(client) : nullptr;
  if (!d) return;
  int volume;
  {
    zel::KivLock lock(d->lock);
    if (zel::read_only(d, KIV_DEVICE_VOLUME)) return;
    const int v = zel::get(d, KIV_DEVICE_VOLUME);
    // Steps stay within 0 to 31: up from 31 asks for 33 and is clamped back, down from 1 gives 0.
    zel::apply_control(d, kivClientGetAudio(client), KIV_DEVICE_VOLUME, up ? v + 2 : std::max(v - 2, 0));
    volume = zel::get(d, KIV_DEVICE_VOLUME);
  }
  zel::after_change(client, d, false, volume);
}

int kivDeviceDEVICE_CTRL(KivCtx* client, KivNetConn* conn, uint8_t* command, int bytesLeft, uint8_t*) {
  if (bytesLeft < 12) return 12;
  const int n = zel::load_be16(command + 6);
  // n counts the entries after the first, so n = 0 means 12 bytes with one entry and n = 2 means
  // 28 bytes with three.
  const int len = 12 + 8 * n;
  if (bytesLeft < len) return len;
  KivDevice* d = client ? kivClientGetDevice(client) : nullptr;
  if (conn) kivNetConnSetDevCtl(conn, 1);
  if (!d) return len;
  {
    zel::KivLock lock(d->lock);
    // Check pass: one failed entry ends the command with nothing applied.
    for (int i = 0; i <= n; ++i) {
      // An entry is 8 bytes: the control number, the value expected to be held at +4 and the new
      // value at +6. In the first entry, bytes 2 and 3 are n itself.
      const uint8_t* e = command + 4 + 8 * i;
      const int c = zel::load_be16(e);
      if (c == 0xFFFF) continue;
      if (c == KIV_DEVICE_VOLUME || c == KIV_DEVICE_BALANCE || c == KIV_DEVICE_MUTE) {
        kivIconClearEvent(client, 8);
        continue;
      }
      // The comparison uses the values held before the command, so two entries for one control
      // must both expect the old value.
      if (c >= KIV_DEVICE_CONTROLS || !zel::expected_ok(c, zel::get(d, c), zel::load_be16(e + 4))) {
        kivLog(KIV_LOG_DEVICE, KIV_LOG_WARNING, "N_DEVICE_CTRL refused at control %d", c);
        return len;
      }
    }
    KivAudio* audio = kivClientGetAudio(client);
    for (int i = 0; i <= n; ++i) {
      const uint8_t* e = command + 4 + 8 * i;
      const int c = zel::load_be16(e);
      // A read-only control is passed over without failing the command; the other entries still
      // apply, in order.
      if (c == 0xFFFF || zel::read_only(d, c)) continue;
      zel::apply_control(d, audio, c, zel::load_be16(e + 6));
    }
  }
  zel::broadcast(kivClientGetNet(client), d);
  return len;
}

}  // extern "C"
