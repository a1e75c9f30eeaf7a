// The multimedia player's record held by the client context, the entry of
// the display stream's "N_ENC_STREAM" command, and the status (0xCC) and
// capability (0xCF) replies with the status heartbeat.
#pragma once

#include <cstdint>

struct KivMutex;
struct KivCtx;
struct KivNetConn;
struct KivAudio;
struct VidMgr;
struct VidPlay;

extern "C" {

struct KivVideo {
  VidMgr* vidmgr;          // made by the first stream command
  KivNetConn* connection;  // where the player sends its replies; under mutex, held (net_conn_hold)
  KivMutex* mutex;
  KivAudio* audio;         // set by the audio kinds' commands
};

// Kinds of stream commands (top byte of the type word).
enum {
  ENC_KIND_H264 = 1,
  ENC_KIND_CONTROL = 2,
  ENC_KIND_VC1 = 3,
  ENC_KIND_CAPS = 4,
  ENC_KIND_MPEG2 = 5,
  ENC_KIND_WMA = 6,
  ENC_KIND_JPEG = 7,
  ENC_KIND_JPEGDELTA = 8,
  ENC_KIND_AU = 9,
  ENC_KIND_MPA = 10,
  ENC_KIND_AAC = 11,
};

// Sub-commands.
enum {
  ENC_SUB_SETUP = 1,
  ENC_SUB_DESTROY = 2,
  ENC_SUB_CLIP = 3,
  ENC_SUB_DATA = 4,
  ENC_SUB_FLUSH = 7,
  ENC_SUB_RESUME = 8,
  ENC_SUB_PAUSE = 9,
  ENC_SUB_STEP = 10,
  ENC_SUB_REFRESH = 11,
  // of the control kind
  ENC_CTL_AUDIO_CLOCK = 1,
  ENC_CTL_AUDIO_STATUS = 2,
  ENC_CTL_SYNC = 3,
};

#define ENC_STREAM_HEADER 24

KivVideo* kivVideoNew(void);
// Stops the status heartbeat and every stream instance, frees the manager,
// the mutex and the record.
void kivVideoDelete(KivVideo* video);
// Forgets the render-circuit connection, under the record's mutex; called
// before the connection records are freed.
void kivVideoReset(KivCtx* ctx);
KivAudio* kivVideoGetAudio(KivVideo* video);
KivNetConn* kivVideoGetConnection(KivVideo* video);

// One complete "N_ENC_STREAM" command, on the render thread under the net
// lock. streamHeader points at byte 12 of the command: three 32-bit words
// (type, off, ts) and six 16-bit fields (len, sid, sub, flags, token,
// padding) already in host order, the payload (len - 24 bytes) following at
// byte 24.
void do_enc_stream(KivCtx* client, KivNetConn* conn, const uint8_t* streamHeader,
                   int x, int y, int width, int height);

// The audio latency in ms as the audio status reports it.
int do_get_audio_latency(KivVideo* video, KivCtx* ctx, KivNetConn* conn);

// Builds and sends a status reply: for an instance (vp not null) when its
// status slot agrees, else the audio status answering a request stamped ts.
void videoplay_status(KivCtx* ctx, KivNetConn* conn, VidPlay* vp, int period_ms, uint32_t ts);

}  // extern "C"

namespace zel {
// The status heartbeat's one pass (normally every 100 ms on the timer
// thread); exposed for tests.
void video_heartbeat_pass(KivCtx* ctx);
// Whether new players register the heartbeat with the timer thread (tests
// that run the passes themselves turn it off).
void video_set_heartbeat(bool on);
}  // namespace zel
