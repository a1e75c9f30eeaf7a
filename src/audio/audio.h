// The audio part of the client: playback packets ("N_PLAY_AUDIO") mixed into
// one 48 kHz stereo ring that a playback thread writes to the sound server,
// the microphone upstream ("N_REQ_AUDIO") and its record thread, the device
// lists and the playback volume.
//
// Locking rule for kivAudioPlay (the one entry point that adds sound to the
// ring): kivAudioPlay takes the audio mutex itself for the whole packet and
// releases it before it returns. Its callers must NOT hold the audio mutex
// (it is not recursive); they call it inside the global net lock, which is
// always taken before the audio mutex. This holds for the render thread's
// N_PLAY_AUDIO handler and for the media player's sound adapters alike, so
// no caller can deadlock on itself. kivAudioPlay never talks to the sound
// server: opening playback happens on the playback thread.
//
// Lock order: global net lock, then the record mutex, then the audio mutex;
// a KivQueue's own lock is innermost. The playback thread takes only the
// audio mutex (around each 5 ms slot it clears); the record thread takes the
// record mutex around each block it sends.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#include "base/event.h"
#include "base/ktime.h"
#include "base/queue.h"
#include "base/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct KivCtx;
struct KivNet;
struct KivNetConn;
struct KivAudioPulse;  // the sound-server stream layer (audio/pulse.cpp)

enum {
  KIV_AUDIO_RATE = 48000,
  KIV_AUDIO_RING_SAMPLES = 96000,  // 1 s of 48 kHz stereo
  KIV_AUDIO_SLOT_SAMPLES = 480,    // 5 ms
  KIV_AUDIO_SLOTS = 200,
  KIV_AUDIO_PTR_START = 1440,
  KIV_AUDIO_MISSING = -32768,      // marks a missing sample in a group buffer
  KIV_AUDIO_ULAW_MAX = 2048,       // µ-law samples one command can carry
  KIV_AUDIO_RESAMP_FRAMES = 480,
  KIV_AUDIO_MIC_PORT = 5498,
  KIV_AUDIO_CAPTURE_BYTES = 8192,
  KIV_AUDIO_UP_BYTES = 1520,
};

// Events of the playback and record queues.
enum {
  KIV_AUDIO_EVENT_STOP = 0,
  KIV_AUDIO_EVENT_REOPEN_PLAYBACK = 3,
  KIV_AUDIO_EVENT_REOPEN_RECORD = 4,
};

// One render-circuit connection's audio group state (or one media stream's).
typedef struct KivAudioSeq {
  int32_t group;        // low 4 bits seqn, bit 4 dropped; all ones after a reset
  int32_t slen;         // frames of the current group
  int32_t ileave;
  int32_t carried;      // missing frames carried to the head of the next group
  int32_t capacity;     // frames the buffer holds
  int16_t* buf;         // stereo frames: history, carried, group
  int32_t which;        // ring write position in samples; -1 after a reset
  // Where which lay when it was last set: its distance (samples, exact, not
  // folded) ahead of the next ring sample the playback thread sends, and
  // that sample's position then. The mixer keeps the distance up to date
  // from how far playback moved, so that it can tell a write position far
  // ahead from one left behind.
  int32_t ahead;
  int32_t readAt;
  // The mix state's sent count when ahead was last set: how much of that
  // distance has played out since is exact however long ago it was.
  int64_t sentAt;
  int32_t lastMixed;    // group word of the last mixed group; -1 after a reset
  int32_t jitter;       // ms
  int32_t periodMax;
  int32_t maxima[10];
  int32_t periodGroups;
  int32_t periodIndex;
  KivTime lastMix;
  KivTime groupStart;
  int32_t totalDelay;
  int32_t underruns;
  int32_t overruns;
  int32_t gframe;       // frame index of the group's frame 0 in buf
  int16_t ulaw[KIV_AUDIO_ULAW_MAX];
  int32_t inRate;       // 0 after a reset
  int32_t outRate;      // 48000
  int32_t hist;         // history frames kept before the carried region
  int32_t phase;        // resampler phase, 1/9600 units
  int32_t rpos;         // resampler input position carried over (frames, from the region start)
  int32_t taps;         // 4
  int32_t phases;       // 12
  int32_t outCount;     // frames waiting in out
  int16_t out[2 * KIV_AUDIO_RESAMP_FRAMES];
} KivAudioSeq;

