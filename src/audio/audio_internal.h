// Shared inside src/audio only.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/audio.h"

namespace zel {

struct AudioHeader {
  int seqn, ratecode, ioff, slen, mix, plen, nchan, encoding, ileave;
};

// Decodes bytes 4-11 of a playback header (host order).
AudioHeader audio_header_decode(const uint8_t* header);
int16_t ulaw_expand(uint8_t u);

// kivAudioPlay's work; the caller holds the audio mutex.
int play_locked(KivAudio* audio, KivAudioSeq* seq, uint8_t* header, const uint8_t* samples, int swap);
// Frees a group state's buffer and sets it as made.
void audio_seq_reset(KivAudioSeq* seq);

// Adds count stereo frames into the ring at *which (samples), clamped,
// advancing and wrapping *which.
void ring_add(KivAudioMix* mix, int32_t* which, const int16_t* frames, int count);

// Silences the whole ring: the sound queued in it is dropped (the caller
// holds the audio mutex).
void ring_clear(KivAudioMix* mix);

// The resampling coefficient table (109 entries, 16.16 fixed point).
extern const int32_t kSrcTable[109];

// The microphone's resources (socket, silence timer), released when the
// record is deleted.
void mic_release(KivAudio* audio);

// The playback thread as kivAudioInit starts it: already counted as
// running (kivAudioThread is the entry for threads that count themselves).
void* audio_thread_counted(void* audio);

// Points of the playback thread and of kivAudioClose where a test may hold
// them (the hook runs on the thread concerned, outside the audio mutex).
enum AudioHookPoint {
  kHookThreadStarted,   // a playback thread began; it has not looked at the record yet
  kHookThreadPlays,     // it counted itself as running and took the open stream
  kHookThreadNoStream,  // it counted itself as running but found no stream
  kHookThreadRefused,   // it left at once: another thread plays, or a close runs
  kHookCloseCounted,    // close took the stream and posted one stop per running thread
  kHookCloseWaits,      // close is about to wait for the running threads to leave
};
using AudioHook = void (*)(KivAudio* audio, int point);
// None outside tests.
std::atomic<AudioHook>& audio_hook();
inline void audio_hook_at(KivAudio* audio, int point) {
  if (AudioHook h = audio_hook().load(std::memory_order_acquire)) h(audio, point);
}

}  // namespace zel
