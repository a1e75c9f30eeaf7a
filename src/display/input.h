// The input record: the queue of unacknowledged key records with their key
// sequence, the keyboard connection (the one whose key acknowledgement came
// last), the mouse record and the input-state packets that carry them
// upstream, and the local keyboard hook's queues.
//
// Key records are 16 bytes in network order:
//   0      0xCA
//   1-3    bits 23-10: the time stamp for the keyboard connection's zero
//          time; bits 9-0: bits 17-8 of the key sequence number
//   4      bits 7-0 of the key sequence number
//   5      USB HID country code
//   6      lock bits
//   7      USB HID modifier byte
//   8-15   usage codes of the keys held down (byte 8 only is filled here)
// The sequence number of a record is given by its place in the queue: the
// head has the key sequence, the next one more, and so on.
//
// Locks: the input mutex guards the key list, the key sequence, the keyboard
// connection, the mouse record and the last key record. It is taken after
// the display's update mutex is released and before the transport's locks
// (connection list, up cipher).
#pragma once

#include <stdint.h>

#include "base/ktime.h"
#include "base/list.h"
#include "base/queue.h"
#include "base/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivNetConn;

enum {
  KIV_KEY_RECORD_SIZE = 16,
  KIV_MOUSE_RECORD_SIZE = 12,
  KIV_INPUT_STATE_HEADER = 40,     // header, rectangles and mouse record
  KIV_INPUT_STATE_MAX = 1992,      // 40 + 122 key records
  KIV_INPUT_BROADCAST_SIZE = 56,
};

typedef struct KivKeyRecord {
  uint8_t bytes[KIV_KEY_RECORD_SIZE];
} KivKeyRecord;

typedef struct KivInput {
  uint8_t countryCode;
  int32_t modifiers;
  KivList* keys;                 // KivKeyRecord*, oldest first, owned
  KivMutex* mutex;
  int32_t keySeq;                // sequence of the oldest queued record
  KivTime zeroTime;              // monotonic; base of the mouse time stamp
  struct KivNetConn* kbConn;     // none until the first acknowledgement
  uint8_t mouse[KIV_MOUSE_RECORD_SIZE];
  uint8_t lastKey[KIV_KEY_RECORD_SIZE];
  int32_t captureState;
  int32_t capsLock;
  int32_t numLock;
  KivThread* hookThread;
  KivQueue* keyEvents;           // KivKeyEvent* for the front end
  KivQueue* hookStop;            // KivEvent* stop events for the hook thread
} KivInput;

KivInput* kivInputNew(void);
void kivInputDelete(KivInput* input);

void kivInputSetCountryCode(KivInput* input, int code);
int kivInputGetSystemLocale(KivInput* input);
void kivInputSetKeyboardCaptureState(KivInput* input, int state);
int kivInputGetKeyboardCaptureState(struct KivCtx* client);
void kivInputSetMods(KivInput* input, int mods);

int kivInputGetKeySeq(KivInput* input);
void kivInputResetKeySeq(KivInput* input);
KivList* kivInputGetKeyQueue(KivInput* input);
int kivInputKeysQueued(KivInput* input);

// Queues a copy of record (the caller fills bytes 5-15) when a keyboard
// connection is known; else drops it.
void kivInputQueueKey(KivInput* input, const KivKeyRecord* record);
void kivInputProcessKey(struct KivCtx* client, int usage, int modifiers, int locks);
void kivInputProcessKeyWithCountry(struct KivCtx* client, int usage, int modifiers, int locks,
                                   int country);
void kivInputKeyPress(struct KivCtx* client, int usage);
void kivInputKeyRelease(struct KivCtx* client);

// A key acknowledgement from conn: every record up to lastSeq leaves the
// queue; a non-zero newSeq resends the queue once and restarts the numbering
// there.
void kivInputKeyAck(struct KivCtx* client, struct KivNetConn* conn, uint32_t lastSeq,
                    uint32_t newSeq);
// Drops every queued record (the key sequence advancing past them), resets
// the mouse and last key records, and with full = 1 forgets the keyboard
// connection.
void kivInputReset(struct KivCtx* client, int full);

// Sends the input state: broadcast 0 to the keyboard connection with the
// queued keys (as many as one datagram takes), 1 the 56-byte form to every
// active connection.
void kivInputSendState(struct KivCtx* client, int broadcast);
// 1 when no keyboard connection is known (nothing changes), else 0. A
// negative x or y keeps the previous one.
int kivInputProcessMouse(struct KivCtx* client, int buttons, int x, int y);
int kivInputMouseWheel(struct KivCtx* client, int buttons, int x, int y);
int kivInputMouseMove(struct KivCtx* client, int x, int y);
int kivInputMouseButtonPress(struct KivCtx* client, int button, int pressed);
// Called after each input-state packet to the keyboard connection; nothing
// to do on this platform.
void kivInputModCheck(struct KivCtx* client);

#ifdef __cplusplus
}  // extern "C"
#endif

#ifdef __cplusplus
namespace zel {
// Builds and sends the input state with the queued keys to the keyboard
// connection; the input mutex is held by the caller. rects holds bytes 4-27
// of the packet. Returns the number of key records the datagram carried, or
// -1 when nothing was sent.
int input_send_keys_locked(KivCtx* client, KivInput* input, const uint8_t* rects);
// A connection record left the connection list: when it was the keyboard
// connection, the input side is reset as when the render circuit stops.
void input_conn_removed(KivCtx* client, KivNetConn* conn);
// The keyboard connection (none: nullptr).
KivNetConn* input_keyboard_conn(KivCtx* client);
// When the oldest queued record has the sequence firstSeq, frees up to count
// records from the head, the key sequence advancing past them (as a reset
// does); the records behind keep their numbers. Returns how many went.
int input_withdraw_head(KivCtx* client, int32_t firstSeq, int count);
// Bytes 4-27 of an input-state packet from the client's frame buffer (taken
// and released here, outside the input mutex).
void input_rectangles(KivCtx* client, uint8_t* rects);
}  // namespace zel
#endif
