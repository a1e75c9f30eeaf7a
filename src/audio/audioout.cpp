// The playback and record threads, their event queues and streams, the
// device choice and lists, and the playback volume.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/audio.h"
#include "audio/audio_internal.h"
#include "audio/device.h"
#include "audio/pulse.h"
#include "client/client.h"
#include "base/event.h"
#include "base/log.h"

namespace zel {
namespace {

constexpr int kSlotBytes = KIV_AUDIO_SLOT_SAMPLES * 2;  // 960
constexpr int kPassSlots = 4;                           // 20 ms a pass
// The playback stream's latency: with the server adjusting its device to
// it, a little under half is in the device, the rest (some 70 ms) queued
// for it: the playback thread may be kept from running that long on a busy
// host before the server runs dry. With the lead the mixer keeps in the
// ring, about the 120 ms of output latency the media player reckons with.
// The server asks for sound a pass (20 ms) at a time.
constexpr int kPlaybackLatencyMs = 100;
constexpr int kPlaybackRequestMs = 20;
constexpr int kOpenTimeoutMs = 3000;
constexpr int kWriteTimeoutMs = 2000;

// Playback volume as amplitudes (0-93 per side, 93 = full).
void volume_of(KivAudio* a, double* l, double* r) {
  *l = a->volLeft / 93.0;
  *r = a->volRight / 93.0;
}

void advance_ptr(KivAudioMix* mix) {
  mix->ptr += KIV_AUDIO_SLOT_SAMPLES;
  mix->sent += KIV_AUDIO_SLOT_SAMPLES;
  if (mix->ptr > KIV_AUDIO_RING_SAMPLES - 1) mix->ptr = 0;
}

KivAudioPulse* open_playback(KivAudio* a) {
  std::string sink;
  {
    KivLock lock(a->mutex);
    if (a->sink) sink = a->sink;
  }
  PulseOpen how;
  how.device = sink.empty() ? nullptr : sink.c_str();
  how.streamName = "playback";
  how.latencyMs = kPlaybackLatencyMs;
  how.requestMs = kPlaybackRequestMs;
  how.timeoutMs = kOpenTimeoutMs;
  how.interrupt = a->playEvents;
  std::string err;
  KivAudioPulse* p = pulse_open(how, &err);
  if (!p) kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioOpen: pa_simple_new() failed: %s", err.c_str());
  return p;
}

// Publishes (or withdraws) the playback stream.
void set_stream(KivAudio* a, KivAudioPulse* p) {
  KivLock lock(a->mutex);
  a->playStream = p;
  a->playOpen = p != nullptr;
  if (p) {
    double l, r;
    volume_of(a, &l, &r);
    pulse_set_volume(p, l, r);
    a->volumeDirty = 0;
  }
}

// Closes a playback stream no thread uses any more: what the server still
// holds of it is dropped first.
void free_stream(KivAudioPulse* p) {
  if (!p) return;
  if (pulse_flush(p, kWriteTimeoutMs) != 0)
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioClose: pa_simple_drain() failed: %s\n", pulse_error(p));
  pulse_close(p);
}

// Withdraws the playback stream (the caller is its only user) and closes it.
void close_stream(KivAudio* a) {
  KivAudioPulse* p;
  {
    KivLock lock(a->mutex);
    p = a->playStream;
    a->playStream = nullptr;
    a->playOpen = 0;
  }
  free_stream(p);
}

// The playback levels a starting thread sets: those the device controls
// ask for (volume, balance, mute), so that the stream and the controls the
// front end and the server read agree; level 15 on both sides when the
// audio part has no device controls. Right after a connection the controls
// hold volume 15, centred balance and no mute.
void start_levels(KivAudio* a, KivAudioPulse* p) {
  int left = 15, right = 15;
  if (KivDevice* d = a->owner ? kivClientGetDevice(a->owner) : nullptr) device_levels(d, &left, &right);
  KivLock lock(a->mutex);
  a->volLeft = left * 3;
  a->volRight = right * 3;
  double l, r;
  volume_of(a, &l, &r);
  pulse_set_volume(p, l, r);
  a->volumeDirty = 0;
}

// Sets *name from a device text: "Default..." clears it, "description,name"
// takes the part after the last comma; false when the text names nothing.
bool device_name(const char* text, char** name, bool* isDefault) {
  *isDefault = std::strncmp(text, "Default", 7) == 0;
  if (*isDefault) {
    std::free(*name);
    *name = nullptr;
    return true;
  }
  const char* comma = std::strrchr(text, ',');
  if (!comma || !comma[1]) return false;
  char* n = strndup(comma + 1, 127);
  if (!n) return false;
  std::free(*name);
  *name = n;
  return true;
}

int list_devices(bool record, int* count, char** names) {
  const char* who = record ? "kivAudioGetRecordDevices" : "kivAudioGetPlaybackDevices";
  int reported = 0;
  const int r = pulse_list_devices(record, names, 16, &reported);
  if (r == -2) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "%s Failed to connect to audio server err:2\n", who);
  } else if (r < 0) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "%s Failed to connect to audio server\n",
           record ? "kivAudiogetRecordDevices" : "kivAudioGetPlatbackDevices");
  }
  if (r < 0) {
    if (count) *count = -1;
    return -1;
  }
  int n = 0;
  while (n < 16 && names[n]) {
    kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, record ? "source list done devices %d:%s\n" : "output list done devices %d:%s\n",
           n, names[n]);
    ++n;
  }
  if (count) *count = n;
  return 0;
}

}  // namespace

