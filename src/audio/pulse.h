// A small stream layer over PulseAudio's asynchronous API, used by the
// playback and record threads in place of the blocking simple API so that
// every wait on the sound server is bounded: a server that hangs or dies
// ends the stream with an error after a time-out and never holds a thread.
// One KivAudioPulse belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "audio/audio.h"

namespace zel {

struct PulseOpen {
  bool record = false;
  const char* device = nullptr;  // sink or source name, none = default
  const char* streamName = "playback";
  int latencyMs = 60;            // playback: buffer length; record: fragment
  int requestMs = 20;            // playback: the least the server asks for at a time
  int timeoutMs = 3000;
  KivQueue* interrupt = nullptr; // waits end early when this queue has items
};

// Opens a 48 kHz stereo S16LE stream for the application "KIRU"; null with
// err set on failure.
KivAudioPulse* pulse_open(const PulseOpen& how, std::string* err);
// Results of the waits: 0 done, 1 interrupted (an event is waiting), -1
// failure (pulse_error tells why).
int pulse_write(KivAudioPulse* p, const void* data, size_t bytes, int timeoutMs);
int pulse_read(KivAudioPulse* p, void* data, size_t bytes, int timeoutMs);
// Bytes the playback buffer takes now.
size_t pulse_writable(KivAudioPulse* p);
// Waits (bounded) until at least bytes can be written: 0, 1 or -1 as above.
int pulse_wait_writable(KivAudioPulse* p, size_t bytes, int timeoutMs);
// Drops what the server holds of the stream (bounded wait); 0 or -1.
int pulse_flush(KivAudioPulse* p, int timeoutMs);
// Sets the stream's volume, both sides given as amplitude 0.0-1.0; applied
// as the stream's own volume, so other applications are left alone.
void pulse_set_volume(KivAudioPulse* p, double left, double right);
const char* pulse_error(KivAudioPulse* p);
// Whether the last failure was a time-out with the connection still up.
bool pulse_timed_out(KivAudioPulse* p);
void pulse_close(KivAudioPulse* p);

// Lists sinks (record = false) or sources as "description,name" texts into
// up to max slots; -1 when the server did not answer in time, -2 when it
// refused the connection, else the number of devices reported.
int pulse_list_devices(bool record, char** names, int max, int* reported);

}  // namespace zel
