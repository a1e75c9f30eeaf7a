// Render-circuit datagrams: the 16-byte header, the 8-byte crypto extension,
// the one upstream write path and the 24-bit time stamps of upstream commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/ktime.h"
#include "session/net.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KIV_NET_HEADER_SIZE = 16,
  KIV_NET_EXTENSION_SIZE = 8,
  KIV_NET_SEND_MAX = 1448,  // a client datagram, header and extension included

  KIV_FLAG_VALID_MASK = 0x0F00,
  KIV_FLAG_VALID = 0x0900,
  KIV_FLAG_FROM_CLIENT = 0x0008,
  KIV_FLAG_UP_CRYPT = 0x0001,
  KIV_FLAG_DOWN_CRYPT = 0x0002,
  KIV_FLAG_EXT_SEEN = 0x0004,
  KIV_FLAG_EXTENSION = 0x0010,
  KIV_FLAG_ENCIPHERED = 0x0040,
  KIV_FLAG_COMPRESSED = 0x0080,
  KIV_FLAG_NO_SEQ_CHECK = 0x1000,
  KIV_FLAG_COMPRESSION = 0x2000,
  KIV_FLAG_LOSSLESS = 0x4000,
};

// Writes a header in wire order (big-endian) / reads one into host order
// (byte 10 is cleared).
void kivNetHeaderPut(uint8_t* out, const KivNetHeader* h);
void kivNetHeaderGet(KivNetHeader* h, const uint8_t* in);

// Sends payload (len bytes; payload may be null when len is 0) to conn as
// one datagram. Returns len when the datagram was handed to the socket,
// whether or not the send succeeded, -1 when it would exceed 1,448 bytes
// (nothing sent, sequence unchanged). Safe to call from several threads.
int kivNetWrite(KivNet* net, KivNetConn* conn, const void* payload, int len);

// Sends payload to every active connection that does not encipher upstream
// or already has a key id. Returns 0.
int kivNetBroadcast(struct KivCtx* ctx, const void* payload, int len);

// Sends the device description of the device controls to every active
// connection marked for device control.
struct KivDevice;
void kivNetBroadcastDevice(KivNet* net, struct KivDevice* device);

// The 24-bit upstream time stamp: whole milliseconds since zeroTime times
// 1,000, modulo 2^24. zeroTime is a reading of kivTimeMonoNow.
uint32_t kivTimeEvent(const KivTime* zeroTime);
// The monotonic clock as a KivTime: the base of zero times.
void kivTimeMonoNow(KivTime* t);

#ifdef __cplusplus
}

namespace zel {
// Whether a datagram with a payload to conn carries the crypto extension
// (upstream enciphering on and the server has sent one); the caller holds
// the up-cipher lock, under which the render thread changes the flags.
bool net_conn_extension_locked(const KivNetConn* conn);
// The largest payload one datagram to conn takes now (1,432, or 1,424 with
// the extension); takes the up-cipher lock.
int net_conn_payload_room(KivNet* net, KivNetConn* conn);
// Sends a device description packet (word 0, then bytes 4-5 holding the body
// length) to every active connection marked for device control, with word 0
// stamped for each. Returns the number of connections written to.
int net_broadcast_device_info(KivNet* net, const uint8_t* info, size_t infoLength);
// Tests and fuzzing watch every payload kivNetWrite hands to the socket, in
// clear (before it is enciphered): the connection and the payload. Called
// under the up-cipher lock on the sending thread; null turns it off.
using WriteObserver = void (*)(const KivNetConn* conn, const uint8_t* payload, int length, void* arg);
void net_set_write_observer(WriteObserver observer, void* arg);
}  // namespace zel
#endif
