// The client's device description (76 bytes, upstream opcode 0xC6) with its
// 24 numbered 16-bit controls, among them the volume (5), the balance (6)
// and the mute switch (10), and the server's "N_DEVICE_CTRL" changes.
//
// Locking: the device lock guards the description and the controls; it is
// taken before the audio mutex (volume changes) and released before the
// description is sent, which is always built from a copy taken under it.
#pragma once

#include <stdint.h>

#include "base/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivNet;
struct KivNetConn;
struct KivAudio;

enum {
  KIV_DEVICE_INFO_SIZE = 76,
  KIV_DEVICE_CONTROLS = 24,
  KIV_DEVICE_VOLUME = 5,
  KIV_DEVICE_BALANCE = 6,
  KIV_DEVICE_MUTE = 10,
};

typedef struct KivDevice {
  uint8_t info[KIV_DEVICE_INFO_SIZE];  // controls in host order at 26 + 2i
  int32_t iconCount;                   // pending icon clears
  KivMutex* lock;
} KivDevice;

KivDevice* kivDeviceNew(void);
void kivDeviceDelete(KivDevice* device);
// The description (controls in host order); read it under no other lock
// than what the caller needs, or take a copy with kivDeviceCopyInfo.
uint8_t* kivDeviceGetInfo(KivDevice* device);
// Copies the description with its controls big-endian, as it is sent.
void kivDeviceCopyInfo(KivDevice* device, uint8_t out[KIV_DEVICE_INFO_SIZE]);
int kivDeviceGetVolume(KivDevice* device);
int kivDeviceAudioGetMute(KivDevice* device);
int kivDeviceGetControl(KivDevice* device, int control);
int kivDeviceIsReadOnly(KivDevice* device, int control);
// Reloads the controls and read-only bits: row 1 (all read-only) when flag
// is non-zero, else row 0 (volume, balance and mute writable). Returns 24.
int kivDeviceSetReadOnly(KivDevice* device, int flag);
void kivDeviceAudioSetVolume(KivDevice* device, struct KivNet* net, struct KivAudio* audio, int volume);
void kivDeviceAudioMute(struct KivCtx* client, int mute);
void kivDeviceAudioVolume(struct KivCtx* client, int up);
// Handles one "N_DEVICE_CTRL" (word 0 in host order, the rest as received);
// returns the command's length, which is more than bytesLeft when the
// command is incomplete (nothing is done then).
int kivDeviceDEVICE_CTRL(struct KivCtx* client, struct KivNetConn* conn, uint8_t* command, int bytesLeft,
                         uint8_t* payload);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace zel {
// The playback levels (0-31 per side) the volume, balance and mute controls
// ask for: both 0 when muted. Takes the device lock.
void device_levels(KivDevice* device, int* left, int* right);
}  // namespace zel
#endif