void rec_stream_set(KivAudio* audio, KivAudioPulse* p) {
  KivLock lock(audio->mutex);
  audio->recStream = p;
}

int list_devices_for(bool record, int* count, char** names) { return list_devices(record, count, names); }

std::atomic<AudioHook>& audio_hook() {
  static std::atomic<AudioHook> hook{nullptr};
  return hook;
}

namespace {

// The playback thread; counted: kivAudioInit has counted it as running.
void* audio_thread_run(KivAudio* a, bool counted) {
  audio_hook_at(a, kHookThreadStarted);
  KivAudioMix* mix = a->mix;
  KivAudioPulse* p = nullptr;
  bool runs = counted;
  {
    KivLock lock(a->mutex);
    if (!counted) {
      // The thread says it runs before it touches the stream, so that a
      // close waits for it. One thread plays the stream at a time, and none
      // starts while a close runs (the close has taken the stream away).
      runs = a->playRunning == 0 && !a->stopping;
      if (runs) ++a->playRunning;
    }
    if (runs) p = a->playStream;
  }
  audio_hook_at(a, !runs ? kHookThreadRefused : p ? kHookThreadPlays : kHookThreadNoStream);
  if (!runs) return nullptr;
  int slot = 0;
  if (p) {
    start_levels(a, p);
    // Start-up silence, as much as the stream's buffer takes. It goes
    // before the ring's sound, which keeps its place: the play pointer
    // stays, so that a group mixed while the thread starts (the packet
    // that started it) is neither passed over, left in the ring to sound a
    // second later, nor found behind the pointer at once when the stream
    // starts and the daemon asks for the ring's first slots.
    static const uint8_t silence[kSlotBytes] = {};
    const int blocks = int(pulse_writable(p) / kSlotBytes);
    for (int i = 0; i < blocks && i < 20; ++i) {
      const int w = pulse_write(p, silence, kSlotBytes, kWriteTimeoutMs);
      if (w != 0) {
        // An order came (the loop takes it), or the write failed.
        if (w < 0)
          kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioThread: pa_simple_write() failed: %s\n", pulse_error(p));
        break;
      }
    }
    KivLock lock(a->mutex);
    kivTimeNow(&mix->lastPass);
    slot = ((mix->ptr - KIV_AUDIO_PTR_START + KIV_AUDIO_RING_SAMPLES) % KIV_AUDIO_RING_SAMPLES) /
           KIV_AUDIO_SLOT_SAMPLES;
  }
  bool run = p != nullptr;
  while (run) {
    // Orders first.
    bool stop = false;
    while (KivEvent* ev = kivAudioGetEvent(a)) {
      const int type = kivEventGetType(ev);
      kivEventDelete(ev);
      if (type == KIV_AUDIO_EVENT_STOP) {
        kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "audio thread exit");
        stop = true;
        break;
      }
      if (type == KIV_AUDIO_EVENT_REOPEN_PLAYBACK) {
        kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "switch playback device");
        close_stream(a);
        p = open_playback(a);
        set_stream(a, p);
        if (!p) {
          stop = true;
          break;
        }
      }
    }
    if (stop) break;
    // Paced by the server: a pass waits until a slot fits in its buffer and
    // writes up to 20 ms.
    const int w = pulse_wait_writable(p, kSlotBytes, kWriteTimeoutMs);
    if (w == 1) continue;
    if (w < 0 && pulse_timed_out(p)) {
      // A stalled server: the ring keeps its sound, the stream waits.
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioThread: the server took no sound for %d ms", kWriteTimeoutMs);
      continue;
    }
    if (w < 0) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioThread: pa_simple_write() failed: %s\n", pulse_error(p));
      break;
    }
    uint8_t block[kPassSlots * kSlotBytes];
    const int slots = std::clamp(int(pulse_writable(p) / kSlotBytes), 1, kPassSlots);
    bool dirty;
    double l, r;
    {
      KivLock lock(a->mutex);
      for (int i = 0; i < slots; ++i) {
        int16_t* s = mix->ring + slot * KIV_AUDIO_SLOT_SAMPLES;
        uint8_t* o = block + i * kSlotBytes;
        for (int j = 0; j < KIV_AUDIO_SLOT_SAMPLES; ++j) {
          const uint16_t v = uint16_t(s[j]);
          o[2 * j] = uint8_t(v);
          o[2 * j + 1] = uint8_t(v >> 8);
        }
        std::memset(s, 0, kSlotBytes);
        advance_ptr(mix);
        slot = slot + 1 >= KIV_AUDIO_SLOTS ? 0 : slot + 1;
      }
      kivTimeNow(&mix->lastPass);
      a->lastWrite = mix->lastPass;
      a->latency = 120;
      dirty = a->volumeDirty;
      a->volumeDirty = 0;
      volume_of(a, &l, &r);
    }
    if (dirty) pulse_set_volume(p, l, r);
    const int wr = pulse_write(p, block, size_t(slots) * kSlotBytes, kWriteTimeoutMs);
    if (wr < 0) {
      kivLog(KIV_LOG_AUDIO, KIV_LOG_WARNING, "kivAudioThread: pa_simple_write() failed: %s\n", pulse_error(p));
      break;
    }
  }
  close_stream(a);
  KivLock lock(a->mutex);
  ring_clear(mix);
  // The last step under the lock: a close waiting for the thread may go on
  // and free the record.
  --a->playRunning;
  kivCondBroadcast(a->playLeft);
  return nullptr;
}

}  // namespace

