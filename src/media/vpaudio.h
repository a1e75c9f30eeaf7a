// What the four audio stream adapters (AU, MPEG audio, WMA, AAC) share: the
// head of their records, the fetch of data blocks into a growing input
// buffer, the 12-byte audio packet header and its rate code, the hand-over
// of a packet to the audio part, the pacing that sends sound no faster than
// it plays, the end-of-run rule and the common operation slots.
//
// An adapter's record begins with (or holds) a VpAudioCommon; the common
// slots find it through vp->decoder, so it must be the record's first
// member. Everything here runs on the instance's decode thread unless it
// says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/vidplay.h"

struct KivAudioSeq;

extern "C" {

// The head of every audio adapter's record. Zero-filled at creation.
struct VpAudioCommon {
  uint8_t* in_buf;          // the growing input buffer
  uint32_t in_cap;          // its capacity
  uint32_t in_fill;         // end of the bytes held
  uint32_t in_pos;          // read position
  uint32_t stopped;         // 1 once a stop message has been taken
  VidPlayData* held_block;  // the last data block taken
  uint32_t last_msg;        // kind of the last message taken (1 data, 2 stop, 3 flush)
  uint32_t blocks_handed;   // data blocks taken in the current run
  uint32_t packets_sent;    // packets made in the current run; low 4 bits = seqn
  uint32_t token;           // reported in status replies (under vp->lock)
  uint32_t reported_depth;  // ring depth of the last status reply
  // This stream's own group state in the audio part. Not the connection's:
  // the group state follows one source's 4-bit sequence numbers and mixes
  // each group at its own write position. Shared with the server's
  // N_PLAY_AUDIO packets or another media stream, a packet whose number
  // matches the other source's open group is written into that group, one
  // whose group length differs resets the state and is dropped, and the
  // sources' groups are laid one after the other at the one position
  // instead of being mixed together.
  KivAudioSeq* seq;
};

}  // extern "C"