// The microphone setup (the last format and destination used).
typedef struct KivAudioIn {
  int32_t active;
  int32_t mono;
  int32_t channels;
  int32_t frames;
  int32_t family;
  struct sockaddr_storage dest;
  int32_t port;
  int32_t rateCode;
  int32_t inRate;
  int32_t outRate;
  int32_t phase;
  int32_t e, d, c, h, g;  // downsampler constants of the rate code
  int32_t tableEnd;
  int32_t blockBytes;
  int32_t groupCounter;   // low 4 bits go out as seqn
  int32_t packetCounter;  // 16 bits
  uint32_t cmdSeq;        // 24 bits
  uint32_t epoch;
  int32_t pending;        // input frames kept from the last block
  int16_t* pend;          // stereo, room for KIV_AUDIO_IN_PEND frames
} KivAudioIn;

// The microphone state, guarded by the record mutex.
typedef struct KivAudioMic {
  struct KivNetConn* conn;  // the holder, or none
  int32_t family;           // AF_INET or AF_INET6
  struct sockaddr_storage addr;
  int32_t port;
  int32_t mono;
  int32_t channels;
  int32_t frames;
  int32_t rateCode;
  uint8_t reply[8];
  KivTime deadline;
  int32_t stopped;
} KivAudioMic;

typedef struct KivAudioMix {
  uint8_t* up;            // upstream datagram buffer (KIV_AUDIO_UP_BYTES)
  int32_t payloadLimit;   // MTU - 14
  int32_t upSize;
  int32_t captureSize;
  uint8_t* capture;       // capture buffer (KIV_AUDIO_CAPTURE_BYTES)
  int16_t ring[KIV_AUDIO_RING_SAMPLES];
  int32_t ptr;            // play pointer, samples
  KivTime lastPass;       // playback thread's last pass
  // Samples the playback thread has taken from the ring since the record
  // was made, never wrapping (audio mutex). Whenever the ring's sound is
  // dropped it also moves on by a whole ring, so that nothing queued
  // before counts as still waiting.
  int64_t sent;
  KivAudioMic mic;
} KivAudioMix;

typedef struct KivAudio {
  KivAudioMix* mix;
  KivThread* playThread;
  KivThread* recThread;
  struct KivAudioPulse* recStream;
  struct KivAudioPulse* playStream;
  char* sink;    // none: the server's default
  char* source;
  int micFd;     // -1: none
  int micFamily;
  int32_t enabled;
  int32_t inited;
  KivQueue* playEvents;
  KivQueue* recEvents;
  KivMutex* mutex;  // the audio mutex
  int32_t mtu;
  KivAudioIn in;
  void* silence;    // the running silence timer's ticket, or none
  int32_t recording;
  KivMutex* recMutex;
  int32_t recordEnabled;
  KivTime lastReq;
  // Read by the media player: the wall-clock time of the last write to the
  // sound server and the output latency in ms (both set by the playback
  // thread after each write, under the audio mutex).
  KivTime lastWrite;
  int32_t latency;
  // Audio mutex: the playback stream is open; the number of playback
  // threads running, however they were started (a thread counts itself
  // before it touches the stream, kivAudioInit counts the one it starts,
  // and a thread leaves the count, signalling playLeft, as its last locked
  // step); the number of stops and closes in progress (no thread starts
  // meanwhile); the volume changed since the thread last applied it.
  int32_t playOpen;
  int32_t playRunning;
  int32_t stopping;
  int32_t volumeDirty;
  KivCond* playLeft;
  // Record mutex: the record thread runs (cleared as its last locked step).
  int32_t recRunning;
  // Playback volume (0-93 per side, the mixer layer) and the owning client.
  int32_t volLeft;
  int32_t volRight;
  struct KivCtx* owner;
} KivAudio;

// Record life cycle.
KivAudio* kivAudioNew(void);
void kivAudioDelete(KivAudio* audio);
void kivAudioEnable(KivAudio* audio, int on);
void kivAudioEnableRecord(KivAudio* audio, int on);
int kivAudioInited(KivAudio* audio);
// Marks audio initialised, opens the playback stream (kivAudioOpen) and
// starts the playback thread when none runs; 0 when playback is disabled
// or the stream does not open. Takes the audio mutex itself.
int kivAudioInit(KivAudio* audio, struct KivNetConn* conn);

KivAudioSeq* kivAudioSeqNew(void);
void kivAudioSeqDelete(KivAudioSeq* seq);