void* audio_thread_counted(void* audio) { return audio_thread_run(static_cast<KivAudio*>(audio), true); }

}  // namespace zel

extern "C" {

void* kivAudioThread(void* arg) { return zel::audio_thread_run(static_cast<KivAudio*>(arg), false); }

int kivAudioOpen(KivAudio* audio, int) {
  if (!audio) return -1;
  {
    zel::KivLock lock(audio->mutex);
    if (audio->playStream) return 0;
  }
  KivAudioPulse* p = zel::open_playback(audio);
  if (!p) return -1;
  bool kept = false;
  {
    zel::KivLock lock(audio->mutex);
    if (!audio->playStream && !audio->stopping) {
      audio->playStream = p;
      audio->playOpen = 1;
      kept = true;
    }
  }
  if (kept) return 0;
  // Opened elsewhere meanwhile, or playback is being stopped.
  zel::pulse_close(p);
  zel::KivLock lock(audio->mutex);
  return audio->playStream ? 0 : -1;
}

int kivAudioClose(KivAudio* audio) {
  if (!audio) return 0;
  // A playback thread writes its stream without the audio mutex, and one a
  // caller started through the exported entry has no handle here: every
  // running thread counts itself before it touches the stream. In one step
  // the close takes the stream away (a thread that has not counted itself
  // yet finds none, or sees the close and leaves) and counts the running
  // threads; each gets a stop, which also wakes it from a wait on the
  // server, and the close waits until all have left (joining the thread
  // kivAudioInit started) before it frees the stream. While the close runs
  // no thread starts (kivAudioInit and the threads see the stop in
  // progress), so the count only falls.
  KivThread* t;
  KivAudioPulse* p;
  int running;
  {
    zel::KivLock lock(audio->mutex);
    ++audio->stopping;
    t = audio->playThread;
    audio->playThread = nullptr;
    running = audio->playRunning;
    p = audio->playStream;
    audio->playStream = nullptr;
    audio->playOpen = 0;
  }
  for (int i = 0; i < running; ++i) kivAudioPutEvent(audio, KIV_AUDIO_EVENT_STOP, nullptr);
  zel::audio_hook_at(audio, zel::kHookCloseCounted);
  if (t) {
    kivThreadWait(t);
    kivThreadDelete(t);
  }
  kivMutexLock(audio->mutex);
  for (bool told = false; audio->playRunning > 0;) {
    if (!told && zel::audio_hook().load(std::memory_order_acquire)) {
      told = true;
      kivMutexUnlock(audio->mutex);
      zel::audio_hook_at(audio, zel::kHookCloseWaits);
      kivMutexLock(audio->mutex);
      continue;
    }
    kivCondWait(audio->playLeft, audio->mutex);
  }
  kivMutexUnlock(audio->mutex);
  zel::free_stream(p);
  // A thread that reopened the stream meanwhile closed it when it left;
  // anything still published goes too.
  zel::close_stream(audio);
  zel::KivLock lock(audio->mutex);
  // A stop no thread took (its thread had ended on its own, or never got
  // to its orders) is not left for the next thread.
  kivQueueReset(audio->playEvents, 1);
  zel::ring_clear(audio->mix);
  --audio->stopping;
  return 0;
}

KivEvent* kivAudioGetEvent(KivAudio* audio) { return static_cast<KivEvent*>(kivQueueTryGet(audio->playEvents)); }
KivEvent* kivAudioInGetEvent(KivAudio* audio) { return static_cast<KivEvent*>(kivQueueTryGet(audio->recEvents)); }
void kivAudioPutEvent(KivAudio* audio, int type, void* data) {
  kivQueuePut(audio->playEvents, kivEventNew(type, data));
}
void kivAudioInPutEvent(KivAudio* audio, int type, void* data) {
  kivQueuePut(audio->recEvents, kivEventNew(type, data));
}

void kivAudioNewOS(KivAudio* audio) {
  if (!audio) return;
  std::free(audio->sink);
  std::free(audio->source);
  audio->sink = audio->source = nullptr;
}

void kivAudioDeleteOS(KivAudio*) {}

void kivAudioStopThread(KivAudio* audio) {
  if (!audio) return;
  kivAudioInStopThread(audio);
  {
    zel::KivLock lock(audio->mutex);
    ++audio->stopping;
  }
  // Stops the playback threads and waits for them, then closes the stream.
  kivAudioClose(audio);
  zel::KivLock lock(audio->mutex);
  kivQueueReset(audio->playEvents, 1);
  audio->mix->ptr = KIV_AUDIO_PTR_START;
  audio->inited = 0;
  --audio->stopping;
}

int kivAudioSetPlaybackDevice(KivAudio* audio, const char* text) {
  if (!audio || !text || !*text) return -1;
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "set playback device:%s\n", text);
  bool isDefault;
  {
    zel::KivLock lock(audio->mutex);
    if (!zel::device_name(text, &audio->sink, &isDefault)) return 0;
    if (isDefault)
      kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "set device to default\n");
    else
      kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "set device to:%s\n", audio->sink);
  }
  kivAudioPutEvent(audio, KIV_AUDIO_EVENT_REOPEN_PLAYBACK, nullptr);
  return 0;
}

