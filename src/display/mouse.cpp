/*
 * Keeps the current mouse record in the input and sends it, together with the screen size and key
 * records, as input-state packets. Mouse calls go through kivInputProcessMouse, which rewrites the
 * record under input->mutex and then calls kivInputSendState. That call either broadcasts the last
 * key or sends the queued keys over the keyboard connection. The mutex is released between the two
 * steps, since both take it.
 */
#include "display/mouse.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/pixbuf.h"
#include "base/wire.h"
#include "client/client.h"
#include "display/display.h"
#include "session/net.h"
#include "session/packet.h"

namespace zel {

// Writes three equal 8-byte rectangles with big-endian fields. The first four bytes of each stay
// 0, then come width and height: 1920 by 1080 ends in 07 80 04 38. Without a display or frame
// buffer all 24 bytes are 0.
void input_rectangles(KivCtx* client, uint8_t* rects) {
  std::memset(rects, 0, 24);
  KivDisplay* display = client ? kivClientGetDisplay(client) : nullptr;
  if (!display) return;
  KivPixbuf* fb = kivDisplayGetFrameBuffer(display);
  if (!fb) return;
  // The packet field has 16 bits; a width of 70000 becomes 65535 here, where a bare cast would
  // wrap it to 4464.
  const int width = std::clamp(kivPixbufGetWidth(fb), 0, 0xFFFF);
  const int height = std::clamp(kivPixbufGetHeight(fb), 0, 0xFFFF);
  for (int r = 0; r < 3; ++r) {
    store_be16(rects + 8 * r + 4, uint16_t(width));
    store_be16(rects + 8 * r + 6, uint16_t(height));
  }
  kivDisplayPixbufRelease(display, fb);
}

// The caller holds input->mutex, which guards the mouse record and the key list. Returns the
// number of key records carried, or -1 without a connection or when the write fails. The keys are
// left on the list.
int input_send_keys_locked(KivCtx* client, KivInput* input, const uint8_t* rects) {
  KivNetConn* conn = input->kbConn;
  KivNet* net = client ? kivClientGetNet(client) : nullptr;
  if (!conn || !net) return -1;
  // As many key records as one datagram to this connection takes: the crypto
  // extension, when the connection uses it, leaves 8 bytes fewer.
  const int room = zel::net_conn_payload_room(net, conn);
  const int limit = std::min(int(KIV_INPUT_STATE_MAX), room);

  uint8_t packet[KIV_INPUT_STATE_MAX];
  packet[0] = 0xC7;
  std::memcpy(packet + 1, input->mouse + 1, 3);
  std::memcpy(packet + 4, rects, 24);
  std::memcpy(packet + 28, input->mouse, KIV_MOUSE_RECORD_SIZE);
  int length = KIV_INPUT_STATE_HEADER;
  int carried = 0;
  // Only whole records go in, from the head of the list; those that do not fit wait for a later
  // packet.
  for (KivList* n = input->keys; n && length + KIV_KEY_RECORD_SIZE <= limit; n = n->next) {
    std::memcpy(packet + length, static_cast<KivKeyRecord*>(n->data)->bytes, KIV_KEY_RECORD_SIZE);
    length += KIV_KEY_RECORD_SIZE;
    ++carried;
    kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "size = %d\n", length);
  }
  if (kivNetWrite(net, conn, packet, length) < 0) return -1;
  return carried;
}

}  // namespace zel

extern "C" {

void kivInputSendState(KivCtx* client, int broadcast) {
  KivInput* input = client ? kivClientGetInput(client) : nullptr;
  if (!input) return;
  uint8_t rects[24];
  // Done before the mutex is taken, so that it is not held during the display calls.
  zel::input_rectangles(client, rects);
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "kivInputSendState: broadcast = %s", broadcast ? "true" : "false");
  bool sent = false;
  {
    zel::KivLock lock(input->mutex);
    if (broadcast) {
      uint8_t packet[KIV_INPUT_BROADCAST_SIZE];
      packet[0] = 0xC7;
      std::memcpy(packet + 1, input->mouse + 1, 3);
      std::memcpy(packet + 4, rects, 24);
      // A broadcast carries just the last key, and places it before the mouse record; the packet
      // to a connection has the mouse record first and then the keys.
      std::memcpy(packet + 28, input->lastKey, KIV_KEY_RECORD_SIZE);
      std::memcpy(packet + 44, input->mouse, KIV_MOUSE_RECORD_SIZE);
      if (kivClientGetNet(client)) kivNetBroadcast(client, packet, KIV_INPUT_BROADCAST_SIZE);
    } else if (input->kbConn) {
      zel::input_send_keys_locked(client, input, rects);
      sent = true;
    }
  }
  if (sent) kivInputModCheck(client);
}

int kivInputProcessMouse(KivCtx* client, int buttons, int x, int y) {
  KivInput* input = client ? kivClientGetInput(client) : nullptr;
  if (!input) return 1;
  uint8_t b;
  {
    zel::KivLock lock(input->mutex);
    if (!input->kbConn) return 1;
    // A negative coordinate keeps the previous one. It must be read back before the memset below
    // wipes the record.
    if (x < 0) x = zel::load_be16(input->mouse + 6);
    if (y < 0) y = zel::load_be16(input->mouse + 8);
    // Six button bits are kept and bit 6 is always set: button mask 1 gives 0x41, no button gives
    // 0x40.
    b = uint8_t((buttons & 0x3F) | 0x40);
    std::memset(input->mouse, 0, sizeof input->mouse);
    zel::store_be32(input->mouse, 0xC2000000u | kivTimeEvent(&input->zeroTime));
    input->mouse[5] = b;
    zel::store_be16(input->mouse + 6, uint16_t(x));
    zel::store_be16(input->mouse + 8, uint16_t(y));
  }
  kivLog(KIV_LOG_INPUT, KIV_LOG_INFO, "buttons = 0x%X\n", b);
  kivInputSendState(client, 0);
  return 0;
}

// One wheel step is a press followed by a report with no buttons; the result is that of the second
// call.
int kivInputMouseWheel(KivCtx* client, int buttons, int x, int y) {
  kivInputProcessMouse(client, buttons, x, y);
  return kivInputProcessMouse(client, 0, x, y);
}

int kivInputMouseMove(KivCtx* client, int x, int y) { return kivInputProcessMouse(client, 0, x, y); }

int kivInputMouseButtonPress(KivCtx* client, int button, int pressed) {
  // Buttons 0 to 5 match the six bits that kivInputProcessMouse keeps: button 5 becomes 0x20. The
  // coordinates of -1 leave the pointer where it was.
  if (button < 0 || button > 5) return 1;
  // A release reports no button down.
  return kivInputProcessMouse(client, pressed ? 1 << button : 0, -1, -1);
}

void kivInputModCheck(KivCtx*) {}

}  // extern "C"