// One playback packet: header = 12 bytes with bytes 4-11 in host order
// (16-bit words at 4, 6, 8, 10); samples = plen frames of nchan channels
// (16-bit, or µ-law bytes); swap = 1 when 16-bit samples are big-endian
// (they are swapped in place). Takes the audio mutex (see the rule above).
// Returns 1 when the packet was taken into a group, 0 when it was dropped.
int kivAudioPlay(KivAudio* audio, struct KivNetConn* conn, uint8_t* header, uint8_t* samples, int swap);
// The same for a caller that has its own group state instead of a
// connection (the media player's streams keep one KivAudioSeq each).
int kivAudioPlaySeq(KivAudio* audio, KivAudioSeq* seq, uint8_t* header, uint8_t* samples, int swap);
// The length a packet's payload needs (plen x nchan x sample size) or -1
// when the header is refused (rate code, encoding, sizes).
int kivAudioPacketBytes(const uint8_t* header);
// The rate of a rate code, or 0 for a code that gives none (15-63).
int kivAudioRate(int code);

// The mixer (caller holds the audio mutex).
void kivAudioDoMix(KivAudioMix* mix, KivAudioSeq* seq);
void kivAudioShutdown(KivAudioMix* mix, KivAudioSeq* seq);

// Streams and threads.
// The playback thread (arg: the KivAudio) plays the open playback stream
// from the ring until a stop event, a write failure or a failed reopen,
// then closes the stream. Started by kivAudioInit, or by a caller through
// this entry: such a thread has no handle in the record, counts itself as
// running before it touches the stream and is waited for by kivAudioClose;
// its caller joins it (before deleting the record). One thread plays a
// record at a time: a thread started while another runs, or while a close
// runs, leaves at once without touching the stream.
void* kivAudioThread(void* audio);
// The record thread (arg: the client context) reads the microphone and sends
// it upstream until a stop event or a failed read or reopen. Started by
// kivAudioStartRecording.
void* kivAudioInThread(void* client);
// Opens the playback stream (0), or -1 when the sound server refuses it; 0
// also when one is open already.
int kivAudioOpen(KivAudio* audio, int ignored);
int kivAudioInOpen(KivAudio* audio);
// Stops every running playback thread, however it was started, and waits
// until each has left (joining the one kivAudioInit started), then flushes
// and closes the playback stream and silences the ring; a stop no thread
// took is dropped. 0. Takes the audio mutex itself.
int kivAudioClose(KivAudio* audio);
void kivAudioStopRecording(KivAudio* audio);
void kivAudioStopThread(KivAudio* audio);
void kivAudioInStopThread(KivAudio* audio);
KivEvent* kivAudioGetEvent(KivAudio* audio);
KivEvent* kivAudioInGetEvent(KivAudio* audio);
void kivAudioPutEvent(KivAudio* audio, int type, void* data);
void kivAudioInPutEvent(KivAudio* audio, int type, void* data);
void kivAudioNewOS(KivAudio* audio);
void kivAudioDeleteOS(KivAudio* audio);

// Devices: texts "description,name" or "Default...".
int kivAudioSetPlaybackDevice(KivAudio* audio, const char* text);
int kivAudioSetRecordDevice(KivAudio* audio, const char* text);
int kivAudioGetPlaybackDevices(KivAudio* audio, int* count, char** names);
int kivAudioGetRecordDevices(KivAudio* audio, int* count, char** names);

// Playback volume: levels 0-31 per side (x 3 = 0-93), applied to the
// playback stream's volume.
int kivAudioSetVolume(KivAudio* audio, int left, int right);

// Microphone. kivAudioReq takes the record mutex itself; InSetup, InSend
// and SendPak are called with it held.
void kivAudioInSetup(KivAudio* audio, struct KivNetConn* conn, struct KivNet* net, KivAudioIn* setup);
void kivAudioInSend(KivAudio* audio, KivAudioIn* setup, struct KivNet* net);
int kivAudioSendPak(KivAudio* audio, KivAudioIn* setup, const int16_t* samples, int frames);
void kivAudioInSilence(struct KivCtx* client);
void kivAudioReq(struct KivCtx* client, struct KivNetConn* conn, uint8_t* header, uint8_t* payload);
void kivAudioStartRecording(struct KivCtx* client, int family);
void kivAudioInReset(KivAudio* audio);
void kivAudioSetMtu(KivAudio* audio, int mtu);
void kivAudioFormatPaks(void);

#ifdef __cplusplus
}  // extern "C"
#endif