int kivAudioSetRecordDevice(KivAudio* audio, const char* text) {
  if (!audio || !text || !*text) return -1;
  kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "set record device:%s\n", text);
  bool isDefault;
  {
    zel::KivLock lock(audio->mutex);
    if (!zel::device_name(text, &audio->source, &isDefault)) return 0;
    if (isDefault)
      kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioSetRecordDevice to default\n");
    else
      kivLog(KIV_LOG_AUDIO, KIV_LOG_INFO, "kivAudioSetRecordDevice to:%s\n", audio->source);
  }
  zel::KivLock lock(audio->recMutex);
  if (audio->recording) kivAudioInPutEvent(audio, KIV_AUDIO_EVENT_REOPEN_RECORD, nullptr);
  return 0;
}

int kivAudioGetPlaybackDevices(KivAudio*, int* count, char** names) {
  if (!names) return -1;
  return zel::list_devices(false, count, names);
}

int kivAudioGetRecordDevices(KivAudio*, int* count, char** names) {
  if (!names) return -1;
  return zel::list_devices(true, count, names);
}

int kivAudioSetVolume(KivAudio* audio, int left, int right) {
  if (!audio) return -1;
  left = left < 0 ? 0 : left > 31 ? 31 : left;
  right = right < 0 ? 0 : right > 31 ? 31 : right;
  zel::KivLock lock(audio->mutex);
  audio->volLeft = left * 3;
  audio->volRight = right * 3;
  audio->volumeDirty = 1;
  return 0;
}

}  // extern "C"