namespace zel {

// Packet encodings.
enum : uint32_t {
  VP_AUDIO_S16 = 0,   // 16-bit linear PCM
  VP_AUDIO_ULAW = 1,  // 8-bit G.711 mu-law
};

// What a fetch that was told not to wait answers for an empty ring.
constexpr int VP_AUDIO_FETCH_EMPTY = 11111;

// --- the common slots, for a record whose first member is VpAudioCommon ---

// Allocates a zero-filled record of `size` bytes into vp->decoder (with the
// stream's own audio group state) and purges the time stamps; 0, or 1 when
// it cannot.
int vp_audio_create(VidPlay* vp, size_t size);
// Frees the record and whatever buffers it still holds; 1 when there is
// none. An adapter with buffers of its own frees them first.
int vp_audio_destroy(VidPlay* vp);
int vp_audio_resume(VidPlay* vp);
// 1 (refuse the frame) without a record, else 0.
int vp_audio_check(VidPlay* vp);
// 0 without a record or for a period below 4 ms; else token and depth go
// into the reply and the result is 1. Called under vp->lock.
int vp_audio_status(VidPlay* vp, int period_ms, VpStatus* status);

// The record of an instance (null when there is none).
inline VpAudioCommon* vp_audio_record(VidPlay* vp) {
  return vp ? static_cast<VpAudioCommon*>(vp->decoder) : nullptr;
}

// --- fetching ----------------------------------------------------------

// Takes the next message: 1 data (the block is held in c->held_block and
// *len is its length), 2 stop (c->stopped set), 3 flush (queued blocks up to
// the flush marker discarded), 0 nothing (no record or already stopped).
// With wait false and an empty ring: VP_AUDIO_FETCH_EMPTY at once, *len
// untouched. Does not touch the input buffer (the WMA adapter copies the
// held block into its own window).
int vp_audio_take(VidPlay* vp, VpAudioCommon* c, uint32_t* len, bool wait = true);
// vp_audio_take, then a data block's payload is appended to the input
// buffer. A block that cannot be held (memory, or the buffer would pass
// 64 MiB) is dropped with a log line and the result is 0.
int vp_audio_fetch(VidPlay* vp, VpAudioCommon* c, uint32_t* len, bool wait = true);
// Bytes held and not yet read.
inline uint32_t vp_audio_avail(const VpAudioCommon* c) { return c->in_fill - c->in_pos; }

// --- packets -----------------------------------------------------------

// The rate code of a sample rate: 22,050 -> 13, 44,100 -> 14, 11,025 -> 12,
// else (48,000 - r) / 4,000 in 6 bits. Rates above 48,000 have none: check
// with vp_audio_format_ok first.
uint32_t vp_audio_rate_code(uint32_t rate);
// Whether a stream of this rate and channel count can be played (rates 1 to
// 48,000 Hz, 1 to 15 channels: the packet header's widths).
bool vp_audio_format_ok(uint32_t rate, uint32_t channels);
// Fills the 12-byte host-order packet header: command word 0, seqn = low 4
// bits of packets_sent, the rate code, ioff 0, slen = plen = frames, mix =
// channels, nchan = channels, the encoding, ileave 1 (each packet is a
// group of its own, mixed at once).
void vp_audio_header(uint8_t out[12], uint32_t packets_sent, uint32_t rate_code, uint32_t frames,
                     uint32_t channels, uint32_t encoding);
// The most frames one packet may carry: the 12-bit plen, and what the audio
// part takes in one packet (1,024 16-bit samples or 2,048 mu-law bytes, the
// N_PLAY_AUDIO length limit of 2,060 bytes; the audio part refuses larger
// packets). A larger decoded frame (an MPEG audio
// frame of 1,152 stereo frames is 2,304 samples) goes out as several
// packets, each a group of its own, in order: 512 + 512 + 128 frames.
uint32_t vp_audio_max_frames(uint32_t channels, uint32_t encoding);
// Hands one packet to the audio part under the global net lock (the audio
// part takes its own audio lock), unless the stream is stopped or has no
// connection. swap 1: 16-bit samples are big-endian.
void vp_audio_play(VidPlay* vp, VpAudioCommon* c, const uint8_t header[12], const uint8_t* samples, int swap);

// Sends sound no faster than it plays. start() at the start of a run;
// before() sleeps while the sound sent is ahead of the time elapsed (by the
// lead + 5 ms, in slices, cut short when the instance closes); after()
// counts a packet of `frames` frames at `rate` Hz into packets_sent and the
// sums.
struct VpAudioPacer {
  uint64_t sent_ms = 0, sent_rem_us = 0;
  uint64_t elapsed_ms = 0, elapsed_rem_us = 0;
  int64_t last_us = -1;
  void start();
  void before(VidPlay* vp);
  void after(VpAudioCommon* c, uint32_t frames, uint32_t rate);
};

// The format of the packets of a run.
struct VpAudioFormat {
  uint32_t rate = 0;      // Hz, 1 to 48,000
  uint32_t channels = 0;  // 1 to 15
  uint32_t encoding = VP_AUDIO_S16;
  int swap = 0;  // 16-bit samples big-endian
};

// Sends `frames` interleaved frames as packets of at most
// vp_audio_max_frames each: header (seqn from packets_sent), pace, play,
// count. Stops early when the stream is stopped or closing. Returns the
// frames handed over.
uint32_t vp_audio_send(VidPlay* vp, VpAudioCommon* c, VpAudioPacer& pacer, const VpAudioFormat& f,
                       const uint8_t* samples, uint32_t frames);

// The end of a run with its outcome (0, or 3 when the stream cannot be
// started): the outcome becomes 2 after a flush, 1 after a stop; the held
// block and the input buffer are freed. Returns true when a new run is to
// start at once (outcomes 0 and 2; after a flush the ring is drained and
// the done token reported), false when the run slot is to return 1.
bool vp_audio_end_run(VidPlay* vp, VpAudioCommon* c, int outcome);

// True once the instance is being shut down (a run should stop waiting).
bool vp_audio_closing(VidPlay* vp);

// Test hook: replaces the hand-over to the audio part (null restores it).
using VpAudioSink = void (*)(VidPlay* vp, const uint8_t* header, const uint8_t* samples, int swap);
void vp_audio_set_sink(VpAudioSink sink);

}  // namespace zel
