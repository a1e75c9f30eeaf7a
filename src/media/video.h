// The multimedia player's record held by the client context, and the entry
// of the display stream's "N_ENC_STREAM" command.
#pragma once

#include <cstdint>

struct KivMutex;
struct KivCtx;
struct KivNetConn;
struct KivAudio;
struct VidMgr;

extern "C" {

struct KivVideo {
  VidMgr* mgr;        // made by the first stream command
  KivNetConn* conn;   // where the player sends its status and capabilities
  KivMutex* mutex;
  KivAudio* audio;
};

KivVideo* kivVideoNew(void);
// Frees the mutex and the record (not the player manager).
void kivVideoDelete(KivVideo* video);
// Forgets the render-circuit connection, under the record's mutex; called
// before the connection records are freed.
void kivVideoReset(KivCtx* ctx);

// One complete "N_ENC_STREAM" command, on the render thread under the net
// lock. streamHeader points at byte 12 of the command: three 32-bit words and
// six 16-bit fields already in host order, the payload following at byte 36.
void do_enc_stream(KivCtx* client, KivNetConn* conn, const uint8_t* streamHeader,
                   int x, int y, int width, int height);

}  // extern "C"
